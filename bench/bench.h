// Shared declarations of orvane-bench: the transports under test ("peers"), one
// measured cell, the reports that child processes leave in shared memory, and the
// registry of system resources that must go away even when the run is interrupted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"

namespace orvane_bench {

// Largest message any cell sends; every peer's slots are sized for it.
constexpr int kMaxMsg = 2048;
// Slots of every bounded queue (bus blocks, futex ring, SysV and POSIX limits).
constexpr int kQueueSlots = 100;
// Bytes kept free in front of every send and receive buffer, so a peer whose
// system call wants a header before the payload (the System V mtype) can put it
// there instead of copying the payload.
constexpr int kHeadroom = 16;

enum class Workload { RoundTrip, Stream };

// Where the processes of a cell run. cpuA takes the receiver (round trip: the
// pinger), cpuB the sender(s); -1 leaves the process unpinned.
struct Placement {
    std::string name;
    int cpuA = -1;
    int cpuB = -1;
};

struct CellSpec {
    std::string peer;
    Workload workload = Workload::Stream;
    int size = 1012;
    Placement placement;
    int senders = 1;    // streaming only
    long messages = 0;  // round trips, or messages in total over all senders
    long warmup = 0;    // round trips left out of the latency figures
};

// What one cell measured; ok false carries the reason in error.
struct CellResult {
    CellSpec spec;
    bool ok = false;
    bool skipped = false;
    std::string error;
    std::string note;                            // the peer's note() for this cell
    double medianUs = 0, p99Us = 0, p999Us = 0;  // round trip
    double msgsPerSec = 0;                       // streaming, all senders together
    double fullPerMsg = 0;                       // send attempts refused as full, per message
    double sleepsPerMsg = 0;                     // times a process blocked, per message
    double cpuUsPerMsg = 0;                      // CPU time of all the cell's processes
    long validated = 0;  // messages whose sequence was checked (a round trip is two)
};

// A transport under test. The harness calls Prepare and Cleanup in the parent;
// each child process (a fork of the parent, so it holds a copy of this object)
// calls Attach once, then Open for each channel it uses, then Send and Recv.
// A cell uses channel 0 (towards the receiver) and, for round trips, channel 1
// (back to the pinger).
class Peer {
  public:
    virtual ~Peer() = default;
    virtual const char* name() const = 0;
    // One line on how the queue is bounded and set up; valid after Prepare.
    virtual std::string note() const = 0;
    // Creates the channels for a cell of this spec. False with *err on failure.
    virtual bool Prepare(const CellSpec& spec, std::string* err) = 0;
    // Joins the transport in a new child process. False with *err on failure.
    virtual bool Attach(std::string* err) {
        (void)err;
        return true;
    }
    // Makes this process the receiver (receive true) or a sender of channel ch.
    virtual bool Open(int ch, bool receive, std::string* err) = 0;
    // Sends len bytes of buf (kHeadroom writable bytes precede buf). Returns 0
    // when sent, 1 when the queue is full (the caller retries), -1 on error with
    // errno set.
    virtual int Send(int ch, char* buf, int len) = 0;
    // Waits for the next message of channel ch into buf (cap bytes, kHeadroom
    // writable bytes before it). Returns its length, or -1 with errno set.
    virtual int Recv(int ch, char* buf, int cap) = 0;
    // Removes everything Prepare made. Always called, also after a failure.
    virtual void Cleanup() = 0;
};

std::unique_ptr<Peer> MakeSysvPeer();
std::unique_ptr<Peer> MakePosixMqPeer();
std::unique_ptr<Peer> MakePipePeer();
std::unique_ptr<Peer> MakeFutexPeer();
// plain selects ICB_WAIT_PLAIN in every process of the cell, else ICB_WAIT_ADAPTIVE.
std::unique_ptr<Peer> MakeBusPeer(bool plain);
// The bus with fast queues (protocol = fast).
std::unique_ptr<Peer> MakeBusFastPeer();

// Runs one cell: forks the processes, measures, validates, cleans up.
CellResult RunCell(Peer& peer, const CellSpec& spec);

// Resources that the parent must release on every way out, including SIGINT and
// SIGTERM. The handler only makes system calls, so it is safe in a signal.
namespace cleanup {
// prog names the program in the line a signal prints.
void Install(const char* prog);
// fork() for the benchmark's children: the parent registers the child's pid, and
// the child gets the default signal actions and dies with its parent.
pid_t Fork();
void AddPid(pid_t pid);
void RemovePid(pid_t pid);
void AddSysvQueue(int id);
void RemoveSysvQueue(int id);
void AddPosixQueue(const char* name);
void RemovePosixQueue(const char* name);
// Semaphore sets with keys [base, base + count).
void AddSemKeys(int base, int count);
void RemoveSemKeys(int base);
void AddFile(const char* path);
void RemoveFile(const char* path);
// Kills every registered child and removes every registered resource.
void RunAll();
}  // namespace cleanup

// The kit's parts (kit/kit.h) that every bench program uses: free semaphore
// key ranges and their sets, the executable's directory, the clock.
using orvane_kit::CountSemSets;
using orvane_kit::FreeSemKey;
using orvane_kit::NowNs;
using orvane_kit::ProgramDir;
using orvane_kit::RemoveSemSets;

// Joins the bus of cfg in this process under the program name prog (what
// ICB_MainInit takes). False on failure.
inline bool AttachBus(const char* prog, const std::string& cfg) {
    return orvane_kit::JoinBus(prog, cfg) == 0;
}

// Points standard output and error at the file log, emptied first and written
// in append mode (a log the parent empties goes on from its start).
void RedirectOutput(const std::string& log);

// The first failure of a child, kept in memory the parent reads; empty while
// there is none. Plain data.
struct FirstError {
    char text[256];
    bool failed() const { return text[0] != '\0'; }
    // Keeps the text unless an earlier one is there; returns false.
    bool Fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The temporary directory of this run, made on first use and registered for
// removal with the other resources.
const std::string& RunDir();

}  // namespace orvane_bench
