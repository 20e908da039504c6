// orvane-bridge's engine. The sending side holds a stand-in queue for every
// bridged queue that lives on another host and publishes what arrives there to
// JetStream, subject orvane.<host>.<queue>. The receiving side consumes this
// host's stream and sends each message into its local queue from the stand-in
// of the sender's queue, so an answer to the sender's handle goes back the
// same way. The connection to the cluster and the watchdog are
// CBridgeConnection's.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "CBridgeConfig.h"
#include "CBridgeConnection.h"

class CBridge {
  public:
    explicit CBridge(const CBridgeConfig& cfg);
    ~CBridge();
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    // Takes the stand-in queues, connects to NATS (waiting and logging while
    // no server answers), makes sure every host's stream and this host's
    // consumer exist, and starts the threads. Returns 0, or -1 after logging
    // why: a queue the bus lacks, a stand-in that another process holds.
    // The bus must be attached.
    int Start();

    // Tells systemd the bridge is ready and feeds its watchdog for as long as
    // every thread of the bridge keeps turning (CBridgeConnection::Run).
    // Never returns.
    void Run();

  private:
    struct StandIn {
        std::string queue;
        std::string node;
        std::string subject;
        int handle = 0;
        int maxMsgSize = 0;
    };
    // One message held by the receiving side, in stream order.
    struct Held {
        natsMsg* msg = nullptr;
        int64_t firstFailMs = 0;  // first failed delivery, 0 while none failed
        int attempts = 0;
        int delayMs = 0;        // pause before the next attempt
        int64_t lastLogMs = 0;  // last retry line, 0 while none
    };
    enum DeliverResult { kDone, kRetry };

    int TakeQueues();
    int EnsureStreams();
    int EnsureConsumer();
    void StandInLoop(size_t index);
    void Publish(const StandIn& si, int srcHandle, int msgType, const void* data, int len);
    void Republish(natsMsg* msg);
    void RetryLoop();
    static void OnPubAck(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
    void ReceiveLoop();
    void Take(natsMsg* msg);
    void DeliverInOrder();
    DeliverResult Deliver(Held& h, uint64_t seq);
    void SkipIfGone();
    void KeepHeld();
    void Ack(natsMsg* msg);
    void Beat(size_t thread);
    static int64_t NowMs();

    const CBridgeConfig& cfg_;
    std::vector<std::string> handleNames_;  // queue name by handle; [0] unused
    std::map<std::string, int> handles_;    // handle by queue name
    std::vector<StandIn> standIns_;
    std::string stream_;  // this host's stream

    CBridgeConnection conn_;
    jsCtx* js_ = nullptr;  // the connection's
    natsSubscription* sub_ = nullptr;

    // Sending side: messages taken from the bus whose storing JetStream has
    // not yet confirmed, and those waiting to be sent again.
    std::mutex pubMutex_;
    std::condition_variable pubRoom_;
    int inFlight_ = 0;
    std::map<natsMsg*, uint64_t> order_;  // place in the order taken from the bus
    uint64_t nextOrder_ = 0;
    int unanswered_ = 0;                  // handed to the client, no answer yet
    std::map<uint64_t, natsMsg*> retry_;  // refused, waiting to go again, in order
    std::set<natsMsg*> failed_;           // refused at least once, not yet stored
    std::atomic<uint64_t> nextId_{0};
    std::string idPrefix_;
    // Sending order: ids, their chain and the hand-over to the client.
    std::mutex sendMutex_;
    bool chain_ = false;                         // each message names the one before
    std::map<std::string, std::string> lastId_;  // last id sent, by destination host
    int64_t lastPubErrorLogMs_ = 0;
    int pubErrorsSinceLog_ = 0;

    // Receiving side, touched by the receive thread alone.
    std::map<uint64_t, Held> held_;
    uint64_t expected_ = 1;  // stream sequence of the next message to deliver
    uint64_t gapCheckedFor_ = 0;
    int64_t gapCheckedMs_ = 0;
    int64_t lastKeepMs_ = 0;

    std::vector<std::thread> threads_;
};
