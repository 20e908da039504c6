// The client interface of the bus and its queues on a real bus: the bus is made
// by orvane-busadm in a process of its own and this process attaches to it as
// every program does, with ICB_MainInit. Other holders and senders are real
// processes (client_peer).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_cfg.h"
#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "fastque.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

// Tests compare this with the whole captured output, final newline included, so one extra line or
// changed word fails them.
const char kNotInited[] = "[ICB] ICB not initialized: ICB_MainInit failed or missing.\n";

// An argument vector that icb_Argv may rearrange, with its terminating null.
struct Args {
    // The pointers lead into the strings held by words, so words must not change afterwards, and a
    // copied Args would still point at the original's characters.
    explicit Args(const std::vector<std::string>& in) : words(in) {
        for (std::string& w : words)
            ptrs.push_back(&w[0]);
        ptrs.push_back(nullptr);
        // argc leaves out the terminating null, as in main: {"prog", "-x"} gives an argc of 2 and
        // three pointers.
        argc = static_cast<int>(in.size());
    }
    // Reads the arguments through argc and ptrs, the two things icb_Argv is handed, and not
    // through words, which still holds the full original list.
    std::vector<std::string> Left() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc; ++i)
            out.push_back(ptrs[i]);
        return out;
    }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    int argc;
};

// Sends at the tail, retrying while the queue is full, since its receiver makes
// room. Returns 0, or -1 for another failure or when no room comes.
int SendRetrying(int h, int srcHandle, int msgType, const void* buf, int len) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
        if (ICB_SendBuf(h, srcHandle, msgType, buf, len) == 0) return 0;
        // Only ENOMEM, a full queue, is worth another try. The deadline is looked at after an
        // attempt has failed, so at least one send is made however late the thread gets to run.
        if (errno != ENOMEM || std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::yield();
    }
}

// ICB_WaitMsg once a message is counted, so that a message that never came
// fails the test instead of blocking it for ever. -2 when none came.
int WaitMsgGuarded(int h, ICB_IncomingMsg_t* m, void* buf, int size) {
    // The guard holds only while the caller is the queue's one receiver: another could take the
    // counted message between the two calls, and the untimed wait would then block.
    if (!WaitForMessages(h, 1, kPatienceMs)) return -2;
    return ICB_WaitMsg(h, m, buf, size);
}

// Makes a payload whose neighbouring bytes differ, so shifted or swapped bytes show in a
// comparison. Bytes(3, 11) holds 11, 18 and 25; larger values keep their low eight bits, and the
// pattern repeats only after 256 bytes.
std::string Bytes(int n, int seed) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + seed);
    return s;
}

// --- Command-line options ------------------------------------------------------

struct ArgvCase {
    const char* name;
    // Includes the program name, which icb_Argv must pass over.
    std::vector<std::string> in;
    std::vector<std::string> left;
    const char* cfg;  // configuration file in force afterwards
};

class IcbArgvTest : public ::testing::TestWithParam<ArgvCase> {};

// Runs icb_Argv twice on one list. The first pass must take the options off and set the file name;
// the second must find nothing more to take.
TEST_P(IcbArgvTest, TakesBusOptionsOff) {
    const ArgvCase& c = GetParam();
    // The file name is kept for the whole process and other cases change it, so each case starts
    // from a known one. Rows without a usable option expect to read "bus.ini" back.
    lowcfg_SetCfgFileName("bus.ini");
    Args a(c.in);
    EXPECT_EQ(icb_Argv(&a.argc, a.ptrs.data()), 0);
    EXPECT_EQ(a.Left(), c.left);
    // ptrs keeps its full size while argc shrinks, so this looks at the slot just after the last
    // kept argument: the null has to move down together with the arguments.
    EXPECT_EQ(a.ptrs[a.argc], nullptr) << "the list must stay null-terminated";
    EXPECT_STREQ(lowcfg_GetCfgFileName(), c.cfg);

    // A cleaned list is left as it is by a second pass.
    lowcfg_SetCfgFileName("untouched.ini");
    EXPECT_EQ(icb_Argv(&a.argc, a.ptrs.data()), 0);
    EXPECT_EQ(a.Left(), c.left);
    EXPECT_STREQ(lowcfg_GetCfgFileName(), "untouched.ini");
}

// In LastOfAdjacentOptionsWins the second option follows the first pair directly, so a scan that
// stepped over a word after removing a pair would overlook it. In the last row -busini takes -bcfg
// as its value, which leaves x.ini as an ordinary argument and "-bcfg" as the file name.
INSTANTIATE_TEST_SUITE_P(
    Cases, IcbArgvTest,
    ::testing::Values(
        ArgvCase{"BusiniAndValueRemoved",
                 {"prog", "-busini", "/etc/a.ini", "-x"},
                 {"prog", "-x"},
                 "/etc/a.ini"},
        ArgvCase{"OptionWithoutValueStays",
                 {"prog", "-x", "-busini"},
                 {"prog", "-x", "-busini"},
                 "bus.ini"},
        ArgvCase{"LastOfAdjacentOptionsWins",
                 {"prog", "-bcfg", "a.ini", "-busini", "b.ini"},
                 {"prog"},
                 "b.ini"},
        ArgvCase{"OptionsAmongOtherArguments",
                 {"prog", "a", "-bcfg", "c1.ini", "b", "-busini", "c2.ini", "c"},
                 {"prog", "a", "b", "c"},
                 "c2.ini"},
        ArgvCase{"PairThenValuelessOption",
                 {"prog", "-busini", "a.ini", "-bcfg"},
                 {"prog", "-bcfg"},
                 "a.ini"},
        ArgvCase{"ProgramNameNeverLookedAt", {"-busini", "x.ini"}, {"-busini", "x.ini"}, "bus.ini"},
        ArgvCase{"OnlyExactSpellings",
                 {"prog", "-BUSINI", "a.ini", "--busini", "b.ini", "-busini=c.ini", "-bcfgx", "d"},
                 {"prog", "-BUSINI", "a.ini", "--busini", "b.ini", "-busini=c.ini", "-bcfgx", "d"},
                 "bus.ini"},
        ArgvCase{"NextArgumentIsTheValueWhateverItIs",
                 {"prog", "-busini", "-bcfg", "x.ini"},
                 {"prog", "x.ini"},
                 "-bcfg"}),
    [](const ::testing::TestParamInfo<ArgvCase>& info) { return std::string(info.param.name); });

// The list holds a complete option pair, yet argc stays 3 and the file name stays as set: a null
// on either side must stop the call before it takes anything.
TEST(IcbArgvNullTest, NullArgumentsChangeNothing) {
    lowcfg_SetCfgFileName("bus.ini");
    Args a({"prog", "-busini", "a.ini"});
    EXPECT_EQ(icb_Argv(nullptr, a.ptrs.data()), 0);
    EXPECT_EQ(icb_Argv(&a.argc, nullptr), 0);
    EXPECT_EQ(a.argc, 3);
    EXPECT_STREQ(lowcfg_GetCfgFileName(), "bus.ini");
}

// --- Operations before ICB_MainInit ---------------------------------------------

ICB_QueInfo_t g_info;
// A real callback for subscriptions that are expected to fail, so that a null function pointer
// cannot be the cause of the failure.
void IgnoreMsg(ICB_IncomingMsg_t*, void*) {}

struct NotInitCase {
    const char* name;
    // A plain function pointer. The lambdas in the table convert to it only because they capture
    // nothing, which is why the record they fill is the global g_info.
    int (*call)();
    // Calls that give a handle fail with 0, which is no valid handle; the others fail with -1.
    int failure;
    bool fillsInfo;  // the call gets g_info, which must come back zeroed
};

class NotInitialisedTest : public ::testing::TestWithParam<NotInitCase> {};

