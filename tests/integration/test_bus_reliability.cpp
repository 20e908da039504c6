// Reliability of the bus with real processes: many senders of many threads into
// one queue, processes of both wait modes on one queue, and processes killed
// with SIGKILL at their worst moments. The bus is made by orvane-busadm; this
// process attaches to it to inspect queues and to send end markers, while the
// traffic runs between bus_peer processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "bus_peer_record.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

using bus_peer::kEnd;
using bus_peer::Record;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

const int kMaxMsgSize = 512;
const int kNumSlots = 4;

// Messages of the stress test: 200,000 in a normal build, fewer in sanitizer
// builds, which run 5-20 times slower. ORVANE_STRESS_MESSAGES sets another
// count, but a normal build never goes below 200,000.
long StressMessages() {
    long n = kSanitized ? 32000 : 200000;
    const char* env = getenv("ORVANE_STRESS_MESSAGES");
    if (env && *env) {
        long v = atol(env);
        n = kSanitized ? std::max(v, 1600L) : std::max(v, n);
    }
    return n;
}

// Messages per case of the mixed-mode tests.
long CompatMessages() {
    return kSanitized ? 8000 : 32000;
}

using Stream = std::pair<int, int>;  // sender, thread

std::vector<Record> ReadRecords(const std::string& path) {
    std::string raw = ReadFile(path);
    std::vector<Record> out(raw.size() / sizeof(Record));
    if (!out.empty()) memcpy(out.data(), raw.data(), out.size() * sizeof(Record));
    return out;
}

// Checks what the receivers got. Each receiver must have got every stream in
// increasing order and every message intact; all receivers together must hold
// each stream of `complete` as exactly 0 .. n-1, and each stream of a sender
// in `prefixSenders` (killed ones) as exactly 0 .. k-1 for some k. Returns a
// description of the first problems, empty when there are none.
std::string CheckDelivery(const std::vector<std::vector<Record>>& receivers,
                          const std::map<Stream, long>& complete,
                          const std::set<int>& prefixSenders = {}) {
    std::ostringstream err;
    int problems = 0;
    auto note = [&](const std::string& s) {
        if (problems++ < 12) err << s << "\n";
    };
    std::map<Stream, std::vector<int>> all;
    for (size_t r = 0; r < receivers.size(); ++r) {
        std::map<Stream, int> last;
        for (const Record& x : receivers[r]) {
            Stream s{x.sender, x.thread};
            std::ostringstream where;
            where << "receiver " << r << " stream (" << x.sender << "," << x.thread << ") seq "
                  << x.seq;
            if (x.flags) note(where.str() + ": damaged message, flags " + std::to_string(x.flags));
            auto it = last.find(s);
            if (it != last.end() && x.seq <= it->second) {
                note(where.str() + " after seq " + std::to_string(it->second));
            }
            last[s] = x.seq;
            all[s].push_back(x.seq);
        }
    }
    for (auto& [s, seqs] : all) {
        std::ostringstream name;
        name << "stream (" << s.first << "," << s.second << ")";
        bool isComplete = complete.count(s) != 0;
        if (!isComplete && prefixSenders.count(s.first) == 0) {
            note(name.str() + ": not sent by any sender");
            continue;
        }
        std::sort(seqs.begin(), seqs.end());
        size_t before = seqs.size();
        seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
        if (seqs.size() != before) {
            note(name.str() + ": " + std::to_string(before - seqs.size()) + " delivered twice");
        }
        long want = isComplete ? complete.at(s) : seqs.back() + 1L;
        bool exact =
            static_cast<long>(seqs.size()) == want && seqs.front() == 0 && seqs.back() == want - 1;
        if (!exact) {
            note(name.str() + ": got " + std::to_string(seqs.size()) + " distinct of 0.." +
                 std::to_string(want - 1) + " (first " + std::to_string(seqs.front()) + ", last " +
                 std::to_string(seqs.back()) + ")");
        }
    }
    for (const auto& [s, n] : complete) {
        if (n > 0 && all.count(s) == 0) {
            note("stream (" + std::to_string(s.first) + "," + std::to_string(s.second) +
                 "): nothing delivered");
        }
    }
    if (problems > 12) err << "... " << problems - 12 << " more\n";
    return err.str();
}

