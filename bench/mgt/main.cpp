// orvane-bench-mgt: what the management server adds to a bus round trip, and
// what it costs while idle.
//
// One bus of its own in the run directory holds the server's queues "MgtTask"
// and "MgtH323Task" and two plain queues "c0" and "c1", all with 100 blocks of
// 1040 bytes. A pinger process holds "MgtH323Task" (the server's only peer)
// and "c1"; it times GET_PARAM requests answered by a real orvane-management
// through the bus, and, in the same run, bare round trips of the same 1040
// bytes through a ponger process that echoes "c0" into "c1". The two kinds
// run in alternating blocks, so drift of the machine falls on both alike.
// Every reply is checked (type, length, sender, and a tag carried in count)
// and every echo (sequence, length), so a lost or wrong answer fails the run.
//
// Afterwards the server sits idle and its CPU time is read from /proc over the
// idle period. The server logs to a file in the run directory.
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
#include "management_msg.h"

namespace orvane_bench {
namespace {

constexpr int kMsgSize = static_cast<int>(sizeof(ManagementMsg_t));
constexpr int kBusQueues = 4;
constexpr int kKeySpan = kBusQueues + 1;
constexpr int kBlocks = 4;  // alternating blocks of each kind
constexpr double kGoalRatio = 1.6;
constexpr double kGoalIdlePercent = 1.0;

struct Options {
    long rounds = 20000;  // measured round trips of each kind
    double idleSeconds = 10;
    std::string server;     // path of orvane-management
    std::string serverLog;  // where the server's standard error goes
};

struct Stats {
    double medianUs, p99Us, p999Us, perSec;
    long count;
};

// Written by the pinger, read by the parent once the pinger has ended.
struct Shared {
    pid_t serverPid;
    int ok;
    char error[256];
    Stats mgt, bare;
    double serverCpuUs;   // server CPU time over the management blocks
    long serverSwitches;  // context switches of all server threads, same span
};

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
    // After the command: state is field 3, utime 14, stime 15.
    for (int f = 3; f <= 15 && rest >> field; ++f) {
        if (f == 14) utime = atol(field.c_str());
        if (f == 15) stime = atol(field.c_str());
    }
    return utime + stime;
}

// Summed over the live threads of pid: run time in ns (schedstat) and context
// switches, voluntary and not (status).
struct ThreadTotals {
    int64_t runNs = 0;
    long switches = 0;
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
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.switches += atol(line.c_str() + line.find(':') + 1);
        }
        ++t.threads;
    }
    closedir(d);
    return t;
}

// A base key whose whole range holds no set yet.
int FreeSemKey() {
    int base = 0x4f4d0000 + ((getpid() & 0xfff) << 4);
    for (int tries = 0; tries < 4096; ++tries, base += 16) {
        bool taken = false;
        for (int k = base; k < base + kKeySpan; ++k)
            taken = taken || semget(k, 0, 0) >= 0;
        if (!taken) return base;
    }
    return -1;
}

bool Attach(const std::string& cfg) {
    std::string prog = "orvane-bench-mgt", opt = "-busini", path = cfg;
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

// Checks in on the ready pipe and waits for the go byte.
bool Rendezvous(int readyFd, int goFd) {
    char c = 0;
    bool ok = write(readyFd, "r", 1) == 1;
    close(readyFd);
    ok = ok && read(goFd, &c, 1) == 1;
    close(goFd);
    return ok;
}

[[noreturn]] void PongerMain(const std::string& cfg, const std::string& log, int readyFd,
                             int goFd) {
    RedirectOutput(log);
    if (!Attach(cfg)) _exit(1);
    const int own = ICB_LocalQ("c0"), back = ICB_RemoteQ("c1");
    if (own == 0 || back == 0) _exit(1);
    if (!Rendezvous(readyFd, goFd)) _exit(1);
    static char buf[4096];
    for (;;) {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(own, &m, buf, sizeof buf) != 0) _exit(1);
        while (ICB_SendBuf(back, own, m.msgType, buf, m.length) != 0)
            if (errno != ENOMEM) _exit(1);
    }
}

class Pinger {
  public:
    Pinger(Shared* sh) : sh_(sh) {}

    bool Setup(const std::string& cfg) {
        if (!Attach(cfg)) return Failed("ICB_MainInit failed");
        own_ = ICB_LocalQ("MgtH323Task");
        echo_ = ICB_LocalQ("c1");
        mgt_ = ICB_RemoteQ("MgtTask");
        c0_ = ICB_RemoteQ("c0");
        if (own_ == 0 || echo_ == 0 || mgt_ == 0 || c0_ == 0) return Failed("queue lookup failed");
        return true;
    }

