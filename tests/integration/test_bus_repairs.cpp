// Faults found by using the bus as a careless operator and a hostile user
// would: second buses and second configurations beside a live one, second
// waiters on a queue, killed processes, time-outs under load, planted paths,
// deletions that cannot be done. Each runs real processes on a real bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "bus_peer_record.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

// A configuration of queues of 100 blocks of 512 bytes at key `key` for the bus
// file `bus`; "dead" queues are send_dead.
std::string Config(const std::string& bus, int key, int slots,
                   const std::vector<std::string>& queues) {
    std::ostringstream s;
    s << "[bus:shmem]\nshmem_file=" << bus << "\nnum_queues=" << slots << "\nsem_key=" << key
      << "\n\n[queue:default]\nmax_msg_size=512\nmsg_per_queue=100\nsend_dead=0\n";
    for (const std::string& q : queues) {
        s << "\n[queue:" << q << "]\n";
        if (q.find("dead") != std::string::npos) s << "send_dead=1\n";
    }
    return s.str();
}

class BusRepairs : public ::testing::Test {
  protected:
    std::string Cfg(const std::string& name, const std::string& text) {
        std::string path = env_.dir().file(name);
        WriteFile(path, text);
        return path;
    }
    std::string Marker(const std::string& name) { return env_.dir().file(name + ".mark"); }
    bool WaitForFile(const std::string& path) {
        return WaitFor([&] { return access(path.c_str(), F_OK) == 0; }, kShortPatienceMs);
    }
    bool Start(ChildProcess& p, const std::string& name, std::vector<std::string> argv) {
        return p.Start(argv, env_.dir().file(name + ".out"), env_.dir().file(name + ".err"));
    }
    std::string OutPath(const std::string& name) { return env_.dir().file(name + ".out"); }
    std::string Out(const std::string& name) { return ReadFile(OutPath(name)); }
    bool WaitForOut(const std::string& name, const std::string& text) {
        return WaitForText(OutPath(name), text, kShortPatienceMs);
    }
    std::string Log(const std::string& name) {
        return "--- " + name + ":\n" + Out(name) + ReadFile(env_.dir().file(name + ".err"));
    }
    BusEnv env_;
};

// --- Time-outs of orvane-busadm recv --------------------------------------------------

// The sequence numbers that "recv" printed (client_peer's payload: one int).
std::vector<int> PrintedSeqs(const std::string& out) {
    std::vector<int> seqs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        unsigned b[4];
        if (sscanf(line.c_str(), "  0000  %x %x %x %x", &b[0], &b[1], &b[2], &b[3]) == 4) {
            seqs.push_back(static_cast<int>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24));
        }
    }
    return seqs;
}

// Receivers that time out while messages keep coming must neither lose a
// message they took nor a block: every message is printed exactly once by one
// of the receivers, and every block is free at the end.
class RecvTimeOuts : public BusRepairs, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Protocols, RecvTimeOuts, ::testing::Values("classic", "fast"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(RecvTimeOuts, UnderLoadLoseNothing) {
    std::string cfg = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"dead"}));
    // Few blocks, so that the receiver is the one who waits for most of them.
    std::string text = ReadFile(cfg);
    text.replace(text.find("msg_per_queue=100"), 17,
                 std::string("msg_per_queue=8\nprotocol=") + GetParam());
    WriteFile(cfg, text);
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfg));
    // Paced, and stopped only once the last time-out is over: every time-out
    // falls while messages are coming.
    const int kAtMost = 100000000, kTimeOuts = 5;
    ChildProcess sender;
    ASSERT_TRUE(Start(sender, "sender",
                      {BinPath("client_peer"), "send", cfg, "dead", std::to_string(kAtMost), "3",
                       "150", Marker("stop")}));
    std::map<int, int> seen;
    for (int runs = 0; runs < kTimeOuts; ++runs) {
        RunResult r = Busadm(cfg, {"recv", "dead", "--count", "100000000", "--timeout", "1"});
        ASSERT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("timed out waiting for a message"), std::string::npos) << r.err;
        for (int s : PrintedSeqs(r.out))
            seen[s]++;
    }
    WriteFile(Marker("stop"), "");
    ASSERT_EQ(sender.Wait(kShortPatienceMs), 0) << Log("sender");
    const std::string said = Out("sender");
    const size_t at = said.rfind("\nsent ");
    ASSERT_NE(at, std::string::npos) << Log("sender");
    const int sent = atoi(said.c_str() + at + 6);
    ASSERT_LT(sent, kAtMost) << "the sender must still have been sending at the last time-out";
    // The rest, left in the queue when the sender stopped.
    int missing = sent - static_cast<int>(seen.size());
    if (missing > 0) {
        RunResult rest =
            Busadm(cfg, {"recv", "dead", "--count", std::to_string(missing), "--timeout", "60"});
        EXPECT_EQ(rest.status, 0) << rest.err;
        for (int s : PrintedSeqs(rest.out))
            seen[s]++;
    }
    int twice = 0;
    for (const auto& [s, n] : seen)
        twice += n > 1;
    EXPECT_EQ(static_cast<int>(seen.size()), sent) << "messages lost";
    EXPECT_EQ(twice, 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.begin()->first, 0);
    EXPECT_EQ(seen.rbegin()->first, sent - 1) << "a message printed that was never sent";
    RunResult v = Busadm(cfg, {"verify"});
    EXPECT_EQ(v.status, 0) << v.out;
}

