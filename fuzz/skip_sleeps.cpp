// Linked into the fuzzers only: while a target says so (SkipSleeps), a pause
// of the code under test returns at once. A fuzzer's bus has no other process
// whose progress a pause could wait for, so the code takes the same paths,
// only sooner; verify's settling pauses would otherwise hold a fuzzer to a few
// inputs a second.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (orvane_fuzz::SleepsSkipped()) return 0;
    return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}
