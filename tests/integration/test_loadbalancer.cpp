// orvane-loadbalancer as a program on a real bus: the bus is made by
// orvane-busadm, the server runs as a process of its own, and this process (or
// orvane-peer) plays the platform's tasks, sending Uni_Msg requests to
// "LoadBalTask" and reading the answers from its own queues.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "platform_bus.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"
#include "sswtask.h"
#include "uni_msg.h"

using namespace orvane_test;

namespace {

// The peers the server audits at start, by task id, and two it does not know.
const int kAudited[] = {1, 2, 3, 7, 8, 9, 10, 11};
const int kNotAudited[] = {4, 12, 17};

enum { ERR_KIND = 0, H323 = 1, SIP = 2, MGCP = 3, CA = 4 };

const char kOwnAuditHandled[] = "CLoadBalancer::RecvMsgFromBus \t31, srcId(0), dstId(0)\n";

struct Got {
    bool ok = false;
    int busType = 0;
    int srcHandle = 0;
    int length = 0;
    Uni_Msg msg;
};

// State letter of a process from /proc/<pid>/stat ('T' when stopped).
char ProcState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

class LoadBalancerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakePlatformBus(env_));
        Captured look = Capture([&] { lb_ = ICB_RemoteQ("LoadBalTask"); });
        ASSERT_NE(lb_, 0) << look.out;
    }

    // Takes the queue of task id for this process.
    int Take(int id) {
        int h = 0;
        Captured cap = Capture([&] { h = ICB_LocalQ(l_msgQueues[id]); });
        EXPECT_NE(h, 0) << cap.out;
        return h;
    }

    std::string LogPath(const std::string& tag) { return env_.dir().file(tag + ".log"); }
    std::string OutPath(const std::string& tag) { return env_.dir().file(tag + ".out"); }
    std::string Log(const std::string& tag) { return ReadFile(LogPath(tag)); }

    // The server writes its log out after each message it has handled, which may be
    // just after the answer that a test waited for: counts are waited for.
    int LogCount(const std::string& tag, const std::string& text, int want) {
        WaitFor([&] { return CountOf(Log(tag), text) == want; }, kShortPatienceMs);
        return CountOf(Log(tag), text);
    }

    // Starts a server whose ACE log (standard error) goes to <tag>.log. With
    // waitReady it returns once the server has handled its own audit request,
    // so the whole start-up audit has been sent.
    void StartServer(ChildProcess* p, const std::string& tag, bool waitReady = true) {
        ASSERT_TRUE(p->Start({BinPath("orvane-loadbalancer"), "-busini", env_.cfgFile()},
                             OutPath(tag), LogPath(tag)));
        if (!waitReady) return;
        ASSERT_TRUE(WaitForText(LogPath(tag), kOwnAuditHandled, kShortPatienceMs))
            << Log(tag) << ReadFile(OutPath(tag));
    }

    // Sends a Uni_Msg of type from queue `from`: srcId, the first payload
    // words, the rest zero; len bytes of it (the whole record by default).
    void Send(int from, int type, int srcId, const std::vector<int32_t>& words, int len = 1012) {
        Uni_Msg m;
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        m.msgType = type;
        m.srcId = srcId;
        if (!words.empty())
            std::memcpy(m.payload.raw, words.data(), words.size() * sizeof(int32_t));
        ASSERT_EQ(ICB_SendBuf(lb_, from, type, &m, len), 0) << "errno " << errno;
    }

    // The next message of queue h, waiting for it at most kShortPatienceMs.
    Got Next(int h) {
        Got g;
        if (!WaitForMessages(h, 1, kShortPatienceMs)) return g;
        ICB_IncomingMsg_t in;
        if (ICB_WaitMsg(h, &in, &g.msg, sizeof g.msg) != 0) return g;
        g.ok = true;
        g.busType = in.msgType;
        g.srcHandle = in.srcHandle;
        g.length = in.length;
        return g;
    }

    // The next message of h is an answer of the server of type, addressed to
    // dstId, carrying word0 in its payload, every other byte zero.
    void ExpectFromServer(int h, int type, int dstId, int word0 = 0) {
        Got g = Next(h);
        ASSERT_TRUE(g.ok) << "no message of type " << type << " came";
        EXPECT_EQ(g.busType, type);
        EXPECT_EQ(g.msg.msgType, type);
        EXPECT_EQ(g.srcHandle, lb_);
        EXPECT_EQ(g.length, 1012);
        EXPECT_EQ(g.msg.dstId, dstId) << "type " << type;
        EXPECT_EQ(g.msg.srcId, 0);
        Uni_Msg want;
        std::memset(static_cast<void*>(&want), 0, sizeof want);
        want.msgType = type;
        want.dstId = dstId;
        want.payload.seizeAck.allocatedResId = word0;
        EXPECT_EQ(std::memcmp(&g.msg, &want, sizeof want), 0)
            << "type " << type << ": bytes beyond its fields are not zero (word 0 = "
            << g.msg.payload.seizeAck.allocatedResId << ", expected " << word0 << ")";
    }

    // Nothing answered what h sent last: the server handles messages one at a
    // time, in order, so the next message of h is the answer to a probe.
    void ExpectNoAnswer(int h) {
        // Re-registered ids are acknowledged too, so five keep the kind's list
        // from filling up.
        const int probe = 9000 + probes_++ % 5;
        ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, probe, {CA, probe, 0}));
        ASSERT_NO_FATAL_FAILURE(ExpectFromServer(h, REGISTRY_ACK, probe));
    }

    BusEnv env_;
    int lb_ = 0;
    int probes_ = 0;
};

