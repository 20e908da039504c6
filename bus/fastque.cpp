// Fast queues: a ring of slots with a robust mutex for the senders and one
// for the receivers, each side publishing its change in one store, and a
// futex for sleeping receivers. The reasoning, and what the survivors of a
// kill see at every step, is in docs/fast-queues.md.
#include "fastque.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "bus_sem.h"
#include "bus_syshooks.h"

namespace {

// How long a receiver looks for a message before it sleeps, and how often a
// sender looks at a taken lock before it blocks on it.
const int64_t kWaitSpinNs = 20000;
const int64_t kPinnedSpinNs = 3000;
const int kLockSpins = 400;
const int kPinnedLockYields = 4;

int32_t s_pid = 0;

void refreshPid() {
    s_pid = static_cast<int32_t>(getpid());
}

int32_t myPid() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        refreshPid();
        pthread_atfork(nullptr, nullptr, refreshPid);
    });
    return s_pid;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

int64_t monoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t nsOf(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The futex calls of the fast queues; the words are in the shared bus file,
// so the operations are not process-private.
void futexWait(uint32_t* word, uint32_t expected, const timespec* deadline) {
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

char* segBase() {
    return reinterpret_cast<char*>(pSegm->base);
}

ShFastCtl* ctlOf(const ShQue* q) {
    return reinterpret_cast<ShFastCtl*>(segBase() + q->firstBlock.raw());
}

ShFastSlot* slotAt(ShFastCtl* c, int32_t slot, int32_t stride) {
    return reinterpret_cast<ShFastSlot*>(reinterpret_cast<char*>(c) + ICB_FAST_CTL_SIZE +
                                         static_cast<int64_t>(slot) * stride);
}

// The robust-futex word of a mutex (the owner's thread id; FUTEX_OWNER_DIED
// once that thread died holding it), as the kernel keeps it.
uint32_t mutexWord(const pthread_mutex_t* m) {
    return static_cast<uint32_t>(__atomic_load_n(&m->__data.__lock, __ATOMIC_ACQUIRE));
}

// Whether this thread may run beside the others: pinned to one CPU, a spin
// only keeps the CPU from the process it waits for. Asked once per thread.
bool maySpin() {
    thread_local int spin = -1;
    if (spin < 0) {
        cpu_set_t set;
        spin = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1 ? 1 : 0;
    }
    return spin == 1;
}

// Whether the last sender of the queue published from the CPU this thread runs
// on now (sched_getcpu reads it without a system call).
bool senderHere(const ShFastCtl* c) {
    int32_t cpu = __atomic_load_n(&c->sendCpu, __ATOMIC_RELAXED);
    return cpu != 0 && cpu == sched_getcpu() + 1;
}

// The queue as the attach checked it: the slot count, stride and largest
// message are taken from there, never again from the file.
struct Fast {
    ShQue* q;
    int handle;
    ShFastCtl* c;
    int32_t n;
    int32_t stride;
    int32_t maxMsg;
};

bool fastOf(ShQue* q, int handle, Fast* f) {
    icbQueLayout_t l;
    if (icb_QueLayoutOf(handle, &l, nullptr) != 0) {
        icb_Say(ICB_LOG_ERR,
                "[ICB] queue (%.15s) handle %d: damaged queue record; re-create the bus\n", q->name,
                handle);
        fflush(stdout);
        errno = ICB_EVERSION;
        return false;
    }
    *f = Fast{q, handle, ctlOf(q), l.count, l.stride, l.maxMsg};
    return true;
}

void reportDamage(const Fast& f, const char* what) {
    icb_Say(ICB_LOG_ERR, "[ICB] queue (%.15s) handle %d: damaged %s; re-create the bus\n",
            f.q->name, f.handle, what);
    fflush(stdout);
    errno = ICB_EVERSION;
}

void wakeSleepers(ShFastCtl* c) {
    __atomic_store_n(&c->sleepers, 0u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c->wakeSeq, 1u, __ATOMIC_SEQ_CST);
    futexWakeAll(&c->wakeSeq);
}

enum Side { kSend, kRecv };

pthread_mutex_t* lockOf(ShFastCtl* c, Side side) {
    return side == kSend ? &c->sendLock : &c->recvLock;
}
int32_t* pidOf(ShFastCtl* c, Side side) {
    return side == kSend ? &c->sendPid : &c->recvPid;
}

// Takes one side's lock by the deadline (null: waits). 0; 1 when a dead
// holder's lock was recovered; -1 with errno EAGAIN (deadline) or the
// mutex's error. Each side is whole at every instruction (see the design),
// so marking a dead holder's mutex consistent is all the repair; sleepers
// are woken in case a dead sender published a message before it woke them.
int lockSide(const Fast& f, Side side, const timespec* deadline) {
    pthread_mutex_t* m = lockOf(f.c, side);
    int r = EBUSY;
    bool spin = maySpin();
    int tries = spin ? kLockSpins : kPinnedLockYields;
    for (int i = 0; i < tries && r == EBUSY; ++i) {
        if ((mutexWord(m) & FUTEX_TID_MASK) == 0) {
            r = pthread_mutex_trylock(m);
        } else if (spin) {
            cpuRelax();
        } else {
            // Pinned to one CPU: the holder may be waiting for this very CPU
            // (preempted by this thread's wake-up), and a yield lets it finish.
            sched_yield();
        }
    }
    if (r == EBUSY) {
        if (deadline == nullptr) {
            r = pthread_mutex_lock(m);
        } else {
            // The mutex's time-out is on the realtime clock; the deadline is
            // monotonic.
            int64_t left = nsOf(*deadline) - monoNs();
            timespec rt;
            clock_gettime(CLOCK_REALTIME, &rt);
            int64_t at = nsOf(rt) + (left > 0 ? left : 0);
            rt.tv_sec = static_cast<time_t>(at / 1000000000);
            rt.tv_nsec = static_cast<long>(at % 1000000000);
            r = pthread_mutex_timedlock(m, &rt);
        }
    }
    int recovered = 0;
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        wakeSleepers(f.c);
        recovered = 1;
        r = 0;
    }
    if (r != 0) {
        if (r == ENOTRECOVERABLE) reportDamage(f, "queue lock");
        errno = r == ETIMEDOUT ? EAGAIN : r == ENOTRECOVERABLE ? ICB_EVERSION : r;
        return -1;
    }
    __atomic_store_n(pidOf(f.c, side), myPid(), __ATOMIC_RELAXED);
    return recovered;
}

void unlockSide(ShFastCtl* c, Side side) {
    __atomic_store_n(pidOf(c, side), 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(lockOf(c, side));
}

// Message numbers run modulo 2N, so that a full ring is told from an empty one.
uint32_t countOf(uint32_t head, uint32_t tail, int32_t n) {
    uint32_t wrap = 2u * static_cast<uint32_t>(n);
    return (tail + wrap - head) % wrap;
}

// head and tail as they stand, or false (damage named) when either lies
// outside 0 .. 2N - 1 or more than N messages would wait.
bool readEnds(const Fast& f, uint32_t* head, uint32_t* tail) {
    *head = __atomic_load_n(&f.c->head, __ATOMIC_ACQUIRE);
    *tail = __atomic_load_n(&f.c->tail, __ATOMIC_ACQUIRE);
    uint32_t wrap = 2u * static_cast<uint32_t>(f.n);
    if (f.n == 0 || *head >= wrap || *tail >= wrap ||
        countOf(*head, *tail, f.n) > static_cast<uint32_t>(f.n)) {
        reportDamage(f, "queue state");
        return false;
    }
    return true;
}

void publish(uint32_t* end, uint32_t* gen, uint32_t value) {
    __atomic_store_n(end, value, __ATOMIC_RELEASE);
    __atomic_store_n(gen, __atomic_load_n(gen, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELEASE);
}

void countUnderLock(uint32_t* c) {
    __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELAXED);
}

void countAtomic(uint32_t* c) {
    __atomic_fetch_add(c, 1u, __ATOMIC_RELAXED);
}

// numMsgs is changed from both sides, so by atomic steps.
void addNumMsgs(ShQue* q, int32_t d) {
    int32_t n = __atomic_add_fetch(&q->numMsgs, d, __ATOMIC_RELAXED);
    if (d > 0 && n > 0 &&
        static_cast<uint32_t>(n) > __atomic_load_n(&q->cntHighWater, __ATOMIC_RELAXED)) {
        __atomic_store_n(&q->cntHighWater, static_cast<uint32_t>(n), __ATOMIC_RELAXED);
    }
}

int waitingOf(const ShFastCtl* c) {
    uint32_t head = __atomic_load_n(&c->head, __ATOMIC_ACQUIRE);
    uint32_t tail = __atomic_load_n(&c->tail, __ATOMIC_ACQUIRE);
    int32_t n = c->slots;
    if (n <= 0) return 0;
    return static_cast<int>(countOf(head, tail, n));
}

timespec monoIn(int timeoutMs) {
    int64_t at = monoNs() + static_cast<int64_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000000;
    timespec d;
    d.tv_sec = static_cast<time_t>(at / 1000000000);
    d.tv_nsec = static_cast<long>(at % 1000000000);
    return d;
}

}  // namespace

int64_t icbFastStride(int64_t maxMsg) {
    return (ICB_FAST_SLOT_HEADER + maxMsg + ICB_FAST_ALIGN - 1) / ICB_FAST_ALIGN * ICB_FAST_ALIGN;
}

int64_t icbFastRegionSize(int64_t count, int64_t maxMsg) {
    return ICB_FAST_CTL_SIZE + count * icbFastStride(maxMsg);
}

int icbIsFast(const ShQue* q) {
    return q != nullptr && (q->flags & QUE_FAST) ? 1 : 0;
}

const char* icbFastUnsupported() {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return "mutex attributes cannot be made";
    const char* why = nullptr;
    if (pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) != 0) {
        why = "the system has no process-shared mutexes";
    } else if (pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) != 0) {
        why = "the system has no robust mutexes";
    } else {
        pthread_mutex_t m;
        if (pthread_mutex_init(&m, &a) != 0) {
            why = "a process-shared robust mutex cannot be made";
        } else {
            pthread_mutex_destroy(&m);
        }
    }
    pthread_mutexattr_destroy(&a);
    uint32_t word = 0;
    // FUTEX_WAKE on a private word answers 0 where futexes exist.
    if (why == nullptr && syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0) < 0)
        why = "the system has no futexes";
    return why;
}

