// The running counters of a queue against traffic whose every send and refusal
// is known: this process and a bus_peer sender write into a queue of four
// blocks that a bus_peer receiver holds, the peers of the other wait mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_adm.h"
#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

std::string Show(const icbQueCounters_t& c) {
    return "queued " + std::to_string(c.queued) + " taken " + std::to_string(c.taken) + " full " +
           std::to_string(c.refusedFull) + " noreceiver " + std::to_string(c.refusedNoReceiver) +
           " highwater " + std::to_string(c.highWater);
}

void ExpectCounters(int handle, uint32_t queued, uint32_t taken, uint32_t full, uint32_t noReceiver,
                    uint32_t highWater) {
    icbQueCounters_t c;
    ASSERT_EQ(icb_QueCounters(handle, &c), 0);
    SCOPED_TRACE(Show(c));
    EXPECT_EQ(c.queued, queued);
    EXPECT_EQ(c.taken, taken);
    EXPECT_EQ(c.refusedFull, full);
    EXPECT_EQ(c.refusedNoReceiver, noReceiver);
    EXPECT_EQ(c.highWater, highWater);
}

// The value of "key=N" in a bus_peer's summary line, or -1.
long Stat(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + key.size() + 1);
}

class QueueCounters : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        cfg_ = env_.Write({{"Q"}}, 2, 256, 4, 0);
        ASSERT_NO_FATAL_FAILURE(CreateBus(cfg_));
        ASSERT_NO_FATAL_FAILURE(AttachBus(cfg_));
        q_ = ICB_RemoteQ("Q");
        ASSERT_NE(q_, 0);
    }

    std::string File(const std::string& name) { return env_.dir().file(name); }

    // Starts bus_peer with args; its output goes to File(name + ".out").
    void Start(ChildProcess* p, const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("bus_peer"));
        ASSERT_TRUE(p->Start(args, File(name + ".out"), File(name + ".err")));
    }
    std::string Log(const std::string& name) {
        return ReadFile(File(name + ".out")) + ReadFile(File(name + ".err"));
    }

    BusEnv env_;
    std::string cfg_;
    int q_ = 0;
};

