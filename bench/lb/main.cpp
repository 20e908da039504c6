// orvane-bench-lb: what the load balancer adds to a bus round trip, how its
// throughput grows with more requesters, and what it costs while idle.
//
// One bus of its own in the run directory holds "LoadBalTask", four peer
// queues of the platform ("ConnectionTask", "ConnectionTask1",
// "ConnectionTask2", "TranH323Task"), with --peers N above 4 the queues
// "LbPeer4" .. of the further peers, and two plain queues "c0" and "c1", all
// with 100 blocks of 1012 bytes. The peer processes each hold one peer queue
// and register one H.323 and one SIP process with a real orvane-loadbalancer
// (the server's start-up audit reaches the platform's four; the others
// register unasked); then they time SEIZE_RESOURCE_REQ round trips through
// it: peer 0 alone (1 peer), the first four at once (4 peers) and, with
// --peers N, all N at once. In the same run, peer 0 also times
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
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "bus_pub.h"
#include "common/server_bench.h"
#include "uni_msg.h"

namespace orvane_bench {
namespace {

using namespace server_bench;

const char* const kName = "orvane-bench-lb";
constexpr int kMsgSize = static_cast<int>(sizeof(Uni_Msg));
constexpr int kPeers = 4;
constexpr int kMaxPeers = 16;
const char* const kPeerQueues[kMaxPeers] = {
    "ConnectionTask", "ConnectionTask1", "ConnectionTask2", "TranH323Task", "LbPeer4",  "LbPeer5",
    "LbPeer6",        "LbPeer7",         "LbPeer8",         "LbPeer9",      "LbPeer10", "LbPeer11",
    "LbPeer12",       "LbPeer13",        "LbPeer14",        "LbPeer15"};
constexpr int kBlocks = 4;  // alternating blocks of each kind
constexpr double kGoalRatio = 1.6;
constexpr double kGoalScale = 2.0;
constexpr double kGoalIdlePercent = 1.0;
constexpr int kH323Base = 1000;  // H.323 process of peer p: 1000 + p
constexpr int kSipBase = 2000;   // the requester's own SIP process: 2000 + p
// The table holds 10 processes of a kind: peers from the tenth on register
// none and seize as the SIP process of peer p % 10.
constexpr int kRegistering = 10;

enum Kind { kBare, kLb1, kLb4, kLbN, kKinds };
const char* const kKindNames[kKinds] = {"bus (bare echo)", "seize via server, 1 peer",
                                        "seize via server, 4 peers", "seize via server, N peers"};

// What one peer did in one block.
struct BlockReport {
    int64_t tStart, tEnd;
    long count;
};

// Shared with the children; the sample arrays follow it in the same mapping.
struct Shared {
    long perBlock, warmup;
    int peers;  // --peers: the requesters of the kLbN blocks
    FirstError error;
    BlockReport blocks[kKinds][kBlocks][kMaxPeers];
};

size_t SampleSlots(const ServerOptions& o) {
    return static_cast<size_t>(o.rounds / kBlocks) * kBlocks;
}

int64_t* Samples(Shared* sh, size_t slots, int kind, int peer) {
    int64_t* base = reinterpret_cast<int64_t*>(sh + 1);
    return base + (static_cast<size_t>(kind) * kMaxPeers + static_cast<size_t>(peer)) * slots;
}

// One requester: holds its peer queue (and, for peer 0, "c1" for the echoes),
// and runs the blocks the parent asks for, one command byte each.
class Peer {
  public:
    Peer(Shared* sh, size_t slots, int index) : sh_(sh), slots_(slots), index_(index) {}

    bool Setup(const std::string& cfg) {
        if (!AttachBus(kName, cfg)) return sh_->error.Fail("ICB_MainInit failed");
        own_ = ICB_LocalQ(kPeerQueues[index_]);
        lb_ = ICB_RemoteQ("LoadBalTask");
        if (index_ == 0) {
            echo_ = ICB_LocalQ("c1");
            c0_ = ICB_RemoteQ("c0");
            if (echo_ == 0 || c0_ == 0) return sh_->error.Fail("c0/c1 lookup failed");
        }
        if (own_ == 0 || lb_ == 0) return sh_->error.Fail("queue lookup failed");
        return true;
    }

