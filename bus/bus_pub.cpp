// The client interface of the bus.
#include "bus_pub.h"

#include <ace/Thread.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bus_cfg.h"
#include "bus_sem.h"
#include "bus_syshooks.h"

int g_ICB_Inited = 0;

static int icbReady() {
    if (g_ICB_Inited == 1 && pSegm->mapped) return 1;
    icb_Say(ICB_LOG_ERR, "[ICB] ICB not initialized: ICB_MainInit failed or missing.\n");
    return 0;
}

int icb_Argv(int* argc, char** argv) {
    if (argc == nullptr || argv == nullptr) return 0;
    int i = 1;
    while (i < *argc) {
        bool opt = strcmp(argv[i], "-bcfg") == 0 || strcmp(argv[i], "-busini") == 0;
        if (!opt || i + 1 >= *argc) {
            ++i;
            continue;
        }
        lowcfg_SetCfgFileName(argv[i + 1]);
        for (int j = i; j + 2 <= *argc; ++j)
            argv[j] = argv[j + 2];
        *argc -= 2;
    }
    return 0;
}

int icb_OpenCfgShmFlags(int create, const char* path, int* argc, char** argv, int flags) {
    icb_Argv(argc, argv);
    if (path) lowcfg_SetCfgFileName(path);
    if (ExistShm(lowcfg_GetCfgFileName()) != 1) return -1;
    lowCreationPrm_t* prm = icb_LoadSprmAlloc(lowcfg_GetCfgFileName());
    if (prm == nullptr) return -1;
    icbSetSprm(prm);
    return CentralOpenShm(create, prm, flags);
}

int OpenCfgShm(int create, const char* path, int* argc, char** argv) {
    return icb_OpenCfgShmFlags(create, path, argc, argv, 0);
}

int OpenExistingShm(const char* path, int* argc, char** argv) {
    return OpenCfgShm(0, path, argc, argv);
}

int ICB_MainInit(int* argc, char** argv) {
    icb_Argv(argc, argv);
    icb_Say(ICB_LOG_DEBUG, "# [icb] ICB_MainInit: using config-file: (%s)\n",
            lowcfg_GetCfgFileName());
    if (OpenCfgShm(0, lowcfg_GetCfgFileName(), nullptr, nullptr) != 0) {
        icb_Say(ICB_LOG_ERR, "[ICB] ICB_SysInit: error opening shared mem by config-file: %s\n",
                lowcfg_GetCfgFileName());
        return -1;
    }
    g_ICB_Inited = 1;
    return 0;
}

ShQue* icb_GetQueByName(ShSeg* seg, const char* name) {
    if (seg == nullptr || name == nullptr) return nullptr;
    for (int i = 1; i <= seg->numSlots; ++i) {
        ShQue* q = GetQue(seg, i);
        // Past the mapping every later slot is too, whatever the header says.
        if (q == nullptr) break;
        if (strncmp(q->name, name, sizeof(q->name)) == 0 && strlen(name) < sizeof(q->name)) {
            return q;
        }
    }
    return nullptr;
}

int icb_Pque2Handle(ShQue* q) {
    return q->index;
}

ShQue* icb_Handle2Pque(int handle) {
    return pSegm->mapped ? GetQue(pSegm->base, handle) : nullptr;
}

int icb_ExtGetQ(const char* name, int mode) {
    if (!icbReady()) return 0;
    ShQue* q = icb_GetQueByName(pSegm->base, name);
    if (q == nullptr) {
        icb_Say(ICB_LOG_ERR, "[ICB] no such queue name: %s\n", name);
        return 0;
    }
    if ((mode & 1) && QueAllocateNB(q) != 0) {
        icb_Say(ICB_LOG_ERR, "[ICB] queue(%s) already taken by process (pid=%d)\n", name,
                q->ownerPid);
        return 0;
    }
    return icb_Pque2Handle(q);
}

int ICB_LocalQ(const char* name) {
    return icb_ExtGetQ(name, 1);
}
int ICB_RemoteQ(const char* name) {
    return icb_ExtGetQ(name, 2);
}

int ICB_SendBuf(int handle, int srcHandle, int msgType, const void* buf, int len) {
    if (!icbReady()) return -1;
    if (handle == 0) {
        icb_Say(ICB_LOG_ERR, "[ICB] NULL handle in ICB_SendBuf\n");
        return -1;
    }
    MsgEnvelope_t env = {srcHandle, msgType, 0, 0};
    return LowSendEvent(handle, buf, len, 0, &env);
}

