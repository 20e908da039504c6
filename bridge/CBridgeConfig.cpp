/*
 * Reads the [bridge] section of the bus configuration into CBridgeConfig and refuses values that
 * contradict each other or the bus. Load gathers the text keys and the declared queues in one
 * walk, checks the hosts before the placements that refer to them, looks the numbers up one by
 * one, and ends with the credentials in LoadSecurity. The first failure leaves its reason in
 * error_ and returns -1, with the fields filled so far left as they are. What need not stop the
 * bridge goes to warnings_ instead.
 */
#include "CBridgeConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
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
        // The name follows the six characters of "queue:", so section queue:Orders declares
        // Orders. Section queue:default declares no queue, and a placement of "default" is
        // therefore refused in CheckPlacements.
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

// The system's text of errno value e, safe in any thread.
std::string ErrorText(int e) {
    // The GNU strerror_r returns the text and may leave buf untouched, so its result is used and
    // not buf. The returned string is a copy, made before buf goes out of scope.
    char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

// Every key of the section; any other is warned about, since a misspelt
// key would otherwise leave its default silently in force.
const char* const kKnownKeys[] = {
    "node",
    "nodes",
    "nats_url",
    "queues",
    "replicas",
    "ack_wait_ms",
    "retry_delay_ms",
    "max_age_ms",
    "publish_window",
    "publish_timeout_ms",
    "fetch_batch",
    "stream_max_mb",
    "ping_interval_ms",
    "max_pings_out",
    "stall_ms",
    "status_file",
    "nats_creds_file",
    "nats_nkey",
    "nats_nkey_seed_file",
    "nats_user",
    "nats_password_file",
    "nats_token_file",
    "nats_ca_file",
    "nats_cert_file",
    "nats_key_file",
};

bool Known(const std::string& key) {
    for (const char* k : kKnownKeys) {
        if (key == k) {
            return true;
        }
    }
    return false;
}

// One word of a value that names a file; "" when the key is not set.
std::string PathOf(std::map<std::string, std::string>& keys, const char* key) {
    // Looking up a key that is not set adds it to the map with an empty value, so Load has to test
    // for an empty section before any such lookup.
    std::string v = keys[key];
    size_t b = v.find_first_not_of(" \t");
    // Only the ends are trimmed: a path with blanks inside stays whole. A value of nothing but
    // blanks counts as not set.
    size_t e = v.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

// Host names and queue names become tokens of NATS subjects and stream names.
bool IsToken(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    // A dot would split the name into two subject tokens, and '*' and '>' are wildcards in a
    // subject. The ranges are spelt out so that the locale has no say.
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

// Separators in a row make no empty items: "a, b,,c" gives a, b and c, and a value of separators
// alone gives an empty list. The last item has no separator after it and is added after the loop.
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

// Replaces the secret in a server url by ***, for logs and status texts: bob:pw@h1 becomes
// bob:***@h1, and tok@h1 becomes ***@h1. A url without user information comes back unchanged,
// which LoadSecurity uses to find those that carry a secret.
std::string BridgeMaskUrl(const std::string& url) {
    size_t scheme = url.find("://");
    size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find('/', from);
    // The search runs backwards from the first '/' after the scheme, so an '@' in the path does
    // not count and the last one before it wins: a:b@c@h1 becomes a:***@h1, with no piece of the
    // password left over.
    size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < from) {
        return url;
    }
    size_t colon = url.find(':', from);
    // user:password@ keeps the user; a lone token@ is a secret as a whole.
    if (colon != std::string::npos && colon < at) {
        return url.substr(0, colon + 1) + "***" + url.substr(at);
    }
    return url.substr(0, from) + "***" + url.substr(at);
}

// Returns -1 so that a check can store its reason and leave in one statement.
int CBridgeConfig::Fail(const std::string& why) {
    error_ = why;
    return -1;
}

// Null means that the queue is not placed. The pointer leads into queues and is good only until
// that vector changes, as it does in another Load.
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

// Needs nodes and queues filled. A queue must stand on a listed host, be declared by the bus, and
// have one host only.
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
        // Comparing with the earlier entries alone covers each pair once. Q@a given twice passes
        // and stays in the list twice; Q@a with Q@b is refused.
        for (size_t j = 0; j < i; ++j) {
            if (queues[j].queue == p.queue && queues[j].node != p.node) {
                return Fail("queue " + p.queue + " is placed on two hosts: " + queues[j].node +
                            " and " + p.node);
            }
        }
    }
    return 0;
}