// Needs a process that is not attached to a bus at this moment, since the expected failure is the
// one for a call made before ICB_MainInit.
TEST_P(NotInitialisedTest, PrintsAndFails) {
    const NotInitCase& c = GetParam();
    memset(&g_info, 0xAB, sizeof g_info);
    // No row expects this value, so a call that did not run cannot pass for one that failed.
    int rc = 12345;
    Captured cap = Capture([&] { rc = c.call(); });
    EXPECT_EQ(rc, c.failure);
    EXPECT_EQ(cap.out, kNotInited);
    if (c.fillsInfo) {
        ICB_QueInfo_t zero;
        memset(&zero, 0, sizeof zero);
        // memcmp takes in padding bytes too, so the call has to clear the record as a whole;
        // setting its members one by one could leave 0xAB in the gaps.
        EXPECT_EQ(memcmp(&g_info, &zero, sizeof zero), 0) << "a failed call leaves a zeroed record";
    }
}

// The names and handles belong to no attached bus. The output must still be the initialisation
// line alone, so that check comes before any lookup of a name or handle.
INSTANTIATE_TEST_SUITE_P(
    Calls, NotInitialisedTest,
    ::testing::Values(
        NotInitCase{"LocalQ", [] { return ICB_LocalQ("LoadBalTask"); }, 0, false},
        NotInitCase{"RemoteQ", [] { return ICB_RemoteQ("LoadBalTask"); }, 0, false},
        NotInitCase{"SendBuf", [] { return ICB_SendBuf(1, 2, 3, "abc", 3); }, -1, false},
        NotInitCase{"Subscribe", [] { return ICB_Subscribe(1, IgnoreMsg, nullptr); }, -1, false},
        NotInitCase{"QueEnumCount", [] { return ICB_QueEnumCount(); }, -1, false},
        NotInitCase{"QueEnum", [] { return ICB_QueEnum(0, &g_info); }, -1, true},
        NotInitCase{"QueInfoN", [] { return ICB_QueInfoN("LoadBalTask", &g_info); }, -1, true},
        NotInitCase{"QueInfoH", [] { return ICB_QueInfoH(1, &g_info); }, -1, true}),
    [](const ::testing::TestParamInfo<NotInitCase>& info) { return std::string(info.param.name); });

// --- A bus made by another process -------------------------------------------------

class ClientTest : public ::testing::Test {
  protected:
    // The protocol has to be set before the configuration is written, because the bus is made from
    // that file. A queue that gives no message size of its own gets maxMsgSize, as the third queue
    // of EnumerationAndInfo does with 256.
    void Create(const std::vector<QueueDef>& queues, int slots, int maxMsgSize = 256,
                int msgPerQueue = 8) {
        env_.SetProtocol(protocol_);
        env_.Write(queues, slots, maxMsgSize, msgPerQueue);
        // A failed ASSERT leaves only the function it stands in. Each step is therefore wrapped
        // here and once more in the caller; otherwise a test would go on without a bus.
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    }

    void Attach() {
        ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
        // Read from the shared header, so it counts slots and not declared queues: 8 for the
        // standard bus, which declares six. Valid handles run from 1 to this number.
        slots_ = pSegm->base->numSlots;
    }

    // The queues of most tests, in eight slots.
    void CreateStandardBus() {
        // Handles follow the order of this list, so Small is 1, Nobody 4 and Many 6, and tests
        // assert these numbers; a queue put in between would shift them. After the name come the
        // number of blocks and the largest message. The final 1 of Dead lets it accept messages
        // while nobody holds it.
        ASSERT_NO_FATAL_FAILURE(Create({{"Small", 4, 64},
                                        {"Odd", 0, 1001},
                                        {"Tiny", 0, 1},
                                        {"Nobody"},
                                        {"Dead", 2, 0, 1},
                                        {"Many", 16, 64}},
                                       8));
        ASSERT_NO_FATAL_FAILURE(Attach());
    }

    // Makes this process the holder of a queue and returns its handle, or 0 with a recorded
    // failure that shows what the library printed. The check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    int Take(const char* name) {
        int h = 0;
        Captured cap = Capture([&] { h = ICB_LocalQ(name); });
        EXPECT_NE(h, 0) << cap.out;
        return h;
    }

    // Starts client_peer with the bus configuration and waits for "ready" when
    // asked to.
    void StartPeer(ChildProcess* p, const std::vector<std::string>& args, bool waitReady) {
        // The configuration file goes between the command and its own arguments: {"take", "Small"}
        // becomes client_peer take, the file, Small. args must hold at least the command.
        std::vector<std::string> argv = {BinPath("client_peer"), args[0], env_.cfgFile()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        // The counter gives each peer of a test its own output file, so one peer's "ready" cannot
        // be taken for another's.
        std::string out = env_.dir().file("peer" + std::to_string(++peers_) + ".out");
        ASSERT_TRUE(p->Start(argv, out, out + ".err"));
        if (!waitReady) return;
        // Once "ready" is there the peer has its queue, so the test may rely on it being held. On
        // a timeout both outputs of the peer go into the failure message.
        ASSERT_TRUE(WaitForText(out, "ready\n", kPatienceMs))
            << ReadFile(out) << ReadFile(out + ".err");
    }

    BusEnv env_;
    std::string protocol_;  // of every queue; empty: the default (classic)
    // Stays 0 until Attach has run, so tests that need it must attach first.
    int slots_ = 0;
    int peers_ = 0;
};

// --- The behaviour both protocols share ------------------------------------------
//
// Every test of this suite runs on classic queues in both wait modes and on
// fast queues (whose waits do not depend on the mode).

struct ProtocolCase {
    const char* name;
    const char* protocol;
    int waitMode;
};

// GoogleTest finds this function through the argument's type and uses it to print the parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the parameter through WithParamInterface because ClientTest already derives from Test;
// TestWithParam would bring in a second Test base.
class ProtocolTest : public ClientTest, public ::testing::WithParamInterface<ProtocolCase> {
  protected:
    // Runs before the test body, so protocol_ is in place when the body calls Create. The wait
    // mode belongs to the process, and so it is set anew for every case.
    void SetUp() override {
        protocol_ = GetParam().protocol;
        ApSemSetWaitMode(GetParam().waitMode);
    }
    bool Fast() const { return protocol_ == "fast"; }
};

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolTest,
                         ::testing::Values(ProtocolCase{"ClassicPlain", "classic", ICB_WAIT_PLAIN},
                                           ProtocolCase{"ClassicAdaptive", "classic",
                                                        ICB_WAIT_ADAPTIVE},
                                           ProtocolCase{"Fast", "fast", ICB_WAIT_ADAPTIVE}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ClientTest, MainInitTakesItsOptionsAndAttaches) {
    ASSERT_NO_FATAL_FAILURE(Create({{"Alpha"}}, 2));
    Args a({"prog", "-busini", env_.cfgFile(), "-x"});
    // Neither success nor the -1 of a failure, so the value checked below must come from the call.
    int rc = -2;
    Captured cap = Capture([&] { rc = ICB_MainInit(&a.argc, a.ptrs.data()); });
    ASSERT_EQ(rc, 0) << cap.out;
    EXPECT_EQ(a.Left(), (std::vector<std::string>{"prog", "-x"}));
    // rfind with position 0 can match only at the very start, so this tests for a prefix and lets
    // further lines follow.
    EXPECT_EQ(
        cap.out.rfind("# [icb] ICB_MainInit: using config-file: (" + env_.cfgFile() + ")\n", 0), 0u)
        << cap.out;
    EXPECT_EQ(g_ICB_Inited, 1);
    EXPECT_EQ(ICB_RemoteQ("Alpha"), 1);
}

