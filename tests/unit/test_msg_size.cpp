/*
 * Checks the size that msg_size gives for a Uni_Msg, and what constructing a Uni_Msg does to its
 * bytes. The size depends on the message type and, for some types, on signed 32-bit words inside
 * the payload. Each table row fills a record with one byte value, sets the type, writes its words
 * and compares the result.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "msg_size.h"
#include "uni_msg.h"

namespace {

struct SizeCase {
    const char* name;
    int32_t msgType;
    // Offsets count bytes from the start of payload.raw.
    std::vector<std::pair<size_t, int32_t>> words;  // payload offset, value
    // With 0x7F a size word left unset would read as 0x7F7F7F7F, so rows expecting a constant size
    // prove that the payload is ignored.
    unsigned char fill;                             // every other byte of the record
    int16_t expected;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class MsgSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MsgSizeTest, SizeFollowsTypeAndPayloadWords) {
    const SizeCase& c = GetParam();
    Uni_Msg msg;
    // The fill must come first, since it covers the type and the words as well.
    std::memset(static_cast<void*>(&msg), c.fill, sizeof msg);
    msg.msgType = c.msgType;
    for (const auto& w : c.words)
        std::memcpy(msg.payload.raw + w.first, &w.second, sizeof w.second);
    // For type 1, a positive word at 684 gives 762 plus that word: 250 gives 1012. Otherwise the
    // word at 120 counts entries of 56 bytes on top of 196: 10 gives 756 and -1 gives 140.
    EXPECT_EQ(msg_size(&msg), c.expected);
}

// Results past 16 bits are the rule's int value cut to 16 bits, e.g. type 1 with
// n = INT_MAX: 762 + INT_MAX wraps to 0x800002F9, whose low half is 761.
const SizeCase kSizeCases[] = {
    {"t1_entries", 1, {{684, 0}, {120, 10}}, 0, 756},
    {"t1_whole_record", 1, {{684, 250}}, 0, 1012},
    {"t1_negative_length", 1, {{684, -5}, {120, 0}}, 0, 196},
    {"t1_negative_entries", 1, {{684, 0}, {120, -1}}, 0, 140},
    {"t1_wraps_negative", 1, {{684, 32006}}, 0, -32768},
    {"t1_length_int_max", 1, {{684, INT_MAX}}, 0, 761},
    {"t1_entries_int_max", 1, {{684, INT_MIN}, {120, INT_MAX}}, 0, 140},
    {"t1_entries_int_min", 1, {{684, 0}, {120, INT_MIN}}, 0, 196},
    {"t5_length", 5, {{564, 100}}, 0, 742},
    {"t5_entries", 5, {{564, 0}, {0, 3}}, 0, 244},
    {"t5_length_int_max", 5, {{564, INT_MAX}}, 0, 641},
    {"t6_entries_int_min", 6, {{564, -1}, {0, INT_MIN}}, 0, 76},
    {"t7_negative_entries", 7, {{564, 0}, {0, -2}}, 0, -36},
    {"t10_length", 10, {{8, 10}}, 0, 96},
    {"t10_zero", 10, {{8, 0}}, 0, 80},
    {"t10_negative", 10, {{8, -7}}, 0, 80},
    {"t10_int_max", 10, {{8, INT_MAX}}, 0, 85},
    {"t13_entries", 13, {{0, 2}}, 0, 188},
    {"t13_wraps", 13, {{0, 1000}}, 0, -9460},
    {"t14_none", 14, {{0, 0}}, 0, 76},
    {"t20_int_max", 20, {{0, INT_MAX}}, 0, 20},
    {"t17_entries", 17, {{52, 2}}, 0, 240},
    {"t17_wraps", 17, {{52, 1200}}, 0, 1792},
    {"t18_int_min", 18, {{52, INT_MIN}}, 0, 128},
    {"t21_any_payload", 21, {}, 0x7F, 336},
    {"t0", 0, {}, 0x7F, 72},
    {"t2", 2, {}, 0x7F, 72},
    {"t3", 3, {}, 0x7F, 72},
    {"t4", 4, {}, 0x7F, 72},
    {"t8", 8, {}, 0x7F, 72},
    {"t9", 9, {}, 0x7F, 72},
    {"t11", 11, {}, 0x7F, 72},
    {"t12", 12, {}, 0x7F, 72},
    {"t15", 15, {}, 0x7F, 72},
    {"t16", 16, {}, 0x7F, 72},
    {"t19", 19, {}, 0x7F, 72},
    {"t22_seize_req", SEIZE_RESOURCE_REQ, {}, 0x7F, 72},
    {"t23", 23, {}, 0x7F, 72},
    {"t24", 24, {}, 0x7F, 72},
    {"t25", 25, {}, 0x7F, 72},
    {"t26", 26, {}, 0x7F, 72},
    {"t27", 27, {}, 0x7F, 72},
    {"t28", 28, {}, 0x7F, 72},
    {"t29", 29, {}, 0x7F, 72},
    {"t30", 30, {}, 0x7F, 72},
    {"t31", 31, {}, 0x7F, 72},
    {"t32", 32, {}, 0x7F, 72},
    {"t33_audit_nack", AUDIT_NACK, {}, 0x7F, 72},
    {"t_minus1", -1, {}, 0x7F, 72},
    {"t_int_max", INT_MAX, {}, 0x7F, 72},
    {"t_int_min", INT_MIN, {}, 0x7F, 72},
};

INSTANTIATE_TEST_SUITE_P(Rows, MsgSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.name);
                         });

// Construction zeroes the payload and leaves the header as the storage held it.
// The storage is written and read through volatile so that the compiler cannot
// drop the dirty bytes as dead before the constructor runs.
TEST(UniMsgTest, ConstructionZeroesPayloadOnly) {
    // Placement new needs storage aligned for the type, which a plain byte array does not promise.
    alignas(Uni_Msg) unsigned char storage[sizeof(Uni_Msg)];
    volatile unsigned char* bytes = storage;
    for (size_t i = 0; i < sizeof storage; ++i)
        bytes[i] = 0xA5;

    // Without parentheses this is default-initialisation, so the language itself zeroes nothing
    // and the constructor's own effect is seen.
    Uni_Msg* msg = new (storage) Uni_Msg;

    // Counting the wrong bytes gives one failure with a total instead of one for each byte.
    size_t headerChanged = 0, payloadNonZero = 0;
    for (size_t i = 0; i < offsetof(Uni_Msg, payload); ++i)
        headerChanged += bytes[i] != 0xA5;
    for (size_t i = offsetof(Uni_Msg, payload); i < sizeof storage; ++i)
        payloadNonZero += bytes[i] != 0;
    EXPECT_EQ(headerChanged, 0u);
    EXPECT_EQ(payloadNonZero, 0u);
    // An object made by placement new has to be destroyed by hand.
    msg->~Uni_Msg();
}

}  // namespace
