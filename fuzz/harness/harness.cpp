// Support shared by the fuzz targets: the target table, quiet output, the
// workspace of a fuzzer run and the bus it may need.
#include "harness.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_pub.h"
#include "targets.h"

// Present when a sanitizer runtime is linked in: writes a line where the
// sanitizers write their reports.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace orvane_fuzz {

const Target kTargets[] = {
    {"cfg", CfgInit, CfgRun, false},
    // Numbers and the table's own kind names only.
    {"lb", LbInit, LbRun, false},
    // Payload texts and parameter values.
    {"mgt", MgtInit, MgtRun, true},
    {"mgt_getparam", MgtGetParamInit, MgtGetParamRun, true},
    {"busfile", BusFileInit, BusFileRun, false},
};
const int kNumTargets = static_cast<int>(sizeof kTargets / sizeof kTargets[0]);

const Target* FindTarget(const std::string& name) {
    for (const Target& t : kTargets)
        if (name == t.name) return &t;
    return nullptr;
}

namespace {

// ACE's logging backend of a quiet fuzzer: every record is still formatted,
// so that its arguments are read (and checked) as in the programs, and then
// dropped.
class DroppedLog : public ACE_Log_Msg_Backend {
  public:
    int open(const ACE_TCHAR*) override { return 0; }
    int reset() override { return 0; }
    int close() override { return 0; }
    ssize_t log(ACE_Log_Record& record) override {
        return static_cast<ssize_t>(strlen(record.msg_data()));
    }
};

}  // namespace

void Quiet(bool formatLogs) {
    // The bus's printf lines are formatted too, then written to nowhere.
    fflush(stdout);
    orvane_kit::PointFd(1, "/dev/null", 0);
    if (!formatLogs) {
        ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
        return;
    }
    static DroppedLog dropped;
    ACE_Log_Msg::msg_backend(&dropped);
    ACE_LOG_MSG->open("fuzz", ACE_Log_Msg::CUSTOM);
}

void Broken(const char* target, const char* what) {
    char text[256];
    snprintf(text, sizeof text, "fuzz target %s: %s", target, what);
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    // A fuzzer run with -close_fd_mask keeps only the sanitizers' reports.
    if (__sanitizer_report_error_summary) __sanitizer_report_error_summary(text);
    abort();
}

namespace {

std::atomic<bool> g_skipSleeps(false);

}  // namespace

void SkipSleeps(bool on) {
    g_skipSleeps.store(on);
}

bool SleepsSkipped() {
    return g_skipSleeps.load();
}

namespace {

const char kKeyFile[] = "sem_key";

}  // namespace

int MakeWorkspace(std::string* dir, int* semKey) {
    *dir = orvane_kit::MakeTempDir("orvane-fuzz");
    if (dir->empty()) {
        perror("mkdtemp");
        return -1;
    }
    *semKey = orvane_kit::FreeSemKey(kSemSpan);
    if (*semKey < 0) {
        fprintf(stderr, "no free range of %d semaphore keys\n", kSemSpan);
        return -1;
    }
    FILE* f = fopen((*dir + "/" + kKeyFile).c_str(), "w");
    if (f == nullptr) return -1;
    fprintf(f, "%d\n", *semKey);
    fclose(f);
    return 0;
}

int RemoveWorkspace(const std::string& dir) {
    int result = 0;
    FILE* f = fopen((dir + "/" + kKeyFile).c_str(), "r");
    int key = 0;
    if (f != nullptr) {
        if (fscanf(f, "%d", &key) != 1) key = 0;
        fclose(f);
    }
    // The range was free when the workspace was made: every set in it is ours.
    if (key != 0) {
        orvane_kit::RemoveSemSets(key, kSemSpan);
        if (orvane_kit::CountSemSets(key, kSemSpan) != 0) result = -1;
    }
    if (orvane_kit::RemoveTree(dir) != 0) result = -1;
    return result;
}

int CreateBusInChild(const std::string& cfg) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int rc = OpenCfgShm(1, cfg.c_str(), nullptr, nullptr);
        fflush(stdout);
        _exit(rc == 0 ? 0 : 1);
    }
    if (orvane_kit::WaitPid(pid, -1) == 0) return 0;
    fprintf(stderr, "creating the bus of %s failed\n", cfg.c_str());
    return -1;
}

}  // namespace orvane_fuzz
