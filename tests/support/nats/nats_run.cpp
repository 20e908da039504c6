/*
 * Supplies what it takes to run nats-server in tests: held loopback ports, cluster names, command
 * lines, and checks on servers and streams. A caller takes ports, fills a NatsServerSpec, turns it
 * into arguments and starts the process itself. After that the JetStream functions ask the servers
 * through the NATS C client. They share no connection: each opens a JsConn of its own, and the two
 * that wait open a new one for every try until their time is up.
 */
#include "nats_run.h"

#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace orvane_nats {

std::string NatsServerPath() {
    // Debian installs the server in /usr/sbin; elsewhere it may be in /usr/bin.
    for (const char* p :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (access(p, X_OK) == 0) return p;
    }
    // With no executable found the caller still gets a path, so a returned path does not prove
    // that the server is installed.
    return "/usr/sbin/nats-server";
}

// Binds n sockets to ports the kernel picks and keeps them open without listening. A socket that
// fails leaves port 0 in its place, so positions stay as the caller expects and ok() can tell.
HeldPorts::HeldPorts(int n) {
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        int port = 0;
        const int one = 1;
        // SO_REUSEADDR has to be set before bind. On Linux it lets a server that sets it too
        // listen on the port while this socket, which never listens, keeps it bound.
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        // Kept even when a later step failed, so that Release closes it. fds_ can therefore be
        // shorter than ports_ and must not be indexed alongside it.
        if (fd >= 0) fds_.push_back(fd);
        ports_.push_back(port);
    }
}

HeldPorts::~HeldPorts() {
    Release();
}

HeldPorts::HeldPorts(HeldPorts&& o) noexcept
    : fds_(std::move(o.fds_)), ports_(std::move(o.ports_)) {
    // Leaves the source without descriptors, so its destructor cannot close sockets that now
    // belong to this object.
    o.fds_.clear();
    o.ports_.clear();
}

HeldPorts& HeldPorts::operator=(HeldPorts&& o) noexcept {
    if (this != &o) {
        // Closes the ports held so far and empties both lists; the swaps then leave the source
        // empty.
        Release();
        fds_.swap(o.fds_);
        ports_.swap(o.ports_);
    }
    return *this;
}

// Can be called again without harm: the lists are emptied, so no descriptor is closed twice.
void HeldPorts::Release() {
    for (int fd : fds_)
        close(fd);
    fds_.clear();
    ports_.clear();
}

bool HeldPorts::ok() const {
    return std::find(ports_.begin(), ports_.end(), 0) == ports_.end();
}

// The counter tells names within a process apart, the pid those of processes running together, and
// the random part those where a pid comes round again. A name looks like base-4711-0-0012ab34.
std::string UniqueClusterName(const std::string& base) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    char tail[64];
    std::snprintf(tail, sizeof tail, "-%d-%u-%08x", static_cast<int>(getpid()), counter++, rd());
    return base + tail;
}

std::string LoopbackUrl(int port) {
    return "nats://127.0.0.1:" + std::to_string(port);
}

// ports holds a client and a cluster port for each server in turn. With six ports and i = 1 the
// server gets entries 2 and 3 and routes to entries 1 and 5. Name, store and log are left for the
// caller to fill.
NatsServerSpec ClusterMember(const std::vector<int>& ports, int i, const std::string& clusterName) {
    NatsServerSpec spec;
    spec.port = ports[2 * i];
    spec.clusterPort = ports[2 * i + 1];
    spec.clusterName = clusterName;
    for (size_t j = 0; 2 * j + 1 < ports.size(); ++j)
        if (static_cast<int>(j) != i) spec.routes.push_back(ports[2 * j + 1]);
    return spec;
}

