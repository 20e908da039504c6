// orvane-management as a real process on a real bus. The bus is made by
// orvane-busadm; this process attaches with ICB_MainInit and plays the peer
// "MgtH323Task" itself: it takes that queue, reads what the server sends there
// and puts requests into "MgtTask" from queues of its own. Every wait for a
// message has a time-out, so a server that stays silent fails the test.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "management_msg.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

const int kMsgSize = static_cast<int>(sizeof(ManagementMsg_t));

// Each text occurs in log after the previous one.
bool InOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& t : texts) {
        at = log.find(t, at);
        if (at == std::string::npos) return false;
        at += t.size();
    }
    return true;
}

ManagementMsg_t MakeGetParam(int32_t count, const std::vector<int32_t>& ids, int32_t srcId = 0,
                             int32_t dstId = 0) {
    ManagementMsg_t m;
    std::memset(&m, 0, sizeof m);
    m.srcId = srcId;
    m.dstId = dstId;
    m.msgType = GET_PARAM;
    m.payload.getParam.count = count;
    for (size_t i = 0; i < ids.size(); ++i)
        m.payload.getParam.ids[i] = ids[i];
    return m;
}

// One message as it arrived in a queue of this process.
struct Received {
    ICB_IncomingMsg_t desc;
    ManagementMsg_t msg;
};

class MgtServerTest : public ::testing::Test {
  protected:
    // A bus with the server's two queues and a third one ("Other") from which
    // this process sends as a stranger. MgtTask's largest message is
    // mgtMaxMsgSize; takePeer makes this process the holder of MgtH323Task.
    void SetUpBus(int mgtMaxMsgSize = 1040, bool takePeer = true) {
        env_.Write({{"MgtTask", 0, mgtMaxMsgSize}, {"MgtH323Task"}, {"Other"}}, 4, 1040, 64);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
        mgt_ = ICB_RemoteQ("MgtTask");
        other_ = ICB_LocalQ("Other");
        ASSERT_NE(mgt_, 0);
        ASSERT_NE(other_, 0);
        if (takePeer) {
            ASSERT_NO_FATAL_FAILURE(TakePeer());
        }
    }

    void TakePeer() {
        peer_ = ICB_LocalQ("MgtH323Task");
        ASSERT_NE(peer_, 0);
    }

    void StartServer() {
        errFile_ = env_.dir().file("server.err");
        ASSERT_TRUE(server_.Start({BinPath("orvane-management"), "-busini", env_.cfgFile()},
                                  env_.dir().file("server.out"), errFile_));
    }

    std::string Log() const { return ReadFile(errFile_); }

    bool WaitLog(const std::string& text, int times = 1) {
        return WaitFor([&] { return CountOf(Log(), text) >= times; }, kShortPatienceMs);
    }

    // The server is still running: it has not ended and can be waited for.
    bool ServerAlive() { return server_.running() && server_.Wait(0) == -1; }

    // Puts len bytes of m into MgtTask with bus type busType from srcHandle.
    void Send(const void* m, int len, int busType, int srcHandle) {
        ASSERT_EQ(ICB_SendBuf(mgt_, srcHandle, busType, m, len), 0) << "errno " << errno;
    }
    void Send(const ManagementMsg_t& m, int srcHandle = 0) {
        Send(&m, kMsgSize, m.msgType, srcHandle);
    }

    // The next message of queue h; fails the test when none comes in time.
    bool Receive(int h, Received* r) {
        if (!WaitForMessages(h, 1, kShortPatienceMs)) {
            ADD_FAILURE() << "no message in handle " << h << "; server log:\n" << Log();
            return false;
        }
        static char buf[4096];
        std::memset(buf, 0, sizeof buf);
        if (ICB_WaitMsg(h, &r->desc, buf, sizeof buf) != 0) {
            ADD_FAILURE() << "ICB_WaitMsg failed";
            return false;
        }
        std::memcpy(&r->msg, buf, sizeof r->msg);
        return true;
    }

