// What a process of this library leaves in the queue record's hint words and
// what it makes of them: a stale mark slows nothing for good, and a full
// queue whose owner has ended is told as a queue nobody holds, however
// recently a send found it held.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

class BusHints : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg_ = env_.Write({{"Q"}}, 2, 256, 2, 0);
        ASSERT_NO_FATAL_FAILURE(CreateBus(cfg_));
        ASSERT_NO_FATAL_FAILURE(AttachBus(cfg_));
        q_ = ICB_RemoteQ("Q");
        ASSERT_NE(q_, 0);
        rec_ = GetQue(pSegm->base, q_);
        ASSERT_NE(rec_, nullptr);
    }

    BusEnv env_;
    std::string cfg_;
    int q_ = 0;
    ShQue* rec_ = nullptr;
};

// Marks left by processes that ended while holding the lock or waiting for
// it (another thread's id, a receiver's wish) are cleared by the next holder
// of either wait mode; the hints are zero when nobody holds the lock.
TEST_F(BusHints, StaleMarksAreClearedByTheNextHolder) {
    ASSERT_EQ(ICB_LocalQ("Q"), q_);
    char buf[16] = {0};
    ICB_IncomingMsg_t m;
    for (int mode : {ICB_WAIT_ADAPTIVE, ICB_WAIT_PLAIN}) {
        ApSemSetWaitMode(mode);
        rec_->lockHint = 0x7FFFFFF0;
        rec_->lockWanted = 1;
        ASSERT_EQ(ICB_SendBuf(q_, q_, 1, buf, sizeof buf), 0) << "errno " << errno;
        ASSERT_EQ(ICB_WaitMsg(q_, &m, buf, sizeof buf), 0);
        EXPECT_EQ(rec_->lockHint, 0) << "mode " << mode;
        EXPECT_EQ(rec_->lockWanted, 0) << "mode " << mode;
        EXPECT_EQ(ApSemGetVal(SEM_QUEUE, pSegm, q_), 1);
    }
}

// A sender that ended in its turn (its token in lockWanted from bit 8 on, its
// processor in bits 2 to 7, another than this one's) leaves others waiting
// one sleep, not for good: the next adaptive sender takes the turn over and
// gives it back, and the receive that empties the queue leaves the word zero
// (no receiver's mark, bit 0, nor sleepers' mark, bit 1).
TEST_F(BusHints, TurnOfAnEndedSenderIsTakenOver) {
    ASSERT_EQ(ICB_LocalQ("Q"), q_);
    ApSemSetWaitMode(ICB_WAIT_ADAPTIVE);
    int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one, was;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int32_t deadTurn = (0x3FFFFF << 8) | (((cpu + 1) & 63) << 2);
    char buf[16] = {0};
    ICB_IncomingMsg_t m;
    for (int32_t bits : {2, 3}) {
        rec_->lockWanted = deadTurn | bits;
        EXPECT_EQ(ICB_SendBuf(q_, q_, 1, buf, sizeof buf), 0) << "errno " << errno;
        EXPECT_EQ(rec_->lockWanted & ~0xFF, 0) << "bits " << bits;
        EXPECT_EQ(ICB_WaitMsg(q_, &m, buf, sizeof buf), 0);
        EXPECT_EQ(rec_->lockWanted, 0) << "bits " << bits;
    }
    sched_setaffinity(0, sizeof was, &was);
}

// The sleepers' mark (bit 1) with nobody asleep goes with the next send of a
// sender that does not stream (this thread's first): it finds nobody to
// wake once it has given the lock back.
TEST_F(BusHints, SleepersMarkWithNobodyAsleepGoesWithTheNextSend) {
    ASSERT_EQ(ICB_LocalQ("Q"), q_);
    ApSemSetWaitMode(ICB_WAIT_ADAPTIVE);
    rec_->lockWanted = 2;
    char buf[16] = {0};
    ASSERT_EQ(ICB_SendBuf(q_, q_, 1, buf, sizeof buf), 0) << "errno " << errno;
    EXPECT_EQ(rec_->lockWanted, 0);
    EXPECT_EQ(ApSemGetVal(SEM_QUEUE, pSegm, q_), 1);
}

// The mark a holder leaves names the thread that holds: in a child forked by
// a thread that has held before, the child's own id, not its parent's.
TEST_F(BusHints, ForkedChildMarksTheLockWithItsOwnId) {
    ASSERT_EQ(icb_QueLockTimed(rec_, kShortPatienceMs), 0);
    EXPECT_EQ(rec_->lockHint, static_cast<int32_t>(getpid()));
    ApSemUnlock(SEM_QUEUE, pSegm, rec_);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int ok = icb_QueLockTimed(rec_, kShortPatienceMs) == 0 &&
                 rec_->lockHint == static_cast<int32_t>(getpid());
        ApSemUnlock(SEM_QUEUE, pSegm, rec_);
        _exit(ok ? 0 : 1);
    }
    EXPECT_EQ(orvane_kit::WaitPid(child, kPatienceMs), 0);
    EXPECT_EQ(rec_->lockHint, 0);
}

// A send that found the queue full and held remembers the owner for a short
// while; the owner's end must still be seen at once.
TEST_F(BusHints, FullQueueOfAnEndedOwnerIsRefusedAsNobodyHoldsIt) {
    ChildProcess owner;
    const std::string ready = env_.dir().file("ready");
    ASSERT_TRUE(
        owner.Start({BinPath("bus_peer"), "recv", cfg_, "Q", "--out", env_.dir().file("recv.rec"),
                     "--ready", ready, "--go", env_.dir().file("never")},
                    env_.dir().file("recv.out"), env_.dir().file("recv.err")));
    ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, kPatienceMs));
    char buf[16] = {0};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(ICB_SendBuf(q_, 0, 1009, buf, sizeof buf), 0) << "errno " << errno;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ICB_SendBuf(q_, 0, 1009, buf, sizeof buf), -1);
        EXPECT_EQ(errno, ENOMEM);
    }
    owner.Kill(SIGKILL);
    ASSERT_EQ(owner.Wait(kPatienceMs), 128 + SIGKILL);
    EXPECT_EQ(ICB_SendBuf(q_, 0, 1009, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ICB_ENORECEIVER);
    icbQueCounters_t c;
    ASSERT_EQ(icb_QueCounters(q_, &c), 0);
    EXPECT_EQ(c.refusedFull, 3u);
    EXPECT_EQ(c.refusedNoReceiver, 1u);
}

}  // namespace
