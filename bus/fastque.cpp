// Fast queues: one robust mutex per queue, a commit word that publishes every
// change in one store, and a futex for sleeping receivers. The reasoning, and
// what the survivors of a kill see at every step, is in docs/fast-queues.md.
#include "fastque.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "bus_sem.h"

namespace {

// How long a receiver looks for a message before it sleeps, and how often a
// sender looks at a taken lock before it blocks on it.
const int64_t kWaitSpinNs = 20000;
const int kLockSpins = 400;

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

int32_t* ringOf(ShFastCtl* c) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(c) + ICB_FAST_CTL_SIZE);
}

int64_t arraysSize(int64_t count) {
    return (8 * count + ICB_FAST_ALIGN - 1) / ICB_FAST_ALIGN * ICB_FAST_ALIGN;
}

ShFastSlot* slotAt(ShFastCtl* c, int32_t n, int32_t slot, int32_t stride) {
    return reinterpret_cast<ShFastSlot*>(reinterpret_cast<char*>(c) + ICB_FAST_CTL_SIZE +
                                         arraysSize(n) + static_cast<int64_t>(slot) * stride);
}

// The robust-futex word of a mutex (the owner's thread id; FUTEX_OWNER_DIED
// once that thread died holding it), as the kernel keeps it.
uint32_t mutexWord(const pthread_mutex_t* m) {
    return static_cast<uint32_t>(__atomic_load_n(&m->__data.__lock, __ATOMIC_ACQUIRE));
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
        printf("[ICB] queue (%.15s) handle %d: damaged queue record; re-create the bus\n", q->name,
               handle);
        fflush(stdout);
        errno = ICB_EVERSION;
        return false;
    }
    *f = Fast{q, handle, ctlOf(q), l.count, l.stride, l.maxMsg};
    return true;
}

void reportDamage(const Fast& f, const char* what) {
    printf("[ICB] queue (%.15s) handle %d: damaged %s; re-create the bus\n", f.q->name, f.handle,
           what);
    fflush(stdout);
    errno = ICB_EVERSION;
}

void wakeSleepers(ShFastCtl* c) {
    __atomic_store_n(&c->sleepers, 0u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c->wakeSeq, 1u, __ATOMIC_SEQ_CST);
    futexWakeAll(&c->wakeSeq);
}

// A lock whose holder died: the queue is whole at every instruction (see
// the design), so marking the mutex consistent is all the repair. Sleepers
// are woken in case the dead holder committed a message before it woke them.
void recoverLock(ShFastCtl* c) {
    pthread_mutex_consistent(&c->lock);
    wakeSleepers(c);
}

// Takes the queue lock by the deadline (null: waits). 0; 1 when a dead
// holder's lock was recovered; -1 with errno EAGAIN (deadline) or the
// mutex's error.
int lockQ(const Fast& f, const timespec* deadline) {
    ShFastCtl* c = f.c;
    int r = EBUSY;
    for (int i = 0; i < kLockSpins && r == EBUSY; ++i) {
        if ((mutexWord(&c->lock) & FUTEX_TID_MASK) == 0) {
            r = pthread_mutex_trylock(&c->lock);
        } else {
            cpuRelax();
        }
    }
    if (r == EBUSY) {
        if (deadline == nullptr) {
            r = pthread_mutex_lock(&c->lock);
        } else {
            // The mutex's time-out is on the realtime clock; the deadline is
            // monotonic.
            int64_t left = nsOf(*deadline) - monoNs();
            timespec rt;
            clock_gettime(CLOCK_REALTIME, &rt);
            int64_t at = nsOf(rt) + (left > 0 ? left : 0);
            rt.tv_sec = static_cast<time_t>(at / 1000000000);
            rt.tv_nsec = static_cast<long>(at % 1000000000);
            r = pthread_mutex_timedlock(&c->lock, &rt);
        }
    }
    int recovered = 0;
    if (r == EOWNERDEAD) {
        recoverLock(c);
        recovered = 1;
        r = 0;
    }
    if (r != 0) {
        if (r == ENOTRECOVERABLE) reportDamage(f, "queue lock");
        errno = r == ETIMEDOUT ? EAGAIN : r == ENOTRECOVERABLE ? ICB_EVERSION : r;
        return -1;
    }
    __atomic_store_n(&c->lockPid, myPid(), __ATOMIC_RELAXED);
    return recovered;
}

