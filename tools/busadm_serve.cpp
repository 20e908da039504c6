// orvane-busadm metrics --listen. libmicrohttpd owns the sockets and runs the
// requests on its one polling thread, so scrapes come one at a time; the main
// thread only waits for a stop signal. Each scrape forks: the child attaches
// to the bus afresh, writes the exposition into a pipe and ends. The bus
// library keeps one mapping per process, ends the process when a bus file
// cannot be mapped, and a file cut short under a mapping raises SIGBUS: in
// the child each of these ends one scrape, not the server. At the fork the
// only other thread, the main one, waits in sigwait and holds no lock.
#include "busadm_serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_cfg.h"
#include "orvane_cli.h"

namespace {

// A scrape whose child has not answered in this time reads the bus as down;
// Prometheus gives a scrape 10 s by default.
const int kScrapeLimitMs = 8000;
// More exposition than this is not taken from the child (some 100 000 queues).
const size_t kMostText = 64u << 20;
// The child's exit status: 10 plus BusadmExposition's result. Anything else
// (the bus library's exit 1 when a file cannot be mapped, a signal) is a bus
// that could not be read.
const int kChildBase = 10;

struct Endpoint {
    sockaddr_storage addr{};
    uint16_t port = 0;
    bool v6 = false;
    std::string url;  // how it is shown: http://ADDR:PORT
};

bool parsePort(const std::string& s, int* port) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = static_cast<int>(strtol(s.c_str(), nullptr, 10));
    return *port <= 65535;
}

// Empty and *e, or what is wrong with text.
std::string parseListen(const std::string& text, Endpoint* e) {
    std::string host = "127.0.0.1", port = text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return "'" + text + "': an IPv6 address is written [ADDR]:PORT";
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        size_t colon = text.rfind(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.empty())
            return "'" + text +
                   "': name the address to listen on (127.0.0.1 for this host only, 0.0.0.0 for "
                   "every interface)";
        if (host.find(':') != std::string::npos)
            return "'" + text + "': an IPv6 address is written [ADDR]:PORT";
    }
    int p = 0;
    if (!parsePort(port, &p)) return "'" + text + "': the port is a number from 0 to 65535";
    if (host == "localhost") host = "127.0.0.1";
    e->port = static_cast<uint16_t>(p);
    sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&e->addr);
    sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&e->addr);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(p));
        e->v6 = false;
        e->url = "http://" + host + ":";
    } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(p));
        e->v6 = true;
        e->url = "http://[" + host + "]:";
    } else {
        return "'" + text + "': '" + host + "' is no numeric IPv4 or IPv6 address";
    }
    return std::string();
}

// SIGTERM and the like; sigabbrev_np, unlike strsignal, is safe in any thread.
std::string signalName(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

struct Server {
    BusadmAttach attach = nullptr;
    std::string bus;       // the label's value, as read from the configuration
    int lastStatus = -1;   // of the scrape before, to log only changes
    std::string lastDiag;  // what its child said
};

struct Look {
    bool up = false;
    std::string text;  // the child's exposition
    std::string diag;  // what it wrote to standard output and error
};

// The bus library ends a process with exit(1) when a bus file cannot be
// mapped. In a scrape's child that exit would run what the server's process
// registered to run at its end (destructors of its statics, a sanitizer's
// leak check of the server's own memory); registered last, this runs first.
void childExit() {
    fflush(stdout);
    fflush(stderr);
    _exit(kChildBase + 2);
}

// The child of one scrape: never returns.
[[noreturn]] void child(Server* s, int dataFd, int diagFd) {
    dup2(diagFd, 1);
    dup2(diagFd, 2);
    atexit(childExit);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    int status = 2;
    std::string text;
    if (s->attach()) status = BusadmExposition(s->bus, &text);
    writeAll(dataFd, text);
    fflush(stdout);
    fflush(stderr);
    _exit(kChildBase + status);
}

// Reads both pipes of the child until both end or the deadline passes.
// False on the deadline.
bool drain(int dataFd, int diagFd, double deadline, Look* look) {
    pollfd p[2] = {{dataFd, POLLIN, 0}, {diagFd, POLLIN, 0}};
    std::string* into[2] = {&look->text, &look->diag};
    int open = 2;
    while (open > 0) {
        int ms = static_cast<int>((deadline - nowSeconds()) * 1000);
        if (ms <= 0) return false;
        int n = poll(p, 2, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char buf[65536];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0 || into[i]->size() > kMostText) {
                p[i].fd = -1;
                --open;
                continue;
            }
            into[i]->append(buf, static_cast<size_t>(k));
        }
    }
    return true;
}

Look lookInChild(Server* s) {
    Look look;
    int data[2], diag[2];
    if (pipe2(data, O_CLOEXEC) != 0) {
        look.diag = "cannot make a pipe: " + orvane::cli::SystemText(errno) + "\n";
        return look;
    }
    if (pipe2(diag, O_CLOEXEC) != 0) {
        look.diag = "cannot make a pipe: " + orvane::cli::SystemText(errno) + "\n";
        close(data[0]);
        close(data[1]);
        return look;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(data[0]);
        close(diag[0]);
        child(s, data[1], diag[1]);
    }
    close(data[1]);
    close(diag[1]);
    if (pid < 0) {
        look.diag = "cannot fork: " + orvane::cli::SystemText(errno) + "\n";
    } else {
        bool inTime = drain(data[0], diag[0], nowSeconds() + kScrapeLimitMs / 1000.0, &look);
        if (!inTime) {
            kill(pid, SIGKILL);
            look.diag +=
                "no answer from the bus within " + std::to_string(kScrapeLimitMs / 1000) + " s\n";
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) - kChildBase : -1;
        look.up = inTime && (code == 0 || code == 1);
        if (WIFSIGNALED(status) && inTime)
            look.diag += std::string("the look at the bus ended by signal ") +
                         signalName(WTERMSIG(status)) + "\n";
    }
    close(data[0]);
    close(diag[0]);
    if (!look.up) look.text.clear();
    return look;
}