// --- Requests and their answers, as tables of steps -------------------------------

struct Step {
    int type;
    std::vector<int32_t> words;
    int answer;  // the message type that answers it; 0: none
    int allocated = 0;
    bool refused = false;  // refused without an answer (an AUDIT_ACK)
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// n registrations of kind from id first on, each acknowledged.
std::vector<Step> Registrations(int kind, int first, int n) {
    std::vector<Step> v;
    for (int i = 0; i < n; ++i)
        v.push_back({REGISTRY_REQ, {kind, first + i, 0}, REGISTRY_ACK});
    return v;
}

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> v;
    for (auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

Step Seize(int kind, int id, int wanted, int allocated) {
    return {SEIZE_RESOURCE_REQ, {kind, id, wanted}, SEIZE_RESOURCE_ACK, allocated};
}

Step SeizeRefused(int wanted) {
    return {SEIZE_RESOURCE_REQ, {SIP, 7, wanted}, SEIZE_RESOURCE_NACK};
}

Step Release(int lkind, int lid, int rkind, int rid, bool refused) {
    return {RELEASE_RESOURCE_REQ, {lkind, lid, rkind, rid}, refused ? RELEASE_RESOURCE_NACK : 0};
}

Step AuditAck(int kind, int id, int counter, bool refused = false) {
    return {AUDIT_ACK, {kind, id, counter}, 0, 0, refused};
}

Step Unknown(int type) {
    return {type, {H323, 1, 2, 3}, 0};
}

const Scenario kScenarios[] = {
    {"registry", Join({{{REGISTRY_REQ, {H323, 100, 0}, REGISTRY_ACK},
                        // A known id gets its counter replaced: 7 puts 100 behind 101.
                        {REGISTRY_REQ, {H323, 100, 7}, REGISTRY_ACK},
                        {REGISTRY_REQ, {H323, 101, 3}, REGISTRY_ACK},
                        Seize(SIP, 7, H323, 101),
                        {REGISTRY_REQ, {H323, 0, 0}, REGISTRY_NACK},
                        {REGISTRY_REQ, {H323, -1, 0}, REGISTRY_NACK},
                        {REGISTRY_REQ, {5, 1, 0}, REGISTRY_NACK},
                        {REGISTRY_REQ, {-1, 1, 0}, REGISTRY_NACK},
                        {REGISTRY_REQ, {ERR_KIND, 1, 0}, REGISTRY_ACK}},
                       // A kind holds ten processes; the eleventh is refused.
                       Registrations(MGCP, 1, 10),
                       {{REGISTRY_REQ, {MGCP, 11, 0}, REGISTRY_NACK},
                        {REGISTRY_REQ, {MGCP, 10, 4}, REGISTRY_ACK}}})},
    // The sort step moves the head behind the run of counters not above its
    // own by one exchange: 100 and 101 alternate, 102 (counter 5) comes in
    // only when 100 reaches 5, and then 101 is left behind at 4.
    {"seize_rotation",
     Join({{{REGISTRY_REQ, {H323, 100, 0}, REGISTRY_ACK},
            {REGISTRY_REQ, {H323, 101, 0}, REGISTRY_ACK},
            {REGISTRY_REQ, {H323, 102, 5}, REGISTRY_ACK},
            {REGISTRY_REQ, {SIP, 7, 0}, REGISTRY_ACK}},
           {Seize(SIP, 7, H323, 100), Seize(SIP, 7, H323, 101), Seize(SIP, 7, H323, 100),
            Seize(SIP, 7, H323, 101), Seize(SIP, 7, H323, 100), Seize(SIP, 7, H323, 101),
            Seize(SIP, 7, H323, 100), Seize(SIP, 7, H323, 101), Seize(SIP, 7, H323, 100),
            Seize(SIP, 7, H323, 102), Seize(SIP, 7, H323, 100), Seize(SIP, 7, H323, 102)}})},
    {"seize_refusals",
     {SeizeRefused(MGCP),
      SeizeRefused(ERR_KIND),
      SeizeRefused(5),
      SeizeRefused(-1),
      {REGISTRY_REQ, {MGCP, 300, 0}, REGISTRY_ACK},
      // A requester the table does not know is served all the same.
      Seize(CA, 77, MGCP, 300)}},
    {"release",
     {{REGISTRY_REQ, {H323, 100, 0}, REGISTRY_ACK},
      {REGISTRY_REQ, {SIP, 7, 0}, REGISTRY_ACK},
      Seize(SIP, 7, H323, 100),
      Release(SIP, 7, H323, 100, false),
      // Both counters are 0 now: the remote one refuses.
      Release(SIP, 7, H323, 100, true),
      Seize(SIP, 7, H323, 100),
      // An unknown local end does not matter; the remote one does.
      Release(SIP, 99, H323, 100, false),
      Release(SIP, 7, H323, 555, true),
      Release(SIP, 7, 9, 100, true),
      Release(SIP, 7, -1, 100, true),
      Release(SIP, 7, ERR_KIND, 100, true),
      // 100 is free again, so the next seize still finds it.
      Seize(SIP, 7, H323, 100)}},
    {"audit_ack",
     {AuditAck(H323, 100, 4), AuditAck(H323, 101, 2), Seize(SIP, 7, H323, 101),
      // A known process gets the reported counter: 9 puts 101 behind 100.
      AuditAck(H323, 101, 9), Seize(SIP, 7, H323, 100), AuditAck(9, 1, 0, true),
      AuditAck(-1, 1, 0, true), AuditAck(5, 1, 0, true), AuditAck(H323, 0, 0, true),
      AuditAck(H323, -4, 0, true),
      // The refused ones changed nothing.
      Seize(SIP, 7, H323, 100)}},
    {"unknown_types",
     {Unknown(0), Unknown(1), Unknown(21), Unknown(SEIZE_RESOURCE_ACK),
      Unknown(SEIZE_RESOURCE_NACK), Unknown(26), Unknown(RELEASE_RESOURCE_NACK),
      Unknown(REGISTRY_ACK), Unknown(REGISTRY_NACK), Unknown(AUDIT_NACK), Unknown(34), Unknown(-5),
      Unknown(100000),
      // An audit request reaching the server is accepted and ignored.
      Unknown(AUDIT_REQ)}},
};

class LoadBalancerScenarioTest : public LoadBalancerTest,
                                 public ::testing::WithParamInterface<Scenario> {};

TEST_P(LoadBalancerScenarioTest, EveryRequestGetsItsAnswer) {
    const int own = Take(1);
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, AUDIT_REQ, 0));
    int srcId = 40;
    int refusals = 0;
    for (const Step& s : GetParam().steps) {
        const bool nack = s.answer == SEIZE_RESOURCE_NACK || s.answer == RELEASE_RESOURCE_NACK ||
                          s.answer == REGISTRY_NACK;
        if (nack || s.refused) ++refusals;
        SCOPED_TRACE("request " + std::to_string(s.type) + " from srcId " + std::to_string(srcId));
        ASSERT_NO_FATAL_FAILURE(Send(own, s.type, srcId, s.words));
        if (s.answer == 0) {
            ASSERT_NO_FATAL_FAILURE(ExpectNoAnswer(own));
        } else {
            ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, s.answer, srcId, s.allocated));
        }
        ++srcId;
    }
    // Every refusal, answered or not, has its error line.
    EXPECT_EQ(LogCount("lb", " CLoadBalancer msg processor failed\n", refusals), refusals);
    EXPECT_EQ(server.Wait(0), -1) << "the server ended\n" << Log("lb");
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadBalancerScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// --- Damaged messages ----------------------------------------------------------------