    // Receives the next message on MgtH323Task and checks that it is a
    // GET_PARAM_ACK the way the server sends every message: 1040 bytes from
    // MgtTask, bus type equal to the record's, srcId and dstId 0.
    void ExpectAck(int32_t count, Received* out = nullptr) {
        Received r;
        ASSERT_TRUE(Receive(peer_, &r));
        EXPECT_EQ(r.desc.length, kMsgSize);
        EXPECT_EQ(r.desc.srcHandle, mgt_);
        EXPECT_EQ(r.desc.msgType, GET_PARAM_ACK);
        EXPECT_EQ(r.msg.msgType, GET_PARAM_ACK);
        EXPECT_EQ(r.msg.srcId, 0);
        EXPECT_EQ(r.msg.dstId, 0);
        EXPECT_EQ(r.msg.payload.getParamAck.count, count);
        if (out != nullptr) *out = r;
    }

    // Takes the start-up query off MgtH323Task.
    void DrainStartupQuery() {
        Received r;
        ASSERT_TRUE(Receive(peer_, &r));
        ASSERT_EQ(r.msg.msgType, GET_PARAM);
    }

    // A request whose answer marks that everything sent before it has been
    // handled: the server handles its queue in order, so any reply to an
    // earlier message would arrive before this one's (count tag, 1 to 32).
    void Sentinel(int32_t tag) {
        ASSERT_NO_FATAL_FAILURE(Send(MakeGetParam(tag, {999}), other_));
        ASSERT_NO_FATAL_FAILURE(ExpectAck(tag));
    }

    BusEnv env_;
    ChildProcess server_;  // after env_: killed before the bus is removed
    std::string errFile_;
    int mgt_ = 0, peer_ = 0, other_ = 0;
};

TEST_F(MgtServerTest, StartsAndSendsOneQueryForSixAndSevenFromMgtTask) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Received r;
    ASSERT_TRUE(Receive(peer_, &r));
    EXPECT_EQ(r.desc.length, kMsgSize);
    EXPECT_EQ(r.desc.srcHandle, mgt_);
    EXPECT_EQ(r.desc.msgType, GET_PARAM);
    EXPECT_EQ(r.msg.srcId, 0);
    EXPECT_EQ(r.msg.dstId, 0);
    EXPECT_EQ(r.msg.msgType, GET_PARAM);
    const getParam_t& q = r.msg.payload.getParam;
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(q.ids[0], 6);
    EXPECT_EQ(q.ids[1], 7);
    EXPECT_TRUE(AllZero(&q.ids[2], sizeof q.ids - 2 * sizeof q.ids[0]));

    // Once a later request is answered, nothing else has come.
    ASSERT_NO_FATAL_FAILURE(Sentinel(1));
    EXPECT_EQ(Waiting(peer_), 0);
    EXPECT_EQ(Waiting(other_), 0);
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "SVC CCManagement::ManagementTask waitng for messages\n"), 1);
    EXPECT_EQ(log.rfind("Management Task Initialization\nConstruct SSW Task\nConstruct "
                        "CManagementInstance srv Task\nSSW Registration on queue \n SSW Task  - "
                        "task is open \n",
                        0),
              0u)
        << log;
    EXPECT_EQ(CountOf(log, "SVC CManagementInstance Task\n"), 1);
    EXPECT_EQ(CountOf(log, "BUS SEND ERROR"), 0);
    EXPECT_TRUE(ServerAlive());
}