void unlockQ(ShFastCtl* c) {
    __atomic_store_n(&c->lockPid, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&c->lock);
}

uint32_t stateOf(int32_t head, int32_t count) {
    return static_cast<uint32_t>(head) | (static_cast<uint32_t>(count) << 16);
}

// Under the lock: the commit word, or false (damage named) when it names
// more than the slots.
bool readState(const Fast& f, int32_t* head, int32_t* count) {
    uint32_t s = __atomic_load_n(&f.c->state, __ATOMIC_ACQUIRE);
    *head = static_cast<int32_t>(s & 0xFFFFu);
    *count = static_cast<int32_t>(s >> 16);
    if (*count > f.n || (f.n > 0 && *head >= f.n) || (f.n == 0 && *head != 0)) {
        reportDamage(f, "queue state");
        return false;
    }
    return true;
}

// Publishes a change; every byte it makes reachable was written before.
void commit(ShFastCtl* c, int32_t head, int32_t count) {
    __atomic_store_n(&c->state, stateOf(head, count), __ATOMIC_RELEASE);
    __atomic_store_n(&c->gen, __atomic_load_n(&c->gen, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELEASE);
}

void countUnderLock(uint32_t* c) {
    __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELAXED);
}

void countAtomic(uint32_t* c) {
    __atomic_fetch_add(c, 1u, __ATOMIC_RELAXED);
}

void setNumMsgs(ShQue* q, int32_t n) {
    __atomic_store_n(&q->numMsgs, n, __ATOMIC_RELAXED);
    if (static_cast<uint32_t>(n) > __atomic_load_n(&q->cntHighWater, __ATOMIC_RELAXED)) {
        __atomic_store_n(&q->cntHighWater, static_cast<uint32_t>(n), __ATOMIC_RELAXED);
    }
}

int countOf(const ShFastCtl* c) {
    return static_cast<int>(__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) >> 16);
}

}  // namespace

int64_t icbFastStride(int64_t maxMsg) {
    return (ICB_FAST_SLOT_HEADER + maxMsg + ICB_FAST_ALIGN - 1) / ICB_FAST_ALIGN * ICB_FAST_ALIGN;
}

int64_t icbFastRegionSize(int64_t count, int64_t maxMsg) {
    return ICB_FAST_CTL_SIZE + arraysSize(count) + count * icbFastStride(maxMsg);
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
    int32_t* ring = ringOf(c);
    int32_t n = r->numBlocks;
    // The free stack is taken from its top: the lowest slot goes first.
    for (int32_t i = 0; i < n; ++i) {
        ring[i] = 0;
        ring[n + i] = n - 1 - i;
    }
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return -1;
    bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&c->lock, &a) == 0 && pthread_mutex_init(&c->owner, &a) == 0;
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
    uint32_t w = mutexWord(&ctlOf(q)->owner);
    if ((w & FUTEX_TID_MASK) != 0 && (w & FUTEX_OWNER_DIED) == 0) return 1;
    return ApSemGetVal(SEM_LIVE, pSegm, q->index) == 0 ? 1 : 0;
}

void icbFastTakeOwner(ShQue* q) {
    ShFastCtl* c = ctlOf(q);
    int r = pthread_mutex_trylock(&c->owner);
    if (r == EOWNERDEAD) pthread_mutex_consistent(&c->owner);
    // Anything else (another thread of a process that gave SEM_LIVE back
    // cannot hold it) leaves senders asking SEM_LIVE, which decides anyway.
}

