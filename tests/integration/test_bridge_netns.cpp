// orvane-bridge across four hosts for real: each host has a network and an
// IPC namespace of its own (its own bus, semaphores, bridge and peers), the
// hosts are joined by veth pairs on a Linux bridge that lives in a namespace
// of its own, and three of them also run a NATS server. nftables cuts one
// host off from the others and lets it back. Needs root; labelled "hosts".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "bridge_hosts.h"

namespace orvane_test {
namespace {

const char* const kNames[] = {"a", "b", "c", "d"};
constexpr int kHosts = 4;
constexpr int kServers = 3;  // on a, b and c
constexpr int kCut = 2;      // c: a server's host, cut off and let back

std::string Address(int i) {
    return "10.99.0." + std::to_string(i + 1);
}

// The path of a system program, or "" when there is none.
std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string p = dir + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// The queue on host `to` that host `from` sends into, and the sender's own.
std::string Inbox(int to) {
    return std::string("In") + kNames[to];
}
std::string Outbox(int from, int to) {
    return std::string("F") + kNames[from] + kNames[to];
}

struct NetHost {
    int index = 0;
    std::string netns;
    BusEnv env;
    // Started by `ip netns exec NS unshare --ipc`: its namespaces are the
    // host's, and every program of the host joins them by its pid.
    std::unique_ptr<ChildProcess> holder;
    std::unique_ptr<ChildProcess> nats, bridge, recv;
    std::vector<std::unique_ptr<ChildProcess>> senders;
    std::string Name() const { return kNames[index]; }
    std::string File(const std::string& name) { return env.dir().file(name); }
};

class BridgeNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "skipped: network namespaces need root";
        for (const char* t : {"ip", "nft", "nsenter", "unshare", "sleep", "timeout", "bash"}) {
            tools_[t] = Tool(t);
            if (tools_[t].empty())
                GTEST_SKIP() << "skipped: " << t << " is not installed (scripts/setup.sh)";
        }
        RemoveStale();
        const std::string tag = "orvn" + std::to_string(getpid());
        switchNs_ = tag + "sw";
        RunResult r = RunProgram({tools_["ip"], "netns", "add", switchNs_});
        if (r.status != 0)
            GTEST_SKIP() << "skipped: cannot make a network namespace: " << r.err << r.out;
        made_.push_back(switchNs_);
        // Entering a named namespace remounts /sys in a mount namespace of
        // its own, which a root without a mount point at / (a chroot, some
        // containers) refuses: such a machine cannot hold the hosts.
        r = RunProgram({tools_["ip"], "-n", switchNs_, "link", "set", "lo", "up"});
        if (r.status != 0)
            GTEST_SKIP() << "skipped: cannot enter a network namespace: " << r.err << r.out;
        ASSERT_NO_FATAL_FAILURE(Ip(switchNs_, {"link", "add", "br0", "type", "bridge"}));
        ASSERT_NO_FATAL_FAILURE(Ip(switchNs_, {"link", "set", "br0", "up"}));
        clusterName_ = orvane_nats::UniqueClusterName("orvhosts");
        for (int i = 0; i < kHosts; ++i) {
            hosts_.emplace_back(new NetHost);
            ASSERT_NO_FATAL_FAILURE(MakeHost(*hosts_.back(), i, tag));
        }
    }

    void TearDown() override {
        // Programs first, then the holders (the IPC namespaces, with their
        // semaphore sets, end with their last process), then the network
        // namespaces with their links.
        for (auto& h : hosts_) {
            h->senders.clear();
            h->recv.reset();
            h->bridge.reset();
            h->nats.reset();
            h->holder.reset();
        }
        for (const std::string& ns : made_)
            RunProgram({tools_["ip"], "netns", "del", ns});
        hosts_.clear();
    }

