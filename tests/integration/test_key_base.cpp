// ORVANE_KEY_BASE chooses where the scripts and the benchmarks put their
// buses' semaphore keys, so that users of one host keep apart: the demo's
// scenario takes the first free range at the base, a benchmark its ranges
// within the window above it, and a value that is no key base stops both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

int SetsInWindow(long base);

// A window that no set uses yet, of the 128 above region (each test its own
// region, above the ranges the kit draws by default); -1 when none is free.
long FreeWindow(long region) {
    for (int i = 0; i < 128; ++i) {
        long base = region + ((getpid() + i) % 128) * orvane_kit::kKeyWindow;
        if (SetsInWindow(base) == 0) return base;
    }
    return -1;
}

// Semaphore sets of the host whose key lies in [base, base + kKeyWindow).
int SetsInWindow(long base) {
    std::istringstream table(ReadFile("/proc/sysvipc/sem"));
    std::string header;
    std::getline(table, header);
    int n = 0;
    for (long key, rest; table >> key >> rest;) {
        if (key >= base && key < base + orvane_kit::kKeyWindow) ++n;
        table.ignore(1 << 16, '\n');
    }
    return n;
}

std::string Hex(long key) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08lX", key);
    return buf;
}

TEST(KeyBase, ScenarioTakesTheFirstFreeRangeAtTheBase) {
    const long base = FreeWindow(0x62000000L);
    ASSERT_GT(base, 0);
    RunResult r = RunProgram({"/usr/bin/env", "ORVANE_KEY_BASE=" + Hex(base),
                              std::string(ORVANE_SOURCE_DIR) + "/scripts/scenario.sh",
                              ORVANE_BIN_DIR, std::string(ORVANE_SOURCE_DIR) + "/etc/bus.ini"},
                             kPatienceMs);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(Lines(r.out).empty()) << r.err;
    EXPECT_TRUE(Contains(Lines(r.out)[0], ", key " + Hex(base))) << r.out;
    EXPECT_EQ(SetsInWindow(base), 0) << "the scenario left sets behind";

    for (const char* bad : {"0x7FFF0000", "sixty", "0"}) {
        SCOPED_TRACE(bad);
        r = RunProgram({"/usr/bin/env", std::string("ORVANE_KEY_BASE=") + bad,
                        std::string(ORVANE_SOURCE_DIR) + "/scripts/scenario.sh", ORVANE_BIN_DIR,
                        std::string(ORVANE_SOURCE_DIR) + "/etc/bus.ini"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.err, std::string("ORVANE_KEY_BASE=") + bad + ": not a key base"))
            << r.err;
    }
}

TEST(KeyBase, BenchmarkMakesItsBusesInTheWindow) {
    if (access(BinPath("orvane-bench-mgt").c_str(), X_OK) != 0)
        GTEST_SKIP() << "built without the benchmarks (ORVANE_BENCH=OFF)";
    const long base = FreeWindow(0x66000000L);
    ASSERT_GT(base, 0);
    TempDir dir;
    ChildProcess bench;
    bench.SetEnv({"ORVANE_KEY_BASE=" + std::to_string(base)});
    ASSERT_TRUE(
        bench.Start({BinPath("orvane-bench-mgt"), "--quick"}, dir.file("out"), dir.file("err")));
    // Its bus lives as long as the run: its sets show up in the window.
    auto ended = [&] {
        std::string stat = ReadFile("/proc/" + std::to_string(bench.pid()) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    };
    bool seen = false;
    WaitFor([&] { return (seen = SetsInWindow(base) > 0) || ended(); }, kPatienceMs);
    EXPECT_EQ(bench.Wait(kLongPatienceMs), 0) << ReadFile(dir.file("err"));
    EXPECT_TRUE(seen) << ReadFile(dir.file("out"));
    EXPECT_EQ(SetsInWindow(base), 0) << "the benchmark left sets behind";

    RunResult r = RunProgram({"/usr/bin/env", "ORVANE_KEY_BASE=010", BinPath("orvane-bench-mgt")});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "ORVANE_KEY_BASE=010: not a key base")) << r.err;
}

}  // namespace
