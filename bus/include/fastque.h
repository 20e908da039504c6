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
    ICB_SHM_VERSION_FAST = 10118,
    ICB_FAST_CTL_SIZE = 384,
    ICB_FAST_SLOT_HEADER = 32,
    ICB_FAST_ALIGN = 64
};

// The control block at the start of a fast queue's region: one cache line of
// shape, one for the senders' side, one for the receivers', then the three
// mutexes, each on a line of its own.
//
// Message number c (counted modulo 2 N) lives in slot c mod N. The waiting
// messages are head .. tail - 1: senders publish a message by one store of
// tail, receivers take one by one store of head.
struct ShFastCtl {
    char magic[8];  // ICB_FAST_MAGIC
    int32_t ctlSize;
    int32_t slots;
    int32_t stride;
    int32_t closed;  // 1 once the bus is deleted
    // The pid of the holder whose thread holds `owner`, 0 when none does or
    // the holder gave the queue back: senders trust `owner` only with it.
    int32_t ownerToken;
    int32_t reserved1[9];
    // The senders' side, changed under sendLock.
    uint32_t tail;      // next message number to send, 0 .. 2N - 1
    uint32_t sendGen;   // +1 after every commit of tail
    uint32_t wakeSeq;   // futex word of sleeping receivers
    uint32_t sleepers;  // nonzero while a receiver sleeps or is about to
    int32_t sendPid;    // sendLock's holder, for verify; 0 when free
    // 1 + the CPU the last sender ran on when it published (0: none yet): a
    // receiver on that CPU sleeps at once, since spinning there only keeps
    // the CPU from the sender.
    int32_t sendCpu;
    int32_t reserved2[10];
    // The receivers' side, changed under recvLock.
    uint32_t head;     // next message number to take, 0 .. 2N - 1
    uint32_t recvGen;  // +1 after every commit of head
    int32_t recvPid;   // recvLock's holder, for verify; 0 when free
    int32_t reserved3[13];
    pthread_mutex_t sendLock;  // robust, process-shared
    char pad1[64 - sizeof(pthread_mutex_t)];
    pthread_mutex_t recvLock;  // robust, process-shared
    char pad2[64 - sizeof(pthread_mutex_t)];
    pthread_mutex_t owner;  // robust, process-shared: held by the owner
    char pad3[64 - sizeof(pthread_mutex_t)];
};
#define ICB_FAST_MAGIC "FASTQ3"

// Header of one message slot; the payload follows.
struct ShFastSlot {
    int32_t length;
    int32_t reserved;
    MsgEnvelope_t envelope;
    int32_t reserved2[2];
};

static_assert(sizeof(pthread_mutex_t) <= 64, "a mutex fits its line");
static_assert(sizeof(ShFastCtl) == ICB_FAST_CTL_SIZE, "ShFastCtl layout");
static_assert(offsetof(ShFastCtl, tail) == 64 && offsetof(ShFastCtl, sendGen) == 68 &&
                  offsetof(ShFastCtl, wakeSeq) == 72 && offsetof(ShFastCtl, sleepers) == 76 &&
                  offsetof(ShFastCtl, sendPid) == 80 && offsetof(ShFastCtl, sendCpu) == 84 &&
                  offsetof(ShFastCtl, head) == 128 && offsetof(ShFastCtl, recvGen) == 132 &&
                  offsetof(ShFastCtl, recvPid) == 136 && offsetof(ShFastCtl, sendLock) == 192 &&
                  offsetof(ShFastCtl, recvLock) == 256 && offsetof(ShFastCtl, owner) == 320,
              "ShFastCtl field offsets");
static_assert(sizeof(ShFastSlot) == ICB_FAST_SLOT_HEADER, "ShFastSlot layout");

// The slot stride of a fast queue of maxMsg (aligned to 4) bytes.
int64_t icbFastStride(int64_t maxMsg);
// Bytes of a fast queue's region: control block and slots.
int64_t icbFastRegionSize(int64_t count, int64_t maxMsg);

// Why this system cannot run fast queues (no process-shared robust mutexes,
// no futexes), or null when it can.
const char* icbFastUnsupported();
// Lays out the region at `region` for record r (whose numBlocks, maxMsgSize
// and blockStride are set): control block, no message, the three robust
// mutexes. 0, or -1 when a mutex cannot be made.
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
// Before SEM_LIVE is given back by the holder (icb_FreeQ, icb_Detach): senders
// no longer take the owner mutex for a holder, and the calling thread gives it
// back when it holds it.
void icbFastGiveOwner(ShQue* q);
// 1 when another thread of this process holds q's owner mutex: such a mutex
// must not be unmapped while that thread lives (it is on the thread's list of
// robust mutexes).
int icbFastOwnerElsewhere(const ShQue* q);
// 1 when a live process holds q, asked without a system call when the owner
// mutex tells, else of SEM_LIVE.
int icbFastHeld(ShQue* q);
// Messages waiting (tail - head), without the locks.
int icbFastWaiting(const ShQue* q);
// Under the receivers' lock (by timeoutMs): the messages waiting and the free slots.
// 0, or -1 with errno EAGAIN (the lock was not free in time) or ICB_EVERSION.
int icbFastLengths(ShQue* q, int* waiting, int* freeSlots, int timeoutMs);
// Under both locks (by timeoutMs): recovers a lock left by a dead holder and
// sets numMsgs from head and tail. 0, or -1 with errno. *recovered (when
// given) is 1 when a lock had to be recovered.
int icbFastRepair(ShQue* q, int timeoutMs, icbRecount_t* out, int* recovered);
// Marks every fast queue of the mapped file closed and wakes its sleepers.
void icbFastCloseAll(ShSeg* seg, size_t length);

// One look at a fast queue without its locks (a read-only mapping will do).
struct icbFastLook_t {
    bool whole;       // a consistent look was had
    int head, count;  // the first waiting message's number and how many wait
    int free;         // N - count
    int slots;        // N
    int lockTid;      // the thread holding a lock (send lock first; 0: both free)
    bool lockDied;    // a lock carries the died mark (its holder died)
    int lockPid;      // that lock's holder as recorded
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