    // The named network namespaces of an earlier run of this test that was
    // killed before its TearDown (its processes die with it; the names
    // stay): orvn<pid>sw and orvn<pid>a .. d of a pid that no longer runs.
    void RemoveStale() {
        RunResult r = RunProgram({tools_["ip"], "netns", "list"});
        for (const std::string& line : Lines(r.out)) {
            const std::string name = line.substr(0, line.find(' '));
            size_t end = 4;
            while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])))
                ++end;
            const std::string rest = name.substr(end);
            if (name.compare(0, 4, "orvn") != 0 || end == 4 ||
                !(rest == "sw" || (rest.size() == 1 && rest[0] >= 'a' && rest[0] <= 'd')))
                continue;
            if (access(("/proc/" + name.substr(4, end - 4)).c_str(), F_OK) != 0)
                RunProgram({tools_["ip"], "netns", "del", name});
        }
    }

    void Ip(const std::string& ns, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {tools_["ip"], "-n", ns};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = RunProgram(argv);
        ASSERT_EQ(r.status, 0) << "ip -n " << ns << " " << args[0] << ": " << r.err << r.out;
    }

    // argv run inside host h's namespaces.
    std::vector<std::string> In(NetHost& h, const std::vector<std::string>& argv) {
        std::vector<std::string> v = {
            tools_["nsenter"], "-t", std::to_string(h.holder->pid()), "-n", "-i", "--"};
        v.insert(v.end(), argv.begin(), argv.end());
        return v;
    }

    void MakeHost(NetHost& h, int i, const std::string& tag) {
        h.index = i;
        h.netns = tag + h.Name();
        RunResult r = RunProgram({tools_["ip"], "netns", "add", h.netns});
        ASSERT_EQ(r.status, 0) << r.err;
        made_.push_back(h.netns);
        // The veth pair is made in the switch's namespace with its other end
        // in the host's, so that its names need be unique in those alone.
        const std::string port = "p" + h.Name();
        ASSERT_NO_FATAL_FAILURE(Ip(switchNs_, {"link", "add", port, "type", "veth", "peer", "name",
                                               "eth0", "netns", h.netns}));
        ASSERT_NO_FATAL_FAILURE(Ip(switchNs_, {"link", "set", port, "master", "br0"}));
        ASSERT_NO_FATAL_FAILURE(Ip(switchNs_, {"link", "set", port, "up"}));
        ASSERT_NO_FATAL_FAILURE(Ip(h.netns, {"link", "set", "lo", "up"}));
        ASSERT_NO_FATAL_FAILURE(Ip(h.netns, {"addr", "add", Address(i) + "/24", "dev", "eth0"}));
        ASSERT_NO_FATAL_FAILURE(Ip(h.netns, {"link", "set", "eth0", "up"}));

        h.holder.reset(new ChildProcess);
        ASSERT_TRUE(h.holder->Start({tools_["ip"], "netns", "exec", h.netns, tools_["unshare"],
                                     "--ipc", tools_["sleep"], "infinity"},
                                    h.File("holder.out"), h.File("holder.err")));
        // Joined once its IPC namespace is no longer this process's.
        const std::string self = Link("/proc/self/ns/ipc");
        const std::string own = "/proc/" + std::to_string(h.holder->pid()) + "/ns/ipc";
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::string l = Link(own);
                return !l.empty() && l != self;
            },
            kShortPatienceMs))
            << ReadFile(h.File("holder.err"));

        std::vector<QueueDef> q;
        std::string placed;
        for (int to = 0; to < kHosts; ++to) {
            q.push_back({Inbox(to)});
            placed += " " + Inbox(to) + "@" + kNames[to];
            for (int from = 0; from < kHosts; ++from) {
                if (from == to) continue;
                q.push_back({Outbox(from, to)});
                placed += " " + Outbox(from, to) + "@" + kNames[from];
            }
        }
        h.env.Write(q, 20, 1100, 64);
        std::string urls;
        for (int s = 0; s < kServers; ++s)
            urls += (s ? " " : "") + std::string("nats://") + Address(s) + ":4222";
        h.env.WriteRaw(ReadFile(h.env.cfgFile()) + "\n[bridge]\nnode = " + h.Name() +
                       "\nnodes = a b c d\nnats_url = " + urls + "\nqueues =" + placed +
                       "\nack_wait_ms=2000\nretry_delay_ms=100\npublish_timeout_ms=1000\n");
        r = RunProgram(In(h, {BinPath("orvane-busadm"), "create", "-busini", h.env.cfgFile()}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    static std::string Link(const std::string& path) {
        char buf[128];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Each server listens on its host's own address, on the usual ports: no
    // other program of the machine is in that namespace.
    void StartNats(NetHost& h) {
        std::string routes;
        for (int s = 0; s < kServers; ++s)
            if (s != h.index)
                routes +=
                    (routes.empty() ? "" : ",") + std::string("nats://") + Address(s) + ":6222";
        const std::string log = h.File("nats.log");
        h.nats.reset(new ChildProcess);
        ASSERT_TRUE(
            h.nats->Start(In(h, {orvane_nats::NatsServerPath(), "-a", Address(h.index), "-p",
                                 "4222", "-n", "s" + h.Name(), "-js", "-sd", h.File("store"), "-l",
                                 log, "--cluster_name", clusterName_, "--cluster",
                                 "nats://" + Address(h.index) + ":6222", "--routes", routes}),
                          log + ".out", log + ".err"));
        ASSERT_TRUE(WaitFor(
            [&] {
                return orvane_nats::NatsServerLogReady(ReadFile(log), true) || !Running(*h.nats);
            },
            kShortPatienceMs));
        ASSERT_TRUE(Running(*h.nats)) << ReadFile(log) << ReadFile(log + ".err");
    }

    static bool Running(ChildProcess& p) { return p.Wait(0) == -1; }

    void StartBridge(NetHost& h) {
        const std::string log = h.File("bridge.err");
        h.bridge.reset(new ChildProcess);
        ASSERT_TRUE(h.bridge->Start(In(h, {BinPath("orvane-bridge"), "-busini", h.env.cfgFile()}),
                                    h.File("bridge.out"), log));
        ASSERT_TRUE(WaitForText(log, "CBridge::Run \tready", kPatienceMs)) << ReadFile(log);
    }

    void StartRecv(NetHost& h) {
        const std::string ready = h.File("recv.ready");
        h.recv.reset(new ChildProcess);
        ASSERT_TRUE(h.recv->Start(
            In(h, {BinPath("bridge_peer"), "recv", "-busini", h.env.cfgFile(), "--queue",
                   Inbox(h.index), "--out", h.File("recv.lines"), "--ready", ready}),
            h.File("recv.out"), h.File("recv.err")));
        ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, kShortPatienceMs))
            << ReadFile(h.File("recv.err"));
    }

    void StartSenders(NetHost& h, int n) {
        for (int to = 0; to < kHosts; ++to) {
            if (to == h.index) continue;
            const std::string base = h.File("send-" + Outbox(h.index, to));
            h.senders.emplace_back(new ChildProcess);
            ASSERT_TRUE(h.senders.back()->Start(
                In(h, {BinPath("bridge_peer"), "send", "-busini", h.env.cfgFile(), "--from",
                       Outbox(h.index, to), "--to", Inbox(to), "--count", std::to_string(n),
                       "--pause-us", "2000"}),
                base + ".out", base + ".err"));
        }
    }

    // Cuts host h off from every other (nothing in or out of its link), or
    // lets it back.
    void Cut(NetHost& h, bool cut) {
        RunResult r;
        if (cut) {
            const std::string rules = h.File("partition.nft");
            WriteFile(rules,
                      "table inet orvane_partition {\n"
                      "  chain in { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
                      "  chain out { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
                      "}\n");
            r = RunProgram(In(h, {tools_["nft"], "-f", rules}));
        } else {
            r = RunProgram(In(h, {tools_["nft"], "delete", "table", "inet", "orvane_partition"}));
        }
        ASSERT_EQ(r.status, 0) << "nft: " << r.err << r.out;
    }

    // Whether host h can open a connection to host to's NATS port.
    bool Reaches(NetHost& h, int to) {
        RunResult r = RunProgram(In(h, {tools_["timeout"], "2", tools_["bash"], "-c",
                                        "exec 3<>/dev/tcp/" + Address(to) + "/4222"}));
        return r.status == 0;
    }

    size_t Delivered() {
        size_t n = 0;
        for (auto& h : hosts_)
            n += LineCount(h->File("recv.lines"));
        return n;
    }

    // The end of every bridge's and server's log.
    std::string Logs() {
        auto tail = [](const std::string& text) {
            return text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text;
        };
        std::string s;
        for (auto& h : hosts_) {
            s += "---- bridge " + h->Name() + "\n" + tail(ReadFile(h->File("bridge.err")));
            if (h->nats)
                s += "---- server " + h->Name() + "\n" + tail(ReadFile(h->File("nats.log")));
        }
        return s;
    }

    std::map<std::string, std::string> tools_;
    std::string switchNs_, clusterName_;
    std::vector<std::string> made_;
    std::vector<std::unique_ptr<NetHost>> hosts_;
};

