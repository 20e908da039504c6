// orvane-peer on a real bus: its command line, its time-outs, how it tells a
// silent answer from a missing one, and what it prints of the messages that
// come back. The far side is peer_tool_server, which reads and writes records
// by raw offsets, or the real servers where they are built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "bus_pub.h"

using namespace orvane_test;

namespace {

class PeerToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.Write({{"ConnectionTask"}, {"LoadBalTask"}, {"MgtTask"}, {"MgtH323Task"}}, 8, 1040);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    }

    // A time-out long enough for an answer on a slow machine comes first; a
    // test where silence is the point gives a short one after it.
    std::vector<std::string> PeerArgv(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {BinPath("orvane-peer"), "--timeout", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("-busini");
        argv.push_back(env_.cfgFile());
        return argv;
    }

    RunResult Peer(const std::vector<std::string>& args) { return RunProgram(PeerArgv(args)); }

    // Starts orvane-peer in the background and waits until it holds its queue.
    void StartPeer(ChildProcess* p, const std::vector<std::string>& args) {
        ASSERT_TRUE(
            p->Start(PeerArgv(args), env_.dir().file("peer.out"), env_.dir().file("peer.err")));
        ASSERT_TRUE(WaitForText(env_.dir().file("peer.out"), "ready queue=", 10000))
            << ReadFile(env_.dir().file("peer.err"));
    }
    std::string PeerOut() { return ReadFile(env_.dir().file("peer.out")); }

    // Starts peer_tool_server on queue and waits until it holds it.
    void StartServer(ChildProcess* s, const std::string& queue,
                     const std::vector<std::string>& args) {
        const std::string ready = env_.dir().file("server.ready");
        unlink(ready.c_str());  // a previous server's
        std::vector<std::string> argv = {BinPath("peer_tool_server"), env_.cfgFile(), queue};
        argv.insert(argv.end(), {"--out", ServerFile(), "--ready", ready});
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(
            s->Start(argv, env_.dir().file("server.stdout"), env_.dir().file("server.err")));
        ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, 10000))
            << ReadFile(env_.dir().file("server.err"));
    }
    std::string ServerFile() { return env_.dir().file("server.out"); }
    std::vector<std::string> ServerLines() { return Lines(ReadFile(ServerFile())); }

    BusEnv env_;
};

