#include "nats_cluster.h"

#include <cstdlib>

namespace orvane_test {

int FreePort() {
    return FreePorts(1)[0];
}

NatsCluster::NatsCluster(const std::string& dir, int size) : dir_(dir), servers_(size) {
    for (int i = 0; i < size; ++i) {
        servers_[i].store = dir + "/nats" + std::to_string(i);
        servers_[i].log = dir + "/nats" + std::to_string(i) + ".log";
    }
}

NatsCluster::~NatsCluster() {
    for (int i = 0; i < size(); ++i)
        Kill(i);
}

std::string NatsCluster::Url(int i) const {
    return orvane_nats::LoopbackUrl(servers_[i].port);
}

std::string NatsCluster::Urls() const {
    std::string s;
    for (int i = 0; i < size(); ++i)
        s += (i ? " " : "") + Url(i);
    return s;
}

std::vector<std::string> NatsCluster::UrlList() const {
    std::vector<std::string> v;
    for (int i = 0; i < size(); ++i)
        v.push_back(Url(i));
    return v;
}

bool NatsCluster::Launch(int i) {
    Server& s = servers_[i];
    orvane_nats::NatsServerSpec spec;
    spec.name = "s" + std::to_string(i);
    spec.port = s.port;
    spec.clusterPort = s.clusterPort;
    spec.clusterName = "orvtest";
    spec.store = s.store;
    spec.log = s.log;
    for (int j = 0; j < size() && size() > 1; ++j)
        if (j != i) spec.routes.push_back(servers_[j].clusterPort);
    s.proc.reset(new ChildProcess);
    return s.proc->Start(orvane_nats::NatsServerArgv(spec), s.log + ".out", s.log + ".err");
}

bool NatsCluster::Start() {
    // Another test may take a port between its choice and the server's
    // bind; a server that ends at once is given new ports, all of them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<int> ports = FreePorts(2 * size());
        for (int i = 0; i < size(); ++i) {
            servers_[i].port = ports[2 * i];
            servers_[i].clusterPort = ports[2 * i + 1];
        }
        bool up = true;
        for (int i = 0; i < size() && up; ++i)
            up = Launch(i);
        for (int i = 0; i < size() && up; ++i) {
            up = WaitFor(
                     [&] {
                         return orvane_nats::NatsServerLogReady(ReadFile(servers_[i].log),
                                                                size() > 1) ||
                                servers_[i].proc->Wait(0) != -1;
                     },
                     20000) &&
                 servers_[i].proc->running();
        }
        if (up) return WaitReady(60000);
        why_ = ReadFile(servers_[0].log);
        for (int i = 0; i < size(); ++i)
            Kill(i);
    }
    return false;
}

void NatsCluster::Kill(int i, int sig) {
    if (servers_[i].proc && servers_[i].proc->running()) {
        servers_[i].proc->Kill(sig);
        servers_[i].proc->Wait(20000);
    }
}

void NatsCluster::Signal(int i, int sig) {
    if (servers_[i].proc && servers_[i].proc->running()) servers_[i].proc->Kill(sig);
}

bool NatsCluster::Restart(int i) {
    Kill(i);
    return Launch(i);
}

int NatsCluster::StreamLeader(const std::string& name) {
    const std::string leader = orvane_nats::StreamLeaderName(UrlList(), name);
    const int i = leader.size() > 1 && leader[0] == 's' ? std::atoi(leader.c_str() + 1) : -1;
    return i >= 0 && i < size() ? i : -1;
}

bool NatsCluster::WaitReady(int timeoutMs) {
    if (orvane_nats::JetStreamReady(UrlList(), size(), timeoutMs)) return true;
    why_ = "JetStream not ready:\n";
    for (int i = 0; i < size(); ++i)
        why_ += ReadFile(servers_[i].log);
    return false;
}

}  // namespace orvane_test
