// orvane-bench-bridge: what the bridges cost, on loopback.
//
//   orvane-bench-bridge [--rtt N] [--stream N] [--failover-seconds S] [--rate N]
//                       [--kill leader|connected]
//
// Starts a NATS cluster of three servers with JetStream, two buses standing
// for hosts a and b, both bridges and orvane-loadbalancer on a, then measures
// in that one run, on that one cluster:
//   1. seize round trips (request to answer) from b to the load balancer on
//      a through both bridges, beside the same round trip on a's bus alone
//      and beside a plain JetStream round trip made the way the bridges make
//      it (publish to a stream, consume it, answer back the same way) with
//      the same client;
//   2. one-way streaming of 1012-byte messages from a task on b to a task on
//      a, beside a plain JetStream publish and consume of the same size with
//      the same client and stream settings, in rounds of each taken in turn;
//   3. the CPU time each bridge spends per streamed message;
//   4. the gap when one server of three dies under load: senders on b at a
//      steady rate while the leader of the stream from b to a (or, with --kill
//      connected, the server b's bridge publishes through) is killed; how
//      long sends were refused and how long nothing was delivered, beside
//      how long the cluster took to elect new leaders (its servers' logs).
// The goals (bridged round trip at most 1.5x plain JetStream, streaming at
// least 0.9x) are printed as met or NOT met. Everything it starts is ended
// by pid and removed, also on Ctrl-C.
#include <dirent.h>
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
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_pub.h"
#include "NatsFetch.h"
#include "kit.h"
#include "nats_run.h"
#include "orvane_cli.h"
#include "uni_msg.h"

namespace {

// Must stay within the max_msg_size=1040 that BusConfig writes, and Sink rejects any other length.
const int kMsgSize = 1012;
// The handlers do nothing but set this flag. The polling loops here read it and give up early, and
// Die turns it into the interrupt message and exit status 130.
volatile sig_atomic_t g_stop = 0;
// Children started and not yet reaped. Cleanup sends SIGKILL to each entry, so a pid has to leave
// the list once it is reaped: the system may give the number to an unrelated process.
std::vector<pid_t> g_pids;
// Empty until the temporary directory exists, which tells Cleanup whether there is a tree to
// remove.
std::string g_work;
// Configuration files of the buses that were created successfully, each of which Cleanup must
// delete through orvane-busadm.
std::vector<std::string> g_buses;

using orvane_kit::NowNs;
using orvane_kit::ProgramDir;
using orvane_kit::ReadFile;

// Starts argv in the background with standard output and error in log, and records the pid for
// Cleanup. The caller goes on at once; RunWait is the variant that waits for the end.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    // The argument array is built before the fork, so the child does not have to build it. Cleanup
    // also forks after PlainJetStream, when client library threads may have run, and a forked
    // child has only the calling thread.
    const std::vector<char*> args = orvane_kit::ExecArgs(argv);
    pid_t pid = fork();
    if (pid == 0) {
        // The setting survives the exec, so the started program is killed when this one dies
        // without reaching Cleanup, for example by SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (orvane_kit::PointFd(1, log) == 0) dup2(1, 2);
        orvane_kit::Exec(args);
    }
    if (pid > 0) g_pids.push_back(pid);
    return pid;
}

// Runs argv to its end and returns the status that WaitPid reports, with callers treating anything
// but 0 as failure. The output stays in log, from which they build the error text or read the
// figures.
int RunWait(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = Spawn(argv, log);
    const int code = orvane_kit::WaitPid(pid, -1);
    g_pids.erase(std::remove(g_pids.begin(), g_pids.end(), pid), g_pids.end());
    return code;
}

