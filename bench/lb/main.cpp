// orvane-bench-lb: what the load balancer adds to a bus round trip, how its
// throughput grows with more requesters, and what it costs while idle.
//
// One bus of its own in the run directory holds "LoadBalTask", four peer
// queues of the platform ("ConnectionTask", "ConnectionTask1",
// "ConnectionTask2", "TranH323Task") and two plain queues "c0" and "c1", all
// with 100 blocks of 1012 bytes. Four peer processes each hold one peer queue
// and register one H.323 and one SIP process with a real orvane-loadbalancer;
// then they time SEIZE_RESOURCE_REQ round trips through it: peer 0 alone (1
// peer), and all four at once (4 peers). In the same run, peer 0 also times
// bare round trips of the same 1012 bytes through a ponger process that echoes
// "c0" into "c1". The three kinds run in alternating blocks, so drift of the
// machine falls on all alike. Every answer is checked (type, length, sender,
// dstId = the request's srcId, a registered process id) and every echo, so a
// lost or wrong answer fails the run.
//
// Afterwards the server sits idle and its CPU time is read from /proc over the
// idle period. The server logs to a file in the run directory. With --strace
// strace -f -c follows the server over the blocks, for its system calls per
// request (timing figures of such a run are meaningless).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "bus_pub.h"
#include "uni_msg.h"

namespace orvane_bench {
namespace {

constexpr int kMsgSize = static_cast<int>(sizeof(Uni_Msg));
constexpr int kPeers = 4;
const char* const kPeerQueues[kPeers] = {"ConnectionTask", "ConnectionTask1", "ConnectionTask2",
                                         "TranH323Task"};
constexpr int kBusQueues = kPeers + 3;  // LoadBalTask, the peers, c0, c1
constexpr int kKeySpan = kBusQueues + 1;
constexpr int kBlocks = 4;  // alternating blocks of each kind
constexpr double kGoalRatio = 1.6;
constexpr double kGoalScale = 2.0;
constexpr double kGoalIdlePercent = 1.0;
constexpr int kH323Base = 1000;  // H.323 process of peer p: 1000 + p
constexpr int kSipBase = 2000;   // the requester's own SIP process: 2000 + p

enum Kind { kBare, kLb1, kLb4, kKinds };
const char* const kKindNames[kKinds] = {"bus (bare echo)", "seize via server, 1 peer",
                                        "seize via server, 4 peers"};

struct Options {
    long rounds = 20000;  // measured round trips of each kind, per peer
    double idleSeconds = 10;
    std::string server;     // path of orvane-loadbalancer
    std::string serverLog;  // where the server's standard error goes
    std::string strace;     // strace -c output of the server, when given
};

// What one peer did in one block.
struct BlockReport {
    int64_t tStart, tEnd;
    long count;
};

// Shared with the children; the sample arrays follow it in the same mapping.
struct Shared {
    int lb;  // handle of LoadBalTask
    long perBlock, warmup;
    char error[256];
    BlockReport blocks[kKinds][kBlocks][kPeers];
};

size_t SampleSlots(const Options& o) {
    return static_cast<size_t>(o.rounds / kBlocks) * kBlocks;
}

int64_t* Samples(Shared* sh, size_t slots, int kind, int peer) {
    int64_t* base = reinterpret_cast<int64_t*>(sh + 1);
    return base + (static_cast<size_t>(kind) * kPeers + static_cast<size_t>(peer)) * slots;
}

double Percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// User and system time of a whole process in clock ticks (fields 14 and 15).
long StatTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
        if (f == 14) utime = atol(field.c_str());
        if (f == 15) stime = atol(field.c_str());
    }
    return utime + stime;
}

// Summed over the live threads of pid: run time in ns (schedstat) and context
// switches (status), voluntary and not.
struct ThreadTotals {
    int64_t runNs = 0;
    long voluntary = 0, involuntary = 0;
    int threads = 0;
};
ThreadTotals Threads(pid_t pid) {
    ThreadTotals t;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return t;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = dir + "/" + e->d_name;
        std::ifstream ss(base + "/schedstat");
        int64_t ns = 0;
        if (ss >> ns) t.runNs += ns;
        std::ifstream st(base + "/status");
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.voluntary += atol(line.c_str() + line.find(':') + 1);
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.involuntary += atol(line.c_str() + line.find(':') + 1);
        }
        ++t.threads;
    }
    closedir(d);
    return t;
}

