// orvane-peer: plays one task of the platform on a live bus, for operators,
// tests and the demo. It takes a queue of its own, sends load-balancer requests
// (Uni_Msg) or management requests (ManagementMsg_t), and prints every message
// it receives decoded on one line.
//
// Standard output carries only the tool's data lines, each beginning with a
// fixed word (ready, sent, answer, no, timeout, recv, param, listened). The
// bus library prints its own messages with printf; they are diagnostics, so
// file descriptor 1 is pointed at standard error once the command line has
// been read, and the data lines go to a copy of the original standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_cfg.h"
#include "bus_pub.h"
#include "orvane_cli.h"
#include "management_msg.h"
#include "shmque.h"
#include "uni_msg.h"

namespace {

// What the help shows after the options: the commands and the output.
const char kFooter[] =
    "Load-balancer commands (requests go to LoadBalTask as 1012-byte Uni_Msg):\n"
    "  register KIND ID COUNTER         REGISTRY_REQ; awaits REGISTRY_ACK\n"
    "  seize KIND ID WANTED             SEIZE_RESOURCE_REQ from process ID of KIND\n"
    "                                   for a process of kind WANTED; awaits SEIZE_RESOURCE_ACK\n"
    "  release LKIND LID RKIND RID      RELEASE_RESOURCE_REQ; a successful release is\n"
    "                                   not answered: awaits nothing but a refusal\n"
    "  audit-ack KIND ID COUNTER        AUDIT_ACK; never answered, so nothing is awaited\n"
    "  lb-list [--json]                 the load balancer's table: per kind, every process\n"
    "                                   with its place in the order (0: the next seize gets\n"
    "                                   it), id and counter; a table, or one JSON document.\n"
    "                                   A run of lb-list alone prints nothing else\n"
    "Management commands (requests go to MgtTask, answers come to MgtH323Task):\n"
    "  get-param [ID...] [--count N]    GET_PARAM (1040-byte ManagementMsg_t) for the\n"
    "                                   ids; awaits GET_PARAM_ACK. The own queue is\n"
    "                                   MgtH323Task, where the server sends every answer\n"
    "Commands of both roles:\n"
    "  listen [--for S] [--count N] [--audit KIND:ID:COUNTER]...\n"
    "                                   print what arrives, for S seconds and/or until N\n"
    "                                   messages came (without either: until killed); with\n"
    "                                   --audit, answer every AUDIT_REQ with one AUDIT_ACK\n"
    "                                   per process given, sent to the AUDIT_REQ's sender\n"
    "  expect TYPE                      wait for one message of TYPE and print it\n"
    "\n"
    "Options of a request (after its arguments):\n"
    "  --expect TYPE|none               the answer that counts as success (a refusal,\n"
    "                                   for example); none: success is no answer at all\n"
    "  --timeout S                      time-out of this command, in seconds\n"
    "\n"
    "KIND: H323, SIP, MGCP, CA or a number. TYPE: a message type name of the role\n"
    "(SEIZE_RESOURCE_ACK, AUDIT_REQ, GET_PARAM, ...) or a number. S: decimal seconds.\n"
    "The whole command list, script included, is checked before the bus is touched.\n"
    "\n"
    "Output (standard output; diagnostics and the bus's own messages go to standard error):\n"
    "  ready queue=Q handle=H            the queue is held and messages are received\n"
    "  sent MESSAGE to=Q                 a request as sent\n"
    "  answer MESSAGE                    the answer to the request just sent\n"
    "  no answer to TYPE(N) within S s   nothing came back, as expected\n"
    "  timeout: ...                      an awaited answer or message did not come\n"
    "  recv MESSAGE                      any other message received\n"
    "  param I id=.. size=.. type=.. value=\"..\"   one entry of a GET_PARAM_ACK\n"
    "  listened: N messages              the end of a listen: how many came\n"
    "MESSAGE is NAME(N) with the fields of its type, then dstId, srcId, the peer's queue\n"
    "(from= or to=) and length.\n"
    "\n"
    "Exit status: 0 every command succeeded, 1 a request failed, was refused or timed\n"
    "out, or the bus could not be used, 2 usage error.";

// The record layout of the whole run: kUni reads and writes Uni_Msg, kMgt ManagementMsg_t. One
// family holds for every command, because messages arriving on the one queue are decoded by it and
// not by anything they carry.
enum Family { kUni, kMgt };

// A new verb needs an entry in IsVerb's table, an argument shape in BuildCommand and a case in
// RunOne; IsUniVerb must also list it if it belongs to the load-balancer role.
enum Verb { kRegister, kSeize, kRelease, kAuditAck, kGetParam, kListen, kExpect, kLbList };

// What a request counts as success: the acknowledgement of its kind, no answer
// at all, or a given message type.
enum { kExpectDefault = -1000000, kExpectNone = -1000001 };

// One --audit value. Listen copies the members in this order into the first three payload words of
// an AUDIT_ACK.
struct Triple {
    int32_t kind, id, counter;
};

// Built in two steps: BuildCommand fills it from the words, then ResolveTypes turns expectName
// into expect once the role is known. Running it changes nothing in it.
struct Command {
    Verb verb;
    std::string text;           // as written, for diagnostics
    std::vector<int32_t> args;  // kinds and numbers, in the order given
    double timeout = -1;        // < 0: the global time-out
    int expect = kExpectDefault;
    std::string expectName;  // resolved once the role is known
    // Below 0 means no time limit, and Listen then waits without a deadline.
    double forSeconds = -1;  // listen
    long count = -1;         // listen: messages; get-param: the count field
    // Needed beside count because get-param accepts a negative --count, so -1 there can be a value
    // the user asked for.
    bool countGiven = false;
    std::vector<Triple> audit;  // listen
    bool json = false;          // lb-list
};

// CLI11 writes the parsed options straight into these members, and Peer later keeps a reference to
// the object, so it has to outlive both. In main it does.
struct Options {
    // Both are empty until ParseCommands fills in the defaults of the role, unless the options
    // name them.
    std::string queue, to;
    int32_t srcId = 0;
    double timeout = 2.0;
    bool mgt = false;
    bool keepGoing = false;
    std::string script;
    std::vector<Command> commands;
};

FILE* g_out = stdout;  // data lines; see the top of the file

// The receiver outlives main: the bus's receive thread, which nobody can stop,
// may still hand it a message while the process exits.
struct Receiver;
Receiver* g_receiver = nullptr;

// Thrown for a mistake in the command line or a script and caught by type in ReadScript and main.
// It does not derive from std::exception, so a handler for that class would miss it. The function
// orvane::cli::UsageError, which prints the message, is a different thing.
class UsageError {
  public:
    explicit UsageError(std::string what) : what_(std::move(what)) {}
    const std::string& what() const { return what_; }

