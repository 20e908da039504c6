// orvane-busadm as an operator meets it: verify on sound, damaged, locked and
// busy buses (and that it leaves the bus file and every semaphore value as it
// found them), the JSON documents of status and verify read back by a strict
// parser, data on standard output and the bus library's lines on standard
// error, a missing configuration or bus file for every command, and create
// --adopt (the service's start) on what a bus left behind.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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

// --- A strict JSON reader ------------------------------------------------------------
//
// Refuses what RFC 8259 refuses: unescaped control characters, unknown
// escapes, malformed UTF-8, trailing text. Strings come back as UTF-8.

struct Json {
    // kind says which of the members below carries the value; the others keep their defaults. A
    // fresh Json is therefore null, which is also what a failed lookup gives.
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> items;
    // Members stay in document order and a repeated key is kept twice; operator[] then returns the
    // first of them.
    std::vector<std::pair<std::string, Json>> fields;

    // A missing key, or a value that is no object, gives a shared null value instead of an error.
    // Chains such as q["owner"]["pid"] can therefore be read without a check on the way: they end
    // in 0, false or an empty string. The reference points into this value, so the document must
    // outlive it.
    const Json& operator[](const std::string& key) const {
        static const Json missing;
        for (const auto& f : fields)
            if (f.first == key) return f.second;
        return missing;
    }
    bool has(const std::string& key) const {
        for (const auto& f : fields)
            if (f.first == key) return true;
        return false;
    }
    // Cuts the fraction off; a value that is no number gives 0.
    long num() const { return static_cast<long>(n); }
};

// A recursive descent parser over one cursor, p_. Each parsing method starts at the cursor and
// leaves it just behind what it consumed. An error is thrown as a std::string from any depth and
// ends in Read, so the methods between need no error returns.
class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : t_(text) {}
    // The document, or an error in *error.
    Json Read(std::string* error) {
        Json v;
        // *error is written in the catch branch alone; on success it stays as the caller passed
        // it. If Value throws, v is still null, but if text after the document is the error, v
        // already holds the parsed document.
        try {
            v = Value();
            Blanks();
            // Blanks may follow the document, other text may not: {"a":1}x stops here with the
            // cursor at byte 7.
            if (p_ != t_.size()) Fail("text after the document");
        } catch (const std::string& e) {
            *error = e;
        }
        return v;
    }

  private:
    // Throws a std::string, the type that Read catches, so the two must change together. With
    // [[noreturn]] the callers need no return value after a failed check.
    [[noreturn]] void Fail(const std::string& why) { throw why + " at byte " + std::to_string(p_); }
    void Blanks() {
        // strchr also finds the terminating zero of its list, so a zero byte in the text would
        // count as a blank without the last test.
        while (p_ < t_.size() && strchr(" \t\r\n", t_[p_]) && t_[p_] != '\0')
            ++p_;
    }
    // At the end of the text this gives '\0', which matches no JSON token, so callers can look
    // ahead without a bounds check of their own.
    char Peek() { return p_ < t_.size() ? t_[p_] : '\0'; }
    void Expect(char c) {
        if (Peek() != c) Fail(std::string("expected ") + c);
        ++p_;
    }
    void Word(const char* w) {
        if (t_.compare(p_, strlen(w), w) != 0) Fail(std::string("expected ") + w);
        p_ += strlen(w);
    }
    // Appends code point v in one to four bytes. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3
    // and 0x80 | 0x29 = 0xA9. The caller must have ruled out surrogates; the largest value a pair
    // can form is 0x10FFFF, so four bytes are enough.
    static void Utf8(unsigned v, std::string* out) {
        if (v < 0x80) {
            *out += static_cast<char>(v);
        } else if (v < 0x800) {
            *out += static_cast<char>(0xC0 | v >> 6);
            *out += static_cast<char>(0x80 | (v & 0x3F));
        } else if (v < 0x10000) {
            *out += static_cast<char>(0xE0 | v >> 12);
            *out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | v >> 18);
            *out += static_cast<char>(0x80 | (v >> 12 & 0x3F));
            *out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (v & 0x3F));
        }
    }
    // Expects the cursor behind the 'u' and takes exactly four hex digits in either case. The
    // length is checked once before the loop, which is what makes the unchecked reads in it valid.
    unsigned Hex4() {
        if (p_ + 4 > t_.size()) Fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[p_++];
            // Four bits a digit, first digit highest: "00e9" ends as 0xE9.
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                Fail("bad \\u escape");
        }
        return v;
    }
    // Returns the decoded contents, with the cursor behind the closing quote. Object keys come
    // through here as well, so they are held to the same escaping and UTF-8 rules as values.
    std::string String() {
        Expect('"');
        std::string out;
        for (;;) {
            if (p_ >= t_.size()) Fail("unterminated string");
            // Unsigned, because where char is signed a byte of 0x80 or more would be negative and
            // be refused below as a control character.
            unsigned char c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c < 0x20) Fail("unescaped control character");
            if (c == '\\') {
                ++p_;
                // A backslash at the very end of the text makes this '\0'. The step behind it then
                // passes the end, but the unknown escape branch throws before another byte is
                // read.
                char e = Peek();
                ++p_;
                // The two strings run in parallel: the position of the escape letter in the first
                // picks the byte in the second, so 'n' at index 5 gives a line feed. A new escape
                // must go into both at the same index.
                const char* from = "\"\\/bfnrt";
                const char* to = "\"\\/\b\f\n\r\t";
                if (e == 'u') {
                    unsigned v = Hex4();
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        Word("\\u");
                        unsigned lo = Hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) Fail("lone surrogate");
                        v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (v >= 0xDC00 && v <= 0xDFFF) {
                        // A low half that comes first has no partner before it.
                        Fail("lone surrogate");
                    }
                    Utf8(v, &out);
                } else if (e != '\0' && strchr(from, e)) {
                    // The '\0' test in the condition keeps strchr from matching the end of the
                    // list, which would index the terminator of the second string.
                    out += to[strchr(from, e) - from];
                } else {
                    Fail("unknown escape");
                }
                // The escape is fully consumed here; the code below handles unescaped bytes.
                continue;
            }
            // Raw UTF-8: exactly one well-formed sequence.
            size_t len = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
            // Length 0 stands for a byte that cannot begin a sequence: a continuation byte, 0xC0
            // or 0xC1, or one above 0xF4. The second test refuses a sequence cut off by the end of
            // the text before its bytes are read.
            if (len == 0 || p_ + len > t_.size()) Fail("malformed UTF-8");
            // Drops the length marker of the first byte: the mask is 0x1F for two bytes, 0x0F for
            // three and 0x07 for four.
            unsigned v = len == 1 ? c : c & (0x7F >> len);
            for (size_t i = 1; i < len; ++i) {
                unsigned char k = static_cast<unsigned char>(t_[p_ + i]);
                // A closing quote in place of a continuation byte is caught here, so a broken
                // sequence cannot swallow the end of its string.
                if ((k & 0xC0) != 0x80) Fail("malformed UTF-8");
                v = v << 6 | (k & 0x3F);
            }
            // The smallest code point that needs each length, indexed by length. It refuses
            // overlong forms that the first byte does not reveal: E0 80 80 decodes to 0, below the
            // 0x800 of three bytes. The upper limit is needed too, as F4 90 80 80 would give
            // 0x110000.
            const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
                Fail("malformed UTF-8");
            out.append(t_, p_, len);
            p_ += len;
        }
    }
    // The first character behind the blanks decides the kind, and what matches no other kind must
    // be a number. Containers call this method again for their contents, so nesting is recursion.
    Json Value() {
        Blanks();
        Json v;
        char c = Peek();
        if (c == '{') {
            v.kind = Json::kObject;
            ++p_;
            Blanks();
            // The empty object is settled before the loop. Inside the loop a key is required after
            // each comma, so {"a":1,} is refused rather than taken as finished.
            if (Peek() == '}') return ++p_, v;
            for (;;) {
                Blanks();
                std::string k = String();
                Blanks();
                Expect(':');
                v.fields.emplace_back(k, Value());
                Blanks();
                if (Peek() == '}') return ++p_, v;
                Expect(',');
            }
        }
        if (c == '[') {
            v.kind = Json::kArray;
            ++p_;
            Blanks();
            // As with objects, a closing bracket directly behind a comma is no end: in [1,] the
            // next call to Value meets it at byte 3 and fails with "not a value".
            if (Peek() == ']') return ++p_, v;
            for (;;) {
                v.items.push_back(Value());
                Blanks();
                if (Peek() == ']') return ++p_, v;
                Expect(',');
            }
        }
        if (c == '"') {
            v.kind = Json::kString;
            v.s = String();
            return v;
        }
        if (c == 't' || c == 'f') {
            v.kind = Json::kBool;
            // The first letter just picks the word to expect; Word then checks the whole of it, so
            // "tru" or "fals" is still refused.
            v.b = c == 't';
            Word(v.b ? "true" : "false");
            return v;
        }
        if (c == 'n') {
            // Nothing to store, as null is the kind a Json starts with.
            Word("null");
            return v;
        }
        // An empty or cut-off text also arrives here, with Peek giving '\0', and fails as "not a
        // value".
        size_t start = p_;
        if (Peek() == '-') ++p_;
        if (!isdigit(static_cast<unsigned char>(Peek()))) Fail("not a value");
        // Refuses 01 and -01, while 0 and 0.5 pass because no digit follows the zero directly.
        if (Peek() == '0' && p_ + 1 < t_.size() && isdigit(static_cast<unsigned char>(t_[p_ + 1])))
            Fail("leading zero");
        while (isdigit(static_cast<unsigned char>(Peek())) || strchr(".eE+-", Peek()) != nullptr) {
            // strchr matches the '\0' that Peek gives at the end of the text; without this break a
            // number that ends the document would keep the loop running.
            if (Peek() == '\0') break;
            ++p_;
        }
        v.kind = Json::kNumber;
        // The text from start includes the sign, so -1.5e2 gives -150.
        v.n = strtod(t_.substr(start, p_ - start).c_str(), nullptr);
        return v;
    }

    // An own copy, so a reader can be built from a literal or a temporary.
    const std::string t_;
    size_t p_ = 0;
};

