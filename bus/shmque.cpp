// The bus file: lists, records, creation, attachment, deletion, and the queues
// and events that move messages through it.
#include "shmque.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bus_pub.h"
#include "bus_sem.h"
#include "bus_syshooks.h"
#include "fastque.h"

ShSegment pSegm[1];
void (*g_icbAfterCountHook)(ShQue* q) = nullptr;
void (*g_icbAfterOccupyHook)(ShQue* q) = nullptr;

static char* segBase() {
    return reinterpret_cast<char*>(pSegm->base);
}
static ShLnk* at(const void* base, PTR p) {
    return p.LnkBased(base);
}

// --- Lists -------------------------------------------------------------------

void ShLnk::LnkInit(const void* base) {
    self = PTR(this, base);
    prev = self;
    next = self;
}

void ShLnk::Add(const void* base, ShLnk* item) {
    item->prev = prev;
    item->next = self;
    at(base, prev)->next = item->self;
    prev = item->self;
}

void ShLnk::PushFront(const void* base, ShLnk* item) {
    item->prev = self;
    item->next = next;
    at(base, next)->prev = item->self;
    next = item->self;
}

ShLnk* ShLnk::PopFront(const void* base) {
    if (next == self) return nullptr;
    ShLnk* f = at(base, next);
    next = f->next;
    at(base, next)->prev = self;
    f->prev = f->self;
    f->next = f->self;
    return f;
}

int ShLnk::Length(const void* base, int limit) const {
    int n = 0;
    for (PTR p = next; p != self && n <= limit; ++n)
        p = at(base, p)->next;
    return n;
}

void ShLnk::Delink(const void* base) {
    at(base, prev)->next = next;
    at(base, next)->prev = prev;
    prev = self;
    next = self;
}

// --- Records -----------------------------------------------------------------

void ShEvt::MsgInit() {
    memset(this, 0, ICB_SHM_EVT_HEADER);
    link.LnkInit(pSegm->base);
}

void QueInit(ShQue* q) {
    q->reserved1 = -1;
    q->ownerPid = 0;
    q->msgList.LnkInit(pSegm->base);
    q->numMsgs = 0;
}

ShQue* GetQue(ShSeg* seg, int index) {
    if (seg == nullptr || pSegm->base == nullptr || index < 1 || index > seg->numSlots) {
        return nullptr;
    }
    // The records follow the header at the layout's own offset; a header that
    // names another one (negative, unaligned, anywhere) is of no bus of this
    // layout. A header may also promise more slots than the file holds: never
    // hand out a record that lies beyond the mapping.
    if (pSegm->base->queuesOffset.raw() != ICB_SHM_HEADER_SIZE) return nullptr;
    size_t at = ICB_SHM_HEADER_SIZE + static_cast<size_t>(index - 1) * ICB_SHM_QUEUE_SIZE;
    if (at + ICB_SHM_QUEUE_SIZE > pSegm->mapping.length) return nullptr;
    return reinterpret_cast<ShQue*>(segBase() + at);
}

// Ends the process for a bus file that cannot be used or made: the message
// (when fmt is not null) on standard output, then, when what is not null,
// what and the system's text of errno on standard error, as perror writes
// them. errno is kept for perror whatever printing the message does to it.
// printf-style on purpose; the format attribute checks every call.
// NOLINTNEXTLINE(cert-dcl50-cpp)
[[noreturn]] static void fatal(const char* what, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// NOLINTNEXTLINE(cert-dcl50-cpp)
[[noreturn]] static void fatal(const char* what, const char* fmt, ...) {
    int saved = errno;
    if (fmt != nullptr) {
        char text[768];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        icb_Say(ICB_LOG_ERR, "%s", text);
    }
    fflush(stdout);
    if (what != nullptr) {
        errno = saved;
        icb_SayErrno(what);
    }
    // Attaching and creating run before the process has other threads.
    exit(1);  // NOLINT(concurrency-mt-unsafe)
}

int icb_HeaderCheck(const ShSeg* hdr, uint64_t length) {
    bool layout = strncmp(hdr->magic, ICB_SHM_MAGIC, sizeof(hdr->magic)) == 0 &&
                  (hdr->version == ICB_SHM_VERSION || hdr->version == ICB_SHM_VERSION_FAST) &&
                  hdr->headerSize == ICB_SHM_HEADER_SIZE &&
                  hdr->queueRecordSize == ICB_SHM_QUEUE_SIZE;
    if (!layout) return ICB_HDR_LAYOUT;
    int64_t records =
        ICB_SHM_HEADER_SIZE + static_cast<int64_t>(ICB_SHM_QUEUE_SIZE) * hdr->numSlots;
    if (hdr->numSlots < 0 || hdr->fileSize < records ||
        static_cast<uint64_t>(hdr->fileSize) > length)
        return ICB_HDR_SIZE;
    if (hdr->queuesOffset.raw() != ICB_SHM_HEADER_SIZE || hdr->numQueues < 0 ||
        hdr->numQueues > hdr->numSlots)
        return ICB_HDR_SHAPE;
    return ICB_HDR_OK;
}

int CheckVersion(ShSeg* seg) {
    if (icb_HeaderCheck(seg, pSegm->mapping.length) != ICB_HDR_LAYOUT) return 0;
    errno = ICB_EVERSION;
    icb_Say(ICB_LOG_ERR, "[ICB} Bus version mismatch. Re-create bus.\n");
    return -1;
}

// --- Queue records as checked at attach -----------------------------------------
//
// The layout words of every queue record are fixed at creation. An attach
// checks them against the file once and keeps a copy; every list operation then
// follows a link only when it is the list's head or the start of one of the
// queue's own blocks, so a damaged file can neither send a process outside its
// mapping nor make two queues share a block.

namespace {

struct QueLayout {
    int32_t first;      // offset of the first block
    int32_t stride;     // 36 + maxMsg
    int32_t count;      // number of blocks
    int32_t end;        // first + count * stride
    int32_t maxMsg;     // largest payload
    int ok;             // the record passed the check
    int fast;           // the queue speaks the fast protocol (fastque)
    const char* fault;  // why it did not
};

QueLayout* s_layouts = nullptr;  // slots 1 .. s_numLayouts, built before threads
int s_numLayouts = 0;

// The last time this process found a queue held (SEM_LIVE 0), and the owner
// the record named then; per slot, written by any sending thread.
struct HeldSeen {
    int32_t pid;
    int64_t atNs;
};
HeldSeen* s_heldSeen = nullptr;

// This process's id for the blocks it holds, read once (and again in a forked
// child) so that taking a block costs one store.
int32_t s_pid = 0;

void refreshPid() {
    s_pid = static_cast<int32_t>(getpid());
}

void initPid() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        refreshPid();
        pthread_atfork(nullptr, nullptr, refreshPid);
    });
}

// Why slot i's record cannot be used, or null when it can. prevEnd is the end
// of the blocks of the last usable slot before it.
const char* recordFault(const ShSeg* seg, const ShQue* r, int i, int64_t prevEnd) {
    if (r->index != i) return "slot number";
    if (r->maxMsgSize < 0 || r->maxMsgSize > ICB_MAX_MSG_SIZE || (r->maxMsgSize & 3) != 0)
        return "message size";
    if (r->flags & QUE_FAST) {
        // Only a bus of the fast version has fast queues.
        if (seg->version != ICB_SHM_VERSION_FAST) return "protocol";
        int64_t first = r->firstBlock.raw();
        if (r->numBlocks < 0) return "block count";
        if (r->blockStride != icbFastStride(r->maxMsgSize)) return "block stride";
        if (first < prevEnd || first % ICB_FAST_ALIGN != 0 ||
            first + icbFastRegionSize(r->numBlocks, r->maxMsgSize) > seg->fileSize)
            return "block range";
        return icbFastCheck(r, reinterpret_cast<const char*>(seg) + first);
    }
    if (r->blockStride != ICB_SHM_EVT_HEADER + r->maxMsgSize) return "block stride";
    if (r->numBlocks < 0) return "block count";
    int64_t first = r->firstBlock.raw();
    int64_t end = first + static_cast<int64_t>(r->numBlocks) * r->blockStride;
    if (first < prevEnd || end > seg->fileSize) return "block range";
    return nullptr;
}