std::map<Stream, long> Streams(const std::vector<int>& senders, int threads, long count) {
    std::map<Stream, long> m;
    for (int s : senders) {
        for (int t = 0; t < threads; ++t) {
            m[{s, t}] = count;
        }
    }
    return m;
}

// The state of one queue as seen from outside: semaphore values, the record's
// counter and the lengths of both lists.
struct QueueState {
    int lock = -1, count = -1, live = -1;
    int numMsgs = -1, waiting = -1, free = -1, numBlocks = -1;
};

std::ostream& operator<<(std::ostream& o, const QueueState& s) {
    return o << "{lock " << s.lock << ", SEM_MSG " << s.count << ", live " << s.live << ", numMsgs "
             << s.numMsgs << ", waiting " << s.waiting << ", free " << s.free << ", numBlocks "
             << s.numBlocks << "}";
}

int ListLength(const ShLnk& head, int bound) {
    int n = 0;
    for (PTR p = head.next; p != head.self && n <= bound; ++n) {
        p = p.LnkBased(pSegm->base)->next;
    }
    return n;
}

// Reads q's state. With takeLock the lists are walked under the queue lock;
// without it the caller guarantees that nobody changes them (the lock may be
// held by a process stopped for the test).
QueueState Inspect(int handle, bool takeLock = true) {
    QueueState s;
    ShQue* q = icb_Handle2Pque(handle);
    if (q == nullptr) return s;
    s.lock = ApSemGetVal(SEM_QUEUE, pSegm, handle);
    s.count = ApSemGetVal(SEM_MSG, pSegm, handle);
    s.live = ApSemGetVal(SEM_LIVE, pSegm, handle);
    if (takeLock && ApSemLock(SEM_QUEUE, pSegm, q) != 0) return s;
    s.numMsgs = q->numMsgs;
    s.numBlocks = q->numBlocks;
    s.waiting = ListLength(q->msgList, q->numBlocks);
    s.free = ListLength(q->freeList, q->numBlocks);
    if (takeLock) ApSemUnlock(SEM_QUEUE, pSegm, q);
    return s;
}

// The message types of the messages on q's list, front first, read under the
// queue lock.
std::vector<int32_t> WaitingTypes(int handle) {
    std::vector<int32_t> types;
    ShQue* q = icb_Handle2Pque(handle);
    if (q == nullptr || ApSemLock(SEM_QUEUE, pSegm, q) != 0) return types;
    for (PTR p = q->msgList.next; p != q->msgList.self && types.size() <= 128;) {
        ShLnk* l = p.LnkBased(pSegm->base);
        types.push_back(reinterpret_cast<ShEvt*>(l)->envelope.msgType);
        p = l->next;
    }
    ApSemUnlock(SEM_QUEUE, pSegm, q);
    return types;
}

// The invariants of a queue at rest: the lock free, every block on one list,
// and the counter, the message list and the message count in step.
void ExpectQuiescent(int handle, int lostBlocksAllowed = 0) {
    QueueState s = Inspect(handle);
    SCOPED_TRACE(::testing::Message() << "queue state " << s);
    EXPECT_EQ(s.lock, 1);
    EXPECT_EQ(s.numMsgs, s.waiting);
    EXPECT_EQ(s.count, s.waiting);
    if (lostBlocksAllowed == 0) {
        EXPECT_EQ(s.free + s.waiting, s.numBlocks);
    } else {
        EXPECT_LE(s.free + s.waiting, s.numBlocks);
        EXPECT_GE(s.free + s.waiting, s.numBlocks - lostBlocksAllowed);
    }
}

// One bus_peer process; its output goes to files in the bus's directory.
class Peer {
  public:
    Peer(const std::string& dir, const std::string& name)
        : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {}
    bool Start(std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("bus_peer"));
        return proc_.Start(args, out_, err_);
    }
    int Wait(int ms) { return proc_.Wait(ms); }
    void Kill() { proc_.Kill(SIGKILL); }
    std::string Log() const {
        return "--- " + out_ + ":\n" + ReadFile(out_) + "--- " + err_ + ":\n" + ReadFile(err_);
    }
    // The value of "key=N" in the peer's summary line, or -1.
    long Stat(const std::string& key) const {
        std::string text = ReadFile(out_);
        size_t at = text.find(key + "=");
        return at == std::string::npos ? -1 : atol(text.c_str() + at + key.size() + 1);
    }

  private:
    std::string out_, err_;
    ChildProcess proc_;
};

