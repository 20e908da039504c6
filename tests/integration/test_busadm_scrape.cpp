// orvane-busadm metrics --listen scraped by Debian's real Prometheus on
// loopback: the traffic the test sent is read back through Prometheus's HTTP
// API, exact to the message; and the endpoint itself answers each scrape with
// a fresh look, so that a deleted and a re-created bus are seen as they are.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

const char kPrometheus[] = "/usr/bin/prometheus";

// Fetches a URL with Python's own HTTP client: the status code, a line
// feed, the body (status 0 and the reason when nothing answered).
const char kFetch[] =
    "import sys, urllib.request, urllib.error\n"
    "try:\n"
    "    r = urllib.request.urlopen(sys.argv[1], timeout=5)\n"
    "    sys.stdout.write('%d\\n' % r.status + r.read().decode())\n"
    "except urllib.error.HTTPError as e:\n"
    "    sys.stdout.write('%d\\n' % e.code + e.read().decode())\n"
    "except Exception as e:\n"
    "    sys.stdout.write('0\\n' + str(e))\n";

struct Answer {
    int status = 0;
    std::string body;
};

// A loopback TCP port that nothing listens on now.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

std::string UrlEncoded(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

class ScrapeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.Write({{"store", 8, 64, 1}, {"nobody", 8, 64, 0}, {"LoadBalTask", 8, 64, 0}}, 3, 64, 8,
                   0);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        WriteFile(File("fetch.py"), kFetch);
        // The exporter picks its own port and names it.
        ASSERT_TRUE(exporter_.Start({BinPath("orvane-busadm"), "metrics", "--listen", "127.0.0.1:0",
                                     "-busini", env_.cfgFile()},
                                    File("exporter.out"), File("exporter.err")));
        ASSERT_TRUE(WaitForText(File("exporter.err"), "/metrics\n", kShortPatienceMs))
            << ReadFile(File("exporter.err"));
        const std::string err = ReadFile(File("exporter.err"));
        const std::string at = "http://127.0.0.1:";
        size_t from = err.find(at), to = err.find("/metrics", from);
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << err;
        target_ = "127.0.0.1:" + err.substr(from + at.size(), to - from - at.size());
        metricsUrl_ = "http://" + target_ + "/metrics";
    }
    std::string File(const std::string& name) { return env_.dir().file(name); }

    Answer Fetch(const std::string& url) {
        RunResult r = RunProgram({"/usr/bin/python3", File("fetch.py"), url});
        Answer a;
        size_t nl = r.out.find('\n');
        if (r.status != 0 || nl == std::string::npos) return a;
        a.status = std::stoi(r.out.substr(0, nl));
        a.body = r.out.substr(nl + 1);
        return a;
    }
    // The exporter's answer holds line (a whole sample line).
    bool Scraped(const std::string& line) {
        Answer a = Fetch(metricsUrl_);
        return a.status == 200 && Contains(a.body, "\n" + line + "\n");
    }

    BusEnv env_;
    ChildProcess exporter_;
    std::string metricsUrl_, target_;
};

TEST_F(ScrapeTest, PrometheusReadsBackTheTrafficSent) {
    if (access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no " << kPrometheus;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "store", "--hex", "0102"}).status, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "nobody", "--hex", "01"}).status, 1);

    WriteFile(File("prometheus.yml"),
              "global:\n"
              "  scrape_interval: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: orvane\n"
              "    static_configs:\n"
              "      - targets: ['" +
                  target_ + "']\n");
    // A port found free may be taken before Prometheus binds it: then it
    // ends, and another port is tried.
    ChildProcess prometheus;
    int port = 0;
    for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
        int p = FreePort();
        ASSERT_GT(p, 0);
        ASSERT_TRUE(prometheus.Start(
            {kPrometheus, "--config.file=" + File("prometheus.yml"),
             "--storage.tsdb.path=" + File("tsdb"),
             "--web.listen-address=127.0.0.1:" + std::to_string(p), "--log.level=warn"},
            File("prometheus.out"), File("prometheus.err")));
        const std::string ready = "http://127.0.0.1:" + std::to_string(p) + "/-/ready";
        bool up = false;
        WaitFor(
            [&] {
                up = Fetch(ready).status == 200;
                return up || prometheus.Wait(0) != -1;
            },
            kPatienceMs, 100);
        if (up) {
            port = p;
        } else if (prometheus.running()) {
            prometheus.Kill(SIGKILL);
            prometheus.Wait(kShortPatienceMs);
        }
    }
    ASSERT_NE(port, 0) << ReadFile(File("prometheus.err"));
    const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=";
    const std::string bus = env_.busFile();
    // One instant query: the value of the one series it finds, its labels
    // checked; empty until Prometheus has scraped it.
    auto value = [&](const std::string& query) -> std::string {
        Answer a = Fetch(api + UrlEncoded(query));
        if (a.status != 200) return "";
        nlohmann::json d = nlohmann::json::parse(a.body, nullptr, false);
        if (d.is_discarded() || d["status"] != "success") return "";
        const nlohmann::json& result = d["data"]["result"];
        if (result.size() != 1) return "";
        // Prometheus's own up is the only series without the bus.
        if (query.rfind("up{", 0) != 0) {
            EXPECT_EQ(result[0]["metric"]["bus"], bus) << a.body;
        }
        EXPECT_EQ(result[0]["metric"]["job"], "orvane") << a.body;
        return result[0]["value"][1].get<std::string>();
    };
    const std::string queued = "orvane_queue_messages_queued_total{queue=\"store\"}";
    ASSERT_TRUE(WaitFor([&] { return value(queued) != ""; }, kPatienceMs, 200))
        << ReadFile(File("prometheus.err"));
    EXPECT_EQ(value(queued), "3");
    EXPECT_EQ(value("orvane_queue_waiting_messages{queue=\"store\"}"), "3");
    EXPECT_EQ(value("orvane_queue_sends_refused_no_receiver_total{queue=\"nobody\"}"), "2");
    EXPECT_EQ(value("orvane_queue_messages_queued_total{queue=\"nobody\"}"), "0");
    EXPECT_EQ(value("orvane_queue_held{queue=\"LoadBalTask\"}"), "0");
    EXPECT_EQ(value("orvane_bus_up"), "1");
    EXPECT_NE(value("orvane_scrape_duration_seconds"), "");
    EXPECT_EQ(value("up{job=\"orvane\"}"), "1");
    // Traffic after the first scrapes is read on a later one.
    ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "store", "--hex", "03"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return value(queued) == "4"; }, kPatienceMs, 200)) << value(queued);

    prometheus.Kill(SIGTERM);
    EXPECT_EQ(prometheus.Wait(kShortPatienceMs), 0) << ReadFile(File("prometheus.err"));
}

