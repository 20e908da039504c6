// orvane-bridge's connection on real processes: what it tells the service
// manager and the journal through an outage, a hung server left for a
// healthy one, and the start-up refusals of a configuration it cannot serve.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_hosts.h"
#include "notify_socket.h"

namespace orvane_test {
namespace {

// The state of a stream and of one of its consumers, as the cluster at url
// tells it, for a failure's message.
std::string StreamState(const std::string& url, const char* stream, const char* consumer) {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    std::string s = "stream " + std::string(stream) + ": ";
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK ||
        natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
        natsConnection_Destroy(nc);
        return s + "no connection";
    }
    jsStreamInfo* si = nullptr;
    jsConsumerInfo* ci = nullptr;
    if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) == NATS_OK) {
        s += "messages " + std::to_string(si->State.Msgs) + ", last " +
             std::to_string(si->State.LastSeq) + ", leader " +
             (si->Cluster != nullptr && si->Cluster->Leader != nullptr ? si->Cluster->Leader : "-");
    } else {
        s += nats_GetLastError(nullptr);
    }
    s += "; consumer " + std::string(consumer) + ": ";
    if (js_GetConsumerInfo(&ci, js, stream, consumer, nullptr, nullptr) == NATS_OK) {
        s += "delivered " + std::to_string(ci->Delivered.Stream) + ", ack floor " +
             std::to_string(ci->AckFloor.Stream) + ", pending " + std::to_string(ci->NumPending) +
             ", waiting " + std::to_string(ci->NumWaiting);
    } else {
        s += nats_GetLastError(nullptr);
    }
    jsStreamInfo_Destroy(si);
    jsConsumerInfo_Destroy(ci);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return s;
}

