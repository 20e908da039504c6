/*
 * Runs the nats-server processes of one test and follows them through their log files and
 * JetStream requests. Start takes ports, launches the servers, waits for their logs and then for
 * JetStream; Restart repeats launch and wait for one server with the same ports and store. The
 * index ties together a server's ports, files, process and its name, "s" and the index, which
 * StreamLeader turns back into a number. Start, Restart and WaitReady leave the text of a failure
 * in why_.
 */
#include "nats_cluster.h"

#include <cstdio>
#include <cstdlib>

namespace orvane_test {

// The number of servers is fixed here; their ports stay 0 until Start assigns them.
NatsCluster::NatsCluster(const std::string& dir, int size)
    : dir_(dir), clusterName_(orvane_nats::UniqueClusterName("orvtest")), servers_(size) {
    for (int i = 0; i < size; ++i) {
        servers_[i].store = dir + "/nats" + std::to_string(i);
        servers_[i].log = dir + "/nats" + std::to_string(i) + ".log";
    }
}

NatsCluster::~NatsCluster() {
    // Runs before the members are destroyed, so the servers are ended while ports_ still holds
    // their ports.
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
    spec.clusterName = clusterName_;
    spec.store = s.store;
    spec.log = s.log;
    // A server gets the cluster ports of the others as routes. A single server gets none, and
    // NatsServerArgv then leaves out the cluster options.
    for (int j = 0; j < size() && size() > 1; ++j)
        if (j != i) spec.routes.push_back(servers_[j].clusterPort);
    s.proc.reset(new ChildProcess);
    return s.proc->Start(orvane_nats::NatsServerArgv(spec), s.log + ".out", s.log + ".err");
}

bool NatsCluster::WaitServer(int i, size_t logFrom) {
    const Server& s = servers_[i];
    auto said = [&] {
        const std::string log = ReadFile(s.log);
        // Looks just at what was added after logFrom, since a restarted server's log still has the
        // ready line of its earlier run. The size check keeps substr from throwing on a shorter
        // log.
        return orvane_nats::NatsServerLogReady(log.size() > logFrom ? log.substr(logFrom) : "",
                                               size() > 1);
    };
    // An ended process also stops the wait, so a server that cannot bind does not cost the full 20
    // seconds. The checks behind it tell the two outcomes apart.
    return WaitFor([&] { return said() || s.proc->Wait(0) != -1; }, 20000) && s.proc->running() &&
           said();
}

bool NatsCluster::Start() {
    // The ports are held, so only a program that binds a port of its own
    // choice can be on one; a server that then cannot bind ends at once and
    // the cluster is given new ports, all of them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The new ports are bound before the assignment closes those of the last attempt.
        ports_ = orvane_nats::HeldPorts(2 * size());
        if (!ports_.ok()) {
            why_ = "no free loopback ports";
            continue;
        }
        for (int i = 0; i < size(); ++i) {
            // Two ports to a server: server 1 takes entry 2 for clients and entry 3 for routes.
            servers_[i].port = ports_[2 * i];
            servers_[i].clusterPort = ports_[2 * i + 1];
        }
        bool up = true;
        // Launches them all before waiting for one, so that they come up side by side.
        for (int i = 0; i < size() && up; ++i)
            up = Launch(i);
        for (int i = 0; i < size() && up; ++i)
            up = WaitServer(i, 0);
        if (up) return WaitReady(60000);
        why_ = ReadFile(servers_[0].log);
        for (int i = 0; i < size(); ++i) {
            Kill(i);
            // The next attempt reads the logs from byte 0, where an old ready line would pass for
            // a new one.
            std::remove(servers_[i].log.c_str());
        }
    }
    return false;
}

void NatsCluster::Kill(int i, int sig) {
    if (servers_[i].proc && servers_[i].proc->running()) {
        servers_[i].proc->Kill(sig);
        // Reaps the process, so that a following Launch does not meet the old server still on its
        // ports and store.
        servers_[i].proc->Wait(20000);
    }
}

void NatsCluster::Signal(int i, int sig) {
    if (servers_[i].proc && servers_[i].proc->running()) servers_[i].proc->Kill(sig);
}

bool NatsCluster::Restart(int i) {
    Kill(i);
    // Measured after Kill, when the old process can add nothing more to the log.
    const size_t logFrom = ReadFile(servers_[i].log).size();
    if (Launch(i) && WaitServer(i, logFrom)) return true;
    why_ = "server " + std::to_string(i) + " did not start again:\n" + ReadFile(servers_[i].log);
    return false;
}

int NatsCluster::StreamLeader(const std::string& name) {
    const std::string leader = orvane_nats::StreamLeaderName(UrlList(), name);
    // "s2" gives 2. An empty name, as StreamLeaderName returns without a leader, gives -1.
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

bool NatsCluster::Damaged() const {
    // Reads whole logs, so a message from before a restart still counts.
    for (const Server& s : servers_) {
        const std::string log = ReadFile(s.log);
        if (log.find("stream store EOF") != std::string::npos ||
            log.find("Resetting stream cluster state") != std::string::npos)
            return true;
    }
    return false;
}

std::string NatsCluster::Warnings(size_t most) const {
    std::string out;
    for (size_t i = 0; i < servers_.size(); ++i) {
        std::vector<std::string> hits;
        for (const std::string& line : Lines(ReadFile(servers_[i].log)))
            if (line.find("[WRN]") != std::string::npos || line.find("[ERR]") != std::string::npos)
                hits.push_back(line);
        out += "server " + std::to_string(i) + ": " + std::to_string(hits.size()) +
               " warnings and errors\n";
        // With 50 hits and most = 40 this starts at 10. The line above still tells the full count
        // of 50.
        for (size_t k = hits.size() > most ? hits.size() - most : 0; k < hits.size(); ++k)
            out += hits[k] + "\n";
    }
    return out;
}

}  // namespace orvane_test
