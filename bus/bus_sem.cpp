// System V semaphore sets of the bus. Every semget, semop and semctl of the
// library is here, with EINTR handling and the error reports written once.
#include "bus_sem.h"

#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "bus_syshooks.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer does not know that semop orders memory; tell it what the
// semaphores synchronise: a take acquires, a give releases.
#define ICB_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define ICB_TSAN_RELEASE(p) __tsan_release(p)
#else
#define ICB_TSAN_ACQUIRE(p) ((void)(p))
#define ICB_TSAN_RELEASE(p) ((void)(p))
#endif

SemTbl_t gSemTbl = {0, nullptr, 0, 0};

// The fourth argument of semctl, which the program declares itself.
union semun_t {
    int val;
    semid_ds* buf;
    unsigned short* array;
    seminfo* info;
};

// Adaptive by default: see ApSemSetWaitMode.
static int s_waitMode = ICB_WAIT_ADAPTIVE;

// Back-to-back non-waiting tries of a lock before the blocking operation. A
// blocking System V take that has to sleep is completed by the kernel on the
// sleeper's behalf when the lock is given, so the lock stays held while the new
// holder is still waking up; short holds are better taken by a retry.
// Before each try a taker watches the queue record's hints for up to
// ICB_HINT_SPIN pauses: a try that is bound to fail still takes the kernel's
// lock of the set, which the holder needs to give the queue lock back.
enum { ICB_LOCK_TRIES = 32, ICB_TRY_PAUSE = 64, ICB_HINT_SPIN = 2048 };
// A sender naps ICB_NAP_NS before a try, instead of spinning, while a
// receiver wants the lock with at least ICB_BUSY_WAITING messages to take:
// that is work for longer than the nap and its timer slack, and with more
// senders than processors their spinning takes processors from the receiver
// (16 senders into one queue, unpinned: 1.2-1.4x the messages per second,
// half the CPU per message).
enum { ICB_BUSY_WAITING = 32, ICB_NAP_NS = 20000 };

// The hints live in the bus file, which a process that only looks at the bus
// maps read-only: it leaves them alone.
static bool s_hintsWritable = false;

// The token a thread leaves in lockHint while it holds a queue lock: its
// thread id, so that a holder clears only its own mark. Read once per thread,
// and again in a forked child, whose thread has an id of its own.
static thread_local int32_t t_hintToken = 0;

static void forgetHintToken() {
    t_hintToken = 0;
}

void icbSemSetHints(int on) {
    static const int atFork = pthread_atfork(nullptr, nullptr, forgetHintToken);
    (void)atFork;
    s_hintsWritable = on != 0;
}

static int32_t hintToken() {
    if (t_hintToken == 0) t_hintToken = static_cast<int32_t>(syscall(SYS_gettid));
    return t_hintToken;
}

