// The bus-attached task on a real bus: the bus is made by orvane-busadm, this
// process attaches with ICB_MainInit, and the task takes its queue and receives
// through the bus's own receive thread. The test sends into the task's queue
// from this process, as any peer would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "platform_bus.h"
#include "bus_pub.h"
#include "sswtask.h"

using namespace orvane_test;

namespace {

// What one getMsg delivered, and the block it came in.
struct Got {
    int length;
    int msgType;
    int srcHandle;
    std::string payload;
    size_t blockLength;  // bytes of the queued block
    bool oneBlock;       // no continuation block
};

// What the service thread saw, shared by both forms of the test task.
struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> got;
    int calls = 0;
    int spurious = 0;  // handle_input with nothing queued
    bool gateOpen = true;
    std::vector<const void*> timers;

    // Blocks the service thread while the gate is shut.
    void Gate() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return gateOpen; });
    }
    void SetGate(bool open) {
        std::lock_guard<std::mutex> lock(mu);
        gateOpen = open;
        cv.notify_all();
    }
    // Takes one message with getMsg and records it; returns its type.
    int Take(SSW_Task& task, ACE_Message_Queue<ACE_MT_SYNCH>& q) {
        ACE_Message_Block* head = nullptr;
        Got g{};
        if (q.peek_dequeue_head(head) != -1) {
            g.blockLength = head->length();
            g.oneBlock = head->cont() == nullptr;
        }
        static char buffer[4096];
        ICB_IncomingMsg_t msg;
        task.getMsg(msg, buffer);
        g.length = msg.length;
        g.msgType = msg.msgType;
        g.srcHandle = msg.srcHandle;
        g.payload.assign(buffer, static_cast<size_t>(msg.length));
        EXPECT_EQ(msg.data, buffer);
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(g);
        cv.notify_all();
        return g.msgType;
    }
    bool WaitGot(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(kShortPatienceMs),
                           [&] { return got.size() >= n; });
    }
};

// Tasks and pools live until the process ends, as in the servers: their
// threads may still use them while the test process goes down.
void* g_kept[64];
int g_numKept;
template <class T>
T* Keep(T* p) {
    if (g_numKept < 64) g_kept[g_numKept++] = p;
    return p;
}

// A message of this type ends the plain test task's service loop.
const int kStopType = -77;

// Reactor form: every handle_input takes exactly one message. The service
// loop is the base's, with a way out so that a test can end its thread.
class ReactorTask : public SSW_Task {
  public:
    ReactorTask(Allocator* a, int* ids, Record& r) : SSW_Task(4, 1, a, ids), rec(r) {}
    int svc() override {
        initReactor();
        // Events and timers end a wait at once; the time-out only bounds how
        // long Finish waits for the loop to see stop.
        while (!stop) {
            ACE_Time_Value wait(0, 20000);
            reactor->handle_events(wait);
        }
        return 0;
    }
    void Finish() {
        rec.SetGate(true);
        stop = true;
        wait();
    }
    int handle_input(ACE_HANDLE) override {
        {
            std::lock_guard<std::mutex> lock(rec.mu);
            ++rec.calls;
            if (taskQueue->is_empty()) {
                ++rec.spurious;
                return 0;
            }
        }
        rec.Gate();
        rec.Take(*this, *taskQueue);
        return 0;
    }
    int handle_timeout(const ACE_Time_Value&, const void* act) override {
        std::lock_guard<std::mutex> lock(rec.mu);
        rec.timers.push_back(act);
        rec.cv.notify_all();
        return 0;
    }
    Record& rec;
    std::atomic<bool> stop{false};
};

// Plain form: the subclass pulls in its own service loop.
class PlainTask : public SSW_Task {
  public:
    PlainTask(Allocator* a, const char* queue, Record& r) : rec(r) {
        allocator = a;
        localHandle = ICB_LocalQ(queue);
    }
    int svc() override {
        for (;;) {
            rec.Gate();
            if (rec.Take(*this, *msg_queue()) == kStopType) return 0;
        }
    }
    void Finish() {
        rec.SetGate(true);
        ICB_SendBuf(localHandle, 0, kStopType, "", 0);
        wait();
    }
    Record& rec;
};

