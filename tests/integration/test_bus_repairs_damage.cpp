// Damaged bus files, numbers the bus cannot hold, and a message count that
// cannot be raised: each must end in a clean failure, never in a crash, a hang,
// a flood of output or a lost lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"
#include "three_queue_bus.h"

using namespace orvane_test;

namespace {

// --- A message count that cannot be raised -------------------------------------------

class CountAtItsLimit : public ::testing::TestWithParam<int> {};

// With the count at the largest value a semaphore holds, the operation that
// gives the lock back and counts a message fails. The send must fail with the
// lock free and the block back on the free list.
TEST_P(CountAtItsLimit, SendFailsAndGivesTheLockBack) {
    ApSemSetWaitMode(GetParam());
    BusEnv env;
    env.Write({{"dead", 4, 16, 1}}, 1);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    ASSERT_NO_FATAL_FAILURE(AttachBus(env.cfgFile()));
    const int h = 1;
    ASSERT_EQ(ApSemSetVal(ICB_MAX_BLOCKS, SEM_MSG, pSegm, h), 0);
    char byte = 1;
    errno = 0;
    std::string out = Capture([&] { EXPECT_EQ(ICB_SendBuf(h, 0, 1, &byte, 1), -1); }).out;
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(ApSemGetVal(SEM_QUEUE, pSegm, h), 1) << "the lock was kept: " << out;
    int waiting = -1, free = -1;
    ASSERT_EQ(icb_QueLengths(h, &waiting, &free, 1000), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(free, 4);
    EXPECT_EQ(GetQue(pSegm->base, h)->numMsgs, 0);
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, h), ICB_MAX_BLOCKS);
    RunResult r = Busadm(env.cfgFile(), {"status"});
    EXPECT_EQ(r.status, 0) << r.out;

    ASSERT_EQ(ApSemSetVal(0, SEM_MSG, pSegm, h), 0);
    EXPECT_EQ(ICB_SendBuf(h, 0, 1, &byte, 1), 0);
    EXPECT_EQ(ApSemGetVal(SEM_MSG, pSegm, h), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, CountAtItsLimit,
                         ::testing::Values(ICB_WAIT_PLAIN, ICB_WAIT_ADAPTIVE),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == ICB_WAIT_PLAIN ? "Plain" : "Adaptive");
                         });

// A queue of more blocks than a semaphore can count is not made, and nothing
// of its bus is.
TEST(QueueBlockLimit, CreationRefusesMoreBlocksThanACountHolds) {
    BusEnv env;
    g_BUS_SEM_KEY = env.key();
    int rc = 0;
    std::string out =
        Capture([&] {
            rc = CreateSimpleShm(env.busFile().c_str(), 1, ICB_MAX_BLOCKS + 1, 4, nullptr, 0);
        }).out;
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("of 32768 blocks refused"), std::string::npos) << out;
    EXPECT_NE(access(env.busFile().c_str(), F_OK), 0);
    EXPECT_EQ(CountSemSets(env.key()), 0);
}

// Blocks of a queue with a zero message size do not count towards the file
// size: the layout must be refused before a block is written.
TEST(QueueBlockLimit, SimpleBusChecksItsSizeBeforeWritingBlocks) {
    BusEnv env;
    g_BUS_SEM_KEY = env.key();
    int rc = 0;
    std::string out =
        Capture([&] { rc = CreateSimpleShm(env.busFile().c_str(), 2, 30000, 0, nullptr, 0); }).out;
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("[ICB] shmem size too low (b)\n"), std::string::npos) << out;
}

// --- Numbers the bus cannot hold ---------------------------------------------------

