/*
 * Tests the lists of processes that CResourceAllocator keeps for each resource kind, together with
 * the log lines and display names. The table is static, so the fixture resets it for each test; a
 * test then lays out a list, runs operations on it and reads the list back. An allocation hands
 * out the head of the list, raises its counter and runs the sort step, which moves only the head.
 * ACE log lines go to a callback, so tests can compare them as text.
 */
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CLoadBalancer.h"
#include "CResourceAllocator.h"

namespace {

using Table = CResourceAllocator::resourceList_t[CResourceAllocator::MAX_RESOURCE_KINDS];

// Owns copies of the strings, because the record ACE hands to the callback need not outlive that
// call.
struct LogLine {
    unsigned priority;
    std::string text;
    std::string file;  // source file ACE recorded for the line
};

// Takes every ACE log line of this thread instead of standard error.
class LogCapture : public ACE_Log_Msg_Callback {
  public:
    // From here until the destructor runs, log lines go to this object and not to standard error.
    LogCapture() {
        ACE_LOG_MSG->msg_callback(this);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    }
    // Undoes the constructor. The callback must be taken out before the object goes away, or ACE
    // would call into a destroyed object at the next log line.
    ~LogCapture() override {
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
        ACE_LOG_MSG->msg_callback(nullptr);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
    }
    // The file name can be null, and a std::string must not be built from a null pointer, hence
    // the empty text in its place.
    void log(ACE_Log_Record& rec) override {
        lines.push_back(
            {rec.type(), rec.msg_data(), ACE_LOG_MSG->file() ? ACE_LOG_MSG->file() : ""});
    }
    // Drops priority and file, so a test can compare the whole log, order included, with a plain
    // list of strings.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            out.push_back(l.text);
        return out;
    }
    std::vector<LogLine> lines;
};

// Holds the id first, while an entry of the table holds the counter first. seed and list swap the
// two, so rows in this file always read as id, then counter.
struct Entry {
    int id;
    int counter;
    bool operator==(const Entry& o) const { return id == o.id && counter == o.counter; }
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{id " << e.id << ", counter " << e.counter << "}";
}

// Allows numbers that name no kind, such as 5 or -1, to be passed where the interface takes the
// enumeration.
resourseName_t kind(int k) {
    return static_cast<resourseName_t>(k);
}

class ResourceAllocatorTest : public ::testing::Test {
  protected:
    // The members are constructed before this body runs, so log is already listening during the
    // reset. Tests that compare the full log therefore also rely on the reset logging nothing.
    ResourceAllocatorTest() { CResourceAllocator::initResourceTable(); }

    // Lays out a kind's list as given, head first, without running the sort step.
    static void seed(resourseName_t k, const std::vector<Entry>& entries) {
        // Writes the table directly, so a list may hold what the add operation would refuse or
        // reorder, such as negative ids. Entries must fit into the process array, as nothing here
        // checks their number.
        CResourceAllocator::resourceList_t& list = CResourceAllocator::resourceTable[k];
        list.numOfProcesses = static_cast<int32_t>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            list.process[i] = {entries[i].counter, entries[i].id};
    }

    // Reads only the first numOfProcesses entries; what lies behind them has to be checked on the
    // table itself.
    static std::vector<Entry> list(resourseName_t k) {
        const CResourceAllocator::resourceList_t& l = CResourceAllocator::resourceTable[k];
        std::vector<Entry> out;
        for (int i = 0; i < l.numOfProcesses; ++i)
            out.push_back({l.process[i].id, l.process[i].counter});
        return out;
    }

    // Compares the raw bytes of the whole table, so a write to an unused entry or kind is noticed
    // as well.
    static bool tableIsZero() {
        static const Table zero = {};
        return std::memcmp(CResourceAllocator::resourceTable, zero, sizeof zero) == 0;
    }

    CResourceAllocator alloc;
    LogCapture log;
};

// ---- sort step and allocation, as sequences of operations on a seeded list ----

enum Op { ALLOCATE, INCREMENT, DECREMENT, ADD };

// after is the complete list expected once the step is done, head first, so the order is checked
// along with the counters.
struct Step {
    Op op;
    int id;       // unused by ALLOCATE
    int counter;  // ADD only
    int result;
    std::vector<Entry> after;
};

