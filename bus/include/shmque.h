// The bus file: its records, offset pointers and offset-linked lists; creation,
// attachment and deletion of a bus; queues and events; creation records.
//
// Everything inside the bus file is shared with other processes, possibly built
// from other sources: the byte layouts below are fixed and checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bus_cfg.h"
#include "bus_errno.h"

// Flag of CentralOpenShm: report what fails during an attach and still succeed.
enum { ICB_OPEN_PARTIAL = 0x400 };

// Layout constants of the bus file.
#define ICB_SHM_MAGIC "QUELDRAN SHMEM"
enum {
    ICB_SHM_VERSION = 10116,
    ICB_SHM_HEADER_SIZE = 84,
    ICB_SHM_QUEUE_SIZE = 104,
    ICB_SHM_EVT_HEADER = 36,
    ICB_SHM_FILE_ALIGN = 8192,
    ICB_SIMPLE_MAX_QUEUES = 200,
    // The largest value of a System V semaphore (SEMVMX): a queue's message
    // count cannot count more blocks.
    ICB_MAX_BLOCKS = 32767,
    // The largest message size whose block stride (36 + align4) is a 32-bit
    // signed value.
    ICB_MAX_MSG_SIZE = 0x7FFFFFFF - ICB_SHM_EVT_HEADER - 3
};

// x rounded up to a multiple of 4, computed without signed overflow; callers
// keep x within 0 .. ICB_MAX_MSG_SIZE.
inline int32_t icb_align4(int32_t x) {
    return static_cast<int32_t>((static_cast<int64_t>(x) + 3) & ~static_cast<int64_t>(3));
}

struct ShSeg;
struct ShLnk;

// A byte offset from the start of the segment. There is no null value: an empty
// list is a head link that points to itself.
struct PTR {
    int32_t off;
    PTR() = default;
    explicit PTR(int32_t raw) : off(raw) {}
    PTR(const void* addr, const void* base)
        : off(static_cast<int32_t>(static_cast<const char*>(addr) -
                                   static_cast<const char*>(base))) {}
    ShLnk* LnkBased(const void* base) const {
        return reinterpret_cast<ShLnk*>(const_cast<char*>(static_cast<const char*>(base)) + off);
    }
    bool operator==(int32_t raw) const { return off == raw; }
    bool operator==(const PTR& o) const { return off == o.off; }
    bool operator!=(const PTR& o) const { return off != o.off; }
    int32_t raw() const { return off; }
};

// One link of a circular doubly linked list whose head is a sentinel link.
struct ShLnk {
    PTR self;
    PTR next;
    PTR prev;
    // Makes this link an empty list head or a detached node.
    void LnkInit(const void* base);
    // Appends item at the tail of the list headed by this link.
    void Add(const void* base, ShLnk* item);
    // Inserts item at the front of the list headed by this link.
    void PushFront(const void* base, ShLnk* item);
    // Removes and returns the first element; null when the list is empty.
    ShLnk* PopFront(const void* base);
    // Removes this element from the list that holds it.
    void Delink(const void* base);
    int Empty() const { return next == self ? 1 : 0; }
    // Number of elements of the list headed by this link, counting at most
    // limit + 1, so a damaged list cannot hold the caller for ever.
    int Length(const void* base, int limit) const;
};

// Header at offset 0 of the bus file.
struct ShSeg {
    char magic[16];
    int32_t version;
    int32_t headerSize;
    int32_t userAreaSize;
    // Reserved (zero) in the layout; a creator of this library records its
    // semaphore base key here, so that a bus file names its sets. 0: unknown.
    int32_t semKey;
    int32_t ready;
    int32_t fileSize;
    int32_t reserved2;
    PTR queuesOffset;
    int32_t queueRecordSize;
    int32_t reserved3;
    int32_t numSlots;
    int32_t numQueues;
    int32_t reserved4[5];
};