// A faulty process links blocks whose length lies outside the block: the server
// drops each with a line naming its queue and the length, gives the block back
// and answers the request after them.
TEST_F(LoadBalancerTest, DamagedMessagesAreDroppedAndTheServerGoesOn) {
    const int own = Take(1);
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, AUDIT_REQ, 0));
    ShQue* q = GetQue(pSegm->base, lb_);
    const int32_t lengths[] = {-1, INT32_MIN, 2049, INT32_MAX};
    for (int32_t len : lengths) {
        ShEvt* e = OccupyMsgBlk(pSegm->base, q);
        ASSERT_NE(e, nullptr);
        e->length = len;
        e->envelope = MsgEnvelope_t{own, REGISTRY_REQ, 0, 0};
        ASSERT_EQ(AddEvt(q, e), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Send(own, REGISTRY_REQ, 77, {SIP, 77, 0}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, REGISTRY_ACK, 77));
    std::string out = ReadFile(OutPath("lb"));
    for (int32_t len : lengths) {
        std::string line = "[ICB] queue (LoadBalTask) handle " + std::to_string(lb_) +
                           ": damaged message dropped (length " + std::to_string(len) +
                           " outside 0 .. 2048)";
        EXPECT_EQ(CountOf(out, line), 1) << out;
    }
    EXPECT_EQ(CountOf(out, "Receive thread finished"), 0) << out;
    int waiting = -1, freeBlocks = -1;
    ASSERT_EQ(icb_QueLengths(lb_, &waiting, &freeBlocks, 1000), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(freeBlocks, 100);
    EXPECT_EQ(server.Wait(0), -1) << "the server ended\n" << Log("lb");
}

// --- The start-up audit -----------------------------------------------------------

TEST_F(LoadBalancerTest, AuditGoesOnceToEveryKnownPeerAndItsOwnCopyIsIgnored) {
    std::vector<int> audited, others;
    for (int id : kAudited)
        audited.push_back(Take(id));
    for (int id : kNotAudited)
        others.push_back(Take(id));
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    const std::string log = Log("lb");
    EXPECT_NE(log.find("Task id = " + std::to_string(lb_) + " on message queue \n"),
              std::string::npos)
        << log;
    // Nine sends: the own queue first, then the peers, all taken by the bus.
    EXPECT_EQ(CountOf(log, "CLoadBalancer::SendMsgToBus \t31\n"), 9) << log;
    EXPECT_EQ(CountOf(log, "BUS SEND ERROR"), 0) << log;
    EXPECT_EQ(CountOf(log, kOwnAuditHandled), 1);
    for (size_t i = 0; i < audited.size(); ++i) {
        SCOPED_TRACE(l_msgQueues[kAudited[i]]);
        ASSERT_NO_FATAL_FAILURE(ExpectFromServer(audited[i], AUDIT_REQ, 0));
        EXPECT_EQ(Waiting(audited[i]), 0);
    }
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(Waiting(others[i]), 0) << l_msgQueues[kNotAudited[i]];

    // The answer to the audit teaches the server its first process.
    ASSERT_NO_FATAL_FAILURE(Send(audited[3], AUDIT_ACK, 3, {H323, 700, 0}));
    ASSERT_NO_FATAL_FAILURE(ExpectNoAnswer(audited[3]));
    ASSERT_NO_FATAL_FAILURE(Send(audited[0], SEIZE_RESOURCE_REQ, 4, {SIP, 7, H323}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(audited[0], SEIZE_RESOURCE_ACK, 4, 700));
    // The audit copy that came back was not refused, and nothing else went out.
    EXPECT_EQ(LogCount("lb", "CLoadBalancerInstance::handle_input \n", 4), 4);
    EXPECT_EQ(CountOf(Log("lb"), "CLoadBalancer::SendMsgToBus \t33"), 0);
    for (size_t i = 0; i < audited.size(); ++i)
        EXPECT_EQ(Waiting(audited[i]), 0) << l_msgQueues[kAudited[i]];
}

// --- Message length and senders ---------------------------------------------------

TEST_F(LoadBalancerTest, ShortMessageReadsAsZeroBeyondItsEnd) {
    const int own = Take(1);
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, AUDIT_REQ, 0));
    // A full message with counter 77 first, so that a receive buffer kept from
    // one message to the next would show 77 where the short one ends.
    ASSERT_NO_FATAL_FAILURE(Send(own, REGISTRY_REQ, 1, {MGCP, 50, 77}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, REGISTRY_ACK, 1));
    // 80 bytes: the header, resName and resId; the counter word (77 in the
    // sender's record) is not sent and must count as 0.
    ASSERT_NO_FATAL_FAILURE(Send(own, REGISTRY_REQ, 2, {H323, 100, 77}, 80));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, REGISTRY_ACK, 2));
    ASSERT_NO_FATAL_FAILURE(Send(own, REGISTRY_REQ, 3, {H323, 101, 3}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, REGISTRY_ACK, 3));
    // With counter 0, 100 stays ahead of 101 (3); with 77 it would be behind.
    ASSERT_NO_FATAL_FAILURE(Send(own, SEIZE_RESOURCE_REQ, 4, {SIP, 7, H323}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, SEIZE_RESOURCE_ACK, 4, 100));
    // An empty message has type 0: unknown, not answered.
    ASSERT_NO_FATAL_FAILURE(Send(own, REGISTRY_REQ, 5, {}, 0));
    ASSERT_NO_FATAL_FAILURE(ExpectNoAnswer(own));
    EXPECT_EQ(LogCount("lb", "CLoadBalancer::RecvMsgFromBus Unknown message 0\n", 1), 1);
}