// --- Several waiters on one queue ---------------------------------------------------

class SecondWaiter : public BusRepairs {
  protected:
    void SetUp() override {
        cfg_ = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"dead"}));
        ASSERT_NO_FATAL_FAILURE(CreateBus(cfg_));
        ASSERT_NO_FATAL_FAILURE(AttachBus(cfg_));
        h_ = ICB_RemoteQ("dead");
        ASSERT_NE(h_, 0);
    }
    // A bus_peer receiver of "dead"; the data messages come from bus_peer send.
    bool Receiver(ChildProcess& p, const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> argv = {
            BinPath("bus_peer"), "recv", cfg_, "dead", "--out", env_.dir().file(name + ".rec")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Start(p, name, argv);
    }
    int SendOne(int sender) {
        return RunProgram({BinPath("bus_peer"), "send", cfg_, "dead", "--sender",
                           std::to_string(sender), "--count", "1"})
            .status;
    }
    // Number of messages a bus_peer receiver recorded.
    size_t Records(const std::string& name) {
        return ReadFile(env_.dir().file(name + ".rec")).size() / sizeof(bus_peer::Record);
    }
    std::string cfg_;
    int h_ = 0;
};

// A waiter that only looked the queue up has taken a message's count and not
// yet its lock when another process takes the queue. Taking the queue must
// not count that message again: the waiter gets it, and the owner gets the
// next one instead of a wait granted on an empty list.
TEST_F(SecondWaiter, TakingTheQueueDoesNotRecountAClaimedMessage) {
    ChildProcess waiter, owner;
    ASSERT_TRUE(Receiver(waiter, "waiter",
                         {"--no-take", "--expect", "1", "--after-count", Marker("counted"),
                          "--after-count-go", Marker("go")}));
    ASSERT_EQ(SendOne(1), 0);
    ASSERT_TRUE(WaitForFile(Marker("counted"))) << Log("waiter");
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, h_), 0);

    ASSERT_TRUE(Receiver(owner, "owner", {"--expect", "1", "--ready", Marker("owner-ready")}));
    ASSERT_TRUE(WaitForFile(Marker("owner-ready"))) << Log("owner");
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, h_), 0) << "the claimed message was counted again";
    WriteFile(Marker("go"), "");
    ASSERT_EQ(waiter.Wait(kShortPatienceMs), 0) << Log("waiter");
    ASSERT_EQ(SendOne(2), 0);
    ASSERT_EQ(owner.Wait(kShortPatienceMs), 0) << Log("owner");
    EXPECT_EQ(Records("waiter"), 1u);
    EXPECT_EQ(Records("owner"), 1u);
    RunResult v = Busadm(cfg_, {"verify"});
    EXPECT_EQ(v.status, 0) << v.out;
}

