/*
 * Checks which pool the allocator serves a length from, what it leaves in the caller's variables
 * when it refuses, and how pool requests fill the slot table. TestAllocator adds the release of
 * the pools and a count of their free chunks. Tests that take blocks keep them in a Blocks object
 * declared after the allocator; locals are destroyed in reverse order, so the blocks go back while
 * their pool still exists. Refusals are detected with sentinel values that the allocator must
 * either leave alone or overwrite, depending on the call.
 */
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>
#include <ace/Malloc_T.h>
#include <ace/Thread_Mutex.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "allocator.h"

namespace {

using ShortPool = ACE_Cached_Allocator<Allocator::shortMsgType, ACE_Thread_Mutex>;
using MidPool = ACE_Cached_Allocator<Allocator::midMsgType, ACE_Thread_Mutex>;
using LongPool = ACE_Cached_Allocator<Allocator::longMsgType, ACE_Thread_Mutex>;

// The Allocator never releases its pools, as it lives for the whole process; a
// test gives them back itself so that leak checking sees none.
class TestAllocator : public Allocator {
  public:
    // pairs may be a temporary, as in RequestsBuildTheSlots, so its array is good only while the
    // constructor runs.
    explicit TestAllocator(const std::vector<pair>& pairs)
        : Allocator(static_cast<int>(pairs.size()), pairs.data()) {}
    ~TestAllocator() override {
        // Slots without a pool hold null, for which delete does nothing. Every block must be back
        // by now, as its data lies in pool memory.
        for (poolSlot_t& s : poolTable)
            delete s.pool;
    }

