// A fast queue whose control block a faulty or hostile writer changed, and one
// whose lock a killed process left: receivers and senders name the damage and
// never follow it outside the queue; verify names what it finds, and
// verify --repair recovers the lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bus_fixture.h"
#include "bus_pub.h"
#include "fastque.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

// Message numbers run modulo 2 * kSlots, here 0 to 7, so equal head and tail mean empty while a
// distance of 4 means full. The tests spell these sizes out again in expected texts such as "0 ..
// 64" and in the % 8 of a damage case, so change them together.
const int kSlots = 4, kMax = 64;

// SetUp attaches this process to a fresh bus and finds the queue's control block in the shared
// segment. Tests then write to that block directly, and both the library calls here and a separate
// busadm run meet the same changed bytes.
class FastDamage : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.SetProtocol("fast");
        cfg_ = env_.Write({{"Fast", kSlots, kMax, 1}}, 2);
        ASSERT_NO_FATAL_FAILURE(CreateBus(cfg_));
        ASSERT_NO_FATAL_FAILURE(AttachBus(cfg_));
        h_ = ICB_RemoteQ("Fast");
        ASSERT_NE(h_, 0);
        q_ = icb_Handle2Pque(h_);
        // firstBlock is an offset from the segment base, so the sum is a pointer for this
        // process's mapping only.
        ctl_ = reinterpret_cast<ShFastCtl*>(reinterpret_cast<char*>(pSegm->base) +
                                            q_->firstBlock.raw());
    }
    // The slot of message number m (counted modulo 2 N).
    ShFastSlot* Slot(uint32_t m) {
        // Slots follow the control area at blockStride intervals. Number 5 gives 5 % 4 = 1, the
        // second slot, which number 1 uses too.
        return reinterpret_cast<ShFastSlot*>(reinterpret_cast<char*>(ctl_) + ICB_FAST_CTL_SIZE +
                                             static_cast<ptrdiff_t>(m % kSlots) * q_->blockStride);
    }
    // Receives one message, its output captured.
    int Recv(std::string* text, Captured* cap) {
        char buf[kMax];
        ICB_IncomingMsg_t m;
        int rc = 0;
        *cap = Capture([&] { rc = icb_WaitMsgTimed(h_, &m, buf, sizeof buf, 200); });
        // The bytes carry no terminator, so the length bounds the string. After a failed receive
        // *text keeps its earlier value.
        if (rc == 0) *text = std::string(buf, m.length);
        return rc;
    }

    BusEnv env_;
    std::string cfg_;
    int h_ = 0;
    ShQue* q_ = nullptr;
    ShFastCtl* ctl_ = nullptr;
};

TEST_F(FastDamage, LengthOutsideTheSlotIsDroppedAndTheNextReceived) {
    ASSERT_EQ(ICB_SendBuf(h_, 0, 1, "first", 5), 0);
    ASSERT_EQ(ICB_SendBuf(h_, 0, 2, "second", 6), 0);
    // head numbers the oldest waiting message, "first". Its length becomes 64 + 100 = 164, the
    // number the receive must report below, while "second" stays intact behind it.
    Slot(ctl_->head)->length = kMax + 100;
    RunResult v = Busadm(cfg_, {"verify"});
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(Contains(v.out, "1 waiting message(s) hold a length outside 0 .. 64")) << v.out;

    std::string text;
    Captured cap;
    // Cleared so that an ICB_EBADMSG found afterwards cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(Recv(&text, &cap), -1);
    EXPECT_EQ(errno, ICB_EBADMSG);
    EXPECT_EQ(cap.out,
              "[ICB] queue (Fast) handle 1: damaged message dropped (length 164 outside 0 .. 64); "
              "receiving goes on\n");
    ASSERT_EQ(Recv(&text, &cap), 0) << cap.out;
    EXPECT_EQ(text, "second");
    int waiting = -1, freeSlots = -1;
    ASSERT_EQ(icb_QueLengths(h_, &waiting, &freeSlots, 1000), 0);
    EXPECT_EQ(freeSlots, kSlots) << "the dropped message's slot is back";
    EXPECT_EQ(Busadm(cfg_, {"verify"}).status, 0);
}