// A failed initialisation must leave g_ICB_Inited at 0, so that later calls still answer with the
// not-initialised line, and must keep nothing that would hinder the next attempt.
TEST_F(ClientTest, MainInitWithMissingConfigFailsAndMayBeRetried) {
    std::string missing = env_.dir().file("missing.ini");
    Args a({"prog", "-busini", missing});
    int rc = 0;
    Captured cap = Capture([&] { rc = ICB_MainInit(&a.argc, a.ptrs.data()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(cap.out, "# [icb] ICB_MainInit: using config-file: (" + missing +
                           ")\n[ICB] ICB_SysInit: error opening shared mem by config-file: " +
                           missing + "\n");
    EXPECT_EQ(g_ICB_Inited, 0);
    int h = -1;
    cap = Capture([&] { h = ICB_RemoteQ("Alpha"); });
    EXPECT_EQ(h, 0);
    EXPECT_EQ(cap.out, kNotInited);

    // A failed attach leaves the process free to attach later.
    ASSERT_NO_FATAL_FAILURE(Create({{"Alpha"}}, 2));
    ASSERT_NO_FATAL_FAILURE(Attach());
    EXPECT_EQ(ICB_RemoteQ("Alpha"), 1);
}

// The configuration and the bus file are both there; only the semaphore sets are gone. Attaching
// must then fail as a whole and not leave the process half initialised.
TEST_F(ClientTest, MainInitWithoutSemaphoreSetsFails) {
    ASSERT_NO_FATAL_FAILURE(Create({{"Alpha"}}, 2));
    RemoveSemSets(env_.key());
    Args a({"prog", "-busini", env_.cfgFile()});
    int rc = 0;
    Captured cap = Capture([&] { rc = ICB_MainInit(&a.argc, a.ptrs.data()); });
    EXPECT_EQ(rc, -1);
    std::string last =
        "[ICB] ICB_SysInit: error opening shared mem by config-file: " + env_.cfgFile() + "\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap round,
    // and substr would throw instead of the test failing with the text. Only the ending is
    // compared, so lines printed before it are allowed.
    ASSERT_GE(cap.out.size(), last.size()) << cap.out;
    EXPECT_EQ(cap.out.substr(cap.out.size() - last.size()), last) << cap.out;
    EXPECT_EQ(g_ICB_Inited, 0);
}

using MainInitDeathTest = ClientTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before those start
// threads that a forked child would not have. The alias gives the ClientTest fixture such a name.
TEST_F(MainInitDeathTest, MissingBusFileEndsTheProcess) {
    env_.Write({{"Alpha"}}, 2);  // the bus itself is never created
    std::string cfg = env_.cfgFile();
    auto attach = [&] {
        dup2(2, 1);  // so that the death test sees standard output too
        Args a({"prog", "-busini", cfg});
        ICB_MainInit(&a.argc, a.ptrs.data());
        // _exit does not write out stdio buffers, so they are flushed by hand. This point is
        // reached only if ICB_MainInit returns; the status 0 then fails the test, which wants 1.
        fflush(stdout);
        _exit(0);
    };
    EXPECT_EXIT(attach(), ::testing::ExitedWithCode(1),
                "open=-1; file=\\(.*/bus\\.shm\\)\n.*mmap\\.open error");
}

// Sends at the limit, one byte over it and with a negative length, then checks that only the first
// message is in the queue and arrives whole.
TEST_P(ProtocolTest, MessageSizeLimits) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    struct Row {
        const char* queue;
        int maxMsgSize;  // configured 64, 1001 and 1
    };
    // The limit in force is the configured size rounded up to a multiple of four: 1001 becomes
    // 1004 and 1 becomes 4, while 64 stays as it is.
    for (const Row& r : {Row{"Small", 64}, Row{"Odd", 1004}, Row{"Tiny", 4}}) {
        SCOPED_TRACE(r.queue);
        ICB_QueInfo_t info;
        ASSERT_EQ(ICB_QueInfoN(r.queue, &info), 0);
        EXPECT_EQ(info.maxMsgSize, r.maxMsgSize);
        int h = Take(r.queue);
        // One byte longer than the limit, so that the oversized send still points at that many
        // real bytes.
        std::string full = Bytes(r.maxMsgSize + 1, 3);
        EXPECT_EQ(ICB_SendBuf(h, 0, 1, full.data(), r.maxMsgSize), 0);
        errno = 0;
        EXPECT_EQ(ICB_SendBuf(h, 0, 2, full.data(), r.maxMsgSize + 1), -1);
        EXPECT_EQ(errno, E2BIG);
        errno = 0;
        // A negative length is refused with the same error as one that is too large, so callers
        // see E2BIG for both ends of the range.
        EXPECT_EQ(ICB_SendBuf(h, 0, 3, full.data(), -1), -1);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(Waiting(h), 1) << "a refused send leaves no trace";

        // Larger than the message, so the length checked below can only be that of the message and
        // not the size of the buffer.
        std::vector<char> buf(r.maxMsgSize + 8, '\0');
        ICB_IncomingMsg_t m;
        ASSERT_EQ(WaitMsgGuarded(h, &m, buf.data(), static_cast<int>(buf.size())), 0);
        EXPECT_EQ(m.length, r.maxMsgSize);
        EXPECT_EQ(m.msgType, 1);
        EXPECT_EQ(std::string(buf.data(), r.maxMsgSize), full.substr(0, r.maxMsgSize));
    }
}

TEST_P(ProtocolTest, EmptyMessageCopiesNothing) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Small");
    char payload[4] = {'x', 'y', 'z', 'w'};
    // The payload pointer is valid and the bytes are there; the length alone says that nothing is
    // to be sent.
    ASSERT_EQ(ICB_SendBuf(h, 5, 77, payload, 0), 0);
    char buf[16];
    memset(buf, 0xEE, sizeof buf);
    ICB_IncomingMsg_t m;
    ASSERT_EQ(WaitMsgGuarded(h, &m, buf, sizeof buf), 0);
    EXPECT_EQ(m.length, 0);
    EXPECT_EQ(m.msgType, 77);
    EXPECT_EQ(m.srcHandle, 5);
    // data points at the caller's buffer even when nothing was copied into it, so a receiver need
    // not expect null for an empty message.
    EXPECT_EQ(m.data, static_cast<void*>(buf));
    for (char c : buf)
        EXPECT_EQ(static_cast<unsigned char>(c), 0xEE);
}

// A receiver learns of a cut message by comparing length with its buffer size: here 25 against 10,
// so 15 bytes never reach it. The message counts as taken all the same, since one of the two is
// left after the first receive.
TEST_P(ProtocolTest, ShortReceiveBufferGetsThePrefixAndTheFullLength) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Small");
    std::string msg = Bytes(25, 11);
    ASSERT_EQ(ICB_SendBuf(h, 3, 9, msg.data(), 25), 0);
    // The same message again, for the second half of the test, which receives through LowWaitEvent
    // instead of ICB_WaitMsg.
    ASSERT_EQ(ICB_SendBuf(h, 3, 9, msg.data(), 25), 0);

    char buf[32];
    memset(buf, 0x11, sizeof buf);
    ICB_IncomingMsg_t m;
    ASSERT_EQ(WaitMsgGuarded(h, &m, buf, 10), 0);
    EXPECT_EQ(m.length, 25);
    EXPECT_EQ(std::string(buf, 10), msg.substr(0, 10));
    for (size_t i = 10; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 0x11) << "byte " << i;

    memset(buf, 0x11, sizeof buf);
    // LowWaitEvent is called directly below, without the timeout guard, so the message must be
    // known to be there or the test could block.
    ASSERT_EQ(Waiting(h), 1);
    int length = -1;
    MsgEnvelope_t env;
    // On success this returns the full message length, where ICB_WaitMsg returns 0; both also
    // report the length through the record or the out parameter.
    EXPECT_EQ(LowWaitEvent(h, buf, 10, &length, &env), 25);
    EXPECT_EQ(length, 25);
    EXPECT_EQ(env.srcHandle, 3);
    EXPECT_EQ(env.msgType, 9);
    EXPECT_EQ(std::string(buf, 10), msg.substr(0, 10));
    EXPECT_EQ(buf[10], 0x11);
}