class SswTaskTest : public ::testing::Test {
  protected:
    void SetUp() override { err_.reset(new StderrToFile(env_.dir().file("stderr.log"))); }
    // Keeps a test task and ends its service thread when the test ends; the
    // bus receive thread ends when the test's bus is deleted.
    template <class T>
    T& Started(T* task) {
        Keep(task);
        finish_.push_back([task] {
            if (task->thr_count() > 0) task->Finish();
        });
        return *task;
    }
    void TearDown() override {
        for (auto& f : finish_)
            f();
        // The task's threads live until the process ends; the bus goes with env_.
        const std::string log = err_->Text();
        err_.reset();
        if (HasFailure()) fprintf(stderr, "--- task log ---\n%s", log.c_str());
    }

    // Makes the bus with the platform's queue names and attaches this process.
    void MakeBus(int maxMsgSize = 2048, int blocks = 100) {
        ASSERT_NO_FATAL_FAILURE(MakePlatformBus(env_, maxMsgSize, blocks));
    }
    static int Handle(const char* name) {
        ICB_QueInfo_t info;
        return ICB_QueInfoN(name, &info) == 0 ? info.handle : -1;
    }
    static std::string Payload(int n, int seed) {
        std::string s(static_cast<size_t>(n), '\0');
        for (int i = 0; i < n; ++i)
            s[i] = static_cast<char>('a' + (i + seed) % 26);
        return s;
    }
    static void Send(int to, int from, int type, const std::string& payload) {
        ASSERT_EQ(ICB_SendBuf(to, from, type, payload.data(), static_cast<int>(payload.size())), 0)
            << "errno " << errno;
    }
    std::string Log() const { return err_->Text(); }

    BusEnv env_;
    std::unique_ptr<StderrToFile> err_;
    std::vector<std::function<void()>> finish_;
    Record rec_;
};

const Allocator::pair kServerPools[] = {{Allocator::SHORT_MSG, 1000}, {Allocator::LONG_MSG, 1000}};

TEST_F(SswTaskTest, TaskIdListTakesOwnQueueAndLooksUpPeers) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 1, 2, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    EXPECT_EQ(task.localHandle, Handle("LoadBalTask"));
    EXPECT_EQ(task.handles[0], Handle("LoadBalTask"));
    EXPECT_EQ(task.handles[1], Handle("ConnectionTask"));
    EXPECT_EQ(task.handles[2], Handle("ConnectionTask1"));
    EXPECT_EQ(task.handles[6], 0) << "the own id's entry is not written";
    for (int i = 3; i < SSW_NUM_HANDLES; ++i) {
        if (i == 6) continue;
        EXPECT_EQ(task.handles[i], 0) << i;
    }
    EXPECT_EQ(task.allocator, &pools);
    const std::string log = Log();
    EXPECT_NE(log.find("Construct SSW Task : Message Communication Initialization\n"),
              std::string::npos);
    EXPECT_NE(log.find(" SSW_Task register on msg queue LoadBalTask\n"), std::string::npos);
    EXPECT_NE(log.find(" SSW_Task register on msg queue ConnectionTask1\n"), std::string::npos);
}

TEST_F(SswTaskTest, TaskIdsOutsideTheTableAreSkipped) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 20, -3, 1, 700, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    EXPECT_EQ(task.localHandle, Handle("LoadBalTask"));
    EXPECT_EQ(task.handles[1], Handle("ConnectionTask"));
    EXPECT_EQ(task.handles[20], 0);
    const std::string log = Log();
    for (const char* id : {"20", "-3", "700"})
        EXPECT_NE(log.find(std::string("SSW Task skips task id ") + id), std::string::npos) << id;
    // A bad own id leaves the task without a queue.
    int badOwn[] = {0x7fffffff, 1, 0};
    ReactorTask& orphan = Started(new ReactorTask(&pools, badOwn, rec_));
    EXPECT_EQ(orphan.localHandle, 0);
    EXPECT_EQ(orphan.handles[1], Handle("ConnectionTask"));
}

