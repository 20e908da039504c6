#include "sswtask.h"

#include <ace/Countdown_Time.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "CLogBatch.h"

const char* const l_msgQueues[SSW_NUM_QUEUE_NAMES] = {
    "",
    "ConnectionTask",
    "ConnectionTask1",
    "ConnectionTask2",
    "ConnectionTask3",
    "ConnectionTask4",
    "LoadBalTask",
    "TranH323Task",
    "TranH323Task1",
    "TranH323Task2",
    "TranH323Task3",
    "TranH323Task4",
    "TranSIPTask",
    "TranSIPTask1",
    "TranSIPTask2",
    "TranSIPTask3",
    "TranSIPTask4",
    "MgtTask",
    "MgtH323Task",
    "MgtSIPTask",
    "",
};

namespace {

// The task queue holds at most this many bytes of blocks before the receive
// thread waits.
constexpr size_t kTaskQueueWaterMark = 16384;

// How long the receive thread sleeps between looks at an exhausted pool when
// no release wakes it first: blocks may also come back from other code.
// NOLINTNEXTLINE(cert-err58-cpp): two integers, normalised; nothing can throw.
const ACE_Time_Value kPoolRetry(0, 10000);

// The block address as the 32-bit number "%d" takes; only its low bits show.
int addressAsInt(const void* p) {
    return static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

// Largest record (descriptor and payload) that any pool of a can hold.
int largestRecord(const Allocator& a) {
    int largest = 0;
    for (const Allocator::poolSlot_t& slot : a.poolTable)
        if (slot.numBlocks > 0 && slot.blockSize - 1 > largest) largest = slot.blockSize - 1;
    return largest;
}

// Room for the payload text in its log line: what ACE takes in one record,
// less the line's own words.
constexpr size_t kPayloadTextRoom = ACE_MAXLOGMSGLEN - 64;

// Logs the payload as text, up to its first zero byte and never beyond it.
// Any peer writes that text, so what is not printable is escaped: a newline
// in it must not start a line of its own in the log.
void logPayloadText(const char* text, size_t length) {
    if (!ACE_LOG_MSG->log_priority_enabled(LM_DEBUG)) return;
    char shown[kPayloadTextRoom];
    CLogBatch::printable(text, strnlen(text, length), shown, sizeof shown);
    ACE_DEBUG((LM_DEBUG, " SSW Task got msg, %s \n", shown));
}

// How long the service thread of the reactor form looks for the next message
// before it waits in the reactor, after a message: a request answered is
// often followed by the next one within microseconds, and a thread woken
// through the kernel costs several. Never while the thread may run on one
// CPU only, where it would keep that CPU from the receive thread.
const int64_t kServiceSpinNs = 20000;

// Messages handed to handle_input in a row before the reactor also looks at
// its other events (its notifications, handles and timers) without waiting.
const int kHandOutsBeforePoll = 16;

const int64_t kCpusAskedEveryNs = 1000000000;

int64_t monoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Whether the calling thread may run on more than one CPU.
bool onSeveralCpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

}  // namespace

// The reactor of the reactor form. Its handle_events hands the task's queued
// messages to handle_input one by one, and waits in the select reactor only
// when there is none: a message that comes while the service thread is awake
// costs no notification, no system call and no wake-up. Signals are not
// masked around the dispatch: nothing registers a signal handler with a
// task's reactor, and the servers block their signals in this thread anyway.
class CSswTaskReactor : public ACE_Select_Reactor {
  public:
    explicit CSswTaskReactor(CSswTaskQueue* queue)
        : ACE_Select_Reactor(nullptr, nullptr, ACE_DISABLE_NOTIFY_PIPE_DEFAULT, nullptr, false),
          queue_(queue),
          maySpin_(onSeveralCpus()),
          askedCpusAt_(monoNs()),
          busy_(false),
          handedInARow_(0) {}

    using ACE_Select_Reactor::handle_events;

