// The [bridge] section reader: what it takes, and every refusal with its reason.
#include <sys/stat.h>

#include "CBridgeConfig.h"
#include "bus_fixture.h"

namespace orvane_test {
namespace {

// The bus part shared by all cases. It defines the three queues that placements may name; the
// shared memory file does not exist, as reading the section needs no running bus.
const char kBus[] =
    "[bus:shmem]\nshmem_file=/nonexistent/bus.shm\nnum_queues=4\n"
    "[queue:default]\nmax_msg_size=64\nmsg_per_queue=4\n"
    "[queue:LoadBalTask]\n[queue:MgtTask]\n[queue:ConnectionTask]\n";

// Returns "ok" or the reader's reason as one string, so that a failed comparison shows why. The
// file is gone when this returns; cfg must hold whatever the caller checks.
std::string Load(const std::string& bridge, CBridgeConfig* cfg) {
    TempDir dir;
    WriteFile(dir.file("bus.ini"), std::string(kBus) + bridge);
    return cfg->Load(dir.file("bus.ini").c_str()) == 0 ? "ok" : cfg->error();
}

TEST(BridgeConfig, ReadsListsTimingsAndDefaults) {
    CBridgeConfig cfg;
    ASSERT_EQ(Load("[bridge]\nnode = b\nnodes = a, b\n"
                   "nats_url = nats://127.0.0.1:1 nats://127.0.0.1:2,nats://127.0.0.1:3\n"
                   "queues = LoadBalTask@a\tMgtTask@a ConnectionTask@b\nmax_age_ms=500\n",
                   &cfg),
              "ok");
    EXPECT_EQ(cfg.node, "b");
    EXPECT_EQ(cfg.nodes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cfg.natsUrls.size(), 3u);
    ASSERT_EQ(cfg.queues.size(), 3u);
    EXPECT_EQ(*cfg.NodeOf("MgtTask"), "a");
    EXPECT_EQ(*cfg.NodeOf("ConnectionTask"), "b");
    EXPECT_EQ(cfg.NodeOf("Other"), nullptr);
    EXPECT_EQ(cfg.maxAgeMs, 500);
    EXPECT_EQ(cfg.replicas, 3);  // three servers named
    EXPECT_EQ(cfg.ackWaitMs, 3000);

    CBridgeConfig one;
    ASSERT_EQ(
        Load("[bridge]\nnode=a\nnodes=a b\nnats_url=nats://127.0.0.1:1\nqueues=MgtTask@a\n", &one),
        "ok");
    EXPECT_EQ(one.replicas, 1);
}

TEST(BridgeConfig, RefusesWhatItCannotServe) {
    // A valid nats_url line for the rows below, so that they fail for another reason; it is not
    // the "ok" that Load returns.
    const std::string ok = "nats_url = nats://127.0.0.1:1\n";
    struct Case {
        std::string section;
        std::string reason;
    };
    // After the first row, each section breaks one rule and keeps the rest valid, so the reason
    // can only come from that rule. In the two-hosts row MgtTask comes first at a, then at b, and
    // the message names both in that order.
    const Case cases[] = {
        {"", "no [bridge] section"},
        {"[bridge]\nnodes = a b\n" + ok + "queues = MgtTask@a\n", "node must name this host"},
        {"[bridge]\nnode = a b\nnodes = a b\n" + ok + "queues = MgtTask@a\n",
         "node must name this host"},
        {"[bridge]\nnode = a\n" + ok + "queues = MgtTask@a\n", "nodes must list every host"},
        {"[bridge]\nnode = c\nnodes = a b\n" + ok + "queues = MgtTask@a\n",
         "this host c is not among nodes"},
        {"[bridge]\nnode = a\nnodes = a b.x\n" + ok + "queues = MgtTask@a\n",
         "bad host name in nodes: b.x"},
        {"[bridge]\nnode = a\nnodes = a b\nqueues = MgtTask@a\n", "nats_url must name"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok, "queues must place at least one queue"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok + "queues = MgtTask\n", "bad placement MgtTask"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok + "queues = @a\n", "bad placement @a"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok + "queues = MgtTask@c\n",
         "MgtTask is placed on unknown host c"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok + "queues = MgtTask@a LoadBalTask@b MgtTask@b\n",
         "MgtTask is placed on two hosts: a and b"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok + "queues = Nowhere@a\n",
         "Nowhere is not a queue of the bus"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok + "queues = MgtTask@a\nmax_age_ms = 0\n",
         "max_age_ms must be a positive number"},
        {"[bridge]\nnode = a\nnodes = a b\n" + ok + "queues = MgtTask@a\nreplicas = 7\n",
         "replicas must be 1 to 5"},
    };
    for (const Case& c : cases) {
        // A new reader for each row, so that no value or error carries over from the row before.
        CBridgeConfig cfg;
        std::string got = Load(c.section, &cfg);
        // reason is a part of the message, so text around it may change without breaking the row.
        EXPECT_TRUE(Contains(got, c.reason)) << c.section << "\ngot: " << got;
    }
}

const char kBase[] = "[bridge]\nnode=a\nnodes=a b\nnats_url=nats://127.0.0.1:1\nqueues=MgtTask@a\n";

TEST(BridgeConfig, WarnsOfUnknownKeysAndPasswordsInUrls) {
    TempDir dir;
    const std::string path = dir.file("bus.ini");
    WriteFile(path, std::string(kBus) +
                        "[bridge]\nnode=a\nnodes=a b\nqueues=MgtTask@a\n"
                        "nats_url=nats://bridge:Secret1@127.0.0.1:1 nats://Tok3n@127.0.0.1:2\n"
                        "max_age_msec=100\n");
    CBridgeConfig cfg;
    ASSERT_EQ(cfg.Load(path.c_str()), 0) << cfg.error();
    ASSERT_EQ(cfg.warnings().size(), 3u);
    EXPECT_EQ(cfg.warnings()[0], path + ": [bridge] key max_age_msec is not known, ignored");
    EXPECT_TRUE(Contains(cfg.warnings()[1], "nats_url nats://bridge:***@127.0.0.1:1 carries"))
        << cfg.warnings()[1];
    EXPECT_TRUE(Contains(cfg.warnings()[2], "nats_url nats://***@127.0.0.1:2 carries"))
        << cfg.warnings()[2];
    for (const std::string& w : cfg.warnings())
        EXPECT_FALSE(Contains(w, "Secret1") || Contains(w, "Tok3n")) << w;
    EXPECT_EQ(cfg.stallMs, 120000);
}

TEST(BridgeConfig, MasksTheSecretOfAUrl) {
    const char* cases[][2] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://u:p@h:1", "nats://u:***@h:1"},
        {"tls://user:pa:ss@h:1/x@y", "tls://user:***@h:1/x@y"},
        {"nats://token@h:1", "nats://***@h:1"},
        {"u:p@h:1", "u:***@h:1"},
    };
    for (auto& c : cases)
        EXPECT_EQ(BridgeMaskUrl(c[0]), c[1]) << c[0];
}

// Secrets are read from files of their own, which only their owner may read.
TEST(BridgeConfig, TakesSecretsOnlyFromPrivateFiles) {
    TempDir dir;
    auto secret = [&](const std::string& name, const std::string& text, mode_t mode) {
        WriteFile(dir.file(name), text);
        chmod(dir.file(name).c_str(), mode);
        return dir.file(name);
    };
    const std::string pw = secret("pw", "s3cret\nsecond line\n", 0600);
    const std::string token = secret("token", "t0ken", 0400);
    const std::string open = secret("open", "s3cret\n", 0640);
    const std::string empty = secret("empty", "\n", 0600);
    const std::string key = secret("key.pem", "-----BEGIN-----", 0644);
    {
        CBridgeConfig cfg;
        ASSERT_EQ(Load(std::string(kBase) + "nats_user=bridge-a\nnats_password_file=" + pw +
                           "\nnats_ca_file=" + dir.file("ca.pem") + "\n",
                       &cfg),
                  "ok");
        EXPECT_EQ(cfg.user, "bridge-a");
        EXPECT_EQ(cfg.password, "s3cret");
        EXPECT_EQ(cfg.caFile, dir.file("ca.pem"));
        CBridgeConfig t;
        ASSERT_EQ(Load(std::string(kBase) + "nats_token_file = " + token + "\n", &t), "ok");
        EXPECT_EQ(t.token, "t0ken");
    }
    struct Case {
        std::string lines;
        std::string reason;
    };
    const Case cases[] = {
        {"nats_user=u\nnats_password_file=" + open + "\n",
         "nats_password_file " + open +
             " holds a secret that group or others may read (mode 0640)"},
        {"nats_token_file=" + open + "\n", "nats_token_file " + open + " holds a secret"},
        {"nats_creds_file=" + open + "\n", "nats_creds_file " + open + " holds a secret"},
        {"nats_nkey=UABC\nnats_nkey_seed_file=" + open + "\n", "nats_nkey_seed_file " + open},
        {"nats_cert_file=" + open + "\nnats_key_file=" + key + "\n",
         "nats_key_file " + key + " holds a secret that group or others may read (mode 0644)"},
        {"nats_user=u\nnats_password_file=" + empty + "\n", " is empty"},
        {"nats_user=u\nnats_password_file=" + dir.file("none") + "\n", "cannot be read"},
        {"nats_user=u\nnats_password_file=" + dir.path() + "\n", "is not a file"},
        {"nats_user=u\n", "nats_user and nats_password_file go together"},
        {"nats_nkey_seed_file=" + pw + "\n", "nats_nkey and nats_nkey_seed_file go together"},
        {"nats_cert_file=" + open + "\n", "nats_cert_file and nats_key_file go together"},
        {"nats_user=u\nnats_password_file=" + pw + "\nnats_token_file=" + token + "\n",
         "name one way to authenticate"},
        {"max_age_ms=5000\nstall_ms=5000\n", "stall_ms must be longer than max_age_ms"},
    };
    for (const Case& c : cases) {
        CBridgeConfig cfg;
        std::string got = Load(std::string(kBase) + c.lines, &cfg);
        EXPECT_TRUE(Contains(got, c.reason)) << c.lines << "\ngot: " << got;
        EXPECT_FALSE(Contains(got, "s3cret")) << got;
    }
}

}  // namespace
}  // namespace orvane_test
