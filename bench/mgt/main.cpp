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
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "bus_pub.h"
#include "common/server_bench.h"
#include "management_msg.h"

namespace orvane_bench {
namespace {

using namespace server_bench;

const char* const kName = "orvane-bench-mgt";
constexpr int kMsgSize = static_cast<int>(sizeof(ManagementMsg_t));
constexpr int kBlocks = 4;  // alternating blocks of each kind
constexpr double kGoalRatio = 1.6;
constexpr double kGoalIdlePercent = 1.0;

// Written by the pinger, read by the parent once the pinger has ended.
struct Shared {
    pid_t serverPid;
    FirstError error;
    LatencyStats mgt, bare;
    double serverCpuUs;   // server CPU time over the management blocks
    long serverSwitches;  // context switches of all server threads, same span
};

class Pinger {
  public:
    explicit Pinger(Shared* sh) : sh_(sh) {}

    bool Setup(const std::string& cfg) {
        if (!AttachBus(kName, cfg)) return sh_->error.Fail("ICB_MainInit failed");
        own_ = ICB_LocalQ("MgtH323Task");
        echo_ = ICB_LocalQ("c1");
        mgt_ = ICB_RemoteQ("MgtTask");
        c0_ = ICB_RemoteQ("c0");
        if (own_ == 0 || echo_ == 0 || mgt_ == 0 || c0_ == 0)
            return sh_->error.Fail("queue lookup failed");
        return true;
    }

    // The server's start-up query comes first: GET_PARAM for 6 and 7 from MgtTask.
    bool TakeStartupQuery() {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(own_, &m, buf_, sizeof buf_) != 0) return sh_->error.Fail("wait failed");
        ManagementMsg_t q;
        std::memcpy(&q, buf_, sizeof q);
        if (m.length != kMsgSize || m.srcHandle != mgt_ || q.msgType != GET_PARAM ||
            q.payload.getParam.count != 2 || q.payload.getParam.ids[0] != 6 ||
            q.payload.getParam.ids[1] != 7)
            return sh_->error.Fail("unexpected start-up query (type %d, length %d)", q.msgType,
                                   m.length);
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
                sh_->serverSwitches +=
                    after.voluntary + after.involuntary - before.voluntary - before.involuntary;
            }
        }
        sh_->mgt = Summarize(mgt, static_cast<long>(mgt.size()), static_cast<double>(mgtNs));
        sh_->bare = Summarize(bare, static_cast<long>(bare.size()), static_cast<double>(bareNs));
        return true;
    }

  private:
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
                return sh_->error.Fail("send %ld failed: errno %d", seq_, errno);
            ICB_IncomingMsg_t m;
            if (ICB_WaitMsg(mgt ? own_ : echo_, &m, buf_, sizeof buf_) != 0)
                return sh_->error.Fail("wait failed");
            const int64_t t1 = NowNs();
            ManagementMsg_t rep;
            std::memcpy(&rep, buf_, sizeof rep);
            if (m.length != kMsgSize) return sh_->error.Fail("reply of %d bytes", m.length);
            if (mgt && (m.srcHandle != mgt_ || rep.msgType != GET_PARAM_ACK ||
                        rep.payload.getParamAck.count != tag))
                return sh_->error.Fail(
                    "round trip %ld: type %d count %d from %d, expected an ack of %d", seq_,
                    rep.msgType, rep.payload.getParamAck.count, m.srcHandle, tag);
            if (!mgt && rep.srcId != static_cast<int32_t>(seq_))
                return sh_->error.Fail("echo %ld: got %d", seq_, rep.srcId);
            if (samples != nullptr) samples->push_back(t1 - t0);
            ++seq_;
        }
        return true;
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

const BenchProgram kProgram = {
    kName,
    "orvane-management",
    kBlocks,
    100000000,
    false,
    "GET_PARAM round trips through the running management server beside the bare bus round trip, and the server's idle CPU."};