    // Returns the number of handlers dispatched, as the select reactor does.
    int handle_events(ACE_Time_Value* maxWait) override {
        // Another thread, or a deactivated reactor, gets the select
        // reactor's own answer.
        if (!ACE_OS::thr_equal(ACE_Thread::self(), owner_) || deactivated_ != 0)
            return ACE_Select_Reactor::handle_events(maxWait);
        ACE_Countdown_Time countdown(maxWait);
        if (handedInARow_ >= kHandOutsBeforePoll) {
            handedInARow_ = 0;
            ACE_Time_Value none = ACE_Time_Value::zero;
            const int others = ACE_Select_Reactor::handle_events(&none);
            if (others < 0) return others;
            return others + handOut();
        }
        int handed = handOut();
        if (handed != 0) return handed;
        // Looked for only after a message: a loop that waits in short
        // turns for nothing does not spin in each of them.
        if (busy_ && maySpin_) {
            int64_t budget = kServiceSpinNs;
            if (maxWait != nullptr)
                budget =
                    std::min<int64_t>(budget, static_cast<int64_t>(maxWait->sec()) * 1000000000 +
                                                  static_cast<int64_t>(maxWait->usec()) * 1000);
            spin(budget);
            handed = handOut();
            if (handed != 0) return handed;
        }
        busy_ = false;
        handedInARow_ = 0;
        if (!queue_->sleepIfIdle()) return handOut();
        // The affinity may change while the process runs; asked again at
        // most once a second, where the thread is about to sleep anyway.
        const int64_t now = monoNs();
        if (now - askedCpusAt_ > kCpusAskedEveryNs) {
            askedCpusAt_ = now;
            maySpin_ = onSeveralCpus();
        }
        ACE_Time_Value left;
        ACE_Time_Value* wait = nullptr;
        if (maxWait != nullptr) {
            // The select reactor counts its own wait down on a copy; this
            // call's countdown takes the whole call off the caller's time.
            countdown.update();
            left = *maxWait;
            wait = &left;
        }
        const int waited = ACE_Select_Reactor::handle_events(wait);
        queue_->awake();
        if (waited < 0) return waited;
        return waited + handOut();
    }

  private:
    // Hands at most max_notify_iterations queued messages to handle_input,
    // as the select reactor hands out notifications, with the reactor's
    // token held; then runs the timers that are due. Returns the number
    // handed out. Without a limit it hands out those queued when it begins:
    // messages that keep coming must not keep it from the timers.
    int handOut() {
        int most = max_notify_iterations();
        if (most <= 0) most = static_cast<int>(queue_->queued());
        int handed = 0;
        {
            ACE_GUARD_RETURN(ACE_Select_Reactor_Token, guard, token_, -1);
            while (handed < most && queue_->takeOne()) {
                ++handed;
                ACE_Event_Handler* task = queue_->task_;
                if (task->handle_input(ACE_INVALID_HANDLE) == -1)
                    task->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::EXCEPT_MASK);
            }
        }
        if (handed == 0) return 0;
        busy_ = true;
        handedInARow_ += handed;
        ACE_Timer_Queue* timers = timer_queue();
        if (timers != nullptr && !timers->is_empty()) handed += timers->expire();
        return handed;
    }

    // Looks for a message for at most budget nanoseconds.
    void spin(int64_t budget) {
        if (budget <= 0) return;
        const int64_t until = monoNs() + budget;
        for (int i = 1; queue_->idle(); ++i) {
            cpuRelax();
            if (i % 16 == 0 && monoNs() > until) return;
        }
    }

    CSswTaskQueue* queue_;
    bool maySpin_;
    int64_t askedCpusAt_;
    // A message was handed out since the last wait.
    bool busy_;
    int handedInARow_;
};

namespace {

// The reactor form's reactor, on the task's queue.
ACE_Reactor* makeTaskReactor(CSswTaskQueue* queue) {
    return new ACE_Reactor(new CSswTaskReactor(queue), true);
}

}  // namespace

CSswTaskQueue::CSswTaskQueue()
    : ACE_Message_Queue<ACE_MT_SYNCH>(kTaskQueueWaterMark, kTaskQueueWaterMark, nullptr),
      state_(0),
      task_(nullptr),
      reactor_(nullptr),
      forwarder_(this) {
    notification_strategy(&forwarder_);
}

CSswTaskQueue::~CSswTaskQueue() {}

CSswTaskQueue::NotifyForwarder::NotifyForwarder(CSswTaskQueue* queue)
    : ACE_Notification_Strategy(nullptr, ACE_Event_Handler::NULL_MASK), queue_(queue) {}

int CSswTaskQueue::NotifyForwarder::notify() {
    return queue_->notify();
}

int CSswTaskQueue::NotifyForwarder::notify(ACE_Event_Handler*, ACE_Reactor_Mask) {
    return queue_->notify();
}

void CSswTaskQueue::my_task(ACE_Task_Base* task) {
    task_ = task;
}