// "dev:ino" of the file at path, as JOURNAL_STREAM names a stream.
std::string StreamId(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "0:0";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class BridgeConnectionTest : public BridgeHosts {
  protected:
    // Starts h's bridge as systemd does: its notifications to socket, a
    // watchdog of 200 ms, and standard error the journal's stream.
    void StartManaged(BridgeHost& h, const std::string& socket) {
        ++h.starts;
        const std::string base = h.env.dir().path() + "/bridge" + std::to_string(h.starts);
        WriteFile(base + ".err", "");
        const int err = open((base + ".err").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const int out =
            open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(err, 0);
        ASSERT_GE(out, 0);
        h.bridge.reset(new ChildProcess);
        h.bridge->SetEnv({"NOTIFY_SOCKET=" + socket, "WATCHDOG_USEC=200000",
                          "JOURNAL_STREAM=" + StreamId(base + ".err")});
        const bool started =
            h.bridge->StartFds({BinPath("orvane-bridge"), "-busini", h.env.cfgFile()}, out, err);
        close(err);
        close(out);
        ASSERT_TRUE(started);
    }

    // Datagrams from sock until one begins with prefix: that one, or "" when
    // none did within timeoutMs. Every datagram read is kept in seen_.
    std::string Await(NotifySocket& sock, const std::string& prefix, int timeoutMs) {
        std::string got;
        WaitFor(
            [&] {
                got = sock.Next();
                if (!got.empty()) seen_.push_back(got);
                return got.compare(0, prefix.size(), prefix) == 0;
            },
            timeoutMs, 0);
        return got.compare(0, prefix.size(), prefix) == 0 ? got : std::string();
    }
    // Whether a datagram equal to text was read since the one numbered from.
    bool Seen(const std::string& text, size_t from) const {
        for (size_t i = from; i < seen_.size(); ++i)
            if (seen_[i] == text) return true;
        return false;
    }

    std::vector<std::string> seen_;
};

// The only server killed and started again: each side's loss and return is
// logged once, at warning and notice, naming the server; STATUS= and the
// status file follow; messages that wait without progress for stall_ms stop
// the watchdog (an err line) until they go through.
TEST_F(BridgeConnectionTest, AnOutageIsLoggedShownAndStopsTheWatchdogWhenWorkStalls) {
    const std::string statusFile = b_.env.dir().path() + "/bridge.status";
    b_.extra = "stall_ms=3000\nmax_age_ms=1000\nstatus_file=" + statusFile + "\n";
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(1));
    const std::string url = nats_->Url(0);
    NotifySocket sock(dir_->file("notify"));
    ASSERT_TRUE(sock.ok());
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartManaged(b_, dir_->file("notify")));
    EXPECT_EQ(Await(sock, "READY=1", kPatienceMs), "READY=1") << b_.Log();
    EXPECT_EQ(Await(sock, "STATUS=", kShortPatienceMs),
              "STATUS=connected to " + url + ", 0 messages waiting");
    EXPECT_TRUE(Contains(b_.Log(), "<5>CBridge::Connect \tconnected\t" + url + "\n")) << b_.Log();
    EXPECT_TRUE(Contains(b_.Log(), "<6>CBridge::Run \tready")) << b_.Log();
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(statusFile), "state connected\n"); },
                        kShortPatienceMs));
    const std::vector<std::string> askStatus = {BinPath("orvane-bridge"), "--status", "-busini",
                                                b_.env.cfgFile()};
    RunResult st = RunProgram(askStatus);
    EXPECT_EQ(st.status, 0) << st.out << st.err;
    EXPECT_TRUE(Contains(st.out, "state connected\nserver " + url + "\n")) << st.out;

    nats_->Kill(0, SIGKILL);
    std::string down = Await(sock, "STATUS=disconnected", kShortPatienceMs);
    EXPECT_TRUE(Contains(down, "STATUS=disconnected from " + url + " since ")) << down;
    EXPECT_TRUE(WaitForText(b_.env.dir().path() + "/bridge1.err",
                            "<4>CBridge::Connection \tdisconnected from " + url + "\n",
                            kShortPatienceMs))
        << b_.Log();
    // Messages taken from the bus while no server answers wait, and stall.
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 5);
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0")) << b_.Log();
    std::string stalled = Await(sock, "STATUS=stalled", kShortPatienceMs);
    EXPECT_TRUE(Contains(stalled, "watchdog not fed; disconnected from " + url)) << stalled;
    EXPECT_TRUE(Contains(stalled, ", 5 messages waiting")) << stalled;
    EXPECT_TRUE(Contains(b_.Log(),
                         "<3>CBridge::Run \tno progress for 3000 ms with 5 messages "
                         "waiting: the watchdog is no longer fed\n"))
        << b_.Log();
    EXPECT_TRUE(Contains(ReadFile(statusFile), "state stalled\n")) << ReadFile(statusFile);
    st = RunProgram(askStatus);
    EXPECT_EQ(st.status, 1) << st.out << st.err;
    EXPECT_TRUE(Contains(st.out, "state stalled\n")) << st.out;
    // Five watchdog periods and more: not one feeding while stalled.
    int fed = 0;
    WaitFor(
        [&] {
            fed += sock.Next() == "WATCHDOG=1" ? 1 : 0;
            return false;
        },
        1500, 0);
    EXPECT_EQ(fed, 0);

    const size_t back = seen_.size();
    ASSERT_TRUE(nats_->Restart(0));
    ASSERT_TRUE(nats_->WaitReady(kShortPatienceMs)) << nats_->why();
    EXPECT_EQ(Await(sock, "WATCHDOG=1", kShortPatienceMs), "WATCHDOG=1") << b_.Log();
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    EXPECT_EQ(OfSender(WaitLines(lb, 5), "ConnectionTask"), Expected("ConnectionTask", 0, 5));
    const std::string up = "STATUS=connected to " + url + ", 0 messages waiting";
    EXPECT_TRUE(Seen(up, back) || Await(sock, up, kShortPatienceMs) == up);
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(statusFile), "state connected\n"); },
                        kShortPatienceMs))
        << ReadFile(statusFile);
    // The lines go out within a tenth of a second of their events.
    for (BridgeHost* h : {&a_, &b_}) {
        EXPECT_TRUE(
            WaitFor([&] { return Contains(h->Log(), "reconnected to "); }, kShortPatienceMs))
            << h->Log();
    }
    EXPECT_TRUE(WaitFor([&] { return Contains(b_.Log(), "progress again"); }, kShortPatienceMs));
    const std::string logB = b_.Log();
    EXPECT_EQ(CountOf(logB, "disconnected from "), 1) << logB;
    EXPECT_EQ(CountOf(logB, "<5>CBridge::Connection \treconnected to " + url + " after "), 1)
        << logB;
    EXPECT_EQ(CountOf(logB, "reconnected to "), 1) << logB;
    EXPECT_TRUE(Contains(logB, "<5>CBridge::Run \tprogress again: the watchdog is fed\n")) << logB;
    // The receiving side says it too, once each (its standard error is no
    // journal: no prefixes).
    EXPECT_EQ(CountOf(a_.Log(), "CBridge::Connection \tdisconnected from " + url + "\n"), 1)
        << a_.Log();
    EXPECT_EQ(CountOf(a_.Log(), "CBridge::Connection \treconnected to " + url + " after "), 1)
        << a_.Log();
    EXPECT_FALSE(Contains(a_.Log(), "<")) << a_.Log();
    // A file that no running bridge keeps says nothing true.
    b_.bridge->Kill(SIGKILL);
    b_.bridge->Wait(kShortPatienceMs);
    st = RunProgram(askStatus);
    EXPECT_EQ(st.status, 1) << st.out << st.err;
    EXPECT_TRUE(Contains(st.err, "orvane-bridge: no bridge runs with pid ")) << st.err;
}

