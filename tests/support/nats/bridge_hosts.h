// Two hosts on one machine for the bridge tests: two buses laid out by the
// same queues, each with its own bus file, semaphore keys and [bridge]
// section, a NATS cluster of their own, and the bridges and peers the test
// starts, all ended by pid.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "nats_cluster.h"

namespace orvane_test {

// Queues of both buses: LoadBalTask and MgtTask live on a, ConnectionTask
// and H323Task on b; LocalOnly stays local to each. With a third host, c,
// every bus also has SipTask, which lives on c.
struct BridgeHost {
    std::string name;
    BusEnv env;
    std::string extra;  // further [bridge] lines
    std::unique_ptr<ChildProcess> bridge;
    int starts = 0;
    std::string Log();  // the bridge's standard error, all its runs
};

class BridgeHosts : public ::testing::Test {
  protected:
    // Starts a cluster of clusterSize servers and makes both buses, or all
    // three with third.
    void SetUpHosts(int clusterSize, int msgPerQueue = 32, bool third = false);
    void TearDown() override;

    // Writes the host's configuration: its bus and [bridge] section.
    void WriteConfig(BridgeHost& h, int msgPerQueue);
    // Starts the host's bridge and waits until it says it is ready.
    void StartBridge(BridgeHost& h);
    // Starts a receiver of queue on host h, writing its lines to a file of
    // its own (returned), and waits until it holds the queue.
    std::string StartRecv(BridgeHost& h, const std::string& queue, bool reply);
    // Starts a sender; its output goes to the returned process's files.
    ChildProcess* StartSend(BridgeHost& h, const std::string& from, const std::string& to,
                            int count, const std::vector<std::string>& more = {});
    // Waits for a sender's end; its standard output.
    std::string SenderResult(ChildProcess* p, int timeoutMs = 120000);
    // Waits until the receiver file holds n lines; returns its lines.
    std::vector<std::string> WaitLines(const std::string& file, size_t n, int timeoutMs = 60000);

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<NatsCluster> nats_;
    BridgeHost a_, b_, c_;
    bool third_ = false;
    std::vector<std::unique_ptr<ChildProcess>> peers_;
    std::vector<std::string> peerOut_;
    int files_ = 0;
};

// Lines in file now; waits until it has n (false after timeoutMs).
size_t LineCount(const std::string& file);
// The messages to queue from host `from` that a receiving bridge's log says
// are not in the stream (its lines on gaps in the sender's numbers).
int MissingFromStream(const std::string& log, const std::string& queue, const std::string& from);
// How often what occurs in text.
int Occurrences(const std::string& text, const std::string& what);
bool WaitLineCount(const std::string& file, size_t n, int timeoutMs);

// "Sender i" for i = first .. first + n - 1, each with "ok": what a receiver
// must have written for one sender, in order.
std::vector<std::string> Expected(const std::string& sender, int first, int n);
// The lines of one sender, reduced to "Sender i" and "ok"/"bad".
std::vector<std::string> OfSender(const std::vector<std::string>& lines, const std::string& sender);

// The numbers of one sender's good messages ("ok"), in the order they arrived.
std::vector<int> Numbers(const std::vector<std::string>& lines, const std::string& sender);

// Lost and duplicated messages among 0 .. n-1, and how often a first arrival
// came below one before it (0: in order).
struct Tally {
    int lost = 0;
    int duplicated = 0;
    int reordered = 0;
    bool ordered = true;
    int firstLost = -1;  // the lowest and highest lost, -1 when none
    int lastLost = -1;
};
Tally Count(const std::vector<int>& got, int n);

// got as runs of consecutive numbers in arrival order ("0..149 1449..2999"),
// for a failure message.
std::string Runs(const std::vector<int>& got);

}  // namespace orvane_test
