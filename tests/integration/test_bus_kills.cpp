// Senders and receivers killed with SIGKILL at random moments under load, in
// a loop, on fast queues; then the checks: nobody is left blocked, nothing
// was delivered twice, nothing was lost but the killed receivers' messages in
// hand, and after `verify --repair` every block is back and the bus is sound.
// The processes are churn_peer, each logging with one write per message.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "bus_pub.h"
#include "churn_record.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const int kRounds = 30;
#else
const int kRounds = 80;
#endif
const int kSlots = 16;

struct Proc {
    std::unique_ptr<ChildProcess> child;
    std::string log;
    int id = 0;  // a sender's id
    bool sender = false;
};

// A protocol, and whether every process runs on one CPU (inherited from the
// test): there a waiting receiver yields to its sender instead of spinning,
// and a thread that finds a lock taken yields to its holder.
struct KillCase {
    const char* protocol;
    bool oneCpu;
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.protocol << (c.oneCpu ? " on one CPU" : "");
}

class KillLoop : public ::testing::TestWithParam<KillCase> {
  protected:
    void SetUp() override {
        if (GetParam().oneCpu) {
            ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
            cpu_set_t one;
            CPU_ZERO(&one);
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (!CPU_ISSET(c, &saved_)) continue;
                CPU_SET(c, &one);
                break;
            }
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
            pinned_ = true;
        }
        env_.SetProtocol(GetParam().protocol);
        // send_dead, so that the owner's death does not stop the senders.
        cfg_ = env_.Write({{"Churn", kSlots, churn::kMaxPayload, 1}}, 2);
        ASSERT_NO_FATAL_FAILURE(CreateBus(cfg_));
        ASSERT_NO_FATAL_FAILURE(AttachBus(cfg_));
        h_ = ICB_RemoteQ("Churn");
        ASSERT_NE(h_, 0);
    }
    void TearDown() override {
        for (Proc& p : procs_)
            if (p.child) p.child->Kill(SIGKILL);
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
    }

    Proc Start(bool sender, bool take = false) {
        Proc p;
        p.sender = sender;
        p.child.reset(new ChildProcess);
        int n = ++started_;
        p.log = env_.dir().file((sender ? "send" : "recv") + std::to_string(n) + ".log");
        std::vector<std::string> argv = {BinPath("churn_peer"), sender ? "send" : "recv", cfg_,
                                         "Churn"};
        if (sender) {
            p.id = n;
            argv.push_back(std::to_string(n));
        }
        argv.push_back(p.log);
        if (take) argv.push_back("--take");
        std::string out = p.log + ".out";
        EXPECT_TRUE(p.child->Start(argv, out, out + ".err"));
        if (!sender) {
            EXPECT_TRUE(
                WaitFor([&] { return access((p.log + ".ready").c_str(), F_OK) == 0; }, kPatienceMs))
                << ReadFile(out + ".err");
        }
        return p;
    }

    void Kill(Proc& p) {
        p.child->Kill(SIGKILL);
        EXPECT_EQ(p.child->Wait(kPatienceMs), 128 + SIGKILL) << ReadFile(p.log + ".out.err");
        p.child.reset();
        ++(p.sender ? senderKills_ : receiverKills_);
        logs_.push_back(Ended{p.log, p.id, p.sender});
    }

    // Bytes of every receiver log that still runs, so that a quiet queue can
    // be told.
    size_t ReceivedBytes() {
        size_t n = 0;
        for (Proc& p : procs_)
            if (!p.sender) n += ReadFile(p.log).size();
        return n;
    }

    // The queue holds nothing and the receivers have logged all they took.
    bool Drained() {
        return WaitFor(
            [&] {
                size_t before = ReceivedBytes();
                if (icb_QueWaiting(h_) != 0) return false;
                usleep(100000);
                return icb_QueWaiting(h_) == 0 && ReceivedBytes() == before;
            },
            kLongPatienceMs);
    }

    BusEnv env_;
    cpu_set_t saved_;
    bool pinned_ = false;
    std::string cfg_;
    int h_ = 0;
    int started_ = 0;
    int senderKills_ = 0, receiverKills_ = 0;
    std::vector<Proc> procs_;  // running
    struct Ended {
        std::string log;
        int id;
        bool sender;
    };
    std::vector<Ended> logs_;  // ended, for their logs
};

