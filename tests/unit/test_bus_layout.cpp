// Layout arithmetic of the bus file, queue lookup, the header check and the
// semaphore descriptor table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "bus_fixture.h"
#include "bus_sem.h"
#include "shmque.h"

using orvane_test::Capture;

namespace {

lowQueSizePrm_t Entry(int count, int size) {
    lowQueSizePrm_t e;
    e.msgCount = count;
    e.maxMsgSize = size;
    return e;
}

// Each 2048-byte message takes a stride of 2084 bytes, so 3 * 100 * 2084 = 625200. Adding the
// 84-byte header and 20 queue records of 104 bytes gives 627364, which rounds up to 77 * 8192 =
// 630784. The records are counted for all 20 slots, although just three queues hold messages.
TEST(SegmentSize, ThreeQueuesOfTwentySlots) {
    lowQueSizePrm_t e[20];
    for (int i = 0; i < 3; ++i)
        e[i] = Entry(100, 2048);
    int msgBytes = -1;
    EXPECT_EQ(ComputeRequiredSegmentSize(0, 20, e, &msgBytes), 630784);
    EXPECT_EQ(msgBytes, 625200);
}

// One row of the layout table. The same count and size go into each of the slots, so msgBytes is
// slots * count * stride, where the stride is the size rounded up to a multiple of 4, plus 36. For
// 1001 that is 1004 + 36 = 1040, and 2 * 2 * 1040 = 4160.
struct SizeCase {
    int userArea, count, size, slots;
    long fileSize;
    int msgBytes;
};

class SegmentSizeCases : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SegmentSizeCases, MatchesLayout) {
    const SizeCase& c = GetParam();
    // Four entries bound the table: a row with more slots needs a larger array here.
    lowQueSizePrm_t e[4];
    for (int i = 0; i < c.slots; ++i)
        e[i] = Entry(c.count, c.size);
    // Starting at -1 shows that the function wrote the result, even in the row that expects 0
    // bytes.
    int msgBytes = -1;
    EXPECT_EQ(ComputeRequiredSegmentSize(c.userArea, c.slots, e, &msgBytes), c.fileSize);
    EXPECT_EQ(msgBytes, c.msgBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SegmentSizeCases,
    ::testing::Values(SizeCase{0, 1, 1, 1, 8192, 40},         // stride 40, the minimum file
                      SizeCase{0, 0, 2048, 1, 8192, 0},       // no blocks, no bytes
                      SizeCase{5, 2, 1001, 2, 8192, 4160},    // 1001 rounds to 1004
                      SizeCase{0, 4, 2044, 2, 24576, 16640},  // 104*2+104+16640 > 16384
                      SizeCase{8000, 1, 4, 1, 16384, 40}));   // the user area counts

// The rows fail for different reasons: 100000 * 100036 is about 10^10, INT32_MAX overflows when
// rounded up to a stride, INT32_MAX blocks of 40 bytes exceed the range, and negative counts or
// sizes are refused outright.
TEST(SegmentSize, RefusesWhatThirtyTwoBitOffsetsCannotHold) {
    struct {
        int count, size;
    } rows[] = {{100000, 100000}, {2, INT32_MAX}, {INT32_MAX, 4}, {-1, 16}, {16, -1}};
    for (auto r : rows) {
        lowQueSizePrm_t e[1] = {Entry(r.count, r.size)};
        int msgBytes = -1;
        EXPECT_EQ(ComputeRequiredSegmentSize(0, 1, e, &msgBytes), -1) << r.count << "x" << r.size;
    }
}

// A header written in memory, mapped into pSegm so lookups resolve against it.
class HeaderTest : public ::testing::Test {
  protected:
    // Rebuilds the whole header from zeros, so it can also be called in mid-test to undo damage to
    // single fields.
    void SetUp() override {
        memset(buf_, 0, sizeof buf_);
        seg_ = reinterpret_cast<ShSeg*>(buf_);
        memcpy(seg_->magic, ICB_SHM_MAGIC, sizeof ICB_SHM_MAGIC);
        seg_->version = ICB_SHM_VERSION;
        seg_->headerSize = ICB_SHM_HEADER_SIZE;
        seg_->queueRecordSize = ICB_SHM_QUEUE_SIZE;
        seg_->queuesOffset = PTR(ICB_SHM_HEADER_SIZE);
        seg_->numSlots = 5;
        seg_->fileSize = sizeof buf_;
        pSegm->base = seg_;
        pSegm->mapped = 1;
        pSegm->mapping.addr = buf_;
        pSegm->mapping.length = sizeof buf_;
    }
    // pSegm outlives the fixture, while buf_ is gone after each test.
    void TearDown() override { memset(pSegm, 0, sizeof pSegm); }
    // A plain char array guarantees no alignment, but this one is accessed as a ShSeg.
    alignas(8) char buf_[8192];
    ShSeg* seg_ = nullptr;
};

// Queue numbers start at 1, so queue n lies at 84 + (n - 1) * 104 and numSlots is itself a valid
// number.
TEST_F(HeaderTest, GetQueBounds) {
    EXPECT_EQ(GetQue(seg_, 0), nullptr);
    EXPECT_EQ(GetQue(seg_, -1), nullptr);
    EXPECT_EQ(GetQue(seg_, 6), nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(GetQue(seg_, 1)), buf_ + 84);
    EXPECT_EQ(reinterpret_cast<char*>(GetQue(seg_, 5)), buf_ + 84 + 4 * 104);
}

// The record must fit whole: queue 77 ends at 84 + 77 * 104 = 8092, inside the 8192 bytes, while
// queue 78 starts inside at 8092 but would end at 8196.
TEST_F(HeaderTest, GetQueNeverPointsBeyondTheMapping) {
    seg_->numSlots = 1000;  // 84 + 1000 * 104 > 8192
    EXPECT_NE(GetQue(seg_, 77), nullptr);
    EXPECT_EQ(GetQue(seg_, 78), nullptr);
}

TEST_F(HeaderTest, CheckVersionAcceptsThisLayout) {
    std::string out = Capture([&] { EXPECT_EQ(CheckVersion(seg_), 0); }).out;
    EXPECT_EQ(out, "");
}

TEST_F(HeaderTest, CheckVersionRefusesOtherLayouts) {
    const char* kMsg = "[ICB} Bus version mismatch. Re-create bus.\n";
    struct Row {
        const char* what;
        void (*spoil)(ShSeg*);
    } rows[] = {
        {"magic", [](ShSeg* s) { s->magic[0] = 'X'; }},
        {"version", [](ShSeg* s) { s->version = 10115; }},
        {"headerSize", [](ShSeg* s) { s->headerSize = 88; }},
        {"queueRecordSize", [](ShSeg* s) { s->queueRecordSize = 100; }},
        {"all four",
         [](ShSeg* s) {
             s->magic[1] = 0;
             s->version = 0;
             s->headerSize = 0;
             s->queueRecordSize = 0;
         }},
    };
    for (const Row& r : rows) {
        // Restores a valid header, so each row spoils just the fields it names.
        SetUp();
        r.spoil(seg_);
        // Cleared so that a value left by the previous row cannot satisfy the check.
        errno = 0;
        int rc = 0;
        std::string out = Capture([&] { rc = CheckVersion(seg_); }).out;
        // Saved at once, because the assertions and their output may change errno.
        int e = errno;
        EXPECT_EQ(rc, -1) << r.what;
        EXPECT_EQ(e, ICB_EVERSION) << r.what;
        EXPECT_EQ(out, kMsg) << r.what;  // printed once however many tests fail
    }
}

class SemTableTest : public ::testing::Test {
  protected:
    // The table and the base key are globals, so they are reset here to keep one test's state out
    // of the next.
    void TearDown() override {
        if (gSemTbl.inited) icbUninitSemNames(&gSemTbl);
        memset(&gSemTbl, 0, sizeof gSemTbl);
        g_BUS_SEM_KEY = 0x20010103;
    }
};

// Each queue owns three consecutive entries and entry group 0 belongs to the global semaphore,
// giving 3 * (20 + 1) = 63. The message semaphore of queue 7 is entry 3 * 7 + 1 = 22, with key
// 0x20010103 + 7 = 0x2001010A.
TEST_F(SemTableTest, KeysAndSlotsOfTwentyQueues) {
    ASSERT_EQ(icbInitSemNames(20, pSegm), 0);
    EXPECT_EQ(gSemTbl.numEntries, 63);
    EXPECT_EQ(gSemTbl.numSlots, 20);
    // The queue number is ignored for the global kind, so 17 still yields entry 0.
    EXPECT_EQ(icbGetSem(SEM_GLOBAL, 17), &gSemTbl.entries[0]);
    EXPECT_EQ(gSemTbl.entries[0].semKey, 0x20010103);
    EXPECT_EQ(gSemTbl.entries[0].numSems, 1);
    EXPECT_EQ(icbGetSem(SEM_QUEUE, 0), nullptr);
    EXPECT_EQ(icbGetSem(SEM_QUEUE, 21), nullptr);
    EXPECT_EQ(icbGetSem(SEM_QUEUE_MSG, 1), nullptr);
    struct {
        int kind, semNum;
    } kinds[] = {{SEM_QUEUE, 0}, {SEM_MSG, 1}, {SEM_LIVE, 2}};
    for (int i = 1; i <= 20; ++i) {
        for (auto k : kinds) {
            ApSemDetails_t* d = icbGetSem(k.kind, i);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d - gSemTbl.entries, 3 * i + k.semNum);
            EXPECT_EQ(d->semKey, 0x20010103 + i);
            EXPECT_EQ(d->semNum, k.semNum);
            EXPECT_EQ(d->numSems, 3);
            EXPECT_EQ(d->semType, k.kind);
        }
    }
    ApSemDetails_t zero = {};
    // The global set has one semaphore, so the other two entries of its group stay zero.
    EXPECT_EQ(memcmp(&gSemTbl.entries[1], &zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(&gSemTbl.entries[2], &zero, sizeof zero), 0);
}

// A repeated build prints the message either way, but the return value depends on the count: 0
// when it equals the existing one, -1 when it differs. The first table survives both.
TEST_F(SemTableTest, SecondBuildKeepsTheTable) {
    ASSERT_EQ(icbInitSemNames(5, pSegm), 0);
    const char* kMsg = "[icb] SemNames already initialized (icbInitSemNames)\n";
    int rc = 0;
    EXPECT_EQ(Capture([&] { rc = icbInitSemNames(6, pSegm); }).out, kMsg);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Capture([&] { rc = icbInitSemNames(5, pSegm); }).out, kMsg);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gSemTbl.numSlots, 5);
}

TEST_F(SemTableTest, KindsWithoutDescriptorsFail) {
    ApSemDetails_t d = {};
    EXPECT_EQ(apSemInit(&d, SEM_QUEUE_MSG, 1), -1);
    EXPECT_EQ(apSemInit(&d, 3, 1), -1);
    ASSERT_EQ(icbInitSemNames(2, pSegm), 0);
    // The table was built for two queues, so queue 3 has no descriptor and creation stops with the
    // message.
    std::string out = Capture([] { EXPECT_EQ(ApSemCreate(SEM_QUEUE, pSegm, 3, 1), -1); }).out;
    EXPECT_EQ(out, "[ICB] semaphore creation error: bad semtype(2)\n");
    // Nothing is open in this process: every operation fails without a system call.
    EXPECT_EQ(ApSemLock(SEM_QUEUE, pSegm, nullptr), -1);
    EXPECT_EQ(ApSemGetVal(SEM_GLOBAL, pSegm, 0), -1);
    EXPECT_EQ(ApSemIsOpen(SEM_GLOBAL, 0), 0);
}

}  // namespace