const char* icb_ErrorText(int e) {
    static const struct {
        int e;
        const char* text;
    } kTexts[] = {
        {ICB_ENORECEIVER, "no process holds the queue"},
        {ENOMEM, "queue full"},
        {E2BIG, "message too long"},
        {EAGAIN, "timed out waiting for a message"},
        {ICB_EEMPTY,
         "woken for a message that is not in the queue (message count and list out of step; "
         "see verify)"},
        {ICB_EBADMSG, "a damaged message was dropped (its length lies outside its block)"},
        {ICB_EVERSION, "the bus file is damaged or of another layout; re-create the bus"},
        {EIDRM, "the bus was deleted"},
        {EINVAL, "the bus was deleted"},
    };
    for (const auto& t : kTexts) {
        if (t.e == e) return t.text;
    }
    // Any other errno comes from the system; its own text says it in words.
    thread_local char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

WaitResult_t ICB_WaitMsg(int handle, ICB_IncomingMsg_t* msg, void* buf, int size) {
    return icb_WaitMsgTimed(handle, msg, buf, size, -1);
}

WaitResult_t icb_WaitMsgTimed(int handle, ICB_IncomingMsg_t* msg, void* buf, int size,
                              int timeoutMs) {
    int length = 0;
    MsgEnvelope_t env;
    if (icb_LowWaitEventTimed(handle, buf, size, &length, &env, timeoutMs) < 0) {
        int e = errno;
        memset(msg, 0, sizeof(*msg));
        errno = e;
        return -1;
    }
    msg->data = buf;
    msg->length = length;
    msg->msgType = env.msgType;
    msg->srcHandle = env.srcHandle;
    msg->envExtra = env.extra;
    return 0;
}

// --- Receive threads and the end of the process -----------------------------
//
// Nobody joins a receive thread, and it may sit in its wait when the process
// ends. The end of a process destroys what the program and ACE built (mutexes,
// queues, the receiver's own objects) while such a thread could be calling back
// into them. So each receive thread runs its callbacks under a gate of its
// own, a mutex that is never destroyed; the end of the process takes every
// gate and keeps them. From then on no callback runs, and whatever a receive
// thread touched happened before its gate was taken. A thread woken by a
// message after that stops at its gate for good; the message is lost as it
// would be to a kill. A thread whose wait failed ends, and ACE's clean-up
// after it runs outside its gate: such a thread names itself before it ends
// and is joined by the next subscription or by the end of the process,
// whichever comes first.

namespace {

// Never freed: the end of the process may take it after its thread ended.
struct icbGate_t {
    pthread_mutex_t lock;
    // Apart from lock, which a callback holds: one may wait for its task's
    // queue while the subscriber still waits for the start.
    pthread_mutex_t startLock;
    pthread_cond_t started;  // under startLock: the thread has come into the bus
    int hasStarted;
    int handle;       // the subscribed queue
    int running;      // atomic: 1 from the subscription until its receive loop returns
    icbGate_t* next;  // set before the gate is published, never changed after
};

// What the receive thread is handed: the subscription and its gate.
struct icbPump_t {
    icbSubscription_t sub;
    icbGate_t* gate;
};

const int kMaxEnded = 64;
const int kEndWaitMs = 2000;

// The registry: the gates, the ended threads not yet joined and the state of
// the end. Never destroyed; the end of the process keeps it.
pthread_mutex_t s_registry = PTHREAD_MUTEX_INITIALIZER;
// Pushed under s_registry, published atomically: icb_SubscriptionRuns walks it
// without the lock, which the end of the process keeps.
icbGate_t* s_gates = nullptr;
int s_stopped = 0;
int s_exitHookSet = 0;
// One that finds no room here detaches itself.
ACE_hthread_t s_endedThreads[kMaxEnded];
int s_numEnded = 0;
int s_stopping = 0;  // atomic: icb_StopReceiving has begun

thread_local icbGate_t* t_heldGate = nullptr;  // the gate of the callback running here

void atProcessExit(int status, void*) {
    // A callback that does not return (it waits for a thread that is ending
    // with the process) would keep its gate: the process ends without its
    // destructors then, as a killed one would.
    if (icb_StopReceiving(kEndWaitMs) != 0) {
        fflush(nullptr);
        _exit(status);
    }
}

// A new gate, registered; with the first, the hook of the process's end, set
// before the first receive thread starts: what the program builds after this
// is torn down before it runs, what it built before (and ACE's own objects)
// after it. Null when there is no memory.
icbGate_t* newGate(int handle) {
    icbGate_t* g = static_cast<icbGate_t*>(calloc(1, sizeof(icbGate_t)));
    if (g == nullptr) return nullptr;
    g->handle = handle;
    g->running = 1;
    pthread_mutex_init(&g->lock, nullptr);
    pthread_mutex_init(&g->startLock, nullptr);
    pthread_cond_init(&g->started, nullptr);
    pthread_mutex_lock(&s_registry);
    if (!s_exitHookSet && on_exit(atProcessExit, nullptr) == 0) s_exitHookSet = 1;
    g->next = s_gates;
    __atomic_store_n(&s_gates, g, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&s_registry);
    return g;
}

// Joins the ended threads named so far.
void joinEnded() {
    ACE_hthread_t ended[kMaxEnded];
    pthread_mutex_lock(&s_registry);
    int n = s_numEnded;
    memcpy(ended, s_endedThreads, sizeof(ACE_hthread_t) * static_cast<size_t>(n));
    s_numEnded = 0;
    pthread_mutex_unlock(&s_registry);
    for (int i = 0; i < n; ++i)
        ACE_Thread::join(ended[i], nullptr);
}

// The last a receive thread does: it names itself for a join (once the
// process is ending, it stops here for good).
void nameEnded() {
    pthread_mutex_lock(&s_registry);
    if (s_numEnded < kMaxEnded) {
        s_endedThreads[s_numEnded++] = pthread_self();
    } else {
        pthread_detach(pthread_self());
    }
    pthread_mutex_unlock(&s_registry);
}

// The thread's start inside ACE comes before the subscription returns, and so
// before anything the program does after it (its end included).
void tellStarted(icbGate_t* g) {
    pthread_mutex_lock(&g->startLock);
    g->hasStarted = 1;
    pthread_cond_signal(&g->started);
    pthread_mutex_unlock(&g->startLock);
}

void awaitStarted(icbGate_t* g) {
    pthread_mutex_lock(&g->startLock);
    while (!g->hasStarted)
        pthread_cond_wait(&g->started, &g->startLock);
    pthread_mutex_unlock(&g->startLock);
}

void enterGate(icbGate_t* g) {
    pthread_mutex_lock(&g->lock);
    t_heldGate = g;
}

void leaveGate(icbGate_t* g) {
    t_heldGate = nullptr;
    pthread_mutex_unlock(&g->lock);
}

timespec realtimeIn(int ms) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    long long ns = t.tv_nsec + static_cast<long long>(ms % 1000) * 1000000;
    t.tv_sec += ms / 1000 + ns / 1000000000;
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// The receive loop on g has returned: its subscription no longer runs.
void markEnded(icbGate_t* g) {
    __atomic_store_n(&g->running, 0, __ATOMIC_RELEASE);
}

}  // namespace

int icb_SubscriptionRuns(int handle) {
    for (icbGate_t* g = __atomic_load_n(&s_gates, __ATOMIC_ACQUIRE); g != nullptr; g = g->next)
        if (g->handle == handle && __atomic_load_n(&g->running, __ATOMIC_ACQUIRE)) return 1;
    return 0;
}

int icb_StopReceiving(int timeoutMs) {
    if (__atomic_exchange_n(&s_stopping, 1, __ATOMIC_ACQ_REL)) return 0;
    joinEnded();
    // Kept for good: no thread subscribes, names itself or is joined any more.
    pthread_mutex_lock(&s_registry);
    s_stopped = 1;
    for (int i = 0; i < s_numEnded; ++i)
        ACE_Thread::join(s_endedThreads[i], nullptr);
    s_numEnded = 0;
    timespec until = realtimeIn(timeoutMs < 0 ? 0 : timeoutMs);
    for (icbGate_t* g = s_gates; g != nullptr; g = g->next) {
        // A program that ends from inside a callback holds that gate already.
        if (g == t_heldGate) continue;
        int r = timeoutMs < 0 ? pthread_mutex_lock(&g->lock)
                              : pthread_mutex_timedlock(&g->lock, &until);
        if (r != 0) {
            errno = r == ETIMEDOUT ? EAGAIN : r;
            return -1;
        }
    }
    return 0;
}

static ACE_THR_FUNC_RETURN icbIncomingMsgPump(void* arg) {
    icbPump_t* pump = static_cast<icbPump_t*>(arg);
    icbSubscription_t* sub = &pump->sub;
    icbGate_t* gate = pump->gate;
    tellStarted(gate);
    char* buf = static_cast<char*>(malloc(sub->bufSize > 0 ? sub->bufSize : 1));
    if (buf == nullptr) {
        icb_SayErrno("In icb_IncomingMsgPump: malloc error: ");
        free(pump);
        markEnded(gate);
        nameEnded();
        return 0;
    }
    ICB_IncomingMsg_t msg;
    memset(&msg, 0, sizeof(msg));
    for (;;) {
        if (ICB_WaitMsg(sub->handle, &msg, buf, sub->bufSize) == 0) {
            enterGate(gate);
            sub->callback(&msg, sub->userData);
            leaveGate(gate);
            continue;
        }
        // A count without a message (count and list out of step, however that
        // came about) costs one count and nothing else: wait for the next. A
        // damaged message was dropped and named by the wait: the next one may
        // be sound.
        if (errno == ICB_EBADMSG) continue;
        if (errno != ICB_EEMPTY) break;
        icb_Say(
            ICB_LOG_WARNING,
            "[ICB] Wait found no message (count and list out of step); waiting again; queue=(%s), handle=%d\n",
            sub->queInfo.name, sub->handle);
        fflush(stdout);
    }
    icb_Say(ICB_LOG_ERR, "[ICB] Wait error; Receive thread finished; queue=(%s), handle=%d\n",
            sub->queInfo.name, sub->handle);
    fflush(stdout);
    free(buf);
    free(pump);
    markEnded(gate);
    nameEnded();
    return 0;
}

int ICB_Subscribe(int handle, ICB_Callback_t callback, void* userData) {
    if (!icbReady()) return -1;
    ICB_QueInfo_t info;
    if (ICB_QueInfoH(handle, &info) != 0) {
        icb_Say(ICB_LOG_ERR, "ICB_Subscribe error on handle [%d]\n", handle);
        return -1;
    }
    icbPump_t* pump = static_cast<icbPump_t*>(calloc(1, sizeof(icbPump_t)));
    icbGate_t* gate = pump ? newGate(handle) : nullptr;
    if (gate == nullptr) {
        free(pump);
        icb_SayErrno("Allocation error in ICB_Subscribe\n");
        return -1;
    }
    pump->gate = gate;
    icbSubscription_t* sub = &pump->sub;
    sub->handle = handle;
    sub->callback = callback;
    sub->userData = userData;
    sub->bufSize = info.maxMsgSize;
    sub->queInfo = info;
    joinEnded();
    // Joinable, so that the end of the process can wait for a thread that has
    // ended to be gone; see above.
    if (ACE_Thread::spawn(icbIncomingMsgPump, pump, THR_NEW_LWP | THR_JOINABLE) == -1) {
        icb_Say(ICB_LOG_ERR, "ICB_Subscribe: thread spwan error\n");
        markEnded(gate);
        free(pump);
        return -1;
    }
    awaitStarted(gate);
    return 0;
}

int icb_LowQueInfo(ShQue* q, ICB_QueInfo_t* info) {
    if (q == nullptr) return -1;
    memcpy(info->name, q->name, 15);
    info->name[15] = '\0';
    info->handle = q->index;
    info->maxMsgSize = q->maxMsgSize;
    info->reserved = -1;
    return 0;
}

int ICB_QueInfoH(int handle, ICB_QueInfo_t* info) {
    memset(info, 0, sizeof(*info));
    if (!icbReady()) return -1;
    return icb_LowQueInfo(GetQue(pSegm->base, handle), info);
}

int ICB_QueInfoN(const char* name, ICB_QueInfo_t* info) {
    memset(info, 0, sizeof(*info));
    if (!icbReady()) return -1;
    return icb_LowQueInfo(icb_GetQueByName(pSegm->base, name), info);
}

int ICB_QueEnum(int index, ICB_QueInfo_t* info) {
    memset(info, 0, sizeof(*info));
    if (!icbReady()) return -1;
    return icb_LowQueInfo(GetQue(pSegm->base, index + 1), info);
}

int ICB_QueEnumCount() {
    if (!icbReady()) return -1;
    int n = 0;
    for (ShQue* q; (q = GetQue(pSegm->base, n + 1)) != nullptr && q->name[0] != '\0';)
        ++n;
    return n;
}

int icb_adm_CreateBusARG(int* argc, char** argv) {
    icb_Argv(argc, argv);
    return OpenCfgShm(1, lowcfg_GetCfgFileName(), nullptr, nullptr);
}

int lowcfg_BusExistARG(int* argc, char** argv) {
    icb_Argv(argc, argv);
    return lowcfg_BusIsCreatedCFG(lowcfg_GetCfgFileName());
}