// The order matters: processes go first so that none still uses a bus, then the buses, whose
// deletion reads configurations and writes a log inside g_work, and g_work last. Each list is
// emptied afterwards, so a second call finds nothing to do.
void Cleanup() {
    for (pid_t p : g_pids)
        kill(p, SIGKILL);
    // The kill and the reaping are separate passes, so all processes are told to end before the
    // first wait, and none remains as a zombie.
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

// Callers compose why from log files in g_work before the call, so the text outlives the directory
// that Cleanup removes.
[[noreturn]] void Die(const std::string& why) {
    // An interrupt breaks off whatever step was running; that step's failure
    // is not news.
    std::fprintf(stderr, "orvane-bench-bridge: %s\n",
                 g_stop ? "interrupted; everything started is removed" : why.c_str());
    Cleanup();
    // 130 is 128 plus 2, the number of SIGINT, as shells report it; SIGTERM sets the same flag and
    // gives the same status.
    std::exit(g_stop ? 130 : 1);
}

// Polls a log until text appears in it, rereading the whole file each time. False means the time
// ran out or a signal came; Die tells the two apart by g_stop.
bool WaitText(const std::string& path, const std::string& text, int seconds) {
    // Twenty polls of 50 ms make one second, so 60 seconds are 1200 polls, plus the time the reads
    // take.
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
    // Finding a key reserves nothing: until bus a is created its range still looks free, so the
    // search for b can return the same key and has to be repeated.
    for (int i = 0; i < 1000; ++i) {
        const int key = orvane_kit::FreeSemKey(span);
        if (key < 0) return 0;
        if (key != avoid) return key;
    }
    return 0;
}

// User plus system CPU time of a process in clock ticks, summed over its threads by the kernel; 0
// when the stat file cannot be read. Only the difference of two readings is used.
long CpuTicks(pid_t pid) {
    std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name is in parentheses and may itself hold spaces or a parenthesis, so counting
    // starts after the last one. In "12 (a b) S 1" the text from p + 2 begins with S, which is
    // field 3, hence the loop's start at 3.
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
    // Messages of other types are dropped. A wantType of 0 would take whatever comes first. buf
    // must hold the 2048 bytes passed as its size.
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
    // The sends pass kMsgSize bytes starting at &req, so Uni_Msg must be at least that large.
    // Clearing it keeps stale bytes out of the fields that are not set.
    std::memset(static_cast<void*>(&req), 0, sizeof req);
    // The resource registered here is of the kind that every seize below asks for, so its
    // acknowledgement has to arrive before the first timed request.
    req.msgType = REGISTRY_REQ;
    req.payload.registry.resName = H323_RESOURSE;
    req.payload.registry.resId = 101;
    // Any failure to send the registration is retried each millisecond, whereas a failed send in
    // the timed loop ends the role: a retry there would count as latency.
    while (ICB_SendBuf(lb, own, REGISTRY_REQ, &req, kMsgSize) != 0)
        usleep(1000);
    if (Wait(own, buf, &in, REGISTRY_ACK) != 0) return 1;
    std::vector<int64_t> us;
    // One request is outstanding at a time, so each sample is a full round trip without queueing
    // behind earlier requests. With n = 2000 the loop runs 2100 times and keeps 2000 samples.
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
        // Each sample is cut to whole microseconds, so 1999 ns counts as 1, and the mean is taken
        // from these cut values.
        if (i >= 100) us.push_back((NowNs() - t0) / 1000);  // the first 100 warm up
    }
    std::sort(us.begin(), us.end());
    double mean = 0;
    for (int64_t x : us)
        mean += static_cast<double>(x);
    // Sorted samples are indexed directly: with 2000 of them the median is us[1000] and the 99th
    // percentile us[1980]. At least one sample is required, which main ensures by refusing counts
    // below 1. Its rtt lambda reads the three numbers back in this order.
    std::printf("rtt %lld %lld %.1f\n", static_cast<long long>(us[us.size() / 2]),
                static_cast<long long>(us[us.size() * 99 / 100]),
                mean / static_cast<double>(us.size()));
    return 0;
}

// Takes Sink and waits for n messages; prints the time of the last one.
int RoleSink(int n, const char* readyFile) {
    int own = ICB_LocalQ("Sink");
    if (own == 0) return 2;
    // The empty file tells main that the queue is taken, so it must not be created earlier; main
    // starts the source after seeing it.
    close(open(readyFile, O_WRONLY | O_CREAT, 0600));
    char buf[2048];
    ICB_IncomingMsg_t in;
    for (int i = 0; i < n; ++i) {
        if (ICB_WaitMsg(own, &in, buf, sizeof buf) != 0 || in.length != kMsgSize) return 1;
    }
    // Taken after the nth message, so it closes the interval that Source's "first" opens. main
    // subtracts the two, which requires both processes to read the same clock.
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
        // The index overwrites the first bytes of the constant filling, so successive messages
        // differ.
        std::memcpy(buf, &i, sizeof i);
        while (ICB_SendBuf(sink, own, 1, buf, kMsgSize) != 0) {
            // These two errors count as temporary and the same message is tried again after 50 us,
            // so none is skipped. Any other error ends the role with status 1.
            if (errno != ENOMEM && errno != ICB_ENORECEIVER) return 1;
            usleep(50);
        }
    }
    return 0;
}

// Sends rate messages a second from queue `from` to Sink for the given
// seconds, each on its time (one refused is tried again every millisecond
// and those behind it follow at once); prints how many were sent, how many
// sends were refused at least once and the longest refusal.
int RolePaced(const char* from, int rate, int seconds) {
    int own = ICB_LocalQ(from), sink = ICB_RemoteQ("Sink");
    if (own == 0 || sink == 0 || rate <= 0 || seconds <= 0) return 2;
    char buf[kMsgSize];
    std::memset(buf, 9, sizeof buf);
    const int n = rate * seconds;
    const int64_t t0 = NowNs(), step = 1000000000LL / rate;
    int64_t longest = 0;
    int refused = 0;
    // A bridge that stops taking for good ends the run a minute after its time.
    const int64_t giveUp = t0 + (seconds + 60) * 1000000000LL;
    int sent = 0;
    for (int i = 0; i < n && !g_stop; ++i) {
        const int64_t wait = t0 + i * step - NowNs();
        if (wait > 0) usleep(static_cast<useconds_t>(wait / 1000));
        std::memcpy(buf, &i, sizeof i);
        int64_t firstRefusal = 0;
        bool taken = false;
        while (!(taken = ICB_SendBuf(sink, own, 2, buf, kMsgSize) == 0)) {
            if (errno != ENOMEM && errno != ICB_ENORECEIVER) return 1;
            if (firstRefusal == 0) firstRefusal = NowNs();
            if (NowNs() > giveUp) break;
            usleep(1000);
        }
        if (firstRefusal != 0) {
            ++refused;
            longest = std::max(longest, NowNs() - firstRefusal);
        }
        if (!taken) break;
        ++sent;
    }
    std::printf("paced %d sent %d refused %d longest_ms %.0f\n", n, sent, refused,
                static_cast<double>(longest) / 1e6);
    return 0;
}