  private:
    std::string what_;
};

// Reads a whole text as a 32-bit integer; *out is left alone on failure. Base 0 lets strtoll
// choose the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
bool ToInt(const std::string& s, int32_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 0);
    // *end catches trailing characters ("12x") and a text without digits, where end stays at the
    // start. The range test rejects 2147483648, which fits a long long but would change its value
    // in the cast.
    if (errno || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Commands obey the same range as the global --timeout. As that is above 0, a negative number
// stays free to mean "not given" in Command.
bool ToSeconds(const std::string& s, double* out) {
    return orvane::cli::ParseSeconds(s, out);
}

// Changes ASCII letters alone, whatever the locale is.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Indexed by the kind's number. Entry 0 is null and must not be turned into a string, so the users
// of the table first check for 1 to 4.
const char* const kKindNames[] = {nullptr, "H323", "SIP", "MGCP", "CA"};

// Accepts a name in any case, with or without the suffix _RESOURSE (spelled so), and otherwise any
// 32-bit number: "sip" and "SIP_RESOURSE" both give 2. A number outside 1 to 4 is accepted too, so
// a request can carry a kind that has no name.
bool ParseKind(const std::string& s, int32_t* out) {
    std::string u = Upper(s);
    for (int k = 1; k <= 4; ++k) {
        if (u == kKindNames[k] || u == std::string(kKindNames[k]) + "_RESOURSE") {
            *out = k;
            return true;
        }
    }
    return ToInt(s, out);
}

// Keeps the number beside the name, so an unnamed kind can still be read: 2 gives "SIP(2)", 9
// gives "?(9)".
std::string KindText(int32_t k) {
    std::string n = k >= 1 && k <= 4 ? kKindNames[k] : "?";
    return n + "(" + std::to_string(k) + ")";
}

struct TypeName {
    int type;
    const char* name;
};

// Serves both directions, number to name and name to number. A type not listed here is printed as
// UNKNOWN(N) and can be asked for by its number alone.
const TypeName kUniTypes[] = {
    {SEIZE_RESOURCE_REQ, "SEIZE_RESOURCE_REQ"},
    {SEIZE_RESOURCE_ACK, "SEIZE_RESOURCE_ACK"},
    {SEIZE_RESOURCE_NACK, "SEIZE_RESOURCE_NACK"},
    {RELEASE_RESOURCE_REQ, "RELEASE_RESOURCE_REQ"},
    {RELEASE_RESOURCE_NACK, "RELEASE_RESOURCE_NACK"},
    {REGISTRY_REQ, "REGISTRY_REQ"},
    {REGISTRY_ACK, "REGISTRY_ACK"},
    {REGISTRY_NACK, "REGISTRY_NACK"},
    {AUDIT_REQ, "AUDIT_REQ"},
    {AUDIT_ACK, "AUDIT_ACK"},
    {AUDIT_NACK, "AUDIT_NACK"},
    {LB_TABLE_REQ, "LB_TABLE_REQ"},
    {LB_TABLE_ACK, "LB_TABLE_ACK"},
};

// Kept apart from the load-balancer names because ParseCommands tells the role of an expect
// command by which table knows its type.
const TypeName kMgtTypes[] = {
    {GET_PARAM, "GET_PARAM"},
    {GET_PARAM_ACK, "GET_PARAM_ACK"},
    {GET_PARAM_NACK, "GET_PARAM_NACK"},
};

std::string TypeText(Family f, int type) {
    const char* name = "UNKNOWN";
    if (f == kUni) {
        for (const TypeName& t : kUniTypes)
            if (t.type == type) name = t.name;
    } else {
        for (const TypeName& t : kMgtTypes)
            if (t.type == type) name = t.name;
    }
    return std::string(name) + "(" + std::to_string(type) + ")";
}

// Looks for a name of this family in any case, then falls back to a plain number. A number is
// therefore valid in both families and says nothing about the role.
bool ParseType(Family f, const std::string& s, int* out) {
    std::string u = Upper(s);
    const TypeName* begin = f == kUni ? kUniTypes : kMgtTypes;
    const TypeName* end = f == kUni ? std::end(kUniTypes) : std::end(kMgtTypes);
    for (const TypeName* t = begin; t != end; ++t) {
        if (u == t->name) {
            *out = t->type;
            return true;
        }
    }
    int32_t v;
    if (!ToInt(s, &v)) return false;
    *out = v;
    return true;
}

// ---------------------------------------------------------------------------
// Command line and scripts

bool IsVerb(const std::string& w, Verb* v) {
    // Verbs are compared exactly as written, unlike kinds and type names, which may be in any
    // case.
    static const struct {
        const char* word;
        Verb verb;
    } verbs[] = {{"register", kRegister},  {"seize", kSeize},        {"release", kRelease},
                 {"audit-ack", kAuditAck}, {"get-param", kGetParam}, {"listen", kListen},
                 {"expect", kExpect},      {"lb-list", kLbList}};
    for (const auto& e : verbs) {
        if (w == e.word) {
            *v = e.verb;
            return true;
        }
    }
    return false;
}

// listen and expect are left out because both roles may use them; ParseCommands decides their role
// from the rest of the run.
bool IsUniVerb(Verb v) {
    return v == kRegister || v == kSeize || v == kRelease || v == kAuditAck || v == kLbList;
}

// Builds one command from its words (the verb first). Types are resolved later,
// when the role of the run is known.
Command BuildCommand(const std::vector<std::string>& words) {
    Command c;
    // The result can be ignored: AddCommands starts a command only with a word that IsVerb
    // accepted, so words is not empty and verb gets its value here.
    IsVerb(words[0], &c.verb);
    // Joined before any option is looked at, since the errors below quote the whole command.
    for (const std::string& w : words)
        c.text += (c.text.empty() ? "" : " ") + w;
    // Takes the word after an option. The index is passed by reference, so the loop also steps
    // over the value and does not read it as an argument. An option that is the last word of its
    // command is an error.
    auto value = [&](size_t& i) -> const std::string& {
        if (i + 1 >= words.size())
            throw UsageError(words[i] + " needs a value in '" + c.text + "'");
        return words[++i];
    };
    std::vector<std::string> plain;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Has to stand before the general --timeout branch, which would otherwise accept it for
        // listen.
        if (w == "--timeout" && c.verb == kListen) {
            throw UsageError("listen ends by --for, not --timeout");
        } else if (w == "--timeout") {
            if (!ToSeconds(value(i), &c.timeout))
                throw UsageError("bad --timeout in '" + c.text + "'");
        } else if (w == "--json" && c.verb == kLbList) {
            c.json = true;
        } else if (w == "--expect" && c.verb != kListen && c.verb != kExpect && c.verb != kLbList) {
            // Kept as text: whether it is a load-balancer or a management type is known only after
            // all the commands have been read.
            c.expectName = value(i);
        } else if (w == "--for" && c.verb == kListen) {
            if (!ToSeconds(value(i), &c.forSeconds))
                throw UsageError("bad --for in '" + c.text + "'");
        } else if (w == "--count" && (c.verb == kListen || c.verb == kGetParam)) {
            int32_t n;
            // A listen needs at least one message to wait for. For get-param any 32-bit value
            // passes, even one that does not match the number of ids, since it goes into the
            // request's count field as given.
            if (!ToInt(value(i), &n) || (c.verb == kListen && n < 1))
                throw UsageError("bad --count in '" + c.text + "'");
            c.count = n;
            c.countGiven = true;
        } else if (w == "--audit" && c.verb == kListen) {
            const std::string& spec = value(i);
            Triple t;
            // For "SIP:7:3" a is 3 and b is 5, which gives the parts "SIP", "7" and "3". With no
            // colon b is npos as well, so one test covers both cases. In "SIP:7:3:4" the last part
            // is "3:4", which ToInt rejects.
            size_t a = spec.find(':'), b = a == std::string::npos ? a : spec.find(':', a + 1);
            if (b == std::string::npos || !ParseKind(spec.substr(0, a), &t.kind) ||
                !ToInt(spec.substr(a + 1, b - a - 1), &t.id) ||
                !ToInt(spec.substr(b + 1), &t.counter))
                throw UsageError("bad --audit '" + spec + "' (KIND:ID:COUNTER)");
            c.audit.push_back(t);
        } else if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            throw UsageError("unknown option " + w + " in '" + c.text + "'");
        } else {
            // A word with a single dash lands here, so negative ids and counters such as -5 are
            // arguments and not unknown options.
            plain.push_back(w);
        }
    }
    // Which arguments are kinds (k) and which are numbers (n).
    std::string shape;
    // The shape gives the number of arguments and how each is read. Its order is also the order of
    // the payload words, because SendUni copies args as they stand: "seize SIP 7 CA" becomes 2, 7,
    // 4.
    switch (c.verb) {
        case kRegister:
        case kAuditAck:
            shape = "knn";
            break;
        case kSeize:
            shape = "knk";
            break;
        case kRelease:
            shape = "knkn";
            break;
        case kGetParam:
            // This bound protects the ids array of the request: Request copies args into it
            // without checking again.
            if (plain.size() > MGT_MAX_REQ_IDS) throw UsageError("more than 256 ids in get-param");
            // One number for each id given, so the length check below passes for any count of ids,
            // none included.
            shape = std::string(plain.size(), 'n');
            break;
        case kExpect:
            if (plain.size() != 1) throw UsageError("expect takes one TYPE");
            // Returns before the argument loop, because the type may be a name that ToInt would
            // reject; ResolveTypes reads it later.
            c.expectName = plain[0];
            return c;
        // The shape stays empty, so any plain word after these verbs is a wrong number of
        // arguments.
        case kListen:
        case kLbList:
            break;
    }
    if (plain.size() != shape.size())
        throw UsageError("'" + c.text + "': wrong number of arguments");
    for (size_t i = 0; i < plain.size(); ++i) {
        int32_t v;
        bool ok = shape[i] == 'k' ? ParseKind(plain[i], &v) : ToInt(plain[i], &v);
        if (!ok) throw UsageError("bad argument '" + plain[i] + "' in '" + c.text + "'");
        c.args.push_back(v);
    }
    return c;
}

