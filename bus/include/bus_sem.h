// System V semaphore sets of the bus: one global set of one semaphore at the base
// key, and one set of three per defined queue at base key + queue number. This is
// the only unit that calls semget, semop and semctl.
#pragma once

#include <ctime>

#include "shmque.h"

// Semaphore kinds.
enum {
    SEM_GLOBAL = 1,     // bus-wide lock (1 free, 0 held)
    SEM_QUEUE = 2,      // queue lock, semaphore 0 of the queue's set
    SEM_MSG = 4,        // messages posted and not yet taken, semaphore 1
    SEM_QUEUE_MSG = 6,  // SEM_QUEUE and SEM_MSG in one operation
    SEM_LIVE = 8        // ownership, semaphore 2: 0 while a live process holds the queue
};

// One semaphore descriptor.
struct ApSemDetails_t {
    int semId;
    int semKey;
    int semNum;
    int numSems;
    int semType;
    int spare;
    int flags;  // ICB_SEM_OPEN once the set is open in this process
};
enum { ICB_SEM_OPEN = 1 };

// The process's descriptor table: entry 0 global, entries 3i .. 3i + 2 queue i.
struct SemTbl_t {
    int numEntries;
    ApSemDetails_t* entries;
    int inited;
    int numSlots;
};
extern SemTbl_t gSemTbl;

// Builds gSemTbl for n slots. 0, or -1 (no memory, or built for fewer slots).
int icbInitSemNames(int n, ShSegment* seg);
// Fills one descriptor; -1 for a kind other than 1, 2, 4 and 8.
int apSemInit(ApSemDetails_t* d, int kind, int index);
int icbSemFillName(ApSemDetails_t* d);
// The descriptor of kind for queue index, or null.
ApSemDetails_t* icbGetSem(int kind, int index);
void icbUninitSemNames(SemTbl_t* tbl);

// Creates the set of the descriptor (exclusively) or, when it is open already,
// only sets the value. 0 or -1.
int ApSemCreate(int kind, ShSegment* seg, int index, int value);
// Opens the existing set of kind for queue q. 0 or -1.
int ApSemOpen(int kind, ShSegment* seg, ShQue* q);
// Creates the global set and the sets of queues 1 .. n with their initial values.
int icbAllSemCreate(int slots, int n, ShSegment* seg);
// Opens the global set and the sets of queues 1 .. n: 0 all, -1 none, -2 some.
int icbAllSemOpen(ShSegment* seg, int n);

// Returns the key of the first semaphore set that exists among the keys base
// .. base + n of g_BUS_SEM_KEY, or 0 when none does.
int icbAnySemExists(int n);
// The semaphore key of slot index (0: the global set) for the base key in force.
// Computed without signed overflow; the configuration refuses bases whose
// range would wrap or pass through 0.
int icbSemKey(int index);
// 1 when the keys of slots 0 .. slots from the base key in force all name sets:
// none of them is 0 (IPC_PRIVATE) and the range does not pass 0x7FFFFFFF.
int icbSemKeyRangeOk(int slots);

// Removes the set at key when it exists and holds nsems semaphores. Returns 0
// removed, 1 no set at that key, 2 a set of another size (left alone), or -1
// with errno when the removal failed.
int icbSemRemoveSet(int key, int nsems);

// The processes that operated last on each semaphore of the set at key (the
// kernel keeps one per semaphore), at most max of them, into pids. Returns
// their number (0 when nobody operated on the set since its creation), or -1
// with errno when there is no such set or it cannot be read.
int icbSemSetLastPids(int key, int* pids, int max);
// The ownership semaphore (SEM_LIVE) of the queue set at key, read without
// opening the set: its value (0 while a process holds the queue) and, in
// *pid, the process that operated on it last. -1 with errno when there is no
// such set, it is no queue's set of three, or it cannot be read.
int icbSemLiveOfKey(int key, int* pid);