void buildLayouts(const ShSeg* seg) {
    initPid();
    free(s_layouts);
    s_layouts = nullptr;
    s_numLayouts = 0;
    free(s_heldSeen);
    s_heldSeen = nullptr;
    if (icb_SegUsable(seg) != 0) return;
    int n = seg->numSlots;
    s_layouts = static_cast<QueLayout*>(calloc(static_cast<size_t>(n) + 1, sizeof(QueLayout)));
    if (s_layouts == nullptr) return;
    free(s_heldSeen);
    s_heldSeen = static_cast<HeldSeen*>(calloc(static_cast<size_t>(n) + 1, sizeof(HeldSeen)));
    s_numLayouts = n;
    int64_t prevEnd = ICB_SHM_HEADER_SIZE + static_cast<int64_t>(ICB_SHM_QUEUE_SIZE) * n;
    for (int i = 1; i <= n; ++i) {
        const ShQue* r = reinterpret_cast<const ShQue*>(
            reinterpret_cast<const char*>(seg) + ICB_SHM_HEADER_SIZE +
            static_cast<ptrdiff_t>(i - 1) * ICB_SHM_QUEUE_SIZE);
        const char* fault = recordFault(seg, r, i, prevEnd);
        s_layouts[i].fault = fault;
        if (fault != nullptr) {
            // Named only for defined queues: the slots above have no users.
            if (i <= seg->numQueues) {
                icb_Say(
                    ICB_LOG_ERR,
                    "[ICB] queue (%.15s) handle %d: damaged queue record (%s); re-create the bus\n",
                    r->name, i, fault);
            }
            continue;
        }
        QueLayout& l = s_layouts[i];
        l.first = r->firstBlock.raw();
        l.stride = r->blockStride;
        l.count = r->numBlocks;
        l.fast = (r->flags & QUE_FAST) ? 1 : 0;
        l.end = static_cast<int32_t>(l.first + (l.fast ? icbFastRegionSize(l.count, r->maxMsgSize)
                                                       : static_cast<int64_t>(l.count) * l.stride));
        l.maxMsg = r->maxMsgSize;
        l.ok = 1;
        prevEnd = l.end;
    }
}

void reportDamage(const ShQue* q, int handle, const char* what) {
    icb_Say(ICB_LOG_ERR, "[ICB] queue (%.15s) handle %d: damaged %s; re-create the bus\n", q->name,
            handle, what);
    fflush(stdout);
}

// The checked layout of q, reached through its handle; null (errno
// ICB_EVERSION, reported) when its record failed the check at attach or has
// been overwritten since.
const QueLayout* layoutOf(const ShQue* q, int handle) {
    if (handle >= 1 && handle <= s_numLayouts && s_layouts[handle].ok && q->index == handle) {
        return &s_layouts[handle];
    }
    reportDamage(q, handle, "queue record");
    errno = ICB_EVERSION;
    return nullptr;
}

// The layout of a classic queue, for the block operations that only classic
// queues have; null (errno EINVAL) for a fast queue.
const QueLayout* classicLayoutOf(const ShQue* q) {
    const QueLayout* l = q ? layoutOf(q, q->index) : nullptr;
    if (l && l->fast) {
        errno = EINVAL;
        return nullptr;
    }
    return l;
}

// numMsgs changed by one; a damaged counter wraps instead of overflowing.
void countBy(ShQue* q, int d) {
    q->numMsgs = static_cast<int32_t>(static_cast<uint32_t>(q->numMsgs) + static_cast<uint32_t>(d));
}

// Counters changed only under the queue's lock: a plain increment, stored
// whole so that an unlocked reader never sees a torn word.
void countLocked(uint32_t* c) {
    __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + 1u, __ATOMIC_RELAXED);
}
// Counters of refused sends, which hold no lock.
void countAtomic(uint32_t* c) {
    __atomic_fetch_add(c, 1u, __ATOMIC_RELAXED);
}
// Under the lock, after numMsgs has grown.
void noteHighWater(ShQue* q) {
    uint32_t n = q->numMsgs > 0 ? static_cast<uint32_t>(q->numMsgs) : 0u;
    if (n > __atomic_load_n(&q->cntHighWater, __ATOMIC_RELAXED)) {
        __atomic_store_n(&q->cntHighWater, n, __ATOMIC_RELAXED);
    }
}

int32_t offsetOf(const void* p) {
    return static_cast<int32_t>(static_cast<const char*>(p) - segBase());
}

bool isBlock(const QueLayout& l, int32_t off) {
    return off >= l.first && off < l.end && (off - l.first) % l.stride == 0;
}

bool isLink(const QueLayout& l, int32_t head, int32_t off) {
    return off == head || isBlock(l, off);
}

// PopFront of the list headed by h, touching only links that check out.
// Returns the element, or null: empty, or *bad when the list is damaged.
ShLnk* popChecked(const QueLayout& l, ShLnk* h, bool* bad) {
    int32_t ho = offsetOf(h);
    int32_t fo = h->next.raw();
    if (fo == ho) {
        *bad = h->prev.raw() != ho;
        return nullptr;
    }
    if (!isBlock(l, fo)) return *bad = true, nullptr;
    ShLnk* f = at(segBase(), PTR(fo));
    int32_t no = f->next.raw();
    if (f->self.raw() != fo || f->prev.raw() != ho || no == fo || !isLink(l, ho, no)) {
        return *bad = true, nullptr;
    }
    ShLnk* n = at(segBase(), PTR(no));
    if (n->prev.raw() != fo) return *bad = true, nullptr;
    h->next = PTR(no);
    n->prev = PTR(ho);
    f->prev = PTR(fo);
    f->next = PTR(fo);
    return f;
}

// Add (front 0) or PushFront (front 1) of block x to the list headed by h.
// False, changing nothing, when the neighbour's links do not check out.
bool insertChecked(const QueLayout& l, ShLnk* h, ShLnk* x, int front) {
    int32_t ho = offsetOf(h), xo = offsetOf(x);
    int32_t no = front ? h->next.raw() : h->prev.raw();
    if (!isLink(l, ho, no)) return false;
    ShLnk* n = at(segBase(), PTR(no));
    if ((front ? n->prev.raw() : n->next.raw()) != ho) return false;
    x->self = PTR(xo);
    if (front) {
        x->prev = PTR(ho);
        x->next = PTR(no);
        n->prev = PTR(xo);
        h->next = PTR(xo);
    } else {
        x->prev = PTR(no);
        x->next = PTR(ho);
        n->next = PTR(xo);
        h->prev = PTR(xo);
    }
    return true;
}

// Length of the list headed by h, at most the queue's block count; -1 when a
// link does not check out or the walk would go beyond the count.
int lengthChecked(const QueLayout& l, const ShLnk* h) {
    int32_t ho = offsetOf(h), prev = ho;
    int n = 0;
    for (int32_t p = h->next.raw(); p != ho; ++n) {
        if (n >= l.count || !isBlock(l, p)) return -1;
        const ShLnk* e = at(segBase(), PTR(p));
        if (e->self.raw() != p || e->prev.raw() != prev) return -1;
        prev = p;
        p = e->next.raw();
    }
    return h->prev.raw() == prev ? n : -1;
}

timespec deadlineIn(int timeoutMs) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    int64_t ns = t.tv_nsec + static_cast<int64_t>(timeoutMs % 1000) * 1000000;
    t.tv_sec += timeoutMs / 1000 + ns / 1000000000;
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

}  // namespace

int icb_QueRecordOk(int handle) {
    return handle >= 1 && handle <= s_numLayouts && s_layouts[handle].ok ? 1 : 0;
}

int icb_QueLayoutOf(int handle, icbQueLayout_t* layout, const char** fault) {
    if (fault) *fault = nullptr;
    if (handle < 1 || handle > s_numLayouts) {
        if (fault) *fault = "slot beyond the checked header";
        return -1;
    }
    const QueLayout& l = s_layouts[handle];
    if (!l.ok) {
        if (fault) *fault = l.fault ? l.fault : "record";
        return -1;
    }
    if (layout) *layout = icbQueLayout_t{l.first, l.stride, l.count, l.end, l.maxMsg};
    return 0;
}

static int s_mapReadOnly = 0;

void icb_SetMapReadOnly(int on) {
    s_mapReadOnly = on ? 1 : 0;
}

// --- Creation and attachment -------------------------------------------------

long ComputeRequiredSegmentSize(int userAreaSize, int count, const lowQueSizePrm_t* entries,
                                int* msgBytes) {
    // Everything is summed in 64 bits: the file's offsets are 32-bit signed, and
    // a layout beyond them is refused instead of wrapping.
    int64_t bytes = 0;
    bool bad = count < 0 || userAreaSize < 0;
    for (int i = 0; i < count && !bad; ++i) {
        const lowQueSizePrm_t& e = entries[i];
        if (e.msgCount == 0 || e.maxMsgSize == 0) continue;
        if (e.msgCount < 0 || e.maxMsgSize < 0) bad = true;
        int64_t maxMsg = (static_cast<int64_t>(e.maxMsgSize) + 3) & ~3LL;
        if (e.flags & QUE_FAST) {
            // A fast queue's region is aligned to 64 bytes: room for the gap.
            bytes += ICB_FAST_ALIGN + icbFastRegionSize(e.msgCount, maxMsg);
        } else {
            bytes += static_cast<int64_t>(e.msgCount) * (ICB_SHM_EVT_HEADER + maxMsg);
        }
        if (bytes > INT32_MAX) bad = true;
    }
    int64_t fixed =
        ((static_cast<int64_t>(ICB_SHM_QUEUE_SIZE) * (count > 0 ? count : 0) + 3) & ~3LL) +
        ((static_cast<int64_t>(userAreaSize) + 3) & ~3LL) + ICB_SHM_QUEUE_SIZE;
    int64_t size =
        (fixed + bytes + ICB_SHM_FILE_ALIGN - 1) / ICB_SHM_FILE_ALIGN * ICB_SHM_FILE_ALIGN;
    if (bad || size > INT32_MAX) {
        if (msgBytes) *msgBytes = 0;
        return -1;
    }
    if (msgBytes) *msgBytes = static_cast<int>(bytes);
    return static_cast<long>(size);
}

