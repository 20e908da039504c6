// Every input kept from fuzzing (tests/regress/<target>/), and every seed of
// the fuzzers (fuzz/corpus/<target>/), run through the very code the fuzzers
// run, in the normal builds. An input that once crashed, leaked, hung or broke
// an invariant must now pass; the address build also reports the memory
// faults that the normal build would not notice.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "harness.h"

using namespace orvane_test;

namespace {

// The fixture's key range (256 keys) holds every key a target may use.
static_assert(orvane_fuzz::kSemSpan <= 256, "target keys beyond the fixture's range");

std::vector<std::string> FilesOf(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return files;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

// Runs the target on every input in a child process, so that an input that
// crashes or aborts fails the test and the fixture still removes the bus.
// The child names each input on standard error before it runs it.
[[noreturn]] void RunInChild(const orvane_fuzz::Target& t, const std::string& dir, int key,
                             const std::vector<std::string>& inputs) {
    if (t.init(dir, key) != 0) _exit(3);
    for (const std::string& f : inputs) {
        const std::string bytes = ReadFile(f);
        fprintf(stderr, "input %s (%zu bytes)\n", f.c_str(), bytes.size());
        t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

class FuzzRegress : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzRegress, KeptInputsAndSeedsPass) {
    const orvane_fuzz::Target* t = orvane_fuzz::FindTarget(GetParam());
    ASSERT_NE(t, nullptr);
    const std::string src = ORVANE_SOURCE_DIR;
    std::vector<std::string> inputs = FilesOf(src + "/fuzz/corpus/" + t->name);
    ASSERT_FALSE(inputs.empty()) << "no seeds for " << t->name;
    for (const std::string& f : FilesOf(src + "/tests/regress/" + t->name))
        inputs.push_back(f);
    BusEnv env;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunInChild(*t, env.dir().path(), env.key(), inputs);
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kLongPatienceMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the target hung on an input (the last one named above)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the target failed on an input (the last one named above): "
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegress,
                         ::testing::Values("cfg", "lb", "mgt", "mgt_getparam", "busfile"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
