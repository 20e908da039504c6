// The delivering side of orvane-bridge: for every bridged queue of this host
// and every other host, one lane that pulls the queue's consumer on the
// stream from that host (CBridgeLayout.h) and sends each message into the
// queue from the stand-in of its sender's queue, so an answer to the
// sender's handle goes back the same way. A lane delivers in stream order,
// which is the order the sending bridge took the messages from its bus; a
// destination that refuses holds back its own lane only.
//
// Each lane has two threads: a fetcher, which owns the subscription (fetches,
// the check that the consumer is still there, making it again) and hands
// what it fetched to the deliverer, which owns everything held (order,
// dedupe, acknowledgements). So the next batch is on its way while one is
// delivered.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "CBridgeConfig.h"
#include "CBridgeConnection.h"

class CBridgeDeliverer {
  public:
    // handles: bus handle by queue name; conn: whom the lanes and the
    // messages delivered are told to.
    CBridgeDeliverer(const CBridgeConfig& cfg, const std::map<std::string, int>& handles,
                     CBridgeConnection& conn);
    ~CBridgeDeliverer();
    CBridgeDeliverer(const CBridgeDeliverer&) = delete;
    CBridgeDeliverer& operator=(const CBridgeDeliverer&) = delete;

    // Makes sure every stream into this host and every lane's consumer exist
    // (waiting and logging while the cluster cannot say), subscribes, and
    // adds the lanes to the connection's watch. nc and js must stay valid
    // for the life of the process.
    void Start(natsConnection* nc, jsCtx* js);
    // Starts the lanes' threads, once every side has been started.
    void StartThreads();

  private:
    // One message held by a lane, in stream order.
    struct Held {
        natsMsg* msg = nullptr;
        int64_t storedMs = 0;  // when JetStream stored it, its clock
        int attempts = 0;
        int delayMs = 0;        // pause before the next attempt
        int64_t lastLogMs = 0;  // last retry line, 0 while none
        int lastError = 0;      // errno of the last refusal
        // Found to be the next in its sender's order, with its run and
        // number, which become the lane's once it is done.
        bool ordered = false;
        std::string run;
        uint64_t number = 0;
    };
    enum DeliverResult { kDone, kRetry };
    // Where a lane starts on its consumer, as the consumer says.
    struct ConsumerStart {
        uint64_t last = 0;
        uint64_t lastDseq = 0;
        bool whole = false;
    };
    // What a lane's fetcher hands to its deliverer, in the order it happened:
    // a batch fetched, or the consumer made again (what is held came from the
    // old one, whose subscription the deliverer ends once it holds none of
    // its messages).
    struct Handed {
        std::vector<natsMsg*> msgs;
        bool restart = false;
        ConsumerStart start;
        natsSubscription* oldSub = nullptr;
    };
    // Where a head stands in its sending bridge's order of the lane.
    enum OrderResult {
        kNext,      // the next one, or one that carries no number
        kCopy,      // a copy of one delivered
        kDiverged,  // delivered from a copy of the stream that is not its leader's
        kUnknown,   // after a gap that could not be looked at yet
    };
    struct Lane {
        std::string src;     // the sending host
        std::string queue;   // the destination queue here
        std::string stream;  // ORVANE_<this host>_<src>
        std::string filter;  // orvane.<this host>.<src>.<queue>
        // The fetcher's.
        natsSubscription* sub = nullptr;
        int64_t quietSinceMs = 0;  // fetches without a message since then
        int64_t consumerCheckMs = 0;
        // Only "No responders" to the fetches, and when to leave for that.
        BridgeNoResponders noResponders;
        size_t fetchBeat = 0;  // the connection's number of the fetcher

        // Between the two, under handMutex. At most one batch waits: with
        // one being fetched and one delivered, three batches are out of the
        // consumer's four.
        std::mutex handMutex;
        std::condition_variable handedCv;  // something was handed
        std::condition_variable fetchCv;   // room, or the head taken
        std::deque<Handed> handed;
        bool blocked = false;  // the head is refused: nothing is fetched