// The server the sending bridge uses stopped (SIGSTOP: its sockets stay
// open, nothing answers) while the two others keep their quorum: unanswered
// pings make both bridges leave it, and traffic flows while it stays stopped.
TEST_F(BridgeConnectionTest, AHungServerIsLeftForAHealthyOne) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    int victim = -1;
    for (int i = 0; i < nats_->size(); ++i)
        if (Contains(b_.Log(), "connected\t" + nats_->Url(i) + "\n")) victim = i;
    ASSERT_GE(victim, 0) << b_.Log();
    ChildProcess* first = StartSend(b_, "ConnectionTask", "LoadBalTask", 10);
    EXPECT_TRUE(Contains(SenderResult(first), "exit 0"));
    ASSERT_TRUE(WaitLineCount(lb, 10, kPatienceMs)) << a_.Log() << b_.Log();

    nats_->Signal(victim, SIGSTOP);
    ChildProcess* second = StartSend(b_, "ConnectionTask", "LoadBalTask", 40, {"--first", "10"});
    EXPECT_TRUE(Contains(SenderResult(second), "exit 0"));
    // Before the bridges leave it nothing reaches a; the patience is the
    // bound, while the server stays stopped for all of it.
    std::vector<std::string> lines = WaitLines(lb, 50, kShortPatienceMs);
    WaitFor([&] { return Contains(b_.Log(), "reconnected to "); }, kShortPatienceMs);
    const std::string logB = b_.Log();
    nats_->Signal(victim, SIGCONT);
    EXPECT_EQ(OfSender(lines, "ConnectionTask"), Expected("ConnectionTask", 0, 50))
        << a_.Log() << "\n----\n"
        << logB;
    EXPECT_EQ(CountOf(logB, "CBridge::Connection \tdisconnected from " + nats_->Url(victim) + "\n"),
              1)
        << logB;
    EXPECT_EQ(CountOf(logB, "CBridge::Connection \treconnected to "), 1) << logB;
    EXPECT_FALSE(Contains(logB, "reconnected to " + nats_->Url(victim))) << logB;
}

// The only server of the stream into a (one replica) killed: publishes get
// "No responders" through every server, and the sending bridge, connected to
// one that runs, leaves it for the next after a few seconds (then less
// often) instead of staying with it for good. Once the server is back what
// was sent meanwhile arrives, once and in order.
TEST_F(BridgeConnectionTest, AStreamWithoutRespondersIsLookedForThroughAnotherServer) {
    a_.extra = b_.extra = "replicas=1\n";
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    ChildProcess* first = StartSend(b_, "ConnectionTask", "LoadBalTask", 10);
    EXPECT_TRUE(Contains(SenderResult(first), "exit 0"));
    ASSERT_TRUE(WaitLineCount(lb, 10, kPatienceMs)) << a_.Log() << b_.Log();
    const int leader = nats_->StreamLeader("ORVANE_a_b");
    ASSERT_GE(leader, 0);

    nats_->Kill(leader);
    ChildProcess* second = StartSend(b_, "ConnectionTask", "LoadBalTask", 5, {"--first", "10"});
    EXPECT_TRUE(Contains(SenderResult(second), "exit 0"));
    EXPECT_TRUE(WaitFor(
        [&] {
            return Contains(b_.Log(), "CBridge::Connection \tleaving ") &&
                   Contains(b_.Log(), "the stream into host a has answered only \"No responders\"");
        },
        kPatienceMs))
        << b_.Log();
    ASSERT_TRUE(nats_->Restart(leader)) << nats_->why();
    std::vector<std::string> lines = WaitLines(lb, 15, kPatienceMs);
    EXPECT_EQ(OfSender(lines, "ConnectionTask"), Expected("ConnectionTask", 0, 15))
        << StreamState(nats_->Url(leader), "ORVANE_a_b", "LoadBalTask") << "\n"
        << a_.Log() << "\n----\n"
        << b_.Log();
    EXPECT_FALSE(Contains(b_.Log(), "dropped")) << b_.Log();
    EXPECT_FALSE(Contains(b_.Log(), "made again")) << b_.Log();
}