struct SequenceCase {
    const char* name;
    int kind;
    std::vector<Entry> before;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class ResourceSequenceTest : public ResourceAllocatorTest,
                             public ::testing::WithParamInterface<SequenceCase> {
  protected:
    // Turns a row's step into the matching call. INT_MIN stands for no call and is the expected
    // result of no row.
    int run(const Step& s, resourseName_t k) {
        switch (s.op) {
            case ALLOCATE:
                return alloc.resourceAllocationAlgorithm(k);
            case INCREMENT:
                return alloc.IncrementResourceProcess(s.id, k);
            case DECREMENT:
                return alloc.DecrementResourceProcess(s.id, k);
            case ADD:
                return alloc.AddResourceProcess(s.id, k, s.counter);
        }
        return INT_MIN;
    }
};

// The list is seeded once and each step works on what the one before left. Checking after each
// step names the first one that goes wrong, where a final check could not.
TEST_P(ResourceSequenceTest, StepsGiveResultsAndOrder) {
    const SequenceCase& c = GetParam();
    seed(kind(c.kind), c.before);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(run(c.steps[i], kind(c.kind)), c.steps[i].result);
        EXPECT_EQ(list(kind(c.kind)), c.steps[i].after);
    }
}

// Ids are positive, as the add operation demands, and differ from the counters in the rows, so
// that mixing up the two fields would show.
const int a = 11, b = 12, c = 13, d = 14;

const SequenceCase kSequences[] = {
    // The head goes behind its run of lower-or-equal counters by one exchange, so
    // the next seize goes to d although b has the lowest counter.
    {"exchange_not_shift",
     SIP_RESOURSE,
     {{a, 1}, {b, 1}, {c, 2}, {d, 2}},
     {{ALLOCATE, 0, 0, a, {{d, 2}, {b, 1}, {c, 2}, {a, 2}}},
      {ALLOCATE, 0, 0, d, {{a, 2}, {b, 1}, {c, 2}, {d, 3}}}}},
    {"decrement_behind_head",
     H323_RESOURSE,
     {{a, 3}, {b, 5}},
     {{DECREMENT, b, 0, 0, {{a, 3}, {b, 4}}}, {DECREMENT, b, 0, 0, {{b, 3}, {a, 3}}}}},
    {"equal_counters_rotate",
     MGCP_RESOURSE,
     {{a, 0}, {b, 0}, {c, 0}},
     {{ALLOCATE, 0, 0, a, {{c, 0}, {b, 0}, {a, 1}}}}},
    {"single_process",
     CA_RESOURSE,
     {{a, 5}},
     {{ALLOCATE, 0, 0, a, {{a, 6}}}, {ALLOCATE, 0, 0, a, {{a, 7}}}, {ALLOCATE, 0, 0, a, {{a, 8}}}}},
    {"kind_zero_is_ordinary",
     0,
     {},
     {{ADD, a, 2, 0, {{a, 2}}},
      {ADD, b, 1, 0, {{b, 1}, {a, 2}}},
      {ALLOCATE, 0, 0, b, {{a, 2}, {b, 2}}}}},
    {"add_existing_updates_and_sorts",
     SIP_RESOURSE,
     {{a, 2}, {b, 5}},
     {{ADD, a, 6, 0, {{b, 5}, {a, 6}}}}},
    {"increment_moves_head",
     H323_RESOURSE,
     {{a, 1}, {b, 2}, {c, 9}},
     {{INCREMENT, a, 0, 0, {{b, 2}, {a, 2}, {c, 9}}},
      {INCREMENT, c, 0, 0, {{a, 2}, {b, 2}, {c, 10}}}}},
    {"negative_counter_decrements", SIP_RESOURSE, {{a, -2}}, {{DECREMENT, a, 0, 0, {{a, -3}}}}},
    {"counter_wraps_at_int_max",
     SIP_RESOURSE,
     {{a, INT_MAX}},
     {{INCREMENT, a, 0, 0, {{a, INT_MIN}}}}},
    {"missing_id_changes_nothing",
     MGCP_RESOURSE,
     {{a, 1}, {b, 2}},
     {{INCREMENT, c, 0, -1, {{a, 1}, {b, 2}}}, {DECREMENT, c, 0, -1, {{a, 1}, {b, 2}}}}},
};