// One queue record; slot i (from 1) at 84 + (i - 1) * 104.
struct ShQue {
    int32_t index;  // the slot number, the queue's handle
    char name[16];
    uint32_t flags;     // QUE_SEMS_OK, QUE_SEND_DEAD
    int32_t reserved1;  // -1 from creation on
    int32_t ownerPid;   // last process that took the queue
    ShLnk freeList;
    ShLnk msgList;
    int32_t numMsgs;
    int32_t blockStride;
    int32_t maxMsgSize;
    int32_t numBlocks;
    // Hints, reserved (zero) in the layout: no process needs them, and one
    // that ignores them works with the rest. lockHint is nonzero while a
    // process of this library holds the queue lock (set after its take,
    // cleared before its give), so that others wait on memory instead of
    // trying the semaphore; bit 0 of lockWanted is set while a receiver
    // waits for the lock, so that senders leave it to the receiver, which
    // frees the blocks, and its other bits name the one sender whose turn it
    // is to spin for the lock while the others sleep (bit 1: some sleep;
    // bits 2 to 7: the processor of the sender in its turn; bits 8 to 31:
    // its token). A process ended while holding leaves a stale value that
    // the next holder clears or takes over.
    int32_t lockHint;
    int32_t lockWanted;
    PTR firstBlock;
    // Running counters, reserved (zero) in the layout and ignored by its other
    // readers. This library counts at every send and receive; a process that
    // does not keep them leaves them alone, so they count only its peers'
    // traffic. Unsigned: they wrap. See icbQueCounters_t.
    uint32_t cntQueued;      // messages linked onto msgList
    uint32_t cntTaken;       // messages taken off msgList
    uint32_t cntFull;        // sends refused: no free block
    uint32_t cntNoReceiver;  // sends refused: nobody held the queue
    uint32_t cntHighWater;   // the largest numMsgs a counting sender left
};

// Envelope stored with every message and delivered unchanged.
struct MsgEnvelope_t {
    int32_t srcHandle;
    int32_t msgType;
    int32_t reserved;
    int32_t extra;
};

// Header of one message block; the payload of maxMsgSize bytes follows it.
struct ShEvt {
    ShLnk link;
    // Reserved (zero) in the layout. A process of this library records its pid
    // here while it holds the block on neither list (filling or reading it),
    // and clears it when the block is linked or freed, so that a block whose
    // holder died can be given back. 0: on a list, or held by a process that
    // does not record itself.
    int32_t holderPid;
    int32_t length;
    MsgEnvelope_t envelope;
    // Zeroes the header and makes the link a detached node.
    void MsgInit();
    char* payload_addr() { return reinterpret_cast<char*>(this) + ICB_SHM_EVT_HEADER; }
};

static_assert(sizeof(PTR) == 4, "PTR is a 32-bit offset");
static_assert(sizeof(ShLnk) == 12, "ShLnk layout");
static_assert(offsetof(ShLnk, next) == 4 && offsetof(ShLnk, prev) == 8, "ShLnk layout");
static_assert(sizeof(ShSeg) == ICB_SHM_HEADER_SIZE, "ShSeg layout");
static_assert(offsetof(ShSeg, version) == 16 && offsetof(ShSeg, headerSize) == 20 &&
                  offsetof(ShSeg, userAreaSize) == 24 && offsetof(ShSeg, ready) == 32 &&
                  offsetof(ShSeg, fileSize) == 36 && offsetof(ShSeg, queuesOffset) == 44 &&
                  offsetof(ShSeg, queueRecordSize) == 48 && offsetof(ShSeg, numSlots) == 56 &&
                  offsetof(ShSeg, numQueues) == 60,
              "ShSeg field offsets");
static_assert(sizeof(ShQue) == ICB_SHM_QUEUE_SIZE, "ShQue layout");
static_assert(offsetof(ShQue, name) == 4 && offsetof(ShQue, flags) == 20 &&
                  offsetof(ShQue, reserved1) == 24 && offsetof(ShQue, ownerPid) == 28 &&
                  offsetof(ShQue, freeList) == 32 && offsetof(ShQue, msgList) == 44 &&
                  offsetof(ShQue, numMsgs) == 56 && offsetof(ShQue, blockStride) == 60 &&
                  offsetof(ShQue, maxMsgSize) == 64 && offsetof(ShQue, numBlocks) == 68 &&
                  offsetof(ShQue, lockHint) == 72 && offsetof(ShQue, lockWanted) == 76 &&
                  offsetof(ShQue, firstBlock) == 80 && offsetof(ShQue, cntQueued) == 84 &&
                  offsetof(ShQue, cntTaken) == 88 && offsetof(ShQue, cntFull) == 92 &&
                  offsetof(ShQue, cntNoReceiver) == 96 && offsetof(ShQue, cntHighWater) == 100,
              "ShQue field offsets");
