// The bus file: lists, records, creation, attachment, deletion, and the queues
// and events that move messages through it.
#include "shmque.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bus_sem.h"

ShSegment pSegm[1];
void (*g_icbAfterCountHook)(ShQue* q) = nullptr;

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
    // A header may promise more slots than the file holds; never hand out a
    // record that lies beyond the mapping.
    size_t end = static_cast<size_t>(pSegm->base->queuesOffset.raw()) +
                 static_cast<size_t>(index) * ICB_SHM_QUEUE_SIZE;
    if (end > pSegm->mapping.length) return nullptr;
    return reinterpret_cast<ShQue*>(segBase() + pSegm->base->queuesOffset.raw() +
                                    (index - 1) * ICB_SHM_QUEUE_SIZE);
}

int CheckVersion(ShSeg* seg) {
    bool ok = strncmp(seg->magic, ICB_SHM_MAGIC, sizeof(seg->magic)) == 0 &&
              seg->version == ICB_SHM_VERSION && seg->headerSize == ICB_SHM_HEADER_SIZE &&
              seg->queueRecordSize == ICB_SHM_QUEUE_SIZE;
    if (ok) return 0;
    errno = ICB_EVERSION;
    printf("[ICB} Bus version mismatch. Re-create bus.\n");
    return -1;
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
        int64_t stride = ICB_SHM_EVT_HEADER + ((static_cast<int64_t>(e.maxMsgSize) + 3) & ~3LL);
        bytes += static_cast<int64_t>(e.msgCount) * stride;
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
    int fd = open(path, O_RDWR);
    struct stat st;
    void* addr = MAP_FAILED;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
        addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                    fd, 0);
    } else if (fd >= 0) {
        errno = EINVAL;
    }
    int saved = errno;
    if (fd >= 0) close(fd);
    if (addr == MAP_FAILED) {
        printf("open=%d; file=(%s)\n", -1, path);
        fflush(stdout);
        errno = saved;
        perror("mmap.open error");
        exit(1);
    }
    pSegm->mapping.addr = addr;
    pSegm->mapping.length = static_cast<size_t>(st.st_size);
    pSegm->base = static_cast<ShSeg*>(addr);
    pSegm->mapped = 1;
    return pSegm->base;
}

// Lays out the records and blocks of every slot; returns the block cursor's end
// offset.
static int64_t fillQueues(ShSeg* seg, lowCreationPrm_t* prm, char* blocks) {
    char* b = blocks;
    for (int i = 0; i < prm->maxQueues; ++i) {
        ShQue* r =
            reinterpret_cast<ShQue*>(segBase() + ICB_SHM_HEADER_SIZE + ICB_SHM_QUEUE_SIZE * i);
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
        r->firstBlock = PTR(b, seg);
        for (int n = 0; n < e.msgCount; ++n) {
            ShEvt* evt = reinterpret_cast<ShEvt*>(b);
            evt->MsgInit();
            r->freeList.Add(seg, &evt->link);
            b += r->blockStride;
        }
    }
    return b - segBase();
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
        printf("[ICB] shmem size too low (a)\n");
        return -1;
    }
    memcpy(seg->magic, ICB_SHM_MAGIC, sizeof(ICB_SHM_MAGIC));
    seg->headerSize = ICB_SHM_HEADER_SIZE;
    seg->fileSize = fileSize;
    seg->userAreaSize = prm->userAreaSize;
    seg->version = ICB_SHM_VERSION;
    seg->numSlots = prm->maxQueues;
    seg->numQueues = prm->numQueues;
    seg->queueRecordSize = ICB_SHM_QUEUE_SIZE;
    if (ApSemCreate(SEM_GLOBAL, pSegm, 0, 1) != 0) {
        perror("[ICB] Semaphore creation error");
        return -1;
    }
    int64_t end = fillQueues(seg, prm, segBase() + blocksStart);
    if (end > fileSize || end > blocksEnd) {
        printf("[ICB] shmem size too low (b)\n");
        return -1;
    }
    if (ApSemLock(SEM_GLOBAL, pSegm, nullptr) != 0) return -1;
    int result = 0;
    for (int q = 1; q <= prm->numQueues; ++q) {
        if (ApSemIsOpen(SEM_QUEUE, q) && ApSemIsOpen(SEM_MSG, q) && ApSemIsOpen(SEM_LIVE, q)) {
            GetQue(seg, q)->flags |= QUE_SEMS_OK;
        } else {
            printf("[ICB] semaphores of queue (%d) are not open\n", q);
            result = -1;
        }
    }
    ApSemUnlock(SEM_GLOBAL, pSegm, nullptr);
    // Attachers on other CPUs must see the whole layout once they see ready.
    __atomic_store_n(&seg->ready, 1, __ATOMIC_RELEASE);
    return result;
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
    int64_t records =
        ICB_SHM_HEADER_SIZE + static_cast<int64_t>(ICB_SHM_QUEUE_SIZE) * seg->numSlots;
    if (seg->fileSize < records || seg->numSlots < 0 ||
        static_cast<uint64_t>(seg->fileSize) > pSegm->mapping.length) {
        printf("[ICB] Bus file shorter than its header says (%ld < %d). Re-create bus.\n",
               static_cast<long>(pSegm->mapping.length), seg->fileSize);
        errno = ICB_EVERSION;
        return -1;
    }
    return 0;
}