TEST_P(ProtocolTest, HandlesOutsideTheSlotsFailOnBothPaths) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    Take("Small");  // a held queue, so that nothing else explains a failure
    // Handles count from 1, so these are the value below the range, the one just above it (9 with
    // eight slots) and a negative one.
    for (int h : {0, slots_ + 1, -1}) {
        SCOPED_TRACE(h);
        errno = 4242;
        EXPECT_EQ(LowSendEvent(h, "abc", 3, 0, nullptr), -1);
        EXPECT_EQ(errno, 4242) << "errno is left alone for a bad handle";
        // The fourth argument picks the end of the queue, 0 for the tail and 1 for the front. Each
        // way has to check the handle.
        EXPECT_EQ(LowSendEvent(h, "abc", 3, 1, nullptr), -1);
        char buf[8];
        int length = -7;
        EXPECT_EQ(LowWaitEvent(h, buf, sizeof buf, &length, nullptr), -1);
        ICB_IncomingMsg_t m;
        memset(&m, 0xAB, sizeof m);
        EXPECT_EQ(ICB_WaitMsg(h, &m, buf, sizeof buf), -1);
        ICB_IncomingMsg_t zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0) << "a failed wait zeroes the record";

        int rc = 0;
        Captured cap = Capture([&] { rc = ICB_SendBuf(h, 1, 1, "abc", 3); });
        EXPECT_EQ(rc, -1);
        // ICB_SendBuf prints a line only for handle 0, what a failed lookup returns; for other bad
        // handles the return value is the only sign. ICB_Subscribe prints its line for all three.
        EXPECT_EQ(cap.out, h == 0 ? "[ICB] NULL handle in ICB_SendBuf\n" : "");
        cap = Capture([&] { rc = ICB_Subscribe(h, IgnoreMsg, nullptr); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cap.out, "ICB_Subscribe error on handle [" + std::to_string(h) + "]\n");
    }
}

TEST_P(ProtocolTest, SendToQueueNobodyHoldsIsRefused) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = ICB_RemoteQ("Nobody");
    // Nobody is the fourth queue of the standard bus. The lookup succeeds though no process holds
    // the queue, so a valid handle does not promise a receiver.
    ASSERT_EQ(h, 4);
    errno = 0;
    EXPECT_EQ(ICB_SendBuf(h, 0, 1, "abc", 3), -1);
    EXPECT_EQ(errno, ICB_ENORECEIVER);
    EXPECT_EQ(Waiting(h), 0);
    // Looking a queue up does not take it.
    EXPECT_EQ(Take("Nobody"), h);
    EXPECT_EQ(ICB_SendBuf(h, 0, 1, "abc", 3), 0);
}

// Shows both limits of a queue that accepts messages without a holder: sends succeed until its
// blocks are used up, and the third then fails for want of room (ENOMEM), not for want of a
// receiver.
TEST_P(ProtocolTest, SendDeadQueueKeepsMessagesForItsFirstHolder) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = ICB_RemoteQ("Dead");
    ASSERT_NE(h, 0);
    EXPECT_EQ(ICB_SendBuf(h, 1, 10, "first", 5), 0);
    EXPECT_EQ(ICB_SendBuf(h, 2, 11, "second", 6), 0);
    errno = 0;
    EXPECT_EQ(ICB_SendBuf(h, 3, 12, "third", 5), -1) << "two blocks only";
    EXPECT_EQ(errno, ENOMEM);

    // Taking the queue must not empty it; the two messages sent earlier are read next, in the
    // order sent and with their envelopes intact.
    ASSERT_EQ(Take("Dead"), h);
    char buf[64];
    ICB_IncomingMsg_t m;
    ASSERT_EQ(WaitMsgGuarded(h, &m, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, m.length), "first");
    EXPECT_EQ(m.srcHandle, 1);
    EXPECT_EQ(m.msgType, 10);
    ASSERT_EQ(WaitMsgGuarded(h, &m, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, m.length), "second");
    EXPECT_EQ(m.msgType, 11);
    EXPECT_EQ(Waiting(h), 0);
}

TEST_F(ClientTest, UnknownQueueNames) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    // A cut name, another case, a trailing space and a longer name: only an exact match of the
    // whole name finds a queue.
    for (const char* name : {"Smal", "small", "Small ", "SmallX"}) {
        SCOPED_TRACE(name);
        int h = -1;
        Captured cap = Capture([&] { h = ICB_RemoteQ(name); });
        EXPECT_EQ(h, 0);
        EXPECT_EQ(cap.out, std::string("[ICB] no such queue name: ") + name + "\n");
        cap = Capture([&] { h = ICB_LocalQ(name); });
        EXPECT_EQ(h, 0);
        EXPECT_EQ(cap.out, std::string("[ICB] no such queue name: ") + name + "\n");
    }
}

TEST_P(ProtocolTest, QueueHeldByAnotherProcess) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    ChildProcess peer;
    ASSERT_NO_FATAL_FAILURE(StartPeer(&peer, {"take", "Small"}, true));

    int h = -1;
    Captured cap = Capture([&] { h = ICB_LocalQ("Small"); });
    EXPECT_EQ(h, 0);
    // EAGAIN shows that the lock is tried without waiting, so a queue held elsewhere makes
    // ICB_LocalQ fail and not block. The second line must name the peer's own process number.
    EXPECT_EQ(cap.out,
              "ApSemLock: Error trying to acquire 'live' lock, errno = " + std::to_string(EAGAIN) +
                  "\n[ICB] queue(Small) already taken by process (pid=" +
                  std::to_string(peer.pid()) + ")\n");

    // The peer holds the queue but never receives: what is sent waits there.
    int remote = ICB_RemoteQ("Small");
    ASSERT_EQ(remote, 1);
    EXPECT_EQ(ICB_SendBuf(remote, 6, 21, "kept-1", 6), 0);
    EXPECT_EQ(ICB_SendBuf(remote, 6, 22, "kept-2", 6), 0);

    // SIGKILL gives the peer no chance to run any code, so the queue coming free afterwards cannot
    // depend on the holder giving it back.
    peer.Kill(SIGKILL);
    // Waits until the peer is really gone before the queue is looked at. A process ended by a
    // signal is reported as 128 plus its number, as a shell does.
    ASSERT_EQ(peer.Wait(kPatienceMs), 128 + SIGKILL);
    EXPECT_EQ(QueIsAllocated(icb_Handle2Pque(remote)), 0);
    errno = 0;
    EXPECT_EQ(ICB_SendBuf(remote, 6, 23, "refused", 7), -1);
    EXPECT_EQ(errno, ICB_ENORECEIVER);

    // The messages belong to the queue, not to its holder.
    ASSERT_EQ(Take("Small"), remote);
    EXPECT_EQ(icb_Handle2Pque(remote)->ownerPid, getpid());
    EXPECT_EQ(Waiting(remote), 2);
    char buf[64];
    ICB_IncomingMsg_t m;
    ASSERT_EQ(WaitMsgGuarded(remote, &m, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, m.length), "kept-1");
    ASSERT_EQ(WaitMsgGuarded(remote, &m, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, m.length), "kept-2");
    EXPECT_EQ(m.msgType, 22);
}

TEST_P(ProtocolTest, HeaderVersionTellsWhetherAnyQueueIsFast) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    // Programs of the classic layout alone refuse every version but 10116.
    EXPECT_EQ(pSegm->base->version, Fast() ? 10118 : 10116);
    for (int h = 1; h <= 6; ++h)
        EXPECT_EQ(icb_QueIsFast(h), Fast() ? 1 : 0) << h;
}

