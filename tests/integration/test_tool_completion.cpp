// Bash completion of orvane-busadm and orvane-peer, run in a real bash with
// the installed script: commands, options, the queue names of the configured
// bus, kinds and message types.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

// What bash offers for the last word of words (the program first), with
// ORVANE_BUSINI set to busini when it is not empty, from the directory dir.
std::vector<std::string> Complete(const std::vector<std::string>& words, const std::string& dir,
                                  const std::string& busini = "") {
    std::string script = "cd '" + dir +
                         "' || exit 9; source '" ORVANE_SOURCE_DIR
                         "/completions/orvane.bash' || exit 8; COMP_WORDS=(";
    for (const std::string& w : words)
        script += "'" + w + "' ";
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; ";
    script += words[0] == "orvane-peer" ? "_orvane_peer" : "_orvane_busadm";
    script += "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!busini.empty()) argv.push_back("ORVANE_BUSINI=" + busini);
    argv.insert(argv.end(), {"bash", "--norc", "--noprofile", "-c", script});
    RunResult r = RunProgram(argv, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> offered;
    for (const std::string& l : Lines(r.out))
        if (!l.empty()) offered.push_back(l);
    return offered;
}

using Words = std::vector<std::string>;

TEST(ToolCompletion, OffersCommandsQueuesKindsAndTypes) {
    BusEnv env;
    env.Write({{"alpha"}, {"alps"}, {"beta"}}, 4);
    const std::string cfg = env.cfgFile(), other = env.dir().file("other.ini");
    WriteFile(other, "[bus:shmem]\nshmem_file=/nonexistent\n[queue:default]\n[queue:OnlyHere]\n");
    TempDir elsewhere;
    struct Case {
        Words words;
        Words offered;
    } cases[] = {
        {{"orvane-busadm", "re"}, {"recv"}},
        {{"orvane-busadm", "-busini", cfg, "s"}, {"status", "send"}},
        {{"orvane-busadm", "-busini", cfg, "recv", "al"}, {"alpha", "alps"}},
        {{"orvane-busadm", "recv", "al"}, {"alpha", "alps"}},  // from ORVANE_BUSINI
        {{"orvane-busadm", "--busini", cfg, "send", ""}, {"alpha", "alps", "beta"}},
        {{"orvane-busadm", "--busini=" + cfg, "send", "beta", "--from", "b"}, {"beta"}},
        {{"orvane-busadm", "send", "beta", "--f"}, {"--from", "--file"}},
        {{"orvane-busadm", "recv", "beta", "--t"}, {"--timeout"}},
        {{"orvane-busadm", "status", "--j"}, {"--json"}},
        {{"orvane-busadm", "w"}, {"watch"}},
        {{"orvane-busadm", "metrics", "--"}, {"--textfile", "--listen", "--help"}},
        {{"orvane-busadm", "metrics", "--listen", ""}, {}},
        {{"orvane-busadm", "verify", "--r"}, {"--repair"}},
        // The option of the command line wins over the environment.
        {{"orvane-busadm", "-bcfg", other, "recv", ""}, {"OnlyHere"}},
        {{"orvane-peer", "se"}, {"seize"}},
        {{"orvane-peer", "seize", ""}, {"H323", "SIP", "MGCP", "CA"}},
        {{"orvane-peer", "seize", "H323", ""}, {}},
        {{"orvane-peer", "seize", "H323", "7", "S"}, {"SIP"}},
        {{"orvane-peer", "seize", "H323", "7", "SIP", "rel"}, {"release"}},
        {{"orvane-peer", "release", "SIP", "1", "H323", "2", "--expect", "RELEASE_RESOURCE_"},
         {"RELEASE_RESOURCE_REQ", "RELEASE_RESOURCE_NACK"}},
        {{"orvane-peer", "--queue", "alpha", "li"}, {"listen"}},
        {{"orvane-peer", "-busini", cfg, "--queue", "al"}, {"alpha", "alps"}},
        {{"orvane-peer", "listen", "--"}, {"--for", "--count", "--audit"}},
        {{"orvane-peer", "--k"}, {"--keep-going"}},
        {{"orvane-peer", "expect", "GET_PARAM_"}, {"GET_PARAM_ACK", "GET_PARAM_NACK"}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.words)
            shown += w + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> got = Complete(c.words, elsewhere.path(), cfg);
        EXPECT_EQ(got, c.offered);
    }
}

// Every command that orvane-peer --help lists is offered where a command
// goes, and after it the options of that command; the message types the
// tool knows are offered after expect.
TEST(ToolCompletion, PeerOffersEveryCommandOfItsHelp) {
    TempDir dir;
    RunResult help = RunProgram({BinPath("orvane-peer"), "--help"});
    ASSERT_EQ(help.status, 0);
    // A command line of the help: two spaces, then a lowercase word, in the
    // part between the first "commands" heading and the request options.
    std::vector<std::string> commands;
    bool inCommands = false;
    for (const std::string& l : Lines(help.out)) {
        if (Contains(l, "commands")) inCommands = true;
        if (l.rfind("Options of a request", 0) == 0) break;
        if (!inCommands || l.size() < 3 || l.compare(0, 2, "  ") != 0 || l[2] < 'a' || l[2] > 'z')
            continue;
        commands.push_back(l.substr(2, l.find(' ', 2) - 2));
    }
    ASSERT_GE(commands.size(), 8u) << help.out;
    for (const std::string& c : commands) {
        SCOPED_TRACE(c);
        std::vector<std::string> got = Complete({"orvane-peer", c}, dir.path());
        EXPECT_NE(std::find(got.begin(), got.end(), c), got.end());
        got = Complete({"orvane-peer", "register", "SIP", "1", "0", c}, dir.path());
        EXPECT_NE(std::find(got.begin(), got.end(), c), got.end());
    }
    EXPECT_EQ(Complete({"orvane-peer", "lb-list", "--"}, dir.path()),
              (Words{"--json", "--timeout"}));
    EXPECT_EQ(Complete({"orvane-peer", "expect", "LB_"}, dir.path()),
              (Words{"LB_TABLE_REQ", "LB_TABLE_ACK"}));
}

// Without an option or ORVANE_BUSINI the queues are those of bus.ini in the
// working directory, and a missing configuration offers none, silently.
TEST(ToolCompletion, QueuesOfTheDefaultConfiguration) {
    BusEnv env;
    env.Write({{"gamma"}}, 1);
    ASSERT_EQ(env.cfgFile(), env.dir().file("bus.ini"));
    EXPECT_EQ(Complete({"orvane-busadm", "recv", ""}, env.dir().path()), Words{"gamma"});
    TempDir empty;
    EXPECT_EQ(Complete({"orvane-busadm", "recv", ""}, empty.path()), Words{});
}

}  // namespace