// The document of a command's standard output; fails the test when it is no
// single valid JSON document.
Json ParseJson(const std::string& text) {
    std::string error;
    Json v = JsonReader(text).Read(&error);
    // A non-fatal check: the caller gets whatever was parsed and its later lookups fall back to
    // null values instead of stopping the test.
    EXPECT_EQ(error, "") << text;
    return v;
}

// Searches by the handle field, so the tests do not depend on the order of the array. An unknown
// handle fails the test but still returns a null value that can be read on. The result refers into
// doc, which must stay alive while it is used.
const Json& QueueOf(const Json& doc, int handle) {
    static const Json missing;
    for (const Json& q : doc["queues"].items)
        if (q["handle"].num() == handle) return q;
    ADD_FAILURE() << "no queue of handle " << handle;
    return missing;
}

// Matches a part of an item's text. Items that are no strings have an empty text, and a missing
// list has no items.
bool AnyContains(const Json& list, const std::string& what) {
    for (const Json& p : list.items)
        if (p.s.find(what) != std::string::npos) return true;
    return false;
}

TEST(JsonReaderCheck, RefusesWhatIsNoJson) {
    // The reader is the judge of the tool's escaping, so it must be strict.
    for (const char* bad :
         {"{\"a\":\"x\ty\"}", "{\"a\":\"\\q\"}", "{\"a\":\"\xff\"}", "{\"a\":\"\xc0\xaf\"}",
          "{\"a\":1}x", "{\"a\":\"\\ud800\"}", "[1,]", "{\"a\" 1}"}) {
        // New for each text, because Read leaves the variable alone when it finds no error, and an
        // old message would hide a wrongly accepted text.
        std::string error;
        JsonReader(bad).Read(&error);
        EXPECT_NE(error, "") << bad;
    }
    std::string error;
    Json v = JsonReader("{\"a\":[\"\\u00e9\\\"\\\\\\t\",null,true,-1.5e2],\"b\":{}}").Read(&error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(v["a"].items[0].s, "\xc3\xa9\"\\\t");
    EXPECT_EQ(v["a"].items[3].n, -150);
}

// --- What verify must leave as it found it ----------------------------------------

// Every semaphore value of the sets with keys [key, key + span), and the bytes
// of the bus file.
struct BusSnapshot {
    // By semaphore key, with the values in the order of the set. A key without a set has no entry,
    // so a set that was made or removed also makes two snapshots differ.
    std::map<int, std::vector<unsigned short>> sems;
    std::string file;
    bool operator==(const BusSnapshot& o) const { return sems == o.sems && file == o.file; }
};

// The semaphores and the file are read one after another, not as one step, so two snapshots can be
// compared only while no other process changes the bus.
BusSnapshot Snapshot(const BusEnv& env, int span = 8) {
    BusSnapshot s;
    for (int k = env.key(); k < env.key() + span; ++k) {
        // With size 0 and no flags semget opens an existing set and creates none, so looking at a
        // key leaves it as it was.
        int id = semget(static_cast<key_t>(k), 0, 0);
        if (id < 0) continue;
        semid_ds ds;
        semctl(id, 0, IPC_STAT, &ds);
        // GETALL writes one value for every semaphore of the set, so the size must be asked for
        // first to make the array large enough.
        std::vector<unsigned short> v(ds.sem_nsems);
        semctl(id, 0, GETALL, v.data());
        s.sems[k] = v;
    }
    s.file = ReadFile(env.busFile());
    return s;
}

// Text for a failure message. The file appears by its size alone, so a difference in its contents
// makes the comparison fail without showing up here.
std::string Describe(const BusSnapshot& s) {
    std::ostringstream o;
    for (const auto& [key, v] : s.sems) {
        // The key is printed in hex; the stream must go back to decimal or the semaphore values
        // would follow in hex too.
        o << std::hex << key << std::dec << ":";
        for (unsigned short x : v)
            o << " " << x;
        o << "\n";
    }
    return o.str() + std::to_string(s.file.size()) + " file bytes";
}

// Runs verify (text and JSON) and expects the bus exactly as before each run.
struct VerifyRun {
    RunResult text, json;
    Json doc;
};

// The snapshot between the runs serves twice: as the result of the text run and as the starting
// point of the JSON run, so a change is blamed on the run that made it. It suits a bus at rest;
// other processes may hold parts of it but must not be working on it.
VerifyRun VerifyLeavingTheBus(const BusEnv& env) {
    VerifyRun v;
    BusSnapshot before = Snapshot(env);
    v.text = Busadm(env.cfgFile(), {"verify"});
    BusSnapshot after = Snapshot(env);
    EXPECT_TRUE(before == after) << "verify changed the bus\nbefore:\n"
                                 << Describe(before) << "\nafter:\n"
                                 << Describe(after);
    v.json = Busadm(env.cfgFile(), {"verify", "--json"});
    EXPECT_TRUE(after == Snapshot(env)) << "verify --json changed the bus";
    // Both forms must come to the same verdict, whatever it is; the caller checks which one.
    EXPECT_EQ(v.json.status, v.text.status) << v.json.out << v.json.err;
    v.doc = ParseJson(v.json.out);
    return v;
}

// The test process damages the bus through its own mapping and semaphores.
class VerifyBus : public ThreeQueueBus {
  public:
    // A process number that belongs to no running process, until the system gives it out again.
    static int DeadPid() {
        pid_t p = fork();
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        if (p == 0) _exit(0);
        // Without this the child would stay as a zombie, whose number still counts as in use.
        waitpid(p, nullptr, 0);
        return p;
    }
};

// A sound bus: every queue "ok", in its text and in its document, with the
// owner of a held queue alive; and status's document agrees.
TEST_F(VerifyBus, SoundBusPassesAndIsLeftAsItWas) {
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({BinPath("client_peer"), "take", env_.cfgFile(), "other"},
                             env_.dir().file("holder.out"), env_.dir().file("holder.err")));
    // Ready once its take has ended, with its repairs under the lock, which
    // mark the lock hint in the file while they hold it.
    ASSERT_TRUE(WaitForText(env_.dir().file("holder.out"), "ready", kShortPatienceMs));
    // An ownership semaphore of 0 means the queue is held; the rest of the test relies on the
    // holder having it.
    ASSERT_EQ(ApSemGetVal(SEM_LIVE, pSegm, 2), 0);
    VerifyRun v = VerifyLeavingTheBus(env_);
    EXPECT_EQ(v.text.status, 0) << v.text.out << v.text.err;
    char line[256];
    snprintf(line, sizeof line,
             "  que[2](other     ) waiting=0 count=0 numMsgs=0 free=8 in-flight=0 blocks=8 "
             "lock=free held=yes owner=%d(alive); ok\n",
             holder.pid());
    // The queue name is padded to ten columns and the owner's number is known only at run time,
    // which is why the whole line is formatted before it is searched for.
    EXPECT_NE(v.text.out.find(line), std::string::npos) << v.text.out;
    // The numbers must add up: 3 waiting and 5 free make the 8 blocks, which leaves 0 in flight.
    EXPECT_NE(v.text.out.find("  que[1](dead      ) waiting=3 count=3 numMsgs=3 free=5 "
                              "in-flight=0 blocks=8 lock=free held=no owner=0; ok\n"),
              std::string::npos)
        << v.text.out;
    EXPECT_NE(v.text.out.find("# end of verify: 0 problem(s)\n"), std::string::npos);

    const Json& d = v.doc;
    EXPECT_TRUE(d["sound"].b);
    EXPECT_EQ(d["problem_count"].num(), 0);
    ASSERT_EQ(d["queues"].items.size(), 3u);
    const char* names[] = {"dead", "other", "third"};
    for (int h = 1; h <= 3; ++h) {
        const Json& q = QueueOf(d, h);
        // Handles start at 1 and the array at 0.
        EXPECT_EQ(q["name"].s, names[h - 1]);
        EXPECT_EQ(q["problems"].items.size(), 0u);
        EXPECT_TRUE(q["checked_under_lock"].b);
        EXPECT_EQ(q["blocks"].num(), 8);
        EXPECT_EQ(q["in_flight"].num(), 0);
    }
    EXPECT_EQ(QueueOf(d, 1)["waiting"].num(), 3);
    EXPECT_EQ(QueueOf(d, 1)["count"].num(), 3);
    EXPECT_EQ(QueueOf(d, 1)["free"].num(), 5);
    EXPECT_EQ(QueueOf(d, 2)["owner"]["pid"].num(), holder.pid());
    EXPECT_TRUE(QueueOf(d, 2)["owner"]["alive"].b);
    EXPECT_TRUE(QueueOf(d, 2)["held"].b);

    RunResult s = Busadm(env_.cfgFile(), {"status", "--json"});
    EXPECT_EQ(s.status, 0) << s.err;
    Json st = ParseJson(s.out);
    ASSERT_EQ(st["queues"].items.size(), 3u);
    EXPECT_EQ(st["num_queues"].num(), 3);
    // 1 is the free state of the global lock; the GlobalLockTaken case below sets it to 0 and
    // expects a problem.
    EXPECT_EQ(st["global_sem"].num(), 1);
    EXPECT_EQ(QueueOf(st, 1)["name"].s, "dead");
    EXPECT_EQ(QueueOf(st, 1)["waiting"].num(), 3);
    EXPECT_EQ(QueueOf(st, 1)["free"].num(), 5);
    EXPECT_FALSE(QueueOf(st, 1)["held"].b);
    EXPECT_EQ(QueueOf(st, 2)["owner"]["pid"].num(), holder.pid());
    EXPECT_TRUE(QueueOf(st, 2)["owner"]["alive"].b);
    EXPECT_TRUE(QueueOf(st, 2)["held"].b);

    // The holder gone: the queue is free again and its last owner shown gone.
    const int pid = holder.pid();
    // SIGKILL gives the holder no chance to release the queue itself, so the queue must become
    // free without its help. The wait that follows makes sure the process has ended before verify
    // looks.
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(kShortPatienceMs), 128 + SIGKILL);
    v = VerifyLeavingTheBus(env_);
    EXPECT_EQ(v.text.status, 0) << v.text.out;
    // The number of the last owner stays recorded after the release; what changes is whether it is
    // alive and whether the queue is held.
    EXPECT_EQ(QueueOf(v.doc, 2)["owner"]["pid"].num(), pid);
    EXPECT_FALSE(QueueOf(v.doc, 2)["owner"]["alive"].b);
    EXPECT_FALSE(QueueOf(v.doc, 2)["held"].b);
}