// Takes Sink and counts what the paced senders send, n in all, until it has
// them or the seconds pass: prints how many arrived (each sender's numbers
// once), how many came again and the longest time with no delivery.
int RoleGapSink(int n, int seconds, const char* readyFile) {
    int own = ICB_LocalQ("Sink");
    if (own == 0) return 2;
    close(open(readyFile, O_WRONLY | O_CREAT, 0600));
    char buf[2048];
    ICB_IncomingMsg_t in;
    std::map<int, std::set<int>> seen;
    int got = 0, again = 0;
    int64_t last = 0, gap = 0;
    const int64_t end = NowNs() + seconds * 1000000000LL;
    while (got < n && NowNs() < end && !g_stop) {
        if (icb_WaitMsgTimed(own, &in, buf, sizeof buf, 200) != 0) {
            if (errno == EAGAIN) continue;
            return 1;
        }
        const int64_t now = NowNs();
        if (last != 0) gap = std::max(gap, now - last);
        last = now;
        int seq = 0;
        std::memcpy(&seq, buf, sizeof seq);
        if (seen[in.srcHandle].insert(seq).second) {
            ++got;
        } else {
            ++again;
        }
    }
    std::printf("gapsink got %d again %d gap_ms %.0f\n", got, again,
                static_cast<double>(gap) / 1e6);
    return 0;
}

// The roles: this program started again by itself with "--role ROLE ...".
int RunRole(int argc, char** argv) {
    if (ICB_MainInit(&argc, argv) != 0) return 2;
    std::string role = argc >= 2 ? argv[1] : "";
    if (role == "rtt" && argc >= 4) return RoleRtt(argv[2], std::atoi(argv[3]));
    if (role == "sink" && argc >= 4) return RoleSink(std::atoi(argv[2]), argv[3]);
    if (role == "source" && argc >= 3) return RoleSource(std::atoi(argv[2]));
    if (role == "paced" && argc >= 5)
        return RolePaced(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (role == "gapsink" && argc >= 5)
        return RoleGapSink(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    return 2;
}

// ---- Plain JetStream, same client, same settings, same cluster ----

// The bridges' settings: a publish window of 256, fetches of 64, at most four
// fetches unacknowledged, a publish time-out of 2 s.
constexpr int kWindow = 256;
constexpr int kBatch = 64;
constexpr int kPublishTimeoutMs = 2000;

// A connection to the cluster with a JetStream context whose asynchronous
// publishing has the bridges' window; null members when none could be made.
struct JsClient {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    explicit JsClient(const std::vector<std::string>& urls) {
        std::vector<const char*> u;
        for (const std::string& s : urls)
            u.push_back(s.c_str());
        natsOptions* o = nullptr;
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.PublishAsync.MaxPending = kWindow;
        if (natsOptions_Create(&o) != NATS_OK ||
            natsOptions_SetServers(o, u.data(), static_cast<int>(u.size())) != NATS_OK ||
            natsConnection_Connect(&nc, o) != NATS_OK ||
            natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
            js = nullptr;
        }
        natsOptions_Destroy(o);
    }
    ~JsClient() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    }
    JsClient(const JsClient&) = delete;
    JsClient& operator=(const JsClient&) = delete;
};

// A stream as the bridge makes a host's (work queue, file storage, three
// copies, a ten-minute duplicate window) on one subject, and a pull
// subscription to it with the bridge's consumer settings.
natsSubscription* StreamAndConsumer(JsClient& c, const std::string& name,
                                    const std::string& subject) {
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Retention = js_WorkQueuePolicy;
    sc.Storage = js_FileStorage;
    sc.Replicas = 3;
    sc.Duplicates = 600LL * 1000000000;
    jsStreamInfo* si = nullptr;
    if (js_AddStream(&si, c.js, &sc, nullptr, nullptr) != NATS_OK) return nullptr;
    jsStreamInfo_Destroy(si);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.MaxAckPending = kBatch * 4;
    natsSubscription* sub = nullptr;
    if (js_PullSubscribe(&sub, c.js, subject.c_str(), "bench", nullptr, &so, nullptr) != NATS_OK)
        return nullptr;
    return sub;
}

// Publishes data asynchronously under a message id, as the bridge does.
// With lastId, the message also carries what a bridge adds to each: its
// sender, type and origin host, its number in the sender's run (seq), and
// the id of the message before it as the stream's expected last id (lastId
// empty for the first).
bool PublishAsync(JsClient& c, const std::string& subject, const std::string& id, const char* data,
                  int len, const std::string* lastId = nullptr, const char* seq = "") {
    natsMsg* m = nullptr;
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kPublishTimeoutMs;
    if (natsMsg_Create(&m, subject.c_str(), nullptr, data, len) != NATS_OK ||
        natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str()) != NATS_OK ||
        (lastId != nullptr &&
         (natsMsgHeader_Set(m, "Orvane-Src", "Source") != NATS_OK ||
          natsMsgHeader_Set(m, "Orvane-Type", "1") != NATS_OK ||
          natsMsgHeader_Set(m, "Orvane-Node", "b") != NATS_OK ||
          natsMsgHeader_Set(m, "Orvane-Seq", seq) != NATS_OK ||
          (!lastId->empty() &&
           natsMsgHeader_Set(m, "Nats-Expected-Last-Msg-Id", lastId->c_str()) != NATS_OK)))) {
        natsMsg_Destroy(m);
        return false;
    }
    while (js_PublishMsgAsync(c.js, &m, &po) != NATS_OK && !g_stop) {
    }
    natsMsg_Destroy(m);
    return !g_stop;
}

