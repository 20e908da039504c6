// What `cmake --install` of this build gives a program that builds against
// it: pkg-config files that name the prefix installed to, whatever the
// configured one, and a CMake package that says its licence. The install is
// staged under DESTDIR, so nothing lands outside the test's directory.
#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

std::string Quoted(const std::string& s) {
    return "'" + s + "'";
}

TEST(InstallTree, PkgConfigFollowsTheInstallPrefix) {
    TempDir dir;
    std::string stage = dir.file("stage"), prefix = "/opt/orvane-test-prefix";
    RunResult inst = RunProgram({"/usr/bin/env", "DESTDIR=" + stage, ORVANE_CMAKE, "--install",
                                 ORVANE_BUILD_DIR, "--prefix", prefix},
                                kPatienceMs);
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    std::string root = stage + prefix;
    // The library directory is the configured one, relative to the prefix.
    std::string pcDir = root + "/" + ORVANE_INSTALL_LIBDIR + "/pkgconfig";
    for (const char* pc : {"orvane", "orvane-common"}) {
        SCOPED_TRACE(pc);
        std::string text = ReadFile(pcDir + "/" + pc + ".pc");
        EXPECT_EQ(Lines(text).at(0), "prefix=" + prefix) << text;
        EXPECT_TRUE(Contains(text, "\nLicense: Apache-2.0\n")) << text;
    }
    // A C program of the library's users builds and links through pkg-config
    // alone; the sysroot puts the stage before the paths the files name.
    std::string sh = "PKG_CONFIG_PATH=" + Quoted(pcDir) +
                     " PKG_CONFIG_SYSROOT_DIR=" + Quoted(stage) +
                     " && export PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR && cc -o " +
                     Quoted(dir.file("register")) + " " +
                     Quoted(std::string(ORVANE_SOURCE_DIR) + "/examples/register.c") +
                     " $(pkg-config --cflags --libs orvane)";
    RunResult cc = RunProgram({"/bin/sh", "-c", sh}, kPatienceMs);
    EXPECT_EQ(cc.status, 0) << cc.out << cc.err;

    std::string config =
        ReadFile(root + "/" + ORVANE_INSTALL_LIBDIR + "/cmake/orvane/orvaneConfig.cmake");
    EXPECT_TRUE(Contains(config, "set(orvane_LICENSE \"Apache-2.0\")")) << config;
}

}  // namespace
