// orvane-soak: both servers under full load for a given time, each killed
// (SIGKILL) and started again at random moments, and at the end the checks:
// every request answered except those in flight at a kill, the bus verified,
// no block lost beyond what the kills explain, the servers' resident memory
// flat.
//
// With --bridge the servers run on bus a and every peer on bus b, joined by
// two orvane-bridge processes through a NATS cluster of three servers of the
// run's own; the bridges and the NATS servers are killed and restarted
// instead of the servers, and the matching also counts the answers that come
// twice, charging each loss and repeat to a kill (BridgeRig).
//
// The run has a bus of its own in a temporary directory, with a free range of
// semaphore keys and the platform's queues. The parent forks the peers first
// (load-balancer peers on the queues the load balancer audits, the management
// receiver on "MgtH323Task" and the management senders), so that every
// server start finds its receivers; then it starts the real servers, each
// instance logging to a file of its own, and runs the kill schedule. While the
// run lasts it samples every server's VmRSS. At the end it lets the peers
// collect the answers still due, runs orvane-busadm verify and status on the
// quiet bus, and prints one summary.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "bridge_rig.h"
#include "bus_pub.h"
#include "kit.h"
#include "nats_run.h"
#include "orvane_cli.h"
#include "soak.h"

namespace orvane_soak {
namespace {

using orvane_bench::CountSemSets;
using orvane_bench::NowNs;
using orvane_bench::RedirectOutput;
using orvane_kit::ReadFile;
namespace cleanup = orvane_bench::cleanup;

// The platform's queues, as in the sample configuration.
const char* const kQueues[] = {
    "ConnectionTask", "ConnectionTask1", "ConnectionTask2", "ConnectionTask3", "ConnectionTask4",
    "LoadBalTask",    "TranH323Task",    "TranH323Task1",   "TranH323Task2",   "TranH323Task3",
    "TranH323Task4",  "TranSIPTask",     "TranSIPTask1",    "TranSIPTask2",    "TranSIPTask3",
    "TranSIPTask4",   "MgtTask",         "MgtH323Task",     "MgtSIPTask"};
constexpr int kNumQueues = sizeof kQueues / sizeof kQueues[0];
constexpr int kSlots = 20;
constexpr int kKeySpan = kSlots + 1;
constexpr int kBlocksPerQueue = 100;
// Blocks one kill can take with it: the one the receive thread is copying out
// and one per sending thread (the load balancer's service thread; the
// management server's service thread and its start-up query thread).
constexpr int kLostPerKill[kServers] = {2, 3};
const char* const kServerNames[kServers] = {"loadbalancer", "management"};
const char* const kServerQueues[kServers] = {"LoadBalTask", "MgtTask"};
const char* const kPrograms[kServers] = {"orvane-loadbalancer", "orvane-management"};
// An instance that held its queue for less than this when it was killed may
// not have sent its start-up messages yet.
constexpr double kStartupSeconds = 2.0;
// Memory: the samples of an instance's first seconds are its start; from
// then on its VmRSS may grow by at most this much.
constexpr double kRssSettleSeconds = 5.0;
constexpr long kRssSlackKb = 512;
constexpr long kLogTailBytes = 1 << 20;
// Looks at a queue's lengths whose least tells the blocks missing: more while
// the server and its peers run (just before a kill), fewer once the killed
// server's queues are quiet (right after it).
constexpr int kLooksLive = 20;
constexpr int kLooksQuiet = 5;

struct RssSample {
    double at;  // seconds since the instance started
    long kb;
};

struct Instance {
    Server server;
    int number;  // 1 for the first instance of the server
    pid_t pid = -1;
    int64_t startNs = 0, endNs = 0;
    int64_t tookNs = 0;    // when it was seen holding its queue, 0 if never
    bool killed = false;   // by the kill schedule
    bool stopped = false;  // by the soak at the end of the run
    int status = 0;
    std::vector<RssSample> rss;
    std::string log;
    long logDiscarded = 0;  // bytes emptied out of the log while it ran
    long logBytes = 0;      // bytes the instance wrote to its log
    double Life() const { return static_cast<double>(endNs - startNs) / 1e9; }
    double Held() const { return tookNs != 0 ? static_cast<double>(endNs - tookNs) / 1e9 : 0; }
};

struct Failure {
    std::vector<std::string> lines;
    void Add(const std::string& s) { lines.push_back(s); }
};

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Returns -1 to go on, or the exit status: 0 after --help or --version, 2 for
// a usage error.
int ParseArgs(int argc, char** argv, Options* o) {
    CLI::App app;
    orvane::cli::Setup(app, "orvane-soak",
                       "Both servers under load from peer processes for a given time, killed and "
                       "restarted at random moments, with the checks at the end.",
                       "orvane-soak [OPTIONS]");
    app.footer(
        std::string("Exit status 0 when every check passed, 1 when one failed, 2 for a usage "
                    "error.\n\n") +
        orvane_kit::kKeyBaseHelp);
    double minutes = 0;
    auto* length =
        app.add_option_group("length", "How long the load and the kills last (default 60 s)");
    length->add_option("--minutes", minutes, "In minutes")
        ->type_name("N")
        ->check(CLI::Range(0.05, 24.0 * 60));
    length->add_option("--seconds", o->seconds, "In seconds")
        ->type_name("N")
        ->check(CLI::Range(3.0, 24.0 * 3600));
    length->require_option(0, 1);
    app.add_option("--peers", o->lbPeers,
                   "Load-balancer peers, 1 to " + std::to_string(kMaxLbPeers) + " (default 4)")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxLbPeers));
    app.add_option(
           "--mgt-senders", o->mgtSenders,
           "Management sender processes, 1 to " + std::to_string(kMaxMgtSenders) + " (default 2)")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxMgtSenders));
    app.add_option("--window", o->window,
                   "Requests awaiting an answer per peer, 1 to " + std::to_string(kMaxWindow) +
                       " (default 8)")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxWindow));
    app.add_option("--timeout", o->timeout,
                   "An unanswered request is lost after S seconds (default 10)")
        ->type_name("S")
        ->check(CLI::Range(1.0, static_cast<double>(kMaxTimeoutSeconds)));
    app.add_option("--kill-min", o->killMin,
                   "Each server is killed S seconds after its start, drawn evenly between "
                   "--kill-min and --kill-max (default 5)")
        ->type_name("S")
        ->check(CLI::Range(static_cast<double>(kMinKillSeconds), 3600.0));
    app.add_option("--kill-max", o->killMax, "See --kill-min (default 30)")
        ->type_name("S")
        ->check(CLI::Range(static_cast<double>(kMinKillSeconds), 3600.0));
    app.add_option("--restart-max-ms", o->restartMaxMs,
                   "A killed server starts again after 0 to N ms (default 1000)")
        ->type_name("N")
        ->check(CLI::Range(0, 60000));
    app.add_option("--sample", o->sampleSeconds, "VmRSS sampling period in seconds (default 2)")
        ->type_name("S")
        ->check(CLI::Range(0.1, 60.0));
    app.add_option("--log-cap-mb", o->logCapMb,
                   "A running server's log is emptied beyond N MB (default 64)")
        ->type_name("N")
        ->check(CLI::Range(1L, 100000L));
    app.add_option("--seed", o->seed, "Seed of the kill schedule (default: from the clock)")
        ->type_name("N");
    bool noKill = false;
    app.add_flag("--no-kill", noKill, "Load only, no kills");
    app.add_flag("--bridge", o->bridge,
                 "Servers on bus a, peers on bus b, orvane-bridge between them through a NATS "
                 "cluster of three servers; the bridges and NATS servers are killed, not the "
                 "servers");
    bool noNatsKill = false;
    app.add_flag("--no-nats-kill", noNatsKill, "With --bridge: kill the bridges only");
    app.add_option("--protocol", o->protocol,
                   "Protocol of every queue of the soak's buses: classic (default) or fast")
        ->type_name("P")
        ->check(CLI::IsMember({"classic", "fast"}));
    app.add_flag("--keep", o->keep, "Keep the run directory (it is kept anyway on failure)");
    app.add_option("--bin-dir", o->binDir,
                   "Where the servers and orvane-busadm are (default: beside this program)")
        ->type_name("DIR");
    int parsed = orvane::cli::Parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    std::string why;
    if (orvane_kit::KeyBase(&why) < 0) return orvane::cli::UsageError(app, why);
    if (noKill) o->kill = false;
    if (noNatsKill) o->natsKills = false;
    if (noNatsKill && !o->bridge)
        return orvane::cli::UsageError(app, "--no-nats-kill needs --bridge");
    // A repeat lags behind the requests awaiting an answer by at most what a
    // bridge lets await acknowledgement; it must not reach the next turn of
    // the counts, so the bridge mode has one management sender.
    if (o->bridge && app.count("--mgt-senders") == 0) o->mgtSenders = 1;
    // A NATS server's restart can hold the streams' leaders up for seconds.
    if (o->bridge && app.count("--timeout") == 0) o->timeout = 30;
    if (o->bridge && kBridgeAckPending + o->window >= kMgtCounts / o->mgtSenders)
        return orvane::cli::UsageError(app, "--bridge takes one management sender");
    if (minutes > 0) o->seconds = minutes * 60;
    if (o->killMax < o->killMin)
        return orvane::cli::UsageError(app, "--kill-max is below --kill-min");
    // Within one sender's window every count must be its own.
    if (o->window > kMgtCounts / o->mgtSenders)
        return orvane::cli::UsageError(app,
                                       "--window " + std::to_string(o->window) + " with " +
                                           std::to_string(o->mgtSenders) +
                                           " management senders leaves a count to two requests");
    return -1;
}