// In decrement_behind_head the first decrement takes b from 5 to 4, still above the head's 3, so
// nothing moves. The second brings it to 3, and as equal counters count as passed, the head a
// changes places with b. In increment_moves_head, raising c still moves the head b behind a,
// because the sort step looks at the head whichever process was changed.
INSTANTIATE_TEST_SUITE_P(Cases, ResourceSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- single operations and their log lines ----

TEST_F(ResourceAllocatorTest, AllocationFromEmptyKindGivesZeroAndRaisesUnusedEntry) {
    // Allocation takes the first slot without regard to numOfProcesses. With no process, it
    // returns the id 0 of the unused slot and raises that slot's counter to 1, while the list
    // stays empty. Callers can tell 0 from a process, since the add operation accepts positive ids
    // only.
    EXPECT_EQ(alloc.resourceAllocationAlgorithm(SIP_RESOURSE), 0);
    const CResourceAllocator::resourceList_t& l = CResourceAllocator::resourceTable[SIP_RESOURSE];
    EXPECT_EQ(l.numOfProcesses, 0);
    EXPECT_EQ(l.process[0].id, 0);
    EXPECT_EQ(l.process[0].counter, 1);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "CResourceAllocator::resourceAllocationAlgorithm name = SIP_RESOURSE  id = 0 "
                  "counter = 1\n",
                  "CResourceAllocator::sortAllocationAlgorithm name = SIP_RESOURSE  \n",
              }));
}

// The choice is logged after the counter is raised, so 7 appears with 1 although it was seeded
// with 0. The second line shows the list after the exchange: 8 with 0 is now the head.
TEST_F(ResourceAllocatorTest, AllocationLogsChoiceAndSortedList) {
    seed(CA_RESOURSE, {{7, 0}, {8, 0}});
    EXPECT_EQ(alloc.resourceAllocationAlgorithm(CA_RESOURSE), 7);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "CResourceAllocator::resourceAllocationAlgorithm name = CA_RESOURSE   id = 7 "
                  "counter = 1\n",
                  "CResourceAllocator::sortAllocationAlgorithm name = CA_RESOURSE   \n"
                  "\t id = 8 \t counter = 0\n"
                  "\t id = 7 \t counter = 1\n",
              }));
    for (const LogLine& l : log.lines) {
        EXPECT_EQ(l.priority, static_cast<unsigned>(LM_DEBUG)) << l.text;
        const std::string suffix = "loadbalancer/CResourceAllocator.cpp";
        // Checked first and with ASSERT, because size() is unsigned: for a shorter name the
        // subtraction below would wrap and substr would throw.
        ASSERT_GE(l.file.size(), suffix.size()) << l.file;
        EXPECT_EQ(l.file.substr(l.file.size() - suffix.size()), suffix);
    }
}

// A full list with every number at its longest still comes out whole.
TEST_F(ResourceAllocatorTest, SortLogsAFullListOfLongestNumbersWhole) {
    // INT_MIN has eleven characters, the longest an int can take, and serves here as id and
    // counter in all ten entries.
    std::vector<Entry> entries;
    std::string want = "CResourceAllocator::sortAllocationAlgorithm name = H323_RESOURSE \n";
    for (int i = 0; i < CResourceAllocator::MAX_RESOURCE_PROCESSES; ++i) {
        // Counters from INT_MIN upwards are in order, so the sort leaves them.
        entries.push_back({INT_MIN + i, INT_MIN + i});
        want += "\t id = " + std::to_string(INT_MIN + i) +
                " \t counter = " + std::to_string(INT_MIN + i) + "\n";
    }
    seed(H323_RESOURSE, entries);
    // Calls the sort step directly. It reports 0 even when, as here, the head already has the
    // lowest counter and nothing moves.
    ASSERT_EQ(alloc.sortAllocationAlgorithm(H323_RESOURSE), 0);
    EXPECT_EQ(list(H323_RESOURSE), entries);
    // One string is expected, so the heading and all entries have to arrive in a single log
    // record.
    EXPECT_EQ(log.texts(), std::vector<std::string>{want});
}