// Takes a lock: SEM_GLOBAL, SEM_QUEUE, SEM_QUEUE_MSG (lock and one message
// count) block; SEM_LIVE never waits (fails with EAGAIN when held). 0 or -1.
int ApSemLock(int kind, ShSegment* seg, ShQue* q);
// Gives a lock back (SEM_QUEUE_MSG also adds one message count). 0, or -1 for a
// missing descriptor or SEM_MSG.
int ApSemUnlock(int kind, ShSegment* seg, ShQue* q);
int ApSemIsOpen(int kind, int index);
// 1 when the semaphore's value can be read, else -1.
int ApSemExist(int kind, ShSegment* seg, ShQue* q);
// The semaphore's value, or -1.
int ApSemGetVal(int kind, ShSegment* seg, int index);
// Sets the semaphore's value; the result of semctl, or -1.
int ApSemSetVal(int value, int kind, ShSegment* seg, int index);
// Removes the set that holds the semaphore of kind for index.
void ApSemRemoveByKey(int kind, ShSegment* seg, int index);

// How this process takes queue locks and waits for messages. Both modes use the
// same semaphores with the same meaning and interoperate with each other:
// ICB_WAIT_PLAIN issues one blocking operation per take (the receiver takes lock
// and count together); ICB_WAIT_ADAPTIVE, the default, first retries a lock
// without waiting and has the receiver wait on the count alone.
enum { ICB_WAIT_PLAIN = 0, ICB_WAIT_ADAPTIVE = 1 };
// Sets the mode and returns the previous one.
int ApSemSetWaitMode(int mode);
int icbSemWaitMode();

// The queue operations of sending and receiving. In the adaptive mode a taker
// holds a SEM_UNDO adjustment of +1 on the queue's message count from its take
// to its give, so that a process killed in between leaves the count exactly as
// the list stands:
//   sender:   take {lock -1 UNDO, count +1, count -1 UNDO}; link the block;
//             give {lock +1 UNDO, count +1 UNDO} (counts the message);
//   receiver: take {count -1 UNDO}, then {lock -1 UNDO}; unlink the block;
//             give {lock +1 UNDO, count +1 UNDO, count -1}.
// A sender killed after linking thus has its message counted by the system, a
// receiver killed before unlinking has its count given back. The values and
// their meaning are those of the plain mode, whose operations are exactly the
// single ones of SEM_QUEUE and SEM_QUEUE_MSG, so processes of both modes work
// on one queue. `mode` is the mode of the take, passed on to its give.
//
// Each returns 0, or -1 with errno (EAGAIN: the deadline passed).
int icbSemTakeToQueue(ShQue* q, int mode);
// The same, except that before each try without waiting giveUp(q) is asked;
// when it says so, the take fails with ENOSPC and nothing taken. checkLive
// != 0 first reads the queue's SEM_LIVE: -1 with ICB_ENORECEIVER when no
// process holds the queue.
int icbSemTakeToQueueUnless(ShQue* q, int mode, bool (*giveUp)(ShQue*), int checkLive);
int icbSemGiveQueued(ShQue* q, int mode);
// Gives the lock back after a take to queue that linked nothing (the give
// failed, or the list was found damaged).
int icbSemAbandonQueuing(ShQue* q, int mode);
// deadline: CLOCK_MONOTONIC time after which the wait fails with EAGAIN; null
// waits for ever.
int icbSemTakeMsg(ShQue* q, int mode, const struct timespec* deadline);
int icbSemGiveAfterMsg(ShQue* q, int mode);
// Takes q's lock (SEM_QUEUE) by the deadline; -1 with EAGAIN when it passed.
int icbSemLockUntil(ShQue* q, const struct timespec* deadline);

// A look at the semaphore set of queue index that changes nothing: the three
// values read together (lock, message count, ownership), the process of the
// last operation on each, the number of processes waiting to take the lock and
// the time of the last operation on the set (seconds of the realtime clock; 0:
// none since its creation).
struct icbSemQueState_t {
    int lock, count, live;
    int lockPid, countPid, livePid;
    int lockWaiters;
    int countWaiters;  // processes waiting for a message count
    long long lastOpTime;
};
// 0 and *st, or -1 with errno when the set is not open or cannot be read.
int icbSemQueState(int index, icbSemQueState_t* st);

// Raises the message count of q by n (> 0) without an undo adjustment, as a
// plain sender's count is; for a repair under the lock. 0 or -1 with errno.
int icbSemAddCount(ShQue* q, int n);

// on != 0: this process keeps the lock hints of the queue records (ShQue's
// lockHint and lockWanted); 0 for a read-only mapping.
void icbSemSetHints(int on);

// Semaphore sets the system allows (kernel.sem SEMMNI), or -1.
int icbSemMaxSets();
