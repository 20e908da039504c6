// orvane-busadm: creates, checks, inspects and deletes a bus, and puts messages
// into and takes them out of its queues, for operators of a live platform.
//
// Standard output carries only data: the status, the verdict of verify, the
// messages received, the confirmation of a send. The bus library prints its
// own messages with printf; they are diagnostics, so file descriptor 1 is
// pointed at standard error for the whole command and the data go to a copy of
// the original standard output (and back when the command ends).
#include <fcntl.h>
#include <sys/stat.h>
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
#include "busadm_watch.h"
#include "shmque.h"

static const char kUsage[] =
    "usage: orvane-busadm COMMAND [-busini FILE]\n"
    "  create                 create the bus of the configuration file\n"
    "  check                  exit 0 when the bus file exists, 1 otherwise\n"
    "  delete [--force]       remove the bus file and its semaphore sets; without the\n"
    "                         bus file, sets that live processes use are kept (and\n"
    "                         named, exit 1) unless --force\n"
    "  status [--json]        show semaphores, owners and blocks of every queue\n"
    "  verify [--repair] [--json]\n"
    "                         check every queue without changing the bus: both lists\n"
    "                         link by link, the blocks in flight, the message count,\n"
    "                         the lock and the owner; one line per problem; exit 0\n"
    "                         when the bus is sound, 1 when anything is wrong; with\n"
    "                         --repair, first give back to the free list the blocks\n"
    "                         that ended processes held, and say how many\n"
    "  send QUEUE [--from QUEUE] [--type N] (--hex BYTES | --file F | --size N)\n"
    "                         put one message into QUEUE\n"
    "  recv QUEUE [--count N] [--timeout S]\n"
    "                         take QUEUE and print the messages that arrive\n"
    "  watch [--interval S] [--count N] [--json]\n"
    "                         every S seconds (1; decimals allowed), N times (without\n"
    "                         --count: until interrupted), per queue: owner and\n"
    "                         whether it runs, held, waiting, free, messages in and\n"
    "                         out and sends refused per second, the high-water mark;\n"
    "                         a table refreshed in place on a terminal, one line per\n"
    "                         queue otherwise, one JSON document a refresh with --json\n"
    "  metrics [--textfile PATH]\n"
    "                         the same figures once in the Prometheus text format, on\n"
    "                         standard output or written atomically to PATH\n"
    "The configuration file is bus.ini unless -busini or -bcfg names another.\n"
    "\n"
    "What status shows, for the queue of handle H and name NAME:\n"
    "  que[H](NAME) nmsg=N SEMQUE=L SEMMSG=C\n"
    "      nmsg the messages the queue's record counts; SEMQUE the queue's lock\n"
    "      (1 free, 0 taken); SEMMSG its message count\n"
    "  que[H](NAME) held=... owner=... waiting=N free=N blocks=N\n"
    "      held     yes: a live process holds the queue and receives from it;\n"
    "               no: nobody does, and sends to it fail unless it is send_dead;\n"
    "               ?: its semaphores cannot be read\n"
    "      owner    the last process that took the queue (0: none ever did),\n"
    "               (alive) while it runs, (gone) once it has ended\n"
    "      waiting  messages waiting to be received (the queue's message count)\n"
    "      free     blocks free for senders, counted under the queue's lock;\n"
    "               -1 when the lock stayed taken for a second or the list is damaged\n"
    "      blocks   all blocks of the queue; those neither free nor waiting are in\n"
    "               use by a sender or receiver at this moment, or lost\n"
    "  shmem_file, ncli, sem1_key, sem2_array_keys: the bus file, the number of\n"
    "      queue slots and the semaphore keys of the configuration\n"
    "\n"
    "verify writes one line per queue (the same counts, in-flight for the blocks\n"
    "on neither list, the lock and the owner) and one line per problem:\n"
    "  que[H](NAME) PROBLEM: what is wrong\n"
    "Blocks in flight and a count below the list are normal for a moment; verify\n"
    "looks again over a fifth of a second and reports only what lasts.\n"
    "\n"
    "--json writes one JSON document to standard output instead of the text,\n"
    "naming every queue by handle and name with its counts, its owner (pid,\n"
    "alive) and, for verify, its problems; the exit status is the same.\n"
    "Standard output carries only data; the bus library's messages and every\n"
    "diagnostic go to standard error.\n"
    "Exit status: 0 done (verify: the bus is sound), 1 failed (verify: a problem\n"
    "found), 2 usage error.\n";