TEST_F(ClientTest, FastAndClassicQueuesSideBySide) {
    ASSERT_NO_FATAL_FAILURE(
        Create({{"Quick", 4, 64, -1, "fast"}, {"Plain", 4, 64, -1, "classic"}, {"Rest"}}, 4));
    ASSERT_NO_FATAL_FAILURE(Attach());
    EXPECT_EQ(pSegm->base->version, 10118);
    int quick = Take("Quick"), plain = Take("Plain"), rest = Take("Rest");
    EXPECT_EQ(icb_QueIsFast(quick), 1);
    EXPECT_EQ(icb_QueIsFast(plain), 0);
    EXPECT_EQ(icb_QueIsFast(rest), 0) << "classic is the default";
    // A reply from one kind to the other travels as any reply does.
    ASSERT_EQ(ICB_SendBuf(quick, plain, 7, "ping", 4), 0);
    char buf[16];
    ICB_IncomingMsg_t m;
    ASSERT_EQ(WaitMsgGuarded(quick, &m, buf, sizeof buf), 0);
    ASSERT_EQ(ICB_SendBuf(m.srcHandle, quick, 8, "pong", 4), 0);
    ASSERT_EQ(WaitMsgGuarded(plain, &m, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, m.length), "pong");
    EXPECT_EQ(m.srcHandle, quick);
    // Run while this process is attached and holds all three queues, so the check has to accept a
    // bus in use with both kinds on it.
    RunResult v = Busadm(env_.cfgFile(), {"verify"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    RunResult st = Busadm(env_.cfgFile(), {"status"});
    EXPECT_TRUE(Contains(st.out, "blocks=4 protocol=fast\n")) << st.out;
    EXPECT_TRUE(Contains(st.out, "blocks=4 protocol=classic\n")) << st.out;
}

TEST_F(ClientTest, UnknownProtocolIsRefusedAndNothingMade) {
    env_.Write({{"Quick", 4, 64, -1, "turbo"}, {"Plain"}}, 2);
    RunResult r = Busadm(env_.cfgFile(), {"create"});
    EXPECT_EQ(r.status, 1);
    // The two streams are joined, so the test does not fix which of them carries the error.
    EXPECT_TRUE(Contains(r.out + r.err,
                         "[CBI] ERROR: [queue:Quick]'protocol'=turbo is out of "
                         "range: fast or classic; cfg.file=(" +
                             env_.cfgFile() + ");\n"))
        << r.out << r.err;
    EXPECT_NE(access(env_.busFile().c_str(), F_OK), 0) << "no bus file made";
}

// The hold does not nest: a second ICB_LocalQ in the same process fails like one from outside, and
// the line then names this very process.
TEST_P(ProtocolTest, TakingTheOwnQueueTwiceFails) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    ASSERT_EQ(Take("Many"), 6);
    int h = -1;
    Captured cap = Capture([&] { h = ICB_LocalQ("Many"); });
    EXPECT_EQ(h, 0);
    EXPECT_EQ(cap.out,
              "ApSemLock: Error trying to acquire 'live' lock, errno = " + std::to_string(EAGAIN) +
                  "\n[ICB] queue(Many) already taken by process (pid=" + std::to_string(getpid()) +
                  ")\n");
    // The first take still stands.
    EXPECT_EQ(QueIsAllocated(icb_Handle2Pque(6)), 1);
    EXPECT_EQ(ICB_SendBuf(6, 0, 0, "x", 1), 0);
}

// Five slots, three queues; the third name is longer than a record keeps.
TEST_F(ClientTest, EnumerationAndInfo) {
    ASSERT_NO_FATAL_FAILURE(
        Create({{"Alpha", 0, 100}, {"Beta", 0, 30}, {"GammaQueueWithLongName"}}, 5));
    ASSERT_NO_FATAL_FAILURE(Attach());
    ICB_QueInfo_t zero;
    memset(&zero, 0, sizeof zero);
    // Checks a record member by member: reserved must be -1 and the spare words 0, for declared
    // queues and unused slots alike.
    auto expectInfo = [](const ICB_QueInfo_t& i, const char* name, int handle, int maxMsgSize) {
        EXPECT_STREQ(i.name, name);
        EXPECT_EQ(i.handle, handle);
        EXPECT_EQ(i.maxMsgSize, maxMsgSize);
        EXPECT_EQ(i.reserved, -1);
        for (int s : i.spare)
            EXPECT_EQ(s, 0);
    };

    // Counts the declared queues, not the five slots, while ICB_QueEnum accepts every slot index.
    // A loop up to this count therefore never sees the unused slots 3 and 4.
    EXPECT_EQ(ICB_QueEnumCount(), 3);
    ICB_QueInfo_t info;
    // A record keeps 15 characters of a name, so the 22 of GammaQueueWithLongName are cut after
    // the L.
    const char* names[] = {"Alpha", "Beta", "GammaQueueWithL"};
    // Beta's configured 30 is rounded up to 32; the third queue gives no size and gets the default
    // of the bus.
    const int sizes[] = {100, 32, 256};
    for (int i = 0; i < 3; ++i) {
        memset(&info, 0xAB, sizeof info);
        ASSERT_EQ(ICB_QueEnum(i, &info), 0);
        // Enumeration counts from 0 and handles from 1, so index i describes handle i + 1.
        expectInfo(info, names[i], i + 1, sizes[i]);
    }
    // Slots without a declared queue are described too.
    for (int i = 3; i < 5; ++i) {
        memset(&info, 0xAB, sizeof info);
        ASSERT_EQ(ICB_QueEnum(i, &info), 0);
        expectInfo(info, "", i + 1, 0);
    }
    for (int i : {5, -1}) {
        SCOPED_TRACE(i);
        memset(&info, 0xAB, sizeof info);
        int rc = 0;
        Captured cap = Capture([&] { rc = ICB_QueEnum(i, &info); });
        EXPECT_EQ(rc, -1);
        // The information calls report a bad index, name or handle through the return value alone
        // and print nothing, unlike ICB_RemoteQ, which prints a line for an unknown name.
        EXPECT_EQ(cap.out, "");
        EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
    }

    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(ICB_QueInfoN("Beta", &info), 0);
    expectInfo(info, "Beta", 2, 32);
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(ICB_QueInfoH(3, &info), 0);
    expectInfo(info, "GammaQueueWithL", 3, 256);
    ICB_QueInfo_t copy = info;
    EXPECT_EQ(memcmp(&copy, &info, sizeof info), 0);

    for (const char* name : {"Bet", "GammaQueueWithLongName"}) {
        SCOPED_TRACE(name);
        memset(&info, 0xAB, sizeof info);
        int rc = 0;
        Captured cap = Capture([&] { rc = ICB_QueInfoN(name, &info); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cap.out, "");
        EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
    }
    // With five slots the first handle beyond the range is 6, where the first bad enumeration
    // index above was 5.
    for (int h : {0, 6, -1}) {
        SCOPED_TRACE(h);
        memset(&info, 0xAB, sizeof info);
        int rc = 0;
        Captured cap = Capture([&] { rc = ICB_QueInfoH(h, &info); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cap.out, "");
        EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
    }

    // Only the kept 15 characters name the queue.
    EXPECT_EQ(ICB_RemoteQ("GammaQueueWithL"), 3);
    int h = -1;
    Captured cap = Capture([&] { h = ICB_RemoteQ("GammaQueueWithLongName"); });
    EXPECT_EQ(h, 0);
    EXPECT_EQ(cap.out, "[ICB] no such queue name: GammaQueueWithLongName\n");
}

// --- Waiting ------------------------------------------------------------------------

TEST_P(ProtocolTest, FullQueueRefusesAtOnceAndRecovers) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Small");  // four blocks
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ICB_SendBuf(h, 0, i, &i, sizeof i), 0) << i;
    // Messages are numbered from 0, so the fifth one carries a 4. The loop that empties the queue
    // expects 1 to 4 and would notice if the refused send had left something behind.
    int five = 4;
    errno = 0;
    EXPECT_EQ(ICB_SendBuf(h, 0, five, &five, sizeof five), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(Waiting(h), 4);

    int got = -1;
    ICB_IncomingMsg_t m;
    ASSERT_EQ(WaitMsgGuarded(h, &m, &got, sizeof got), 0);
    EXPECT_EQ(got, 0);
    // A single receive gives back a single block: this send fits and the next is refused again.
    EXPECT_EQ(ICB_SendBuf(h, 0, five, &five, sizeof five), 0);
    errno = 0;
    EXPECT_EQ(ICB_SendBuf(h, 0, 5, &five, sizeof five), -1);
    EXPECT_EQ(errno, ENOMEM);

    for (int want = 1; want <= 4; ++want) {
        ASSERT_EQ(WaitMsgGuarded(h, &m, &got, sizeof got), 0);
        EXPECT_EQ(got, want);
        EXPECT_EQ(m.msgType, want);
    }
    // No block was lost on the way: the queue takes four again.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ICB_SendBuf(h, 0, i, &i, sizeof i), 0) << i;
    EXPECT_EQ(ICB_SendBuf(h, 0, 0, &five, sizeof five), -1);
}

// Senders race a receiver on a queue of four blocks that never holds more
// than three messages: no send may be refused as full. A sender that looked
// at the queue's ends while others moved them must not take what it saw for
// a full queue.
TEST_P(ProtocolTest, AQueueThatIsNeverFullRefusesNothing) {
    // Six senders pass 60000 messages through four blocks. The counter room lets at most three be
    // on their way at once, so one block is always to spare and any refusal is a wrong one.
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Small");  // four blocks
    const int kSenders = 6, kPerSender = 10000;
    std::mutex mu;
    std::condition_variable cv;
    int room = 3;  // messages that may still be sent before one is taken
    std::thread receiver([&] {
        for (int i = 0; i < kSenders * kPerSender; ++i) {
            int got = 0;
            ICB_IncomingMsg_t m;
            if (icb_WaitMsgTimed(h, &m, &got, sizeof got, kPatienceMs) != 0) return;
            std::lock_guard<std::mutex> lock(mu);
            // Room is given back only after the message has been taken out; doing it earlier would
            // let a fourth message into the queue.
            ++room;
            cv.notify_one();
        }
    });
    std::vector<int> refused(kSenders, 0);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                {
                    // The lock covers only the counter and is released before the send. Holding it
                    // longer would put the senders in line and take away the race the test is
                    // about.
                    std::unique_lock<std::mutex> lock(mu);
                    cv.wait(lock, [&] { return room > 0; });
                    --room;
                }
                if (ICB_SendBuf(h, 0, s, &i, sizeof i) != 0) {
                    // Each sender writes its own element, so no lock is needed; the totals are
                    // read after the joins.
                    ++refused[s];
                    std::lock_guard<std::mutex> lock(mu);
                    ++room;
                    cv.notify_one();
                    --i;  // sent again, so that the receiver's count holds
                }
            }
        });
    }
    for (std::thread& t : senders)
        t.join();
    receiver.join();
    EXPECT_EQ(refused, std::vector<int>(kSenders, 0));
    EXPECT_EQ(Waiting(h), 0);
}

