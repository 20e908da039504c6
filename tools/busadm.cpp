// orvane-busadm: creates, checks, inspects and deletes a bus, and puts messages
// into and takes them out of its queues, for operators of a live platform.
//
// Standard output carries only data: the status, the verdict of verify, the
// messages received, the confirmation of a send. The bus library prints its
// own messages with printf; they are diagnostics, so file descriptor 1 is
// pointed at standard error for the whole command and the data go to a copy of
// the original standard output (and back when the command ends).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "busadm.h"

#include "bus_adm.h"
#include "busadm_print.h"
#include "busadm_serve.h"
#include "orvane_cli.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "fastque.h"
#include "busadm_watch.h"
#include "shmque.h"

namespace orvane {
namespace busadm {

// What the help shows after the commands and options.
static const char kFooter[] =
    "What status shows, for the queue of handle H and name NAME:\n"
    "  que[H](NAME) nmsg=N SEMQUE=L SEMMSG=C\n"
    "      nmsg the messages the queue's record counts; SEMQUE the queue's lock\n"
    "      (1 free, 0 taken); SEMMSG its message count\n"
    "  que[H](NAME) held=... owner=... waiting=N free=N blocks=N protocol=P\n"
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
    "      protocol classic or fast; a fast queue's waiting is its ring's count\n"
    "               and its SEMQUE and SEMMSG stay 1 and 0 (it does not use them)\n"
    "  shmem_file, ncli, sem1_key, sem2_array_keys\n"
    "      the bus file, the number of queue slots and the semaphore keys of the\n"
    "      configuration\n"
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
    "\n"
    "Exit status: 0 done (verify: the bus is sound), 1 failed (verify: a problem\n"
    "found), 2 usage error.";

// Data lines; see the top of the file.
static FILE* g_data = stdout;

// Free blocks of queue i, counted under its lock (waiting at most a second for
// it); -1 when they cannot be counted.
static int freeBlocks(int i) {
    int n = -1;
    return icb_QueLengths(i, nullptr, &n, 1000) == 0 ? n : -1;
}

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
                         q->numBlocks,
                         icb_QueWaiting(i),
                         icb_QueIsFast(i) != 0};
        all.push_back(s);
    }
    return all;
}