// Data lines; see the top of the file.
static FILE* g_data = stdout;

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

// What status shows of one queue beside its semaphores.
struct QueueStatus {
    int handle;
    std::string name;
    int numMsgs, semQueue, semMsg, semLive;
    int ownerPid;
    bool ownerAlive;
    int free, blocks;
};

static std::vector<QueueStatus> queueStatus() {
    std::vector<QueueStatus> all;
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr || icb_SegUsable(seg) != 0) return all;
    for (int i = 1; i <= seg->numQueues; ++i) {
        ShQue* q = GetQue(seg, i);
        if (q == nullptr) continue;
        char name[16];
        memcpy(name, q->name, 15);
        name[15] = '\0';
        QueueStatus s = {i,
                         name,
                         q->numMsgs,
                         ApSemGetVal(SEM_QUEUE, pSegm, i),
                         ApSemGetVal(SEM_MSG, pSegm, i),
                         ApSemGetVal(SEM_LIVE, pSegm, i),
                         q->ownerPid,
                         icb_adm_PidAlive(q->ownerPid) != 0,
                         freeBlocks(i),
                         q->numBlocks};
        all.push_back(s);
    }
    return all;
}

static void showOwners(FILE* out, const std::vector<QueueStatus>& queues) {
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr || icb_SegUsable(seg) != 0) return;
    fprintf(out, "# begin owners\n");
    for (const QueueStatus& q : queues) {
        fprintf(out, "  que[%d](%-10.15s) held=%s owner=%d%s waiting=%d free=%d blocks=%d\n",
                q.handle, q.name.c_str(),
                q.semLive == 0  ? "yes"
                : q.semLive < 0 ? "?"
                                : "no",
                q.ownerPid,
                q.ownerPid == 0 ? ""
                : q.ownerAlive  ? "(alive)"
                                : "(gone)",
                q.semMsg, q.free, q.blocks);
    }
    fprintf(out, "# end of owners\n");
}

// A value read from a semaphore or counted under a lock; null when it could
// not be.
static void jsonValue(FILE* out, const char* key, int v) {
    if (v < 0) {
        fprintf(out, ",\"%s\":null", key);
    } else {
        fprintf(out, ",\"%s\":%d", key, v);
    }
}

static void statusJson(FILE* out) {
    ShSeg* seg = pSegm->base;
    bool usable = pSegm->mapped && seg != nullptr && icb_SegUsable(seg) == 0;
    fprintf(out, "{\"command\":\"status\",\"config_file\":");
    icb_adm_JsonString(out, lowcfg_GetCfgFileName(), 256);
    fprintf(out, ",\"bus_file\":");
    icb_adm_JsonString(out, pSegm->fileNamePtr, sizeof(pSegm->fileName));
    fprintf(out, ",\"sem_key\":\"0x%08X\",\"header_usable\":%s",
            static_cast<unsigned>(g_BUS_SEM_KEY), usable ? "true" : "false");
    if (usable) fprintf(out, ",\"num_slots\":%d,\"num_queues\":%d", seg->numSlots, seg->numQueues);
    jsonValue(out, "global_sem", ApSemGetVal(SEM_GLOBAL, pSegm, 0));
    fprintf(out, ",\"queues\":[");
    bool first = true;
    for (const QueueStatus& q : queueStatus()) {
        fprintf(out, "%s\n{\"handle\":%d,\"name\":", first ? "" : ",", q.handle);
        first = false;
        icb_adm_JsonString(out, q.name.c_str(), q.name.size());
        fprintf(out, ",\"num_msgs\":%d", q.numMsgs);
        jsonValue(out, "sem_queue", q.semQueue);
        jsonValue(out, "sem_msg", q.semMsg);
        jsonValue(out, "sem_live", q.semLive);
        if (q.semLive < 0) {
            fprintf(out, ",\"held\":null");
        } else {
            fprintf(out, ",\"held\":%s", q.semLive == 0 ? "true" : "false");
        }
        fprintf(out, ",\"owner\":{\"pid\":%d,\"alive\":%s}", q.ownerPid,
                q.ownerAlive ? "true" : "false");
        jsonValue(out, "waiting", q.semMsg);
        jsonValue(out, "free", q.free);
        fprintf(out, ",\"blocks\":%d}", q.blocks);
    }
    fprintf(out, "]}\n");
}

