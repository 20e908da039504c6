// The bridge mode's rig: a NATS cluster of three servers on loopback, the
// [bridge] sections of the two buses (servers on host a, peers on host b), a
// bridge per host, and the kills of bridges and NATS servers, each logged in
// the shared outage log before kill() and after the reaping.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nats_run.h"

#include "soak.h"

namespace orvane_soak {

class BridgeRig {
  public:
    // One process of the rig, in the order started.
    struct Proc {
        int target = 0;  // Outage: kBridgeA, kBridgeB, kNats0 + i
        int number = 0;  // 1 for the first instance of the target
        pid_t pid = -1;
        int64_t startNs = 0, readyNs = 0, endNs = 0;
        bool killed = false;
        std::string log;
    };

    BridgeRig(Shared* sh, const Options& o, const std::string& dir, const std::string& bridgeProg);

    // Chooses the servers' ports, all at once. False when none could be had.
    bool ChoosePorts();
    // The [bridge] section of host `node` ("a" or "b").
    std::string Section(const std::string& node) const;
    // True for the queues the sections place on a host.
    bool Bridged(const std::string& queue) const;
    // The run directory, where the servers' stores and every log go.
    void SetDir(const std::string& dir) { dir_ = dir; }
    // The hosts' configuration files, a's and b's.
    void SetConfigs(const std::string& cfgA, const std::string& cfgB);

    // Starts the cluster and waits until JetStream answers with three
    // replicas. False with the reason in why.
    bool StartNats(std::string* why);
    // Starts host h's bridge (kBridgeA or kBridgeB) and waits until it is
    // ready. False with the reason in why.
    bool StartBridge(int h, std::string* why);
    // Kills a bridge or a NATS server drawn by rng (SIGKILL), starts it again
    // after up to --restart-max-ms and waits until it serves. False with the
    // reason in why when it does not come back.
    bool Outage(std::mt19937& rng, std::string* why);
    // A process of the rig that ended by itself, described; "" when none did.
    std::string Ended();
    // Ends every process of the rig (SIGKILL) and reaps it.
    void StopAll();

    const std::vector<Proc>& procs() const { return procs_; }
    // Kills so far of target (kNats0 counts every NATS server).
    int Kills(int target) const;
    // Why the NATS server kills stopped early, or "".
    const std::string& natsNote() const { return natsNote_; }
    // "bridge a", "bridge b", "NATS server 1" ...
    static std::string Name(int target);

  private:
    bool Launch(int target, const std::vector<std::string>& argv, const std::string& log);
    bool LaunchNats(int i);
    bool WaitNatsServer(int i, std::string* why);
    void Reap(Proc& p, bool wait);

    Shared* sh_;
    const Options& o_;
    std::string dir_, bridgeProg_, cfg_[2];
    // Client and route port of each server, held for the whole run, and a
    // cluster name of its own: nothing else on the machine joins the cluster
    // or takes a killed server's port before its restart.
    orvane_nats::HeldPorts ports_;
    std::string clusterName_ = orvane_nats::UniqueClusterName("orvane-soak");
    std::vector<std::string> urls_;
    std::vector<Proc> procs_;
    int current_[kNats0 + kNatsServers];  // index into procs_, -1 while down
    int starts_[kNats0 + kNatsServers] = {};
    int kills_[kNats0 + kNatsServers] = {};
    std::string natsNote_;
};

}  // namespace orvane_soak