// Fetches up to kBatch messages of sub within a second, clear of the client
// library's fault (NatsFetch.h); a library that overran its array ends the
// benchmark, whose memory can no longer be trusted.
void FetchBatch(natsMsgList* list, natsSubscription* sub) {
    int asked = 0;
    FetchBounded(list, sub, kBatch, 1000, nullptr, &asked);
    if (list->Count > asked) {
        std::fprintf(stderr, "orvane-bench-bridge: the NATS client fetched %d of %d messages\n",
                     list->Count, asked);
        std::abort();
    }
}

// Median, 99th percentile and mean in microseconds; the samples are sorted.
std::vector<double> Stats(std::vector<int64_t>& us) {
    if (us.empty()) return {0, 0, 0};
    std::sort(us.begin(), us.end());
    double mean = 0;
    for (int64_t x : us)
        mean += static_cast<double>(x);
    return {static_cast<double>(us[us.size() / 2]), static_cast<double>(us[us.size() * 99 / 100]),
            mean / static_cast<double>(us.size())};
}

// Round trips made the way the bridges make one: the requester publishes to
// one stream, the responder fetches, acknowledges and answers by publishing
// to another, which the requester fetches and acknowledges. Each side has a
// connection of its own, as each bridge has. Empty when a step failed.
std::vector<double> PlainRoundTrips(const std::vector<std::string>& urls, int n) {
    JsClient req(urls), resp(urls);
    if (req.js == nullptr || resp.js == nullptr) return {};
    natsSubscription* toA = StreamAndConsumer(resp, "BENCHRTT_A", "benchrtt.a");
    natsSubscription* toB = StreamAndConsumer(req, "BENCHRTT_B", "benchrtt.b");
    std::vector<int64_t> us;
    std::atomic<bool> done{false};
    if (toA != nullptr && toB != nullptr) {
        std::thread responder([&] {
            long answered = 0;
            while (!done && !g_stop) {
                natsMsgList list = {nullptr, 0};
                FetchBatch(&list, toA);
                for (int i = 0; i < list.Count; ++i) {
                    PublishAsync(resp, "benchrtt.b", "ans-" + std::to_string(answered++),
                                 natsMsg_GetData(list.Msgs[i]),
                                 natsMsg_GetDataLength(list.Msgs[i]));
                    natsMsg_Ack(list.Msgs[i], nullptr);
                }
                natsMsgList_Destroy(&list);
            }
        });
        std::vector<char> data(kMsgSize, 5);
        for (int i = 0; i < n + 100 && !g_stop; ++i) {
            std::memcpy(data.data(), &i, sizeof i);
            const int64_t t0 = NowNs();
            if (!PublishAsync(req, "benchrtt.a", "req-" + std::to_string(i), data.data(), kMsgSize))
                break;
            bool answered = false;
            for (int tries = 0; !answered && tries < 30 && !g_stop; ++tries) {
                natsMsgList list = {nullptr, 0};
                FetchBatch(&list, toB);
                for (int k = 0; k < list.Count; ++k) {
                    int seq = -1;
                    std::memcpy(&seq, natsMsg_GetData(list.Msgs[k]), sizeof seq);
                    answered = answered || seq == i;
                    natsMsg_Ack(list.Msgs[k], nullptr);
                }
                natsMsgList_Destroy(&list);
            }
            if (!answered) break;
            if (i >= 100) us.push_back((NowNs() - t0) / 1000);  // the first 100 warm up
        }
        done = true;
        responder.join();
    }
    natsSubscription_Destroy(toA);
    natsSubscription_Destroy(toB);
    js_DeleteStream(req.js, "BENCHRTT_A", nullptr, nullptr);
    js_DeleteStream(req.js, "BENCHRTT_B", nullptr, nullptr);
    if (static_cast<int>(us.size()) < n) return {};
    return Stats(us);
}