// Splits words into commands: a verb starts a command, ";" ends one.
void AddCommands(const std::vector<std::string>& words, std::vector<Command>* out,
                 const std::string& where) {
    std::vector<std::string> cur;
    // Does nothing when no command is open, so an empty line, a doubled ";" or a ";" before a verb
    // adds no command.
    auto flush = [&] {
        if (!cur.empty()) out->push_back(BuildCommand(cur));
        cur.clear();
    };
    for (const std::string& w : words) {
        Verb v;
        if (w == ";") {
            flush();
        } else if (IsVerb(w, &v)) {
            // A verb ends the command before it, which makes ";" optional: "register SIP 7 0 seize
            // SIP 7 CA" is two commands.
            flush();
            cur.push_back(w);
        } else if (cur.empty()) {
            // Once, for a usage error: the temporaries do not matter.
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation)
            throw UsageError(where + "unknown command '" + w + "'");
        } else {
            cur.push_back(w);
        }
    }
    // The last command has no verb or ";" after it to end it.
    flush();
}

// Set when the tool started without a standard input (see KeepStandardStreams).
bool g_stdinClosed = false;

// Appends the commands of a script to *out, behind those already there. Each line goes through
// AddCommands on its own, so a line may hold several commands but a command cannot run on into the
// next line.
void ReadScript(const std::string& path, std::vector<Command>* out) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path == "-") {
        // KeepStandardStreams has put /dev/null in place of the missing input, which would
        // otherwise read as an empty script without any error.
        if (g_stdinClosed) throw UsageError("cannot read script -: standard input is closed");
    } else {
        struct stat st;
        // Opening a directory for reading can succeed and fail only at the first read, so it is
        // turned away here with its proper reason.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw UsageError("cannot read script " + path + ": " + orvane::cli::SystemText(EISDIR));
        file.open(path);
        if (!file)
            throw UsageError("cannot read script " + path + ": " + orvane::cli::SystemText(errno));
        in = &file;
    }
    std::string line;
    for (int n = 1; std::getline(*in, line); ++n) {
        // The cut is made before the line is split into words, so # starts a comment even in the
        // middle of a word.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ss(line);
        std::vector<std::string> words;
        for (std::string w; ss >> w;)
            words.push_back(w);
        // The error is thrown again with its place in front, for example "FILE:3: unknown command
        // 'x'". AddCommands gets an empty prefix so that the place is not named twice.
        try {
            AddCommands(words, out, "");
        } catch (const UsageError& e) {
            throw UsageError(path + ":" + std::to_string(n) + ": " + e.what());
        }
    }
    // A read that failed is not the end of a script: what it would have held
    // is unknown.
    if (in->bad() || (path == "-" && ferror(stdin)))
        throw UsageError("cannot read script " + path + ": " + orvane::cli::SystemText(errno));
}

void ResolveTypes(Family f, Command* c) {
    // No type was given: expect keeps kExpectDefault, and Request picks the acknowledgement by the
    // request's type.
    if (c->expectName.empty()) return;
    // "none" has a meaning for requests alone. After the verb expect it goes on to ParseType like
    // any other word, and no type has that name.
    if (c->verb != kExpect && c->expectName == "none") {
        c->expect = kExpectNone;
        return;
    }
    if (!ParseType(f, c->expectName, &c->expect))
        throw UsageError("unknown message type '" + c->expectName + "' in '" + c->text + "'");
}