using PeerPtr = std::unique_ptr<Peer>;

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class BusReliability : public ::testing::Test {
  protected:
    // Makes the bus with orvane-busadm and attaches this process. Queue "Stress"
    // refuses messages while nobody holds it; "DeadQ" is send_dead.
    void CreateBus(int blocks) {
        cfg_ = env_.Write({{"Stress"}, {"DeadQ", 0, 0, 1}}, kNumSlots, kMaxMsgSize, blocks, 0);
        ASSERT_NO_FATAL_FAILURE(orvane_test::CreateBus(cfg_));
        ASSERT_NO_FATAL_FAILURE(AttachBus(cfg_));
        stress_ = ICB_RemoteQ("Stress");
        dead_ = ICB_RemoteQ("DeadQ");
        ASSERT_NE(stress_, 0);
        ASSERT_NE(dead_, 0);
    }

    std::string Marker(const std::string& name) { return env_.dir().file(name + ".mark"); }
    std::string OutFile(const std::string& name) { return env_.dir().file(name + ".rec"); }

    bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    bool WaitForFile(const std::string& path, int ms = kShortPatienceMs) {
        return WaitFor([&] { return Exists(path); }, ms);
    }

    PeerPtr StartPeer(const std::string& name, const std::vector<std::string>& args) {
        PeerPtr p(new Peer(env_.dir().path(), name));
        EXPECT_TRUE(p->Start(args)) << "cannot start " << name;
        return p;
    }

    // A receiver of queue `queue` that writes its records to OutFile(name) and
    // has taken the queue when this returns.
    PeerPtr StartReceiver(const std::string& name, const std::string& queue, bool plain,
                          std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "recv", cfg_, queue, "--out", OutFile(name), "--ready", Marker(name + "-ready")};
        if (plain) args.push_back("--plain");
        args.insert(args.end(), extra.begin(), extra.end());
        PeerPtr p = StartPeer(name, args);
        EXPECT_TRUE(WaitForFile(Marker(name + "-ready"))) << p->Log();
        return p;
    }

    PeerPtr StartSender(const std::string& name, const std::string& queue, int sender, int threads,
                        long count, bool plain, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"send", cfg_, queue, "--sender", std::to_string(sender)};
        args.insert(args.end(), {"--threads", std::to_string(threads)});
        args.insert(args.end(), {"--count", std::to_string(count)});
        if (plain) args.push_back("--plain");
        args.insert(args.end(), extra.begin(), extra.end());
        return StartPeer(name, args);
    }

    void SendEnd(int handle) {
        char none = 0;
        EXPECT_EQ(ICB_SendBuf(handle, 0, kEnd, &none, 0), 0) << "errno " << errno;
    }

    // Waits for every peer to end with status 0.
    void ExpectAllExit(std::vector<PeerPtr>& peers, int ms = kLongPatienceMs) {
        for (PeerPtr& p : peers) {
            EXPECT_EQ(p->Wait(ms), 0) << p->Log();
        }
    }
    // The same for receivers, which write their records only when they end:
    // a receiver that does not end leaves nothing to check.
    void AssertReceiversExit(std::vector<PeerPtr>& peers, int handle) {
        for (PeerPtr& p : peers) {
            ASSERT_EQ(p->Wait(kLongPatienceMs), 0) << p->Log() << Inspect(handle, false);
        }
    }

    // orvane-busadm verify --repair on a queue with one message left
    // uncounted: it counts that one and leaves the queue in step.
    void ExpectRepairCountsOne() {
        RunResult r = RunProgram({BinPath("orvane-busadm"), "verify", "--repair", "-busini", cfg_});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("repair: counted 1 message(s) that waited uncounted"),
                  std::string::npos)
            << r.out;
        ExpectQuiescent(stress_);
    }

    BusEnv env_;
    std::string cfg_;
    int stress_ = 0;
    int dead_ = 0;
};

// --- Stress ---------------------------------------------------------------------