// In bridge mode the bridged queues take messages while their holder is
// away (send_dead=1): a stand-in queue keeps what is sent to it while its
// bridge restarts, as the bridge's own queue of work.
bool WriteConfig(const std::string& cfg, const std::string& bus, int key,
                 const std::string& protocol, const BridgeRig* rig = nullptr,
                 const std::string& node = "") {
    FILE* f = fopen(cfg.c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "; Bus of one soak run: the platform's queues.\n"
            "[bus:shmem]\nshmem_file=%s\nnum_queues=%d\nsem_key=0x%x\n\n"
            "[queue:default]\nmax_msg_size=1040\nmsg_per_queue=%d\nsend_dead=0\nprotocol=%s\n\n",
            bus.c_str(), kSlots, key, kBlocksPerQueue, protocol.c_str());
    for (const char* q : kQueues)
        fprintf(f, rig && rig->Bridged(q) ? "[queue:%s]\nsend_dead=1\n" : "[queue:%s]\n", q);
    if (rig) fprintf(f, "\n%s", rig->Section(node).c_str());
    return fclose(f) == 0;
}

int Reap(pid_t pid, int* status, bool wait) {
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, wait ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == pid) {
            cleanup::RemovePid(pid);
            if (status) *status = st;
        }
        return r;
    }
}

// Runs a program to its end, its standard output and error into files.
struct ToolRun {
    int rc = -1;
    std::string out, err;
};
ToolRun RunTool(const std::vector<std::string>& args, const std::string& dir,
                const std::string& tag) {
    ToolRun t;
    const std::string outF = dir + "/" + tag + ".out", errF = dir + "/" + tag + ".err";
    const std::vector<char*> argv = orvane_kit::ExecArgs(args);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = cleanup::Fork();
    if (pid < 0) return t;
    if (pid == 0) {
        orvane_kit::PointFd(1, outF);
        orvane_kit::PointFd(2, errF);
        orvane_kit::Exec(argv);
    }
    int st = 0;
    Reap(pid, &st, true);
    t.rc = orvane_kit::ExitCode(st);
    t.out = ReadFile(outF);
    t.err = ReadFile(errF);
    unlink(outF.c_str());
    unlink(errF.c_str());
    return t;
}

long VmRssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

long FileSize(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : -1;
}

// Keeps the last kLogTailBytes of a finished instance's log.
void TrimLog(const std::string& path) {
    long size = FileSize(path);
    if (size <= kLogTailBytes) return;
    std::ifstream in(path, std::ios::binary);
    in.seekg(size - kLogTailBytes);
    std::string tail(static_cast<size_t>(kLogTailBytes), '\0');
    in.read(&tail[0], kLogTailBytes);
    tail.resize(static_cast<size_t>(in.gcount()));
    in.close();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "[orvane-soak: " << (size - static_cast<long>(tail.size()))
        << " earlier bytes of this log removed]\n"
        << tail;
}

// One queue's line of status or verify: "que[N](NAME) ... key=V ...".
struct QueueLine {
    int index = 0;
    std::string name;
    std::map<std::string, long> values;
    std::string text;
};

std::vector<QueueLine> ParseQueueLines(const std::string& text, const char* mustHave) {
    std::vector<QueueLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t q = line.find("que[");
        if (q == std::string::npos || line.find(mustHave) == std::string::npos) continue;
        QueueLine l;
        l.text = line;
        l.index = atoi(line.c_str() + q + 4);
        size_t open = line.find('(', q), close = line.find(')', q);
        if (open == std::string::npos || close == std::string::npos) continue;
        l.name = line.substr(open + 1, close - open - 1);
        while (!l.name.empty() && l.name.back() == ' ')
            l.name.pop_back();
        std::istringstream words(line.substr(close + 1));
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            l.values[w.substr(0, eq)] = atol(w.c_str() + eq + 1);
        }
        lines.push_back(l);
    }
    return lines;
}

int Occurrences(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        ++n;
    return n;
}

class Soak {
  public:
    explicit Soak(const Options& o) : o_(o), rng_(o.seed) {}

    int Run();

  private:
    bool Setup();
    bool StartPeers();
    bool StartServer(Server s);
    bool AttachQuietly();
    void KillServer(Server s);
    int Missing(const std::string& queue, int looks);
    std::map<std::string, int> MissingOnQueues(Server s, int looks);
    void ChargeKill(Server s, int kill, const std::map<std::string, int>& before);
    void Sample();
    void CheckPeers();
    void FinishInstance(Instance& in);
    void Collect();
    void Report();
    double Uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    bool ServerHolds(Server s, pid_t pid) {
        ShQue* q = icb_Handle2Pque(queueHandle_[s]);
        return q != nullptr && q->ownerPid == pid && QueIsAllocated(q) == 1;
    }

    const Options& o_;
    std::mt19937 rng_;
    std::string dir_, cfg_, bus_, busadm_, programs_[kServers];
    int key_ = -1;
    Shared* sh_ = nullptr;
    std::vector<pid_t> peers_;
    std::vector<std::string> peerLogs_;
    std::vector<Instance> instances_;
    int current_[kServers] = {-1, -1};  // index into instances_, -1 while down
    int64_t nextKillNs_[kServers] = {0, 0}, restartNs_[kServers] = {0, 0};
    int queueHandle_[kServers] = {0, 0};
    int kills_[kServers] = {0, 0};
    Failure fail_;
    ToolRun verify_, status_, delete_;
    int64_t t0_ = 0, runEndNs_ = 0;
    // Blocks of each queue the kills took, and what each kill took.
    std::map<std::string, int> killsTook_;
    std::vector<std::string> lossesAtKills_;
    bool peersStarted_ = false;
    bool fatal_ = false;  // the run cannot go on