TEST_P(ProtocolTest, FifoOrderAndFrontInsertion) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Small");
    // Each envelope differs from the others in type and in its last value, so a message delivered
    // with another one's envelope would show.
    MsgEnvelope_t env[3] = {{7, 1, 0, 101}, {7, 2, 0, 102}, {7, 3, 0, 103}};
    ASSERT_EQ(LowSendEvent(h, "m1", 2, 0, &env[0]), 0);
    ASSERT_EQ(LowSendEvent(h, "m2", 2, 0, &env[1]), 0);
    ASSERT_EQ(LowSendEvent(h, "m3", 2, 0, &env[2]), 0);
    // Sent last but put in at the front, so the order of arrival is m4, m1, m2, m3. The null
    // envelope is read back as zeros.
    ASSERT_EQ(LowSendEvent(h, "m4", 2, 1, nullptr), 0);

    struct Want {
        const char* text;
        int srcHandle, msgType, extra;
    };
    for (const Want& w : {Want{"m4", 0, 0, 0}, Want{"m1", 7, 1, 101}, Want{"m2", 7, 2, 102},
                          Want{"m3", 7, 3, 103}}) {
        char buf[8] = {};
        ICB_IncomingMsg_t m;
        ASSERT_EQ(WaitMsgGuarded(h, &m, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf, m.length), w.text);
        EXPECT_EQ(m.srcHandle, w.srcHandle) << w.text;
        EXPECT_EQ(m.msgType, w.msgType) << w.text;
        EXPECT_EQ(m.envExtra, w.extra) << w.text;
    }
    EXPECT_EQ(Waiting(h), 0);
}

// What one callback saw.
struct Seen {
    // A copy of the bytes, so that the record does not depend on msg->data once the callback has
    // returned.
    std::string payload;
    // replyRc is what the send inside the callback returned; it is kept here and judged later in
    // the test's own thread.
    int length, msgType, srcHandle, envExtra, replyRc;
    void* userData;
};

struct Recorder {
    // Guards seen, which the receive thread fills while the test waits. ownHandle is set before
    // the subscription starts, so the callback reads it without the lock.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
    int ownHandle = 0;  // replies come from here

    // Waits until at least n messages are recorded and returns false when time runs out. The
    // predicate is tested first, so messages that came before the call count too.
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                           [&] { return seen.size() >= n; });
    }
};

// Records the message and answers it at its reply address, from the receive
// thread itself.
void ReplyingCallback(ICB_IncomingMsg_t* msg, void* userData) {
    Recorder* r = static_cast<Recorder*>(userData);
    // The reply goes out before the lock is taken, so a test thread waiting on the recorder is not
    // held up by a send. Adding 1000 to the type tells replies from requests.
    int rc = ICB_SendBuf(msg->srcHandle, r->ownHandle, msg->msgType + 1000, msg->data, msg->length);
    std::lock_guard<std::mutex> lock(r->mu);
    r->seen.push_back(Seen{std::string(static_cast<char*>(msg->data), msg->length), msg->length,
                           msg->msgType, msg->srcHandle, msg->envExtra, rc, userData});
    r->cv.notify_all();
}

// Twelve messages go through a queue of four blocks, hence the retrying send. The twelve replies
// all fit in the sixteen blocks of Many, so the callback can send without retrying; a kCount above
// 16 would break that.
TEST_P(ProtocolTest, SubscriptionDeliversInOrderAndMayReply) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int own = Take("Small");   // four blocks: the sender outruns the receiver
    int reply = Take("Many");  // sixteen blocks
    Recorder rec;
    rec.ownHandle = own;
    ASSERT_EQ(ICB_Subscribe(own, ReplyingCallback, &rec), 0);

    const int kCount = 12;
    for (int i = 0; i < kCount; ++i) {
        // Text and length both change with i: message 11 is "message-11" and eleven plus signs, 21
        // bytes, well below the limit of 64.
        std::string text = "message-" + std::to_string(i) + std::string(i, '+');
        ASSERT_EQ(SendRetrying(own, reply, 300 + i, text.data(), static_cast<int>(text.size())), 0)
            << "message " << i << ", errno " << errno;
    }
    ASSERT_TRUE(rec.WaitCount(kCount));
    {
        std::lock_guard<std::mutex> lock(rec.mu);
        ASSERT_EQ(rec.seen.size(), static_cast<size_t>(kCount));
        for (int i = 0; i < kCount; ++i) {
            const Seen& s = rec.seen[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(s.payload, "message-" + std::to_string(i) + std::string(i, '+'));
            EXPECT_EQ(s.length, static_cast<int>(s.payload.size()));
            EXPECT_EQ(s.msgType, 300 + i);
            EXPECT_EQ(s.srcHandle, reply);
            EXPECT_EQ(s.envExtra, 0);
            EXPECT_EQ(s.userData, static_cast<void*>(&rec));
            EXPECT_EQ(s.replyRc, 0);
        }
    }
    // Nothing receives from this queue until now, so all the replies must be counted here together
    // before they are read.
    ASSERT_TRUE(WaitFor([&] { return Waiting(reply) == kCount; }, kPatienceMs));
    for (int i = 0; i < kCount; ++i) {
        char buf[64];
        ICB_IncomingMsg_t m;
        ASSERT_EQ(WaitMsgGuarded(reply, &m, buf, sizeof buf), 0);
        // Requests were typed 300 + i and the callback adds 1000, so reply 5 must be of type 1305.
        EXPECT_EQ(m.msgType, 1300 + i);
        EXPECT_EQ(m.srcHandle, own);
        EXPECT_EQ(std::string(buf, m.length), "message-" + std::to_string(i) + std::string(i, '+'));
    }
}

// Sender threads of this process and a sender process share one queue; each
// sender's messages arrive once each and in the order sent.
struct SeqRecorder {
    std::mutex mu;
    std::condition_variable cv;
    // One list for each sender: 0 to 2 are the threads of this process and 3 is the peer process.
    std::vector<std::vector<int>> bySender = std::vector<std::vector<int>>(4);
    int total = 0;
};

// Sorts a message by its sender. Type 1 with the words {1, 42} goes to list 1 as 42; type 99 with
// the single word 42 goes to list 3 as 42.
void SeqCallback(ICB_IncomingMsg_t* msg, void* userData) {
    SeqRecorder* r = static_cast<SeqRecorder*>(userData);
    int words[2] = {-1, -1};
    // Copies no more than the message holds and no more than words can take; a word that was not
    // sent stays -1 and would show up as a wrong number.
    memcpy(words, msg->data, msg->length < 8 ? static_cast<size_t>(msg->length) : 8);
    // The peer process sends type 99 with a bare sequence number.
    int sender = msg->msgType == 99 ? 3 : msg->msgType;
    int seq = msg->msgType == 99 ? words[0] : words[1];
    std::lock_guard<std::mutex> lock(r->mu);
    // A message of an unknown sender is left out of the lists but still counted, so it shows in
    // the final total.
    if (sender >= 0 && sender < 4) r->bySender[sender].push_back(seq);
    ++r->total;
    r->cv.notify_all();
}

