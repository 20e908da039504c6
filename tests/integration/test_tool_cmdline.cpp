// The command-line conventions every installed program shares: --help and
// --version on standard output, usage errors as one named line plus a hint
// with exit 2, the bus configuration from an option or ORVANE_BUSINI, and the
// tools' own diagnostics in words.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

const char* const kPrograms[] = {"orvane-busadm", "orvane-peer", "orvane-loadbalancer",
                                 "orvane-management"};

// Runs a program with ORVANE_BUSINI set (through env, a real process).
RunResult WithBusini(const std::string& busini, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "ORVANE_BUSINI=" + busini};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

TEST(ToolCommandLine, HelpAndVersionOnStandardOutput) {
    std::string version;
    for (const char* prog : kPrograms) {
        SCOPED_TRACE(prog);
        RunResult help = RunProgram({BinPath(prog), "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("Usage: ") + prog + " ", 0), 0u) << help.out;
        EXPECT_TRUE(Contains(help.out, "ORVANE_BUSINI")) << help.out;
        EXPECT_EQ(help.err, "");

        RunResult v = RunProgram({BinPath(prog), "--version"});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, "");
        std::string head = std::string(prog) + " (orvane) ";
        ASSERT_EQ(v.out.rfind(head, 0), 0u) << v.out;
        std::string number = v.out.substr(head.size());
        ASSERT_TRUE(!number.empty() && number.back() == '\n') << v.out;
        number.pop_back();
        EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << v.out;
        EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << v.out;
        // One version for the whole package.
        if (version.empty()) version = number;
        EXPECT_EQ(number, version);
    }
}

// The programs of the bin directory that are not tests or their helpers:
// what a build ships or a user runs. wstub, the console stub, takes no
// arguments at all and is left out.
std::vector<std::string> ShippedPrograms() {
    std::set<std::string> skip = {"wstub"};
    std::istringstream side(ORVANE_TEST_SIDE);
    for (std::string name; side >> name;)
        skip.insert(name);
    std::vector<std::string> out;
    DIR* d = opendir(ORVANE_BIN_DIR);
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (name[0] == '.' || skip.count(name) > 0 || stat(BinPath(name).c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || access(BinPath(name).c_str(), X_OK) != 0)
            continue;
        out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Names of the entries of a directory.
std::vector<std::string> Entries(const std::string& path) {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Every program answers --help and --version and refuses an unknown option
// at once, without doing its work: it is started in an empty directory, with
// TMPDIR empty and a configuration that does not exist, and must leave both
// as they were. One that is still at work after the patience is stopped with
// SIGTERM (the benchmarks then remove what they made).
TEST(ToolCommandLine, EveryProgramAnswersHelpVersionAndUnknownOptions) {
    std::vector<std::string> programs = ShippedPrograms();
    // The build's own programs are among them: the list is found, not empty.
    ASSERT_NE(std::find(programs.begin(), programs.end(), "orvane-busadm"), programs.end());
    for (const std::string& prog : programs) {
        for (const char* opt : {"--help", "--version", "--no-such-option"}) {
            SCOPED_TRACE(prog + " " + opt);
            TempDir dir;
            std::string work = dir.file("cwd"), tmp = dir.file("tmp");
            ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
            ChildProcess child;
            child.SetEnv({"TMPDIR=" + tmp, "ORVANE_BUSINI=" + dir.file("missing.ini")});
            ASSERT_TRUE(child.Start({"/usr/bin/env", "-C", work, BinPath(prog), opt},
                                    dir.file("out"), dir.file("err")));
            int status = child.Wait(kShortPatienceMs);
            if (status < 0) {
                child.Kill(SIGTERM);
                child.Wait(kPatienceMs);
                ADD_FAILURE() << "still at work after " << kShortPatienceMs << " ms";
            }
            std::string out = ReadFile(dir.file("out")), err = ReadFile(dir.file("err"));
            if (std::string(opt) == "--help") {
                EXPECT_EQ(status, 0) << err;
                EXPECT_EQ(out.rfind("Usage: " + prog + " ", 0), 0u) << out.substr(0, 400);
                EXPECT_EQ(err, "");
            } else if (std::string(opt) == "--version") {
                EXPECT_EQ(status, 0) << err;
                EXPECT_EQ(out.rfind(prog + " (orvane) ", 0), 0u) << out.substr(0, 400);
                EXPECT_EQ(Lines(out).size(), 1u) << out.substr(0, 400);
                EXPECT_EQ(err, "");
            } else {
                EXPECT_EQ(status, 2) << err;
                EXPECT_EQ(out, "");
                std::vector<std::string> lines = Lines(err);
                EXPECT_EQ(lines.size(), 2u) << err.substr(0, 400);
                lines.resize(2);
                EXPECT_EQ(lines[0].rfind(prog + ": ", 0), 0u) << err.substr(0, 400);
                EXPECT_TRUE(Contains(lines[0], "--no-such-option")) << err.substr(0, 400);
                EXPECT_EQ(lines[1], "Try '" + prog + " --help'.");
            }
            EXPECT_TRUE(Entries(work).empty());
            EXPECT_TRUE(Entries(tmp).empty());
        }
    }
}

// A usage error is one line that names the problem, then the hint; nothing
// goes to standard output and the bus is not touched (the configuration
// named does not exist, so touching it would give exit 1).
TEST(ToolCommandLine, UsageErrorsAreOneNamedLineAndExitTwo) {
    TempDir dir;
    std::string missing = dir.file("no-such.ini");
    // The bus would keep only the first 255 bytes and read another file.
    std::string tooLong = dir.file(std::string(300, 'x') + ".ini");
    struct Case {
        std::string prog;
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {"orvane-busadm", {}, "no command given"},
        {"orvane-busadm", {"bogus"}, "unknown command 'bogus'"},
        {"orvane-busadm", {"--bogus"}, "unknown option --bogus"},
        {"orvane-busadm", {"status", "--jsn"}, "--jsn"},
        {"orvane-busadm", {"recv"}, "QUEUE is required"},
        {"orvane-busadm", {"recv", "Q", "--timeout", "0"}, "'0' is not a time-out in seconds"},
        {"orvane-busadm", {"recv", "Q", "--timeout", "1s"}, "'1s' is not a time-out in seconds"},
        {"orvane-busadm", {"recv", "Q", "--timeout", "nan"}, "'nan' is not a time-out in seconds"},
        {"orvane-busadm", {"recv", "Q", "--count", "0"}, "--count"},
        {"orvane-busadm", {"send", "Q"}, "send takes exactly one of --hex, --file and --size"},
        {"orvane-busadm", {"send", "Q", "--size", "1", "--hex", "01"}, "exactly one of --hex"},
        {"orvane-busadm", {"send", "Q", "--hex", "0g"}, "'0g' is not hexadecimal bytes"},
        {"orvane-peer", {"--timeout", "2,5", "listen"}, "'2,5' is not a time-out in seconds"},
        {"orvane-peer", {"listen", "--for", "-1"}, "bad --for"},
        {"orvane-loadbalancer", {"--bogus"}, "--bogus"},
        {"orvane-loadbalancer", {"extra"}, "extra"},
        {"orvane-management", {"--busini"}, "--busini"},
        {"orvane-busadm", {"check", "-busini", tooLong}, "-busini: the file name is longer"},
        {"orvane-peer", {"--busini", tooLong, "listen"}, "--busini: the file name is longer"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BinPath(c.prog)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-busini", missing});
        std::string shown = c.prog;
        for (const std::string& a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0].rfind(c.prog + ": ", 0), 0u) << r.err;
        EXPECT_TRUE(Contains(lines[0], c.problem)) << r.err;
        EXPECT_EQ(lines[1], "Try '" + c.prog + " --help'.");
    }
}

// A last -busini or -bcfg, which the bus leaves on the line without a file.
TEST(ToolCommandLine, BusOptionWithoutItsFile) {
    for (const char* opt : {"-busini", "-bcfg"}) {
        RunResult r = RunProgram({BinPath("orvane-loadbalancer"), opt});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(Lines(r.err).at(0), std::string("orvane-loadbalancer: ") + opt + " needs a FILE");
    }
}

// Help and version are data: when they cannot be written the program fails.
TEST(ToolCommandLine, HelpThatCannotBeWrittenFails) {
    for (const char* prog : kPrograms) {
        for (const char* opt : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(prog) + " " + opt);
            RunResult r =
                RunProgram({"/bin/sh", "-c", "exec " + BinPath(prog) + " " + opt + " > /dev/full"});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(Contains(r.err, std::string(prog) + ": write error: ")) << r.err;
        }
    }
}

// A bus.ini in the working directory used to make --help start the server.
TEST(ToolCommandLine, ServersAnswerHelpBeforeAttaching) {
    BusEnv env;
    env.Write({{"LoadBalTask"}, {"MgtTask"}, {"MgtH323Task"}}, 3);
    // The test's configuration is the directory's bus.ini.
    ASSERT_EQ(env.cfgFile(), env.dir().file("bus.ini"));
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    for (const char* prog : {"orvane-loadbalancer", "orvane-management"}) {
        for (const char* opt : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(prog) + " " + opt);
            RunResult r =
                RunProgram({"/bin/sh", "-c",
                            "cd '" + env.dir().path() + "' && exec " + BinPath(prog) + " " + opt},
                           10000);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(Contains(r.out + r.err, "ICB_MainInit")) << r.out << r.err;
        }
    }
    RunResult st = Busadm(env.cfgFile(), {"status"});
    EXPECT_TRUE(Contains(st.out, "held=no owner=0")) << st.out;
    EXPECT_FALSE(Contains(st.out, "held=yes")) << st.out;
}

// The configuration comes from -busini, -bcfg or --busini; ORVANE_BUSINI
// names it only when no option does.
TEST(ToolCommandLine, BusConfigurationFromOptionOrEnvironment) {
    BusEnv env;
    env.Write({{"alpha"}}, 1);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    std::string busadm = BinPath("orvane-busadm"), missing = env.dir().file("missing.ini");
    EXPECT_EQ(WithBusini(env.cfgFile(), {busadm, "check"}).status, 0);
    EXPECT_EQ(RunProgram({busadm, "check", "--busini", env.cfgFile()}).status, 0);
    EXPECT_EQ(RunProgram({busadm, "--busini=" + env.cfgFile(), "check"}).status, 0);
    EXPECT_EQ(RunProgram({busadm, "check", "-bcfg", env.cfgFile()}).status, 0);
    for (const std::vector<std::string>& over : {std::vector<std::string>{"-busini", missing},
                                                 {"-bcfg", missing},
                                                 {"--busini", missing}}) {
        SCOPED_TRACE(over[0]);
        std::vector<std::string> args = {busadm, "check"};
        args.insert(args.end(), over.begin(), over.end());
        RunResult r = WithBusini(env.cfgFile(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.err, "cannot read the configuration file " + missing)) << r.err;
    }
    RunResult tooLong = WithBusini(env.dir().file(std::string(300, 'y')), {busadm, "check"});
    EXPECT_EQ(tooLong.status, 2);
    EXPECT_TRUE(Contains(tooLong.err, "ORVANE_BUSINI: the file name is longer than 255 bytes"))
        << tooLong.err;
    RunResult r = WithBusini(missing, {busadm, "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "cannot read the configuration file " + missing)) << r.err;
}

// Each failure of a tool ends with a line of its own that says what failed in
// words, not only the library's line or an errno.
TEST(ToolCommandLine, FailuresAreSaidInWords) {
    BusEnv env;
    env.Write({{"alpha", 2, 64}}, 1);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"send", "NoSuchQueue", "--hex", "01"},
         "orvane-busadm: the bus of " + env.cfgFile() + " has no queue named NoSuchQueue"},
        {{"send", "alpha", "--from", "Nobody", "--hex", "01"}, "has no queue named Nobody"},
        {{"send", "alpha", "--hex", "01"}, "orvane-busadm: alpha: no process holds the queue"},
        {{"send", "alpha", "--size", "65"},
         "orvane-busadm: alpha: message too long (at most 64 bytes)"},
        {{"recv", "NoSuchQueue", "--timeout", "5"}, "has no queue named NoSuchQueue"},
        {{"recv", "alpha", "--timeout", "0.2"},
         "orvane-busadm: alpha: timed out waiting for a message after 0 message(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = Busadm(env.cfgFile(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(Contains(r.err, "errno")) << r.err;
    }
    RunResult gone = Busadm(env.cfgFile(), {"delete"});
    ASSERT_EQ(gone.status, 0) << gone.err;
    RunResult r = Busadm(env.cfgFile(), {"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "orvane-busadm: the bus of " + env.cfgFile() + " does not exist"))
        << r.err;
}

}  // namespace
