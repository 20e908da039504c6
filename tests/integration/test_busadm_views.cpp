// orvane-busadm's views (watch, metrics) where the bus goes wrong under them
// or they run on a terminal: a bus file cut short, a queue record with a
// nonsense size, a bus deleted while watch looks at it, and watch's table on
// a real pseudo-terminal of a given width, quit with q.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "shmque.h"

using namespace orvane_test;

namespace {

// --- Damaged buses -------------------------------------------------------------------

struct Damage {
    const char* name;
    std::function<void(const std::string& busFile)> apply;
    const char* says;  // on standard error
    bool keepsOthers;  // the sound queues' samples are still written
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

void Truncate(const std::string& file) {
    ASSERT_EQ(truncate(file.c_str(), 300), 0);
}

// The message size of queue 2's record, as a faulty writer could leave it.
void NonsenseSize(const std::string& file) {
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    int32_t size = 0x7FFFFFF0;
    off_t at = ICB_SHM_HEADER_SIZE + ICB_SHM_QUEUE_SIZE + offsetof(ShQue, maxMsgSize);
    EXPECT_EQ(pwrite(fd, &size, sizeof size, at), static_cast<ssize_t>(sizeof size));
    close(fd);
}

class DamagedView : public ::testing::TestWithParam<Damage> {
  protected:
    void SetUp() override {
        env_.Write({{"alpha", 4, 64}, {"beta", 4, 64}}, 2, 64, 4, 0);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        ASSERT_NO_FATAL_FAILURE(GetParam().apply(env_.busFile()));
    }
    BusEnv env_;
};

// Each view says what it cannot read and exits 1; none prints an empty or
// partial picture as if all were well.
TEST_P(DamagedView, ViewsSaySoAndExitOne) {
    const Damage& d = GetParam();
    const std::vector<std::vector<std::string>> views = {
        {"metrics"},
        {"watch", "--count", "1", "--interval", "0.05"},
        {"watch", "--count", "1", "--interval", "0.05", "--json"}};
    for (const std::vector<std::string>& v : views) {
        SCOPED_TRACE(v[0] + (v.size() > 5 ? " --json" : ""));
        RunResult r = Busadm(env_.cfgFile(), v);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(d.says), std::string::npos) << r.err;
        EXPECT_EQ(Contains(r.out, "alpha"), d.keepsOthers) << r.out;
    }
    RunResult m = Busadm(env_.cfgFile(), {"metrics"});
    EXPECT_EQ(
        Contains(m.out, "orvane_queue_damaged{bus=\"" + env_.busFile() + "\",queue=\"beta\"} 1\n"),
        d.keepsOthers)
        << m.out;