TEST_P(ProtocolTest, ConcurrentSendersOfThreadsAndProcesses) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Many");
    SeqRecorder rec;
    ASSERT_EQ(ICB_Subscribe(h, SeqCallback, &rec), 0);

    const int kPerSender = 300;
    ChildProcess peer;
    ASSERT_NO_FATAL_FAILURE(
        StartPeer(&peer, {"send", "Many", std::to_string(kPerSender), "99"}, false));
    std::vector<std::thread> senders;
    std::vector<int> failures(3, 0);
    for (int s = 0; s < 3; ++s) {
        senders.emplace_back([&, s] {
            for (int seq = 0; seq < kPerSender; ++seq) {
                int words[2] = {s, seq};
                if (SendRetrying(h, 0, s, words, sizeof words) != 0) {
                    ++failures[s];
                    return;
                }
            }
        });
    }
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(failures, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(peer.Wait(kPatienceMs), 0);

    std::unique_lock<std::mutex> lock(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] {
        // Three threads and the peer send 300 each, 1200 in all. Waiting for at least that many
        // lets an extra message through here, for the exact comparison at the end to catch.
        return rec.total >= 4 * kPerSender;
    })) << rec.total;
    std::vector<int> all(kPerSender);
    for (int i = 0; i < kPerSender; ++i)
        all[i] = i;
    // Comparing each list with 0 to 299 shows a lost, repeated or reordered message in one step.
    // The lock is still held, so the callback cannot change the lists meanwhile.
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(rec.bySender[s], all) << "sender " << s;
    EXPECT_EQ(rec.total, 4 * kPerSender);
}

// Waiter threads share one queue with timed waits: each message is taken by
// exactly one of them, and once the sender stops every waiter times out.
TEST_P(ProtocolTest, SeveralWaitersTakeEachMessageOnceThenTimeOut) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Many");
    const int kWaiters = 3, kMessages = 3000;
    std::vector<std::vector<int>> got(kWaiters);
    std::vector<int> lastErrno(kWaiters, 0);
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&, w] {
            for (;;) {
                int seq = -1;
                ICB_IncomingMsg_t m;
                // The wait must be longer than any pause of the sender, since a waiter stops at
                // its first timeout. After the last message it is what ends all three.
                if (icb_WaitMsgTimed(h, &m, &seq, sizeof seq, 300) != 0) {
                    // errno belongs to the thread, so it has to be saved here; the test thread
                    // could not read it after the join.
                    lastErrno[w] = errno;
                    return;
                }
                got[w].push_back(seq);
            }
        });
    }
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(SendRetrying(h, 0, 1, &i, sizeof i), 0) << i;
    for (std::thread& t : waiters)
        t.join();
    std::vector<int> all;
    for (int w = 0; w < kWaiters; ++w) {
        EXPECT_EQ(lastErrno[w], EAGAIN) << "waiter " << w;
        // Each waiter sees one sender's messages in the order sent.
        EXPECT_TRUE(std::is_sorted(got[w].begin(), got[w].end())) << "waiter " << w;
        all.insert(all.end(), got[w].begin(), got[w].end());
    }
    std::sort(all.begin(), all.end());
    // The number alone would hide one lost message made up for by one taken twice; the loop over
    // the sorted values rules that out.
    ASSERT_EQ(all.size(), static_cast<size_t>(kMessages)) << "lost or twice";
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(all[i], i);
    int waiting = -1, freeBlocks = -1;
    ASSERT_EQ(icb_QueLengths(h, &waiting, &freeBlocks, 1000), 0);
    EXPECT_EQ(waiting, 0);
    // All sixteen blocks of Many are free again, so neither the waits that took a message nor
    // those that timed out kept one.
    EXPECT_EQ(freeBlocks, 16);
}

TEST_P(ProtocolTest, DeletedBusEndsTheReceiveThread) {
    ASSERT_NO_FATAL_FAILURE(CreateStandardBus());
    int h = Take("Small");
    // The semaphore set of a queue is found under the bus key plus its handle. With a count and
    // flags of 0, semget only looks up an existing set and never makes one.
    int semId = semget(static_cast<key_t>(env_.key() + h), 0, 0);
    ASSERT_GE(semId, 0);
    std::string outPath = env_.dir().file("stdout");
    const std::string ended =
        "[ICB] Wait error; Receive thread finished; queue=(Small), handle=" + std::to_string(h) +
        "\n";
    Recorder rec;
    std::string out;
    {
        // The line comes from the receive thread at a time the test does not choose, so output
        // goes to a file that can be polled, and not through Capture around a single call.
        StdoutToFile redirect(outPath);
        ASSERT_EQ(ICB_Subscribe(h, ReplyingCallback, &rec), 0);
        // Delete only while the thread sleeps in its wait, so that the wait
        // itself fails (and not a later one on a set already gone).
        ASSERT_TRUE(WaitFor(
            [&] {
                // Each protocol shows a sleeper in its own way: a fast queue in its own state, a
                // classic one as a waiter that the kernel counts on semaphore 1 of the set.
                icbFastLook_t look;
                return Fast() ? icbFastInspect(h, &look) == 0 && look.sleepers != 0
                              : semctl(semId, 1, GETNCNT) > 0;
            },
            kPatienceMs));
        // This process holds the queue: only a forced deletion goes ahead.
        RunResult del = Busadm(env_.cfgFile(), {"delete", "--force"});
        ASSERT_EQ(del.status, 0) << del.out << del.err;
        // Waits for the thread's last line while the redirection is still in force; leaving the
        // block earlier could send that line elsewhere.
        ASSERT_TRUE(WaitForText(outPath, ended, kPatienceMs)) << ReadFile(outPath);
    }
    out = ReadFile(outPath);
    // A fast queue's wait ends on the deletion's mark, not on a semaphore.
    EXPECT_EQ(out, (Fast() ? std::string()
                           : "ApSemLock: Cannot acquire message lock, errno = " +
                                 std::to_string(EIDRM) + "\n") +
                       ended);
    std::lock_guard<std::mutex> lock(rec.mu);
    // The end of the bus is not passed on as a message: the callback is never called.
    EXPECT_TRUE(rec.seen.empty());
}

// --- Giving a queue back, detaching, the bus's own lines ----------------------------

class GiveBackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.SetProtocol(protocol_);
        // Three queues in four slots: A, B and C have handles 1 to 3, slot 4 is unused and 5 is
        // the first handle out of range.
        env_.Write({{"A"}, {"B"}, {"C"}}, 4, 64, 4);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
    }
    // Unlike Take, this does not fail the test when the queue cannot be had. It returns 0 and
    // drops the printed text, so tests can also use it where a refusal is expected.
    int Local(const char* name) {
        int h = 0;
        Capture([&] { h = ICB_LocalQ(name); });
        return h;
    }
    // Starts client_peer CMD on queue; true once it says "ready" (it holds
    // the queue), false when it ends first (it could not take it).
    bool PeerTakes(ChildProcess* p, const char* cmd, const char* queue, const std::string& tag) {
        const std::string out = env_.dir().file(tag);
        if (!p->Start({BinPath("client_peer"), cmd, env_.cfgFile(), queue}, out, out + ".err"))
            return false;
        bool ready = false;
        WaitFor(
            [&] {
                ready = Contains(ReadFile(out), "ready\n");
                // Stops polling as soon as the peer has ended, so a peer that cannot take the
                // queue does not cost the whole waiting time.
                return ready || p->Wait(0) != -1;
            },
            kPatienceMs);
        // Returns ready and not the result of WaitFor, which is also true when the peer has merely
        // ended.
        return ready;
    }
    std::string PeerOut(const std::string& tag) { return ReadFile(env_.dir().file(tag)); }
    BusEnv env_;
    std::string protocol_;
};

