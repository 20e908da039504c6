// Creation records of a bus: building one from a configuration file, the
// current record, and the name slot.
//
// Ownership: the record, its queNames array and every string are malloc'd and
// released with free; queues is a new[] array of constructed entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus_cfg.h"
#include "shmque.h"
#include "bus_syshooks.h"

lowCreationPrm_t* gSprm = nullptr;
char lowshm_Name[256] = "";

namespace {

// Frees a record that icb_LoadSprmAlloc could not finish. It was made current
// at once, so it is unregistered first: nothing may point at freed memory.
lowCreationPrm_t* dropHalfBuilt(lowCreationPrm_t* record) {
    if (icbGetSprm() == record) icbSetSprm(nullptr);
    icb_DeleteSprm(record);
    return nullptr;
}

}  // namespace

lowCreationPrm_t* icb_AllocSprm(int slots) {
    if (slots < 0) return nullptr;
    auto* record = static_cast<lowCreationPrm_t*>(calloc(1, sizeof(lowCreationPrm_t)));
    if (record == nullptr) {
        icb_SayErrno("Malloc error in icb_LoadSprmAlloc");
        return nullptr;
    }
    record->maxQueues = slots;
    record->queues = new (std::nothrow) lowQueSizePrm_t[static_cast<size_t>(slots)];
    // One spare entry, so that a record of 0 slots still gets an array.
    record->queNames = static_cast<char**>(calloc(static_cast<size_t>(slots) + 1, sizeof(char*)));
    if (record->queues == nullptr || record->queNames == nullptr) {
        icb_SayErrno("Malloc error in icb_LoadSprmAlloc");
        icb_DeleteSprm(record);
        return nullptr;
    }
    return record;
}

lowCreationPrm_t* icb_LoadSprmAlloc(const char* path) {
    lowcfg_SetCfgFileName(path);
    cbi_Mini_Params_t* mini = &pSegm->mini;
    if (lowcfg_GetMandatory(mini) != 0) return nullptr;
    lowCreationPrm_t* record = icb_AllocSprm(mini->numQueues);
    if (record == nullptr) return nullptr;
    icbSetSprm(record);
    int declared = lowcfg_LoadQueNameList(mini->numQueues, record->queNames);
    if (declared <= 0) return dropHalfBuilt(record);
    record->shmemFile = strdup(mini->shmemFile);
    if (record->shmemFile == nullptr) return dropHalfBuilt(record);
    bool refused = false;
    for (int i = 0; i < declared; ++i) {
        if (record->queNames[i] != nullptr &&
            lowcfg_GetQueDef(record->queNames[i], &record->queues[i], mini) != 0) {
            refused = true;
        }
    }
    if (refused) return dropHalfBuilt(record);
    record->numQueues = declared;
    return record;
}

void icb_DeleteSprm(lowCreationPrm_t* record) {
    if (record == nullptr) return;
    free(record->shmemFile);
    delete[] record->queues;
    if (record->queNames != nullptr) {
        for (int i = 0; i < record->maxQueues; ++i)
            free(record->queNames[i]);
        free(record->queNames);
    }
    free(record);
}

int icbSetSprm(lowCreationPrm_t* record) {
    gSprm = record;
    return 0;
}

lowCreationPrm_t* icbGetSprm() {
    return gSprm;
}

int LowShm_SetName(const char* name) {
    if (name == nullptr) name = "";
    size_t n = strnlen(name, sizeof(lowshm_Name) - 1);
    memmove(lowshm_Name, name, n);
    lowshm_Name[n] = '\0';
    return 0;
}

char* LowShm_GetName() {
    return lowshm_Name;
}
