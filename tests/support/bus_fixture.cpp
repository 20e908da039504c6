/*
 * Sets up what a bus test needs on top of the kit and reports trouble to googletest. A BusEnv
 * fixes its key and paths first, Write turns them into a configuration file, CreateBus runs the
 * admin program on that file, and AttachBus then joins this process to the bus, so tests call them
 * in that order. Capture and RunProgram send output to files in a temporary directory and read
 * them back before it is removed.
 */
#include "bus_fixture.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvane_test {

// Googletest's fatal assertions cannot be used in a constructor, so the failure is recorded and
// the object lives on with an empty path.
TempDir::TempDir() {
    if (path().empty()) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
}

int UniqueSemKey(int span) {
    const int key = orvane_kit::FreeSemKey(span);
    if (key >= 0) return key;
    ADD_FAILURE() << "no free semaphore key range of " << span << " keys";
    return 0x40000000;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    ASSERT_TRUE(f.good()) << "cannot write " << path;
    f << text;
}

Captured Capture(const std::function<void()>& fn) {
    TempDir dir;
    std::string outPath = dir.file("out"), errPath = dir.file("err");
    int err = 0;
    {
        orvane_kit::FdToFile outFd(1, outPath), errFd(2, errPath);
        fn();
        // Saved inside the scope, because ending the redirections and reading the files may change
        // errno.
        err = errno;
    }
    Captured c{ReadFile(outPath), ReadFile(errPath)};
    // errno as fn left it, for the test to look at.
    errno = err;
    return c;
}

BusEnv::BusEnv() : key_(UniqueSemKey()) {
    cfg_ = dir_.file("bus.ini");
    bus_ = dir_.file("bus.shm");
}

// The body runs before dir_ is destroyed, so the bus file's directory is still there.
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
    if (!protocol_.empty()) s << "protocol=" << protocol_ << "\n";
    for (const QueueDef& q : queues) {
        s << "\n[queue:" << q.name << "]\n";
        // Zero leaves the line out, so the default section applies: {"A", 10} writes
        // msg_per_queue=10 and no max_msg_size. send_dead uses -1 for this, since 0 can be
        // written.
        if (q.msgPerQueue) s << "msg_per_queue=" << q.msgPerQueue << "\n";
        if (q.maxMsgSize) s << "max_msg_size=" << q.maxMsgSize << "\n";
        if (q.sendDead >= 0) s << "send_dead=" << q.sendDead << "\n";
        if (!q.protocol.empty()) s << "protocol=" << q.protocol << "\n";
    }
    return WriteRaw(s.str());
}

std::string BusEnv::WriteRaw(const std::string& text) {
    WriteFile(cfg_, text);
    return cfg_;
}

RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
    TempDir dir;
    ChildProcess child;
    RunResult r;
    // A program that fails to start gives status -1 and empty output.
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
    int rc = -2;
    Captured cap = Capture([&] { rc = orvane_kit::JoinBus("test", cfg); });
    ASSERT_EQ(rc, 0) << cap.out << cap.err;
}

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Moving on by one character finds overlaps: "aa" in "aaaa" counts 3.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    // Inner blank lines are kept but a final newline adds no entry: "a\n\nb\n" gives "a", "" and
    // "b".
    for (std::string l; std::getline(s, l);)
        out.push_back(l);
    return out;
}

bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    // With n 0 the result is true and p is not read.
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace orvane_test
