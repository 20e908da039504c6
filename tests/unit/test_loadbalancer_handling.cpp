// CLoadBalancer's message handling in this process, on a real bus: the handler
// sends its answers through the bus to a queue this process holds, and every
// ACE log line of the handling is taken with its priority and source file.
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CLoadBalancer.h"
#include "CResourceAllocator.h"
#include "allocator.h"
#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"
#include "sswtask.h"

using namespace orvane_test;

// The task and its pools are never released, as in the server. Kept in globals
// of external linkage, which the compiler cannot drop, they stay reachable for
// the leak checker.
SSW_Task* g_lbTestTask = nullptr;
Allocator* g_lbTestPools = nullptr;

namespace {

enum { H323 = 1, SIP = 2, CA = 4 };

struct Line {
    unsigned priority;
    std::string text;
    bool operator==(const Line& o) const { return priority == o.priority && text == o.text; }
};

void PrintTo(const Line& l, std::ostream* os) {
    const char* p = l.priority == LM_TRACE   ? "LM_TRACE"
                    : l.priority == LM_DEBUG ? "LM_DEBUG"
                    : l.priority == LM_ERROR ? "LM_ERROR"
                                             : "other";
    *os << p << " \"" << l.text << "\"";
}

Line T(const std::string& s) {
    return {LM_TRACE, s};
}
Line D(const std::string& s) {
    return {LM_DEBUG, s};
}
Line E(const std::string& s) {
    return {LM_ERROR, s};
}

// Takes the ACE log lines of this thread (all handling here runs on it) and
// keeps those of the message handler, which must come from its source file.
class HandlerLog : public ACE_Log_Msg_Callback {
  public:
    HandlerLog() {
        ACE_LOG_MSG->msg_callback(this);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    }
    ~HandlerLog() override {
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
        ACE_LOG_MSG->msg_callback(nullptr);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    }
    void log(ACE_Log_Record& rec) override {
        std::string text = rec.msg_data();
        if (text.rfind("CLoadBalancer::", 0) != 0 && text != "BUS SEND ERROR \n") return;
        const std::string file = ACE_LOG_MSG->file() ? ACE_LOG_MSG->file() : "";
        const std::string want = "loadbalancer/CLoadBalancer.cpp";
        EXPECT_TRUE(file.size() >= want.size() &&
                    file.compare(file.size() - want.size(), want.size(), want) == 0)
            << text << " logged from " << file;
        lines.push_back({rec.type(), text});
    }
    std::vector<Line> lines;
};

// A request's first payload words; the rest of the payload is zero. A fixed
// array, since GCC 12 at -O3 warns falsely on destroying a static table of
// records that hold vectors.
using Words = std::array<int32_t, 4>;

Uni_Msg Request(int type, int srcId, const Words& words) {
    Uni_Msg m;
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.msgType = type;
    m.srcId = srcId;
    std::memcpy(m.payload.raw, words.data(), sizeof words);
    return m;
}

const Allocator::pair kPools[] = {{Allocator::LONG_MSG, 8}};
int g_taskIds[] = {6, 0};

class LoadBalancerHandlingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.Write({{"LoadBalTask"}, {"ConnectionTask"}, {"ConnectionTask1"}}, 4, 2048, 16);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
        Captured cap = Capture([&] {
            peer_ = ICB_LocalQ("ConnectionTask");
            nobody_ = ICB_RemoteQ("ConnectionTask1");
            g_lbTestPools = new Allocator(1, kPools);
            g_lbTestTask = task_ = new SSW_Task(0, 1, g_lbTestPools, g_taskIds);
        });
        ASSERT_NE(peer_, 0) << cap.out;
        ASSERT_NE(nobody_, 0) << cap.out;
        ASSERT_NE(task_->handles[0], 0) << cap.out;
        ASSERT_EQ(lb_.LoadBalancerTaskInit(task_), 0);
        EXPECT_EQ(lb_.task, task_);
        lb_.dstHandle = peer_;
    }

    // Handles a request as the task does: the reply address is the sender's.
    void Handle(int type, int srcId, const Words& words) {
        Uni_Msg m = Request(type, srcId, words);
        lb_.dstId = srcId;
        EXPECT_EQ(lb_.RecvMsgFromBus(&m), 0);
    }

    // Takes every message waiting in the peer's queue; the handler has sent
    // its answers before it returned.
    std::vector<Uni_Msg> Answers() {
        std::vector<Uni_Msg> out;
        while (Waiting(peer_) > 0) {
            Uni_Msg m;
            ICB_IncomingMsg_t in;
            if (ICB_WaitMsg(peer_, &in, &m, sizeof m) != 0) break;
            EXPECT_EQ(in.srcHandle, task_->handles[0]);
            EXPECT_EQ(in.msgType, m.msgType);
            EXPECT_EQ(in.length, 1012);
            out.push_back(m);
        }
        return out;
    }

    BusEnv env_;
    SSW_Task* task_ = nullptr;
    CLoadBalancer lb_;
    int peer_ = 0;
    int nobody_ = 0;
};