TEST_F(ScrapeTest, EachScrapeLooksAtTheBusAfresh) {
    const std::string bus = "{bus=\"" + env_.busFile() + "\"}";
    ASSERT_EQ(Busadm(env_.cfgFile(), {"send", "store", "--hex", "01"}).status, 0);
    EXPECT_TRUE(Scraped("orvane_bus_up" + bus + " 1"));
    EXPECT_TRUE(Scraped("orvane_queue_messages_queued_total{bus=\"" + env_.busFile() +
                        "\",queue=\"store\"} 1"));

    // Deleted: down, and no queue's samples.
    ASSERT_EQ(Busadm(env_.cfgFile(), {"delete", "--force"}).status, 0);
    Answer down = Fetch(metricsUrl_);
    EXPECT_EQ(down.status, 200);
    EXPECT_TRUE(Contains(down.body, "\norvane_bus_up" + bus + " 0\n")) << down.body;
    EXPECT_FALSE(Contains(down.body, "orvane_queue_")) << down.body;
    EXPECT_TRUE(Contains(down.body, "\norvane_scrape_duration_seconds" + bus + " "));

    // An empty bus file cannot be mapped, which ends the process that tries:
    // the scrape's, not the server.
    WriteFile(env_.busFile(), "");
    EXPECT_TRUE(Scraped("orvane_bus_up" + bus + " 0"));
    EXPECT_TRUE(Scraped("orvane_bus_up" + bus + " 0"));
    ASSERT_EQ(unlink(env_.busFile().c_str()), 0);

    // Created again: the new bus, not the old mapping.
    ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
    EXPECT_TRUE(Scraped("orvane_bus_up" + bus + " 1"));
    EXPECT_TRUE(Scraped("orvane_queue_messages_queued_total{bus=\"" + env_.busFile() +
                        "\",queue=\"store\"} 0"));

    EXPECT_EQ(Fetch(metricsUrl_.substr(0, metricsUrl_.size() - 7) + "nothing").status, 404);
    // It logged each change once: down deleted, down unmappable, back.
    const std::string err = ReadFile(File("exporter.err"));
    EXPECT_EQ(CountOf(err, "is down"), 2) << err;
    EXPECT_TRUE(Contains(err, "mmap.open error")) << err;
    EXPECT_EQ(CountOf(err, "is read whole"), 2) << err;
    exporter_.Kill(SIGTERM);
    EXPECT_EQ(exporter_.Wait(kShortPatienceMs), 0) << err;
}

TEST(ScrapeUsage, ListenAddressesAreChecked) {
    BusEnv env;
    env.Write({{"q"}}, 1);
    for (const char* bad : {"", ":9717", "x:9717", "127.0.0.1:70000", "127.0.0.1:", "::1:80",
                            "[::1]9717", "127.0.0.1:12ab"}) {
        RunResult r = Busadm(env.cfgFile(), {"metrics", "--listen", bad});
        EXPECT_EQ(r.status, 2) << "'" << bad << "' " << r.err;
        EXPECT_TRUE(Contains(r.err, "Try 'orvane-busadm --help'")) << r.err;
    }
    RunResult both =
        Busadm(env.cfgFile(), {"metrics", "--listen", "9717", "--textfile", env.dir().file("p")});
    EXPECT_EQ(both.status, 2) << both.err;
}

}  // namespace