// A base key whose whole range holds no set yet.
int FreeSemKey() {
    int base = 0x4f4c0000 + ((getpid() & 0xfff) << 4);
    for (int tries = 0; tries < 4096; ++tries, base += 16) {
        bool taken = false;
        for (int k = base; k < base + kKeySpan; ++k)
            taken = taken || semget(k, 0, 0) >= 0;
        if (!taken) return base;
    }
    return -1;
}

bool Attach(const std::string& cfg) {
    std::string prog = "orvane-bench-lb", opt = "-busini", path = cfg;
    char* argv[] = {&prog[0], &opt[0], &path[0], nullptr};
    int argc = 3;
    return ICB_MainInit(&argc, argv) == 0;
}

void RedirectOutput(const std::string& log) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

[[noreturn]] void PongerMain(const std::string& cfg, const std::string& log, int readyFd) {
    RedirectOutput(log);
    if (!Attach(cfg)) _exit(1);
    const int own = ICB_LocalQ("c0"), back = ICB_RemoteQ("c1");
    if (own == 0 || back == 0) _exit(1);
    if (write(readyFd, "+", 1) != 1) _exit(1);
    close(readyFd);
    static char buf[4096];
    for (;;) {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(own, &m, buf, sizeof buf) != 0) _exit(1);
        while (ICB_SendBuf(back, own, m.msgType, buf, m.length) != 0)
            if (errno != ENOMEM) _exit(1);
    }
}

// One requester: holds its peer queue (and, for peer 0, "c1" for the echoes),
// and runs the blocks the parent asks for, one command byte each.
class Peer {
  public:
    Peer(Shared* sh, size_t slots, int index) : sh_(sh), slots_(slots), index_(index) {}

    bool Setup(const std::string& cfg) {
        if (!Attach(cfg)) return Failed("ICB_MainInit failed");
        own_ = ICB_LocalQ(kPeerQueues[index_]);
        lb_ = ICB_RemoteQ("LoadBalTask");
        if (index_ == 0) {
            echo_ = ICB_LocalQ("c1");
            c0_ = ICB_RemoteQ("c0");
            if (echo_ == 0 || c0_ == 0) return Failed("c0/c1 lookup failed");
        }
        if (own_ == 0 || lb_ == 0) return Failed("queue lookup failed");
        return true;
    }

    // The server's start-up audit reaches every peer queue first; then the
    // peer registers its processes.
    bool Register() {
        Uni_Msg m;
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        if (!Next(own_, &m, nullptr) || m.msgType != AUDIT_REQ)
            return Failed("peer %d: no audit request first (type %d)", index_, m.msgType);
        const int32_t procs[2][2] = {{H323_RESOURSE, kH323Base + index_},
                                     {SIP_RESOURSE, kSipBase + index_}};
        for (const auto& p : procs) {
            UniPayload_t body;
            body.registry.resName = static_cast<resourseName_t>(p[0]);
            body.registry.resId = p[1];
            if (!Request(REGISTRY_REQ, body, 1, &m)) return false;
            if (m.msgType != REGISTRY_ACK) return Failed("registry refused: %d", m.msgType);
        }
        return true;
    }

    bool RunBlock(int kind, int block) {
        for (long i = 0; i < sh_->warmup; ++i)
            if (!RoundTrip(kind, nullptr)) return false;
        int64_t* out = Samples(sh_, slots_, kind, index_) +
                       static_cast<size_t>(block) * static_cast<size_t>(sh_->perBlock);
        BlockReport& rep = sh_->blocks[kind][block][index_];
        rep.tStart = NowNs();
        for (long i = 0; i < sh_->perBlock; ++i)
            if (!RoundTrip(kind, out + i)) return false;
        rep.tEnd = NowNs();
        rep.count = sh_->perBlock;
        return true;
    }