    // The server's start-up query comes first: GET_PARAM for 6 and 7 from MgtTask.
    bool TakeStartupQuery() {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(own_, &m, buf_, sizeof buf_) != 0) return Failed("wait failed");
        ManagementMsg_t q;
        std::memcpy(&q, buf_, sizeof q);
        if (m.length != kMsgSize || m.srcHandle != mgt_ || q.msgType != GET_PARAM ||
            q.payload.getParam.count != 2 || q.payload.getParam.ids[0] != 6 ||
            q.payload.getParam.ids[1] != 7)
            return Failed("unexpected start-up query (type %d, length %d)", q.msgType, m.length);
        return true;
    }

    bool Run(long rounds) {
        const long perBlock = std::max(1L, rounds / kBlocks);
        const long warmup = std::max(10L, perBlock / 20);
        std::vector<int64_t> mgt, bare;
        int64_t mgtNs = 0, bareNs = 0;
        for (int b = 0; b < kBlocks; ++b) {
            for (int k = 0; k < 2; ++k) {
                const bool doMgt = (b + k) % 2 == 0;
                if (!doMgt) {
                    if (!Block(false, warmup, nullptr)) return false;
                    int64_t t0 = NowNs();
                    if (!Block(false, perBlock, &bare)) return false;
                    bareNs += NowNs() - t0;
                    continue;
                }
                if (!Block(true, warmup, nullptr)) return false;
                ThreadTotals before = Threads(sh_->serverPid);
                int64_t t0 = NowNs();
                if (!Block(true, perBlock, &mgt)) return false;
                mgtNs += NowNs() - t0;
                ThreadTotals after = Threads(sh_->serverPid);
                sh_->serverCpuUs += static_cast<double>(after.runNs - before.runNs) / 1000.0;
                sh_->serverSwitches += after.switches - before.switches;
            }
        }
        sh_->mgt = Summary(mgt, mgtNs);
        sh_->bare = Summary(bare, bareNs);
        sh_->ok = 1;
        return true;
    }

  private:
    static Stats Summary(const std::vector<int64_t>& v, int64_t ns) {
        Stats s;
        s.medianUs = Percentile(v, 0.5);
        s.p99Us = Percentile(v, 0.99);
        s.p999Us = Percentile(v, 0.999);
        s.count = static_cast<long>(v.size());
        s.perSec = ns > 0 ? static_cast<double>(v.size()) * 1e9 / static_cast<double>(ns) : 0;
        return s;
    }

    // n round trips of one kind; samples (when given) receives each one's time.
    bool Block(bool mgt, long n, std::vector<int64_t>* samples) {
        for (long i = 0; i < n; ++i) {
            const int32_t tag = static_cast<int32_t>(seq_ % MGT_MAX_REPLY_ENTRIES) + 1;
            ManagementMsg_t req;
            std::memset(&req, 0, sizeof req);
            req.msgType = GET_PARAM;
            if (mgt) {
                req.payload.getParam.count = tag;
                for (int j = 0; j < tag; ++j)
                    req.payload.getParam.ids[j] = 6 + j;
            } else {
                req.srcId = static_cast<int32_t>(seq_);
            }
            const int64_t t0 = NowNs();
            if (ICB_SendBuf(mgt ? mgt_ : c0_, own_, GET_PARAM, &req, kMsgSize) != 0)
                return Failed("send %ld failed: errno %d", seq_, errno);
            ICB_IncomingMsg_t m;
            if (ICB_WaitMsg(mgt ? own_ : echo_, &m, buf_, sizeof buf_) != 0)
                return Failed("wait failed");
            const int64_t t1 = NowNs();
            ManagementMsg_t rep;
            std::memcpy(&rep, buf_, sizeof rep);
            if (m.length != kMsgSize) return Failed("reply of %d bytes", m.length);
            if (mgt && (m.srcHandle != mgt_ || rep.msgType != GET_PARAM_ACK ||
                        rep.payload.getParamAck.count != tag))
                return Failed("round trip %ld: type %d count %d from %d, expected an ack of %d",
                              seq_, rep.msgType, rep.payload.getParamAck.count, m.srcHandle, tag);
            if (!mgt && rep.srcId != static_cast<int32_t>(seq_))
                return Failed("echo %ld: got %d", seq_, rep.srcId);
            if (samples != nullptr) samples->push_back(t1 - t0);
            ++seq_;
        }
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
    int own_ = 0, echo_ = 0, mgt_ = 0, c0_ = 0;
    long seq_ = 0;
    char buf_[4096];
};

