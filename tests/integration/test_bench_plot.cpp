// orvane-bench --csv writes every cell it ran, and bench/plot.sh draws that
// file as a picture (PNG or SVG) of round trips and throughputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

TEST(BenchPlot, CsvOfTheCellsAndItsPicture) {
    if (access(BinPath("orvane-bench").c_str(), X_OK) != 0)
        GTEST_SKIP() << "built without the benchmarks (ORVANE_BENCH=OFF)";
    TempDir dir;
    const std::string csv = dir.file("cells.csv");
    RunResult bench = RunProgram({BinPath("orvane-bench"), "--quick", "--size", "1012", "--peer",
                                  "bus", "--placement", "2cpu", "--messages", "400", "--csv", csv},
                                 kLongPatienceMs);
    ASSERT_EQ(bench.status, 0) << bench.out << bench.err;
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_GE(rows.size(), 3u) << ReadFile(csv);
    std::vector<std::string> head = Fields(rows[0]);
    ASSERT_EQ(head.size(), 15u) << rows[0];
    EXPECT_EQ(head[0], "workload");
    EXPECT_EQ(head[6], "rt_median_us");
    EXPECT_EQ(head[9], "msgs_per_s");
    bool rt = false, stream = false;
    for (size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> f = Fields(rows[i]);
        ASSERT_EQ(f.size(), head.size()) << rows[i];
        EXPECT_EQ(f[2], "1012");
        EXPECT_EQ(f[3], "2cpu");
        EXPECT_EQ(f[4], "bus");
        EXPECT_EQ(f[5], "1") << rows[i];  // the cell ran and validated
        if (f[0] == "rt") rt = std::stod(f[6]) > 0 && f[9].empty();
        if (f[0] == "stream") stream = std::stod(f[9]) > 0 && f[6].empty();
    }
    EXPECT_TRUE(rt && stream) << ReadFile(csv);

    const std::string plot = std::string(ORVANE_SOURCE_DIR) + "/bench/plot.sh";
    for (const char* name : {"cells.png", "cells.svg"}) {
        SCOPED_TRACE(name);
        RunResult r = RunProgram({plot, csv, dir.file(name)}, kPatienceMs);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string picture = ReadFile(dir.file(name));
        if (std::string(name) == "cells.png") {
            ASSERT_GT(picture.size(), 24u);
            EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");
            // The IHDR's width and height: 1400 x 560.
            EXPECT_EQ(picture.substr(16, 8), std::string("\0\0\x05\x78\0\0\x02\x30", 8));
        } else {
            EXPECT_TRUE(Contains(picture, "<svg")) << picture.substr(0, 200);
            EXPECT_TRUE(Contains(picture, "round trip, median")) << "no round-trip panel";
            EXPECT_TRUE(Contains(picture, "stream throughput")) << "no throughput panel";
        }
    }
    // The picture's name is taken from the file's when none is given.
    RunResult r = RunProgram({plot, csv}, kPatienceMs);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.file("cells.png")).substr(0, 4), "\x89PNG");

    // A file that orvane-bench did not write draws nothing.
    WriteFile(dir.file("other.csv"), "a,b,c\n1,2,3\n");
    r = RunProgram({plot, dir.file("other.csv"), dir.file("other.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "is not a file of orvane-bench --csv")) << r.err;
    EXPECT_NE(access(dir.file("other.png").c_str(), F_OK), 0);
}

}  // namespace
