// Administration of a bus: delete, partial open, semaphore status.
#include "bus_adm.h"

#include <cerrno>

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
    // Only a configuration read in full says which file and which sets are
    // this bus's: with less, another bus's sets might go.
    lowCreationPrm_t* prm = icb_LoadSprmAlloc(lowcfg_GetCfgFileName());
    if (prm == nullptr) {
        printf("[ICB.delete] error loading config file\n");
        printf("[ICB.delete] nothing deleted\n");
        return -1;
    }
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
    // Counts and offsets of a header that does not check out lead anywhere.
    if (icb_SegUsable(seg) != 0) {
        fprintf(out, "# bus file header not usable: not of this layout, or larger than the file\n");
        fprintf(out, "  global-sem=%d\n", ApSemGetVal(SEM_GLOBAL, pSegm, 0));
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
        fprintf(out, "  que[%d](%-10.15s) nmsg=%4d SEMQUE=%d SEMMSG=%d\n", i, q->name, q->numMsgs,
                ApSemGetVal(SEM_QUEUE, pSegm, i), ApSemGetVal(SEM_MSG, pSegm, i));
    }
    fprintf(out, "# end of sem-status\n");
}

namespace {

// The verdict on one queue; returns the problems it found.
int verifyQueue(FILE* out, ShQue* q, int i) {
    fprintf(out, "  que[%d](%-10.15s) ", i, q->name);
    if (!icb_QueRecordOk(i)) {
        fprintf(out, "PROBLEM: damaged queue record\n");
        return 1;
    }
    int lock = ApSemGetVal(SEM_QUEUE, pSegm, i), count = ApSemGetVal(SEM_MSG, pSegm, i);
    int live = ApSemGetVal(SEM_LIVE, pSegm, i);
    if (lock < 0 || count < 0 || live < 0) {
        fprintf(out, "PROBLEM: semaphore set missing\n");
        return 1;
    }
    int waiting = 0, free = 0;
    if (icb_QueLengths(i, &waiting, &free, 2000) != 0) {
        fprintf(out, "PROBLEM: %s\n",
                errno == EAGAIN ? "queue lock not free for 2 s" : "damaged list");
        return 1;
    }
    // The count is read outside the lock: a receiver between taking a count and
    // unlinking makes it one lower for that moment. Run again on a quiet queue.
    count = ApSemGetVal(SEM_MSG, pSegm, i);
    int problems = 0;
    fprintf(out, "waiting=%d count=%d numMsgs=%d free=%d blocks=%d", waiting, count, q->numMsgs,
            free, q->numBlocks);
    if (count < waiting) {
        fprintf(
            out,
            "; PROBLEM: %d message(s) waiting uncounted (a process ended between linking and counting, or a plain receiver between counting and unlinking)",
            waiting - count);
        ++problems;
    } else if (count > waiting) {
        fprintf(out, "; PROBLEM: count above the list by %d (receivers will find it empty)",
                count - waiting);
        ++problems;
    }
    if (q->numMsgs != waiting) {
        fprintf(out, "; PROBLEM: numMsgs differs from the list");
        ++problems;
    }
    if (free + waiting < q->numBlocks) {
        fprintf(out, "; PROBLEM: %d block(s) lost (a process ended holding them)",
                q->numBlocks - free - waiting);
        ++problems;
    }
    fprintf(out, problems ? "\n" : "; ok\n");
    return problems;
}

}  // namespace

int icb_adm_VerifyShm(FILE* out) {
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr) {
        fprintf(out, "# no bus mapped\n");
        return -1;
    }
    fprintf(out, "# begin verify\n");
    int problems = 0;
    if (icb_SegUsable(seg) != 0) {
        fprintf(out, "  PROBLEM: bus file header not usable\n");
        problems = 1;
    } else {
        if (seg->ready != 1) {
            fprintf(out, "  PROBLEM: bus not ready\n");
            ++problems;
        }
        for (int i = 1; i <= seg->numQueues; ++i) {
            ShQue* q = GetQue(seg, i);
            if (q == nullptr) {
                fprintf(out, "  que[%d] PROBLEM: beyond the file\n", i);
                ++problems;
                continue;
            }
            problems += verifyQueue(out, q, i);
        }
    }
    fprintf(out, "# end of verify: %d problem(s)\n", problems);
    return problems;
}