// Every host sends to every other while host c (a server's host) is cut off
// for five seconds and let back: each of the twelve flows arrives whole,
// once, in order.
TEST_F(BridgeNetns, FourHostsThroughAPartitionLoseAndRepeatNothing) {
    for (int i = 0; i < kServers; ++i)
        ASSERT_NO_FATAL_FAILURE(StartNats(*hosts_[i]));
    for (auto& h : hosts_)
        ASSERT_NO_FATAL_FAILURE(StartBridge(*h));
    for (auto& h : hosts_)
        ASSERT_NO_FATAL_FAILURE(StartRecv(*h));
    const int n = 1500;
    const size_t total = static_cast<size_t>(n) * kHosts * (kHosts - 1);
    for (auto& h : hosts_)
        ASSERT_NO_FATAL_FAILURE(StartSenders(*h, n));
    ASSERT_TRUE(WaitFor([&] { return Delivered() >= total / 5; }, kPatienceMs, 20)) << Logs();
    ASSERT_NO_FATAL_FAILURE(Cut(*hosts_[kCut], true));
    const size_t atCut = Delivered();
    EXPECT_FALSE(Reaches(*hosts_[kCut], 0));
    WaitFor([] { return false; }, 5000);
    ASSERT_NO_FATAL_FAILURE(Cut(*hosts_[kCut], false));
    EXPECT_TRUE(Reaches(*hosts_[kCut], 0));
    // One deadline for all: well within the test's own time-out, so that a
    // stall fails here with the logs.
    const int64_t deadline = NowNs() + 100 * 1000000000LL;
    auto left = [&] {
        return static_cast<int>(std::max<int64_t>(0, deadline - NowNs()) / 1000000);
    };
    for (auto& h : hosts_)
        for (size_t i = 0; i < h->senders.size(); ++i)
            EXPECT_EQ(h->senders[i]->Wait(left()), 0)
                << "a sender on " << h->Name() << " did not end";
    WaitFor([&] { return Delivered() >= total; }, left(), 50);
    // Quiet for longer than an acknowledgement wait: no late repeat comes.
    WaitFor([] { return false; }, 3000);
    std::printf("delivered %zu of %zu, %zu of them before the cut\n", Delivered(), total, atCut);
    for (int to = 0; to < kHosts; ++to) {
        const std::vector<std::string> lines = Lines(ReadFile(hosts_[to]->File("recv.lines")));
        EXPECT_EQ(lines.size(), static_cast<size_t>(n) * (kHosts - 1)) << "to " << kNames[to];
        for (int from = 0; from < kHosts; ++from) {
            if (from == to) continue;
            Tally t = Count(Numbers(lines, Outbox(from, to)), n);
            EXPECT_EQ(t.lost, 0) << Outbox(from, to);
            EXPECT_EQ(t.duplicated, 0) << Outbox(from, to);
            EXPECT_EQ(t.reordered, 0) << Outbox(from, to);
        }
    }
    // Every bridge and server ran to the end, with no sanitizer report.
    for (auto& h : hosts_) {
        const std::string log = ReadFile(h->File("bridge.err"));
        EXPECT_FALSE(Contains(log, "dropped")) << h->Name();
        EXPECT_FALSE(Contains(log, "Sanitizer")) << h->Name();
        EXPECT_TRUE(Running(*h->bridge)) << "bridge " << h->Name() << " ended";
        if (h->nats) {
            EXPECT_TRUE(Running(*h->nats)) << "server " << h->Name() << " ended";
        }
    }
    if (HasFailure()) std::printf("%s", Logs().c_str());
}

}  // namespace
}  // namespace orvane_test