    // Bridge mode: bus b of the peers, the rig, and the end's tools on bus b.
    bool SetupBusB();
    bool MakeBus(const std::string& cfg, const std::string& bus, int key, const char* side,
                 const char* step, const char* what);
    void BridgeOutages();
    struct BusBlocks {
        bool lostOk = true;
        int lost = 0, problems = 0, lostProblems = 0;
    };
    bool ReportBlocks(const std::string& title, const ToolRun& verify, const ToolRun& status,
                      const std::function<int(const std::string&)>& allowed,
                      std::map<std::string, long>* lostOn, size_t* queues);
    BusBlocks ReportBus(const char* host, const ToolRun& verify, const ToolRun& status, int kills);
    void ReportOutages(Failure* bounds, long* maxLost, long* maxRepeated);
    const std::string& PeerCfg() const { return o_.bridge ? cfgB_ : cfg_; }
    std::string cfgB_, busB_, bridgeProg_;
    int keyB_ = -1;
    std::unique_ptr<BridgeRig> rig_;
    int64_t nextOutageNs_ = 0;
    ToolRun verifyB_, statusB_, deleteB_;
};

// What can be checked first is, so that a run that cannot start leaves no
// directory; Run removes it when a later step fails.
bool Soak::Setup() {
    const std::string bin = o_.binDir.empty() ? orvane_bench::ProgramDir() : o_.binDir;
    busadm_ = bin + "/orvane-busadm";
    for (int s = 0; s < kServers; ++s)
        programs_[s] = bin + "/" + kPrograms[s];
    std::vector<std::string> needed = {busadm_, programs_[kLb], programs_[kMgt]};
    if (o_.bridge) {
        bridgeProg_ = bin + "/orvane-bridge";
        needed.push_back(bridgeProg_);
        needed.push_back(orvane_nats::NatsServerPath());
    }
    for (const std::string& p : needed) {
        if (access(p.c_str(), X_OK) != 0) {
            fprintf(stderr, "orvane-soak: cannot run %s\n", p.c_str());
            return false;
        }
    }
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        perror("orvane-soak: mmap");
        return false;
    }
    sh_ = new (mem) Shared();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    for (MgtRing& r : sh_->ring)
        pthread_mutex_init(&r.mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    if (o_.bridge) {
        rig_.reset(new BridgeRig(sh_, o_, "", bridgeProg_));
        if (!rig_->ChoosePorts()) {
            fprintf(stderr, "orvane-soak: no free loopback ports for NATS\n");
            return false;
        }
    }
    key_ = orvane_bench::FreeSemKey(kKeySpan);
    if (key_ < 0) {
        fprintf(stderr, "orvane-soak: no free semaphore key range\n");
        return false;
    }
    cleanup::AddSemKeys(key_, kKeySpan);
    dir_ = orvane_kit::MakeTempDir("orvane-soak");
    if (dir_.empty()) {
        perror("orvane-soak: mkdtemp");
        return false;
    }
    cfg_ = dir_ + "/bus.ini";
    bus_ = dir_ + "/bus.shm";
    if (rig_) rig_->SetDir(dir_);
    if (!MakeBus(cfg_, bus_, key_, "a", "create", "")) return false;
    return !o_.bridge || SetupBusB();
}

// Writes the configuration cfg of a bus with its file at bus and its sets
// from key, for side a or b of the bridge, and creates it; both files are
// removed on the way out. what names the bus in the failure message.
bool Soak::MakeBus(const std::string& cfg, const std::string& bus, int key, const char* side,
                   const char* step, const char* what) {
    cleanup::AddFile(cfg.c_str());
    cleanup::AddFile(bus.c_str());
    if (!WriteConfig(cfg, bus, key, o_.protocol, rig_.get(), side)) {
        fprintf(stderr, "orvane-soak: cannot write %s\n", cfg.c_str());
        return false;
    }
    ToolRun c = RunTool({busadm_, "create", "-busini", cfg}, dir_, step);
    if (c.rc != 0) {
        fprintf(stderr, "orvane-soak: orvane-busadm create%s failed (%d): %s%s\n", what, c.rc,
                c.out.c_str(), c.err.c_str());
        return false;
    }
    return true;
}

// Bus b, of the peers, beside bus a of the servers, both with their [bridge]
// sections; the soak does not attach to it.
bool Soak::SetupBusB() {
    keyB_ = orvane_bench::FreeSemKey(kKeySpan);
    if (keyB_ < 0) {
        fprintf(stderr, "orvane-soak: no second free semaphore key range\n");
        return false;
    }
    cleanup::AddSemKeys(keyB_, kKeySpan);
    cfgB_ = dir_ + "/bus-b.ini";
    busB_ = dir_ + "/bus-b.shm";
    if (!MakeBus(cfgB_, busB_, keyB_, "b", "create-b", " of bus b")) return false;
    rig_->SetConfigs(cfg_, cfgB_);
    return true;
}

// The parent attaches to look at queue owners; what the bus prints meanwhile
// goes to a file of the run directory.
bool Soak::AttachQuietly() {
    const std::string log = dir_ + "/soak-attach.log";
    bool ok;
    {
        orvane_kit::FdToFile quiet(1, log);
        ok = orvane_bench::AttachBus("orvane-soak", cfg_);
    }
    if (ok) unlink(log.c_str());
    return ok;
}

bool Soak::StartPeers() {
    auto fork = [&](const std::string& name, auto body) {
        const std::string log = dir_ + "/" + name + ".log";
        fflush(stdout);
        fflush(stderr);
        pid_t pid = cleanup::Fork();
        if (pid == 0) {
            RedirectOutput(log);
            body();
        }
        if (pid < 0) return false;
        peers_.push_back(pid);
        peerLogs_.push_back(log);
        return true;
    };
    for (int p = 0; p < o_.lbPeers; ++p)
        if (!fork(Fmt("lb-peer-%d", p), [&] { LbPeerMain(sh_, o_, p, PeerCfg()); })) return false;
    if (!fork("mgt-receiver", [&] { MgtReceiverMain(sh_, o_, PeerCfg()); })) return false;
    for (int s = 0; s < o_.mgtSenders; ++s)
        if (!fork(Fmt("mgt-sender-%d", s), [&] { MgtSenderMain(sh_, o_, s, PeerCfg()); }))
            return false;
    peersStarted_ = true;
    const int want = static_cast<int>(peers_.size());
    const int64_t until = NowNs() + 10000000000LL;
    while (sh_->ready.load() < want) {
        if (NowNs() > until) return false;
        for (pid_t p : peers_)
            if (Reap(p, nullptr, false) == p) return false;
        usleep(2000);
    }
    return true;
}

