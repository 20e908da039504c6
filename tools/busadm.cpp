// orvane-busadm: creates, checks, inspects and deletes a bus, and puts messages
// into and takes them out of its queues, for operators of a live platform.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bus_adm.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

static const char kUsage[] =
    "usage: orvane-busadm COMMAND [-busini FILE]\n"
    "  create                 create the bus of the configuration file\n"
    "  check                  exit 0 when the bus file exists, 1 otherwise\n"
    "  delete                 remove the bus file and its semaphore sets\n"
    "  status                 show semaphores, owners and blocks of every queue\n"
    "  verify                 check every queue's lists, counts and blocks;\n"
    "                         exit 0 when all is in order, 1 otherwise\n"
    "  send QUEUE [--from QUEUE] [--type N] (--hex BYTES | --file F | --size N)\n"
    "                         put one message into QUEUE\n"
    "  recv QUEUE [--count N] [--timeout S]\n"
    "                         take QUEUE and print the messages that arrive\n"
    "The configuration file is bus.ini unless -busini or -bcfg names another.\n";

static int usage() {
    fputs(kUsage, stderr);
    return 2;
}

static bool toInt(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Free blocks of queue i, counted under its lock (waiting at most a second for
// it); -1 when they cannot be counted.
static int freeBlocks(int i) {
    int n = -1;
    return icb_QueLengths(i, nullptr, &n, 1000) == 0 ? n : -1;
}

static void showOwners() {
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr || icb_SegUsable(seg) != 0) return;
    printf("# begin owners\n");
    for (int i = 1; i <= seg->numQueues; ++i) {
        ShQue* q = GetQue(seg, i);
        if (q == nullptr) continue;
        int live = ApSemGetVal(SEM_LIVE, pSegm, i);
        bool alive = q->ownerPid > 0 && (kill(q->ownerPid, 0) == 0 || errno == EPERM);
        printf("  que[%d](%-10.15s) held=%s owner=%d%s waiting=%d free=%d blocks=%d\n", i, q->name,
               live == 0  ? "yes"
               : live < 0 ? "?"
                          : "no",
               q->ownerPid,
               q->ownerPid == 0 ? ""
               : alive          ? "(alive)"
                                : "(gone)",
               ApSemGetVal(SEM_MSG, pSegm, i), freeBlocks(i), q->numBlocks);
    }
    printf("# end of owners\n");
}

static bool hexBytes(const char* s, std::vector<char>* out) {
    std::string digits;
    for (; *s; ++s) {
        if (*s == ' ' || *s == ':' || *s == ',') continue;
        digits += *s;
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

// Reads at most limit bytes of path (a file, a device, a pipe). False when it
// cannot be read.
static bool readFile(const char* path, size_t limit, std::vector<char>* out) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        return false;
    }
    char buf[4096];
    size_t n;
    while (out->size() < limit &&
           (n = fread(buf, 1, std::min(sizeof buf, limit - out->size()), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    if (!ok) perror(path);
    fclose(f);
    return ok;
}

static const char* sendFailure(int e) {
    switch (e) {
        case ICB_ENORECEIVER:
            return "no process holds the queue";
        case ENOMEM:
            return "queue full";
        case E2BIG:
            return "message too long";
        default:
            return "send failed";
    }
}

static int cmdSend(int argc, char** argv) {
    if (argc < 1) return usage();
    const char* queue = argv[0];
    const char* from = nullptr;
    const char* file = nullptr;
    long type = 0, size = -1;
    std::vector<char> data;
    int sources = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--from") {
            from = v;
        } else if (a == "--type") {
            if (!toInt(v, INT32_MIN, INT32_MAX, &type)) return usage();
        } else if (a == "--hex") {
            if (!hexBytes(v, &data)) return usage();
            ++sources;
        } else if (a == "--file") {
            file = v;
            ++sources;
        } else if (a == "--size") {
            if (!toInt(v, 0, INT32_MAX, &size)) return usage();
            ++sources;
        } else {
            return usage();
        }
    }
    if (sources != 1) return usage();
    if (ICB_MainInit(nullptr, nullptr) != 0) return 1;
    int h = ICB_RemoteQ(queue);
    int src = from ? ICB_RemoteQ(from) : 0;
    ICB_QueInfo_t info;
    if (h == 0 || (from && src == 0) || ICB_QueInfoH(h, &info) != 0) return 1;
    // Nothing longer than the queue takes is read or made: one byte more
    // than its largest message tells that the message is too long.
    size_t limit = static_cast<size_t>(info.maxMsgSize > 0 ? info.maxMsgSize : 0) + 1;
    if (file != nullptr && !readFile(file, limit, &data)) return 1;
    if (size >= 0 && static_cast<size_t>(size) >= limit) size = static_cast<long>(limit);
    for (long i = 0; i < size; ++i)
        data.push_back(static_cast<char>(i & 0xff));
    if (data.size() >= limit) {
        fprintf(stderr, "orvane-busadm: %s: %s\n", queue, sendFailure(E2BIG));
        return 1;
    }
    if (ICB_SendBuf(h, src, static_cast<int>(type), data.data(), static_cast<int>(data.size())) !=
        0) {
        fprintf(stderr, "orvane-busadm: %s: %s\n", queue, sendFailure(errno));
        return 1;
    }
    printf("sent %zu bytes to %s (handle %d), type %ld\n", data.size(), queue, h, type);
    return 0;
}

// Why a wait ended without a message.
static const char* waitFailure(int e) {
    switch (e) {
        case EAGAIN:
            return "timed out waiting for a message";
        case ICB_EEMPTY:
            return "woken for a message that is not in the queue (message count and list out of step; see verify)";
        case ICB_EVERSION:
            return "the queue is damaged; re-create the bus";
        case EIDRM:
        case EINVAL:
            return "the bus was deleted";
        default:
            return "wait failed";
    }
}

static long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

static void printMsg(const ICB_IncomingMsg_t& m, const char* buf, int bufSize) {
    ICB_QueInfo_t from;
    const char* name = ICB_QueInfoH(m.srcHandle, &from) == 0 ? from.name : "";
    printf("type=%d from=%d(%s) length=%d\n", m.msgType, m.srcHandle, name, m.length);
    int n = m.length < bufSize ? m.length : bufSize;
    if (n > 64) n = 64;
    for (int i = 0; i < n; i += 16) {
        printf("  %04x ", i);
        for (int j = i; j < i + 16 && j < n; ++j)
            printf(" %02x", static_cast<unsigned char>(buf[j]));
        printf("\n");
    }
    fflush(stdout);
}

static int cmdRecv(int argc, char** argv) {
    if (argc < 1) return usage();
    const char* queue = argv[0];
    long count = 1, timeout = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--count") {
            if (!toInt(v, 1, INT32_MAX, &count)) return usage();
        } else if (a == "--timeout") {
            if (!toInt(v, 0, 86400, &timeout)) return usage();
        } else {
            return usage();
        }
    }
    if (ICB_MainInit(nullptr, nullptr) != 0) return 1;
    int h = ICB_LocalQ(queue);
    if (h == 0) {
        ShQue* q = icb_GetQueByName(pSegm->base, queue);
        if (q) fprintf(stderr, "orvane-busadm: %s is held by process %d\n", queue, q->ownerPid);
        return 1;
    }
    ICB_QueInfo_t info;
    ICB_QueInfoH(h, &info);
    std::vector<char> buf(info.maxMsgSize > 0 ? info.maxMsgSize : 1);
    // The time-out is one deadline for the whole command, looked at only
    // between messages: a message taken off the queue is always printed and
    // its block given back.
    long long deadline = timeout > 0 ? nowMs() + timeout * 1000LL : 0;
    for (long i = 0; i < count; ++i) {
        int ms = -1;
        if (timeout > 0) {
            long long left = deadline - nowMs();
            ms = left > 0 ? static_cast<int>(left) : 0;
        }
        ICB_IncomingMsg_t m;
        if (icb_WaitMsgTimed(h, &m, buf.data(), static_cast<int>(buf.size()), ms) != 0) {
            int e = errno;
            fflush(stdout);
            fprintf(stderr, "orvane-busadm: %s: %s (errno %d) after %ld message(s)\n", queue,
                    waitFailure(e), e, i);
            return 1;
        }
        printMsg(m, buf.data(), static_cast<int>(buf.size()));
    }
    return 0;
}

