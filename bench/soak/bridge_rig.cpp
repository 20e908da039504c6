#include "bridge_rig.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "bench.h"
#include "kit.h"
#include "nats_run.h"

namespace orvane_soak {
namespace {

using orvane_bench::NowNs;
namespace cleanup = orvane_bench::cleanup;

using orvane_kit::ReadFile;

constexpr int64_t kReadyNs = 60000000000LL;  // patience for a start

}  // namespace

BridgeRig::BridgeRig(Shared* sh, const Options& o, const std::string& dir,
                     const std::string& bridgeProg)
    : sh_(sh), o_(o), dir_(dir), bridgeProg_(bridgeProg) {
    for (int& c : current_)
        c = -1;
}

bool BridgeRig::ChoosePorts() {
    ports_ = orvane_nats::HeldPorts(2 * kNatsServers);
    urls_.clear();
    for (int i = 0; i < kNatsServers; ++i) {
        if (ports_[2 * i] == 0 || ports_[2 * i + 1] == 0) return false;
        urls_.push_back(orvane_nats::LoopbackUrl(ports_[2 * i]));
    }
    return true;
}

bool BridgeRig::Bridged(const std::string& queue) const {
    if (queue == "LoadBalTask" || queue == "MgtTask" || queue == "MgtH323Task") return true;
    for (int p = 0; p < o_.lbPeers; ++p)
        if (queue == kLbPeerQueues[p]) return true;
    return false;
}

std::string BridgeRig::Section(const std::string& node) const {
    std::string urls, queues = "LoadBalTask@a MgtTask@a MgtH323Task@b";
    for (const std::string& u : urls_)
        urls += (urls.empty() ? "" : " ") + u;
    // Only the peer queues that a peer holds are bridged: the load balancer's
    // audit of the others is refused on a, as on one bus, instead of waiting
    // in b's bridge for a receiver that never comes.
    for (int p = 0; p < o_.lbPeers; ++p)
        queues += std::string(" ") + kLbPeerQueues[p] + "@b";
    return "[bridge]\nnode = " + node + "\nnodes = a b\nnats_url = " + urls +
           "\nqueues = " + queues + "\npublish_window = " + std::to_string(kBridgePublishWindow) +
           "\nfetch_batch = " + std::to_string(kBridgeFetchBatch) +
           "\nack_wait_ms = 2000\nretry_delay_ms = 100\npublish_timeout_ms = 1000\n";
}

void BridgeRig::SetConfigs(const std::string& cfgA, const std::string& cfgB) {
    cfg_[kBridgeA] = cfgA;
    cfg_[kBridgeB] = cfgB;
}

std::string BridgeRig::Name(int target) {
    if (target == kBridgeA) return "bridge a";
    if (target == kBridgeB) return "bridge b";
    return "NATS server " + std::to_string(target - kNats0);
}

int BridgeRig::Kills(int target) const {
    if (target < kNats0) return kills_[target];
    int n = 0;
    for (int i = 0; i < kNatsServers; ++i)
        n += kills_[kNats0 + i];
    return n;
}

bool BridgeRig::Launch(int target, const std::vector<std::string>& argv, const std::string& log) {
    Proc p;
    p.target = target;
    p.number = ++starts_[target];
    p.log = log;
    p.startNs = NowNs();
    const std::vector<char*> args = orvane_kit::ExecArgs(argv);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = cleanup::Fork();
    if (pid < 0) return false;
    if (pid == 0) {
        orvane_bench::RedirectOutput(log);
        orvane_kit::Exec(args);
    }
    p.pid = pid;
    procs_.push_back(p);
    current_[target] = static_cast<int>(procs_.size()) - 1;
    return true;
}

bool BridgeRig::LaunchNats(int i) {
    orvane_nats::NatsServerSpec spec = orvane_nats::ClusterMember(ports_.ports(), i, clusterName_);
    spec.name = "s" + std::to_string(i);
    spec.store = dir_ + "/nats" + std::to_string(i);
    // A log per instance: the readiness line of the last one says nothing.
    spec.log =
        dir_ + "/nats" + std::to_string(i) + "-" + std::to_string(starts_[kNats0 + i] + 1) + ".log";
    return Launch(kNats0 + i, orvane_nats::NatsServerArgv(spec), spec.log);
}

void BridgeRig::Reap(Proc& p, bool wait) {
    for (;;) {
        int st = 0;
        pid_t r = waitpid(p.pid, &st, wait ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == p.pid) {
            cleanup::RemovePid(p.pid);
            p.endNs = NowNs();
            current_[p.target] = -1;
        }
        return;
    }
}

bool BridgeRig::WaitNatsServer(int i, std::string* why) {
    Proc& p = procs_[current_[kNats0 + i]];
    const int64_t until = NowNs() + kReadyNs;
    while (!orvane_nats::NatsServerLogReady(ReadFile(p.log), true)) {
        Reap(p, false);
        if (p.endNs != 0 || NowNs() > until) {
            *why = Name(kNats0 + i) + " did not start; see " + p.log;
            return false;
        }
        usleep(20000);
    }
    p.readyNs = NowNs();
    return true;
}

bool BridgeRig::StartNats(std::string* why) {
    for (int i = 0; i < kNatsServers; ++i) {
        if (!LaunchNats(i)) {
            *why = "cannot start nats-server";
            return false;
        }
    }
    for (int i = 0; i < kNatsServers; ++i)
        if (!WaitNatsServer(i, why)) return false;
    if (!orvane_nats::JetStreamReady(urls_, kNatsServers, 60000)) {
        *why = "JetStream of the cluster did not answer";
        return false;
    }
    return true;
}

bool BridgeRig::StartBridge(int h, std::string* why) {
    const std::string log = dir_ + "/bridge-" + (h == kBridgeA ? "a" : "b") + "-" +
                            std::to_string(starts_[h] + 1) + ".log";
    if (!Launch(h, {bridgeProg_, "-busini", cfg_[h]}, log)) {
        *why = "cannot start orvane-bridge";
        return false;
    }
    Proc& p = procs_[current_[h]];
    const int64_t until = NowNs() + kReadyNs;
    while (ReadFile(p.log).find("CBridge::Run \tready") == std::string::npos) {
        Reap(p, false);
        if (p.endNs != 0 || NowNs() > until) {
            *why = Name(h) + " instance " + std::to_string(p.number) + " did not get ready; see " +
                   p.log;
            return false;
        }
        usleep(10000);
    }
    p.readyNs = NowNs();
    return true;
}

bool BridgeRig::Outage(std::mt19937& rng, std::string* why) {
    // Two kills of a bridge in five for each host, one of a NATS server.
    const int draw =
        std::uniform_int_distribution<int>(0, o_.natsKills && natsNote_.empty() ? 4 : 3)(rng);
    int target = draw < 2 ? kBridgeA : draw < 4 ? kBridgeB : kNats0;
    if (target == kNats0) target += std::uniform_int_distribution<int>(0, kNatsServers - 1)(rng);
    Proc& p = procs_[current_[target]];
    KillLog& k = sh_->outages;
    const int n = k.count.load() % kKillLog;
    k.who[n].store(target);
    k.lost[n].store(0);
    k.repeated[n].store(0);
    k.deathNs[n].store(0);
    k.killNs[n].store(NowNs());
    k.count.fetch_add(1);
    kill(p.pid, SIGKILL);
    Reap(p, true);
    k.deathNs[n].store(NowNs());
    p.killed = true;
    ++kills_[target];
    const int pauseMs = std::uniform_int_distribution<int>(0, o_.restartMaxMs)(rng);
    usleep(static_cast<useconds_t>(pauseMs) * 1000);
    if (target < kNats0) return StartBridge(target, why);
    const int i = target - kNats0;
    if (!LaunchNats(i) || !WaitNatsServer(i, why)) return false;
    // Back in the cluster, with the streams' copies caught up enough that the
    // next kill of another server leaves a quorum.
    if (!orvane_nats::JetStreamReady(urls_, kNatsServers, 60000)) {
        *why = "JetStream did not answer with three replicas after " + Name(target) + " restarted";
        return false;
    }
    // The hosts' streams and the bridges' consumers caught up on it too:
    // until then another server's kill would leave them without a quorum,
    // which is two servers down, not one. A copy that does not catch up
    // (nats-server 2.9 may keep resetting one after a SIGKILL) ends the
    // NATS server kills of the run; the bridges' go on.
    // Each stream between the hosts, with a consumer per destination queue.
    const std::pair<const char*, std::vector<std::string>> streams[] = {
        {"ORVANE_a_b", {"LoadBalTask", "MgtTask"}}, {"ORVANE_b_a", {"MgtH323Task"}}};
    for (const auto& sc : streams) {
        const char* stream = sc.first;
        if (!orvane_nats::StreamsCurrent(urls_, stream, sc.second, kNatsServers, 30000)) {
            natsNote_ = std::string("stream ") + stream +
                        " or its consumer not current 30 s after " + Name(target) +
                        " restarted (see " + procs_[current_[target]].log +
                        "); no NATS server killed after that";
            break;
        }
    }
    return true;
}

std::string BridgeRig::Ended() {
    for (int t = 0; t < kNats0 + kNatsServers; ++t) {
        if (current_[t] < 0) continue;
        Proc& p = procs_[current_[t]];
        Reap(p, false);
        if (p.endNs != 0)
            return Name(t) + " instance " + std::to_string(p.number) + " (pid " +
                   std::to_string(p.pid) + ") ended by itself; see " + p.log;
    }
    return "";
}

void BridgeRig::StopAll() {
    // The bridges first, so that they see no server go.
    for (int t = 0; t < kNats0 + kNatsServers; ++t) {
        if (current_[t] < 0) continue;
        Proc& p = procs_[current_[t]];
        kill(p.pid, SIGKILL);
        Reap(p, true);
    }
}

}  // namespace orvane_soak