bool Soak::StartServer(Server s) {
    Instance in;
    in.server = s;
    in.number = sh_->starts[s].load() + 1;
    in.log = Fmt("%s/%s-%d.log", dir_.c_str(), kServerNames[s], in.number);
    fflush(stdout);
    fflush(stderr);
    in.startNs = NowNs();
    pid_t pid = cleanup::Fork();
    if (pid < 0) {
        fail_.Add(Fmt("cannot start %s", kPrograms[s]));
        return false;
    }
    if (pid == 0) {
        RedirectOutput(in.log);
        execl(programs_[s].c_str(), kPrograms[s], "-busini", cfg_.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    in.pid = pid;
    sh_->starts[s].fetch_add(1);
    instances_.push_back(in);
    current_[s] = static_cast<int>(instances_.size()) - 1;
    // Until it holds its queue, its peers' sends are refused: wait for that.
    const int64_t until = NowNs() + 10000000000LL;
    while (!ServerHolds(s, pid)) {
        Instance& i = instances_[current_[s]];
        const bool ended = Reap(pid, &i.status, false) == pid;
        if (ended || NowNs() > until) {
            fail_.Add(Fmt("%s instance %d (pid %d) did not take %s", kServerNames[s], i.number, pid,
                          kServerQueues[s]));
            if (!ended) {
                kill(pid, SIGKILL);
                Reap(pid, &i.status, true);
            }
            i.endNs = NowNs();
            FinishInstance(i);
            current_[s] = -1;
            fatal_ = true;
            return false;
        }
        usleep(1000);
    }
    instances_[current_[s]].tookNs = NowNs();
    nextKillNs_[s] = NowNs() + static_cast<int64_t>(Uniform(o_.killMin, o_.killMax) * 1e9);
    return true;
}

void Soak::KillServer(Server s) {
    Instance& in = instances_[current_[s]];
    KillLog& k = sh_->kills[s];
    const int n = k.count.load() % kKillLog;
    // What is missing already is not the kill's doing.
    const std::map<std::string, int> before = MissingOnQueues(s, kLooksLive);
    // Its last sample, then the kill: logged before kill() so that a peer
    // that misses an answer afterwards finds it.
    const long kb = VmRssKb(in.pid);
    if (kb >= 0) in.rss.push_back({static_cast<double>(NowNs() - in.startNs) / 1e9, kb});
    k.deathNs[n].store(0);
    k.killNs[n].store(NowNs());
    k.count.fetch_add(1);
    kill(in.pid, SIGKILL);
    Reap(in.pid, &in.status, true);
    k.deathNs[n].store(NowNs());
    in.endNs = NowNs();
    in.killed = true;
    ++kills_[s];
    ChargeKill(s, kills_[s], before);
    FinishInstance(in);
    current_[s] = -1;
    restartNs_[s] = NowNs() + static_cast<int64_t>(Uniform(0, o_.restartMaxMs) * 1e6);
}

// Blocks of the queue on none of its lists: in a sender's or a receiver's
// hands for a moment, or lost. The least of a few looks leaves only the lost.
int Soak::Missing(const std::string& queue, int looks) {
    const int handle = ICB_RemoteQ(queue.c_str());
    ShQue* q = icb_Handle2Pque(handle);
    if (q == nullptr) return -1;
    int least = -1;
    for (int i = 0; i < looks; ++i) {
        int waiting = 0, free = 0;
        if (icb_QueLengths(handle, &waiting, &free, 1000) == 0) {
            const int m = q->numBlocks - waiting - free;
            if (least < 0 || m < least) least = m;
        }
        usleep(200);
    }
    return least;
}

// The queues whose blocks a kill of server s can take: its own, and those of
// the peers it sends to.
std::map<std::string, int> Soak::MissingOnQueues(Server s, int looks) {
    std::vector<std::string> queues;
    if (s == kLb) {
        queues.push_back("LoadBalTask");
        for (int p = 0; p < o_.lbPeers; ++p)
            queues.push_back(kLbPeerQueues[p]);
    } else {
        queues = {"MgtTask", "MgtH323Task"};
    }
    std::map<std::string, int> missing;
    for (const std::string& q : queues)
        missing[q] = Missing(q, looks);
    return missing;
}

// Right after a kill, before the next instance starts, nobody else sends to
// the killed server's own queue and only the server sends to its peers'
// queues: a block missing now that was not just before the kill went with
// the server.
void Soak::ChargeKill(Server s, int kill, const std::map<std::string, int>& before) {
    const double at = static_cast<double>(NowNs() - t0_) / 1e9;
    for (const auto& after : MissingOnQueues(s, kLooksQuiet)) {
        const std::string& q = after.first;
        const int took = after.second - before.at(q);
        if (after.second < 0 || before.at(q) < 0 || took <= 0) continue;
        killsTook_[q] += took;
        lossesAtKills_.push_back(Fmt("%s kill %d at %.1f s: %d block(s) of %s", kServerNames[s],
                                     kill, at, took, q.c_str()));
        if (took > 1)
            fail_.Add(Fmt("%s kill %d took %d blocks of %s, more than one thread can hold",
                          kServerNames[s], kill, took, q.c_str()));
    }
}

void Soak::FinishInstance(Instance& in) {
    long size = FileSize(in.log);
    in.logBytes = in.logDiscarded + (size > 0 ? size : 0);
    TrimLog(in.log);
}

void Soak::Sample() {
    const long cap = o_.logCapMb * 1024 * 1024;
    for (int s = 0; s < kServers; ++s) {
        if (current_[s] < 0) continue;
        Instance& in = instances_[current_[s]];
        const long kb = VmRssKb(in.pid);
        if (kb >= 0) in.rss.push_back({static_cast<double>(NowNs() - in.startNs) / 1e9, kb});
        // The server appends, so an emptied log goes on from its start.
        const long size = FileSize(in.log);
        if (size > cap && truncate(in.log.c_str(), 0) == 0) in.logDiscarded += size;
    }
}

void Soak::CheckPeers() {
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i] <= 0) continue;
        int st = 0;
        if (Reap(peers_[i], &st, false) == peers_[i]) {
            fail_.Add(Fmt("peer %s ended early (status %d)", peerLogs_[i].c_str(), st));
            peers_[i] = -1;
            fatal_ = true;
        }
    }
}

int Soak::Run() {
    cleanup::Install("orvane-soak");
    if (!Setup()) {
        cleanup::RunAll();
        if (!dir_.empty()) rmdir(dir_.c_str());
        return 1;
    }
    if (o_.bridge)
        printf(
            "orvane-soak: run directory %s, semaphore keys 0x%x .. 0x%x (bus a) and 0x%x .. 0x%x "
            "(bus b), seed %u\n",
            dir_.c_str(), key_, key_ + kKeySpan - 1, keyB_, keyB_ + kKeySpan - 1, o_.seed);
    else
        printf("orvane-soak: run directory %s, semaphore keys 0x%x .. 0x%x, seed %u\n",
               dir_.c_str(), key_, key_ + kKeySpan - 1, o_.seed);
    fflush(stdout);
    std::string why;
    if (o_.bridge && !rig_->StartNats(&why)) {
        fail_.Add(why);
    } else if (!StartPeers()) {
        fail_.Add("the peers did not start; see the peer logs in " + dir_);
    } else if (!AttachQuietly()) {
        fail_.Add("the soak cannot attach to its bus");
    } else {
        for (int s = 0; s < kServers; ++s)
            queueHandle_[s] = ICB_RemoteQ(kServerQueues[s]);
        Collect();
    }
    Report();
    return fail_.lines.empty() ? 0 : 1;
}

