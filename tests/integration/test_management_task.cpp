// The management task and its handler inside this process, on a real bus: the
// paths the program itself never takes (negative replies, a task that skips the
// start-up query, parameters registered and retrieved by in-process code). This
// process holds "MgtH323Task" and reads what the handler sends there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CManagement.h"
#include "CManagementInstance.h"
#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

// The pools and the task live as long as the process, as in the program: an
// opened task's threads go on using both after the test body has ended.
const Allocator::pair kPools[] = {{Allocator::SHORT_MSG, 1000}, {Allocator::LONG_MSG, 1000}};
Allocator* g_pools = nullptr;
// SetUp stores a new pool set and task here for each test, and TearDown deletes neither.
CManagementInstance* g_task = nullptr;

// One message as it came off the bus: the bus's descriptor beside the body. Both carry a type, so
// a test can check one against the other.
struct Received {
    ICB_IncomingMsg_t desc;
    ManagementMsg_t msg;
};

class MgtTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CManagement::InitRegistrationParamTable();
        CManagement::ExternalHandleFunctionRegistration(nullptr);
        env_.Write({{"MgtTask"}, {"MgtH323Task"}, {"Other"}}, 3, 1040, 16);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
        peer_ = ICB_LocalQ("MgtH323Task");
        other_ = ICB_LocalQ("Other");
        ASSERT_NE(peer_, 0);
        ASSERT_NE(other_, 0);
        err_.reset(new StderrToFile(env_.dir().file("stderr.log")));
        g_pools = new Allocator(2, kPools);
        g_task = task_ = new CManagementInstance(g_pools, "MgtTask", "MgtH323Task");
        ASSERT_NE(task_->localHandle, 0);
        ASSERT_EQ(task_->remoteHandle, peer_);
    }
    void TearDown() override {
        // An opened task's service thread is ended here, while the bus and
        // the task are whole; left running, it would meet the process's
        // exit tearing ACE's objects down under it.
        if (task_ != nullptr && task_->thr_count() > 0) {
            task_->stop();
            task_->wait();
        }
        const std::string log = Log();
        err_.reset();
        if (HasFailure()) fprintf(stderr, "--- log ---\n%s", log.c_str());
    }
    std::string Log() const { return err_ ? err_->Text() : std::string(); }

    bool Receive(Received* r) {
        // The bounded wait comes before the read, so a message that never arrives becomes a test
        // failure with a reason instead of a hang.
        if (!WaitForMessages(peer_, 1, kShortPatienceMs)) {
            ADD_FAILURE() << "nothing arrived on MgtH323Task";
            return false;
        }
        static char buf[4096];
        // The buffer is static and keeps the previous message. Clearing it makes bytes that a
        // short message does not supply read as 0 in r->msg.
        std::memset(buf, 0, sizeof buf);
        if (ICB_WaitMsg(peer_, &r->desc, buf, sizeof buf) != 0) return false;
        std::memcpy(&r->msg, buf, sizeof r->msg);
        return true;
    }
    // Receives one message of type with an all-zero payload, sent the way the
    // server sends everything.
    void ExpectEmpty(int type) {
        // A failed ASSERT leaves just this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        Received r;
        ASSERT_TRUE(Receive(&r));
        EXPECT_EQ(r.desc.msgType, type);
        EXPECT_EQ(r.desc.length, static_cast<int>(sizeof(ManagementMsg_t)));
        EXPECT_EQ(r.desc.srcHandle, task_->localHandle);
        EXPECT_EQ(r.msg.msgType, type);
        EXPECT_EQ(r.msg.srcId, 0);
        EXPECT_EQ(r.msg.dstId, 0);
        ManagementPayload_t zero;
        std::memset(&zero, 0, sizeof zero);
        EXPECT_EQ(std::memcmp(&r.msg.payload, &zero, sizeof zero), 0);
    }

    BusEnv env_;
    std::unique_ptr<StderrToFile> err_;
    CManagementInstance* task_ = nullptr;
    int peer_ = 0, other_ = 0;
};