int icbFastInit(ShQue* r, char* region) {
    ShFastCtl* c = reinterpret_cast<ShFastCtl*>(region);
    memset(c, 0, sizeof(*c));
    memcpy(c->magic, ICB_FAST_MAGIC, sizeof(ICB_FAST_MAGIC));
    c->ctlSize = ICB_FAST_CTL_SIZE;
    c->slots = r->numBlocks;
    c->stride = r->blockStride;
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return -1;
    bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&c->sendLock, &a) == 0 &&
              pthread_mutex_init(&c->recvLock, &a) == 0 && pthread_mutex_init(&c->owner, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return ok ? 0 : -1;
}

const char* icbFastCheck(const ShQue* r, const char* region) {
    const ShFastCtl* c = reinterpret_cast<const ShFastCtl*>(region);
    if (strncmp(c->magic, ICB_FAST_MAGIC, sizeof(c->magic)) != 0 || c->ctlSize != ICB_FAST_CTL_SIZE)
        return "fast queue control block";
    if (c->slots != r->numBlocks || c->stride != r->blockStride) return "fast queue shape";
    return nullptr;
}

int icbFastHeld(ShQue* q) {
    ShFastCtl* c = ctlOf(q);
    uint32_t w = mutexWord(&c->owner);
    if ((w & FUTEX_TID_MASK) != 0 && (w & FUTEX_OWNER_DIED) == 0 &&
        __atomic_load_n(&c->ownerToken, __ATOMIC_ACQUIRE) != 0)
        return 1;
    return ApSemGetVal(SEM_LIVE, pSegm, q->index) == 0 ? 1 : 0;
}

