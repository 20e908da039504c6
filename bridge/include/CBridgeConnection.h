// orvane-bridge's connection to the NATS cluster and its life under a service
// manager: the client's options, connecting (waiting while no server
// answers), the JetStream context both sides use, and the watchdog, which is
// fed only while every thread of the bridge keeps turning.
//
// The publishing and the delivering sides use the connection through
// jetStream() and tell it, through Beat, that their threads turn.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "CBridgeConfig.h"

class CBridgeConnection {
  public:
    explicit CBridgeConnection(const CBridgeConfig& cfg);
    ~CBridgeConnection() = default;
    CBridgeConnection(const CBridgeConnection&) = delete;
    CBridgeConnection& operator=(const CBridgeConnection&) = delete;

    // Connects to a server of nats_url, waiting and logging while none
    // answers, and makes the JetStream context. Asynchronous publishes are
    // answered to ackHandler with closure, with at most publish_window of
    // them unanswered. Returns 0, or -1 after logging why.
    int Open(jsPubAckHandler ackHandler, void* closure);

    // The JetStream context; null before Open has succeeded.
    jsCtx* jetStream() const { return js_; }

    // A thread of the bridge the watchdog watches: every one is added before
    // Run and before any thread beats; each beats at least every few seconds.
    size_t AddThread();
    void Beat(size_t thread);

    // Tells systemd the bridge is ready and feeds its watchdog for as long as
    // every thread added keeps beating. Never returns.
    void Run();

    static int64_t NowMs();

  private:
    const CBridgeConfig& cfg_;
    natsConnection* conn_ = nullptr;
    jsCtx* js_ = nullptr;
    // A deque keeps every beat where it is while threads are added.
    std::deque<std::atomic<int64_t>> beats_;
};
