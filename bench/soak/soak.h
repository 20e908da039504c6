// orvane-soak: both servers under load from peer processes for a long time,
// with the servers killed and restarted at random moments (or, in bridge mode,
// with the peers on another bus than the servers and the bridges between the
// buses killed and restarted, and now and then a NATS server). Shared between the
// parent and the peers it forks: the options, the record in shared memory
// through which the parent tells the peers when a server was killed and the
// peers hand back what they counted, and the peers' entry points.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "bench.h"

namespace orvane_soak {

// Queues the load balancer audits at start, apart from its own: its peers.
constexpr const char* kLbPeerQueues[] = {"ConnectionTask", "ConnectionTask1", "ConnectionTask2",
                                         "TranH323Task",   "TranH323Task1",   "TranH323Task2",
                                         "TranH323Task3",  "TranH323Task4"};
constexpr int kMaxLbPeers = 8;
constexpr int kMaxMgtSenders = 4;
// A GET_PARAM asks for 0 to 32 ids; its count comes back in the answer, the
// only field of the request that does. Sender s uses the counts c with
// c % senders == s, in turn, so the count names the sender and, within the
// window, the request.
constexpr int kMgtCounts = 33;
constexpr int kMaxWindow = 8;
// Bounds of --kill-min and --timeout.
constexpr double kMinKillSeconds = 0.5;
constexpr double kMaxTimeoutSeconds = 600;
// The kill log keeps the last kKillLog kills of each server. Kills of one
// server are at least kMinKillSeconds apart, so these span far longer than a
// request can wait for its answer (at most the time-out and a second).
constexpr int kKillLog = 4096;
static_assert((kKillLog - 1) * kMinKillSeconds > 2 * kMaxTimeoutSeconds + 10,
              "the kill log must outlast every request");
constexpr int kRing = 64;  // entries of a management sender's ring; above kMaxWindow

// Bridge mode: the bridges' publish window and fetch batch. A killed bridge
// loses at most its window (taken from the bus, not yet stored) and delivers
// again at most what its consumer lets await acknowledgement, four batches.
// Small, so that the bounds are tight enough to mean something.
constexpr int kBridgePublishWindow = 16;
constexpr int kBridgeFetchBatch = 4;
constexpr int kBridgeAckPending = 4 * kBridgeFetchBatch;
// NATS servers of the bridge mode's cluster.
constexpr int kNatsServers = 3;
// Targets of the bridge mode's kills, in the outage log's `who`.
enum Outage { kBridgeA = 0, kBridgeB = 1, kNats0 = 2 };

enum Server { kLb = 0, kMgt = 1, kServers = 2 };

struct Options {
    double seconds = 60;
    int lbPeers = 4;
    int mgtSenders = 2;
    int window = 8;       // requests awaiting an answer, per peer
    double timeout = 10;  // seconds until an unanswered request counts as lost
    double killMin = 5;   // seconds between kills of one server, drawn evenly
    double killMax = 30;
    int restartMaxMs = 1000;  // a killed server is started again after 0 .. this
    double sampleSeconds = 2;
    long logCapMb = 64;  // a running server's log is emptied beyond this
    unsigned seed = 0;
    bool kill = true;
    bool keep = false;
    bool bridge = false;    // peers on bus b, servers on bus a, bridges between
    bool natsKills = true;  // bridge mode: NATS servers are killed too
    std::string binDir;
    std::string protocol = "classic";  // of every queue of the soak's buses
};

// When the parent killed a server (just before kill()) and when it had reaped
// it (0 until then): a request sent before the death and missed after the kill
// may have been inside the dead process. Kill n is entry n % kKillLog.
struct KillLog {
    std::atomic<int> count;  // kills so far
    std::atomic<int64_t> killNs[kKillLog];
    std::atomic<int64_t> deathNs[kKillLog];
    // Bridge mode's outage log only: what was killed (Outage, kNats0 + i for
    // NATS server i), and the messages lost and repeated charged to the kill.
    std::atomic<int> who[kKillLog];
    std::atomic<long> lost[kKillLog];
    std::atomic<long> repeated[kKillLog];
};

// Counts of one request kind.
struct KindStats {
    long sent;               // taken by the bus
    long answered;           // acknowledged (a release: no refusal within the time-out)
    long nackExpected;       // refused, by an instance that had not yet learnt the requester
    long nackUnexpected;     // refused where the table must have held what was asked for
    long lostAtKill;         // unanswered, and a kill of the server fell in its span
    long lostUnexplained;    // unanswered, and no kill did
    long refusedNoReceiver;  // sends refused: the server's queue was not held
    long refusedFull;        // sends refused: no free block
    long dropped;            // not sent because the instance it was meant for had gone
    int64_t maxLatencyNs;
};

struct LbPeerStats {
    KindStats seize, registry, release;
    long audits;              // AUDIT_REQ received
    long auditAcks;           // AUDIT_ACK sent
    long badAnswers;          // wrong type, length, sender or allocated id
    long unmatched;           // an answer for no request of this peer
    long late;                // an answer for a request already counted lost
    long emptyWaits;          // waits granted a message count with no message
    long repeats;             // bridge mode: answers (or audits) that came again, at a kill
    long repeatsUnexplained;  // ... and with no kill to explain them
    std::atomic<int> done;
    orvane_bench::FirstError error;
};

// One GET_PARAM awaiting its answer.
struct MgtEntry {
    int32_t seq;
    int32_t count;
    int64_t sendNs;
    int32_t fate;  // once resolved: MgtFate
};
enum MgtFate { kAnswered = 0, kPassedOver = 1, kTimedOut = 2 };

// A management sender's requests in sending order; the receiver resolves them
// from the front as answers arrive. Guarded by a process-shared mutex.
struct MgtRing {
    pthread_mutex_t mutex;
    long head, tail;  // entries tail .. head - 1 await an answer
    MgtEntry e[kRing];
    long resolved;         // entries resolved so far: answered or counted lost
    MgtEntry done[kRing];  // the last resolved, entry n at n % kRing
};

struct MgtSenderStats {
    long sent, refusedNoReceiver, refusedFull;
    std::atomic<int> done;
    orvane_bench::FirstError error;
};

struct MgtReceiverStats {
    long answered, lostAtKill, lostUnexplained;
    long badAnswers, unmatched;
    long late;            // bridge mode: an answer of a request lost by its time-out
    long startupQueries;  // GET_PARAM from the server at its start
    long startupReplies;  // our GET_PARAM_ACK to them, taken by the bus
    long emptyWaits;      // waits granted a message count with no message
    long repeats;         // bridge mode: answers (or start-up queries) that came again
    long repeatsUnexplained;
    int64_t maxLatencyNs;
    std::atomic<int> done;
    orvane_bench::FirstError error;
};

struct Shared {
    std::atomic<int> ready;  // peers that hold their queues
    std::atomic<int> go;     // start sending
    std::atomic<int> stop;   // send no new requests; collect the answers due
    std::atomic<int> quit;   // end
    std::atomic<int> starts[kServers];
    KillLog kills[kServers];
    KillLog outages;  // bridge mode: the bridges and NATS servers killed
    LbPeerStats lb[kMaxLbPeers];
    MgtRing ring[kMaxMgtSenders];
    MgtSenderStats mgtSend[kMaxMgtSenders];
    MgtReceiverStats mgtRecv;
};

// True when a kill of server s fell between fromNs and toNs: killed before
// toNs and not yet dead at fromNs.
bool KilledBetween(const Shared* sh, Server s, int64_t fromNs, int64_t toNs);

// Bridge mode: charges a message lost to the first outage between fromNs and
// toNs, or one that came twice (repeat) to the last. False when none fell
// there.
bool ChargeOutage(Shared* sh, int64_t fromNs, int64_t toNs, bool repeat);

// Process id that peer p offers for resource kind k (1 to 4).
inline int32_t ProcessId(int peer, int kind) {
    return 100 * (peer + 1) + kind;
}

// Peer processes: each runs until quit and then ends with _exit.
[[noreturn]] void LbPeerMain(Shared* sh, const Options& o, int index, const std::string& cfg);
[[noreturn]] void MgtSenderMain(Shared* sh, const Options& o, int index, const std::string& cfg);
[[noreturn]] void MgtReceiverMain(Shared* sh, const Options& o, const std::string& cfg);

}  // namespace orvane_soak