void icbFastTakeOwner(ShQue* q) {
    ShFastCtl* c = ctlOf(q);
    int r = pthread_mutex_trylock(&c->owner);
    if (r == EOWNERDEAD) pthread_mutex_consistent(&c->owner);
    // Anything else (a thread of an earlier holder that gave the queue back
    // still holds it) leaves the token 0: senders ask SEM_LIVE, which decides.
    __atomic_store_n(&c->ownerToken, r == 0 || r == EOWNERDEAD ? myPid() : 0, __ATOMIC_RELEASE);
}

void icbFastGiveOwner(ShQue* q) {
    ShFastCtl* c = ctlOf(q);
    __atomic_store_n(&c->ownerToken, 0, __ATOMIC_RELEASE);
    if ((mutexWord(&c->owner) & FUTEX_TID_MASK) == static_cast<uint32_t>(syscall(SYS_gettid)))
        pthread_mutex_unlock(&c->owner);
}

int icbFastOwnerElsewhere(const ShQue* q) {
    uint32_t w = mutexWord(&ctlOf(q)->owner);
    long tid = static_cast<long>(w & FUTEX_TID_MASK);
    if (tid == 0 || (w & FUTEX_OWNER_DIED) || tid == syscall(SYS_gettid)) return 0;
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 ? 1 : 0;
}