ShSeg* lowMapShm(const char* path, int) {
    snprintf(pSegm->fileName, sizeof(pSegm->fileName), "%s", path);
    pSegm->fileNamePtr = pSegm->fileName;
    if (pSegm->mapped) {
        munmap(pSegm->mapping.addr, pSegm->mapping.length);
        pSegm->mapped = 0;
        pSegm->base = nullptr;
    }
    // A link or a file that any local user may write would let another user
    // steer or crash every process of the bus: only a regular file of the
    // bus's users is mapped.
    int fd = open(path, (s_mapReadOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno == ELOOP) {
        fatal(nullptr, "[ICB] bus file (%s) is a symbolic link, not a regular file; refusing it\n",
              path);
    }
    if (fd >= 0 && fstat(fd, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            fatal(nullptr, "[ICB] bus file (%s) is not a regular file; refusing it\n", path);
        }
        if (st.st_mode & S_IWOTH) {
            fatal(
                nullptr,
                "[ICB] bus file (%s) may be written by every local user (mode %04o); refusing it\n",
                path, static_cast<unsigned>(st.st_mode & 07777));
        }
    }
    void* addr = MAP_FAILED;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
        addr = mmap(nullptr, static_cast<size_t>(st.st_size),
                    s_mapReadOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    } else if (fd >= 0) {
        errno = EINVAL;
    }
    int saved = errno;
    if (fd >= 0) close(fd);
    if (addr == MAP_FAILED) {
        errno = saved;
        fatal("mmap.open error", "open=%d; file=(%s)\n", -1, path);
    }
    pSegm->mapping.addr = addr;
    pSegm->mapping.length = static_cast<size_t>(st.st_size);
    icbSemSetHints(s_mapReadOnly ? 0 : 1);
    pSegm->base = static_cast<ShSeg*>(addr);
    pSegm->mapped = 1;
    return pSegm->base;
}

// The offset just past the blocks that fillQueues would lay out from
// blocksStart, computed before anything is written.
static int64_t blocksEndOf(const lowCreationPrm_t* prm, int64_t blocksStart) {
    int64_t b = blocksStart;
    for (int i = 0; i < prm->maxQueues; ++i) {
        const lowQueSizePrm_t& e = prm->queues[i];
        int64_t maxMsg = (static_cast<int64_t>(e.maxMsgSize) + 3) & ~3LL;
        if (e.flags & QUE_FAST) {
            b = (b + ICB_FAST_ALIGN - 1) / ICB_FAST_ALIGN * ICB_FAST_ALIGN;
            b += icbFastRegionSize(e.msgCount > 0 ? e.msgCount : 0, maxMsg);
            continue;
        }
        if (e.msgCount <= 0) continue;
        b += static_cast<int64_t>(e.msgCount) * (ICB_SHM_EVT_HEADER + maxMsg);
    }
    return b;
}

// Lays out the records and blocks of every slot. -1 when a fast queue's
// mutexes cannot be made.
static int fillQueues(ShSeg* seg, lowCreationPrm_t* prm, char* blocks) {
    char* b = blocks;
    int result = 0;
    for (int i = 0; i < prm->maxQueues; ++i) {
        ShQue* r = reinterpret_cast<ShQue*>(segBase() + ICB_SHM_HEADER_SIZE +
                                            static_cast<ptrdiff_t>(ICB_SHM_QUEUE_SIZE) * i);
        const lowQueSizePrm_t& e = prm->queues[i];
        QueInit(r);
        r->maxMsgSize = icb_align4(e.maxMsgSize);
        r->blockStride = ICB_SHM_EVT_HEADER + r->maxMsgSize;
        r->numBlocks = e.msgCount;
        memcpy(r->name, e.name, 15);
        r->name[15] = '\0';
        r->index = i + 1;
        r->flags = e.flags & ~static_cast<uint32_t>(QUE_SEMS_OK);
        r->freeList.LnkInit(seg);
        if (e.flags & QUE_FAST) {
            int64_t off = (static_cast<int64_t>(PTR(b, seg).raw()) + ICB_FAST_ALIGN - 1) /
                          ICB_FAST_ALIGN * ICB_FAST_ALIGN;
            b = reinterpret_cast<char*>(seg) + off;
            r->firstBlock = PTR(b, seg);
            r->numBlocks = e.msgCount > 0 ? e.msgCount : 0;
            r->blockStride = static_cast<int32_t>(icbFastStride(r->maxMsgSize));
            if (icbFastInit(r, b) != 0) {
                icb_Say(ICB_LOG_ERR, "[ICB] queue (%.15s): its robust mutexes cannot be made\n",
                        r->name);
                result = -1;
            }
            b += icbFastRegionSize(r->numBlocks, r->maxMsgSize);
            continue;
        }
        r->firstBlock = PTR(b, seg);
        for (int n = 0; n < e.msgCount; ++n) {
            ShEvt* evt = reinterpret_cast<ShEvt*>(b);
            evt->MsgInit();
            r->freeList.Add(seg, &evt->link);
            b += r->blockStride;
        }
    }
    return result;
}

int MasterSegFill(ShSeg* seg, lowCreationPrm_t* prm, int fileSize) {
    seg->ready = 0;
    int msgBytes = 0;
    bool representable =
        ComputeRequiredSegmentSize(prm->userAreaSize, prm->maxQueues, prm->queues, &msgBytes) >= 0;
    seg->queuesOffset = PTR(ICB_SHM_HEADER_SIZE);
    int64_t blocksStart =
        ICB_SHM_HEADER_SIZE + static_cast<int64_t>(ICB_SHM_QUEUE_SIZE) * prm->maxQueues;
    int64_t blocksEnd = blocksStart + msgBytes;
    if (!representable || blocksEnd + prm->userAreaSize > fileSize) {
        icb_Say(ICB_LOG_ERR, "[ICB] shmem size too low (a)\n");
        return -1;
    }
    // Blocks of a queue with a zero message size are not in msgBytes; whatever
    // does not fit is refused before a single block is written.
    int64_t end = blocksEndOf(prm, blocksStart);
    if (end > fileSize || end > blocksEnd) {
        icb_Say(ICB_LOG_ERR, "[ICB] shmem size too low (b)\n");
        return -1;
    }
    memcpy(seg->magic, ICB_SHM_MAGIC, sizeof(ICB_SHM_MAGIC));
    seg->headerSize = ICB_SHM_HEADER_SIZE;
    seg->fileSize = fileSize;
    seg->userAreaSize = prm->userAreaSize;
    seg->semKey = g_BUS_SEM_KEY;
    // Any fast queue gives the bus a version of its own, which programs of
    // the classic layout alone refuse; a classic bus stays as it always was.
    seg->version = ICB_SHM_VERSION;
    for (int i = 0; i < prm->maxQueues; ++i)
        if (prm->queues[i].flags & QUE_FAST) seg->version = ICB_SHM_VERSION_FAST;
    seg->numSlots = prm->maxQueues;
    seg->numQueues = prm->numQueues;
    seg->queueRecordSize = ICB_SHM_QUEUE_SIZE;
    if (ApSemCreate(SEM_GLOBAL, pSegm, 0, 1) != 0) {
        icb_SayErrno("[ICB] Semaphore creation error");
        return -1;
    }
    int result = fillQueues(seg, prm, segBase() + blocksStart);
    if (ApSemLock(SEM_GLOBAL, pSegm, nullptr) != 0) return -1;
    for (int q = 1; q <= prm->numQueues; ++q) {
        if (ApSemIsOpen(SEM_QUEUE, q) && ApSemIsOpen(SEM_MSG, q) && ApSemIsOpen(SEM_LIVE, q)) {
            GetQue(seg, q)->flags |= QUE_SEMS_OK;
        } else {
            icb_Say(ICB_LOG_ERR, "[ICB] semaphores of queue (%d) are not open\n", q);
            result = -1;
        }
    }
    ApSemUnlock(SEM_GLOBAL, pSegm, nullptr);
    // Attachers on other CPUs must see the whole layout once they see ready.
    __atomic_store_n(&seg->ready, 1, __ATOMIC_RELEASE);
    return result;
}

int icb_SegUsable(const ShSeg* seg) {
    if (seg == nullptr || !pSegm->mapped || pSegm->mapping.length < ICB_SHM_HEADER_SIZE) return -1;
    return icb_HeaderCheck(seg, pSegm->mapping.length) == ICB_HDR_OK ? 0 : -1;
}

int UserSegInit(ShSeg* seg) {
    if (__atomic_load_n(&seg->ready, __ATOMIC_ACQUIRE) == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (CheckVersion(seg) != 0) {
        errno = ICB_EVERSION;
        return -1;
    }
    // A file cut short would fault on its missing pages; refuse it here.
    if (icb_HeaderCheck(seg, pSegm->mapping.length) == ICB_HDR_SIZE) {
        icb_Say(ICB_LOG_ERR,
                "[ICB] Bus file shorter than its header says (%ld < %d). Re-create bus.\n",
                static_cast<long>(pSegm->mapping.length), seg->fileSize);
        errno = ICB_EVERSION;
        return -1;
    }
    if (icb_SegUsable(seg) != 0) {
        icb_Say(ICB_LOG_ERR,
                "[ICB] Bus header gives %d queues in %d slots at offset %d. Re-create bus.\n",
                seg->numQueues, seg->numSlots, seg->queuesOffset.raw());
        errno = ICB_EVERSION;
        return -1;
    }
    return 0;
}

// Reads the header of an existing file at path without following a link and
// without mapping it. True when it holds a ready bus of this layout.
static bool readReadyHeader(const char* path, ShSeg* hdr) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= ICB_SHM_HEADER_SIZE &&
              pread(fd, hdr, sizeof(*hdr), 0) == static_cast<ssize_t>(sizeof(*hdr));
    close(fd);
    return ok && icb_HeaderCheck(hdr, static_cast<uint64_t>(st.st_size)) != ICB_HDR_LAYOUT &&
           hdr->ready == 1;
}

// The first key of the sets of the bus recorded in hdr that exists, or 0.
static int liveSetOf(const ShSeg& hdr) {
    if (hdr.semKey == 0) return 0;
    int n = hdr.numQueues < 0 ? 0 : hdr.numQueues > 32767 ? 32767 : hdr.numQueues;
    int saved = g_BUS_SEM_KEY;
    g_BUS_SEM_KEY = hdr.semKey;
    int64_t last = static_cast<int64_t>(hdr.semKey) + n;
    int key = last <= INT32_MAX ? icbAnySemExists(n) : 0;
    g_BUS_SEM_KEY = saved;
    return key;
}

// Everything that would make creating this bus fail or harm another bus is
// refused here, before the file or a set is touched.
static bool mayCreate(const lowCreationPrm_t* prm, long* size) {
    for (int i = 0; i < prm->maxQueues; ++i) {
        const lowQueSizePrm_t& e = prm->queues[i];
        if (e.msgCount > ICB_MAX_BLOCKS || e.msgCount < 0) {
            icb_Say(
                ICB_LOG_ERR,
                "[ICB] queue (%.15s) of %d blocks refused: a queue holds 0 to %d blocks, the largest count of a semaphore\n",
                e.name, e.msgCount, ICB_MAX_BLOCKS);
            return false;
        }
        if (e.maxMsgSize < 0 || e.maxMsgSize > ICB_MAX_MSG_SIZE) {
            icb_Say(ICB_LOG_ERR,
                    "[ICB] queue (%.15s) of message size %d refused: at most %d bytes\n", e.name,
                    e.maxMsgSize, ICB_MAX_MSG_SIZE);
            return false;
        }
    }
    for (int i = 0; i < prm->maxQueues; ++i) {
        const char* why = (prm->queues[i].flags & QUE_FAST) ? icbFastUnsupported() : nullptr;
        if (why != nullptr) {
            icb_Say(ICB_LOG_ERR,
                    "[ICB] queue (%.15s) refused as a fast queue: %s; make it classic\n",
                    prm->queues[i].name, why);
            return false;
        }
    }
    int msgBytes = 0;
    *size = ComputeRequiredSegmentSize(prm->userAreaSize, prm->maxQueues, prm->queues, &msgBytes);
    if (*size < 0) {
        icb_Say(
            ICB_LOG_ERR,
            "[ICB] bus layout cannot be represented: sizes or offsets beyond 2147483647 bytes\n");
        return false;
    }
    if (prm->maxQueues < 0 || !icbSemKeyRangeOk(prm->maxQueues)) {
        icb_Say(
            ICB_LOG_ERR,
            "[ICB] semaphore keys 0x%08X + 0 .. %d pass through 0 or beyond 0x7FFFFFFF; choose another sem_key\n",
            static_cast<unsigned>(g_BUS_SEM_KEY), prm->maxQueues);
        return false;
    }
    // Every key of this bus's slots must be free: sets of another bus there
    // would be taken for this bus's, and removed with it.
    int key = icbAnySemExists(prm->maxQueues);
    if (key != 0) {
        icb_Say(
            ICB_LOG_ERR,
            "[ICB] bus exists: semaphore key 0x%08X of this bus (0x%08X .. 0x%08X) is in use; delete the bus first or choose another sem_key\n",
            static_cast<unsigned>(key), static_cast<unsigned>(icbSemKey(0)),
            static_cast<unsigned>(icbSemKey(prm->maxQueues)));
        return false;
    }
    // A bus file of a live bus under another key would be emptied under its users.
    ShSeg hdr;
    if (readReadyHeader(prm->shmemFile, &hdr)) {
        int live = liveSetOf(hdr);
        if (live != 0) {
            icb_Say(
                ICB_LOG_ERR,
                "[ICB] %s holds a ready bus whose semaphore sets exist (set 0x%08X of keys 0x%08X .. 0x%08X); delete that bus first\n",
                prm->shmemFile, static_cast<unsigned>(live), static_cast<unsigned>(hdr.semKey),
                static_cast<unsigned>(static_cast<uint32_t>(hdr.semKey) + hdr.numQueues));
            return false;
        }
    }
    return true;
}

static int createBus(lowCreationPrm_t* prm) {
    if (prm->numQueues == 0) icb_Say(ICB_LOG_WARNING, "[icb] nQues==0 error\n");
    long size = 0;
    if (!mayCreate(prm, &size)) return -1;
    icb_Say(ICB_LOG_INFO, "Creating file <%s> of size <%d>\n", prm->shmemFile,
            static_cast<int>(size));
    // Whatever is at the path (a stale bus, a planted file, a link) is removed
    // and the file is made anew, exclusively and without following a link:
    // this user owns it and it has this mode, whoever made the path before.
    if (unlink(prm->shmemFile) != 0 && errno != ENOENT) fatal(prm->shmemFile, nullptr);
    int fd = open(prm->shmemFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0 || fchmod(fd, 0660) != 0) fatal(prm->shmemFile, nullptr);
    if (ftruncate(fd, size) != 0) fatal("Error extending file", nullptr);
    close(fd);
    ShSeg* seg = lowMapShm(prm->shmemFile, 0);
    if (icbInitSemNames(prm->maxQueues, pSegm) != 0) return -1;
    if (icbAllSemCreate(prm->maxQueues, prm->numQueues, pSegm) != 0) {
        icb_Say(ICB_LOG_ERR, "[ICB] semaphores creation error\n");
        return -1;
    }
    if (MasterSegFill(seg, prm, static_cast<int>(size)) == -1) {
        icb_Say(ICB_LOG_ERR, "Cannot initialize shared memory segment (master), errno = %d\n",
                errno);
        return -1;
    }
    buildLayouts(seg);
    return 0;
}

static int attachBus(lowCreationPrm_t* prm, int flags) {
    ShSeg* seg = lowMapShm(prm->shmemFile, 0);
    int failed = 0;
    // What the file defines is taken from the file: a configuration that lists
    // fewer queues or slots than the bus still reaches every queue of it.
    int slots = prm->maxQueues, queues = prm->numQueues;
    if (icb_SegUsable(seg) == 0 && __atomic_load_n(&seg->ready, __ATOMIC_ACQUIRE) == 1) {
        slots = seg->numSlots;
        queues = seg->numQueues;
        if (seg->semKey != 0 && seg->semKey != g_BUS_SEM_KEY) {
            icb_Say(
                ICB_LOG_ERR,
                "[ICB] bus file %s was created with semaphore key 0x%08X, the configuration gives 0x%08X; refusing a configuration of another bus\n",
                prm->shmemFile, static_cast<unsigned>(seg->semKey),
                static_cast<unsigned>(g_BUS_SEM_KEY));
            if (!(flags & ICB_OPEN_PARTIAL)) return -1;
            failed = 1;
        }
    }
    if (icbInitSemNames(slots, pSegm) != 0) return -1;
    if (icbAllSemOpen(pSegm, queues) != 0) {
        icb_Say(ICB_LOG_ERR, "[ICB] semaphores opening error. Does bus exists ?\n");
        failed = 1;
    }
    if (UserSegInit(seg) != 0) {
        icb_Say(ICB_LOG_ERR, "Cannot initialize shared memory segment (slave), errno = %d\n",
                errno);
        failed = 1;
    }
    buildLayouts(seg);
    if (flags & ICB_OPEN_PARTIAL) return 0;
    return failed ? -1 : 0;
}

int CentralOpenShm(int create, lowCreationPrm_t* prm, int flags) {
    return create ? createBus(prm) : attachBus(prm, flags);
}

int CreateSimpleShm(const char* path, int numQueues, int msgCount, int maxMsgSize, void* userData,
                    int userAreaSize) {
    static lowCreationPrm_t prm;
    static char pathCopy[256];
    lowQueSizePrm_t table[ICB_SIMPLE_MAX_QUEUES];
    if (numQueues < 0 || numQueues > ICB_SIMPLE_MAX_QUEUES) {
        icb_Say(ICB_LOG_ERR, "[ICB] CreateSimpleShm: %d queues asked for, at most %d\n", numQueues,
                ICB_SIMPLE_MAX_QUEUES);
        return -1;
    }
    snprintf(pathCopy, sizeof(pathCopy), "%s", path);
    prm.shmemFile = pathCopy;
    prm.maxQueues = numQueues;
    prm.numQueues = numQueues;
    prm.queues = table;
    prm.queNames = nullptr;
    prm.userData = userData;
    prm.userAreaSize = userAreaSize;
    for (int i = 0; i < numQueues; ++i) {
        table[i].msgCount = msgCount;
        table[i].maxMsgSize = maxMsgSize;
    }
    int r = CentralOpenShm(1, &prm, 0);
    prm.queues = nullptr;  // the table lives on this stack frame only
    return r;
}

// --- Deletion ----------------------------------------------------------------

// Removes the global set and the sets of queues 1 .. n (n < 0: the sets that
// exist from key + 1 on, up to g_BUS_MAXQUES, stopping at the first gap),
// saying which. 0, or -1 when a set could not be removed or was of another kind.
static int removeSets(int n) {
    int upto = n < 0 ? g_BUS_MAXQUES : n;
    icb_Say(ICB_LOG_INFO, "Removing %d semaphores..\n", upto + 1);
    int result = 0, removed = 0, firstRemoved = 0, lastRemoved = 0;
    for (int i = 0; i <= upto; ++i) {
        int key = icbSemKey(i);
        int r = icbSemRemoveSet(key, i == 0 ? 1 : 3);
        if (r == 0) {
            if (removed++ == 0) firstRemoved = key;
            lastRemoved = key;
        } else if (r == 1) {
            if (n < 0 && i > 0) break;
            icb_Say(ICB_LOG_INFO, "  semaphore set 0x%08X does not exist\n",
                    static_cast<unsigned>(key));
        } else if (r == 2) {
            icb_Say(ICB_LOG_WARNING,
                    "  semaphore set 0x%08X is not a set of this bus; left alone\n",
                    static_cast<unsigned>(key));
            result = -1;
        } else {
            fflush(stdout);
            char why[128];
            fprintf(stderr, "%sSemaphore set removal error (0x%08X): %s\n",
                    icb_JournalPrefix(STDERR_FILENO, ICB_LOG_ERR), static_cast<unsigned>(key),
                    strerror_r(errno, why, sizeof why));
            result = -1;
        }
    }
    if (removed > 0) {
        icb_Say(ICB_LOG_INFO, "  removed %d semaphore sets, keys 0x%08X .. 0x%08X\n", removed,
                static_cast<unsigned>(firstRemoved), static_cast<unsigned>(lastRemoved));
    }
    return result;
}

// Whether process pid runs; EPERM: it runs under another user.
static bool pidRuns(int32_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Without a bus file nothing says whose the sets of the key range are; a set
// that a live process operated on last belongs to a running bus. Names every
// such set and its processes; true when there is one.
static bool rangeInUse(int n) {
    int upto = n < 0 ? g_BUS_MAXQUES : n;
    bool used = false;
    for (int i = 0; i <= upto; ++i) {
        int key = icbSemKey(i);
        int pids[3];
        int k = icbSemSetLastPids(key, pids, 3);
        if (k < 0 && n < 0 && i > 0) break;
        for (int j = 0; j < k; ++j) {
            if (pids[j] == getpid() || !pidRuns(pids[j])) continue;
            bool named = false;
            for (int m = 0; m < j; ++m)
                named = named || pids[m] == pids[j];
            if (named) continue;
            icb_Say(ICB_LOG_ERR, "  semaphore set 0x%08X is in use by process %d\n",
                    static_cast<unsigned>(key), pids[j]);
            used = true;
        }
    }
    return used;
}

// Tells the receivers of every fast queue of the bus file at path that the
// bus is going: their waits fail (EIDRM), as waits on a classic queue's
// removed semaphores do.
static void closeFastQueues(const char* path) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= ICB_SHM_HEADER_SIZE) {
        void* addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                          MAP_SHARED, fd, 0);
        if (addr != MAP_FAILED) {
            icbFastCloseAll(static_cast<ShSeg*>(addr), static_cast<size_t>(st.st_size));
            munmap(addr, static_cast<size_t>(st.st_size));
        }
    }
    close(fd);
}