TEST_F(SswTaskTest, NullTaskIdListOpensWithoutSubscribing) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    ReactorTask& task = Started(new ReactorTask(nullptr, nullptr, rec_));
    EXPECT_EQ(task.localHandle, 0);
    EXPECT_EQ(task.allocator, nullptr);
    EXPECT_EQ(task.open(nullptr), 0);
    EXPECT_TRUE(WaitFor([&] { return task.thr_count() == 1; }, kShortPatienceMs));
    const std::string log = Log();
    EXPECT_NE(log.find(" SSW Task  - task is open \n"), std::string::npos);
    EXPECT_EQ(log.find("SSW Registration on queue"), std::string::npos);
    EXPECT_EQ(log.find("SSW ICB_Subscribe error"), std::string::npos);
}

TEST_F(SswTaskTest, ReactorFormDeliversEachMessageOnceInOrder) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 1, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    ASSERT_EQ(task.open(nullptr), 0);
    const int from = Handle("ConnectionTask");
    const int lengths[] = {1012, 0, 1, 15, 200, 2015, 7};
    for (int i = 0; i < 7; ++i)
        Send(task.localHandle, from, 22 + i, Payload(lengths[i], i));
    ASSERT_TRUE(rec_.WaitGot(7));
    for (int i = 0; i < 7; ++i) {
        const Got& g = rec_.got[i];
        EXPECT_EQ(g.length, lengths[i]) << i;
        EXPECT_EQ(g.msgType, 22 + i) << i;
        EXPECT_EQ(g.srcHandle, from) << i;
        EXPECT_EQ(g.payload, Payload(lengths[i], i)) << i;
        EXPECT_EQ(g.blockLength, static_cast<size_t>(lengths[i] + SSW_DESCRIPTOR_SIZE)) << i;
        EXPECT_TRUE(g.oneBlock) << i;
    }
    // One more message shows that no notification was left over.
    Send(task.localHandle, from, 99, "end");
    ASSERT_TRUE(rec_.WaitGot(8));
    EXPECT_EQ(rec_.spurious, 0);
    EXPECT_EQ(rec_.calls, 8);
    const std::string log = Log();
    EXPECT_NE(log.find("SSW Registration on queue \n"), std::string::npos);
    EXPECT_NE(log.find("SSW Task Callback received msg_type=22 "), std::string::npos);
    EXPECT_NE(log.find("SSW length=" + std::to_string(1012 + SSW_DESCRIPTOR_SIZE) + " \n "),
              std::string::npos);
    EXPECT_NE(log.find("taken buff is "), std::string::npos);
    EXPECT_NE(log.find(" SSW Task got msg, end \n"), std::string::npos);
}

TEST_F(SswTaskTest, MessagesQueuedWhileBusyGiveOneHandleInputEach) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    ASSERT_EQ(task.open(nullptr), 0);
    rec_.SetGate(false);
    Send(task.localHandle, 0, 1, "first");
    // The service thread is now held in its handler with the first message.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(rec_.mu);
            return rec_.calls == 1;
        },
        kShortPatienceMs));
    Send(task.localHandle, 0, 2, "second");
    Send(task.localHandle, 0, 3, "third");
    ASSERT_TRUE(WaitFor([&] { return task.taskQueue->message_count() == 3; }, kShortPatienceMs));
    rec_.SetGate(true);
    ASSERT_TRUE(rec_.WaitGot(3));
    Send(task.localHandle, 0, 4, "fourth");
    ASSERT_TRUE(rec_.WaitGot(4));
    EXPECT_EQ(rec_.calls, 4);
    EXPECT_EQ(rec_.spurious, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rec_.got[i].msgType, i + 1);
}

