#include "CBridgeConfig.h"

#include <cstring>
#include <map>
#include <set>

#include "CBridgeLayout.h"
#include "bus_cfglib.h"

namespace {

const char kSection[] = "bridge";

// What one walk over the file gathers: the bridge's list keys (first
// occurrence wins, as in the keyed lookup) and the declared queues.
struct WalkResult {
    std::map<std::string, std::string> keys;
    std::vector<std::string> busQueues;
};

int Collect(CFG_Entry_t* e, void* user) {
    WalkResult* r = static_cast<WalkResult*>(user);
    if (e->kind == CFG_KIND_SECTION) {
        if (std::strncmp(e->section, "queue:", 6) == 0 &&
            std::strcmp(e->section + 6, "default") != 0) {
            r->busQueues.push_back(e->section + 6);
        }
        return 0;
    }
    if (std::strcmp(e->section, kSection) == 0 && r->keys.count(e->key) == 0) {
        r->keys[e->key] = e->value;
    }
    return 0;
}

// Host names and queue names become tokens of NATS subjects and stream names.
bool IsToken(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> BridgeSplitList(const std::string& value) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            if (!cur.empty()) {
                out.push_back(cur);
            }
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

int CBridgeConfig::Fail(const std::string& why) {
    error_ = why;
    return -1;
}

const std::string* CBridgeConfig::NodeOf(const std::string& queue) const {
    for (const CBridgePlacement& p : queues) {
        if (p.queue == queue) {
            return &p.node;
        }
    }
    return nullptr;
}

bool CBridgeConfig::KnowsNode(const std::string& name) const {
    for (const std::string& n : nodes) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

int CBridgeConfig::CheckPlacements(const std::vector<std::string>& busQueues) {
    for (size_t i = 0; i < queues.size(); ++i) {
        const CBridgePlacement& p = queues[i];
        if (!KnowsNode(p.node)) {
            return Fail("queue " + p.queue + " is placed on unknown host " + p.node);
        }
        bool declared = false;
        for (const std::string& q : busQueues) {
            declared = declared || q == p.queue;
        }
        if (!declared) {
            return Fail("queue " + p.queue + " is not a queue of the bus");
        }
        for (size_t j = 0; j < i; ++j) {
            if (queues[j].queue == p.queue && queues[j].node != p.node) {
                return Fail("queue " + p.queue + " is placed on two hosts: " + queues[j].node +
                            " and " + p.node);
            }
        }
    }
    return 0;
}

int CBridgeConfig::Load(const char* path) {
    WalkResult r;
    if (CFG_ForAll(path, Collect, &r) != 0 || r.busQueues.empty()) {
        return Fail(std::string("cannot read the bus configuration ") + path);
    }
    if (r.keys.empty()) {
        return Fail(std::string("no [bridge] section in ") + path);
    }
    std::vector<std::string> v = BridgeSplitList(r.keys["node"]);
    if (v.size() != 1 || !IsToken(v[0])) {
        return Fail("node must name this host with one word of letters, digits, '_' or '-'");
    }
    node = v[0];
    nodes = BridgeSplitList(r.keys["nodes"]);
    if (nodes.empty()) {
        return Fail("nodes must list every host of the platform");
    }
    for (const std::string& n : nodes) {
        if (!IsToken(n)) {
            return Fail("bad host name in nodes: " + n);
        }
    }
    if (!KnowsNode(node)) {
        return Fail("this host " + node + " is not among nodes");
    }
    // A_B and C, or A and B_C, would both name stream ORVANE_A_B_C.
    std::set<std::string> streams;
    for (const std::string& d : nodes) {
        for (const std::string& s : nodes) {
            if (d != s && !streams.insert(BridgeStream(d, s)).second) {
                return Fail("hosts " + d + " and " + s +
                            " give a stream name that another pair has");
            }
        }
    }
    natsUrls = BridgeSplitList(r.keys["nats_url"]);
    if (natsUrls.empty()) {
        return Fail("nats_url must name at least one NATS server");
    }
    queues.clear();
    for (const std::string& item : BridgeSplitList(r.keys["queues"])) {
        size_t at = item.find('@');
        CBridgePlacement p;
        if (at != std::string::npos) {
            p.queue = item.substr(0, at);
            p.node = item.substr(at + 1);
        }
        if (!IsToken(p.queue) || !IsToken(p.node)) {
            return Fail("bad placement " + item + " (want Queue@host)");
        }
        queues.push_back(p);
    }
    if (queues.empty()) {
        return Fail("queues must place at least one queue (Queue@host)");
    }
    if (CheckPlacements(r.busQueues) != 0) {
        return -1;
    }
    struct IntKey {
        const char* key;
        int* dst;
        int def;
    };
    // A cluster of three or more keeps three copies; fewer servers keep one.
    const IntKey ints[] = {
        {"replicas", &replicas, natsUrls.size() >= 3 ? 3 : 1},
        {"ack_wait_ms", &ackWaitMs, 10000},
        {"retry_delay_ms", &retryDelayMs, 250},
        {"max_age_ms", &maxAgeMs, 60000},
        {"publish_window", &publishWindow, 256},
        {"publish_timeout_ms", &publishTimeoutMs, 2000},
        {"fetch_batch", &fetchBatch, 64},
        {"stream_max_mb", &streamMaxMb, 256},
    };
    for (const IntKey& k : ints) {
        *k.dst = GetProfileInt(path, kSection, k.key, k.def);
        if (*k.dst <= 0) {
            return Fail(std::string(k.key) + " must be a positive number");
        }
    }
    if (streamMaxMb > 1024 * 1024) {
        return Fail("stream_max_mb must be at most 1048576");
    }
    if (replicas > 5) {
        return Fail("replicas must be 1 to 5");
    }
    return 0;
}