// The bus file names its queues: a queue that a live process holds belongs to
// a running bus. Names every such queue and its process; true when there is
// one. The keys are those of the base key in force, which the caller checked
// against the file's.
static bool queuesHeld(const char* path, const ShSeg& hdr) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    for (int i = 1; i <= hdr.numQueues; ++i) {
        ShQue q;
        off_t at = ICB_SHM_HEADER_SIZE + static_cast<off_t>(i - 1) * ICB_SHM_QUEUE_SIZE;
        if (pread(fd, &q, sizeof q, at) != static_cast<ssize_t>(sizeof q)) break;
        int lastPid = 0;
        if (icbSemLiveOfKey(icbSemKey(i), &lastPid) != 0) continue;
        // The semaphore is given back by the system when its holder ends, so
        // 0 means a holder; the recorded owner is that holder unless a hand
        // set the value, and the semaphore knows the process that took it.
        int pid = q.ownerPid > 0 && pidRuns(q.ownerPid) ? q.ownerPid
                  : lastPid > 0 && pidRuns(lastPid)     ? lastPid
                                                        : 0;
        if (pid == 0 || pid == getpid()) continue;
        icb_Say(ICB_LOG_ERR, "  queue %.15s (handle %d) is held by process %d\n", q.name, i, pid);
        held = true;
    }
    close(fd);
    return held;
}