// Logs what a scrape found when it differs from the scrape before: the
// journal gets one entry when the bus goes away or comes back, not one a
// scrape.
void logChange(Server* s, const Look& look) {
    int status = look.up ? (look.diag.empty() ? 0 : 1) : 2;
    if (status == s->lastStatus && look.diag == s->lastDiag) return;
    s->lastStatus = status;
    s->lastDiag = look.diag;
    if (status == 0) {
        fprintf(stderr, "orvane-busadm: metrics: the bus %s is read whole\n", s->bus.c_str());
        return;
    }
    fprintf(stderr, "orvane-busadm: metrics: the bus %s is %s:\n", s->bus.c_str(),
            look.up ? "read in part" : "down");
    size_t at = 0;
    while (at < look.diag.size()) {
        size_t end = look.diag.find('\n', at);
        if (end == std::string::npos) end = look.diag.size();
        fprintf(stderr, "  %.*s\n", static_cast<int>(end - at), look.diag.c_str() + at);
        at = end + 1;
    }
}

std::string scrape(Server* s) {
    double start = nowSeconds();
    Look look = lookInChild(s);
    logChange(s, look);
    const std::string label = "{bus=\"" + BusadmLabelValue(s->bus) + "\"} ";
    char took[32];
    snprintf(took, sizeof took, "%.6f", nowSeconds() - start);
    return look.text +
           "# HELP orvane_bus_up 1 when this scrape could read the bus (its file, header and "
           "semaphore sets), else 0.\n"
           "# TYPE orvane_bus_up gauge\n"
           "orvane_bus_up" +
           label + (look.up ? "1" : "0") +
           "\n"
           "# HELP orvane_scrape_duration_seconds How long this scrape's look at the bus took.\n"
           "# TYPE orvane_scrape_duration_seconds gauge\n"
           "orvane_scrape_duration_seconds" +
           label + took + "\n";
}

MHD_Result reply(MHD_Connection* c, unsigned code, const std::string& body, const char* type,
                 const char* allow = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result ok = MHD_queue_response(c, code, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, size_t* uploadSize,
                  void** state) {
    // The first call brings the headers only; a request is answered on the
    // second, once any body has been read (and refused: none is expected).
    static int seen;
    if (*state == nullptr) {
        *state = &seen;
        return MHD_YES;
    }
    if (*uploadSize != 0) return MHD_NO;
    Server* s = static_cast<Server*>(cls);
    const char* text = "text/plain; charset=utf-8";
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", text, "GET, HEAD");
    if (strcmp(url, "/metrics") == 0)
        return reply(c, MHD_HTTP_OK, scrape(s), "text/plain; version=0.0.4; charset=utf-8");
    if (strcmp(url, "/") == 0)
        return reply(
            c, MHD_HTTP_OK,
            "orvane-busadm metrics: the figures of the bus " + s->bus + " are at /metrics\n", text);
    return reply(c, MHD_HTTP_NOT_FOUND, "no such page; the figures are at /metrics\n", text);
}

// libmicrohttpd's own messages, marked as this program's.
void logHttp(void* /*cls*/, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    fprintf(stderr, "orvane-busadm: metrics: libmicrohttpd: %s\n", text);
}

}  // namespace

std::string BusadmListenCheck(const std::string& text) {
    Endpoint e;
    return parseListen(text, &e);
}

int BusadmServe(const std::string& listen, BusadmAttach attach) {
    Endpoint e;
    std::string bad = parseListen(listen, &e);
    if (!bad.empty()) {
        fprintf(stderr, "orvane-busadm: --listen %s\n", bad.c_str());
        return 2;
    }
    Server s;
    s.attach = attach;
    s.bus = BusadmBusLabel();
    // The stop signals are taken by sigwait below; libmicrohttpd's thread,
    // started after this, inherits the mask and never sees them.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (e.v6) flags |= MHD_USE_IPv6;
    errno = 0;
    MHD_Daemon* d = MHD_start_daemon(
        flags, e.port, nullptr, nullptr, answer, &s, MHD_OPTION_EXTERNAL_LOGGER, logHttp, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&e.addr), MHD_OPTION_CONNECTION_LIMIT,
        16u, MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_END);
    if (d == nullptr) {
        int why = errno;
        fprintf(stderr, "orvane-busadm: cannot listen on %s%s\n", listen.c_str(),
                why != 0 ? (": " + orvane::cli::SystemText(why)).c_str() : "");
        return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    fprintf(stderr, "orvane-busadm: metrics of the bus %s on %s%u/metrics\n", s.bus.c_str(),
            e.url.c_str(), info ? static_cast<unsigned>(info->port) : 0u);
    fflush(stderr);
    int sig = 0;
    do {
        if (sigwait(&stops, &sig) != 0) sig = SIGTERM;
    } while (sig == SIGHUP);
    MHD_stop_daemon(d);
    fprintf(stderr, "orvane-busadm: metrics: %s received, stopped\n", signalName(sig).c_str());
    return 0;
}