int Main(int argc, char** argv) {
    ServerOptions o;
    const int begun = BeginRun(kProgram, argc, argv, &o);
    if (begun >= 0) return begun;
    const std::string dir = RunDir();
    const std::string pingLog = dir + "/pinger.log", pongLog = dir + "/ponger.log";
    for (const std::string* f : {&pingLog, &pongLog})
        cleanup::AddFile(f->c_str());
    RunBus rb;
    rb.protocol = o.protocol;
    if (!SetUpBus(kName, "mgt", {"MgtTask", "MgtH323Task", "c0", "c1"}, kMsgSize, &rb)) return 1;
    const std::string& cfg = rb.cfg;
    auto failWith = [](const std::string& why) { return FailRun(kName, why); };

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
        PongerMain(kName, cfg, pongLog, ready[1], go[0]);
    }
    close(ready[1]);
    close(go[0]);
    if (pinger < 0 || ponger < 0 || !ReadAcks(ready[0], 2, 10000))
        return failWith("pinger or ponger did not start, see " + pingLog + " and " + pongLog);
    // The pinger holds MgtH323Task before the server starts, so that the
    // server's start-up query finds its receiver.
    const pid_t server =
        StartServer(o.server, "orvane-management", cfg, o.serverLog, o.logPriority);
    if (server < 0) return failWith("cannot start the server");
    sh->serverPid = server;
    if (write(go[1], "gg", 2) != 2) return failWith("cannot start the round trips");
    close(go[1]);
    close(ready[0]);

    fprintf(stderr, "orvane-bench-mgt: %ld round trips of each kind...\n", o.rounds);
    const int limitMs = 60000 + static_cast<int>(o.rounds / 10);
    const int st = WaitChild(pinger, limitMs);
    if (st != 0) {
        std::string why = st == -1 ? "timed out" : "pinger failed";
        return failWith(why + ": " + sh->error.text + " (server log " + o.serverLog + ")");
    }
    if (!Alive(server)) return failWith("the server ended during the run");
    kill(ponger, SIGKILL);
    WaitChild(ponger, 5000);

    // Idle: nothing is sent to the server from here on.
    const IdleUse idle = MeasureIdle(kName, server, o.idleSeconds, o.serverLog);
    if (!Alive(server)) return failWith("the server ended while idle");

    const LatencyStats& m = sh->mgt;
    const LatencyStats& b = sh->bare;
    printf(
        "orvane-bench-mgt: %ld round trips of each kind, %d bytes each way, in %d alternating "
        "blocks, unpinned\n",
        m.count, kMsgSize, kBlocks);
    printf("server: %s, log priority %s, log %s\n\n", o.server.c_str(), o.logPriority.c_str(),
           o.serverLog.c_str());
    printf("%-22s %10s %10s %10s %12s\n", "path", "median-us", "p99-us", "p99.9-us", "rt/s");
    printf("%-22s %10.1f %10.1f %10.1f %12.0f\n", "bus (bare echo)", b.medianUs, b.p99Us, b.p999Us,
           b.perSec);
    printf("%-22s %10.1f %10.1f %10.1f %12.0f\n", "GET_PARAM via server", m.medianUs, m.p99Us,
           m.p999Us, m.perSec);
    printf("%-22s %9.2fx %9.2fx %9.2fx %11.2fx\n", "server / bare", Ratio(m.medianUs, b.medianUs),
           Ratio(m.p99Us, b.p99Us), Ratio(m.p999Us, b.p999Us), Ratio(m.perSec, b.perSec));
    printf("\nserver per GET_PARAM round trip: %.1f us CPU (all threads), %.2f context switches\n",
           sh->serverCpuUs / static_cast<double>(m.count),
           static_cast<double>(sh->serverSwitches) / static_cast<double>(m.count));
    PrintIdle(idle);
    const double idleStat = idle.statPercent;
    const double r = Ratio(m.medianUs, b.medianUs);
    char cost[200];
    snprintf(cost, sizeof cost,
             "the server's %.1f us of CPU and %.2f context switches a request, beside a bare "
             "round trip of %.1f us",
             sh->serverCpuUs / static_cast<double>(m.count),
             static_cast<double>(sh->serverSwitches) / static_cast<double>(m.count), b.medianUs);
    printf("\ngoals:\n");
    PrintGoal(Fmt("median GET_PARAM round trip <= %.1fx the bare bus", kGoalRatio), Fmt("%.2fx", r),
              r <= kGoalRatio,
              std::string("a request crosses the server's two threads and its log; ") + cost);
    PrintGoal(Fmt("idle CPU < %.0f %%", kGoalIdlePercent), Fmt("%.2f %%", idleStat),
              idleStat < kGoalIdlePercent,
              "the server's threads woke " + std::to_string(idle.switches) +
                  " times while nothing was sent");
    fflush(stdout);
    cleanup::RunAll();
    return 0;
}

}  // namespace
}  // namespace orvane_bench

int main(int argc, char** argv) {
    return orvane_bench::Main(argc, argv);
}