// n 1012-byte messages published asynchronously by one connection and
// fetched and acknowledged by another; the seconds from the first publish to
// the last receipt, or 0 when a step failed. With bridgeHeaders each message
// carries what a bridge's does: ids of 32 hex digits, each naming the one
// before it, the sender, type and origin headers, and its number in the run.
double PlainStream(const std::vector<std::string>& urls, int n, bool bridgeHeaders) {
    JsClient pub(urls), con(urls);
    if (pub.js == nullptr || con.js == nullptr) return 0;
    natsSubscription* sub = StreamAndConsumer(con, "BENCHJS", "benchjs.x");
    if (sub == nullptr) return 0;
    std::atomic<int> got{0};
    std::thread consumer([&] {
        // A message the stream refused never comes: the run fails after a
        // while without any.
        int64_t lastNs = NowNs();
        while (got < n && !g_stop && NowNs() - lastNs < 30000000000LL) {
            natsMsgList list = {nullptr, 0};
            FetchBatch(&list, sub);
            if (list.Count > 0) lastNs = NowNs();
            for (int i = 0; i < list.Count; ++i) {
                natsMsg_Ack(list.Msgs[i], nullptr);
                ++got;
            }
            natsMsgList_Destroy(&list);
        }
    });
    std::vector<char> data(kMsgSize, 7);
    const int64_t t0 = NowNs();
    std::string last;
    for (int i = 0; i < n && !g_stop; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%016x%016x", 0x5eed0000u + static_cast<unsigned>(getpid()),
                      static_cast<unsigned>(i));
        if (!bridgeHeaders) {
            PublishAsync(pub, "benchjs.x", "bench-" + std::to_string(i), data.data(), kMsgSize);
            continue;
        }
        char seq[40];
        std::snprintf(seq, sizeof seq, "%016x.%d", 0x5eed0000u + static_cast<unsigned>(getpid()),
                      i + 1);
        PublishAsync(pub, "benchjs.x", id, data.data(), kMsgSize, &last, seq);
        last = id;
    }
    consumer.join();
    const double seconds = static_cast<double>(NowNs() - t0) / 1e9;
    natsSubscription_Destroy(sub);
    js_DeleteStream(pub.js, "BENCHJS", nullptr, nullptr);
    return got >= n ? seconds : 0;
}

// ---- The run ----

std::string BusConfig(const std::string& host, int key, const std::string& urls) {
    std::ostringstream s;
    s << "[bus:shmem]\nshmem_file=" << g_work << "/" << host
      << ".shm\nnum_queues=12\nsem_key=" << key
      << "\n[queue:default]\nmax_msg_size=1040\nmsg_per_queue=256\n"
      << "[queue:LoadBalTask]\n[queue:ConnectionTask]\n[queue:Local]\n[queue:Sink]\n"
      << "[queue:Source]\n[queue:Gap1]\n[queue:Gap2]\n[queue:Gap3]\n"
      << "[bridge]\nnode = " << host << "\nnodes = a b\nnats_url = " << urls
      << "\nqueues = LoadBalTask@a Sink@a ConnectionTask@b Source@b Gap1@b Gap2@b Gap3@b\n";
    return s.str();
}

// Returns the rest of the line after "key ", or an empty string when the key is absent. From "last
// 123\n" the key "last" gives "123". Callers convert the result to numbers, so an absent key turns
// into 0.
std::string Field(const std::string& out, const std::string& key) {
    size_t p = out.find(key + " ");
    return p == std::string::npos
               ? ""
               : out.substr(p + key.size() + 1, out.find('\n', p) - p - key.size() - 1);
}

// The number after the word `key` in a role's output, or -1.
double Number(const std::string& out, const std::string& key) {
    for (size_t p = out.find(key + " "); p != std::string::npos; p = out.find(key + " ", p + 1)) {
        if (p == 0 || out[p - 1] == ' ' || out[p - 1] == '\n')
            return std::atof(out.c_str() + p + key.size() + 1);
    }
    return -1;
}

// The remote port of an established TCP connection of process pid that is
// one of ports, or 0: the NATS server a bridge is connected to.
int ConnectedPort(pid_t pid, const std::vector<int>& ports) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::string(target + 8, std::strlen(target + 8) - 1));
        }
        closedir(d);
    }
    std::istringstream tcp(ReadFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state != "01" || inodes.count(inode) == 0) continue;
        const int port =
            static_cast<int>(std::strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) return port;
    }
    return 0;
}

struct Cluster {
    std::vector<orvane_nats::NatsServerSpec> specs;
    std::vector<pid_t> pids;
    std::vector<std::string> urls;
    std::vector<int> clientPorts;
    int starts = 0;

    bool Launch(int i) {
        orvane_nats::NatsServerSpec& spec = specs[i];
        // A log per start: the readiness line of the last one says nothing.
        spec.log = g_work + "/nats" + std::to_string(i) + "-" + std::to_string(++starts) + ".log";
        pids[i] = Spawn(orvane_nats::NatsServerArgv(spec), spec.log + ".out");
        return pids[i] > 0;
    }
    bool Ready(int i) { return WaitNatsReady(specs[i].log, 20); }
    void Kill(int i) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
        g_pids.erase(std::remove(g_pids.begin(), g_pids.end(), pids[i]), g_pids.end());
        pids[i] = -1;
    }
    int IndexOfPort(int port) const {
        for (size_t i = 0; i < clientPorts.size(); ++i)
            if (clientPorts[i] == port) return static_cast<int>(i);
        return -1;
    }
};