// The same on both protocols.
class GiveBackProtocols : public GiveBackTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        // Must come before the base SetUp, which already writes the configuration and makes the
        // bus.
        protocol_ = GetParam();
        GiveBackTest::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Protocols, GiveBackProtocols, ::testing::Values("classic", "fast"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A queue given back may be taken by another process at once; what waited in
// it goes to that process, and meanwhile sends fail as to any queue nobody
// holds.
TEST_P(GiveBackProtocols, FreedQueueGoesToTheNextTakerWithItsMessages) {
    const int a = Local("A");
    ASSERT_NE(a, 0);
    ChildProcess early;
    EXPECT_FALSE(PeerTakes(&early, "take", "A", "early")) << "A was not held";
    // sizeof takes in the terminating null, so five bytes are sent and the peer reports length=5.
    const char word[] = "kept";
    ASSERT_EQ(ICB_SendBuf(a, 0, 7, word, sizeof word), 0);
    ASSERT_EQ(icb_FreeQ(a), 0);
    // This semaphore is 1 while the queue is free and 0 while a process holds it.
    EXPECT_EQ(ApSemGetVal(SEM_LIVE, pSegm, a), 1) << "free at once";
    errno = 0;
    EXPECT_EQ(ICB_SendBuf(a, 0, 7, word, sizeof word), -1);
    EXPECT_EQ(errno, ICB_ENORECEIVER);
    ChildProcess next;
    ASSERT_TRUE(PeerTakes(&next, "subscribe", "A", "next")) << PeerOut("next");
    EXPECT_TRUE(WaitForText(env_.dir().file("next"), "got type=7 length=5\n", kPatienceMs))
        << PeerOut("next");
    EXPECT_EQ(icb_Handle2Pque(a)->ownerPid, next.pid());
    // Not this process's any more.
    errno = 0;
    // The handle is still valid but the queue now has another holder, so the error is EPERM and
    // the peer keeps its queue.
    EXPECT_EQ(icb_FreeQ(a), -1);
    EXPECT_EQ(errno, EPERM);
}

struct FreeQCase {
    const char* name;
    int handle;    // 0: none; -1: a queue this process subscribed to
    bool take;     // the queue is taken by this process first
    int expected;  // errno
};

void PrintTo(const FreeQCase& c, std::ostream* os) {
    *os << c.name;
}

class FreeQRefused : public GiveBackTest, public ::testing::WithParamInterface<FreeQCase> {};

void Ignore(ICB_IncomingMsg_t*, void*) {}

TEST_P(FreeQRefused, ChangesNothing) {
    const FreeQCase& c = GetParam();
    int h = c.handle;
    // The queue actually taken replaces the handle of the row, so the -1 of the Subscribed row
    // never reaches the library.
    if (c.take) h = Local("B");
    if (c.handle == -1) {
        ASSERT_EQ(ICB_Subscribe(h, Ignore, nullptr), 0);
    }
    // The semaphore is read only for handles within the four slots; a handle out of range has no
    // value to compare.
    const int liveBefore = h >= 1 && h <= 4 ? ApSemGetVal(SEM_LIVE, pSegm, h) : 0;
    errno = 0;
    EXPECT_EQ(icb_FreeQ(h), -1);
    EXPECT_EQ(errno, c.expected);
    if (h >= 1 && h <= 4) {
        EXPECT_EQ(ApSemGetVal(SEM_LIVE, pSegm, h), liveBefore);
    }
}

// The error tells the cases apart: EINVAL for a handle out of range, EPERM for a valid queue this
// process does not hold, EBUSY for one whose receive thread is running.
INSTANTIATE_TEST_SUITE_P(Cases, FreeQRefused,
                         ::testing::Values(FreeQCase{"HandleZero", 0, false, EINVAL},
                                           FreeQCase{"BeyondTheSlots", 5, false, EINVAL},
                                           FreeQCase{"NotTaken", 3, false, EPERM},
                                           FreeQCase{"Subscribed", -1, true, EBUSY}),
                         [](const ::testing::TestParamInfo<FreeQCase>& info) {
                             return std::string(info.param.name);
                         });

// Detaching gives back every queue this process holds and leaves the process
// as before ICB_MainInit, which may attach it again.
TEST_P(GiveBackProtocols, DetachGivesEveryQueueBackAndAllowsAnotherAttach) {
    const int a = Local("A"), b = Local("B");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    ASSERT_EQ(icb_Detach(), 0);
    EXPECT_EQ(pSegm->mapped, 0);
    Captured cap = Capture([&] { EXPECT_EQ(ICB_SendBuf(a, 0, 1, "x", 1), -1); });
    EXPECT_EQ(cap.out, kNotInited);
    errno = 0;
    Capture([&] { EXPECT_EQ(icb_Detach(), -1); });
    // A second detach finds no bus to leave and fails with EINVAL, where one refused for a running
    // receive thread gives EBUSY.
    EXPECT_EQ(errno, EINVAL);
    ChildProcess pa, pb;
    // Both peers take their queues while this process is still running, so the queues were given
    // back by the detach and not by the end of the process.
    EXPECT_TRUE(PeerTakes(&pa, "take", "A", "pa")) << PeerOut("pa");
    EXPECT_TRUE(PeerTakes(&pb, "take", "B", "pb")) << PeerOut("pb");
    ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
    EXPECT_EQ(Local("A"), 0) << "held by the peer now";
    const int c = Local("C");
    ASSERT_NE(c, 0);
    // The queue sends to itself, which uses sending and receiving on the new attachment without
    // any other process.
    ASSERT_EQ(ICB_SendBuf(c, c, 3, "y", 1), 0);
    ICB_IncomingMsg_t m;
    char buf[64];
    ASSERT_EQ(WaitMsgGuarded(c, &m, buf, sizeof buf), 0);
    EXPECT_EQ(m.msgType, 3);
}

// A receive thread waits on the bus: while one runs, the process stays.
TEST_F(GiveBackTest, DetachRefusedWhileAReceiveThreadRuns) {
    const int a = Local("A");
    ASSERT_EQ(ICB_Subscribe(a, Ignore, nullptr), 0);
    errno = 0;
    EXPECT_EQ(icb_Detach(), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(pSegm->mapped, 1);
    // A refused detach must not give back part of what is held: the bus stays mapped and the queue
    // keeps its holder.
    EXPECT_EQ(ApSemGetVal(SEM_LIVE, pSegm, a), 0) << "still held";
}

// The level of the bus's own lines: the config-file line of every attach is
// a debug line, the not-initialised one an error.
TEST(BusLogLevel, DropsTheLinesBelowIt) {
    BusEnv env;
    env.Write({{"A"}}, 2, 64, 4);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    Args args({"prog", "-busini", env.cfgFile()});
    Captured cap = Capture([&] {
        // The call returns the level in force before, so this also checks that the process starts
        // out at debug. The level lasts for the whole process, which is why the test sets it back
        // at the end.
        EXPECT_EQ(icb_SetLogLevel(ICB_LOG_INFO), ICB_LOG_DEBUG);
        EXPECT_EQ(ICB_MainInit(&args.argc, args.ptrs.data()), 0);
    });
    EXPECT_EQ(cap.out, "");
    ASSERT_EQ(icb_Detach(), 0);
    cap = Capture([&] {
        // At -1 even error lines are dropped, while the call still fails with 0. At the error
        // level the same call prints its line, so the text is expected exactly once.
        icb_SetLogLevel(-1);
        EXPECT_EQ(ICB_RemoteQ("A"), 0);
        icb_SetLogLevel(ICB_LOG_ERR);
        EXPECT_EQ(ICB_RemoteQ("A"), 0);
        icb_SetLogLevel(ICB_LOG_DEBUG);
    });
    EXPECT_EQ(cap.out, kNotInited) << "silenced once, then at err";
    // The first attach already took the option pair off args, so only "prog" is passed here. The
    // file name set then is still in force, and the line has to show it.
    cap = Capture([&] { EXPECT_EQ(ICB_MainInit(&args.argc, args.ptrs.data()), 0); });
    EXPECT_EQ(cap.out, "# [icb] ICB_MainInit: using config-file: (" + env.cfgFile() + ")\n");
}

}  // namespace