static_assert(sizeof(MsgEnvelope_t) == 16, "MsgEnvelope_t layout");
static_assert(sizeof(ShEvt) == ICB_SHM_EVT_HEADER, "ShEvt header layout");
static_assert(offsetof(ShEvt, holderPid) == 12 && offsetof(ShEvt, length) == 16 &&
                  offsetof(ShEvt, envelope) == 20,
              "ShEvt field offsets");

// The open mapping of the bus file.
struct ShMapping {
    void* addr;
    size_t length;
};

// The process's descriptor of the attached bus (one per process, pSegm).
struct ShSegment {
    int mapped;
    ShSeg* base;
    cbi_Mini_Params_t mini;
    char* fileNamePtr;
    char fileName[256];
    ShMapping mapping;
};
extern ShSegment pSegm[1];

// --- Records ---------------------------------------------------------------

// Makes a queue record empty: reserved word -1, no owner, no messages.
void QueInit(ShQue* q);
// Returns the record of slot index (1 .. seg->numSlots), or null.
ShQue* GetQue(ShSeg* seg, int index);
enum { ICB_HDR_OK = 0, ICB_HDR_LAYOUT = 1, ICB_HDR_SIZE = 2, ICB_HDR_SHAPE = 3 };
// The one check of a bus file header against a file of length bytes: is it of
// this layout (magic, version, header and record sizes), and do its records
// fit the file (slots, file size within length) and each other (records right
// after the header, at most numSlots queues)? ICB_HDR_OK, or the first of
// ICB_HDR_LAYOUT, ICB_HDR_SIZE, ICB_HDR_SHAPE that fails. Silent.
int icb_HeaderCheck(const ShSeg* hdr, uint64_t length);
// Returns 0 when the header is of this layout, else -1 with errno ICB_EVERSION
// after "[ICB} Bus version mismatch. Re-create bus.\n".
int CheckVersion(ShSeg* seg);
// Silent check that the mapped header can be trusted for its sizes: this
// layout, the records inside the file and the file inside the mapping, at most
// numSlots queues. 0 or -1. (`ready` is not looked at.)
int icb_SegUsable(const ShSeg* seg);
// 1 when queue slot `handle` of the attached bus passed the check of its record
// at attach (index, sizes, blocks inside the file and apart from the other
// queues'), else 0.
int icb_QueRecordOk(int handle);
// The layout of queue slot `handle` as the attach checked it: offsets of its
// first block and of the end of its blocks, the stride, the block count and
// the largest message.
struct icbQueLayout_t {
    int32_t first;
    int32_t stride;
    int32_t count;
    int32_t end;
    int32_t maxMsg;
};
// 0 and *layout, or -1 with *fault (when given) naming what of the record
// failed the check.
int icb_QueLayoutOf(int handle, icbQueLayout_t* layout, const char** fault);
// For a process that only looks at a bus (status, verify): on != 0 makes the
// next attaches map the bus file read-only, from a read-only descriptor, so
// that nothing the process does can write the file. Sending, receiving and
// taking a queue write it and must not be used then.
void icb_SetMapReadOnly(int on);

// --- Creation records --------------------------------------------------------

// Returns a new zeroed creation record for `slots` queue slots, or null.
lowCreationPrm_t* icb_AllocSprm(int slots);
// Builds the creation record of the configuration file at path; null on failure.
lowCreationPrm_t* icb_LoadSprmAlloc(const char* path);
// Frees a record and everything it owns; null is ignored.
void icb_DeleteSprm(lowCreationPrm_t* record);
int icbSetSprm(lowCreationPrm_t* record);
lowCreationPrm_t* icbGetSprm();
int LowShm_SetName(const char* name);
char* LowShm_GetName();