struct StateCase {
    const char* name;
    // A plain function pointer, so the lambdas in the case list must capture nothing.
    void (*damage)(ShFastCtl* c);
    const char* verifySays;
    const char* clientSays;  // what a receive reports, or null when it still works
};

// Adds the parameter to the fixture while FastDamage itself stays usable with TEST_F.
class FastStateDamage : public FastDamage, public ::testing::WithParamInterface<StateCase> {};

TEST_P(FastStateDamage, IsNamedAndNeverFollowed) {
    ASSERT_EQ(ICB_SendBuf(h_, 0, 1, "one", 3), 0);
    ASSERT_EQ(ICB_SendBuf(h_, 0, 1, "two", 3), 0);
    // Damage comes after two good sends, so the queue holds messages that a receive could be
    // misled about.
    GetParam().damage(ctl_);
    RunResult v = Busadm(cfg_, {"verify"});
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(Contains(v.out, GetParam().verifySays)) << v.out;
    std::string text;
    Captured cap;
    int rc = Recv(&text, &cap);
    if (GetParam().clientSays != nullptr) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, ICB_EVERSION);
        EXPECT_EQ(cap.out, std::string("[ICB] queue (Fast) handle 1: damaged ") +
                               GetParam().clientSays + "; re-create the bus\n");
    }
    // Sends are refused or queued, never written outside the queue.
    cap = Capture([&] { ICB_SendBuf(h_, 0, 1, "three", 5); });
    RunResult after = Busadm(cfg_, {"verify"});
    EXPECT_EQ(after.status, 1) << "damage does not heal by itself";
}

// With head 0 the first case sets tail to 7: a valid number, but 7 waiting in 4 slots. The next
// two put a number outside 0 to 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastStateDamage,
    ::testing::Values(StateCase{"MoreWaitingThanSlots",
                                [](ShFastCtl* c) { c->tail = (c->head + 7) % 8; },
                                "damaged fast queue: head and tail", "queue state"},
                      StateCase{"TailBeyondTheNumbers", [](ShFastCtl* c) { c->tail = 9999; },
                                "damaged fast queue: head and tail", "queue state"},
                      StateCase{"HeadBeyondTheNumbers", [](ShFastCtl* c) { c->head = 0x80000000u; },
                                "damaged fast queue: head and tail", "queue state"},
                      StateCase{"ControlBlockOverwritten",
                                [](ShFastCtl* c) { memset(c->magic, 'x', sizeof c->magic); },
                                "damaged queue record (fast queue control block)", nullptr}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// A process killed holding the queue lock: the next taker recovers it, and so
// does verify --repair; nothing of the queue is lost.
TEST_F(FastDamage, LockOfAKilledHolderIsRecovered) {
    ASSERT_EQ(ICB_SendBuf(h_, 0, 1, "kept", 4), 0);
    // The pipe orders the two processes: the child writes its byte only once it holds the lock and
    // has recorded its pid, so the kill cannot come too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // fork keeps the shared mapping at the same address, so ctl_ in the child names the
        // parent's very mutex.
        pthread_mutex_lock(&ctl_->recvLock);
        ctl_->recvPid = getpid();  // as every holder of this library records itself
        char c = 1;
        (void)!write(ready[1], &c, 1);
        // The child must not return into the test runner, and pause ends after a handled signal,
        // hence the loop.
        for (;;)
            pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    kill(child, SIGKILL);
    int st = 0;
    // Reaping matters: until then the killed child remains a zombie whose pid still exists.
    ASSERT_EQ(waitpid(child, &st, 0), child);

    RunResult v = Busadm(cfg_, {"verify"});
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(Contains(v.out, "queue lock left by process " + std::to_string(child))) << v.out;
    // The plain verify above only reported the lock, so it is still there to be recovered here.
    RunResult r = Busadm(cfg_, {"verify", "--repair"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out,
                         "que[1](Fast      ) repair: recovered the queue lock of an ended "
                         "process\n"))
        << r.out;
    std::string text;
    Captured cap;
    ASSERT_EQ(Recv(&text, &cap), 0) << cap.out;
    EXPECT_EQ(text, "kept");
}

}  // namespace