// Every usage error is found before the bus is touched: the configuration named
// does not exist, so a run that got as far as attaching would exit 1.
TEST(PeerToolUsage, ErrorsExitTwoBeforeTheBusIsTouched) {
    TempDir dir;
    std::string badScript = dir.file("bad.script");
    WriteFile(badScript, "register SIP 1 0\n# fine so far\nseize H323 7 NOKIND\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"seize", "H323", "7"}, "wrong number of arguments"},
        {{"seize", "H323", "7", "SIP", "9"}, "wrong number of arguments"},
        {{"release", "SIP", "1", "H323"}, "wrong number of arguments"},
        {{"register", "FOO", "1", "0"}, "bad argument 'FOO'"},
        {{"register", "SIP", "x", "0"}, "bad argument 'x'"},
        {{"register", "SIP", "1", "99999999999"}, "bad argument '99999999999'"},
        {{"seize", "H323", "7", "SIP", "--expect", "NOPE"}, "unknown message type 'NOPE'"},
        {{"seize", "H323", "7", "SIP", "--expect"}, "--expect needs a value"},
        {{"release", "SIP", "1", "H323", "2", "--timeout", "0"}, "bad --timeout"},
        {{"--timeout", "-1", "listen"}, "--timeout: '-1' is not a time-out in seconds"},
        {{"listen", "--count", "0"}, "bad --count"},
        {{"listen", "--for", "x"}, "bad --for"},
        {{"listen", "--audit", "H323:1"}, "bad --audit 'H323:1'"},
        {{"register", "SIP", "1", "0", "get-param", "6"}, "cannot share one run"},
        {{"--mgt", "seize", "H323", "1", "SIP"}, "cannot share one run"},
        {{"lb-list", "SIP"}, "wrong number of arguments"},
        {{"lb-list", "--expect", "none"}, "unknown option --expect"},
        {{"--mgt", "lb-list"}, "cannot share one run"},
        {{"expect"}, "expect takes one TYPE"},
        {{"expect", "SEIZE_RESOURCE_ACK", "AUDIT_REQ"}, "expect takes one TYPE"},
        {{"--mgt", "expect", "AUDIT_REQ"}, "unknown message type 'AUDIT_REQ'"},
        // A management type takes the management role, as get-param does.
        {{"expect", "GET_PARAM", "seize", "H323", "1", "SIP"}, "cannot share one run"},
        {{"--bogus", "listen"}, "unknown option --bogus"},
        {{"listen", "--bogus"}, "unknown option --bogus"},
        {{"--queue"}, "--queue: 1 required NAME missing"},
        {{"--src-id", "seven", "listen"}, "Could not convert: --src-id = seven"},
        {{"--script", dir.file("missing")}, "cannot read script"},
        {{"--script", dir.path()}, "cannot read script " + dir.path() + ": Is a directory"},
        {{"--script", badScript}, "bad.script:3: bad argument 'NOKIND'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BinPath("orvane-peer")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("-busini");
        argv.push_back(dir.file("no-such.ini"));
        RunResult r = RunProgram(argv);
        std::string shown = argv.size() > 3 ? argv[1] + " " + argv[2] : "";
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(PeerToolUsage, HelpGoesToStandardOutput) {
    RunResult r = RunProgram({BinPath("orvane-peer"), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Contains(r.out, "Usage: orvane-peer")) << r.out;
    EXPECT_TRUE(Contains(r.out, "release LKIND LID RKIND RID"));
    EXPECT_EQ(r.err, "");
}

// Nobody answers the seize: the tool waits its time-out, says so, exits 1 and
// runs none of the commands after the failed one.
TEST_F(PeerToolTest, UnansweredSeizeTimesOutAndStopsTheRun) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "LoadBalTask", {"--count", "2"}));
    RunResult r = Peer({"--src-id", "7", "--timeout", "0.3", "seize", "H323", "7", "SIP",
                        "register", "SIP", "7", "0"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "ready queue=ConnectionTask handle=1",
                                "sent SEIZE_RESOURCE_REQ(22) resName=H323(1) resId=7 "
                                "wantedResName=SIP(2) dstId=0 srcId=7 to=LoadBalTask length=1012",
                                "timeout: no answer to SEIZE_RESOURCE_REQ(22) within 0.3 s",
                            }));
    EXPECT_TRUE(Contains(r.err, "seize H323 7 SIP: timed out waiting for SEIZE_RESOURCE_ACK(23)"))
        << r.err;
    // The bus's own attach line is a diagnostic, not data.
    EXPECT_TRUE(Contains(r.err, "ICB_MainInit")) << r.err;
    ASSERT_TRUE(WaitFor([&] { return !ServerLines().empty(); }, 10000));
    EXPECT_EQ(ServerLines(), (std::vector<std::string>{
                                 "type=22 from=ConnectionTask length=1012 "
                                 "nonzero=12:7,20:22,72:1,76:7,80:2",
                             }));
    // The registry was never sent: a message sent now is the server's second.
    RunResult sent = Busadm(env_.cfgFile(), {"send", "LoadBalTask", "--type", "99", "--hex", "01"});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_EQ(server.Wait(10000), 0);
    std::vector<std::string> got = ServerLines();
    ASSERT_EQ(got.size(), 2u) << ReadFile(ServerFile());
    EXPECT_EQ(got[1].rfind("type=99 ", 0), 0u) << got[1];
}

