/*
 * Builds a small bridged installation for a test and judges what came through it. The cluster
 * starts first, then each host's configuration and bus are made, and the test adds bridges,
 * receivers and senders as child processes. Their results come back through exit statuses and the
 * files they write, which the waiting functions poll for a text or a number of lines. The free
 * functions then cut a receiver's lines down to one sender and work out what was lost, doubled or
 * out of order.
 */
#include "bridge_hosts.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace orvane_test {

std::string BridgeHost::Log() {
    std::string s;
    // Runs count from 1 because StartBridge raises starts before it names the files. A host whose
    // bridge was never started gives an empty text.
    for (int i = 1; i <= starts; ++i)
        s += ReadFile(env.dir().path() + "/bridge" + std::to_string(i) + ".err");
    return s;
}

// An ASSERT returns from this function but not from the test, so the caller has to check for a
// fatal failure itself. A host's extra lines must be set before this call, since WriteConfig reads
// them here.
void BridgeHosts::SetUpHosts(int clusterSize, int msgPerQueue, bool third) {
    dir_.reset(new TempDir);
    nats_.reset(new NatsCluster(dir_->path(), clusterSize));
    // Must come before WriteConfig: the ports in the URLs it writes are chosen in Start.
    ASSERT_TRUE(nats_->Start()) << nats_->why();
    // WriteConfig takes the queue list and the node names from this, so it is set before the loop.
    third_ = third;
    a_.name = "a";
    b_.name = "b";
    c_.name = "c";
    for (BridgeHost* h : {&a_, &b_, &c_}) {
        if (h == &c_ && !third_) break;
        WriteConfig(*h, msgPerQueue);
        ASSERT_NO_FATAL_FAILURE(CreateBus(h->env.cfgFile()));
    }
}

void BridgeHosts::TearDown() {
    // A sanitizer's report in a bridge does not end it; its log tells.
    for (BridgeHost* h : {&a_, &b_, &c_}) {
        // Without a third host c_ has no starts and no bridge, so it passes through here with an
        // empty log.
        std::string log = h->Log();
        EXPECT_FALSE(Contains(log, "Sanitizer")) << "bridge " << h->name << ":\n" << log;
        // A bridge ends only when the test ends it.
        if (h->bridge && h->bridge->running()) {
            // Wait(0) gives -1 while the process runs; another value means that the bridge went by
            // itself. A bridge the test has already ended is not running and skips this check.
            EXPECT_EQ(h->bridge->Wait(0), -1) << "bridge " << h->name << " ended:\n" << log;
        }
    }
    // Peers and bridges go before the buses they use, the cluster last.
    peers_.clear();
    a_.bridge.reset();
    b_.bridge.reset();
    c_.bridge.reset();
    nats_.reset();
}

void BridgeHosts::WriteConfig(BridgeHost& h, int msgPerQueue) {
    // LocalOnly is a queue of the bus but is left out of the queues line below, which keeps it off
    // the bridge.
    std::vector<QueueDef> q = {
        {"LoadBalTask"}, {"MgtTask"}, {"ConnectionTask"}, {"H323Task"}, {"LocalOnly"}};
    if (third_) q.push_back({"SipTask"});
    h.env.Write(q, 8, 1100, msgPerQueue);
    // The bus part is read back and written again with the [bridge] section behind it, so both
    // stand in one file.
    std::string text = ReadFile(h.env.cfgFile());
    // For host b of three this gives "node = b" and "nodes = a b c". Lines in extra must end with
    // a newline, or the last of them runs into ack_wait_ms.
    text += "\n[bridge]\nnode = " + h.name + "\nnodes = a b" + (third_ ? " c" : "") +
            "\nnats_url = " + nats_->Urls() +
            "\nqueues = LoadBalTask@a MgtTask@a ConnectionTask@b H323Task@b" +
            (third_ ? " SipTask@c" : "") + "\n" +
            // The first of two lines of one key counts: the test's own first.
            h.extra + "ack_wait_ms=2000\nretry_delay_ms=100\npublish_timeout_ms=1000\n";
    h.env.WriteRaw(text);
}

void BridgeHosts::StartBridge(BridgeHost& h) {
    ++h.starts;
    // Each run gets files of its own. With a shared log the ready line of an earlier run would
    // satisfy the wait below at once.
    std::string base = h.env.dir().path() + "/bridge" + std::to_string(h.starts);
    h.bridge.reset(new ChildProcess);
    ASSERT_TRUE(h.bridge->Start({BinPath("orvane-bridge"), "-busini", h.env.cfgFile()},
                                base + ".out", base + ".err"));
    ASSERT_TRUE(WaitForText(base + ".err", "CBridge::Run \tready", 60000))
        << ReadFile(base + ".err");
}

std::string BridgeHosts::StartRecv(BridgeHost& h, const std::string& queue, bool reply) {
    // Receivers and senders of all hosts draw from one counter, so their files in dir_ never share
    // a name.
    std::string base = dir_->file("peer" + std::to_string(++files_));
    std::vector<std::string> argv = {BinPath("bridge_peer"),
                                     "recv",
                                     "-busini",
                                     h.env.cfgFile(),
                                     "--queue",
                                     queue,
                                     "--out",
                                     base + ".lines",
                                     "--ready",
                                     base + ".ready"};
    if (reply) argv.push_back("--reply");
    peers_.emplace_back(new ChildProcess);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failure the path is still returned.
    EXPECT_TRUE(peers_.back()->Start(argv, base + ".out", base + ".err"));
    EXPECT_TRUE(WaitFor([&] { return access((base + ".ready").c_str(), F_OK) == 0; }, 20000))
        << ReadFile(base + ".out") << ReadFile(base + ".err");
    return base + ".lines";
}

