// The syslog priorities of the lines that the tools and the bus library write
// when their output is the journal's stream (JOURNAL_STREAM names it, as
// systemd sets it): every failure at <3>, so that journalctl -p err shows it,
// and nothing prefixed when the output is another stream. Real processes on a
// real bus, their standard output and error in one file, as a unit's are.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

// "dev:ino" of the file at path, as JOURNAL_STREAM names a stream.
std::string StreamId(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "0:0";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.Write({{"LoadBalTask"}, {"ConnectionTask"}, {"Other"}}, 4, 1040, 8);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        const std::string out = env_.dir().file("holder.out");
        ASSERT_TRUE(holder_.Start({BinPath("client_peer"), "take", env_.cfgFile(), "LoadBalTask"},
                                  out, out + ".err"));
        ASSERT_TRUE(WaitForText(out, "ready\n", kShortPatienceMs)) << ReadFile(out);
        WriteFile(Path("other"), "");
    }

    std::string Path(const std::string& name) { return env_.dir().file(name); }

    // Runs argv with standard output and error appended to one file, which
    // is the journal's stream when journal is set; its exit status and that
    // file's text.
    RunResult Run(const std::vector<std::string>& argv, bool journal) {
        RunResult r;
        const std::string log = Path("log");
        WriteFile(log, "");
        ChildProcess p;
        // Not a service of systemd: the servers write the stream, not the
        // journal's socket, also when the tests run under systemd.
        p.SetEnv({"JOURNAL_STREAM=" + StreamId(journal ? log : Path("other")), "INVOCATION_ID"});
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return r;
        const bool started = p.StartFds(argv, fd, fd);
        close(fd);
        if (!started) return r;
        r.status = p.Wait(kPatienceMs);
        r.out = ReadFile(log);
        return r;
    }

    BusEnv env_;
    ChildProcess holder_;  // after env_: ended before the bus is removed
};

struct JournalCase {
    const char* name;
    std::vector<std::string> argv;  // CFG stands for the configuration file
    int status;
    std::vector<std::string> lines;  // each in the journal's output, as a whole line
};

void PrintTo(const JournalCase& c, std::ostream* os) {
    *os << c.name;
}

class JournalCases : public JournalTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalCases, ErrorsAtErrAndNothingElsewhere) {
    const JournalCase& c = GetParam();
    std::vector<std::string> argv = {BinPath(c.argv[0])};
    for (size_t i = 1; i < c.argv.size(); ++i)
        argv.push_back(c.argv[i] == "CFG" ? env_.cfgFile() : c.argv[i]);
    const std::string holder = std::to_string(holder_.pid());
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "the journal's stream" : "another stream");
        RunResult r = Run(argv, journal);
        EXPECT_EQ(r.status, c.status) << r.out;
        std::vector<std::string> got = Lines(r.out);
        if (!journal) {
            EXPECT_EQ(r.out.find('<'), std::string::npos) << r.out;
            continue;
        }
        for (const std::string& line : got)
            EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' &&
                        line[2] == '>')
                << "a line without its priority: " << line;
        for (std::string want : c.lines) {
            for (size_t at; (at = want.find("HOLDER")) != std::string::npos;)
                want.replace(at, 6, holder);
            for (size_t at; (at = want.find("CFG")) != std::string::npos;)
                want.replace(at, 3, env_.cfgFile());
            char keys[64];
            snprintf(keys, sizeof keys, "0x%08X of this bus (0x%08X .. 0x%08X)",
                     static_cast<unsigned>(env_.key()), static_cast<unsigned>(env_.key()),
                     static_cast<unsigned>(env_.key() + 4));
            for (size_t at; (at = want.find("KEYS")) != std::string::npos;)
                want.replace(at, 4, keys);
            bool found = false;
            for (const std::string& line : got)
                found = found || line == want;
            EXPECT_TRUE(found) << "no line '" << want << "' in\n" << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, JournalCases,
    ::testing::Values(
        JournalCase{"CreateOverALiveBus",
                    {"orvane-busadm", "create", "-busini", "CFG"},
                    1,
                    {"<3>[ICB] bus exists: semaphore key KEYS is in use; delete the bus first or "
                     "choose another sem_key",
                     "<3>orvane-busadm: the bus of CFG was not created (see above)"}},
        JournalCase{"DeleteOfABusInUse",
                    {"orvane-busadm", "delete", "-busini", "CFG"},
                    1,
                    {"<3>  queue LoadBalTask (handle 1) is held by process HOLDER",
                     "<3>orvane-busadm: the bus of CFG was not wholly deleted (see above)"}},
        JournalCase{"SendToAQueueNobodyHolds",
                    {"orvane-busadm", "send", "Other", "--size", "4", "-busini", "CFG"},
                    1,
                    {"<7># [icb] ICB_MainInit: using config-file: (CFG)",
                     "<3>orvane-busadm: Other: no process holds the queue"}},
        JournalCase{
            "PeerOnAHeldQueue",
            {"orvane-peer", "--queue", "LoadBalTask", "listen", "--for", "1", "-busini", "CFG"},
            1,
            {"<3>[ICB] queue(LoadBalTask) already taken by process (pid=HOLDER)",
             "<3>orvane-peer: LoadBalTask is held by process HOLDER"}},
        JournalCase{"PeerWithoutItsConfiguration",
                    {"orvane-peer", "listen", "--for", "1", "-busini", "/nonexistent/bus.ini"},
                    1,
                    {"<3>orvane-peer: cannot read the configuration file /nonexistent/bus.ini: "
                     "No such file or directory"}},
        JournalCase{"UsageError", {"orvane-busadm", "frobnicate"}, 2, {}},
        JournalCase{"SecondLoadBalancer",
                    {"orvane-loadbalancer", "-busini", "CFG"},
                    1,
                    {"<3>[ICB] queue(LoadBalTask) already taken by process (pid=HOLDER)",
                     "<3>CServerLife::serve \tits queue LoadBalTask is held by process HOLDER: "
                     "exits"}}),
    [](const ::testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });

}  // namespace