int icbFastWaiting(const ShQue* q) {
    return waitingOf(ctlOf(q));
}

int icbFastSend(ShQue* q, int handle, const void* buffer, int length, int front,
                const MsgEnvelope_t* env) {
    Fast f;
    if (!fastOf(q, handle, &f)) return -1;
    if (length < 0 || length > f.maxMsg) {
        errno = E2BIG;
        return -1;
    }
    if (!(q->flags & QUE_SEND_DEAD) && !icbFastHeld(q)) {
        countAtomic(&q->cntNoReceiver);
        errno = ICB_ENORECEIVER;
        return -1;
    }
    ShFastCtl* c = f.c;
    // Fullness is told only under the senders' lock, where tail stands
    // still: read without it, head and tail may come from moments between
    // which other senders and receivers moved both, and their distance
    // (counted modulo twice the slots) then says anything.
    if (lockSide(f, kSend, nullptr) < 0) {
        if (errno != ICB_EVERSION) errno = ENOMEM;
        return -1;
    }
    // A front send moves head: the receivers' side, so their lock too
    // (always taken after the senders').
    if (front && lockSide(f, kRecv, nullptr) < 0) {
        int e = errno;
        unlockSide(c, kSend);
        errno = e == ICB_EVERSION ? e : ENOMEM;
        return -1;
    }
    auto unlockAll = [&] {
        if (front) unlockSide(c, kRecv);
        unlockSide(c, kSend);
    };
    uint32_t head = 0, tail = 0;
    if (!readEnds(f, &head, &tail)) {
        unlockAll();
        return -1;
    }
    // head read now may be behind the receivers' (they take without this
    // lock): the queue then looks fuller than it is, never emptier.
    if (countOf(head, tail, f.n) >= static_cast<uint32_t>(f.n)) {
        unlockAll();
        countAtomic(&q->cntFull);
        errno = ENOMEM;
        return -1;
    }
    uint32_t wrap = 2u * static_cast<uint32_t>(f.n);
    uint32_t number = front ? (head + wrap - 1) % wrap : tail;
    // The slot is reachable from neither end until the store that publishes it.
    ShFastSlot* s = slotAt(c, static_cast<int32_t>(number % static_cast<uint32_t>(f.n)), f.stride);
    s->length = length;
    if (env) {
        s->envelope = *env;
    } else {
        memset(&s->envelope, 0, sizeof(s->envelope));
    }
    if (length > 0) memcpy(reinterpret_cast<char*>(s) + ICB_FAST_SLOT_HEADER, buffer, length);
    // Woken before the publishing store, under the senders' lock: a woken
    // receiver decides to sleep again only under this lock, so it sees this
    // send published or its sender dead.
    if (__atomic_load_n(&c->sleepers, __ATOMIC_SEQ_CST) != 0) wakeSleepers(c);
    if (front) {
        publish(&c->head, &c->recvGen, number);
    } else {
        publish(&c->tail, &c->sendGen, (tail + 1) % wrap);
    }
    // Only a hint for the receivers' spin (sched_getcpu is no system call).
    int cpu = sched_getcpu();
    if (cpu + 1 != __atomic_load_n(&c->sendCpu, __ATOMIC_RELAXED))
        __atomic_store_n(&c->sendCpu, cpu + 1, __ATOMIC_RELAXED);
    countUnderLock(&q->cntQueued);
    addNumMsgs(q, 1);
    unlockAll();
    return 0;
}