void Soak::Collect() {
    // The bridges before the servers, so that the servers' start-up messages
    // find the stand-ins of their peers.
    for (int h : {kBridgeA, kBridgeB}) {
        std::string why;
        if (o_.bridge && !rig_->StartBridge(h, &why)) {
            fail_.Add(why);
            fatal_ = true;
            return;
        }
    }
    for (int s = 0; s < kServers; ++s)
        if (!StartServer(static_cast<Server>(s))) return;
    sh_->go.store(1);
    t0_ = NowNs();
    const int64_t end = t0_ + static_cast<int64_t>(o_.seconds * 1e9);
    const int64_t samplePeriod = static_cast<int64_t>(o_.sampleSeconds * 1e9);
    int64_t nextSample = t0_;
    fprintf(stderr, "orvane-soak: %.0f s of load%s...\n", o_.seconds, o_.kill ? " with kills" : "");
    int64_t nextProgress = t0_ + 60000000000LL;
    nextOutageNs_ = t0_ + static_cast<int64_t>(Uniform(o_.killMin, o_.killMax) * 1e9);
    while (!fatal_) {
        const int64_t now = NowNs();
        if (now >= end) break;
        for (int s = 0; s < kServers; ++s) {
            const Server sv = static_cast<Server>(s);
            if (current_[s] >= 0) {
                Instance& in = instances_[current_[s]];
                if (Reap(in.pid, &in.status, false) == in.pid) {
                    in.endNs = now;
                    FinishInstance(in);
                    fail_.Add(Fmt("%s instance %d (pid %d) ended by itself, status 0x%x; see %s",
                                  kServerNames[s], in.number, in.pid, in.status, in.log.c_str()));
                    current_[s] = -1;
                    restartNs_[s] = now;
                    continue;
                }
                if (o_.kill && !o_.bridge && now >= nextKillNs_[s]) KillServer(sv);
            } else if (now >= restartNs_[s]) {
                StartServer(sv);
            }
        }
        if (now >= nextSample) {
            Sample();
            nextSample += samplePeriod;
        }
        if (o_.bridge) BridgeOutages();
        if (now >= nextProgress) {
            if (o_.bridge)
                fprintf(stderr, "orvane-soak: %.0f s, kills %d + %d + %d\n",
                        static_cast<double>(now - t0_) / 1e9, rig_->Kills(kBridgeA),
                        rig_->Kills(kBridgeB), rig_->Kills(kNats0));
            else
                fprintf(stderr, "orvane-soak: %.0f s, kills %d + %d\n",
                        static_cast<double>(now - t0_) / 1e9, kills_[kLb], kills_[kMgt]);
            nextProgress += 60000000000LL;
        }
        CheckPeers();
        usleep(20000);
    }
    // The end: both servers up, then the peers collect what is still due.
    for (int s = 0; s < kServers; ++s)
        if (current_[s] < 0 && !fatal_) StartServer(static_cast<Server>(s));
    runEndNs_ = NowNs();
    sh_->stop.store(1);
    const int64_t until = NowNs() + static_cast<int64_t>((o_.timeout + 15) * 1e9);
    auto allDone = [&] {
        for (int p = 0; p < o_.lbPeers; ++p)
            if (sh_->lb[p].done.load() == 0) return false;
        for (int s = 0; s < o_.mgtSenders; ++s)
            if (sh_->mgtSend[s].done.load() == 0) return false;
        return sh_->mgtRecv.done.load() != 0;
    };
    while (!allDone() && NowNs() < until) {
        CheckPeers();
        if (NowNs() >= nextSample) {
            Sample();
            nextSample += samplePeriod;
        }
        usleep(20000);
    }
    if (!allDone()) fail_.Add("the peers did not finish collecting their answers");
    Sample();
    // The bus is quiet now: every process idle, every server up. A block that
    // a killed server held goes back when the next instance takes its queue;
    // one of a queue whose receiver lived through the run goes back only on
    // request: the repair asks for it before the check.
    verify_ = RunTool({busadm_, "verify", "--repair", "-busini", cfg_}, dir_, "verify");
    status_ = RunTool({busadm_, "status", "-busini", cfg_}, dir_, "status");
    if (o_.bridge) {
        verifyB_ = RunTool({busadm_, "verify", "--repair", "-busini", cfgB_}, dir_, "verify-b");
        statusB_ = RunTool({busadm_, "status", "-busini", cfgB_}, dir_, "status-b");
    }
    sh_->quit.store(1);
    const int64_t quitBy = NowNs() + 5000000000LL;
    for (pid_t& p : peers_) {
        if (p <= 0) continue;
        int st = 0;
        while (Reap(p, &st, false) != p && NowNs() < quitBy)
            usleep(5000);
        if (NowNs() >= quitBy) {
            kill(p, SIGKILL);
            Reap(p, &st, true);
        }
        p = -1;
    }
    for (int s = 0; s < kServers; ++s) {
        if (current_[s] < 0) continue;
        Instance& in = instances_[current_[s]];
        kill(in.pid, SIGKILL);
        Reap(in.pid, &in.status, true);
        in.endNs = NowNs();
        in.stopped = true;
        FinishInstance(in);
        current_[s] = -1;
    }
    if (rig_) rig_->StopAll();
}

// A bridge or NATS server that ended by itself ends the run; otherwise the
// next outage is due at its time, one at a time, each drawn from the moment
// the last one's restart served again.
void Soak::BridgeOutages() {
    std::string why = rig_->Ended();
    if (!why.empty()) {
        fail_.Add(why);
        fatal_ = true;
        return;
    }
    if (!o_.kill || NowNs() < nextOutageNs_) return;
    if (!rig_->Outage(rng_, &why)) {
        fail_.Add(why);
        fatal_ = true;
        return;
    }
    nextOutageNs_ = NowNs() + static_cast<int64_t>(Uniform(o_.killMin, o_.killMax) * 1e9);
}

bool Soak::ReportBlocks(const std::string& title, const ToolRun& verify, const ToolRun& status,
                        const std::function<int(const std::string&)>& allowed,
                        std::map<std::string, long>* lostOn, size_t* queues) {
    printf("\n%sorvane-busadm verify --repair: exit %d\n", title.c_str(), verify.rc);
    for (const QueueLine& l : ParseQueueLines(verify.out, "repair: returned"))
        if (l.text.find("returned 0 ") == std::string::npos)
            printf("  %s\n", l.text.c_str() + l.text.find_first_not_of(' '));
    const std::vector<QueueLine> vlines = ParseQueueLines(verify.out, "que[");
    for (const QueueLine& l : vlines)
        if (l.text.find("PROBLEM") != std::string::npos) printf("  %s\n", l.text.c_str());
    if (!verify.err.empty()) printf("  (standard error: %s)\n", verify.err.c_str());
    const std::vector<QueueLine> slines = ParseQueueLines(status.out, "free=");
    *queues = slines.size();
    printf("%sorvane-busadm status: exit %d, %zu queues\n", title.c_str(), status.rc,
           slines.size());
    printf("%-16s %6s %6s %7s %5s %8s\n", "queue", "free", "blocks", "waiting", "lost", "by-kills");
    bool ok = true;
    for (const QueueLine& l : slines) {
        const long free = l.values.count("free") ? l.values.at("free") : -1;
        const long blocks = l.values.count("blocks") ? l.values.at("blocks") : -1;
        const long waiting = l.values.count("waiting") ? l.values.at("waiting") : -1;
        const long lost = blocks - free - waiting;
        const int allow = allowed(l.name);
        printf("%-16s %6ld %6ld %7ld %5ld %8d\n", l.name.c_str(), free, blocks, waiting, lost,
               allow);
        (*lostOn)[l.name] += lost;
        if (free < 0 || blocks < 0 || waiting < 0 || lost < 0 || lost > allow) {
            ok = false;
            fail_.Add(
                Fmt("%squeue %s: %ld of %ld blocks free, %ld waiting: %ld lost, %d of them "
                    "taken by kills",
                    title.c_str(), l.name.c_str(), free, blocks, waiting, lost, allow));
        }
    }
    return ok;
}