static int createBus(lowCreationPrm_t* prm) {
    if (prm->numQueues == 0) printf("[icb] nQues==0 error\n");
    int msgBytes = 0;
    long size =
        ComputeRequiredSegmentSize(prm->userAreaSize, prm->maxQueues, prm->queues, &msgBytes);
    if (size < 0) {
        printf(
            "[ICB] bus layout cannot be represented: sizes or offsets beyond 2147483647 bytes\n");
        return -1;
    }
    // The semaphore sets of a live bus would make the creation fail only after
    // the file had been emptied under its users; look for them first.
    int key = icbAnySemExists(prm->numQueues);
    if (key != 0) {
        printf("[ICB] bus exists: semaphore set 0x%08X is present; delete the bus first\n", key);
        return -1;
    }
    printf("Creating file <%s> of size <%d>\n", prm->shmemFile, static_cast<int>(size));
    int fd = open(prm->shmemFile, O_RDWR | O_CREAT | O_TRUNC, 0660);
    if (fd < 0) {
        fflush(stdout);
        perror(prm->shmemFile);
        exit(1);
    }
    if (ftruncate(fd, size) != 0) {
        fflush(stdout);
        perror("Error extending file");
        exit(1);
    }
    close(fd);
    ShSeg* seg = lowMapShm(prm->shmemFile, 0);
    if (icbInitSemNames(prm->maxQueues, pSegm) != 0) return -1;
    if (icbAllSemCreate(prm->maxQueues, prm->numQueues, pSegm) != 0) {
        printf("[ICB] semaphores creation error\n");
        return -1;
    }
    if (MasterSegFill(seg, prm, static_cast<int>(size)) == -1) {
        printf("Cannot initialize shared memory segment (master), errno = %d\n", errno);
        return -1;
    }
    return 0;
}