// Start-up refusals: exit 1 after a line at priority err; doubtful keys get
// a warning line each, and no secret of the URL reaches log or status.
TEST_F(BridgeConnectionTest, RefusesAtStartWithAnErrLineAndWarnsOfDoubtfulKeys) {
    TempDir tmp;
    NotifySocket notify(tmp.file("notify"));
    ASSERT_TRUE(notify.ok());
    BusEnv env;
    env.Write({{"LoadBalTask"}, {"ConnectionTask"}}, 4, 1100, 4);
    const std::string bus = ReadFile(env.cfgFile());
    const std::string err = tmp.file("err");
    auto run = [&](const std::string& bridge, ChildProcess* p) {
        env.WriteRaw(bus + "\n[bridge]\nnode = b\nnodes = a b\nqueues = LoadBalTask@a\n" + bridge);
        WriteFile(err, "");
        const int fd = open(err.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        p->SetEnv({"JOURNAL_STREAM=" + StreamId(err), "NOTIFY_SOCKET=" + tmp.file("notify")});
        const bool started =
            p->StartFds({BinPath("orvane-bridge"), "-busini", env.cfgFile()}, -1, fd);
        close(fd);
        return started;
    };
    {
        ChildProcess p;
        ASSERT_TRUE(run("nats_url = nats://127.0.0.1:1\nreplicas = 9\n", &p));
        RunResult st = RunProgram({BinPath("orvane-bridge"), "--status", "-busini", env.cfgFile()});
        EXPECT_EQ(st.status, 1);
        EXPECT_TRUE(Contains(st.err, "names no status_file")) << st.err;
        EXPECT_EQ(p.Wait(kShortPatienceMs), 1);
        EXPECT_TRUE(Contains(ReadFile(err),
                             "<3>orvane-bridge: configuration refused: replicas "
                             "must be 1 to 5\n"))
            << ReadFile(err);
    }
    // No server answers: the bridge waits, and says why in its status.
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    ChildProcess p;
    ASSERT_TRUE(
        run("nats_url = nats://bridge:Hunter2@127.0.0.1:1\nqueue = LoadBalTask@a\n"
            "status_file = " +
                tmp.file("status") + "\n",
            &p));
    std::string status = Await(notify, "STATUS=", kShortPatienceMs);
    EXPECT_TRUE(Contains(status, "STATUS=connecting: no NATS server answers since ")) << status;
    EXPECT_TRUE(Contains(status, " UTC (nats://bridge:***@127.0.0.1:1)")) << status;
    EXPECT_TRUE(WaitForText(err, "no NATS server answers", kShortPatienceMs)) << ReadFile(err);
    p.Kill(SIGKILL);
    p.Wait(kShortPatienceMs);
    const std::string log = ReadFile(err);
    EXPECT_TRUE(Contains(
        log, "<4>orvane-bridge: " + env.cfgFile() + ": [bridge] key queue is not known, ignored\n"))
        << log;
    EXPECT_TRUE(Contains(log,
                         "<4>orvane-bridge: nats_url nats://bridge:***@127.0.0.1:1 carries "
                         "a secret"))
        << log;
    EXPECT_TRUE(Contains(log,
                         "<4>CBridge::Connect \tno NATS server answers\t"
                         "nats://bridge:***@127.0.0.1:1\t"))
        << log;
    EXPECT_TRUE(Contains(ReadFile(tmp.file("status")), "state connecting\n"));
    EXPECT_FALSE(Contains(log + status + ReadFile(tmp.file("status")), "Hunter2"));
}

// A bridged queue whose messages are longer than the cluster's max_payload
// (1 MB by default) could never be stored: refused once connected.
TEST_F(BridgeConnectionTest, RefusesQueuesLongerThanTheClusterCarries) {
    TempDir tmp;
    NatsCluster nats(tmp.path(), 1);
    ASSERT_TRUE(nats.Start()) << nats.why();
    BusEnv env;
    env.Write({{"LoadBalTask", 2, 1048576}, {"ConnectionTask", 2, 1000}}, 4, 1100, 4);
    env.WriteRaw(ReadFile(env.cfgFile()) + "\n[bridge]\nnode = b\nnodes = a b\nnats_url = " +
                 nats.Url(0) + "\nqueues = LoadBalTask@a ConnectionTask@b\n");
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    RunResult r = RunProgram({BinPath("orvane-bridge"), "-busini", env.cfgFile()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err,
                         "configuration refused: queue LoadBalTask takes messages of up to "
                         "1048576 bytes, more than the cluster carries (max_payload 1048576"))
        << r.err;
    EXPECT_FALSE(Contains(r.err, "queue ConnectionTask takes")) << r.err;
}

}  // namespace
}  // namespace orvane_test