TEST_F(BusReliability, StressFourSenderProcessesOfFourThreadsIntoOneQueue) {
    ASSERT_NO_FATAL_FAILURE(CreateBus(256));
    const int kSenders = 4, kThreads = 4;
    const long perThread = StressMessages() / (kSenders * kThreads);
    auto t0 = std::chrono::steady_clock::now();
    PeerPtr recv = StartReceiver("recv", "Stress", false);
    std::vector<PeerPtr> senders;
    for (int s = 1; s <= kSenders; ++s) {
        senders.push_back(
            StartSender("send" + std::to_string(s), "Stress", s, kThreads, perThread, false));
    }
    ExpectAllExit(senders);
    SendEnd(stress_);
    ASSERT_EQ(recv->Wait(kLongPatienceMs), 0) << recv->Log() << Inspect(stress_, false);
    double secs = SecondsSince(t0);

    std::vector<Record> got = ReadRecords(OutFile("recv"));
    long total = perThread * kSenders * kThreads, enomem = 0;
    for (PeerPtr& p : senders) {
        enomem += p->Stat("enomem");
    }
    printf(
        "[measure] %ld messages from %d processes x %d threads in %.2f s (%ld full-queue "
        "retries)\n",
        total, kSenders, kThreads, secs, enomem);
    EXPECT_EQ(static_cast<long>(got.size()), total);
    EXPECT_EQ(CheckDelivery({got}, Streams({1, 2, 3, 4}, kThreads, perThread)), "");
    ExpectQuiescent(stress_);
    EXPECT_EQ(Inspect(stress_).live, 1) << "the queue is free once its receiver has ended";
}

// --- Both wait modes on one queue -------------------------------------------------

struct ModeCase {
    const char* name;
    std::vector<bool> plainSenders;    // one sender process each
    std::vector<bool> plainReceivers;  // the first takes the queue, others only wait on it
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class BusModeCompat : public BusReliability, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BusModeCompat, EveryMessageDeliveredOnceAndInOrder) {
    const ModeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(CreateBus(128));
    const int kThreads = 4;
    const int nSenders = static_cast<int>(c.plainSenders.size());
    const long perThread = CompatMessages() / (nSenders * kThreads);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<PeerPtr> receivers;
    for (size_t r = 0; r < c.plainReceivers.size(); ++r) {
        std::vector<std::string> extra;
        if (r > 0) extra.push_back("--no-take");
        receivers.push_back(
            StartReceiver("recv" + std::to_string(r), "DeadQ", c.plainReceivers[r], extra));
    }
    std::vector<PeerPtr> senders;
    std::vector<int> ids;
    for (int s = 0; s < nSenders; ++s) {
        ids.push_back(s + 1);
        senders.push_back(StartSender("send" + std::to_string(s + 1), "DeadQ", s + 1, kThreads,
                                      perThread, c.plainSenders[s]));
    }
    ExpectAllExit(senders);
    // Every receiver stops at the first end marker it takes. The queue is
    // send_dead, so the markers of the others are still taken once the owner
    // has taken its own and ended.
    for (size_t r = 0; r < receivers.size(); ++r) {
        SendEnd(dead_);
    }
    ASSERT_NO_FATAL_FAILURE(AssertReceiversExit(receivers, dead_));
    printf("[measure] %s: %ld messages in %.2f s\n", c.name, perThread * nSenders * kThreads,
           SecondsSince(t0));

    std::vector<std::vector<Record>> got;
    size_t total = 0;
    for (size_t r = 0; r < receivers.size(); ++r) {
        got.push_back(ReadRecords(OutFile("recv" + std::to_string(r))));
        total += got.back().size();
    }
    EXPECT_EQ(static_cast<long>(total), perThread * nSenders * kThreads);
    EXPECT_EQ(CheckDelivery(got, Streams(ids, kThreads, perThread)), "");
    ExpectQuiescent(dead_);
}

const bool P = true, A = false;  // plain, adaptive