// Adding an id that is already listed replaces its counter, 3 by 9, and does not create a second
// entry. Both calls return 0, so only the log tells a new process from an updated one.
TEST_F(ResourceAllocatorTest, AddNewThenExistingId) {
    EXPECT_EQ(alloc.AddResourceProcess(7, SIP_RESOURSE, 3), 0);
    EXPECT_EQ(alloc.AddResourceProcess(7, SIP_RESOURSE, 9), 0);
    EXPECT_EQ(list(SIP_RESOURSE), (std::vector<Entry>{{7, 9}}));
    EXPECT_EQ(
        log.texts(),
        (std::vector<std::string>{
            "CResourceAllocator::AddResourceProcess Adding resource SIP_RESOURSE  to the table \n",
            "CResourceAllocator::AddResourceProcess Add new resourse : name = SIP_RESOURSE  id = 7 "
            "\n",
            "CResourceAllocator::sortAllocationAlgorithm name = SIP_RESOURSE  \n"
            "\t id = 7 \t counter = 3\n",
            "CResourceAllocator::AddResourceProcess Adding resource SIP_RESOURSE  to the table \n",
            "CResourceAllocator::AddResourceProcess resourse : name = SIP_RESOURSE  Already Exists "
            "id = 7 \n",
            "CResourceAllocator::sortAllocationAlgorithm name = SIP_RESOURSE  \n"
            "\t id = 7 \t counter = 9\n",
        }));
}

TEST_F(ResourceAllocatorTest, AddRefusesIdNotPositive) {
    for (int id : {0, -3, INT_MIN}) {
        SCOPED_TRACE(id);
        // The capture collects lines over the whole test, so it is emptied before each id.
        log.lines.clear();
        EXPECT_EQ(alloc.AddResourceProcess(id, MGCP_RESOURSE, 1), -1);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                   "CResourceAllocator::AddResourceProcess Adding resource "
                                   "MGCP_RESOURSE to the table \n",
                                   "CResourceAllocator::AddResourceProcess ERROR in adding "
                                   "resource MGCP_RESOURSE to the table \n",
                               }));
    }
    // Checked once after all three refusals, which is enough because a stray write would still be
    // there.
    EXPECT_TRUE(tableIsZero());
}

TEST_F(ResourceAllocatorTest, EleventhIdIsRefusedAndNothingWrittenPastTheList) {
    // CA_RESOURSE is the last kind in use: a write past its ten entries would land
    // in entry 5 of the table, which must stay zero.
    for (int id = 1; id <= 10; ++id)
        ASSERT_EQ(alloc.AddResourceProcess(id, CA_RESOURSE, 100 + id), 0);
    // Copy of the list with counters 101 to 110, which the refused call must leave as it is, order
    // included.
    const std::vector<Entry> full = list(CA_RESOURSE);
    // Drops the lines of the ten successful additions, so that only those of the refused one are
    // compared.
    log.lines.clear();

    // Counter 0 is lower than all in the list, so a process wrongly taken in could also disturb
    // the order.
    EXPECT_EQ(alloc.AddResourceProcess(11, CA_RESOURSE, 0), -1);
    EXPECT_EQ(
        log.texts(),
        (std::vector<std::string>{
            "CResourceAllocator::AddResourceProcess Adding resource CA_RESOURSE   to the table \n",
            "CResourceAllocator::AddResourceProcess ERROR table full for resource CA_RESOURSE   id "
            "= 11 \n",
        }));
    EXPECT_EQ(list(CA_RESOURSE), full);
    for (int k = CA_RESOURSE + 1; k < CResourceAllocator::MAX_RESOURCE_KINDS; ++k) {
        const CResourceAllocator::resourceList_t& l = CResourceAllocator::resourceTable[k];
        const CResourceAllocator::resourceList_t zero = {};
        EXPECT_EQ(std::memcmp(&l, &zero, sizeof zero), 0) << "table entry " << k;
    }
    // A full list still takes updates of the processes it holds.
    EXPECT_EQ(alloc.AddResourceProcess(4, CA_RESOURSE, 0), 0);
    // The update of id 4 happened in place, so the number of processes has not grown.
    EXPECT_EQ(CResourceAllocator::resourceTable[CA_RESOURSE].numOfProcesses, 10);
}