[[noreturn]] void PingerMain(Shared* sh, long rounds, const std::string& cfg,
                             const std::string& log, int readyFd, int goFd) {
    RedirectOutput(log);
    Pinger p(sh);
    if (!p.Setup(cfg)) _exit(1);
    if (!Rendezvous(readyFd, goFd)) _exit(1);
    _exit(p.TakeStartupQuery() && p.Run(rounds) ? 0 : 1);
}

bool WriteConfig(const std::string& cfg, const std::string& bus, int key) {
    FILE* f = fopen(cfg.c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "[bus:shmem]\nshmem_file=%s\nnum_queues=%d\nsem_key=0x%x\n\n"
            "[queue:default]\nmax_msg_size=%d\nmsg_per_queue=100\nsend_dead=0\n\n"
            "[queue:MgtTask]\n[queue:MgtH323Task]\n[queue:c0]\n[queue:c1]\n",
            bus.c_str(), kBusQueues, key, kMsgSize);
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
        execl(o.server.c_str(), "orvane-management", "-busini", cfg.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for n bytes on fd, at most ms milliseconds.
bool ReadBytes(int fd, int n, int ms) {
    const int64_t end = NowNs() + static_cast<int64_t>(ms) * 1000000;
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>((end - NowNs()) / 1000000);
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char c[8];
        ssize_t r = read(fd, c, static_cast<size_t>(std::min(n, 8)));
        if (r <= 0) return false;
        n -= static_cast<int>(r);
    }
    return true;
}

// Waits for the child's end, at most ms milliseconds; its exit status or -1.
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
            "usage: orvane-bench-mgt [--quick] [--rounds N] [--idle SECONDS] [--server PATH]\n"
            "                        [--server-log PATH]\n"
            "  --quick           2000 round trips of each kind and 2 s idle\n"
            "  --rounds N        measured round trips of each kind (default 20000)\n"
            "  --idle SECONDS    idle period for the server's CPU (default 10)\n"
            "  --server PATH     orvane-management to run (default: beside this program)\n"
            "  --server-log PATH the server's standard error (default: a file in the run\n"
            "                    directory)\n");
}

std::string ProgramDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

int ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            exit(0);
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
            if (*end != '\0' || o->rounds < kBlocks || o->rounds > 100000000) return 2;
        } else if (a == "--idle") {
            o->idleSeconds = strtod(v.c_str(), &end);
            if (*end != '\0' || o->idleSeconds <= 0 || o->idleSeconds > 3600) return 2;
        } else if (a == "--server") {
            o->server = v;
        } else if (a == "--server-log") {
            o->serverLog = v;
        } else {
            return 2;
        }
    }
    return 0;
}