// A successful release is not answered: "no answer", exit 0. A refused one is
// answered, which is a failure.
TEST_F(PeerToolTest, SilentReleaseIsNoAnswerAndARefusalFails) {
    {
        ChildProcess server;
        ASSERT_NO_FATAL_FAILURE(StartServer(&server, "LoadBalTask", {}));
        RunResult r = Peer({"release", "SIP", "7", "H323", "5", "--timeout", "0.3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "\nno answer to RELEASE_RESOURCE_REQ(25) within 0.3 s\n"))
            << r.out;
        EXPECT_EQ(server.Wait(10000), 0);
        EXPECT_EQ(ServerLines(),
                  (std::vector<std::string>{"type=25 from=ConnectionTask length=1012 "
                                            "nonzero=20:25,72:2,76:7,80:1,84:5"}));
    }
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "LoadBalTask", {"--reply", "27:0"}));
    RunResult r = Peer({"release", "SIP", "7", "H323", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out,
                         "\nanswer RELEASE_RESOURCE_NACK(27) allocatedResId=0 dstId=0 srcId=0 "
                         "from=LoadBalTask length=1012\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.err, "answered RELEASE_RESOURCE_NACK(27), expected no answer")) << r.err;
}

// The tool ends at once, while its receive thread waits: the end of the
// process must not tear down what that thread uses (a thread build reports
// such a race and ends with status 66), however the two threads fall.
TEST_F(PeerToolTest, SendToAQueueNobodyHoldsFails) {
    for (int i = 0; i < 5; ++i) {
        RunResult r = Peer({"register", "SIP", "7", "0"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "cannot send to LoadBalTask: no process holds the queue"))
            << r.err;
        EXPECT_FALSE(Contains(r.err, "ThreadSanitizer")) << r.err;
        EXPECT_FALSE(Contains(r.out, "sent ")) << r.out;
    }
}

// One answer per case, built by the server from raw offsets; the tool's line
// and verdict for it.
TEST_F(PeerToolTest, AnswersAreDecoded) {
    struct Case {
        std::vector<std::string> command;
        std::string reply;
        int status;
        std::string line;
        std::string then = "";  // a second answer, sent after reply
    } cases[] = {
        {{"seize", "H323", "7", "SIP"},
         "23:42",
         0,
         "answer SEIZE_RESOURCE_ACK(23) allocatedResId=42 dstId=7 srcId=0 from=LoadBalTask "
         "length=1012"},
        {{"seize", "H323", "7", "SIP"},
         "24:0",
         1,
         "answer SEIZE_RESOURCE_NACK(24) allocatedResId=0 dstId=7 srcId=0 from=LoadBalTask "
         "length=1012"},
        {{"seize", "H323", "7", "MGCP", "--expect", "SEIZE_RESOURCE_NACK"},
         "24:0",
         0,
         "answer SEIZE_RESOURCE_NACK(24) allocatedResId=0 dstId=7"},
        {{"register", "CA", "7", "3"},
         "29:0",
         0,
         "answer REGISTRY_ACK(29) allocatedResId=0 dstId=7"},
        {{"register", "4", "7", "3"},
         "30:0",
         1,
         "answer REGISTRY_NACK(30) allocatedResId=0 dstId=7"},
        // A short answer: the bytes that did not come read as 0; one too short
        // to hold its own type is taken by the bus's type.
        {{"seize", "H323", "7", "SIP"},
         "23:42:24",
         0,
         "answer SEIZE_RESOURCE_ACK(23) allocatedResId=0 dstId=7 srcId=0 from=LoadBalTask "
         "length=24\n"},
        {{"seize", "H323", "7", "SIP"},
         "23:42:8",
         0,
         "answer SEIZE_RESOURCE_ACK(23) allocatedResId=0 dstId=0 srcId=0 from=LoadBalTask "
         "length=8\n"},
        // A message that answers nothing is shown and the wait goes on, to
        // the answer that follows it.
        {{"seize", "H323", "7", "SIP"},
         "31:0",
         0,
         "recv AUDIT_REQ(31) allocatedResId=0 dstId=7 srcId=0 from=LoadBalTask length=1012\n"
         "answer SEIZE_RESOURCE_ACK(23) allocatedResId=42 dstId=7 srcId=0 from=LoadBalTask "
         "length=1012\n",
         "23:42"},
        {{"seize", "H323", "7", "SIP"},
         "26:9",
         0,
         "recv UNKNOWN(26) words=9,0,0,0 dstId=7 srcId=0 from=LoadBalTask length=1012\n"
         "answer SEIZE_RESOURCE_ACK(23) allocatedResId=42 dstId=7 srcId=0 from=LoadBalTask "
         "length=1012\n",
         "23:42"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> reply = {"--reply", c.reply};
        if (!c.then.empty()) reply.insert(reply.end(), {"--then-reply", c.then});
        ChildProcess server;
        ASSERT_NO_FATAL_FAILURE(StartServer(&server, "LoadBalTask", reply));
        std::vector<std::string> args = {"--src-id", "7"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RunResult r = Peer(args);
        EXPECT_EQ(r.status, c.status) << c.reply << "\n" << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "\n" + c.line)) << c.reply << "\n" << r.out;
        EXPECT_EQ(server.Wait(10000), 0);
    }
}

// listen answers the audit with the processes given, to the audit's sender.
TEST_F(PeerToolTest, ListenAnswersTheAudit) {
    ChildProcess peer;
    ASSERT_NO_FATAL_FAILURE(StartPeer(&peer, {"--src-id", "3", "listen", "--count", "1", "--for",
                                              "20", "--audit", "H323:1:5", "--audit", "SIP:2:0"}));
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(
        StartServer(&server, "LoadBalTask",
                    {"--first-uni", "31", "--first-to", "ConnectionTask", "--count", "2"}));
    EXPECT_EQ(server.Wait(20000), 0);
    EXPECT_EQ(peer.Wait(20000), 0) << ReadFile(env_.dir().file("peer.err"));
    EXPECT_EQ(
        Lines(PeerOut()),
        (std::vector<std::string>{
            "ready queue=ConnectionTask handle=1",
            "recv AUDIT_REQ(31) allocatedResId=0 dstId=0 srcId=0 from=LoadBalTask length=1012",
            "sent AUDIT_ACK(32) resName=H323(1) resId=1 resCounter=5 dstId=0 srcId=3 "
            "to=LoadBalTask length=1012",
            "sent AUDIT_ACK(32) resName=SIP(2) resId=2 resCounter=0 dstId=0 srcId=3 "
            "to=LoadBalTask length=1012",
            "listened: 1 messages",
        }));
    EXPECT_EQ(ServerLines(), (std::vector<std::string>{
                                 "type=32 from=ConnectionTask length=1012 "
                                 "nonzero=12:3,20:32,72:1,76:1,80:5",
                                 "type=32 from=ConnectionTask length=1012 "
                                 "nonzero=12:3,20:32,72:2,76:2",
                             }));
}

// The management side: the start-up query is shown, a GET_PARAM goes to
// MgtTask, and each entry of the answer gets a line of its own.
TEST_F(PeerToolTest, ManagementQueryAndAnswerEntries) {
    ChildProcess peer;
    ASSERT_NO_FATAL_FAILURE(
        StartPeer(&peer, {"expect", "GET_PARAM", "--timeout", "20", "get-param", "6", "-1", "99"}));
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(&server, "MgtTask",
                                        {"--first-query", "6,7", "--first-to", "MgtH323Task",
                                         "--reply-mgt-ack", "--reply-to", "MgtH323Task"}));
    EXPECT_EQ(peer.Wait(20000), 0) << ReadFile(env_.dir().file("peer.err"));
    EXPECT_EQ(server.Wait(10000), 0);
    EXPECT_EQ(Lines(PeerOut()),
              (std::vector<std::string>{
                  "ready queue=MgtH323Task handle=4",
                  "recv GET_PARAM(1) count=2 ids=6,7 dstId=0 srcId=0 from=MgtTask length=1040",
                  "sent GET_PARAM(1) count=3 ids=6,-1,99 dstId=0 srcId=0 to=MgtTask length=1040",
                  "answer GET_PARAM_ACK(2) count=3 dstId=0 srcId=0 from=MgtTask length=1040",
                  "param 0 id=6 size=4 type=integer value=\"-6\"",
                  "param 1 id=0 size=0 type=none value=\"\"",
                  "param 2 id=99 size=128 type=string value=\"tab\\x09\\\"q\\\"\"",
              }));
    EXPECT_EQ(ServerLines(), (std::vector<std::string>{
                                 "type=1 from=MgtH323Task length=1040 "
                                 "nonzero=8:1,12:3,16:6,20:-1,24:99",
                             }));
}

// A script on standard input: comments, blank lines, two commands on one line;
// the command line's commands run first.
TEST_F(PeerToolTest, ScriptFromStandardInput) {
    std::string script = env_.dir().file("demo.script");
    WriteFile(script,
              "# a registry, then a seize and a release on one line\n"
              "register SIP 7 3\n"
              "\n"
              "seize SIP 7 H323 ; release SIP 7 H323 42 --timeout 0.3   # silent\n");
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(
        StartServer(&server, "LoadBalTask", {"--reply-ack", "42", "--count", "4"}));
    std::string cmd = "'" + BinPath("orvane-peer") +
                      "' --timeout 20 --script - audit-ack MGCP 9 1 -busini '" + env_.cfgFile() +
                      "' < '" + script + "'";
    RunResult r = RunProgram({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "\nanswer REGISTRY_ACK(29) allocatedResId=42 dstId=0")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\nanswer SEIZE_RESOURCE_ACK(23) allocatedResId=42 dstId=0"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "\nno answer to RELEASE_RESOURCE_REQ(25) within 0.3 s")) << r.out;
    EXPECT_EQ(server.Wait(10000), 0);
    std::vector<std::string> got = ServerLines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(Contains(got[0], "type=32 ")) << got[0];
    EXPECT_TRUE(Contains(got[1], "type=28 ")) << got[1];
    EXPECT_TRUE(Contains(got[2], "type=22 ")) << got[2];
    EXPECT_TRUE(Contains(got[3], "type=25 ") && Contains(got[3], "84:42")) << got[3];
}

// With --keep-going the commands after a failure still run; the status stays 1.
TEST_F(PeerToolTest, KeepGoingRunsTheRestAndStillFails) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(
        StartServer(&server, "LoadBalTask", {"--reply", "30:0", "--count", "2"}));
    RunResult r = Peer({"--keep-going", "register", "SIP", "0", "0", "register", "SIP", "8", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(server.Wait(10000), 0);
    EXPECT_EQ(ServerLines().size(), 2u);
}

// Lightly, against the real load balancer: the audit, the registry, seizes that
// rotate over the two audited processes, a silent release and a refused seize.
TEST_F(PeerToolTest, AgainstTheLoadBalancer) {
    std::string lb = BinPath("orvane-loadbalancer");
    if (access(lb.c_str(), X_OK) != 0) GTEST_SKIP() << "orvane-loadbalancer is not built";
    ChildProcess peer;
    ASSERT_NO_FATAL_FAILURE(StartPeer(&peer, {"listen", "--count", "1", "--for", "20", "--audit",
                                              "H323:101:0", "--audit", "H323:102:0"}));
    ChildProcess server;
    ASSERT_TRUE(server.Start({lb, "-busini", env_.cfgFile()}, env_.dir().file("lb.out"),
                             env_.dir().file("lb.err")));
    ASSERT_EQ(peer.Wait(20000), 0) << PeerOut();
    EXPECT_TRUE(Contains(PeerOut(),
                         "\nrecv AUDIT_REQ(31) allocatedResId=0 dstId=0 srcId=0 "
                         "from=LoadBalTask length=1012\n"))
        << PeerOut();
    RunResult r = Peer({"--src-id", "5",         "--timeout",
                        "10",       "register",  "SIP",
                        "201",      "0",         "seize",
                        "SIP",      "201",       "H323",
                        "seize",    "SIP",       "201",
                        "H323",     "seize",     "SIP",
                        "201",      "H323",      "release",
                        "SIP",      "201",       "H323",
                        "101",      "--timeout", "0.5",
                        "seize",    "SIP",       "201",
                        "MGCP",     "--expect",  "SEIZE_RESOURCE_NACK"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out,
                         "\nanswer REGISTRY_ACK(29) allocatedResId=0 dstId=5 srcId=0 "
                         "from=LoadBalTask length=1012\n"))
        << r.out;
    std::vector<int> ids;
    for (const std::string& l : Lines(r.out)) {
        int id;
        if (sscanf(l.c_str(), "answer SEIZE_RESOURCE_ACK(23) allocatedResId=%d dstId=5", &id) == 1)
            ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 3u) << r.out;
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(ids[i] == 101 || ids[i] == 102) << ids[i];
        if (i > 0) {
            EXPECT_NE(ids[i], ids[i - 1]) << "the choice does not rotate\n" << r.out;
        }
    }
    EXPECT_TRUE(Contains(r.out, "\nno answer to RELEASE_RESOURCE_REQ(25) within 0.5 s\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\nanswer SEIZE_RESOURCE_NACK(24) allocatedResId=0 dstId=5"))
        << r.out;
}

// Lightly, against the real management server: its start-up query and one
// answered request (it registers no parameter, so the entries are empty).
TEST_F(PeerToolTest, AgainstTheManagementServer) {
    std::string mgt = BinPath("orvane-management");
    if (access(mgt.c_str(), X_OK) != 0) GTEST_SKIP() << "orvane-management is not built";
    ChildProcess peer;
    ASSERT_NO_FATAL_FAILURE(
        StartPeer(&peer, {"expect", "GET_PARAM", "--timeout", "20", "get-param", "6", "7"}));
    ChildProcess server;
    ASSERT_TRUE(server.Start({mgt, "-busini", env_.cfgFile()}, env_.dir().file("mgt.out"),
                             env_.dir().file("mgt.err")));
    ASSERT_EQ(peer.Wait(20000), 0) << PeerOut() << ReadFile(env_.dir().file("peer.err"));
    EXPECT_TRUE(Contains(PeerOut(),
                         "\nrecv GET_PARAM(1) count=2 ids=6,7 dstId=0 srcId=0 from=MgtTask "
                         "length=1040\n"))
        << PeerOut();
    EXPECT_TRUE(Contains(PeerOut(),
                         "\nanswer GET_PARAM_ACK(2) count=2 dstId=0 srcId=0 from=MgtTask "
                         "length=1040\nparam 0 id=0 size=0 type=none value=\"\"\n"
                         "param 1 id=0 size=0 type=none value=\"\"\n"))
        << PeerOut();
}

// A script on a standard input that cannot be read is a usage error like a
// missing file, not an empty script: closed, or open for writing only.
TEST(PeerToolUsage, UnreadableStandardInputScriptIsAUsageError) {
    TempDir dir;
    const struct {
        const char* redirect;
        const char* message;
    } cases[] = {
        {"<&-", "cannot read script -: standard input is closed"},
        {"0>/dev/null", "cannot read script -: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        std::string cmd = "'" + BinPath("orvane-peer") + "' --script - -busini '" +
                          dir.file("no-such.ini") + "' " + c.redirect;
        RunResult r = RunProgram({"/bin/sh", "-c", cmd}, 120000);
        EXPECT_EQ(r.status, 2) << c.redirect << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << c.redirect << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.redirect;
    }
}

// Started without standard error (or input), the tool keeps its diagnostics
// and the bus's lines off standard output: it holds the data lines alone. A
// run without standard output still does its work.
TEST_F(PeerToolTest, MissingStandardStreamsLeaveStandardOutputToData) {
    const struct {
        const char* redirect;
        bool answered;
    } cases[] = {
        {"2>&-", true},
        {"2>&-", false},
        {"<&- 2>&-", false},
        {">&-", true},
    };
    for (const auto& c : cases) {
        ChildProcess server;
        ASSERT_NO_FATAL_FAILURE(StartServer(&server, "LoadBalTask",
                                            c.answered
                                                ? std::vector<std::string>{"--reply", "23:42"}
                                                : std::vector<std::string>{}));
        std::string cmd = "'" + BinPath("orvane-peer") + "' --timeout " +
                          (c.answered ? "20" : "0.3") + " seize H323 7 SIP -busini '" +
                          env_.cfgFile() + "' " + c.redirect;
        RunResult r = RunProgram({"/bin/sh", "-c", cmd}, 120000);
        EXPECT_EQ(r.status, c.answered ? 0 : 1) << c.redirect << "\n" << r.out << r.err;
        EXPECT_EQ(server.Wait(120000), 0);
        if (std::string(c.redirect) == ">&-") {
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(Contains(r.err, "answer ")) << r.err;
            continue;
        }
        std::vector<std::string> want = {
            "ready queue=ConnectionTask handle=1",
            "sent SEIZE_RESOURCE_REQ(22) resName=H323(1) resId=7 wantedResName=SIP(2) dstId=0 "
            "srcId=0 to=LoadBalTask length=1012"};
        want.push_back(c.answered ? "answer SEIZE_RESOURCE_ACK(23) allocatedResId=42 dstId=0 "
                                    "srcId=0 from=LoadBalTask length=1012"
                                  : "timeout: no answer to SEIZE_RESOURCE_REQ(22) within 0.3 s");
        EXPECT_EQ(Lines(r.out), want) << c.redirect;
    }
}

// listen with a standard output that nobody reads: the tool takes a bounded
// number of messages off the bus, then the queue fills and senders are told
// so; once the output is read again every message sent comes out.
TEST_F(PeerToolTest, ListenWithABlockedOutputLeavesTheQueueFull) {
    const std::string fifo = env_.dir().file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    struct CloseFd {
        int fd;
        ~CloseFd() { close(fd); }
    } closeRd{rd};
    std::string out;
    auto drain = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(rd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    };
    ChildProcess peer;
    ASSERT_TRUE(peer.Start(PeerArgv({"listen"}), fifo, env_.dir().file("peer.err")));
    ASSERT_TRUE(WaitFor(
        [&] {
            drain();
            return Contains(out, "ready queue=");
        },
        120000))
        << ReadFile(env_.dir().file("peer.err"));
    ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
    const int to = ICB_RemoteQ("ConnectionTask");
    ASSERT_NE(to, 0);

    // Far more than the pipe, the inbox and the queue hold together.
    const int kMessages = 5000;
    int accepted = 0;
    bool full = false;
    char msg[1012] = {};
    while (accepted < kMessages && !full) {
        if (ICB_SendBuf(to, 0, 99, msg, sizeof msg) == 0) {
            ++accepted;
            continue;
        }
        ASSERT_EQ(errno, ENOMEM);
        // A queue the tool still empties has room again soon.
        full = !WaitFor([&] { return ICB_SendBuf(to, 0, 99, msg, sizeof msg) == 0; }, 3000);
        if (!full) ++accepted;
    }
    EXPECT_TRUE(full) << accepted << " messages went in";
    RunResult told =
        Busadm(env_.cfgFile(), {"send", "ConnectionTask", "--type", "99", "--hex", "01"});
    EXPECT_EQ(told.status, 1) << told.out << told.err;
    EXPECT_TRUE(Contains(told.out + told.err, "full")) << told.out << told.err;

    EXPECT_TRUE(WaitFor(
        [&] {
            drain();
            return CountOf(out, " busType=99\n") == accepted;
        },
        120000))
        << CountOf(out, " busType=99\n") << " of " << accepted << " came out\n"
        << out.substr(0, 400);
}

}  // namespace