// A counter of exactly 0 is not lowered, and the call returns -1 with two lines: one with the
// counter, then the general one about a process not found, even though 5 is in the list. Negative
// counters are not held back; a sequence row above takes -2 to -3.
TEST_F(ResourceAllocatorTest, DecrementOfZeroCounterLogsBothErrors) {
    seed(H323_RESOURSE, {{5, 0}});
    EXPECT_EQ(alloc.DecrementResourceProcess(5, H323_RESOURSE), -1);
    EXPECT_EQ(list(H323_RESOURSE), (std::vector<Entry>{{5, 0}}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "CResourceAllocator::DecrementResourceProcess : ERROR name = "
                               "H323_RESOURSE id = 5 counter = 0\n",
                               "CResourceAllocator::DecrementResourceProcess : ERROR Process not "
                               "found name = H323_RESOURSE id = 5 \n",
                           }));
}

// The logged counter is the value after the change: 1 becomes 2, then 1 again. Each success is
// followed by the line of the sort step, while the unknown id 9 gives one error line and no
// sorting.
TEST_F(ResourceAllocatorTest, IncrementAndDecrementLogTheNewCounter) {
    seed(SIP_RESOURSE, {{4, 1}});
    EXPECT_EQ(alloc.IncrementResourceProcess(4, SIP_RESOURSE), 0);
    EXPECT_EQ(alloc.DecrementResourceProcess(4, SIP_RESOURSE), 0);
    EXPECT_EQ(alloc.IncrementResourceProcess(9, SIP_RESOURSE), -1);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "CResourceAllocator::IncrementResourceProcess name = SIP_RESOURSE  id = 4 "
                  "counter = 2\n",
                  "CResourceAllocator::sortAllocationAlgorithm name = SIP_RESOURSE  \n"
                  "\t id = 4 \t counter = 2\n",
                  "CResourceAllocator::DecrementResourceProcess name = SIP_RESOURSE  id = 4 "
                  "counter = 1\n",
                  "CResourceAllocator::sortAllocationAlgorithm name = SIP_RESOURSE  \n"
                  "\t id = 4 \t counter = 1\n",
                  "CResourceAllocator::IncrementResourceProcess : ERROR Process not found name = "
                  "SIP_RESOURSE  id = 9 \n",
              }));
}

// ---- kinds outside 0 to 4 ----

enum Operation { OP_ADD, OP_INCREMENT, OP_DECREMENT, OP_ALLOCATE, OP_SORT, OP_DELETE };