// Fast queues only: a classic queue's list operations are several stores
// under a semaphore lock, and a process killed between them leaves the list
// half linked; its receivers then report the queue damaged (seen in this
// loop under ThreadSanitizer's slower timing). A fast queue changes by one
// store per operation.
INSTANTIATE_TEST_SUITE_P(Protocols, KillLoop,
                         ::testing::Values(KillCase{"fast", false}, KillCase{"fast", true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.protocol) +
                                    (info.param.oneCpu ? "OnOneCpu" : "");
                         });

TEST_P(KillLoop, SendersAndReceiversKilledAtRandomLoseOnlyTheMessageInHand) {
    unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 3; ++i)
        procs_.push_back(Start(true));
    procs_.push_back(Start(false, true));  // the owner
    procs_.push_back(Start(false));
    procs_.push_back(Start(false));  // a second and a third waiter

    for (int round = 0; round < kRounds; ++round) {
        usleep(std::uniform_int_distribution<int>(1000, 15000)(rng));
        size_t victim = std::uniform_int_distribution<size_t>(0, procs_.size() - 1)(rng);
        Proc& p = procs_[victim];
        bool sender = p.sender;
        bool owner = !sender && victim == 3;
        Kill(p);
        procs_[victim] = Start(sender, owner);
    }
    for (Proc& p : procs_)
        if (p.sender) Kill(p);

    // Nobody is left blocked: the surviving receivers take everything left,
    // before any repair.
    EXPECT_TRUE(Drained()) << "waiting " << icb_QueWaiting(h_);
    for (Proc& p : procs_)
        if (p.child) Kill(p);
    procs_.clear();

    RunResult repair = Busadm(cfg_, {"verify", "--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    RunResult verify = Busadm(cfg_, {"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    procs_.push_back(Start(false, true));
    EXPECT_TRUE(Drained()) << "waiting " << icb_QueWaiting(h_);
    Kill(procs_.back());
    procs_.clear();

    // Every block is back, and the queue still moves a message.
    int waiting = -1, freeBlocks = -1;
    ASSERT_EQ(icb_QueLengths(h_, &waiting, &freeBlocks, 1000), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(freeBlocks, kSlots);
    unsigned char buf[churn::kMaxPayload];
    int len = churn::Fill(buf, 0, 1);
    ASSERT_EQ(ICB_SendBuf(h_, 0, churn::kType, buf, len), 0);
    ICB_IncomingMsg_t m;
    ASSERT_EQ(icb_WaitMsgTimed(h_, &m, buf, sizeof buf, kPatienceMs), 0);
    EXPECT_EQ(m.length, len);

    // What was sent (logged after each accepted send) and what was received.
    std::map<int, int> sent;
    std::map<std::pair<int, int>, int> got;
    int bad = 0;
    for (const Ended& p : logs_) {
        std::string raw = ReadFile(p.log);
        if (p.sender) {
            std::vector<int32_t> seqs(raw.size() / 4);
            if (!seqs.empty()) memcpy(seqs.data(), raw.data(), seqs.size() * 4);
            for (size_t i = 0; i < seqs.size(); ++i)
                ASSERT_EQ(seqs[i], static_cast<int32_t>(i)) << "sender " << p.id;
            sent[p.id] = static_cast<int>(seqs.size());
            continue;
        }
        std::vector<churn::Record> recs(raw.size() / sizeof(churn::Record));
        if (!recs.empty()) memcpy(recs.data(), raw.data(), recs.size() * sizeof(churn::Record));
        for (const churn::Record& r : recs) {
            bad += r.bad;
            ++got[{r.sender, r.seq}];
        }
    }
    EXPECT_EQ(bad, 0) << "damaged messages";
    int twice = 0, unsent = 0, lost = 0, total = 0;
    for (const auto& [key, n] : got) {
        twice += n > 1;
        // A killed sender's message in hand may arrive without being logged.
        auto it = sent.find(key.first);
        if (it == sent.end() || key.second > it->second) ++unsent;
    }
    for (const auto& [id, n] : sent) {
        total += n;
        for (int seq = 0; seq < n; ++seq)
            lost += got.count({id, seq}) == 0;
    }
    EXPECT_EQ(twice, 0) << "delivered twice";
    EXPECT_EQ(unsent, 0) << "delivered but never sent";
    EXPECT_LE(lost, receiverKills_) << "lost beyond the killed receivers' messages in hand";
    EXPECT_GT(total, kRounds) << "too little traffic to tell anything";
    RecordProperty("messages", total);
    RecordProperty("receiver_kills", receiverKills_);
    RecordProperty("sender_kills", senderKills_);
    RecordProperty("lost", lost);
}

}  // namespace