  private:
    bool RoundTrip(int kind, int64_t* sample) {
        Uni_Msg m;
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        const int32_t tag = static_cast<int32_t>(++seq_ % 1000000) + 1;
        const int64_t t0 = NowNs();
        if (kind == kBare) {
            Uni_Msg req;
            std::memset(static_cast<void*>(&req), 0, sizeof req);
            req.msgType = SEIZE_RESOURCE_REQ;
            req.srcId = tag;
            if (ICB_SendBuf(c0_, echo_, SEIZE_RESOURCE_REQ, &req, kMsgSize) != 0)
                return Failed("echo send failed: errno %d", errno);
            int length = 0;
            if (!Next(echo_, &m, &length)) return false;
            if (length != kMsgSize || m.srcId != tag)
                return Failed("echo %d: got %d of %d bytes", tag, m.srcId, length);
        } else {
            UniPayload_t body;
            body.seizeReq.resName = SIP_RESOURSE;
            body.seizeReq.resId = kSipBase + index_;
            body.seizeReq.wantedResName = H323_RESOURSE;
            if (!Request(SEIZE_RESOURCE_REQ, body, tag, &m)) return false;
            const int32_t got = m.payload.seizeAck.allocatedResId;
            if (m.msgType != SEIZE_RESOURCE_ACK || got < kH323Base || got >= kH323Base + kPeers)
                return Failed("seize %d: type %d id %d", tag, m.msgType, got);
        }
        if (sample != nullptr) *sample = NowNs() - t0;
        return true;
    }

    // Sends a request to the server from the own queue and takes its answer.
    bool Request(int type, const UniPayload_t& body, int32_t srcId, Uni_Msg* answer) {
        Uni_Msg req;
        std::memset(static_cast<void*>(&req), 0, sizeof req);
        req.msgType = type;
        req.srcId = srcId;
        std::memcpy(req.payload.raw, body.raw, sizeof body.raw);
        if (ICB_SendBuf(lb_, own_, type, &req, kMsgSize) != 0)
            return Failed("send of type %d failed: errno %d", type, errno);
        int length = 0;
        if (!Next(own_, answer, &length)) return false;
        if (length != kMsgSize || answer->dstId != srcId || src_ != lb_)
            return Failed("answer to %d: %d bytes, dstId %d, from handle %d", srcId, length,
                          answer->dstId, src_);
        return true;
    }

    bool Next(int h, Uni_Msg* m, int* length) {
        ICB_IncomingMsg_t in;
        if (ICB_WaitMsg(h, &in, buf_, sizeof buf_) != 0) return Failed("wait failed");
        std::memcpy(static_cast<void*>(m), buf_, sizeof *m);
        src_ = in.srcHandle;
        if (length != nullptr) *length = in.length;
        return true;
    }

    bool Failed(const char* fmt, ...) {
        if (sh_->error[0] == '\0') {
            va_list ap;
            va_start(ap, fmt);
            vsnprintf(sh_->error, sizeof sh_->error, fmt, ap);
            va_end(ap);
        }
        return false;
    }

    Shared* sh_;
    size_t slots_;
    int index_;
    int own_ = 0, lb_ = 0, echo_ = 0, c0_ = 0, src_ = 0;
    long seq_ = 0;
    char buf_[4096];
};

// Runs the commands of cmdFd: 'R' registers, then a kind and a block number
// per block; one byte back on doneFd after each ('+' done, '-' failed).
[[noreturn]] void PeerMain(Shared* sh, size_t slots, int index, const std::string& cfg,
                           const std::string& log, int cmdFd, int doneFd) {
    RedirectOutput(log);
    Peer p(sh, slots, index);
    bool ok = p.Setup(cfg);
    if (write(doneFd, ok ? "+" : "-", 1) != 1 || !ok) _exit(1);
    for (;;) {
        char cmd[2];
        if (read(cmdFd, cmd, 1) != 1) _exit(0);
        if (cmd[0] == 'R') {
            ok = p.Register();
        } else {
            if (read(cmdFd, cmd + 1, 1) != 1) _exit(1);
            ok = p.RunBlock(cmd[0] - '0', cmd[1] - '0');
        }
        if (write(doneFd, ok ? "+" : "-", 1) != 1 || !ok) _exit(1);
    }
}

bool WriteConfig(const std::string& cfg, const std::string& bus, int key) {
    FILE* f = fopen(cfg.c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "[bus:shmem]\nshmem_file=%s\nnum_queues=%d\nsem_key=0x%x\n\n"
            "[queue:default]\nmax_msg_size=%d\nmsg_per_queue=100\nsend_dead=0\n\n"
            "[queue:LoadBalTask]\n",
            bus.c_str(), kBusQueues, key, kMsgSize);
    for (const char* q : kPeerQueues)
        fprintf(f, "[queue:%s]\n", q);
    fprintf(f, "[queue:c0]\n[queue:c1]\n");
    return fclose(f) == 0;
}