// The configuration file must be there and readable, whatever the command.
static bool configReadable() {
    return orvane::cli::ConfigReadable("orvane-busadm");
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

// "user" or "uid 1234" of a uid, "group" of a gid, for messages.
static std::string userName(uid_t uid) {
    const passwd* pw = getpwuid(uid);  // NOLINT(concurrency-mt-unsafe): one thread
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}
static std::string groupName(gid_t gid) {
    const group* gr = getgrgid(gid);  // NOLINT(concurrency-mt-unsafe): one thread
    return gr != nullptr ? gr->gr_name : "gid " + std::to_string(gid);
}

// Why the bus that exists for prm (its set at key exists) cannot be taken
// over by this user as it is; empty when it can: its file and every set of
// its queues are there and usable by this user, and it is laid out as this
// configuration would lay it out.
static std::string whyNotAdoptable(const lowCreationPrm_t* prm) {
    char text[512];
    const char* file = prm->shmemFile;
    struct stat st;
    if (lstat(file, &st) != 0) {
        snprintf(text, sizeof text, "its semaphore sets exist, but its bus file %s does not", file);
        return text;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(text, sizeof text, "%s is not a regular file", file);
        return text;
    }
    const std::string me = userName(geteuid());
    if (access(file, R_OK | W_OK) != 0) {
        snprintf(text, sizeof text,
                 "the bus file %s (owner %s:%s, mode %04o) cannot be read and written by %s", file,
                 userName(st.st_uid).c_str(), groupName(st.st_gid).c_str(),
                 static_cast<unsigned>(st.st_mode & 07777), me.c_str());
        return text;
    }
    for (int i = 0; i <= prm->numQueues; ++i) {
        const int key = icbSemKey(i);
        // With the permission bits asked for, semget checks this user's
        // right to read and alter the set.
        if (semget(static_cast<key_t>(key), 0, 0600) >= 0) continue;
        const int e = errno;
        const int id = semget(static_cast<key_t>(key), 0, 0);
        semid_ds ds{};
        if (e == EACCES && id >= 0 && semctl(id, 0, IPC_STAT, &ds) == 0) {
            snprintf(text, sizeof text,
                     "semaphore set 0x%08X (owner %s:%s, mode %04o) cannot be used by %s",
                     static_cast<unsigned>(key), userName(ds.sem_perm.uid).c_str(),
                     groupName(ds.sem_perm.gid).c_str(),
                     static_cast<unsigned>(ds.sem_perm.mode & 0777), me.c_str());
        } else {
            snprintf(text, sizeof text, "semaphore set 0x%08X (%s) is %s",
                     static_cast<unsigned>(key), i == 0 ? "the global set" : "of a queue",
                     e == ENOENT ? "missing" : orvane::cli::SystemText(e).c_str());
        }
        return text;
    }
    // Looked at as status does: read-only, whatever the file holds.
    icb_SetMapReadOnly(1);
    if (icbOpenPartialShm(nullptr, nullptr, nullptr) != 0) {
        snprintf(text, sizeof text, "the bus file %s cannot be opened (see above)", file);
        return text;
    }
    const ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr || icb_SegUsable(seg) != 0 ||
        __atomic_load_n(&seg->ready, __ATOMIC_ACQUIRE) != 1) {
        snprintf(text, sizeof text, "%s holds no ready bus of this layout", file);
        return text;
    }
    int msgBytes = 0;
    const long size =
        ComputeRequiredSegmentSize(prm->userAreaSize, prm->maxQueues, prm->queues, &msgBytes);
    if (seg->semKey != g_BUS_SEM_KEY || seg->numSlots != prm->maxQueues ||
        seg->numQueues != prm->numQueues || seg->fileSize != size) {
        snprintf(text, sizeof text,
                 "%s holds a bus of another configuration (semaphore key 0x%08X, %d queues in %d "
                 "slots, %d bytes; this configuration gives 0x%08X, %d in %d, %ld bytes)",
                 file, static_cast<unsigned>(seg->semKey), seg->numQueues, seg->numSlots,
                 seg->fileSize, static_cast<unsigned>(g_BUS_SEM_KEY), prm->numQueues,
                 prm->maxQueues, size);
        return text;
    }
    for (int i = 1; i <= prm->numQueues; ++i) {
        const ShQue* q = GetQue(const_cast<ShSeg*>(seg), i);
        const lowQueSizePrm_t& e = prm->queues[i - 1];
        if (q == nullptr || strncmp(q->name, e.name, sizeof q->name) != 0 ||
            q->numBlocks != e.msgCount || q->maxMsgSize != e.maxMsgSize) {
            snprintf(text, sizeof text,
                     "%s holds a bus of another configuration: its queue %d is %.15s of %d "
                     "blocks of %d bytes, the configuration gives %.15s of %d of %d",
                     file, i, q != nullptr ? q->name : "?", q != nullptr ? q->numBlocks : 0,
                     q != nullptr ? q->maxMsgSize : 0, e.name, e.msgCount, e.maxMsgSize);
            return text;
        }
    }
    icbVerdict_t v;
    if (icb_adm_Verify(&v) != 0) {
        PrintVerifyText(stderr, v);
        snprintf(text, sizeof text, "the bus in %s is damaged: verify finds %d problem(s) (above)",
                 file, v.problemCount);
        return text;
    }
    return "";
}