struct Failover {
    std::string what;
    int sent = 0, taken = 0, refused = 0, got = 0, again = 0;
    double refusedMs = 0, gapMs = 0;
    // From the kill to the surviving servers' log line of a new leader of
    // the stream from b to a, and of Sink's consumer on it; -1 when no new
    // one was elected (the leader lived).
    double streamElectionMs = -1, consumerElectionMs = -1;
};

// Microseconds since the epoch, as nats-server's log lines tell the time.
int64_t WallUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The time of the first line of nats-server's log text that holds `what`
// and comes at or after sinceUs, in microseconds since the epoch; -1 when
// there is none. The server writes local time: "[pid] 2006/01/02
// 15:04:05.000000 [INF] ...".
int64_t LogLineTime(const std::string& log, const std::string& what, int64_t sinceUs) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t b = line.find("] ");
        if (line.find(what) == std::string::npos || b == std::string::npos) continue;
        tm t = {};
        int usec = 0;
        if (std::sscanf(line.c_str() + b + 2, "%d/%d/%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon,
                        &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &usec) != 7)
            continue;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        const int64_t us = static_cast<int64_t>(mktime(&t)) * 1000000 + usec;
        if (us >= sinceUs) return us;
    }
    return -1;
}

// Three senders on b at `rate` messages a second each to Sink on a for
// `seconds`; a third of the way in, server `victim` is killed with SIGKILL
// and stays down.
Failover RunFailover(Cluster& cl, const std::string& what, int victim, int rate, int seconds,
                     const std::string cfg[2]) {
    Failover f;
    f.what = what;
    const std::string self = ProgramDir() + "/orvane-bench-bridge";
    const int senders = 3, n = senders * rate * seconds;
    const std::string ready = g_work + "/gapsink.ready", sinkLog = g_work + "/gapsink.log";
    pid_t sink = Spawn({self, "--role", "gapsink", std::to_string(n), std::to_string(seconds + 90),
                        ready, "-busini", cfg[0]},
                       sinkLog);
    for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; ++i)
        usleep(50000);
    std::vector<pid_t> paced;
    for (int s = 1; s <= senders; ++s)
        paced.push_back(Spawn({self, "--role", "paced", "Gap" + std::to_string(s),
                               std::to_string(rate), std::to_string(seconds), "-busini", cfg[1]},
                              g_work + "/paced" + std::to_string(s) + ".log"));
    usleep(static_cast<useconds_t>(seconds) * 1000000 / 3);
    const int64_t killedUs = WallUs();
    cl.Kill(victim);
    for (pid_t p : paced) {
        orvane_kit::WaitPid(p, -1);
        g_pids.erase(std::remove(g_pids.begin(), g_pids.end(), p), g_pids.end());
    }
    orvane_kit::WaitPid(sink, -1);
    g_pids.erase(std::remove(g_pids.begin(), g_pids.end(), sink), g_pids.end());
    if (g_stop) Die("interrupted");
    for (int s = 1; s <= senders; ++s) {
        const std::string out = ReadFile(g_work + "/paced" + std::to_string(s) + ".log");
        f.sent += static_cast<int>(Number(out, "paced"));
        f.taken += static_cast<int>(Number(out, "sent"));
        f.refused += static_cast<int>(Number(out, "refused"));
        f.refusedMs = std::max(f.refusedMs, Number(out, "longest_ms"));
    }
    const std::string out = ReadFile(sinkLog);
    f.got = static_cast<int>(Number(out, "got"));
    f.again = static_cast<int>(Number(out, "again"));
    f.gapMs = Number(out, "gap_ms");
    // What the cluster itself took: the first new leader any survivor tells.
    const std::pair<const char*, double*> elections[] = {
        {"new stream leader for '$G > ORVANE_a_b'", &f.streamElectionMs},
        {"new consumer leader for '$G > ORVANE_a_b > Sink'", &f.consumerElectionMs}};
    for (const auto& e : elections) {
        for (int i = 0; i < 3; ++i) {
            if (i == victim) continue;
            const int64_t at = LogLineTime(ReadFile(cl.specs[i].log), e.first, killedUs);
            if (at >= 0 && (*e.second < 0 || (at - killedUs) / 1000.0 < *e.second))
                *e.second = static_cast<double>(at - killedUs) / 1000.0;
        }
    }
    return f;
}

struct Options {
    int rtt = 2000;
    int stream = 20000;
    int failoverSeconds = 12;
    int rate = 150;
    std::string kill = "leader";
};