int main(int argc, char** argv) {
    icb_Argv(&argc, argv);
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "create" && argc == 2) return icb_adm_CreateBusARG(&argc, argv) == 0 ? 0 : 1;
    if (cmd == "check" && argc == 2) {
        // The check also answers 1 when the configuration names no bus file;
        // only an existing bus file counts here.
        if (lowcfg_BusExistARG(&argc, argv) != 1) return 1;
        char file[256];
        lowcfg_GetProfileStr("bus:shmem", "shmem_file", file, sizeof file, "");
        return file[0] != '\0' ? 0 : 1;
    }
    if (cmd == "delete" && argc == 2) return icb_adm_DeleteShmStd(&argc, argv) == 0 ? 0 : 1;
    if (cmd == "verify" && argc == 2) {
        if (icbOpenPartialShm(nullptr, &argc, argv) != 0) return 1;
        return icb_adm_VerifyShm(stdout) == 0 ? 0 : 1;
    }
    if (cmd == "status" && argc == 2) {
        ShmShowBitsCFG(stdout, &argc, argv, nullptr);
        showOwners();
        PrintConfigInfoShm(stdout);
        return 0;
    }
    if (cmd == "send") return cmdSend(argc - 2, argv + 2);
    if (cmd == "recv") return cmdRecv(argc - 2, argv + 2);
    return usage();
}
