#include "bus_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

namespace orvane_test {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
}

static bool KeyRangeFree(int base, int span) {
    return CountSemSets(base, span) == 0;
}

int UniqueSemKey(int span) {
    static int counter = 0;
    // 2^20 ranges of 512 keys from 0x40000000 up; pid and counter pick one.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned h = static_cast<unsigned>(getpid()) * 2654435761u + (counter++) * 40503u +
                     static_cast<unsigned>(attempt) * 97u;
        int base = 0x40000000 + static_cast<int>((h >> 8) & 0xFFFFF) * 512;
        if (KeyRangeFree(base, span)) return base;
    }
    ADD_FAILURE() << "no free semaphore key range";
    return 0x40000000;
}

// The i-th key from base, as a 32-bit pattern: a range may pass 0x7FFFFFFF.
static key_t KeyAt(int base, int i) {
    return static_cast<key_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(i));
}

int CountSemSets(int base, int span) {
    int n = 0;
    for (int i = 0; i < span; ++i) {
        if (semget(KeyAt(base, i), 0, 0) >= 0) ++n;
    }
    return n;
}

void RemoveSemSets(int base, int span) {
    for (int i = 0; i < span; ++i) {
        int id = semget(KeyAt(base, i), 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
    }
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    ASSERT_TRUE(f.good()) << "cannot write " << path;
    f << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Captured Capture(const std::function<void()>& fn) {
    TempDir dir;
    std::string outPath = dir.file("out"), errPath = dir.file("err");
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2);
    int fo = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fo, 1);
    dup2(fe, 2);
    close(fo);
    close(fe);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    return Captured{ReadFile(outPath), ReadFile(errPath)};
}

BusEnv::BusEnv() : key_(UniqueSemKey()) {
    cfg_ = dir_.file("bus.ini");
    bus_ = dir_.file("bus.shm");
}

BusEnv::~BusEnv() {
    RemoveSemSets(key_);
    unlink(bus_.c_str());
}

std::string BusEnv::Write(const std::vector<QueueDef>& queues, int numQueues, int maxMsgSize,
                          int msgPerQueue, int sendDead) {
    std::ostringstream s;
    s << "[bus:shmem]\nshmem_file=" << bus_ << "\nnum_queues=" << numQueues << "\nsem_key=" << key_
      << "\n\n[queue:default]\nmax_msg_size=" << maxMsgSize << "\nmsg_per_queue=" << msgPerQueue
      << "\nsend_dead=" << sendDead << "\n";
    for (const QueueDef& q : queues) {
        s << "\n[queue:" << q.name << "]\n";
        if (q.msgPerQueue) s << "msg_per_queue=" << q.msgPerQueue << "\n";
        if (q.maxMsgSize) s << "max_msg_size=" << q.maxMsgSize << "\n";
        if (q.sendDead >= 0) s << "send_dead=" << q.sendDead << "\n";
    }
    return WriteRaw(s.str());
}

std::string BusEnv::WriteRaw(const std::string& text) {
    WriteFile(cfg_, text);
    return cfg_;
}

StderrToFile::StderrToFile(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

StderrToFile::~StderrToFile() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
}

std::string StderrToFile::Text() const {
    fflush(stderr);
    return ReadFile(path_);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile) {
    return Launch(argv, -1, -1, &outFile, &errFile);
}

bool ChildProcess::StartFds(const std::vector<std::string>& argv, int outFd, int errFd) {
    return Launch(argv, outFd, errFd, nullptr, nullptr);
}

bool ChildProcess::Launch(const std::vector<std::string>& argv, int outFd, int errFd,
                          const std::string* outFile, const std::string* errFile) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A test that aborts (a sanitizer stop) never runs the destructor that
        // kills its children; the kernel then does it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int fo = outFile ? open(outFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : outFd;
        int fe = errFile ? open(errFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : errFd;
        if (fo >= 0) dup2(fo, 1);
        if (fe >= 0) dup2(fe, 2);
        for (const std::string& e : env_) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    return true;
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
            return -1;
        }
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
    TempDir dir;
    ChildProcess child;
    RunResult r;
    if (!child.Start(argv, dir.file("out"), dir.file("err"))) return r;
    r.status = child.Wait(timeoutMs);
    r.out = ReadFile(dir.file("out"));
    r.err = ReadFile(dir.file("err"));
    return r;
}

std::string BinPath(const std::string& name) {
    return std::string(ORVANE_BIN_DIR) + "/" + name;
}

RunResult Busadm(const std::string& cfg, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinPath("orvane-busadm")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-busini");
    argv.push_back(cfg);
    return RunProgram(argv);
}

void CreateBus(const std::string& cfg) {
    RunResult r = Busadm(cfg, {"create"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void AttachBus(const std::string& cfg) {
    std::string prog = "test", opt = "-busini", c = cfg;
    char* argv[] = {&prog[0], &opt[0], &c[0], nullptr};
    int argc = 3, rc = -2;
    Captured cap = Capture([&] { rc = ICB_MainInit(&argc, argv); });
    ASSERT_EQ(rc, 0) << cap.out << cap.err;
}

bool WaitForText(const std::string& path, const std::string& text, int timeoutMs) {
    return WaitFor([&] { return Contains(ReadFile(path), text); }, timeoutMs);
}

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);)
        out.push_back(l);
    return out;
}

bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace orvane_test