int icbFastWaiting(const ShQue* q) {
    return countOf(ctlOf(q));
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
    // A full queue is told without the lock, which the receiver freeing the
    // slots needs.
    if (countOf(f.c) >= f.n) {
        countAtomic(&q->cntFull);
        errno = ENOMEM;
        return -1;
    }
    if (lockQ(f, nullptr) < 0) {
        if (errno != ICB_EVERSION) errno = ENOMEM;
        return -1;
    }
    ShFastCtl* c = f.c;
    int32_t head = 0, count = 0;
    if (!readState(f, &head, &count)) {
        unlockQ(c);
        return -1;
    }
    if (count >= f.n) {
        unlockQ(c);
        countAtomic(&q->cntFull);
        errno = ENOMEM;
        return -1;
    }
    int32_t* ring = ringOf(c);
    int32_t slot = ring[f.n + f.n - count - 1];
    if (slot < 0 || slot >= f.n) {
        unlockQ(c);
        reportDamage(f, "free stack");
        return -1;
    }
    // Nothing below is reachable from the commit word until the commit.
    ShFastSlot* s = slotAt(c, f.n, slot, f.stride);
    s->length = length;
    if (env) {
        s->envelope = *env;
    } else {
        memset(&s->envelope, 0, sizeof(s->envelope));
    }
    if (length > 0) memcpy(reinterpret_cast<char*>(s) + ICB_FAST_SLOT_HEADER, buffer, length);
    int32_t pos = front ? (head + f.n - 1) % f.n : (head + count) % f.n;
    ring[pos] = slot;
    // Woken before the commit, under the lock: a woken receiver looks under
    // the lock, so it sees this send committed or its sender dead.
    if (__atomic_load_n(&c->sleepers, __ATOMIC_SEQ_CST) != 0) wakeSleepers(c);
    commit(c, front ? pos : head, count + 1);
    countUnderLock(&q->cntQueued);
    setNumMsgs(q, count + 1);
    unlockQ(c);
    return 0;
}

int icbFastWait(ShQue* q, int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env,
                const timespec* deadline) {
    Fast f;
    if (!fastOf(q, handle, &f)) return -1;
    ShFastCtl* c = f.c;
    if (countOf(c) == 0) {
        int64_t until = monoNs() + kWaitSpinNs;
        for (int i = 0; countOf(c) == 0; ++i) {
            cpuRelax();
            if ((i & 63) == 63 && monoNs() > until) break;
        }
    }
    for (;;) {
        if (lockQ(f, deadline) < 0) return -1;
        if (__atomic_load_n(&c->closed, __ATOMIC_ACQUIRE) != 0) {
            unlockQ(c);
            errno = EIDRM;
            return -1;
        }
        int32_t head = 0, count = 0;
        if (!readState(f, &head, &count)) {
            unlockQ(c);
            return -1;
        }
        if (count > 0) {
            int32_t* ring = ringOf(c);
            int32_t slot = ring[head];
            if (slot < 0 || slot >= f.n) {
                unlockQ(c);
                reportDamage(f, "message ring");
                return -1;
            }
            ShFastSlot* s = slotAt(c, f.n, slot, f.stride);
            int32_t len = s->length;
            bool bad = len < 0 || len > f.maxMsg;
            if (!bad) {
                if (length) *length = len;
                int n = len > bufSize ? bufSize : len;
                if (n > 0) memcpy(buffer, reinterpret_cast<char*>(s) + ICB_FAST_SLOT_HEADER, n);
                if (env) *env = s->envelope;
            }
            ring[f.n + f.n - count] = slot;
            commit(c, (head + 1) % f.n, count - 1);
            countUnderLock(&q->cntTaken);
            __atomic_store_n(&q->numMsgs, count - 1, __ATOMIC_RELAXED);
            unlockQ(c);
            if (bad) {
                printf(
                    "[ICB] queue (%.15s) handle %d: damaged message dropped (length %d outside 0 "
                    ".. %d); receiving goes on\n",
                    q->name, handle, len, f.maxMsg);
                fflush(stdout);
                errno = ICB_EBADMSG;
                return -1;
            }
            return len;
        }
        if (deadline != nullptr && monoNs() >= nsOf(*deadline)) {
            unlockQ(c);
            errno = EAGAIN;
            return -1;
        }
        __atomic_store_n(&c->sleepers, 1u, __ATOMIC_SEQ_CST);
        uint32_t seq = __atomic_load_n(&c->wakeSeq, __ATOMIC_SEQ_CST);
        unlockQ(c);
        futexWait(&c->wakeSeq, seq, deadline);
    }
}

int icbFastLengths(ShQue* q, int* waiting, int* freeSlots, int timeoutMs) {
    Fast f;
    if (!fastOf(q, q->index, &f)) return -1;
    timespec d;
    int64_t at = monoNs() + static_cast<int64_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000000;
    d.tv_sec = static_cast<time_t>(at / 1000000000);
    d.tv_nsec = static_cast<long>(at % 1000000000);
    if (lockQ(f, timeoutMs < 0 ? nullptr : &d) < 0) return -1;
    int32_t head = 0, count = 0;
    bool ok = readState(f, &head, &count);
    unlockQ(f.c);
    if (!ok) return -1;
    if (waiting) *waiting = count;
    if (freeSlots) *freeSlots = f.n - count;
    return 0;
}