struct NumberCase {
    const char* name;
    const char* key;    // "section:key" to set, or "queue:q:key"
    const char* value;  // as written in the file
    const char* says;   // part of the message
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class BadNumber : public ::testing::TestWithParam<NumberCase> {};

// Refused with the key's name, before anything is made.
TEST_P(BadNumber, CreationRefusesItNamingTheKey) {
    const NumberCase& c = GetParam();
    BusEnv env;
    std::map<std::string, std::string> v = {
        {"bus:shmem:num_queues", "5"},         {"bus:shmem:sem_key", std::to_string(env.key())},
        {"queue:default:max_msg_size", "512"}, {"queue:default:msg_per_queue", "10"},
        {"queue:default:send_dead", "0"},      {"queue:q:msg_per_queue", "10"}};
    v[c.key] = c.value;
    std::ostringstream s;
    s << "[bus:shmem]\nshmem_file=" << env.busFile() << "\n";
    for (const char* k : {"num_queues", "sem_key"})
        s << k << "=" << v["bus:shmem:" + std::string(k)] << "\n";
    s << "[queue:default]\n";
    for (const char* k : {"max_msg_size", "msg_per_queue", "send_dead"})
        s << k << "=" << v["queue:default:" + std::string(k)] << "\n";
    s << "[queue:q]\n";
    for (const char* k : {"max_msg_size", "msg_per_queue", "send_dead"}) {
        auto it = v.find("queue:q:" + std::string(k));
        if (it != v.end()) s << k << "=" << it->second << "\n";
    }
    env.WriteRaw(s.str());
    // The keys this creation would use: from the case's sem_key on, as 32-bit
    // patterns, those that name a set (not 0, IPC_PRIVATE) and held none
    // before. A sem_key beyond 32 bits names no key at all.
    const long long base = strtoll(v["bus:shmem:sem_key"].c_str(), nullptr, 0);
    std::vector<int> keys;
    if (base >= INT32_MIN && base <= static_cast<long long>(UINT32_MAX)) {
        for (uint32_t i = 0; i < 8; ++i) {
            const int k = static_cast<int>(static_cast<uint32_t>(base) + i);
            if (k != 0 && CountSemSets(k, 1) == 0) keys.push_back(k);
        }
    }
    if (base == env.key()) {
        ASSERT_EQ(keys.size(), 8u) << "the test's own keys hold sets";
    }
    RunResult r = Busadm(env.cfgFile(), {"create"});
    int made = 0;
    for (int k : keys)
        made += CountSemSets(k, 1);
    // Whatever creation made at a wrong key is removed, also when the test fails.
    for (int k : keys)
        RemoveSemSets(k, 1);
    EXPECT_EQ(made, 0) << "creation made semaphore sets";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is out of range"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Creating file"), std::string::npos) << r.err;
    EXPECT_NE(access(env.busFile().c_str(), F_OK), 0);
    EXPECT_LT(r.out.size() + r.err.size(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadNumber,
    ::testing::Values(NumberCase{"SlotsBeyondThirtyTwoBits", "bus:shmem:num_queues", "4294967297",
                                 "[bus:shmem]'num_queues'=4294967297"},
                      NumberCase{"SlotsBeyondTheSemaphoreSets", "bus:shmem:num_queues", "99999999",
                                 "[bus:shmem]'num_queues'=99999999"},
                      NumberCase{"DefaultBlocksBeyondACount", "queue:default:msg_per_queue",
                                 "32768", "[queue:default]'msg_per_queue'=32768"},
                      NumberCase{"QueueBlocksBeyondACount", "queue:q:msg_per_queue", "40000",
                                 "[queue:q]'msg_per_queue'=40000"},
                      NumberCase{"DefaultSizeBeyondThirtyTwoBits", "queue:default:max_msg_size",
                                 "4294967296", "[queue:default]'max_msg_size'=4294967296"},
                      NumberCase{"QueueSizeWhoseBlockOverflows", "queue:q:max_msg_size",
                                 "2147483647", "[queue:q]'max_msg_size'=2147483647"},
                      NumberCase{"SendDeadBeyondThirtyTwoBits", "queue:default:send_dead",
                                 "4294967296", "[queue:default]'send_dead'=4294967296"},
                      NumberCase{"KeyBeyondThirtyTwoBits", "bus:shmem:sem_key", "0x100000000",
                                 "[bus:shmem]'sem_key'=0x100000000"},
                      NumberCase{"KeysThroughZero", "bus:shmem:sem_key", "-3",
                                 "[bus:shmem]'sem_key'=-3"},
                      NumberCase{"KeyZero", "bus:shmem:sem_key", "0", "[bus:shmem]'sem_key'=0"},
                      NumberCase{"KeysBeyondTheLargest", "bus:shmem:sem_key", "0x7FFFFFFE",
                                 "[bus:shmem]'sem_key'=0x7FFFFFFE"}),
    [](const ::testing::TestParamInfo<NumberCase>& i) { return std::string(i.param.name); });

// --- Damaged bus files -------------------------------------------------------------

// The test process damages the bus through its own mapping.
class DamagedBus : public ThreeQueueBus {};

struct Damage {
    const char* name;
    std::function<void(DamagedBus*)> apply;
    const char* says;  // in the output of one of the commands
};

void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.name;
}