// --- Creation and attachment -------------------------------------------------

// Returns the bus file size for `count` slots (a multiple of 8192) and stores the
// bytes of the message blocks in *msgBytes. Returns -1 when the layout does not
// fit the 32-bit offsets of the file.
long ComputeRequiredSegmentSize(int userAreaSize, int count, const lowQueSizePrm_t* entries,
                                int* msgBytes);
// Creates the bus (create != 0) or attaches to it. Returns 0 or -1; flags may hold
// ICB_OPEN_PARTIAL. Ends the process when the bus file cannot be made or mapped.
int CentralOpenShm(int create, lowCreationPrm_t* prm, int flags);
// Maps the whole bus file read-write and shared; ends the process on failure.
ShSeg* lowMapShm(const char* path, int unused);
// Lays out a freshly created segment. Returns 0 or -1.
int MasterSegFill(ShSeg* seg, lowCreationPrm_t* prm, int fileSize);
// Checks a mapped segment before an attach trusts it. Returns 0, or -1 with errno
// EAGAIN (still being laid out) or ICB_EVERSION (another layout, or a file
// shorter than its header says).
int UserSegInit(ShSeg* seg);
// Creates a bus of `numQueues` equal unnamed queues (at most 200).
int CreateSimpleShm(const char* path, int numQueues, int msgCount, int maxMsgSize, void* userData,
                    int userAreaSize);
// Removes the bus file and then the semaphore sets of that bus: its global set
// and one per queue that the file's header defines (or, without a readable
// header, that the current creation record or else the run of existing sets
// from the base key gives). Refuses a file recorded with another base key and
// a bus whose queues live processes hold (see icb_DeleteShmFlags), and stops
// when the file cannot be removed. 0, or -1 after naming what failed.
int lowDeleteShm(const char* path);
enum { ICB_DELETE_FORCE = 1 };
// lowDeleteShm with flags. With the bus file, nothing is removed while a live
// process other than this one holds a queue of the bus (each such queue and
// process is named: -1); without it, the sets of the key range are removed
// only when no live process operated last on any of them (each such set and
// process is named, and nothing is removed: -1). ICB_DELETE_FORCE deletes
// all the same.
int icb_DeleteShmFlags(const char* path, int flags);
// 1 when path is readable, else -1.
int ExistShm(const char* path);
// Prints the bus file and the semaphore keys.
void PrintConfigInfoShm(FILE* out);
int DetailedCheckShm(int unused, FILE* out);
int CloseShm();

// --- Queues and events -------------------------------------------------------

// Queues a copy of the message in queue `handle` (at the front when front != 0).
// Never waits for space. Returns 0, or -1 with errno E2BIG (length), ICB_ENORECEIVER
// (nobody holds the queue) or ENOMEM (no free block); errno is left alone for a
// handle outside the slots.
int LowSendEvent(int handle, const void* buffer, int length, int front, const MsgEnvelope_t* env);
// Waits for the next message of queue `handle` and copies at most bufSize bytes
// of it. Returns the length sent (stored in *length too), or -1.
int LowWaitEvent(int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env);
// The same with a time-out in milliseconds (below 0: none). -1 with errno
// EAGAIN when no message came in time, ICB_EEMPTY when a count was granted
// for an empty list, ICB_EVERSION for a damaged queue.
int icb_LowWaitEventTimed(int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env,
                          int timeoutMs);
