// The helper kit: see kit.h.
#include "kit.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus_pub.h"
#include "bus_sem.h"
#include "shmque.h"

namespace orvane_kit {

// --- Semaphore key ranges ------------------------------------------------------

namespace {

// The i-th key from base, as a 32-bit pattern.
key_t KeyAt(int base, int i) {
    // The sum is taken unsigned because passing 0x7FFFFFFF in int would be undefined: base
    // 0x7FFFFFFF with i = 1 gives the pattern 0x80000000, a negative key_t.
    return static_cast<key_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(i));
}

}  // namespace

const char kKeyBaseHelp[] =
    "ORVANE_KEY_BASE=KEY takes the semaphore keys of every bus made here from the\n"
    "0x80000 keys above KEY (decimal or 0x hexadecimal), for a host shared with\n"
    "others; without it they come from 0x40000000 .. 0x5FFFFFFF.";

long KeyBase(std::string* why) {
    const char* text = getenv("ORVANE_KEY_BASE");
    // 0 can stand for "not set" because the smallest base accepted below is 1.
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 0);
    // 0x7FF80000, so that the last key of the highest window is 0x7FFFFFFF and every key still
    // fits an int.
    const long long top = 0x80000000LL - kKeyWindow;
    // Only decimal or 0x hexadecimal: a leading 0 alone would read as octal.
    const bool octal = text[0] == '0' && text[1] != '\0' && text[1] != 'x' && text[1] != 'X';
    // errno catches a number too large for long long, *end trailing text such as "12k"; "010" is
    // refused as octal, while a plain "0" fails on v < 1.
    if (errno != 0 || *end != '\0' || octal || v < 1 || v > top) {
        if (why != nullptr) {
            char buf[160];
            snprintf(buf, sizeof buf,
                     "ORVANE_KEY_BASE=%s: not a key base (a number from 1 to 0x%llX, decimal or "
                     "0x hexadecimal)",
                     text, top);
            *why = buf;
        }
        return -1;
    }
    return static_cast<long>(v);
}

int FreeSemKey(int span) {
    if (span < 1 || span > kMaxKeySpan) return -1;
    std::string why;
    const long chosen = KeyBase(&why);
    if (chosen < 0) {
        static std::atomic<bool> said(false);
        // exchange returns the old value, so of several threads failing at once a single one
        // prints.
        if (!said.exchange(true)) fprintf(stderr, "%s\n", why.c_str());
        return -1;
    }
    // Atomic: a test may call it from more than one thread.
    static std::atomic<unsigned> counter(0);
    // Ranges of kMaxKeySpan keys: 2^20 from 0x40000000 up, or the 1024 of the
    // window above ORVANE_KEY_BASE; the pid, a counter and the attempt pick one.
    const int first = chosen > 0 ? static_cast<int>(chosen) : 0x40000000;
    // 0x80000 / 512 = 1024 ranges in a window; 0x100000 ranges of 512 keys fill 0x20000000, which
    // ends the default area at 0x5FFFFFFF.
    const unsigned ranges = chosen > 0 ? kKeyWindow / kMaxKeySpan : 0x100000u;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Unsigned, so the products wrap harmlessly. A retry adds 40503 + 97 = 40600 to h, which
        // after the shift by 8 moves on 158 or 159 ranges, unless another thread has advanced the
        // counter in between.
        const unsigned h = static_cast<unsigned>(getpid()) * 2654435761u +
                           counter.fetch_add(1) * 40503u + static_cast<unsigned>(attempt) * 97u;
        const int base = first + static_cast<int>((h >> 8) % ranges) * kMaxKeySpan;
        // Only span keys are looked at, but bases lie kMaxKeySpan apart, so a range never reaches
        // into its neighbour.
        if (CountSemSets(base, span) == 0) return base;
    }
    return -1;
}

int CountSemSets(int base, int span) {
    int n = 0;
    // With 0 semaphores and no IPC_CREAT, semget only looks a key up and creates nothing.
    for (int i = 0; i < span; ++i)
        if (semget(KeyAt(base, i), 0, 0) >= 0) ++n;
    return n;
}

int RemoveSemSets(int base, int span) {
    int removed = 0;
    for (int i = 0; i < span; ++i) {
        const int id = semget(KeyAt(base, i), 0, 0);
        // A set that this process may not remove is left in place and not counted, so the result
        // can be lower than what CountSemSets found.
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) ++removed;
    }
    return removed;
}

// --- Directories and files -----------------------------------------------------

std::string MakeTempDir(const std::string& stem, const char* parent) {
    if (parent == nullptr) parent = getenv("TMPDIR");
    std::string tmpl = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/" +
                       stem + ".XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer and
    // tmpl then holds the path.
    if (mkdtemp(&tmpl[0]) == nullptr) return "";
    return tmpl;
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    // FTW_DP marks a directory whose contents have been visited. A nonzero return stops nftw, so
    // the first failure ends the walk and leaves the rest.
    return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

}  // namespace

int RemoveTree(const std::string& dir) {
    // Depth first, so that a directory is empty when its turn comes; links
    // are not followed.
    return nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

TempDir::TempDir(const std::string& stem) : path_(MakeTempDir(stem)) {}

TempDir::~TempDir() {
    // errno as the code before left it: a test may look at it after a scope.
    const int saved = errno;
    if (!path_.empty() && RemoveTree(path_) != 0)
        fprintf(stderr, "cannot remove %s\n", path_.c_str());
    errno = saved;
}

// A missing file and an empty one both give "", which lets WaitForText start polling before the
// file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int WriteWhole(const std::string& path, const void* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        // write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at byte
        // 4. A size of 0 skips the loop and leaves an empty file.
        const ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close may change errno, and the caller is to see the one from write.
    const int saved = errno;
    close(fd);
    errno = saved;
    return done == size ? 0 : -1;
}