    // A textfile is replaced only by an exposition that names the damage.
    const std::string prom = env_.dir().file("bus.prom");
    const std::string before = "orvane_queue_held{queue=\"alpha\"} 1\n";
    WriteFile(prom, before);
    RunResult t = Busadm(env_.cfgFile(), {"metrics", "--textfile", prom});
    EXPECT_EQ(t.status, 1);
    const std::string after = ReadFile(prom);
    if (d.keepsOthers) {
        EXPECT_NE(after.find("queue=\"beta\"} 1\n"), std::string::npos) << after;
    } else {
        EXPECT_EQ(after, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedView,
    ::testing::Values(Damage{"CutTo300Bytes", Truncate, "cannot read the bus", false},
                      Damage{"NonsenseMessageSize", NonsenseSize,
                             "que[2](beta): the queue's record is damaged", true}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// --- watch while the bus goes away ---------------------------------------------------

TEST(WatchBusGone, SaysBusDeletedAndExitsOne) {
    BusEnv env;
    env.Write({{"alpha", 4, 64}}, 1, 64, 4, 0);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    ChildProcess watch;
    const std::string out = env.dir().file("watch.out"), err = env.dir().file("watch.err");
    ASSERT_TRUE(watch.Start(
        {BinPath("orvane-busadm"), "watch", "--interval", "0.05", "-busini", env.cfgFile()}, out,
        err));
    ASSERT_TRUE(WaitForText(out, "queue=alpha", kShortPatienceMs)) << ReadFile(err);
    // --force: watch itself, alive, took the queue's lock last, which a
    // deletion may take for a user of the bus.
    RunResult del = Busadm(env.cfgFile(), {"delete", "--force"});
    ASSERT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(watch.Wait(kShortPatienceMs), 1) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("bus deleted"), std::string::npos) << ReadFile(err);
}

// --- watch on a terminal -------------------------------------------------------------

// A program on a pseudo-terminal of its own of the given width: what it
// writes, and keys typed into it.
class OnTerminal {
  public:
    OnTerminal(const std::vector<std::string>& argv, int columns) {
        winsize w{};
        w.ws_col = static_cast<unsigned short>(columns);
        w.ws_row = 40;
        pid_ = forkpty(&master_, nullptr, nullptr, &w);
        if (pid_ == 0) {
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    // Reads what is there within ms; false once the terminal has closed.
    bool Read(int ms) {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool ReadUntil(const std::string& text, int timeoutMs) {
        return WaitFor([&] { return Read(20) && out_.find(text) != std::string::npos; }, timeoutMs,
                       0) ||
               out_.find(text) != std::string::npos;
    }
    void Type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The exit status, or -1 when it has not ended within timeoutMs.
    int Wait(int timeoutMs) {
        int status = 0;
        bool ended = WaitFor(
            [&] {
                Read(0);
                return waitpid(pid_, &status, WNOHANG) == pid_;
            },
            timeoutMs, 10);
        if (!ended) return -1;
        pid_ = -1;
        // What is still in the terminal; it closes with the program's end.
        for (int i = 0; i < 100 && Read(10); ++i) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& out() const { return out_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
};

// The lines as the terminal shows them: escape sequences and carriage
// returns left out.
std::vector<std::string> ScreenLines(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\033') {
            size_t j = i + 1;
            if (j < raw.size() && raw[j] == '[') ++j;
            while (j < raw.size() &&
                   !((raw[j] >= 'A' && raw[j] <= 'Z') || (raw[j] >= 'a' && raw[j] <= 'z')))
                ++j;
            i = j;
            continue;
        }
        if (raw[i] != '\r') text += raw[i];
    }
    return Lines(text);
}

class WatchOnTerminal : public ::testing::TestWithParam<int> {};

// Under load, with a queue name of the longest kind: the table keeps to the
// terminal's width, says how to quit, and q quits at once.
TEST_P(WatchOnTerminal, FitsTheWidthAndQuitsOnQ) {
    const int columns = GetParam();
    BusEnv env;
    env.Write({{"ConnectionTask1", 4, 64}, {"LoadBalTask", 8, 64}, {"MgtH323Task", 8, 64}}, 3, 64,
              8, 0);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    ChildProcess receiver, sender;
    const std::string recvOut = env.dir().file("recv.out");
    ASSERT_TRUE(
        receiver.Start({BinPath("client_peer"), "subscribe", env.cfgFile(), "ConnectionTask1"},
                       recvOut, env.dir().file("recv.err")));
    ASSERT_TRUE(WaitForText(recvOut, "ready", kShortPatienceMs));
    ASSERT_TRUE(sender.Start(
        {BinPath("client_peer"), "send", env.cfgFile(), "ConnectionTask1", "100000000", "7"},
        env.dir().file("send.out"), env.dir().file("send.err")));
    ASSERT_TRUE(WaitForText(recvOut, "got", kShortPatienceMs));

    OnTerminal t({BinPath("orvane-busadm"), "watch", "--interval", "0.1", "-busini", env.cfgFile()},
                 columns);
    ASSERT_TRUE(t.started());
    // Two tables: the second shows the rates of a whole interval.
    ASSERT_TRUE(t.ReadUntil("MgtH323Task", kShortPatienceMs)) << t.out();
    const size_t first = t.out().find("MgtH323Task");
    ASSERT_TRUE(WaitFor(
        [&] {
            t.Read(20);
            return t.out().find("MgtH323Task", first + 1) != std::string::npos;
        },
        kShortPatienceMs, 0))
        << t.out();
    t.Type("q");
    EXPECT_EQ(t.Wait(kShortPatienceMs), 0) << t.out();

    EXPECT_NE(t.out().find("q quits"), std::string::npos) << t.out();
    int rows = 0;
    for (const std::string& line : ScreenLines(t.out())) {
        EXPECT_LE(line.size(), static_cast<size_t>(columns)) << "'" << line << "'";
        rows += Contains(line, "LoadBalTask");
    }
    EXPECT_GE(rows, 2) << t.out();
    EXPECT_EQ(sender.Wait(0), -1) << "the load ended before the checks did";
}

INSTANTIATE_TEST_SUITE_P(Widths, WatchOnTerminal, ::testing::Values(80, 50),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "Columns";
                         });

}  // namespace