// Two orvane-peer processes send at the same time, each from its own queue
// with its own srcId; every answer reaches its own sender.
TEST_F(LoadBalancerTest, TwoSendersAreAnsweredEachOnItsOwnQueue) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    struct PeerRun {
        const char* queue;
        const char* srcId;
        const char* id;
        ChildProcess proc;
    } peers[] = {{"ConnectionTask", "11", "100", {}}, {"TranH323Task", "22", "200", {}}};
    for (PeerRun& p : peers) {
        std::vector<std::string> argv = {BinPath("orvane-peer"),
                                         "--queue",
                                         p.queue,
                                         "--src-id",
                                         p.srcId,
                                         "--timeout",
                                         "20",
                                         "register",
                                         "H323",
                                         p.id,
                                         "0"};
        for (int i = 0; i < 5; ++i)
            argv.insert(argv.end(), {"seize", "SIP", p.id, "H323"});
        argv.insert(argv.end(), {"-busini", env_.cfgFile()});
        ASSERT_TRUE(p.proc.Start(argv, OutPath(p.queue), LogPath(p.queue)));
    }
    for (PeerRun& p : peers) {
        SCOPED_TRACE(p.queue);
        EXPECT_EQ(p.proc.Wait(kShortPatienceMs), 0) << ReadFile(LogPath(p.queue));
        const std::string out = ReadFile(OutPath(p.queue));
        std::istringstream lines(out);
        int answers = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("answer ", 0) != 0) continue;
            ++answers;
            EXPECT_NE(line.find(std::string(" dstId=") + p.srcId + " "), std::string::npos) << line;
            EXPECT_NE(line.find(" from=LoadBalTask "), std::string::npos) << line;
        }
        EXPECT_EQ(answers, 6) << out;
        EXPECT_EQ(CountOf(out, "answer REGISTRY_ACK(29)"), 1) << out;
        EXPECT_EQ(CountOf(out, "answer SEIZE_RESOURCE_ACK(23)"), 5) << out;
    }
}

