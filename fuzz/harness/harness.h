// The fuzz targets as plain functions, so that the fuzzers and the regression
// test of the normal test suite run the very same code on an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit.h"

namespace orvane_fuzz {

// Semaphore keys a target may use: [semKey, semKey + kSemSpan).
constexpr int kSemSpan = orvane_kit::kKeySpan;

struct Target {
    // Name of the target, of its fuzzer (fuzz_<name>) and of its directories
    // of seed and regression inputs.
    const char* name;
    // Prepares the process once, before the first input: files go to workDir,
    // and a target that needs a bus makes and attaches one there under the
    // keys from semKey. Whoever made workDir and the key range removes them.
    // 0, or -1 after a message on standard error.
    int (*init)(const std::string& workDir, int semKey);
    // Runs one input. A broken invariant aborts, so that a fuzzer reports it.
    void (*run)(const uint8_t* data, size_t size);
    // Whether ACE's log lines of this code carry text taken from the input;
    // a quiet fuzzer then still formats them (see Quiet).
    bool logsInputText;
};

// Every target, and the one of that name (null when there is none).
extern const Target kTargets[];
extern const int kNumTargets;
const Target* FindTarget(const std::string& name);

// Silences the bus's standard output and ACE's logging, so that a fuzzer
// spends its time in the code under test. The bus's lines are still
// formatted; so are ACE's when formatLogs is set, so that a log line that
// reads beyond a text of the input is found as well (ACE's formatting costs
// more than most handling, so only targets that log such texts pay for it).
void Quiet(bool formatLogs);

// While set, the fuzzers' pauses (nanosleep) return at once; see
// fuzz/skip_sleeps.cpp. Other programs that link the targets sleep as asked.
void SkipSleeps(bool on);
bool SleepsSkipped();

// Ends the process with a message when an invariant does not hold: a fault,
// as much as a crash.
[[noreturn]] void Broken(const char* target, const char* what);

// A temporary directory with a free semaphore key range, for a fuzzer run.
// MakeWorkspace records the key in the directory, so that RemoveWorkspace can
// clean up also after a fuzzer that crashed. Both return 0 or -1.
int MakeWorkspace(std::string* dir, int* semKey);
int RemoveWorkspace(const std::string& dir);

// Creates the bus of configuration file cfg in a child process, so that the
// calling process stays as fresh as a server before it attaches. 0 or -1.
int CreateBusInChild(const std::string& cfg);

// Writes size bytes to path, replacing the file. 0 or -1.
using orvane_kit::WriteWhole;

}  // namespace orvane_fuzz
