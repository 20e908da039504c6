// What the tests, the benchmarks and the fuzz targets need around the code they
// drive: free semaphore key ranges and their sets, temporary directories,
// descriptors pointed at files, child processes ended by pid, a monotonic
// clock, waiting for a condition or a queue's messages, and how long a test
// waits before it gives up. No test framework here: the benchmarks and the
// fuzzers link it too; tests/support adds the test failures on top.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane_kit {

// --- Patience ------------------------------------------------------------------
// How long a test waits for something that should happen before it fails. They
// guard against a hang only: no test depends on how long anything takes, and
// a loaded machine or a sanitizer build may need every second of them.
constexpr int kShortPatienceMs = 30000;  // one answer, one program's end
constexpr int kPatienceMs = 60000;       // a client and a peer process at work
constexpr int kLongPatienceMs = 200000;  // many processes under stress, whole runs

// --- Semaphore key ranges ------------------------------------------------------
// The span of keys a range holds unless a caller asks for another.
constexpr int kKeySpan = 256;
// The most keys one range may hold; ranges are this far apart.
constexpr int kMaxKeySpan = 512;

// A base key whose keys [base, base + span) name no semaphore set yet, drawn
// from the process id and a counter of this process, so that tests, benchmarks
// and fuzzers side by side do not meet. Every range lies within
// 0x40000000 .. 0x5FFFFFFF, clear of 0 and 0x7FFFFFFF, or, when the
// environment variable ORVANE_KEY_BASE names a key base (KeyBase), within
// the kKeyWindow keys from that base up. -1 when span is not in
// 1 .. kMaxKeySpan, ORVANE_KEY_BASE is not a key base (said once on standard
// error) or no range is free.
int FreeSemKey(int span = kKeySpan);

// The keys ORVANE_KEY_BASE opens: 1024 ranges of kMaxKeySpan keys.
constexpr int kKeyWindow = 1024 * kMaxKeySpan;

// Reads ORVANE_KEY_BASE: 0 when it is not set (or empty), the base when it is
// a number (decimal or 0x hexadecimal) from 1 to 0x80000000 - kKeyWindow, -1
// otherwise, with the reason in *why.
long KeyBase(std::string* why);

// What ORVANE_KEY_BASE does, for the --help of the programs that follow it.
extern const char kKeyBaseHelp[];

// How many of the keys [base, base + span) name a semaphore set. Keys are
// 32-bit patterns here and below, so a range may pass 0x7FFFFFFF.
int CountSemSets(int base, int span = kKeySpan);

// Removes every semaphore set with a key in [base, base + span); returns how
// many it removed. Only system calls: safe in a signal handler.
int RemoveSemSets(int base, int span = kKeySpan);

// --- Directories and files -----------------------------------------------------
// Makes a fresh directory <parent>/<stem>.XXXXXX; parent null takes $TMPDIR,
// else /tmp. Returns its path, or "" with errno set.
std::string MakeTempDir(const std::string& stem, const char* parent = nullptr);

// Removes dir with everything below it (links are removed, not followed).
// 0, or -1 with errno set when something was left.
int RemoveTree(const std::string& dir);

