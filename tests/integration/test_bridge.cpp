// orvane-bridge on real processes: a NATS cluster of three servers on
// loopback ports and two buses on this machine standing for hosts a and b.
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "bridge_hosts.h"
#include "notify_socket.h"

namespace orvane_test {
namespace {

class BridgeTest : public BridgeHosts {};

// Two senders on b to two queues on a, one of them answered: every message
// and every answer arrives once, in order, with its type, length and bytes.
TEST_F(BridgeTest, DeliversEveryMessageOnceInOrderBothWays) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", true);
    std::string mgt = StartRecv(a_, "MgtTask", false);
    const int n = 1500;
    ChildProcess* conn = StartSend(b_, "ConnectionTask", "LoadBalTask", n, {"--replies"});
    ChildProcess* h323 = StartSend(b_, "H323Task", "MgtTask", n);
    ChildProcess* h323lb = nullptr;
    std::string r1 = SenderResult(conn);
    std::string r2 = SenderResult(h323);
    EXPECT_TRUE(Contains(r1, "exit 0\n") && Contains(r1, "sent 1500 ")) << r1;
    EXPECT_TRUE(Contains(r1, "replies 1500 bad 0")) << r1;
    EXPECT_TRUE(Contains(r2, "exit 0\n") && Contains(r2, "sent 1500 ")) << r2;
    // LocalOnly is not bridged, and "-" is no queue at all: their messages
    // arrive without a reply address, in their order.
    h323lb = StartSend(b_, "LocalOnly", "LoadBalTask", 10);
    std::string r3 = SenderResult(h323lb);
    EXPECT_TRUE(Contains(r3, "exit 0")) << r3;
    std::string r4 = SenderResult(StartSend(b_, "-", "LoadBalTask", 10, {"--first", "10"}));
    EXPECT_TRUE(Contains(r4, "exit 0")) << r4;
    std::vector<std::string> lbLines = WaitLines(lb, n + 20);
    std::vector<std::string> mgtLines = WaitLines(mgt, n);
    EXPECT_EQ(OfSender(lbLines, "ConnectionTask"), Expected("ConnectionTask", 0, n));
    EXPECT_EQ(OfSender(lbLines, "-"), Expected("-", 0, 20));
    EXPECT_EQ(lbLines.size(), static_cast<size_t>(n + 20));
    EXPECT_EQ(OfSender(mgtLines, "H323Task"), Expected("H323Task", 0, n));
    EXPECT_EQ(mgtLines.size(), static_cast<size_t>(n));
    EXPECT_FALSE(Contains(a_.Log() + b_.Log(), "dropped")) << a_.Log() << b_.Log();
}

// A destination nobody holds, then one whose receiver is stopped until its
// queue is full: the bridge retries with a log line and delivers later.
TEST_F(BridgeTest, RetriesUnheldAndFullDestinationsUntilTheyTake) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3, 8));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    ChildProcess* s1 = StartSend(b_, "H323Task", "MgtTask", 20);
    EXPECT_TRUE(Contains(SenderResult(s1), "exit 0"));
    EXPECT_TRUE(
        WaitFor([&] { return Contains(a_.Log(), "retry\tto MgtTask\tno process holds the queue"); },
                kShortPatienceMs))
        << a_.Log();
    std::string mgt = StartRecv(a_, "MgtTask", false);
    std::vector<std::string> lines = WaitLines(mgt, 20);
    EXPECT_EQ(OfSender(lines, "H323Task"), Expected("H323Task", 0, 20));

    // Stopped, the receiver leaves its eight blocks full.
    ChildProcess* receiver = peers_.back().get();
    receiver->Kill(SIGSTOP);
    ChildProcess* s2 = StartSend(b_, "H323Task", "MgtTask", 30, {"--first", "20"});
    EXPECT_TRUE(Contains(SenderResult(s2), "exit 0"));
    EXPECT_TRUE(WaitFor([&] { return Contains(a_.Log(), "retry\tto MgtTask\tqueue full"); },
                        kShortPatienceMs))
        << a_.Log();
    receiver->Kill(SIGCONT);
    lines = WaitLines(mgt, 50);
    EXPECT_EQ(OfSender(lines, "H323Task"), Expected("H323Task", 0, 50));
    EXPECT_EQ(lines.size(), 50u);
    EXPECT_FALSE(Contains(a_.Log(), "dropped")) << a_.Log();
}

