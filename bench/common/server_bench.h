// The parts that orvane-bench-lb and orvane-bench-mgt share: a bus of their
// own for one benchmark run, the bare echo process they compare the server
// against, their child processes, the latency figures of a set of round trips,
// and what a server costs per request and while idle, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvane_bench {
namespace server_bench {

// The command line both take.
struct ServerOptions {
    long rounds = 20000;  // measured round trips of each kind (lb: per peer)
    double idleSeconds = 10;
    std::string server;                // path of the server
    std::string serverLog;             // where the server's standard error goes
    std::string strace;                // strace -c output of the server, when given
    int peers = 4;                     // requesters of the many-peer blocks (lb)
    std::string protocol = "classic";  // of every queue of the run's bus
    // The server's --log-priority: by default the packaged one (info, which
    // logs no line for a request answered); trace logs every line.
    std::string logPriority = "info";
};

// What tells one benchmark program from the other.
struct BenchProgram {
    const char* name;           // the prefix of its messages
    const char* server;         // the server's file name, found beside the program
    long minRounds, maxRounds;  // the range of --rounds
    bool withStrace;            // whether it takes --strace FILE
    const char* about;          // what --help says it measures
    int maxPeers = 0;           // above 0: takes --peers N, 4 .. maxPeers
};

// Reads the command line (--quick, --rounds N, --idle SECONDS, --server PATH,
// --server-log PATH, --log-priority LEVEL, --protocol P, and --strace FILE
// where the program takes it) and checks
// that the server can run; then installs the clean-up and gives the server's
// log its default in the run directory. -1 to go on, else the exit status.
int BeginRun(const BenchProgram& prog, int argc, char** argv, ServerOptions* o);

// The figures of one kind of round trip. Plain data: it also lives in memory
// shared with the children.
struct LatencyStats {
    double medianUs, p99Us, p999Us, perSec;
    long count;
};

// The q quantile of the samples (ns) in microseconds; 0 without samples.
double Percentile(std::vector<int64_t> v, double q);

// Median, p99 and p99.9 of the samples; the rate is count over wallNs.
LatencyStats Summarize(const std::vector<int64_t>& samples, long count, double wallNs);

// "x / y", or 0 where y is not above 0.
double Ratio(double x, double y);

// User and system time of a whole process in clock ticks (fields 14 and 15).
long StatTicks(pid_t pid);

// Summed over the live threads of pid: run time in ns (schedstat) and context
// switches (status), voluntary and not.
struct ThreadTotals {
    int64_t runNs = 0;
    long voluntary = 0, involuntary = 0;
    int threads = 0;
};
ThreadTotals Threads(pid_t pid);

// The bus of one run: its config and mapped file in the run directory, with a
// semaphore key range of its own.
struct RunBus {
    std::string cfg, file, log;
    int key = -1;
    std::string protocol = "classic";  // of every queue
};

// Picks a free key range of queues.size() + 1 keys (FreeSemKey), writes the config (every queue
// msgSize bytes, 100 blocks) and creates the bus, each registered for clean-up. name names the
// config and bus files. On failure it says why on standard error, prefixed by
// prog, removes every registered resource (FailRun) and returns false.
bool SetUpBus(const char* prog, const std::string& name, const std::vector<std::string>& queues,
              int msgSize, RunBus* bus);

// Says why on standard error, prefixed by prog, removes every registered
// resource and returns the exit status 1.
int FailRun(const char* prog, const std::string& why);

// Reports '+' on readyFd; with goFd >= 0 then waits for one byte on it.
bool Rendezvous(int readyFd, int goFd);

// The bare echo: holds "c0" and sends every message back into "c1" as it came.
// It checks in through Rendezvous(readyFd, goFd) once both queues are found.
[[noreturn]] void PongerMain(const char* prog, const std::string& cfg, const std::string& log,
                             int readyFd, int goFd);

// Starts the server at path as argv0 with --log-priority priority and
// -busini cfg, its output into log.
pid_t StartServer(const std::string& path, const char* argv0, const std::string& cfg,
                  const std::string& log, const std::string& priority);

// Waits for n bytes on fd, at most ms milliseconds; false also when one of
// them reports a failure (anything but '+').
bool ReadAcks(int fd, int n, int ms);

// Waits for the child's end, at most ms milliseconds; its exit status or -1.
int WaitChild(pid_t pid, int ms);

// True while the child pid runs; a child found dead is reaped and taken off
// the clean-up.
bool Alive(pid_t pid);

// What the server did while nothing was sent to it.
struct IdleUse {
    double seconds = 0;       // the idle period as measured
    long ticks = 0, hz = 1;   // CPU time by /proc/<pid>/stat
    double statPercent = 0;   // of one core, by the ticks
    double schedPercent = 0;  // of one core, by schedstat
    long switches = 0;
    int threads = 0;
    bool logGrew = false;
};

// Lets the server settle for half a second, then reads its use over
// idleSeconds; says so on standard error, prefixed by prog.
IdleUse MeasureIdle(const char* prog, pid_t server, double idleSeconds,
                    const std::string& serverLog);

// The "server idle over" line of the report.
void PrintIdle(const IdleUse& idle);

// printf of one number into a string.
std::string Fmt(const char* fmt, double v);

// One line of the goals block: the goal, the figure measured and met or
// NOT met; under a goal not met, the line `bound` says what limits it.
void PrintGoal(const std::string& goal, const std::string& figure, bool met,
               const std::string& bound);

}  // namespace server_bench
}  // namespace orvane_bench
