// Administration of a bus: delete, partial open, semaphore status.
#include "bus_adm.h"

#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

static icbOB_t* icb_gOB = nullptr;

int icbSetOB(icbOB_t* bus) {
    icb_gOB = bus;
    return 0;
}

icbOB_t* icbGetOB() {
    return icb_gOB;
}

int icb_LoadConfigARG(int* argc, char** argv, int flag) {
    icb_Argv(argc, argv);
    return icb_LoadConfigFile(lowcfg_GetCfgFileName(), flag);
}

int icb_adm_DeleteShmStd(int* argc, char** argv) {
    icb_Argv(argc, argv);
    if (icb_LoadConfigARG(argc, argv, 0) != 0) printf("[ICB.delete] error loading config file\n");
    return lowDeleteShm(pSegm->mini.shmemFile);
}

int icbOpenPartialShm(const char* path, int* argc, char** argv) {
    return icb_OpenCfgShmFlags(0, path, argc, argv, ICB_OPEN_PARTIAL);
}

void ShmShowBitsCFG(FILE* out, int* argc, char** argv, char**) {
    icbOpenPartialShm(nullptr, argc, argv);
    admShmShowBits(icbGetOB(), out);
}

void admShmShowBits(icbOB_t*, FILE* out) {
    ShSeg* seg = pSegm->base;
    // Nothing is mapped when the partial open failed before mapping.
    if (!pSegm->mapped || seg == nullptr) {
        fprintf(out, "# no bus mapped\n");
        return;
    }
    fprintf(out, "# begin sem-status. num-queues=%d\n", seg->numSlots);
    fprintf(out, "  global-sem=%d\n", ApSemGetVal(SEM_GLOBAL, pSegm, 0));
    for (int i = 1; i <= seg->numQueues; ++i) {
        ShQue* q = GetQue(seg, i);
        if (q == nullptr) {
            fprintf(out, "  que[%d] NULL??\n", i);
            continue;
        }
        fprintf(out, "  que[%d](%-10s) nmsg=%4d SEMQUE=%d SEMMSG=%d\n", i, q->name, q->numMsgs,
                ApSemGetVal(SEM_QUEUE, pSegm, i), ApSemGetVal(SEM_MSG, pSegm, i));
    }
    fprintf(out, "# end of sem-status\n");
}