struct SenderCase {
    const char* name;
    int which;  // 0: handle 0, 1: Other, 2: MgtH323Task, 3: MgtTask itself
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

class MgtSenderTest : public MgtServerTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(MgtSenderTest, GetParamIsAnsweredOnMgtH323Task) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(DrainStartupQuery());
    const int src[] = {0, other_, peer_, mgt_};
    ASSERT_NO_FATAL_FAILURE(Send(MakeGetParam(2, {6, 7}, 5, 9), src[GetParam().which]));
    Received r;
    ASSERT_NO_FATAL_FAILURE(ExpectAck(2, &r));
    // The running program registers nothing, so both entries stay zero.
    EXPECT_TRUE(
        AllZero(r.msg.payload.getParamAck.entries, sizeof r.msg.payload.getParamAck.entries));
    EXPECT_TRUE(AllZero(r.msg.payload.raw + sizeof(getParamAck_t),
                        sizeof r.msg.payload - sizeof(getParamAck_t)));
    EXPECT_EQ(Waiting(other_), 0) << "the reply goes to the peer, not to the sender";
    ASSERT_TRUE(WaitLog(" Cmanagement::svc message to SVC\n"));
    const std::string log = Log();
    EXPECT_NE(log.find("CManagement::RecvMsgFromBus \t1, srcId(5), dstId(9)\n"), std::string::npos)
        << log;
    EXPECT_EQ(CountOf(log, "CManagement::SendMsgToBus \t2\n"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Senders, MgtSenderTest,
                         ::testing::Values(SenderCase{"NoQueue", 0}, SenderCase{"Other", 1},
                                           SenderCase{"Peer", 2}, SenderCase{"MgtTaskItself", 3}),
                         [](const ::testing::TestParamInfo<SenderCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MgtServerTest, GetParamAckIsLoggedEntryByEntryAndNotAnswered) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(DrainStartupQuery());

    ManagementMsg_t ack;
    std::memset(&ack, 0, sizeof ack);
    ack.msgType = GET_PARAM_ACK;
    ack.payload.getParamAck.count = 3;
    MgtParamEntry_t* e = ack.payload.getParamAck.entries;
    e[0] = MgtParamEntry_t{6, 4, "12"};
    e[1] = MgtParamEntry_t{7, 128, "abc"};
    std::memset(e[2].value, 'x', sizeof e[2].value);  // not terminated
    e[2].name = 8;
    e[2].size = 128;
    e[3] = MgtParamEntry_t{9, 4, "beyond count"};
    ASSERT_NO_FATAL_FAILURE(Send(ack, other_));

    // 40 entries: the first 32 are logged. A negative count logs none.
    ManagementMsg_t many;
    std::memset(&many, 0, sizeof many);
    many.msgType = GET_PARAM_ACK;
    many.payload.getParamAck.count = 40;
    for (int i = 0; i < MGT_MAX_REPLY_ENTRIES; ++i)
        many.payload.getParamAck.entries[i] = MgtParamEntry_t{100 + i, 4, "v"};
    ASSERT_NO_FATAL_FAILURE(Send(many, other_));
    ManagementMsg_t negative = many;
    negative.payload.getParamAck.count = -1;
    ASSERT_NO_FATAL_FAILURE(Send(negative, other_));

    ASSERT_NO_FATAL_FAILURE(Sentinel(3));
    EXPECT_EQ(Waiting(peer_), 0);
    const std::string log = Log();
    // The receive thread logs between the service thread's lines, so the
    // lines are looked for in order rather than as one block.
    EXPECT_TRUE(InOrder(
        log,
        {"CManagement::RecvMsgFromBus \t2, srcId(0), dstId(0)\n",
         "CManagement::RecvMessage  GET_PARAM_ACK name = 6, size = 4, value = 12\n",
         "CManagement::RecvMessage  GET_PARAM_ACK name = 7, size = 128, value = abc\n",
         "CManagement::RecvMessage  GET_PARAM_ACK name = 8, size = 128, value = xxxxxxxxxxxxxxxxxxxxxxxx\n",
         " Cmanagement::svc message to SVC\n"}))
        << log;
    EXPECT_EQ(CountOf(log, "GET_PARAM_ACK name = 9,"), 0);
    EXPECT_EQ(CountOf(log, "CManagement::RecvMessage  GET_PARAM_ACK name = "), 3 + 32);
    EXPECT_NE(log.find("GET_PARAM_ACK name = 131, size = 4, value = v\n"), std::string::npos);
    EXPECT_EQ(CountOf(log, "CManagement::RecvMsgFromBus \t2, srcId(0), dstId(0)\n"), 3);
    // Only the sentinel was answered.
    EXPECT_EQ(CountOf(log, "CManagement::SendMsgToBus \t2\n"), 1);
}

struct KindCase {
    const char* name;
    int32_t kind;
    bool logged;  // "Unknown message" line
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class MgtKindTest : public MgtServerTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(MgtKindTest, OtherKindsGetNoReply) {
    const KindCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(DrainStartupQuery());
    ManagementMsg_t m = MakeGetParam(2, {6, 7});
    m.msgType = c.kind;
    ASSERT_NO_FATAL_FAILURE(Send(m, other_));
    ASSERT_NO_FATAL_FAILURE(Sentinel(4));
    EXPECT_EQ(Waiting(peer_), 0);
    EXPECT_EQ(Waiting(other_), 0);
    const std::string log = Log();
    const std::string k = std::to_string(c.kind);
    EXPECT_EQ(CountOf(log, "CManagement::RecvMsgFromBus \t" + k + ", srcId(0), dstId(0)\n"), 1)
        << log;
    EXPECT_EQ(CountOf(log, "CManagement::RecvMsgFromBus Unknown message " + k + "\n"),
              c.logged ? 1 : 0)
        << log;
    EXPECT_EQ(CountOf(log, "CManagement::SendMsgToBus \t"), 1) << "only the sentinel's reply";
}

INSTANTIATE_TEST_SUITE_P(Kinds, MgtKindTest,
                         ::testing::Values(KindCase{"Kind4Silent", 4, false},
                                           KindCase{"Nack3", 3, true}, KindCase{"Kind5", 5, true},
                                           KindCase{"Nack6", 6, true}, KindCase{"Kind0", 0, true},
                                           KindCase{"Kind99", 99, true},
                                           KindCase{"Negative", -7, true}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MgtServerTest, OutOfRangeCountsAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(DrainStartupQuery());
    const struct {
        int32_t count, answered;
    } cases[] = {{40, 32}, {-1, 0}, {256, 32}, {100000, 32}, {INT_MIN, 0}, {32, 32}};
    std::vector<int32_t> ids(MGT_MAX_REQ_IDS, 500);
    for (const auto& c : cases)
        ASSERT_NO_FATAL_FAILURE(Send(MakeGetParam(c.count, ids), other_));
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        Received r;
        ASSERT_NO_FATAL_FAILURE(ExpectAck(c.answered, &r));
        EXPECT_TRUE(
            AllZero(r.msg.payload.getParamAck.entries, sizeof r.msg.payload.getParamAck.entries));
    }
    EXPECT_TRUE(ServerAlive());
}

// Records of odd lengths on a MgtTask queue that takes up to 3000 bytes. A
// short record reads its missing bytes as 0, a longer one is read up to 1040
// bytes, and one longer than a pool block is dropped by the task; the server
// answers what follows each of them.
TEST_F(MgtServerTest, ShortAndLongRecordsAreSurvived) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus(3000));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(DrainStartupQuery());

    // A full request with count 5 first, so that a short record that took its
    // missing bytes from the previous one would be answered with count 5.
    ASSERT_NO_FATAL_FAILURE(Send(MakeGetParam(5, {1, 2, 3, 4, 5}), other_));
    ASSERT_NO_FATAL_FAILURE(ExpectAck(5));

    // 10 bytes: srcId, dstId and the low half of msgType 1: a GET_PARAM of count 0.
    std::vector<char> big(3000, 'z');
    ManagementMsg_t full = MakeGetParam(5, {1, 2, 3, 4, 5});
    ASSERT_NO_FATAL_FAILURE(Send(&full, 10, GET_PARAM, other_));
    ASSERT_NO_FATAL_FAILURE(ExpectAck(0));

    // No bytes at all: kind 0.
    ASSERT_NO_FATAL_FAILURE(Send(&full, 0, GET_PARAM, other_));
    ASSERT_NO_FATAL_FAILURE(Sentinel(6));
    EXPECT_EQ(CountOf(Log(), "CManagement::RecvMsgFromBus Unknown message 0\n"), 1);

    // 1500 bytes: the part beyond 1040 is not looked at.
    ManagementMsg_t three = MakeGetParam(3, {1, 2, 3});
    std::memcpy(big.data(), &three, sizeof three);
    ASSERT_NO_FATAL_FAILURE(Send(big.data(), 1500, GET_PARAM, other_));
    ASSERT_NO_FATAL_FAILURE(ExpectAck(3));

    // 3000 bytes: longer than any pool block; no reply, and the server goes on.
    ASSERT_NO_FATAL_FAILURE(Send(big.data(), 3000, GET_PARAM, other_));
    ASSERT_NO_FATAL_FAILURE(Sentinel(7));
    EXPECT_EQ(Waiting(peer_), 0);
    EXPECT_EQ(CountOf(Log(), "CManagement::SendMsgToBus \t2\n"), 5) << Log();
    EXPECT_TRUE(ServerAlive());
}

// MgtTask held by another process: after the bus's lines the server says by
// whom, in its log, and exits 1 before it sends anything (no start-up query).
TEST_F(MgtServerTest, OwnQueueHeldElsewhereEndsItWithStatusOne) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    ChildProcess holder;
    const std::string out = env_.dir().file("holder.out");
    ASSERT_TRUE(holder.Start({BinPath("client_peer"), "take", env_.cfgFile(), "MgtTask"}, out,
                             out + ".err"));
    ASSERT_TRUE(WaitForText(out, "ready\n", kShortPatienceMs)) << ReadFile(out);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(server_.Wait(kPatienceMs), 1) << Log();
    const std::string why = "CServerLife::serve \tits queue MgtTask is held by process " +
                            std::to_string(holder.pid()) + ": exits\n";
    EXPECT_EQ(CountOf(Log(), why), 1) << Log();
    EXPECT_NE(ReadFile(env_.dir().file("server.out"))
                  .find("[ICB] queue(MgtTask) already taken by process (pid=" +
                        std::to_string(holder.pid()) + ")\n"),
              std::string::npos);
    EXPECT_EQ(Waiting(peer_), 0) << "no start-up query";
    EXPECT_EQ(CountOf(Log(), "SVC CManagementInstance Task"), 0) << Log();
}