bool CreateBus(const std::string& cfg, const std::string& log) {
    pid_t pid = cleanup::Fork();
    if (pid < 0) return false;
    if (pid == 0) {
        RedirectOutput(log);
        _exit(OpenCfgShm(1, cfg.c_str(), nullptr, nullptr) == 0 ? 0 : 1);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    cleanup::RemovePid(pid);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

pid_t StartServer(const Options& o, const std::string& cfg) {
    pid_t pid = cleanup::Fork();
    if (pid == 0) {
        RedirectOutput(o.serverLog);
        execl(o.server.c_str(), "orvane-loadbalancer", "-busini", cfg.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Attaches strace -f -c to every thread of the server. strace prints its
// summary into out when it is interrupted.
pid_t StartStrace(pid_t server, const std::string& out, const std::string& log) {
    pid_t pid = cleanup::Fork();
    if (pid == 0) {
        RedirectOutput(log);
        const std::string target = std::to_string(server);
        execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), "-p", target.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// True once every thread of pid is traced.
bool AllTraced(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool all = true;
    int threads = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++threads;
        std::ifstream st(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("TracerPid:", 0) == 0) all = all && atol(line.c_str() + 10) != 0;
    }
    closedir(d);
    return all && threads > 0;
}

// Waits for n bytes on fd, at most ms milliseconds; false also when one of
// them reports a failure ('-').
bool ReadAcks(int fd, int n, int ms) {
    const int64_t end = NowNs() + static_cast<int64_t>(ms) * 1000000;
    bool ok = true;
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>((end - NowNs()) / 1000000);
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char c[8];
        ssize_t r = read(fd, c, static_cast<size_t>(std::min(n, 8)));
        if (r <= 0) return false;
        for (ssize_t i = 0; i < r; ++i)
            ok = ok && c[i] == '+';
        n -= static_cast<int>(r);
    }
    return ok;
}

int WaitChild(pid_t pid, int ms) {
    const int64_t end = NowNs() + static_cast<int64_t>(ms) * 1000000;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            cleanup::RemovePid(pid);
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (NowNs() > end) return -1;
        usleep(10000);
    }
}

bool Alive(pid_t pid) {
    return kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0;
}

void Usage(FILE* out) {
    fprintf(out,
            "usage: orvane-bench-lb [--quick] [--rounds N] [--idle SECONDS] [--server PATH]\n"
            "                       [--server-log PATH] [--strace FILE]\n"
            "  --quick           2000 round trips of each kind and 2 s idle\n"
            "  --rounds N        measured round trips of each kind, per peer (default 20000)\n"
            "  --idle SECONDS    idle period for the server's CPU (default 10)\n"
            "  --server PATH     orvane-loadbalancer to run (default: beside this program)\n"
            "  --server-log PATH the server's standard error (default: a file in the run\n"
            "                    directory)\n"
            "  --strace FILE     trace the server with strace -f -c -o FILE over the blocks\n"
            "                    and print its system calls per request (timings of such a\n"
            "                    run mean nothing)\n");
}

std::string ProgramDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

// -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (a == "--quick") {
            o->rounds = 2000;
            o->idleSeconds = 2;
            continue;
        }
        if (i + 1 >= argc) return 2;
        std::string v = argv[++i];
        char* end = nullptr;
        if (a == "--rounds") {
            o->rounds = strtol(v.c_str(), &end, 10);
            if (*end != '\0' || o->rounds < kBlocks * 10 || o->rounds > 10000000) return 2;
        } else if (a == "--idle") {
            o->idleSeconds = strtod(v.c_str(), &end);
            if (*end != '\0' || o->idleSeconds <= 0 || o->idleSeconds > 3600) return 2;
        } else if (a == "--server") {
            o->server = v;
        } else if (a == "--server-log") {
            o->serverLog = v;
        } else if (a == "--strace") {
            o->strace = v;
        } else {
            return 2;
        }
    }
    return -1;
}

struct KindStats {
    double medianUs = 0, p99Us = 0, p999Us = 0, perSec = 0;
    long count = 0;
};