// Checks that a file holding a secret is a regular file closed to group and others, and puts its
// first line in *text. With a null text only the checks are made: such files go to the NATS client
// by path, and it reads them itself.
int CBridgeConfig::SecretFile(const std::string& key, const std::string& path, std::string* text) {
    // Opened once and checked through its descriptor, so the file checked is
    // the file read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return Fail(key + " " + path + ": cannot be read: " + ErrorText(errno));
    }
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Fail(key + " " + path + " is not a file");
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Fail(key + " " + path + " holds a secret that group or others may read (mode " +
                    mode + "): make it 0600 or 0400, owned by the bridge's user");
    }
    std::string all;
    char buf[4096];
    ssize_t n = 0;
    // Reading stops once 64 KiB are gathered, so a longer file is cut there and not refused. n is
    // declared outside the loop because its last value tells a failed read, -1, from the end of
    // the file, 0.
    while (text != nullptr && (n = read(fd, buf, sizeof buf)) > 0 && all.size() < 65536) {
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (text == nullptr) {
        return 0;
    }
    if (n < 0) {
        return Fail(key + " " + path + ": cannot be read: " + ErrorText(errno));
    }
    // The first line, without its line end: "echo secret > file" works.
    *text = all.substr(0, all.find_first_of("\r\n"));
    // A file that begins with a line end is taken as empty as well, even if text follows.
    if (text->empty()) {
        return Fail(key + " " + path + " is empty");
    }
    return 0;
}

// Reads natsUrls, so Load calls it after they are set. Passwords and tokens are loaded into memory
// here; for the other secrets only the path is kept.
int CBridgeConfig::LoadSecurity(std::map<std::string, std::string>& keys) {
    credsFile = PathOf(keys, "nats_creds_file");
    nkey = PathOf(keys, "nats_nkey");
    nkeySeedFile = PathOf(keys, "nats_nkey_seed_file");
    user = PathOf(keys, "nats_user");
    std::string passwordFile = PathOf(keys, "nats_password_file");
    std::string tokenFile = PathOf(keys, "nats_token_file");
    caFile = PathOf(keys, "nats_ca_file");
    certFile = PathOf(keys, "nats_cert_file");
    keyFile = PathOf(keys, "nats_key_file");
    // A way counts as soon as one of its keys is set. An nkey with a token file gives 2 and is
    // refused here; an nkey alone gives 1 and is refused by the pair check below. None at all
    // gives 0, which is allowed.
    int ways = (credsFile.empty() ? 0 : 1) + (nkey.empty() && nkeySeedFile.empty() ? 0 : 1) +
               (user.empty() && passwordFile.empty() ? 0 : 1) + (tokenFile.empty() ? 0 : 1);
    if (ways > 1) {
        return Fail(
            "name one way to authenticate: nats_creds_file, nats_nkey with "
            "nats_nkey_seed_file, nats_user with nats_password_file, or nats_token_file");
    }
    // The two sides differ just when one key of the pair is set and the other is not.
    if (nkey.empty() != nkeySeedFile.empty()) {
        return Fail("nats_nkey and nats_nkey_seed_file go together");
    }
    if (user.empty() != passwordFile.empty()) {
        return Fail("nats_user and nats_password_file go together");
    }
    if (certFile.empty() != keyFile.empty()) {
        return Fail("nats_cert_file and nats_key_file go together");
    }
    // The chain ends at the first file refused, so error_ names that one. The CA and certificate
    // files are not held to these permissions, since certificates are public.
    if ((!credsFile.empty() && SecretFile("nats_creds_file", credsFile, nullptr) != 0) ||
        (!nkeySeedFile.empty() && SecretFile("nats_nkey_seed_file", nkeySeedFile, nullptr) != 0) ||
        (!passwordFile.empty() && SecretFile("nats_password_file", passwordFile, &password) != 0) ||
        (!tokenFile.empty() && SecretFile("nats_token_file", tokenFile, &token) != 0) ||
        (!keyFile.empty() && SecretFile("nats_key_file", keyFile, nullptr) != 0)) {
        return -1;
    }
    // Such a url is only warned about, and the warning shows it masked so as not to spread the
    // secret further.
    for (const std::string& u : natsUrls) {
        if (BridgeMaskUrl(u) != u) {
            warnings_.push_back("nats_url " + BridgeMaskUrl(u) +
                                " carries a secret that every reader of the bus configuration "
                                "can see: use nats_user with nats_password_file, or "
                                "nats_token_file");
        }
    }
    return 0;
}