int icbFastRepair(ShQue* q, int timeoutMs, icbRecount_t* out, int* recovered) {
    Fast f;
    if (!fastOf(q, q->index, &f)) return -1;
    timespec d;
    int64_t at = monoNs() + static_cast<int64_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000000;
    d.tv_sec = static_cast<time_t>(at / 1000000000);
    d.tv_nsec = static_cast<long>(at % 1000000000);
    int r = lockQ(f, timeoutMs < 0 ? nullptr : &d);
    if (r < 0) return -1;
    if (recovered) *recovered = r;
    int32_t head = 0, count = 0;
    bool ok = readState(f, &head, &count);
    icbRecount_t rc = {0, q->numMsgs, count};
    if (ok && rc.numMsgsWas != count) __atomic_store_n(&q->numMsgs, count, __ATOMIC_RELAXED);
    unlockQ(f.c);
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
    const int32_t* ring = ringOf(c);
    std::vector<int32_t> copy(static_cast<size_t>(2 * n));
    std::vector<int32_t> lens(static_cast<size_t>(n), 0);
    uint32_t s1 = 0;
    // Entries that the commit word reaches are never written while it
    // reaches them: a look bracketed by the same word and generation is whole.
    for (int tries = 0; tries < 200 && !look->whole; ++tries) {
        uint32_t g1 = __atomic_load_n(&c->gen, __ATOMIC_ACQUIRE);
        s1 = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
        for (int32_t i = 0; i < 2 * n; ++i)
            copy[static_cast<size_t>(i)] = __atomic_load_n(&ring[i], __ATOMIC_RELAXED);
        for (int32_t i = 0; i < n; ++i)
            lens[static_cast<size_t>(i)] =
                __atomic_load_n(&slotAt(c, n, i, l.stride)->length, __ATOMIC_RELAXED);
        uint32_t s2 = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
        uint32_t g2 = __atomic_load_n(&c->gen, __ATOMIC_ACQUIRE);
        look->whole = s1 == s2 && g1 == g2;
        if (!look->whole) usleep(1000);
    }
    look->head = static_cast<int>(s1 & 0xFFFFu);
    look->count = static_cast<int>(s1 >> 16);
    look->free = n - look->count;
    uint32_t lw = mutexWord(&c->lock), ow = mutexWord(&c->owner);
    look->lockTid = static_cast<int>(lw & FUTEX_TID_MASK);
    look->lockDied = (lw & FUTEX_OWNER_DIED) != 0;
    look->lockPid = __atomic_load_n(&c->lockPid, __ATOMIC_RELAXED);
    look->ownerTid = static_cast<int>(ow & FUTEX_TID_MASK);
    look->ownerDied = (ow & FUTEX_OWNER_DIED) != 0;
    look->sleepers = static_cast<int>(__atomic_load_n(&c->sleepers, __ATOMIC_RELAXED));
    if (icbFastCheck(q, reinterpret_cast<const char*>(c)) != nullptr) {
        look->fault = "control block";
        return 0;
    }
    if (look->count > n || (n > 0 && look->head >= n)) {
        look->fault = "commit word (head or count beyond the slots)";
        return 0;
    }
    // Every slot exactly once: in the waiting run of the ring or on the free stack.
    std::vector<char> seen(static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n && look->fault == nullptr; ++i) {
        bool waitingRun = i < look->count;
        int32_t v = waitingRun ? copy[static_cast<size_t>((look->head + i) % n)]
                               : copy[static_cast<size_t>(n + (i - look->count))];
        if (v < 0 || v >= n) {
            look->fault = waitingRun ? "message ring (a slot number beyond the slots)"
                                     : "free stack (a slot number beyond the slots)";
        } else if (seen[static_cast<size_t>(v)]++) {
            look->fault = "slot numbers (a slot twice, or both waiting and free)";
        } else if (waitingRun) {
            int32_t len = lens[static_cast<size_t>(v)];
            if (len < 0 || len > l.maxMsg) ++look->badLengths;
        }
    }
    return 0;
}