// All samples of a kind; the rate is requests over the blocks' wall time, from
// the first start to the last end of each block.
KindStats Summarize(Shared* sh, size_t slots, int kind, int peers) {
    KindStats s;
    std::vector<int64_t> v;
    double busyNs = 0;
    for (int b = 0; b < kBlocks; ++b) {
        int64_t t0 = INT64_MAX, t1 = 0;
        for (int p = 0; p < peers; ++p) {
            const BlockReport& r = sh->blocks[kind][b][p];
            t0 = std::min(t0, r.tStart);
            t1 = std::max(t1, r.tEnd);
            s.count += r.count;
        }
        busyNs += static_cast<double>(t1 - t0);
    }
    for (int p = 0; p < peers; ++p) {
        const int64_t* a = Samples(sh, slots, kind, p);
        v.insert(v.end(), a, a + slots);
    }
    s.medianUs = Percentile(v, 0.5);
    s.p99Us = Percentile(v, 0.99);
    s.p999Us = Percentile(v, 0.999);
    s.perSec = busyNs > 0 ? static_cast<double>(s.count) * 1e9 / busyNs : 0;
    return s;
}

// Total calls and the largest entries of an strace -c summary.
std::string StraceSummary(const std::string& path, double requests, long* total) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::pair<long, std::string>> calls;
    *total = 0;
    int seps = 0;
    while (std::getline(in, line)) {
        if (line.rfind("------", 0) == 0) {
            ++seps;
            continue;
        }
        if (seps < 1) continue;
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;)
            w.push_back(x);
        if (w.size() < 5) continue;
        const long n = atol(w[3].c_str());
        if (w.back() == "total") {
            *total = n;
        } else {
            calls.push_back({n, w.back()});
        }
    }
    std::sort(calls.rbegin(), calls.rend());
    std::ostringstream out;
    for (const auto& c : calls) {
        if (static_cast<double>(c.first) / requests < 0.01) break;
        char part[64];
        snprintf(part, sizeof part, "%s%s %.2f", out.tellp() > 0 ? ", " : "", c.second.c_str(),
                 static_cast<double>(c.first) / requests);
        out << part;
    }
    return out.str();
}