// Undeliverable for longer than max_age_ms: an error line with type, sender
// and destination, and the message is gone for good; the next ones deliver.
TEST_F(BridgeTest, DropsWithAnErrorWhatStaysUndeliverablePastItsAge) {
    a_.extra = "max_age_ms=500\nack_wait_ms=1000\n";
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    ChildProcess* s1 = StartSend(b_, "H323Task", "MgtTask", 3);
    EXPECT_TRUE(Contains(SenderResult(s1), "exit 0"));
    // The first was refused; those behind it grew as old waiting for it.
    for (int type : {100, 101, 102}) {
        std::string line = "undeliverable, dropped\ttype " + std::to_string(type) +
                           "\tfrom H323Task\tto MgtTask\t" +
                           (type == 100 ? "no process holds the queue" : "older than max_age_ms");
        EXPECT_TRUE(WaitFor([&] { return Contains(a_.Log(), line); }, kShortPatienceMs))
            << a_.Log();
    }
    std::string mgt = StartRecv(a_, "MgtTask", false);
    ChildProcess* s2 = StartSend(b_, "H323Task", "MgtTask", 2, {"--first", "3"});
    EXPECT_TRUE(Contains(SenderResult(s2), "exit 0"));
    std::vector<std::string> lines = WaitLines(mgt, 2);
    EXPECT_EQ(OfSender(lines, "H323Task"), Expected("H323Task", 3, 2));
    // A redelivery of a dropped one would come within one acknowledgement wait.
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(Lines(ReadFile(mgt)).size(), 2u);
}

// NATS messages that are not the bridge's, or that claim an origin the
// subject does not give: logged, acknowledged (the good message after them
// is delivered) and never put into the bus.
TEST_F(BridgeTest, LogsAndAcknowledgesForeignMessages) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", true);
    std::string mgt = StartRecv(a_, "MgtTask", false);
    struct Bad {
        const char* subject;
        bool headers;
        const char* type;
        const char* src;
        const char* origin;
        const char* reason;
    };
    const Bad bad[] = {
        {"orvane.a.b.LoadBalTask", false, "", "", "", "no bridge headers"},
        {"orvane.a.b.LoadBalTask", true, "five", "ConnectionTask", "b", "bad message type"},
        {"orvane.a.b.LoadBalTask", true, "5", "Stranger", "b", "no such sender queue"},
        // Told it comes from a's own MgtTask, LoadBalTask would answer there.
        {"orvane.a.b.LoadBalTask", true, "22", "MgtTask", "a", "origin is this host"},
        {"orvane.a.b.MgtTask", true, "5", "", "z", "origin is not among nodes"},
    };
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, nats_->Url(1).c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    auto publish = [&](const char* subject, const std::string& data, const char* type,
                       const char* src, const char* origin) {
        natsMsg* msg = nullptr;
        ASSERT_EQ(
            natsMsg_Create(&msg, subject, nullptr, data.data(), static_cast<int>(data.size())),
            NATS_OK);
        if (type != nullptr) {
            natsMsgHeader_Set(msg, "Orvane-Type", type);
            if (*src != '\0') natsMsgHeader_Set(msg, "Orvane-Src", src);
            natsMsgHeader_Set(msg, "Orvane-Node", origin);
        }
        jsPubAck* pa = nullptr;
        EXPECT_EQ(js_PublishMsg(&pa, js, msg, nullptr, nullptr), NATS_OK) << subject;
        jsPubAck_Destroy(pa);
        natsMsg_Destroy(msg);
    };
    for (const Bad& m : bad)
        publish(m.subject, "xxxx", m.headers ? m.type : nullptr, m.src, m.origin);
    // Well-formed but longer than the destination takes: dropped with an error.
    publish("orvane.a.b.LoadBalTask", std::string(2000, 'x'), "77", "ConnectionTask", "b");
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 5);
    EXPECT_TRUE(Contains(SenderResult(s), "exit 0"));
    ChildProcess* s2 = StartSend(b_, "H323Task", "MgtTask", 5);
    EXPECT_TRUE(Contains(SenderResult(s2), "exit 0"));
    std::vector<std::string> lines = WaitLines(lb, 5);
    EXPECT_EQ(OfSender(lines, "ConnectionTask"), Expected("ConnectionTask", 0, 5));
    EXPECT_EQ(lines.size(), 5u);
    lines = WaitLines(mgt, 5);
    EXPECT_EQ(OfSender(lines, "H323Task"), Expected("H323Task", 0, 5));
    EXPECT_EQ(lines.size(), 5u);
    for (const Bad& m : bad) {
        std::string line =
            std::string("bad message dropped\t") + m.reason + "\tsubject " + m.subject;
        EXPECT_TRUE(Contains(a_.Log(), line)) << line << "\n" << a_.Log();
    }
    EXPECT_EQ(CountOf(a_.Log(), "bad message dropped"), 5) << a_.Log();
    EXPECT_TRUE(Contains(
        a_.Log(),
        "undeliverable, dropped\ttype 77\tfrom ConnectionTask\tto LoadBalTask\tmessage too long"))
        << a_.Log();
}