// GetParam(): this process sends in the plain mode and the peers run the
// adaptive one, or the other way round.
TEST_P(QueueCounters, CountKnownTrafficOfBothWaitModes) {
    const bool plainHere = GetParam();
    ApSemSetWaitMode(plainHere ? ICB_WAIT_PLAIN : ICB_WAIT_ADAPTIVE);
    const std::vector<std::string> peerMode =
        plainHere ? std::vector<std::string>{} : std::vector<std::string>{"--plain"};
    const long kEach = 300;  // messages of this process and of the peer sender

    // A new bus: the counter words are zero, as the layout has them.
    ShQue* rec = GetQue(pSegm->base, q_);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(AllZero(reinterpret_cast<char*>(rec) + 84, 20));
    char buf[64] = {0};

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ICB_SendBuf(q_, 0, 1009, buf, sizeof buf), -1);
        EXPECT_EQ(errno, ICB_ENORECEIVER);
    }
    ExpectCounters(q_, 0, 0, 0, 3, 0);

    ChildProcess recv;
    std::vector<std::string> args = {"recv",
                                     cfg_,
                                     "Q",
                                     "--out",
                                     File("recv.rec"),
                                     "--ready",
                                     File("ready"),
                                     "--go",
                                     File("go"),
                                     "--expect",
                                     std::to_string(4 + 2 * kEach)};
    args.insert(args.end(), peerMode.begin(), peerMode.end());
    ASSERT_NO_FATAL_FAILURE(Start(&recv, "recv", args));
    ASSERT_TRUE(WaitFor([&] { return access(File("ready").c_str(), F_OK) == 0; }, kPatienceMs))
        << Log("recv");

    // The receiver holds the queue and does not take yet: four fill it.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ICB_SendBuf(q_, 0, 1009, buf, sizeof buf), 0) << "errno " << errno;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ICB_SendBuf(q_, 0, 1009, buf, sizeof buf), -1);
        EXPECT_EQ(errno, ENOMEM);
    }
    ExpectCounters(q_, 4, 0, 2, 3, 4);

    icbQueSnapshot_t s;
    ASSERT_EQ(icb_adm_QueSnapshot(q_, &s, 5000), 0);
    EXPECT_STREQ(s.name, "Q");
    EXPECT_EQ(s.handle, q_);
    EXPECT_EQ(s.held, 1);
    EXPECT_EQ(s.ownerPid, recv.pid());
    EXPECT_EQ(s.ownerAlive, 1);
    EXPECT_EQ(s.waiting, 4);
    EXPECT_EQ(s.freeBlocks, 0);
    EXPECT_EQ(s.numBlocks, 4);
    EXPECT_EQ(s.counters.refusedFull, 2u);

    // Then both senders at once, each retrying what the full queue refuses.
    ChildProcess sender;
    args = {"send", cfg_, "Q", "--sender", "1", "--count", std::to_string(kEach)};
    args.insert(args.end(), peerMode.begin(), peerMode.end());
    ASSERT_NO_FATAL_FAILURE(Start(&sender, "send", args));
    WriteFile(File("go"), "");
    long full = 0;
    for (long i = 0; i < kEach; ++i) {
        while (ICB_SendBuf(q_, 0, 1009, buf, sizeof buf) != 0) {
            ASSERT_EQ(errno, ENOMEM);
            ++full;
            std::this_thread::yield();
        }
    }
    ASSERT_EQ(sender.Wait(kPatienceMs), 0) << Log("send");
    ASSERT_EQ(recv.Wait(kPatienceMs), 0) << Log("recv");
    std::string out = Log("send");
    long peerFull = Stat(out, "enomem"), peerNoReceiver = Stat(out, "noreceiver");
    ASSERT_GE(peerFull, 0) << out;
    ASSERT_EQ(peerNoReceiver, 0) << out;
    EXPECT_EQ(Stat(Log("recv"), "received"), 4 + 2 * kEach) << Log("recv");

    const uint32_t sent = static_cast<uint32_t>(4 + 2 * kEach);
    ExpectCounters(q_, sent, sent, static_cast<uint32_t>(2 + full + peerFull), 3, 4);

    // The receiver has ended: a send is refused and counted as such.
    EXPECT_EQ(ICB_SendBuf(q_, 0, 1009, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ICB_ENORECEIVER);
    ExpectCounters(q_, sent, sent, static_cast<uint32_t>(2 + full + peerFull), 4, 4);
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueCounters, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "PlainSenderAdaptivePeers"
                                            : "AdaptiveSenderPlainPeers";
                         });

// Counters that have reached the largest value go on from 0; the high-water
// mark is a level, not a sum, and only grows.
TEST_F(QueueCounters, CountersWrapAndTheHighWaterMarkOnlyGrows) {
    int own = ICB_LocalQ("Q");
    ASSERT_EQ(own, q_);
    ShQue* rec = GetQue(pSegm->base, q_);
    rec->cntQueued = rec->cntTaken = rec->cntNoReceiver = rec->cntFull = 0xFFFFFFFFu;
    rec->cntHighWater = 3;
    char buf[16] = {0};
    ICB_IncomingMsg_t m;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ICB_SendBuf(q_, q_, 1, buf, sizeof buf), 0);
        ASSERT_EQ(ICB_WaitMsg(q_, &m, buf, sizeof buf), 0);
    }
    ExpectCounters(q_, 1, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 3);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ICB_SendBuf(q_, q_, 1, buf, sizeof buf), 0);
    ASSERT_EQ(ICB_SendBuf(q_, q_, 1, buf, sizeof buf), -1);
    ExpectCounters(q_, 5, 1, 0, 0xFFFFFFFFu, 4);
}

}  // namespace