// Does not wait for the sender. The process belongs to peers_, so the pointer holds until TearDown
// clears that list; growth of the vector does not move the process itself.
ChildProcess* BridgeHosts::StartSend(BridgeHost& h, const std::string& from, const std::string& to,
                                     int count, const std::vector<std::string>& more) {
    std::string base = dir_->file("peer" + std::to_string(++files_));
    std::vector<std::string> argv = {BinPath("bridge_peer"),
                                     "send",
                                     "-busini",
                                     h.env.cfgFile(),
                                     "--from",
                                     from,
                                     "--to",
                                     to,
                                     "--count",
                                     std::to_string(count)};
    argv.insert(argv.end(), more.begin(), more.end());
    peers_.emplace_back(new ChildProcess);
    // Keeps peerOut_ in step with peers_, filling blanks for receivers. After one receiver and one
    // sender, entry 0 is blank and entry 1 names the sender's output.
    peerOut_.resize(peers_.size());
    peerOut_.back() = base + ".out";
    EXPECT_TRUE(peers_.back()->Start(argv, base + ".out", base + ".err"));
    return peers_.back().get();
}

std::string BridgeHosts::SenderResult(ChildProcess* p, int timeoutMs) {
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i].get() == p) {
            int st = p->Wait(timeoutMs);
            std::string out = ReadFile(peerOut_[i]);
            // A sender that ended well gives "exit 0" and then its output; one still running at
            // the timeout gives "exit -1" and what it has written so far.
            return "exit " + std::to_string(st) + "\n" + out;
        }
    }
    return "no such sender";
}

size_t LineCount(const std::string& file) {
    std::string s = ReadFile(file);
    // Counting newlines leaves out a last line that is still being written.
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

int MissingFromStream(const std::string& log, const std::string& queue, const std::string& from) {
    const std::string head = "CBridge::Receive \t";
    const std::string tail =
        " messages to " + queue + " from host " + from + " are not in the stream before";
    int n = 0;
    for (const std::string& line : Lines(log)) {
        if (line.compare(0, head.size(), head) != 0 || line.find(tail) == std::string::npos)
            continue;
        // The count stands right after the head and atoi stops at the blank behind it. Two
        // matching lines that begin with 12 and 3 add up to 15.
        n += std::atoi(line.c_str() + head.size());
    }
    return n;
}

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    // Moving on by one character counts overlapping finds too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool WaitLineCount(const std::string& file, size_t n, int timeoutMs) {
    // Files of thousands of lines: looked at every 20 ms, not every 2.
    return WaitFor([&] { return LineCount(file) >= n; }, timeoutMs, 20);
}

std::vector<std::string> BridgeHosts::WaitLines(const std::string& file, size_t n, int timeoutMs) {
    // The result is dropped on purpose: after a timeout the caller gets the lines there are, and
    // its comparison shows what is missing.
    WaitLineCount(file, n, timeoutMs);
    return Lines(ReadFile(file));
}

// Gives the same form as OfSender, so the two lists can be compared directly.
std::vector<std::string> Expected(const std::string& sender, int first, int n) {
    std::vector<std::string> v;
    for (int i = first; i < first + n; ++i)
        v.push_back(sender + " " + std::to_string(i) + " ok");
    return v;
}

std::vector<std::string> OfSender(const std::vector<std::string>& lines,
                                  const std::string& sender) {
    std::vector<std::string> v;
    for (const std::string& l : lines) {
        std::istringstream s(l);
        std::string who, seq, type, len, verdict;
        // A line has five fields; type and length are dropped, so "a 7 1 64 ok" becomes "a 7 ok".
        s >> who >> seq >> type >> len >> verdict;
        if (who == sender) v.push_back(who + " " + seq + " " + verdict);
    }
    return v;
}

std::vector<int> Numbers(const std::vector<std::string>& lines, const std::string& sender) {
    std::vector<int> v;
    for (const std::string& l : lines) {
        std::istringstream s(l);
        std::string who, verdict;
        int seq = -1, type = 0, len = 0;
        // A field that does not parse stops the reading and leaves verdict empty, so a malformed
        // line is not taken as good.
        s >> who >> seq >> type >> len >> verdict;
        if (who == sender && verdict == "ok") v.push_back(seq);
    }
    return v;
}

// For got = 0 2 1 1 4 and n = 5: the first 1 comes after 2 and is reordered, the second is
// duplicated, and 3 is lost.
Tally Count(const std::vector<int>& got, int n) {
    Tally t;
    std::set<int> seen;
    int last = -1;
    for (int x : got) {
        // A repeat is counted here and goes no further, so a late second copy does not count as
        // reordered.
        if (!seen.insert(x).second) {
            ++t.duplicated;
            continue;
        }
        if (x < last) ++t.reordered;
        // last is the highest number so far, not the previous one: in 5 1 2 both 1 and 2 count as
        // reordered.
        last = std::max(last, x);
    }
    t.ordered = t.reordered == 0;
    for (int i = 0; i < n; ++i) {
        if (seen.count(i)) continue;
        ++t.lost;
        if (t.firstLost < 0) t.firstLost = i;
        t.lastLost = i;
    }
    return t;
}

std::string Runs(const std::vector<int>& got) {
    std::string out;
    for (size_t i = 0; i < got.size();) {
        size_t j = i;
        // Extends the run while the next number is exactly one higher, so a repeat or a step back
        // starts a new run: 0 1 2 5 5 6 gives "0..2 5 5..6 ".
        while (j + 1 < got.size() && got[j + 1] == got[j] + 1)
            ++j;
        out += std::to_string(got[i]);
        if (j > i) out += ".." + std::to_string(got[j]);
        out += ' ';
        i = j + 1;
    }
    return out;
}

}  // namespace orvane_test