// Nobody holds MgtH323Task: every send fails and is logged, and the server
// goes on; once the queue is held, requests are answered again.
TEST_F(MgtServerTest, PeerNotHeldSendsFailAndServingGoesOn) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus(1040, false));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(WaitLog("BUS SEND ERROR \n")) << Log();
    ASSERT_NO_FATAL_FAILURE(Send(MakeGetParam(1, {6}), other_));
    ASSERT_TRUE(WaitLog("CManagement::SendMsgToBus Error in Send message to BUS\n")) << Log();
    EXPECT_EQ(CountOf(Log(), "BUS SEND ERROR \n"), 2);
    ASSERT_NO_FATAL_FAILURE(TakePeer());
    ASSERT_NO_FATAL_FAILURE(Sentinel(8));
    EXPECT_TRUE(ServerAlive());
}

struct BadCfgCase {
    const char* name;
    const char* text;    // configuration file text; null: no file at all (or DIR)
    const char* reason;  // why the file cannot be read; null: it can
};

void PrintTo(const BadCfgCase& c, std::ostream* os) {
    *os << c.name;
}

class MgtBadConfigTest : public ::testing::TestWithParam<BadCfgCase> {};

TEST_P(MgtBadConfigTest, ExitsOneAfterBusInitError) {
    BusEnv env;
    std::string cfg = env.dir().file("missing.ini");
    if (GetParam().text != nullptr && std::string(GetParam().text) == "DIR") {
        cfg = env.dir().path();
    } else if (GetParam().text != nullptr) {
        // BUS stands for the test's bus file (never made), KEY for its key.
        std::string text = GetParam().text;
        for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"BUS", env.busFile()}, {"KEY", std::to_string(env.key())}}) {
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        }
        cfg = env.WriteRaw(text);
    }
    RunResult r = RunProgram({BinPath("orvane-management"), "-busini", cfg}, kShortPatienceMs);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string unreadable =
        GetParam().reason == nullptr ? std::string()
                                     : "CServerLife::start \tcannot read the configuration file " +
                                           cfg + ": " + GetParam().reason + "\n";
    EXPECT_EQ(r.err, "Management Task Initialization\n" + unreadable + "BUS init error\n") << r.out;
    if (GetParam().reason != nullptr) {
        EXPECT_EQ(r.out, "") << "the bus is not asked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configs, MgtBadConfigTest,
    ::testing::Values(BadCfgCase{"NoFile", nullptr, "No such file or directory"},
                      BadCfgCase{"Directory", "DIR", "Is a directory"},
                      BadCfgCase{"Empty", "", nullptr},
                      BadCfgCase{"NoBusSection", "[queue:MgtTask]\nmax_msg_size=1040\n", nullptr},
                      BadCfgCase{"BusNeverCreated",
                                 "[bus:shmem]\nshmem_file=BUS\nnum_queues=2\nsem_key=KEY\n\n"
                                 "[queue:MgtTask]\n[queue:MgtH323Task]\n",
                                 nullptr}),
    [](const ::testing::TestParamInfo<BadCfgCase>& info) { return std::string(info.param.name); });

