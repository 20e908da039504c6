// Attaching to an arbitrary bus file and walking it, as the administration
// tool does: a small real bus (its semaphore sets and configuration) is made
// once; for every input its bus file is replaced by the input and each walk
// command of orvane-busadm runs on it in this process, from a state as fresh
// as a new process's. The walks must neither fault nor leave a semaphore
// value of the bus changed.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus_pub.h"
#include "bus_sem.h"
#include "busadm.h"
#include "harness.h"
#include "shmque.h"
#include "targets.h"

namespace orvane_fuzz {

namespace {

const char kName[] = "busfile";

// The commands (with their arguments) that walk a bus file; each runs on
// every input.
const std::vector<std::vector<std::string>> kWalks = {
    {"status"},
    {"verify"},
    {"metrics"},
};

// Slots of the fuzz bus, and the largest input: a header may promise as many
// slots as the file can hold records for, and every key they name must stay
// inside the target's own range.
constexpr int kSlots = 4;
constexpr size_t kMaxInput =
    ICB_SHM_HEADER_SIZE + static_cast<size_t>(kSemSpan - 1) * ICB_SHM_QUEUE_SIZE;

std::string g_cfg, g_busFile;
int g_semKey = 0;
std::vector<std::vector<unsigned short>> g_semValues;

std::vector<std::vector<unsigned short>> semValues() {
    std::vector<std::vector<unsigned short>> all;
    for (int i = 0; i <= kSlots; ++i) {
        const int n = i == 0 ? 1 : 3;
        std::vector<unsigned short> v(n, 0xFFFF);
        int id = semget(static_cast<key_t>(g_semKey + i), 0, 0);
        if (id != -1) {
            for (int k = 0; k < n; ++k)
                v[k] = static_cast<unsigned short>(semctl(id, k, GETVAL));
        }
        all.push_back(v);
    }
    return all;
}

// What a new process of the tool starts from: nothing mapped, no semaphore
// descriptors, no creation record.
void freshProcess() {
    if (pSegm->mapped) {
        munmap(pSegm->mapping.addr, pSegm->mapping.length);
        pSegm->mapped = 0;
        pSegm->base = nullptr;
    }
    if (gSemTbl.inited) icbUninitSemNames(&gSemTbl);
    if (lowCreationPrm_t* p = icbGetSprm()) {
        icbSetSprm(nullptr);
        icb_DeleteSprm(p);
    }
}

}  // namespace

int BusFileInit(const std::string& workDir, int semKey) {
    g_cfg = workDir + "/bus.ini";
    g_busFile = workDir + "/bus.shm";
    g_semKey = semKey;
    FILE* f = fopen(g_cfg.c_str(), "w");
    if (f == nullptr) return -1;
    fprintf(f,
            "[bus:shmem]\nshmem_file=%s\nnum_queues=%d\nsem_key=%d\n"
            "[queue:default]\nmax_msg_size=64\nmsg_per_queue=8\nsend_dead=0\n"
            "[queue:LoadBalTask]\n[queue:MgtTask]\nmsg_per_queue=4\n"
            "[queue:MgtH323Task]\nmax_msg_size=30\nsend_dead=1\n",
            g_busFile.c_str(), kSlots, semKey);
    fclose(f);
    if (CreateBusInChild(g_cfg) != 0) return -1;
    g_semValues = semValues();
    return 0;
}

void BusFileRun(const uint8_t* data, size_t size) {
    // An empty bus file cannot be mapped, and the tool ends then by design.
    if (size == 0 || size > kMaxInput) return;
    for (const std::vector<std::string>& walk : kWalks) {
        freshProcess();
        if (WriteWhole(g_busFile, data, size) != 0) Broken(kName, "cannot write the bus file");
        std::vector<std::string> args = {"orvane-busadm"};
        args.insert(args.end(), walk.begin(), walk.end());
        args.insert(args.end(), {"-busini", g_cfg});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // No other process uses this bus: a walk's pauses would wait for nothing.
        SkipSleeps(true);
        orvane::busadm::Main(static_cast<int>(args.size()), argv.data());
        SkipSleeps(false);
        fflush(stdout);
        if (semValues() != g_semValues) Broken(kName, "a walk left a semaphore value changed");
    }
    freshProcess();
}

}  // namespace orvane_fuzz
