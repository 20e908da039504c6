// A NATS cluster with JetStream of its own for a test: servers on loopback
// ports that the cluster holds for its whole life (also while a server is
// down), under a cluster name of its own, each with its own store directory
// under the test's temporary directory, started and ended by pid. No other
// cluster on the machine can route to it or take one of its ports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "nats_run.h"

namespace orvane_test {

class NatsCluster {
  public:
    // size servers (1 or 3) under dir; nothing runs before Start.
    NatsCluster(const std::string& dir, int size);
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    // Starts every server and waits until JetStream answers. False (with the
    // servers' logs in why()) when it does not within the time.
    bool Start();
    // Ends server i with sig and reaps it.
    void Kill(int i, int sig = 9);
    // Sends sig to server i without waiting for anything (SIGSTOP, SIGCONT).
    void Signal(int i, int sig);
    // Starts server i again with its ports and its store; false (with its
    // log in why()) when it does not say it is ready.
    bool Restart(int i);
    // Waits until JetStream answers through every server that runs.
    bool WaitReady(int timeoutMs);

    // Index of the server that leads stream name, or -1.
    int StreamLeader(const std::string& name);

    // The client URLs, blank-separated, as nats_url takes them.
    std::string Urls() const;
    std::string Url(int i) const;
    std::vector<std::string> UrlList() const;
    int size() const { return static_cast<int>(servers_.size()); }
    const std::string& why() const { return why_; }
    // Whether a server said that its copy of a stream is damaged (a store
    // cut short by a kill, reset again and again by nats-server 2.9).
    bool Damaged() const;
    // The servers' warning and error lines, the last `most` of each, for a
    // test's failure message.
    std::string Warnings(size_t most = 40) const;

  private:
    struct Server {
        int port = 0;
        int clusterPort = 0;
        std::string store;
        std::string log;
        std::unique_ptr<ChildProcess> proc;
    };
    bool Launch(int i);
    // Waits until server i, started when its log was logFrom bytes long, says
    // it is ready; false when it ends first or takes too long.
    bool WaitServer(int i, size_t logFrom);

    std::string dir_;
    std::string clusterName_;
    orvane_nats::HeldPorts ports_;
    std::vector<Server> servers_;
    std::string why_;
};

using orvane_nats::NatsServerPath;

}  // namespace orvane_test