TEST_F(SswTaskTest, MessagesWaitingBeforeOpenAreEachHandledOnce) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    // The queue is held from construction on, so peers can send before open.
    for (int i = 0; i < 5; ++i)
        Send(task.localHandle, 3, 10 + i, Payload(100, i));
    ASSERT_EQ(task.open(nullptr), 0);
    ASSERT_TRUE(rec_.WaitGot(5));
    Send(task.localHandle, 3, 15, "after");
    ASSERT_TRUE(rec_.WaitGot(6));
    EXPECT_EQ(rec_.calls, 6);
    EXPECT_EQ(rec_.spurious, 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rec_.got[i].msgType, 10 + i);
}

TEST_F(SswTaskTest, ExhaustedPoolHoldsTheReceiveThreadUntilABlockIsReleased) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    const Allocator::pair twoBlocks[] = {{Allocator::LONG_MSG, 2}};
    Allocator& pools = *Keep(new Allocator(1, twoBlocks));
    int ids[] = {6, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    rec_.SetGate(false);
    ASSERT_EQ(task.open(nullptr), 0);
    for (int i = 0; i < 8; ++i)
        Send(task.localHandle, 0, 100 + i, Payload(1012, i));
    // Two messages hold both blocks, the receive thread keeps the third, and
    // the other five wait in the bus queue.
    ASSERT_TRUE(WaitFor([&] { return task.taskQueue->message_count() == 2; }, kShortPatienceMs));
    ASSERT_TRUE(WaitFor(
        [&] {
            return Log().find("SSW Task Callback waits for a free block of " +
                              std::to_string(1012 + SSW_DESCRIPTOR_SIZE) + " bytes") !=
                   std::string::npos;
        },
        kShortPatienceMs));
    EXPECT_EQ(task.taskQueue->message_count(), 2u);
    rec_.SetGate(true);
    ASSERT_TRUE(rec_.WaitGot(8));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rec_.got[i].msgType, 100 + i);
        EXPECT_EQ(rec_.got[i].payload, Payload(1012, i));
    }
    EXPECT_EQ(rec_.spurious, 0);
    EXPECT_EQ(Log().find("dropped"), std::string::npos);
}

TEST_F(SswTaskTest, MessageNoPoolCanHoldIsDroppedAndServingGoesOn) {
    ASSERT_NO_FATAL_FAILURE(MakeBus(4000));
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 1, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    ASSERT_EQ(task.open(nullptr), 0);
    // A 2048-byte block holds records of up to 2047 bytes, descriptor included.
    const int longest = 2047 - SSW_DESCRIPTOR_SIZE;
    const int from = Handle("ConnectionTask");
    Send(task.localHandle, from, 40, Payload(longest, 1));
    Send(task.localHandle, from, 41, Payload(longest + 1, 2));
    Send(task.localHandle, from, 42, Payload(3000, 3));
    Send(task.localHandle, from, 43, Payload(10, 4));
    ASSERT_TRUE(rec_.WaitGot(2));
    EXPECT_EQ(rec_.got[0].msgType, 40);
    EXPECT_EQ(rec_.got[0].payload, Payload(longest, 1));
    EXPECT_EQ(rec_.got[1].msgType, 43);
    const std::string log = Log();
    EXPECT_NE(log.find("SSW Task Callback dropped msg_type=41 length=" +
                       std::to_string(longest + 1) + " from handle " + std::to_string(from)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SSW Task Callback dropped msg_type=42 length=3000 from handle"),
              std::string::npos);
    Send(task.localHandle, from, 44, "still serving");
    ASSERT_TRUE(rec_.WaitGot(3));
    EXPECT_EQ(rec_.spurious, 0);
}

TEST_F(SswTaskTest, DescriptorLongerThanTheReceiveBufferIsCut) {
    ASSERT_NO_FATAL_FAILURE(MakeBus(1040));
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 0};
    ReactorTask& task = Started(new ReactorTask(&pools, ids, rec_));
    ASSERT_EQ(task.open(nullptr), 0);
    // The bus reports the length as sent; its buffer holds the queue's maximum.
    std::vector<char> delivered(1040, 'x');
    ICB_IncomingMsg_t msg{};
    msg.data = delivered.data();
    msg.length = 1900;
    msg.msgType = 7;
    SSW_Task::Cli_Callback(&msg, &task);
    ASSERT_TRUE(rec_.WaitGot(1));
    EXPECT_EQ(rec_.got[0].length, 1040);
    EXPECT_EQ(rec_.got[0].payload, std::string(1040, 'x'));
    EXPECT_NE(Log().find("SSW Task Callback length 1900 beyond the 1040 bytes received"),
              std::string::npos);
}

