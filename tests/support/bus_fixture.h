// Test fixtures that own their resources: a temporary directory, a semaphore
// base key of their own, configuration files, captured output and child
// processes. Everything is released in destructors, also after a failed assertion.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kit.h"

namespace orvane_test {

// The kit's parts, under the names the tests use.
using orvane_kit::ChildProcess;
using orvane_kit::CountSemSets;
using orvane_kit::kLongPatienceMs;
using orvane_kit::kPatienceMs;
using orvane_kit::kShortPatienceMs;
using orvane_kit::NowNs;
using orvane_kit::ReadFile;
using orvane_kit::RemoveSemSets;
using orvane_kit::WaitFor;
using orvane_kit::WaitForMessages;
using orvane_kit::WaitForText;
using orvane_kit::Waiting;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents; a test
// fails when it cannot be made.
class TempDir : public orvane_kit::TempDir {
  public:
    TempDir();
};

// A semaphore base key whose range [key, key + span) holds no set yet
// (orvane_kit::FreeSemKey); a test fails when there is none.
int UniqueSemKey(int span = orvane_kit::kKeySpan);

// Standard error of this process (where ACE logs) goes to path while the
// object lives; every thread's writes land there.
class StderrToFile : public orvane_kit::FdToFile {
  public:
    explicit StderrToFile(const std::string& path) : FdToFile(2, path) {}
};

// The same for standard output (where the bus prints).
class StdoutToFile : public orvane_kit::FdToFile {
  public:
    explicit StdoutToFile(const std::string& path) : FdToFile(1, path) {}
};

// Writes text to path; fails the test when it cannot.
void WriteFile(const std::string& path, const std::string& text);

// Runs fn with standard output and standard error redirected to files, and
// returns what was written to each; errno is left as fn left it.
struct Captured {
    std::string out;
    std::string err;
};
Captured Capture(const std::function<void()>& fn);

// Configuration of a test bus: queue name, blocks, max size, send_dead.
struct QueueDef {
    std::string name;
    int msgPerQueue = 0;  // 0: the default section's value
    int maxMsgSize = 0;
    int sendDead = -1;          // -1: not written
    std::string protocol = "";  // empty: not written
};

// A bus configuration of its own in a temporary directory, with its own key;
// the destructor removes the bus file and the key range's semaphore sets.
class BusEnv {
  public:
    BusEnv();
    ~BusEnv();
    BusEnv(const BusEnv&) = delete;
    BusEnv& operator=(const BusEnv&) = delete;

    // Writes the configuration file: numQueues slots, the default section and one
    // section per queue. Returns the path of the configuration file.
    std::string Write(const std::vector<QueueDef>& queues, int numQueues, int maxMsgSize = 2048,
                      int msgPerQueue = 100, int sendDead = 0);
    // Writes the configuration file from raw text (the key and path are not
    // substituted: use key() and busFile()).
    std::string WriteRaw(const std::string& text);

    // The protocol of every queue that Write declares ("fast" or "classic";
    // empty: none written, the classic default).
    void SetProtocol(const std::string& protocol) { protocol_ = protocol; }

    const std::string& cfgFile() const { return cfg_; }
    const std::string& busFile() const { return bus_; }
    int key() const { return key_; }
    TempDir& dir() { return dir_; }

  private:
    TempDir dir_;
    int key_;
    std::string cfg_;
    std::string bus_;
    std::string protocol_;
};

// Runs a program to its end and returns its exit status and output.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = kShortPatienceMs);

// Path of a program built into the bin directory.
std::string BinPath(const std::string& name);

// Runs orvane-busadm with args and "-busini cfg" after them.
RunResult Busadm(const std::string& cfg, const std::vector<std::string>& args);

// Makes the bus of cfg with orvane-busadm create; fails the test (with the
// tool's output) when it cannot.
void CreateBus(const std::string& cfg);

// Attaches this process to the bus of cfg with ICB_MainInit, its output
// captured; fails the test (with that output) when it cannot.
void AttachBus(const std::string& cfg);

// Text helpers.
bool Contains(const std::string& text, const std::string& what);
// Occurrences of what in text, overlapping ones included.
int CountOf(const std::string& text, const std::string& what);
std::vector<std::string> Lines(const std::string& text);
bool AllZero(const void* p, size_t n);

}  // namespace orvane_test
