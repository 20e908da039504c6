// Running nats-server on loopback, for the bridge's tests and benchmarks:
// free ports, a server's command line, and whether JetStream answers. No test
// framework here, so that the benchmarks link it too.
#pragma once

#include <string>
#include <vector>

namespace orvane_nats {

// Path of the nats-server program.
std::string NatsServerPath();

// n distinct loopback TCP ports, each held by a bound socket that does not
// listen, for as long as the object lives. nats-server binds with
// SO_REUSEADDR, which such a socket lets through; the kernel's own choice of
// a port (bind to port 0, the local port of a connect) never falls on a held
// one. So no other program on the machine is given a cluster's port between
// its choice and the server's bind, nor while a server is down for a restart:
// a route or a client that reconnects to it finds the cluster's own server or
// none. A port that could not be had is 0.
class HeldPorts {
  public:
    explicit HeldPorts(int n = 0);
    ~HeldPorts();
    HeldPorts(const HeldPorts&) = delete;
    HeldPorts& operator=(const HeldPorts&) = delete;
    HeldPorts(HeldPorts&& o) noexcept;
    HeldPorts& operator=(HeldPorts&& o) noexcept;

    const std::vector<int>& ports() const { return ports_; }
    int operator[](size_t i) const { return ports_[i]; }
    // True when every port was had.
    bool ok() const;

  private:
    void Release();
    std::vector<int> fds_;
    std::vector<int> ports_;
};

// A cluster name no other cluster on the machine has: servers refuse a route
// from a cluster of another name, so two clusters never merge even when one
// reaches the other's route port.
std::string UniqueClusterName(const std::string& base);

// One server of a cluster on 127.0.0.1.
struct NatsServerSpec {
    std::string name;         // server name, unique in the cluster
    int port = 0;             // client port
    int clusterPort = 0;      // route port; unused when routes is empty
    std::vector<int> routes;  // the other servers' route ports
    std::string clusterName;  // used with routes
    std::string store;        // JetStream store directory
    std::string log;          // the server's log file
};
// Member i of a cluster whose ports are laid out as HeldPorts(2 * n) gives
// them: client port 2i, route port 2i + 1; its routes go to every other
// member's route port. Name, store and log are left to the caller.
NatsServerSpec ClusterMember(const std::vector<int>& ports, int i, const std::string& clusterName);
// The command line that starts spec's server with JetStream.
std::vector<std::string> NatsServerArgv(const NatsServerSpec& spec);

// True once the server's log tells it is ready: for a member of a cluster,
// also that it listens for routes (it says ready before it binds that port).
bool NatsServerLogReady(const std::string& logText, bool clustered);

// Waits up to timeoutMs until a memory stream with `replicas` copies can be
// made through urls (the meta leader is elected and that many servers are its
// peers); the stream is removed at once.
bool JetStreamReady(const std::vector<std::string>& urls, int replicas, int timeoutMs);

// Waits up to timeoutMs until stream `name` and each of its `consumers` have
// a leader and `replicas` copies in all, every one current: a server that
// came back has caught up, so that losing another leaves a quorum. A stream
// or consumer that does not exist counts as current.
bool StreamsCurrent(const std::vector<std::string>& urls, const std::string& name,
                    const std::vector<std::string>& consumers, int replicas, int timeoutMs);

// What the cluster says of stream `name` and its `consumers` (counts,
// sequences, leader), for a test's failure message.
std::string StreamReport(const std::vector<std::string>& urls, const std::string& name,
                         const std::vector<std::string>& consumers);

// Name of the server that leads stream `name`, or "" when none is known.
std::string StreamLeaderName(const std::vector<std::string>& urls, const std::string& name);

// "nats://127.0.0.1:PORT".
std::string LoopbackUrl(int port);

}  // namespace orvane_nats
