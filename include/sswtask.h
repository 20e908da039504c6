// The bus-attached task: an ACE task bound to its own bus queue. The bus receive
// thread hands every message of that queue to Cli_Callback, which copies it into
// one pooled block on the task's message queue; one service thread takes the
// blocks in arrival order.
//
// Two forms share this class. The reactor form (the first constructor) owns a
// reactor and a timer heap: the reactor calls handle_input once per queued
// message. A message queued while the service thread is awake is handed out
// without a reactor notification; one that finds the thread asleep in the
// reactor wakes it through the reactor's notification. The plain form (the
// default constructor) has neither; its subclass pulls with getMsg. In both,
// a service thread that may run on more than one CPU looks for the next
// message for some microseconds after one before it sleeps.
#pragma once

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Message_Queue_T.h>
#include <ace/Notification_Strategy.h>
#include <ace/Reactor.h>
#include <ace/Task_T.h>
#include <ace/Thread_Mutex.h>
#include <ace/Timer_Heap.h>

#include <atomic>
#include <cstdint>

#include "allocator.h"
#include "bus_pub.h"

// Bus queue names of the platform's tasks, indexed by task id. Ids 1 to 19 are
// valid; entries 0 and 20 are empty, and 0 ends a task-id list.
enum { SSW_MAX_TASK_ID = 19, SSW_NUM_QUEUE_NAMES = 21, SSW_NUM_HANDLES = 23 };
extern const char* const l_msgQueues[SSW_NUM_QUEUE_NAMES];

// Size of the descriptor in front of every queued payload. It is the process's
// own ICB_IncomingMsg_t, so it grows with the width of its data pointer.
constexpr int SSW_DESCRIPTOR_SIZE = static_cast<int>(sizeof(ICB_IncomingMsg_t));

class CSswTaskReactor;

// The reactor form's task queue: every successful enqueue gives the task's
// reactor one more message to hand to handle_input, so that the reactor calls
// handle_input once per message. While the service thread is awake the
// message is only counted, and the reactor takes it before it waits again;
// a service thread asleep in the reactor is woken through the reactor's
// notification, once per sleep.
class CSswTaskQueue : public ACE_Message_Queue<ACE_MT_SYNCH> {
  public:
    CSswTaskQueue();
    ~CSswTaskQueue() override;

    void my_task(ACE_Task_Base* task);
    void reactor(ACE_Reactor* reactor);

    // Gives the reactor one more message for the task; returns 0.
    int notify() override;

  private:
    friend class CSswTaskReactor;

    // ACE's enqueue operations call only the queue's notification strategy,
    // never notify() itself; this strategy hands each enqueue to notify().
    class NotifyForwarder : public ACE_Notification_Strategy {
      public:
        explicit NotifyForwarder(CSswTaskQueue* queue);
        int notify() override;
        int notify(ACE_Event_Handler*, ACE_Reactor_Mask) override;

      private:
        CSswTaskQueue* queue_;
    };

    // The handler of the wake-up notification: the wake-up only ends the
    // reactor's wait, the messages are handed out afterwards.
    class WakeHandler : public ACE_Event_Handler {
      public:
        int handle_input(ACE_HANDLE) override { return 0; }
    };

    // Service thread: takes one message not yet handed to handle_input.
    bool takeOne();
    // Service thread, before it waits in the reactor: true when there is
    // no message to hand out, and from then on every enqueue wakes it.
    bool sleepIfIdle();
    // Service thread, after its wait: enqueues only count again.
    void awake();
    // No message queued that is not yet handed to handle_input (a hint).
    bool idle() const { return state_.load(std::memory_order_relaxed) == 0; }
    // Messages queued and not yet handed to handle_input.
    uint32_t queued() const { return state_.load() & ~kAsleep; }

    // The count of messages not yet handed to handle_input, and kAsleep
    // while the service thread waits (or is about to) in the reactor. The
    // count and the mark change together, so that every message is handed
    // out once: either its enqueue finds the thread awake and it is counted
    // for the thread to take, or it finds the mark, clears it and wakes the
    // thread, which then takes it by the count.
    static constexpr uint32_t kAsleep = 0x80000000u;
    std::atomic<uint32_t> state_;
    ACE_Task_Base* task_;
    ACE_Reactor* reactor_;
    NotifyForwarder forwarder_;
    WakeHandler wake_;
};

