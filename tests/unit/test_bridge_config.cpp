// The [bridge] section reader: what it takes, and every refusal with its reason.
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
    // Mixes commas, blanks and a tab as list separators, and puts blanks around some equal signs,
    // since each form must split alike.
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
    // NodeOf gives a pointer, null for a queue without a placement, so the two results above are
    // dereferenced only for queues that are placed.
    EXPECT_EQ(cfg.NodeOf("Other"), nullptr);
    EXPECT_EQ(cfg.maxAgeMs, 500);
    EXPECT_EQ(cfg.replicas, 3);  // three servers named
    EXPECT_EQ(cfg.ackWaitMs, 10000);

    CBridgeConfig one;
    ASSERT_EQ(
        Load("[bridge]\nnode=a\nnodes=a b\nnats_url=nats://127.0.0.1:1\nqueues=MgtTask@a\n", &one),
        "ok");
    // Without a replicas key the number follows the servers named: three above, one here.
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

}  // namespace
}  // namespace orvane_test