int CBridgeConfig::Load(const char* path) {
    WalkResult r;
    // A file that declares no queue is refused like an unreadable one, as no placement could be
    // valid with it.
    if (CFG_ForAll(path, Collect, &r) != 0 || r.busQueues.empty()) {
        return Fail(std::string("cannot read the bus configuration ") + path);
    }
    if (r.keys.empty()) {
        return Fail(std::string("no [bridge] section in ") + path);
    }
    warnings_.clear();
    for (const auto& kv : r.keys) {
        if (!Known(kv.first)) {
            warnings_.push_back(std::string(path) + ": [bridge] key " + kv.first +
                                " is not known, ignored");
        }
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
    // Order counts, so each pair of hosts has a stream for either direction: three hosts need six
    // different names. A host listed twice beside another is caught here too: with "a b a" the
    // pair b, a comes up twice.
    for (const std::string& d : nodes) {
        for (const std::string& s : nodes) {
            if (d != s && !streams.insert(BridgeStream(d, s)).second) {
                std::string why = "hosts ";
                why.append(d).append(" and ").append(s).append(
                    " give a stream name that another pair has");
                return Fail(why);
            }
        }
    }
    natsUrls = BridgeSplitList(r.keys["nats_url"]);
    if (natsUrls.empty()) {
        return Fail("nats_url must name at least one NATS server");
    }
    queues.clear();
    for (const std::string& item : BridgeSplitList(r.keys["queues"])) {
        // Without an '@' both names stay empty and IsToken refuses them. A second '@' ends up in
        // the host name and is refused there.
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
        {"ack_wait_ms", &ackWaitMs, 3000},
        {"retry_delay_ms", &retryDelayMs, 250},
        {"max_age_ms", &maxAgeMs, 60000},
        {"publish_window", &publishWindow, 256},
        {"publish_timeout_ms", &publishTimeoutMs, 2000},
        {"fetch_batch", &fetchBatch, 64},
        {"stream_max_mb", &streamMaxMb, 256},
        {"ping_interval_ms", &pingIntervalMs, 1000},
        {"max_pings_out", &maxPingsOut, 2},
    };
    // Zero is refused along with negative numbers, so no limit can be switched off by setting it
    // to 0.
    for (const IntKey& k : ints) {
        *k.dst = GetProfileInt(path, kSection, k.key, k.def);
        if (*k.dst <= 0) {
            return Fail(std::string(k.key) + " must be a positive number");
        }
    }
    if (streamMaxMb > 1024 * 1024) {
        return Fail("stream_max_mb must be at most 1048576");
    }
    // JetStream keeps at most five replicas of a stream; the loop above has ruled out values below
    // 1.
    if (replicas > 5) {
        return Fail("replicas must be 1 to 5");
    }
    // A message refused for max_age_ms and then dropped is progress: the
    // bound lies beyond that age.
    const int stallDefault = maxAgeMs < 60000         ? 120000
                             : maxAgeMs > INT_MAX / 2 ? INT_MAX
                                                      : 2 * maxAgeMs;
    // The default is twice max_age_ms but at least 120000: 10000 gives 120000, and 90000 gives
    // 180000. Above INT_MAX / 2 the doubling would overflow, so INT_MAX is taken.
    stallMs = GetProfileInt(path, kSection, "stall_ms", stallDefault);
    if (stallMs <= maxAgeMs) {
        return Fail("stall_ms must be longer than max_age_ms");
    }
    statusFile = PathOf(r.keys, "status_file");
    return LoadSecurity(r.keys);
}