        // The deliverer's.
        std::map<uint64_t, Held> held;
        uint64_t last = 0;      // stream sequence of the last message delivered
        uint64_t lastDseq = 0;  // delivery sequence of the last message fetched
        // Every delivery of the consumer since a moment when all it had out
        // were held here has been fetched: the first held one is the next.
        bool whole = false;
        int64_t wholeCheckMs = 0;
        uint64_t confirmedHead = 0;  // a head known to have nothing before it
        uint64_t refusedHead = 0;    // the head last asked about
        int64_t headCheckMs = 0;
        int64_t waitingSinceMs = 0;  // since when the head has not been the next
        int64_t waitLogMs = 0;
        int64_t lastKeepMs = 0;
        // Delivered, not yet acknowledged: only within DeliverReady.
        std::vector<natsMsg*> delivered;
        int64_t takenMs = 0;       // when messages were last handed over
        int64_t stuckCheckMs = 0;  // when the consumer was last looked at for it
        int64_t stepDownMs = 0;    // when the consumer's leader was last asked to go
        // The consumer's delivery count (plus one) when it was first seen
        // delivering nothing while a message waits for it, and since when.
        uint64_t stuckAt = 0;
        int64_t stuckSinceMs = 0;
        size_t beat = 0;  // the connection's number of the deliverer
        // The first ids (their hashes) of the messages delivered last, oldest
        // first: a stream can hold a message twice (stored again after an
        // election lost the answer to its first store), and the second copy
        // is not delivered.
        std::unordered_set<uint64_t> seen;
        std::deque<uint64_t> seenOrder;
        int64_t repeatLogMs = 0;
        int repeats = 0;  // repeats dropped since the last line
        // The sending bridge's run and number of the last message done.
        std::string run;
        uint64_t number = 0;
        int64_t divergedMs = 0;  // when a diverged copy was last seen
    };

    ConsumerStart EnsureConsumer(Lane& l, bool missing);
    void Subscribe(Lane& l);
    void FetchLoop(size_t index);
    void LaneLoop(size_t index);
    // Waits up to waitMs for something handed, then takes all of it.
    void TakeHanded(Lane& l, int waitMs);
    void Restart(Lane& l, Handed& h);
    void Take(Lane& l, natsMsg* msg);
    void DeliverReady(Lane& l);
    bool HeadIsNext(Lane& l, uint64_t head);
    void CheckWhole(Lane& l);
    DeliverResult Deliver(Lane& l, Held& h, uint64_t seq);
    void KeepHeld(Lane& l);
    // Makes the consumer again when it is gone and hands the restart over;
    // the fetcher's.
    void CheckConsumer(Lane& l);
    // Asks the stream's leader for the lane's first message at or after
    // seq: 1 with its sequence in *found, 0 when there is none, -1 when no
    // answer came.
    int NextStored(Lane& l, uint64_t seq, uint64_t* found);
    // Asks a consumer that delivers nothing while its stream holds messages
    // for it to hand its leadership to another server; the deliverer's, at
    // most every few seconds while nothing comes.
    void CheckStuck(Lane& l);
    void CheckStuck(Lane& l, const jsConsumerInfo* ci);
    void StepDown(Lane& l);
    // The head's place in its sender's order, a gap looked at in the
    // stream's leader; *run and *number are the head's own.
    OrderResult CheckOrder(Lane& l, natsMsg* msg, uint64_t seq, std::string* run, uint64_t* number);
    // Lets go of what is held, unacknowledged, after a diverged delivery.
    void DropHeld(Lane& l, uint64_t seq);
    void NoteRepeat(Lane& l);
    // Leaves the server when the lane's consumer has answered nothing but
    // "No responders" through it for longer than the lane allows.
    void CheckResponders(Lane& l, natsStatus fetched);
    void Ack(natsMsg* msg);
    void AckDelivered(Lane& l);
    // Whether a message with this first id was delivered lately, and its
    // record once delivered.
    bool Repeated(Lane& l, uint64_t id);
    void Remember(Lane& l, uint64_t id);

    const CBridgeConfig& cfg_;
    const std::map<std::string, int>& handles_;
    CBridgeConnection& conn_;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<std::thread> threads_;
    std::mutex waitingMutex_;
    std::vector<int64_t> waiting_;  // messages each lane holds
    void NoteWaiting(size_t lane, size_t held);
};