// A waiter killed after taking a message's count and before taking the lock
// gives the count back by itself: the owner, waiting later, gets the message.
TEST_F(SecondWaiter, WaiterKilledBetweenCountAndLockGivesTheCountBack) {
    ChildProcess owner, waiter;
    ASSERT_TRUE(Receiver(
        owner, "owner", {"--expect", "1", "--ready", Marker("owner-ready"), "--go", Marker("go")}));
    ASSERT_TRUE(WaitForFile(Marker("owner-ready"))) << Log("owner");
    ASSERT_TRUE(Receiver(waiter, "waiter", {"--no-take", "--after-count", Marker("counted")}));
    ASSERT_EQ(SendOne(1), 0);
    ASSERT_TRUE(WaitForFile(Marker("counted"))) << Log("waiter");
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, h_), 0);
    waiter.Kill(SIGKILL);
    EXPECT_EQ(waiter.Wait(kShortPatienceMs), 128 + SIGKILL);
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, h_), 1) << "the killed waiter's count is not back";
    WriteFile(Marker("go"), "");
    ASSERT_EQ(owner.Wait(kShortPatienceMs), 0) << Log("owner");
    EXPECT_EQ(Records("owner"), 1u);
    RunResult v = Busadm(cfg_, {"verify"});
    EXPECT_EQ(v.status, 0) << v.out;
}

// The operator's repair cannot tell a waiter that has taken a count and not
// yet the lock from a missing count: it counts the message, and what that
// costs is one empty wake of a receiver, nothing lost or given twice.
TEST_F(SecondWaiter, RepairThatCountsAClaimedMessageCostsOneEmptyWake) {
    ChildProcess waiter;
    ASSERT_TRUE(Receiver(
        waiter, "waiter",
        {"--expect", "2", "--after-count", Marker("counted"), "--after-count-go", Marker("go")}));
    ASSERT_EQ(SendOne(1), 0);
    ASSERT_TRUE(WaitForFile(Marker("counted"))) << Log("waiter");
    RunResult r = Busadm(cfg_, {"verify", "--repair"});
    EXPECT_NE(r.out.find("repair: counted 1 message(s) that waited uncounted"), std::string::npos)
        << r.out;
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, h_), 1);
    WriteFile(Marker("go"), "");
    // It takes its message, then the extra count with an empty list, and
    // waits again.
    EXPECT_TRUE(WaitFor(
        [&] {
            icbSemQueState_t st;
            return icbSemQueState(h_, &st) == 0 && st.count == 0 && st.countWaiters == 1;
        },
        kShortPatienceMs));
    ASSERT_EQ(SendOne(2), 0);
    ASSERT_EQ(waiter.Wait(kShortPatienceMs), 0) << Log("waiter");
    EXPECT_EQ(Records("waiter"), 2u);
    EXPECT_NE(ReadFile(env_.dir().file("waiter.out")).find("empty=1"), std::string::npos)
        << Log("waiter");
    RunResult v = Busadm(cfg_, {"verify"});
    EXPECT_EQ(v.status, 0) << v.out;
}

// --- A receive that finds no message ----------------------------------------------

// A count without a message (raised here by hand, as any fault might leave it)
// costs a subscription one wake-up: its receive thread says so and waits on,
// and gets the next message.
TEST_F(BusRepairs, SubscriptionWaitsAgainAfterAnEmptyWakeUp) {
    std::string cfg = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"alpha"}));
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfg));
    ChildProcess sub;
    ASSERT_TRUE(Start(sub, "sub", {BinPath("client_peer"), "subscribe", cfg, "alpha"}));
    ASSERT_TRUE(WaitForOut("sub", "ready\n")) << Log("sub");
    ASSERT_NO_FATAL_FAILURE(AttachBus(cfg));
    int h = ICB_RemoteQ("alpha");
    ASSERT_EQ(ApSemSetVal(1, SEM_MSG, pSegm, h), 0);
    ASSERT_TRUE(WaitForOut("sub", "waiting again")) << Log("sub");
    EXPECT_NE(Out("sub").find("[ICB] Wait found no message (count and list out of step); waiting "
                              "again; queue=(alpha), handle=1\n"),
              std::string::npos)
        << Log("sub");
    int payload = 42;
    ASSERT_EQ(ICB_SendBuf(h, 0, 7, &payload, sizeof payload), 0);
    EXPECT_TRUE(WaitForOut("sub", "got type=7 length=4\n")) << Log("sub");
    EXPECT_EQ(Out("sub").find("Receive thread finished"), std::string::npos) << Log("sub");
}