class SSW_Task : public ACE_Task<ACE_MT_SYNCH> {
  public:
    // Reactor form. taskIds is a list ended by 0, the own id first, then the
    // peers the task writes to; null makes a task without a bus queue.
    SSW_Task(int maxTimers, int maxNotifyIterations, Allocator* allocator, int* taskIds);
    // Plain form; the subclass sets allocator and localHandle.
    SSW_Task();
    ~SSW_Task() override;

    // Bus receive callback; userData is the task. Runs on the receive thread.
    static void Cli_Callback(ICB_IncomingMsg_t* msg, void* task);

    // Subscribes the task to its own queue and starts its one service thread.
    // Always returns 0; a failed subscription is logged.
    int open(void* args = nullptr) override;
    int close(u_long flags = 0) override;
    int svc() override;

    int handle_input(ACE_HANDLE handle = ACE_INVALID_HANDLE) override;
    int handle_timeout(const ACE_Time_Value& current_time, const void* act = nullptr) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // Takes the next queued message, waiting for one: msg receives the
    // descriptor with data pointing to buffer, which receives the payload. The
    // buffer must hold the largest message of the task's bus queue.
    void getMsg(ICB_IncomingMsg_t& msg, void* buffer);

    // Reactor form: creates the reactor and links the task queue to it. A
    // second call, on the service thread, only makes that thread the
    // reactor's owner.
    void initReactor();
    // One-shot timer on the task's timer heap; returns its id, negative on failure.
    long startTimer(const ACE_Time_Value& interval, const void* act);
    // Cancels a timer; returns the timer heap's result.
    int stopTimer(long timerId);

    // Ends the service in order. Called once, after open, from a thread
    // that is neither the receive nor the service thread. The receive thread
    // takes at most one more message off the bus (the first that comes, or
    // the wake-up this sends to the own queue), queues it and stops taking;
    // everything after it stays in the bus queue. The service thread handles
    // every message queued before the stop mark that follows, and its svc
    // then returns. Returns once the mark is queued.
    void stop();

    // Bus type of the wake-up that stop sends: an empty message from the own
    // queue. The receive thread drops such a message (one left by an
    // earlier holder of the queue too) instead of queueing it.
    static constexpr int32_t SSW_WAKE_MSG_TYPE = 0x4F525354;

    // Reactor-form fields, in the order the design gives them; the plain form
    // uses allocator and localHandle only.
    Allocator* allocator;
    int32_t handles[SSW_NUM_HANDLES];
    int32_t localHandle;
    ACE_Reactor* reactor;
    ACE_Timer_Heap* timerQueue;
    int32_t maxNotifyIterations;
    CSswTaskQueue* taskQueue;

  protected:
    // Service thread: waits for the next queued block and, when it is the
    // stop mark, takes it and returns true; a message stays for getMsg.
    bool stopMarkNext();
    // The service thread has taken the stop mark.
    bool stopTaken() const { return stopped_.load(); }

  private:
    // Receive thread, after its last message: queues the stop mark and
    // waits there until the process ends.
    [[noreturn]] void parkReceiver();
    bool isWakeUp(const ICB_IncomingMsg_t& msg) const;
    void queueStopMark();

    // Copies one bus message into a pooled block and queues it. Waits for a
    // block while the fitting pool is exhausted; drops (with a log line) only
    // a message that no pool can ever hold.
    void queueMessage(const ICB_IncomingMsg_t& msg);
    // Blocks until a pooled block of recordLength bytes can be had, or returns
    // null at once when no pool holds that many.
    ACE_Message_Block* takeBlock(int recordLength);
    void blockReleased();

    bool reactorForm_;
    // Payload bytes the bus receive thread can deliver: its buffer is the
    // queue's largest message. Set by open.
    int32_t rxBufSize_;
    // Receive thread waiting for a free block, and the signal the service
    // thread gives when it releases one.
    std::atomic<bool> blockWaiter_;
    ACE_Thread_Mutex poolMutex_;
    ACE_Condition_Thread_Mutex poolFreed_;
    // The stop: asked for, the receive thread parked after queueing the
    // mark, the service thread past the mark; and the reactor linked to the
    // task queue, so that a mark queued from outside is notified.
    std::atomic<bool> stopping_;
    std::atomic<bool> receiverParked_;
    std::atomic<bool> stopped_;
    std::atomic<bool> reactorLinked_;

    // Plain form, service thread: looks for a queued block for a few
    // microseconds before the queue's wait puts the thread to sleep, when
    // the process may run on more than one CPU.
    void awaitBlock();
    // Blocks put on the task queue by this class and not yet taken: a hint
    // for that look, never trusted for more.
    std::atomic<int> queuedBlocks_;
    const bool maySpin_;
};
