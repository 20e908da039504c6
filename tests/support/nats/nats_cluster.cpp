#include "nats_cluster.h"

#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvane_test {

std::string NatsServerPath() {
    // Debian installs the server in /usr/sbin; elsewhere it may be in /usr/bin.
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "/usr/sbin/nats-server";
}

int FreePort() {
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
    if (fd >= 0) close(fd);
    return port;
}

NatsCluster::NatsCluster(const std::string& dir, int size) : dir_(dir), servers_(size) {
    for (int i = 0; i < size; ++i) {
        servers_[i].store = dir + "/nats" + std::to_string(i);
        servers_[i].log = dir + "/nats" + std::to_string(i) + ".log";
    }
}

NatsCluster::~NatsCluster() {
    for (int i = 0; i < size(); ++i) Kill(i);
}

std::string NatsCluster::Url(int i) const {
    return "nats://127.0.0.1:" + std::to_string(servers_[i].port);
}

std::string NatsCluster::Urls() const {
    std::string s;
    for (int i = 0; i < size(); ++i) s += (i ? " " : "") + Url(i);
    return s;
}

bool NatsCluster::Launch(int i) {
    Server& s = servers_[i];
    std::vector<std::string> argv = {NatsServerPath(), "-a", "127.0.0.1", "-p", std::to_string(s.port),
                                     "-n", "s" + std::to_string(i), "-js", "-sd", s.store, "-l", s.log};
    if (size() > 1) {
        std::string routes;
        for (int j = 0; j < size(); ++j) {
            if (j == i) continue;
            routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                      std::to_string(servers_[j].clusterPort);
        }
        argv.insert(argv.end(), {"--cluster_name", "orvtest", "--cluster",
                                 "nats://127.0.0.1:" + std::to_string(s.clusterPort), "--routes", routes});
    }
    s.proc.reset(new ChildProcess);
    return s.proc->Start(argv, s.log + ".out", s.log + ".err");
}

bool NatsCluster::Start() {
    for (Server& s : servers_) {
        s.port = FreePort();
        s.clusterPort = FreePort();
    }
    for (int i = 0; i < size(); ++i) {
        if (!Launch(i)) return false;
    }
    return WaitReady(30000);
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

bool NatsCluster::WaitReady(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int i = 0; i < size(); ++i) {
        if (!servers_[i].proc || !servers_[i].proc->running()) continue;
        bool ok = false;
        while (!ok && std::chrono::steady_clock::now() < end) {
            natsConnection* nc = nullptr;
            jsCtx* js = nullptr;
            jsAccountInfo* ai = nullptr;
            ok = natsConnection_ConnectTo(&nc, Url(i).c_str()) == NATS_OK &&
                 natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                 js_GetAccountInfo(&ai, js, nullptr, nullptr) == NATS_OK;
            jsAccountInfo_Destroy(ai);
            jsCtx_Destroy(js);
            natsConnection_Destroy(nc);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ok) {
            why_ = "server " + std::to_string(i) + " not ready:\n" + ReadFile(servers_[i].log);
            return false;
        }
    }
    return true;
}

}  // namespace orvane_test