// lines is the complete expected log in order; an empty list means that the operation must stay
// silent.
struct KindCase {
    const char* name;
    Operation op;
    int kind;
    int result;
    std::vector<std::string> lines;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class BadKindTest : public ResourceAllocatorTest, public ::testing::WithParamInterface<KindCase> {};

// The process id 3 is a valid one, so each refusal is due to the kind alone. The fixture starts
// from a zeroed table, which makes any write show up in the final comparison.
TEST_P(BadKindTest, RefusedWithoutTouchingTheTable) {
    const KindCase& c = GetParam();
    // No row expects INT_MIN, so an operation that the switch does not handle cannot pass
    // unnoticed.
    int r = INT_MIN;
    switch (c.op) {
        case OP_ADD:
            r = alloc.AddResourceProcess(3, kind(c.kind), 1);
            break;
        case OP_INCREMENT:
            r = alloc.IncrementResourceProcess(3, kind(c.kind));
            break;
        case OP_DECREMENT:
            r = alloc.DecrementResourceProcess(3, kind(c.kind));
            break;
        case OP_ALLOCATE:
            r = alloc.resourceAllocationAlgorithm(kind(c.kind));
            break;
        case OP_SORT:
            r = alloc.sortAllocationAlgorithm(kind(c.kind));
            break;
        case OP_DELETE:
            r = alloc.DeleteResourceProcess(3, kind(c.kind));
            break;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(log.texts(), c.lines);
    EXPECT_TRUE(tableIsZero());
}

// Adding logs its first line before it checks the kind, which is why a refusal there gives two
// lines. That first line shows the display name, ERROR for 5 and UNKNOWN for -1, while the error
// line shows the number. Decrementing refuses with -1 and logs nothing.
const KindCase kKindCases[] = {
    {"add_5",
     OP_ADD,
     5,
     -1,
     {"CResourceAllocator::AddResourceProcess Adding resource ERROR to the table \n",
      "CResourceAllocator::AddResourceProcess : ERROR Process not found name = 5\n"}},
    {"add_minus1",
     OP_ADD,
     -1,
     -1,
     {"CResourceAllocator::AddResourceProcess Adding resource UNKNOWN to the table \n",
      "CResourceAllocator::AddResourceProcess : ERROR Process not found name = -1\n"}},
    {"add_int_min",
     OP_ADD,
     INT_MIN,
     -1,
     {"CResourceAllocator::AddResourceProcess Adding resource UNKNOWN to the table \n",
      "CResourceAllocator::AddResourceProcess : ERROR Process not found name = -2147483648\n"}},
    {"increment_5",
     OP_INCREMENT,
     5,
     -1,
     {"CResourceAllocator::IncrementResourceProcess : ERROR Process not found name = 5\n"}},
    {"increment_minus1",
     OP_INCREMENT,
     -1,
     -1,
     {"CResourceAllocator::IncrementResourceProcess : ERROR Process not found name = -1\n"}},
    {"decrement_5", OP_DECREMENT, 5, -1, {}},
    {"decrement_minus1", OP_DECREMENT, -1, -1, {}},
    {"allocate_5",
     OP_ALLOCATE,
     5,
     -1,
     {"CResourceAllocator::resourceAllocationAlgorithm : ERROR Process not found name = 5\n"}},
    {"allocate_10",
     OP_ALLOCATE,
     10,
     -1,
     {"CResourceAllocator::resourceAllocationAlgorithm : ERROR Process not found name = 10\n"}},
    {"sort_5",
     OP_SORT,
     5,
     -1,
     {"CResourceAllocator::sortAllocationAlgorithm : ERROR Process not found name = 5\n"}},
    {"sort_minus1",
     OP_SORT,
     -1,
     -1,
     {"CResourceAllocator::sortAllocationAlgorithm : ERROR Process not found name = -1\n"}},
    // Delete only logs, for any kind.
    {"delete_2",
     OP_DELETE,
     SIP_RESOURSE,
     0,
     {"CResourceAllocator::DeleteResourceProcess Delete resource SIP_RESOURSE  from the table \n"}},
    {"delete_5",
     OP_DELETE,
     5,
     0,
     {"CResourceAllocator::DeleteResourceProcess Delete resource ERROR from the table \n"}},
    {"delete_7",
     OP_DELETE,
     7,
     0,
     {"CResourceAllocator::DeleteResourceProcess Delete resource UNKNOWN from the table \n"}},
    {"delete_int_max",
     OP_DELETE,
     INT_MAX,
     0,
     {"CResourceAllocator::DeleteResourceProcess Delete resource UNKNOWN from the table \n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadKindTest, ::testing::ValuesIn(kKindCases),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- display names ----

struct NameCase {
    int kind;
    const char* text;
};

// Covers the look-up function for any int and the array behind it for the indexes it holds. Kind 5
// still has a text of its own, ERROR, while 6 and the negative numbers fall outside and give
// UNKNOWN.
TEST(ResourceNameTest, DisplayTextsAndUnknownOutsideTable) {
    const NameCase cases[] = {
        {0, "ERROR"},         {1, "H323_RESOURSE"}, {2, "SIP_RESOURSE "}, {3, "MGCP_RESOURSE"},
        {4, "CA_RESOURSE  "}, {5, "ERROR"},         {-1, "UNKNOWN"},      {6, "UNKNOWN"},
        {INT_MAX, "UNKNOWN"}, {INT_MIN, "UNKNOWN"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(CLoadBalancer::resourseDisplayName(c.kind), c.text);
        // The array has texts for 0 to 5 only, so the other rows must not be used as an index.
        if (c.kind >= 0 && c.kind <= 5) {
            EXPECT_STREQ(CLoadBalancer::resourseName2String[c.kind], c.text);
        }
    }
    // The names of kinds 1 to 4 are all 13 characters long, the shorter ones filled up with
    // blanks: one for SIP_RESOURSE, two for CA_RESOURSE. The expected log lines above contain
    // these blanks, so a change to the padding breaks them too.
    EXPECT_EQ(std::strlen(CLoadBalancer::resourseName2String[SIP_RESOURSE]), 13u);
    EXPECT_EQ(std::strlen(CLoadBalancer::resourseName2String[CA_RESOURSE]), 13u);
}

}  // namespace