class DamagedBusCase : public DamagedBus, public ::testing::WithParamInterface<Damage> {};

// Every command ends by itself (no signal, no hang), prints a bounded amount,
// and one of them names the damage.
TEST_P(DamagedBusCase, EveryCommandFailsCleanly) {
    const Damage& c = GetParam();
    c.apply(this);
    std::string all;
    for (std::vector<std::string> cmd : {std::vector<std::string>{"status"},
                                         {"verify"},
                                         {"send", "dead", "--hex", "07"},
                                         {"recv", "dead", "--count", "3", "--timeout", "3"}}) {
        RunResult r = Busadm(env_.cfgFile(), cmd);
        SCOPED_TRACE(cmd[0]);
        EXPECT_TRUE(r.status == 0 || r.status == 1)
            << "status " << r.status << "\n"
            << r.out.substr(0, 2000) << r.err.substr(0, 2000);
        EXPECT_LT(r.out.size() + r.err.size(), 64u * 1024);
        all += r.out + r.err;
    }
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
}

const char kList[] = "[ICB] queue (dead) handle 1: damaged message list";
const char kFree[] = "[ICB] queue (dead) handle 1: damaged free list";
const char kRecord[] = "[ICB] queue (dead) handle 1: damaged queue record";

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedBusCase,
    ::testing::Values(
        Damage{"MessageLinkedToItself",
               [](DamagedBus* b) { b->Msg(0)->link.next = b->Msg(0)->link.self; }, kList},
        Damage{"MessageListIntoAnotherQueue",
               [](DamagedBus* b) { b->q_->msgList.next = b->other_->firstBlock; }, kList},
        Damage{"MessageListBeyondTheFile",
               [](DamagedBus* b) { b->q_->msgList.next = PTR(0x7FFFFFF0); }, kList},
        Damage{"MessageListOffTheBlockStride",
               [](DamagedBus* b) { b->q_->msgList.next = PTR(b->q_->firstBlock.raw() + 4); },
               kList},
        Damage{"MessageListLoop",
               [](DamagedBus* b) { b->Msg(2)->link.next = b->Msg(0)->link.self; }, kList},
        Damage{"LoopAndHugeBlockCount",
               [](DamagedBus* b) {
                   b->Msg(2)->link.next = b->Msg(0)->link.self;
                   b->q_->numBlocks = 0x7FFFFFFF;
               },
               kRecord},
        Damage{"FreeListBeyondTheFile",
               [](DamagedBus* b) { b->q_->freeList.next = PTR(0x7FFFFFF0); }, kFree},
        Damage{"FreeListTailNegative", [](DamagedBus* b) { b->q_->freeList.prev = PTR(-100); },
               kFree},
        Damage{"ZeroBlockStride", [](DamagedBus* b) { b->q_->blockStride = 0; }, kRecord},
        Damage{"FirstBlockBeyondTheFile",
               [](DamagedBus* b) { b->q_->firstBlock = PTR(0x7FFFFF00); }, kRecord},
        Damage{"HugeMessageSize", [](DamagedBus* b) { b->q_->maxMsgSize = 0x7FFFFFF0; }, kRecord},
        Damage{"WrongSlotNumber", [](DamagedBus* b) { b->q_->index = 7; }, kRecord},
        Damage{"HugeMessageLength", [](DamagedBus* b) { b->Msg(0)->length = 0x7FFFFFFF; },
               "[ICB] queue (dead) handle 1: damaged message dropped (length 2147483647 outside 0 .. 64)"},
        Damage{"FileCutShort",
               [](DamagedBus* b) { ASSERT_EQ(truncate(b->env_.busFile().c_str(), 4096), 0); },
               "shorter than its header says"},
        Damage{"FileOfTenBytes",
               [](DamagedBus* b) { ASSERT_EQ(truncate(b->env_.busFile().c_str(), 10), 0); },
               "# bus file header not usable"},
        Damage{"FileOfAnotherLayout",
               [](DamagedBus* b) {
                   size_t n = pSegm->mapping.length;
                   memset(b->Base(), 'A', n);
               },
               "[ICB} Bus version mismatch. Re-create bus.\n"},
        Damage{"MoreQueuesThanSlots",
               [](DamagedBus* b) { b->Base()[60] = 0x41, b->Base()[61] = 0x41; }, "Re-create bus"}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// Every 32-bit word of the queue record and of the first waiting block, each
// set to values that are plausible in one place and wrong in another: a
// client that uses the queue must end by itself every time.
TEST_F(DamagedBus, NoWordOfAQueueRecordOrBlockCrashesAClient) {
    const size_t size = pSegm->mapping.length;
    std::vector<char> pristine(Base(), Base() + size);
    std::vector<int> sems = {ApSemGetVal(SEM_QUEUE, pSegm, 1), ApSemGetVal(SEM_MSG, pSegm, 1)};
    ShEvt* first = Msg(0);
    std::vector<int32_t*> words;
    for (size_t i = 0; i < sizeof(ShQue) / 4; ++i)
        words.push_back(reinterpret_cast<int32_t*>(q_) + i);
    for (size_t i = 0; i < sizeof(ShEvt) / 4; ++i)
        words.push_back(reinterpret_cast<int32_t*>(first) + i);
    const int32_t values[] = {0,
                              -1,
                              0x7FFFFFFF,
                              0x41414141,
                              other_->firstBlock.raw(),
                              q_->firstBlock.raw() + 4,
                              q_->firstBlock.raw() + q_->blockStride,
                              static_cast<int32_t>(size)};
    int probes = 0, failures = 0;
    for (int32_t* w : words) {
        for (int32_t v : values) {
            memcpy(Base(), pristine.data(), size);
            ApSemSetVal(sems[0], SEM_QUEUE, pSegm, 1);
            ApSemSetVal(sems[1], SEM_MSG, pSegm, 1);
            *w = v;
            RunResult r =
                RunProgram({BinPath("client_peer"), "probe", env_.cfgFile(), "dead"}, 20000);
            ++probes;
            if (r.status != 0 && ++failures <= 5) {
                ADD_FAILURE() << "word at offset " << (reinterpret_cast<char*>(w) - Base()) << " = "
                              << v << ": status " << r.status << "\n"
                              << r.out.substr(0, 1500) << r.err.substr(0, 1500);
            }
        }
    }
    EXPECT_EQ(failures, 0) << "of " << probes << " probes";
}

}  // namespace