// orvane-busadm recv stops at such a wake-up and says why.
TEST_F(BusRepairs, RecvSaysWhyItStops) {
    std::string cfg = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"dead"}));
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfg));
    ASSERT_NO_FATAL_FAILURE(AttachBus(cfg));
    ASSERT_EQ(ApSemSetVal(1, SEM_MSG, pSegm, ICB_RemoteQ("dead")), 0);
    RunResult r = Busadm(cfg, {"recv", "dead", "--timeout", "20"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("message count and list out of step"), std::string::npos) << r.err;
    r = Busadm(cfg, {"recv", "dead", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("timed out waiting for a message"), std::string::npos) << r.err;
}

// --- Two buses on one machine -------------------------------------------------------

// Bus A at key K and bus B at K + 0x10, both of 20 slots and three queues:
// their sets do not meet (A's are K .. K + 3), but A's slot keys reach B's.
class TwoBuses : public BusRepairs {
  protected:
    void SetUp() override {
        cfgA_ = Cfg("a.ini", Config(env_.dir().file("a.shm"), env_.key(), 20, {"a1", "a2", "a3"}));
        cfgB_ = Cfg("b.ini",
                    Config(env_.dir().file("b.shm"), env_.key() + 0x10, 20, {"b1", "b2", "b3"}));
    }
    std::string cfgA_, cfgB_;
};

TEST_F(TwoBuses, DeletingOneLeavesTheOthersSetsAndReceivers) {
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfgA_));
    RunResult r = Busadm(cfgB_, {"create"});
    ASSERT_EQ(r.status, 0) << r.out;
    ChildProcess recv;
    ASSERT_TRUE(
        Start(recv, "recv",
              {BinPath("orvane-busadm"), "recv", "b1", "--timeout", "60", "-busini", cfgB_}));
    ASSERT_NO_FATAL_FAILURE(AttachBus(cfgB_));
    ASSERT_TRUE(WaitFor([] { return ApSemGetVal(SEM_LIVE, pSegm, 1) == 0; }, kShortPatienceMs));

    r = Busadm(cfgA_, {"delete"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char which[128];
    snprintf(which, sizeof which, "removed 4 semaphore sets, keys 0x%08X .. 0x%08X", env_.key(),
             env_.key() + 3);
    EXPECT_NE(r.err.find(which), std::string::npos) << r.err;
    EXPECT_EQ(CountSemSets(env_.key(), 0x10), 0);
    EXPECT_EQ(CountSemSets(env_.key() + 0x10, 21), 4) << "bus B lost semaphore sets";

    r = Busadm(cfgB_, {"send", "b1", "--hex", "0b"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(recv.Wait(kShortPatienceMs), 0) << Log("recv");
    EXPECT_NE(Out("recv").find("length=1\n  0000  0b\n"), std::string::npos) << Log("recv");
}

TEST_F(TwoBuses, CreationRefusesSlotKeysThatAnotherBusUses) {
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfgB_));
    RunResult r = Busadm(cfgA_, {"create"});
    EXPECT_EQ(r.status, 1) << r.err;
    char key[16];
    snprintf(key, sizeof key, "0x%08X", env_.key() + 0x10);
    EXPECT_NE(r.err.find(std::string("semaphore key ") + key), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is in use"), std::string::npos) << r.err;
    EXPECT_NE(access(env_.dir().file("a.shm").c_str(), F_OK), 0) << "bus A's file was made";
    EXPECT_EQ(CountSemSets(env_.key(), 0x10), 0);
}

// A second configuration names the live bus's file under another key: it
// neither creates over it nor attaches to it, and the bus keeps its messages.
TEST_F(BusRepairs, SecondConfigurationOfALiveBusFileIsRefused) {
    std::string cfgA = Cfg("a.ini", Config(env_.busFile(), env_.key(), 3, {"dead"}));
    std::string cfgB = Cfg("b.ini", Config(env_.busFile(), env_.key() + 0x40, 3, {"dead"}));
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfgA));
    ASSERT_EQ(Busadm(cfgA, {"send", "dead", "--hex", "5a5a"}).status, 0);

    RunResult r = Busadm(cfgB, {"create"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("holds a ready bus whose semaphore sets exist"), std::string::npos)
        << r.err;
    EXPECT_EQ(CountSemSets(env_.key() + 0x40, 4), 0);
    r = Busadm(cfgB, {"send", "dead", "--hex", "01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("was created with semaphore key"), std::string::npos) << r.err;
    r = Busadm(cfgB, {"delete"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(access(env_.busFile().c_str(), F_OK), 0) << "another bus's file was deleted";

    r = Busadm(cfgA, {"recv", "dead", "--timeout", "20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("length=2\n  0000  5a 5a\n"), std::string::npos) << r.out;
}

// --- Deletion that cannot be done ---------------------------------------------------

struct DeleteCase {
    const char* name;
    // The configuration given to delete; BUS stands for the live bus's file,
    // KEY for its key, DIR for a directory.
    const char* config;
    const char* says;
};

void PrintTo(const DeleteCase& c, std::ostream* os) {
    *os << c.name;
}

class DeleteRefused : public BusRepairs, public ::testing::WithParamInterface<DeleteCase> {};

// The bus of the good configuration stays whole whatever the delete of the
// case could not do, and the tool ends with status 1.
TEST_P(DeleteRefused, ExitsOneAndRemovesNothing) {
    const DeleteCase& c = GetParam();
    std::string good = Cfg("good.ini", Config(env_.busFile(), env_.key(), 3, {"q1", "q2"}));
    ASSERT_NO_FATAL_FAILURE(CreateBus(good));
    std::string dir = env_.dir().file("adir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string text = c.config;
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"BUS", env_.busFile()}, {"KEY", std::to_string(env_.key())}, {"DIR", dir}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    }
    std::string cfg = text.empty() ? env_.dir().file("missing.ini") : Cfg("case.ini", text);
    RunResult r = Busadm(cfg, {"delete"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(CountSemSets(env_.key()), 3);
    EXPECT_EQ(access(env_.busFile().c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRefused,
    ::testing::Values(
        DeleteCase{"MissingConfiguration", "", "cannot read the configuration file"},
        DeleteCase{"NoQueueSections",
                   "[bus:shmem]\nshmem_file=BUS\nnum_queues=3\nsem_key=KEY\n[queue:default]\n"
                   "max_msg_size=512\nmsg_per_queue=100\n",
                   "[ICB.delete] error loading config file"},
        DeleteCase{"MissingMandatoryValue",
                   "[bus:shmem]\nshmem_file=BUS\nsem_key=KEY\n[queue:default]\nmax_msg_size=512\n"
                   "msg_per_queue=100\n[queue:q1]\n",
                   "[ICB.delete] error loading config file"},
        DeleteCase{"BusFileCannotBeRemoved",
                   "[bus:shmem]\nshmem_file=DIR\nnum_queues=3\nsem_key=KEY\n[queue:default]\n"
                   "max_msg_size=512\nmsg_per_queue=100\n[queue:q1]\n[queue:q2]\n",
                   "not removed"}),
    [](const ::testing::TestParamInfo<DeleteCase>& i) { return std::string(i.param.name); });

// --- A client configuration of fewer queues than the bus ------------------------------

TEST_F(BusRepairs, ClientConfigurationOfFewerQueuesReachesEveryQueue) {
    std::string full =
        Cfg("full.ini", Config(env_.busFile(), env_.key(), 5, {"alpha", "beta", "gamma"}));
    std::string shortCfg = Cfg("short.ini", Config(env_.busFile(), env_.key(), 1, {"alpha"}));
    ASSERT_NO_FATAL_FAILURE(CreateBus(full));
    ChildProcess holder, recv;
    ASSERT_TRUE(Start(holder, "holder", {BinPath("client_peer"), "take", full, "gamma"}));
    ASSERT_TRUE(WaitForOut("holder", "ready\n")) << Log("holder");

    RunResult r = Busadm(shortCfg, {"send", "gamma", "--hex", "01"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(
        Start(recv, "recv",
              {BinPath("orvane-busadm"), "recv", "beta", "--timeout", "60", "-busini", shortCfg}));
    ASSERT_NO_FATAL_FAILURE(AttachBus(full));
    bool held = WaitFor([] { return ApSemGetVal(SEM_LIVE, pSegm, 2) == 0; }, 10000);
    ASSERT_TRUE(held) << Log("recv");
    r = Busadm(full, {"send", "beta", "--hex", "02"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(recv.Wait(kShortPatienceMs), 0) << Log("recv");
    EXPECT_NE(Out("recv").find("length=1\n  0000  02\n"), std::string::npos) << Log("recv");
}

// --- Planted files and links at the bus file's path ---------------------------------

TEST_F(BusRepairs, CreationReplacesALinkWithoutTouchingItsTarget) {
    std::string victim = env_.dir().file("victim");
    WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), env_.busFile().c_str()), 0);
    std::string cfg = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"alpha"}));
    RunResult r = Busadm(cfg, {"create"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(victim), "precious");
    struct stat st;
    ASSERT_EQ(lstat(env_.busFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(BusRepairs, CreationReplacesAPlantedFileOfAnotherUser) {
    WriteFile(env_.busFile(), std::string(8192, 'x'));
    ASSERT_EQ(chmod(env_.busFile().c_str(), 0666), 0);
    if (getuid() == 0) {
        ASSERT_EQ(chown(env_.busFile().c_str(), 65534, 65534), 0);
    }
    std::string cfg = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"alpha"}));
    mode_t old = umask(0);  // the mode must not depend on the creator's mask either
    RunResult r = Busadm(cfg, {"create"});
    umask(old);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(lstat(env_.busFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

struct AttachCase {
    const char* name;
    bool link;  // the client's path is a link to the bus file; else the file is mode 0666
    const char* says;
};

void PrintTo(const AttachCase& c, std::ostream* os) {
    *os << c.name;
}

class AttachRefused : public BusRepairs, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachRefused, ClientEndsWithAMessage) {
    const AttachCase& c = GetParam();
    std::string cfg = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"dead"}));
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfg));
    std::string client = cfg;
    if (c.link) {
        std::string path = env_.dir().file("link.shm");
        ASSERT_EQ(symlink(env_.busFile().c_str(), path.c_str()), 0);
        client = Cfg("client.ini", Config(path, env_.key(), 2, {"dead"}));
    } else {
        ASSERT_EQ(chmod(env_.busFile().c_str(), 0666), 0);
    }
    RunResult r = Busadm(client, {"send", "dead", "--hex", "01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("sent"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttachRefused,
                         ::testing::Values(AttachCase{"SymbolicLink", true, "is a symbolic link"},
                                           AttachCase{"WritableByEveryUser", false,
                                                      "may be written by every local user"}),
                         [](const ::testing::TestParamInfo<AttachCase>& i) {
                             return std::string(i.param.name);
                         });

// --- send --file --------------------------------------------------------------------

struct FileCase {
    const char* name;
    long long size;  // bytes of a (sparse) file; -1: /dev/zero
    int status;
    const char* says;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class SendFile : public BusRepairs, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SendFile, ReadsAtMostOneByteMoreThanTheQueueTakes) {
    const FileCase& c = GetParam();
    std::string cfg = Cfg("bus.ini", Config(env_.busFile(), env_.key(), 2, {"dead"}));
    ASSERT_NO_FATAL_FAILURE(CreateBus(cfg));
    std::string file = "/dev/zero";
    if (c.size >= 0) {
        file = env_.dir().file("payload");
        WriteFile(file, "");
        ASSERT_EQ(truncate(file.c_str(), c.size), 0);
    }
    RunResult r = Busadm(cfg, {"send", "dead", "--file", file});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendFile,
    ::testing::Values(FileCase{"TheQueuesLargest", 512, 0, "sent 512 bytes"},
                      FileCase{"OneByteMore", 513, 1, "message too long"},
                      FileCase{"FourGiB", (4LL << 30) + 2, 1, "message too long"},
                      FileCase{"DevZero", -1, 1, "message too long"}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

}  // namespace