    // The server's start-up audit reaches every peer queue first; then the
    // peer registers its processes.
    bool Register() {
        Uni_Msg m;
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        if (index_ < kPeers && (!Next(own_, &m, nullptr) || m.msgType != AUDIT_REQ))
            return sh_->error.Fail("peer %d: no audit request first (type %d)", index_, m.msgType);
        if (index_ >= kRegistering) return true;
        const int32_t procs[2][2] = {{H323_RESOURSE, kH323Base + index_},
                                     {SIP_RESOURSE, kSipBase + index_}};
        for (const auto& p : procs) {
            UniPayload_t body;
            body.registry.resName = static_cast<resourseName_t>(p[0]);
            body.registry.resId = p[1];
            if (!Request(REGISTRY_REQ, body, 1, &m)) return false;
            if (m.msgType != REGISTRY_ACK)
                return sh_->error.Fail("registry refused: %d", m.msgType);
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
                return sh_->error.Fail("echo send failed: errno %d", errno);
            int length = 0;
            if (!Next(echo_, &m, &length)) return false;
            if (length != kMsgSize || m.srcId != tag)
                return sh_->error.Fail("echo %d: got %d of %d bytes", tag, m.srcId, length);
        } else {
            UniPayload_t body;
            body.seizeReq.resName = SIP_RESOURSE;
            body.seizeReq.resId = kSipBase + index_ % kRegistering;
            body.seizeReq.wantedResName = H323_RESOURSE;
            if (!Request(SEIZE_RESOURCE_REQ, body, tag, &m)) return false;
            const int32_t got = m.payload.seizeAck.allocatedResId;
            if (m.msgType != SEIZE_RESOURCE_ACK || got < kH323Base ||
                got >= kH323Base + std::min(sh_->peers, kRegistering))
                return sh_->error.Fail("seize %d: type %d id %d", tag, m.msgType, got);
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
            return sh_->error.Fail("send of type %d failed: errno %d", type, errno);
        int length = 0;
        if (!Next(own_, answer, &length)) return false;
        if (length != kMsgSize || answer->dstId != srcId || src_ != lb_)
            return sh_->error.Fail("answer to %d: %d bytes, dstId %d, from handle %d", srcId,
                                   length, answer->dstId, src_);
        return true;
    }

    bool Next(int h, Uni_Msg* m, int* length) {
        ICB_IncomingMsg_t in;
        if (ICB_WaitMsg(h, &in, buf_, sizeof buf_) != 0) return sh_->error.Fail("wait failed");
        std::memcpy(static_cast<void*>(m), buf_, sizeof *m);
        src_ = in.srcHandle;
        if (length != nullptr) *length = in.length;
        return true;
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

const BenchProgram kProgram = {
    kName,
    "orvane-loadbalancer",
    kBlocks * 10,
    10000000,
    true,
    "Seize round trips through the running load balancer from one, four and (--peers) N peers beside the bare bus round trip, and the server's idle CPU.",
    kMaxPeers};

// All samples of a kind; the rate is requests over the blocks' wall time, from
// the first start to the last end of each block.
LatencyStats SummarizeKind(Shared* sh, size_t slots, int kind, int peers) {
    std::vector<int64_t> v;
    double busyNs = 0;
    long count = 0;
    for (int b = 0; b < kBlocks; ++b) {
        int64_t t0 = INT64_MAX, t1 = 0;
        for (int p = 0; p < peers; ++p) {
            const BlockReport& r = sh->blocks[kind][b][p];
            t0 = std::min(t0, r.tStart);
            t1 = std::max(t1, r.tEnd);
            count += r.count;
        }
        busyNs += static_cast<double>(t1 - t0);
    }
    for (int p = 0; p < peers; ++p) {
        const int64_t* a = Samples(sh, slots, kind, p);
        v.insert(v.end(), a, a + slots);
    }
    return Summarize(v, count, busyNs);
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
    ServerOptions o;
    const int begun = BeginRun(kProgram, argc, argv, &o);
    if (begun >= 0) return begun;
    const std::string dir = RunDir();
    const std::string pongLog = dir + "/ponger.log";
    const int nPeers = o.peers;
    // The requesters of a kind of block.
    auto peersOf = [nPeers](int kind) { return kind == kLb4 ? kPeers : kind == kLbN ? nPeers : 1; };
    // Without --peers above 4 the N-peer blocks would repeat the 4-peer ones.
    auto runs = [nPeers](int kind) { return kind != kLbN || nPeers > kPeers; };
    std::vector<std::string> peerLogs;
    for (int p = 0; p < nPeers; ++p)
        peerLogs.push_back(dir + "/peer" + std::to_string(p) + ".log");
    cleanup::AddFile(pongLog.c_str());
    for (const std::string& f : peerLogs)
        cleanup::AddFile(f.c_str());
    std::vector<std::string> queues = {"LoadBalTask"};
    queues.insert(queues.end(), std::begin(kPeerQueues), std::begin(kPeerQueues) + nPeers);
    queues.insert(queues.end(), {"c0", "c1"});
    RunBus rb;
    rb.protocol = o.protocol;
    if (!SetUpBus(kName, "lb", queues, kMsgSize, &rb)) return 1;
    const std::string& cfg = rb.cfg;
    auto failWith = [](const std::string& why) { return FailRun(kName, why); };

    const size_t slots = SampleSlots(o);
    const size_t bytes = sizeof(Shared) + sizeof(int64_t) * slots * kKinds * kMaxPeers;
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return failWith("mmap failed");
    Shared* sh = static_cast<Shared*>(mem);
    std::memset(static_cast<void*>(sh), 0, sizeof *sh);
    sh->perBlock = static_cast<long>(slots / kBlocks);
    sh->warmup = std::max(10L, sh->perBlock / 20);
    sh->peers = nPeers;

    int done[2], ready[2];
    if (pipe(done) != 0 || pipe(ready) != 0) return failWith("pipe failed");
    int cmd[kMaxPeers];
    fflush(stdout);
    fflush(stderr);
    for (int p = 0; p < nPeers; ++p) {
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
        PongerMain(kName, cfg, pongLog, ready[1], -1);
    }
    close(ready[1]);
    close(done[1]);
    if (ponger < 0 || !ReadAcks(done[0], nPeers, 10000) || !ReadAcks(ready[0], 1, 10000))
        return failWith(std::string("a peer or the ponger did not start: ") + sh->error.text);
    // The peers hold their queues before the server starts, so its start-up
    // audit finds them.
    const pid_t server =
        StartServer(o.server, "orvane-loadbalancer", cfg, o.serverLog, o.logPriority);
    if (server < 0) return failWith("cannot start the server");
    auto command = [&](int p, const char* c, size_t n) {
        return write(cmd[p], c, n) == static_cast<ssize_t>(n);
    };
    const int limitMs = 60000 + static_cast<int>(o.rounds / 5);
    // The platform's four register once the audit has reached them, which
    // says that the server holds its queue; the others after them.
    for (int from : {0, kPeers}) {
        const int to = from == 0 ? kPeers : nPeers;
        for (int p = from; p < to; ++p)
            if (!command(p, "R", 1)) return failWith("cannot command a peer");
        if (!ReadAcks(done[0], to - from, limitMs))
            return failWith(std::string("registration failed: ") + sh->error.text +
                            " (server log " + o.serverLog + ")");
    }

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
            if (!runs(kind)) continue;
            const int peers = peersOf(kind);
            const char c[2] = {static_cast<char>('0' + kind), static_cast<char>('0' + b)};
            const ThreadTotals before = Threads(server);
            for (int p = 0; p < peers; ++p)
                if (!command(p, c, 2)) return failWith("cannot command a peer");
            if (!ReadAcks(done[0], peers, limitMs))
                return failWith(std::string(kKindNames[kind]) + ": " + sh->error.text +
                                " (server log " + o.serverLog + ")");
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
    for (int p = 0; p < nPeers; ++p)
        close(cmd[p]);
    kill(ponger, SIGKILL);
    WaitChild(ponger, 5000);

    // Idle: nothing is sent to the server from here on.
    const IdleUse idle = MeasureIdle(kName, server, o.idleSeconds, o.serverLog);
    if (!Alive(server)) return failWith("the server ended while idle");

    LatencyStats st[kKinds] = {};
    for (int k = 0; k < kKinds; ++k)
        if (runs(k)) st[k] = SummarizeKind(sh, slots, k, peersOf(k));
    // The server's use is read around whole blocks, whose warm-up round trips
    // it served too: per request it is divided by all of them.
    auto served = [&](int k) {
        return static_cast<double>(st[k].count + peersOf(k) * kBlocks * sh->warmup);
    };
    auto kindName = [&](int k) {
        return k == kLbN ? "seize via server, " + std::to_string(nPeers) + " peers"
                         : std::string(kKindNames[k]);
    };
    printf(
        "orvane-bench-lb: %ld round trips of each kind per peer, %d bytes each way, in %d "
        "alternating blocks, unpinned\n",
        static_cast<long>(slots), kMsgSize, kBlocks);
    printf("server: %s, log priority %s, protocol %s, log %s%s\n\n", o.server.c_str(),
           o.logPriority.c_str(), o.protocol.c_str(), o.serverLog.c_str(),
           o.strace.empty() ? "" : " (under strace: timings mean nothing)");
    printf("%-27s %10s %10s %10s %12s %9s %8s %9s\n", "path", "median-us", "p99-us", "p99.9-us",
           "rt/s", "med/bare", "rt/s/1p", "srv-us/rt");
    for (int k = 0; k < kKinds; ++k) {
        if (!runs(k)) continue;
        char cpuText[16] = "-";
        if (k != kBare)
            snprintf(cpuText, sizeof cpuText, "%.1f",
                     static_cast<double>(lbUse[k].runNs) / 1000.0 / served(k));
        printf("%-27s %10.1f %10.1f %10.1f %12.0f %8.2fx %7.2fx %9s\n", kindName(k).c_str(),
               st[k].medianUs, st[k].p99Us, st[k].p999Us, st[k].perSec,
               Ratio(st[k].medianUs, st[kBare].medianUs), Ratio(st[k].perSec, st[kLb1].perSec),
               cpuText);
    }
    printf("\nserver per seize round trip (all threads):");
    for (int k = kLb1; k < kKinds; ++k)
        if (runs(k))
            printf(" %d peer%s: %.2f voluntary + %.2f involuntary context switches;", peersOf(k),
                   k == kLb1 ? "" : "s", static_cast<double>(lbUse[k].voluntary) / served(k),
                   static_cast<double>(lbUse[k].involuntary) / served(k));
    printf("\n");
    PrintIdle(idle);
    const double idleStat = idle.statPercent;
    const double r = Ratio(st[kLb1].medianUs, st[kBare].medianUs);
    const double scale = Ratio(st[kLb4].perSec, st[kLb1].perSec);
    // What bounds a figure: the server's own time per request (its service
    // thread handles one request at a time and, at trace, writes about 14
    // log records for it), against the bare bus's round trip.
    const bool fullLog = o.logPriority == "trace" || o.logPriority == "debug";
    const std::string path =
        std::string(
            "a request crosses the server's two threads (the receive thread copies it into a "
            "pooled block and queues it; the service thread, awake or woken through the kernel, "
            "copies it out, handles it and answers): a third move of the message between CPUs "
            "beside the bare echo's two") +
        (fullLog ? ", and its log; " : "; ");
    char cost[200];
    snprintf(cost, sizeof cost,
             "the server's %.1f us of CPU and %.2f context switches a request (1 peer), beside "
             "a bare round trip of %.1f us",
             static_cast<double>(lbUse[kLb1].runNs) / 1000.0 / served(kLb1),
             static_cast<double>(lbUse[kLb1].voluntary + lbUse[kLb1].involuntary) / served(kLb1),
             st[kBare].medianUs);
    printf("\ngoals:\n");
    PrintGoal(Fmt("median seize round trip <= %.1fx the bare bus", kGoalRatio), Fmt("%.2fx", r),
              r <= kGoalRatio, path + cost);
    PrintGoal(Fmt("4-peer throughput >= %.0fx 1-peer", kGoalScale), Fmt("%.2fx", scale),
              scale >= kGoalScale,
              std::string("one service thread handles every request in turn; ") + cost);
    if (runs(kLbN)) {
        const double many = Ratio(st[kLbN].perSec, st[kLb4].perSec);
        PrintGoal(std::to_string(nPeers) + "-peer throughput >= 4-peer", Fmt("%.2fx", many),
                  many >= 1.0,
                  std::string("the service thread is busy all the time already with 4 peers") +
                      (fullLog ? " (mostly in the log: see bench/README.md, and "
                                 "orvane-bench-lb-silent)"
                               : ""));
    }
    PrintGoal(Fmt("idle CPU < %.0f %%", kGoalIdlePercent), Fmt("%.2f %%", idleStat),
              idleStat < kGoalIdlePercent,
              "the server's threads woke " + std::to_string(idle.switches) +
                  " times while nothing was sent");
    if (!o.strace.empty()) {
        const double requests = served(kLb1) + served(kLb4) + (runs(kLbN) ? served(kLbN) : 0);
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
