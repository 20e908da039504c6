// The [bridge] section of the bus configuration: which host this is, the NATS
// servers, where every bridged queue lives, and the bridge's timings.
#pragma once

#include <string>
#include <vector>

// One bridged queue and the host whose bus holds its real receiver.
struct CBridgePlacement {
    std::string queue;
    std::string node;
};

class CBridgeConfig {
  public:
    std::string node;                      // this host ("node")
    std::vector<std::string> nodes;        // every host of the platform ("nodes")
    std::vector<std::string> natsUrls;     // the NATS cluster ("nats_url")
    std::vector<CBridgePlacement> queues;  // "queues = Name@node ...", in file order
    int replicas = 0;                      // stream replicas; 0 until loaded
    int ackWaitMs = 10000;        // a fetched message not acknowledged in this time comes again
    int retryDelayMs = 250;       // pause before a destination is tried again
    int maxAgeMs = 60000;         // undeliverable for this long: logged as an error and dropped
    int publishWindow = 256;      // messages taken from the bus and not yet stored by JetStream
    int publishTimeoutMs = 2000;  // a publish without an answer in this time is sent again
    int fetchBatch = 64;    // messages fetched at once; four batches may await acknowledgement
    int streamMaxMb = 256;  // bytes each stream between two hosts keeps at most, in MiB

    // Reads the [bridge] section of the bus configuration file at path and
    // checks it against the queues that file declares. Returns 0, or -1 with
    // the reason in error(): no section, a missing or malformed value, an
    // unknown host, a queue placed on two hosts, a queue the bus lacks, or
    // host names that would share a stream name.
    int Load(const char* path);
    const std::string& error() const { return error_; }

    // Host of a bridged queue, or null when the queue stays local.
    const std::string* NodeOf(const std::string& queue) const;
    bool KnowsNode(const std::string& name) const;

  private:
    int Fail(const std::string& why);
    int CheckPlacements(const std::vector<std::string>& busQueues);

    std::string error_;
};

// Splits a list value at blanks and commas.
std::vector<std::string> BridgeSplitList(const std::string& value);