int lowDeleteShm(const char* path) {
    return icb_DeleteShmFlags(path, 0);
}

int icb_DeleteShmFlags(const char* path, int flags) {
    // The file says how many queues its bus has and, when this library made
    // it, under which key: a file of another bus is not this bus's to delete.
    int n = -1;
    ShSeg hdr;
    bool ready = readReadyHeader(path, &hdr);
    if (ready) {
        if (hdr.semKey != 0 && hdr.semKey != g_BUS_SEM_KEY) {
            icb_Say(
                ICB_LOG_ERR,
                "[ICB] bus file %s belongs to the bus of semaphore key 0x%08X, not 0x%08X; nothing deleted\n",
                path, static_cast<unsigned>(hdr.semKey), static_cast<unsigned>(g_BUS_SEM_KEY));
            return -1;
        }
        if (hdr.numQueues >= 0 && hdr.numQueues <= hdr.numSlots) n = hdr.numQueues;
        if (!(flags & ICB_DELETE_FORCE) && n >= 0 && icbSemKeyRangeOk(n) && queuesHeld(path, hdr)) {
            icb_Say(
                ICB_LOG_ERR,
                "[ICB] live processes hold queues of the bus %s: it is in use; nothing deleted (force the deletion to delete it all the same)\n",
                path);
            return -1;
        }
    }
    lowCreationPrm_t* prm = icbGetSprm();
    if (n < 0 && prm != nullptr && prm->shmemFile != nullptr && strcmp(prm->shmemFile, path) == 0) {
        n = prm->numQueues;
    }
    if (ready && hdr.version == ICB_SHM_VERSION_FAST) closeFastQueues(path);
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (unlink(path) != 0) {
            int e = errno;
            fflush(stdout);
            errno = e;
            icb_SayErrno("File deletion error");
            icb_Say(ICB_LOG_ERR, "[ICB] bus file %s not removed; its semaphore sets are kept\n",
                    path);
            return -1;
        }
    } else {
        icb_Say(ICB_LOG_INFO, "File does not exist\n");
        if (!(flags & ICB_DELETE_FORCE) && icbSemKeyRangeOk(n < 0 ? g_BUS_MAXQUES : n) &&
            rangeInUse(n)) {
            icb_Say(
                ICB_LOG_ERR,
                "[ICB] the bus file is missing but live processes use semaphore sets of keys from 0x%08X: they belong to a running bus; no set removed (force the deletion to remove them)\n",
                static_cast<unsigned>(g_BUS_SEM_KEY));
            return -1;
        }
    }
    if (!icbSemKeyRangeOk(n < 0 ? g_BUS_MAXQUES : n)) {
        icb_Say(
            ICB_LOG_ERR,
            "[ICB] semaphore keys from 0x%08X pass through 0 or beyond 0x7FFFFFFF; no set removed\n",
            static_cast<unsigned>(g_BUS_SEM_KEY));
        return -1;
    }
    return removeSets(n);
}

int ExistShm(const char* path) {
    return access(path, R_OK) == 0 ? 1 : -1;
}

void PrintConfigInfoShm(FILE* out) {
    fprintf(out, "shmem_file=(%s)\n", pSegm->fileNamePtr ? pSegm->fileNamePtr : "");
    fprintf(out, "ncli=%d # max. num. of clients\n", g_BUS_MAXQUES);
    fprintf(out, "sem1_key=0x%08X\n", static_cast<unsigned>(g_BUS_SEM_KEY));
    fprintf(out, "sem2_array_keys = 0x%08X .. 0x%08X [%d]\n", static_cast<unsigned>(icbSemKey(1)),
            static_cast<unsigned>(icbSemKey(g_BUS_MAXQUES)), g_BUS_MAXQUES);
}

int DetailedCheckShm(int, FILE*) {
    return -1;
}

int CloseShm() {
    return 0;
}

// --- Queues and events -------------------------------------------------------