// --- The process ------------------------------------------------------------------

TEST_F(LoadBalancerTest, MissingConfigurationEndsWithStatusOne) {
    RunResult r =
        RunProgram({BinPath("orvane-loadbalancer"), "-busini", env_.dir().file("missing.ini")},
                   kShortPatienceMs);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CLoadBalancerInstance Task Initialization\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("BUS init error\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Construct"), std::string::npos) << "nothing is built after the error";
    EXPECT_NE(r.err.find("CServerLife::start \tcannot read the configuration file " +
                         env_.dir().file("missing.ini") + ": No such file or directory\n"),
              std::string::npos)
        << r.err;
}

// A second instance cannot take LoadBalTask: after the bus's lines it names
// the holder and ends with status 1, without an audit; the first serves on.
TEST_F(LoadBalancerTest, SecondInstanceEndsAndTheFirstServesOn) {
    const int own = Take(1);
    ChildProcess first, second;
    ASSERT_NO_FATAL_FAILURE(StartServer(&first, "first"));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, AUDIT_REQ, 0));
    ASSERT_NO_FATAL_FAILURE(StartServer(&second, "second", false));
    EXPECT_EQ(second.Wait(kPatienceMs), 1) << Log("second");
    EXPECT_EQ(icb_Handle2Pque(lb_)->ownerPid, first.pid());
    const std::string taken =
        "[ICB] queue(LoadBalTask) already taken by process (pid=" + std::to_string(first.pid()) +
        ")\n";
    EXPECT_NE(ReadFile(OutPath("second")).find(taken), std::string::npos)
        << ReadFile(OutPath("second"));
    const std::string log = Log("second");
    const size_t taskId = log.find("Task id = 0 on message queue \n");
    const size_t why = log.find("CServerLife::serve \tits queue LoadBalTask is held by process " +
                                std::to_string(first.pid()) + ": exits\n");
    EXPECT_TRUE(taskId != std::string::npos && why != std::string::npos && taskId < why) << log;
    EXPECT_EQ(Waiting(own), 0) << "the second instance sent an audit";

    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(Send(own, REGISTRY_REQ, 60 + i, {H323, 100 + i, 0}));
        ASSERT_NO_FATAL_FAILURE(ExpectFromServer(own, REGISTRY_ACK, 60 + i));
    }
    EXPECT_EQ(LogCount("first", "CLoadBalancerInstance::handle_input", 4), 4)
        << "its own audit and three registrations";
}