// Walks both lists of queue `handle` under its lock, each bounded by the
// queue's block count and checked link by link. 0, or -1 with errno
// ICB_EVERSION (a damaged list, reported), EAGAIN (the lock was not free
// within timeoutMs) or the lock's failure.
int icb_QueLengths(int handle, int* waiting, int* freeBlocks, int timeoutMs);
// Waits for the next message and unlinks it; null on a failed wait.
ShEvt* QueWaitEvt(ShQue* q);
// Takes a free block of q; null when there is none.
ShEvt* OccupyMsgBlk(ShSeg* seg, ShQue* q);
// Gives a block back to q's free list.
void FreeMsgBlk(ShSeg* seg, ShEvt* evt, ShQue* q);
// Links a filled block at the tail (AddEvt) or front (PushEvt) and counts it. 0 or -1.
int AddEvt(ShQue* q, ShEvt* evt);
int PushEvt(ShQue* q, ShEvt* evt);
// Takes q for this process without waiting. 0, or -1 when a live process holds it.
// Taking it gives back the blocks lost to dead holders (icb_QueReturnLost) and
// sets numMsgs from the list (icb_QueRecount without the count).
int QueAllocateNB(ShQue* q);
// Under the lock of queue `handle` (waiting at most timeoutMs for it), puts
// back on its free list every block that is on neither list and whose recorded
// holder (ShEvt::holderPid) is a process that no longer runs. Blocks recorded
// by no process (0) and those of live holders are left alone. Returns the
// number returned (0 or more), or -1 with errno: ICB_EVERSION (damaged queue,
// reported), EAGAIN (the lock was not free in time) or the lock's failure.
int icb_QueReturnLost(int handle, int timeoutMs);
// What icb_QueRecount set right.
struct icbRecount_t {
    int counted;     // counts added for messages that waited uncounted
    int numMsgsWas;  // numMsgs before; numMsgsNow after (the list's length)
    int numMsgsNow;
};
// Under the lock of queue `handle` (waiting at most timeoutMs for it), sets
// numMsgs to the length of the message list and, when countToo, raises the
// message count by the messages that wait uncounted: a plain sender ended
// between linking its message and counting it, or a plain receiver ended
// between taking a count and unlinking. Receivers waiting for the lock with a
// count taken explain as many; one that holds a count without waiting yet (an
// adaptive receiver stopped just after its count) cannot be told apart and
// later finds the list empty once (ICB_EEMPTY). 0 and *out, or -1 with errno
// as icb_QueReturnLost's.
int icb_QueRecount(int handle, int timeoutMs, int countToo, icbRecount_t* out);
// Writes the log lines of what a recount set right (nothing when nothing).
void icb_QueNameRecount(const ShQue* q, const icbRecount_t& r);
// 1 when a live process holds q, else 0.
int QueIsAllocated(ShQue* q);
// Messages waiting in queue `handle` as its count tells them: a classic
// queue's message count (SEM_MSG), a fast queue's commit word. -1 when it
// cannot be read.
int icb_QueWaiting(int handle);
// 1 when queue slot `handle` of the attached bus speaks the fast protocol
// (docs/fast-queues.md), else 0.
int icb_QueIsFast(int handle);
// Sets q's message count from its list (0 or 1), under the lock when lock != 0.
int FixSemHasMsgStatus(ShQue* q, int lock);
// Takes q's lock, giving up after timeoutMs (below 0: waits). 0 or -1 (EAGAIN
// on time-out).
int icb_QueLockTimed(ShQue* q, int timeoutMs);

// The running counters of a queue as one look sees them. Each is read
// atomically by itself, without the lock: two of them may be a message apart.
// queued and taken are changed under the queue's lock, the refusals
// atomically (a refused send holds no lock), highWater under the lock.
struct icbQueCounters_t {
    uint32_t queued;
    uint32_t taken;
    uint32_t refusedFull;
    uint32_t refusedNoReceiver;
    uint32_t highWater;
};
// Reads the counters of queue slot `handle`. 0, or -1 for a handle outside the
// slots or a record that failed the attach's check. Works on a read-only
// mapping and makes no system call.
int icb_QueCounters(int handle, icbQueCounters_t* out);

// Called, when set, by a receiver that has taken a message count and not yet
// unlinked the message. For tests that stop a receiver inside that window.
extern void (*g_icbAfterCountHook)(ShQue* q);
// Called, when set, by a sender that has taken a free block and not yet
// queued it. For tests that stop a sender inside that window.
extern void (*g_icbAfterOccupyHook)(ShQue* q);

// Messages up to this length are copied into and out of their block while
// the sender or receiver holds the queue lock, in the same hold as the list
// operations, which saves a lock cycle on each side; longer ones are copied
// outside the lock.
enum { ICB_COPY_UNDER_LOCK = 4096 };