// The configuration file must be there and readable, whatever the command.
static bool configReadable() {
    const char* cfg = lowcfg_GetCfgFileName();
    int fd = open(cfg, O_RDONLY | O_CLOEXEC);
    struct stat st;
    int e = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (fd >= 0) close(fd);
    if (e == 0) return true;
    fprintf(stderr, "orvane-busadm: cannot read the configuration file %s: %s\n", cfg, strerror(e));
    return false;
}

// A command that attaches needs the bus file; the library would end the
// process with a less telling message.
static bool busFileExists() {
    char file[256];
    lowcfg_GetProfileStr("bus:shmem", "shmem_file", file, sizeof file, "");
    struct stat st;
    if (file[0] == '\0' || lstat(file, &st) == 0 || errno != ENOENT) return true;
    fprintf(
        stderr,
        "orvane-busadm: the bus file %s of configuration %s does not exist; create the bus first (orvane-busadm create)\n",
        file, lowcfg_GetCfgFileName());
    return false;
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
    if (!configReadable() || !busFileExists() || ICB_MainInit(nullptr, nullptr) != 0) return 1;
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
        fprintf(stderr, "orvane-busadm: %s: %s\n", queue, icb_SendErrorText(E2BIG));
        return 1;
    }
    if (ICB_SendBuf(h, src, static_cast<int>(type), data.data(), static_cast<int>(data.size())) !=
        0) {
        fprintf(stderr, "orvane-busadm: %s: %s\n", queue, icb_SendErrorText(errno));
        return 1;
    }
    fprintf(g_data, "sent %zu bytes to %s (handle %d), type %ld\n", data.size(), queue, h, type);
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
    fprintf(g_data, "type=%d from=%d(%s) length=%d\n", m.msgType, m.srcHandle, name, m.length);
    int n = m.length < bufSize ? m.length : bufSize;
    if (n > 64) n = 64;
    for (int i = 0; i < n; i += 16) {
        fprintf(g_data, "  %04x ", i);
        for (int j = i; j < i + 16 && j < n; ++j)
            fprintf(g_data, " %02x", static_cast<unsigned char>(buf[j]));
        fprintf(g_data, "\n");
    }
    fflush(g_data);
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
    if (!configReadable() || !busFileExists() || ICB_MainInit(nullptr, nullptr) != 0) return 1;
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
            // The bus named the damaged message and gave its block back.
            if (e == ICB_EBADMSG) {
                --i;
                continue;
            }
            fflush(g_data);
            fflush(stdout);
            fprintf(stderr, "orvane-busadm: %s: %s (errno %d) after %ld message(s)\n", queue,
                    waitFailure(e), e, i);
            return 1;
        }
        printMsg(m, buf.data(), static_cast<int>(buf.size()));
    }
    return 0;
}

// Gives back the blocks of ended holders of every queue, saying what it gave
// back. False when a queue could not be repaired (named).
static bool returnLost(FILE* out) {
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr || icb_SegUsable(seg) != 0) return true;
    bool ok = true;
    for (int i = 1; i <= seg->numQueues; ++i) {
        ShQue* q = GetQue(seg, i);
        if (q == nullptr || !icb_QueRecordOk(i)) continue;
        int n = icb_QueReturnLost(i, 1000);
        if (n < 0) {
            fprintf(stderr, "orvane-busadm: que[%d](%.15s): not repaired (errno %d)\n", i, q->name,
                    errno);
            ok = false;
        } else {
            fprintf(out, "  que[%d](%-10.15s) repair: returned %d block(s) of ended processes\n", i,
                    q->name, n);
        }
    }
    fflush(out);
    return ok;
}