// The options before the first command.
void Describe(CLI::App& app, Options* o) {
    orvane::cli::Setup(app, "orvane-peer",
                       "Plays one task of the platform on a live bus: takes a queue, sends "
                       "load-balancer or management requests and prints what comes back.",
                       "orvane-peer [OPTIONS] COMMAND [ARGS] [COMMAND [ARGS]...] [-busini FILE]");
    orvane::cli::AddBusOptions(app);
    // Setting a footer replaces the one before it, so the present text is read back and put after
    // the commands. That is why this follows the calls that may have set it.
    app.footer(std::string(kFooter) + "\n\n" + app.get_footer());
    // The commands are a small language of their own, shared with scripts:
    // everything from the first word that is not an option is theirs.
    app.prefix_command();
    // The defaults named in the help of --queue and --to are not given to CLI11: they depend on
    // the role, and ParseCommands sets them when the option was not used.
    app.add_option("--queue", o->queue, "Own queue (ConnectionTask; MgtH323Task for management)")
        ->type_name("NAME");
    app.add_option("--to", o->to, "Queue the requests go to (LoadBalTask; MgtTask for management)")
        ->type_name("NAME");
    app.add_option("--src-id", o->srcId,
                   "srcId of every request sent (0); answers carry it as dstId")
        ->type_name("N");
    app.add_option("--timeout", o->timeout, "Time-out of every answer awaited, in seconds (2)")
        ->type_name("S")
        ->check(orvane::cli::Seconds());
    app.add_flag("--mgt", o->mgt,
                 "Play the management peer (implied by get-param and by expect of a management "
                 "message type)");
    app.add_option("--script", o->script,
                   "Run the commands of FILE (- for standard input) after those of the command "
                   "line; one or more commands a line, # starts a comment")
        ->type_name("FILE");
    app.add_flag("--keep-going", o->keepGoing,
                 "Go on after a failed command (the exit status stays 1)");
}

// Reads the commands left after the options. Throws UsageError; returns false
// for --help among them.
bool ParseCommands(const CLI::App& app, Options* o) {
    std::vector<std::string> words = app.remaining();
    // Help is honoured anywhere among the words and before any of them is checked, so a faulty
    // command does not hide it. main then prints the help and returns 0.
    for (const std::string& w : words) {
        if (w == "--help" || w == "-h") return false;
    }
    // The first word left over should be a verb. One that starts with a dash is a mistyped option,
    // and is named as such instead of as an unknown command.
    if (!words.empty() && words[0].size() > 1 && words[0][0] == '-')
        throw UsageError("unknown option " + words[0]);
    bool queueGiven = app.count("--queue") > 0, toGiven = app.count("--to") > 0;
    // Command line first, then script: this is also the order in which Run carries them out.
    AddCommands(words, &o->commands, "");
    if (!o->script.empty()) ReadScript(o->script, &o->commands);
    if (o->commands.empty()) throw UsageError("no command given");

    bool anyUni = false;
    for (const Command& c : o->commands) {
        // A management message type names the role as plainly as get-param.
        int type = 0;
        // The first test has to fail and the second succeed. "expect GET_PARAM" does that and
        // selects management; "expect 5" is a number that kUni accepts as well, so it leaves the
        // role open. The value of type is not used here.
        if (c.verb == kGetParam || (c.verb == kExpect && !ParseType(kUni, c.expectName, &type) &&
                                    ParseType(kMgt, c.expectName, &type)))
            o->mgt = true;
        // --audit makes a listen a load-balancer command, because its AUDIT_ACK answers are
        // Uni_Msg records. A plain listen fits either role.
        if (IsUniVerb(c.verb) || !c.audit.empty()) anyUni = true;
    }
    if (o->mgt && anyUni)
        throw UsageError("load-balancer and management commands cannot share one run");
    // The types are resolved in a second pass, because a later command, such as a get-param, can
    // settle the role of an earlier expect.
    Family f = o->mgt ? kMgt : kUni;
    for (Command& c : o->commands)
        ResolveTypes(f, &c);
    if (!queueGiven) o->queue = o->mgt ? "MgtH323Task" : "ConnectionTask";
    if (!toGiven) o->to = o->mgt ? "MgtTask" : "LoadBalTask";
    return true;
}

// ---------------------------------------------------------------------------
// Receiving: the bus's receive thread copies each message into the inbox; the
// main thread takes them with a time-out.

struct Received {
    // A copy that owns its bytes, so the main thread can use it after the bus's callback has
    // returned.
    int msgType = 0;  // the bus's type
    // The sender's queue, or the destination when Send describes a message of its own.
    int srcHandle = 0;
    // May be larger than data.size(), when Put cut the message to the receive buffer's size.
    int length = 0;  // as sent
    std::vector<char> data;
};

// Holds at most kLimit messages: when the main thread does not take them (its
// standard output is blocked, say), the receive thread waits, so messages stay
// in the bus queue and, once it is full, senders are told so.
class Inbox {
  public:
    static constexpr size_t kLimit = 64;

    // Runs in the bus's receive thread. The message is copied before the mutex is taken, so Take
    // is held up only for the move into the deque.
    void Put(const ICB_IncomingMsg_t* m, int bufSize) {
        Received r;
        r.msgType = m->msgType;
        r.srcHandle = m->srcHandle;
        r.length = m->length;
        // Copies no more than the buffer can hold: with length 200 and bufSize 100, 100 bytes are
        // kept while r.length still says 200. A negative length gives no bytes.
        int n = m->length < bufSize ? m->length : bufSize;
        if (n < 0) n = 0;
        const char* p = static_cast<const char*>(m->data);
        r.data.assign(p, p + n);
        {
            std::unique_lock<std::mutex> lock(mu_);
            room_.wait(lock, [&] { return q_.size() < kLimit || closed_; });
            // Nobody takes messages any more: this one is lost with the process.
            if (closed_) return;
            q_.push_back(std::move(r));
        }
        // Sent after the lock's block has ended, so the woken thread does not run straight into a
        // mutex that is still held.
        cv_.notify_one();
    }

    // Lets a waiting Put return, dropping its message, so that the end of the
    // process does not wait for a receive thread that waits for room.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Set under the mutex so that a Put which has just found the inbox full, but does not
            // sleep yet, cannot miss the notification below.
            closed_ = true;
        }
        room_.notify_all();
    }

    // Takes the oldest message; false when none came before the deadline.
    bool Take(Received* r, const std::chrono::steady_clock::time_point* deadline) {
        std::unique_lock<std::mutex> lock(mu_);
        auto ready = [&] { return !q_.empty(); };
        if (deadline == nullptr) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_until(lock, *deadline, ready)) {
            return false;
        }
        *r = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        // Each message taken makes room for one, so waking a single waiter is enough.
        room_.notify_one();
        return true;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;    // a message came
    std::condition_variable room_;  // a message was taken
    std::deque<Received> q_;
    bool closed_ = false;
};