// create; with adopt (the service's start), a bus that exists is taken over
// as it is when it can be, and otherwise refused with what is in the way and
// how to remove it.
static int cmdCreate(bool adopt) {
    const char* cfg = lowcfg_GetCfgFileName();
    if (adopt) {
        lowCreationPrm_t* prm = icb_LoadSprmAlloc(cfg);
        // A configuration that cannot be loaded is create's to report.
        if (prm != nullptr && icbSemKeyRangeOk(prm->maxQueues) &&
            icbAnySemExists(prm->maxQueues) != 0) {
            const std::string why = whyNotAdoptable(prm);
            const int first = icbSemKey(0), last = icbSemKey(prm->maxQueues);
            if (why.empty()) {
                printf(
                    "orvane-busadm: the bus of %s exists (%s, semaphore keys 0x%08X .. "
                    "0x%08X), is sound and of this configuration: taken over as it is\n",
                    cfg, prm->shmemFile, static_cast<unsigned>(first), static_cast<unsigned>(last));
                icb_DeleteSprm(prm);
                return 0;
            }
            fprintf(stderr,
                    "orvane-busadm: a bus of %s exists and cannot be taken over: %s; remove it "
                    "(as root or as its owner) with: orvane-busadm delete -busini %s\n",
                    cfg, why.c_str(), cfg);
            icb_DeleteSprm(prm);
            return 1;
        }
        icb_DeleteSprm(prm);
    }
    if (icb_adm_CreateBusARG(nullptr, nullptr) == 0) return 0;
    fprintf(stderr, "orvane-busadm: the bus of %s was not created (see above)\n", cfg);
    return 1;
}

// The command line, once read.
struct Args {
    std::string queue, from, hex, file;
    int type = 0;
    long size = -1;
    long count = 1;
    double timeout = 0;  // 0: wait as long as it takes
    bool all = false;    // recv: every byte, not the first 64
    bool json = false;
    bool force = false;   // delete
    bool repair = false;  // verify
    bool adopt = false;   // create
    BusadmWatchOptions watch;
    std::string textfile;  // metrics
    std::string listen;    // metrics
};

// Attaches for send and recv, saying why when it cannot.
static bool attach() {
    if (!configReadable() || !busFileExists()) return false;
    if (ICB_MainInit(nullptr, nullptr) == 0) return true;
    fprintf(stderr, "orvane-busadm: cannot attach to the bus of %s (see above)\n",
            lowcfg_GetCfgFileName());
    return false;
}

// Handle of a queue to send to or from; 0, said why, when there is none.
static int remoteQueue(const std::string& name) {
    int h = ICB_RemoteQ(name.c_str());
    if (h == 0)
        fprintf(stderr, "orvane-busadm: the bus of %s has no queue named %s\n",
                lowcfg_GetCfgFileName(), name.c_str());
    return h;
}

static int damaged(const std::string& queue) {
    fprintf(stderr, "orvane-busadm: %s: the queue's record is damaged; re-create the bus\n",
            queue.c_str());
    return 1;
}

static int cmdSend(const Args& a) {
    const char* queue = a.queue.c_str();
    std::vector<char> data;
    if (!a.hex.empty() && !hexBytes(a.hex.c_str(), &data)) return 2;
    if (!attach()) return 1;
    int h = remoteQueue(a.queue);
    int src = a.from.empty() ? 0 : remoteQueue(a.from);
    if (h == 0 || (!a.from.empty() && src == 0)) return 1;
    // A damaged record's sizes mean nothing (a message size of 2 GB would be
    // allocated below); the attach has named the damage.
    if (!icb_QueRecordOk(h)) return damaged(a.queue);
    ICB_QueInfo_t info;
    if (ICB_QueInfoH(h, &info) != 0) {
        fprintf(stderr, "orvane-busadm: %s: the queue's record cannot be read\n", queue);
        return 1;
    }
    // Nothing longer than the queue takes is read or made: one byte more
    // than its largest message tells that the message is too long.
    size_t limit = static_cast<size_t>(info.maxMsgSize > 0 ? info.maxMsgSize : 0) + 1;
    if (!a.file.empty() && !readFile(a.file.c_str(), limit, &data)) return 1;
    long size = a.size;
    if (size >= 0 && static_cast<size_t>(size) >= limit) size = static_cast<long>(limit);
    for (long i = 0; i < size; ++i)
        data.push_back(static_cast<char>(i & 0xff));
    if (data.size() >= limit) {
        fprintf(stderr, "orvane-busadm: %s: %s (at most %d bytes)\n", queue, icb_ErrorText(E2BIG),
                info.maxMsgSize);
        return 1;
    }
    if (ICB_SendBuf(h, src, a.type, data.data(), static_cast<int>(data.size())) != 0) {
        fprintf(stderr, "orvane-busadm: %s: %s\n", queue, icb_ErrorText(errno));
        return 1;
    }
    fprintf(g_data, "sent %zu bytes to %s (handle %d), type %d\n", data.size(), queue, h, a.type);
    return 0;
}

