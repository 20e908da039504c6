// The [bridge] section of the bus configuration: which host this is, the NATS
// servers, where every bridged queue lives, and the bridge's timings.
#pragma once

#include <map>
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
    int ackWaitMs = 3000;         // a fetched message not acknowledged in this time comes again
    int retryDelayMs = 250;       // pause before a destination is tried again
    int maxAgeMs = 60000;         // undeliverable for this long: logged as an error and dropped
    int publishWindow = 256;      // messages taken from the bus and not yet stored by JetStream
    int publishTimeoutMs = 2000;  // a publish without an answer in this time is sent again
    int fetchBatch = 64;        // messages fetched at once; four batches may await acknowledgement
    int pingIntervalMs = 1000;  // the client pings its server this often...
    int maxPingsOut = 2;        // ...and takes it as gone when this many go unanswered
    int streamMaxMb = 256;      // what each stream between two hosts keeps at most, in MiB
    int stallMs = 120000;       // work waiting with no progress this long stops the watchdog
    std::string statusFile;     // the bridge's state, rewritten as it changes; "" for none

    // Who the bridge is to the cluster: at most one of a creds file, an nkey
    // with its seed file, a user with a password file, or a token file. The
    // secrets that the bridge reads itself are held here and never logged.
    std::string credsFile;     // "nats_creds_file"
    std::string nkey;          // "nats_nkey", the public key of nkeySeedFile
    std::string nkeySeedFile;  // "nats_nkey_seed_file"
    std::string user;          // "nats_user"
    std::string password;      // read from "nats_password_file"
    std::string token;         // read from "nats_token_file"
    // TLS: the CA that signs the servers' certificates, and the bridge's own
    // certificate and key when the servers ask for one.
    std::string caFile;    // "nats_ca_file"
    std::string certFile;  // "nats_cert_file"
    std::string keyFile;   // "nats_key_file"

    // Reads the [bridge] section of the bus configuration file at path and
    // checks it against the queues that file declares. Returns 0, or -1 with
    // the reason in error(): no section, a missing or malformed value, an
    // unknown host, a queue placed on two hosts, a queue the bus lacks, host
    // names that would share a stream name, or a secret in a file that group
    // or others may read. What is only doubtful (a key the bridge does not
    // know, a password in nats_url) is left in warnings().
    int Load(const char* path);
    const std::string& error() const { return error_; }
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Host of a bridged queue, or null when the queue stays local.
    const std::string* NodeOf(const std::string& queue) const;
    bool KnowsNode(const std::string& name) const;

  private:
    int Fail(const std::string& why);
    int CheckPlacements(const std::vector<std::string>& busQueues);
    int LoadSecurity(std::map<std::string, std::string>& keys);
    // Checks that the file of key is a file that only its owner may read;
    // with text, reads its first line into it. 0, or -1 after Fail.
    int SecretFile(const std::string& key, const std::string& path, std::string* text);

    std::string error_;
    std::vector<std::string> warnings_;
};

// Splits a list value at blanks and commas.
std::vector<std::string> BridgeSplitList(const std::string& value);

// url with the password (or token) of its user part replaced by "***", for
// log lines and status texts.
std::string BridgeMaskUrl(const std::string& url);