TEST(WstubTest, ExitsZero) {
    RunResult r = RunProgram({BinPath("wstub")}, kShortPatienceMs);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- Parameters named by the bus configuration ------------------------------------

// The server serves what the section names, from its first request on.
TEST_F(MgtServerTest, ConfiguredParametersAreServedWithTheirValues) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    WriteFile(env_.cfgFile(), ReadFile(env_.cfgFile()) +
                                  "[mgt:params]\n6 = integer 42\n7 = string gw.example.org\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(DrainStartupQuery());
    ASSERT_NO_FATAL_FAILURE(Send(MakeGetParam(3, {6, 7, 8}), other_));
    Received r;
    ASSERT_NO_FATAL_FAILURE(ExpectAck(3, &r));
    const MgtParamEntry_t* e = r.msg.payload.getParamAck.entries;
    EXPECT_EQ(e[0].name, 6);
    EXPECT_EQ(e[0].size, 4);
    EXPECT_STREQ(e[0].value, "42");
    EXPECT_EQ(e[1].name, 7);
    EXPECT_EQ(e[1].size, 128);
    EXPECT_STREQ(e[1].value, "gw.example.org");
    EXPECT_TRUE(AllZero(&e[2], sizeof e[2]));
}

// A bad line stops the server before it takes its queue: no query, status 1,
// and the log names the line.
TEST_F(MgtServerTest, BadParameterLineRefusesTheStart) {
    ASSERT_NO_FATAL_FAILURE(SetUpBus());
    WriteFile(env_.cfgFile(),
              ReadFile(env_.cfgFile()) + "[mgt:params]\n6 = integer 42\n7 = integer 4x\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(server_.Wait(kShortPatienceMs), 1);
    EXPECT_TRUE(InOrder(Log(), {"[mgt:params] '7 = integer 4x': value is not a 32-bit integer\n",
                                "Parameter configuration refused\n"}))
        << Log();
    EXPECT_FALSE(Contains(Log(), "ParameterRegistraion")) << Log();
    EXPECT_EQ(Waiting(peer_), 0);
}

}  // namespace