static void hintHeld(ShQue* q) {
    if (q && s_hintsWritable) __atomic_store_n(&q->lockHint, hintToken(), __ATOMIC_RELAXED);
}
// After the give: cleared before it, the hint would show the lock free while
// the give is still on its way into the kernel, and the tries it invites would
// contend with that give. Another taker may have marked the lock since; its
// mark stays.
static void hintFree(ShQue* q) {
    if (q == nullptr || !s_hintsWritable) return;
    int32_t mine = hintToken();
    __atomic_compare_exchange_n(&q->lockHint, &mine, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
// lockWanted carries two hints: bit 0 is the receiver's mark, the rest the
// sender turn (see awaitTurn).
enum : int32_t { kWantRecv = 1, kTurnSleepers = 2, kTurnCpuShift = 2, kTurnShift = 8 };
enum : int32_t { kTurnLow = (1 << kTurnShift) - 1 };

static bool receiverWants(const ShQue* q) {
    return (__atomic_load_n(&q->lockWanted, __ATOMIC_RELAXED) & kWantRecv) != 0;
}

// Sets or clears the receiver's mark, leaving the turn alone; written only
// when it changes, as the receiver sets it before every take.
static void hintWanted(ShQue* q, int on) {
    if (q == nullptr || !s_hintsWritable || receiverWants(q) == (on != 0)) return;
    if (on) {
        __atomic_fetch_or(&q->lockWanted, kWantRecv, __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_and(&q->lockWanted, ~kWantRecv, __ATOMIC_RELAXED);
    }
}

// The receiver left the queue empty: it no longer wants the lock, and the
// senders' flood, if there was one, is over.
static void hintEmptied(ShQue* q) {
    const int32_t bits = kWantRecv | kTurnSleepers;
    if (q && s_hintsWritable && (__atomic_load_n(&q->lockWanted, __ATOMIC_RELAXED) & bits))
        __atomic_fetch_and(&q->lockWanted, ~bits, __ATOMIC_RELAXED);
}

int ApSemSetWaitMode(int mode) {
    int old = s_waitMode;
    s_waitMode = mode == ICB_WAIT_PLAIN ? ICB_WAIT_PLAIN : ICB_WAIT_ADAPTIVE;
    return old;
}

int icbSemWaitMode() {
    return s_waitMode;
}

int icbSemKey(int index) {
    // Unsigned arithmetic: a key is a 32-bit pattern, and a base such as
    // 0xA0010103 is negative as an int.
    return static_cast<int>(static_cast<uint32_t>(g_BUS_SEM_KEY) + static_cast<uint32_t>(index));
}

int icbSemKeyRangeOk(int slots) {
    int64_t base = g_BUS_SEM_KEY, last = base + slots;
    return !(base <= 0 && last >= 0) && last <= INT32_MAX ? 1 : 0;
}

int apSemInit(ApSemDetails_t* d, int kind, int index) {
    d->semType = kind;
    d->spare = 0;
    switch (kind) {
        case SEM_GLOBAL:
            d->semKey = g_BUS_SEM_KEY;
            d->semNum = 0;
            d->numSems = 1;
            break;
        case SEM_QUEUE:
        case SEM_MSG:
        case SEM_LIVE:
            d->semKey = icbSemKey(index);
            d->semNum = kind == SEM_QUEUE ? 0 : kind == SEM_MSG ? 1 : 2;
            d->numSems = 3;
            break;
        default:
            return -1;
    }
    icbSemFillName(d);
    return 0;
}

int icbSemFillName(ApSemDetails_t*) {
    return 0;
}

int icbInitSemNames(int n, ShSegment*) {
    if (gSemTbl.inited) {
        icb_Say(ICB_LOG_WARNING, "[icb] SemNames already initialized (icbInitSemNames)\n");
        return gSemTbl.numSlots < n ? -1 : 0;
    }
    if (n < 0) n = 0;
    int count = 3 * (n + 1);
    ApSemDetails_t* e = static_cast<ApSemDetails_t*>(calloc(count, sizeof(ApSemDetails_t)));
    if (e == nullptr) {
        icb_SayErrno("Not enough memory(InitSemNames)");
        return -1;
    }
    gSemTbl.numEntries = count;
    gSemTbl.entries = e;
    gSemTbl.numSlots = n;
    apSemInit(&e[0], SEM_GLOBAL, 0);
    for (int i = 1; i <= n; ++i) {
        apSemInit(&e[3 * static_cast<ptrdiff_t>(i)], SEM_QUEUE, i);
        apSemInit(&e[3 * static_cast<ptrdiff_t>(i) + 1], SEM_MSG, i);
        apSemInit(&e[3 * i + 2], SEM_LIVE, i);
    }
    gSemTbl.inited = 1;
    return 0;
}

void icbUninitSemNames(SemTbl_t* tbl) {
    free(tbl->entries);
    tbl->entries = nullptr;
    tbl->inited = 0;
}

ApSemDetails_t* icbGetSem(int kind, int index) {
    if (!gSemTbl.inited || gSemTbl.entries == nullptr || gSemTbl.numEntries == 0) return nullptr;
    if (kind == SEM_GLOBAL) return &gSemTbl.entries[0];
    if (index < 1 || index > gSemTbl.numSlots) return nullptr;
    switch (kind) {
        case SEM_QUEUE:
            return &gSemTbl.entries[3 * static_cast<ptrdiff_t>(index)];
        case SEM_MSG:
            return &gSemTbl.entries[3 * index + 1];
        case SEM_LIVE:
            return &gSemTbl.entries[3 * index + 2];
        default:
            return nullptr;
    }
}

static int queIndex(ShQue* q) {
    return q ? q->index : 0;
}

static int semPerm() {
    return g_BUS_SEM_PROT & 0777;
}

static ApSemDetails_t* openSem(int kind, int index) {
    ApSemDetails_t* d = icbGetSem(kind, index);
    return d && (d->flags & ICB_SEM_OPEN) ? d : nullptr;
}

int ApSemGetVal(int kind, ShSegment*, int index) {
    ApSemDetails_t* d = openSem(kind, index);
    if (d == nullptr) return -1;
    return semctl(d->semId, d->semNum, GETVAL);
}

int ApSemSetVal(int value, int kind, ShSegment*, int index) {
    ApSemDetails_t* d = openSem(kind, index);
    if (d == nullptr) return -1;
    return semctl(d->semId, d->semNum, SETVAL, value);
}

int ApSemCreate(int kind, ShSegment* seg, int index, int value) {
    ApSemDetails_t* d = icbGetSem(kind, index);
    if (d == nullptr) {
        icb_Say(ICB_LOG_ERR, "[ICB] semaphore creation error: bad semtype(%d)\n", kind);
        return -1;
    }
    if (d->flags & ICB_SEM_OPEN) {
        ApSemSetVal(value, kind, seg, index);
        return 0;
    }
    d->semId = semget(static_cast<key_t>(d->semKey), d->numSems, semPerm() | IPC_CREAT | IPC_EXCL);
    if (d->semId == -1) return -1;
    d->flags |= ICB_SEM_OPEN;
    ApSemSetVal(value, kind, seg, index);
    if (kind != SEM_GLOBAL) {
        for (int k : {SEM_QUEUE, SEM_MSG, SEM_LIVE}) {
            ApSemDetails_t* o = icbGetSem(k, index);
            o->semId = d->semId;
            o->flags |= ICB_SEM_OPEN;
        }
    }
    return 0;
}

int ApSemOpen(int kind, ShSegment*, ShQue* q) {
    ApSemDetails_t* d = icbGetSem(kind, queIndex(q));
    if (d == nullptr) return -1;
    d->semId = semget(static_cast<key_t>(d->semKey), d->numSems, semPerm());
    if (d->semId == -1) return -1;
    d->flags |= ICB_SEM_OPEN;
    return 0;
}

int icbAllSemCreate(int, int n, ShSegment* seg) {
    if (ApSemCreate(SEM_GLOBAL, seg, 0, 1) != 0) return -1;
    for (int i = 1; i <= n; ++i) {
        if (ApSemCreate(SEM_QUEUE, seg, i, 1) != 0) return -1;
        if (ApSemCreate(SEM_MSG, seg, i, 0) != 0) return -1;
        if (ApSemCreate(SEM_LIVE, seg, i, 1) != 0) return -1;
    }
    return 0;
}

int icbAllSemOpen(ShSegment* seg, int n) {
    int ok = 0, failed = 0;
    (ApSemOpen(SEM_GLOBAL, seg, nullptr) == 0 ? ok : failed)++;
    for (int i = 1; i <= n; ++i) {
        ShQue* q = GetQue(pSegm->base, i);
        for (int k : {SEM_QUEUE, SEM_MSG, SEM_LIVE})
            (ApSemOpen(k, seg, q) == 0 ? ok : failed)++;
    }
    if (failed == 0) return 0;
    return ok == 0 ? -1 : -2;
}

int icbAnySemExists(int n) {
    for (int i = 0; i <= n; ++i) {
        int key = icbSemKey(i);
        // IPC_PRIVATE names no set; the configuration refuses such ranges.
        if (key != 0 && semget(static_cast<key_t>(key), 0, 0) >= 0) return key;
    }
    return 0;
}

// The id of the set of key, with its state in *ds; or -1 with errno
// (ENOENT: no such set).
static int statSetOfKey(int key, semid_ds* ds) {
    int id = semget(static_cast<key_t>(key), 0, 0);
    if (id == -1) return -1;
    semun_t arg;
    arg.buf = ds;
    return semctl(id, 0, IPC_STAT, arg) == -1 ? -1 : id;
}

int icbSemRemoveSet(int key, int nsems) {
    if (key == 0) return 1;
    semid_ds ds;
    int id = statSetOfKey(key, &ds);
    if (id == -1) return errno == ENOENT ? 1 : -1;
    if (static_cast<int>(ds.sem_nsems) != nsems) return 2;
    return semctl(id, 0, IPC_RMID) == -1 ? -1 : 0;
}

int icbSemSetLastPids(int key, int* pids, int max) {
    if (key == 0) return -1;
    semid_ds ds;
    int id = statSetOfKey(key, &ds);
    if (id == -1) return -1;
    // A set nobody operated on since its creation names no process.
    if (ds.sem_otime == 0) return 0;
    int n = 0;
    for (int i = 0; i < static_cast<int>(ds.sem_nsems) && n < max; ++i) {
        int pid = semctl(id, i, GETPID);
        if (pid > 0) pids[n++] = pid;
    }
    return n;
}

int icbSemLiveOfKey(int key, int* pid) {
    if (key == 0) {
        errno = ENOENT;
        return -1;
    }
    semid_ds ds;
    int id = statSetOfKey(key, &ds);
    if (id == -1) return -1;
    if (ds.sem_nsems != 3) {
        errno = EINVAL;
        return -1;
    }
    int value = semctl(id, 2, GETVAL);
    if (value == -1) return -1;
    if (pid != nullptr) *pid = semctl(id, 2, GETPID);
    return value;
}

// One semop, retried when a signal interrupts it. Returns 0 or -1 with errno.
static int semopRetry(int id, sembuf* ops, size_t n) {
    for (;;) {
        if (semop(id, ops, n) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The same with a deadline (CLOCK_MONOTONIC); null waits for ever. Fails with
// EAGAIN once the deadline has passed.
static int semopUntil(int id, sembuf* ops, size_t n, const timespec* deadline) {
    if (deadline == nullptr) return semopRetry(id, ops, n);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = (static_cast<int64_t>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                       (deadline->tv_nsec - now.tv_nsec);
        if (left <= 0) {
            // One try without waiting, so that a deadline already passed still
            // takes what is there.
            for (size_t i = 0; i < n; ++i)
                ops[i].sem_flg |= IPC_NOWAIT;
            int r = semopRetry(id, ops, n);
            for (size_t i = 0; i < n; ++i)
                ops[i].sem_flg &= ~IPC_NOWAIT;
            return r;
        }
        timespec rel = {static_cast<time_t>(left / 1000000000LL),
                        static_cast<long>(left % 1000000000LL)};
        if (semtimedop(id, ops, n, &rel) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

static inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Who takes a lock: a receiver announces itself in lockWanted, a sender
// defers to it.
enum TakerRole { kTakerOther, kTakerSender, kTakerReceiver };

// Waits, on memory, until the hints say the lock is free (and, for a sender,
// that no receiver waits for it), then marks it as this thread's with one
// compare-and-swap, so that of the takers that keep the hints only one tries
// the semaphore at a time. True when the mark is this thread's; false after
// ICB_HINT_SPIN pauses (a hint may be stale) or without hints.
static bool claimHint(ShQue* q, TakerRole role, int spin) {
    if (q == nullptr || !s_hintsWritable) return false;
    const int32_t me = hintToken();
    // The hints share a cache line with the lists' heads, which the holder
    // writes: every look takes that line from the holder, so the pauses
    // between looks grow (a receiver, who frees the blocks, looks more often).
    const int most = role == kTakerReceiver ? 16 : 128;
    for (int p = 0, gap = 4; p <= spin; p += gap, gap = gap < most ? gap * 2 : most) {
        int32_t held = __atomic_load_n(&q->lockHint, __ATOMIC_RELAXED);
        bool deferred = role == kTakerSender && receiverWants(q);
        if (held == 0 && !deferred &&
            __atomic_compare_exchange_n(&q->lockHint, &held, me, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return true;
        }
        for (int i = 0; i < gap; ++i)
            cpuRelax();
    }
    // A receiver's mark that outlasts a whole spin with the lock free is
    // most likely left by a receiver that ended: cleared, so that it slows
    // no further send.
    if (role == kTakerSender && __atomic_load_n(&q->lockHint, __ATOMIC_RELAXED) == 0)
        __atomic_fetch_and(&q->lockWanted, ~kWantRecv, __ATOMIC_RELAXED);
    return false;
}

// Whether the hints say that a receiver wants the lock and has at least
// ICB_BUSY_WAITING messages waiting for it. numMsgs is read without the lock:
// ThreadSanitizer would report it against the locked writes, so its builds
// always say no.
static bool receiverBusy(ShQue* q) {
#if defined(__SANITIZE_THREAD__)
    (void)q;
    return false;
#else
    return q && s_hintsWritable && receiverWants(q) &&
           __atomic_load_n(&q->numMsgs, __ATOMIC_RELAXED) >= ICB_BUSY_WAITING;
#endif
}

// --- The sender turn ----------------------------------------------------------
//
// Of the senders of this library that wait for one queue's lock, one at a
// time (the one whose turn it is: its token in lockWanted from bit kTurnShift
// on) spins for it; the others sleep on the word. A sender that spins takes a
// processor and the queue record's cache line from the receiver for nothing
// while another one spins already: with four senders on processors of their
// own, every message cost four times the CPU of one sender's, and fewer got
// through.
//
// A sender that gives its turn back wakes one sleeper (kTurnSleepers says
// that some may sleep), unless it streams: it asked for this turn less than
// ICB_TURN_STREAM_NS after it gave its last one back. A sleeper that wakes
// takes the turn from whoever has it; the sender that had it finds it gone at
// its next send and sleeps in its stead. A sleep that nobody ends lasts
// ICB_TURN_FIRST_SLEEP_NS, twice as long at each one after, up to
// ICB_TURN_LAST_SLEEP_NS, until the sender is woken or has not slept for
// ICB_TURN_CALM_NS. So the senders of a flood take turns, at longer
// intervals the longer it lasts, a sender that sends now and then waits for
// one take of the lock, and one killed in its turn delays the others by one
// sleep.
//
// A sender that finds the turn held on its own processor does not sleep: the
// two cannot spin at the same time, and a sleeper woken there would take the
// processor from the other, which may hold the lock; it tries as if there
// were no turn. Processes that leave the hints alone are not slowed by any of
// it.
enum {
    ICB_TURN_FIRST_SLEEP_NS = 20000,
    ICB_TURN_LAST_SLEEP_NS = 2000000,
    ICB_TURN_STREAM_NS = 20000,
    ICB_TURN_CALM_NS = 10000000,
    ICB_TURN_LOOKS = 64
};

// This thread's own state of the turn.
struct TurnState {
    int32_t sleepNs = ICB_TURN_FIRST_SLEEP_NS;  // its next sleep
    int64_t lastDoneNs = 0;                     // when it last gave a turn back
    int64_t sleptNs = 0;                        // when it last slept
    bool streams = false;                       // came back for this turn at once after its last
    ShQue* wakeOwed = nullptr;                  // a sleeper to wake once the lock is given back
};
static thread_local TurnState t_turn;

// A thread id is below 2^22 (the kernel's largest pid_max), so the token is a
// positive word.
static int32_t turnToken() {
    return hintToken() << kTurnShift;
}

// The processor this thread runs on, as the turn records it (6 bits).
static int32_t turnCpu() {
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : (cpu & 63) << kTurnCpuShift;
}
static const int32_t kTurnCpuBits = 63 << kTurnCpuShift;

static int64_t monoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What ended a sleep on the turn.
enum TurnWake { kTurnWoken, kTurnTimedOut, kTurnChanged };

// Sleeps while lockWanted holds v, at most ns.
static TurnWake turnSleep(ShQue* q, int32_t v, int32_t ns) {
    timespec t = {0, ns};
    if (syscall(SYS_futex, &q->lockWanted, FUTEX_WAIT, v, &t, nullptr, 0) == 0) return kTurnWoken;
    return errno == EAGAIN ? kTurnChanged : kTurnTimedOut;
}

// Waits for this sender's turn to try q's lock. True when the turn is its own
// (turnDone gives it back); false when it found the turn on its own processor
// or the word kept changing under it, to try without it.
static bool awaitTurn(ShQue* q) {
    const int32_t me = turnToken(), cpu = turnCpu();
    t_turn.streams = monoNs() - t_turn.lastDoneNs < ICB_TURN_STREAM_NS;
    TurnWake woke = kTurnChanged;
    for (int look = 0; look < ICB_TURN_LOOKS; ++look) {
        int32_t v = __atomic_load_n(&q->lockWanted, __ATOMIC_RELAXED);
        if ((v & ~kTurnLow) == 0 || woke != kTurnChanged) {
            int32_t mine = (v & (kWantRecv | kTurnSleepers)) | cpu | me;
            if (!__atomic_compare_exchange_n(&q->lockWanted, &v, mine, false, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED))
                continue;
            if (woke == kTurnTimedOut) {
                t_turn.sleepNs = t_turn.sleepNs < ICB_TURN_LAST_SLEEP_NS / 2
                                     ? t_turn.sleepNs * 2
                                     : ICB_TURN_LAST_SLEEP_NS;
            } else if (woke == kTurnWoken || (t_turn.sleepNs > ICB_TURN_FIRST_SLEEP_NS &&
                                              monoNs() - t_turn.sleptNs > ICB_TURN_CALM_NS)) {
                t_turn.sleepNs = ICB_TURN_FIRST_SLEEP_NS;
            }
            return true;
        }
        if ((v & kTurnCpuBits) == cpu) return false;
        int32_t asleep = v | kTurnSleepers;
        if (asleep != v && !__atomic_compare_exchange_n(&q->lockWanted, &v, asleep, false,
                                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            continue;
        woke = turnSleep(q, asleep, t_turn.sleepNs);
        if (woke != kTurnChanged) t_turn.sleptNs = monoNs();
    }
    return false;
}

// Wakes a sleeper of q, or clears the sleepers' mark when nobody slept.
static void turnWake(ShQue* q) {
    if (syscall(SYS_futex, &q->lockWanted, FUTEX_WAKE, 1, nullptr, nullptr, 0) > 0) return;
    // A sender that set the mark just now sees the word change and does not
    // sleep on it.
    int32_t v = __atomic_load_n(&q->lockWanted, __ATOMIC_RELAXED);
    while ((v & kTurnSleepers) &&
           !__atomic_compare_exchange_n(&q->lockWanted, &v, v & ~kTurnSleepers, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The wake that turnDone left for after the give of the lock, if any.
static void turnWakeOwed() {
    if (t_turn.wakeOwed == nullptr) return;
    ShQue* q = t_turn.wakeOwed;
    t_turn.wakeOwed = nullptr;
    turnWake(q);
}

// Gives back the turn awaitTurn gave, unless another sender has taken it
// since, and wakes a sleeper when this sender does not stream: at once, or,
// while it holds the lock (held), after its give (turnWakeOwed), so that the
// lock is not held through a system call.
static void turnDone(ShQue* q, bool held) {
    const int32_t me = turnToken();
    int32_t v = __atomic_load_n(&q->lockWanted, __ATOMIC_RELAXED);
    while ((v & ~kTurnLow) == me &&
           !__atomic_compare_exchange_n(&q->lockWanted, &v, v & (kWantRecv | kTurnSleepers), false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    t_turn.lastDoneNs = monoNs();
    if (!(v & kTurnSleepers) || t_turn.streams) return;
    if (held) {
        t_turn.wakeOwed = q;
    } else {
        turnWake(q);
    }
}

// Takes a queue lock with up to ICB_LOCK_TRIES non-waiting tries first (adaptive
// mode), then waits. The tries add IPC_NOWAIT and change nothing else of the
// operation. giveUp, when given, is asked before each try; when it says so
// the take fails with ENOSPC (a sender that finds no free block any more).
static int semTakeMode(int id, sembuf* ops, size_t n, int mode, ShQue* q = nullptr,
                       TakerRole role = kTakerOther, bool (*giveUp)(ShQue*) = nullptr,
                       bool checkLive = false) {
    if (mode == ICB_WAIT_ADAPTIVE) {
        bool turn = role == kTakerSender && q && s_hintsWritable && awaitTurn(q);
        for (size_t i = 0; i < n; ++i)
            ops[i].sem_flg |= IPC_NOWAIT;
        if (role == kTakerReceiver) hintWanted(q, 1);
        int r = 1;
        for (int t = 0; t < ICB_LOCK_TRIES && r > 0; ++t) {
            // A holder that keeps the lock beyond the first spin has most
            // likely lost its processor (more takers than processors): the
            // later tries give theirs away first.
            if (role == kTakerSender && receiverBusy(q)) {
                // The receiver has work for a while: this sender is not
                // needed before it, and its spinning would only take a
                // processor from the receiver.
                timespec nap = {0, ICB_NAP_NS};
                nanosleep(&nap, nullptr);
            } else if (t > 0) {
                sched_yield();
            }
            bool claimed = claimHint(
                q, role, role == kTakerReceiver && t == 0 ? ICB_HINT_SPIN : ICB_HINT_SPIN / 8);
            if (giveUp && giveUp(q)) {
                errno = ENOSPC;
                r = -1;
            } else if (checkLive && t == 0 && semctl(id, 2, GETVAL) != 0) {
                // Read once, by the one sender that has the mark: of several
                // senders that race for a block freed in a full queue, the
                // others give up on the free list without reading it.
                errno = ICB_ENORECEIVER;
                r = -1;
            } else if (semop(id, ops, n) == 0) {
                r = 0;
            } else if (errno != EAGAIN && errno != EINTR) {
                r = -1;
            } else {
                // Held by a process that leaves the hints alone. A failed try
                // still takes the kernel's lock of the set, which the holder
                // needs to give the queue lock back; pause before the next.
                if (claimed) hintFree(q);
                for (int p = 0; p < ICB_TRY_PAUSE; ++p)
                    cpuRelax();
                continue;
            }
            if (r != 0 && claimed) hintFree(q);
        }
        for (size_t i = 0; i < n; ++i)
            ops[i].sem_flg &= ~IPC_NOWAIT;
        if (r > 0) r = semopRetry(id, ops, n);
        if (role == kTakerReceiver && r != 0) {
            int e = errno;
            hintWanted(q, 0);
            errno = e;
        }
        if (r == 0) hintHeld(q);
        if (turn) {
            int e = errno;
            turnDone(q, r == 0);
            errno = e;
        }
        return r;
    }
    int r = semopRetry(id, ops, n);
    if (r == 0) hintHeld(q);
    return r;
}

static int semTake(int id, sembuf* ops, size_t n, ShQue* q) {
    return semTakeMode(id, ops, n, s_waitMode, q);
}

static int lockFailed(const char* fmt) {
    int e = errno;
    icb_Say(ICB_LOG_ERR, fmt, e);
    errno = e;
    return -1;
}

// The queue's message count alone, waiting while it is 0. Never spins: a count
// of 0 can last for ever. The adjustment that SEM_UNDO records gives the count
// back should this process end before it has unlinked the message.
static int takeMsgCount(ApSemDetails_t* d, const timespec* deadline) {
    sembuf op = {1, -1, SEM_UNDO};
    return semopUntil(d->semId, &op, 1, deadline);
}

// Takes a message count and the queue lock. Plain: the one operation of both.
// Adaptive: first the count, waiting for a message, then the lock as any other
// take does, so that the kernel never hands the lock to a sleeper; the count
// keeps its undo adjustment until icbSemGiveAfterMsg.
// A look at numMsgs without the lock: only a hint of whether a message waits.
// ThreadSanitizer would report it against the locked writes, so its builds
// always guess yes.
static bool messagesLookWaiting(ShQue* q) {
#if defined(__SANITIZE_THREAD__)
    (void)q;
    return true;
#else
    return __atomic_load_n(&q->numMsgs, __ATOMIC_RELAXED) > 0;
#endif
}

static int takeMsgLock(ApSemDetails_t* d, int mode, const timespec* deadline, ShQue* q) {
    if (mode == ICB_WAIT_ADAPTIVE) {
        // With messages waiting and the lock free, count and lock are taken
        // in one non-waiting operation, with the same adjustments as the two
        // operations below.
        // While messages wait, the receiver says so in lockWanted, and the
        // senders leave the lock to it: it frees the blocks they need, and its
        // takes one after the other keep the queue's lines on its processor.
        // The mark stays until a give finds the list empty.
        if (q && messagesLookWaiting(q)) {
            hintWanted(q, 1);
            bool claimed = claimHint(q, kTakerReceiver, ICB_HINT_SPIN / 8);
            sembuf both[2] = {{1, -1, SEM_UNDO | IPC_NOWAIT}, {0, -1, SEM_UNDO | IPC_NOWAIT}};
            if (semop(d->semId, both, 2) == 0) {
                hintHeld(q);
                return 0;
            }
            int e = errno;
            if (claimed) hintFree(q);
            hintWanted(q, 0);
            if (e != EAGAIN && e != EINTR) {
                errno = e;
                return -1;
            }
        }
        if (takeMsgCount(d, deadline) != 0) return -1;
        // A receiver woken by a send may run before the sender has cleared
        // its mark (on the sender's own processor, before the sender): the
        // first try asks the semaphore, not the mark.
        sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
        if (semop(d->semId, &op, 1) == 0) {
            if (q) hintWanted(q, 1);
            hintHeld(q);
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) return -1;
        op.sem_flg = SEM_UNDO;
        if (semTakeMode(d->semId, &op, 1, ICB_WAIT_ADAPTIVE, q, kTakerReceiver) == 0) return 0;
        // The count stays taken with its adjustment: an ending process gives
        // it back, and the bus is gone when a lock take fails.
        return -1;
    }
    sembuf ops[2] = {{0, -1, SEM_UNDO}, {1, -1, 0}};
    if (semopUntil(d->semId, ops, 2, deadline) != 0) return -1;
    hintHeld(q);
    return 0;
}

// The open descriptor a lock operation works on (SEM_QUEUE for SEM_QUEUE_MSG),
// or null: silently when there is none, with a message for SEM_MSG, which is a
// count and no lock.
static ApSemDetails_t* lockDescriptor(int kind, int index, const char* op) {
    ApSemDetails_t* d = openSem(kind == SEM_QUEUE_MSG ? SEM_QUEUE : kind, index);
    if (d == nullptr || kind != SEM_MSG) return d;
    icb_Say(ICB_LOG_ERR, "%s: Error semtype <%d> \n", op, kind);
    return nullptr;
}

int ApSemLock(int kind, ShSegment*, ShQue* q) {
    int index = queIndex(q);
    ApSemDetails_t* d = lockDescriptor(kind, index, "ApSemLock");
    if (d == nullptr) return -1;
    switch (kind) {
        case SEM_GLOBAL: {
            sembuf op = {0, -1, SEM_UNDO};
            if (semopRetry(d->semId, &op, 1) != 0)
                return lockFailed("ApSemLock: Error trying to acquire global lock, errno = %d\n");
            break;
        }
        case SEM_QUEUE: {
            sembuf op = {0, -1, SEM_UNDO};
            if (semTake(d->semId, &op, 1, q) != 0)
                return lockFailed("ApSemLock: Error trying to acquire queue lock, errno = %d\n");
            break;
        }
        case SEM_QUEUE_MSG:
            // The one operation of lock and count, as every process has it.
            if (takeMsgLock(d, ICB_WAIT_PLAIN, nullptr, q) != 0)
                return lockFailed("ApSemLock: Cannot acquire message lock, errno = %d\n");
            ICB_TSAN_ACQUIRE(&gSemTbl.entries[3 * index + 1]);
            break;
        case SEM_LIVE: {
            sembuf op = {2, -1, SEM_UNDO | IPC_NOWAIT};
            if (semopRetry(d->semId, &op, 1) != 0)
                return lockFailed("ApSemLock: Error trying to acquire 'live' lock, errno = %d\n");
            break;
        }
        default:
            return -1;
    }
    ICB_TSAN_ACQUIRE(d);
    return 0;
}

int ApSemUnlock(int kind, ShSegment*, ShQue* q) {
    int index = queIndex(q);
    ApSemDetails_t* d = lockDescriptor(kind, index, "ApSemUnlock");
    if (d == nullptr) return -1;
    ICB_TSAN_RELEASE(d);
    switch (kind) {
        case SEM_GLOBAL:
        case SEM_QUEUE: {
            sembuf op = {0, 1, SEM_UNDO};
            semopRetry(d->semId, &op, 1);
            break;
        }
        case SEM_QUEUE_MSG: {
            ICB_TSAN_RELEASE(&gSemTbl.entries[3 * index + 1]);
            sembuf ops[2] = {{0, 1, SEM_UNDO}, {1, 1, 0}};
            semopRetry(d->semId, ops, 2);
            break;
        }
        case SEM_LIVE: {
            sembuf op = {2, 1, SEM_UNDO};
            semopRetry(d->semId, &op, 1);
            break;
        }
        default:
            return -1;
    }
    if (kind == SEM_QUEUE || kind == SEM_QUEUE_MSG) hintFree(q);
    return 0;
}

// --- Sending and receiving ----------------------------------------------------

static ApSemDetails_t* queueSem(ShQue* q) {
    return openSem(SEM_QUEUE, queIndex(q));
}

int icbSemTakeToQueue(ShQue* q, int mode) {
    return icbSemTakeToQueueUnless(q, mode, nullptr, 0);
}

int icbSemTakeToQueueUnless(ShQue* q, int mode, bool (*giveUp)(ShQue*), int checkLive) {
    ApSemDetails_t* d = queueSem(q);
    if (d == nullptr) return -1;
    int r;
    if (mode == ICB_WAIT_ADAPTIVE) {
        // The count's value does not change; its adjustment of +1 counts the
        // message should this process end after linking it.
        sembuf ops[3] = {{0, -1, SEM_UNDO}, {1, 1, 0}, {1, -1, SEM_UNDO}};
        r = semTakeMode(d->semId, ops, 3, mode, q, kTakerSender, giveUp, checkLive != 0);
    } else {
        if (checkLive && ApSemGetVal(SEM_LIVE, pSegm, queIndex(q)) != 0) {
            errno = ICB_ENORECEIVER;
            return -1;
        }
        sembuf op = {0, -1, SEM_UNDO};
        r = semTakeMode(d->semId, &op, 1, mode, q);
    }
    if (r != 0) {
        if (errno == ENOSPC || errno == ICB_ENORECEIVER) return -1;
        return lockFailed("ApSemLock: Error trying to acquire queue lock, errno = %d\n");
    }
    ICB_TSAN_ACQUIRE(d);
    return 0;
}

int icbSemGiveQueued(ShQue* q, int mode) {
    ApSemDetails_t* d = queueSem(q);
    if (d == nullptr) return -1;
    ICB_TSAN_RELEASE(d);
    ICB_TSAN_RELEASE(&gSemTbl.entries[3 * queIndex(q) + 1]);
    sembuf ops[2] = {{0, 1, SEM_UNDO},
                     {1, 1, static_cast<short>(mode == ICB_WAIT_ADAPTIVE ? SEM_UNDO : 0)}};
    // A failed give leaves the lock with the caller, who gives it back with
    // icbSemAbandonQueuing.
    if (semopRetry(d->semId, ops, 2) != 0) return -1;
    hintFree(q);
    turnWakeOwed();
    return 0;
}

int icbSemAbandonQueuing(ShQue* q, int mode) {
    ApSemDetails_t* d = queueSem(q);
    if (d == nullptr) return -1;
    ICB_TSAN_RELEASE(d);
    int r = -1;
    if (mode == ICB_WAIT_ADAPTIVE) {
        // Drops the adjustment of the take, the value unchanged; done in this
        // order so that a count at its largest value does not fail it.
        sembuf ops[3] = {{0, 1, SEM_UNDO}, {1, -1, IPC_NOWAIT}, {1, 1, SEM_UNDO}};
        sembuf ops2[3] = {{0, 1, SEM_UNDO}, {1, 1, SEM_UNDO}, {1, -1, IPC_NOWAIT}};
        if (semopRetry(d->semId, ops, 3) == 0 || semopRetry(d->semId, ops2, 3) == 0) r = 0;
    }
    if (r != 0) {
        sembuf op = {0, 1, SEM_UNDO};
        r = semopRetry(d->semId, &op, 1);
    }
    hintFree(q);
    turnWakeOwed();
    return r;
}

int icbSemTakeMsg(ShQue* q, int mode, const timespec* deadline) {
    ApSemDetails_t* d = queueSem(q);
    if (d == nullptr) return -1;
    if (takeMsgLock(d, mode, deadline, q) != 0) {
        // A deadline that passes is no failure of the semaphores.
        if (errno == EAGAIN && deadline != nullptr) return -1;
        return lockFailed("ApSemLock: Cannot acquire message lock, errno = %d\n");
    }
    ICB_TSAN_ACQUIRE(&gSemTbl.entries[3 * queIndex(q) + 1]);
    ICB_TSAN_ACQUIRE(d);
    return 0;
}

int icbSemGiveAfterMsg(ShQue* q, int mode) {
    ApSemDetails_t* d = queueSem(q);
    if (d == nullptr) return -1;
    // Read under the lock: a receiver that leaves no message behind gives the
    // lock to the senders.
    if (q && q->numMsgs <= 0) hintEmptied(q);
    ICB_TSAN_RELEASE(d);
    int r = -1;
    if (mode == ICB_WAIT_ADAPTIVE) {
        // Drops the count's adjustment, the value unchanged: the message is off
        // the list now.
        sembuf ops[3] = {{0, 1, SEM_UNDO}, {1, 1, SEM_UNDO}, {1, -1, 0}};
        r = semopRetry(d->semId, ops, 3);
    }
    if (r != 0) {
        sembuf op = {0, 1, SEM_UNDO};
        r = semopRetry(d->semId, &op, 1);
    }
    hintFree(q);
    return r;
}

int icbSemLockUntil(ShQue* q, const timespec* deadline) {
    ApSemDetails_t* d = queueSem(q);
    if (d == nullptr) return -1;
    sembuf op = {0, -1, SEM_UNDO};
    if (semopUntil(d->semId, &op, 1, deadline) != 0) {
        if (errno == EAGAIN && deadline != nullptr) return -1;
        return lockFailed("ApSemLock: Error trying to acquire queue lock, errno = %d\n");
    }
    hintHeld(q);
    ICB_TSAN_ACQUIRE(d);
    return 0;
}

int icbSemAddCount(ShQue* q, int n) {
    ApSemDetails_t* d = queueSem(q);
    if (d == nullptr || n <= 0 || n > SHRT_MAX) {
        errno = EINVAL;
        return -1;
    }
    ICB_TSAN_RELEASE(&gSemTbl.entries[3 * queIndex(q) + 1]);
    sembuf op = {1, static_cast<short>(n), 0};
    return semopRetry(d->semId, &op, 1);
}

int icbSemQueState(int index, icbSemQueState_t* st) {
    ApSemDetails_t* d = openSem(SEM_QUEUE, index);
    if (d == nullptr) {
        errno = EINVAL;
        return -1;
    }
    unsigned short v[3] = {0, 0, 0};
    semun_t arg;
    arg.array = v;
    // GETALL refuses nothing of a set of another size; IPC_STAT tells it.
    semid_ds ds;
    semun_t statArg;
    statArg.buf = &ds;
    if (semctl(d->semId, 0, IPC_STAT, statArg) == -1) return -1;
    if (ds.sem_nsems != 3) {
        errno = EINVAL;
        return -1;
    }
    if (semctl(d->semId, 0, GETALL, arg) == -1) return -1;
    st->lock = v[0];
    st->count = v[1];
    st->live = v[2];
    st->lockPid = semctl(d->semId, 0, GETPID);
    st->countPid = semctl(d->semId, 1, GETPID);
    st->livePid = semctl(d->semId, 2, GETPID);
    st->lockWaiters = semctl(d->semId, 0, GETNCNT);
    st->countWaiters = semctl(d->semId, 1, GETNCNT);
    st->lastOpTime = static_cast<long long>(ds.sem_otime);
    return 0;
}

int icbSemMaxSets() {
    seminfo info;
    semun_t arg;
    arg.info = &info;
    if (semctl(0, 0, IPC_INFO, arg) < 0) return -1;
    return info.semmni;
}

int ApSemIsOpen(int kind, int index) {
    ApSemDetails_t* d = icbGetSem(kind, index);
    return d && (d->flags & ICB_SEM_OPEN) ? 1 : 0;
}

int ApSemExist(int kind, ShSegment* seg, ShQue* q) {
    return ApSemGetVal(kind, seg, queIndex(q)) < 0 ? -1 : 1;
}

void ApSemRemoveByKey(int kind, ShSegment* seg, int index) {
    if (!gSemTbl.inited) icbInitSemNames(g_BUS_MAXQUES, seg);
    ApSemDetails_t* d = icbGetSem(kind, index);
    if (d == nullptr) return;
    d->semId = semget(static_cast<key_t>(d->semKey), d->numSems, semPerm());
    if (d->semId == -1) return;
    semctl(d->semId, 0, IPC_RMID);
}