void CSswTaskQueue::reactor(ACE_Reactor* reactor) {
    reactor_ = reactor;
}

int CSswTaskQueue::notify() {
    uint32_t s = state_.load();
    while (!state_.compare_exchange_weak(s, (s & ~kAsleep) + 1)) {
    }
    // The task creates its reactor before it subscribes, so every enqueue
    // that can find the service thread asleep finds one here.
    if ((s & kAsleep) != 0 && reactor_ != nullptr)
        reactor_->notify(&wake_, ACE_Event_Handler::READ_MASK, nullptr);
    return 0;
}

bool CSswTaskQueue::takeOne() {
    uint32_t s = state_.load();
    while ((s & ~kAsleep) != 0)
        if (state_.compare_exchange_weak(s, s - 1)) return true;
    return false;
}

bool CSswTaskQueue::sleepIfIdle() {
    uint32_t none = 0;
    return state_.compare_exchange_strong(none, kAsleep);
}

void CSswTaskQueue::awake() {
    state_.fetch_and(~kAsleep);
}

SSW_Task::SSW_Task(int maxTimers, int maxNotifyIterations, Allocator* alloc, int* taskIds)
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      allocator(nullptr),
      handles(),
      localHandle(0),
      reactor(nullptr),
      timerQueue(nullptr),
      maxNotifyIterations(maxNotifyIterations),
      taskQueue(new CSswTaskQueue),
      reactorForm_(true),
      rxBufSize_(0),
      blockWaiter_(false),
      poolFreed_(poolMutex_),
      stopping_(false),
      receiverParked_(false),
      stopped_(false),
      reactorLinked_(false),
      queuedBlocks_(0),
      maySpin_(onSeveralCpus()) {
    msg_queue(taskQueue);
    // ACE's timer heap writes before its node array when made with no room,
    // so a task that wants no timers still gets a heap of one.
    timerQueue = new ACE_Timer_Heap(static_cast<size_t>(maxTimers > 0 ? maxTimers : 1), true);
    if (taskIds == nullptr) return;
    ACE_DEBUG((LM_DEBUG, "Construct SSW Task : Message Communication Initialization\n"));
    allocator = alloc;
    for (int pos = 0; taskIds[pos] != 0; ++pos) {
        const int id = taskIds[pos];
        if (id < 1 || id > SSW_MAX_TASK_ID) {
            ACE_DEBUG((LM_DEBUG, "SSW Task skips task id %d: no queue has that id\n", id));
            continue;
        }
        if (pos == 0) {
            localHandle = ICB_LocalQ(l_msgQueues[id]);
            handles[0] = localHandle;
        } else {
            handles[id] = ICB_RemoteQ(l_msgQueues[id]);
        }
        ACE_DEBUG((LM_DEBUG, " SSW_Task register on msg queue %s\n", l_msgQueues[id]));
    }
}

SSW_Task::SSW_Task()
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      allocator(nullptr),
      handles(),
      localHandle(0),
      reactor(nullptr),
      timerQueue(nullptr),
      maxNotifyIterations(0),
      taskQueue(nullptr),
      reactorForm_(false),
      rxBufSize_(0),
      blockWaiter_(false),
      poolFreed_(poolMutex_),
      stopping_(false),
      receiverParked_(false),
      stopped_(false),
      reactorLinked_(false),
      queuedBlocks_(0),
      maySpin_(onSeveralCpus()) {
    ACE_DEBUG((LM_DEBUG, "Construct SSW Task\n"));
}

SSW_Task::~SSW_Task() {}

int SSW_Task::open(void*) {
    if (!reactorForm_ || localHandle != 0) {
        ACE_DEBUG((LM_DEBUG, "SSW Registration on queue \n"));
        ICB_QueInfo_t info;
        if (ICB_QueInfoH(localHandle, &info) == 0) rxBufSize_ = info.maxMsgSize;
        // The receive thread may queue a message before the service thread
        // runs, so the reactor it notifies must exist before the subscription.
        if (reactorForm_) initReactor();
        if (ICB_Subscribe(localHandle, Cli_Callback, this) < 0)
            ACE_DEBUG((LM_DEBUG, "SSW ICB_Subscribe error\n"));
    }
    ACE_DEBUG((LM_DEBUG, " SSW Task  - task is open \n"));
    activate();
    return 0;
}

