// The client interface of the bus.
#include "bus_pub.h"

#include <ace/Thread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_cfg.h"
#include "bus_sem.h"

int g_ICB_Inited = 0;

static int icbReady() {
    if (g_ICB_Inited == 1 && pSegm->mapped) return 1;
    printf("[ICB] ICB not initialized: ICB_MainInit failed or missing.\n");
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
    printf("# [icb] ICB_MainInit: using config-file: (%s)\n", lowcfg_GetCfgFileName());
    if (OpenCfgShm(0, lowcfg_GetCfgFileName(), nullptr, nullptr) != 0) {
        printf("[ICB] ICB_SysInit: error opening shared mem by config-file: %s\n",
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
        printf("[ICB] no such queue name: %s\n", name);
        return 0;
    }
    if ((mode & 1) && QueAllocateNB(q) != 0) {
        printf("[ICB] queue(%s) already taken by process (pid=%d)\n", name, q->ownerPid);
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
        printf("[ICB] NULL handle in ICB_SendBuf\n");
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

static ACE_THR_FUNC_RETURN icbIncomingMsgPump(void* arg) {
    icbSubscription_t* sub = static_cast<icbSubscription_t*>(arg);
    char* buf = static_cast<char*>(malloc(sub->bufSize > 0 ? sub->bufSize : 1));
    if (buf == nullptr) {
        perror("In icb_IncomingMsgPump: malloc error: ");
        free(sub);
        return 0;
    }
    ICB_IncomingMsg_t msg;
    memset(&msg, 0, sizeof(msg));
    for (;;) {
        if (ICB_WaitMsg(sub->handle, &msg, buf, sub->bufSize) == 0) {
            sub->callback(&msg, sub->userData);
            continue;
        }
        // A count without a message (count and list out of step, however that
        // came about) costs one count and nothing else: wait for the next.
        if (errno != ICB_EEMPTY) break;
        printf(
            "[ICB] Wait found no message (count and list out of step); waiting again; queue=(%s), handle=%d\n",
            sub->queInfo.name, sub->handle);
        fflush(stdout);
    }
    printf("[ICB] Wait error; Receive thread finished; queue=(%s), handle=%d\n", sub->queInfo.name,
           sub->handle);
    fflush(stdout);
    free(buf);
    free(sub);
    return 0;
}

namespace {

// One record per subscription this process ever made, in a list that only
// grows: a query may walk it while a receive thread ends, so nothing in it is
// freed, and it holds no lock that could be destroyed at exit under a thread.
struct icbRecvMark_t {
    int32_t handle;
    icbSubscription_t* sub;
    std::atomic<bool> running;
    icbRecvMark_t* next;
};

std::atomic<icbRecvMark_t*> s_recvMarks{nullptr};

ACE_THR_FUNC_RETURN icbReceiveThread(void* arg) {
    icbRecvMark_t* mark = static_cast<icbRecvMark_t*>(arg);
    icbIncomingMsgPump(mark->sub);
    mark->running.store(false);
    return 0;
}

// A record for a thread about to start on sub, counted as running from now
// on, so that a query right after ICB_Subscribe returns sees it.
icbRecvMark_t* icbNewRecvMark(icbSubscription_t* sub) {
    icbRecvMark_t* mark = new icbRecvMark_t;
    mark->handle = sub->handle;
    mark->sub = sub;
    mark->running.store(true);
    mark->next = s_recvMarks.load();
    while (!s_recvMarks.compare_exchange_weak(mark->next, mark)) {
    }
    return mark;
}

}  // namespace

int icb_SubscriptionRuns(int handle) {
    for (icbRecvMark_t* m = s_recvMarks.load(); m != nullptr; m = m->next)
        if (m->handle == handle && m->running.load()) return 1;
    return 0;
}

int ICB_Subscribe(int handle, ICB_Callback_t callback, void* userData) {
    if (!icbReady()) return -1;
    ICB_QueInfo_t info;
    if (ICB_QueInfoH(handle, &info) != 0) {
        printf("ICB_Subscribe error on handle [%d]\n", handle);
        return -1;
    }
    icbSubscription_t* sub = static_cast<icbSubscription_t*>(calloc(1, sizeof(icbSubscription_t)));
    if (sub == nullptr) {
        perror("Allocation error in ICB_Subscribe\n");
        return -1;
    }
    sub->handle = handle;
    sub->callback = callback;
    sub->userData = userData;
    sub->bufSize = info.maxMsgSize;
    sub->queInfo = info;
    // Nobody joins the receive thread, so it is detached: a joinable thread that
    // ends (when the bus is deleted) would keep its resources for ever.
    icbRecvMark_t* mark = icbNewRecvMark(sub);
    if (ACE_Thread::spawn(icbReceiveThread, mark, THR_NEW_LWP | THR_DETACHED) == -1) {
        mark->running.store(false);
        printf("ICB_Subscribe: thread spwan error\n");
        free(sub);
        return -1;
    }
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
