#include "CBridgeConnection.h"

#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "CLogBatch.h"
#include "bus_cfglib.h"
#include "bus_pub.h"

namespace {

// A thread that has not turned for this long is taken as stuck.
const int64_t kStuckMs = 30000;
// What the bridge's headers may take of a message, beside its payload: the
// cluster's max_payload counts them too.
const int kHeaderRoom = 1024;
// A server is left at most this often, whoever asks.
const int64_t kLeaveGapMs = 5000;
// Repeated client errors are logged at most this often, with their count.
const int64_t kErrorLogMs = 10000;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t WallSec() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string TimeOfDay(int64_t wallSec) {
    time_t t = static_cast<time_t>(wallSec);
    struct tm tm;
    char buf[32] = "";
    if (gmtime_r(&t, &tm) != nullptr) {
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    }
    return buf;
}

// A refusal that waiting does not cure: wrong credentials, a certificate
// the server or the bridge does not accept (a server that wants a client
// certificate ends the handshake, which the client sees as a protocol
// error; so does a port that is not NATS's).
bool Refused(natsStatus s) {
    return s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || s == NATS_SSL_ERROR ||
           s == NATS_SECURE_CONNECTION_REQUIRED || s == NATS_SECURE_CONNECTION_WANTED ||
           s == NATS_PROTOCOL_ERROR;
}

}  // namespace

CBridgeConnection::CBridgeConnection(const CBridgeConfig& cfg) : cfg_(cfg) {}

int64_t CBridgeConnection::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t CBridgeConnection::AddThread() {
    beats_.emplace_back(NowMs());
    return beats_.size() - 1;
}

void CBridgeConnection::Beat(size_t thread) {
    beats_[thread].store(NowMs());
}

void CBridgeConnection::NoteProgress() {
    lastProgressMs_.store(NowMs(), std::memory_order_relaxed);
}

void CBridgeConnection::NoteWaiting(Side side, int64_t messages) {
    waiting_[side].store(messages, std::memory_order_relaxed);
}

std::string CBridgeConnection::ConnectedUrl(natsConnection* nc) {
    char url[512] = "";
    if (nc == nullptr || natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) {
        return std::string();
    }
    return BridgeMaskUrl(url);
}

void CBridgeConnection::OnDisconnected(natsConnection*, void* closure) {
    CBridgeConnection* self = static_cast<CBridgeConnection*>(closure);
    std::lock_guard<std::mutex> lock(self->stateMutex_);
    // Failed attempts to reconnect do not make further disconnections.
    if (!self->connected_) {
        return;
    }
    self->connected_ = false;
    self->downSinceMs_ = NowMs();
    self->downSinceWallSec_ = WallSec();
    ACE_DEBUG((LM_WARNING, "CBridge::Connection \tdisconnected from %s\n", self->server_.c_str()));
}

void CBridgeConnection::OnReconnected(natsConnection* nc, void* closure) {
    CBridgeConnection* self = static_cast<CBridgeConnection*>(closure);
    if (self->reconnectHook_ != nullptr) {
        self->reconnectHook_(self->reconnectClosure_);
    }
    std::string url = ConnectedUrl(nc);
    std::lock_guard<std::mutex> lock(self->stateMutex_);
    if (self->connected_) {
        return;
    }
    ACE_DEBUG((LM_NOTICE, "CBridge::Connection \treconnected to %s after %q ms\n", url.c_str(),
               static_cast<ACE_INT64>(NowMs() - self->downSinceMs_)));
    self->connected_ = true;
    self->server_ = url;
    self->downSinceMs_ = 0;
}

void CBridgeConnection::OnClosed(natsConnection*, void* closure) {
    CBridgeConnection* self = static_cast<CBridgeConnection*>(closure);
    std::lock_guard<std::mutex> lock(self->stateMutex_);
    // Reconnection is tried for ever; only a refusal closes the connection.
    ACE_ERROR((LM_ERROR, "CBridge::Connection \tconnection closed for good: %s\n",
               nats_GetLastError(nullptr)));
    if (self->connected_) {
        self->connected_ = false;
        self->downSinceMs_ = NowMs();
        self->downSinceWallSec_ = WallSec();
    }
}