TEST_F(SswTaskTest, PlainFormPullsWithGetMsg) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    PlainTask& task = Started(new PlainTask(&pools, "MgtTask", rec_));
    ASSERT_NE(task.localHandle, 0);
    ASSERT_EQ(task.open(nullptr), 0);
    const int from = Handle("MgtH323Task");
    for (int i = 0; i < 5; ++i)
        Send(task.localHandle, from, i, Payload(1040, i));
    ASSERT_TRUE(rec_.WaitGot(5));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rec_.got[i].msgType, i);
        EXPECT_EQ(rec_.got[i].srcHandle, from);
        EXPECT_EQ(rec_.got[i].payload, Payload(1040, i));
        EXPECT_EQ(rec_.got[i].blockLength, static_cast<size_t>(1040 + SSW_DESCRIPTOR_SIZE));
    }
    const std::string log = Log();
    EXPECT_NE(log.find("Construct SSW Task\n"), std::string::npos);
    EXPECT_NE(log.find("SSW Registration on queue \n"), std::string::npos);
}

TEST_F(SswTaskTest, PlainFormBaseServiceRoutineEndsAndCloses) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    SSW_Task& task = *Keep(new SSW_Task);
    task.allocator = &pools;
    task.localHandle = 0;  // as when the own queue is held elsewhere
    ASSERT_EQ(task.open(nullptr), 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find(" SSW Task closes down\n") != std::string::npos; },
                        kShortPatienceMs));
    task.wait();
    const std::string log = Log();
    EXPECT_NE(log.find("SSW ICB_Subscribe error\n"), std::string::npos);
    EXPECT_NE(log.find(" SSW class SVC method is empty\n"), std::string::npos);
    EXPECT_NE(log.find(" it MUST be implemented\n"), std::string::npos);
    EXPECT_NE(log.find(" SSW Task  - task is open \n"), std::string::npos);
}

// Reactor form served as the load balancer serves: long waits in the
// reactor, ended by stop's mark. A message left without a wake-up while the
// thread sleeps would wait there for the whole wait.
class StoppableTask : public ReactorTask {
  public:
    using ReactorTask::ReactorTask;
    int svc() override {
        initReactor();
        while (!stopTaken()) {
            ACE_Time_Value wait(100, 0);
            reactor->handle_events(wait);
        }
        return 0;
    }
    int handle_input(ACE_HANDLE h) override {
        if (stopMarkNext()) return 0;
        return ReactorTask::handle_input(h);
    }
    void Finish() {
        rec.SetGate(true);
        SSW_Task::stop();
        wait();
    }
};

// Messages come with gaps below and above the time the service thread looks
// for the next one before it sleeps, so that they find it handling, looking
// or asleep, and some come just as it decides to sleep: each is handed to
// handle_input once, in order, and none waits for the next.
TEST_F(SswTaskTest, ReactorFormHandsOutEachMessageOnceWhetherTheThreadIsAwakeOrAsleep) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 0};
    StoppableTask& task = Started(new StoppableTask(&pools, ids, rec_));
    ASSERT_EQ(task.open(nullptr), 0);
    const int gapsUs[] = {0, 3, 10, 18, 22, 30, 60};
    const int n = 700;
    for (int i = 0; i < n; ++i) {
        Send(task.localHandle, 0, i, Payload(16, i));
        // Every other one is answered before the next goes, as a requester
        // waits for its answer: one left without a wake-up is seen here.
        if (i % 2 == 1) {
            ASSERT_TRUE(rec_.WaitGot(static_cast<size_t>(i + 1))) << i;
        }
        const timespec gap = {0, gapsUs[i % 7] * 1000L};
        if (gap.tv_nsec > 0) nanosleep(&gap, nullptr);
    }
    ASSERT_TRUE(rec_.WaitGot(n));
    EXPECT_EQ(rec_.calls, n);
    EXPECT_EQ(rec_.spurious, 0);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(rec_.got[i].msgType, i);
}

