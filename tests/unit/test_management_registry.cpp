// The management server's parameter registry and the replies it builds from
// it, without a bus: registration, look-up through the table and through the
// external retrieval function, and the GET_PARAM_ACK payload for a request.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "CManagement.h"
#include "CMgtParamConfig.h"
#include "bus_fixture.h"

using namespace orvane_test;

namespace {

// Writes a value into a table entry the way other code of the process would.
void SetInt(int id, int32_t v) {
    // Copies the four bytes of v over the start of the entry's value and leaves the rest of the
    // entry alone. It checks neither the id nor whether the entry is registered, so the caller
    // must pass an id inside ParamTable.
    std::memcpy(CManagement::ParamTable[id].value, &v, sizeof v);
}
// Clears the old bytes and copies s, but stores length exactly as given. Text and length may
// therefore disagree on purpose: "abcdef" with length 2, or a length of 5000 or -3, reaches the
// reply code just as written here.
void SetString(int id, const std::string& s, int length) {
    MgtParam_t& e = CManagement::ParamTable[id];
    std::memset(e.value, 0, sizeof e.value);
    // The copy stops at the size of the array, so a longer text is cut without a terminator
    // instead of running into the next field.
    std::memcpy(e.value, s.data(), s.size() < sizeof e.value ? s.size() : sizeof e.value);
    e.length = length;
}

// strnlen stops at the end of the array, so an entry that lacks its terminator is still read
// within bounds and shows up as a value that is too long.
std::string Value(const MgtParamEntry_t& e) {
    return std::string(e.value, strnlen(e.value, sizeof e.value));
}

// Base of the registry tests. Its Answer helper drives on_getParamMsg directly with a request
// built in memory, and the tests then inspect the payload and the returned log.
class RegistryTest : public ::testing::Test {
  protected:
    // The table and the retrieval function are static members of CManagement and outlive a single
    // test. Both are reset here, otherwise an id registered by one test would be refused as
    // existing in the next.
    void SetUp() override {
        CManagement::InitRegistrationParamTable();
        CManagement::ExternalHandleFunctionRegistration(nullptr);
    }
    // Answers one GET_PARAM for ids into a cleared payload; returns the log.
    std::string Answer(const std::vector<int32_t>& ids, int32_t count, ManagementPayload_t* reply) {
        // count is passed apart from ids, so a request can claim more or fewer ids than it
        // carries. The helper does not check that ids fits into req.ids; the caller must keep to
        // that limit.
        getParam_t req;
        // Slots of the request that get no id stay 0, an id that is never found.
        std::memset(&req, 0, sizeof req);
        req.count = count;
        for (size_t i = 0; i < ids.size(); ++i)
            req.ids[i] = ids[i];
        // The handler starts from a zeroed payload, so a later AllZero check on an entry proves
        // that the handler put nothing there.
        std::memset(reply, 0, sizeof *reply);
        // -2 differs from the expected 0, so a call that never took place would fail the check
        // below.
        int rc = -2;
        Captured cap = Capture([&] { rc = CManagement().on_getParamMsg(*reply, &req); });
        EXPECT_EQ(rc, 0);
        return cap.err;
    }
};

// --- Registration --------------------------------------------------------------

struct RegCase {
    const char* name;
    int id;
    // In such a row the earlier registration uses other fields than the tested one, which makes an
    // overwrite visible.
    bool registeredBefore;  // the id is registered once before the call
    int result;
    const char* log;  // "" : no log line at all
};

void PrintTo(const RegCase& c, std::ostream* os) {
    *os << c.name;
}

class RegistrationTest : public RegistryTest, public ::testing::WithParamInterface<RegCase> {};

// Registers the id once as external string and compares result, log and stored fields. Rows with
// registeredBefore first register it as local integer, so the tested call meets an occupied entry
// and must return -1.
TEST_P(RegistrationTest, ResultAndLogLine) {
    const RegCase& c = GetParam();
    if (c.registeredBefore) {
        // Done outside Capture, so the log line of this first registration does not end up in
        // cap.err.
        ASSERT_EQ(CManagement::ParameterRegistraion(c.id, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
    }
    int rc = -2;
    Captured cap = Capture([&] {
        rc = CManagement::ParameterRegistraion(c.id, MGT_SOURCE_EXTERNAL, MGT_TYPE_STRING);
    });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(cap.err, c.log);
    EXPECT_EQ(cap.out, "");
    // Only an accepted id may index the table; 1000 or INT_MIN would read outside it. Id 0 is
    // skipped because a stored id of 0 looks the same as a free entry.
    if (c.result == 0 && c.id != 0) {
        const MgtParam_t& e = CManagement::ParamTable[c.id];
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.source, MGT_SOURCE_EXTERNAL);
        EXPECT_EQ(e.type, MGT_TYPE_STRING);
    }
    if (c.registeredBefore) {
        // The refused second registration keeps the first one's fields.
        EXPECT_EQ(CManagement::ParamTable[c.id].source, MGT_SOURCE_LOCAL);
        EXPECT_EQ(CManagement::ParamTable[c.id].type, MGT_TYPE_INTEGER);
    }
}

// The rows sit on the edges of the range: 0, 1 and 999 are accepted, while 1000, -1 and INT_MIN
// give -1 without a log line. A duplicate also gives -1 but does log, so the two refusals can be
// told apart only by the log.
INSTANTIATE_TEST_SUITE_P(
    Ids, RegistrationTest,
    ::testing::Values(
        RegCase{"First5", 5, false, 0, "CManagement::ParameterRegistraion parameter 5\n"},
        RegCase{"Second5", 5, true, -1,
                "CManagement::ParameterRegistraion parameter already exist 5\n"},
        RegCase{"Id1", 1, false, 0, "CManagement::ParameterRegistraion parameter 1\n"},
        RegCase{"Id999", 999, false, 0, "CManagement::ParameterRegistraion parameter 999\n"},
        RegCase{"Id1000", 1000, false, -1, ""}, RegCase{"Minus1", -1, false, -1, ""},
        RegCase{"IntMin", INT_MIN, false, -1, ""},
        RegCase{"Id0", 0, false, 0, "CManagement::ParameterRegistraion parameter 0\n"}),
    [](const ::testing::TestParamInfo<RegCase>& info) { return std::string(info.param.name); });

// An entry counts as free while its id field is 0. Registering id 0 stores just that 0, so the
// call succeeds and logs, yet the entry is neither found by getParam nor treated as taken by the
// next registration.
TEST_F(RegistryTest, IdZeroRegistersButStaysFree) {
    ASSERT_EQ(CManagement::ParameterRegistraion(0, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
    MgtParam_t rec;
    EXPECT_EQ(CManagement().getParam(rec, 0), -1);
    // Being free, id 0 may be registered again.
    EXPECT_EQ(CManagement::ParameterRegistraion(0, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
}

// Registration sets id, source and type but leaves value alone, so a 77 written beforehand is
// served afterwards. Code that needs an empty value cannot count on registration to clear it.
TEST_F(RegistryTest, RegistrationKeepsAValueWrittenBefore) {
    SetInt(12, 77);
    ASSERT_EQ(CManagement::ParameterRegistraion(12, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
    MgtParam_t rec;
    ASSERT_EQ(CManagement().getParam(rec, 12), 0);
    int32_t v;
    std::memcpy(&v, rec.value, sizeof v);
    EXPECT_EQ(v, 77);
    // Initialisation, unlike registration, also wipes the values: the whole table is compared, and
    // not just the id fields.
    CManagement::InitRegistrationParamTable();
    EXPECT_TRUE(AllZero(CManagement::ParamTable, sizeof CManagement::ParamTable));
}

// --- Look-up and the answered entry ----------------------------------------------

// Retrieval functions of the table below. Each reports its calls.
int g_calls = 0;
// Id of the latest call. It shows that the function receives the requested id, which the answered
// name alone would not show for ExternalInt.
int g_lastId = 0;
// Answers with an integer record under another id: a request for 21 yields the name 121. The reply
// must therefore take name and type from the record and not from the request or the table entry.
int ExternalInt(MgtParam_t& r, int id) {
    ++g_calls;
    g_lastId = id;
    r.id = id + 100;  // the answered name is the id the function gives
    r.type = MGT_TYPE_INTEGER;
    int32_t v = 42;
    std::memcpy(r.value, &v, sizeof v);
    return 7;  // any value of 0 or more means found
}
// Fills in a plausible record and still returns a negative result. An answer that stays zero then
// proves that the result decides, and that the record is dropped.
int ExternalRefuses(MgtParam_t& r, int id) {
    ++g_calls;
    g_lastId = id;
    r.id = id;
    r.type = MGT_TYPE_INTEGER;
    return -4;
}
// The eight characters are copied without a terminator, so length alone tells the reply code where
// the text ends.
int ExternalString(MgtParam_t& r, int id) {
    ++g_calls;
    g_lastId = id;
    r.id = id;
    r.type = MGT_TYPE_STRING;
    std::memcpy(r.value, "external", 8);
    r.length = 8;
    return 0;
}
// Fills only id and type: the rest of the record must not carry stale bytes.
int ExternalPartial(MgtParam_t& r, int id) {
    ++g_calls;
    g_lastId = id;
    r.id = id;
    r.type = MGT_TYPE_STRING;
    // Success with value and length untouched. The matching row expects an empty string of size
    // 128 and no complaint about the length, which holds only if the handler clears its record
    // before the call.
    return 0;
}

// One row describes a table entry, the installed function and the expected outcome. source and
// type are plain integers so that rows can hold values beyond the named constants, such as source
// 9 or type 3.
struct EntryCase {
    const char* name;
    int id;     // requested id
    int regId;  // registered id (0: none)
    int32_t source;
    int32_t type;
    int intValue;     // written for integer parameters
    std::string str;  // written for string parameters
    int length;       // string length written
    MgtExternalRetrieve_t fn;
    // A negative value means not found. For external parameters it is the function's own result
    // passed on, such as 7 or -4.
    int getResult;  // of getParam
    // Equals the id for local parameters, differs where the function renames the record, and is 0
    // where the id cannot be answered.
    int entryName;  // expected entry
    // 4 for an integer and 128 for a string, however short its text is. 0 stands for an entry
    // without a value.
    int size;
    std::string value;
    int fnCalls;
    std::string extraLog;  // a log line besides the "exist" line ("" none)
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class EntryTest : public RegistryTest, public ::testing::WithParamInterface<EntryCase> {};

// Takes each row through two paths over the same table: first a direct getParam, whose result is
// compared, then a full request, whose entry, log and number of function calls are compared.
TEST_P(EntryTest, LookupAndAnswer) {
    const EntryCase& c = GetParam();
    g_calls = 0;
    if (c.regId != 0) {
        // Rows with regId 0 skip this step and leave the table empty, which covers ids that were
        // never registered.
        ASSERT_EQ(
            CManagement::ParameterRegistraion(c.regId, static_cast<MgtParamSource_e>(c.source),
                                              static_cast<MgtParamType_e>(c.type)),
            0);
        // Runs after the registration and picks the writer by type. A row with another type writes
        // nothing, so its value stays zero.
        if (c.type == MGT_TYPE_INTEGER) SetInt(c.regId, c.intValue);
        if (c.type == MGT_TYPE_STRING) SetString(c.regId, c.str, c.length);
    }
    CManagement::ExternalHandleFunctionRegistration(c.fn);

    MgtParam_t rec;
    std::memset(&rec, 0, sizeof rec);
    EXPECT_EQ(CManagement().getParam(rec, c.id), c.getResult);

    // The direct look-up above has already called the function, so the counter restarts. An
    // fnCalls of 1 then means that the handler asks exactly once for each id.
    g_calls = 0;
    ManagementPayload_t reply;
    std::string log = Answer({c.id}, 1, &reply);
    const getParamAck_t& ack = reply.getParamAck;
    // The reply counts the id even when it is unknown; the entry itself then stays zero.
    EXPECT_EQ(ack.count, 1);
    const MgtParamEntry_t& e = ack.entries[0];
    EXPECT_EQ(e.name, c.entryName);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(Value(e), c.value);
    EXPECT_EQ(g_calls, c.fnCalls);
    if (c.fnCalls > 0) {
        EXPECT_EQ(g_lastId, c.id);
    }
    // value is always terminated inside its 24 bytes, and nothing follows it.
    EXPECT_LT(strnlen(e.value, sizeof e.value), sizeof e.value);
    // Text is followed by zeros up to the end of the array. With 23 characters, used is 23 and one
    // byte is left to check, the terminator.
    const size_t used = strnlen(e.value, sizeof e.value);
    EXPECT_TRUE(AllZero(e.value + used, sizeof e.value - used));
    // A request for one id may fill one entry, so the bytes from the second entry to the end of
    // the array must still be zero.
    EXPECT_TRUE(AllZero(&ack.entries[1], sizeof ack.entries - sizeof ack.entries[0]));

    // A complaint about the length comes before the "exist" line. That line is logged only for an
    // entry with a value, so OtherTypeNameOnly gets its name 16 in the reply but no log line.
    std::string expected = c.extraLog;
    if (c.size != 0)
        expected += "CManagement::on_getParamMsg Management parameter exist \t parameter " +
                    std::to_string(c.entryName) + " \t size = " + std::to_string(c.size) +
                    " \tvalue = " + c.value + "\n";
    EXPECT_EQ(log, expected);
}

// Forty distinct characters: ten digits, 26 small letters and four capitals. A cut shows its exact
// place, as the first 23 end in "m".
const std::string kLong40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// The string rows surround the 24-byte reply value: 23 characters fit, while 24 and 40 are cut to
// 23 to leave room for the terminator. Length 5000 is logged and the text still served up to 23
// characters; length -3 is logged and served empty. The function is consulted only for a
// registered entry with a nonzero source, which is why Id1000, NegativeId, IdZero and
// LocalIgnoresFunction expect no call although one is installed.
INSTANTIATE_TEST_SUITE_P(
    Parameters, EntryTest,
    ::testing::Values(
        EntryCase{"LocalIntUnwritten", 8, 8, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER, 0, "", 0, nullptr,
                  0, 8, 4, "0", 0, ""},
        EntryCase{"LocalIntMinus5", 9, 9, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER, -5, "", 0, nullptr, 0,
                  9, 4, "-5", 0, ""},
        EntryCase{"LocalIntMin", 10, 10, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER, INT_MIN, "", 0,
                  nullptr, 0, 10, 4, "-2147483648", 0, ""},
        EntryCase{"LocalString", 11, 11, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0, "abc", 3, nullptr, 0,
                  11, 128, "abc", 0, ""},
        EntryCase{"LocalStringPartOfBytes", 11, 11, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0, "abcdef",
                  2, nullptr, 0, 11, 128, "ab", 0, ""},
        EntryCase{"LocalStringEmpty", 11, 11, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0, "", 0, nullptr,
                  0, 11, 128, "", 0, ""},
        EntryCase{"String23Fits", 12, 12, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0,
                  kLong40.substr(0, 23), 23, nullptr, 0, 12, 128, kLong40.substr(0, 23), 0, ""},
        EntryCase{"String24Cut", 12, 12, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0,
                  kLong40.substr(0, 24), 24, nullptr, 0, 12, 128, kLong40.substr(0, 23), 0, ""},
        EntryCase{"String40Cut", 13, 13, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0, kLong40, 40, nullptr,
                  0, 13, 128, kLong40.substr(0, 23), 0, ""},
        EntryCase{"StringLengthBeyondValue", 14, 14, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0, kLong40,
                  5000, nullptr, 0, 14, 128, kLong40.substr(0, 23), 0,
                  "CManagement::on_getParamMsg parameter 14 string length 5000 outside 0 to 128\n"},
        EntryCase{"StringLengthNegative", 15, 15, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 0, "abc", -3,
                  nullptr, 0, 15, 128, "", 0,
                  "CManagement::on_getParamMsg parameter 15 string length -3 outside 0 to 128\n"},
        EntryCase{"OtherTypeNameOnly", 16, 16, MGT_SOURCE_LOCAL, 3, 0, "", 0, nullptr, 0, 16, 0, "",
                  0, ""},
        EntryCase{"NotRegistered", 17, 0, 0, 0, 0, "", 0, nullptr, -1, 0, 0, "", 0, ""},
        EntryCase{"Id1000", 1000, 0, 0, 0, 0, "", 0, ExternalInt, -1, 0, 0, "", 0, ""},
        EntryCase{"NegativeId", -6, 0, 0, 0, 0, "", 0, ExternalInt, -1, 0, 0, "", 0, ""},
        EntryCase{"IdZero", 0, 0, 0, 0, 0, "", 0, ExternalInt, -1, 0, 0, "", 0, ""},
        EntryCase{"ExternalWithoutFunction", 20, 20, MGT_SOURCE_EXTERNAL, MGT_TYPE_INTEGER, 3, "",
                  0, nullptr, -1, 0, 0, "", 0, ""},
        EntryCase{"ExternalFound", 21, 21, MGT_SOURCE_EXTERNAL, MGT_TYPE_STRING, 0, "", 0,
                  ExternalInt, 7, 121, 4, "42", 1, ""},
        EntryCase{"ExternalRefused", 22, 22, MGT_SOURCE_EXTERNAL, MGT_TYPE_INTEGER, 0, "", 0,
                  ExternalRefuses, -4, 0, 0, "", 1, ""},
        EntryCase{"ExternalString", 23, 23, MGT_SOURCE_EXTERNAL, MGT_TYPE_INTEGER, 0, "", 0,
                  ExternalString, 0, 23, 128, "external", 1, ""},
        EntryCase{"ExternalPartialRecord", 24, 24, MGT_SOURCE_EXTERNAL, MGT_TYPE_INTEGER, 0, "", 0,
                  ExternalPartial, 0, 24, 128, "", 1, ""},
        EntryCase{"AnyNonzeroSourceIsExternal", 25, 25, 9, MGT_TYPE_INTEGER, 0, "", 0, ExternalInt,
                  7, 125, 4, "42", 1, ""},
        EntryCase{"LocalIgnoresFunction", 26, 26, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER, 31, "", 0,
                  ExternalInt, 0, 26, 4, "31", 0, ""}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// A local look-up copies the complete record and does not stop at length, so a caller also
// receives the bytes behind the text.
TEST_F(RegistryTest, LocalLookupCopiesTheWholeEntry) {
    ASSERT_EQ(CManagement::ParameterRegistraion(30, MGT_SOURCE_LOCAL, MGT_TYPE_STRING), 0);
    SetString(30, "xyz", 3);
    // A mark in the last of the 128 bytes, far behind the length of 3: a copy limited to the text
    // would miss it.
    CManagement::ParamTable[30].value[127] = 'q';
    MgtParam_t rec;
    // Filled with 0xAB so that a byte the look-up fails to copy differs from the table.
    std::memset(&rec, 0xAB, sizeof rec);
    ASSERT_EQ(CManagement().getParam(rec, 30), 0);
    EXPECT_EQ(std::memcmp(&rec, &CManagement::ParamTable[30], sizeof rec), 0);
}

// One function is installed at a time and each registration replaces it at once, without touching
// the table. Entry 40 stays external throughout, so its result goes from 7 to -4 and, with no
// function left, to -1.
TEST_F(RegistryTest, ReplacingAndRemovingTheFunction) {
    ASSERT_EQ(CManagement::ParameterRegistraion(40, MGT_SOURCE_EXTERNAL, MGT_TYPE_INTEGER), 0);
    MgtParam_t rec;
    EXPECT_EQ(CManagement::ExternalHandleFunctionRegistration(ExternalInt), 0);
    EXPECT_EQ(CManagement().getParam(rec, 40), 7);
    EXPECT_EQ(CManagement::ExternalHandleFunctionRegistration(ExternalRefuses), 0);
    EXPECT_EQ(CManagement().getParam(rec, 40), -4);
    EXPECT_EQ(CManagement::ExternalHandleFunctionRegistration(nullptr), 0);
    EXPECT_EQ(CManagement().getParam(rec, 40), -1);
}

// --- Whole replies ---------------------------------------------------------------

TEST_F(RegistryTest, CountZeroIsAnsweredEmpty) {
    ASSERT_EQ(CManagement::ParameterRegistraion(6, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
    ManagementPayload_t reply;
    // Ids after count are not answered even when they are known.
    EXPECT_EQ(Answer({6, 6}, 0, &reply), "");
    // The whole payload is compared, so the reply's count is covered too and must be 0.
    EXPECT_TRUE(AllZero(&reply, sizeof reply));
}

// The reply keeps the positions of the request. The unknown id 6 leaves entry 0 zeroed instead of
// being skipped, so 7 stands in entry 1 and count is still 2.
TEST_F(RegistryTest, SixUnknownSevenKnown) {
    ASSERT_EQ(CManagement::ParameterRegistraion(7, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
    SetInt(7, 1234);
    ManagementPayload_t reply;
    std::string log = Answer({6, 7}, 2, &reply);
    const getParamAck_t& ack = reply.getParamAck;
    EXPECT_EQ(ack.count, 2);
    EXPECT_TRUE(AllZero(&ack.entries[0], sizeof ack.entries[0]));
    EXPECT_EQ(ack.entries[1].name, 7);
    EXPECT_EQ(ack.entries[1].size, 4);
    EXPECT_EQ(Value(ack.entries[1]), "1234");
    EXPECT_TRUE(AllZero(&ack.entries[2], sizeof ack.entries - 2 * sizeof ack.entries[0]));
    // Only the id that was found is logged; the unknown one passes silently.
    EXPECT_EQ(log,
              "CManagement::on_getParamMsg Management parameter exist \t parameter 7 \t size = 4 "
              "\tvalue = 1234\n");
}

// count is what the request claims. answered is that number held between 0 and 32, so 33 becomes
// 32 and -1 becomes 0.
struct CountCase {
    const char* name;
    int32_t count;
    int32_t answered;  // reply count and number of filled entries
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

class CountTest : public RegistryTest, public ::testing::WithParamInterface<CountCase> {};

// Every id of the request is known, so the filled entries show how many ids
// were read: never more than 32, never beyond the request's count.
TEST_P(CountTest, AnswersAtMost32) {
    const CountCase& c = GetParam();
    std::vector<int32_t> ids;
    // Id and value both follow from the position: entry 5 must be named 105 and hold "-5". An
    // entry that is shifted, repeated or left out cannot match.
    for (int i = 0; i < MGT_MAX_REQ_IDS; ++i) {
        const int id = 100 + i;
        ASSERT_EQ(CManagement::ParameterRegistraion(id, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER), 0);
        SetInt(id, -i);
        ids.push_back(id);
    }
    ManagementPayload_t reply;
    Answer(ids, c.count, &reply);
    const getParamAck_t& ack = reply.getParamAck;
    EXPECT_EQ(ack.count, c.answered);
    // Goes through the whole reply array and not just the answered part, so an entry filled beyond
    // the limit is found as well.
    for (int i = 0; i < MGT_MAX_REPLY_ENTRIES; ++i) {
        const MgtParamEntry_t& e = ack.entries[i];
        if (i < c.answered) {
            EXPECT_EQ(e.name, 100 + i);
            EXPECT_EQ(Value(e), std::to_string(-i));
        } else {
            EXPECT_TRUE(AllZero(&e, sizeof e)) << "entry " << i;
        }
    }
}

// 31, 32 and 33 surround the limit. 100000 would lead far outside the request if the handler
// trusted it, and the negative counts must not turn into large unsigned ones.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountTest,
    ::testing::Values(CountCase{"One", 1, 1}, CountCase{"Count31", 31, 31},
                      CountCase{"Count32", 32, 32}, CountCase{"Count33", 33, 32},
                      CountCase{"Count40", 40, 32}, CountCase{"Count256", 256, 32},
                      CountCase{"BeyondThePayload", 100000, 32}, CountCase{"Minus1", -1, 0},
                      CountCase{"IntMin", INT_MIN, 0}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// --- Parameters named by the bus configuration ------------------------------------

const char kBusPart[] =
    "[bus:shmem]\nshmem_file=/nonexistent/bus.shm\nnum_queues=2\n"
    "[queue:default]\nmax_msg_size=1040\nmsg_per_queue=4\n[queue:MgtTask]\n";

// Runs CMgtParamConfig::load on a real file, so parsing, registration and the later answer are
// tested together.
class ParamConfigTest : public RegistryTest {
  protected:
    // Loads a configuration of the bus part and text; returns the result and
    // keeps the log.
    int Load(const std::string& text) {
        // Each call rewrites the same file and replaces log_, so the checks after a Load see that
        // call only. The parameter table is not reset here and keeps what earlier calls
        // registered.
        std::string cfg = dir_.file("bus.ini");
        WriteFile(cfg, kBusPart + text);
        int rc = -2;
        log_ = Capture([&] { rc = CMgtParamConfig::load(cfg.c_str()); }).err;
        return rc;
    }
    // Relies on the rule that an id field of 0 marks a free entry.
    bool NoneRegistered() {
        for (const MgtParam_t& e : CManagement::ParamTable)
            if (e.id != 0) return false;
        return true;
    }
    TempDir dir_;
    std::string log_;
};

// The section's parameters are served with their values, strings with their
// inner blanks and without the blanks at the end of the line.
TEST_F(ParamConfigTest, SectionLinesAreRegisteredAndServed) {
    // The five are 6, 7, 8, 999 and 20. The comment line does not count, and neither does 9, which
    // belongs to another section. A key may be followed by an equals sign with or without blanks,
    // or by a tab. A string without text is accepted as empty.
    ASSERT_EQ(Load("[mgt:params]\n6 = integer 42\n7=string sip.example.org  \n"
                   "; a comment\n8\tinteger -2147483648\n999 = string two words\n"
                   "20 = string\n[queue:MgtH323Task]\n9 = integer 1\n"),
              5)
        << log_;
    EXPECT_TRUE(Contains(log_, "CManagement::ParameterRegistraion parameter 6\n")) << log_;
    EXPECT_TRUE(Contains(
        log_, "CMgtParamConfig::load " + dir_.file("bus.ini") + ": 5 parameters registered\n"))
        << log_;
    ManagementPayload_t reply;
    // Id 9 is requested last to show through the reply that the other section's line was not
    // registered: its entry stays zero.
    Answer({6, 7, 8, 999, 20, 9}, 6, &reply);
    const getParamAck_t& ack = reply.getParamAck;
    const struct {
        int name, size;
        const char* value;
    } want[] = {{6, 4, "42"},          {7, 128, "sip.example.org"},
                {8, 4, "-2147483648"}, {999, 128, "two words"},
                {20, 128, ""},         {0, 0, ""}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ack.entries[i].name, want[i].name) << i;
        EXPECT_EQ(ack.entries[i].size, want[i].size) << i;
        EXPECT_EQ(Value(ack.entries[i]), want[i].value) << i;
    }
}

// A missing section and an empty one both give 0 and register nothing. For the missing section,
// silence in the log is checked as well.
TEST_F(ParamConfigTest, NoSectionChangesNothing) {
    EXPECT_EQ(Load(""), 0);
    EXPECT_EQ(log_, "");
    EXPECT_TRUE(NoneRegistered());
    EXPECT_EQ(Load("[mgt:params]\n"), 0);
    EXPECT_TRUE(NoneRegistered());
}

// Each bad line is named with what is wrong, and then nothing is registered,
// not even the sound lines around it.
TEST_F(ParamConfigTest, BadLinesAreRefusedByName) {
    // line is written to the file, shown is how the log quotes it and reason is the text behind
    // it. The quote is rebuilt from key and value, so "6 =" appears with a blank at its end. The
    // row with id 5 is sound by itself and fails only because the line before it already uses 5.
    const struct {
        const char* line;
        const char* shown;
        const char* reason;
    } cases[] = {
        {"1000 = integer 1", "'1000 = integer 1'", "id outside 1 to 999"},
        {"0 = integer 1", "'0 = integer 1'", "id outside 1 to 999"},
        {"-3 = integer 1", "'-3 = integer 1'", "id outside 1 to 999"},
        {"x6 = integer 1", "'x6 = integer 1'", "id outside 1 to 999"},
        {"6 = float 1.5", "'6 = float 1.5'", "unknown type (integer or string)"},
        {"6 =", "'6 = '", "unknown type (integer or string)"},
        {"6 = integer 2147483648", "'6 = integer 2147483648'", "value is not a 32-bit integer"},
        {"6 = integer 12abc", "'6 = integer 12abc'", "value is not a 32-bit integer"},
        {"6 = integer", "'6 = integer'", "no value"},
        {"6 = string 123456789012345678901234", "'6 = string 123456789012345678901234'",
         "string longer than 23 bytes"},
        {"5 = integer 1", "'5 = integer 1'", "id given twice"},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so the table is emptied for each row; otherwise a
        // registration left by one row would blur the next.
        CManagement::InitRegistrationParamTable();
        // The bad line stands between two good ones. If lines were registered while being read, id
        // 5 would already be in the table when the bad one is met.
        EXPECT_EQ(Load(std::string("[mgt:params]\n5 = integer 7\n") + c.line + "\n7 = string ok\n"),
                  -1)
            << c.line;
        const std::string want = "CMgtParamConfig::load " + dir_.file("bus.ini") +
                                 ": [mgt:params] " + c.shown + ": " + c.reason + "\n";
        // A refused file yields one message from the loader, naming one line.
        EXPECT_EQ(CountOf(log_, "CMgtParamConfig::load"), 1) << log_;
        EXPECT_TRUE(Contains(log_, want)) << c.line << "\n" << log_;
        EXPECT_TRUE(NoneRegistered()) << c.line;
    }
    // A string of 23 bytes fits.
    CManagement::InitRegistrationParamTable();
    // 23 characters are the most a reply value can carry beside its terminator, so the loader
    // accepts no string that would be cut later.
    EXPECT_EQ(Load("[mgt:params]\n6 = string 12345678901234567890123\n"), 1) << log_;
}

// An id that code of the process registered first is refused, not overwritten.
TEST_F(ParamConfigTest, AnIdRegisteredBeforeIsRefused) {
    // External and string, unlike the integer in the file, so that an overwritten entry would show
    // in its source.
    ASSERT_EQ(CManagement::ParameterRegistraion(6, MGT_SOURCE_EXTERNAL, MGT_TYPE_STRING), 0);
    EXPECT_EQ(Load("[mgt:params]\n6 = integer 1\n"), -1);
    EXPECT_TRUE(Contains(log_, "[mgt:params] '6 = integer 1': the registry refused it\n")) << log_;
    EXPECT_EQ(CManagement::ParamTable[6].source, MGT_SOURCE_EXTERNAL);
}

}  // namespace
