// orvane-busadm watch and metrics against a live bus under load: a receiver
// and a sender of their own processes on one queue, an idle queue, and a
// queue nobody holds that refuses a send. The Prometheus output is read with
// the Prometheus client's own parser.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

// Debian's interpreter, where python3-prometheus-client installs the parser.
std::string Python() {
    // The bare name is passed on when the full path is not an executable file.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Prints one line per sample of the exposition in the file argv[1]:
// family type sample-name queue value.
const char kParser[] =
    "import sys\n"
    "from prometheus_client.parser import text_string_to_metric_families\n"
    "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
    "    for s in f.samples:\n"
    "        print(f.name, f.type, s.name, s.labels.get('queue'), s.value, len(s.labels))\n";

// The figures of one line of the parser script's output. The sample name and the queue are not
// held here, as they form the key in the map that Parse returns. labels counts the sample's labels
// and does not hold them.
struct Sample {
    std::string family, type;
    double value = 0;
    int labels = 0;
};

// Puts a bus under steady traffic for each test. SetUp goes on only when a message has been
// received, and TearDown fails the test if the sender has ended, since figures read without load
// would prove little.
class WatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests rely on these entries and their order: busy, idle and nobody come back as
        // queues 0, 1 and 2 in JSON and as handles 1 to 3 in text. The 4 of busy and the 8 of idle
        // return as block counts.
        env_.Write({{"busy", 4, 64}, {"idle", 8, 64}, {"nobody", 8, 64}}, 3, 64, 8, 0);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ASSERT_TRUE(receiver_.Start({BinPath("client_peer"), "subscribe", env_.cfgFile(), "busy"},
                                    File("recv.out"), File("recv.err")));
        // The receiver must hold the queue before the sender starts, because a send to a queue
        // without a holder is refused, as the one to nobody below is.
        ASSERT_TRUE(WaitForText(File("recv.out"), "ready", kShortPatienceMs));
        ASSERT_TRUE(sender_.Start(
            {BinPath("client_peer"), "send", env_.cfgFile(), "busy", "100000000", "7"},
            File("send.out"), File("send.err")));
        // Once a message has arrived, the counters of busy are above zero and its high water is at
        // least 1.
        ASSERT_TRUE(WaitForText(File("recv.out"), "got", kShortPatienceMs));
        // Refused: nobody holds the queue.
        ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "nobody", "--hex", "01"}).status, 1);
        WriteFile(File("parse.py"), kParser);
    }
    void TearDown() override {
        // A wait of 0 ms only asks for the state: -1 means that the sender is still running.
        EXPECT_EQ(sender_.Wait(0), -1) << "the load ended before the checks did";
    }
    std::string File(const std::string& name) { return env_.dir().file(name); }

    // The samples of the exposition in path, by "sample-name queue", as the
    // Prometheus parser reads them; fails the test when it refuses the text.
    std::map<std::string, Sample> Parse(const std::string& path) {
        std::map<std::string, Sample> all;
        // A failed run is reported with EXPECT because gtest's ASSERT macros need a function that
        // returns void. The map is then returned with whatever was printed.
        RunResult r = RunProgram({Python(), File("parse.py"), path});
        EXPECT_EQ(r.status, 0) << r.err << ReadFile(path);
        std::istringstream in(r.out);
        std::string family, type, name, queue;
        Sample s;
        // Fields are split at white space. For example "orvane_queue_blocks gauge
        // orvane_queue_blocks busy 4.0 2" is stored under "orvane_queue_blocks busy" with value 4
        // and labels 2. A sample without a queue label prints None, which keeps the six fields in
        // step. A repeated key keeps the later sample.
        while (in >> s.family >> s.type >> name >> queue >> s.value >> s.labels)
            all[name + " " + queue] = s;
        return all;
    }

    BusEnv env_;
    ChildProcess receiver_, sender_;
};