// Returns -1 to go on, or the exit status: 0 after --help or --version, 2 for
// a usage error.
int Parse(int argc, char** argv, Options* o) {
    CLI::App app;
    orvane::cli::Setup(app, "orvane-bench-bridge",
                       "What orvane-bridge costs on loopback: round trips, streaming, CPU and the "
                       "gap at a NATS server's death, beside plain JetStream on the same cluster.",
                       "orvane-bench-bridge [OPTIONS]");
    app.add_option("--rtt", o->rtt, "Round trips of each kind (default 2000)")
        ->type_name("N")
        ->check(CLI::Range(10, 1000000));
    app.add_option("--stream", o->stream,
                   "Messages of each round of each way of streaming (default 20000)")
        ->type_name("N")
        ->check(CLI::Range(100, 10000000));
    app.add_option("--failover-seconds", o->failoverSeconds,
                   "Length of the run in which a server dies, 0 for none (default 12)")
        ->type_name("S")
        ->check(CLI::Range(0, 600));
    app.add_option("--rate", o->rate,
                   "Messages a second of each of the three senders of those runs (default 150)")
        ->type_name("N")
        ->check(CLI::Range(1, 10000));
    app.add_option(
           "--kill", o->kill,
           "The server that dies: leader (of the stream from b to a, default) or connected (the one "
           "b's bridge publishes through)")
        ->type_name("WHICH")
        ->check(CLI::IsMember({"leader", "connected"}));
    return orvane::cli::Parse(app, argc, argv);
}

// Rounds of each kind of streaming, taken in turn.
constexpr int kStreamRounds = 3;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