// One fault and the way it must be reported. apply puts it into a bus that was sound before,
// through the mapping or the semaphores; says is the part of the message that identifies it.
struct Damage {
    const char* name;
    std::function<void(VerifyBus*)> apply;
    const char* says;  // in one problem line
    bool ofQueue;      // a problem of queue "dead" (handle 1), else of the bus
};

// GoogleTest finds this through the parameter's namespace and shows the case name in its output
// instead of the raw bytes of the struct.
void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.name;
}

// The fixture is already a test class, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second test base.
class VerifyFinds : public VerifyBus, public ::testing::WithParamInterface<Damage> {};

// Each fault is named on a line of its own that names the queue, verify exits
// 1, its document says the same, and the bus is left as the fault left it.
TEST_P(VerifyFinds, TheFaultOnALineOfItsOwn) {
    const Damage& c = GetParam();
    // Before the first snapshot, so that the damage itself is part of the state verify has to
    // leave alone.
    c.apply(this);
    VerifyRun v = VerifyLeavingTheBus(env_);
    EXPECT_EQ(v.text.status, 1) << v.text.out << v.text.err;
    // A line must start with this, so a problem reported under another queue, or under the bus
    // instead of the queue, does not count.
    std::string prefix = c.ofQueue ? "  que[1](dead      ) PROBLEM: " : "  PROBLEM: ";
    bool found = false;
    std::istringstream lines(v.text.out);
    for (std::string l; std::getline(lines, l);)
        found = found || (l.compare(0, prefix.size(), prefix) == 0 && l.find(c.says) != l.npos);
    EXPECT_TRUE(found) << prefix << "..." << c.says << "\n" << v.text.out << v.text.err;
    EXPECT_FALSE(v.doc["sound"].b);
    // At least one, since a single fault may be reported from more than one side.
    EXPECT_GE(v.doc["problem_count"].num(), 1);
    const Json& where = c.ofQueue ? QueueOf(v.doc, 1)["problems"] : v.doc["problems"];
    EXPECT_TRUE(AnyContains(where, c.says)) << v.json.out;
    if (c.ofQueue) {
        // The other queues are untouched and found so.
        EXPECT_EQ(QueueOf(v.doc, 2)["problems"].items.size(), 0u) << v.json.out;
        // This also covers LinkOutsideTheQueue, where the wrong link leads into a block of the
        // second queue.
        EXPECT_EQ(QueueOf(v.doc, 3)["problems"].items.size(), 0u) << v.json.out;
    }
}