INSTANTIATE_TEST_SUITE_P(
    Modes, BusModeCompat,
    ::testing::Values(ModeCase{"PlainSendersAdaptiveReceiver", {P, P, P, P}, {A}},
                      ModeCase{"AdaptiveSendersPlainReceiver", {A, A, A, A}, {P}},
                      ModeCase{"MixedSendersAdaptiveReceiver", {P, A, P, A}, {A}},
                      ModeCase{"MixedSendersPlainReceiver", {P, A, P, A}, {P}},
                      ModeCase{"MixedSendersPlainAndAdaptiveReceivers", {P, A, P, A}, {P, A}}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// --- A receiver killed while messages wait -------------------------------------------

class ReceiverKilled : public BusReliability, public ::testing::WithParamInterface<bool> {};

// Two senders of two threads send 100 messages per thread, the receiver takes
// 250 of them and stops, and 150 wait when it is killed. The senders then go
// on: the queue refuses them (errno 1001) until a new receiver takes it, or,
// when it is send_dead, keeps them until it is full. The new receiver must get
// everything that was not received before, each message once.
TEST_P(ReceiverKilled, NewReceiverGetsEveryWaitingMessage) {
    const bool sendDead = GetParam();
    const int kBlocks = 200, kPerThread = 600, kPause = 100, kFirst = 250;
    ASSERT_NO_FATAL_FAILURE(CreateBus(kBlocks));
    const std::string queue = sendDead ? "DeadQ" : "Stress";
    const int h = sendDead ? dead_ : stress_;
    auto t0 = std::chrono::steady_clock::now();

    PeerPtr first = StartReceiver(
        "first", queue, false,
        {"--expect", std::to_string(kFirst), "--hold", "--done", Marker("first-done")});
    std::vector<PeerPtr> senders;
    for (int s = 1; s <= 2; ++s) {
        std::string n = std::to_string(s);
        senders.push_back(
            StartSender("send" + n, queue, s, 2, kPerThread, false,
                        {"--pause-after", std::to_string(kPause), "--paused", Marker("paused" + n),
                         "--go", Marker("go"), "--mark-noreceiver", Marker("refused" + n)}));
    }
    ASSERT_TRUE(WaitForFile(Marker("first-done"))) << first->Log();
    ASSERT_TRUE(WaitForFile(Marker("paused1")) && WaitForFile(Marker("paused2")));
    const int waiting = 4 * kPause - kFirst;
    QueueState before = Inspect(h);
    EXPECT_EQ(before.waiting, waiting) << before;
    EXPECT_EQ(before.count, waiting) << before;
    EXPECT_EQ(before.live, 0) << before;

    first->Kill();
    EXPECT_EQ(first->Wait(kShortPatienceMs), 128 + SIGKILL);
    EXPECT_EQ(Inspect(h).live, 1) << "the end of the holder frees the queue";
    WriteFile(Marker("go"), "");

    if (sendDead) {
        // Messages sent while nobody holds the queue fill it up.
        EXPECT_TRUE(WaitFor([&] { return Inspect(h).waiting == kBlocks; }, kShortPatienceMs))
            << Inspect(h);
    } else {
        ASSERT_TRUE(WaitForFile(Marker("refused1")) && WaitForFile(Marker("refused2")));
        char byte = 0;
        errno = 0;
        EXPECT_EQ(ICB_SendBuf(h, 0, kEnd, &byte, 1), -1);
        EXPECT_EQ(errno, ICB_ENORECEIVER);
        QueueState s = Inspect(h);
        EXPECT_EQ(s.waiting, waiting) << s;
        EXPECT_EQ(s.count, waiting) << s;
    }

    const long total = 4L * kPerThread;
    PeerPtr second = StartReceiver("second", queue, false);
    ExpectAllExit(senders);
    SendEnd(h);
    ASSERT_EQ(second->Wait(kLongPatienceMs), 0) << second->Log() << Inspect(h, false);
    printf("[measure] send_dead=%d: %ld messages in %.2f s\n", sendDead ? 1 : 0, total,
           SecondsSince(t0));

    for (PeerPtr& p : senders) {
        if (sendDead) {
            EXPECT_EQ(p->Stat("noreceiver"), 0) << p->Log();
        } else {
            EXPECT_GT(p->Stat("noreceiver"), 0) << p->Log();
        }
    }
    std::vector<Record> got = ReadRecords(OutFile("first"));
    EXPECT_EQ(static_cast<int>(got.size()), kFirst);
    std::vector<Record> rest = ReadRecords(OutFile("second"));
    got.insert(got.end(), rest.begin(), rest.end());
    // One sequence: what the first receiver got must come before the rest.
    EXPECT_EQ(CheckDelivery({got}, Streams({1, 2}, 2, kPerThread)), "");
    ExpectQuiescent(h);
    EXPECT_EQ(Inspect(h).live, 1);
}

INSTANTIATE_TEST_SUITE_P(SendDead, ReceiverKilled, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "SendDeadQueue" : "PlainQueue");
                         });

