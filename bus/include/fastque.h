// Fast queues: a queue protocol of this library alone, chosen per queue
// ("protocol = fast"), beside the classic one of shmque and bus_sem. It shares
// with the classic protocol only the bus file's header and queue records, the
// ownership semaphore SEM_LIVE and the running counters. See docs/fast-queues.md.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "shmque.h"

enum {
    // The header version of a bus that holds at least one fast queue: a
    // program that knows only the classic layout refuses such a file.
    ICB_SHM_VERSION_FAST = 10117,
    ICB_FAST_CTL_SIZE = 256,
    ICB_FAST_SLOT_HEADER = 32,
    ICB_FAST_ALIGN = 64
};

// The control block at the start of a fast queue's region.
struct ShFastCtl {
    char magic[8];  // ICB_FAST_MAGIC
    int32_t ctlSize;
    int32_t slots;
    int32_t stride;
    int32_t closed;  // 1 once the bus is deleted
    int32_t reserved1[10];
    // The commit word: head (low 16 bits) and count (high 16 bits). Every
    // change of the queue is published by one store of it.
    uint32_t state;
    uint32_t gen;       // +1 after every commit
    uint32_t wakeSeq;   // futex word of sleeping receivers
    uint32_t sleepers;  // nonzero while a receiver sleeps or is about to
    int32_t lockPid;    // the lock's holder, for verify; 0 when free
    int32_t reserved2[11];
    pthread_mutex_t lock;  // robust, process-shared: the queue lock
    char pad1[64 - sizeof(pthread_mutex_t)];
    pthread_mutex_t owner;  // robust, process-shared: held by the owner
    char pad2[64 - sizeof(pthread_mutex_t)];
};
#define ICB_FAST_MAGIC "FASTQ1"

// Header of one message slot; the payload follows.
struct ShFastSlot {
    int32_t length;
    int32_t reserved;
    MsgEnvelope_t envelope;
    int32_t reserved2[2];
};

static_assert(sizeof(pthread_mutex_t) <= 64, "a mutex fits its line");
static_assert(sizeof(ShFastCtl) == ICB_FAST_CTL_SIZE, "ShFastCtl layout");
static_assert(offsetof(ShFastCtl, state) == 64 && offsetof(ShFastCtl, gen) == 68 &&
                  offsetof(ShFastCtl, wakeSeq) == 72 && offsetof(ShFastCtl, sleepers) == 76 &&
                  offsetof(ShFastCtl, lockPid) == 80 && offsetof(ShFastCtl, lock) == 128 &&
                  offsetof(ShFastCtl, owner) == 192,
              "ShFastCtl field offsets");
static_assert(sizeof(ShFastSlot) == ICB_FAST_SLOT_HEADER, "ShFastSlot layout");

// The slot stride of a fast queue of maxMsg (aligned to 4) bytes.
int64_t icbFastStride(int64_t maxMsg);
// Bytes of a fast queue's region: control block, ring and free stack, slots.
int64_t icbFastRegionSize(int64_t count, int64_t maxMsg);

// Why this system cannot run fast queues (no process-shared robust mutexes,
// no futexes), or null when it can.
const char* icbFastUnsupported();
// Lays out the region at `region` for record r (whose numBlocks, maxMsgSize
// and blockStride are set): control block, free stack of every slot, empty
// ring, the two robust mutexes. 0, or -1 when a mutex cannot be made.
int icbFastInit(ShQue* r, char* region);
// Why the region of record r does not check out at attach, or null.
const char* icbFastCheck(const ShQue* r, const char* region);

// The protocol, on a record that passed its check. Same results and errno as
// LowSendEvent and icb_LowWaitEventTimed; a wait of a deleted bus fails with
// EIDRM.
int icbFastSend(ShQue* q, int handle, const void* buffer, int length, int front,
                const MsgEnvelope_t* env);
int icbFastWait(ShQue* q, int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env,
                const struct timespec* deadline);
// After SEM_LIVE was taken: the calling thread locks the owner mutex and keeps it.
void icbFastTakeOwner(ShQue* q);
// 1 when a live process holds q, asked without a system call when the owner
// mutex tells, else of SEM_LIVE.
int icbFastHeld(ShQue* q);
// Messages waiting (the commit word's count), without the lock.
int icbFastWaiting(const ShQue* q);
// Under the lock (by timeoutMs): the messages waiting and the free slots.
// 0, or -1 with errno EAGAIN (the lock was not free in time) or ICB_EVERSION.
int icbFastLengths(ShQue* q, int* waiting, int* freeSlots, int timeoutMs);
// Under the lock (by timeoutMs): recovers a lock left by a dead holder and
// sets numMsgs from the commit word. 0, or -1 with errno. *recovered (when
// given) is 1 when the lock had to be recovered.
int icbFastRepair(ShQue* q, int timeoutMs, icbRecount_t* out, int* recovered);
// Marks every fast queue of the mapped file closed and wakes its sleepers.
void icbFastCloseAll(ShSeg* seg, size_t length);

// One look at a fast queue without the lock (a read-only mapping will do).
struct icbFastLook_t {
    bool whole;       // a consistent look was had
    int head, count;  // the commit word
    int free;         // N - count
    int slots;        // N
    int lockTid;      // the lock's owner thread (0: free)
    bool lockDied;    // the lock carries the died mark (its holder died)
    int lockPid;      // the holder's pid as recorded
    int ownerTid;     // the owner mutex's thread
    bool ownerDied;
    int sleepers;
    int badLengths;     // waiting messages whose length is outside the slot
    const char* fault;  // null, or what is damaged
};
// 0 and *look, or -1 for a handle that is not a fast queue of the attached bus.
int icbFastInspect(int handle, icbFastLook_t* look);
// 1 when queue record q is of a fast queue.
int icbIsFast(const ShQue* q);