int icbFastWait(ShQue* q, int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env,
                const timespec* deadline) {
    Fast f;
    if (!fastOf(q, handle, &f)) return -1;
    ShFastCtl* c = f.c;
    if (waitingOf(c) == 0) {
        // A thread free to run on several CPUs spins; one pinned to a single
        // CPU spins briefly (its sender may run on another CPU), then yields
        // that CPU (its sender may need it) until the same bound. A receiver
        // on the CPU of the last send yields from the start: spinning there
        // only holds back the sender it waits for, and a sender that finds
        // nobody asleep makes no system call.
        int64_t start = monoNs();
        int64_t pauseUntil = start + (senderHere(c) ? 0 : maySpin() ? kWaitSpinNs : kPinnedSpinNs);
        int64_t until = start + kWaitSpinNs;
        for (int i = 0; waitingOf(c) == 0; ++i) {
            if ((i & 15) != 15) {
                cpuRelax();
                continue;
            }
            int64_t now = monoNs();
            if (now > until) break;
            if (now > pauseUntil) sched_yield();
        }
    }
    uint32_t wrap = 2u * static_cast<uint32_t>(f.n);
    for (;;) {
        if (lockSide(f, kRecv, deadline) < 0) return -1;
        if (__atomic_load_n(&c->closed, __ATOMIC_ACQUIRE) != 0) {
            unlockSide(c, kRecv);
            errno = EIDRM;
            return -1;
        }
        uint32_t head = 0, tail = 0;
        if (!readEnds(f, &head, &tail)) {
            unlockSide(c, kRecv);
            return -1;
        }
        if (head != tail) {
            ShFastSlot* s =
                slotAt(c, static_cast<int32_t>(head % static_cast<uint32_t>(f.n)), f.stride);
            int32_t len = s->length;
            bool bad = len < 0 || len > f.maxMsg;
            if (!bad) {
                if (length) *length = len;
                int n = len > bufSize ? bufSize : len;
                if (n > 0) memcpy(buffer, reinterpret_cast<char*>(s) + ICB_FAST_SLOT_HEADER, n);
                if (env) *env = s->envelope;
            }
            publish(&c->head, &c->recvGen, (head + 1) % wrap);
            countUnderLock(&q->cntTaken);
            addNumMsgs(q, -1);
            unlockSide(c, kRecv);
            if (bad) {
                icb_Say(
                    ICB_LOG_ERR,
                    "[ICB] queue (%.15s) handle %d: damaged message dropped (length %d outside 0 "
                    ".. %d); receiving goes on\n",
                    q->name, handle, len, f.maxMsg);
                fflush(stdout);
                errno = ICB_EBADMSG;
                return -1;
            }
            return len;
        }
        unlockSide(c, kRecv);
        if (deadline != nullptr && monoNs() >= nsOf(*deadline)) {
            errno = EAGAIN;
            return -1;
        }
        // Whether to sleep is decided under the senders' lock, where senders
        // decide whether to wake.
        if (lockSide(f, kSend, deadline) < 0) return -1;
        if (__atomic_load_n(&c->tail, __ATOMIC_ACQUIRE) != tail ||
            __atomic_load_n(&c->closed, __ATOMIC_ACQUIRE) != 0) {
            unlockSide(c, kSend);
            continue;
        }
        __atomic_store_n(&c->sleepers, 1u, __ATOMIC_SEQ_CST);
        uint32_t seq = __atomic_load_n(&c->wakeSeq, __ATOMIC_SEQ_CST);
        unlockSide(c, kSend);
        futexWait(&c->wakeSeq, seq, deadline);
    }
}