static int attachBus(lowCreationPrm_t* prm, int flags) {
    ShSeg* seg = lowMapShm(prm->shmemFile, 0);
    if (icbInitSemNames(prm->maxQueues, pSegm) != 0) return -1;
    int failed = 0;
    if (icbAllSemOpen(pSegm, prm->numQueues) != 0) {
        printf("[ICB] semaphores opening error. Does bus exists ?\n");
        failed = 1;
    }
    if (UserSegInit(seg) != 0) {
        printf("Cannot initialize shared memory segment (slave), errno = %d\n", errno);
        failed = 1;
    }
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
        printf("[ICB] CreateSimpleShm: %d queues asked for, at most %d\n", numQueues,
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

int lowDeleteShm(const char* path) {
    if (access(path, F_OK) == 0) {
        if (unlink(path) != 0) perror("File deletion error");
    } else {
        printf("File does not exist\n");
    }
    printf("Removing %d semaphores..\n", g_BUS_MAXQUES + 1);
    ApSemRemoveByKey(SEM_GLOBAL, pSegm, 0);
    for (int i = 1; i <= g_BUS_MAXQUES; ++i) {
        ApSemRemoveByKey(SEM_QUEUE, pSegm, i);
        ApSemRemoveByKey(SEM_MSG, pSegm, i);
    }
    return 0;
}

int ExistShm(const char* path) {
    return access(path, R_OK) == 0 ? 1 : -1;
}

void PrintConfigInfoShm(FILE* out) {
    fprintf(out, "shmem_file=(%s)\n", pSegm->fileNamePtr ? pSegm->fileNamePtr : "");
    fprintf(out, "ncli=%d # max. num. of clients\n", g_BUS_MAXQUES);
    fprintf(out, "sem1_key=0x%08X\n", static_cast<unsigned>(g_BUS_SEM_KEY));
    fprintf(out, "sem2_array_keys = 0x%08X .. 0x%08X [%d]\n",
            static_cast<unsigned>(g_BUS_SEM_KEY + 1),
            static_cast<unsigned>(g_BUS_SEM_KEY + g_BUS_MAXQUES), g_BUS_MAXQUES);
}

int DetailedCheckShm(int, FILE*) {
    return -1;
}

int CloseShm() {
    return 0;
}

// --- Queues and events -------------------------------------------------------

ShEvt* OccupyMsgBlk(ShSeg*, ShQue* q) {
    if (ApSemLock(SEM_QUEUE, pSegm, q) != 0) return nullptr;
    ShLnk* l = q->freeList.PopFront(pSegm->base);
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    return reinterpret_cast<ShEvt*>(l);
}

void FreeMsgBlk(ShSeg*, ShEvt* evt, ShQue* q) {
    if (ApSemLock(SEM_QUEUE, pSegm, q) != 0) return;
    q->freeList.Add(pSegm->base, &evt->link);
    ApSemUnlock(SEM_QUEUE, pSegm, q);
}

static int queueEvt(ShQue* q, ShEvt* evt, int front) {
    if (ApSemLock(SEM_QUEUE, pSegm, q) != 0) return -1;
    if (front) {
        q->msgList.PushFront(pSegm->base, &evt->link);
    } else {
        q->msgList.Add(pSegm->base, &evt->link);
    }
    q->numMsgs++;
    // Gives the lock back and counts the message in one operation.
    ApSemUnlock(SEM_QUEUE_MSG, pSegm, q);
    return 0;
}

int AddEvt(ShQue* q, ShEvt* evt) {
    return queueEvt(q, evt, 0);
}
int PushEvt(ShQue* q, ShEvt* evt) {
    return queueEvt(q, evt, 1);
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

int LowSendEvent(int handle, const void* buffer, int length, int front, const MsgEnvelope_t* env) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) return -1;
    if (length < 0 || length > q->maxMsgSize) {
        errno = E2BIG;
        return -1;
    }
    if (!(q->flags & QUE_SEND_DEAD) && ApSemGetVal(SEM_LIVE, pSegm, handle) != 0) {
        errno = ICB_ENORECEIVER;
        return -1;
    }
    // A full queue is told without its lock: senders that find it full and try
    // again at once would otherwise keep the lock from the receiver that frees
    // the blocks. A block freed just after this look is no different from one
    // freed just after a look under the lock.
    ShEvt* evt = freeListLooksEmpty(q) ? nullptr : OccupyMsgBlk(pSegm->base, q);
    if (evt == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The block is on no list now and belongs to this sender alone.
    evt->length = length;
    if (length > 0) memcpy(evt->payload_addr(), buffer, static_cast<size_t>(length));
    if (env) {
        evt->envelope = *env;
    } else {
        memset(&evt->envelope, 0, sizeof(evt->envelope));
    }
    if (queueEvt(q, evt, front) != 0) {
        FreeMsgBlk(pSegm->base, evt, q);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

ShEvt* QueWaitEvt(ShQue* q) {
    if (ApSemLock(SEM_QUEUE_MSG, pSegm, q) != 0) return nullptr;
    if (g_icbAfterCountHook) g_icbAfterCountHook(q);
    ShLnk* l = q->msgList.PopFront(pSegm->base);
    if (l) q->numMsgs--;
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    return reinterpret_cast<ShEvt*>(l);
}

int LowWaitEvent(int handle, void* buffer, int bufSize, int* length, MsgEnvelope_t* env) {
    ShQue* q = GetQue(pSegm->base, handle);
    if (q == nullptr) return -1;
    ShEvt* evt = QueWaitEvt(q);
    if (evt == nullptr) return -1;
    int len = evt->length;
    if (length) *length = len;
    int n = len < 0 ? 0 : len > bufSize ? bufSize : len;
    if (n > 0) memcpy(buffer, evt->payload_addr(), static_cast<size_t>(n));
    if (env) *env = evt->envelope;
    FreeMsgBlk(pSegm->base, evt, q);
    return len;
}

int QueAllocateNB(ShQue* q) {
    if (ApSemLock(SEM_LIVE, pSegm, q) != 0) return -1;
    q->ownerPid = getpid();
    // A receiver that died after taking a count but before unlinking its message
    // left the count below the list. The new owner is the queue's one receiver,
    // and senders change the count only together with the lock, so setting the
    // count from the list under the lock is exact.
    if (ApSemLock(SEM_QUEUE, pSegm, q) == 0) {
        ApSemSetVal(q->msgList.Length(pSegm->base, q->numBlocks), SEM_MSG, pSegm, q->index);
        ApSemUnlock(SEM_QUEUE, pSegm, q);
    }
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