// The server listens on loopback and has JetStream switched on, with its data in the store
// directory.
std::vector<std::string> NatsServerArgv(const NatsServerSpec& s) {
    std::vector<std::string> argv = {NatsServerPath(),
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(s.port),
                                     "-n",
                                     s.name,
                                     "-js",
                                     "-sd",
                                     s.store,
                                     "-l",
                                     s.log};
    // Routes decide whether the server is clustered; without them clusterName and clusterPort go
    // unused.
    if (!s.routes.empty()) {
        std::string routes;
        // Joined with commas into a single argument, the form --routes takes.
        for (int r : s.routes)
            routes += (routes.empty() ? "" : ",") + LoopbackUrl(r);
        argv.insert(argv.end(), {"--cluster_name", s.clusterName, "--cluster",
                                 LoopbackUrl(s.clusterPort), "--routes", routes});
    }
    return argv;
}

// Looks for the texts anywhere in log, so a caller whose log spans several runs must pass just the
// part of the current one.
bool NatsServerLogReady(const std::string& log, bool clustered) {
    return log.find("Server is ready") != std::string::npos &&
           (!clustered || log.find("Listening for route connections") != std::string::npos);
}

namespace {

// A connection to any of urls with a JetStream context whose requests wait
// waitMs; both null when none could be made.
struct JsConn {
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    JsConn(const std::vector<std::string>& urls, int waitMs) {
        // These point into the strings of urls, which must stay unchanged until the options have
        // been set.
        std::vector<const char*> u;
        for (const std::string& s : urls)
            u.push_back(s.c_str());
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Wait = waitMs;
        // The steps stop at the first failure. Callers need to test js alone, and the destructor
        // frees whatever had been made by then.
        if (natsOptions_Create(&opts) != NATS_OK ||
            natsOptions_SetServers(opts, u.data(), static_cast<int>(u.size())) != NATS_OK ||
            natsConnection_Connect(&nc, opts) != NATS_OK ||
            natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
            js = nullptr;
        }
    }
    ~JsConn() {
        // In reverse order of creation, as the context uses the connection. The library's destroy
        // functions accept null, which a failed constructor leaves behind.
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        natsOptions_Destroy(opts);
    }
    JsConn(const JsConn&) = delete;
    JsConn& operator=(const JsConn&) = delete;
};

}  // namespace

// Proves JetStream ready by use: a stream with the wanted number of replicas has to be both
// created and deleted. The time is checked between tries, so the last one can run past timeoutMs,
// and a timeout of 0 makes no try.
bool JetStreamReady(const std::vector<std::string>& urls, int replicas, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* subjects[] = {"orvane-test-ready"};
    while (std::chrono::steady_clock::now() < end) {
        // Short waits: until the cluster has its leader requests go unanswered.
        JsConn c(urls, 500);
        jsStreamInfo* si = nullptr;
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = "ORVANE_TEST_READY";
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        // Kept in memory, as the stream exists for the test of readiness and holds nothing worth
        // storing.
        sc.Storage = js_MemoryStorage;
        sc.Replicas = replicas;
        // A try can time out after the server has made the stream. The next is not blocked by it,
        // since adding a stream again with the same configuration succeeds.
        bool ok = c.js != nullptr && js_AddStream(&si, c.js, &sc, nullptr, nullptr) == NATS_OK &&
                  js_DeleteStream(c.js, "ORVANE_TEST_READY", nullptr, nullptr) == NATS_OK;
        jsStreamInfo_Destroy(si);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

namespace {

// A leader and replicas - 1 followers, every one current and online.
bool AllCurrent(const jsClusterInfo* c, int replicas) {
    // No cluster information, or no elected leader, counts as not current.
    if (c == nullptr || c->Leader == nullptr || c->Leader[0] == '\0') return false;
    // The list holds the followers without the leader, so 3 replicas must show 2 entries.
    if (c->ReplicasLen != replicas - 1) return false;
    for (int i = 0; i < c->ReplicasLen; ++i)
        if (!c->Replicas[i]->Current || c->Replicas[i]->Offline) return false;
    return true;
}

// 1 when name and its consumers are current, 0 when not yet, and the same
// for a stream that does not exist.
bool CurrentNow(jsCtx* js, const std::string& name, const std::vector<std::string>& consumers,
                int replicas) {
    jsStreamInfo* si = nullptr;
    jsErrCode e = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), nullptr, &e);
    // A clear answer that the stream does not exist counts as current and skips the consumers. A
    // timeout or another error does not, and leads to a further try.
    const bool absent = s == NATS_NOT_FOUND;
    bool ok = absent || (s == NATS_OK && AllCurrent(si->Cluster, replicas));
    jsStreamInfo_Destroy(si);
    // Stops at the first consumer that is not current. A consumer that does not exist passes, as a
    // missing stream does.
    for (size_t i = 0; ok && !absent && i < consumers.size(); ++i) {
        jsConsumerInfo* ci = nullptr;
        s = js_GetConsumerInfo(&ci, js, name.c_str(), consumers[i].c_str(), nullptr, &e);
        ok = s == NATS_NOT_FOUND || (s == NATS_OK && AllCurrent(ci->Cluster, replicas));
        jsConsumerInfo_Destroy(ci);
    }
    return ok;
}

}  // namespace