// The cases start from queue "dead" with 3 waiting messages in 8 blocks and lengths of 0 to 64.
// Links are offsets within the bus, not addresses, hence PTR and raw(). Most cases change a single
// value so that the expected message can be traced to it; a case that needs several changes makes
// them in one function.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFinds,
    ::testing::Values(
        Damage{"BackLinkWrong", [](VerifyBus* b) { b->Msg(1)->link.prev = b->Msg(2)->link.self; },
               "message list: block 1 (0x", true},
        Damage{"LinkOutsideTheQueue",
               [](VerifyBus* b) { b->q_->msgList.next = b->other_->firstBlock; },
               "outside the queue's blocks", true},
        Damage{"LinkOffTheStride",
               [](VerifyBus* b) { b->Msg(0)->link.next = PTR(b->Msg(1)->link.self.raw() + 4); },
               "not on the block stride of 100 bytes", true},
        Damage{"ListInALoop", [](VerifyBus* b) { b->Msg(2)->link.next = b->Msg(0)->link.self; },
               "comes twice: the list runs in a loop", true},
        Damage{"BlockOnBothLists",
               [](VerifyBus* b) { b->Msg(2)->link.next = b->FreeBlock(0)->link.self; },
               "is on both lists", true},
        Damage{"SelfFieldWrong", [](VerifyBus* b) { b->Msg(0)->link.self = PTR(12); },
               "has the self field 0xC", true},
        Damage{"HeadLinksBackWrong",
               [](VerifyBus* b) { b->q_->msgList.prev = b->Msg(1)->link.self; },
               "message list head links back to", true},
        Damage{"FreeListHeadSelfWrong", [](VerifyBus* b) { b->q_->freeList.self = PTR(0); },
               "free list head: self field 0x0", true},
        Damage{"NumMsgsOffTheList", [](VerifyBus* b) { b->q_->numMsgs = 7; },
               "numMsgs 7 differs from the list's 3 messages", true},
        Damage{"CountAboveTheList",
               [](VerifyBus*) { ASSERT_EQ(ApSemSetVal(5, SEM_MSG, pSegm, 1), 0); },
               "message count 5 above the list's 3 messages", true},
        Damage{"CountBelowTheList",
               [](VerifyBus*) { ASSERT_EQ(ApSemSetVal(1, SEM_MSG, pSegm, 1), 0); },
               "2 message(s) waiting uncounted", true},
        Damage{"LengthBeyondTheQueue", [](VerifyBus* b) { b->Msg(0)->length = 1000; },
               "holds a length of 1000 bytes, the queue takes 0 .. 64", true},
        Damage{"BlockOnNeitherList",
               [](VerifyBus* b) {
                   // Takes the first free block out properly: the head points to the block behind
                   // it, and that block points back to the head. Both lists stay sound, and the
                   // sole fault is the total: 3 waiting and 4 free of 8 blocks.
                   ShLnk* f = &b->FreeBlock(0)->link;
                   b->q_->freeList.next = f->next;
                   b->At(f->next.raw())->prev = b->q_->freeList.self;
               },
               "1 block(s) lost or held: on neither list", true},
        Damage{"LockOfTwo", [](VerifyBus*) { ASSERT_EQ(ApSemSetVal(2, SEM_QUEUE, pSegm, 1), 0); },
               "queue lock semaphore is 2", true},
        Damage{"OwnershipOfTwo",
               [](VerifyBus*) { ASSERT_EQ(ApSemSetVal(2, SEM_LIVE, pSegm, 1), 0); },
               "ownership semaphore is 2", true},
        Damage{"HeldByAGoneOwner",
               [](VerifyBus* b) {
                   // Both changes are needed: 0 marks the queue as held, and the owner must be a
                   // process that has ended. Without the second, this would be the
                   // HeldWithoutOwner case.
                   ASSERT_EQ(ApSemSetVal(0, SEM_LIVE, pSegm, 1), 0);
                   b->q_->ownerPid = VerifyBus::DeadPid();
               },
               "is gone", true},
        Damage{"HeldWithoutOwner",
               [](VerifyBus*) { ASSERT_EQ(ApSemSetVal(0, SEM_LIVE, pSegm, 1), 0); },
               "no owner recorded", true},
        Damage{"RecordDamaged", [](VerifyBus* b) { b->q_->blockStride = 0; },
               "damaged queue record (block stride)", true},
        Damage{"SemaphoreSetMissing",
               [](VerifyBus* b) {
                   // The set of handle 1 has the bus key plus 1. It is removed with the system
                   // call itself, so the bus library takes no part in the damage.
                   int id = semget(static_cast<key_t>(b->env_.key() + 1), 0, 0);
                   ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
               },
               "missing or not a queue's set", true},
        Damage{"GlobalLockTaken",
               [](VerifyBus*) { ASSERT_EQ(ApSemSetVal(0, SEM_GLOBAL, pSegm, 0), 0); },
               "global lock is 0", false},
        Damage{"NotReady", [](VerifyBus*) { pSegm->base->ready = 0; }, "bus not ready", false},
        Damage{"KeyOfAnotherBus", [](VerifyBus* b) { pSegm->base->semKey = b->env_.key() + 0x40; },
               "bus file made for semaphore key", false},
        Damage{"HeaderOfAnotherLayout", [](VerifyBus*) { pSegm->base->version = 1; },
               "bus file header not usable", false}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// A lock that another process keeps is reported with that process, and the
// queue is still checked, without the lock; the lock stays the holder's.
TEST_F(VerifyBus, LockKeptByAnotherProcessIsReportedAndTheQueueCheckedWithoutIt) {
    // A second fault, put in on purpose: reporting it proves that the queue was still examined
    // although its lock could not be had.
    q_->numMsgs = 5;
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({BinPath("client_peer"), "lock", env_.cfgFile(), "dead"},
                             env_.dir().file("holder.out"), env_.dir().file("holder.err")));
    // A lock semaphore of 0 means taken. Waiting for the value itself makes sure the holder has
    // the lock before verify starts.
    ASSERT_TRUE(WaitFor([&] { return ApSemGetVal(SEM_QUEUE, pSegm, 1) == 0; }, kShortPatienceMs));
    // The snapshots inside also show that verify does not free a lock it had to do without.
    VerifyRun v = VerifyLeavingTheBus(env_);
    EXPECT_EQ(v.text.status, 1);
    char line[256];
    snprintf(line, sizeof line,
             "  que[1](dead      ) PROBLEM: queue lock taken for over 1 s (last taken by process "
             "%d, alive); the queue was checked without it\n",
             holder.pid());
    EXPECT_NE(v.text.out.find(line), std::string::npos) << v.text.out;
    EXPECT_NE(v.text.out.find("  que[1](dead      ) PROBLEM: numMsgs 5 differs from the list's 3 "
                              "messages (seen without the lock)\n"),
              std::string::npos)
        << v.text.out;
    EXPECT_NE(v.text.out.find("lock=taken(" + std::to_string(holder.pid()) + ")"),
              std::string::npos);
    const Json& q = QueueOf(v.doc, 1);
    EXPECT_FALSE(q["checked_under_lock"].b);
    EXPECT_EQ(q["lock_taken_by"].num(), holder.pid());
    EXPECT_EQ(q["waiting"].num(), 3);
    // The lock and the wrong numMsgs, and nothing else: going without the lock must not produce
    // further problems on a queue at rest.
    EXPECT_EQ(q["problems"].items.size(), 2u) << v.json.out;
    // The lock belongs to one queue, so its neighbour must still be checked in the normal way.
    EXPECT_TRUE(QueueOf(v.doc, 2)["checked_under_lock"].b);
    EXPECT_EQ(ApSemGetVal(SEM_QUEUE, pSegm, 1), 0) << "the holder's lock was touched";
    // -1 means still running. Had the holder ended early, the report of a live process would have
    // proved nothing.
    EXPECT_EQ(holder.Wait(0), -1) << "the holder ended";
}

