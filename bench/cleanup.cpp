// The registry of what the benchmark must remove on every way out. It is made of
// fixed arrays so the signal handler can walk it without allocating, and it acts
// only in the process that installed it: forked children inherit a copy and must
// not kill their siblings or remove the resources still in use. Beside it, the
// small parts every bench program shares: the clock, the run directory, free
// semaphore keys, attaching to a bus, output into a log, the first failure.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench.h"
#include "bus_pub.h"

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

int RemoveSemSetsByKey(int base, int count) {
    int removed = 0;
    for (int k = base; k < base + count; ++k) {
        int id = semget(k, 0, 0);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) ++removed;
    }
    return removed;
}

int CountSemSets(int base, int count) {
    int n = 0;
    for (int k = base; k < base + count; ++k)
        if (semget(k, 0, 0) >= 0) ++n;
    return n;
}

int FreeSemKey(int prefix, int span) {
    // Ranges a multiple of 16 keys apart, all within the prefix's 64 Ki keys.
    const int stride = (span + 15) / 16 * 16;
    const int ranges = 0x10000 / stride;
    const int first = getpid() % ranges;
    for (int i = 0; i < ranges; ++i) {
        const int base = prefix + (first + i) % ranges * stride;
        if (CountSemSets(base, span) == 0) return base;
    }
    return -1;
}

bool AttachBus(const char* prog, const std::string& cfg) {
    std::string name = prog, opt = "-busini", path = cfg;
    char* argv[] = {&name[0], &opt[0], &path[0], nullptr};
    int argc = 3;
    return ICB_MainInit(&argc, argv) == 0;
}

void RedirectOutput(const std::string& log) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) return;
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

std::string ProgramDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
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

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
        if (g_reg.semCount[i] != 0) RemoveSemSetsByKey(g_reg.semBase[i], g_reg.semCount[i]);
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
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/orvane-bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    dir = buf.data();
    cleanup::AddFile(dir.c_str());
    return dir;
}

}  // namespace orvane_bench
