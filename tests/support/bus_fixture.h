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

namespace orvane_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A semaphore base key whose range [key, key + span) holds no set yet. Keys are
// drawn from pid and a counter, so parallel tests do not meet.
int UniqueSemKey(int span = 256);

// Removes every semaphore set with a key in [base, base + span); keys are
// 32-bit patterns here and below, so a range may pass 0x7FFFFFFF.
void RemoveSemSets(int base, int span = 256);

// Number of semaphore sets that exist with a key in [base, base + span).
int CountSemSets(int base, int span = 256);

// Standard error of this process (where ACE logs) goes to path while the
// object lives; every thread's writes land there.
class StderrToFile {
  public:
    explicit StderrToFile(const std::string& path);
    ~StderrToFile();
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    // What has been written so far.
    std::string Text() const;

  private:
    std::string path_;
    int saved_;
};

// Writes text to path; fails the test when it cannot.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// Runs fn with standard output and standard error redirected to files, and
// returns what was written to each.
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
    int sendDead = -1;  // -1: not written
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

    const std::string& cfgFile() const { return cfg_; }
    const std::string& busFile() const { return bus_; }
    int key() const { return key_; }
    TempDir& dir() { return dir_; }

  private:
    TempDir dir_;
    int key_;
    std::string cfg_;
    std::string bus_;
};

// A child process started from argv with its standard output and error sent to
// files. The destructor kills it by pid (SIGKILL) and reaps it.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with the arguments. Returns false when fork fails.
    bool Start(const std::vector<std::string>& argv, const std::string& outFile,
               const std::string& errFile);
    // The same with standard output and error on descriptors of this
    // process (-1: inherited); the caller closes its own copies.
    bool StartFds(const std::vector<std::string>& argv, int outFd, int errFd);
    // Environment of the processes started from now on: "NAME=value" sets
    // NAME, "NAME" alone removes it.
    void SetEnv(const std::vector<std::string>& env) { env_ = env; }
    // Waits up to timeoutMs for the end; returns the exit status (WEXITSTATUS),
    // 128 + signal for a killed process, or -1 on time-out.
    int Wait(int timeoutMs);
    void Kill(int sig);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

  private:
    bool Launch(const std::vector<std::string>& argv, int outFd, int errFd,
                const std::string* outFile, const std::string* errFile);

    pid_t pid_ = -1;
    std::vector<std::string> env_;
};

// Runs a program to its end and returns its exit status and output.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 30000);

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

// Waits until pred() holds or timeoutMs passes; returns the last pred().
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

// Waits until the file at path contains text or timeoutMs passes; returns
// whether it does.
bool WaitForText(const std::string& path, const std::string& text, int timeoutMs);

// Text helpers.
bool Contains(const std::string& text, const std::string& what);
// Occurrences of what in text, overlapping ones included.
int CountOf(const std::string& text, const std::string& what);
std::vector<std::string> Lines(const std::string& text);
bool AllZero(const void* p, size_t n);

}  // namespace orvane_test