int Main(int argc, char** argv) {
    Options o;
    const int parsed = ParseArgs(argc, argv, &o);
    if (parsed == 0) return 0;
    if (parsed > 0) {
        Usage(stderr);
        return 2;
    }
    if (o.server.empty()) o.server = ProgramDir() + "/orvane-loadbalancer";
    if (access(o.server.c_str(), X_OK) != 0) {
        fprintf(stderr, "orvane-bench-lb: cannot run %s\n", o.server.c_str());
        return 1;
    }
    cleanup::Install();
    const std::string dir = RunDir();
    const std::string cfg = dir + "/lb.ini", bus = dir + "/lb.shm";
    const std::string busLog = dir + "/bus.log", pongLog = dir + "/ponger.log";
    if (o.serverLog.empty()) o.serverLog = dir + "/server.log";
    std::vector<std::string> peerLogs;
    for (int p = 0; p < kPeers; ++p)
        peerLogs.push_back(dir + "/peer" + std::to_string(p) + ".log");
    for (const std::string* f : {&cfg, &bus, &busLog, &pongLog})
        cleanup::AddFile(f->c_str());
    for (const std::string& f : peerLogs)
        cleanup::AddFile(f.c_str());
    if (o.serverLog.rfind(dir + "/", 0) == 0) cleanup::AddFile(o.serverLog.c_str());
    const int key = FreeSemKey();
    if (key < 0) {
        fprintf(stderr, "orvane-bench-lb: no free semaphore key range\n");
        return 1;
    }
    cleanup::AddSemKeys(key, kKeySpan);
    auto failWith = [&](const std::string& why) {
        fprintf(stderr, "orvane-bench-lb: %s\n", why.c_str());
        cleanup::RunAll();
        return 1;
    };
    if (!WriteConfig(cfg, bus, key)) return failWith("cannot write " + cfg);
    if (!CreateBus(cfg, busLog)) return failWith("bus creation failed, see " + busLog);

    const size_t slots = SampleSlots(o);
    const size_t bytes = sizeof(Shared) + sizeof(int64_t) * slots * kKinds * kPeers;
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return failWith("mmap failed");
    Shared* sh = static_cast<Shared*>(mem);
    std::memset(static_cast<void*>(sh), 0, sizeof *sh);
    sh->perBlock = static_cast<long>(slots / kBlocks);
    sh->warmup = std::max(10L, sh->perBlock / 20);

    int done[2], ready[2];
    if (pipe(done) != 0 || pipe(ready) != 0) return failWith("pipe failed");
    int cmd[kPeers];
    fflush(stdout);
    fflush(stderr);
    for (int p = 0; p < kPeers; ++p) {
        int c[2];
        if (pipe(c) != 0) return failWith("pipe failed");
        pid_t pid = cleanup::Fork();
        if (pid == 0) {
            close(c[1]);
            close(done[0]);
            PeerMain(sh, slots, p, cfg, peerLogs[p], c[0], done[1]);
        }
        close(c[0]);
        cmd[p] = c[1];
        if (pid < 0) return failWith("fork failed");
    }
    pid_t ponger = cleanup::Fork();
    if (ponger == 0) {
        close(ready[0]);
        PongerMain(cfg, pongLog, ready[1]);
    }
    close(ready[1]);
    close(done[1]);
    if (ponger < 0 || !ReadAcks(done[0], kPeers, 10000) || !ReadAcks(ready[0], 1, 10000))
        return failWith(std::string("a peer or the ponger did not start: ") + sh->error);
    // The peers hold their queues before the server starts, so its start-up
    // audit finds them.
    const pid_t server = StartServer(o, cfg);
    if (server < 0) return failWith("cannot start the server");
    auto command = [&](int p, const char* c, size_t n) {
        return write(cmd[p], c, n) == static_cast<ssize_t>(n);
    };
    const int limitMs = 60000 + static_cast<int>(o.rounds / 5);
    for (int p = 0; p < kPeers; ++p)
        if (!command(p, "R", 1)) return failWith("cannot command a peer");
    if (!ReadAcks(done[0], kPeers, limitMs))
        return failWith(std::string("registration failed: ") + sh->error + " (server log " +
                        o.serverLog + ")");

    pid_t tracer = -1;
    if (!o.strace.empty()) {
        tracer = StartStrace(server, o.strace, dir + "/strace.log");
        cleanup::AddFile((dir + "/strace.log").c_str());
        if (tracer < 0) return failWith("cannot start strace");
        for (int i = 0; i < 1000 && !AllTraced(server); ++i)
            usleep(10000);
        if (!AllTraced(server)) return failWith("strace did not attach to every thread");
    }
    fprintf(stderr, "orvane-bench-lb: %ld round trips of each kind per peer...\n",
            static_cast<long>(slots));
    ThreadTotals lbUse[kKinds];
    for (int b = 0; b < kBlocks; ++b) {
        for (int k = 0; k < kKinds; ++k) {
            const int kind = (b + k) % kKinds;
            const int peers = kind == kLb4 ? kPeers : 1;
            const char c[2] = {static_cast<char>('0' + kind), static_cast<char>('0' + b)};
            const ThreadTotals before = Threads(server);
            for (int p = 0; p < peers; ++p)
                if (!command(p, c, 2)) return failWith("cannot command a peer");
            if (!ReadAcks(done[0], peers, limitMs))
                return failWith(std::string(kKindNames[kind]) + ": " + sh->error + " (server log " +
                                o.serverLog + ")");
            const ThreadTotals after = Threads(server);
            lbUse[kind].runNs += after.runNs - before.runNs;
            lbUse[kind].voluntary += after.voluntary - before.voluntary;
            lbUse[kind].involuntary += after.involuntary - before.involuntary;
        }
    }
    if (!Alive(server)) return failWith("the server ended during the run");
    if (tracer > 0) {
        // strace detaches and writes its summary when it is interrupted.
        kill(tracer, SIGINT);
        WaitChild(tracer, 20000);
    }
    for (int p = 0; p < kPeers; ++p)
        close(cmd[p]);
    kill(ponger, SIGKILL);
    WaitChild(ponger, 5000);

    // Idle: nothing is sent to the server from here on.
    fprintf(stderr, "orvane-bench-lb: idle for %.0f s...\n", o.idleSeconds);
    usleep(500000);
    const long hz = sysconf(_SC_CLK_TCK);
    const long ticks0 = StatTicks(server);
    const ThreadTotals idle0 = Threads(server);
    struct stat log0;
    const bool haveLog = stat(o.serverLog.c_str(), &log0) == 0;
    const int64_t t0 = NowNs();
    usleep(static_cast<useconds_t>(o.idleSeconds * 1e6));
    const double idleS = static_cast<double>(NowNs() - t0) / 1e9;
    const long ticks1 = StatTicks(server);
    const ThreadTotals idle1 = Threads(server);
    struct stat log1;
    const bool logGrew =
        haveLog && stat(o.serverLog.c_str(), &log1) == 0 && log1.st_size != log0.st_size;
    if (!Alive(server)) return failWith("the server ended while idle");

    KindStats st[kKinds];
    for (int k = 0; k < kKinds; ++k)
        st[k] = Summarize(sh, slots, k, k == kLb4 ? kPeers : 1);
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    printf(
        "orvane-bench-lb: %ld round trips of each kind per peer, %d bytes each way, in %d "
        "alternating blocks, unpinned\n",
        static_cast<long>(slots), kMsgSize, kBlocks);
    printf("server: %s, log %s%s\n\n", o.server.c_str(), o.serverLog.c_str(),
           o.strace.empty() ? "" : " (under strace: timings mean nothing)");
    printf("%-27s %10s %10s %10s %12s %9s %8s %9s\n", "path", "median-us", "p99-us", "p99.9-us",
           "rt/s", "med/bare", "rt/s/1p", "srv-us/rt");
    for (int k = 0; k < kKinds; ++k) {
        const double cpu = k == kBare ? 0
                                      : static_cast<double>(lbUse[k].runNs) / 1000.0 /
                                            static_cast<double>(st[k].count);
        char cpuText[16] = "-";
        if (k != kBare) snprintf(cpuText, sizeof cpuText, "%.1f", cpu);
        printf("%-27s %10.1f %10.1f %10.1f %12.0f %8.2fx %7.2fx %9s\n", kKindNames[k],
               st[k].medianUs, st[k].p99Us, st[k].p999Us, st[k].perSec,
               ratio(st[k].medianUs, st[kBare].medianUs), ratio(st[k].perSec, st[kLb1].perSec),
               cpuText);
    }
    printf("\nserver per seize round trip (all threads):");
    for (int k = kLb1; k <= kLb4; ++k)
        printf(" %s peer%s: %.2f voluntary + %.2f involuntary context switches;",
               k == kLb1 ? "1" : "4", k == kLb1 ? "" : "s",
               static_cast<double>(lbUse[k].voluntary) / static_cast<double>(st[k].count),
               static_cast<double>(lbUse[k].involuntary) / static_cast<double>(st[k].count));
    printf("\n");
    const double idleStat =
        static_cast<double>(ticks1 - ticks0) / static_cast<double>(hz) / idleS * 100.0;
    const double idleSched = static_cast<double>(idle1.runNs - idle0.runNs) / 1e9 / idleS * 100.0;
    printf(
        "server idle over %.1f s: %.2f %% of one core (/proc/<pid>/stat: %ld ticks of 1/%ld "
        "s); %.4f %% by schedstat; %ld context switches; %d threads; log %s\n",
        idleS, idleStat, ticks1 - ticks0, hz, idleSched,
        idle1.voluntary + idle1.involuntary - idle0.voluntary - idle0.involuntary, idle1.threads,
        logGrew ? "grew" : "unchanged");
    const double r = ratio(st[kLb1].medianUs, st[kBare].medianUs);
    const double scale = ratio(st[kLb4].perSec, st[kLb1].perSec);
    printf(
        "\ngoals: median round trip within %.1fx of the bare bus: %.2fx %s; 4-peer throughput at "
        "least %.0fx 1-peer: %.2fx %s; idle below %.0f %%: %.2f %% %s\n",
        kGoalRatio, r, r <= kGoalRatio ? "met" : "NOT met", kGoalScale, scale,
        scale >= kGoalScale ? "met" : "NOT met", kGoalIdlePercent, idleStat,
        idleStat < kGoalIdlePercent ? "met" : "NOT met");
    if (!o.strace.empty()) {
        double requests = 0;
        for (int k = kLb1; k <= kLb4; ++k)
            requests +=
                static_cast<double>(st[k].count + (k == kLb1 ? 1 : kPeers) * kBlocks * sh->warmup);
        long total = 0;
        const std::string top = StraceSummary(o.strace, requests, &total);
        printf(
            "server system calls over the seize blocks (strace -f -c): %.2f per request over "
            "%.0f requests; %s\n",
            static_cast<double>(total) / requests, requests, top.c_str());
    }
    fflush(stdout);
    cleanup::RunAll();
    return 0;
}

}  // namespace
}  // namespace orvane_bench

int main(int argc, char** argv) {
    return orvane_bench::Main(argc, argv);
}