static long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The bytes recv shows of a message unless --all is given.
static const int kShownBytes = 64;

static void printMsg(const ICB_IncomingMsg_t& m, const char* buf, int bufSize, bool all) {
    ICB_QueInfo_t from;
    const char* name = ICB_QueInfoH(m.srcHandle, &from) == 0 ? from.name : "";
    fprintf(g_data, "type=%d from=%d(%s) length=%d\n", m.msgType, m.srcHandle, name, m.length);
    int n = m.length < bufSize ? m.length : bufSize;
    if (n < 0) n = 0;
    if (!all && n > kShownBytes) n = kShownBytes;
    for (int i = 0; i < n; i += 16) {
        fprintf(g_data, "  %04x ", i);
        for (int j = i; j < i + 16 && j < n; ++j)
            fprintf(g_data, " %02x", static_cast<unsigned char>(buf[j]));
        fprintf(g_data, "\n");
    }
    // A cut message says so, so that a reader does not take it for the whole.
    if (n < m.length)
        fprintf(g_data, "  ... %d more bytes not shown (%d of %d; --all shows every byte)\n",
                m.length - n, n, m.length);
    fflush(g_data);
}

static int cmdRecv(const Args& a) {
    const char* queue = a.queue.c_str();
    if (!attach()) return 1;
    int h = ICB_LocalQ(queue);
    if (h == 0) {
        ShQue* q = icb_GetQueByName(pSegm->base, queue);
        if (q) {
            fprintf(stderr, "orvane-busadm: %s is held by process %d\n", queue, q->ownerPid);
        } else {
            fprintf(stderr, "orvane-busadm: the bus of %s has no queue named %s\n",
                    lowcfg_GetCfgFileName(), queue);
        }
        return 1;
    }
    if (!icb_QueRecordOk(h)) return damaged(a.queue);
    ICB_QueInfo_t info;
    ICB_QueInfoH(h, &info);
    std::vector<char> buf(info.maxMsgSize > 0 ? info.maxMsgSize : 1);
    // The time-out is one deadline for the whole command, looked at only
    // between messages: a message taken off the queue is always printed and
    // its block given back.
    long long deadline = a.timeout > 0 ? nowMs() + std::llround(a.timeout * 1000) : 0;
    for (long i = 0; i < a.count; ++i) {
        int ms = -1;
        if (a.timeout > 0) {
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
            fprintf(stderr, "orvane-busadm: %s: %s after %ld message(s)\n", queue, icb_ErrorText(e),
                    i);
            return 1;
        }
        printMsg(m, buf.data(), static_cast<int>(buf.size()), a.all);
    }
    return 0;
}