// What OnMessage gets as its user pointer. bufSize is read there without a lock and so must be set
// before the subscription starts; Attach keeps to that order.
struct Receiver {
    Inbox inbox;
    int bufSize = 0;
};

// Blocks the bus's receive thread while the inbox is full, which is how the limit of Inbox takes
// effect.
void OnMessage(ICB_IncomingMsg_t* msg, void* user) {
    Receiver* r = static_cast<Receiver*>(user);
    r->inbox.Put(msg, r->bufSize);
}

// ---------------------------------------------------------------------------
// Decoding

std::string QueueName(int handle) {
    // Gives the queue's name, "none" for handle 0, and a form such as "#12" when the bus has no
    // information or an empty name, so a message line always has a peer.
    ICB_QueInfo_t info;
    if (handle != 0 && ICB_QueInfoH(handle, &info) == 0 && info.name[0] != '\0') return info.name;
    return handle == 0 ? "none" : "#" + std::to_string(handle);
}

// The record that data holds; bytes a short message did not bring read as 0,
// and bytes beyond the record are not read.
template <typename T>
T Fill(const std::vector<char>& data) {
    // Copying into a real T, rather than casting the byte buffer, gives the record its proper
    // alignment. T has to be a plain record that memcpy may fill.
    T rec;
    std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    if (!data.empty())
        std::memcpy(static_cast<void*>(&rec), data.data(),
                    data.size() < sizeof rec ? data.size() : sizeof rec);
    return rec;
}