int icbFastLengths(ShQue* q, int* waiting, int* freeSlots, int timeoutMs) {
    Fast f;
    if (!fastOf(q, q->index, &f)) return -1;
    timespec d = monoIn(timeoutMs);
    if (lockSide(f, kRecv, timeoutMs < 0 ? nullptr : &d) < 0) return -1;
    uint32_t head = 0, tail = 0;
    bool ok = readEnds(f, &head, &tail);
    unlockSide(f.c, kRecv);
    if (!ok) return -1;
    int n = static_cast<int>(countOf(head, tail, f.n));
    if (waiting) *waiting = n;
    if (freeSlots) *freeSlots = f.n - n;
    return 0;
}

int icbFastRepair(ShQue* q, int timeoutMs, icbRecount_t* out, int* recovered) {
    Fast f;
    if (!fastOf(q, q->index, &f)) return -1;
    timespec d = monoIn(timeoutMs);
    int rs = lockSide(f, kSend, timeoutMs < 0 ? nullptr : &d);
    if (rs < 0) return -1;
    int rr = lockSide(f, kRecv, timeoutMs < 0 ? nullptr : &d);
    if (rr < 0) {
        int e = errno;
        unlockSide(f.c, kSend);
        errno = e;
        return -1;
    }
    if (recovered) *recovered = rs || rr;
    uint32_t head = 0, tail = 0;
    bool ok = readEnds(f, &head, &tail);
    int count = ok ? static_cast<int>(countOf(head, tail, f.n)) : 0;
    icbRecount_t rc = {0, q->numMsgs, count};
    if (ok && rc.numMsgsWas != count) __atomic_store_n(&q->numMsgs, count, __ATOMIC_RELAXED);
    unlockSide(f.c, kRecv);
    unlockSide(f.c, kSend);
    if (!ok) return -1;
    if (out) *out = rc;
    return 0;
}

void icbFastCloseAll(ShSeg* seg, size_t length) {
    if (length < ICB_SHM_HEADER_SIZE || seg->numSlots < 0) return;
    for (int i = 0; i < seg->numSlots; ++i) {
        size_t at = ICB_SHM_HEADER_SIZE + static_cast<size_t>(i) * ICB_SHM_QUEUE_SIZE;
        if (at + ICB_SHM_QUEUE_SIZE > length) return;
        const ShQue* r = reinterpret_cast<const ShQue*>(reinterpret_cast<char*>(seg) + at);
        int64_t first = r->firstBlock.raw();
        if (!(r->flags & QUE_FAST) || first <= 0 || first % ICB_FAST_ALIGN != 0 ||
            static_cast<size_t>(first) + ICB_FAST_CTL_SIZE > length)
            continue;
        ShFastCtl* c = reinterpret_cast<ShFastCtl*>(reinterpret_cast<char*>(seg) + first);
        if (strncmp(c->magic, ICB_FAST_MAGIC, sizeof(c->magic)) != 0) continue;
        __atomic_store_n(&c->closed, 1, __ATOMIC_RELEASE);
        wakeSleepers(c);
    }
}

