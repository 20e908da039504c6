// What the parent and every peer of the soak share: the kill log's question.
#include "soak.h"

namespace orvane_soak {

bool KilledBetween(const Shared* sh, Server s, int64_t fromNs, int64_t toNs) {
    const KillLog& k = sh->kills[s];
    const int n = k.count.load();
    // The oldest entry is left out: the next kill overwrites it.
    for (int i = n - 1; i >= 0 && i > n - kKillLog; --i) {
        const int64_t killed = k.killNs[i % kKillLog].load();
        const int64_t dead = k.deathNs[i % kKillLog].load();
        if (killed < toNs && (dead == 0 || dead > fromNs)) return true;
        // Kills are logged in time order: the earlier ones died earlier still.
        if (dead != 0 && dead <= fromNs) return false;
    }
    return false;
}

bool ChargeOutage(Shared* sh, int64_t fromNs, int64_t toNs, bool repeat) {
    KillLog& k = sh->outages;
    const int n = k.count.load();
    // A message lost went with the earliest outage in its span, the one
    // that had it in hand; a repeat comes right after the restart that
    // delivers it again, the latest. Outages are logged in time order.
    int first = -1;
    for (int i = n - 1; i >= 0 && i > n - kKillLog; --i) {
        const int64_t killed = k.killNs[i % kKillLog].load();
        const int64_t dead = k.deathNs[i % kKillLog].load();
        if (dead != 0 && dead <= fromNs) break;
        if (killed < toNs) {
            first = i;
            if (repeat) break;
        }
    }
    if (first < 0) return false;
    // The array is picked before it is indexed: indexed inside the
    // conditional, GCC 12's address build saw first as maybe uninitialized.
    std::atomic<long>* charged = repeat ? k.repeated : k.lost;
    charged[first % kKillLog].fetch_add(1);
    return true;
}

}  // namespace orvane_soak