// Errors that the server sends without closing the connection, as a
// publish or subscription it does not permit.
void CBridgeConnection::OnError(natsConnection* nc, natsSubscription*, natsStatus err,
                                void* closure) {
    CBridgeConnection* self = static_cast<CBridgeConnection*>(closure);
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::lock_guard<std::mutex> lock(self->stateMutex_);
    ++self->errorsSinceLog_;
    int64_t now = NowMs();
    if (now - self->lastErrorLogMs_ < kErrorLogMs) {
        return;
    }
    ACE_ERROR((LM_ERROR, "CBridge::Connection \tcluster error\t%s\t%s\t%d in %q s\n",
               natsStatus_GetText(err), text != nullptr ? text : "", self->errorsSinceLog_,
               static_cast<ACE_INT64>(kErrorLogMs / 1000)));
    self->lastErrorLogMs_ = now;
    self->errorsSinceLog_ = 0;
}

natsStatus CBridgeConnection::SetOptions(natsOptions* opts) {
    std::vector<const char*> urls;
    bool tlsUrl = false;
    for (const std::string& u : cfg_.natsUrls) {
        urls.push_back(u.c_str());
        tlsUrl = tlsUrl || u.compare(0, 6, "tls://") == 0;
    }
    natsStatus s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
    if (s == NATS_OK) s = natsOptions_SetName(opts, ("orvane-bridge " + cfg_.node).c_str());
    // Answers come to inboxes under a prefix of this host's, so that the
    // cluster's permissions can keep other hosts from reading them.
    if (s == NATS_OK) {
        s = natsOptions_SetCustomInboxPrefix(opts, ("_ORVANE_INBOX." + cfg_.node).c_str());
    }
    // A server that hangs keeps its socket open: only unanswered pings tell,
    // and the client then moves to another server of the list.
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, cfg_.pingIntervalMs);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, cfg_.maxPingsOut);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnReconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, OnClosed, this);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, OnError, this);
    if (s != NATS_OK) {
        ACE_ERROR((LM_ERROR, "CBridge::Connect \tcannot set the client options\t%s\n",
                   nats_GetLastError(nullptr)));
        return s;
    }
    struct Step {
        bool wanted;
        const char* what;
        std::function<natsStatus()> apply;
    };
    const Step steps[] = {
        {!cfg_.credsFile.empty(), "nats_creds_file",
         [&] {
             return natsOptions_SetUserCredentialsFromFiles(opts, cfg_.credsFile.c_str(), nullptr);
         }},
        {!cfg_.nkey.empty(), "nats_nkey_seed_file",
         [&] {
             return natsOptions_SetNKeyFromSeed(opts, cfg_.nkey.c_str(), cfg_.nkeySeedFile.c_str());
         }},
        {!cfg_.user.empty(), "nats_user",
         [&] { return natsOptions_SetUserInfo(opts, cfg_.user.c_str(), cfg_.password.c_str()); }},
        {!cfg_.token.empty(), "nats_token_file",
         [&] { return natsOptions_SetToken(opts, cfg_.token.c_str()); }},
        {tlsUrl || !cfg_.caFile.empty() || !cfg_.certFile.empty(), "TLS",
         [&] { return natsOptions_SetSecure(opts, true); }},
        {!cfg_.caFile.empty(), "nats_ca_file",
         [&] { return natsOptions_LoadCATrustedCertificates(opts, cfg_.caFile.c_str()); }},
        {!cfg_.certFile.empty(), "nats_cert_file",
         [&] {
             return natsOptions_LoadCertificatesChain(opts, cfg_.certFile.c_str(),
                                                      cfg_.keyFile.c_str());
         }},
    };
    for (const Step& step : steps) {
        if (step.wanted && (s = step.apply()) != NATS_OK) {
            // The client's text names the file and what is wrong with it,
            // never its content.
            ACE_ERROR((LM_ERROR, "CBridge::Connect \t%s refused by the client\t%s\t%s\n", step.what,
                       natsStatus_GetText(s), nats_GetLastError(nullptr)));
            return s;
        }
    }
    return NATS_OK;
}