// Queued messages do not hold back a timer that is due: a timer due at once,
// started by the first of six messages queued together, fires before the
// last of them is handled, though the service thread finds a message each
// time it looks.
TEST_F(SswTaskTest, DueTimerFiresWhileQueuedMessagesAreHandled) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 0};
    static int due;
    struct ArmingTask : ReactorTask {
        using ReactorTask::ReactorTask;
        int handle_input(ACE_HANDLE h) override {
            if (!armed) {
                EXPECT_GE(startTimer(ACE_Time_Value::zero, &due), 0);
            }
            armed = true;
            return ReactorTask::handle_input(h);
        }
        int handle_timeout(const ACE_Time_Value& now, const void* act) override {
            handledAtTimer = rec.got.size();
            return ReactorTask::handle_timeout(now, act);
        }
        bool armed = false;
        size_t handledAtTimer = 0;
    };
    ArmingTask& task = Started(new ArmingTask(&pools, ids, rec_));
    rec_.SetGate(false);
    ASSERT_EQ(task.open(nullptr), 0);
    // Six blocks stay below the task queue's high water mark.
    const int n = 6;
    for (int i = 0; i < n; ++i)
        Send(task.localHandle, 0, i, "x");
    // The first is held in its handler, the timer started; the rest wait.
    ASSERT_TRUE(WaitFor([&] { return task.taskQueue->message_count() == n; }, kShortPatienceMs));
    rec_.SetGate(true);
    ASSERT_TRUE(rec_.WaitGot(n));
    std::unique_lock<std::mutex> lock(rec_.mu);
    ASSERT_TRUE(rec_.cv.wait_for(lock, std::chrono::milliseconds(kShortPatienceMs),
                                 [&] { return !rec_.timers.empty(); }));
    EXPECT_EQ(rec_.timers, (std::vector<const void*>{&due}));
    EXPECT_LT(task.handledAtTimer, static_cast<size_t>(n));
}

// Timers are one-shot, and a stopped one never fires: of a timer stopped at
// once, one kept (both due in 1 ms) and a sentinel due well after them, the
// kept one and then the sentinel fire, each once, and nothing else. A timer
// that repeated would fire many times before the sentinel.
TEST_F(SswTaskTest, OneShotTimersFireOnceUnlessStopped) {
    ASSERT_NO_FATAL_FAILURE(MakeBus());
    Allocator& pools = *Keep(new Allocator(2, kServerPools));
    int ids[] = {6, 0};
    static int first, stopped, sentinel;
    struct TimerTask : ReactorTask {
        using ReactorTask::ReactorTask;
        // Timers are started from a handler, on the service thread.
        int handle_input(ACE_HANDLE h) override {
            ReactorTask::handle_input(h);
            long id = startTimer(ACE_Time_Value(0, 1000), &stopped);
            EXPECT_GE(id, 0);
            EXPECT_EQ(stopTimer(id), 1);
            EXPECT_GE(startTimer(ACE_Time_Value(0, 1000), &first), 0);
            EXPECT_GE(startTimer(ACE_Time_Value(0, 30000), &sentinel), 0);
            return 0;
        }
    };
    TimerTask& task = Started(new TimerTask(&pools, ids, rec_));
    ASSERT_EQ(task.open(nullptr), 0);
    Send(task.localHandle, 0, 1, "arm");
    std::unique_lock<std::mutex> lock(rec_.mu);
    ASSERT_TRUE(rec_.cv.wait_for(lock, std::chrono::milliseconds(kShortPatienceMs), [&] {
        return std::find(rec_.timers.begin(), rec_.timers.end(), &sentinel) != rec_.timers.end();
    }));
    EXPECT_EQ(rec_.timers, (std::vector<const void*>{&first, &sentinel}));
}

}  // namespace