Soak::BusBlocks Soak::ReportBus(const char* host, const ToolRun& verify, const ToolRun& status,
                                int kills) {
    BusBlocks b;
    std::map<std::string, long> lostOn;
    size_t queues = 0;
    b.lostOk = ReportBlocks(
        Fmt("bus %s: ", host), verify, status,
        [&](const std::string& q) { return rig_->Bridged(q) ? kills : 0; }, &lostOn, &queues);
    for (const auto& l : lostOn)
        b.lost += l.second > 0 ? static_cast<int>(l.second) : 0;
    b.problems = Occurrences(verify.out, "PROBLEM");
    b.lostProblems = Occurrences(verify.out, "block(s) lost");
    return b;
}

// Every outage with what was charged to it: a bridge's kill may lose its
// publish window and repeat what its consumer lets await acknowledgement; a
// NATS server's kill, nothing.
void Soak::ReportOutages(Failure* bounds, long* maxLost, long* maxRepeated) {
    const KillLog& k = sh_->outages;
    const int n = k.count.load();
    printf("\n%5s %-14s %8s %8s %6s %9s %11s %15s\n", "kill", "target", "at-s", "down-ms", "lost",
           "repeated", "bound-lost", "bound-repeated");
    *maxLost = *maxRepeated = 0;
    for (int i = std::max(0, n - kKillLog + 1); i < n; ++i) {
        const int e = i % kKillLog;
        const int who = k.who[e].load();
        const long lost = k.lost[e].load(), rep = k.repeated[e].load();
        const long boundLost = who < kNats0 ? kBridgePublishWindow : 0;
        const long boundRep = who < kNats0 ? kBridgeAckPending : 0;
        // Down: from the kill until the restarted process served again.
        double downMs = -1;
        int seen = 0;
        for (const BridgeRig::Proc& p : rig_->procs()) {
            if (p.target != who || p.startNs < k.deathNs[e].load() || p.readyNs == 0) continue;
            if (seen++ == 0) downMs = static_cast<double>(p.readyNs - k.killNs[e].load()) / 1e6;
        }
        printf("%5d %-14s %8.1f %8.0f %6ld %9ld %11ld %15ld\n", i + 1, BridgeRig::Name(who).c_str(),
               static_cast<double>(k.killNs[e].load() - t0_) / 1e9, downMs, lost, rep, boundLost,
               boundRep);
        *maxLost = std::max(*maxLost, lost);
        *maxRepeated = std::max(*maxRepeated, rep);
        if (lost > boundLost || rep > boundRep)
            bounds->Add(Fmt("kill %d of %s: %ld lost (at most %ld), %ld repeated (at most %ld)",
                            i + 1, BridgeRig::Name(who).c_str(), lost, boundLost, rep, boundRep));
    }
    printf(
        "(lost: requests and answers charged to the first kill between their sending and the "
        "moment they were missed; repeated: answers, audits and start-up queries that came "
        "again; down-ms: until the restarted process served)\n");
}