// Requests that wait in the bus queue while the server is stopped and then
// killed are all answered by the next instance, after its own audit.
TEST_F(LoadBalancerTest, RestartAfterKillAnswersEveryWaitingRequest) {
    const int a = Take(1);
    const int b = Take(7);
    ChildProcess first;
    ASSERT_NO_FATAL_FAILURE(StartServer(&first, "first"));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(a, AUDIT_REQ, 0));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(b, AUDIT_REQ, 0));
    ASSERT_NO_FATAL_FAILURE(Send(a, REGISTRY_REQ, 1, {H323, 100, 0}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(a, REGISTRY_ACK, 1));

    // Stopped, the server still holds its queue, so the requests are taken in
    // and wait there.
    first.Kill(SIGSTOP);
    ASSERT_TRUE(WaitFor([&] { return ProcState(first.pid()) == 'T'; }, kShortPatienceMs));
    // Ten, as a kind holds ten processes.
    const int kEach = 10;
    for (int i = 0; i < kEach; ++i) {
        ASSERT_NO_FATAL_FAILURE(Send(a, REGISTRY_REQ, 200 + i, {H323, 200 + i, 0}));
        ASSERT_NO_FATAL_FAILURE(Send(b, SEIZE_RESOURCE_REQ, 300 + i, {SIP, 7, H323}));
    }
    first.Kill(SIGKILL);
    EXPECT_EQ(first.Wait(kShortPatienceMs), 128 + SIGKILL);
    EXPECT_EQ(Waiting(a), 0);
    EXPECT_EQ(Waiting(b), 0);

    ChildProcess second;
    ASSERT_NO_FATAL_FAILURE(StartServer(&second, "second"));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(a, AUDIT_REQ, 0));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(b, AUDIT_REQ, 0));
    // The new table starts empty: process 100 of the first instance is gone,
    // and each seize takes the processes registered before it, in turn.
    for (int i = 0; i < kEach; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(ExpectFromServer(a, REGISTRY_ACK, 200 + i));
        Got g = Next(b);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.busType, SEIZE_RESOURCE_ACK);
        EXPECT_EQ(g.msg.dstId, 300 + i);
        EXPECT_GE(g.msg.payload.seizeAck.allocatedResId, 200);
        EXPECT_LE(g.msg.payload.seizeAck.allocatedResId, 200 + i);
    }
    const int handled = 2 * kEach + 1;
    EXPECT_EQ(LogCount("second", "CLoadBalancerInstance::handle_input", handled), handled);
}

