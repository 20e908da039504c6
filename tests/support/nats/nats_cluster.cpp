#include "nats_cluster.h"

#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orvane_test {

std::string NatsServerPath() {
    // Debian installs the server in /usr/sbin; elsewhere it may be in /usr/bin.
    for (const char* p :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "/usr/sbin/nats-server";
}

int FreePort() {
    return FreePorts(1)[0];
}

std::vector<int> FreePorts(int n) {
    // Every socket stays bound until all ports are chosen, so that the kernel
    // cannot hand the same port out twice.
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        int port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        if (fd >= 0) fds.push_back(fd);
        ports.push_back(port);
    }
    for (int fd : fds)
        close(fd);
    return ports;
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
    return "nats://127.0.0.1:" + std::to_string(servers_[i].port);
}

std::string NatsCluster::Urls() const {
    std::string s;
    for (int i = 0; i < size(); ++i)
        s += (i ? " " : "") + Url(i);
    return s;
}

bool NatsCluster::Launch(int i) {
    Server& s = servers_[i];
    std::vector<std::string> argv = {NatsServerPath(),
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(s.port),
                                     "-n",
                                     "s" + std::to_string(i),
                                     "-js",
                                     "-sd",
                                     s.store,
                                     "-l",
                                     s.log};
    if (size() > 1) {
        std::string routes;
        for (int j = 0; j < size(); ++j) {
            if (j == i) continue;
            routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                      std::to_string(servers_[j].clusterPort);
        }
        argv.insert(argv.end(),
                    {"--cluster_name", "orvtest", "--cluster",
                     "nats://127.0.0.1:" + std::to_string(s.clusterPort), "--routes", routes});
    }
    s.proc.reset(new ChildProcess);
    return s.proc->Start(argv, s.log + ".out", s.log + ".err");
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
                         // A server says it is ready before it binds its
                         // route port, which may still fail.
                         const std::string log = ReadFile(servers_[i].log);
                         return (Contains(log, "Server is ready") &&
                                 (size() == 1 ||
                                  Contains(log, "Listening for route connections"))) ||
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

bool NatsCluster::Restart(int i) {
    Kill(i);
    return Launch(i);
}

int NatsCluster::StreamLeader(const std::string& name) {
    std::vector<std::string> keep;
    std::vector<const char*> urls;
    for (int i = 0; i < size(); ++i)
        keep.push_back(Url(i));
    for (const std::string& u : keep)
        urls.push_back(u.c_str());
    natsOptions* o = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    jsStreamInfo* si = nullptr;
    int leader = -1;
    if (natsOptions_Create(&o) == NATS_OK &&
        natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size())) == NATS_OK &&
        natsConnection_Connect(&nc, o) == NATS_OK &&
        natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
        js_GetStreamInfo(&si, js, name.c_str(), nullptr, nullptr) == NATS_OK &&
        si->Cluster != nullptr && si->Cluster->Leader != nullptr && si->Cluster->Leader[0] == 's') {
        leader = std::atoi(si->Cluster->Leader + 1);
    }
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(o);
    return leader >= 0 && leader < size() ? leader : -1;
}

// JetStream is ready when a stream with a copy on every server can be made
// (the meta leader is elected and every server is its peer); the stream is
// removed at once.
bool NatsCluster::WaitReady(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<const char*> urls;
    std::vector<std::string> keep;
    for (int i = 0; i < size(); ++i)
        keep.push_back(Url(i));
    for (const std::string& u : keep)
        urls.push_back(u.c_str());
    const char* subjects[] = {"orvane-test-ready"};
    while (std::chrono::steady_clock::now() < end) {
        natsOptions* o = nullptr;
        natsConnection* nc = nullptr;
        jsCtx* js = nullptr;
        jsStreamInfo* si = nullptr;
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = "ORVANE_TEST_READY";
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        sc.Storage = js_MemoryStorage;
        sc.Replicas = size();
        // Short waits: until the cluster has its leader requests go unanswered.
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Wait = 500;
        bool ok =
            natsOptions_Create(&o) == NATS_OK &&
            natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size())) == NATS_OK &&
            natsConnection_Connect(&nc, o) == NATS_OK &&
            natsConnection_JetStream(&js, nc, &jo) == NATS_OK &&
            js_AddStream(&si, js, &sc, nullptr, nullptr) == NATS_OK &&
            js_DeleteStream(js, "ORVANE_TEST_READY", nullptr, nullptr) == NATS_OK;
        jsStreamInfo_Destroy(si);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        natsOptions_Destroy(o);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    why_ = "JetStream not ready:\n";
    for (int i = 0; i < size(); ++i)
        why_ += ReadFile(servers_[i].log);
    return false;
}

}  // namespace orvane_test
