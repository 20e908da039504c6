// What the parent and every peer of the soak share: the kill log's question
// and attaching to the bus.
#include <string>

#include "bus_pub.h"
#include "soak.h"

namespace orvane_soak {

bool KilledBetween(const Shared* sh, Server s, int64_t fromNs, int64_t toNs) {
    const KillLog& k = sh->kills[s];
    const int n = k.count.load();
    for (int i = n - 1; i >= 0; --i) {
        const int64_t killed = k.killNs[i].load();
        const int64_t dead = k.deathNs[i].load();
        if (killed < toNs && (dead == 0 || dead > fromNs)) return true;
        // Kills are logged in time order: the earlier ones died earlier still.
        if (dead != 0 && dead <= fromNs) return false;
    }
    return false;
}

bool AttachBus(const std::string& cfg, const char* prog) {
    std::string name = prog, opt = "-busini", path = cfg;
    char* argv[] = {&name[0], &opt[0], &path[0], nullptr};
    int argc = 3;
    return ICB_MainInit(&argc, argv) == 0;
}

}  // namespace orvane_soak