// A block that a stopped process holds is counted in flight and, as it stays
// there, reported; it stays so once the process has ended.
TEST_F(VerifyBus, BlockHeldByAStoppedProcessIsCountedInFlight) {
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({BinPath("client_peer"), "occupy", env_.cfgFile(), "dead"},
                             env_.dir().file("holder.out"), env_.dir().file("holder.err")));
    ASSERT_TRUE(WaitForText(env_.dir().file("holder.out"), "occupied", kShortPatienceMs));
    holder.Kill(SIGSTOP);
    int st = 0;
    // Sending SIGSTOP does not wait for it to take effect. WUNTRACED makes waitpid return once the
    // process has stopped, so verify does not meet it still running.
    ASSERT_EQ(waitpid(holder.pid(), &st, WUNTRACED), holder.pid());
    ASSERT_TRUE(WIFSTOPPED(st));
    // The first pass sees the stopped holder; the kill at the end of that pass sets up the second,
    // which expects the same report.
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "holder ended" : "holder stopped");
        VerifyRun v = VerifyLeavingTheBus(env_);
        EXPECT_EQ(v.text.status, 1);
        // 3 waiting, 4 free and 1 in flight make the 8 blocks. The held block is missing from the
        // free list, not from the messages.
        EXPECT_NE(v.text.out.find("waiting=3 count=3 numMsgs=3 free=4 in-flight=1 blocks=8"),
                  std::string::npos)
            << v.text.out;
        EXPECT_NE(v.text.out.find("  que[1](dead      ) PROBLEM: 1 block(s) lost or held"),
                  std::string::npos)
            << v.text.out;
        EXPECT_EQ(QueueOf(v.doc, 1)["in_flight"].num(), 1);
        // SIGKILL also ends a stopped process, so it need not be continued first.
        holder.Kill(SIGKILL);
        holder.Wait(kShortPatienceMs);
    }
}