int icbFastInspect(int handle, icbFastLook_t* look) {
    ShQue* q = GetQue(pSegm->base, handle);
    icbQueLayout_t l;
    if (q == nullptr || !icbIsFast(q) || icb_QueLayoutOf(handle, &l, nullptr) != 0) return -1;
    ShFastCtl* c = ctlOf(q);
    int32_t n = l.count;
    *look = icbFastLook_t{};
    look->slots = n;
    uint32_t head = 0, tail = 0;
    std::vector<int32_t> lens;
    // Slots between head and tail are never written while they lie there: a
    // look bracketed by the same ends and generations is whole.
    for (int tries = 0; tries < 200 && !look->whole; ++tries) {
        uint32_t sg = __atomic_load_n(&c->sendGen, __ATOMIC_ACQUIRE);
        uint32_t rg = __atomic_load_n(&c->recvGen, __ATOMIC_ACQUIRE);
        head = __atomic_load_n(&c->head, __ATOMIC_ACQUIRE);
        tail = __atomic_load_n(&c->tail, __ATOMIC_ACQUIRE);
        lens.clear();
        uint32_t wrap = 2u * static_cast<uint32_t>(n);
        bool inRange = n > 0 && head < wrap && tail < wrap &&
                       countOf(head, tail, n) <= static_cast<uint32_t>(n);
        if (inRange) {
            for (uint32_t m = head; m != tail; m = (m + 1) % wrap)
                lens.push_back(__atomic_load_n(
                    &slotAt(c, static_cast<int32_t>(m % static_cast<uint32_t>(n)), l.stride)
                         ->length,
                    __ATOMIC_RELAXED));
        }
        look->whole = head == __atomic_load_n(&c->head, __ATOMIC_ACQUIRE) &&
                      tail == __atomic_load_n(&c->tail, __ATOMIC_ACQUIRE) &&
                      sg == __atomic_load_n(&c->sendGen, __ATOMIC_ACQUIRE) &&
                      rg == __atomic_load_n(&c->recvGen, __ATOMIC_ACQUIRE);
        if (!look->whole) usleep(1000);
    }
    look->head = static_cast<int>(head);
    uint32_t sw = mutexWord(&c->sendLock), rw = mutexWord(&c->recvLock), ow = mutexWord(&c->owner);
    // The lock to name: one with the died mark first, else one that is held.
    bool sendDied = (sw & FUTEX_OWNER_DIED) != 0, recvDied = (rw & FUTEX_OWNER_DIED) != 0;
    bool useRecv = !sendDied && (recvDied || ((sw & FUTEX_TID_MASK) == 0));
    uint32_t lw = useRecv ? rw : sw;
    look->lockTid = static_cast<int>(lw & FUTEX_TID_MASK);
    look->lockDied = (lw & FUTEX_OWNER_DIED) != 0;
    look->lockPid = __atomic_load_n(useRecv ? &c->recvPid : &c->sendPid, __ATOMIC_RELAXED);
    look->ownerTid = static_cast<int>(ow & FUTEX_TID_MASK);
    look->ownerDied = (ow & FUTEX_OWNER_DIED) != 0;
    look->sleepers = static_cast<int>(__atomic_load_n(&c->sleepers, __ATOMIC_RELAXED));
    if (icbFastCheck(q, reinterpret_cast<const char*>(c)) != nullptr) {
        look->fault = "control block";
        return 0;
    }
    uint32_t wrap = 2u * static_cast<uint32_t>(n);
    if (n == 0 || head >= wrap || tail >= wrap ||
        countOf(head, tail, n) > static_cast<uint32_t>(n)) {
        look->fault = "head and tail (beyond the slots, or more waiting than slots)";
        return 0;
    }
    look->count = static_cast<int>(countOf(head, tail, n));
    look->free = n - look->count;
    for (int32_t len : lens)
        if (len < 0 || len > l.maxMsg) ++look->badLengths;
    return 0;
}