void Soak::Report() {
    const Options& o = o_;
    if (rig_) rig_->StopAll();
    // Totals over the peers.
    KindStats seize{}, reg{}, rel{}, get{};
    long audits = 0, auditAcks = 0, bad = 0, unmatched = 0, late = 0, emptyWaits = 0;
    long repeats = 0, repeatsUnexplained = 0;
    std::vector<long> auditsPerPeer;
    for (int p = 0; p < o.lbPeers; ++p) {
        const LbPeerStats& l = sh_->lb[p];
        auto add = [](KindStats& t, const KindStats& k) {
            t.sent += k.sent;
            t.answered += k.answered;
            t.nackExpected += k.nackExpected;
            t.nackUnexpected += k.nackUnexpected;
            t.lostAtKill += k.lostAtKill;
            t.lostUnexplained += k.lostUnexplained;
            t.refusedNoReceiver += k.refusedNoReceiver;
            t.refusedFull += k.refusedFull;
            t.dropped += k.dropped;
            t.maxLatencyNs = std::max(t.maxLatencyNs, k.maxLatencyNs);
        };
        add(seize, l.seize);
        add(reg, l.registry);
        add(rel, l.release);
        audits += l.audits;
        auditAcks += l.auditAcks;
        bad += l.badAnswers;
        unmatched += l.unmatched;
        late += l.late;
        emptyWaits += l.emptyWaits;
        repeats += l.repeats;
        repeatsUnexplained += l.repeatsUnexplained;
        auditsPerPeer.push_back(l.audits);
        if (l.error.failed()) fail_.Add(Fmt("load-balancer peer %d: %s", p, l.error.text));
    }
    const MgtReceiverStats& mr = sh_->mgtRecv;
    for (int s = 0; s < o.mgtSenders; ++s) {
        const MgtSenderStats& ms = sh_->mgtSend[s];
        get.sent += ms.sent;
        get.refusedNoReceiver += ms.refusedNoReceiver;
        get.refusedFull += ms.refusedFull;
        if (ms.error.failed()) fail_.Add(Fmt("management sender %d: %s", s, ms.error.text));
    }
    if (mr.error.failed()) fail_.Add(Fmt("management receiver: %s", mr.error.text));
    get.answered = mr.answered;
    get.lostAtKill = mr.lostAtKill;
    get.lostUnexplained = mr.lostUnexplained;
    get.maxLatencyNs = mr.maxLatencyNs;

    const double ran = runEndNs_ > t0_ ? static_cast<double>(runEndNs_ - t0_) / 1e9 : 0;
    printf(
        "\norvane-soak: %.0f s of load, %d load-balancer peers, 1 management receiver and %d "
        "sender(s), window %d, time-out %.0f s\n",
        ran, o.lbPeers, o.mgtSenders, o.window, o.timeout);
    if (o.bridge)
        printf(
            "bridge mode: the servers on bus a, the peers on bus b, orvane-bridge on each and %d "
            "NATS servers; publish window %d, fetch batch %d (%d awaiting acknowledgement)\n",
            kNatsServers, kBridgePublishWindow, kBridgeFetchBatch, kBridgeAckPending);
    if (o.bridge && o.kill)
        printf(
            "kills: bridge a %d, bridge b %d, NATS servers %d (one at a time, %.0f-%.0f s after "
            "the last came back, restart after 0-%d ms)\n",
            rig_->Kills(kBridgeA), rig_->Kills(kBridgeB), rig_->Kills(kNats0), o.killMin, o.killMax,
            o.restartMaxMs);
    else if (o.kill)
        printf("kills: %s %d, %s %d (each %.0f-%.0f s after its start, restart after 0-%d ms)\n",
               kServerNames[kLb], kills_[kLb], kServerNames[kMgt], kills_[kMgt], o.killMin,
               o.killMax, o.restartMaxMs);
    else
        printf("kills: none (--no-kill)\n");

    printf("\n%-10s %10s %10s %9s %10s %9s %10s %9s %9s %8s %8s\n", "request", "sent", "answered",
           "nack-exp", "nack-unexp", "lost@kill", "lost-unexp", "no-recv", "full", "dropped",
           "max-ms");
    auto row = [](const char* name, const KindStats& k) {
        printf("%-10s %10ld %10ld %9ld %10ld %9ld %10ld %9ld %9ld %8ld %8.1f\n", name, k.sent,
               k.answered, k.nackExpected, k.nackUnexpected, k.lostAtKill, k.lostUnexplained,
               k.refusedNoReceiver, k.refusedFull, k.dropped,
               static_cast<double>(k.maxLatencyNs) / 1e6);
    };
    row("seize", seize);
    row("registry", reg);
    row("release", rel);
    row("GET_PARAM", get);
    printf(
        "(release: answered = not refused within the time-out, which is its success; "
        "dropped: sessions of a killed instance, never released)\n");
    const double rate = ran > 0 ? static_cast<double>(seize.sent + reg.sent + rel.sent) / ran : 0;
    const double mrate = ran > 0 ? static_cast<double>(get.sent) / ran : 0;
    printf("rates: load balancer %.0f requests/s, management %.0f requests/s\n", rate, mrate);

    // Start-up messages: every instance that held its queue long enough sent them.
    int lived[kServers] = {0, 0}, started[kServers] = {0, 0};
    for (const Instance& in : instances_) {
        ++started[in.server];
        if (in.Held() >= kStartupSeconds) ++lived[in.server];
    }
    long minAudits = auditsPerPeer.empty() ? 0 : auditsPerPeer[0], maxAudits = minAudits;
    for (long a : auditsPerPeer) {
        minAudits = std::min(minAudits, a);
        maxAudits = std::max(maxAudits, a);
    }
    printf(
        "audits: %ld AUDIT_REQ received (per peer %ld to %ld; %s instances %d, %d of them "
        "held their queue %.0f s or more), %ld AUDIT_ACK sent\n",
        audits, minAudits, maxAudits, kServerNames[kLb], started[kLb], lived[kLb], kStartupSeconds,
        auditAcks);
    printf(
        "start-up queries: %ld received, %ld answered (%s instances %d, %d of them held "
        "their queue %.0f s or more)\n",
        mr.startupQueries, mr.startupReplies, kServerNames[kMgt], started[kMgt], lived[kMgt],
        kStartupSeconds);
    printf(
        "answers: bad %ld, unmatched %ld, late %ld (load-balancer peers); bad %ld, unmatched "
        "%ld (management)\n",
        bad, unmatched, late, mr.badAnswers, mr.unmatched);
    printf(
        "waits that found a count and no message: %ld (load-balancer peers), %ld (management "
        "receiver)\n",
        emptyWaits, mr.emptyWaits);
    if (o.bridge)
        printf(
            "came twice: %ld at a kill, %ld otherwise (load-balancer peers: answers and audits); "
            "%ld at a kill, %ld otherwise (management: answers and start-up queries); %ld "
            "management answers past their time-out\n",
            repeats, repeatsUnexplained, mr.repeats, mr.repeatsUnexplained, mr.late);

    // Server instances and their memory.
    printf("\n%-12s %4s %8s %8s %-10s %10s %10s %10s %10s\n", "server", "#", "pid", "life-s", "end",
           "rss-first", "rss-last", "rss-max", "log-MB");
    int rssJudged = 0;
    std::vector<std::string> rssBad;
    for (const Instance& in : instances_) {
        long first = -1, last = -1, mx = -1, settled = -1, afterMax = -1;
        for (const RssSample& r : in.rss) {
            if (first < 0) first = r.kb;
            last = r.kb;
            mx = std::max(mx, r.kb);
            if (r.at <= kRssSettleSeconds)
                settled = std::max(settled, r.kb);
            else
                afterMax = std::max(afterMax, r.kb);
        }
        const char* end = in.killed ? "killed" : in.stopped ? "stopped" : "ended";
        printf("%-12s %4d %8d %8.1f %-10s %10ld %10ld %10ld %10.1f\n", kServerNames[in.server],
               in.number, in.pid, in.Life(), end, first, last, mx,
               static_cast<double>(in.logBytes) / 1048576.0);
        // Memory is judged where there are samples after the start and before the end.
        if (settled >= 0 && afterMax >= 0) {
            ++rssJudged;
            if (afterMax > settled + kRssSlackKb)
                rssBad.push_back(Fmt("%s instance %d: VmRSS %ld kB after %.0f s, %ld kB later",
                                     kServerNames[in.server], in.number, settled, kRssSettleSeconds,
                                     afterMax));
        }
    }
    printf(
        "(rss in kB, sampled every %.1f s; log-MB: what the instance wrote, its log emptied "
        "beyond %ld MB)\n",
        o.sampleSeconds, o.logCapMb);

    // Verify and the blocks of every queue.
    // A block lost is explained when a kill took it: missing right after the
    // kill and not just before; a kill can take one of each queue.
    int lostTotal[kServers] = {0, 0};
    std::map<std::string, long> lostOn;
    size_t statusQueues = 0;
    bool lostOk = true;
    BusBlocks busA, busB;
    Failure bounds;
    long maxLost = 0, maxRepeated = 0;
    if (o.bridge) {
        ReportOutages(&bounds, &maxLost, &maxRepeated);
        // A bridge holds a block of a stand-in queue while it publishes it and
        // one of a destination while it delivers: a kill takes at most one of
        // each bridged queue of its host.
        busA = ReportBus("a", verify_, status_, rig_->Kills(kBridgeA));
        busB = ReportBus("b", verifyB_, statusB_, rig_->Kills(kBridgeB));
    } else {
        lostOk = ReportBlocks(
            "", verify_, status_,
            [&](const std::string& q) { return killsTook_.count(q) ? killsTook_.at(q) : 0; },
            &lostOn, &statusQueues);
    }
    for (const auto& l : lostOn) {
        const bool mgt = l.first == "MgtTask" || l.first == "MgtH323Task";
        if (l.second > 0) lostTotal[mgt ? kMgt : kLb] += static_cast<int>(l.second);
    }
    for (int s = 0; s < kServers && !o.bridge; ++s) {
        if (lostTotal[s] > kLostPerKill[s] * kills_[s]) {
            lostOk = false;
            fail_.Add(Fmt("%d blocks lost on the %s's queues, more than %d per kill of it",
                          lostTotal[s], kServerNames[s], kLostPerKill[s]));
        }
    }
    if (lostTotal[kLb] + lostTotal[kMgt] > 0)
        printf(
            "lost blocks: %d on the load balancer's queues (%d kills), %d on management's "
            "(%d kills): a server killed between taking a block and linking or freeing it\n",
            lostTotal[kLb], kills_[kLb], lostTotal[kMgt], kills_[kMgt]);
    for (const std::string& l : lossesAtKills_)
        printf("  %s\n", l.c_str());

    // The checks.
    printf("\nchecks:\n");
    auto check = [&](bool ok, const std::string& what) {
        printf("  %-4s %s\n", ok ? "ok" : "FAIL", what.c_str());
        if (!ok) fail_.Add(what);
    };
    const long unexplained = seize.lostUnexplained + reg.lostUnexplained + get.lostUnexplained;
    check(unexplained == 0,
          Fmt("every request answered but those in flight at a kill (%ld lost at a kill, %ld "
              "lost otherwise)",
              seize.lostAtKill + reg.lostAtKill + get.lostAtKill, unexplained));
    check(seize.nackUnexpected + reg.nackUnexpected + rel.nackUnexpected == 0,
          Fmt("no refusal where the table held what was asked (%ld seize, %ld registry, %ld "
              "release refused; %ld seize and %ld release refusals after a restart)",
              seize.nackUnexpected, reg.nackUnexpected, rel.nackUnexpected, seize.nackExpected,
              rel.nackExpected));
    check(bad + unmatched + late + mr.badAnswers + mr.unmatched + mr.late == 0,
          Fmt("every answer well formed and matched (%ld bad, %ld unmatched, %ld late)",
              bad + mr.badAnswers, unmatched + mr.unmatched, late + mr.late));
    if (o.bridge) {
        check(repeatsUnexplained + mr.repeatsUnexplained == 0,
              Fmt("nothing came twice but at a kill (%ld at a kill, %ld otherwise)",
                  repeats + mr.repeats, repeatsUnexplained + mr.repeatsUnexplained));
        check(bounds.lines.empty(),
              Fmt("every kill within its bounds: a bridge's lost at most %d (its publish window) "
                  "and repeated at most %d (%d fetch batches awaiting acknowledgement), a NATS "
                  "server's none (largest: %ld lost, %ld repeated)",
                  kBridgePublishWindow, kBridgeAckPending, kBridgeAckPending / kBridgeFetchBatch,
                  maxLost, maxRepeated));
        for (const std::string& b : bounds.lines)
            printf("       %s\n", b.c_str());
        if (!rig_->natsNote().empty()) printf("  note %s\n", rig_->natsNote().c_str());
        // Bridge b sends into the peers' queues: its kills leave the counts.
        const int bKills = rig_->Kills(kBridgeB);
        check(emptyWaits + mr.emptyWaits <= bKills,
              Fmt("counts without a message no more than kills of bridge b (%ld and %ld after %d "
                  "kills)",
                  emptyWaits, mr.emptyWaits, bKills));
    } else {
        check(emptyWaits <= kills_[kLb] && mr.emptyWaits <= kills_[kMgt],
              Fmt("counts without a message no more than kills of their sender (%ld after %d "
                  "load-balancer kills, %ld after %d management kills)",
                  emptyWaits, kills_[kLb], mr.emptyWaits, kills_[kMgt]));
    }
    check(seize.answered > 0 && get.answered > 0,
          Fmt("both servers answered (%ld seizes, %ld GET_PARAM)", seize.answered, get.answered));
    check(maxAudits <= started[kLb] && minAudits >= lived[kLb],
          Fmt("each load-balancer instance audited each peer once (%ld to %ld audits per peer, "
              "%d to %d expected)",
              minAudits, maxAudits, lived[kLb], started[kLb]));
    check(mr.startupQueries <= started[kMgt] && mr.startupQueries >= lived[kMgt],
          Fmt("each management instance sent its start-up query (%ld, %d to %d expected)",
              mr.startupQueries, lived[kMgt], started[kMgt]));
    if (o.bridge) {
        const std::pair<const char*, std::pair<const ToolRun*, const BusBlocks*>> buses[] = {
            {"a", {&verify_, &busA}}, {"b", {&verifyB_, &busB}}};
        for (const auto& bus : buses) {
            const ToolRun& v = *bus.second.first;
            const BusBlocks& b = *bus.second.second;
            const bool explained =
                v.rc == 1 && b.problems > 0 && b.problems == b.lostProblems && b.lostOk;
            check(v.rc == 0 || explained,
                  v.rc == 0 ? Fmt("bus %s: orvane-busadm verify passed (exit 0)", bus.first)
                            : Fmt("bus %s: orvane-busadm verify exit %d: %d problem(s), %d of "
                                  "them lost blocks that the kills explain",
                                  bus.first, v.rc, b.problems, explained ? b.lostProblems : 0));
        }
        check(busA.lostOk && busB.lostOk,
              Fmt("no block lost beyond one per queue and kill of its host's bridge (%d lost on "
                  "bus a, %d on bus b)",
                  busA.lost, busB.lost));
    } else {
        const int problems = Occurrences(verify_.out, "PROBLEM");
        const int lostProblems = Occurrences(verify_.out, "block(s) lost");
        const bool verifyExplained =
            verify_.rc == 1 && problems > 0 && problems == lostProblems && lostOk;
        check(verify_.rc == 0 || verifyExplained,
              verify_.rc == 0 ? std::string("orvane-busadm verify passed (exit 0)")
                              : Fmt("orvane-busadm verify exit %d: %d problem(s), %d of them lost "
                                    "blocks that the kills explain",
                                    verify_.rc, problems, verifyExplained ? lostProblems : 0));
        check(lostOk && statusQueues > 0,
              Fmt("no block lost beyond the kills (%d lost)", lostTotal[kLb] + lostTotal[kMgt]));
    }
    if (rssJudged == 0)
        printf("  %-4s %s\n", "skip",
               Fmt("resident memory flat: no instance judged (none sampled both within and after "
                   "its first %.0f s)",
                   kRssSettleSeconds)
                   .c_str());
    else
        check(rssBad.empty(),
              Fmt("resident memory flat: %d instance(s) judged, growth at most %ld kB after the "
                  "first %.0f s%s",
                  rssJudged, kRssSlackKb, kRssSettleSeconds, rssBad.empty() ? "" : ":"));
    for (const std::string& s : rssBad)
        printf("       %s\n", s.c_str());

    // The bus goes away with the run.
    delete_ = RunTool({busadm_, "delete", "-busini", cfg_}, dir_, "delete");
    const int left = CountSemSets(key_, kKeySpan);
    check(delete_.rc == 0 && left == 0 && access(bus_.c_str(), F_OK) != 0,
          Fmt("bus deleted (orvane-busadm delete exit %d, %d semaphore set(s) left)", delete_.rc,
              left));
    if (o.bridge) {
        deleteB_ = RunTool({busadm_, "delete", "-busini", cfgB_}, dir_, "delete-b");
        const int leftB = CountSemSets(keyB_, kKeySpan);
        check(deleteB_.rc == 0 && leftB == 0 && access(busB_.c_str(), F_OK) != 0,
              Fmt("bus b deleted (orvane-busadm delete exit %d, %d semaphore set(s) left)",
                  deleteB_.rc, leftB));
    }
    if (peersStarted_) {
        // Anything the run did not finish goes too.
        cleanup::RunAll();
    }
    const bool ok = fail_.lines.empty();
    if (!ok) {
        printf("\nFAILED:\n");
        for (const std::string& f : fail_.lines)
            printf("  %s\n", f.c_str());
    }
    // A note on the NATS servers points at their logs: they stay.
    const bool note = rig_ && !rig_->natsNote().empty();
    if (ok && !o.keep && !note) {
        for (const Instance& in : instances_)
            unlink(in.log.c_str());
        for (const std::string& l : peerLogs_)
            unlink(l.c_str());
        unlink(cfg_.c_str());
        // The bridge mode's directory also holds the NATS stores and the logs
        // of the bridges and NATS servers.
        if (o.bridge)
            orvane_kit::RemoveTree(dir_);
        else
            rmdir(dir_.c_str());
    } else {
        printf("\nlogs kept in %s\n", dir_.c_str());
    }
    printf("\norvane-soak: %s\n", ok ? "all checks passed" : "FAILED");
    fflush(stdout);
}

}  // namespace
}  // namespace orvane_soak

int main(int argc, char** argv) {
    orvane_soak::Options o;
    o.seed = static_cast<unsigned>(time(nullptr) ^ getpid());
    int parsed = orvane_soak::ParseArgs(argc, argv, &o);
    if (parsed >= 0) return parsed;
    orvane_soak::Soak soak(o);
    return soak.Run();
}