// Takes a block off q's free list; null with errno ENOMEM (none) or
// ICB_EVERSION (damaged list, reported). forSend counts a list found empty
// as a refused send.
static ShEvt* occupy(ShQue* q, int handle, const QueLayout& l, bool forSend = false) {
    if (ApSemLock(SEM_QUEUE, pSegm, q) != 0) {
        errno = ENOMEM;
        return nullptr;
    }
    bool bad = false;
    ShLnk* b = popChecked(l, &q->freeList, &bad);
    if (b) reinterpret_cast<ShEvt*>(b)->holderPid = s_pid;
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    if (bad) {
        reportDamage(q, handle, "free list");
        errno = ICB_EVERSION;
    } else if (b == nullptr) {
        if (forSend) countAtomic(&q->cntFull);
        errno = ENOMEM;
    }
    return reinterpret_cast<ShEvt*>(b);
}

static void giveBack(ShQue* q, int handle, const QueLayout& l, ShEvt* evt) {
    if (ApSemLock(SEM_QUEUE, pSegm, q) != 0) return;
    bool ok = insertChecked(l, &q->freeList, &evt->link, 0);
    if (ok) evt->holderPid = 0;
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    if (!ok) reportDamage(q, handle, "free list");
}

ShEvt* OccupyMsgBlk(ShSeg*, ShQue* q) {
    const QueLayout* l = classicLayoutOf(q);
    return l ? occupy(q, q->index, *l) : nullptr;
}

void FreeMsgBlk(ShSeg*, ShEvt* evt, ShQue* q) {
    const QueLayout* l = classicLayoutOf(q);
    if (l) giveBack(q, q->index, *l, evt);
}

// With q's lock taken for queuing (icbSemTakeToQueue*): links the filled
// block evt, which this process holds, and counts it, giving the lock back in
// the same operation. -1 with errno ENOMEM (the count could not be raised:
// the block is unlinked again) or ICB_EVERSION (damaged list, reported); the
// lock is given back either way. On failure the block goes back to the free
// list when toFree, else it stays with the caller, held by this process.
// Inlined: it is the send's hot path, as it was before it was shared.
[[gnu::always_inline]] static inline int linkAndCount(ShQue* q, int handle, const QueLayout& l,
                                                      ShEvt* evt, int front, int mode,
                                                      bool toFree) {
    if (!insertChecked(l, &q->msgList, &evt->link, front)) {
        if (toFree && insertChecked(l, &q->freeList, &evt->link, 1)) evt->holderPid = 0;
        icbSemAbandonQueuing(q, mode);
        reportDamage(q, handle, "message list");
        errno = ICB_EVERSION;
        return -1;
    }
    countBy(q, 1);
    evt->holderPid = 0;
    uint32_t highWater = __atomic_load_n(&q->cntHighWater, __ATOMIC_RELAXED);
    countLocked(&q->cntQueued);
    noteHighWater(q);
    // Gives the lock back and counts the message in one operation.
    if (icbSemGiveQueued(q, mode) == 0) return 0;
    // The failed operation changed nothing: the lock is still held, and a
    // message that is not counted must not stay on the list.
    int e = errno;
    evt->link.Delink(segBase());
    countBy(q, -1);
    __atomic_store_n(&q->cntQueued, __atomic_load_n(&q->cntQueued, __ATOMIC_RELAXED) - 1u,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&q->cntHighWater, highWater, __ATOMIC_RELAXED);
    if (!toFree || !insertChecked(l, &q->freeList, &evt->link, 1)) evt->holderPid = s_pid;
    icbSemAbandonQueuing(q, mode);
    icb_Say(
        ICB_LOG_ERR,
        "[ICB] queue (%.15s) handle %d: message count not raised, errno = %d; message refused\n",
        q->name, handle, e);
    errno = ENOMEM;
    return -1;
}

// Writes the message into the block this process holds.
static void fillEvt(ShEvt* evt, const void* buffer, int length, const MsgEnvelope_t* env) {
    evt->length = length;
    if (length > 0) memcpy(evt->payload_addr(), buffer, static_cast<size_t>(length));
    if (env) {
        evt->envelope = *env;
    } else {
        memset(&evt->envelope, 0, sizeof(evt->envelope));
    }
}

// Links a filled block and counts it. -1 with errno ENOMEM (the lock could not
// be taken, or the count could not be raised: the block is then unlinked and
// the lock given back) or ICB_EVERSION (damaged list, reported).
static int queueEvt(ShQue* q, int handle, const QueLayout& l, ShEvt* evt, int front) {
    int mode = icbSemWaitMode();
    if (icbSemTakeToQueue(q, mode) != 0) {
        errno = ENOMEM;
        return -1;
    }
    return linkAndCount(q, handle, l, evt, front, mode, false);
}

int AddEvt(ShQue* q, ShEvt* evt) {
    const QueLayout* l = classicLayoutOf(q);
    return l ? queueEvt(q, q->index, *l, evt, 0) : -1;
}
int PushEvt(ShQue* q, ShEvt* evt) {
    const QueLayout* l = classicLayoutOf(q);
    return l ? queueEvt(q, q->index, *l, evt, 1) : -1;
}

// A look at the free list without the lock; only a hint, never trusted for a
// block. ThreadSanitizer would report the unlocked read against the locked
// writes of the list, so its builds always take the lock.
static bool freeListLooksEmpty(ShQue* q) {
#if defined(__SANITIZE_THREAD__)
    (void)q;
    return false;
#else
    return __atomic_load_n(&q->freeList.next.off, __ATOMIC_RELAXED) == q->freeList.self.off;
#endif
}

namespace {

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// How long a look at SEM_LIVE that found the queue held answers for a full
// queue, while its owner runs.
const int64_t kHeldSeenNs = INT64_C(10) * 1000000;

// Whether the queue is held, for a send that would otherwise refuse it as
// full. A sender that finds a queue full tries again, often at once; reading
// SEM_LIVE each time takes the kernel's lock of the queue's semaphore set,
// which the receiver that frees the blocks needs for every message. So a
// look that found the queue held, at most kHeldSeenNs ago, still answers
// while the owner it named runs (its end gives the queue back), which asks
// the process table and not the set.
bool heldForFullSend(ShQue* q, int handle) {
    HeldSeen* seen = s_heldSeen ? &s_heldSeen[handle] : nullptr;
    int64_t now = nowNs();
    if (seen) {
        int32_t pid = __atomic_load_n(&seen->pid, __ATOMIC_RELAXED);
        int64_t at = __atomic_load_n(&seen->atNs, __ATOMIC_RELAXED);
        if (pid > 0 && now - at < kHeldSeenNs && (kill(pid, 0) == 0 || errno == EPERM)) return true;
    }
    if (ApSemGetVal(SEM_LIVE, pSegm, handle) != 0) return false;
    int32_t owner = __atomic_load_n(&q->ownerPid, __ATOMIC_RELAXED);
    if (seen && owner > 0) {
        __atomic_store_n(&seen->pid, owner, __ATOMIC_RELAXED);
        __atomic_store_n(&seen->atNs, now, __ATOMIC_RELAXED);
    }
    return true;
}

}  // namespace

static bool freeListLooksEmptyFor(ShQue* q) {
    return freeListLooksEmpty(q);
}

// Refuses a send to a queue found full: ICB_ENORECEIVER when nobody holds it
// (and the sender cares), else ENOMEM; either way counted. Returns -1.
static int refuseFull(ShQue* q, int handle, bool checkOwner) {
    if (checkOwner && !heldForFullSend(q, handle)) {
        countAtomic(&q->cntNoReceiver);
        errno = ICB_ENORECEIVER;
        return -1;
    }
    countAtomic(&q->cntFull);
    errno = ENOMEM;
    return -1;
}

// Sends a message of at most ICB_COPY_UNDER_LOCK bytes in one hold of the
// lock: take a free block, fill it, link and count it. -1 with errno as
// LowSendEvent's.
static int sendInOneHold(ShQue* q, int handle, const QueLayout& l, const void* buffer, int length,
                         int front, const MsgEnvelope_t* env, bool checkOwner) {
    int mode = icbSemWaitMode();
    // A sender that sees the last free block go while it waits for the lock
    // gives up without taking it. Whether the queue is held is read just
    // before the lock is tried.
    if (icbSemTakeToQueueUnless(q, mode, freeListLooksEmptyFor, checkOwner ? 1 : 0) != 0) {
        if (errno == ICB_ENORECEIVER) {
            countAtomic(&q->cntNoReceiver);
            return -1;
        }
        // Full after all (ENOSPC): told as a full queue is.
        if (errno == ENOSPC) return refuseFull(q, handle, checkOwner);
        errno = ENOMEM;
        return -1;
    }
    bool bad = false;
    ShEvt* evt = reinterpret_cast<ShEvt*>(popChecked(l, &q->freeList, &bad));
    if (evt == nullptr) {
        icbSemAbandonQueuing(q, mode);
        if (bad) {
            reportDamage(q, handle, "free list");
            errno = ICB_EVERSION;
        } else {
            countAtomic(&q->cntFull);
            errno = ENOMEM;
        }
        return -1;
    }
    // Held by this process until linked: a kill inside the hold leaves the
    // block on neither list, and the pid lets the next taker return it.
    evt->holderPid = s_pid;
    if (g_icbAfterOccupyHook) g_icbAfterOccupyHook(q);
    fillEvt(evt, buffer, length, env);
    return linkAndCount(q, handle, l, evt, front, mode, true);
}