const char* Verdict(bool met) {
    return met ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The benchmark's own processes: the program started again with a role.
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
        argv[1] = argv[0];
        return RunRole(argc - 1, argv + 1);
    }
    Options o;
    const int parsed = Parse(argc, argv, &o);
    if (parsed >= 0) return parsed;
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGTERM, [](int) { g_stop = 1; });
    g_work = orvane_kit::MakeTempDir("orvane-bench-bridge");
    if (g_work.empty()) Die("no temporary directory");
    const std::string bin = ProgramDir(), self = bin + "/orvane-bench-bridge";

    // The cluster: six ports held for the whole run (also while a server is
    // down), under a name of its own.
    static orvane_nats::HeldPorts held(6);
    if (!held.ok()) Die("no free ports");
    const std::string clusterName = orvane_nats::UniqueClusterName("bench");
    Cluster cl;
    std::string urlList;
    for (int i = 0; i < 3; ++i) {
        orvane_nats::NatsServerSpec spec = orvane_nats::ClusterMember(held.ports(), i, clusterName);
        spec.name = "n" + std::to_string(i);
        spec.store = g_work + "/store" + std::to_string(i);
        cl.specs.push_back(spec);
        cl.pids.push_back(-1);
        cl.clientPorts.push_back(spec.port);
        cl.urls.push_back(orvane_nats::LoopbackUrl(spec.port));
        urlList += (i ? " " : "") + cl.urls.back();
    }
    for (int i = 0; i < 3; ++i)
        if (!cl.Launch(i)) Die("cannot start nats-server");
    for (int i = 0; i < 3; ++i)
        if (!cl.Ready(i)) Die("NATS did not start");
    if (!orvane_nats::JetStreamReady(cl.urls, 3, 60000)) Die("JetStream did not become ready");

    // The buses and the bridges.
    int keyA = FreeKey(13, 0), keyB = FreeKey(13, keyA);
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
    std::string n = std::to_string(o.rtt);
    if (RunWait({self, "--role", "rtt", "Local", n, "-busini", cfg[0]}, g_work + "/rtt-bare.log") !=
        0)
        Die("bare round trips failed: " + ReadFile(g_work + "/rtt-bare.log"));
    if (RunWait({self, "--role", "rtt", "ConnectionTask", n, "-busini", cfg[1]},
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
    std::vector<double> plainRtt = PlainRoundTrips(cl.urls, o.rtt);
    if (plainRtt.empty()) Die("plain JetStream round trips failed");

    // 2. Streaming through the bridges, with the bridges' CPU, beside plain
    // JetStream: rounds of each in turn, so that a change in the machine's
    // load during the run falls on both; the medians are compared.
    std::string m = std::to_string(o.stream), ready = g_work + "/sink.ready";
    std::vector<double> bridgeRates, jsRates, hdrRates;
    long cpuTicks[2] = {0, 0};
    for (int round = 0; round < kStreamRounds; ++round) {
        unlink(ready.c_str());
        pid_t sink =
            Spawn({self, "--role", "sink", m, ready, "-busini", cfg[0]}, g_work + "/sink.log");
        for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; ++i)
            usleep(50000);
        const long cpu0[2] = {CpuTicks(bridge[0]), CpuTicks(bridge[1])};
        if (RunWait({self, "--role", "source", m, "-busini", cfg[1]}, g_work + "/source.log") != 0)
            Die("source failed: " + ReadFile(g_work + "/source.log"));
        int st = 0;
        waitpid(sink, &st, 0);
        g_pids.erase(std::remove(g_pids.begin(), g_pids.end(), sink), g_pids.end());
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            Die("sink failed: " + ReadFile(g_work + "/sink.log"));
        for (int h = 0; h < 2; ++h)
            cpuTicks[h] += CpuTicks(bridge[h]) - cpu0[h];
        const double streamS =
            (std::atof(Field(ReadFile(g_work + "/sink.log"), "last").c_str()) -
             std::atof(Field(ReadFile(g_work + "/source.log"), "first").c_str())) /
            1e9;
        bridgeRates.push_back(o.stream / streamS);
        const double jsS = PlainStream(cl.urls, o.stream, false);
        const double hdrS = PlainStream(cl.urls, o.stream, true);
        if (jsS <= 0 || hdrS <= 0) Die("plain JetStream run failed");
        jsRates.push_back(o.stream / jsS);
        hdrRates.push_back(o.stream / hdrS);
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double streamed = static_cast<double>(o.stream) * kStreamRounds;
    const double cpuA = static_cast<double>(cpuTicks[0]) / tick * 1e6 / streamed;
    const double cpuB = static_cast<double>(cpuTicks[1]) / tick * 1e6 / streamed;

    // 3. One server of three dies under load and stays down. One death a
    // run: a server killed and started again may take minutes to be whole
    // (JetStream finds its store cut short and resets it), and a second
    // death meanwhile would cost the stream its quorum.
    std::vector<Failover> failovers;
    if (o.failoverSeconds > 0) {
        const std::string leader = orvane_nats::StreamLeaderName(cl.urls, "ORVANE_a_b");
        const int led = leader.size() > 1 ? std::atoi(leader.c_str() + 1) : -1;
        const int connected = cl.IndexOfPort(ConnectedPort(bridge[1], cl.clientPorts));
        const int victim = o.kill == "leader" ? led : connected;
        if (victim < 0 || victim > 2) Die("cannot tell which server to kill");
        std::string what = "n" + std::to_string(victim);
        if (victim == led) what += ", leader of the stream from b to a";
        if (victim == connected) what += ", the server of b's bridge";
        failovers.push_back(RunFailover(cl, what, victim, o.rate, o.failoverSeconds, cfg));
    }

    const double bridgeRate = Median(bridgeRates), jsRate = Median(jsRates);
    const double rttRatio = bridged[0] / (plainRtt[0] > 0 ? plainRtt[0] : 1);
    const double streamRatio = bridgeRate / jsRate;
    std::printf(
        "orvane-bench-bridge: 3 NATS servers (R3 file streams), %d round trips, %d messages of "
        "%d bytes\n",
        o.rtt, o.stream, kMsgSize);
    std::printf("%-52s %12s %12s %12s\n", "measure", "median us", "p99 us", "mean us");
    std::printf("%-52s %12.0f %12.0f %12.1f\n", "seize round trip, bare bus on a", bare[0], bare[1],
                bare[2]);
    std::printf("%-52s %12.0f %12.0f %12.1f\n", "seize round trip, b -> a through the bridges",
                bridged[0], bridged[1], bridged[2]);
    std::printf("%-52s %12.0f %12.0f %12.1f\n",
                "round trip, plain JetStream (publish, consume, back)", plainRtt[0], plainRtt[1],
                plainRtt[2]);
    std::printf("%-52s %12s %12s\n", "", "median msg/s", "rounds");
    auto rounds = [](const std::vector<double>& rates) {
        std::string text;
        for (double r : rates)
            text += (text.empty() ? "" : " ") + std::to_string(static_cast<long>(r + 0.5));
        return text;
    };
    std::printf("%-52s %12.0f %s\n", "stream b -> a through the bridges", bridgeRate,
                rounds(bridgeRates).c_str());
    std::printf("%-52s %12.0f %s\n", "stream, plain JetStream publish/consume", jsRate,
                rounds(jsRates).c_str());
    std::printf("%-52s %12.0f %s\n", "  the same with a bridge's headers and id chain",
                Median(hdrRates), rounds(hdrRates).c_str());
    std::printf("%-52s %12s\n", "", "us/msg");
    std::printf("%-52s %12.1f\n", "CPU of the sending bridge (b)", cpuB);
    std::printf("%-52s %12.1f\n", "CPU of the receiving bridge (a)", cpuA);
    for (const Failover& f : failovers) {
        std::printf("killed: %s, 3 senders at %d msg/s for %d s\n", f.what.c_str(), o.rate,
                    o.failoverSeconds);
        std::printf(
            "  sends refused %d of %d, longest refusal %.0f ms; longest gap in deliveries "
            "%.0f ms; taken %d, delivered %d, lost %d, again %d\n",
            f.refused, f.sent, f.refusedMs, f.gapMs, f.taken, f.got, f.taken - f.got, f.again);
        auto said = [](double ms) {
            return ms < 0 ? std::string("none (its leader lived)")
                          : std::to_string(static_cast<long>(ms + 0.5)) + " ms";
        };
        std::printf(
            "  the cluster's elections after the kill (nats-server's log): leader of the stream "
            "from b to a %s, of Sink's consumer %s\n",
            said(f.streamElectionMs).c_str(), said(f.consumerElectionMs).c_str());
    }
    std::printf("goal: bridged round trip <= 1.5x plain JetStream (median): %.2fx %s\n", rttRatio,
                Verdict(rttRatio <= 1.5));
    std::printf("goal: bridged streaming >= 0.9x plain JetStream: %.2fx %s\n", streamRatio,
                Verdict(streamRatio >= 0.9));
    Cleanup();
    return rttRatio <= 1.5 && streamRatio >= 0.9 ? 0 : 3;
}
