// orvane-bridge's engine: the connection to the cluster and the watchdog
// (CBridgeConnection), and the two sides that use it. The publishing side
// (CBridgePublisher) holds a stand-in queue for every bridged queue that
// lives on another host and publishes what arrives there to JetStream; the
// delivering side (CBridgeDeliverer) consumes the streams into this host and
// sends each message into its local queue from the stand-in of the sender's
// queue, so an answer to the sender's handle goes back the same way.
#pragma once

#include <nats/nats.h>

#include <map>
#include <string>
#include <vector>

#include "CBridgeConfig.h"
#include "CBridgeConnection.h"
#include "CBridgeDeliverer.h"
#include "CBridgePublisher.h"

class CBridge {
  public:
    explicit CBridge(const CBridgeConfig& cfg);
    ~CBridge() = default;
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    // Takes the stand-in queues, connects to NATS (waiting and logging while
    // no server answers), makes sure the streams and this host's consumers
    // exist, and starts both sides. Returns 0, or -1 after logging why: a
    // queue the bus lacks, a stand-in that another process holds, a cluster
    // that refuses the bridge. The bus must be attached.
    int Start();

    // Tells systemd the bridge is ready and feeds its watchdog for as long as
    // every thread of the bridge keeps turning (CBridgeConnection::Run).
    // Never returns.
    void Run();

  private:
    int TakeQueues();
    static void OnReconnected(void* closure);

    const CBridgeConfig& cfg_;
    std::vector<std::string> handleNames_;  // queue name by handle; [0] unused
    std::map<std::string, int> handles_;    // handle by queue name

    CBridgeConnection conn_;
    CBridgePublisher publisher_;
    CBridgeDeliverer deliverer_;
};
