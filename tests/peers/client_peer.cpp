// A bus client that tests start as a real process of its own.
//
//   client_peer take CFG QUEUE
//       takes QUEUE, prints "ready" and sleeps until it is killed.
//   client_peer send CFG QUEUE COUNT TYPE [PAUSE_US [STOP_FILE]]
//       sends COUNT messages to QUEUE (payload: the sequence number 0 .. COUNT-1
//       as an int, msgType TYPE, srcHandle 0), retrying while the queue is
//       full, pausing PAUSE_US microseconds after each; stops early once
//       STOP_FILE exists; prints "sent N" at the end, N the messages sent.
//   client_peer subscribe CFG QUEUE
//       takes QUEUE, subscribes to it, prints "ready" and then one line
//       "got type=T length=L" per message, until it is killed.
//   client_peer lock CFG QUEUE
//       takes QUEUE's lock, prints "locked" and sleeps holding it until it is
//       killed (the system's undo then gives the lock back).
//   client_peer occupy CFG QUEUE
//       takes one free block of QUEUE, prints "occupied" and sleeps holding it
//       until it is killed (the block is then lost to the queue).
//   client_peer probe CFG QUEUE
//       uses a bus that may be damaged: sends one message to QUEUE, takes up
//       to four messages without waiting, prints the status and the verdict
//       of verify; exit status 0 whenever it gets to the end.
//
// Exit status 1 when the bus or the queue cannot be used, 2 for a usage error.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_adm.h"
#include "bus_pub.h"
#include "bus_sem.h"

namespace {

int Attach(const char* prog, const char* cfg) {
    char* argv[] = {const_cast<char*>(prog), const_cast<char*>("-busini"), const_cast<char*>(cfg),
                    nullptr};
    int argc = 3;
    return ICB_MainInit(&argc, argv);
}

int Take(const char* queue) {
    if (ICB_LocalQ(queue) == 0) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}

void PrintMsg(ICB_IncomingMsg_t* msg, void*) {
    printf("got type=%d length=%d\n", msg->msgType, msg->length);
    fflush(stdout);
}

int Subscribe(const char* queue) {
    int h = ICB_LocalQ(queue);
    if (h == 0 || ICB_Subscribe(h, PrintMsg, nullptr) != 0) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}

int Hold(const char* queue, bool lock) {
    ShQue* q = icb_Handle2Pque(ICB_RemoteQ(queue));
    if (q == nullptr) return 1;
    if (lock ? ApSemLock(SEM_QUEUE, pSegm, q) != 0 : OccupyMsgBlk(pSegm->base, q) == nullptr) {
        return 1;
    }
    printf(lock ? "locked\n" : "occupied\n");
    fflush(stdout);
    for (;;)
        pause();
}

int Probe(const char* queue) {
    int h = ICB_RemoteQ(queue);
    char byte = 1, buf[4096];
    int sent = ICB_SendBuf(h, 0, 5, &byte, 1);
    printf("send %d errno %d\n", sent, sent == 0 ? 0 : errno);
    for (int i = 0; i < 4; ++i) {
        ICB_IncomingMsg_t m;
        int r = icb_WaitMsgTimed(h, &m, buf, sizeof buf, 0);
        printf("wait %d errno %d length %d\n", r, r == 0 ? 0 : errno, m.length);
    }
    admShmShowBits(nullptr, stdout);
    icbVerdict_t verdict;
    printf("verify %d\n", icb_adm_Verify(&verdict));
    fflush(stdout);
    return 0;
}

int Send(const char* queue, int count, int type, int pauseUs, const char* stopFile) {
    int h = ICB_RemoteQ(queue);
    if (h == 0) return 1;
    auto stop = [&] { return stopFile != nullptr && access(stopFile, F_OK) == 0; };
    int seq = 0;
    for (; seq < count && !stop(); ++seq) {
        // A full queue is refused at once; wait for the receiver to make room.
        bool sent = true;
        while (sent && ICB_SendBuf(h, 0, type, &seq, sizeof seq) != 0) {
            if (errno != ENOMEM) {
                printf("send %d failed, errno = %d\n", seq, errno);
                return 1;
            }
            sent = !stop();
            sched_yield();
        }
        if (!sent) break;
        if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
    }
    printf("sent %d\n", seq);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr,
                "usage: client_peer take|subscribe|lock|occupy|probe CFG QUEUE | send CFG QUEUE "
                "COUNT TYPE [PAUSE_US [STOP_FILE]]\n");
        return 2;
    }
    const char* cmd = argv[1];
    bool take = strcmp(cmd, "take") == 0 && argc == 4;
    bool subscribe = strcmp(cmd, "subscribe") == 0 && argc == 4;
    bool probe = strcmp(cmd, "probe") == 0 && argc == 4;
    bool lock = strcmp(cmd, "lock") == 0 && argc == 4;
    bool occupy = strcmp(cmd, "occupy") == 0 && argc == 4;
    bool send = strcmp(cmd, "send") == 0 && argc >= 6 && argc <= 8;
    if (!take && !send && !subscribe && !probe && !lock && !occupy) return 2;
    if (probe) {
        // A damaged bus may fail the attach; the probe goes on with whatever
        // it could map, as the status display does.
        char* args[] = {argv[0], const_cast<char*>("-busini"), argv[2], nullptr};
        int n = 3;
        int r = ICB_MainInit(&n, args);
        printf("attach %d\n", r);
        if (r != 0) return 0;
        return Probe(argv[3]);
    }
    if (Attach(argv[0], argv[2]) != 0) return 1;
    if (take) return Take(argv[3]);
    if (subscribe) return Subscribe(argv[3]);
    if (lock || occupy) return Hold(argv[3], lock);
    return Send(argv[3], atoi(argv[4]), atoi(argv[5]), argc >= 7 ? atoi(argv[6]) : 0,
                argc == 8 ? argv[7] : nullptr);
}
