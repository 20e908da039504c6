// The libFuzzer entry points of one target, chosen at build time by
// ORVANE_FUZZ_TARGET. The fuzzer makes a workspace of its own (a temporary
// directory and a free semaphore key range) and removes it at its end.
// ORVANE_FUZZ_CLEANUP=DIR makes it remove the workspace DIR that a crashed
// run left behind, and end. ORVANE_FUZZ_VERBOSE=1 keeps the bus's output and
// ACE's log lines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

const orvane_fuzz::Target* g_target = nullptr;
std::string g_workDir;

void removeWorkspace() {
    if (!g_workDir.empty()) orvane_fuzz::RemoveWorkspace(g_workDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* left = getenv("ORVANE_FUZZ_CLEANUP")) {
        exit(orvane_fuzz::RemoveWorkspace(left) == 0 ? 0 : 1);
    }
    g_target = orvane_fuzz::FindTarget(ORVANE_FUZZ_TARGET);
    if (g_target == nullptr) {
        fprintf(stderr, "no fuzz target %s\n", ORVANE_FUZZ_TARGET);
        exit(1);
    }
    int semKey = 0;
    if (orvane_fuzz::MakeWorkspace(&g_workDir, &semKey) != 0) exit(1);
    atexit(removeWorkspace);
    const char* verbose = getenv("ORVANE_FUZZ_VERBOSE");
    if (verbose == nullptr || *verbose == '\0' || *verbose == '0')
        orvane_fuzz::Quiet(g_target->logsInputText);
    if (g_target->init(g_workDir, semKey) != 0) {
        fprintf(stderr, "fuzz target %s: set-up failed\n", g_target->name);
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_target->run(data, size);
    return 0;
}