int LowSendEvent(int handle, const void* buffer, int length, int front, const MsgEnvelope_t* env) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) return -1;
    const QueLayout* l = layoutOf(q, handle);
    if (l == nullptr) return -1;
    if (l->fast) return icbFastSend(q, handle, buffer, length, front, env);
    if (length < 0 || length > l->maxMsg) {
        errno = E2BIG;
        return -1;
    }
    const bool checkOwner = !(q->flags & QUE_SEND_DEAD);
    // A full queue is told without its lock: senders that find it full and try
    // again at once would otherwise keep the lock from the receiver that frees
    // the blocks. A block freed just after this look is no different from one
    // freed just after a look under the lock. Nobody holding the queue is
    // still told first.
    if (freeListLooksEmpty(q)) return refuseFull(q, handle, checkOwner);
    if (length <= ICB_COPY_UNDER_LOCK)
        return sendInOneHold(q, handle, *l, buffer, length, front, env, checkOwner);
    if (checkOwner && ApSemGetVal(SEM_LIVE, pSegm, handle) != 0) {
        countAtomic(&q->cntNoReceiver);
        errno = ICB_ENORECEIVER;
        return -1;
    }
    ShEvt* evt = occupy(q, handle, *l, true);
    if (evt == nullptr) return -1;
    if (g_icbAfterOccupyHook) g_icbAfterOccupyHook(q);
    // The block is on no list now and belongs to this sender alone.
    fillEvt(evt, buffer, length, env);
    if (queueEvt(q, handle, *l, evt, front) != 0) {
        int e = errno;
        giveBack(q, handle, *l, evt);
        errno = e;
        return -1;
    }
    return 0;
}

// Where a receiver wants its message: at most bufSize bytes into buffer, the
// length and the envelope (each may be null).
struct RecvInto {
    void* buffer;
    int bufSize;
    int* length;
    MsgEnvelope_t* env;
};

// Copies the message of evt out; its length was checked.
static void copyOut(ShEvt* evt, int len, const RecvInto& to) {
    if (to.length) *to.length = len;
    int n = len > to.bufSize ? to.bufSize : len;
    if (n > 0) memcpy(to.buffer, evt->payload_addr(), static_cast<size_t>(n));
    if (to.env) *to.env = evt->envelope;
}

// A block taken off the message list whose length no sender writes (outside
// the block) has been given back: it is named and dropped (errno
// ICB_EBADMSG). The queue itself is sound, so its receiver goes on. Its links
// were checked as it came off the list; the envelope's words are the sender's
// own (any type, any reply address), so nothing in them tells a damaged one.
static void reportDropped(ShQue* q, int handle, int32_t len, int maxMsg) {
    icb_Say(ICB_LOG_ERR,
            "[ICB] queue (%.15s) handle %d: damaged message dropped (length %d outside 0 .. %d); "
            "receiving goes on\n",
            q->name, handle, len, maxMsg);
    fflush(stdout);
    errno = ICB_EBADMSG;
}

// Waits for the next message and unlinks it. When `to` is given and the
// message is at most ICB_COPY_UNDER_LOCK bytes, it is copied out and its
// block freed in the same hold of the lock, and *done is set. Null with
// errno: the wait's failure (EAGAIN past the deadline), ICB_EEMPTY (a count
// for an empty list), ICB_EBADMSG (a damaged block, dropped and named) or
// ICB_EVERSION (damaged list, reported).
static ShEvt* waitEvt(ShQue* q, int handle, const QueLayout& l, const timespec* deadline,
                      const RecvInto* to = nullptr, int* len = nullptr, bool* done = nullptr) {
    int mode = icbSemWaitMode();
    if (icbSemTakeMsg(q, mode, deadline) != 0) return nullptr;
    if (g_icbAfterCountHook) g_icbAfterCountHook(q);
    bool bad = false, badBlock = false, freed = false;
    int32_t badLen = 0;
    ShLnk* m = popChecked(l, &q->msgList, &bad);
    if (m) {
        countBy(q, -1);
        reinterpret_cast<ShEvt*>(m)->holderPid = s_pid;
        countLocked(&q->cntTaken);
    }
    ShEvt* evt = reinterpret_cast<ShEvt*>(m);
    if (evt && to) {
        int n = evt->length;
        // Senders never store a length outside the block.
        badBlock = n < 0 || n > l.maxMsg;
        badLen = n;
        if (!badBlock && n <= ICB_COPY_UNDER_LOCK) {
            copyOut(evt, n, *to);
            *len = n;
        }
        if (badBlock || n <= ICB_COPY_UNDER_LOCK) {
            freed = insertChecked(l, &q->freeList, &evt->link, 0);
            if (freed) evt->holderPid = 0;
            *done = true;
        }
    }
    icbSemGiveAfterMsg(q, mode);
    if (bad) {
        reportDamage(q, handle, "message list");
        errno = ICB_EVERSION;
    } else if (m == nullptr) {
        errno = ICB_EEMPTY;
    } else if (to && *done && !freed) {
        reportDamage(q, handle, "free list");
    }
    if (badBlock) {
        reportDropped(q, handle, badLen, l.maxMsg);
        return nullptr;
    }
    return evt;
}

ShEvt* QueWaitEvt(ShQue* q) {
    const QueLayout* l = classicLayoutOf(q);
    return l ? waitEvt(q, q->index, *l, nullptr) : nullptr;
}

int icb_LowWaitEventTimed(int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env,
                          int timeoutMs) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) return -1;
    const QueLayout* l = layoutOf(q, handle);
    if (l == nullptr) return -1;
    timespec deadline;
    if (timeoutMs >= 0) deadline = deadlineIn(timeoutMs);
    if (l->fast)
        return icbFastWait(q, handle, buffer, bufSize, length, env,
                           timeoutMs >= 0 ? &deadline : nullptr);
    RecvInto to = {buffer, bufSize, length, env};
    int len = 0;
    bool done = false;
    ShEvt* evt = waitEvt(q, handle, *l, timeoutMs >= 0 ? &deadline : nullptr, &to, &len, &done);
    if (evt == nullptr) return -1;
    if (done) return len;
    len = evt->length;
    copyOut(evt, len, to);
    giveBack(q, handle, *l, evt);
    return len;
}

int LowWaitEvent(int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env) {
    return icb_LowWaitEventTimed(handle, buffer, bufSize, length, env, -1);
}

int icb_QueLockTimed(ShQue* q, int timeoutMs) {
    if (timeoutMs < 0) return icbSemLockUntil(q, nullptr);
    timespec deadline = deadlineIn(timeoutMs);
    return icbSemLockUntil(q, &deadline);
}

int icb_QueLengths(int handle, int* waiting, int* freeBlocks, int timeoutMs) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) return -1;
    const QueLayout* l = layoutOf(q, handle);
    if (l == nullptr) return -1;
    if (l->fast) {
        if (!s_mapReadOnly) return icbFastLengths(q, waiting, freeBlocks, timeoutMs);
        // A read-only look cannot take the robust lock: a whole look without it.
        icbFastLook_t look;
        if (icbFastInspect(handle, &look) != 0 || look.fault != nullptr) {
            reportDamage(q, handle, "fast queue");
            errno = ICB_EVERSION;
            return -1;
        }
        if (!look.whole) {
            errno = EAGAIN;
            return -1;
        }
        if (waiting) *waiting = look.count;
        if (freeBlocks) *freeBlocks = look.free;
        return 0;
    }
    if (icb_QueLockTimed(q, timeoutMs) != 0) return -1;
    int w = lengthChecked(*l, &q->msgList);
    int f = lengthChecked(*l, &q->freeList);
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    if (w < 0 || f < 0) {
        reportDamage(q, handle, w < 0 ? "message list" : "free list");
        errno = ICB_EVERSION;
        return -1;
    }
    if (waiting) *waiting = w;
    if (freeBlocks) *freeBlocks = f;
    return 0;
}

int icb_QueCounters(int handle, icbQueCounters_t* out) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr || !icb_QueRecordOk(handle)) return -1;
    out->queued = __atomic_load_n(&q->cntQueued, __ATOMIC_RELAXED);
    out->taken = __atomic_load_n(&q->cntTaken, __ATOMIC_RELAXED);
    out->refusedFull = __atomic_load_n(&q->cntFull, __ATOMIC_RELAXED);
    out->refusedNoReceiver = __atomic_load_n(&q->cntNoReceiver, __ATOMIC_RELAXED);
    out->highWater = __atomic_load_n(&q->cntHighWater, __ATOMIC_RELAXED);
    return 0;
}

int QueAllocateNB(ShQue* q) {
    if (ApSemLock(SEM_LIVE, pSegm, q) != 0) return -1;
    q->ownerPid = getpid();
    if (icb_QueRecordOk(q->index) && s_layouts[q->index].fast) icbFastTakeOwner(q);
    // A record that failed the attach's check has been named already.
    int n = icb_QueRecordOk(q->index) ? icb_QueReturnLost(q->index, 1000) : 0;
    if (n > 0) {
        icb_Say(
            ICB_LOG_WARNING,
            "[ICB] queue (%.15s) handle %d: %d block(s) of ended processes returned to the free list\n",
            q->name, q->index, n);
        fflush(stdout);
    }
    icbRecount_t r;
    // Only numMsgs: a count raised here could be one that a receiver stopped
    // between its count and the lock holds, and that receiver would find the
    // list empty; counting is left to the operator's repair.
    if (icb_QueRecordOk(q->index) && icb_QueRecount(q->index, 1000, 0, &r) == 0)
        icb_QueNameRecount(q, r);
    return 0;
}