// --- The table query, through orvane-peer lb-list ----------------------------------

// orvane-peer lb-list on queue ConnectionTask1 (this process holds ConnectionTask).
RunResult LbList(const std::string& cfg, bool json) {
    std::vector<std::string> argv = {
        BinPath("orvane-peer"), "--queue", "ConnectionTask1", "--timeout", "20", "lb-list"};
    if (json) argv.push_back("--json");
    argv.insert(argv.end(), {"-busini", cfg});
    return RunProgram(argv, kLongPatienceMs);
}

// An empty table, then one of three kinds (three records): the tool shows the
// order the sort step left, and nothing but the table.
TEST_F(LoadBalancerTest, TableIsListedInAllocationOrder) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    const int h = Take(1);
    RunResult r = LbList(env_.cfgFile(), false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "KIND     PLACE          ID     COUNTER\n0 processes of 0 kinds\n");
    r = LbList(env_.cfgFile(), true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"kinds\":[],\"processes\":0}\n");

    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {H323, 101, 0}));
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {H323, 102, 0}));
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {SIP, 201, 0}));
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {CA, 300, 4}));
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {CA, 301, 2}));
    ASSERT_NO_FATAL_FAILURE(Send(h, SEIZE_RESOURCE_REQ, 1, {SIP, 201, H323}));
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(ExpectFromServer(h, REGISTRY_ACK, 1));
    // The second registration put 102 in front of its equal, 101.
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(h, SEIZE_RESOURCE_ACK, 1, 102));
    r = LbList(env_.cfgFile(), false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "KIND     PLACE          ID     COUNTER\n"
              "H323         0         101           0  next\n"
              "H323         1         102           1\n"
              "SIP          0         201           1  next\n"
              "CA           0         301           2  next\n"
              "CA           1         300           4\n"
              "5 processes of 3 kinds\n");
    r = LbList(env_.cfgFile(), true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "{\"kinds\":[{\"kind\":1,\"name\":\"H323\",\"processes\":["
        "{\"place\":0,\"id\":101,\"counter\":0},{\"place\":1,\"id\":102,\"counter\":1}]},"
        "{\"kind\":2,\"name\":\"SIP\",\"processes\":[{\"place\":0,\"id\":201,\"counter\":1}]},"
        "{\"kind\":4,\"name\":\"CA\",\"processes\":["
        "{\"place\":0,\"id\":301,\"counter\":2},{\"place\":1,\"id\":300,\"counter\":4}]}],"
        "\"processes\":5}\n");
    // The next seize gets the first of the list shown.
    ASSERT_NO_FATAL_FAILURE(Send(h, SEIZE_RESOURCE_REQ, 1, {SIP, 201, H323}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(h, SEIZE_RESOURCE_ACK, 1, 101));
}

