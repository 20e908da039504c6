// The publishing side of orvane-bridge: a stand-in queue on this bus for
// every bridged queue that lives on another host, whose messages go to
// JetStream on orvane.<host>.<this host>.<queue> (CBridgeLayout.h). Each
// stream between two hosts has this bridge as its only publisher, so every
// message names the one sent before it into that stream
// (Nats-Expected-Last-Msg-Id): JetStream stores the messages of each
// destination host in the order they left the bus, once each.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CBridgeConfig.h"
#include "CBridgeConnection.h"

class CBridgePublisher {
  public:
    // names: queue name by bus handle ([0] unused); conn: whom the threads
    // and the messages stored are told to.
    CBridgePublisher(const CBridgeConfig& cfg, const std::vector<std::string>& names,
                     CBridgeConnection& conn);
    ~CBridgePublisher();
    CBridgePublisher(const CBridgePublisher&) = delete;
    CBridgePublisher& operator=(const CBridgePublisher&) = delete;

    // Takes the stand-in queue of every bridged queue of another host.
    // Returns 0, or -1 after logging which one another process holds.
    int TakeStandIns();
    // Makes sure the stream into every other host exists (waiting and
    // logging while the cluster cannot say) and adds the threads to the
    // connection's watch. js must stay valid for the life of the process.
    void Start(jsCtx* js);
    // Starts the threads, once every side has been started.
    void StartThreads();
    // The client's acknowledgement handler, for the JetStream context's
    // options; closure is the publisher.
    static void OnPubAck(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
    // The connection was made again: what was written to the lost one and
    // not yet answered goes again within retry_delay_ms, not after its
    // time-out.
    void Reconnected();

  private:
    struct StandIn {
        std::string queue;
        std::string node;
        std::string subject;
        int handle = 0;
        int maxMsgSize = 0;
    };
    // A message on its way: its place in the bus order and its destination.
    struct Pending {
        uint64_t order = 0;
        std::string node;
    };

    void StandInLoop(size_t index);
    void Publish(const StandIn& si, int srcHandle, int msgType, const void* data, int len);
    void Republish(natsMsg* msg);
    void RetryLoop();
    void StreamCheckLoop();
    void EnsureStream(const std::string& node, bool missing);
    void CheckStreams();
    // Leaves the server when a host's stream has answered nothing but "No
    // responders" for longer than its flow allows.
    void CheckResponders();
    // What the client still waits an answer for goes to the retry list;
    // forget: every answer still counted as due is given up on. sendMutex_
    // held.
    void TakeBackUnanswered(bool forget);
    // Drops msg for good with an error line; pubMutex_ held.
    void DropLocked(natsMsg* msg, const char* why);
    void RetryLocked(natsMsg* msg);
    std::string NewId();

    const CBridgeConfig& cfg_;
    const std::vector<std::string>& names_;
    CBridgeConnection& conn_;
    std::vector<StandIn> standIns_;
    jsCtx* js_ = nullptr;
    std::atomic<bool> published_{false};         // the client took a message once
    std::atomic<bool> reconnected_{false};       // since the retry thread last looked
    std::atomic<bool> forgetUnanswered_{false};  // answers overdue: stop waiting

    // The messages into one destination host taken from the bus whose
    // storing JetStream has not yet confirmed, and those waiting to be sent
    // again.
    struct Flow {
        int inFlight = 0;                    // at most publish_window
        int unanswered = 0;                  // handed to the client, no answer yet
        std::map<uint64_t, natsMsg*> retry;  // refused, waiting to go again, in order
        std::set<natsMsg*> failed;           // refused at least once, not yet stored
        int64_t retrySinceMs = 0;            // when retry last became non-empty
        // Only "No responders" since a store, and when to leave for that.
        BridgeNoResponders noResponders;
        // The last messages stored, oldest first: a stream whose new leader
        // lacks some that the cluster said it stored gets them again.
        struct Kept {
            std::string id;
            natsMsg* msg = nullptr;
            uint64_t order = 0;
        };
        std::deque<Kept> stored;
        size_t storedBytes = 0;
        // The stream's last id, when a refusal named one of the kept ones
        // before the last: what was kept after it goes again.
        std::string rewoundTo;
        // A refusal named as the stream's last an id not kept here (a
        // stream made anew): the next retry goes without an expectation.
        bool lastUnknown = false;
        void Answered() {
            if (unanswered > 0) --unanswered;
        }
    };
    Flow& FlowOf(natsMsg* msg);  // pubMutex_ held
    // Keeps msg, stored, among the flow's last; pubMutex_ held.
    void KeepLocked(Flow& f, natsMsg* msg, uint64_t order);
    // Moves what the flow kept after its stream's last id into batch, to
    // go again; returns that id, or "" when nothing was lost. pubMutex_
    // held.
    std::string TakeBackLost(const std::string& node, Flow& f, std::map<uint64_t, natsMsg*>* batch);

    std::mutex pubMutex_;
    std::condition_variable pubRoom_;
    std::map<std::string, Flow> flows_;  // by destination host, made at start
    std::map<natsMsg*, Pending> pending_;
    uint64_t nextOrder_ = 0;
    std::set<natsMsg*> renew_;       // to go again under a fresh id
    std::set<std::string> suspect_;  // hosts whose stream may be gone
    int64_t lastStreamCheckMs_ = 0;
    int64_t lastPubErrorLogMs_ = 0;
    int pubErrorsSinceLog_ = 0;

    // Sending order: ids, their chain and the hand-over to the client.
    std::mutex sendMutex_;
    std::map<std::string, std::string> lastId_;  // last id sent, by destination host
    // This run's mark, and the number of the last message sent on each
    // subject: the receiving bridge tells by them a gap or a copy in what a
    // consumer delivers.
    std::string run_;
    std::map<std::string, uint64_t> sent_;
    std::vector<unsigned char> random_;  // unused random bytes for ids
    size_t randomUsed_ = 0;

    std::vector<std::thread> threads_;
    std::vector<size_t> beats_;  // the connection's numbers of the threads
};
