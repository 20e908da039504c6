// The registry of what the benchmark must remove on every way out. It is made of
// fixed arrays so the signal handler can walk it without allocating, and it acts
// only in the process that installed it: forked children inherit a copy and must
// not kill their siblings or remove the resources still in use. Beside it, the
// small parts every bench program shares on top of the kit (kit/kit.h): the
// run directory, output into a log, the first failure.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"

namespace orvane_bench {
namespace {

constexpr int kSlots = 32;
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kNameLen = 256;

struct Registry {
    pid_t owner = 0;
    pid_t pids[kSlots] = {};
    int sysv[kSlots] = {};
    char posix[kSlots][kNameLen] = {};
    int semBase[kSlots] = {};
    int semCount[kSlots] = {};
    char files[kSlots][kNameLen] = {};
};
Registry g_reg;
// What a signal prints, made by Install: the handler only writes it.
char g_interrupted[128];
size_t g_interruptedLen = 0;

template <typename T>
void PutValue(T* arr, T v) {
    for (int i = 0; i < kSlots; ++i) {
        if (arr[i] == T()) {
            arr[i] = v;
            return;
        }
    }
}

template <typename T>
void DropValue(T* arr, T v) {
    for (int i = 0; i < kSlots; ++i) {
        if (arr[i] == v) arr[i] = T();
    }
}

void PutName(char (*arr)[kNameLen], const char* name) {
    for (int i = 0; i < kSlots; ++i) {
        if (arr[i][0] == '\0') {
            strncpy(arr[i], name, kNameLen - 1);
            return;
        }
    }
}

void DropName(char (*arr)[kNameLen], const char* name) {
    for (int i = 0; i < kSlots; ++i) {
        if (strcmp(arr[i], name) == 0) arr[i][0] = '\0';
    }
}

void OnSignal(int sig) {
    cleanup::RunAll();
    ssize_t w = write(2, g_interrupted, g_interruptedLen);
    (void)w;
    _exit(128 + sig);
}

}  // namespace

void RedirectOutput(const std::string& log) {
    if (orvane_kit::PointFd(1, log, O_TRUNC | O_APPEND) == 0) dup2(1, 2);
}

bool FirstError::Fail(const char* fmt, ...) {
    if (!failed()) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
    }
    return false;
}

namespace cleanup {

void Install(const char* prog) {
    g_reg.owner = getpid();
    const int n = snprintf(g_interrupted, sizeof g_interrupted,
                           "%s: interrupted; children killed, queues removed\n", prog);
    g_interruptedLen = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof g_interrupted - 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SIGPIPE too: output into a closed pipe ends the run, but not before the cleanup.
    for (int sig : kHandled)
        sigaction(sig, &sa, nullptr);
}

pid_t Fork() {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kHandled)
        sigaddset(&block, sig);
    // Held off until the pid is registered: a signal in between would leave the
    // new child out of the cleanup.
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        for (int sig : kHandled)
            signal(sig, SIG_DFL);
        // A child must not outlive a parent that was killed without its cleanup.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
    } else if (pid > 0) {
        AddPid(pid);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

void AddPid(pid_t pid) {
    PutValue(g_reg.pids, pid);
}
void RemovePid(pid_t pid) {
    DropValue(g_reg.pids, pid);
}
void AddSysvQueue(int id) {
    PutValue(g_reg.sysv, id + 1);
}  // +1: 0 is a valid id
void RemoveSysvQueue(int id) {
    DropValue(g_reg.sysv, id + 1);
}
void AddPosixQueue(const char* name) {
    PutName(g_reg.posix, name);
}
void RemovePosixQueue(const char* name) {
    DropName(g_reg.posix, name);
}
void AddFile(const char* path) {
    PutName(g_reg.files, path);
}
void RemoveFile(const char* path) {
    DropName(g_reg.files, path);
}

void AddSemKeys(int base, int count) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_reg.semCount[i] == 0) {
            g_reg.semBase[i] = base;
            g_reg.semCount[i] = count;
            return;
        }
    }
}

void RemoveSemKeys(int base) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_reg.semCount[i] != 0 && g_reg.semBase[i] == base) g_reg.semCount[i] = 0;
    }
}

void RunAll() {
    if (g_reg.owner != getpid()) return;
    for (pid_t& p : g_reg.pids) {
        if (p > 0) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
            p = 0;
        }
    }
    for (int& id : g_reg.sysv) {
        if (id != 0) msgctl(id - 1, IPC_RMID, nullptr);
        id = 0;
    }
    for (auto& name : g_reg.posix) {
        if (name[0] != '\0') mq_unlink(name);
        name[0] = '\0';
    }
    for (int i = 0; i < kSlots; ++i) {
        if (g_reg.semCount[i] != 0) RemoveSemSets(g_reg.semBase[i], g_reg.semCount[i]);
        g_reg.semCount[i] = 0;
    }
    // Files first, then directories, which are empty only once their files are gone.
    for (auto& path : g_reg.files) {
        if (path[0] != '\0' && unlink(path) == 0) path[0] = '\0';
    }
    for (auto& path : g_reg.files) {
        if (path[0] != '\0') rmdir(path);
        path[0] = '\0';
    }
}

}  // namespace cleanup

const std::string& RunDir() {
    static std::string dir;
    if (!dir.empty()) return dir;
    // tmpfs keeps the mapped bus file off a disk's writeback, which would add
    // noise to the latency figures.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    dir = orvane_kit::MakeTempDir("orvane-bench", base);
    if (dir.empty()) {
        perror("mkdtemp");
        exit(1);
    }
    cleanup::AddFile(dir.c_str());
    return dir;
}

}  // namespace orvane_bench