void icb_QueNameRecount(const ShQue* q, const icbRecount_t& r) {
    if (r.counted > 0) {
        icb_Say(ICB_LOG_WARNING,
                "[ICB] queue (%.15s) handle %d: %d message(s) that waited uncounted counted\n",
                q->name, q->index, r.counted);
    }
    if (r.numMsgsWas != r.numMsgsNow) {
        icb_Say(ICB_LOG_WARNING,
                "[ICB] queue (%.15s) handle %d: numMsgs set to the list's %d messages (was %d)\n",
                q->name, q->index, r.numMsgsNow, r.numMsgsWas);
    }
    fflush(stdout);
}

// Marks in onList the blocks of the list headed by h; false when a link does
// not check out.
static bool markList(const QueLayout& l, const ShLnk* h, std::vector<char>* onList) {
    int32_t ho = offsetOf(h), prev = ho;
    int n = 0;
    for (int32_t p = h->next.raw(); p != ho; ++n) {
        if (n >= l.count || !isBlock(l, p)) return false;
        size_t b = static_cast<size_t>((p - l.first) / l.stride);
        const ShLnk* e = at(segBase(), PTR(p));
        if ((*onList)[b] || e->self.raw() != p || e->prev.raw() != prev) return false;
        (*onList)[b] = 1;
        prev = p;
        p = e->next.raw();
    }
    return h->prev.raw() == prev;
}

int icb_QueReturnLost(int handle, int timeoutMs) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) return -1;
    const QueLayout* l = layoutOf(q, handle);
    if (l == nullptr) return -1;
    // No slot of a fast queue is ever outside its two arrays: taking its
    // lock recovers what a dead holder left, and nothing is lost.
    if (l->fast) return icbFastRepair(q, timeoutMs, nullptr, nullptr) == 0 ? 0 : -1;
    std::vector<char> onList(static_cast<size_t>(l->count), 0);
    if (icb_QueLockTimed(q, timeoutMs) != 0) return -1;
    bool whole = markList(*l, &q->msgList, &onList) && markList(*l, &q->freeList, &onList);
    int returned = 0;
    for (int32_t b = 0; whole && b < l->count; ++b) {
        if (onList[static_cast<size_t>(b)]) continue;
        ShEvt* e =
            reinterpret_cast<ShEvt*>(segBase() + l->first + static_cast<ptrdiff_t>(b) * l->stride);
        int32_t pid = e->holderPid;
        if (pid <= 0 || pidRuns(pid)) continue;
        e->link.LnkInit(pSegm->base);
        if (!insertChecked(*l, &q->freeList, &e->link, 0)) {
            whole = false;
            break;
        }
        e->holderPid = 0;
        ++returned;
    }
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    if (!whole) {
        reportDamage(q, handle, "list");
        errno = ICB_EVERSION;
        return -1;
    }
    return returned;
}

namespace {

void sleepMs(int ms) {
    timespec t = {0, static_cast<long>(ms) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Under the lock of q, whose message list holds waiting messages: how many of
// them no count stands for and no receiver waiting for the lock explains. An
// adaptive receiver that has just taken a count tries the lock a while before
// it waits for it, so what looks uncounted is looked at again, and only what
// stays so through every look is taken.
int uncountedUnderLock(ShQue* q, int waiting) {
    int fewest = waiting;
    for (int look = 0; look < 3 && fewest > 0; ++look) {
        if (look > 0) sleepMs(2);
        icbSemQueState_t st;
        if (icbSemQueState(q->index, &st) != 0) return 0;
        int d = waiting - st.count - (st.lockWaiters > 0 ? st.lockWaiters : 0);
        fewest = d < fewest ? d : fewest;
    }
    return fewest > 0 ? fewest : 0;
}

}  // namespace

int icb_QueRecount(int handle, int timeoutMs, int countToo, icbRecount_t* out) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) return -1;
    const QueLayout* l = layoutOf(q, handle);
    if (l == nullptr) return -1;
    if (l->fast) {
        (void)countToo;  // a fast queue's count is its commit word: never off
        return icbFastRepair(q, timeoutMs, out, nullptr);
    }
    if (icb_QueLockTimed(q, timeoutMs) != 0) return -1;
    int waiting = lengthChecked(*l, &q->msgList);
    icbRecount_t r = {0, q->numMsgs, waiting};
    int result = 0;
    if (waiting < 0) {
        result = -1;
    } else {
        // numMsgs changes only under the lock: here it must be the length.
        if (r.numMsgsWas != waiting) __atomic_store_n(&q->numMsgs, waiting, __ATOMIC_RELAXED);
        if (countToo && waiting > 0) r.counted = uncountedUnderLock(q, waiting);
        if (r.counted > 0 && icbSemAddCount(q, r.counted) != 0) {
            r.counted = 0;
            result = -2;
        }
    }
    int e = errno;
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    if (result == -1) {
        reportDamage(q, handle, "message list");
        errno = ICB_EVERSION;
        return -1;
    }
    if (result == -2) {
        errno = e;
        return -1;
    }
    if (out) *out = r;
    return 0;
}

int icb_QueWaiting(int handle) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q != nullptr && icb_QueRecordOk(handle) && s_layouts[handle].fast) return icbFastWaiting(q);
    return ApSemGetVal(SEM_MSG, pSegm, handle);
}

int icb_QueIsFast(int handle) {
    return icb_QueRecordOk(handle) && s_layouts[handle].fast ? 1 : 0;
}

// --- Giving queues back and detaching -----------------------------------------

// Whether this process holds q: the ownership semaphore is taken and q names
// this process as its owner.
static bool heldHere(ShQue* q) {
    return q->ownerPid == s_pid && ApSemGetVal(SEM_LIVE, pSegm, q->index) == 0;
}

static bool attached() {
    if (g_ICB_Inited == 1 && pSegm->mapped) return true;
    icb_Say(ICB_LOG_ERR, "[ICB] ICB not initialized: ICB_MainInit failed or missing.\n");
    errno = EINVAL;
    return false;
}

int icb_FreeQ(int handle) {
    if (!attached()) return -1;
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!heldHere(q)) {
        errno = EPERM;
        return -1;
    }
    // A receive thread would go on taking the queue's messages.
    if (icb_SubscriptionRuns(handle)) {
        errno = EBUSY;
        return -1;
    }
    if (icb_QueIsFast(handle)) icbFastGiveOwner(q);
    // The give cancels the take's undo: the queue is free now, not at the end
    // of the process. ownerPid keeps naming the last owner.
    if (ApSemUnlock(SEM_LIVE, pSegm, q) != 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int icb_Detach(void) {
    if (!attached()) return -1;
    ShSeg* seg = pSegm->base;
    int slots = icb_SegUsable(seg) == 0 ? seg->numSlots : 0;
    // A receive thread waits on the bus's semaphores and would touch the
    // mapping after it has gone.
    for (int h = 1; h <= slots; ++h) {
        if (icb_SubscriptionRuns(h)) {
            errno = EBUSY;
            return -1;
        }
    }
    // A fast queue's owner mutex held by another thread of this process
    // stays on that thread's list of robust mutexes, in the mapping.
    for (int h = 1; h <= slots; ++h) {
        ShQue* q = GetQue(seg, h);
        if (q != nullptr && icb_QueIsFast(h) && heldHere(q) && icbFastOwnerElsewhere(q)) {
            errno = EBUSY;
            return -1;
        }
    }
    for (int h = 1; h <= slots; ++h) {
        ShQue* q = GetQue(seg, h);
        if (q == nullptr || !heldHere(q)) continue;
        if (icb_QueIsFast(h)) icbFastGiveOwner(q);
        ApSemUnlock(SEM_LIVE, pSegm, q);
    }
    g_ICB_Inited = 0;
    munmap(pSegm->mapping.addr, pSegm->mapping.length);
    pSegm->mapping.addr = nullptr;
    pSegm->mapping.length = 0;
    pSegm->mapped = 0;
    pSegm->base = nullptr;
    buildLayouts(nullptr);
    icbUninitSemNames(&gSemTbl);
    // The next attach builds its own creation record.
    lowCreationPrm_t* prm = icbGetSprm();
    icbSetSprm(nullptr);
    icb_DeleteSprm(prm);
    return 0;
}

int QueIsAllocated(ShQue* q) {
    return ApSemGetVal(SEM_LIVE, pSegm, q ? q->index : 0) == 0 ? 1 : 0;
}

int FixSemHasMsgStatus(ShQue* q, int lock) {
    if (lock && ApSemLock(SEM_QUEUE, pSegm, q) != 0) return -1;
    int r = ApSemSetVal(q->msgList.Empty() ? 0 : 1, SEM_MSG, pSegm, q->index);
    if (lock) ApSemUnlock(SEM_QUEUE, pSegm, q);
    return r;
}
