// orvane-bridge's connection to the NATS cluster and its life under a service
// manager: the client's options (who the bridge is, TLS, how soon a server
// that stopped answering is left), connecting (waiting while no server
// answers), the JetStream context both sides use, what the bridge tells
// about its state, and the watchdog.
//
// The publishing and the delivering sides use the connection through
// jetStream(), and tell it that their threads turn (Beat), that a message
// went through (NoteProgress) and how many wait (NoteWaiting). The watchdog
// is fed while every thread turns and no work has waited without progress
// for stall_ms; the state (connected to which server, or disconnected since
// when, and the messages waiting) goes to systemd's STATUS= and, when
// status_file names one, to that file.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "CBridgeConfig.h"

// How long one stream or consumer has answered nothing but "No responders"
// through the connected server, and when that is enough to leave the server
// (CBridgeConnection::LeaveServer): after 15 s, well beyond an election,
// then 30 s, then every 60 s while nothing is answered otherwise.
struct BridgeNoResponders {
    static constexpr int64_t kFirstMs = 15000;
    static constexpr int64_t kMostMs = 60000;
    int64_t sinceMs = 0;  // 0: something else was answered since
    int64_t afterMs = kFirstMs;

    // "No responders" again, at now.
    void Seen(int64_t now) {
        if (sinceMs == 0) sinceMs = now;
    }
    // Another answer; ok: a store or a message, which ends the doubling.
    void Clear(bool ok) {
        sinceMs = 0;
        if (ok) afterMs = kFirstMs;
    }
    // True once it has lasted afterMs: the clock starts again and the wait
    // doubles.
    bool Due(int64_t now) {
        if (sinceMs == 0 || now - sinceMs < afterMs) return false;
        sinceMs = now;
        afterMs = afterMs * 2 < kMostMs ? afterMs * 2 : kMostMs;
        return true;
    }
    // The server was left: a stream still without answers gets its full
    // time through the next one.
    void Restart(int64_t now) {
        if (sinceMs != 0) sinceMs = now;
    }
};

class CBridgeConnection {
  public:
    // The two sides whose waiting work counts.
    enum Side { kPublishing = 0, kDelivering = 1 };

    explicit CBridgeConnection(const CBridgeConfig& cfg);
    ~CBridgeConnection() = default;
    CBridgeConnection(const CBridgeConnection&) = delete;
    CBridgeConnection& operator=(const CBridgeConnection&) = delete;

    // Connects to a server of nats_url with the section's credentials and
    // TLS, waiting and logging while none answers, and makes the JetStream
    // context. Asynchronous publishes are answered to ackHandler with
    // closure, with at most publish_window of them unanswered. Returns 0, or
    // -1 after logging why (a credential or certificate the client cannot
    // load, a server that refuses the bridge's credentials).
    int Open(jsPubAckHandler ackHandler, void* closure);

    // Refuses the configuration when a bridged queue takes messages longer
    // than the cluster carries (its max_payload, less the room the bridge's
    // headers take): such a message could never be stored. Returns 0, or -1
    // after a line at priority err. After Open.
    int CheckMaxPayload();

    // The JetStream context; null before Open has succeeded.
    jsCtx* jetStream() const { return js_; }
    // The connection itself, for requests of the JetStream API that the
    // client has no call for; null before Open has succeeded.
    natsConnection* connection() const { return conn_; }
    // hook(closure) is called on the client's thread at every reconnection.
    // Before Open.
    void SetReconnectHook(void (*hook)(void*), void* closure) {
        reconnectHook_ = hook;
        reconnectClosure_ = closure;
    }
    // Leaves the server the client is connected to, which then moves to the
    // next of nats_url as after any lost connection: for a server that
    // stays connected but cannot reach what the bridge needs (after a
    // partition heals, one can keep answering "No responders" for a stream
    // that has its leader elsewhere). why goes into the line logged.
    // The publishing side and every lane ask on their own: a server is left
    // at most once in 5 s. Returns 0, or -1 when it was not left
    // (too soon after the last time, or no connection to leave).
    int LeaveServer(const std::string& why);
    // The largest message the server takes, headers included; 0 before Open.
    int64_t maxPayload() const { return maxPayload_; }

    // A thread of the bridge the watchdog watches: every one is added before
    // Run and before any thread beats; each beats at least every few seconds.
    size_t AddThread();
    void Beat(size_t thread);
    // A message stored in the cluster, delivered into the bus or dropped.
    void NoteProgress();
    // The messages a side holds that still wait to be stored or delivered.
    void NoteWaiting(Side side, int64_t messages);

    // Tells systemd the bridge is ready, then keeps its status true and
    // feeds its watchdog for as long as every thread added keeps beating and
    // work waiting makes progress. Never returns.
    void Run();

    static int64_t NowMs();

    // orvane-bridge --status: prints the status file that the [bridge]
    // section of the configuration at cfgPath names, as the bridge wrote it,
    // to standard output. Returns the exit status: 0 when the bridge runs
    // and is connected, 1 when it is not (or when there is no status file),
    // after a line on standard error that says why.
    static int PrintStatus(const char* cfgPath);

  private:
    static void OnDisconnected(natsConnection* nc, void* closure);
    static void OnReconnected(natsConnection* nc, void* closure);
    static void OnClosed(natsConnection* nc, void* closure);
    static void OnError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);
    natsStatus SetOptions(natsOptions* opts);
    // The server nc is now connected to, its password masked; "" when none.
    static std::string ConnectedUrl(natsConnection* nc);
    // The state in one line, as STATUS= and the status file say it;
    // stalledMs is below 0 unless work waits without progress.
    std::string StatusText(int64_t stalledMs);
    void WriteStatusFile(const std::string& text);

    const CBridgeConfig& cfg_;
    natsConnection* conn_ = nullptr;
    jsCtx* js_ = nullptr;
    int64_t maxPayload_ = 0;
    void (*reconnectHook_)(void*) = nullptr;
    void* reconnectClosure_ = nullptr;
    // A deque keeps every beat where it is while threads are added.
    std::deque<std::atomic<int64_t>> beats_;
    std::atomic<int64_t> lastProgressMs_{0};
    std::atomic<int64_t> lastLeaveMs_{0};
    std::atomic<int64_t> waiting_[2] = {{0}, {0}};

    // The connection's state, written by the client's callbacks.
    std::mutex stateMutex_;
    bool connected_ = false;
    std::string server_;            // connected to, or last connected to
    int64_t downSinceMs_ = 0;       // monotonic; 0 while connected
    int64_t downSinceWallSec_ = 0;  // the same as a time of day, for the status
    int64_t lastErrorLogMs_ = 0;
    int errorsSinceLog_ = 0;
};
