// bus_peer: a process of its own on a test bus, for the reliability tests.
//
//   bus_peer send CFG QUEUE --sender ID [--threads T] [--count N] [--plain]
//            [--pause-after M --paused FILE --go FILE] [--mark-noreceiver FILE]
//            [--progress FILE --progress-at P] [--die-at occupied|linked --dying FILE]
//   bus_peer recv CFG QUEUE --out FILE [--expect N] [--plain] [--no-take]
//            [--ready FILE] [--go FILE] [--hold --done FILE] [--hold-in-window FILE]
//            [--after-count FILE [--after-count-go FILE]]
//
// Every data message carries its sender, thread, a per-(sender, thread) sequence
// number, and a checksum of a payload whose length varies with the sequence
// number. The receiver checks each message and appends one binary record per
// message to --out, in the order received; the test decides what the records
// must be. The envelope carries the sender id as source handle and kData + id
// as type. A message of type kEnd stops a receiver.
//
// Marker files are the handshake with the test: they are created when the peer
// has reached the named state, and waited for when the peer is to go on.
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bus_peer_record.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

namespace {

using namespace bus_peer;

struct MsgHeader {
    int32_t sender;
    int32_t thread;
    int32_t seq;
    int32_t payloadLen;
    uint32_t checksum;
};

uint32_t fnv1a(const unsigned char* p, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

// Payload length of one message: every length from 0 to maxPayload occurs.
int payloadLength(int sender, int thread, int seq, int maxPayload) {
    return static_cast<int>((static_cast<int64_t>(seq) * 37 + thread * 11 + sender * 5) %
                            (maxPayload + 1));
}

// Builds one data message into buf; returns its length.
int buildMessage(char* buf, int maxMsgSize, int sender, int thread, int seq) {
    int maxPayload = maxMsgSize - static_cast<int>(sizeof(MsgHeader));
    MsgHeader h = {sender, thread, seq, payloadLength(sender, thread, seq, maxPayload), 0};
    unsigned char* p = reinterpret_cast<unsigned char*>(buf + sizeof(MsgHeader));
    uint32_t x = static_cast<uint32_t>(sender * 7919 + thread * 104729 + seq * 31 + 1);
    for (int i = 0; i < h.payloadLen; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<unsigned char>(x);
    }
    h.checksum = fnv1a(p, h.payloadLen);
    memcpy(buf, &h, sizeof(h));
    return static_cast<int>(sizeof(MsgHeader)) + h.payloadLen;
}

void touch(const std::string& path) {
    if (path.empty()) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void waitForFile(const std::string& path) {
    while (!path.empty() && !exists(path)) {
        usleep(1000);
    }
}

[[noreturn]] void pauseForKill(const std::string& marker) {
    touch(marker);
    for (;;) {
        pause();
    }
}

// --- Fault injection -----------------------------------------------------------
//
// A sender can stop at an exact point of a send and be killed there: after it
// has taken a free block and before it queues it ("occupied", the bus's
// g_icbAfterOccupyHook; a short message is sent in one hold of the queue lock,
// so the lock is held there too), or holding the queue lock with the message
// linked, just before the one operation that gives the lock back and counts
// the message ("linked"; the bus's semaphore calls from this program come
// here first).

enum DieAt { kDieNever, kDieOccupied, kDieLinked };
DieAt g_dieAt = kDieNever;
std::string g_dyingMarker;

// A receiver that waits on the count alone (the adaptive mode) stops once
// right after it has taken a message count and before it takes the lock:
// it creates g_afterCount and goes on when g_afterCountGo exists (or never).
std::string g_afterCount, g_afterCountGo;
std::atomic<bool> g_stoppedAfterCount{false};

void maybeStopAfterCount(const sembuf* ops, size_t n) {
    if (g_afterCount.empty() || n != 1 || ops[0].sem_num != 1 || ops[0].sem_op != -1) return;
    if (g_stoppedAfterCount.exchange(true)) return;
    if (g_afterCountGo.empty()) pauseForKill(g_afterCount);
    touch(g_afterCount);
    waitForFile(g_afterCountGo);
}

void maybeDie(const sembuf* ops, size_t n) {
    if (g_dieAt == kDieLinked && n == 2 && ops[0].sem_num == 0 && ops[0].sem_op == 1 &&
        ops[1].sem_num == 1 && ops[1].sem_op == 1) {
        pauseForKill(g_dyingMarker);
    }
}

void dieOccupied(ShQue*) {
    pauseForKill(g_dyingMarker);
}

// The adaptive receiver takes count and lock in one non-waiting operation
// when a message is there already; refused here, so that a receiver told to
// stop after the count takes the count alone.
bool countWithLock(const sembuf* ops, size_t n) {
    return n == 2 && ops[0].sem_num == 1 && ops[0].sem_op == -1 &&
           (ops[0].sem_flg & IPC_NOWAIT) && ops[1].sem_num == 0 && ops[1].sem_op == -1;
}

}  // namespace

extern "C" int semop(int id, struct sembuf* ops, size_t n) noexcept {
    if (!g_afterCount.empty() && !g_stoppedAfterCount && countWithLock(ops, n)) {
        errno = EAGAIN;
        return -1;
    }
    if (g_dieAt != kDieNever) maybeDie(ops, n);
    int r = semtimedop(id, ops, n, nullptr);
    if (r == 0) maybeStopAfterCount(ops, n);
    return r;
}

namespace {

struct Args {
    std::string cmd, cfg, queue;
    long sender = 0, threads = 1, count = 0, expect = 0, pauseAfter = -1, progressAt = -1;
    bool plain = false, noTake = false, hold = false;
    std::string paused, go, markNoReceiver, progress, dying, out, ready, done, window, dieAt;
};

bool parse(int argc, char** argv, Args* a) {
    if (argc < 4) return false;
    a->cmd = argv[1];
    a->cfg = argv[2];
    a->queue = argv[3];
    const std::map<std::string, bool*> flags = {
        {"--plain", &a->plain}, {"--no-take", &a->noTake}, {"--hold", &a->hold}};
    const std::map<std::string, long*> numbers = {{"--sender", &a->sender},
                                                  {"--threads", &a->threads},
                                                  {"--count", &a->count},
                                                  {"--expect", &a->expect},
                                                  {"--pause-after", &a->pauseAfter},
                                                  {"--progress-at", &a->progressAt}};
    const std::map<std::string, std::string*> texts = {
        {"--paused", &a->paused},         {"--go", &a->go},
        {"--progress", &a->progress},     {"--mark-noreceiver", &a->markNoReceiver},
        {"--dying", &a->dying},           {"--out", &a->out},
        {"--ready", &a->ready},           {"--done", &a->done},
        {"--die-at", &a->dieAt},          {"--hold-in-window", &a->window},
        {"--after-count", &g_afterCount}, {"--after-count-go", &g_afterCountGo}};
    for (int i = 4; i < argc; ++i) {
        std::string o = argv[i];
        if (flags.count(o)) {
            *flags.at(o) = true;
        } else if (i + 1 < argc && numbers.count(o)) {
            *numbers.at(o) = atol(argv[++i]);
        } else if (i + 1 < argc && texts.count(o)) {
            *texts.at(o) = argv[++i];
        } else {
            return false;
        }
    }
    if (a->dieAt == "occupied") g_dieAt = kDieOccupied;
    if (a->dieAt == "linked") g_dieAt = kDieLinked;
    return a->dieAt.empty() || g_dieAt != kDieNever;
}

int attach(const Args& a) {
    std::string prog = "bus_peer", opt = "-busini", cfg = a.cfg;
    char* argv[] = {&prog[0], &opt[0], &cfg[0], nullptr};
    int argc = 3;
    if (ICB_MainInit(&argc, argv) != 0) return -1;
    if (a.plain) ApSemSetWaitMode(ICB_WAIT_PLAIN);
    return 0;
}

// --- Sending ---------------------------------------------------------------------

struct SendStats {
    std::atomic<long> sent{0}, enomem{0}, noReceiver{0}, failed{0};
    std::atomic<int> pausedThreads{0};
    std::atomic<bool> noReceiverMarked{false};
};

// Sends one message, retrying while the queue is full or nobody holds it.
// Returns false on any other failure.
bool sendOne(const Args& a, SendStats* st, int handle, const char* buf, int len) {
    int fullInARow = 0;
    for (;;) {
        if (ICB_SendBuf(handle, a.sender, kData + a.sender, buf, len) == 0) return true;
        int e = errno;
        if (e == ENOMEM) {
            st->enomem++;
            // Every try takes the queue lock, which the receiver needs too: back
            // off quickly so that full-queue retries do not crowd it out.
            if (fullInARow == 0) {
                std::this_thread::yield();
            } else {
                usleep(std::min(50u << std::min(fullInARow, 6), 2000u));
            }
            ++fullInARow;
        } else if (e == ICB_ENORECEIVER) {
            st->noReceiver++;
            if (!st->noReceiverMarked.exchange(true)) touch(a.markNoReceiver);
            usleep(1000);
        } else {
            fprintf(stderr, "send failed: errno %d\n", e);
            return false;
        }
    }
}

void sendThread(const Args& a, SendStats* st, int handle, int maxMsgSize, int thread) {
    std::vector<char> buf(static_cast<size_t>(maxMsgSize));
    for (long seq = 0; a.count == 0 || seq < a.count; ++seq) {
        if (seq == a.pauseAfter) {
            if (++st->pausedThreads == a.threads) touch(a.paused);
            waitForFile(a.go);
        }
        int len = buildMessage(buf.data(), maxMsgSize, a.sender, thread, static_cast<int>(seq));
        if (!sendOne(a, st, handle, buf.data(), len)) {
            st->failed++;
            return;
        }
        st->sent++;
        if (thread == 0 && seq + 1 == a.progressAt) touch(a.progress);
    }
}

int runSend(const Args& a) {
    g_dyingMarker = a.dying;
    if (g_dieAt == kDieOccupied) g_icbAfterOccupyHook = dieOccupied;
    int handle = ICB_RemoteQ(a.queue.c_str());
    ICB_QueInfo_t info;
    if (handle == 0 || ICB_QueInfoH(handle, &info) != 0) return 1;
    SendStats st;
    std::vector<std::thread> threads;
    for (int t = 0; t < a.threads; ++t) {
        threads.emplace_back(sendThread, std::cref(a), &st, handle, info.maxMsgSize, t);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    printf("sent=%ld enomem=%ld noreceiver=%ld failed=%ld\n", st.sent.load(), st.enomem.load(),
           st.noReceiver.load(), st.failed.load());
    return st.failed ? 1 : 0;
}

// --- Receiving -------------------------------------------------------------------

const Args* g_recvArgs = nullptr;

void stopInWindow(ShQue*) {
    pauseForKill(g_recvArgs->window);
}

int checkMessage(const ICB_IncomingMsg_t& m, Record* r) {
    MsgHeader h;
    memset(&h, 0, sizeof(h));
    if (m.length >= static_cast<int>(sizeof(h))) memcpy(&h, m.data, sizeof(h));
    *r = Record{h.sender, h.thread, h.seq, 0};
    if (m.length != static_cast<int>(sizeof(h)) + h.payloadLen) {
        r->flags |= kBadLength;
    } else {
        const unsigned char* p = static_cast<const unsigned char*>(m.data) + sizeof(h);
        if (fnv1a(p, h.payloadLen) != h.checksum) r->flags |= kBadChecksum;
    }
    if (m.msgType != kData + h.sender || m.srcHandle != h.sender) r->flags |= kBadType;
    return r->flags;
}

int runRecv(const Args& a) {
    g_recvArgs = &a;
    int handle = a.noTake ? ICB_RemoteQ(a.queue.c_str()) : ICB_LocalQ(a.queue.c_str());
    ICB_QueInfo_t info;
    if (handle == 0 || ICB_QueInfoH(handle, &info) != 0) return 1;
    FILE* out = fopen(a.out.c_str(), "wb");
    if (out == nullptr) return 1;
    touch(a.ready);
    waitForFile(a.go);
    if (!a.window.empty()) g_icbAfterCountHook = stopInWindow;
    std::vector<char> buf(static_cast<size_t>(info.maxMsgSize));
    long received = 0, bad = 0, emptyWakes = 0;
    ICB_IncomingMsg_t m;
    while (a.expect == 0 || received < a.expect) {
        if (ICB_WaitMsg(handle, &m, buf.data(), info.maxMsgSize) != 0) {
            // A sender killed between taking the lock and linking its block
            // leaves the count one above the list: one empty wake, no loss.
            if (errno == ICB_EEMPTY) {
                ++emptyWakes;
                continue;
            }
            fprintf(stderr, "wait failed: errno %d\n", errno);
            return 1;
        }
        if (m.msgType == kEnd) break;
        Record r;
        if (checkMessage(m, &r)) ++bad;
        fwrite(&r, sizeof(r), 1, out);
        ++received;
    }
    fclose(out);
    printf("received=%ld bad=%ld empty=%ld\n", received, bad, emptyWakes);
    fflush(stdout);
    if (a.hold) pauseForKill(a.done);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, &a) || (a.cmd != "send" && a.cmd != "recv")) {
        fprintf(stderr, "usage: bus_peer send|recv CFG QUEUE [options]\n");
        return 2;
    }
    if (attach(a) != 0) return 1;
    return a.cmd == "send" ? runSend(a) : runRecv(a);
}