// A fresh directory that is removed with its contents with the object (errno
// is left as it was). path() is empty when it could not be made (see
// MakeTempDir).
class TempDir {
  public:
    explicit TempDir(const std::string& stem = "orvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole content of path; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes size bytes to path, replacing the file. 0, or -1 with errno set.
int WriteWhole(const std::string& path, const void* data, size_t size);

// The directory of this program's executable ("." when unknown).
std::string ProgramDir();

// --- Descriptors ---------------------------------------------------------------
// Points descriptor fd at path, opened write-only with O_CREAT and flags
// (O_TRUNC, O_APPEND, ...), mode 0600. Nothing is flushed: in a child after
// fork, a flush would write the parent's buffered output a second time; a
// caller in its own process flushes first. 0, or -1 with errno set (fd is
// then left as it was).
int PointFd(int fd, const std::string& path, int flags = O_TRUNC);

// Descriptor fd of this process (standard output or error, where ACE logs)
// goes to path, emptied, while the object lives; every thread's writes land
// there. The destructor puts the old one back and leaves errno as it was.
class FdToFile {
  public:
    FdToFile(int fd, const std::string& path);
    ~FdToFile();
    FdToFile(const FdToFile&) = delete;
    FdToFile& operator=(const FdToFile&) = delete;
    // Whether fd was pointed at the file.
    bool ok() const { return saved_ >= 0 && pointed_; }
    // What has been written so far.
    std::string Text() const;

  private:
    int fd_;
    std::string path_;
    int saved_;
    bool pointed_;
};

// --- Clock ---------------------------------------------------------------------
// The monotonic clock in nanoseconds (the vDSO serves it without a system call).
int64_t NowNs();

// --- Child processes -----------------------------------------------------------
// The exit status of a child that waitpid reported: WEXITSTATUS, or 128 +
// signal for a killed one; -1 for anything else.
int ExitCode(int waitStatus);

// Waits up to timeoutMs (below 0: for as long as it takes) for the end of the
// child pid, looking every pollMs, and reaps it. Returns its ExitCode, or -1
// when it has not ended (or is no child of this process).
int WaitPid(pid_t pid, int timeoutMs, int pollMs = 2);

// The argument vector of argv for execv: pointers into argv's strings, then a
// null. Made before fork, since the child of a threaded process should not
// allocate; argv must outlive it.
std::vector<char*> ExecArgs(const std::vector<std::string>& argv);

// Runs args[0] (a path) with the arguments in place of this process; ends the
// process with exit status 127 when it cannot.
[[noreturn]] void Exec(const std::vector<char*>& args);

// A child process started from argv with its standard output and error sent to
// files or descriptors. The destructor kills it by pid (SIGKILL) and reaps it;
// it also dies with the process that started it.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with the arguments, its output and errors into
    // the files (emptied). Returns false when fork fails.
    bool Start(const std::vector<std::string>& argv, const std::string& outFile,
               const std::string& errFile);
    // The same with standard output and error on descriptors of this
    // process (-1: inherited); the caller closes its own copies.
    bool StartFds(const std::vector<std::string>& argv, int outFd, int errFd);
    // Environment of the processes started from now on: "NAME=value" sets
    // NAME, "NAME" alone removes it.
    void SetEnv(const std::vector<std::string>& env) { env_ = env; }
    // Waits up to timeoutMs for the end; returns the exit status (WEXITSTATUS),
    // 128 + signal for a killed process, or -1 on time-out.
    int Wait(int timeoutMs);
    void Kill(int sig);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

  private:
    bool Launch(const std::vector<std::string>& argv, int outFd, int errFd,
                const std::string* outFile, const std::string* errFile);

    pid_t pid_ = -1;
    std::vector<std::string> env_;
};

// --- Waiting -------------------------------------------------------------------
// Waits until pred() holds or timeoutMs passes, looking every pollMs; returns
// the last pred().
bool WaitFor(const std::function<bool()>& pred, int timeoutMs, int pollMs = 2);

// Waits until the file at path contains text or timeoutMs passes; returns
// whether it does.
bool WaitForText(const std::string& path, const std::string& text, int timeoutMs);

// --- The bus -------------------------------------------------------------------
// Joins the bus of cfg in this process under the program name prog, as
// ICB_MainInit does for "prog -busini cfg". Returns what ICB_MainInit returns.
int JoinBus(const char* prog, const std::string& cfg);

// Messages waiting in queue h of the bus this process is attached to, as the
// queue's semaphore counts them.
int Waiting(int h);

// Waits until at least n messages wait in queue h or timeoutMs passes; returns
// whether they do.
bool WaitForMessages(int h, int n, int timeoutMs);

}  // namespace orvane_kit