int CBridgeConnection::Open(jsPubAckHandler ackHandler, void* closure) {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK || SetOptions(opts) != NATS_OK) {
        natsOptions_Destroy(opts);
        return -1;
    }
    std::string servers;
    for (const std::string& u : cfg_.natsUrls) {
        servers += (servers.empty() ? "" : " ") + BridgeMaskUrl(u);
    }
    // The bridge is of no use without NATS: it waits for a server, saying
    // so, unless a server refuses it, which waiting does not mend.
    int64_t since = WallSec();
    for (int attempt = 1;; ++attempt) {
        natsStatus s = natsConnection_Connect(&conn_, opts);
        if (s == NATS_OK) {
            break;
        }
        if (Refused(s)) {
            ACE_ERROR((LM_ERROR, "CBridge::Connect \trefused by the cluster\t%s\t%s\t%s\n",
                       servers.c_str(), natsStatus_GetText(s), nats_GetLastError(nullptr)));
            natsOptions_Destroy(opts);
            return -1;
        }
        if (attempt == 1) {
            ACE_DEBUG((LM_WARNING, "CBridge::Connect \tno NATS server answers\t%s\t%s\n",
                       servers.c_str(), natsStatus_GetText(s)));
            std::string status = "STATUS=connecting: no NATS server answers since " +
                                 TimeOfDay(since) + " (" + servers + ")";
            sd_notify(0, status.c_str());
            WriteStatusFile("state connecting\nsince " + TimeOfDay(since) + "\nservers " + servers +
                            "\n");
        } else if (attempt % 30 == 0) {
            ACE_DEBUG((LM_DEBUG, "CBridge::Connect \tno NATS server answers\t%s\t%s\n",
                       servers.c_str(), natsStatus_GetText(s)));
        }
        SleepMs(1000);
    }
    natsOptions_Destroy(opts);
    maxPayload_ = natsConnection_GetMaxPayload(conn_);
    jsOptions jo;
    jsOptions_Init(&jo);
    // publish_window for each other host: the publishing side keeps one
    // for each, so that a host that refuses holds back only its own.
    const int64_t others = cfg_.nodes.size() > 1 ? static_cast<int64_t>(cfg_.nodes.size()) - 1 : 1;
    jo.PublishAsync.MaxPending = static_cast<int64_t>(cfg_.publishWindow) * others;
    jo.PublishAsync.AckHandler = ackHandler;
    jo.PublishAsync.AckHandlerClosure = closure;
    if (natsConnection_JetStream(&js_, conn_, &jo) != NATS_OK) {
        ACE_ERROR((LM_ERROR, "CBridge::Connect \tno JetStream context\n"));
        return -1;
    }
    // The server actually reached: the client picks one of the list at random.
    std::string url = ConnectedUrl(conn_);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A disconnection before this point is not missed: it finds
        // connected_ false and the reconnection then sets it.
        connected_ = natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
        server_ = url;
        if (!connected_) {
            downSinceMs_ = NowMs();
            downSinceWallSec_ = WallSec();
        }
    }
    ACE_DEBUG((LM_NOTICE, "CBridge::Connect \tconnected\t%s\n", url.c_str()));
    // Streams and consumers may take a while when the cluster has just
    // started; until Run the state says so.
    WriteStatusFile("state starting\nserver " + url + "\n");
    sd_notify(0, ("STATUS=connected to " + url + ", making streams and consumers").c_str());
    return 0;
}

