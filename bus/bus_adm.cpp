// Administration of a bus: delete, partial open, semaphore status, and the
// read-only check of a live bus (verify).
#include "bus_adm.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "bus_syshooks.h"
#include "fastque.h"
#include "shmque.h"

static icbOB_t* icb_gOB = nullptr;

int icbSetOB(icbOB_t* bus) {
    icb_gOB = bus;
    return 0;
}

icbOB_t* icbGetOB() {
    return icb_gOB;
}

int icb_LoadConfigARG(int* argc, char** argv, int flag) {
    icb_Argv(argc, argv);
    return icb_LoadConfigFile(lowcfg_GetCfgFileName(), flag);
}

int icb_adm_DeleteShmStd(int* argc, char** argv) {
    return icb_adm_DeleteShmFlags(argc, argv, 0);
}

int icb_adm_DeleteShmFlags(int* argc, char** argv, int flags) {
    icb_Argv(argc, argv);
    // Only a configuration read in full says which file and which sets are
    // this bus's: with less, another bus's sets might go.
    lowCreationPrm_t* prm = icb_LoadSprmAlloc(lowcfg_GetCfgFileName());
    if (prm == nullptr) {
        icb_Say(ICB_LOG_ERR, "[ICB.delete] error loading config file\n");
        icb_Say(ICB_LOG_ERR, "[ICB.delete] nothing deleted\n");
        return -1;
    }
    return icb_DeleteShmFlags(pSegm->mini.shmemFile, flags);
}

int icbOpenPartialShm(const char* path, int* argc, char** argv) {
    return icb_OpenCfgShmFlags(0, path, argc, argv, ICB_OPEN_PARTIAL);
}

void ShmShowBitsCFG(FILE* out, int* argc, char** argv, char**) {
    icbOpenPartialShm(nullptr, argc, argv);
    admShmShowBits(icbGetOB(), out);
}

void admShmShowBits(icbOB_t*, FILE* out) {
    ShSeg* seg = pSegm->base;
    // Nothing is mapped when the partial open failed before mapping.
    if (!pSegm->mapped || seg == nullptr) {
        fprintf(out, "# no bus mapped\n");
        return;
    }
    // Counts and offsets of a header that does not check out lead anywhere.
    if (icb_SegUsable(seg) != 0) {
        fprintf(out, "# bus file header not usable: not of this layout, or larger than the file\n");
        fprintf(out, "  global-sem=%d\n", ApSemGetVal(SEM_GLOBAL, pSegm, 0));
        return;
    }
    fprintf(out, "# begin sem-status. num-queues=%d\n", seg->numSlots);
    fprintf(out, "  global-sem=%d\n", ApSemGetVal(SEM_GLOBAL, pSegm, 0));
    for (int i = 1; i <= seg->numQueues; ++i) {
        ShQue* q = GetQue(seg, i);
        if (q == nullptr) {
            fprintf(out, "  que[%d] NULL??\n", i);
            continue;
        }
        fprintf(out, "  que[%d](%-10.15s) nmsg=%4d SEMQUE=%d SEMMSG=%d\n", i, q->name, q->numMsgs,
                ApSemGetVal(SEM_QUEUE, pSegm, i), ApSemGetVal(SEM_MSG, pSegm, i));
    }
    fprintf(out, "# end of sem-status\n");
}

int icb_adm_PidAlive(int pid) {
    // EPERM: the process exists under another user.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) ? 1 : 0;
}

// --- Verify ----------------------------------------------------------------------
//
// A look at a queue is taken under its lock, held only while both lists are
// walked and the semaphores read, so senders and receivers are held up for one
// walk at a time. Two states are normal for a moment on a live queue: blocks on
// neither list (a sender fills one, a receiver copies one out) and a message
// count below the list (a receiver has taken a count and waits for the lock).
// A queue in such a state is looked at again after short pauses, and only what
// lasts through every look is reported. Nothing is written: the bus file is
// only read, and the lock is given back as it was taken.