TEST_F(MgtTaskTest, NegativeRepliesByRequestKind) {
    CManagement m;
    ASSERT_EQ(m.ManagementTaskInit(task_), 0);
    ManagementMsg_t req;
    std::memset(&req, 0, sizeof req);
    // The two requests, GET_PARAM and 4, get the negative reply of their own kind, 3 and 6.
    // Replies and the unknown kind -1 produce no message, and the call still returns 0.
    const struct {
        int32_t kind;
        int sent;  // 0: nothing
    } cases[] = {{GET_PARAM, GET_PARAM_NACK}, {4, 6}, {GET_PARAM_ACK, 0}, {3, 0}, {6, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        req.msgType = c.kind;
        // The nonzero count makes the test meaningful: were the request's payload copied into the
        // reply, the all-zero comparison in ExpectEmpty would fail.
        req.payload.getParam.count = 2;  // a request's payload is not copied
        EXPECT_EQ(m.ReplyNackToBus(&req), 0);
        if (c.sent != 0) {
            ASSERT_NO_FATAL_FAILURE(ExpectEmpty(c.sent));
        }
        // For an answered kind this shows that exactly one message was sent; for the others, that
        // none was.
        EXPECT_EQ(Waiting(peer_), 0);
        const std::string trace = "CManagement::ReplyNackToBus \t" + std::to_string(c.kind) + "\n";
        EXPECT_NE(Log().find(trace), std::string::npos);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("CManagement::SendMsgToBus \t3\n"), std::string::npos);
    EXPECT_NE(log.find("CManagement::SendMsgToBus \t6\n"), std::string::npos);
}

TEST_F(MgtTaskTest, SendMsgToBusCopiesThePayloadOrSendsZeros) {
    CManagement m;
    ASSERT_EQ(m.ManagementTaskInit(task_), 0);
    EXPECT_EQ(m.SendMsgToBus(GET_PARAM_ACK, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectEmpty(GET_PARAM_ACK));

    ManagementPayload_t p;
    // The bytes run 1, 14, 27 and so on, wrapping at 256: index 19 gives 248 and index 20 gives 5.
    // As 13 is odd, the pattern repeats only after 256 bytes, so a shifted or cut copy shows up.
    for (size_t i = 0; i < sizeof p.raw; ++i)
        p.raw[i] = static_cast<char>(i * 13 + 1);
    EXPECT_EQ(m.SendMsgToBus(GET_PARAM, &p), 0);
    Received r;
    ASSERT_TRUE(Receive(&r));
    EXPECT_EQ(r.desc.msgType, GET_PARAM);
    EXPECT_EQ(r.msg.msgType, GET_PARAM);
    EXPECT_EQ(r.msg.srcId, 0);
    EXPECT_EQ(std::memcmp(&r.msg.payload, &p, sizeof p), 0);
    // An exact comparison, so an extra line fails too. The 2 is the GET_PARAM_ACK sent without a
    // payload, the 1 the GET_PARAM sent with one.
    EXPECT_EQ(Log(),
              "Construct SSW Task\nConstruct CManagementInstance srv Task\n"
              "CManagement::SendMsgToBus \t2\nCManagement::SendMsgToBus \t1\n");
}

TEST_F(MgtTaskTest, RefusedSendIsReported) {
    CManagement m;
    // Sends now go to Other, the queue filled below, instead of MgtH323Task.
    task_->remoteHandle = other_;
    ASSERT_EQ(m.ManagementTaskInit(task_), 0);
    // Fill Other's 16 blocks, so that the bus refuses the next message.
    char byte = 0;
    while (ICB_SendBuf(other_, 0, 9, &byte, 1) == 0) {
    }
    // Confirms that the loop ended because the queue was full and not through some other error.
    ASSERT_EQ(errno, ENOMEM);
    EXPECT_EQ(m.SendMsgToBus(GET_PARAM_ACK, nullptr), -1);
    // The trace line precedes the error line, so a trace in the log shows an attempt to send, not
    // a delivery.
    EXPECT_NE(Log().find("CManagement::SendMsgToBus \t2\nBUS SEND ERROR \n"), std::string::npos)
        << Log();
}

// Parameters registered by code of this process, answered through the bus
// by an opened task that skips the start-up query.
int g_extCalls = 0;
int RetrieveSix(MgtParam_t& r, int id) {
    // Counted before the id is checked, so refused calls count as well.
    ++g_extCalls;
    if (id != 6) return -1;
    r.id = 6;
    r.type = MGT_TYPE_STRING;
    // Copies the 14 characters without a terminator; length alone tells where the value ends.
    std::memcpy(r.value, "gk.example.net", 14);
    r.length = 14;
    return 0;
}

TEST_F(MgtTaskTest, OpenedTaskAnswersRegisteredParameters) {
    ASSERT_EQ(CManagement::ParameterRegistraion(6, MGT_SOURCE_EXTERNAL, MGT_TYPE_STRING), 0);
    ASSERT_EQ(CManagement::ParameterRegistraion(7, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
    const int32_t seven = -1720;
    // A local parameter is answered from its table slot, indexed by id. The integer goes in as
    // four raw bytes and comes back in the reply as the text "-1720" with size 4.
    std::memcpy(CManagement::ParamTable[7].value, &seven, sizeof seven);
    ASSERT_EQ(CManagement::ParameterRegistraion(9, MGT_SOURCE_EXTERNAL, MGT_TYPE_INTEGER), 0);
    ASSERT_EQ(CManagement::ExternalHandleFunctionRegistration(RetrieveSix), 0);

    // Set before open(), so that the first message on MgtH323Task is the answer and not a query.
    task_->skipStartupQuery = 1;
    ASSERT_EQ(task_->open(nullptr), 0);
    ManagementMsg_t req;
    std::memset(&req, 0, sizeof req);
    req.msgType = GET_PARAM;
    req.payload.getParam.count = 4;
    // Out of order and with the unregistered 5 among them, to show that entries keep the request's
    // positions: 9 is entry 0, 6 entry 1, 5 entry 2 and 7 entry 3.
    const int32_t ids[] = {9, 6, 5, 7};
    std::memcpy(req.payload.getParam.ids, ids, sizeof ids);
    // Other is given as the sender, yet the answer is read from MgtH323Task: the task replies to
    // its remoteHandle, which is why Other must still be empty at the end.
    ASSERT_EQ(ICB_SendBuf(task_->localHandle, other_, GET_PARAM, &req, sizeof req), 0);

    Received r;
    ASSERT_TRUE(Receive(&r));
    ASSERT_EQ(r.msg.msgType, GET_PARAM_ACK) << "the start-up query was skipped";
    const getParamAck_t& ack = r.msg.payload.getParamAck;
    EXPECT_EQ(ack.count, 4);
    EXPECT_EQ(ack.entries[0].name, 0) << "refused by the retrieval function";
    EXPECT_EQ(ack.entries[1].name, 6);
    // A string entry reports 128, not the 14 characters retrieved.
    EXPECT_EQ(ack.entries[1].size, 128);
    EXPECT_STREQ(ack.entries[1].value, "gk.example.net");
    EXPECT_EQ(ack.entries[2].name, 0) << "not registered";
    EXPECT_EQ(ack.entries[3].name, 7);
    EXPECT_EQ(ack.entries[3].size, 4);
    EXPECT_STREQ(ack.entries[3].value, "-1720");
    // Ids 9 and 6 reach RetrieveSix; 5 is not registered and 7 is local.
    EXPECT_EQ(g_extCalls, 2);
    EXPECT_EQ(Waiting(other_), 0);
    // The task logs from its own thread, so the answer can arrive before this line is written. The
    // log is polled here and read for the other checks afterwards.
    ASSERT_TRUE(WaitFor(
        [&] { return Log().find(" Cmanagement::svc message to SVC\n") != std::string::npos; },
        kShortPatienceMs));
    const std::string log = Log();
    EXPECT_NE(log.find("CManagement::on_getParamMsg Management parameter exist \t parameter 6 \t "
                       "size = 128 \tvalue = gk.example.net\n"),
              std::string::npos);
    EXPECT_NE(log.find("CManagement::on_getParamMsg Management parameter exist \t parameter 7 \t "
                       "size = 4 \tvalue = -1720\n"),
              std::string::npos);
    EXPECT_NE(log.find("SVC CManagementInstance Task\n"), std::string::npos);
    EXPECT_EQ(log.find("ManagementTask waitng"), std::string::npos);
}

}  // namespace
