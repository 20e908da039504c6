// orvane-bench-bridge: what the bridges cost, on loopback.
//
//   orvane-bench-bridge [--rtt N] [--stream N]
//
// Starts a NATS cluster of three servers with JetStream, two buses standing
// for hosts a and b, both bridges and orvane-loadbalancer on a, then measures
//   1. seize round trips (request to answer) from b to the load balancer on
//      a through both bridges, beside the same round trip on a's bus alone;
//   2. one-way streaming of 1012-byte messages from a task on b to a task on
//      a, beside a plain JetStream publish and consume of the same size with
//      the same client, stream settings and cluster, in the same run;
//   3. the CPU time each bridge spends per streamed message.
// Everything it starts is ended by pid and removed, also on Ctrl-C.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_pub.h"
#include "kit.h"
#include "nats_run.h"
#include "uni_msg.h"

namespace {

const int kMsgSize = 1012;
volatile sig_atomic_t g_stop = 0;
std::vector<pid_t> g_pids;
std::string g_work;
std::vector<std::string> g_buses;

using orvane_kit::NowNs;
using orvane_kit::ProgramDir;
using orvane_kit::ReadFile;

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    const std::vector<char*> args = orvane_kit::ExecArgs(argv);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (orvane_kit::PointFd(1, log) == 0) dup2(1, 2);
        orvane_kit::Exec(args);
    }
    if (pid > 0) g_pids.push_back(pid);
    return pid;
}

int RunWait(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = Spawn(argv, log);
    const int code = orvane_kit::WaitPid(pid, -1);
    g_pids.erase(std::remove(g_pids.begin(), g_pids.end(), pid), g_pids.end());
    return code;
}

void Cleanup() {
    for (pid_t p : g_pids)
        kill(p, SIGKILL);
    for (pid_t p : g_pids)
        waitpid(p, nullptr, 0);
    g_pids.clear();
    for (const std::string& cfg : g_buses)
        RunWait({ProgramDir() + "/orvane-busadm", "delete", "-busini", cfg},
                g_work + "/delete.log");
    g_buses.clear();
    if (!g_work.empty()) {
        if (orvane_kit::RemoveTree(g_work) != 0)
            std::fprintf(stderr, "cannot remove %s\n", g_work.c_str());
        g_work.clear();
    }
}

[[noreturn]] void Die(const std::string& why) {
    // An interrupt breaks off whatever step was running; that step's failure
    // is not news.
    std::fprintf(stderr, "orvane-bench-bridge: %s\n",
                 g_stop ? "interrupted; everything started is removed" : why.c_str());
    Cleanup();
    std::exit(g_stop ? 130 : 1);
}

bool WaitText(const std::string& path, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20 && !g_stop; ++i) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

// True once the server's log says it is ready and listens for routes.
bool WaitNatsReady(const std::string& log, int seconds) {
    for (int i = 0; i < seconds * 20 && !g_stop; ++i) {
        if (orvane_nats::NatsServerLogReady(ReadFile(log), true)) return true;
        usleep(50000);
    }
    return false;
}

// A semaphore base key whose range holds no set, other than avoid; 0 when
// there is none.
int FreeKey(int span, int avoid) {
    for (int i = 0; i < 1000; ++i) {
        const int key = orvane_kit::FreeSemKey(span);
        if (key < 0) return 0;
        if (key != avoid) return key;
    }
    return 0;
}