// --- Each request: the handler's log lines in order, and its answer ---------------

struct Req {
    int type;
    Words words;
};

struct HandlingCase {
    const char* name;
    std::vector<Req> before;  // handled first, answers discarded
    Req request;              // from srcId 9
    std::vector<Line> lines;
    int answer;  // 0: none
};

void PrintTo(const HandlingCase& c, std::ostream* os) {
    *os << c.name;
}

const char kRecv[] = "CLoadBalancer::RecvMsgFromBus \t";

std::string Recv(int type) {
    return kRecv + std::to_string(type) + ", srcId(9), dstId(0)\n";
}
std::string Failed(int type) {
    return kRecv + std::to_string(type) + " CLoadBalancer msg processor failed\n";
}
std::string Nack(int type) {
    return "CLoadBalancer::ReplyNackToBus \t" + std::to_string(type) + "\n";
}
std::string Sent(int type) {
    return "CLoadBalancer::SendMsgToBus \t" + std::to_string(type) + "\n";
}

const HandlingCase kHandlingCases[] = {
    {"registry",
     {},
     {REGISTRY_REQ, {H323, 100, 3}},
     {T(Recv(28)),
      T("CLoadBalancer::registryProcess \t id = 100 \t name = H323_RESOURSE \t counter = 3\n"),
      T(Sent(29))},
     REGISTRY_ACK},
    {"registry_refused",
     {},
     {REGISTRY_REQ, {SIP, 0, 1}},
     {T(Recv(28)),
      T("CLoadBalancer::registryProcess \t id = 0 \t name = SIP_RESOURSE  \t counter = 1\n"),
      E(Failed(28)), T(Nack(28)), T(Sent(30))},
     REGISTRY_NACK},
    // A kind past the name table is shown as UNKNOWN, never read outside it.
    {"registry_kind_outside_names",
     {},
     {REGISTRY_REQ, {7, 1, 0}},
     {T(Recv(28)), T("CLoadBalancer::registryProcess \t id = 1 \t name = UNKNOWN \t counter = 0\n"),
      E(Failed(28)), T(Nack(28)), T(Sent(30))},
     REGISTRY_NACK},
    {"seize",
     {{REGISTRY_REQ, {H323, 100, 0}}},
     {SEIZE_RESOURCE_REQ, {SIP, 7, H323}},
     {T(Recv(22)), T("CLoadBalancer::on_seizeResource \n"), T(Sent(23))},
     SEIZE_RESOURCE_ACK},
    {"seize_refused",
     {},
     {SEIZE_RESOURCE_REQ, {SIP, 7, H323}},
     {T(Recv(22)), T("CLoadBalancer::on_seizeResource \n"), E(Failed(22)), T(Nack(22)),
      T(Sent(24))},
     SEIZE_RESOURCE_NACK},
    {"release",
     {{REGISTRY_REQ, {H323, 100, 0}},
      {REGISTRY_REQ, {SIP, 7, 0}},
      {SEIZE_RESOURCE_REQ, {SIP, 7, H323}}},
     {RELEASE_RESOURCE_REQ, {SIP, 7, H323, 100}},
     {T(Recv(25)), T("CLoadBalancer::releaseResource \t local id = 7 \t remote id = 100\n")},
     0},
    {"release_refused",
     {},
     {RELEASE_RESOURCE_REQ, {SIP, 7, H323, 100}},
     {T(Recv(25)), T("CLoadBalancer::releaseResource \t local id = 7 \t remote id = 100\n"),
      E(Failed(25)), T(Nack(25)), T(Sent(27))},
     RELEASE_RESOURCE_NACK},
    {"audit_ack",
     {},
     {AUDIT_ACK, {CA, 5, 2}},
     {T(Recv(32)),
      T("CLoadBalancer::on_auditAckProcess \t id = 5 \t name = CA_RESOURSE   \t counter = 2\n")},
     0},
    // A refused AUDIT_ACK has no refusal message to send.
    {"audit_ack_refused",
     {},
     {AUDIT_ACK, {9, 5, 2}},
     {T(Recv(32)),
      T("CLoadBalancer::on_auditAckProcess \t id = 5 \t name = UNKNOWN \t counter = 2\n"),
      E(Failed(32)), T(Nack(32))},
     0},
    {"audit_req", {}, {AUDIT_REQ, {}}, {T(Recv(31))}, 0},
    {"table_query_empty",
     {},
     {LB_TABLE_REQ, {}},
     {T(Recv(40)), T("CLoadBalancer::on_tableQuery \t0 records\n"), T(Sent(41))},
     LB_TABLE_ACK},
    {"table_query",
     {{REGISTRY_REQ, {H323, 100, 0}}, {REGISTRY_REQ, {CA, 5, 0}}},
     {LB_TABLE_REQ, {}},
     {T(Recv(40)), T("CLoadBalancer::on_tableQuery \t2 records\n"), T(Sent(41)), T(Sent(41))},
     LB_TABLE_ACK},
    {"unknown",
     {},
     {26, {H323, 1, 2}},
     {T(Recv(26)), D("CLoadBalancer::RecvMsgFromBus Unknown message 26\n")},
     0},
};

