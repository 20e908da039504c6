// Kept apart from the other fixtures so that tests which do not touch the bus
// do not link the bus's process-wide state.
#include <sys/mman.h>

#include <cstring>

#include "bus_fixture.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

namespace orvane_test {

void ResetBusProcessState() {
    if (pSegm->mapped && pSegm->mapping.addr) munmap(pSegm->mapping.addr, pSegm->mapping.length);
    lowCreationPrm_t* prm = icbGetSprm();
    icbSetSprm(nullptr);
    icb_DeleteSprm(prm);
    ApSemSetWaitMode(ICB_WAIT_ADAPTIVE);
    memset(pSegm, 0, sizeof(pSegm));
    if (gSemTbl.inited) icbUninitSemNames(&gSemTbl);
    memset(&gSemTbl, 0, sizeof(gSemTbl));
    g_ICB_Inited = 0;
    g_BUS_MAXQUES = 20;
    g_BUS_MAXMSGSIZE = 2048;
    g_BUS_MSGPERQUE = 100;
    g_BUS_SHM_KEY = 0x20010101;
    g_BUS_SEM_KEY = 0x20010103;
    g_BUS_SEM_PROT = 0660;
    g_BUS_SEND_DEAD = 0;
    lowcfg_SetCfgFileName("bus.ini");
}

}  // namespace orvane_test