int Main(int argc, char** argv) {
    Options o;
    if (ParseArgs(argc, argv, &o) != 0) {
        Usage(stderr);
        return 2;
    }
    if (o.server.empty()) o.server = ProgramDir() + "/orvane-management";
    if (access(o.server.c_str(), X_OK) != 0) {
        fprintf(stderr, "orvane-bench-mgt: cannot run %s\n", o.server.c_str());
        return 1;
    }
    cleanup::Install();
    const std::string dir = RunDir();
    const std::string cfg = dir + "/mgt.ini", bus = dir + "/mgt.shm";
    const std::string busLog = dir + "/bus.log", pingLog = dir + "/pinger.log",
                      pongLog = dir + "/ponger.log";
    if (o.serverLog.empty()) o.serverLog = dir + "/server.log";
    for (const std::string* f : {&cfg, &bus, &busLog, &pingLog, &pongLog})
        cleanup::AddFile(f->c_str());
    if (o.serverLog.rfind(dir + "/", 0) == 0) cleanup::AddFile(o.serverLog.c_str());
    const int key = FreeSemKey();
    if (key < 0) {
        fprintf(stderr, "orvane-bench-mgt: no free semaphore key range\n");
        return 1;
    }
    cleanup::AddSemKeys(key, kKeySpan);
    int rc = 1;
    auto failWith = [&](const std::string& why) {
        fprintf(stderr, "orvane-bench-mgt: %s\n", why.c_str());
        cleanup::RunAll();
        return 1;
    };
    if (!WriteConfig(cfg, bus, key)) return failWith("cannot write " + cfg);
    if (!CreateBus(cfg, busLog)) return failWith("bus creation failed, see " + busLog);

    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return failWith("mmap failed");
    Shared* sh = static_cast<Shared*>(mem);
    std::memset(sh, 0, sizeof *sh);

    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return failWith("pipe failed");
    fflush(stdout);
    fflush(stderr);
    pid_t pinger = cleanup::Fork();
    if (pinger == 0) {
        close(ready[0]);
        close(go[1]);
        PingerMain(sh, o.rounds, cfg, pingLog, ready[1], go[0]);
    }
    pid_t ponger = cleanup::Fork();
    if (ponger == 0) {
        close(ready[0]);
        close(go[1]);
        PongerMain(cfg, pongLog, ready[1], go[0]);
    }
    close(ready[1]);
    close(go[0]);
    if (pinger < 0 || ponger < 0 || !ReadBytes(ready[0], 2, 10000))
        return failWith("pinger or ponger did not start, see " + pingLog + " and " + pongLog);
    // The pinger holds MgtH323Task before the server starts, so that the
    // server's start-up query finds its receiver.
    const pid_t server = StartServer(o, cfg);
    if (server < 0) return failWith("cannot start the server");
    sh->serverPid = server;
    if (write(go[1], "gg", 2) != 2) return failWith("cannot start the round trips");
    close(go[1]);
    close(ready[0]);

    fprintf(stderr, "orvane-bench-mgt: %ld round trips of each kind...\n", o.rounds);
    const int limitMs = 60000 + static_cast<int>(o.rounds / 10);
    const int st = WaitChild(pinger, limitMs);
    if (st != 0 || !sh->ok) {
        std::string why = st == -1 ? "timed out" : "pinger failed";
        return failWith(why + ": " + sh->error + " (server log " + o.serverLog + ")");
    }
    if (!Alive(server)) return failWith("the server ended during the run");
    kill(ponger, SIGKILL);
    WaitChild(ponger, 5000);

    // Idle: nothing is sent to the server from here on.
    fprintf(stderr, "orvane-bench-mgt: idle for %.0f s...\n", o.idleSeconds);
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

    const Stats& m = sh->mgt;
    const Stats& b = sh->bare;
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    printf(
        "orvane-bench-mgt: %ld round trips of each kind, %d bytes each way, in %d alternating "
        "blocks, unpinned\n",
        m.count, kMsgSize, kBlocks);
    printf("server: %s, log %s\n\n", o.server.c_str(), o.serverLog.c_str());
    printf("%-22s %10s %10s %10s %12s\n", "path", "median-us", "p99-us", "p99.9-us", "rt/s");
    printf("%-22s %10.1f %10.1f %10.1f %12.0f\n", "bus (bare echo)", b.medianUs, b.p99Us, b.p999Us,
           b.perSec);
    printf("%-22s %10.1f %10.1f %10.1f %12.0f\n", "GET_PARAM via server", m.medianUs, m.p99Us,
           m.p999Us, m.perSec);
    printf("%-22s %9.2fx %9.2fx %9.2fx %11.2fx\n", "server / bare", ratio(m.medianUs, b.medianUs),
           ratio(m.p99Us, b.p99Us), ratio(m.p999Us, b.p999Us), ratio(m.perSec, b.perSec));
    printf("\nserver per GET_PARAM round trip: %.1f us CPU (all threads), %.2f context switches\n",
           sh->serverCpuUs / static_cast<double>(m.count),
           static_cast<double>(sh->serverSwitches) / static_cast<double>(m.count));
    const double idleStat =
        static_cast<double>(ticks1 - ticks0) / static_cast<double>(hz) / idleS * 100.0;
    const double idleSched = static_cast<double>(idle1.runNs - idle0.runNs) / 1e9 / idleS * 100.0;
    printf(
        "server idle over %.1f s: %.2f %% of one core (/proc/<pid>/stat: %ld ticks of 1/%ld "
        "s); %.4f %% by schedstat; %ld context switches; %d threads; log %s\n",
        idleS, idleStat, ticks1 - ticks0, hz, idleSched, idle1.switches - idle0.switches,
        idle1.threads, logGrew ? "grew" : "unchanged");
    const double r = ratio(m.medianUs, b.medianUs);
    printf(
        "\ngoals: median round trip within %.1fx of the bare bus: %.2fx %s; idle below %.0f %%: "
        "%.2f %% %s\n",
        kGoalRatio, r, r <= kGoalRatio ? "met" : "NOT met", kGoalIdlePercent, idleStat,
        idleStat < kGoalIdlePercent ? "met" : "NOT met");
    fflush(stdout);
    rc = 0;
    cleanup::RunAll();
    return rc;
}

}  // namespace
}  // namespace orvane_bench

int main(int argc, char** argv) {
    return orvane_bench::Main(argc, argv);
}