TEST_F(WatchTest, MetricsAreReadByThePrometheusParser) {
    // Taken before the textfile run, so that the counters of the two readings can be compared
    // under load.
    RunResult first = Busadm(env_.cfgFile(), {"metrics"});
    ASSERT_EQ(first.status, 0) << first.err;
    WriteFile(File("first.prom"), first.out);
    const std::string prom = File("metrics.prom");
    RunResult second = Busadm(env_.cfgFile(), {"metrics", "--textfile", prom});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");
    std::map<std::string, Sample> a = Parse(File("first.prom")), b = Parse(prom);

    // These are family names, which the parser gives without the _total ending that the sample
    // names keep. With the eight gauges they make 12 figures for each of three queues, 36 samples
    // in all.
    const char* counters[] = {"orvane_queue_messages_queued", "orvane_queue_messages_taken",
                              "orvane_queue_sends_refused_full",
                              "orvane_queue_sends_refused_no_receiver"};
    const char* gauges[] = {"orvane_queue_high_water_messages",
                            "orvane_queue_waiting_messages",
                            "orvane_queue_free_blocks",
                            "orvane_queue_blocks",
                            "orvane_queue_held",
                            "orvane_queue_owner_pid",
                            "orvane_queue_owner_alive",
                            "orvane_queue_damaged"};
    // One sample per queue and figure, labelled by the bus and the queue.
    EXPECT_EQ(b.size(), 3u * (4 + 8));
    for (const char* queue : {"busy", "idle", "nobody"}) {
        SCOPED_TRACE(queue);
        for (const char* c : counters) {
            // Looking up a missing key adds an empty Sample, so an absent figure fails on its
            // empty family and type. It would also enlarge the map, which is why the size is
            // checked first.
            const Sample& s = b[std::string(c) + "_total " + queue];
            EXPECT_EQ(s.family, c);
            EXPECT_EQ(s.type, "counter");
            EXPECT_EQ(s.labels, 2);
        }
        for (const char* g : gauges) {
            const Sample& s = b[std::string(g) + " " + queue];
            EXPECT_EQ(s.type, "gauge") << g;
            EXPECT_EQ(s.labels, 2);
        }
    }
    // The traffic between the two readings.
    const std::string taken = "orvane_queue_messages_taken_total busy";
    EXPECT_GT(b[taken].value, a[taken].value);
    EXPECT_GE(b["orvane_queue_messages_queued_total busy"].value, b[taken].value);
    // Exactly the one send that SetUp made to this queue.
    EXPECT_EQ(b["orvane_queue_sends_refused_no_receiver_total nobody"].value, 1);
    EXPECT_EQ(b["orvane_queue_messages_queued_total idle"].value, 0);
    EXPECT_EQ(b["orvane_queue_blocks busy"].value, 4);
    EXPECT_EQ(b["orvane_queue_held busy"].value, 1);
    EXPECT_EQ(b["orvane_queue_held nobody"].value, 0);
    EXPECT_EQ(b["orvane_queue_owner_pid busy"].value, receiver_.pid());
    EXPECT_EQ(b["orvane_queue_owner_alive busy"].value, 1);
    // A queue of 4 blocks cannot have had more than 4 messages waiting, and at least one has
    // passed through.
    EXPECT_LE(b["orvane_queue_high_water_messages busy"].value, 4);
    EXPECT_GE(b["orvane_queue_high_water_messages busy"].value, 1);
    EXPECT_EQ(b["orvane_queue_free_blocks idle"].value, 8);
    EXPECT_EQ(b["orvane_queue_damaged busy"].value, 0);
    // Parse keeps only the number of labels, so the bus label's value is looked for in the raw
    // text.
    EXPECT_NE(ReadFile(prom).find("{bus=\"" + env_.busFile() + "\",queue=\"busy\"}"),
              std::string::npos);

    // No temporary file is left beside it.
    int entries = 0;
    // Names are matched by substring, so a leftover such as metrics.prom with a suffix would be
    // counted along with the file itself.
    DIR* d = opendir(env_.dir().path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        entries += std::string(e->d_name).find("metrics.prom") != std::string::npos;
    closedir(d);
    EXPECT_EQ(entries, 1);
    RunResult bad = Busadm(env_.cfgFile(), {"metrics", "--textfile", File("no/such/dir.prom")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("cannot write"), std::string::npos) << bad.err;
    // Only a regular file is replaced, never what a link or a directory is.
    ASSERT_EQ(symlink("/dev/null", File("link.prom").c_str()), 0);
    ASSERT_EQ(mkdir(File("dir.prom").c_str(), 0755), 0);
    for (const char* name : {"link.prom", "dir.prom"}) {
        bad = Busadm(env_.cfgFile(), {"metrics", "--textfile", File(name)});
        EXPECT_EQ(bad.status, 1) << name;
        EXPECT_NE(bad.err.find("is not a regular file; not replaced"), std::string::npos)
            << bad.err;
    }
    struct stat st;
    // lstat looks at the link itself, where stat would follow it to /dev/null and could not show
    // that the link survived.
    ASSERT_EQ(lstat(File("link.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(WatchTest, WatchShowsRatesAsJsonAndAsLines) {
    RunResult r = Busadm(env_.cfgFile(), {"watch", "--interval", "0.3", "--count", "3", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> docs = Lines(r.out);
    ASSERT_EQ(docs.size(), 3u) << r.out;
    for (const std::string& line : docs) {
        // With exceptions turned off, a malformed line gives a discarded value, and the next check
        // can then print the line.
        nlohmann::json d = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(d.is_discarded()) << line;
        ASSERT_EQ(d["queues"].size(), 3u) << line;
        const nlohmann::json& busy = d["queues"][0];
        EXPECT_EQ(busy["name"], "busy");
        EXPECT_EQ(busy["owner"]["pid"], receiver_.pid());
        EXPECT_EQ(busy["owner"]["alive"], true);
        EXPECT_EQ(busy["held"], true);
        // This holds for the first document too, so its rates must already cover a stretch of time
        // with traffic.
        EXPECT_GT(busy["in_per_s"].get<double>(), 0) << line;
        EXPECT_GT(busy["out_per_s"].get<double>(), 0) << line;
        EXPECT_GE(busy["high_water"].get<int>(), 1);
        EXPECT_EQ(d["queues"][1]["in_per_s"].get<double>(), 0);
        EXPECT_EQ(d["queues"][1]["free"], 8);
        EXPECT_EQ(d["queues"][2]["held"], false);
        // Only the presence of these keys is checked, as the load makes their values vary.
        for (const char* key : {"waiting", "refused_per_s", "refused_full_per_s",
                                "refused_no_receiver_per_s", "blocks"})
            EXPECT_TRUE(busy.contains(key)) << key;
    }

    r = Busadm(env_.cfgFile(), {"watch", "--interval", "0.2", "--count", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // Two refreshes of three queues give six lines, so lines[3] is busy and lines[5] is nobody,
    // both in the second refresh.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_NE(lines[3].find(" queue=busy handle=1 owner=" + std::to_string(receiver_.pid()) +
                            " alive=yes held=yes "),
              std::string::npos)
        << lines[3];
    // The refusal in SetUp came before watch started, so the rate is 0.0 although the total
    // counter stands at 1.
    EXPECT_NE(lines[5].find(" queue=nobody handle=3 owner=0 alive=no held=no waiting=0 free=8 "
                            "in/s=0.0 out/s=0.0 refused/s=0.0 high-water=0"),
              std::string::npos)
        << lines[5];
    EXPECT_EQ(r.out.find("\033["), std::string::npos);
}

// On a terminal the view is redrawn in place: the cursor goes home and the
// screen is cleared before every refresh.
TEST_F(WatchTest, WatchRedrawsInPlaceOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) for a terminal";
    // script takes the command as one string and hands it to a shell, which splits it into words
    // at blanks.
    std::string cmd =
        BinPath("orvane-busadm") + " watch --interval 0.2 --count 2 -busini " + env_.cfgFile();
    // The -e option passes on the exit status of watch, and -q leaves out script's own start and
    // end messages. The recording goes to /dev/null while the output still reaches r.out.
    RunResult r = RunProgram({"/usr/bin/script", "-qec", cmd, "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(CountOf(r.out, "\033[H\033[J"), 2) << r.out;
    EXPECT_EQ(CountOf(r.out, "QUEUE"), 2) << r.out;
    EXPECT_EQ(CountOf(r.out, "busy"), 2) << r.out;
}

TEST(WatchUsage, BadArgumentsAreUsageErrors) {
    BusEnv env;
    // Only the configuration is written and no bus is created. Status 2 therefore shows that the
    // arguments were rejected, whereas a valid command here ends with 1.
    env.Write({{"q"}}, 1);
    // An interval must be a number and not too small: 0.001 is refused though it is positive,
    // while 0.2 is accepted above. A count must be a whole number of at least 1.
    const std::vector<std::vector<std::string>> cases = {
        {"watch", "--interval", "0"},   {"watch", "--interval", "x"},
        {"watch", "--interval", "-1"},  {"watch", "--interval", "0.001"},
        {"watch", "--interval", "nan"}, {"watch", "--count", "0"},
        {"watch", "--count", "2.5"},    {"watch", "--interval"},
        {"watch", "--colour"},          {"metrics", "--textfile"},
        {"metrics", "--textfile", ""},  {"metrics", "extra"}};
    for (const std::vector<std::string>& c : cases) {
        RunResult r = Busadm(env.cfgFile(), c);
        EXPECT_EQ(r.status, 2) << c.back() << r.out << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A well-formed command on a bus that does not exist fails.
    EXPECT_EQ(Busadm(env.cfgFile(), {"metrics"}).status, 1);
}

}  // namespace