// Stream and consumers must be current within the same try; results of earlier tries are not kept.
bool StreamsCurrent(const std::vector<std::string>& urls, const std::string& name,
                    const std::vector<std::string>& consumers, int replicas, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        JsConn c(urls, 1000);
        if (c.js != nullptr && CurrentNow(c.js, name, consumers, replicas)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Makes one attempt and puts a failure into the text instead of returning an error, so it can go
// straight into a test's message.
std::string StreamReport(const std::vector<std::string>& urls, const std::string& name,
                         const std::vector<std::string>& consumers) {
    JsConn c(urls, 5000);
    std::ostringstream out;
    out << "stream " << name << ":";
    jsStreamInfo* si = nullptr;
    if (c.js == nullptr || js_GetStreamInfo(&si, c.js, name.c_str(), nullptr, nullptr) != NATS_OK) {
        out << " no answer\n";
        return out.str();
    }
    // Deleted counts the gaps between first and last: first 11, last 20 and deleted 2 go with 8
    // messages.
    out << " msgs " << si->State.Msgs << " first " << si->State.FirstSeq << " last "
        << si->State.LastSeq << " deleted " << si->State.NumDeleted << " leader "
        << (si->Cluster != nullptr && si->Cluster->Leader != nullptr ? si->Cluster->Leader : "-")
        << "\n";
    jsStreamInfo_Destroy(si);
    for (const std::string& name2 : consumers) {
        jsConsumerInfo* ci = nullptr;
        out << "  consumer " << name2 << ":";
        if (js_GetConsumerInfo(&ci, c.js, name.c_str(), name2.c_str(), nullptr, nullptr) !=
            NATS_OK) {
            out << " no answer\n";
            // A consumer without an answer does not end the report; the others are still listed.
            continue;
        }
        // Pairs are the consumer's own sequence and the stream's: 12/40 means that its 12th
        // delivery was stream message 40.
        out << " delivered " << ci->Delivered.Consumer << "/" << ci->Delivered.Stream
            << " ack floor " << ci->AckFloor.Consumer << "/" << ci->AckFloor.Stream
            << " ack pending " << ci->NumAckPending << " redelivered " << ci->NumRedelivered
            << " pending " << ci->NumPending << " waiting " << ci->NumWaiting << " leader "
            << (ci->Cluster != nullptr && ci->Cluster->Leader != nullptr ? ci->Cluster->Leader
                                                                         : "-")
            << "\n";
        jsConsumerInfo_Destroy(ci);
    }
    return out.str();
}

// Gives the name the leading server was started with, or an empty string when there is no answer,
// no such stream or no leader.
std::string StreamLeaderName(const std::vector<std::string>& urls, const std::string& name) {
    JsConn c(urls, 5000);
    jsStreamInfo* si = nullptr;
    std::string leader;
    if (c.js != nullptr && js_GetStreamInfo(&si, c.js, name.c_str(), nullptr, nullptr) == NATS_OK &&
        si->Cluster != nullptr && si->Cluster->Leader != nullptr) {
        // Copied before the stream information that owns the text is destroyed.
        leader = si->Cluster->Leader;
    }
    jsStreamInfo_Destroy(si);
    return leader;
}

}  // namespace orvane_nats