std::string ProgramDir() {
    char path[4096];
    // readlink adds no terminating null, hence the byte kept back for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    const std::string s(path);
    return s.substr(0, s.rfind('/'));
}

// --- Descriptors ---------------------------------------------------------------

int PointFd(int fd, const std::string& path, int flags) {
    const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (f < 0) return -1;
    // open returns the lowest free number, which is fd itself if fd was closed; then there is
    // nothing to copy, and closing f would undo the work. Otherwise the copy dup2 makes lacks
    // O_CLOEXEC and survives an exec.
    const int rc = f == fd ? 0 : dup2(f, fd) < 0 ? -1 : 0;
    const int saved = errno;
    if (f != fd) close(f);
    errno = saved;
    return rc;
}

FdToFile::FdToFile(int fd, const std::string& path)
    : fd_(fd), path_(path), saved_(-1), pointed_(false) {
    // Text buffered before the switch belongs to the old target, so it is flushed first.
    fflush(stdout);
    fflush(stderr);
    saved_ = dup(fd);
    // Without a saved copy fd is not touched, since the destructor could not restore it.
    pointed_ = saved_ >= 0 && PointFd(fd, path, O_TRUNC) == 0;
}

FdToFile::~FdToFile() {
    if (saved_ < 0) return;
    const int saved = errno;
    // Must come before dup2, or text still buffered would go to the restored target instead of the
    // file.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    errno = saved;
}

std::string FdToFile::Text() const {
    fflush(stdout);
    fflush(stderr);
    return ReadFile(path_);
}

// --- Clock ---------------------------------------------------------------------

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, as 3 seconds in nanoseconds already exceed 32 bits.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// --- Child processes -----------------------------------------------------------

int ExitCode(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // A child killed by SIGKILL (9) gives 137, the same value as a plain exit with 137.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

int WaitPid(pid_t pid, int timeoutMs, int pollMs) {
    // To waitpid, 0 or a negative pid means a group or any child, so it could reap a child that
    // someone else is waiting for.
    if (pid <= 0) return -1;
    int st = 0;
    if (timeoutMs < 0) {
        pid_t r;
        while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
        return r == pid ? ExitCode(st) : -1;
    }
    const int64_t end = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
        // The child is looked at before the clock, so even a timeout of 0 notices one that has
        // already ended.
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return ExitCode(st);
        if (r < 0 && errno != EINTR) return -1;
        if (NowNs() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

std::vector<char*> ExecArgs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The loop must go by reference: pointers into a copy of each string would dangle.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

void Exec(const std::vector<char*>& args) {
    // A size of 1 is the closing null alone, with no program to run.
    if (args.size() > 1) execv(args[0], args.data());
    // _exit rather than exit: a forked child must not run the parent's exit handlers or flush its
    // copied stdio buffers.
    _exit(127);
}

ChildProcess::~ChildProcess() {
    // pid_ is positive only while the child is unreaped, so the signal cannot hit a stranger that
    // was given the same number later.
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
    const std::vector<char*> args = ExecArgs(argv);
    // Unwritten text would otherwise be copied into the child along with the stdio buffers.
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A test that aborts (a sanitizer stop) never runs the destructor that
        // kills its children; the kernel then does it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no death signal will come; the changed parent
        // pid shows it.
        if (getppid() != parent) _exit(127);
        // A file that cannot be opened gives -1, and the child then keeps the inherited stream.
        const int fo = outFile ? open(outFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : outFd;
        const int fe = errFile ? open(errFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : errFd;
        if (fo >= 0) dup2(fo, 1);
        if (fe >= 0) dup2(fe, 2);
        for (const std::string& e : env_) {
            // Split at the first '=': "A=b=c" sets A to "b=c", and "A=" sets it to an empty value
            // rather than removing it.
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        Exec(args);
    }
    // true means that fork worked; a program that could not be run shows up later as 127 from
    // Wait. One pid is held, so reap a child with Wait before starting the next.
    pid_ = pid;
    return true;
}

// A negative timeoutMs counts as 0 here, whereas WaitPid would wait without end.
int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    // Without WUNTRACED waitpid reports only an exit or a signal, so a code
    // of 0 or more is a reaped child and -1 a time-out.
    const int code = WaitPid(pid_, timeoutMs < 0 ? 0 : timeoutMs);
    if (code >= 0) pid_ = -1;
    return code;
}

// Only sends the signal; the child stays unreaped, and running() stays true, until Wait collects
// it.
void ChildProcess::Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// --- Waiting -------------------------------------------------------------------

bool WaitFor(const std::function<bool()>& pred, int timeoutMs, int pollMs) {
    const int64_t end = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (NowNs() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    // One more look, since pred may have come true during the last sleep; with a timeout of 0 this
    // is the only call.
    return pred();
}

bool WaitForText(const std::string& path, const std::string& text, int timeoutMs) {
    return WaitFor([&] { return ReadFile(path).find(text) != std::string::npos; }, timeoutMs);
}

// --- The bus -------------------------------------------------------------------

int JoinBus(const char* prog, const std::string& cfg) {
    // The arguments are copied into local strings because argv needs writable characters.
    std::string name = prog, opt = "-busini", path = cfg;
    char* argv[] = {&name[0], &opt[0], &path[0], nullptr};
    int argc = 3;
    return ICB_MainInit(&argc, argv);
}

int Waiting(int h) {
    return icb_QueWaiting(h);
}

bool WaitForMessages(int h, int n, int timeoutMs) {
    // At least n, not exactly n: the count may pass n between two looks.
    return WaitFor([&] { return Waiting(h) >= n; }, timeoutMs);
}

}  // namespace orvane_kit