namespace {

const int kLockWaitMs = 1000;
// Pauses before the further looks at a queue found out of step.
const int kSettleMs[] = {10, 20, 40, 80};

enum : char { kOnNoList = 0, kOnFreeList = 1, kOnMsgList = 2 };

// printf-style on purpose; the format attribute checks every call.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// NOLINTNEXTLINE(cert-dcl50-cpp)
std::string format(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A word of the bus file that another process may be writing at this moment.
int32_t load(const int32_t* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
int32_t load(const PTR& p) {
    return load(&p.off);
}

long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleepMs(int ms) {
    timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// What one look at a queue found.
struct Look {
    bool locked = false;    // taken under the queue lock
    bool semsRead = false;  // sem holds the set's state
    icbSemQueState_t sem{};
    int waiting = -1;  // length of the message list; -1: its walk stopped
    int free = -1;     // length of the free list; -1: its walk stopped
    int numMsgs = 0;
    std::vector<char> where;  // per block: the list it is on
    std::vector<std::string> faults;

    bool listsWhole() const { return waiting >= 0 && free >= 0; }
    int inFlight() const {
        int n = 0;
        for (char w : where)
            n += w == kOnNoList;
        return n;
    }
    // Messages on the list beyond the count that receivers waiting for the
    // lock (with a count taken) do not explain; 0 when in step.
    int uncounted() const {
        if (!semsRead || waiting < 0) return 0;
        int d = waiting - sem.count;
        return d > 0 && d > sem.lockWaiters ? d : 0;
    }
    int overcounted() const {
        return semsRead && waiting >= 0 && sem.count > waiting ? sem.count - waiting : 0;
    }
    bool numMsgsOff() const { return waiting >= 0 && numMsgs != waiting; }
    // What may pass on a live queue (see above); a count above the list and
    // a numMsgs apart from it do not, under the lock.
    bool passing() const { return (listsWhole() && inFlight() > 0) || uncounted() > 0; }
};

// One queue through all its looks.
struct QueCheck {
    int handle = 0;
    std::string name;
    ShQue* q = nullptr;
    icbQueLayout_t layout{};
    bool recordOk = false;
    bool semsUsable = false;
    int lockHolder = 0;  // when the lock stayed taken: the last process that took it
    bool lockStuck = false;
    // No process had operated on the queue's semaphores for over a second
    // before the first look: nothing can be half way then.
    bool quiet = false;
    int looks = 0;
    long long firstLookMs = 0, lastLookMs = 0;
    Look last;
    std::vector<char> inFlightAlways;  // per block: on no list at every look
    bool uncountedAlways = true, overcountedAlways = true, numMsgsOffAlways = true;
    int ownerPid = 0;
    bool ownerAlive = false;
    bool fast = false;
    icbFastLook_t fastLook{};
    int fastLive = -1;  // SEM_LIVE of a fast queue
    std::vector<std::string> problems;
};

std::string qname(const ShQue* q) {
    char n[16];
    memcpy(n, q->name, 15);
    n[15] = '\0';
    return n;
}

// Walks the list headed by head, marking the blocks found on it in look->where.
// Returns its length, or -1 when a link does not check out and the walk stops.
int walkList(const icbQueLayout_t& l, const ShLnk* head, char id, Look* look) {
    const char* list = id == kOnFreeList ? "free list" : "message list";
    const char* base = reinterpret_cast<const char*>(pSegm->base);
    const int32_t ho = static_cast<int32_t>(reinterpret_cast<const char*>(head) - base);
    std::vector<std::string>& f = look->faults;
    if (load(head->self) != ho) {
        f.push_back(format("%s head: self field 0x%X, not its own offset 0x%X", list,
                           static_cast<unsigned>(load(head->self)), static_cast<unsigned>(ho)));
    }
    int32_t prev = ho, p = load(head->next);
    int n = 0;
    for (; p != ho; ++n) {
        if (n >= l.count) {
            f.push_back(format("%s: longer than the queue's %d blocks", list, l.count));
            return -1;
        }
        if (p < l.first || p >= l.end) {
            f.push_back(format(
                "%s: link %d (from 0x%X) leads to 0x%X, outside the queue's blocks 0x%X .. 0x%X",
                list, n, static_cast<unsigned>(prev), static_cast<unsigned>(p),
                static_cast<unsigned>(l.first), static_cast<unsigned>(l.end)));
            return -1;
        }
        if ((p - l.first) % l.stride != 0) {
            f.push_back(format(
                "%s: link %d (from 0x%X) leads to 0x%X, not on the block stride of %d bytes from 0x%X",
                list, n, static_cast<unsigned>(prev), static_cast<unsigned>(p), l.stride,
                static_cast<unsigned>(l.first)));
            return -1;
        }
        int block = (p - l.first) / l.stride;
        if (look->where[block] == id) {
            f.push_back(format("%s: block %d (0x%X) comes twice: the list runs in a loop", list,
                               block, static_cast<unsigned>(p)));
            return -1;
        }
        if (look->where[block] != kOnNoList) {
            f.push_back(
                format("block %d (0x%X) is on both lists", block, static_cast<unsigned>(p)));
            return -1;
        }
        look->where[block] = id;
        const ShEvt* e = reinterpret_cast<const ShEvt*>(base + p);
        if (load(e->link.self) != p) {
            f.push_back(format("%s: block %d (0x%X) has the self field 0x%X", list, block,
                               static_cast<unsigned>(p),
                               static_cast<unsigned>(load(e->link.self))));
        }
        if (load(e->link.prev) != prev) {
            f.push_back(format("%s: block %d (0x%X) links back to 0x%X, not to 0x%X before it",
                               list, block, static_cast<unsigned>(p),
                               static_cast<unsigned>(load(e->link.prev)),
                               static_cast<unsigned>(prev)));
        }
        int32_t len = load(&e->length);
        if (id == kOnMsgList && (len < 0 || len > l.maxMsg)) {
            f.push_back(format(
                "message list: block %d (0x%X) holds a length of %d bytes, the queue takes 0 .. %d",
                block, static_cast<unsigned>(p), len, l.maxMsg));
        }
        prev = p;
        p = load(e->link.next);
    }
    if (load(head->prev) != prev) {
        f.push_back(format("%s head links back to 0x%X, not to its last element 0x%X", list,
                           static_cast<unsigned>(load(head->prev)), static_cast<unsigned>(prev)));
    }
    return n;
}

// Reads the queue's semaphores into look. Under the lock, a count below the
// list that the waiters do not explain is read again after a moment: a
// receiver that has just taken a count tries the lock a few times before it
// waits for it.
void readSems(const QueCheck& c, Look* look) {
    if (!c.semsUsable) return;
    look->semsRead = icbSemQueState(c.handle, &look->sem) == 0;
    for (int i = 0; i < 2 && look->locked && look->semsRead && look->uncounted() > 0; ++i) {
        sleepMs(2);
        look->semsRead = icbSemQueState(c.handle, &look->sem) == 0;
    }
}

// One look at the queue, under its lock when it can be had within the bound.
// Returns false when the lock could not be had.
bool takeLook(QueCheck& c, bool useLock, Look* look) {
    look->where.assign(static_cast<size_t>(c.layout.count), kOnNoList);
    if (useLock && c.semsUsable) look->locked = icb_QueLockTimed(c.q, kLockWaitMs) == 0;
    int lockErrno = errno;
    look->waiting = walkList(c.layout, &c.q->msgList, kOnMsgList, look);
    look->free = walkList(c.layout, &c.q->freeList, kOnFreeList, look);
    look->numMsgs = load(&c.q->numMsgs);
    readSems(c, look);
    if (look->locked) ApSemUnlock(SEM_QUEUE, pSegm, c.q);
    errno = lockErrno;
    return look->locked;
}

// Folds a look into what holds through all looks.
void fold(QueCheck& c, Look& look) {
    if (c.looks++ == 0) {
        c.inFlightAlways.assign(look.where.size(), 1);
        c.firstLookMs = nowMs();
    }
    c.lastLookMs = nowMs();
    for (size_t b = 0; b < look.where.size(); ++b)
        if (look.where[b] != kOnNoList || !look.listsWhole()) c.inFlightAlways[b] = 0;
    c.uncountedAlways = c.uncountedAlways && look.uncounted() > 0;
    c.overcountedAlways = c.overcountedAlways && look.overcounted() > 0;
    c.numMsgsOffAlways = c.numMsgsOffAlways && look.numMsgsOff();
    c.last = std::move(look);
}

void firstLook(QueCheck& c) {
    Look look;
    icbSemQueState_t before;
    if (c.semsUsable && icbSemQueState(c.handle, &before) == 0) {
        // The time has whole seconds: two of them are over one.
        c.quiet = before.lastOpTime == 0 ||
                  static_cast<long long>(time(nullptr)) - before.lastOpTime >= 2;
    }
    if (!takeLook(c, c.semsUsable, &look) && c.semsUsable) {
        int e = errno;
        icbSemQueState_t st;
        if (icbSemQueState(c.handle, &st) == 0) c.lockHolder = st.lockPid;
        if (e == EAGAIN) {
            c.lockStuck = true;
            c.problems.push_back(format(
                "queue lock taken for over %d s (last taken by process %d, %s); the queue was checked without it",
                kLockWaitMs / 1000, c.lockHolder,
                icb_adm_PidAlive(c.lockHolder) ? "alive" : "gone"));
        } else {
            c.problems.push_back(format(
                "queue lock cannot be taken (errno %d); the queue was checked without it", e));
        }
    }
    // A damaged list is no passing state under the lock; without the lock it
    // may be a holder's change half made, which is still worth naming.
    for (const std::string& f : look.faults)
        c.problems.push_back(look.locked ? f : f + " (seen without the lock)");
    fold(c, look);
}

// The verdict on what lasted through every look.
void judge(QueCheck& c) {
    const Look& l = c.last;
    const char* how = l.locked ? "" : " (seen without the lock)";
    if (l.listsWhole()) {
        int stuck = 0;
        for (char b : c.inFlightAlways)
            stuck += b;
        if (stuck > 0) {
            std::string span = c.looks > 1   ? format("for %lld ms", c.lastLookMs - c.firstLookMs)
                               : c.lockStuck ? std::string("while the lock stayed taken")
                               : c.quiet
                                   ? std::string("with no operation on the queue for over a second")
                                   : std::string("at the one look");
            c.problems.push_back(format(
                "%d block(s) lost or held: on neither list %s (a process ended, or is stopped, holding them)%s",
                stuck, span.c_str(), how));
        }
    }
    if (c.uncountedAlways) {
        c.problems.push_back(format(
            "%d message(s) waiting uncounted (a process ended between linking and counting, or a receiver is stopped or ended between counting and unlinking)%s",
            l.waiting - l.sem.count, how));
    }
    if (c.overcountedAlways) {
        c.problems.push_back(
            format("message count %d above the list's %d messages (receivers will find it empty)%s",
                   l.sem.count, l.waiting, how));
    }
    if (c.numMsgsOffAlways) {
        c.problems.push_back(
            format("numMsgs %d differs from the list's %d messages%s", l.numMsgs, l.waiting, how));
    }
    if (l.semsRead) {
        // Under this check's own hold the lock reads one lower.
        int lock = l.sem.lock + (l.locked ? 1 : 0);
        if (lock > 1) {
            c.problems.push_back(format(
                "queue lock semaphore is %d (1 free, 0 taken): more than one process can hold the lock",
                lock));
        }
        if (l.sem.live != 0 && l.sem.live != 1) {
            c.problems.push_back(
                format("ownership semaphore is %d (0 held, 1 not held)", l.sem.live));
        }
        if (l.sem.live == 0 && c.ownerPid <= 0) {
            c.problems.push_back(format(
                "held (ownership semaphore 0) but no owner recorded; last taken by process %d",
                l.sem.livePid));
        } else if (l.sem.live == 0 && !c.ownerAlive) {
            c.problems.push_back(format(
                "held (ownership semaphore 0) but its recorded owner, process %d, is gone; last taken by process %d",
                c.ownerPid, l.sem.livePid));
        }
    }
}

// A fast queue, looked at without its lock (its commit word makes a whole
// look possible without it) a few times over a second, so that a lock
// taken for a moment and numMsgs a message behind pass: what lasts is named.
void checkFast(QueCheck& c) {
    c.fast = true;
    icbFastLook_t& k = c.fastLook;
    bool lockHeldAlways = true, lockDiedAlways = true, numMsgsOffAlways = true;
    int holder = 0;
    long long start = nowMs();
    for (int look = 0; look < 6; ++look) {
        if (look > 0) sleepMs(look < 5 ? 50 : kLockWaitMs - 200);
        if (icbFastInspect(c.handle, &k) != 0) {
            c.problems.push_back("fast queue cannot be looked at");
            return;
        }
        c.fastLive = c.semsUsable ? ApSemGetVal(SEM_LIVE, pSegm, c.handle) : -1;
        bool held = k.lockTid != 0 && !k.lockDied;
        if (held) holder = k.lockPid != 0 ? k.lockPid : k.lockTid;
        lockHeldAlways = lockHeldAlways && held;
        lockDiedAlways = lockDiedAlways && k.lockDied;
        numMsgsOffAlways = numMsgsOffAlways && k.whole && load(&c.q->numMsgs) != k.count;
        bool passing = held || (k.whole && load(&c.q->numMsgs) != k.count) || !k.whole;
        if (!passing && k.fault == nullptr) break;
        if (k.fault != nullptr && k.whole) break;
    }
    c.last.numMsgs = load(&c.q->numMsgs);
    if (!k.whole) {
        c.problems.push_back(
            "fast queue changed at every look for a second; its slots were not checked");
        return;
    }
    if (k.fault != nullptr) c.problems.push_back(format("damaged fast queue: %s", k.fault));
    if (k.badLengths > 0) {
        c.problems.push_back(
            format("%d waiting message(s) hold a length outside 0 .. %d (receivers drop them)",
                   k.badLengths, c.layout.maxMsg));
    }
    if (lockDiedAlways) {
        // The kernel clears the holder's thread id as it marks the death;
        // the pid the holder recorded names it.
        c.problems.push_back(format(
            "queue lock left by process %d, which ended holding it (recovered by the next take "
            "of the lock, or verify --repair; nothing is lost)",
            k.lockPid));
    } else if (lockHeldAlways && nowMs() - start >= kLockWaitMs - 100) {
        c.lockStuck = true;
        c.lockHolder = holder;
        c.problems.push_back(format("queue lock taken for over %d s (by process %d, %s)",
                                    kLockWaitMs / 1000, holder,
                                    icb_adm_PidAlive(holder) ? "alive" : "gone"));
    }
    if (numMsgsOffAlways) {
        c.problems.push_back(format("numMsgs %d differs from the commit word's %d messages",
                                    c.last.numMsgs, k.count));
    }
    if (c.fastLive != 0 && c.fastLive != 1 && c.semsUsable) {
        c.problems.push_back(format("ownership semaphore is %d (0 held, 1 not held)", c.fastLive));
    } else if (c.fastLive == 0 && !c.ownerAlive) {
        c.problems.push_back(
            format("held (ownership semaphore 0) but its recorded owner, process %d, is gone",
                   c.ownerPid));
    }
}

struct Verdict {
    std::vector<std::string> busProblems;
    std::vector<QueCheck> queues;
    int global = -1;
    bool headerUsable = false;
    int problems() const {
        size_t n = busProblems.size();
        for (const QueCheck& c : queues)
            n += c.problems.size();
        return static_cast<int>(n);
    }
};

void verifyBus(Verdict* v) {
    ShSeg* seg = pSegm->base;
    if (icb_SegUsable(seg) != 0) {
        v->busProblems.push_back(
            "bus file header not usable: not of this layout, or larger than the file");
        return;
    }
    v->headerUsable = true;
    if (__atomic_load_n(&seg->ready, __ATOMIC_ACQUIRE) != 1)
        v->busProblems.push_back("bus not ready: its creation has not finished");
    bool keyOk = seg->semKey == 0 || seg->semKey == g_BUS_SEM_KEY;
    if (!keyOk) {
        v->busProblems.push_back(format(
            "bus file made for semaphore key 0x%08X, the configuration gives 0x%08X; its semaphores were not looked at",
            static_cast<unsigned>(seg->semKey), static_cast<unsigned>(g_BUS_SEM_KEY)));
    } else {
        v->global = ApSemGetVal(SEM_GLOBAL, pSegm, 0);
        if (v->global < 0) {
            v->busProblems.push_back(
                format("global semaphore set 0x%08X missing", static_cast<unsigned>(icbSemKey(0))));
        } else if (v->global != 1) {
            v->busProblems.push_back(format("global lock is %d, not 1 (free)", v->global));
        }
    }
    for (int i = 1; i <= seg->numQueues; ++i) {
        ShQue* q = GetQue(seg, i);
        if (q == nullptr) {
            v->busProblems.push_back(format("queue record %d lies beyond the file", i));
            continue;
        }
        v->queues.emplace_back();
        QueCheck& c = v->queues.back();
        c.handle = i;
        c.q = q;
        c.name = qname(q);
        c.ownerPid = load(&q->ownerPid);
        c.ownerAlive = icb_adm_PidAlive(c.ownerPid);
        const char* fault = nullptr;
        if (icb_QueLayoutOf(i, &c.layout, &fault) != 0) {
            c.problems.push_back(format("damaged queue record (%s); re-create the bus", fault));
            continue;
        }
        c.recordOk = true;
        icbSemQueState_t st;
        c.semsUsable = keyOk && icbSemQueState(i, &st) == 0;
        if (keyOk && !c.semsUsable) {
            c.problems.push_back(format(
                "semaphore set 0x%08X missing or not a queue's set: the queue cannot be used",
                static_cast<unsigned>(icbSemKey(i))));
        }
        if (icb_QueIsFast(i)) {
            checkFast(c);
            continue;
        }
        firstLook(c);
    }
    // Further looks at the queues found in a passing state under their lock,
    // all such queues in one round, so that the pauses are paid once.
    for (int pause : kSettleMs) {
        bool any = false;
        for (QueCheck& c : v->queues)
            any = any || (c.recordOk && !c.fast && c.last.locked && !c.quiet && c.last.passing());
        if (!any) break;
        sleepMs(pause);
        for (QueCheck& c : v->queues) {
            if (!c.recordOk || c.fast || !c.last.locked || c.quiet || !c.last.passing()) continue;
            Look look;
            // A lock taken now after it was free a moment ago: keep what the
            // looks so far found.
            if (!takeLook(c, true, &look)) continue;
            for (const std::string& f : look.faults)
                if (std::find(c.problems.begin(), c.problems.end(), f) == c.problems.end())
                    c.problems.push_back(f);
            fold(c, look);
        }
    }
    for (QueCheck& c : v->queues)
        if (c.recordOk && !c.fast) judge(c);
}

// The verdict of one queue as the tools see it.
icbQueVerdict_t verdictOf(const QueCheck& c) {
    const Look& l = c.last;
    icbQueVerdict_t q;
    q.handle = c.handle;
    q.name = c.name;
    q.recordOk = c.recordOk;
    q.checkedUnderLock = l.locked;
    q.semsUsable = c.semsUsable;
    q.lockStuck = c.lockStuck;
    q.lockHolder = c.lockHolder;
    q.ownerPid = c.ownerPid;
    q.ownerAlive = c.ownerAlive;
    q.problems = c.problems;
    q.fast = c.fast;
    if (!c.recordOk) return q;
    if (c.fast) {
        const icbFastLook_t& k = c.fastLook;
        q.checkedUnderLock = !c.lockStuck;
        q.waiting = k.whole ? k.count : -1;
        q.count = q.waiting;
        q.numMsgs = c.last.numMsgs;
        q.free = k.whole ? k.free : -1;
        q.inFlight = k.whole ? 0 : -1;
        q.blocks = c.layout.count;
        q.semLive = c.fastLive;
        return q;
    }
    q.waiting = l.waiting;
    q.numMsgs = l.numMsgs;
    q.free = l.free;
    q.inFlight = l.listsWhole() ? l.inFlight() : -1;
    q.blocks = c.layout.count;
    if (l.semsRead) {
        q.count = l.sem.count;
        q.semQueue = l.sem.lock + (l.locked ? 1 : 0);
        q.semMsg = l.sem.count;
        q.semLive = l.sem.live;
    }
    return q;
}

}  // namespace

int icb_adm_Verify(icbVerdict_t* out) {
    *out = icbVerdict_t();
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr) return -1;
    out->mapped = true;
    Verdict v;
    verifyBus(&v);
    out->headerUsable = v.headerUsable;
    out->global = v.global;
    out->busProblems = v.busProblems;
    for (const QueCheck& c : v.queues)
        out->queues.push_back(verdictOf(c));
    out->problemCount = v.problems();
    return out->problemCount;
}

int icb_adm_QueSnapshot(int handle, icbQueSnapshot_t* s, int lockTimeoutMs) {
    memset(s, 0, sizeof(*s));
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr || icb_QueCounters(handle, &s->counters) != 0) return -1;
    s->handle = handle;
    memcpy(s->name, q->name, sizeof(s->name) - 1);
    s->ownerPid = load(&q->ownerPid);
    s->numBlocks = q->numBlocks;
    s->maxMsgSize = q->maxMsgSize;
    int live = ApSemGetVal(SEM_LIVE, pSegm, handle);
    s->held = live < 0 ? -1 : live == 0 ? 1 : 0;
    s->ownerAlive = icb_adm_PidAlive(s->ownerPid);
    s->waiting = load(&q->numMsgs);
    s->freeBlocks = -1;
    int waiting = 0, freeBlocks = 0;
    if (lockTimeoutMs >= 0 && icb_QueLengths(handle, &waiting, &freeBlocks, lockTimeoutMs) == 0) {
        s->waiting = waiting;
        s->freeBlocks = freeBlocks;
    }
    return 0;
}