class HandlingTableTest : public LoadBalancerHandlingTest,
                          public ::testing::WithParamInterface<HandlingCase> {};

TEST_P(HandlingTableTest, LogsEachStepAtItsPriorityAndAnswers) {
    const HandlingCase& c = GetParam();
    for (const Req& r : c.before)
        Handle(r.type, 1, r.words);
    Answers();
    std::vector<Uni_Msg> got;
    {
        HandlerLog log;
        Handle(c.request.type, 9, c.request.words);
        got = Answers();
        EXPECT_EQ(log.lines, c.lines);
    }
    if (c.answer == 0) {
        EXPECT_TRUE(got.empty()) << "answered with type " << got[0].msgType;
        return;
    }
    // One message for every send logged (the table query sends several).
    size_t sends = 0;
    for (const Line& l : c.lines)
        sends += l.text.rfind("CLoadBalancer::SendMsgToBus", 0) == 0 ? 1 : 0;
    ASSERT_EQ(got.size(), sends);
    for (const Uni_Msg& m : got) {
        EXPECT_EQ(m.msgType, c.answer);
        EXPECT_EQ(m.dstId, 9);
        EXPECT_EQ(m.srcId, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandlingTableTest, ::testing::ValuesIn(kHandlingCases),
                         [](const ::testing::TestParamInfo<HandlingCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Answers that the bus refuses ---------------------------------------------------

// Nothing is retried and no refusal follows; the table keeps what the request
// changed. The answer goes to a queue that nobody holds, or to no queue.
struct SendFailCase {
    const char* name;
    bool noHandle;  // dstHandle 0 instead of a queue nobody holds
};

class SendFailureTest : public LoadBalancerHandlingTest,
                        public ::testing::WithParamInterface<SendFailCase> {};

TEST_P(SendFailureTest, IsLoggedAndTheTableChangeStays) {
    const int target = GetParam().noHandle ? 0 : nobody_;
    CResourceAllocator::resourceList_t& h323 = CResourceAllocator::resourceTable[H323];
    HandlerLog log;
    Captured cap = Capture([&] {
        lb_.dstHandle = target;
        Handle(REGISTRY_REQ, 9, {H323, 100, 0});
        Handle(SEIZE_RESOURCE_REQ, 9, {SIP, 7, H323});
        Handle(SEIZE_RESOURCE_REQ, 9, {SIP, 7, CA});
    });
    const std::vector<Line> want = {
        // The registration stays although its acknowledgement is lost.
        T(Recv(28)),
        T("CLoadBalancer::registryProcess \t id = 100 \t name = H323_RESOURSE \t counter = 0\n"),
        T(Sent(29)), D("BUS SEND ERROR \n"),
        // So does the seize's counter.
        T(Recv(22)), T("CLoadBalancer::on_seizeResource \n"), T(Sent(23)), D("BUS SEND ERROR \n"),
        D("CLoadBalancer::on_seizeResource ERROR in sending to bus \n"),
        // A refusal that cannot be sent is only logged.
        T(Recv(22)), T("CLoadBalancer::on_seizeResource \n"), E(Failed(22)), T(Nack(22)),
        T(Sent(24)), D("BUS SEND ERROR \n")};
    EXPECT_EQ(log.lines, want);
    ASSERT_EQ(h323.numOfProcesses, 1);
    EXPECT_EQ(h323.process[0].id, 100);
    EXPECT_EQ(h323.process[0].counter, 1);
    if (GetParam().noHandle) {
        EXPECT_NE(cap.out.find("[ICB] NULL handle in ICB_SendBuf\n"), std::string::npos) << cap.out;
    }
    EXPECT_EQ(Waiting(peer_), 0);
    EXPECT_EQ(Waiting(nobody_), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendFailureTest,
                         ::testing::Values(SendFailCase{"queue_nobody_holds", false},
                                           SendFailCase{"no_queue", true}),
                         [](const ::testing::TestParamInfo<SendFailCase>& info) {
                             return std::string(info.param.name);
                         });

// --- The table query -----------------------------------------------------------------

// The answer, record by record: one per kind with a process, in kind order,
// numbered, each but the last marked; what they list is the table itself, in
// its order, and the query changes nothing in it.
TEST_F(LoadBalancerHandlingTest, TableQueryAnswersTheTableAsItIs) {
    Handle(LB_TABLE_REQ, 9, {-77});
    std::vector<Uni_Msg> got = Answers();
    ASSERT_EQ(got.size(), 1u);
    Uni_Msg want;
    std::memset(static_cast<void*>(&want), 0, sizeof want);
    want.msgType = LB_TABLE_ACK;
    want.dstId = 9;
    want.payload.tableAck.resName = -1;
    want.payload.tableAck.tag = -77;
    EXPECT_EQ(std::memcmp(&got[0], &want, sizeof want), 0) << "the empty table's record";

    for (int id = 1; id <= 10; ++id)
        Handle(REGISTRY_REQ, 1, {CA, id, id % 3});
    Handle(REGISTRY_REQ, 1, {0, 50, 2});
    Handle(REGISTRY_REQ, 1, {H323, 100, 0});
    Handle(REGISTRY_REQ, 1, {H323, 101, 0});
    Handle(REGISTRY_REQ, 1, {SIP, 7, 0});
    for (int i = 0; i < 3; ++i)
        Handle(SEIZE_RESOURCE_REQ, 1, {SIP, 7, H323});
    Answers();
    CResourceAllocator::resourceList_t before[CResourceAllocator::MAX_RESOURCE_KINDS];
    std::memcpy(before, CResourceAllocator::resourceTable, sizeof before);

    Handle(LB_TABLE_REQ, 9, {123456});
    got = Answers();
    EXPECT_EQ(std::memcmp(before, CResourceAllocator::resourceTable, sizeof before), 0);
    const int kinds[] = {0, H323, SIP, CA};
    ASSERT_EQ(got.size(), 4u);
    for (int r = 0; r < 4; ++r) {
        const UniTableAck_t& rec = got[r].payload.tableAck;
        const CResourceAllocator::resourceList_t& list = before[kinds[r]];
        EXPECT_EQ(rec.seq, r);
        EXPECT_EQ(rec.more, r < 3 ? 1 : 0);
        EXPECT_EQ(rec.tag, 123456);
        EXPECT_EQ(rec.resName, kinds[r]);
        ASSERT_EQ(rec.numOfProcesses, list.numOfProcesses);
        for (int i = 0; i < LB_TABLE_PROCESSES; ++i) {
            const bool used = i < list.numOfProcesses;
            EXPECT_EQ(rec.process[i].id, used ? list.process[i].id : 0) << r << " " << i;
            EXPECT_EQ(rec.process[i].counter, used ? list.process[i].counter : 0) << r << " " << i;
        }
        const size_t used = offsetof(UniTableAck_t, process) + sizeof(UniTableProcess_t) * 10;
        EXPECT_TRUE(AllZero(got[r].payload.raw + used, sizeof got[r].payload.raw - used));
    }
    // The first of a kind's list is the one the next seize gets.
    const int nextH323 = got[1].payload.tableAck.process[0].id;
    EXPECT_EQ(got[1].payload.tableAck.numOfProcesses, 2);
    Handle(SEIZE_RESOURCE_REQ, 1, {SIP, 7, H323});
    std::vector<Uni_Msg> ack = Answers();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].payload.seizeAck.allocatedResId, nextH323);
}

// A record the bus refuses ends the answer: the rest would be a part of a table.
TEST_F(LoadBalancerHandlingTest, TableAnswerEndsAtTheFirstRefusedRecord) {
    Handle(REGISTRY_REQ, 1, {H323, 100, 0});
    Handle(REGISTRY_REQ, 1, {SIP, 7, 0});
    Answers();
    HandlerLog log;
    lb_.dstHandle = nobody_;
    Handle(LB_TABLE_REQ, 9, {});
    const std::vector<Line> want = {T(Recv(40)), T("CLoadBalancer::on_tableQuery \t2 records\n"),
                                    T(Sent(41)), D("BUS SEND ERROR \n"),
                                    D("CLoadBalancer::on_tableQuery ERROR in sending to bus \n")};
    EXPECT_EQ(log.lines, want);
    EXPECT_EQ(Waiting(nobody_), 0);
}

// --- The record sent, and calls the task never makes -------------------------------

TEST_F(LoadBalancerHandlingTest, SendClearsTheRecordAndCopiesTheWholePayload) {
    UniPayload_t payload;
    for (size_t i = 0; i < sizeof payload.raw; ++i)
        payload.raw[i] = static_cast<char>(i * 13 + 1);
    lb_.dstId = 77;
    EXPECT_EQ(lb_.SendMsgToBus(SEIZE_RESOURCE_ACK, &payload), 0);
    EXPECT_EQ(lb_.SendMsgToBus(REGISTRY_NACK, nullptr), 0);
    std::vector<Uni_Msg> got = Answers();
    ASSERT_EQ(got.size(), 2u);
    Uni_Msg want;
    std::memset(static_cast<void*>(&want), 0, sizeof want);
    want.msgType = SEIZE_RESOURCE_ACK;
    want.dstId = 77;
    std::memcpy(want.payload.raw, payload.raw, sizeof payload.raw);
    EXPECT_EQ(std::memcmp(&got[0], &want, sizeof want), 0);
    std::memset(static_cast<void*>(&want), 0, sizeof want);
    want.msgType = REGISTRY_NACK;
    want.dstId = 77;
    EXPECT_EQ(std::memcmp(&got[1], &want, sizeof want), 0);

    lb_.dstHandle = nobody_;
    EXPECT_EQ(lb_.SendMsgToBus(REGISTRY_ACK, nullptr), -1);
}

TEST_F(LoadBalancerHandlingTest, NullMessageAndNullPayloads) {
    HandlerLog log;
    EXPECT_EQ(lb_.RecvMsgFromBus(nullptr), -1);
    EXPECT_EQ(lb_.on_seizeResource(nullptr), 0);
    EXPECT_EQ(lb_.on_releaseResource(nullptr), -1);
    EXPECT_EQ(lb_.on_registryProcess(nullptr), -1);
    EXPECT_EQ(lb_.on_auditAckProcess(nullptr), -1);
    EXPECT_EQ(lb_.on_auditResource(), 0);
    // A refusal of a type without one sends nothing.
    EXPECT_EQ(lb_.ReplyNackToBus(AUDIT_ACK), 0);
    const std::vector<Line> want = {T("CLoadBalancer::RecvMsgFromBus ERROR : NULL Message \n"),
                                    T("CLoadBalancer::on_seizeResource \n"),
                                    T("CLoadBalancer::auditResource \n"), T(Nack(32))};
    EXPECT_EQ(log.lines, want);
    EXPECT_EQ(Waiting(peer_), 0);
    // The audit's refusal exists, though nothing sends it.
    EXPECT_EQ(lb_.ReplyNackToBus(AUDIT_REQ), 0);
    std::vector<Uni_Msg> got = Answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgType, AUDIT_NACK);
}

}  // namespace