// A block on neither list names its holder. verify --repair and the next
// process to take the queue give back those of ended holders; a live holder's
// block, and one that names no holder (word 0), stay where they are.
TEST_F(VerifyBus, BlocksOfEndedHoldersGoBackToTheFreeList) {
    // The blocks can be followed by number: 3 of 8 wait and 5 are free. The two holders and the
    // test itself take one each, which leaves 2 free and 3 in flight.
    ChildProcess holders[2];
    for (int i = 0; i < 2; ++i) {
        std::string out = env_.dir().file("holder" + std::to_string(i) + ".out");
        ASSERT_TRUE(holders[i].Start({BinPath("client_peer"), "occupy", env_.cfgFile(), "dead"},
                                     out, env_.dir().file("holder.err")));
        ASSERT_TRUE(WaitForText(out, "occupied", kShortPatienceMs));
    }
    // The third block is taken by the test process, so the holder it names is this process, which
    // is alive.
    ShEvt* unnamed = OccupyMsgBlk(pSegm->base, q_);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(unnamed->holderPid, static_cast<int32_t>(getpid()));
    // With the name wiped, nothing tells whether the holder has ended, so the repairs below must
    // leave this block where it is.
    unnamed->holderPid = 0;
    // A stopped process is still a live one: its block has to survive the repair, while that of
    // the killed holder must not.
    holders[1].Kill(SIGSTOP);
    holders[0].Kill(SIGKILL);
    ASSERT_EQ(holders[0].Wait(kShortPatienceMs), 128 + SIGKILL);

    RunResult r = Busadm(env_.cfgFile(), {"verify", "--repair"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;  // two blocks are still held
    EXPECT_NE(r.out.find("  que[1](dead      ) repair: returned 1 block(s) of ended processes\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("  que[2](other     ) repair: returned 0 block(s)"), std::string::npos);
    // One block came back: free went from 2 to 3 and in flight from 3 to 2, the stopped holder's
    // and the unnamed one.
    EXPECT_NE(r.out.find("waiting=3 count=3 numMsgs=3 free=3 in-flight=2 blocks=8"),
              std::string::npos)
        << r.out;

    holders[1].Kill(SIGKILL);
    ASSERT_EQ(holders[1].Wait(kShortPatienceMs), 128 + SIGKILL);
    // An ordinary receiver this time, without --repair: taking the queue must return the second
    // holder's block by itself, and say so on standard error.
    r = Busadm(env_.cfgFile(), {"recv", "dead", "--count", "3", "--timeout", "20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("[ICB] queue (dead) handle 1: 1 block(s) of ended processes returned to "
                         "the free list\n"),
              std::string::npos)
        << r.err;
    r = Busadm(env_.cfgFile(), {"verify"});
    // The 3 blocks free before, 1 from the second holder and 3 from the received messages make 7;
    // the unnamed block is the one in flight.
    EXPECT_NE(r.out.find("waiting=0 count=0 numMsgs=0 free=7 in-flight=1 blocks=8"),
              std::string::npos)
        << r.out;
    // Given back by the process that took it, after which the 8 blocks are accounted for and
    // verify passes.
    FreeMsgBlk(pSegm->base, unnamed, q_);
    r = Busadm(env_.cfgFile(), {"verify"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// A process ended inside its hold of the lock leaves the count below the list
// (a plain sender between linking and counting) or numMsgs off it: the repair
// sets both from the list and says so, and the queue is sound again.
struct CountDamage {
    const char* name;
    int count;    // the message count set (the list holds 3)
    int numMsgs;  // numMsgs set
    // The repair lines to expect, without the queue's prefix: one for each number that was wrong.
    std::vector<std::string> said;
};

void PrintTo(const CountDamage& c, std::ostream* os) {
    *os << c.name;
}

class RepairCounts : public VerifyBus, public ::testing::WithParamInterface<CountDamage> {};

TEST_P(RepairCounts, SetFromTheListAndNamed) {
    const CountDamage& c = GetParam();
    // The two counts live in different places, one in a semaphore and one in the queue record, so
    // they can go wrong separately and are set separately.
    ASSERT_EQ(ApSemSetVal(c.count, SEM_MSG, pSegm, 1), 0);
    q_->numMsgs = c.numMsgs;
    RunResult r = Busadm(env_.cfgFile(), {"verify", "--repair"});
    // 0 because the repair leaves nothing wrong; a queue with blocks still held ends in 1 even
    // after a repair.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& line : c.said)
        EXPECT_NE(r.out.find("  que[1](dead      ) repair: " + line + "\n"), std::string::npos)
            << line << "\n"
            << r.out;
    // The repair must keep to the damaged queue.
    EXPECT_EQ(r.out.find("que[2](other     ) repair: counted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("waiting=3 count=3 numMsgs=3 free=5"), std::string::npos) << r.out;
    // Proves the repaired count in use: three messages can be received, including those that had
    // waited uncounted, and the bus is sound once they are gone.
    r = Busadm(env_.cfgFile(), {"recv", "dead", "--count", "3", "--timeout", "20"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Busadm(env_.cfgFile(), {"verify"}).status, 0);
}

// Expected numbers follow from the 3 messages on the list: a count of 1 leaves 2 uncounted and a
// count of 0 leaves 3. The last case breaks both at once and includes a negative numMsgs.
INSTANTIATE_TEST_SUITE_P(
    Damage, RepairCounts,
    ::testing::Values(
        CountDamage{"CountBehind", 1, 3, {"counted 2 message(s) that waited uncounted"}},
        CountDamage{"NumMsgsLow", 3, 2, {"numMsgs set to 3 (was 2)"}},
        CountDamage{"NumMsgsHigh", 3, 4, {"numMsgs set to 3 (was 4)"}},
        CountDamage{"Both",
                    0,
                    -1,
                    {"counted 3 message(s) that waited uncounted", "numMsgs set to 3 (was -1)"}}),
    [](const ::testing::TestParamInfo<CountDamage>& i) { return std::string(i.param.name); });

// Under traffic, blocks in flight and counts taken ahead of the lock come and
// go all the time: verify must not take them for faults.
TEST(VerifyTraffic, BusyQueueIsFoundSound) {
    BusEnv env;
    env.Write({{"busy", 4, 64}}, 1, 64, 4, 0);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    ChildProcess receiver, senders[2];
    ASSERT_TRUE(receiver.Start({BinPath("client_peer"), "subscribe", env.cfgFile(), "busy"},
                               env.dir().file("recv.out"), env.dir().file("recv.err")));
    // The receiver must be ready before the senders start, so that the small queue is drained from
    // the beginning.
    ASSERT_TRUE(WaitForText(env.dir().file("recv.out"), "ready", kShortPatienceMs));
    for (int i = 0; i < 2; ++i) {
        std::string n = "send" + std::to_string(i);
        ASSERT_TRUE(senders[i].Start(
            {BinPath("client_peer"), "send", env.cfgFile(), "busy", "10000000", "7"},
            env.dir().file(n + ".out"), env.dir().file(n + ".err")));
    }
    // The first message received shows that traffic is flowing, so the first verify already meets
    // a busy queue.
    ASSERT_TRUE(WaitForText(env.dir().file("recv.out"), "got", kShortPatienceMs));
    for (int i = 0; i < 20; ++i) {
        // Run directly and not through VerifyLeavingTheBus, since the traffic changes the bus
        // between two snapshots. Repeating it gives verify many different moments to catch a block
        // or a count halfway.
        RunResult r = Busadm(env.cfgFile(), {"verify"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // Still running after the last check, so the verify runs did take place under load.
    for (ChildProcess& s : senders)
        EXPECT_EQ(s.Wait(0), -1) << "the traffic ended before the checks did";
}

// --- Queue names and paths as JSON strings ------------------------------------------

TEST(VerifyJson, NamesFromTheConfigurationAreEscaped) {
    BusEnv env;
    // A quote and a backslash; control characters (a blank ends a name);
    // UTF-8 and a byte that is no UTF-8 (Latin-1 e acute).
    const std::string names[] = {"a\"b\\c",
                                 "t\x01"
                                 "b\x1f",
                                 "\xc3\xa9t\xe9"};
    // What the reader must return: the same names, except that the lone byte E9 comes back as the
    // two UTF-8 bytes of the same letter. The literal is split after \x01 because the letter b is
    // a hex digit and would otherwise become part of the escape.
    const std::string decoded[] = {"a\"b\\c",
                                   "t\x01"
                                   "b\x1f",
                                   "\xc3\xa9t\xc3\xa9"};
    std::ostringstream s;
    s << "[bus:shmem]\nshmem_file=" << env.busFile() << "\nnum_queues=4\nsem_key=" << env.key()
      << "\n[queue:default]\nmax_msg_size=64\nmsg_per_queue=4\nsend_dead=1\n";
    // The order of the sections gives the handles 1 to 3, by which the names are compared below.
    for (const std::string& n : names)
        s << "[queue:" << n << "]\n";
    env.WriteRaw(s.str());
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    for (const char* cmd : {"status", "verify"}) {
        SCOPED_TRACE(cmd);
        RunResult r = Busadm(env.cfgFile(), {cmd, "--json"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The strict reader is half of the test: a raw control character or a malformed byte in
        // the output fails here. The comparisons that follow show that the escapes also stand for
        // the right characters.
        Json d = ParseJson(r.out);
        EXPECT_EQ(d["command"].s, cmd);
        EXPECT_EQ(d["config_file"].s, env.cfgFile());
        EXPECT_EQ(d["bus_file"].s, env.busFile());
        ASSERT_EQ(d["queues"].items.size(), 3u) << r.out;
        for (int h = 1; h <= 3; ++h)
            EXPECT_EQ(QueueOf(d, h)["name"].s, decoded[h - 1]);
    }
}

// --- Standard output and standard error -----------------------------------------------

// Every command leaves standard output to its data: the library's lines go to
// standard error.
TEST(BusadmStreams, DataOnStandardOutputAndTheLibrarysLinesOnStandardError) {
    BusEnv env;
    env.Write({{"dead", 4, 64, 1}}, 2, 64, 4, 0);
    // One command with what it must print on either stream. Standard output is compared in full
    // unless prefix is set; standard error just has to contain errHas.
    struct Step {
        std::vector<std::string> args;
        std::string out;  // exactly, or the start of it (prefix)
        bool prefix;
        std::string errHas;  // a line of the bus library
    };
    // The steps share one bus and depend on their order: create makes it, recv prints the two
    // bytes that send put in, and delete removes it at the end.
    const std::vector<Step> steps = {
        {{"create"}, "", false, "Creating file <" + env.busFile() + "> of size <"},
        {{"check"}, "", false, ""},
        {{"status"}, "# begin sem-status. num-queues=2\n", true, ""},
        {{"verify"}, "# begin verify\n", true, ""},
        {{"send", "dead", "--hex", "0102"},
         "sent 2 bytes to dead (handle 1), type 0\n",
         false,
         "# [icb] ICB_MainInit: using config-file: (" + env.cfgFile() + ")\n"},
        {{"recv", "dead", "--timeout", "20"},
         "type=0 from=0() length=2\n  0000  01 02\n",
         false,
         "# [icb] ICB_MainInit: using config-file: (" + env.cfgFile() + ")\n"},
        {{"delete"}, "", false, "Removing 2 semaphores..\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args[0]);
        RunResult r = Busadm(env.cfgFile(), s.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (s.prefix) {
            // A shorter output is unequal as well, so a heading that was cut off does not pass.
            EXPECT_EQ(r.out.compare(0, s.out.size(), s.out), 0) << r.out;
        } else {
            EXPECT_EQ(r.out, s.out);
        }
        // Marks of the library's own lines, looked for anywhere in the output. This covers status
        // and verify too, whose text is not compared beyond its first line.
        for (const char* lib : {"[ICB", "[icb]", "[CBI]", "Creating file", "Removing"})
            EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
        EXPECT_NE(r.err.find(s.errHas), std::string::npos) << r.err;
    }
}

// A configuration that cannot be read, or a bus file that does not exist, is
// named, with exit 1 and nothing on standard output, whatever the command.
TEST(BusadmStreams, MissingConfigurationOrBusFileIsNamed) {
    // The configuration is written but no bus is created from it; the second half of the test
    // depends on that.
    BusEnv env;
    env.Write({{"dead", 4, 64, 1}}, 2, 64, 4, 0);
    const std::vector<std::vector<std::string>> commands = {{"create"},
                                                            {"check"},
                                                            {"delete"},
                                                            {"status"},
                                                            {"status", "--json"},
                                                            {"verify"},
                                                            {"verify", "--json"},
                                                            {"send", "dead", "--hex", "01"},
                                                            {"recv", "dead", "--timeout", "1"}};
    std::string dir = env.dir().file("a-directory");
    // A directory exists and has a name that can be looked up, but it cannot be read as a file, so
    // a mere test for existence would let it through.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string& cfg : {env.dir().file("missing.ini"), dir}) {
        for (const auto& cmd : commands) {
            // The option is part of the trace, to tell the plain and the --json form of a command
            // apart.
            SCOPED_TRACE(cfg + " " + cmd[0] + (cmd.size() > 1 ? " " + cmd[1] : ""));
            RunResult r = Busadm(cfg, cmd);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // The text ends at the colon because the reason behind it differs between a missing
            // file and a directory.
            EXPECT_NE(r.err.find("orvane-busadm: cannot read the configuration file " + cfg + ": "),
                      std::string::npos)
                << r.err;
        }
    }
    // The configuration is there, its bus is not.
    for (const auto& cmd : commands) {
        // create would make the very file whose absence is tested; check and delete are not held
        // to this message.
        if (cmd[0] == "create" || cmd[0] == "check" || cmd[0] == "delete") continue;
        SCOPED_TRACE(cmd[0]);
        RunResult r = Busadm(env.cfgFile(), cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("the bus file " + env.busFile() + " of configuration " +
                             env.cfgFile() + " does not exist; create the bus first"),
                  std::string::npos)
            << r.err;
    }
    // Wrong arguments give 2, apart from the 1 of a command that fails. The bus is still missing
    // here, which alone would give 1 for verify and status, so the arguments must be refused
    // before the bus is looked for.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"verify", "--jsn"},
                                                {"status", "--json", "x"},
                                                {"create", "--json"}}) {
        EXPECT_EQ(Busadm(env.cfgFile(), bad).status, 2) << bad[0] << " " << bad[1];
    }
}

// A misspelt key is named once, on standard error, with the file and its
// section, and is otherwise ignored: the bus is made and looked at as
// without it, and the queue keeps the default's send_dead.
TEST(BusadmStreams, UnknownKeyIsNamedOnceAndIgnored) {
    BusEnv env;
    const std::string cfg = env.WriteRaw(
        "[bus:shmem]\nshmem_file=" + env.busFile() +
        "\nnum_queues=2\nsem_key=" + std::to_string(env.key()) +
        "\n[queue:default]\nmax_msg_size=64\nmsg_per_queue=4\nsend_daed = 1\n[queue:q]\n");
    const std::string warning =
        "[CBI] WARNING: unknown key [queue:default]'send_daed' ignored; cfg.file=(" + cfg + ");\n";
    for (const char* cmd : {"create", "status", "delete"}) {
        SCOPED_TRACE(cmd);
        RunResult r = Busadm(cfg, {cmd});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(CountOf(r.err, warning), 1) << r.err;
        EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
        if (std::string(cmd) == "status") {
            EXPECT_NE(r.out.find("que[1](q         )"), std::string::npos) << r.out;
        }
    }
}

// --- create --adopt ------------------------------------------------------------------

// What a bus left behind, and what create --adopt makes of it: nothing there
// is created; a sound bus of the configuration is taken over unchanged (its
// waiting messages, its held queue and every semaphore value); anything else
// is refused with exit 1, named, with the command that removes it, and left
// exactly as it was.
struct Leftover {
    const char* name;
    std::function<void(BusEnv&)> make;  // after the bus has been created
    const char* says;                   // empty: taken over
};

void PrintTo(const Leftover& c, std::ostream* os) {
    *os << c.name;
}

class BusadmAdopt : public ::testing::TestWithParam<Leftover> {};

const std::vector<QueueDef> kAdoptQueues = {{"dead", 8, 64, 1}, {"other", 8, 64, 1}};

TEST_P(BusadmAdopt, TakesOverASoundBusAndNamesAnythingElse) {
    const Leftover& c = GetParam();
    BusEnv env;
    env.Write(kAdoptQueues, 2, 64, 8, 0);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    ASSERT_EQ(Busadm(env.cfgFile(), {"send", "dead", "--hex", "07"}).status, 0);
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({BinPath("client_peer"), "take", env.cfgFile(), "other"},
                             env.dir().file("holder.out"), env.dir().file("holder.err")));
    ASSERT_TRUE(WaitForText(env.dir().file("holder.out"), "ready", kShortPatienceMs));
    c.make(env);
    BusSnapshot before = Snapshot(env);
    RunResult r = Busadm(env.cfgFile(), {"create", "--adopt"});
    EXPECT_TRUE(before == Snapshot(env)) << "create --adopt changed what it found\nbefore:\n"
                                         << Describe(before) << "\nafter:\n"
                                         << Describe(Snapshot(env));
    EXPECT_EQ(r.out, "");
    if (c.says[0] == '\0') {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.err, "orvane-busadm: the bus of " + env.cfgFile() + " exists (" +
                                        env.busFile() + ", semaphore keys "))
            << r.err;
        EXPECT_TRUE(Contains(r.err, "is sound and of this configuration: taken over as it is"))
            << r.err;
        // Still the bus it was: the holder keeps its queue, the message waits.
        RunResult got = Busadm(env.cfgFile(), {"recv", "dead", "--timeout", "20"});
        EXPECT_EQ(got.out, "type=0 from=0() length=1\n  0000  07\n") << got.err;
        EXPECT_TRUE(Contains(Busadm(env.cfgFile(), {"status"}).out,
                             "held=yes owner=" + std::to_string(holder.pid()) + "(alive)"));
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "orvane-busadm: a bus of " + env.cfgFile() +
                                        " exists and cannot be taken over: "))
            << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(Contains(r.err,
                             "; remove it (as root or as its owner) with: orvane-busadm "
                             "delete -busini " +
                                 env.cfgFile() + "\n"))
            << r.err;
        EXPECT_FALSE(Contains(r.err, "Creating file")) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, BusadmAdopt,
    ::testing::Values(
        Leftover{"SoundBusOfThisConfiguration", [](BusEnv&) {}, ""},
        Leftover{"BusOfAnotherConfiguration",
                 [](BusEnv& env) {
                     env.Write({{"dead", 4, 64, 1}, {"other", 8, 64, 1}}, 2, 64, 8, 0);
                 },
                 "holds a bus of another configuration"},
        Leftover{"QueueRenamed",
                 [](BusEnv& env) {
                     env.Write({{"dead", 8, 64, 1}, {"otter", 8, 64, 1}}, 2, 64, 8, 0);
                 },
                 "its queue 2 is other of 8 blocks of 64 bytes, the configuration gives otter"},
        Leftover{"SetsWithoutTheirFile",
                 [](BusEnv& env) { ASSERT_EQ(unlink(env.busFile().c_str()), 0); },
                 "its semaphore sets exist, but its bus file "},
        Leftover{"DamagedQueueList",
                 [](BusEnv& env) {
                     // The free list of queue 1 leaves its blocks.
                     FILE* f = fopen(env.busFile().c_str(), "r+b");
                     ASSERT_NE(f, nullptr);
                     const int32_t far = 0x7FFFFF00;
                     ASSERT_EQ(fseek(f, 84 + 36, SEEK_SET), 0);
                     ASSERT_EQ(fwrite(&far, sizeof far, 1, f), 1u);
                     fclose(f);
                 },
                 "is damaged: verify finds"}),
    [](const ::testing::TestParamInfo<Leftover>& i) { return std::string(i.param.name); });

// Where nothing is left, --adopt creates the bus as create does.
TEST(BusadmAdoptNothing, CreatesTheBus) {
    BusEnv env;
    env.Write(kAdoptQueues, 2, 64, 8, 0);
    RunResult r = Busadm(env.cfgFile(), {"create", "--adopt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Creating file <" + env.busFile() + ">")) << r.err;
    EXPECT_EQ(Busadm(env.cfgFile(), {"verify"}).status, 0);
}

}  // namespace