// Stops at the first null byte or after max bytes, so the field need not be terminated. Quotes and
// backslashes get a backslash, and other bytes outside printable ASCII become hex: a newline is
// written \x0a, which keeps a value on its own line.
std::string Quote(const char* s, size_t max) {
    std::string out = "\"";
    for (size_t i = 0; i < max && s[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Room for the four characters of an escape such as \x0a and the terminating null.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The type a record names, or the bus's type when the record is too short to
// hold its own.
int RecordType(Family f, const Received& m) {
    size_t at = f == kUni ? offsetof(Uni_Msg, msgType) : offsetof(ManagementMsg_t, msgType);
    // All four bytes of the type must have arrived. A partly received one would be read as some
    // other type.
    if (m.data.size() < at + 4) return m.msgType;
    int32_t t;
    std::memcpy(&t, m.data.data() + at, 4);
    return t;
}

std::string UniFields(int type, const Uni_Msg& u) {
    const UniPayload_t& p = u.payload;
    std::ostringstream s;
    switch (type) {
        case SEIZE_RESOURCE_REQ:
            s << " resName=" << KindText(p.seizeReq.resName) << " resId=" << p.seizeReq.resId
              << " wantedResName=" << KindText(p.seizeReq.wantedResName);
            break;
        case RELEASE_RESOURCE_REQ:
            s << " localResName=" << KindText(p.releaseReq.localResName)
              << " localResId=" << p.releaseReq.localResId
              << " remoteResName=" << KindText(p.releaseReq.remoteResName)
              << " remoteResId=" << p.releaseReq.remoteResId;
            break;
        // Both types carry the same registry fields: kind, id and counter.
        case REGISTRY_REQ:
        case AUDIT_ACK:
            s << " resName=" << KindText(p.registry.resName) << " resId=" << p.registry.resId
              << " resCounter=" << p.registry.resCounter;
            break;
        case LB_TABLE_ACK: {
            const UniTableAck_t& t = p.tableAck;
            s << " more=" << t.more << " seq=" << t.seq << " tag=" << t.tag
              << " resName=" << KindText(t.resName) << " processes=";
            // The count comes from the message and bounds the loop over a fixed array, so it is
            // held within 0 and LB_TABLE_PROCESSES: -1 prints no process.
            int n = t.numOfProcesses < 0                    ? 0
                    : t.numOfProcesses > LB_TABLE_PROCESSES ? LB_TABLE_PROCESSES
                                                            : t.numOfProcesses;
            for (int i = 0; i < n; ++i)
                s << (i ? "," : "") << t.process[i].id << ":" << t.process[i].counter;
            break;
        }
        case LB_TABLE_REQ:
            s << " tag=" << p.tableReq.tag;
            break;
        case SEIZE_RESOURCE_ACK:
        case SEIZE_RESOURCE_NACK:
        case RELEASE_RESOURCE_NACK:
        case REGISTRY_ACK:
        case REGISTRY_NACK:
        case AUDIT_REQ:
        case AUDIT_NACK:
            s << " allocatedResId=" << p.seizeAck.allocatedResId;
            break;
        default: {
            // Nothing is known about the layout of an unlisted type, so the first four payload
            // words are shown as plain integers.
            const int32_t* w = reinterpret_cast<const int32_t*>(p.raw);
            s << " words=" << w[0] << "," << w[1] << "," << w[2] << "," << w[3];
        }
    }
    s << " dstId=" << u.dstId << " srcId=" << u.srcId;
    return s.str();
}

// The GET_PARAM_ACK entries a record holds: its count, within 0 and 32.
int EntryCount(const ManagementMsg_t& m) {
    int n = m.payload.getParamAck.count;
    return n < 0 ? 0 : n > MGT_MAX_REPLY_ENTRIES ? MGT_MAX_REPLY_ENTRIES : n;
}

std::string MgtFields(int type, const ManagementMsg_t& m) {
    std::ostringstream s;
    if (type == GET_PARAM) {
        int n = m.payload.getParam.count;
        // The upper bound keeps the loop inside the ids array, and a negative count gives the loop
        // no turns. The line still shows the count as received.
        if (n > MGT_MAX_REQ_IDS) n = MGT_MAX_REQ_IDS;
        s << " count=" << m.payload.getParam.count << " ids=";
        for (int i = 0; i < n; ++i)
            s << (i ? "," : "") << m.payload.getParam.ids[i];
    } else if (type == GET_PARAM_ACK) {
        // The entries are not listed here: PrintMessage writes each one on a line of its own.
        s << " count=" << m.payload.getParamAck.count;
    }
    s << " dstId=" << m.dstId << " srcId=" << m.srcId;
    return s.str();
}

// One message on one line, after `lead`; a GET_PARAM_ACK adds one line per entry.
void PrintMessage(Family f, const char* lead, const Received& m, const char* peer = "from") {
    int type = RecordType(f, m);
    std::string fields;
    // Filled and read in the management role alone. The entry loop below needs it after the fields
    // have been made.
    ManagementMsg_t mm;
    if (f == kUni) {
        fields = UniFields(type, Fill<Uni_Msg>(m.data));
    } else {
        mm = Fill<ManagementMsg_t>(m.data);
        fields = MgtFields(type, mm);
    }
    // The type stands in the record and again in the bus's own header. The second is printed only
    // where the two disagree.
    std::string bus = m.msgType != type ? " busType=" + std::to_string(m.msgType) : "";
    fprintf(g_out, "%s %s%s %s=%s length=%d%s\n", lead, TypeText(f, type).c_str(), fields.c_str(),
            peer, QueueName(m.srcHandle).c_str(), m.length, bus.c_str());
    if (f == kMgt && type == GET_PARAM_ACK) {
        for (int i = 0; i < EntryCount(mm); ++i) {
            const MgtParamEntry_t& e = mm.payload.getParamAck.entries[i];
            // The size settles the label alone; the value is printed as quoted text whatever its
            // size.
            const char* kind = e.size == 4     ? "integer"
                               : e.size == 128 ? "string"
                               : e.size == 0   ? "none"
                                               : "?";
            fprintf(g_out, "param %d id=%d size=%d type=%s value=%s\n", i, e.name, e.size, kind,
                    Quote(e.value, sizeof e.value).c_str());
        }
    }
    // Flushed with every message so that a program reading through a pipe sees each line when it
    // happens.
    fflush(g_out);
}

// The load balancer's table as the records of one answer hold it.
void PrintTable(const std::vector<UniTableAck_t>& recs, bool json) {
    int processes = 0, kinds = 0;
    if (json) {
        std::string out = "{\"kinds\":[";
        for (const UniTableAck_t& r : recs) {
            // A record without processes gives no entry and does not count as a kind, here and in
            // the table below.
            if (r.numOfProcesses == 0) continue;
            const std::string name = r.resName >= 1 && r.resName <= 4 ? kKindNames[r.resName] : "";
            // kinds++ is 0 for the first kind written, which gets no comma, and also counts the
            // kinds. Testing the record's index would put a comma first whenever the first record
            // is empty.
            out += std::string(kinds++ ? "," : "") + "{\"kind\":" + std::to_string(r.resName) +
                   ",\"name\":\"" + name + "\",\"processes\":[";
            for (int i = 0; i < r.numOfProcesses; ++i, ++processes)
                out += std::string(i ? "," : "") + "{\"place\":" + std::to_string(i) +
                       ",\"id\":" + std::to_string(r.process[i].id) +
                       ",\"counter\":" + std::to_string(r.process[i].counter) + "}";
            out += "]}";
        }
        fprintf(g_out, "%s],\"processes\":%d}\n", out.c_str(), processes);
        fflush(g_out);
        return;
    }
    fprintf(g_out, "%-8s %5s %11s %11s\n", "KIND", "PLACE", "ID", "COUNTER");
    for (const UniTableAck_t& r : recs) {
        if (r.numOfProcesses == 0) continue;
        ++kinds;
        const std::string name =
            r.resName >= 1 && r.resName <= 4 ? kKindNames[r.resName] : std::to_string(r.resName);
        // The place is the index in the record. Place 0 is marked "next", as the process the next
        // seize gets.
        for (int i = 0; i < r.numOfProcesses; ++i, ++processes)
            fprintf(g_out, "%-8s %5d %11d %11d%s\n", name.c_str(), i, r.process[i].id,
                    r.process[i].counter, i == 0 ? "  next" : "");
    }
    fprintf(g_out, "%d processes of %d kinds\n", processes, kinds);
    fflush(g_out);
}

// ---------------------------------------------------------------------------
// Running

class Peer {
  public:
    // Keeps references to the options and the receiver without owning them; both have to outlive
    // the object.
    Peer(const Options& o, Receiver* rx) : o_(o), rx_(rx), family_(o.mgt ? kMgt : kUni) {}

    // The order matters: the bus must be attached before queues can be looked up, and the own
    // queue must be held before it can be subscribed. On a failure the reason is printed and false
    // returned, and main then does not call Run.
    bool Attach() {
        if (!orvane::cli::ConfigReadable("orvane-peer")) return false;
        if (ICB_MainInit(nullptr, nullptr) != 0) {
            fprintf(stderr, "orvane-peer: cannot attach to the bus of %s\n",
                    lowcfg_GetCfgFileName());
            return false;
        }
        own_ = ICB_LocalQ(o_.queue.c_str());
        if (own_ == 0) {
            // A handle of 0 does not say why the queue was refused. Looking it up by name tells a
            // queue held by another process from one that does not exist.
            ShQue* q = icb_GetQueByName(pSegm->base, o_.queue.c_str());
            if (q != nullptr)
                fprintf(stderr, "orvane-peer: %s is held by process %d\n", o_.queue.c_str(),
                        q->ownerPid);
            else
                fprintf(stderr, "orvane-peer: the bus has no queue %s\n", o_.queue.c_str());
            return false;
        }
        // The destination has to exist only when some command sends to it. A listen with --audit
        // does not count, as its answers go to the sender of the AUDIT_REQ.
        bool sends = false;
        for (const Command& c : o_.commands)
            if (c.verb != kListen && c.verb != kExpect) sends = true;
        if (sends) {
            to_ = ICB_RemoteQ(o_.to.c_str());
            if (to_ == 0) {
                fprintf(stderr, "orvane-peer: the bus has no queue %s\n", o_.to.c_str());
                return false;
            }
        }
        ICB_QueInfo_t info;
        ICB_QueInfoH(own_, &info);
        // Set before ICB_Subscribe, because OnMessage may run in the receive thread as soon as the
        // subscription stands.
        rx_->bufSize = info.maxMsgSize > 0 ? info.maxMsgSize : 1;
        if (ICB_Subscribe(own_, OnMessage, rx_) != 0) {
            fprintf(stderr, "orvane-peer: cannot receive on %s\n", o_.queue.c_str());
            return false;
        }
        // A table or a JSON document is read as a whole: a run of lb-list
        // alone prints nothing else.
        bool tableOnly = true;
        for (const Command& c : o_.commands)
            if (c.verb != kLbList) tableOnly = false;
        if (!tableOnly) {
            // Printed after the subscription, so a script that waits for this word knows that
            // messages are being received.
            fprintf(g_out, "ready queue=%s handle=%d\n", o_.queue.c_str(), own_);
            fflush(g_out);
        }
        return true;
    }

    // Runs the commands in order. Without --keep-going the first failure ends the run; with it the
    // rest still run, but the result stays 1.
    int Run() {
        bool failed = false;
        for (const Command& c : o_.commands) {
            if (!RunOne(c)) {
                failed = true;
                if (!o_.keepGoing) break;
            }
        }
        return failed ? 1 : 0;
    }

  private:
    double Timeout(const Command& c) const { return c.timeout > 0 ? c.timeout : o_.timeout; }

    // The cast is needed because a duration in double seconds does not convert by itself to the
    // clock's whole ticks. With the steady clock, a change of the system time does not move a
    // deadline.
    static std::chrono::steady_clock::time_point After(double seconds) {
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
    }

    // Hands the record to the bus with the own queue as its sender. The "sent" line is printed
    // only after the bus has taken the message, so a failed send leaves nothing but the
    // diagnostic.
    bool Send(const Command& c, int handle, int type, const void* rec, int len) {
        if (ICB_SendBuf(handle, own_, type, rec, len) != 0) {
            fprintf(stderr, "orvane-peer: %s: cannot send to %s: %s\n", c.text.c_str(),
                    QueueName(handle).c_str(), icb_ErrorText(errno));
            return false;
        }
        // A sent message is described like a received one, its peer being the
        // destination.
        Received sent;
        sent.msgType = type;
        sent.srcHandle = handle;
        sent.length = len;
        sent.data.assign(static_cast<const char*>(rec), static_cast<const char*>(rec) + len);
        PrintMessage(family_, "sent", sent, "to");
        return true;
    }

    // Copies n words to the start of the payload, so their order must be the field order of the
    // type. The callers pass three or four; everything else in the record, dstId included, stays 0
    // apart from srcId and msgType.
    bool SendUni(const Command& c, int handle, int type, const int32_t* words, int n) {
        Uni_Msg m;
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        m.srcId = o_.srcId;
        m.msgType = type;
        std::memcpy(m.payload.raw, words, sizeof(int32_t) * n);
        return Send(c, handle, type, &m, sizeof m);
    }

    bool RunOne(const Command& c) {
        switch (c.verb) {
            case kRegister:
                return Request(c, REGISTRY_REQ, true);
            case kSeize:
                return Request(c, SEIZE_RESOURCE_REQ, true);
            case kRelease:
                return Request(c, RELEASE_RESOURCE_REQ, true);
            case kAuditAck:
                // The load balancer never answers an AUDIT_ACK; wait only when
                // told what to wait for.
                return Request(c, AUDIT_ACK, c.expect != kExpectDefault);
            case kGetParam:
                return Request(c, GET_PARAM, true);
            case kListen:
                return Listen(c);
            case kExpect:
                return Expect(c);
            case kLbList:
                return LbList(c);
        }
        return false;
    }

    // The answer that means success when the command names none. For these three requests the
    // acknowledgement's number is the request's plus one.
    int DefaultExpect(int reqType) const {
        switch (reqType) {
            case REGISTRY_REQ:
            case SEIZE_RESOURCE_REQ:
            case GET_PARAM:
                return reqType + 1;
            default:
                return kExpectNone;  // release: success is silence
        }
    }

    bool Request(const Command& c, int type, bool await) {
        bool sent;
        if (family_ == kUni) {
            sent = SendUni(c, to_, type, c.args.data(), static_cast<int>(c.args.size()));
        } else {
            ManagementMsg_t m;
            std::memset(static_cast<void*>(&m), 0, sizeof m);
            m.srcId = o_.srcId;
            m.msgType = type;
            // Without --count it is the number of ids. "get-param 5 9 --count 40" sends the ids 5
            // and 9 with a count field of 40.
            m.payload.getParam.count = static_cast<int32_t>(c.countGiven ? c.count : c.args.size());
            for (size_t i = 0; i < c.args.size(); ++i)
                m.payload.getParam.ids[i] = c.args[i];
            sent = Send(c, to_, type, &m, sizeof m);
        }
        if (!sent) return false;
        if (!await) return true;

        int expect = c.expect == kExpectDefault ? DefaultExpect(type) : c.expect;
        // The two numbers after the request count as its answers, so a refusal ends the wait at
        // once instead of by time-out. The expected type is added because --expect may name one
        // outside that pair.
        auto isReply = [&](int t) { return t == type + 1 || t == type + 2 || t == expect; };
        double seconds = Timeout(c);
        // One deadline for the whole wait: unrelated messages that arrive meanwhile do not extend
        // it.
        auto deadline = After(seconds);
        Received m;
        for (;;) {
            if (!rx_->inbox.Take(&m, &deadline)) {
                // Silence is the success here, but it can be known only by waiting the full
                // time-out. A release without --expect takes this path each time it succeeds.
                if (expect == kExpectNone) {
                    fprintf(g_out, "no answer to %s within %g s\n", TypeText(family_, type).c_str(),
                            seconds);
                    fflush(g_out);
                    return true;
                }
                fprintf(g_out, "timeout: no answer to %s within %g s\n",
                        TypeText(family_, type).c_str(), seconds);
                fflush(g_out);
                fprintf(stderr, "orvane-peer: %s: timed out waiting for %s\n", c.text.c_str(),
                        TypeText(family_, expect).c_str());
                return false;
            }
            int t = RecordType(family_, m);
            // A message that belongs to something else, such as an audit, is shown and the wait
            // goes on.
            if (!isReply(t)) {
                PrintMessage(family_, "recv", m);
                continue;
            }
            PrintMessage(family_, "answer", m);
            // When no answer was expected, expect is kExpectNone, which does not match an answer,
            // so the refusal of a release is reported as a failure below.
            if (t == expect) return true;
            fprintf(stderr, "orvane-peer: %s: answered %s, expected %s\n", c.text.c_str(),
                    TypeText(family_, t).c_str(),
                    expect == kExpectNone ? "no answer" : TypeText(family_, expect).c_str());
            return false;
        }
    }

    bool Listen(const Command& c) {
        std::chrono::steady_clock::time_point deadline;
        // Left unset without --for; the loop then passes a null pointer to Take and does not read
        // it.
        if (c.forSeconds > 0) deadline = After(c.forSeconds);
        long got = 0;
        bool ok = true;
        Received m;
        while (c.count < 0 || got < c.count) {
            // Ends the loop only when --for was given, as without a deadline Take does not return
            // false.
            if (!rx_->inbox.Take(&m, c.forSeconds > 0 ? &deadline : nullptr)) break;
            ++got;
            PrintMessage(family_, "recv", m);
            if (family_ != kUni || RecordType(family_, m) != AUDIT_REQ) continue;
            for (const Triple& t : c.audit) {
                int32_t words[3] = {t.kind, t.id, t.counter};
                // One answer per --audit, sent to the queue that asked and not to the --to queue.
                // A failed send is remembered for the result, but the listening goes on.
                if (!SendUni(c, m.srcHandle, AUDIT_ACK, words, 3)) ok = false;
            }
        }
        fprintf(g_out, "listened: %ld messages\n", got);
        fflush(g_out);
        // Running out of time is a failure only when --count asked for more: three messages of
        // five fail, while --for alone succeeds even with none.
        if (c.count > 0 && got < c.count) {
            fprintf(g_out, "timeout: %ld of %ld messages within %g s\n", got, c.count,
                    c.forSeconds);
            fflush(g_out);
            fprintf(stderr, "orvane-peer: %s: only %ld of %ld messages came\n", c.text.c_str(), got,
                    c.count);
            return false;
        }
        return ok;
    }

    // Also looks at messages that were already waiting in the inbox. Those of other types are
    // printed and used up, so a later expect cannot find them again.
    bool Expect(const Command& c) {
        double seconds = Timeout(c);
        auto deadline = After(seconds);
        Received m;
        for (;;) {
            if (!rx_->inbox.Take(&m, &deadline)) {
                fprintf(g_out, "timeout: no %s within %g s\n", TypeText(family_, c.expect).c_str(),
                        seconds);
                fflush(g_out);
                fprintf(stderr, "orvane-peer: %s: timed out\n", c.text.c_str());
                return false;
            }
            PrintMessage(family_, "recv", m);
            if (RecordType(family_, m) == c.expect) return true;
        }
    }

    // Asks for the table and takes the records of the answer up to the last.
    // Other messages are only noted on standard error, so standard output
    // holds the table alone.
    bool LbList(const Command& c) {
        // Sends without the helper Send, which would write a "sent" line to standard output and
        // spoil the table.
        Uni_Msg q;
        std::memset(static_cast<void*>(&q), 0, sizeof q);
        q.srcId = o_.srcId;
        q.msgType = LB_TABLE_REQ;
        // Records of an earlier query (one that timed out, maybe of another
        // run on this queue) carry another tag and are passed over.
        static int32_t queries = 0;
        // The process id fills the upper bits and the number of the query the lowest eight:
        // process 1000 gives 256001 for its first query. The sum is done unsigned, so a large
        // process id cannot overflow a signed integer.
        const int32_t tag = static_cast<int32_t>((static_cast<uint32_t>(getpid()) << 8) +
                                                 static_cast<uint32_t>(++queries & 0xff));
        q.payload.tableReq.tag = tag;
        double seconds = Timeout(c);
        auto deadline = After(seconds);
        // A busy load balancer's queue may be full for a moment: the query
        // waits for room, within its time-out.
        while (ICB_SendBuf(to_, own_, LB_TABLE_REQ, &q, sizeof q) != 0) {
            // ENOMEM stands for the full queue and is tried again each millisecond until the
            // deadline; any other error ends the command at once.
            if (errno != ENOMEM || std::chrono::steady_clock::now() >= deadline) {
                fprintf(stderr, "orvane-peer: %s: cannot send to %s: %s\n", c.text.c_str(),
                        QueueName(to_).c_str(), icb_ErrorText(errno));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<UniTableAck_t> recs;
        Received m;
        for (;;) {
            if (!rx_->inbox.Take(&m, &deadline)) {
                if (recs.empty())
                    fprintf(stderr, "orvane-peer: %s: no answer within %g s\n", c.text.c_str(),
                            seconds);
                else
                    fprintf(stderr, "orvane-peer: %s: the answer stopped after %zu records\n",
                            c.text.c_str(), recs.size());
                return false;
            }
            if (RecordType(kUni, m) != LB_TABLE_ACK) {
                // The priority keeps this line a notice in the journal. Without one of its own it
                // would be marked there as an error.
                fprintf(stderr, "%sorvane-peer: %s: not part of the table: %s from %s\n",
                        orvane::cli::Priority(ICB_LOG_NOTICE), c.text.c_str(),
                        TypeText(kUni, RecordType(kUni, m)).c_str(),
                        QueueName(m.srcHandle).c_str());
                continue;
            }
            const UniTableAck_t r = Fill<Uni_Msg>(m.data).payload.tableAck;
            if (r.tag != tag) {
                fprintf(stderr, "%sorvane-peer: %s: passed over a record of an earlier query\n",
                        orvane::cli::Priority(ICB_LOG_NOTICE), c.text.c_str());
                continue;
            }
            // Records must come in order, counted from 0: with two taken, the next has to carry
            // seq 2, so a lost or repeated one is noticed. The check of the count lets PrintTable
            // loop over the processes without a limit of its own.
            if (r.seq != static_cast<int32_t>(recs.size()) || r.numOfProcesses < 0 ||
                r.numOfProcesses > LB_TABLE_PROCESSES) {
                fprintf(stderr,
                        "orvane-peer: %s: record seq=%d processes=%d where record %zu was due\n",
                        c.text.c_str(), r.seq, r.numOfProcesses, recs.size());
                return false;
            }
            recs.push_back(r);
            if (r.more == 0) break;
        }
        // Nothing is printed until the last record is in, so an answer that breaks off leaves no
        // partial table.
        PrintTable(recs, c.json);
        return true;
    }

    const Options& o_;
    Receiver* rx_;
    Family family_;
    int own_ = 0;
    // Stays 0 in a run without a command that sends to it, such as listen or expect alone.
    int to_ = 0;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that
// no descriptor the tool opens later (the copy of standard output, above all)
// takes the place of a standard stream. Notes a missing standard input.
void KeepStandardStreams() {
    // Going upwards matters: the lower descriptors are filled by then, so open returns the one
    // that is missing.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 0) g_stdinClosed = true;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open takes the lowest free descriptor, which is fd itself.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

// Only std::bad_alloc can leave main: the command line's errors end in
// orvane::cli::Parse.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    // Has to come before anything that opens a descriptor, as the new one could otherwise become
    // number 0, 1 or 2.
    KeepStandardStreams();
    orvane::cli::JournalDiagnostics();
    Options o;
    CLI::App app;
    Describe(app, &o);
    int parsed = orvane::cli::Parse(app, argc, argv);
    // -1 means go on; any other value is the exit status after help, version or a usage error.
    if (parsed >= 0) return parsed;
    try {
        if (!ParseCommands(app, &o)) {
            // Standard output has not been redirected yet, so the help still reaches the caller's
            // own stream.
            fputs(app.help().c_str(), stdout);
            return 0;
        }
    } catch (const UsageError& e) {
        return orvane::cli::UsageError(app, e.what());
    }

    // From here on the bus's printf lines go to standard error; the data lines
    // go to the original standard output.
    fflush(stdout);
    // The copy has to be made before dup2 below, which closes the original descriptor 1.
    int dataFd = dup(1);
    FILE* out = dataFd >= 0 ? fdopen(dataFd, "w") : nullptr;
    // dup2 is tried only when the copy is ready. If any of these steps fails, g_out stays stdout
    // and descriptor 1 still leads to the original output.
    if (out != nullptr && dup2(2, 1) >= 0) g_out = out;
    // Line by line, so the bus's printf messages appear when they are printed and not in one block
    // at the end.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    g_receiver = new Receiver;
    Peer peer(o, g_receiver);
    int rc = peer.Attach() ? peer.Run() : 1;
    fflush(g_out);
    g_receiver->inbox.Close();
    return rc;
}