// The command line: the commands, their options and their checks.
static void describe(CLI::App& app, Args* a) {
    orvane::cli::Setup(app, "orvane-busadm",
                       "Creates, checks, inspects and deletes a bus, and puts messages into and "
                       "takes them out of its queues.",
                       "orvane-busadm COMMAND [OPTIONS] [-busini FILE]");
    orvane::cli::AddBusOptions(app);
    app.set_help_all_flag("--help-all", "Show the help of every command and exit");
    app.require_subcommand(1);
    app.fallthrough();
    CLI::App* create = app.add_subcommand("create", "Create the bus of the configuration file");
    create->add_flag("--adopt", a->adopt,
                     "Take over a bus that exists when it is sound, of this configuration and "
                     "usable by this user (exit 0); otherwise say what is in the way (exit 1)");
    app.add_subcommand("check", "Exit 0 when the bus file exists, 1 otherwise");
    CLI::App* del = app.add_subcommand("delete", "Remove the bus file and its semaphore sets");
    del->add_flag("--force", a->force,
                  "Delete also a bus that live processes use (a queue held, or without the bus "
                  "file, a set used)");
    del->footer(
        "A bus whose queues live processes hold is in use: delete names each such queue\n"
        "and its process and removes nothing (exit 1) unless --force. Without its bus\n"
        "file, a configuration says nothing of whose the sets of its key range are: when\n"
        "a live process was the last to use one, they belong to a running bus, and delete\n"
        "names them and removes none (exit 1) unless --force.");
    CLI::App* status =
        app.add_subcommand("status", "Show semaphores, owners and blocks of every queue");
    status->add_flag("--json", a->json, "One JSON document instead of the text");
    CLI::App* verify = app.add_subcommand(
        "verify", "Check every queue without changing the bus; exit 1 when anything is wrong");
    verify->footer(
        verify->get_footer() + "\n\n" +
        "verify looks at both lists of every queue link by link, the blocks in flight, the\n"
        "message count, the lock and the owner, and writes one line per problem; exit 0\n"
        "when the bus is sound, 1 when anything is wrong.");
    verify->add_flag("--json", a->json, "One JSON document instead of the text");
    verify->add_flag("--repair", a->repair,
                     "First give back to the free list the blocks that ended processes held, "
                     "count the messages that wait uncounted, saying how many");

    CLI::App* send = app.add_subcommand("send", "Put one message into QUEUE");
    send->add_option("QUEUE", a->queue, "Queue the message goes to")->required();
    send->add_option("--from", a->from, "Queue named as the sender")->type_name("QUEUE");
    send->add_option("--type", a->type, "Message type (default 0)")->type_name("N");
    // The message is one of three sources; exactly one is checked after parsing.
    send->add_option("--hex", a->hex,
                     "The message: its bytes in hexadecimal (spaces, : and , are skipped)")
        ->type_name("BYTES")
        ->check(
            [](const std::string& s) {
                std::vector<char> v;
                return hexBytes(s.c_str(), &v) ? std::string()
                                               : "'" + s + "' is not hexadecimal bytes";
            },
            "");
    send->add_option("--file", a->file, "The message: the contents of a file (or device, or pipe)")
        ->type_name("FILE");
    send->add_option("--size", a->size, "The message: N bytes counting 0, 1, 2, ...")
        ->type_name("N")
        ->check(CLI::Range(0L, static_cast<long>(INT32_MAX)));

    CLI::App* recv = app.add_subcommand("recv", "Take QUEUE and print the messages that arrive");
    recv->add_option("QUEUE", a->queue, "Queue to take")->required();
    recv->add_option("--count", a->count, "Messages to wait for (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1L, static_cast<long>(INT32_MAX)));
    recv->add_option("--timeout", a->timeout,
                     "Give up after S seconds (decimal) for the whole command; default: wait")
        ->type_name("S")
        ->check(orvane::cli::Seconds());
    recv->add_flag("--all", a->all,
                   "Show every byte of each message (default: the first 64, then a line that "
                   "says how many more there are)");
    CLI::App* watch =
        app.add_subcommand("watch", "Show the figures of every queue, refreshed every S seconds");
    // Each refresh takes every queue's lock for a moment: not more often
    // than a hundred times a second.
    watch
        ->add_option("--interval", a->watch.interval,
                     "Seconds between refreshes, 0.01 or more (default 1)")
        ->type_name("S")
        ->check(orvane::cli::Seconds())
        ->check(CLI::Range(0.01, 86400.0));
    watch
        ->add_option("--count", a->watch.count,
                     "Refreshes before it ends (default: until "
                     "interrupted)")
        ->type_name("N")
        ->check(CLI::Range(1L, static_cast<long>(INT32_MAX)));
    watch->add_flag("--json", a->watch.json, "One JSON document a refresh, one a line");
    watch->footer(
        "Per queue: the owner (the last process that took it) and whether it runs, held,\n"
        "messages waiting, free blocks, messages in and out and sends refused per second\n"
        "over the last interval, and the high-water mark of messages waiting. A table\n"
        "redrawn in place on a terminal (q quits; columns are left out as its width\n"
        "demands); one line per queue otherwise. Only reads. A bus that cannot be read,\n"
        "or is deleted under it, is named on standard error with exit status 1; so is a\n"
        "damaged queue record, shown as damaged.");
    CLI::App* metrics = app.add_subcommand(
        "metrics", "The figures of every queue once, in the Prometheus text format");
    metrics
        ->add_option("--textfile", a->textfile,
                     "Write them to PATH (a temporary file renamed over it), for "
                     "node_exporter's textfile collector")
        ->type_name("PATH")
        ->check([](const std::string& s) { return s.empty() ? "an empty path" : ""; });
    metrics
        ->add_option("--listen", a->listen,
                     "Serve them over HTTP at /metrics on ADDR:PORT (PORT alone: 127.0.0.1), "
                     "looking at the bus afresh for every scrape, until SIGTERM")
        ->type_name("ADDR:PORT")
        ->check([](const std::string& s) { return BusadmListenCheck(s); }, "")
        ->excludes("--textfile");
    metrics->footer(
        "Every sample is labelled bus=\"FILE\" (the configuration's shmem_file) and\n"
        "queue=\"NAME\". A queue whose record is damaged has orvane_queue_damaged 1 and no\n"
        "other sample, and the exit status is 1; a bus that cannot be read is named on\n"
        "standard error with exit status 1, and --textfile then leaves the file as it was.\n"
        "--listen adds orvane_bus_up (0 when the bus cannot be read) and\n"
        "orvane_scrape_duration_seconds to every answer, and logs on standard error only\n"
        "when what it finds changes.");
    for (const char* name :
         {"create", "check", "delete", "status", "verify", "send", "recv", "watch", "metrics"})
        app.get_subcommand(name)->group("Commands");
    // Only the whole tool's help explains the output of every command.
    app.footer(app.get_footer() + "\n\n" + kFooter);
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

// Gives back the blocks of ended holders of every queue and counts the
// messages that wait uncounted, saying what it did. False when a queue could
// not be repaired (named).
static bool returnLost(FILE* out) {
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr || icb_SegUsable(seg) != 0) return true;
    // On standard error (beside --json) the lines say what was done, no failure.
    const char* p = out == stderr ? orvane::cli::Priority(ICB_LOG_NOTICE) : "";
    bool ok = true;
    for (int i = 1; i <= seg->numQueues; ++i) {
        ShQue* q = GetQue(seg, i);
        if (q == nullptr || !icb_QueRecordOk(i)) continue;
        if (icb_QueIsFast(i)) {
            // No slot of a fast queue can be lost; a lock left by a dead
            // holder is recovered by taking it.
            int recovered = 0;
            icbRecount_t r;
            if (icbFastRepair(q, 1000, &r, &recovered) != 0) {
                fprintf(stderr, "orvane-busadm: que[%d](%.15s): not repaired: %s\n", i, q->name,
                        icb_ErrorText(errno));
                ok = false;
                continue;
            }
            if (recovered) {
                fprintf(out,
                        "%s  que[%d](%-10.15s) repair: recovered the queue lock of an ended "
                        "process\n",
                        p, i, q->name);
            }
            if (r.numMsgsWas != r.numMsgsNow) {
                fprintf(out, "%s  que[%d](%-10.15s) repair: numMsgs set to %d (was %d)\n", p, i,
                        q->name, r.numMsgsNow, r.numMsgsWas);
            }
            continue;
        }
        int n = icb_QueReturnLost(i, 1000);
        if (n < 0) {
            fprintf(stderr, "orvane-busadm: que[%d](%.15s): not repaired: %s\n", i, q->name,
                    icb_ErrorText(errno));
            ok = false;
            continue;
        }
        fprintf(out, "%s  que[%d](%-10.15s) repair: returned %d block(s) of ended processes\n", p,
                i, q->name, n);
        icbRecount_t r;
        if (icb_QueRecount(i, 1000, 1, &r) != 0) {
            fprintf(stderr, "orvane-busadm: que[%d](%.15s): not recounted: %s\n", i, q->name,
                    icb_ErrorText(errno));
            ok = false;
            continue;
        }
        if (r.counted > 0) {
            fprintf(out,
                    "%s  que[%d](%-10.15s) repair: counted %d message(s) that waited uncounted\n",
                    p, i, q->name, r.counted);
        }
        if (r.numMsgsWas != r.numMsgsNow) {
            fprintf(out, "%s  que[%d](%-10.15s) repair: numMsgs set to %d (was %d)\n", p, i,
                    q->name, r.numMsgsNow, r.numMsgsWas);
        }
    }
    fflush(out);
    return ok;
}

// Runs one command; the exit status.
static int run(int argc, char** argv) {
    Args a;
    CLI::App app;
    describe(app, &a);
    int parsed = orvane::cli::Parse(app, argc, argv, g_data);
    if (parsed >= 0) return parsed;
    std::string cmd = app.get_subcommands().front()->get_name();
    if (cmd == "send") {
        CLI::App* send = app.get_subcommand("send");
        if (send->count("--hex") + send->count("--file") + send->count("--size") != 1)
            return orvane::cli::UsageError(app,
                                           "send takes exactly one of --hex, --file and --size");
        return cmdSend(a);
    }
    if (cmd == "recv") return cmdRecv(a);
    if (cmd == "watch") return BusadmWatch(a.watch, g_data, attachToLook);
    if (cmd == "metrics" && !a.listen.empty()) {
        // The label comes from the configuration, read once here; each scrape
        // reads the rest of it afresh.
        if (!configReadable()) return 1;
        return BusadmServe(a.listen, attachToLook);
    }
    if (cmd == "metrics") return BusadmMetrics(a.textfile, g_data, attachToLook);
    bool json = a.json;
    if (!configReadable()) return 1;
    if (cmd == "create") return cmdCreate(a.adopt);
    if (cmd == "check") {
        // The check also answers 1 when the configuration names no bus file;
        // only an existing bus file counts here.
        int exists = lowcfg_BusExistARG(nullptr, nullptr);
        char file[256];
        lowcfg_GetProfileStr("bus:shmem", "shmem_file", file, sizeof file, "");
        if (exists == 1 && file[0] != '\0') return 0;
        fprintf(stderr, "orvane-busadm: the bus of %s does not exist%s%s\n",
                lowcfg_GetCfgFileName(), file[0] != '\0' ? ": no bus file " : " (no shmem_file)",
                file);
        return 1;
    }
    if (cmd == "delete") {
        if (icb_adm_DeleteShmFlags(nullptr, nullptr, a.force ? ICB_DELETE_FORCE : 0) == 0) return 0;
        fprintf(stderr, "orvane-busadm: the bus of %s was not wholly deleted (see above)\n",
                lowcfg_GetCfgFileName());
        return 1;
    }
    // status and verify only look: the bus file is mapped read-only, but for
    // a repair.
    if (!busFileExists()) return 1;
    icb_SetMapReadOnly(a.repair ? 0 : 1);
    if (icbOpenPartialShm(nullptr, nullptr, nullptr) != 0) {
        fprintf(stderr, "orvane-busadm: configuration file %s cannot be used (see above)\n",
                lowcfg_GetCfgFileName());
        return 1;
    }
    if (a.repair && !returnLost(json ? stderr : g_data)) return 1;
    if (cmd == "verify") {
        icbVerdict_t v;
        int problems = icb_adm_Verify(&v);
        if (json) {
            PrintVerifyJson(g_data, v);
        } else {
            PrintVerifyText(g_data, v);
        }
        fflush(g_data);
        return problems == 0 ? 0 : 1;
    }
    if (json) {
        PrintStatusJson(g_data, queueStatus());
    } else {
        admShmShowBits(icbGetOB(), g_data);
        ShSeg* seg = pSegm->base;
        if (pSegm->mapped && seg != nullptr && icb_SegUsable(seg) == 0)
            PrintOwners(g_data, queueStatus());
        PrintConfigInfoShm(g_data);
    }
    return 0;
}

int Main(int argc, char** argv) {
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

}  // namespace busadm
}  // namespace orvane
