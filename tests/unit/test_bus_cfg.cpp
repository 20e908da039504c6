// Unit tests of the bus configuration: the two readers of the file, the loading
// of the bus-wide parameters, the queue list and definitions, the settings, the
// creation record and the existence check. Every case reads a real file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bus_cfg.h"
#include "bus_cfglib.h"
#include "bus_fixture.h"
#include "bus_syshooks.h"
#include "shmque.h"

using orvane_test::Capture;
using orvane_test::Captured;
using orvane_test::TempDir;
using orvane_test::WriteFile;

namespace {

// Takes section, key and file in that order. It ends in a line feed, so expected outputs with
// several messages can be joined with plus.
const char kMissing[] = "[CBI] ERROR: Missing mandatory parameter [%s]'%s'; cfg.file=(%s);\n";

std::string MissingMsg(const std::string& section, const std::string& key,
                       const std::string& file) {
    char buf[1024];
    snprintf(buf, sizeof(buf), kMissing, section.c_str(), key.c_str(), file.c_str());
    return buf;
}

// A configuration with every mandatory value, for the tests that vary one part.
std::string GoodConfig(const std::string& busFile, const std::string& queues = "[queue:a]\n") {
    // The values 4, 512 and 10 are compared in the tests that use this text, and
    // MandatoryBadValues searches for "max_msg_size=512" to replace it; change them together.
    // queues follows the default section directly, so it should start with a header.
    return "[bus:shmem]\nshmem_file=" + busFile +
           "\nnum_queues=4\n[queue:default]\nmax_msg_size=512\nmsg_per_queue=10\n" + queues;
}

// Gives each test a temporary directory of its own for its files. The process-wide settings and
// the current file name are not reset, so a test sets those it compares against.
class Cfg : public ::testing::Test {
  protected:
    std::string Write(const std::string& text, const std::string& name = "bus.ini") {
        std::string path = dir_.file(name);
        WriteFile(path, text);
        return path;
    }
    // Writes text and makes it the current configuration file.
    std::string Use(const std::string& text) {
        std::string path = Write(text);
        // From here on the loaders that take no path read this file, until another name is set.
        lowcfg_SetCfgFileName(path.c_str());
        return path;
    }
    TempDir dir_;
};

// --- Process-wide settings --------------------------------------------------

// Runs first in file order, so it also holds when the whole program runs in one process.
TEST(CfgSettings, StartValues) {
    EXPECT_EQ(g_BUS_MAXQUES, 20);
    EXPECT_EQ(g_BUS_MAXMSGSIZE, 2048);
    EXPECT_EQ(g_BUS_MSGPERQUE, 100);
    EXPECT_EQ(g_BUS_SHM_KEY, 0x20010101);
    EXPECT_EQ(g_BUS_SEM_KEY, 0x20010103);
    EXPECT_EQ(g_BUS_SEM_PROT, 0660);
    EXPECT_EQ(g_BUS_SEND_DEAD, 0);
    EXPECT_STREQ(lowcfg_GetCfgFileName(), "bus.ini");
    // The getter returns the address of the global itself, so a caller may hand the current name
    // back to the setter; CfgFileNameIsCutAndMayAliasItself covers that.
    EXPECT_EQ(lowcfg_GetCfgFileName(), g_CfgFileName);
    // Both hooks start out at the built-in functions. KeyedLookupsGoThroughTheHook replaces the
    // first one for a while.
    EXPECT_EQ(cbi_SYS_GetProfileStr, &GetProfileStr);
    EXPECT_EQ(cbi_SYS_eprintf, &cbi_SYS_eprintf_std);
    EXPECT_STREQ(LowShm_GetName(), "");
    EXPECT_EQ(icbGetSprm(), nullptr);
}

TEST(CfgSettings, OptIntReadsAndSetsEachSetting) {
    // The order is the option numbering: option 1 is g_BUS_MAXQUES and option 7 is
    // g_BUS_SEND_DEAD, so option - 1 is the index.
    int* globals[] = {&g_BUS_MAXQUES, &g_BUS_MAXMSGSIZE, &g_BUS_MSGPERQUE, &g_BUS_SHM_KEY,
                      &g_BUS_SEM_KEY, &g_BUS_SEM_PROT,   &g_BUS_SEND_DEAD};
    for (int option = 1; option <= 7; ++option) {
        SCOPED_TRACE(option);
        int* g = globals[option - 1];
        *g = 1000 + option;
        int e = 99;
        // With 0 as second argument the call only reads, and the 5 must be ignored.
        EXPECT_EQ(buscfg_OptInt(option, 0, 5, &e), 1000 + option);
        EXPECT_EQ(e, 0);
        EXPECT_EQ(*g, 1000 + option);
        // With 1 it stores the new value and returns the former one: option 3 returns 1003 and
        // leaves 21.
        EXPECT_EQ(buscfg_OptInt(option, 1, 7 * option, &e), 1000 + option);
        EXPECT_EQ(*g, 7 * option);
        // The error pointer may be null.
        EXPECT_EQ(buscfg_OptInt(option, 0, 0, nullptr), 7 * option);
    }
}

TEST(CfgSettings, OptIntUnknownOption) {
    for (int option : {0, 8, -1, 1000}) {
        SCOPED_TRACE(option);
        int e = 99;
        EXPECT_EQ(buscfg_OptInt(option, 1, 5, &e), -1);
        // A setting can itself hold -1, so the error value is what tells an unknown option from a
        // stored -1.
        EXPECT_EQ(e, -1);
        EXPECT_EQ(buscfg_OptInt(option, 1, 5, nullptr), -1);
    }
    // Set here because OptIntReadsAndSetsEachSetting leaves 7 * 5 = 35 in it when both run in one
    // process.
    g_BUS_SEM_KEY = 0x20010103;
    int e = 99;
    EXPECT_EQ(buscfg_OptInt(5, 0, 0, &e), 0x20010103);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(g_BUS_SEM_KEY, 0x20010103);
}

TEST(CfgSettings, CfgFileNameIsCutAndMayAliasItself) {
    std::string longName(300, 'n');
    EXPECT_EQ(lowcfg_SetCfgFileName(longName.c_str()), 0);
    // 255 characters and the terminator are kept; the rest is dropped and the call still returns
    // 0.
    EXPECT_EQ(std::string(g_CfgFileName), std::string(255, 'n'));
    lowcfg_SetCfgFileName("/etc/x.ini");
    EXPECT_EQ(lowcfg_SetCfgFileName(lowcfg_GetCfgFileName()), 0);
    EXPECT_STREQ(g_CfgFileName, "/etc/x.ini");
    // The source starts five characters into the destination. The copy must allow for overlap, or
    // it would overwrite text it has yet to read.
    lowcfg_SetCfgFileName(g_CfgFileName + 5);
    EXPECT_STREQ(g_CfgFileName, "x.ini");
}

TEST(CfgSettings, NameSlotAndCurrentRecord) {
    std::string longName(300, 'q');
    EXPECT_EQ(LowShm_SetName(longName.c_str()), 0);
    // The name slot cuts at the same length as the file name.
    EXPECT_EQ(std::string(LowShm_GetName()), std::string(255, 'q'));
    LowShm_SetName("bus-a");
    EXPECT_STREQ(LowShm_GetName(), "bus-a");

    lowCreationPrm_t* r = icb_AllocSprm(2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(icbSetSprm(r), 0);
    EXPECT_EQ(icbGetSprm(), r);
    // Unregistered before it is deleted, so that the current record never points at released
    // memory. Registering does not hand the record over; the test still deletes it.
    icbSetSprm(nullptr);
    icb_DeleteSprm(r);
    // Deleting null must do nothing.
    icb_DeleteSprm(nullptr);
}

TEST(CfgSettings, ErrorPrinterWritesToStandardError) {
    Captured c = Capture([] { cbi_SYS_eprintf("err %d %s\n", 42, "x"); });
    EXPECT_EQ(c.err, "err 42 x\n");
    EXPECT_EQ(c.out, "");
}

// --- Keyed lookup -----------------------------------------------------------

struct LookupCase {
    // One file text and the value that section and key must give. Only an absent key gives the
    // default; a key found without a value gives the empty string.
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::string expected;  // "DEF" is the default value
};

const std::string kLong255 = std::string(255, 'x');

// The rules behind the rows: a key starts in column one and ends at a blank, tab or equal sign,
// and a whole run of those separates it from its value. The value ends at the first blank or tab,
// unless it starts with a quote; then the rest of the line is kept, so k = "a b" ; c gives "a b" ;
// c. A section may open again further down, and lines are read in pieces of at most 255
// characters.
std::vector<LookupCase> LookupCases() {
    return {
        {"lf", "[s]\nk=v\n", "s", "k", "v"},
        {"crlf", "[s]\r\nk=v\r\n", "s", "k", "v"},
        {"only_one_cr_removed", "[s]\r\nk=v\r\r\n", "s", "k", "v\r"},
        {"sep_equal", "[s]\nnum_queues=4\n", "s", "num_queues", "4"},
        {"sep_space", "[s]\nnum_queues 4\n", "s", "num_queues", "4"},
        {"sep_tabs", "[s]\nnum_queues\t=\t4\n", "s", "num_queues", "4"},
        {"sep_double_equal", "[s]\nnum_queues==4\n", "s", "num_queues", "4"},
        {"sep_spaced", "[s]\nnum_queues = 4\n", "s", "num_queues", "4"},
        {"longer_key", "[s]\nnum_queuesX=4\n", "s", "num_queues", "DEF"},
        {"longer_key_then_key", "[s]\nnum_queuesX=4\nnum_queues=5\n", "s", "num_queues", "5"},
        {"indented", "[s]\n num_queues=4\n", "s", "num_queues", "DEF"},
        {"key_alone", "[s]\nnum_queues\n", "s", "num_queues", "DEF"},
        {"cut_at_blank", "[s]\nshmem_file=/tmp/bus.shm ; the bus\n", "s", "shmem_file",
         "/tmp/bus.shm"},
        {"cut_at_tab", "[s]\nk=a\tb\n", "s", "k", "a"},
        {"quoted_kept", "[s]\nshmem_file=\"/tmp/my bus\"\n", "s", "shmem_file", "\"/tmp/my bus\""},
        {"quoted_rest_of_line", "[s]\nk = \"a b\" ; c\n", "s", "k", "\"a b\" ; c"},
        {"empty_value_found", "[s]\nk=\n", "s", "k", ""},
        {"first_wins", "[s]\nk=1\nk=2\n", "s", "k", "1"},
        {"split_section", "[s]\na=1\n[t]\nk=2\n[s]\nk=3\n", "s", "k", "3"},
        {"other_section", "[t]\nk=1\n", "s", "k", "DEF"},
        {"header_ends_section", "[s]\n[t]\nk=1\n", "s", "k", "DEF"},
        {"above_first_header", "k=1\n[s]\n", "s", "k", "DEF"},
        {"header_trailing_text", "[s] ; main\nk=1\n", "s", "k", "1"},
        {"header_prefix_only", "[sx]\nk=1\n", "s", "k", "DEF"},
        {"header_unclosed", "[s\nk=1\n", "s", "k", "DEF"},
        {"section_case", "[S]\nk=1\n", "s", "k", "DEF"},
        {"key_case", "[s]\nK=1\n", "s", "k", "DEF"},
        {"comments", "[s]\n;k=1\n#k=2\nk=3\n", "s", "k", "3"},
        {"comment_char_in_text", "[s]\nk=a;b#c\n", "s", "k", "a;b#c"},
        {"comment_is_not_a_header", "[s]\n;[t]\nk=1\n", "s", "k", "1"},
        // The second 255-character piece of a long comment is a line of its own.
        {"long_comment_second_piece",
         "[s]\n;" + std::string(254, 'c') + "k=9 " + std::string(41, 'c') + "\nk=1\n", "s", "k",
         "9"},
        // The key is in the first piece and its value in the second: the first
        // piece ends after the separator, so the value read is empty.
        {"value_in_second_piece", "[s]\nk" + std::string(254, ' ') + "VALUE\n", "s", "k", ""},
        {"second_piece_not_a_key", "[s]\nk" + std::string(254, ' ') + "VALUE\n", "s", "VALUE",
         "DEF"},
        // A line of exactly 255 characters leaves its line feed as an empty piece.
        {"exactly_255", "[s]\nk=" + std::string(253, 'v') + "\nk2=x\n", "s", "k",
         std::string(253, 'v')},
        {"after_exactly_255", "[s]\nk=" + std::string(253, 'v') + "\nk2=x\n", "s", "k2", "x"},
        {"no_trailing_newline", "[s]\nk=v", "s", "k", "v"},
    };
}

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the file helpers of Cfg with the parameter, so each case writes its text into its own
// directory.
class Lookup : public Cfg, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, Value) {
    const LookupCase& c = GetParam();
    std::string path = Write(c.text);
    char dst[512];
    // Filled first, so that a result without a terminator or an untouched buffer shows up in the
    // comparison.
    memset(dst, 'Z', sizeof(dst));
    // The function returns the caller's buffer, which allows its use inside an expression.
    EXPECT_EQ(GetProfileStr(path.c_str(), c.section, c.key, dst, sizeof(dst), "DEF"), dst);
    EXPECT_EQ(std::string(dst), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Lookup, ::testing::ValuesIn(LookupCases()),
                         [](const ::testing::TestParamInfo<LookupCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(Cfg, LookupCopiesAtMostSizeMinusOne) {
    std::string path = Write("[s]\nk=abcdef\n");
    char dst[8] = "zzzzzzz";
    // A size of 4 leaves room for three characters and the terminator: abcdef becomes abc.
    GetProfileStr(path.c_str(), "s", "k", dst, 4, "DEF");
    EXPECT_STREQ(dst, "abc");
    // The default is cut by the same rule: DEFAULT with size 3 becomes DE.
    GetProfileStr(path.c_str(), "s", "absent", dst, 3, "DEFAULT");
    EXPECT_STREQ(dst, "DE");
    GetProfileStr(path.c_str(), "s", "k", dst, 1, "DEF");
    EXPECT_STREQ(dst, "");
    memcpy(dst, "zzzzzzz", 8);
    // Size 0 leaves no room even for the terminator, so nothing may be written.
    GetProfileStr(path.c_str(), "s", "k", dst, 0, "DEF");
    EXPECT_STREQ(dst, "zzzzzzz");
}

TEST_F(Cfg, LookupBadInputGivesDefault) {
    std::string path = Write("[s]\nk=1\n");
    // Successive calls expect different texts, so a result left from the call before cannot pass
    // for a new one.
    char dst[16];
    GetProfileStr(dir_.file("absent.ini").c_str(), "s", "k", dst, sizeof(dst), "DEF");
    EXPECT_STREQ(dst, "DEF");
    // On Linux a directory can be opened for reading but its reads fail; it must act like a file
    // without the key.
    GetProfileStr(dir_.path().c_str(), "s", "k", dst, sizeof(dst), "DIR");  // a directory
    EXPECT_STREQ(dst, "DIR");
    GetProfileStr(nullptr, "s", "k", dst, sizeof(dst), "NP");
    EXPECT_STREQ(dst, "NP");
    GetProfileStr(path.c_str(), nullptr, "k", dst, sizeof(dst), "NS");
    EXPECT_STREQ(dst, "NS");
    GetProfileStr(path.c_str(), "s", nullptr, dst, sizeof(dst), "NK");
    EXPECT_STREQ(dst, "NK");
    // A null default counts as the empty string.
    GetProfileStr(path.c_str(), "s", "absent", dst, sizeof(dst), nullptr);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(GetProfileStr(path.c_str(), "s", "k", nullptr, 16, "x"), nullptr);
}

TEST_F(Cfg, LookupReadsTheFileAnewEachTime) {
    std::string path = Write("[s]\nk=1\n");
    EXPECT_EQ(GetProfileInt(path.c_str(), "s", "k", 0), 1);
    // The same path with new content must give the new value, so nothing may be cached by file
    // name.
    WriteFile(path, "[s]\nk=2\n");
    EXPECT_EQ(GetProfileInt(path.c_str(), "s", "k", 0), 2);
}

// --- Integer lookup ---------------------------------------------------------

struct IntCase {
    const char* name;
    std::string line;  // the key line of "k" in section "s"; empty: no key line
    int defaultValue;
    int expected;
};

// Numbers follow the C prefixes: 0x is hexadecimal and a leading 0 octal, so 010 gives 8, and 018
// stops at the 8 and gives 1. The default serves only when the key is absent; a key whose value
// has no digits gives 0. Values above the int range written in hexadecimal, such as semaphore
// keys, keep their bits and come out negative.
std::vector<IntCase> IntCases() {
    return {
        {"decimal", "k=4", 0, 4},
        {"negative", "k=-5", 0, -5},
        {"plus", "k=+6", 0, 6},
        {"hex", "k=0x20010110", 0, 536936720},
        {"hex_upper", "k=0X1f", 0, 31},
        {"octal", "k=010", 0, 8},
        {"zero", "k=0", 7, 0},
        {"empty_value", "k=", 7, 0},
        {"not_numeric", "k=abc", 7, 0},
        {"digits_then_text", "k=12abc", 7, 12},
        {"octal_stops_at_8", "k=018", 7, 1},
        {"absent", "", 77, 77},
        {"absent_negative_default", "", -77, -77},
        {"absent_min_default", "", -2147483647 - 1, -2147483647 - 1},
        // Only the first 29 characters count: 0...017 in 29 characters is 15;
        // one more 7 would make it 0177 (127).
        {"29_characters", "k=" + std::string(27, '0') + "17", 0, 15},
        {"30_characters", "k=" + std::string(27, '0') + "177", 0, 15},
        {"unsigned_key_bits", "k=0xA0010103", 0, static_cast<int>(0xA0010103u)},
    };
}

void PrintTo(const IntCase& c, std::ostream* os) {
    *os << c.name;
}

class IntLookup : public Cfg, public ::testing::WithParamInterface<IntCase> {};

TEST_P(IntLookup, Value) {
    const IntCase& c = GetParam();
    // An empty line in the case leaves the section without the key, which is how the default cases
    // arise.
    std::string path = Write("[s]\n" + c.line + "\n");
    EXPECT_EQ(GetProfileInt(path.c_str(), "s", "k", c.defaultValue), c.expected);
    // The bus's own lookup on the current file agrees.
    lowcfg_SetCfgFileName(path.c_str());
    EXPECT_EQ(lowcfg_GetProfileInt("s", "k", c.defaultValue), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntLookup, ::testing::ValuesIn(IntCases()),
                         [](const ::testing::TestParamInfo<IntCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(Cfg, IntLookupMissingFileGivesDefault) {
    EXPECT_EQ(GetProfileInt(dir_.file("absent").c_str(), "s", "k", 31), 31);
}

// --- Walk -------------------------------------------------------------------

struct Seen {
    // What one callback received, copied into strings so that the comparison after the walk does
    // not depend on the entry's pointers. kind is 1 for a section header and 2 for a key line.
    int kind;
    std::string section;
    std::string key;    // "(null)" for null
    std::string value;  // "(null)" for null
    // Needed to compare whole vectors with EXPECT_EQ; the output operator below makes a mismatch
    // readable.
    bool operator==(const Seen& o) const {
        return kind == o.kind && section == o.section && key == o.key && value == o.value;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.kind << ", '" << s.section << "', '" << s.key << "', '" << s.value
              << "'}";
}

// The walk's user pointer leads here. An index is never negative, so the initial failAt of -1 lets
// every callback succeed.
struct Walk {
    std::vector<Seen> seen;
    std::vector<std::string> files;
    int failAt = -1;  // index of the entry whose callback fails
};

int Collect(CFG_Entry_t* e, void* user) {
    auto* w = static_cast<Walk*>(user);
    // Headers come with null key and value, and a string cannot be built from null, so they are
    // recorded as "(null)".
    w->seen.push_back(
        Seen{e->kind, e->section, e->key ? e->key : "(null)", e->value ? e->value : "(null)"});
    w->files.push_back(e->file);
    // The entry is recorded before the test, so its index is the size less one and a failing entry
    // is still counted.
    if (static_cast<int>(w->seen.size()) - 1 == w->failAt) return -1;
    return 1;  // positive results go on like 0
}

// Lines on which the walk and the keyed lookup differ, besides plain ones. The walk accepts
// indented keys, keeps blanks inside and after a value, and takes a single equal sign as
// separator: k==v gives "=v", where GetProfileStr gives "v".
const char kWalkText[] =
    "top=1\n"
    "[bus:shmem]\n"
    "  indented = value with spaces  \n"
    "k==v\n"
    "\t\"q\"=\"x\" y\n"
    "=nokey\n"
    "   \n"
    "\n"
    "; comment\n"
    "#k=2\n"
    " ;not=comment\n"
    "[queue:a b]x\n"
    "alone\n"
    "[a[b]\n"
    "[]\n"
    "[unterminated\n"
    "k2\t =\t v2\n";

// Blank lines, comments in column one and the line without a key leave no entry. An indented
// semicolon starts no comment, so " ;not=comment" is a key line. A header name ends at the next
// bracket of either kind or at the line's end: [a[b] gives a. WalkStopsWhenACallbackFails relies
// on there being 12 entries.
std::vector<Seen> WalkExpected() {
    const std::string N = "(null)";
    return {
        {2, "", "top", "1"},
        {1, "bus:shmem", N, N},
        {2, "bus:shmem", "indented", "value with spaces  "},
        {2, "bus:shmem", "k", "=v"},
        {2, "bus:shmem", "\"q\"", "\"x\" y"},
        {2, "bus:shmem", ";not", "comment"},
        {1, "queue:a b", N, N},
        {2, "queue:a b", "alone", ""},
        {1, "a", N, N},
        {1, "", N, N},
        {1, "unterminated", N, N},
        {2, "unterminated", "k2", "v2"},
    };
}

TEST_F(Cfg, WalkReportsEveryEntryInOrder) {
    std::string path = Write(kWalkText);
    Walk w;
    EXPECT_EQ(CFG_ForAll(path.c_str(), Collect, &w), 0);
    EXPECT_EQ(w.seen, WalkExpected());
    for (const std::string& f : w.files)
        EXPECT_EQ(f, path);
}

TEST_F(Cfg, WalkReadsCrLfAlike) {
    std::string crlf;
    for (const char* p = kWalkText; *p; ++p) {
        // Every line feed gets a carriage return before it, yet the expected list is the same: the
        // return must not end up in a value, a key or an unterminated section name.
        if (*p == '\n') crlf += '\r';
        crlf += *p;
    }
    std::string path = Write(crlf);
    Walk w;
    EXPECT_EQ(CFG_ForAll(path.c_str(), Collect, &w), 0);
    EXPECT_EQ(w.seen, WalkExpected());
}

TEST_F(Cfg, WalkReadsLongLinesInPieces) {
    // 300 characters: the first piece holds the key and 253 characters of the
    // value, the second piece is a key line of its own without a value.
    std::string path =
        Write("[s]\nk=" + std::string(298, 'v') + "\n[" + std::string(300, 'h') + "]\nafter=1\n");
    Walk w;
    EXPECT_EQ(CFG_ForAll(path.c_str(), Collect, &w), 0);
    const std::string N = "(null)";
    // The header line has 302 characters. Its first piece is the bracket and 254 letters, taken as
    // an unterminated header; the remaining 46 letters and the closing bracket become a key
    // without a value in that section.
    std::vector<Seen> expected = {
        {1, "s", N, N},
        {2, "s", "k", std::string(253, 'v')},
        {2, "s", std::string(45, 'v'), ""},
        {1, std::string(254, 'h'), N, N},
        {2, std::string(254, 'h'), std::string(46, 'h') + "]", ""},
        {2, std::string(254, 'h'), "after", "1"},
    };
    EXPECT_EQ(w.seen, expected);
}

TEST_F(Cfg, WalkStopsWhenACallbackFails) {
    std::string path = Write(kWalkText);
    // The first entry is a key line, the second a header and index 11 the last of the twelve, so a
    // failure at the very end must change the result as well.
    for (int failAt : {0, 1, 11}) {
        SCOPED_TRACE(failAt);
        Walk w;
        w.failAt = failAt;
        EXPECT_EQ(CFG_ForAll(path.c_str(), Collect, &w), -1);
        // No further callback may follow the one that failed.
        EXPECT_EQ(static_cast<int>(w.seen.size()), failAt + 1);
    }
}

TEST_F(Cfg, WalkBadInput) {
    std::string path = Write(kWalkText);
    Walk w;
    // Null arguments are an error, while an absent or empty file is a walk over nothing that
    // returns 0. One Walk serves all the calls, so it must still be empty at the end.
    EXPECT_EQ(CFG_ForAll(nullptr, Collect, &w), -1);
    EXPECT_EQ(CFG_ForAll(path.c_str(), nullptr, &w), -1);
    EXPECT_EQ(CFG_ForAll(dir_.file("absent").c_str(), Collect, &w), 0);
    EXPECT_TRUE(w.seen.empty());
    EXPECT_EQ(CFG_ForAll(Write("").c_str(), Collect, &w), 0);
    EXPECT_TRUE(w.seen.empty());
}

// --- Bus-wide parameters ----------------------------------------------------

TEST_F(Cfg, MandatoryLoadsEverything) {
    // Both kinds of line ends must load the same values.
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol == std::string("\n") ? "LF" : "CRLF");
        std::string e = eol;
        Use("[bus:shmem]" + e + "shmem_file=/tmp/b.shm ; the bus" + e + "num_queues=6" + e +
            "sem_key=0x20010110" + e + "[queue:default]" + e + "max_msg_size=512" + e +
            "msg_per_queue=010" + e + "send_dead=1" + e);
        // Both are set to something other than the file's values before each round, so the checks
        // below prove that the file was read.
        g_BUS_SEM_KEY = 1;
        g_BUS_SEND_DEAD = 0;
        cbi_Mini_Params_t m{};
        Captured c = Capture([&] { EXPECT_EQ(lowcfg_GetMandatory(&m), 0); });
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(m.numQueues, 6);
        EXPECT_STREQ(m.shmemFile, "/tmp/b.shm");
        EXPECT_EQ(m.maxMsgSize, 512);
        // msg_per_queue=010 is read as octal, hence 8.
        EXPECT_EQ(m.msgPerQueue, 8);
        EXPECT_EQ(g_BUS_MAXQUES, 6);
        EXPECT_EQ(g_BUS_MAXMSGSIZE, 512);
        EXPECT_EQ(g_BUS_MSGPERQUE, 8);
        EXPECT_EQ(g_BUS_SEM_KEY, 536936720);
        EXPECT_EQ(g_BUS_SEND_DEAD, 1);
    }
}

TEST_F(Cfg, MandatoryQuotedPathKeepsQuotes) {
    Use("[bus:shmem]\nshmem_file=\"/tmp/my bus.shm\"\nnum_queues=1\n"
        "[queue:default]\nmax_msg_size=1\nmsg_per_queue=1\n");
    cbi_Mini_Params_t m{};
    EXPECT_EQ(lowcfg_GetMandatory(&m), 0);
    // The quotes protect the blank from cutting the value, and the loader passes them on as part
    // of the path.
    EXPECT_STREQ(m.shmemFile, "\"/tmp/my bus.shm\"");
}

TEST_F(Cfg, MandatoryMissingFileChangesNothing) {
    std::string path = dir_.file("absent.ini");
    lowcfg_SetCfgFileName(path.c_str());
    g_BUS_MAXQUES = 33;
    cbi_Mini_Params_t m;
    // Filled with a pattern and copied, so that the byte comparison finds a write to any field,
    // even of 0.
    memset(&m, 0x5a, sizeof(m));
    cbi_Mini_Params_t before = m;
    int rc = 0;
    Captured c = Capture([&] { rc = lowcfg_GetMandatory(&m); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c.out, "[ICB] No such config.file: " + path + "\n");
    EXPECT_EQ(memcmp(&m, &before, sizeof(m)), 0);
    // The absent file is refused before any setting is touched.
    EXPECT_EQ(g_BUS_MAXQUES, 33);
}

TEST_F(Cfg, MandatoryReportsEachMissingValueInOrder) {
    std::string path = Use("; nothing here\n[bus:shmem]\nsem_key=0x30\n");
    // Set to 1, so the check at the end can tell a kept value from a reset to 0.
    g_BUS_SEND_DEAD = 1;
    cbi_Mini_Params_t m{};
    int rc = 0;
    Captured c = Capture([&] { rc = lowcfg_GetMandatory(&m); });
    EXPECT_EQ(rc, -1);
    // One call reports all four missing values instead of stopping at the first, with the default
    // section's before the bus section's.
    EXPECT_EQ(c.out, MissingMsg("queue:default", "max_msg_size", path) +
                         MissingMsg("queue:default", "msg_per_queue", path) +
                         MissingMsg("bus:shmem", "shmem_file", path) +
                         MissingMsg("bus:shmem", "num_queues", path));
    // What was read is stored all the same, and the optional values still load.
    EXPECT_EQ(m.maxMsgSize, -1);
    EXPECT_EQ(m.msgPerQueue, -1);
    EXPECT_STREQ(m.shmemFile, "");
    EXPECT_EQ(m.numQueues, -1);
    // The globals take over the -1 that stands for an absent number, although the call fails.
    EXPECT_EQ(g_BUS_MAXMSGSIZE, -1);
    EXPECT_EQ(g_BUS_MSGPERQUE, -1);
    EXPECT_EQ(g_BUS_MAXQUES, -1);
    EXPECT_EQ(g_BUS_SEM_KEY, 0x30);
    EXPECT_EQ(g_BUS_SEND_DEAD, 1);
}

struct BadValueCase {
    const char* name;
    std::string line;  // replaces "max_msg_size=512" in a good file
    // What maxMsgSize holds after the refusal: the number as read, or -1 when the key was not
    // found.
    int stored;
};

TEST_F(Cfg, MandatoryBadValues) {
    std::vector<BadValueCase> cases = {
        {"empty", "max_msg_size=", 0},
        {"zero", "max_msg_size=0", 0},
        {"negative", "max_msg_size=-4", -4},
        {"text", "max_msg_size=big", 0},
        {"indented_is_absent", " max_msg_size=512", -1},
    };
    for (const BadValueCase& bc : cases) {
        SCOPED_TRACE(bc.name);
        std::string text = GoodConfig("/tmp/b.shm");
        // Replaces just this line, so the other mandatory values stay good and must cause no
        // message of their own.
        text.replace(text.find("max_msg_size=512"), strlen("max_msg_size=512"), bc.line);
        std::string path = Use(text);
        cbi_Mini_Params_t m{};
        int rc = 0;
        Captured c = Capture([&] { rc = lowcfg_GetMandatory(&m); });
        EXPECT_EQ(rc, -1);
        // A value that is present but not positive gives the same message as a missing one.
        EXPECT_EQ(c.out, MissingMsg("queue:default", "max_msg_size", path));
        EXPECT_EQ(m.maxMsgSize, bc.stored);
        // A bad value does not keep the others from being read.
        EXPECT_EQ(m.msgPerQueue, 10);
        EXPECT_EQ(m.numQueues, 4);
    }
}

TEST_F(Cfg, OptionalValuesKeepWhatIsInForce) {
    Use(GoodConfig("/tmp/b.shm"));
    // The good file has neither sem_key nor send_dead, so these values must survive the load.
    g_BUS_SEM_KEY = 0x1234;
    g_BUS_SEND_DEAD = 1;
    g_BUS_SHM_KEY = 0x20010101;
    cbi_Mini_Params_t m{};
    EXPECT_EQ(lowcfg_GetMandatory(&m), 0);
    EXPECT_EQ(g_BUS_SEM_KEY, 0x1234);
    EXPECT_EQ(g_BUS_SEND_DEAD, 1);
    EXPECT_EQ(g_BUS_SHM_KEY, 0x20010101);  // never set from the file
}

// A replacement lookup that serves every value itself.
char* FakeLookup(const char*, const char* section, const char* key, char* dst, int size,
                 const char* defaultValue) {
    // Starts from the default, so keys this function does not serve, such as sem_key, keep the
    // value in force. Building the strings needs non-null section, key and default.
    std::string s = section, k = key, v = defaultValue;
    if (k == "shmem_file") v = "/from/hook";
    if (k == "num_queues" || k == "max_msg_size" || k == "msg_per_queue") v = "3";
    if (s == "queue:default" && k == "send_dead") v = "1";
    snprintf(dst, static_cast<size_t>(size), "%s", v.c_str());
    return dst;
}

TEST_F(Cfg, KeyedLookupsGoThroughTheHook) {
    // The file must exist, since the loader refuses an absent one, and its path differs from the
    // hook's to show which source was used.
    Use("[bus:shmem]\nshmem_file=/from/file\n");
    cbi_GetProfileStr_t saved = cbi_SYS_GetProfileStr;
    cbi_SYS_GetProfileStr = FakeLookup;
    cbi_Mini_Params_t m{};
    int rc = lowcfg_GetMandatory(&m);
    // Put back before the checks, so that later tests read real files again.
    cbi_SYS_GetProfileStr = saved;
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(m.shmemFile, "/from/hook");
    EXPECT_EQ(m.numQueues, 3);
    EXPECT_EQ(g_BUS_SEND_DEAD, 1);
}

TEST_F(Cfg, LoadConfigFileFillsTheProcessRecord) {
    std::string path = Use(GoodConfig("/tmp/p.shm"));
    EXPECT_EQ(icb_LoadConfigFile(path.c_str(), 0), 0);
    EXPECT_STREQ(pSegm->mini.shmemFile, "/tmp/p.shm");
    EXPECT_EQ(pSegm->mini.numQueues, 4);
    EXPECT_EQ(pSegm->mini.maxMsgSize, 512);
    EXPECT_EQ(pSegm->mini.msgPerQueue, 10);
    // From here the load must fail, to show that the process record keeps what the good load
    // stored. The path is passed as g_CfgFileName itself, so the name being set is its own source.
    lowcfg_SetCfgFileName(dir_.file("absent").c_str());
    Captured c = Capture([] { EXPECT_EQ(icb_LoadConfigFile(g_CfgFileName, 1), -1); });
    EXPECT_EQ(c.out, "[ICB] No such config.file: " + dir_.file("absent") + "\n");
    EXPECT_STREQ(pSegm->mini.shmemFile, "/tmp/p.shm");
}

// --- Unknown keys -----------------------------------------------------------

// A key that no section of the system reads gets one warning line naming the
// file, section and key; the keys of the bus's sections, and every key of the
// sections that the programs read themselves, get none. The load goes on as
// before, and the file is named once per process.
TEST_F(Cfg, UnknownKeysAreNamedOnceAndIgnored) {
    const std::string path =
        Use("early = 1\n"
            "[bus:shmem]\nshmem_file=/tmp/x.shm\nnum_queues=4\nsem_key=0x20010110\nnum_queeus=5\n"
            "[queue:default]\nmax_msg_size=512\nmsg_per_queue=10\nsend_dead=0\nsend_daed = 1\n"
            "[queue:a]\nprotocol=fast\nmsg_per_queue=20\nmax_msg_size=64\nsend_dead=1\n"
            "[mgt:params]\n6 = integer 1720\nanything = goes\n"
            "[bridge]\nnode = a\nnats_url = nats://127.0.0.1:4222\n"
            "[sqlite]\nfile = x.db\n");
    const char* kWarn = "[CBI] WARNING: unknown key [%s]'%s' ignored; cfg.file=(%s);\n";
    std::string want;
    for (const auto& sk :
         std::vector<std::pair<const char*, const char*>>{{"", "early"},
                                                          {"bus:shmem", "num_queeus"},
                                                          {"queue:default", "send_daed"},
                                                          {"sqlite", "file"}}) {
        char line[512];
        snprintf(line, sizeof line, kWarn, sk.first, sk.second, path.c_str());
        want += line;
    }
    cbi_Mini_Params_t p;
    int r = -1;
    Captured cap = Capture([&] { r = lowcfg_GetMandatory(&p); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cap.out, want);
    EXPECT_EQ(p.numQueues, 4) << "the misspelt key is ignored";
    EXPECT_EQ(g_BUS_SEND_DEAD, 0);
    // A second load of the same file names nothing.
    cap = Capture([&] { r = lowcfg_GetMandatory(&p); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(lowcfg_WarnUnknownKeys(path.c_str()), 0);
}

// Why a configuration file cannot be read, for the programs to say.
TEST_F(Cfg, CfgFileErrorSaysWhy) {
    EXPECT_EQ(lowcfg_CfgFileError(Write("[bus:shmem]\n").c_str()), 0);
    EXPECT_EQ(lowcfg_CfgFileError(dir_.file("missing.ini").c_str()), ENOENT);
    EXPECT_EQ(lowcfg_CfgFileError(dir_.path().c_str()), EISDIR);
    EXPECT_EQ(lowcfg_CfgFileError(nullptr), EINVAL);
}

// --- Queue list -------------------------------------------------------------

struct Names {
    // A list of n null slots as the loader expects it. The loader allocates each name, and the
    // list's owner releases it with free; slots never filled hold null, for which free does
    // nothing.
    explicit Names(int n) : v(static_cast<size_t>(n), nullptr) {}
    ~Names() {
        for (char* p : v)
            free(p);
    }
    std::vector<char*> v;
};

struct ListCase {
    const char* name;
    std::string headers;
    std::vector<std::string> expected;
};

TEST_F(Cfg, QueueListNames) {
    // Only headers with the queue: prefix in column one count, and the name ends at the first
    // blank, tab or bracket. The section named exactly default is left out, compared with case, so
    // Default and defaultx are queues. Names are neither merged nor checked: a duplicate counts
    // twice and an empty name once.
    std::vector<ListCase> cases = {
        {"default_not_counted", "[queue:default]\n[queue:a]\n[queue:b]\n", {"a", "b"}},
        {"file_order", "[queue:z]\nk=1\n[queue:a]\n", {"z", "a"}},
        {"cut_at_blank", "[queue:a b]\n", {"a"}},
        {"cut_at_tab", "[queue:t\tu]\n", {"t"}},
        {"cut_at_bracket", "[queue:x]tail\n[queue:y[z]\n", {"x", "y"}},
        {"crlf", "[queue:c]\r\n", {"c"}},
        {"unterminated", "[queue:open\n", {"open"}},
        {"empty_name", "[queue:]\n", {""}},
        {"defaultx_counted", "[queue:defaultx]\n[queue:Default]\n", {"defaultx", "Default"}},
        {"duplicates_each_count", "[queue:d]\n[queue:d]\n", {"d", "d"}},
        {"column_one_only", " [queue:no]\n;[queue:no2]\n[queue:yes]\n", {"yes"}},
        {"long_name", "[queue:" + std::string(40, 'L') + "]\n", {std::string(40, 'L')}},
    };
    for (const ListCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        Use(lc.headers);
        // Four slots are more than any row fills, so the loop at the end also sees slots that must
        // stay null.
        Names names(4);
        Captured c;
        int rc = 0;
        c = Capture([&] { rc = lowcfg_LoadQueNameList(4, names.v.data()); });
        EXPECT_EQ(c.out, "");
        ASSERT_EQ(rc, static_cast<int>(lc.expected.size()));
        for (size_t i = 0; i < lc.expected.size(); ++i) {
            ASSERT_NE(names.v[i], nullptr);
            EXPECT_EQ(std::string(names.v[i]), lc.expected[i]);
        }
        for (size_t i = lc.expected.size(); i < 4; ++i)
            EXPECT_EQ(names.v[i], nullptr);
    }
}

TEST_F(Cfg, QueueListTooManyQueues) {
    std::string path = Use(GoodConfig("/tmp/b.shm", "[queue:a]\n[queue:b]\n[queue:c]\n"));
    Names names(2);
    int rc = 0;
    Captured c = Capture([&] { rc = lowcfg_LoadQueNameList(2, names.v.data()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c.out, "Too many queues defined, or max. too low (2), file: " + path + "\n");
    // The names stored before the limit was met stay in the list after the refusal, so the caller
    // still has to release them.
    EXPECT_STREQ(names.v[0], "a");
    EXPECT_STREQ(names.v[1], "b");

    Use(GoodConfig("/tmp/b.shm", "[queue:a]\n[queue:b]\n"));
    Names two(2);
    // As many queues as slots is still within the limit; only one more is refused.
    EXPECT_EQ(lowcfg_LoadQueNameList(2, two.v.data()), 2);
}

TEST_F(Cfg, QueueListFailures) {
    // The default section gives values to queues but is no queue itself, so a file with nothing
    // else has none.
    std::string path = Use(GoodConfig("/tmp/b.shm", "[queue:default]\n"));
    Names names(3);
    int rc = 0;
    Captured c = Capture([&] { rc = lowcfg_LoadQueNameList(3, names.v.data()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c.out, "No queues defined (file " + path + ")\n");

    std::string absent = dir_.file("absent.ini");
    lowcfg_SetCfgFileName(absent.c_str());
    c = Capture([&] { rc = lowcfg_LoadQueNameList(3, names.v.data()); });
    EXPECT_EQ(rc, -1);
    // The walk over an absent file reports nothing, so its own message is followed by the one for
    // an empty list.
    EXPECT_EQ(c.out,
              "No such config. file: (" + absent + ")\nNo queues defined (file " + absent + ")\n");

    // No room at all, or no array: the first queue is already one too many.
    Use("[queue:a]\n");
    // The limit is tested before a slot is written, so with room for 0 the null array is not
    // touched.
    c = Capture([&] { rc = lowcfg_LoadQueNameList(0, nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(c.out.find("Too many queues defined, or max. too low (0)"), std::string::npos);
}

// --- Queue definitions ------------------------------------------------------

TEST_F(Cfg, QueueDefinitions) {
    Use("[queue:default]\nmax_msg_size=2048\nmsg_per_queue=100\n"
        "[queue:voice]\nmsg_per_queue=50\nmax_msg_size=512\nsend_dead=1\n"
        "[queue:zero]\nmsg_per_queue=0\nmax_msg_size=-2\n"
        "[queue:a b]\nmsg_per_queue=5\n"
        "[queue:abcdefghijklmnopqrst]\nmsg_per_queue=7\n"
        "[queue:quiet]\nsend_dead=0\n");
    // The fallback values come from this record, which the caller passes in; send_dead alone falls
    // back to the global g_BUS_SEND_DEAD.
    cbi_Mini_Params_t defaults{};
    defaults.maxMsgSize = 2048;
    defaults.msgPerQueue = 100;
    g_BUS_SEND_DEAD = 0;
    // flagsBefore and flagsAfter show that only the QUE_SEND_DEAD bit is set or cleared and that
    // other bits pass through.
    struct Case {
        const char* name;
        int msgCount, maxMsgSize;
        uint32_t flagsBefore, flagsAfter;
        const char* stored;
    };
    // Values that are not positive count as absent: zero has 0 and -2 in the file and gets 100 and
    // 2048. The long name is looked up in full, which finds its count of 7, and only the stored
    // copy is cut to 15 characters.
    std::vector<Case> cases = {
        {"voice", 50, 512, 0, QUE_SEND_DEAD, "voice"},
        {"other", 100, 2048, 0, 0, "other"},
        {"zero", 100, 2048, 0, 0, "zero"},
        {"a", 100, 2048, 0, 0, "a"},  // "[queue:a b]" is not its section
        {"abcdefghijklmnopqrst", 7, 2048, 0, 0, "abcdefghijklmno"},
        {"quiet", 100, 2048, QUE_SEMS_OK | QUE_SEND_DEAD, QUE_SEMS_OK, "quiet"},
        {"voice", 50, 512, QUE_SEMS_OK, QUE_SEMS_OK | QUE_SEND_DEAD, "voice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lowQueSizePrm_t q;
        q.flags = c.flagsBefore;
        EXPECT_EQ(lowcfg_GetQueDef(c.name, &q, &defaults), 0);
        EXPECT_EQ(q.msgCount, c.msgCount);
        EXPECT_EQ(q.maxMsgSize, c.maxMsgSize);
        EXPECT_EQ(q.flags, c.flagsAfter);
        EXPECT_STREQ(q.name, c.stored);
    }
    // Without a key of its own a queue takes the default section's send_dead.
    g_BUS_SEND_DEAD = 1;
    lowQueSizePrm_t q;
    lowcfg_GetQueDef("other", &q, &defaults);
    EXPECT_EQ(q.flags, static_cast<uint32_t>(QUE_SEND_DEAD));
    // A send_dead=0 of the queue's own overrides the global 1 and clears the bit that the call
    // before had set.
    lowcfg_GetQueDef("quiet", &q, &defaults);
    EXPECT_EQ(q.flags, 0u);
}

TEST_F(Cfg, QueueDefinitionLongNameDoesNotOverrun) {
    Use("[queue:x]\n");
    cbi_Mini_Params_t defaults{};
    defaults.maxMsgSize = 1;
    defaults.msgPerQueue = 2;
    // Far longer than the name field, and also too long for a header that the 255-character pieces
    // could hold, so the defaults must apply.
    std::string name(400, 'n');
    lowQueSizePrm_t q;
    EXPECT_EQ(lowcfg_GetQueDef(name.c_str(), &q, &defaults), 0);
    EXPECT_EQ(std::string(q.name), std::string(15, 'n'));
    EXPECT_EQ(q.msgCount, 2);
    // A null name is stored as the empty string, and the call still succeeds.
    EXPECT_EQ(lowcfg_GetQueDef(nullptr, &q, &defaults), 0);
    EXPECT_STREQ(q.name, "");
}

// --- Creation record --------------------------------------------------------

TEST(CfgRecord, AllocGivesAnEmptyRecord) {
    lowCreationPrm_t* r = icb_AllocSprm(3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->shmemFile, nullptr);
    // maxQueues is the room in both arrays, numQueues the part in use; a new record uses none of
    // it.
    EXPECT_EQ(r->maxQueues, 3);
    EXPECT_EQ(r->numQueues, 0);
    EXPECT_EQ(r->userData, nullptr);
    EXPECT_EQ(r->userAreaSize, 0);
    ASSERT_NE(r->queues, nullptr);
    ASSERT_NE(r->queNames, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r->queNames[i], nullptr);
        EXPECT_EQ(r->queues[i].msgCount, 0);
        EXPECT_EQ(r->queues[i].maxMsgSize, 0);
        EXPECT_EQ(r->queues[i].flags, 0u);
        EXPECT_STREQ(r->queues[i].name, "");
    }
    // In a shared process this holds because the tests that register a record clear it again
    // before they end.
    EXPECT_EQ(icbGetSprm(), nullptr);  // allocating does not register it
    icb_DeleteSprm(r);
    // A negative size is refused, while 0 gives a valid record without room.
    EXPECT_EQ(icb_AllocSprm(-1), nullptr);
    lowCreationPrm_t* none = icb_AllocSprm(0);
    ASSERT_NE(none, nullptr);
    icb_DeleteSprm(none);
}

TEST(CfgRecord, LoadBuildsTheWholeRecord) {
    orvane_test::BusEnv env;
    g_BUS_SEND_DEAD = 0;
    // A count or size of 0 ends in the bus-wide value: data gets 100 and 2048, and ctl gets 100
    // and its own 64.
    std::string path =
        env.Write({{"voice", 50, 512, 1}, {"data", 0, 0, -1}, {"ctl", 0, 64, 0}}, 5, 2048, 100, 0);
    lowCreationPrm_t* r = nullptr;
    Captured c = Capture([&] { r = icb_LoadSprmAlloc(path.c_str()); });
    ASSERT_NE(r, nullptr) << c.out;
    EXPECT_EQ(c.out, "");
    // A successful load registers the record as the current one as well as returning it.
    EXPECT_EQ(icbGetSprm(), r);
    EXPECT_STREQ(g_CfgFileName, path.c_str());
    EXPECT_STREQ(pSegm->mini.shmemFile, env.busFile().c_str());
    EXPECT_EQ(g_BUS_SEM_KEY, env.key());
    ASSERT_NE(r->shmemFile, nullptr);
    EXPECT_STREQ(r->shmemFile, env.busFile().c_str());
    // The record must have its own copy of the path, so that a later load into the process record
    // does not change it.
    EXPECT_NE(r->shmemFile, pSegm->mini.shmemFile);
    EXPECT_EQ(r->maxQueues, 5);
    EXPECT_EQ(r->numQueues, 3);
    EXPECT_EQ(r->userData, nullptr);
    EXPECT_EQ(r->userAreaSize, 0);
    const char* names[] = {"voice", "data", "ctl"};
    int counts[] = {50, 100, 100}, sizes[] = {512, 2048, 64};
    uint32_t flags[] = {QUE_SEND_DEAD, 0, 0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(r->queNames[i], names[i]);
        EXPECT_STREQ(r->queues[i].name, names[i]);
        EXPECT_EQ(r->queues[i].msgCount, counts[i]);
        EXPECT_EQ(r->queues[i].maxMsgSize, sizes[i]);
        EXPECT_EQ(r->queues[i].flags, flags[i]);
    }
    // The file allows five queues and defines three; the slots between the two numbers stay empty.
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(r->queNames[i], nullptr);
        EXPECT_STREQ(r->queues[i].name, "");
        EXPECT_EQ(r->queues[i].msgCount, 0);
    }
    icbSetSprm(nullptr);
    icb_DeleteSprm(r);
}

TEST(CfgRecord, LongQueueNameKeptInFullInTheList) {
    orvane_test::BusEnv env;
    std::string path = env.Write({{"abcdefghijklmnopqrst", 9, 0, -1}}, 2);
    // Callers hand the current file name itself back in.
    lowcfg_SetCfgFileName(path.c_str());
    lowCreationPrm_t* r = icb_LoadSprmAlloc(lowcfg_GetCfgFileName());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->queNames[0], "abcdefghijklmnopqrst");
    EXPECT_STREQ(r->queues[0].name, "abcdefghijklmno");
    // The count of 9 is found only by looking up the section with the full name, which is why the
    // list keeps all 20 characters while the definition keeps 15.
    EXPECT_EQ(r->queues[0].msgCount, 9);
    icbSetSprm(nullptr);
    icb_DeleteSprm(r);
}

TEST(CfgRecord, LoadFailures) {
    orvane_test::BusEnv env;
    lowCreationPrm_t* previous = icb_AllocSprm(1);
    ASSERT_NE(previous, nullptr);
    icbSetSprm(previous);

    // Mandatory values fail before a record exists: the current one stays.
    std::string path = env.WriteRaw("[bus:shmem]\nnum_queues=2\n");
    // Starts as a non-null pointer, so the null below must come from the call.
    lowCreationPrm_t* r = previous;
    Captured c = Capture([&] { r = icb_LoadSprmAlloc(path.c_str()); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(icbGetSprm(), previous);
    EXPECT_NE(c.out.find(MissingMsg("queue:default", "max_msg_size", path)), std::string::npos);

    // The queue list fails after the new record was registered: it is released
    // and unregistered, so nothing points at it.
    path = env.Write({{"a"}, {"b"}, {"c"}}, 2);
    c = Capture([&] { r = icb_LoadSprmAlloc(path.c_str()); });
    EXPECT_EQ(r, nullptr);
    // The failed load neither brings the previous record back nor releases it; the test still owns
    // it and deletes it at the end.
    EXPECT_EQ(icbGetSprm(), nullptr);
    EXPECT_EQ(c.out, "Too many queues defined, or max. too low (2), file: " + path + "\n");

    // An empty queue list fails at the same late stage, after registration, and must clean up in
    // the same way.
    path = env.Write({}, 2);
    c = Capture([&] { r = icb_LoadSprmAlloc(path.c_str()); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(icbGetSprm(), nullptr);
    EXPECT_EQ(c.out, "No queues defined (file " + path + ")\n");

    std::string absent = env.dir().file("absent.ini");
    c = Capture([&] { r = icb_LoadSprmAlloc(absent.c_str()); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(c.out, "[ICB] No such config.file: " + absent + "\n");
    icb_DeleteSprm(previous);
}

// --- Existence check --------------------------------------------------------

TEST_F(Cfg, BusIsCreated) {
    std::string bus = dir_.file("bus.shm");
    std::string path = Write(GoodConfig(bus));
    int rc = 0;
    Captured c = Capture([&] { rc = lowcfg_BusIsCreatedCFG(path.c_str()); });
    EXPECT_EQ(rc, -1);  // no bus file yet
    EXPECT_EQ(c.out, "");
    // The check makes the given file the current one as a side effect, even when the answer is
    // that no bus exists.
    EXPECT_STREQ(g_CfgFileName, path.c_str());

    // One byte will do: the check asks whether the file exists and does not look at its content.
    WriteFile(bus, "x");
    c = Capture([&] { rc = lowcfg_BusIsCreatedCFG(path.c_str()); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(c.out, "");
}

TEST_F(Cfg, BusIsCreatedWithoutBusFileName) {
    std::string path = Write("[bus:shmem]\nnum_queues=1\nshmem_file=\n");
    int rc = 0;
    Captured c = Capture([&] { rc = lowcfg_BusIsCreatedCFG(path.c_str()); });
    // The answer is 1 here as for a bus that exists, so only the printed message tells the two
    // cases apart.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(c.out, MissingMsg("bus:shmem", "shmem_file", path));
}

TEST_F(Cfg, BusIsCreatedWithoutConfigFile) {
    std::string path = dir_.file("absent.ini");
    int rc = 0;
    Captured c = Capture([&] { rc = lowcfg_BusIsCreatedCFG(path.c_str()); });
    EXPECT_EQ(rc, -1);
    // The wording differs from the "[ICB] No such config.file" of lowcfg_GetMandatory, so the two
    // messages cannot share an expected text.
    EXPECT_EQ(c.out, "No such config. file: " + path + "\n");
    EXPECT_STREQ(g_CfgFileName, path.c_str());
}

}  // namespace