// --- Senders killed while they send ----------------------------------------------

// Three victims of two threads each are killed one after another in the middle
// of their streams while three other senders and the receiver go on. A victim
// may die holding the lock or a block; the lock comes back through the undo of
// the system, a block taken and not queued is lost to the queue.
TEST_F(BusReliability, SendersKilledMidStreamLeaveTheLockFreeAndOthersGoOn) {
    ASSERT_NO_FATAL_FAILURE(CreateBus(128));
    const int kThreads = 2, kVictims = 3;
    const long perThread = kSanitized ? 1500 : 6000;
    auto t0 = std::chrono::steady_clock::now();
    PeerPtr recv = StartReceiver("recv", "Stress", false);
    std::vector<PeerPtr> survivors;
    for (int s = 1; s <= 3; ++s) {
        survivors.push_back(
            StartSender("send" + std::to_string(s), "Stress", s, kThreads, perThread, s == 2));
    }
    std::set<int> victims;
    for (int v = 0; v < kVictims; ++v) {
        int id = 11 + v;
        std::string n = "victim" + std::to_string(id);
        // Count 0: the victim sends until it is killed.
        PeerPtr victim = StartSender(n, "Stress", id, kThreads, 0, v == 1,
                                     {"--progress", Marker(n), "--progress-at", "300"});
        ASSERT_TRUE(WaitForFile(Marker(n))) << victim->Log();
        victim->Kill();
        EXPECT_EQ(victim->Wait(kShortPatienceMs), 128 + SIGKILL);
        victims.insert(id);
    }
    ExpectAllExit(survivors);
    // Once the receiver has taken every count and waits for the next, what
    // still waits is uncounted. Only a plain victim killed between linking
    // its message and counting it leaves that (one per thread at most): its
    // take of the lock holds no undo of the count. A victim killed inside its
    // hold may also leave numMsgs off by one and a block on neither list.
    ASSERT_TRUE(WaitFor(
        [&] {
            icbSemQueState_t st;
            return icbSemQueState(stress_, &st) == 0 && st.count == 0 && st.countWaiters == 1;
        },
        kShortPatienceMs))
        << Inspect(stress_, false);
    std::vector<int32_t> uncounted = WaitingTypes(stress_);
    EXPECT_LE(uncounted.size(), static_cast<size_t>(kThreads));
    for (int32_t type : uncounted)
        EXPECT_EQ(type, bus_peer::kData + 12) << "only the plain victim leaves a message uncounted";
    QueueState before = Inspect(stress_);
    RunResult repair =
        RunProgram({BinPath("orvane-busadm"), "verify", "--repair", "-busini", cfg_});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    SendEnd(stress_);
    ASSERT_EQ(recv->Wait(kLongPatienceMs), 0) << recv->Log() << Inspect(stress_, false);

    std::vector<Record> got = ReadRecords(OutFile("recv"));
    printf(
        "[measure] %zu messages delivered, %d victims killed, %d blocks lost, %zu uncounted, "
        "numMsgs off by %d, %.2f s\n",
        got.size(), kVictims, before.numBlocks - before.free - before.waiting, uncounted.size(),
        before.numMsgs - before.waiting, SecondsSince(t0));
    EXPECT_EQ(CheckDelivery({got}, Streams({1, 2, 3}, kThreads, perThread), victims), "");
    // The repair gave back every block the victims held and set the counts right.
    ExpectQuiescent(stress_);
}

