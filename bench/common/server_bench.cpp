/*
 * Supplies the stages of a benchmark run against a server process: command line, bus creation,
 * child processes, measurement and printed results. BeginRun has to come first, because it
 * installs the cleanup and makes the run directory in which SetUpBus then puts the configuration,
 * bus file and log. The processes started here go through cleanup::Fork, so their pids stay in the
 * cleanup registry until they are reaped. Children report over pipes, with Rendezvous writing the
 * bytes that ReadAcks counts. CPU figures come from reading /proc before and after a wait, and
 * latency figures from nanosecond samples reduced to percentiles.
 */
#include "server_bench.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bench.h"
#include "bus_pub.h"
#include "orvane_cli.h"

namespace orvane_bench {
namespace server_bench {

namespace {

// -1 to go on; 0 after --help or --version; 2 on a bad command line.
int ParseArgs(const BenchProgram& prog, int argc, char** argv, ServerOptions* o) {
    CLI::App app;
    orvane::cli::Setup(app, prog.name, prog.about, std::string(prog.name) + " [OPTIONS]");
    bool quick = false;
    app.add_flag("--quick", quick, "2000 round trips of each kind and 2 s idle");
    app.add_option("--rounds", o->rounds,
                   "Measured round trips of each kind" +
                       std::string(prog.withStrace ? ", per peer" : "") + " (default 20000)")
        ->type_name("N")
        ->check(CLI::Range(prog.minRounds, prog.maxRounds));
    app.add_option("--idle", o->idleSeconds,
                   "Idle period for the server's CPU, in seconds (default 10)")
        ->type_name("S")
        ->check(orvane::cli::Seconds());
    app.add_option("--server", o->server,
                   std::string(prog.server) + " to run (default: beside this program)")
        ->type_name("PATH");
    app.add_option("--server-log", o->serverLog,
                   "The server's standard error (default: a file in the run directory)")
        ->type_name("PATH");
    if (prog.withStrace)
        app.add_option("--strace", o->strace,
                       "Trace the server with strace -f -c -o FILE over the blocks and print its "
                       "system calls per request (timings of such a run mean nothing)")
            ->type_name("FILE");
    if (prog.maxPeers > 0)
        app.add_option("--peers", o->peers,
                       "Requesters of the many-peer blocks, 4 .. " + std::to_string(prog.maxPeers) +
                           " (default 4); above 4 the 4-peer blocks run too")
            ->type_name("N")
            ->check(CLI::Range(4, prog.maxPeers));
    app.add_option("--log-priority", o->logPriority,
                   "The server's --log-priority: info (default, as the packages run the "
                   "servers: no line for a request answered) or trace (every line, as a server "
                   "started by hand logs), or another of debug, notice, warning, err, crit, "
                   "alert, emerg")
        ->type_name("LEVEL")
        ->check(CLI::IsMember(
            {"trace", "debug", "info", "notice", "warning", "err", "crit", "alert", "emerg"}));
    app.add_option("--protocol", o->protocol,
                   "Protocol of every queue of the run's bus: classic (default) or fast")
        ->type_name("P")
        ->check(CLI::IsMember({"classic", "fast"}));
    app.footer(orvane_kit::kKeyBaseHelp);
    int parsed = orvane::cli::Parse(app, argc, argv);
    std::string why;
    // The key base is checked only when the run is to go on, so --help and --version still work
    // with a bad one.
    if (parsed < 0 && orvane_kit::KeyBase(&why) < 0) return orvane::cli::UsageError(app, why);
    if (parsed < 0 && quick) {
        // --quick sets what --rounds and --idle did not.
        if (app.count("--rounds") == 0) o->rounds = 2000;
        if (app.count("--idle") == 0) o->idleSeconds = 2;
    }
    return parsed;
}

}  // namespace

// Returns -1 to go on, otherwise the exit status. The server binary is checked before Install and
// RunDir, so these early returns leave nothing behind to remove.
int BeginRun(const BenchProgram& prog, int argc, char** argv, ServerOptions* o) {
    const int parsed = ParseArgs(prog, argc, argv, o);
    if (parsed >= 0) return parsed;
    if (o->server.empty()) o->server = ProgramDir() + "/" + prog.server;
    if (access(o->server.c_str(), X_OK) != 0) {
        fprintf(stderr, "%s: cannot run %s\n", prog.name, o->server.c_str());
        return 1;
    }
    cleanup::Install(prog.name);
    const std::string& dir = RunDir();
    if (o->serverLog.empty()) o->serverLog = dir + "/server.log";
    // Only a log inside the run directory is registered for removal; one that --server-log puts
    // elsewhere outlives the run. The directory itself can be removed only once the log in it is
    // gone.
    if (o->serverLog.rfind(dir + "/", 0) == 0) cleanup::AddFile(o->serverLog.c_str());
    return -1;
}

// Takes the samples by value because nth_element reorders them. The index is q times the size,
// rounded down and capped at the last element: 4 samples with q 0.5 give index 2, the third
// smallest. Samples are nanoseconds, the result microseconds, and an empty set gives 0.
double Percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// The rate comes from count and the wall time, not from the number of samples: 20000 over 2e9 ns
// is 10000 per second. A wall time of zero or less gives a rate of 0.
LatencyStats Summarize(const std::vector<int64_t>& samples, long count, double wallNs) {
    LatencyStats s;
    s.medianUs = Percentile(samples, 0.5);
    s.p99Us = Percentile(samples, 0.99);
    s.p999Us = Percentile(samples, 0.999);
    s.count = count;
    s.perSec = wallNs > 0 ? static_cast<double>(count) * 1e9 / wallNs : 0;
    return s;
}

double Ratio(double x, double y) {
    return y > 0 ? x / y : 0.0;
}

// User plus system CPU time of the process in clock ticks, or -1 if its stat file cannot be read.
long StatTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last ')'. Skipping two characters lands on the state field.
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

// Sums over the threads alive at the time of the call. If the task directory cannot be opened, the
// totals come back as initialised.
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
        // The first number in schedstat is the time spent on a CPU, in nanoseconds.
        if (ss >> ns) t.runNs += ns;
        std::ifstream st(base + "/status");
        std::string line;
        while (std::getline(st, line)) {
            // The match must be anchored at the start of the line: "nonvoluntary_ctxt_switches:"
            // contains this very text and would otherwise be counted here too.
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

namespace {

bool WriteConfig(const RunBus& bus, const std::vector<std::string>& queues, int msgSize) {
    FILE* f = fopen(bus.cfg.c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "[bus:shmem]\nshmem_file=%s\nnum_queues=%d\nsem_key=0x%x\n\n"
            "[queue:default]\nmax_msg_size=%d\nmsg_per_queue=100\nsend_dead=0\nprotocol=%s\n\n",
            bus.file.c_str(), static_cast<int>(queues.size()), bus.key, msgSize,
            bus.protocol.c_str());
    for (const std::string& q : queues)
        fprintf(f, "[queue:%s]\n", q.c_str());
    // Buffered output may reach the file only at fclose, so a full disk can show up here first.
    return fclose(f) == 0;
}

// Creates the bus in a short-lived child, since RedirectOutput changes descriptors 1 and 2 for the
// whole process and the parent still needs its own.
bool CreateBus(const std::string& cfg, const std::string& log) {
    pid_t pid = cleanup::Fork();
    if (pid < 0) return false;
    if (pid == 0) {
        RedirectOutput(log);
        // _exit rather than exit, so that the child neither flushes stdio buffers copied from the
        // parent nor runs its exit handlers.
        _exit(OpenCfgShm(1, cfg.c_str(), nullptr, nullptr) == 0 ? 0 : 1);
    }
    const int code = orvane_kit::WaitPid(pid, -1);
    // Once reaped, the pid may be given to another process, which RunAll would kill if the entry
    // stayed.
    cleanup::RemovePid(pid);
    return code == 0;
}

}  // namespace

// On false, FailRun has already printed the reason and run the cleanup, so the caller only has to
// end the run.
bool SetUpBus(const char* prog, const std::string& name, const std::vector<std::string>& queues,
              int msgSize, RunBus* bus) {
    const std::string& dir = RunDir();
    bus->cfg = dir + "/" + name + ".ini";
    bus->file = dir + "/" + name + ".shm";
    bus->log = dir + "/bus.log";
    // Registered before anything is created, so that a signal or a failure halfway still removes
    // whatever exists by then.
    for (const std::string* f : {&bus->cfg, &bus->file, &bus->log})
        cleanup::AddFile(f->c_str());
    // One key more than there are queues: three queues reserve four consecutive keys, starting at
    // bus->key.
    const int span = static_cast<int>(queues.size()) + 1;
    bus->key = FreeSemKey(span);
    if (bus->key < 0) {
        FailRun(prog, "no free semaphore key range");
        return false;
    }
    cleanup::AddSemKeys(bus->key, span);
    if (!WriteConfig(*bus, queues, msgSize)) {
        FailRun(prog, "cannot write " + bus->cfg);
        return false;
    }
    if (!CreateBus(bus->cfg, bus->log)) {
        FailRun(prog, "bus creation failed, see " + bus->log);
        return false;
    }
    return true;
}

// Returns 1 so that a caller can pass it on as the exit status. In a forked child it prints but
// removes nothing, because RunAll acts only in the owner.
int FailRun(const char* prog, const std::string& why) {
    fprintf(stderr, "%s: %s\n", prog, why.c_str());
    cleanup::RunAll();
    return 1;
}

// Reports ready with one '+', then blocks until a byte arrives on goFd; a negative goFd means
// there is no start signal to wait for. End of file counts as failure, so a child is not left
// waiting once all write ends are closed. Both descriptors are used up, whatever the result.
bool Rendezvous(int readyFd, int goFd) {
    bool ok = write(readyFd, "+", 1) == 1;
    close(readyFd);
    if (goFd < 0) return ok;
    char c = 0;
    ok = ok && read(goFd, &c, 1) == 1;
    close(goFd);
    return ok;
}

// Echoes each message from c0 to c1 with its type and length kept, until an error or a kill ends
// the process. Readiness is reported only after both queues are found, so the '+' means the loop
// is about to start.
[[noreturn]] void PongerMain(const char* prog, const std::string& cfg, const std::string& log,
                             int readyFd, int goFd) {
    RedirectOutput(log);
    if (!AttachBus(prog, cfg)) _exit(1);
    const int own = ICB_LocalQ("c0"), back = ICB_RemoteQ("c1");
    if (own == 0 || back == 0) _exit(1);
    if (!Rendezvous(readyFd, goFd)) _exit(1);
    static char buf[4096];
    for (;;) {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(own, &m, buf, sizeof buf) != 0) _exit(1);
        // ENOMEM is the one error retried, at once and without a pause; any other ends the
        // process.
        while (ICB_SendBuf(back, own, m.msgType, buf, m.length) != 0)
            if (errno != ENOMEM) _exit(1);
    }
}

// Returns the child's pid, or a negative value if the fork failed. A failed exec shows only later,
// as exit status 127 of the child.
pid_t StartServer(const std::string& path, const char* argv0, const std::string& cfg,
                  const std::string& log, const std::string& priority) {
    pid_t pid = cleanup::Fork();
    if (pid == 0) {
        RedirectOutput(log);
        execl(path.c_str(), argv0, "--log-priority", priority.c_str(), "-busini", cfg.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The time limit covers all n bytes together, not each one. A byte other than '+' makes the result
// false, but the rest are still read; timeout or end of file returns at once.
bool ReadAcks(int fd, int n, int ms) {
    const int64_t end = NowNs() + static_cast<int64_t>(ms) * 1000000;
    bool ok = true;
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>((end - NowNs()) / 1000000);
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char c[8];
        // Never asks for more than is still due, so bytes of a later round stay in the pipe: n =
        // 10 is read as at most 8, then the remainder.
        ssize_t r = read(fd, c, static_cast<size_t>(std::min(n, 8)));
        if (r <= 0) return false;
        for (ssize_t i = 0; i < r; ++i)
            ok = ok && c[i] == '+';
        n -= static_cast<int>(r);
    }
    return ok;
}

int WaitChild(pid_t pid, int ms) {
    // Every 10 ms: the parent looks while the children are measured.
    const int code = orvane_kit::WaitPid(pid, ms, 10);
    // With a negative code the pid stays registered, so RunAll can still kill the child.
    if (code >= 0) cleanup::RemovePid(pid);
    return code;
}

// Reaps the child if it has ended, which discards its exit status; a later WaitChild cannot get it
// back.
bool Alive(pid_t pid) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid) cleanup::RemovePid(pid);
    return r == 0;
}

IdleUse MeasureIdle(const char* prog, pid_t server, double idleSeconds,
                    const std::string& serverLog) {
    fprintf(stderr, "%s: idle for %.0f s...\n", prog, idleSeconds);
    // Keeps the half second right after the preceding work out of the measured window.
    usleep(500000);
    IdleUse u;
    u.hz = sysconf(_SC_CLK_TCK);
    const long ticks0 = StatTicks(server);
    const ThreadTotals idle0 = Threads(server);
    struct stat log0;
    const bool haveLog = stat(serverLog.c_str(), &log0) == 0;
    const int64_t t0 = NowNs();
    usleep(static_cast<useconds_t>(idleSeconds * 1e6));
    u.seconds = static_cast<double>(NowNs() - t0) / 1e9;
    const long ticks1 = StatTicks(server);
    const ThreadTotals idle1 = Threads(server);
    struct stat log1;
    u.logGrew = haveLog && stat(serverLog.c_str(), &log1) == 0 && log1.st_size != log0.st_size;
    u.ticks = ticks1 - ticks0;
    // 5 ticks at 100 per second over 10 s are 0.05 s of CPU, or 0.5 %. One tick is then 0.1 %, so
    // smaller loads show only in the schedstat figure below.
    u.statPercent = static_cast<double>(u.ticks) / static_cast<double>(u.hz) / u.seconds * 100.0;
    u.schedPercent = static_cast<double>(idle1.runNs - idle0.runNs) / 1e9 / u.seconds * 100.0;
    u.switches = idle1.voluntary + idle1.involuntary - idle0.voluntary - idle0.involuntary;
    u.threads = idle1.threads;
    return u;
}

void PrintIdle(const IdleUse& idle) {
    printf(
        "server idle over %.1f s: %.2f %% of one core (/proc/<pid>/stat: %ld ticks of 1/%ld "
        "s); %.4f %% by schedstat; %ld context switches; %d threads; log %s\n",
        idle.seconds, idle.statPercent, idle.ticks, idle.hz, idle.schedPercent, idle.switches,
        idle.threads, idle.logGrew ? "grew" : "unchanged");
}

// fmt must hold exactly one conversion, for a double; results beyond 127 characters are cut.
std::string Fmt(const char* fmt, double v) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

void PrintGoal(const std::string& goal, const std::string& figure, bool met,
               const std::string& bound) {
    printf("  %-46s %10s   %s\n", goal.c_str(), figure.c_str(), met ? "met" : "NOT met");
    if (!met) printf("      bounded by: %s\n", bound.c_str());
}

}  // namespace server_bench
}  // namespace orvane_bench
