// System V semaphore sets of the bus. Every semget, semop and semctl of the
// library is here, with EINTR handling and the error reports written once.
#include "bus_sem.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// Adaptive by default: see ApSemSetWaitMode.
static int s_waitMode = ICB_WAIT_ADAPTIVE;

// Back-to-back non-waiting tries of a lock before the blocking operation. A
// blocking System V take that has to sleep is completed by the kernel on the
// sleeper's behalf when the lock is given, so the lock stays held while the new
// holder is still waking up; short holds are better taken by a retry.
enum { ICB_LOCK_TRIES = 64, ICB_TRY_PAUSE = 64 };

int ApSemSetWaitMode(int mode) {
    int old = s_waitMode;
    s_waitMode = mode == ICB_WAIT_PLAIN ? ICB_WAIT_PLAIN : ICB_WAIT_ADAPTIVE;
    return old;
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
            d->semKey = g_BUS_SEM_KEY + index;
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
        printf("[icb] SemNames already initialized (icbInitSemNames)\n");
        return gSemTbl.numSlots < n ? -1 : 0;
    }
    if (n < 0) n = 0;
    int count = 3 * (n + 1);
    ApSemDetails_t* e = static_cast<ApSemDetails_t*>(calloc(count, sizeof(ApSemDetails_t)));
    if (e == nullptr) {
        perror("Not enough memory(InitSemNames)");
        return -1;
    }
    gSemTbl.numEntries = count;
    gSemTbl.entries = e;
    gSemTbl.numSlots = n;
    apSemInit(&e[0], SEM_GLOBAL, 0);
    for (int i = 1; i <= n; ++i) {
        apSemInit(&e[3 * i], SEM_QUEUE, i);
        apSemInit(&e[3 * i + 1], SEM_MSG, i);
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
            return &gSemTbl.entries[3 * index];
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
        printf("[ICB] semaphore creation error: bad semtype(%d)\n", kind);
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
        int key = g_BUS_SEM_KEY + i;
        if (semget(static_cast<key_t>(key), 0, 0) >= 0) return key;
    }
    return 0;
}

// One semop, retried when a signal interrupts it. Returns 0 or -1 with errno.
static int semopRetry(int id, sembuf* ops, size_t n) {
    for (;;) {
        if (semop(id, ops, n) == 0) return 0;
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

// Takes a queue lock with up to ICB_LOCK_TRIES non-waiting tries first (adaptive
// mode), then waits. The tries add IPC_NOWAIT and change nothing else of the
// operation.
static int semTake(int id, sembuf* ops, size_t n) {
    if (s_waitMode == ICB_WAIT_ADAPTIVE) {
        for (size_t i = 0; i < n; ++i)
            ops[i].sem_flg |= IPC_NOWAIT;
        for (int t = 0; t < ICB_LOCK_TRIES; ++t) {
            if (semop(id, ops, n) == 0) return 0;
            if (errno != EAGAIN && errno != EINTR) return -1;
            // A failed try still takes the kernel's lock of the set, which the
            // holder needs to give the queue lock back; pause before the next.
            for (int p = 0; p < ICB_TRY_PAUSE; ++p)
                cpuRelax();
        }
        for (size_t i = 0; i < n; ++i)
            ops[i].sem_flg &= ~IPC_NOWAIT;
    }
    return semopRetry(id, ops, n);
}

static int lockFailed(const char* fmt) {
    int e = errno;
    printf(fmt, e);
    errno = e;
    return -1;
}

// The queue's message count alone, waiting while it is 0. Never spins: a count
// of 0 can last for ever.
static int takeMsgCount(ApSemDetails_t* d) {
    sembuf op = {1, -1, 0};
    return semopRetry(d->semId, &op, 1);
}

// The open descriptor a lock operation works on (SEM_QUEUE for SEM_QUEUE_MSG),
// or null: silently when there is none, with a message for SEM_MSG, which is a
// count and no lock.
static ApSemDetails_t* lockDescriptor(int kind, int index, const char* op) {
    ApSemDetails_t* d = openSem(kind == SEM_QUEUE_MSG ? SEM_QUEUE : kind, index);
    if (d == nullptr || kind != SEM_MSG) return d;
    printf("%s: Error semtype <%d> \n", op, kind);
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
            if (semTake(d->semId, &op, 1) != 0)
                return lockFailed("ApSemLock: Error trying to acquire queue lock, errno = %d\n");
            break;
        }
        case SEM_QUEUE_MSG: {
            if (s_waitMode == ICB_WAIT_ADAPTIVE) {
                // Wait for a message first, then take the lock as any other
                // take does; the kernel then never hands the lock to a sleeper.
                sembuf op = {0, -1, SEM_UNDO};
                if (takeMsgCount(d) != 0 || semTake(d->semId, &op, 1) != 0)
                    return lockFailed("ApSemLock: Cannot acquire message lock, errno = %d\n");
            } else {
                sembuf ops[2] = {{0, -1, SEM_UNDO}, {1, -1, 0}};
                if (semopRetry(d->semId, ops, 2) != 0)
                    return lockFailed("ApSemLock: Cannot acquire message lock, errno = %d\n");
            }
            ICB_TSAN_ACQUIRE(&gSemTbl.entries[3 * index + 1]);
            break;
        }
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
    return 0;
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