// A sender stopped after it has taken a free block and before it queues it,
// then killed: exactly that block is lost, nothing else changes. A short
// message is sent in one hold of the lock, so the victim holds the lock
// there: the system's undo gives it back, and the adaptive sender's count
// adjustment adds a count that the receiver finds without a message (one
// empty wake, which bus_peer goes past).
TEST_F(BusReliability, SenderKilledHoldingATakenBlockLosesOnlyThatBlock) {
    ASSERT_NO_FATAL_FAILURE(CreateBus(16));
    PeerPtr recv = StartReceiver("recv", "Stress", false, {"--expect", "5"});
    PeerPtr victim = StartSender("victim", "Stress", 9, 1, 1, false,
                                 {"--die-at", "occupied", "--dying", Marker("dying")});
    ASSERT_TRUE(WaitForFile(Marker("dying"))) << victim->Log();
    QueueState s = Inspect(stress_, false);
    EXPECT_EQ(s.lock, 0) << s;
    EXPECT_EQ(s.free, 15) << s;
    EXPECT_EQ(s.waiting, 0) << s;
    victim->Kill();
    EXPECT_EQ(victim->Wait(kShortPatienceMs), 128 + SIGKILL);
    EXPECT_TRUE(
        WaitFor([&] { return ApSemGetVal(SEM_QUEUE, pSegm, stress_) == 1; }, kShortPatienceMs))
        << Inspect(stress_, false);

    PeerPtr sender = StartSender("send", "Stress", 1, 1, 5, false);
    EXPECT_EQ(sender->Wait(kShortPatienceMs), 0) << sender->Log();
    ASSERT_EQ(recv->Wait(kShortPatienceMs), 0) << recv->Log() << Inspect(stress_, false);
    EXPECT_EQ(CheckDelivery({ReadRecords(OutFile("recv"))}, Streams({1}, 1, 5)), "");
    ExpectQuiescent(stress_, 1);
    EXPECT_EQ(Inspect(stress_).free, 15);
}

// A sender killed after linking its message and before the one operation that
// gives the lock back and counts the message: the undo of the system frees the
// lock. An adaptive sender holds an undo of +1 on the count from its lock take
// on, so the system counts the message too and the receiver, which goes on
// waiting, gets it at once. A plain sender's message waits uncounted (the
// owner is one message behind until the next message comes), which verify
// reports.
class SenderKilledAfterLinking : public BusReliability,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(SenderKilledAfterLinking, MessageIsCountedOrReported) {
    const bool plain = GetParam();
    ASSERT_NO_FATAL_FAILURE(CreateBus(16));
    PeerPtr recv = StartReceiver("recv", "Stress", false, {"--expect", plain ? "5" : "6"});
    PeerPtr victim = StartSender("victim", "Stress", 9, 1, 1, plain,
                                 {"--die-at", "linked", "--dying", Marker("dying")});
    ASSERT_TRUE(WaitForFile(Marker("dying"))) << victim->Log();
    QueueState held = Inspect(stress_, false);
    EXPECT_EQ(held.lock, 0) << held;
    EXPECT_EQ(held.waiting, 1) << held;
    victim->Kill();
    EXPECT_EQ(victim->Wait(kShortPatienceMs), 128 + SIGKILL);
    // The adaptive receiver may be taking the counted message this moment,
    // holding the lock for that long.
    EXPECT_TRUE(
        WaitFor([&] { return ApSemGetVal(SEM_QUEUE, pSegm, stress_) == 1; }, kShortPatienceMs))
        << Inspect(stress_, false);

    PeerPtr sender = StartSender("send", "Stress", 1, 1, 5, false);
    EXPECT_EQ(sender->Wait(kShortPatienceMs), 0) << sender->Log();
    ASSERT_EQ(recv->Wait(kShortPatienceMs), 0) << recv->Log() << Inspect(stress_, false);
    std::map<Stream, long> want = {{{9, 0}, 1}};
    RunResult v = RunProgram({BinPath("orvane-busadm"), "verify", "-busini", cfg_});
    if (!plain) {
        want[{1, 0}] = 5;
        EXPECT_EQ(CheckDelivery({ReadRecords(OutFile("recv"))}, want), "");
        ExpectQuiescent(stress_);
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    } else {
        // Five counts took the victim's message and the first four; the fifth
        // waits uncounted.
        want[{1, 0}] = 4;
        EXPECT_EQ(CheckDelivery({ReadRecords(OutFile("recv"))}, want), "");
        QueueState behind = Inspect(stress_);
        EXPECT_EQ(behind.waiting, 1) << behind;
        EXPECT_EQ(behind.count, 0) << behind;
        EXPECT_EQ(v.status, 1) << v.out << v.err;
        EXPECT_NE(v.out.find("1 message(s) waiting uncounted"), std::string::npos) << v.out;
        // The repair counts it: the queue is in step again.
        ExpectRepairCountsOne();
        EXPECT_EQ(Inspect(stress_).waiting, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SenderKilledAfterLinking, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "PlainSender" : "AdaptiveSender");
                         });