    // Free chunks of pool type, or -1 when the pool does not exist.
    long freeChunks(int type) const {
        // type is used as an index without a check, so pass one of the pool kinds.
        ACE_Allocator* p = poolTable[type].pool;
        if (p == nullptr) return -1;
        // pool_depth belongs to the cached allocator template and not to ACE_Allocator, so the
        // pointer must be cast to the exact type of that kind's pool.
        switch (type) {
            case SHORT_MSG:
                return static_cast<long>(static_cast<ShortPool*>(p)->pool_depth());
            case MID_MSG:
                return static_cast<long>(static_cast<MidPool*>(p)->pool_depth());
            default:
                return static_cast<long>(static_cast<LongPool*>(p)->pool_depth());
        }
    }
};

// Blocks taken by a test, released before the pools go.
struct Blocks {
    // Being a destructor, this also runs when a failed ASSERT leaves the test early. A test that
    // releases blocks itself must take them out of taken first, or they would be released twice.
    ~Blocks() {
        for (ACE_Message_Block* b : taken)
            b->release();
    }
    std::vector<ACE_Message_Block*> taken;
};

// Stands for a block pointer the allocator must not touch.
ACE_Message_Block* const kUntouched = reinterpret_cast<ACE_Message_Block*>(0x1);

// Leaves out MID_MSG on purpose, so that lengths too long for a short block must pass over an
// absent pool. AllChunksCanBeTakenAgainAfterRelease relies on the count of 1000.
const std::vector<Allocator::pair> kLoadBalancerPools = {{Allocator::SHORT_MSG, 1000},
                                                         {Allocator::LONG_MSG, 1000}};
const std::vector<Allocator::pair> kAllPools = {
    {Allocator::SHORT_MSG, 4}, {Allocator::MID_MSG, 4}, {Allocator::LONG_MSG, 4}};

// One request by length and its outcome. result is the return value and size the block size
// reported; with pool 0 the test checks instead that both outputs are untouched.
struct LengthCase {
    const char* name;
    std::vector<Allocator::pair> pools;
    int length;
    int result;
    int pool;  // kind the block must come from; 0 for none
    int size;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class AllocByLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(AllocByLengthTest, SmallestPoolWithLongerBlocks) {
    const LengthCase& c = GetParam();
    TestAllocator alloc(c.pools);
    Blocks blocks;
    // Indexed by pool kind, 1 to 3; entry 0 is not used.
    long before[4];
    for (int t = 1; t <= 3; ++t)
        before[t] = alloc.freeChunks(t);

    // Neither value is a plausible output, so an untouched variable can be told from one set to
    // null or 0.
    ACE_Message_Block* block = kUntouched;
    int size = -7;
    EXPECT_EQ(alloc.allocmemByLength(c.length, block, size), c.result);
    if (c.pool == 0) {
        // A refusal by length leaves both outputs as they were, whereas allocmemByIndex sets them
        // to null and 0.
        EXPECT_EQ(block, kUntouched);
        EXPECT_EQ(size, -7);
        return;
    }
    ASSERT_NE(block, nullptr);
    ASSERT_NE(block, kUntouched);
    blocks.taken.push_back(block);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(block->size(), static_cast<size_t>(c.size));
    EXPECT_EQ(block->msg_type(), ACE_Message_Block::MB_DATA);
    // The data block must carry its pool as allocator, since that is where releasing the block
    // returns the chunk.
    EXPECT_EQ(block->data_block()->allocator_strategy(), alloc.poolTable[c.pool].pool);
    // Only the chosen pool may lose a chunk, and exactly one. For an absent pool both sides are
    // -1, so the comparison holds there too.
    for (int t = 1; t <= 3; ++t)
        EXPECT_EQ(alloc.freeChunks(t), before[t] - (t == c.pool ? 1 : 0)) << t;
    // The whole block is usable; a short data space would show under the sanitizer.
    std::memset(block->wr_ptr(), 0x5A, static_cast<size_t>(size));
}

// A pool serves lengths strictly below its block size. Length 15 fits the 16-byte short block but
// 16 does not and moves on, to 128 bytes if a mid pool exists and otherwise to 2048. Length 2047
// is the longest served and 2048 is refused. A pool requested with 0 blocks counts as absent.
const LengthCase kLengthCases[] = {
    {"lb_0", kLoadBalancerPools, 0, 0, Allocator::SHORT_MSG, 16},
    {"lb_15", kLoadBalancerPools, 15, 0, Allocator::SHORT_MSG, 16},
    {"lb_16_skips_absent_mid", kLoadBalancerPools, 16, 0, Allocator::LONG_MSG, 2048},
    {"lb_1036_message_with_descriptor", kLoadBalancerPools, 1036, 0, Allocator::LONG_MSG, 2048},
    {"lb_2047", kLoadBalancerPools, 2047, 0, Allocator::LONG_MSG, 2048},
    {"lb_2048_too_long", kLoadBalancerPools, 2048, -1, 0, 0},
    {"lb_int_max", kLoadBalancerPools, INT_MAX, -1, 0, 0},
    {"all_16_mid", kAllPools, 16, 0, Allocator::MID_MSG, 128},
    {"all_127", kAllPools, 127, 0, Allocator::MID_MSG, 128},
    {"all_128_long", kAllPools, 128, 0, Allocator::LONG_MSG, 2048},
    {"zero_count_pool_skipped",
     {{Allocator::SHORT_MSG, 0}, {Allocator::MID_MSG, 1}},
     1,
     0,
     Allocator::MID_MSG,
     128},
    {"no_pools", {}, 1, -1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, AllocByLengthTest, ::testing::ValuesIn(kLengthCases),
                         [](const ::testing::TestParamInfo<LengthCase>& info) {
                             // GoogleTest takes only letters, digits and underscores here, and
                             // each name must be unique.
                             return std::string(info.param.name);
                         });

TEST(AllocatorTest, IndexNamingNoPoolGivesNullAndZero) {
    TestAllocator alloc(kLoadBalancerPools);
    // MID_MSG is a pool kind but was not requested here.
    for (int type : {0, 4, -1, INT_MIN, static_cast<int>(Allocator::MID_MSG)}) {
        SCOPED_TRACE(type);
        ACE_Message_Block* block = kUntouched;
        int size = -7;
        EXPECT_EQ(alloc.allocmemByIndex(static_cast<Allocator::msgType>(type), block, size), -1);
        // Here a refusal overwrites the sentinels, so the caller finds null and 0 rather than its
        // old values.
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(size, 0);
    }
    // The refused calls must not have used up a chunk.
    EXPECT_EQ(alloc.freeChunks(Allocator::SHORT_MSG), 1000);
    EXPECT_EQ(alloc.freeChunks(Allocator::LONG_MSG), 1000);
}

TEST(AllocatorTest, RequestsBuildTheSlots) {
    // Type 7 names no pool and is skipped; a kind given twice keeps the later request.
    TestAllocator alloc({{static_cast<Allocator::msgType>(7), 5},
                         {Allocator::LONG_MSG, 9},
                         {Allocator::SHORT_MSG, 3},
                         {Allocator::LONG_MSG, 2}});
    // Slot 0 belongs to no pool kind and stays empty whatever is requested.
    EXPECT_EQ(alloc.poolTable[0].pool, nullptr);
    EXPECT_EQ(alloc.poolTable[0].numBlocks, 0);
    EXPECT_EQ(alloc.poolTable[0].blockSize, 0);
    EXPECT_EQ(alloc.poolTable[Allocator::MID_MSG].pool, nullptr);
    EXPECT_EQ(alloc.poolTable[Allocator::MID_MSG].numBlocks, 0);
    EXPECT_EQ(alloc.poolTable[Allocator::MID_MSG].blockSize, 0);
    EXPECT_EQ(alloc.poolTable[Allocator::SHORT_MSG].numBlocks, 3);
    EXPECT_EQ(alloc.poolTable[Allocator::SHORT_MSG].blockSize, 16);
    EXPECT_EQ(alloc.freeChunks(Allocator::SHORT_MSG), 3);
    EXPECT_EQ(alloc.poolTable[Allocator::LONG_MSG].numBlocks, 2);
    EXPECT_EQ(alloc.poolTable[Allocator::LONG_MSG].blockSize, 2048);
    // Counting the chunks shows that the pool itself was built for the later request of 2, not
    // just that the slot records it.
    EXPECT_EQ(alloc.freeChunks(Allocator::LONG_MSG), 2);
}

TEST(AllocatorTest, OnlyUnknownTypeRequestedGivesNoPool) {
    TestAllocator alloc({{static_cast<Allocator::msgType>(7), 5}});
    for (const Allocator::poolSlot_t& s : alloc.poolTable) {
        EXPECT_EQ(s.pool, nullptr);
        EXPECT_EQ(s.numBlocks, 0);
        EXPECT_EQ(s.blockSize, 0);
    }
    ACE_Message_Block* block = kUntouched;
    int size = -7;
    EXPECT_EQ(alloc.allocmemByLength(1, block, size), -1);
    EXPECT_EQ(block, kUntouched);
}

// An exhausted pool is refused with ENOMEM rather than handing out a block
// without data space, and every released block's chunk can be taken again.
TEST(AllocatorTest, ExhaustedPoolRefusesUntilBlocksComeBack) {
    // ACE reports the failed data block on its own log; keep it off the test output.
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    TestAllocator alloc({{Allocator::SHORT_MSG, 3}, {Allocator::LONG_MSG, 2}});
    Blocks blocks;
    // The second round shows that a refusal and the releases after it leave the pool as it was at
    // the start.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Length 100 is too long for a short block and there is no mid pool, so these two requests
        // empty the long pool.
        for (int i = 0; i < 2; ++i) {
            ACE_Message_Block* block = nullptr;
            int size = 0;
            ASSERT_EQ(alloc.allocmemByLength(100, block, size), 0);
            blocks.taken.push_back(block);
        }
        ACE_Message_Block* block = kUntouched;
        int size = -7;
        // Cleared first, so that ENOMEM can only come from the call below.
        errno = 0;
        EXPECT_EQ(alloc.allocmemByLength(100, block, size), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(block, kUntouched);
        EXPECT_EQ(size, -7);
        EXPECT_EQ(alloc.freeChunks(Allocator::LONG_MSG), 0);
        EXPECT_EQ(alloc.freeChunks(Allocator::SHORT_MSG), 3);  // no fall-back to another pool

        // One block back gives exactly one more.
        blocks.taken.back()->release();
        blocks.taken.pop_back();
        ASSERT_EQ(alloc.allocmemByLength(100, block, size), 0);
        blocks.taken.push_back(block);
        EXPECT_EQ(size, 2048);

        for (ACE_Message_Block* b : blocks.taken)
            b->release();
        // Emptied after the releases, or the destructor of blocks would release them again.
        blocks.taken.clear();
        EXPECT_EQ(alloc.freeChunks(Allocator::LONG_MSG), 2);
    }
    // The log object outlives this test, so its flag is put back for the tests that follow.
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
}

TEST(AllocatorTest, AllChunksCanBeTakenAgainAfterRelease) {
    TestAllocator alloc(kLoadBalancerPools);
    Blocks blocks;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 1000; ++i) {
            ACE_Message_Block* block = nullptr;
            int size = 0;
            // 15 is the longest length a short block serves, so the 1000 requests use up exactly
            // that pool.
            ASSERT_EQ(alloc.allocmemByLength(15, block, size), 0)
                << "round " << round << " block " << i;
            blocks.taken.push_back(block);
        }
        EXPECT_EQ(alloc.freeChunks(Allocator::SHORT_MSG), 0);
        for (ACE_Message_Block* b : blocks.taken)
            b->release();
        blocks.taken.clear();
        EXPECT_EQ(alloc.freeChunks(Allocator::SHORT_MSG), 1000);
    }
}

}  // namespace