namespace {

// --- Damaged message blocks ------------------------------------------------------------

class DamagedLength : public DamagedBus, public ::testing::WithParamInterface<int32_t> {};

// The first two waiting messages of "dead" get a length outside their block.
// Each receiver drops them with a line naming the queue and the length, gives
// their blocks back and receives the third.
TEST_P(DamagedLength, ReceiversDropTheMessageAndGoOn) {
    const int32_t len = GetParam();
    Msg(0)->length = len;
    Msg(1)->length = len;
    const std::string line = "[ICB] queue (dead) handle 1: damaged message dropped (length " +
                             std::to_string(len) + " outside 0 .. 64)";
    RunResult r = Busadm(env_.cfgFile(), {"recv", "dead", "--count", "1", "--timeout", "20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(CountOf(r.out, "length=1\n"), 1) << r.out;
    EXPECT_NE(r.out.find("  0000  02\n"), std::string::npos) << r.out;
    EXPECT_EQ(CountOf(r.err, line), 2) << r.err;
    int waiting = -1, freeBlocks = -1;
    ASSERT_EQ(icb_QueLengths(1, &waiting, &freeBlocks, 1000), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(freeBlocks, 8);

    // The same through a receive thread (orvane-peer, as in the servers).
    ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "dead", "--hex", "03"}).status, 0);
    Msg(0)->length = len;
    ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "dead", "--hex", "04"}).status, 0);
    RunResult p = RunProgram({BinPath("orvane-peer"), "--queue", "dead", "listen", "--count", "1",
                              "--for", "20", "-busini", env_.cfgFile()});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(CountOf(p.out, "recv "), 1) << p.out;
    EXPECT_NE(p.out.find("listened: 1 messages"), std::string::npos) << p.out;
    EXPECT_EQ(CountOf(p.err, line), 1) << p.err;
    EXPECT_EQ(CountOf(p.err, "Receive thread finished"), 0) << p.err;
}

INSTANTIATE_TEST_SUITE_P(Lengths, DamagedLength,
                         ::testing::Values(-1, INT32_MIN, 65, 68, INT32_MAX),
                         [](const ::testing::TestParamInfo<int32_t>& i) {
                             return "Length" + std::to_string(i.index);
                         });

}  // namespace