long CpuTicks(pid_t pid) {
    std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(s.substr(p + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
    }
    return utime + stime;
}

// ---- Roles run in processes of their own, attached to one bus ----

int Wait(int h, char* buf, ICB_IncomingMsg_t* m, int wantType) {
    for (;;) {
        if (ICB_WaitMsg(h, m, buf, 2048) != 0) return -1;
        if (wantType == 0 || m->msgType == wantType) return 0;
    }
}

// Seize round trips from queue `from` to LoadBalTask: prints the median,
// the 99th percentile and the mean in microseconds.
int RoleRtt(const char* from, int n) {
    int own = ICB_LocalQ(from), lb = ICB_RemoteQ("LoadBalTask");
    if (own == 0 || lb == 0) return 2;
    char buf[2048];
    ICB_IncomingMsg_t in;
    Uni_Msg req;
    std::memset(static_cast<void*>(&req), 0, sizeof req);
    req.msgType = REGISTRY_REQ;
    req.payload.registry.resName = H323_RESOURSE;
    req.payload.registry.resId = 101;
    while (ICB_SendBuf(lb, own, REGISTRY_REQ, &req, kMsgSize) != 0)
        usleep(1000);
    if (Wait(own, buf, &in, REGISTRY_ACK) != 0) return 1;
    std::vector<int64_t> us;
    for (int i = 0; i < n + 100; ++i) {
        std::memset(static_cast<void*>(&req), 0, sizeof req);
        req.msgType = SEIZE_RESOURCE_REQ;
        req.srcId = i + 1;
        req.payload.seizeReq.resName = SIP_RESOURSE;
        req.payload.seizeReq.resId = 201;
        req.payload.seizeReq.wantedResName = H323_RESOURSE;
        int64_t t0 = NowNs();
        if (ICB_SendBuf(lb, own, SEIZE_RESOURCE_REQ, &req, kMsgSize) != 0) return 1;
        if (Wait(own, buf, &in, SEIZE_RESOURCE_ACK) != 0) return 1;
        if (i >= 100) us.push_back((NowNs() - t0) / 1000);  // the first 100 warm up
    }
    std::sort(us.begin(), us.end());
    double mean = 0;
    for (int64_t x : us)
        mean += static_cast<double>(x);
    std::printf("rtt %lld %lld %.1f\n", static_cast<long long>(us[us.size() / 2]),
                static_cast<long long>(us[us.size() * 99 / 100]),
                mean / static_cast<double>(us.size()));
    return 0;
}

// Takes Sink and waits for n messages; prints the time of the last one.
int RoleSink(int n, const char* readyFile) {
    int own = ICB_LocalQ("Sink");
    if (own == 0) return 2;
    close(open(readyFile, O_WRONLY | O_CREAT, 0600));
    char buf[2048];
    ICB_IncomingMsg_t in;
    for (int i = 0; i < n; ++i) {
        if (ICB_WaitMsg(own, &in, buf, sizeof buf) != 0 || in.length != kMsgSize) return 1;
    }
    std::printf("last %lld\n", static_cast<long long>(NowNs()));
    return 0;
}

// Sends n 1012-byte messages from Source to Sink as fast as the bus takes
// them; prints the time of the first send.
int RoleSource(int n) {
    int own = ICB_LocalQ("Source"), sink = ICB_RemoteQ("Sink");
    if (own == 0 || sink == 0) return 2;
    char buf[kMsgSize];
    std::memset(buf, 7, sizeof buf);
    std::printf("first %lld\n", static_cast<long long>(NowNs()));
    for (int i = 0; i < n; ++i) {
        std::memcpy(buf, &i, sizeof i);
        while (ICB_SendBuf(sink, own, 1, buf, kMsgSize) != 0) {
            if (errno != ENOMEM && errno != ICB_ENORECEIVER) return 1;
            usleep(50);
        }
    }
    return 0;
}

int RunRole(int argc, char** argv) {
    if (ICB_MainInit(&argc, argv) != 0) return 2;
    std::string role = argv[1];
    if (role == "rtt" && argc >= 4) return RoleRtt(argv[2], std::atoi(argv[3]));
    if (role == "sink" && argc >= 4) return RoleSink(std::atoi(argv[2]), argv[3]);
    if (role == "source" && argc >= 3) return RoleSource(std::atoi(argv[2]));
    return 2;
}

// ---- Plain JetStream, same client, same settings, same cluster ----

struct JsResult {
    double seconds = 0;
    bool ok = false;
};

JsResult PlainJetStream(const std::vector<std::string>& urls, int n, int window, int batch) {
    JsResult r;
    std::vector<const char*> u;
    for (const std::string& s : urls)
        u.push_back(s.c_str());
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetServers(o, u.data(), static_cast<int>(u.size()));
    natsConnection *pc = nullptr, *cc = nullptr;
    jsCtx *pjs = nullptr, *cjs = nullptr;
    if (natsConnection_Connect(&pc, o) != NATS_OK || natsConnection_Connect(&cc, o) != NATS_OK)
        return r;
    natsOptions_Destroy(o);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = window;
    natsConnection_JetStream(&pjs, pc, &jo);
    natsConnection_JetStream(&cjs, cc, nullptr);
    const char* subjects[] = {"benchjs.x"};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = "BENCHJS";
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Retention = js_WorkQueuePolicy;
    sc.Storage = js_FileStorage;
    sc.Replicas = 3;
    sc.Duplicates = 600LL * 1000000000;
    jsStreamInfo* si = nullptr;
    if (js_AddStream(&si, pjs, &sc, nullptr, nullptr) != NATS_OK) return r;
    jsStreamInfo_Destroy(si);
    jsConsumerConfig ccfg;
    jsConsumerConfig_Init(&ccfg);
    ccfg.Durable = "bench";
    ccfg.AckPolicy = js_AckExplicit;
    ccfg.MaxAckPending = batch * 4;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Config = ccfg;
    natsSubscription* sub = nullptr;
    if (js_PullSubscribe(&sub, cjs, "benchjs.x", "bench", nullptr, &so, nullptr) != NATS_OK)
        return r;
    std::atomic<int> got{0};
    std::thread consumer([&] {
        while (got < n && !g_stop) {
            natsMsgList list = {nullptr, 0};
            natsSubscription_Fetch(&list, sub, batch, 1000, nullptr);
            for (int i = 0; i < list.Count; ++i) {
                natsMsg_Ack(list.Msgs[i], nullptr);
                ++got;
            }
            natsMsgList_Destroy(&list);
        }
    });
    std::vector<char> data(kMsgSize, 7);
    int64_t t0 = NowNs();
    for (int i = 0; i < n && !g_stop; ++i) {
        natsMsg* m = nullptr;
        std::string id = "bench-" + std::to_string(i);
        natsMsg_Create(&m, "benchjs.x", nullptr, data.data(), kMsgSize);
        natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
        while (js_PublishMsgAsync(pjs, &m, nullptr) != NATS_OK && !g_stop) {
        }
        natsMsg_Destroy(m);
    }
    consumer.join();
    r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
    r.ok = got >= n;
    js_PublishAsyncComplete(pjs, nullptr);
    natsSubscription_Destroy(sub);
    js_DeleteStream(pjs, "BENCHJS", nullptr, nullptr);
    jsCtx_Destroy(pjs);
    jsCtx_Destroy(cjs);
    natsConnection_Destroy(pc);
    natsConnection_Destroy(cc);
    return r;
}

// ---- The run ----

std::string BusConfig(const std::string& host, int key, const std::string& urls) {
    std::ostringstream s;
    s << "[bus:shmem]\nshmem_file=" << g_work << "/" << host
      << ".shm\nnum_queues=8\nsem_key=" << key
      << "\n[queue:default]\nmax_msg_size=1040\nmsg_per_queue=256\n"
      << "[queue:LoadBalTask]\n[queue:ConnectionTask]\n[queue:Local]\n[queue:Sink]\n[queue:Source]\n"
      << "[bridge]\nnode = " << host << "\nnodes = a b\nnats_url = " << urls
      << "\nqueues = LoadBalTask@a Sink@a ConnectionTask@b Source@b\n";
    return s.str();
}

std::string Field(const std::string& out, const std::string& key) {
    size_t p = out.find(key + " ");
    return p == std::string::npos
               ? ""
               : out.substr(p + key.size() + 1, out.find('\n', p) - p - key.size() - 1);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && argv[1][0] != '-') return RunRole(argc, argv);
    int rttN = 2000, streamN = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rtt") == 0) rttN = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--stream") == 0) streamN = std::atoi(argv[i + 1]);
    }
    if (rttN <= 0 || streamN <= 0) {
        std::fprintf(stderr, "usage: orvane-bench-bridge [--rtt N] [--stream N]\n");
        return 2;
    }
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGTERM, [](int) { g_stop = 1; });
    g_work = orvane_kit::MakeTempDir("orvane-bench-bridge");
    if (g_work.empty()) Die("no temporary directory");
    const std::string bin = ProgramDir(), self = bin + "/orvane-bench-bridge";

    // The cluster: six ports held for the whole run, under a name of its own.
    static orvane_nats::HeldPorts held(6);
    const std::vector<int>& ports = held.ports();
    if (!held.ok()) Die("no free ports");
    const std::string clusterName = orvane_nats::UniqueClusterName("bench");
    std::vector<std::string> urls;
    std::string urlList;
    for (int i = 0; i < 3; ++i) {
        orvane_nats::NatsServerSpec spec = orvane_nats::ClusterMember(ports, i, clusterName);
        spec.name = "n" + std::to_string(i);
        spec.store = g_work + "/store" + std::to_string(i);
        spec.log = g_work + "/nats" + std::to_string(i) + ".log";
        Spawn(orvane_nats::NatsServerArgv(spec), spec.log + ".out");
        urls.push_back(orvane_nats::LoopbackUrl(spec.port));
        urlList += (i ? " " : "") + urls.back();
    }
    for (int i = 0; i < 3; ++i)
        if (!WaitNatsReady(g_work + "/nats" + std::to_string(i) + ".log", 20))
            Die("NATS did not start");
    if (!orvane_nats::JetStreamReady(urls, 3, 60000)) Die("JetStream did not become ready");

    // The buses and the bridges.
    int keyA = FreeKey(9, 0), keyB = FreeKey(9, keyA);
    if (keyA == 0 || keyB == 0) Die("no free semaphore keys");
    std::string cfg[2] = {g_work + "/a.ini", g_work + "/b.ini"};
    std::ofstream(cfg[0]) << BusConfig("a", keyA, urlList);
    std::ofstream(cfg[1]) << BusConfig("b", keyB, urlList);
    for (const std::string& c : cfg) {
        if (RunWait({bin + "/orvane-busadm", "create", "-busini", c}, g_work + "/create.log") != 0)
            Die("bus creation failed: " + ReadFile(g_work + "/create.log"));
        g_buses.push_back(c);
    }
    pid_t bridge[2];
    for (int h = 0; h < 2; ++h) {
        std::string log = g_work + "/bridge" + std::to_string(h) + ".log";
        bridge[h] = Spawn({bin + "/orvane-bridge", "-busini", cfg[h]}, log);
        if (!WaitText(log, "CBridge::Run \tready", 60))
            Die("bridge did not start: " + ReadFile(log));
    }
    Spawn({bin + "/orvane-loadbalancer", "-busini", cfg[0]}, g_work + "/lb.log");
    if (!WaitText(g_work + "/lb.log", "Task id", 20)) Die("load balancer did not start");

    // 1. Round trips.
    std::string n = std::to_string(rttN);
    if (RunWait({self, "rtt", "Local", n, "-busini", cfg[0]}, g_work + "/rtt-bare.log") != 0)
        Die("bare round trips failed: " + ReadFile(g_work + "/rtt-bare.log"));
    if (RunWait({self, "rtt", "ConnectionTask", n, "-busini", cfg[1]},
                g_work + "/rtt-bridge.log") != 0)
        Die("bridged round trips failed: " + ReadFile(g_work + "/rtt-bridge.log"));
    auto rtt = [](const std::string& log) {
        std::istringstream s(Field(ReadFile(log), "rtt"));
        double med = 0, p99 = 0, mean = 0;
        s >> med >> p99 >> mean;
        return std::vector<double>{med, p99, mean};
    };
    std::vector<double> bare = rtt(g_work + "/rtt-bare.log"),
                        bridged = rtt(g_work + "/rtt-bridge.log");

    // 2. Streaming through the bridges, with the bridges' CPU.
    std::string m = std::to_string(streamN), ready = g_work + "/sink.ready";
    pid_t sink = Spawn({self, "sink", m, ready, "-busini", cfg[0]}, g_work + "/sink.log");
    for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; ++i)
        usleep(50000);
    long cpu0[2] = {CpuTicks(bridge[0]), CpuTicks(bridge[1])};
    if (RunWait({self, "source", m, "-busini", cfg[1]}, g_work + "/source.log") != 0)
        Die("source failed: " + ReadFile(g_work + "/source.log"));
    int st = 0;
    waitpid(sink, &st, 0);
    g_pids.erase(std::remove(g_pids.begin(), g_pids.end(), sink), g_pids.end());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        Die("sink failed: " + ReadFile(g_work + "/sink.log"));
    long cpu1[2] = {CpuTicks(bridge[0]), CpuTicks(bridge[1])};
    double streamS = (std::atof(Field(ReadFile(g_work + "/sink.log"), "last").c_str()) -
                      std::atof(Field(ReadFile(g_work + "/source.log"), "first").c_str())) /
                     1e9;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double cpuA = static_cast<double>(cpu1[0] - cpu0[0]) / tick * 1e6 / streamN;
    double cpuB = static_cast<double>(cpu1[1] - cpu0[1]) / tick * 1e6 / streamN;

    // 3. JetStream alone.
    JsResult js = PlainJetStream(urls, streamN, 256, 64);
    if (!js.ok) Die("plain JetStream run failed");

    double bridgeRate = streamN / streamS, jsRate = streamN / js.seconds;
    std::printf(
        "orvane-bench-bridge: 3 NATS servers (R3 file streams), %d round trips, %d messages of %d bytes\n",
        rttN, streamN, kMsgSize);
    std::printf("%-44s %12s %12s %12s\n", "measure", "median us", "p99 us", "mean us");
    std::printf("%-44s %12.0f %12.0f %12.1f\n", "seize round trip, bare bus on a", bare[0], bare[1],
                bare[2]);
    std::printf("%-44s %12.0f %12.0f %12.1f\n", "seize round trip, b -> a through the bridges",
                bridged[0], bridged[1], bridged[2]);
    std::printf("%-44s %12s\n", "", "msg/s");
    std::printf("%-44s %12.0f\n", "stream b -> a through the bridges", bridgeRate);
    std::printf("%-44s %12.0f\n", "stream, plain JetStream publish/consume", jsRate);
    std::printf("%-44s %12s\n", "", "us/msg");
    std::printf("%-44s %12.1f\n", "CPU of the sending bridge (b)", cpuB);
    std::printf("%-44s %12.1f\n", "CPU of the receiving bridge (a)", cpuA);
    std::printf(
        "ratios: bridged/bare round trip (median) %.1fx; bridge/JetStream streaming %.2fx (goal >= 0.5x)\n",
        bridged[0] / (bare[0] > 0 ? bare[0] : 1), bridgeRate / jsRate);
    Cleanup();
    return bridgeRate / jsRate >= 0.5 ? 0 : 3;
}