namespace {

// The descriptor of this process's socket whose own address is ip:port, or
// -1 when there is none.
int SocketAt(const char* ip, int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    // readdir is safe on a stream no other thread reads.
    while (struct dirent* e = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        struct stat st;
        if (*e->d_name == '\0' || *end != '\0' || fd == dirfd(dir) ||
            fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        struct sockaddr_storage a;
        socklen_t len = sizeof a;
        char text[INET6_ADDRSTRLEN] = "";
        if (getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
            continue;
        }
        int p = -1;
        if (a.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            p = ntohs(in->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            p = ntohs(in6->sin6_port);
        }
        if (p == port && std::strcmp(text, ip) == 0) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

int CBridgeConnection::LeaveServer(const std::string& why) {
    const int64_t now = NowMs();
    int64_t last = lastLeaveMs_.load();
    if ((last != 0 && now - last < kLeaveGapMs) ||
        !lastLeaveMs_.compare_exchange_strong(last, now)) {
        return -1;
    }
    char* ip = nullptr;
    int port = 0;
    if (conn_ == nullptr || natsConnection_GetLocalIPAndPort(conn_, &ip, &port) != NATS_OK) {
        return -1;
    }
    // The client has no call for it: shutting its socket down makes its
    // reader see the connection end, and it reconnects as it always does,
    // to the next server of its list.
    int fd = SocketAt(ip, port);
    free(ip);
    if (fd < 0) {
        return -1;
    }
    ACE_DEBUG((LM_WARNING, "CBridge::Connection \tleaving %s: %s\n", ConnectedUrl(conn_).c_str(),
               why.c_str()));
    return shutdown(fd, SHUT_RDWR);
}

int CBridgeConnection::CheckMaxPayload() {
    int refused = 0;
    std::set<std::string> seen;
    for (const CBridgePlacement& p : cfg_.queues) {
        ICB_QueInfo_t info;
        if (!seen.insert(p.queue).second || ICB_QueInfoN(p.queue.c_str(), &info) != 0) {
            continue;
        }
        if (static_cast<int64_t>(info.maxMsgSize) + kHeaderRoom > maxPayload_) {
            ACE_ERROR((LM_ERROR,
                       "CBridge::Start \tconfiguration refused: queue %s takes messages of up to "
                       "%d bytes, more than the cluster carries (max_payload %q, less %d for "
                       "the bridge's headers)\n",
                       p.queue.c_str(), info.maxMsgSize, static_cast<ACE_INT64>(maxPayload_),
                       kHeaderRoom));
            ++refused;
        }
    }
    return refused == 0 ? 0 : -1;
}

std::string CBridgeConnection::StatusText(int64_t stalledMs) {
    int64_t waiting = waiting_[kPublishing].load() + waiting_[kDelivering].load();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (connected_) {
            text = "connected to " + server_;
        } else {
            text = "disconnected from " + server_ + " since " + TimeOfDay(downSinceWallSec_);
        }
    }
    text += ", " + std::to_string(waiting) + (waiting == 1 ? " message" : " messages") + " waiting";
    if (stalledMs >= 0) {
        text = "stalled, no progress for " + std::to_string(stalledMs / 1000) +
               " s, watchdog not fed; " + text;
    }
    return text;
}

void CBridgeConnection::WriteStatusFile(const std::string& text) {
    if (cfg_.statusFile.empty()) {
        return;
    }
    // Written aside and renamed, so that a reader never sees half of it.
    // The pid lets a reader tell a file that no running bridge keeps.
    const std::string all = "pid " + std::to_string(getpid()) + "\n" + text;
    std::string tmp = cfg_.statusFile + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    if (fd >= 0) {
        ok = close(fd) == 0 && ok;
    }
    ok = ok && rename(tmp.c_str(), cfg_.statusFile.c_str()) == 0;
    static bool saidSo = false;
    if (!ok && !saidSo) {
        saidSo = true;
        ACE_ERROR((LM_ERROR, "CBridge::Status \tcannot write the status file %s: %m\n",
                   cfg_.statusFile.c_str()));
    }
}

int CBridgeConnection::PrintStatus(const char* cfgPath) {
    // Only the one key is read: whoever may look at the state need not be
    // able to read the bridge's secrets.
    char path[CFG_LINE_PIECE + 1] = "";
    GetProfileStr(cfgPath, "bridge", "status_file", path, sizeof path, "");
    std::string file = path;
    file.erase(0, file.find_first_not_of(" \t"));
    file.erase(file.find_last_not_of(" \t\r\n") + 1);
    if (file.empty()) {
        std::fprintf(stderr, "orvane-bridge: the [bridge] section of %s names no status_file\n",
                     cfgPath);
        return 1;
    }
    std::string text;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n = 0;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) {
        text.append(buf, static_cast<size_t>(n));
    }
    if (fd < 0 || n < 0) {
        char why[128];
        std::fprintf(stderr, "orvane-bridge: cannot read the status file %s: %s\n", file.c_str(),
                     strerror_r(errno, why, sizeof why));
        if (fd >= 0) close(fd);
        return 1;
    }
    close(fd);
    std::fputs(text.c_str(), stdout);
    long pid = 0;
    size_t at = text.find("pid ");
    if (at == 0) pid = std::strtol(text.c_str() + 4, nullptr, 10);
    // EPERM: a bridge that runs as another user.
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
        std::fprintf(stderr, "orvane-bridge: no bridge runs with pid %ld of %s\n", pid,
                     file.c_str());
        return 1;
    }
    return text.find("\nstate connected\n") != std::string::npos ? 0 : 1;
}

void CBridgeConnection::Run() {
    // What the bridge did to become ready is in its log when the manager
    // hears it is.
    ACE_DEBUG((LM_INFO, "CBridge::Run \tready\thost %s\n", cfg_.node.c_str()));
    CLogBatch::flush();
    sd_notify(0, "READY=1");
    uint64_t usec = 0;
    int periodMs = 1000;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec / 2000 < 1000) {
        periodMs = static_cast<int>(usec / 2000) > 0 ? static_cast<int>(usec / 2000) : 1;
    }
    std::string said;
    int64_t waitingSinceMs = 0;
    bool stalledBefore = false;
    for (;;) {
        int64_t now = NowMs();
        bool alive = true;
        for (const std::atomic<int64_t>& beat : beats_) {
            alive = alive && now - beat.load() < kStuckMs;
        }
        // Work waiting counts from when it began to wait or from the last
        // progress, whichever came later.
        int64_t waiting = waiting_[kPublishing].load() + waiting_[kDelivering].load();
        if (waiting == 0) {
            waitingSinceMs = 0;
        } else if (waitingSinceMs == 0) {
            waitingSinceMs = now;
        }
        int64_t from = std::max(waitingSinceMs, lastProgressMs_.load());
        bool stalled = waiting > 0 && now - from >= cfg_.stallMs;
        if (stalled != stalledBefore) {
            if (stalled) {
                ACE_ERROR((LM_ERROR,
                           "CBridge::Run \tno progress for %d ms with %q messages waiting: the "
                           "watchdog is no longer fed\n",
                           cfg_.stallMs, static_cast<ACE_INT64>(waiting)));
            } else {
                ACE_DEBUG((LM_NOTICE, "CBridge::Run \tprogress again: the watchdog is fed\n"));
            }
            stalledBefore = stalled;
        }
        std::string text = StatusText(stalled ? now - from : -1);
        if (text != said) {
            std::string state;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                state = std::string("state ") +
                        (stalled      ? "stalled"
                         : connected_ ? "connected"
                                      : "disconnected") +
                        "\nserver " + server_ + "\n" +
                        (connected_ ? "" : "since " + TimeOfDay(downSinceWallSec_) + "\n");
            }
            // The file first: whoever heard the status finds the file as new.
            state += "waiting " + std::to_string(waiting) + "\ntext " + text + "\n";
            WriteStatusFile(state);
            sd_notify(0, ("STATUS=" + text).c_str());
            said = text;
        }
        // A stuck thread or stalled work stops the feeding, so systemd
        // restarts the bridge.
        if (alive && !stalled) {
            sd_notify(0, "WATCHDOG=1");
        }
        SleepMs(periodMs);
    }
}