void SSW_Task::Cli_Callback(ICB_IncomingMsg_t* msg, void* task) {
    SSW_Task* t = static_cast<SSW_Task*>(task);
    if (!t->isWakeUp(*msg)) t->queueMessage(*msg);
    // Checked after the message is queued: what the bus gave is never lost.
    if (t->stopping_.load()) t->parkReceiver();
}

bool SSW_Task::isWakeUp(const ICB_IncomingMsg_t& msg) const {
    return msg.msgType == SSW_WAKE_MSG_TYPE && msg.length == 0 && msg.srcHandle == localHandle &&
           localHandle != 0;
}

void SSW_Task::parkReceiver() {
    queueStopMark();
    receiverParked_.store(true);
    // Returning would take the next message off the bus. Every signal the
    // servers take is blocked in this thread, so pause never returns.
    for (;;)
        ::pause();
}

void SSW_Task::queueStopMark() {
    ACE_Message_Block* mark = new ACE_Message_Block(0, ACE_Message_Block::MB_STOP);
    // Counted before it is queued: the count may run ahead of the queue,
    // never behind it, or the service thread would spin for nothing.
    queuedBlocks_.fetch_add(1);
    if (putq(mark) == -1) {
        queuedBlocks_.fetch_sub(1);
        mark->release();
    }
}

void SSW_Task::stop() {
    stopping_.store(true);
    const bool receiving = localHandle != 0 && icb_SubscriptionRuns(localHandle) == 1;
    if (receiving) {
        // The receive thread may be waiting on an empty queue: a message of
        // its own wakes it. A full queue needs none, and refuses it; then the
        // wake-up is tried again while the thread neither parks nor ends.
        const char none = 0;
        const ACE_Time_Value pause(0, 10000);
        bool sent = false;
        for (int turn = 0;; ++turn) {
            if (!sent && turn % 10 == 0)
                sent = ICB_SendBuf(localHandle, localHandle, SSW_WAKE_MSG_TYPE, &none, 0) == 0;
            if (receiverParked_.load()) return;
            if (icb_SubscriptionRuns(localHandle) == 0) break;
            ACE_OS::sleep(pause);
        }
    }
    // No receive thread queues anything any more, so the mark goes last from
    // here; the reactor form first waits for the service thread to link its
    // reactor, without which the mark would raise no notification.
    const ACE_Time_Value pause(0, 1000);
    while (reactorForm_ && !reactorLinked_.load())
        ACE_OS::sleep(pause);
    queueStopMark();
}

bool SSW_Task::stopMarkNext() {
    awaitBlock();
    ACE_Message_Block* head = nullptr;
    if (msg_queue()->peek_dequeue_head(head) == -1) return false;
    if (head->msg_type() != ACE_Message_Block::MB_STOP) return false;
    msg_queue()->dequeue_head(head);
    queuedBlocks_.fetch_sub(1);
    head->release();
    stopped_.store(true);
    return true;
}

void SSW_Task::awaitBlock() {
    // The reactor form's reactor looks for messages itself; a handler there
    // only runs with a message queued.
    if (reactorForm_ || queuedBlocks_.load() > 0 || !maySpin_) return;
    const int64_t until = monoNs() + kServiceSpinNs;
    for (int i = 1; queuedBlocks_.load(std::memory_order_relaxed) <= 0; ++i) {
        cpuRelax();
        if (i % 16 == 0 && monoNs() > until) break;
    }
}

void SSW_Task::queueMessage(const ICB_IncomingMsg_t& msg) {
    ICB_IncomingMsg_t desc = msg;
    // The bus reports the length as sent, which may exceed what its receive
    // buffer took; only what was delivered may be read.
    if (desc.length < 0 || desc.length > rxBufSize_) {
        ACE_DEBUG((LM_DEBUG,
                   "SSW Task Callback length %d beyond the %d bytes received; cut to them\n",
                   desc.length, rxBufSize_));
        desc.length = desc.length < 0 ? 0 : rxBufSize_;
    }
    const int recordLength = desc.length + SSW_DESCRIPTOR_SIZE;
    ACE_Message_Block* mb = takeBlock(recordLength);
    if (mb == nullptr) {
        ACE_ERROR((LM_ERROR,
                   "SSW Task Callback dropped msg_type=%d length=%d from handle %d: no pool "
                   "holds %d bytes\n",
                   desc.msgType, desc.length, desc.srcHandle, recordLength));
        return;
    }
    std::memcpy(mb->wr_ptr(), &desc, SSW_DESCRIPTOR_SIZE);
    std::memcpy(mb->wr_ptr() + SSW_DESCRIPTOR_SIZE, msg.data, static_cast<size_t>(desc.length));
    mb->wr_ptr(static_cast<size_t>(recordLength));
    ACE_DEBUG((LM_DEBUG, "taken buff is %d \n", addressAsInt(mb->base())));
    ACE_DEBUG((LM_DEBUG, "SSW Task Callback received msg_type=%d ", desc.msgType));
    ACE_DEBUG((LM_DEBUG, "SSW length=%d \n ", recordLength));
    queuedBlocks_.fetch_add(1);
    if (putq(mb) == -1) {
        queuedBlocks_.fetch_sub(1);
        // Only a deactivated queue refuses; the block must not be lost.
        ACE_ERROR((LM_ERROR, "SSW Task Callback cannot queue msg_type=%d length=%d\n", desc.msgType,
                   desc.length));
        mb->release();
    }
}