// Under systemd: READY=1 only once the stand-ins are held and NATS answers,
// then WATCHDOG=1 again and again while the bridge runs.
TEST_F(BridgeTest, TellsTheServiceManagerItIsReadyAndAlive) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(1));
    NotifySocket sock(dir_->file("notify"));
    ASSERT_TRUE(sock.ok());
    setenv("NOTIFY_SOCKET", dir_->file("notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    b_.starts = 1;
    std::string log = b_.env.dir().path() + "/bridge1.err";
    b_.bridge.reset(new ChildProcess);
    bool started = b_.bridge->Start({BinPath("orvane-bridge"), "-busini", b_.env.cfgFile()},
                                    log + ".out", log);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(started);
    // Status texts may come first; nothing else does.
    std::string first;
    WaitFor(
        [&] {
            first = sock.Next();
            return !first.empty() && first.compare(0, 7, "STATUS=") != 0;
        },
        kPatienceMs, 0);
    EXPECT_EQ(first, "READY=1");
    // What the bridge had done by then is in its log already.
    std::string then = ReadFile(log);
    EXPECT_TRUE(Contains(then, "stand-in\tLoadBalTask") && Contains(then, "stand-in\tMgtTask"))
        << then;
    EXPECT_TRUE(Contains(then, "CBridge::Connect \tconnected")) << then;
    int beats = 0;
    WaitFor(
        [&] {
            beats += sock.Next() == "WATCHDOG=1" ? 1 : 0;
            return beats >= 3;
        },
        kShortPatienceMs);
    EXPECT_GE(beats, 3);
}

// A placement the bridge cannot serve is refused before anything starts.
TEST_F(BridgeTest, RefusesABadPlacementAtStart) {
    const char* cases[][2] = {
        {"queues = LoadBalTask@a LoadBalTask@b", "placed on two hosts: a and b"},
        {"queues = LoadBalTask@c", "unknown host c"},
        {"queues = Nowhere@a", "not a queue of the bus"},
    };
    for (auto& c : cases) {
        BusEnv env;
        env.Write({{"LoadBalTask"}}, 2);
        std::string text = ReadFile(env.cfgFile()) +
                           "\n[bridge]\nnode = a\nnodes = a b\nnats_url = nats://127.0.0.1:1\n" +
                           c[0] + "\n";
        env.WriteRaw(text);
        RunResult r = RunProgram({BinPath("orvane-bridge"), "-busini", env.cfgFile()});
        EXPECT_EQ(r.status, 1) << c[0];
        EXPECT_TRUE(Contains(r.err, std::string("configuration refused: ") + "")) << r.err;
        EXPECT_TRUE(Contains(r.err, c[1])) << r.err;
    }
}

}  // namespace
}  // namespace orvane_test
