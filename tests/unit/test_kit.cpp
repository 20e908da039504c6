// The helper kit that every test, benchmark and fuzz target stands on: what
// it removes, what it leaves alone, and what its waits report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bus_fixture.h"
#include "kit.h"

using namespace orvane_test;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A tree with a subdirectory, files and a link to a directory outside it:
// the link goes, what it points at stays.
TEST(KitTree, RemoveTreeTakesEverythingBelowButFollowsNoLink) {
    TempDir outside;
    WriteFile(outside.file("keep"), "outside");
    std::string dir = orvane_kit::MakeTempDir("orvane-kit-test");
    ASSERT_FALSE(dir.empty()) << strerror(errno);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    WriteFile(dir + "/sub/file", "x");
    WriteFile(dir + "/top", "y");
    ASSERT_EQ(symlink(outside.path().c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(orvane_kit::RemoveTree(dir), 0);
    EXPECT_FALSE(Exists(dir));
    EXPECT_EQ(ReadFile(outside.file("keep")), "outside");
    EXPECT_EQ(orvane_kit::RemoveTree(dir), -1) << "nothing left to remove is a failure";
}

// A key range is free when handed out; the sets made in it are counted and
// removed by key, and a removal says how many it took.
TEST(KitKeys, FreeRangeCountAndRemove) {
    EXPECT_EQ(orvane_kit::FreeSemKey(0), -1);
    EXPECT_EQ(orvane_kit::FreeSemKey(orvane_kit::kMaxKeySpan + 1), -1);
    const int base = orvane_kit::FreeSemKey(8);
    ASSERT_GE(base, 0x40000000);
    ASSERT_LE(base + 8, 0x60000000);
    EXPECT_EQ(CountSemSets(base, 8), 0);
    // The sets go also when the test fails half way.
    struct RemoveAtEnd {
        int base;
        ~RemoveAtEnd() { RemoveSemSets(base, 8); }
    } guard{base};
    for (int i : {0, 3, 7})
        ASSERT_GE(semget(static_cast<key_t>(base + i), 1, IPC_CREAT | IPC_EXCL | 0600), 0)
            << strerror(errno);
    EXPECT_EQ(CountSemSets(base, 8), 3);
    EXPECT_EQ(CountSemSets(base + 1, 2), 0);
    EXPECT_NE(orvane_kit::FreeSemKey(8), base) << "a range that holds sets is not free";
    EXPECT_EQ(RemoveSemSets(base, 8), 3);
    EXPECT_EQ(CountSemSets(base, 8), 0);
    EXPECT_EQ(RemoveSemSets(base, 8), 0);
}

// ORVANE_KEY_BASE moves every range into the window above it; a value that
// is no key base gives no range at all rather than one elsewhere.
TEST(KitKeys, KeyBaseFromTheEnvironment) {
    struct Case {
        const char* value;
        long want;
    } cases[] = {{"", 0},
                 {"0x51000000", 0x51000000},
                 {"1", 1},
                 {"2147000000", -1},  // its window would pass 0x7FFFFFFF
                 {"0x7FF80000", 0x7FF80000},
                 {"0x7FF80001", -1},
                 {"0", -1},
                 {"-5", -1},
                 {"010", -1},  // octal, by accident
                 {"0x51000000z", -1},
                 {"lots", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(setenv("ORVANE_KEY_BASE", c.value, 1), 0);
        std::string why;
        EXPECT_EQ(orvane_kit::KeyBase(&why), c.want);
        EXPECT_EQ(why.empty(), c.want >= 0) << why;
        if (c.want < 0) {
            EXPECT_EQ(orvane_kit::FreeSemKey(8), -1);
        }
    }
    // A window of its own per process, clear of the default ranges.
    const long base = 0x61000000L + (getpid() % 256) * orvane_kit::kKeyWindow;
    ASSERT_EQ(setenv("ORVANE_KEY_BASE", std::to_string(base).c_str(), 1), 0);
    for (int i = 0; i < 20; ++i) {
        const int key = orvane_kit::FreeSemKey(orvane_kit::kMaxKeySpan);
        EXPECT_GE(key, base);
        EXPECT_LE(key + orvane_kit::kMaxKeySpan, base + orvane_kit::kKeyWindow);
        EXPECT_EQ((key - base) % orvane_kit::kMaxKeySpan, 0);
    }
    unsetenv("ORVANE_KEY_BASE");
    EXPECT_GE(orvane_kit::FreeSemKey(8), 0x40000000);
}

// What a child's end reports, and a time-out that leaves the child to be
// waited for again.
TEST(KitProcesses, WaitReportsExitSignalAndTimeOut) {
    struct Case {
        std::string script;
        int want;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const Case& c : cases) {
        ChildProcess p;
        ASSERT_TRUE(p.StartFds({"/bin/sh", "-c", c.script}, -1, -1));
        EXPECT_EQ(p.Wait(kShortPatienceMs), c.want) << c.script;
        EXPECT_FALSE(p.running());
    }
    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.StartFds({"/bin/sh", "-c", "exec sleep 60"}, -1, -1));
    EXPECT_EQ(sleeper.Wait(20), -1);
    EXPECT_TRUE(sleeper.running());
    sleeper.Kill(SIGKILL);
    EXPECT_EQ(sleeper.Wait(kShortPatienceMs), 128 + SIGKILL);
    ChildProcess missing;
    ASSERT_TRUE(missing.StartFds({"/nonexistent/program"}, -1, -1));
    EXPECT_EQ(missing.Wait(kShortPatienceMs), 127);
}

// A descriptor pointed at a file goes back where it was, with errno as the
// code inside left it.
TEST(KitDescriptors, FdToFileRestoresTheDescriptorAndErrno) {
    TempDir dir;
    struct stat before, after;
    ASSERT_EQ(fstat(1, &before), 0);
    {
        orvane_kit::FdToFile out(1, dir.file("out"));
        ASSERT_TRUE(out.ok());
        printf("captured\n");
        EXPECT_EQ(out.Text(), "captured\n");
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_EQ(fstat(1, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);
    orvane_kit::FdToFile bad(1, dir.file("no/such/dir/out"));
    EXPECT_FALSE(bad.ok());
}

}  // namespace