ACE_Message_Block* SSW_Task::takeBlock(int recordLength) {
    if (allocator == nullptr || recordLength > largestRecord(*allocator)) return nullptr;
    ACE_Message_Block* mb = nullptr;
    int size = 0;
    if (allocator->allocmemByLength(recordLength, mb, size) == 0) return mb;
    // The fitting pool is exhausted: keep the message and wait for a release,
    // so that further messages stay in the bus queue meanwhile.
    ACE_DEBUG((LM_DEBUG, "SSW Task Callback waits for a free block of %d bytes\n", recordLength));
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, poolMutex_, nullptr);
    blockWaiter_.store(true);
    while (allocator->allocmemByLength(recordLength, mb, size) != 0) {
        ACE_Time_Value until = ACE_OS::gettimeofday() + kPoolRetry;
        poolFreed_.wait(&until);
    }
    blockWaiter_.store(false);
    return mb;
}

void SSW_Task::blockReleased() {
    if (!blockWaiter_.load()) return;
    ACE_GUARD(ACE_Thread_Mutex, guard, poolMutex_);
    poolFreed_.signal();
}

void SSW_Task::getMsg(ICB_IncomingMsg_t& msg, void* buffer) {
    awaitBlock();
    ACE_Message_Block* mb = nullptr;
    getq(mb);
    queuedBlocks_.fetch_sub(1);
    std::memcpy(&msg, mb->rd_ptr(), SSW_DESCRIPTOR_SIZE);
    msg.data = buffer;
    const size_t length = static_cast<size_t>(msg.length);
    std::memcpy(buffer, mb->rd_ptr() + SSW_DESCRIPTOR_SIZE, length);
    mb->release();
    blockReleased();
    logPayloadText(static_cast<const char*>(buffer), length);
}

void SSW_Task::initReactor() {
    if (reactor != nullptr) {
        reactor->owner(ACE_Thread::self());
        return;
    }
    reactor = makeTaskReactor(taskQueue);
    reactor->open(10, false, nullptr, nullptr);
    reactor->timer_queue(timerQueue);
    reactor->max_notify_iterations(maxNotifyIterations);
    taskQueue->my_task(this);
    taskQueue->reactor(reactor);
    reactorLinked_.store(true);
}

int SSW_Task::svc() {
    if (!reactorForm_) {
        ACE_DEBUG((LM_DEBUG, " SSW class SVC method is empty\n"));
        ACE_DEBUG((LM_DEBUG, " it MUST be implemented\n"));
        return 0;
    }
    initReactor();
    while (!stopTaken()) {
        ACE_Time_Value wait(0, 100);
        reactor->handle_events(wait);
    }
    return 0;
}

int SSW_Task::close(u_long) {
    ACE_DEBUG((LM_DEBUG, " SSW Task closes down\n"));
    return 0;
}

int SSW_Task::handle_input(ACE_HANDLE) {
    return 0;
}

int SSW_Task::handle_timeout(const ACE_Time_Value&, const void*) {
    return 0;
}

int SSW_Task::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
    return 0;
}

long SSW_Task::startTimer(const ACE_Time_Value& interval, const void* act) {
    const ACE_Time_Value expiry = timerQueue->gettimeofday() + interval;
    return timerQueue->schedule(this, act, expiry, ACE_Time_Value::zero);
}

int SSW_Task::stopTimer(long timerId) {
    return timerQueue->cancel(timerId, nullptr, 0);
}
