// The README's `sh` blocks run as written, in the order shown, on a bus of
// the test's own: every command must succeed (each terminal's shell runs
// with -e). The blocks speak to a user with terminals; the test plays that
// user with one shell per terminal:
//   - "# terminal N ..." sends the lines after it to shell N, which is
//     started when first named; a block begins in the terminal the one
//     before it ended in (terminal 1 at first).
//   - A user turns to another terminal once the command typed before has
//     ended or waits holding its queue (a server, a receiver): the test
//     types the next lines only when every terminal is in that state.
//   - "# Ctrl-C in terminal(s) N [and M]" sends SIGINT to what runs there,
//     by pid, and waits for it to end (exit 0).
//   - An assignment (NAME=...) is typed into every terminal, open or later.
// What names the sample (etc/bus.ini, its directory, build/bin/) is
// replaced by the test's own; "sudo " is dropped (the test's directory is
// its own already).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The numbers that follow prefix at the start of line, each a run of digits
// (as in "# Ctrl-C in terminals 2 and 4"); none when it does not start so.
std::vector<int> NumbersAfter(const std::string& line, const std::string& prefix) {
    std::vector<int> out;
    if (line.rfind(prefix, 0) != 0) return out;
    size_t at = prefix.size();
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) {
        size_t end = line.find_first_not_of("0123456789", at);
        out.push_back(std::stoi(line.substr(at, end - at)));
        if (end == std::string::npos || line.compare(end, 5, " and ") != 0) break;
        at = end + 5;
    }
    return out;
}

// Whether line sets a shell variable: NAME=... at its start.
bool IsAssignment(const std::string& line) {
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string::npos || isdigit(static_cast<unsigned char>(line[0])))
        return false;
    for (size_t i = 0; i < eq; ++i)
        if (!isalnum(static_cast<unsigned char>(line[i])) && line[i] != '_') return false;
    return true;
}

// Text with the line that starts with key replaced by key + value.
std::string SetLine(const std::string& text, const std::string& key, const std::string& value) {
    size_t at = text.find("\n" + key);
    if (at == std::string::npos) return text;
    size_t end = text.find('\n', at + 1);
    return text.substr(0, at + 1) + key + value +
           (end == std::string::npos ? "" : text.substr(end));
}

// The session of a process, 0 when it has ended.
pid_t SessionOf(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream f(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    f >> state >> ppid >> pgrp >> session;
    return state == "Z" ? 0 : static_cast<pid_t>(session);
}

// Every live process of a session but its leader.
std::vector<pid_t> MembersOf(pid_t leader) {
    std::vector<pid_t> out;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid > 0 && pid != leader && SessionOf(pid) == leader) out.push_back(pid);
        }
        closedir(d);
    }
    return out;
}