// --- A receiver killed between taking a count and unlinking -----------------------

struct WindowCase {
    const char* name;
    bool plainKilled;
    bool plainNext;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverKilledInWindow : public BusReliability,
                               public ::testing::WithParamInterface<WindowCase> {};

// The killed receiver has taken a message count and the lock and has not yet
// unlinked the first message. An adaptive receiver's count carries an undo
// until it has unlinked, so the system gives the count back: the next owner
// receives every waiting message and then exactly the ones sent to it. A
// plain receiver's count has no undo: one message stays uncounted, and no
// process recounts it on its own (a waiter that took a count in the same way
// would then find an empty list), so the owner stays one message behind and
// verify says so, until the operator's repair counts it.
TEST_P(ReceiverKilledInWindow, NextOwnerReceivesEveryWaitingMessage) {
    const WindowCase& c = GetParam();
    const int kWaiting = 20, kLater = 5;
    ASSERT_NO_FATAL_FAILURE(CreateBus(64));
    PeerPtr first =
        StartReceiver("first", "Stress", c.plainKilled,
                      {"--go", Marker("first-go"), "--hold-in-window", Marker("in-window")});
    PeerPtr early = StartSender("early", "Stress", 1, 1, kWaiting, false);
    ASSERT_EQ(early->Wait(kShortPatienceMs), 0) << early->Log();
    WriteFile(Marker("first-go"), "");
    ASSERT_TRUE(WaitForFile(Marker("in-window"))) << first->Log();
    QueueState in = Inspect(stress_, false);
    EXPECT_EQ(in.lock, 0) << in;
    EXPECT_EQ(in.count, kWaiting - 1) << in;
    EXPECT_EQ(in.waiting, kWaiting) << in;

    first->Kill();
    EXPECT_EQ(first->Wait(kShortPatienceMs), 128 + SIGKILL);
    const int lost = c.plainKilled ? 1 : 0;  // counts lost with the killed receiver
    QueueState dead = Inspect(stress_);
    EXPECT_EQ(dead.lock, 1) << dead;
    EXPECT_EQ(dead.live, 1) << dead;
    EXPECT_EQ(dead.count, kWaiting - lost) << dead;
    EXPECT_EQ(dead.numMsgs, kWaiting) << dead;
    EXPECT_EQ(dead.waiting, kWaiting) << dead;

    PeerPtr next = StartReceiver(
        "next", "Stress", c.plainNext,
        {"--go", Marker("next-go"), "--expect", std::to_string(kWaiting + kLater - lost)});
    QueueState taken = Inspect(stress_);
    EXPECT_EQ(taken.count, kWaiting - lost) << "taking the queue recounts nothing " << taken;
    EXPECT_EQ(taken.live, 0) << taken;
    WriteFile(Marker("next-go"), "");
    PeerPtr later = StartSender("later", "Stress", 2, 1, kLater, false);
    EXPECT_EQ(later->Wait(kShortPatienceMs), 0) << later->Log();
    ASSERT_EQ(next->Wait(kShortPatienceMs), 0) << next->Log() << Inspect(stress_, false);

    std::map<Stream, long> want = {{{1, 0}, kWaiting}, {{2, 0}, kLater - lost}};
    EXPECT_EQ(CheckDelivery({ReadRecords(OutFile("next"))}, want), "");
    if (!c.plainKilled) {
        ExpectQuiescent(stress_);
    } else {
        QueueState behind = Inspect(stress_);
        EXPECT_EQ(behind.waiting, 1) << behind;
        EXPECT_EQ(behind.count, 0) << behind;
        RunResult v = RunProgram({BinPath("orvane-busadm"), "verify", "-busini", cfg_});
        EXPECT_EQ(v.status, 1) << v.out;
        EXPECT_NE(v.out.find("1 message(s) waiting uncounted"), std::string::npos) << v.out;
        ExpectRepairCountsOne();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiverKilledInWindow,
                         ::testing::Values(WindowCase{"AdaptiveKilledAdaptiveNext", false, false},
                                           WindowCase{"AdaptiveKilledPlainNext", false, true},
                                           WindowCase{"PlainKilledAdaptiveNext", true, false},
                                           WindowCase{"PlainKilledPlainNext", true, true}),
                         [](const ::testing::TestParamInfo<WindowCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