// Queries sent while seizes pour in: each answer is the table of one moment.
// Every seize raises one H323 counter and the requester's own, so in any
// moment between two messages the H323 counters add up to SIP 201's; and each
// query comes after the first seizes, which the server handled before it.
TEST_F(LoadBalancerTest, TableQueryAmidAFloodOfSeizesIsOneMomentsTable) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    const int h = Take(1);
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {H323, 101, 0}));
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {H323, 102, 0}));
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {SIP, 201, 0}));
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(ExpectFromServer(h, REGISTRY_ACK, 1));

    int sent = 0, answered = 0;
    // Sends one seize and takes the answers that came meanwhile. At most 50
    // are in flight, so the server's queue always has room for the query.
    auto seize = [&] {
        Uni_Msg m;
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        m.msgType = SEIZE_RESOURCE_REQ;
        m.payload.seizeReq = {SIP_RESOURSE, 201, H323_RESOURSE};
        while (sent - answered >= 50 || Waiting(h) > 0) {
            Got g = Next(h);
            ASSERT_TRUE(g.ok);
            ASSERT_EQ(g.msg.msgType, SEIZE_RESOURCE_ACK);
            ++answered;
        }
        ASSERT_EQ(ICB_SendBuf(lb_, h, SEIZE_RESOURCE_REQ, &m, sizeof m), 0) << "errno " << errno;
        ++sent;
    };
    const int kFirst = 50;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < kFirst; ++i)
            ASSERT_NO_FATAL_FAILURE(seize());
        const int before = sent;
        ChildProcess lister;
        const std::string out = env_.dir().file("list.out");
        ASSERT_TRUE(lister.Start({BinPath("orvane-peer"), "--queue", "ConnectionTask1", "--timeout",
                                  "20", "lb-list", "-busini", env_.cfgFile()},
                                 out, env_.dir().file("list.err")));
        int status = -1;
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongPatienceMs);
        while (status == -1 && std::chrono::steady_clock::now() < end) {
            ASSERT_NO_FATAL_FAILURE(seize());
            status = lister.Wait(0);
        }
        ASSERT_EQ(status, 0) << ReadFile(env_.dir().file("list.err"));
        long h323Sum = 0, sipCounter = -1;
        int rows = 0;
        for (const std::string& line : Lines(ReadFile(out))) {
            char kind[16];
            int place, id, counter;
            if (sscanf(line.c_str(), "%15s %d %d %d", kind, &place, &id, &counter) != 4) continue;
            ++rows;
            if (std::string(kind) == "H323") h323Sum += counter;
            if (std::string(kind) == "SIP" && id == 201) sipCounter = counter;
        }
        EXPECT_EQ(rows, 3) << ReadFile(out);
        EXPECT_EQ(h323Sum, sipCounter) << ReadFile(out);
        EXPECT_GE(sipCounter, before) << ReadFile(out);
        EXPECT_LE(sipCounter, sent) << ReadFile(out);
    }
}

// A query that timed out (the server was stopped) is answered later into the
// asker's queue, where the next query on that queue finds it; that query
// passes over it and shows the table as it is when the server takes it.
TEST_F(LoadBalancerTest, LateAnswerOfAnEarlierQueryIsPassedOver) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "lb"));
    const int h = Take(1);
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {H323, 101, 0}));
    ASSERT_NO_FATAL_FAILURE(ExpectFromServer(h, REGISTRY_ACK, 1));
    server.Kill(SIGSTOP);
    ASSERT_TRUE(WaitFor([&] { return ProcState(server.pid()) == 'T'; }, kShortPatienceMs));
    RunResult late = RunProgram({BinPath("orvane-peer"), "--queue", "ConnectionTask1", "--timeout",
                                 "0.3", "lb-list", "-busini", env_.cfgFile()},
                                kLongPatienceMs);
    EXPECT_EQ(late.status, 1);
    EXPECT_TRUE(Contains(late.err, "lb-list: no answer within 0.3 s")) << late.err;
    EXPECT_EQ(late.out, "");
    // Queued behind the first query and before the second.
    ASSERT_NO_FATAL_FAILURE(Send(h, REGISTRY_REQ, 1, {SIP, 201, 0}));
    ChildProcess next;
    const std::string out = env_.dir().file("next.out"), err = env_.dir().file("next.err");
    ASSERT_TRUE(next.Start({BinPath("orvane-peer"), "--queue", "ConnectionTask1", "--timeout", "20",
                            "lb-list", "-busini", env_.cfgFile()},
                           out, err));
    ASSERT_TRUE(WaitFor([&] { return Waiting(lb_) == 3; }, kShortPatienceMs)) << ReadFile(err);
    server.Kill(SIGCONT);
    EXPECT_EQ(next.Wait(kLongPatienceMs), 0) << ReadFile(err);
    EXPECT_EQ(ReadFile(out),
              "KIND     PLACE          ID     COUNTER\n"
              "H323         0         101           0  next\n"
              "SIP          0         201           0  next\n"
              "2 processes of 2 kinds\n");
    EXPECT_TRUE(Contains(ReadFile(err), "passed over a record of an earlier query"))
        << ReadFile(err);
}

}  // namespace