// The attach of watch and metrics: as status, read-only.
static bool attachToLook() {
    if (!configReadable() || !busFileExists()) return false;
    icb_SetMapReadOnly(1);
    if (icbOpenPartialShm(nullptr, nullptr, nullptr) == 0) return true;
    fprintf(stderr, "orvane-busadm: configuration file %s cannot be used (see above)\n",
            lowcfg_GetCfgFileName());
    return false;
}

// Runs one command; the exit status.
static int run(int argc, char** argv) {
    icb_Argv(&argc, argv);
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        fputs(kUsage, g_data);
        return 0;
    }
    if (cmd == "send") return cmdSend(argc - 2, argv + 2);
    if (cmd == "recv") return cmdRecv(argc - 2, argv + 2);
    if (cmd == "watch") return BusadmWatch(argc - 2, argv + 2, g_data, attachToLook);
    if (cmd == "metrics") return BusadmMetrics(argc - 2, argv + 2, g_data, attachToLook);
    if (cmd == "delete" && argc == 3 && strcmp(argv[2], "--force") == 0) {
        if (!configReadable()) return 1;
        return icb_adm_DeleteShmFlags(nullptr, nullptr, ICB_DELETE_FORCE) == 0 ? 0 : 1;
    }
    bool repair = cmd == "verify" && argc >= 3 && strcmp(argv[2], "--repair") == 0;
    if (repair) {
        --argc;
        ++argv;
    }
    bool json = argc == 3 && strcmp(argv[2], "--json") == 0;
    bool walk = cmd == "status" || cmd == "verify";
    bool plain = cmd == "create" || cmd == "check" || cmd == "delete";
    if (!((walk && (argc == 2 || json)) || (plain && argc == 2))) return usage();
    if (!configReadable()) return 1;
    if (cmd == "create") {
        if (icb_adm_CreateBusARG(nullptr, nullptr) == 0) return 0;
        fprintf(stderr, "orvane-busadm: the bus of %s was not created (see above)\n",
                lowcfg_GetCfgFileName());
        return 1;
    }
    if (cmd == "check") {
        // The check also answers 1 when the configuration names no bus file;
        // only an existing bus file counts here.
        if (lowcfg_BusExistARG(nullptr, nullptr) != 1) return 1;
        char file[256];
        lowcfg_GetProfileStr("bus:shmem", "shmem_file", file, sizeof file, "");
        return file[0] != '\0' ? 0 : 1;
    }
    if (cmd == "delete") return icb_adm_DeleteShmStd(nullptr, nullptr) == 0 ? 0 : 1;
    // status and verify only look: the bus file is mapped read-only, but for
    // a repair.
    if (!busFileExists()) return 1;
    icb_SetMapReadOnly(repair ? 0 : 1);
    if (icbOpenPartialShm(nullptr, nullptr, nullptr) != 0) {
        fprintf(stderr, "orvane-busadm: configuration file %s cannot be used (see above)\n",
                lowcfg_GetCfgFileName());
        return 1;
    }
    if (repair && !returnLost(json ? stderr : g_data)) return 1;
    if (cmd == "verify")
        return icb_adm_VerifyShmAs(g_data, json ? ICB_VERIFY_JSON : ICB_VERIFY_TEXT) == 0 ? 0 : 1;
    if (json) {
        statusJson(g_data);
    } else {
        admShmShowBits(icbGetOB(), g_data);
        showOwners(g_data, queueStatus());
        PrintConfigInfoShm(g_data);
    }
    return 0;
}

int main(int argc, char** argv) {
    fflush(stdout);
    int dataFd = dup(1);
    FILE* data = dataFd >= 0 ? fdopen(dataFd, "w") : nullptr;
    if (data != nullptr && dup2(2, 1) >= 0) {
        g_data = data;
        setvbuf(stdout, nullptr, _IOLBF, 0);
    } else if (data != nullptr) {
        fclose(data);
        data = nullptr;
    }
    int rc = run(argc, argv);
    // Back as it was, for a caller that runs the command in its own process.
    fflush(stdout);
    if (data != nullptr) {
        fflush(data);
        dup2(fileno(data), 1);
        fclose(data);
        g_data = stdout;
    }
    icb_SetMapReadOnly(0);
    return rc;
}
