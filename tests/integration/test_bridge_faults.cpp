// orvane-bridge through failures, on real processes: a NATS server killed
// during a flood, the whole cluster down for a while, a bridge killed.
#include <signal.h>
#include <unistd.h>

#include "bridge_hosts.h"

namespace orvane_test {
namespace {

class BridgeFaults : public BridgeHosts {
  protected:
    // NATS server i killed with SIGKILL, down for 0.3 s, then restarted and
    // the cluster ready again.
    void KillAndRestart(int i) {
        nats_->Kill(i, SIGKILL);
        WaitFor([] { return false; }, 300);
        ASSERT_TRUE(nats_->Restart(i)) << nats_->why();
        ASSERT_TRUE(nats_->WaitReady(kShortPatienceMs)) << nats_->why();
    }
};

// The server that leads host a's stream, killed with SIGKILL a quarter into
// a flood and restarted: publishes to it fail and are retried, its
// deliveries and acknowledgements in flight are lost; nothing is lost or
// duplicated.
TEST_F(BridgeFaults, ServerKilledDuringAFloodLosesAndDuplicatesNothing) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    const int n = 4000;
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", n, {"--pause-us", "200"});
    ASSERT_TRUE(WaitLineCount(lb, n / 4, kPatienceMs)) << a_.Log() << b_.Log();
    int leader = nats_->StreamLeader("ORVANE_a_b");
    ASSERT_GE(leader, 0);
    ASSERT_NO_FATAL_FAILURE(KillAndRestart(leader));
    std::string r = SenderResult(s);
    EXPECT_TRUE(Contains(r, "exit 0\n")) << r;
    std::vector<std::string> lines = WaitLines(lb, n, 90000);
    Tally t = Count(Numbers(lines, "ConnectionTask"), n);
    EXPECT_EQ(t.lost, 0) << a_.Log() << "\n----\n" << b_.Log();
    EXPECT_EQ(t.duplicated, 0);
    EXPECT_EQ(lines.size(), static_cast<size_t>(n));
    std::printf("server kill: %zu delivered, in order: %s\n", lines.size(),
                t.ordered ? "yes" : "no");
}

// The server the sending bridge is connected to, killed during a flood while
// another leads the stream: the publishes written to it are lost with the
// connection and time out, while those sent after the reconnection are
// stored at once. Order must hold all the same.
TEST_F(BridgeFaults, ServerOfTheSendingBridgeKilledKeepsOrder) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    int victim = -1;
    for (int i = 0; i < nats_->size(); ++i)
        if (Contains(b_.Log(), "connected\t" + nats_->Url(i) + "\n")) victim = i;
    ASSERT_GE(victim, 0) << b_.Log();
    const int n = 4000;
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", n, {"--pause-us", "100"});
    ASSERT_TRUE(WaitLineCount(lb, n / 4, kPatienceMs)) << a_.Log() << b_.Log();
    ASSERT_NO_FATAL_FAILURE(KillAndRestart(victim));
    std::string r = SenderResult(s);
    EXPECT_TRUE(Contains(r, "exit 0\n")) << r;
    std::vector<std::string> lines = WaitLines(lb, n, 90000);
    Tally t = Count(Numbers(lines, "ConnectionTask"), n);
    EXPECT_EQ(t.lost, 0) << a_.Log() << "\n----\n" << b_.Log();
    EXPECT_EQ(t.duplicated, 0);
    EXPECT_TRUE(t.ordered) << b_.Log();
}

// With every server down the stand-in queues fill and senders on both hosts
// get "full"; once the cluster is back everything arrives, once and in order.
TEST_F(BridgeFaults, ClusterDownFillsStandInsAndLosesNothing) {
    a_.extra = b_.extra = "publish_window=16\n";
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3, 16));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    std::string conn = StartRecv(b_, "ConnectionTask", false);
    for (int i = 0; i < 3; ++i)
        nats_->Kill(i, SIGKILL);
    const int n = 150;
    std::string fullB = dir_->file("full-b"), fullA = dir_->file("full-a");
    ChildProcess* sb = StartSend(b_, "H323Task", "LoadBalTask", n, {"--full-mark", fullB});
    ChildProcess* sa = StartSend(a_, "LocalOnly", "ConnectionTask", n, {"--full-mark", fullA});
    EXPECT_TRUE(WaitFor(
        [&] { return access(fullB.c_str(), F_OK) == 0 && access(fullA.c_str(), F_OK) == 0; },
        kShortPatienceMs));
    EXPECT_TRUE(Lines(ReadFile(lb)).empty());
    EXPECT_TRUE(Lines(ReadFile(conn)).empty());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(nats_->Restart(i)) << nats_->why();
    ASSERT_TRUE(nats_->WaitReady(kShortPatienceMs)) << nats_->why();
    std::string rb = SenderResult(sb), ra = SenderResult(sa);
    EXPECT_TRUE(Contains(rb, "exit 0\n") && !Contains(rb, " full 0 ")) << rb;
    EXPECT_TRUE(Contains(ra, "exit 0\n") && !Contains(ra, " full 0 ")) << ra;
    EXPECT_EQ(OfSender(WaitLines(lb, n), "H323Task"), Expected("H323Task", 0, n))
        << a_.Log() << "\n----\n"
        << b_.Log();
    EXPECT_EQ(OfSender(WaitLines(conn, n), "-"), Expected("-", 0, n));
    EXPECT_EQ(Lines(ReadFile(lb)).size(), static_cast<size_t>(n));
    EXPECT_EQ(Lines(ReadFile(conn)).size(), static_cast<size_t>(n));
}

// SIGKILL of the sending bridge loses at most its publish window; of the
// receiving bridge brings again at most what it had not acknowledged (the
// consumer's limit of unacknowledged messages). Everything else is exact.
TEST_F(BridgeFaults, KilledBridgeLosesAndRepeatsOnlyItsWindow) {
    const int window = 32, batch = 16, maxAckPending = 4 * batch;
    a_.extra = b_.extra = "publish_window=32\nfetch_batch=16\n";
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(3));
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", false);
    const int n = 5000;
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", n, {"--pause-us", "200"});
    BridgeHost* victims[] = {&b_, &a_};
    for (BridgeHost* h : victims) {
        ASSERT_TRUE(WaitLineCount(lb, LineCount(lb) + 500, kPatienceMs));
        h->bridge->Kill(SIGKILL);
        h->bridge->Wait(10000);
        ASSERT_NO_FATAL_FAILURE(StartBridge(*h));
    }
    std::string r = SenderResult(s);
    EXPECT_TRUE(Contains(r, "exit 0\n")) << r;
    // The lost ones never come: wait for the rest, then for quiet.
    WaitLineCount(lb, static_cast<size_t>(n - window), 90000);
    // Quiet for longer than an acknowledgement wait: nothing more comes.
    size_t count = 0;
    while (WaitLineCount(lb, count + 1, 3000))
        count = LineCount(lb);
    Tally t = Count(Numbers(Lines(ReadFile(lb)), "ConnectionTask"), n);
    std::printf("bridge kills: lost %d (bound %d), duplicated %d (bound %d)\n", t.lost, window,
                t.duplicated, maxAckPending);
    EXPECT_LE(t.lost, window) << a_.Log() << "\n----\n" << b_.Log();
    EXPECT_LE(t.duplicated, maxAckPending);
    EXPECT_TRUE(t.ordered);
}

}  // namespace
}  // namespace orvane_test