// One terminal: a shell in a session of its own that reads what the test
// types on its standard input. After each typed part it writes a mark, so
// the test knows when the part has ended.
class Terminal {
  public:
    Terminal(int number, const std::string& dir, const std::string& cwd,
             const std::vector<std::string>& env)
        : number_(number),
          out_(dir + "/terminal" + std::to_string(number) + ".out"),
          marks_(dir + "/terminal" + std::to_string(number) + ".marks") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            dup2(fds[0], 0);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            if (chdir(cwd.c_str()) != 0) _exit(127);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            execl("/bin/bash", "bash", "--norc", "--noprofile", "-e", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        in_ = fds[1];
    }
    ~Terminal() {
        if (in_ >= 0) close(in_);
        if (pid_ <= 0) return;
        // What still runs there is ended by pid, then the shell.
        for (pid_t p : MembersOf(pid_))
            kill(p, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Started() const { return pid_ > 0 && in_ >= 0; }
    pid_t pid() const { return pid_; }

    // Types lines, then the mark of this part.
    void Type(const std::string& lines) {
        ++typed_;
        std::string text = lines + "echo " + std::to_string(typed_) + " >> '" + marks_ + "'\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "terminal " << number_ << ": cannot type";
    }
    int Typed() const { return typed_; }
    int Ended() const { return static_cast<int>(Lines(ReadFile(marks_)).size()); }
    // The shell is gone (a command failed under -e, or it was ended).
    bool Gone() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }
    std::string Output() const { return ReadFile(out_); }
    int number() const { return number_; }

  private:
    int number_;
    std::string out_, marks_;
    pid_t pid_ = -1;
    int in_ = -1;
    int typed_ = 0;
};

class ReadmeBlocks : public ::testing::Test {
  protected:
    void SetUp() override {
        sampleDir_ = env_.dir().file("run-sample");
        top_ = env_.dir().file("top");
        ASSERT_EQ(mkdir(top_.c_str(), 0700), 0);
        // The sample, with the test's own bus file and key range.
        std::string sample = ReadFile(std::string(ORVANE_SOURCE_DIR) + "/etc/bus.ini");
        ASSERT_FALSE(sample.empty());
        sample = SetLine(sample, "shmem_file=", sampleDir_ + "/bus.shm");
        sample = SetLine(sample, "sem_key=", std::to_string(env_.key()));
        ASSERT_TRUE(Contains(sample, "\nsem_key=" + std::to_string(env_.key()) + "\n")) << sample;
        env_.WriteRaw(sample);
        const char* path = getenv("PATH");
        const char* user = getenv("USER");
        std::string name = user != nullptr ? user : "";
        if (name.empty()) {
            RunResult who = RunProgram({"/usr/bin/id", "-un"});
            name = Lines(who.out).empty() ? "root" : Lines(who.out)[0];
        }
        shellEnv_ = {"PATH=" + std::string(ORVANE_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"),
                     "USER=" + name, "ORVANE_BUSINI=" + env_.cfgFile()};
    }
    void TearDown() override {
        terminals_.clear();
        RunResult r = Busadm(env_.cfgFile(), {"delete", "--force"});
        (void)r;
    }

    // Names of the sample replaced by the test's own.
    std::string Local(std::string line) const {
        line = Replace(line, "build/bin/", std::string(ORVANE_BIN_DIR) + "/");
        line = Replace(line, "etc/bus.ini", env_.cfgFile());
        line = Replace(line, "/run/orvane-sample", sampleDir_);
        if (line.rfind("sudo ", 0) == 0) line = line.substr(5);
        return line;
    }

    Terminal* Open(int n) {
        std::unique_ptr<Terminal>& t = terminals_[n];
        if (!t) {
            t.reset(new Terminal(n, env_.dir().path(), top_, shellEnv_));
            if (!t->Started()) return nullptr;
            if (!settings_.empty()) t->Type(settings_);
        }
        return t.get();
    }

    // Pids of the processes that hold a queue of the bus, from its status.
    std::set<pid_t> Holders() {
        std::set<pid_t> out;
        RunResult st = Busadm(env_.cfgFile(), {"status"});
        const std::string held = "held=yes owner=";
        for (const std::string& l : Lines(st.out)) {
            size_t at = l.find(held);
            if (at != std::string::npos && Contains(l, "(alive)"))
                out.insert(atoi(l.c_str() + at + held.size()));
        }
        return out;
    }

    // A terminal's last part has ended, or it runs and holds a queue.
    bool Settled(Terminal& t, const std::set<pid_t>& holders) {
        int ended = t.Ended();
        if (ended == t.Typed()) return true;
        if (ended < t.Typed() - 1) return false;
        for (pid_t p : holders)
            if (SessionOf(p) == t.pid()) return true;
        return false;
    }

    // Waits until every terminal is settled; fails when a shell has gone.
    bool WaitSettled(const std::string& at) {
        bool ok = WaitFor(
            [&] {
                std::set<pid_t> holders = Holders();
                for (auto& kv : terminals_) {
                    if (kv.second->Gone()) return true;
                    if (!Settled(*kv.second, holders)) return false;
                }
                return true;
            },
            kPatienceMs, 50);
        for (auto& kv : terminals_) {
            if (kv.second->Gone() || !ok) {
                ADD_FAILURE() << "before '" << at << "': terminal " << kv.first
                              << (kv.second->Gone() ? " has failed" : " is still at work")
                              << ", its output:\n"
                              << kv.second->Output();
                return false;
            }
        }
        return true;
    }

    // The `sh` blocks of the README, in order.
    static std::vector<std::vector<std::string>> Blocks() {
        std::vector<std::vector<std::string>> out;
        std::istringstream readme(ReadFile(std::string(ORVANE_SOURCE_DIR) + "/README.md"));
        bool in = false;
        for (std::string l; std::getline(readme, l);) {
            if (!in && l == "```sh") {
                in = true;
                out.emplace_back();
            } else if (in && l == "```") {
                in = false;
            } else if (in) {
                out.back().push_back(l);
            }
        }
        return out;
    }

    BusEnv env_;
    std::string sampleDir_, top_, settings_;
    std::vector<std::string> shellEnv_;
    std::map<int, std::unique_ptr<Terminal>> terminals_;
};

TEST_F(ReadmeBlocks, RunAsWritten) {
    std::vector<std::vector<std::string>> blocks = Blocks();
    ASSERT_GE(blocks.size(), 4u);
    int current = 1;
    std::string pending;  // lines not yet typed into the current terminal
    auto flush = [&](const std::string& next) -> bool {
        if (pending.empty()) return true;
        if (!WaitSettled(next)) return false;
        Terminal* t = Open(current);
        if (t == nullptr) return false;
        t->Type(pending);
        pending.clear();
        return true;
    };
    for (const std::vector<std::string>& block : blocks) {
        for (const std::string& raw : block) {
            std::string line = Local(raw);
            std::vector<int> to = NumbersAfter(line, "# terminal ");
            std::vector<int> stop = NumbersAfter(line, "# Ctrl-C in terminal ");
            if (stop.empty()) stop = NumbersAfter(line, "# Ctrl-C in terminals ");
            if (!to.empty()) {
                ASSERT_TRUE(flush(raw));
                current = to[0];
            } else if (!stop.empty()) {
                ASSERT_TRUE(flush(raw));
                // A user stops the servers once the other terminals are done.
                std::set<int> stopped(stop.begin(), stop.end());
                ASSERT_TRUE(WaitSettled(raw));
                for (auto& kv : terminals_) {
                    if (stopped.count(kv.first) > 0) continue;
                    Terminal& other = *kv.second;
                    ASSERT_TRUE(
                        WaitFor([&] { return other.Ended() == other.Typed() || other.Gone(); },
                                kPatienceMs));
                    ASSERT_FALSE(other.Gone()) << "terminal " << kv.first << " failed:\n"
                                               << other.Output();
                }
                for (int n : stop) {
                    Terminal* t = terminals_.count(n) ? terminals_[n].get() : nullptr;
                    ASSERT_NE(t, nullptr) << raw;
                    for (pid_t p : MembersOf(t->pid()))
                        kill(p, SIGINT);
                    EXPECT_TRUE(
                        WaitFor([&] { return t->Ended() == t->Typed() || t->Gone(); }, kPatienceMs))
                        << raw;
                    ASSERT_FALSE(t->Gone()) << raw << ": terminal " << t->number() << " failed:\n"
                                            << t->Output();
                }
            } else if (IsAssignment(line)) {
                // A setting of the session: every open terminal gets it now,
                // every later one when it opens.
                ASSERT_TRUE(flush(raw));
                ASSERT_TRUE(WaitSettled(raw));
                ASSERT_NE(Open(current), nullptr);
                for (auto& kv : terminals_)
                    kv.second->Type(line + "\n");
                settings_ += line + "\n";
            } else {
                pending += line + "\n";
            }
        }
        ASSERT_TRUE(flush("the end of a block"));
    }
    // Everything typed has ended: servers were stopped, receivers got theirs.
    ASSERT_TRUE(WaitSettled("the end"));
    for (auto& kv : terminals_) {
        EXPECT_TRUE(WaitFor([&] { return kv.second->Ended() == kv.second->Typed(); }, kPatienceMs))
            << "terminal " << kv.first << ":\n"
            << kv.second->Output();
    }
    std::string all;
    for (auto& kv : terminals_)
        all += kv.second->Output();
    // What the README says the steps show.
    EXPECT_TRUE(Contains(all, "exists\n")) << all;
    EXPECT_TRUE(Contains(all, "type=22 from=")) << all;
    EXPECT_TRUE(Contains(all, "  ... 948 more bytes not shown (64 of 1012")) << all;
    EXPECT_TRUE(Contains(all, "listened: 1 messages")) << all;
    EXPECT_TRUE(Contains(all, "answer SEIZE_RESOURCE_ACK(23) allocatedResId=")) << all;
    EXPECT_TRUE(Contains(all, "no answer to RELEASE_RESOURCE_REQ(25) within 0.5 s")) << all;
    EXPECT_TRUE(Contains(all, "answer SEIZE_RESOURCE_NACK(24)")) << all;
    EXPECT_TRUE(Contains(all, "recv GET_PARAM(1) count=2 ids=6,7")) << all;
    EXPECT_EQ(CountOf(all, "value=\"gk.example.net\""), 2) << all;
    // The last block deleted the bus: its file and every set of its keys.
    EXPECT_EQ(access((sampleDir_ + "/bus.shm").c_str(), F_OK), -1);
    EXPECT_EQ(CountSemSets(env_.key()), 0);
}

}  // namespace
