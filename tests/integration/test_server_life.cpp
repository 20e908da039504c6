// Both servers as real processes on a real bus, around their messages: the
// signals that end them in order or leave them serving, readers of their
// output that go away or read slowly, peer text in their log, the syslog
// priority prefix for the journal, the log priority setting, and what they
// tell a service manager through a notification socket driven here as
// systemd drives it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "platform_bus.h"
#include "bus_pub.h"
#include "bus_sem.h"
#include "management_msg.h"
#include "shmque.h"
#include "sswtask.h"
#include "uni_msg.h"

using namespace orvane_test;

namespace {

const char kStopTerm[] =
    "CServerLife::onSignal \tSIGTERM received: stops after the messages in hand\n";
const char kClosing[] = " SSW Task closes down\n";

// What differs between the two servers for these tests: how a numbered
// request looks, where its answer goes and how the answer shows the number.
struct ServerKind {
    const char* name;
    const char* program;
    const char* ownQueue;
    const char* handledLine;  // logged once per message handled
    int handledAtStart;       // messages it handles that no test sent
};

const ServerKind kLb = {"LoadBalancer", "orvane-loadbalancer", "LoadBalTask",
                        "CLoadBalancerInstance::handle_input \n", 1};
const ServerKind kMgt = {"Management", "orvane-management", "MgtTask",
                         " Cmanagement::svc message to SVC\n", 0};

void PrintTo(const ServerKind& k, std::ostream* os) {
    *os << k.name;
}

bool IsLb(const ServerKind& k) {
    return std::strcmp(k.program, kLb.program) == 0;
}

// A unix datagram socket where a server started with NOTIFY_SOCKET set to
// its path sends its notifications. A thread reads it at once, as systemd
// does: a socket left unread fills up after a few datagrams and then blocks
// the sender.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "notification socket " << path << ": " << std::strerror(errno);
            return;
        }
        reader_ = std::thread([this] { ReadAll(); });
    }
    ~NotifySocket() {
        done_.store(true);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // Waits until a notification from index from on has a line equal to
    // line; false when none comes in timeoutMs.
    bool WaitFor(const std::string& line, int timeoutMs, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return CountLocked(line, from) > 0; });
    }

    // Waits until n notifications from index from on have a line equal to line.
    bool WaitForCount(const std::string& line, int n, int timeoutMs, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return CountLocked(line, from) >= n; });
    }

    // Notifications from index from on that have a line equal to line.
    int Count(const std::string& line, size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(line, from);
    }

    // Number of notifications so far, and all of them.
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    int CountLocked(const std::string& line, size_t from) const {
        int n = 0;
        for (size_t i = from; i < seen_.size(); ++i)
            for (const std::string& l : Lines(seen_[i]))
                n += l == line;
        return n;
    }

    void ReadAll() {
        while (!done_.load()) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.emplace_back(buf, static_cast<size_t>(n));
            arrived_.notify_all();
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> seen_;
    std::thread reader_;
};

// Every notification so far, for failure messages.
std::string Shown(NotifySocket& s) {
    std::string all;
    for (const std::string& n : s.Seen())
        all += "[" + n + "] ";
    return all;
}

class ServerLifeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakePlatformBus(env_));
        // Requests go from ConnectionTask; the management server answers on
        // its peer queue, which this process holds as well.
        req_ = Take("ConnectionTask");
        peer_ = Take("MgtH323Task");
    }

    int Take(const char* name) {
        int h = 0;
        Captured cap = Capture([&] { h = ICB_LocalQ(name); });
        EXPECT_NE(h, 0) << name << ": " << cap.out;
        return h;
    }

    int Handle(const char* name) {
        int h = 0;
        Captured cap = Capture([&] { h = ICB_RemoteQ(name); });
        EXPECT_NE(h, 0) << name << ": " << cap.out;
        return h;
    }

    std::string Path(const std::string& name) { return env_.dir().file(name); }

    std::vector<std::string> Argv(const ServerKind& k, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> a = {BinPath(k.program), "-busini", env_.cfgFile()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Starts a server with its output in <tag>.out and <tag>.log.
    void Start(ChildProcess* p, const ServerKind& k, const std::string& tag,
               const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(p->Start(Argv(k, extra), Path(tag + ".out"), Path(tag + ".log")));
    }

    std::string Log(const std::string& tag) { return ReadFile(Path(tag + ".log")); }

    // Sends len bytes of msg to queue `to` once some process holds it; the
    // message then waits there for that process.
    void SendWhenHeld(int to, int type, const void* msg, int len) {
        int rc = -1;
        auto send = [&] {
            rc = ICB_SendBuf(to, req_, type, msg, len);
            return rc == 0 || errno != ICB_ENORECEIVER;
        };
        ASSERT_TRUE(WaitFor(send, kShortPatienceMs)) << "nobody took handle " << to;
        ASSERT_EQ(rc, 0) << "errno " << errno;
    }

    // Sends request number seq (1 to 32) to the server's queue.
    void Request(const ServerKind& k, int seq) {
        const int to = Handle(k.ownQueue);
        if (IsLb(k)) {
            // A re-registration of one process, always acknowledged.
            Uni_Msg m;
            std::memset(static_cast<void*>(&m), 0, sizeof m);
            m.msgType = REGISTRY_REQ;
            m.srcId = seq;
            m.payload.registry.resName = CA_RESOURSE;
            m.payload.registry.resId = 1;
            m.payload.registry.resCounter = seq;
            SendWhenHeld(to, REGISTRY_REQ, &m, sizeof m);
        } else {
            ManagementMsg_t m;
            std::memset(&m, 0, sizeof m);
            m.msgType = GET_PARAM;
            m.payload.getParam.count = seq;
            SendWhenHeld(to, GET_PARAM, &m, sizeof m);
        }
    }

    // Number of the next answer of the server, or -1 when none comes.
    int Answer(const ServerKind& k, int patienceMs = kShortPatienceMs) {
        const int h = IsLb(k) ? req_ : peer_;
        for (;;) {
            if (!WaitForMessages(h, 1, patienceMs)) return -1;
            char buf[2048] = {};
            ICB_IncomingMsg_t in;
            if (ICB_WaitMsg(h, &in, buf, sizeof buf) != 0) return -1;
            if (IsLb(k)) {
                const Uni_Msg* m = reinterpret_cast<const Uni_Msg*>(buf);
                if (m->msgType == REGISTRY_ACK) return m->dstId;
            } else {
                // The start-up query of the management server comes here too.
                const ManagementMsg_t* m = reinterpret_cast<const ManagementMsg_t*>(buf);
                if (m->msgType == GET_PARAM_ACK) return m->payload.getParamAck.count;
            }
        }
    }

    // Request seq and its answer, as proof that the server serves.
    void Serves(const ServerKind& k, int seq) {
        ASSERT_NO_FATAL_FAILURE(Request(k, seq));
        ASSERT_EQ(Answer(k), seq);
    }

    // After the server has ended: takes its queue and returns the numbers of
    // the requests still waiting there, in order, past the wake-ups.
    std::vector<int> LeftInQueue(const ServerKind& k) {
        std::vector<int> left;
        const int h = Take(k.ownQueue);
        while (Waiting(h) > 0) {
            char buf[2048] = {};
            ICB_IncomingMsg_t in;
            if (ICB_WaitMsg(h, &in, buf, sizeof buf) != 0) break;
            if (in.msgType == SSW_Task::SSW_WAKE_MSG_TYPE) continue;
            left.push_back(
                IsLb(k) ? reinterpret_cast<const Uni_Msg*>(buf)->srcId
                        : reinterpret_cast<const ManagementMsg_t*>(buf)->payload.getParam.count);
        }
        return left;
    }

    // Stops the server with SIGTERM; it must end with status 0.
    void StopsCleanly(ChildProcess* p, const std::string& tag) {
        p->Kill(SIGTERM);
        ASSERT_EQ(p->Wait(kShortPatienceMs), 0) << Log(tag);
    }

    BusEnv env_;
    int req_ = 0;
    int peer_ = 0;
};

class EachServer : public ServerLifeTest, public ::testing::WithParamInterface<ServerKind> {};

std::string KindName(const ::testing::TestParamInfo<ServerKind>& info) {
    return info.param.name;
}

// --- Start-up -----------------------------------------------------------------------

// A configuration whose queue section has a typo lacks the server's queue:
// the server names the file and the queue, and ends with status 1 before it
// has sent anything, on a bus made from that configuration.
TEST_P(EachServer, ConfigurationWithoutItsQueueEndsItWithStatusOne) {
    const ServerKind& k = GetParam();
    BusEnv other;
    std::vector<QueueDef> queues;
    for (int id = 1; id <= SSW_MAX_TASK_ID; ++id) {
        std::string name = l_msgQueues[id];
        // LoadBalTask becomes LoadBalTsk, MgtTask MgtTsk.
        if (name == k.ownQueue) name.erase(name.size() - 3, 1);
        queues.push_back({name});
    }
    other.Write(queues, 20, 2048, 100);
    ASSERT_NO_FATAL_FAILURE(CreateBus(other.cfgFile()));
    ChildProcess server;
    ASSERT_TRUE(server.Start({BinPath(k.program), "-busini", other.cfgFile()}, Path("s.out"),
                             Path("s.log")));
    EXPECT_EQ(server.Wait(kPatienceMs), 1) << Log("s");
    EXPECT_EQ(CountOf(Log("s"), "CServerLife::serve \tthe configuration " + other.cfgFile() +
                                    " has no queue " + k.ownQueue + ": exits\n"),
              1)
        << Log("s");
    EXPECT_NE(ReadFile(Path("s.out")).find(std::string("[ICB] no such queue name: ") + k.ownQueue),
              std::string::npos)
        << ReadFile(Path("s.out"));
    // Nothing went into the bus: every queue's counters are 0.
    RunResult m = Busadm(other.cfgFile(), {"metrics"});
    ASSERT_EQ(m.status, 0) << m.err;
    for (const char* counter :
         {"orvane_queue_messages_queued_total", "orvane_queue_sends_refused_no_receiver_total"}) {
        for (const std::string& line : Lines(m.out)) {
            if (line.rfind(std::string(counter) + "{", 0) != 0) continue;
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), "0") << line;
        }
    }
}

// --- Signals -----------------------------------------------------------------------

struct StopCase {
    ServerKind kind;
    int sig;
    const char* line;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.kind.name << " " << strsignal(c.sig);
}

class StopSignal : public ServerLifeTest, public ::testing::WithParamInterface<StopCase> {};

// Requests wait in the bus queue while the server is stopped; then the stop
// signal comes. Every request is either answered (in order, before the
// server ends) or still waiting in the queue for the next instance, never
// both and never lost; the server says once why it stops, writes out its
// log and ends with status 0.
TEST_P(StopSignal, EndsInOrderAndLosesNoMessage) {
    const StopCase& c = GetParam();
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(Start(&server, c.kind, "s"));
    ASSERT_NO_FATAL_FAILURE(Serves(c.kind, 1));
    server.Kill(SIGSTOP);
    const int kSent = 12;
    for (int seq = 2; seq <= kSent; ++seq)
        ASSERT_NO_FATAL_FAILURE(Request(c.kind, seq));
    server.Kill(c.sig);
    server.Kill(SIGCONT);
    ASSERT_EQ(server.Wait(kShortPatienceMs), 0) << Log("s");

    std::vector<int> answered;
    for (int a; (a = Answer(c.kind, 0)) != -1;)
        answered.push_back(a);
    const std::vector<int> left = LeftInQueue(c.kind);
    ASSERT_EQ(answered.size() + left.size(), static_cast<size_t>(kSent - 1));
    for (size_t i = 0; i < answered.size(); ++i)
        EXPECT_EQ(answered[i], static_cast<int>(i) + 2);
    for (size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(left[i], static_cast<int>(answered.size() + i) + 2);

    const std::string log = Log("s");
    EXPECT_EQ(CountOf(log, c.line), 1) << log;
    EXPECT_EQ(CountOf(log, c.kind.handledLine),
              c.kind.handledAtStart + 1 + static_cast<int>(answered.size()))
        << log;
    // The service thread's end, after the stop line, was written out too.
    EXPECT_EQ(CountOf(log, kClosing), 1) << log;
    EXPECT_LT(log.find(c.line), log.find(kClosing)) << log;
}

const StopCase kStopCases[] = {
    {kLb, SIGTERM, kStopTerm},
    {kLb, SIGINT, "CServerLife::onSignal \tSIGINT received: stops after the messages in hand\n"},
    {kMgt, SIGTERM, kStopTerm},
    {kMgt, SIGINT, "CServerLife::onSignal \tSIGINT received: stops after the messages in hand\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StopSignal, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.kind.name) +
                                    (info.param.sig == SIGTERM ? "Term" : "Int");
                         });

// A flood of SIGHUPs: a line for each one taken (the kernel merges those
// that wait), no stop, and the server answers all the same.
TEST_P(EachServer, HangUpIsLoggedAndServesOn) {
    const ServerKind& k = GetParam();
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(Start(&server, k, "s"));
    ASSERT_NO_FATAL_FAILURE(Serves(k, 1));
    const int kHangUps = 50;
    for (int i = 0; i < kHangUps; ++i)
        server.Kill(SIGHUP);
    const char line[] = "CServerLife::onSignal \tSIGHUP received: nothing to reload, serving on\n";
    ASSERT_TRUE(WaitForText(Path("s.log"), line, kShortPatienceMs)) << Log("s");
    ASSERT_NO_FATAL_FAILURE(Serves(k, 2));
    EXPECT_EQ(server.Wait(0), -1) << "the server ended";
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "s"));
    const std::string log = Log("s");
    EXPECT_GE(CountOf(log, line), 1);
    EXPECT_LE(CountOf(log, line), kHangUps);
    EXPECT_EQ(CountOf(log, "received: stops"), 1) << log;
}

// --- Output streams ----------------------------------------------------------------

enum GoneStream_e { STDERR_GONE, STDOUT_GONE, BOTH_GONE };

struct GoneCase {
    ServerKind kind;
    GoneStream_e gone;
    const char* name;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderGone : public ServerLifeTest, public ::testing::WithParamInterface<GoneCase> {};

// The reader of standard error, standard output or both has gone before the
// server writes a line (a pipe whose read end is closed). The server serves
// on, and says so once on the stream that is left.
TEST_P(ReaderGone, ServesOnAndSaysSoOnce) {
    const GoneCase& c = GetParam();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const int outFile = open(Path("s.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFile = open(Path("s.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildProcess server;
    const bool started = server.StartFds(Argv(c.kind), c.gone == STDERR_GONE ? outFile : p[1],
                                         c.gone == STDOUT_GONE ? errFile : p[1]);
    close(p[1]);
    close(outFile);
    close(errFile);
    ASSERT_TRUE(started);
    for (int seq = 1; seq <= 4; ++seq)
        ASSERT_NO_FATAL_FAILURE(Serves(c.kind, seq));
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "s"));
    const std::string out = ReadFile(Path("s.out")), log = ReadFile(Path("s.log"));
    if (c.gone == STDERR_GONE) {
        EXPECT_EQ(CountOf(out, std::string(c.kind.program) +
                                   ": standard error cannot be written (Broken pipe): the log is "
                                   "lost from now on\n"),
                  1)
            << out;
    }
    if (c.gone == STDOUT_GONE) {
        EXPECT_EQ(CountOf(log,
                          "CLogBatch::flush \tstandard output cannot be written: the bus's lines "
                          "are lost from now on\n"),
                  1)
            << log;
        EXPECT_EQ(CountOf(log, c.kind.handledLine), c.kind.handledAtStart + 4) << log;
    }
}

const GoneCase kGoneCases[] = {
    {kLb, STDERR_GONE, "LoadBalancerStderr"}, {kLb, STDOUT_GONE, "LoadBalancerStdout"},
    {kLb, BOTH_GONE, "LoadBalancerBoth"},     {kMgt, STDERR_GONE, "ManagementStderr"},
    {kMgt, STDOUT_GONE, "ManagementStdout"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReaderGone, ::testing::ValuesIn(kGoneCases),
                         [](const ::testing::TestParamInfo<GoneCase>& info) {
                             return std::string(info.param.name);
                         });

// A pipe of one page whose write end is non-blocking, read by a thread of
// this process 512 bytes a millisecond. The reader ends when every write end
// is closed; it is joined on the way out, also after a failed assertion (the
// child, declared after it, is killed first).
class SlowPipe {
  public:
    SlowPipe() {
        ok_ = pipe2(fds_, O_CLOEXEC) == 0;
        if (!ok_) return;
        fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        ok_ = fcntl(fds_[1], F_SETFL, O_NONBLOCK) == 0;
        reader_ = std::thread([this] {
            char buf[512];
            for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) != 0;) {
                if (n > 0) text_.append(buf, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~SlowPipe() {
        CloseWriteEnd();
        if (reader_.joinable()) reader_.join();
        if (ok_) close(fds_[0]);
    }
    SlowPipe(const SlowPipe&) = delete;
    SlowPipe& operator=(const SlowPipe&) = delete;

    bool ok() const { return ok_; }
    int writeEnd() const { return fds_[1]; }
    void CloseWriteEnd() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    // Everything read, once every writer has closed its end.
    std::string ReadToEnd() {
        CloseWriteEnd();
        if (reader_.joinable()) reader_.join();
        return text_;
    }

  private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
    std::thread reader_;
    std::string text_;
};

// Standard error is a non-blocking pipe of one page, read slowly while the
// server answers a queue full of requests: the log batch meets EAGAIN again
// and again. Every line still comes, in order.
TEST_F(ServerLifeTest, SlowReaderOfANonBlockingLogGetsEveryLine) {
    SlowPipe pipe;
    ASSERT_TRUE(pipe.ok());
    ChildProcess server;
    const int out = open(Path("s.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(server.StartFds(Argv(kLb), out, pipe.writeEnd()));
    close(out);
    pipe.CloseWriteEnd();
    // Queued while the server is stopped and then handled in one go, so it
    // logs far faster than the pipe is read.
    const int kRequests = 90;
    ASSERT_NO_FATAL_FAILURE(Serves(kLb, 1));
    server.Kill(SIGSTOP);
    for (int seq = 2; seq <= kRequests; ++seq)
        ASSERT_NO_FATAL_FAILURE(Request(kLb, seq));
    server.Kill(SIGCONT);
    for (int seq = 2; seq <= kRequests; ++seq)
        ASSERT_EQ(Answer(kLb), seq);
    server.Kill(SIGTERM);
    EXPECT_EQ(server.Wait(kShortPatienceMs), 0);
    const std::string log = pipe.ReadToEnd();
    size_t at = 0;
    for (int seq = 1; seq <= kRequests; ++seq) {
        const std::string line =
            "CLoadBalancer::registryProcess \t id = 1 \t name = CA_RESOURSE   \t counter = " +
            std::to_string(seq) + "\n";
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line;
    }
    EXPECT_EQ(CountOf(log, kLb.handledLine), kRequests + 1);
    EXPECT_EQ(CountOf(log, kStopTerm), 1);
}

// --- Peer text in the log ----------------------------------------------------------

// A peer's message whose leading bytes are text with a line end, a carriage
// return, an escape sequence and a tab: the line that shows the received
// text shows them escaped, and no line of the log begins with the forgery.
TEST_P(EachServer, PeerTextCannotForgeLogLines) {
    const ServerKind& k = GetParam();
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(Start(&server, k, "s"));
    ASSERT_NO_FATAL_FAILURE(Serves(k, 1));
    const char text[] = "x\nCServerLife::onSignal \tSIGTERM forged\r\x1b[2J\\ \x7f\xc3\xa9";
    char record[1040] = {};
    std::memcpy(record, text, sizeof text);
    ASSERT_EQ(ICB_SendBuf(Handle(k.ownQueue), req_, 99, record, IsLb(k) ? 1012 : 1040), 0);
    // Handled in order, and its lines written out before the next message is
    // taken: they are there once the next request is answered.
    ASSERT_NO_FATAL_FAILURE(Serves(k, 2));
    const std::string log = Log("s");
    EXPECT_EQ(CountOf(log,
                      " SSW Task got msg, x\\nCServerLife::onSignal \\tSIGTERM "
                      "forged\\r\\x1b[2J\\\\ \\x7f\\xc3\\xa9 \n"),
              1)
        << log;
    for (const std::string& line : Lines(log))
        EXPECT_NE(line.rfind("CServerLife::onSignal \tSIGTERM forged", 0), 0u) << line;
    EXPECT_EQ(log.find_first_of("\r\x1b\x7f"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "s"));
}

// The management server logs the values of a GET_PARAM_ACK, which its peer
// writes: escaped as well.
TEST_F(ServerLifeTest, ManagementEscapesAnsweredValues) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(Start(&server, kMgt, "s"));
    ManagementMsg_t ack;
    std::memset(&ack, 0, sizeof ack);
    ack.msgType = GET_PARAM_ACK;
    ack.payload.getParamAck.count = 1;
    ack.payload.getParamAck.entries[0].name = 6;
    ack.payload.getParamAck.entries[0].size = 4;
    std::memcpy(ack.payload.getParamAck.entries[0].value, "7\nBUS SEND ERROR \n", 18);
    ASSERT_NO_FATAL_FAILURE(SendWhenHeld(Handle("MgtTask"), GET_PARAM_ACK, &ack, sizeof ack));
    ASSERT_NO_FATAL_FAILURE(Serves(kMgt, 1));
    const std::string log = Log("s");
    EXPECT_EQ(CountOf(log,
                      "CManagement::RecvMessage  GET_PARAM_ACK name = 6, size = 4, value = "
                      "7\\nBUS SEND ERROR \\n\n"),
              1)
        << log;
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "s"));
}

// --- Journal prefix and log priority -------------------------------------------------

// "dev:ino" of the file at path, as JOURNAL_STREAM names a stream.
std::string StreamId(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "0:0";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A registry request that the load balancer refuses with an LM_ERROR line.
void SendRefusedRegistry(int to, int from) {
    Uni_Msg m;
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.msgType = REGISTRY_REQ;
    m.srcId = 77;
    ASSERT_EQ(ICB_SendBuf(to, from, REGISTRY_REQ, &m, sizeof m), 0);
}

const char kRefusedLine[] =
    "CLoadBalancer::RecvMsgFromBus \t28 CLoadBalancer msg processor failed\n";

TEST_F(ServerLifeTest, JournalStreamGetsSyslogPriorities) {
    // The log file exists before the start, so that its inode can be named.
    WriteFile(Path("j.log"), "");
    WriteFile(Path("other"), "");
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "standard error is the journal's stream" : "another stream");
        ChildProcess server;
        // Not a service of systemd, which would send its records to the
        // journal's socket instead, even when the tests run under systemd.
        server.SetEnv(
            {"JOURNAL_STREAM=" + StreamId(Path(journal ? "j.log" : "other")), "INVOCATION_ID"});
        const int fd = open(Path("j.log").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        const bool started = server.StartFds(Argv(kLb), -1, fd);
        close(fd);
        ASSERT_TRUE(started);
        ASSERT_NO_FATAL_FAILURE(Serves(kLb, 1));
        ASSERT_NO_FATAL_FAILURE(SendRefusedRegistry(Handle("LoadBalTask"), req_));
        ASSERT_NO_FATAL_FAILURE(Serves(kLb, 2));
        ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "j"));
        const std::string log = Log("j");
        if (!journal) {
            EXPECT_EQ(log.find('<'), std::string::npos) << log;
            EXPECT_EQ(CountOf(log, kRefusedLine), 1) << log;
            continue;
        }
        for (const std::string& line : Lines(log))
            EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' &&
                        line[2] == '>')
                << line;
        EXPECT_EQ(CountOf(log, "<7>CLoadBalancerInstance Task Initialization\n"), 1) << log;
        EXPECT_EQ(CountOf(log, std::string("<3>") + kRefusedLine), 1) << log;
        EXPECT_EQ(CountOf(log, std::string("<5>") + kStopTerm), 1) << log;
        // A record that ends a line and begins the next ("SSW length=%d \n ").
        // The callback's line is two records, and another thread's record may
        // come between them, so each half is counted by itself.
        EXPECT_GE(CountOf(log, "<7>SSW Task Callback received msg_type=28 "), 3) << log;
        EXPECT_GE(CountOf(log, " \n<7> "), 3) << log;
    }
}

struct PriorityCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;  // 2: refused at start; 0: runs and stops cleanly
    std::vector<std::string> present, absent;
};

void PrintTo(const PriorityCase& c, std::ostream* os) {
    *os << c.name;
}

class LogPriority : public ServerLifeTest, public ::testing::WithParamInterface<PriorityCase> {};

const char kInitLine[] = "CLoadBalancerInstance Task Initialization\n";
const char kTraceLine[] = "CLoadBalancer::SendMsgToBus \t29\n";

TEST_P(LogPriority, DropsWhatIsBelowTheSetting) {
    const PriorityCase& c = GetParam();
    ChildProcess server;
    server.SetEnv(c.env);
    ASSERT_NO_FATAL_FAILURE(Start(&server, kLb, "s", c.args));
    if (c.status == 2) {
        EXPECT_EQ(server.Wait(kShortPatienceMs), 2);
        for (const std::string& t : c.present)
            EXPECT_TRUE(Contains(Log("s"), t)) << Log("s");
        EXPECT_FALSE(Contains(Log("s"), kInitLine));
        return;
    }
    ASSERT_NO_FATAL_FAILURE(Serves(kLb, 1));
    ASSERT_NO_FATAL_FAILURE(SendRefusedRegistry(Handle("LoadBalTask"), req_));
    ASSERT_NO_FATAL_FAILURE(Serves(kLb, 2));
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "s"));
    const std::string log = Log("s");
    for (const std::string& t : c.present)
        EXPECT_TRUE(Contains(log, t)) << t << " missing in\n" << log;
    for (const std::string& t : c.absent)
        EXPECT_FALSE(Contains(log, t)) << t << " present in\n" << log;
}

const PriorityCase kPriorityCases[] = {
    {"OptionInfo",
     {"--log-priority", "info"},
     {},
     0,
     {kRefusedLine, kStopTerm},
     {kInitLine, kTraceLine}},
    {"OptionDebugKeepsDebugOnly",
     {"--log-priority=debug"},
     {},
     0,
     {kInitLine, kRefusedLine, kStopTerm},
     {kTraceLine}},
    {"EnvironmentWarning",
     {},
     {"ORVANE_LOG_PRIORITY=warning"},
     0,
     {kRefusedLine},
     {kStopTerm, kInitLine}},
    {"SyslogNameErr", {"--log-priority", "err"}, {}, 0, {kRefusedLine}, {kStopTerm}},
    {"OptionOverridesEnvironment",
     {"--log-priority", "trace"},
     {"ORVANE_LOG_PRIORITY=emergency"},
     0,
     {kInitLine, kTraceLine, kRefusedLine, kStopTerm},
     {}},
    {"EmptyEnvironmentKeepsAll", {}, {"ORVANE_LOG_PRIORITY="}, 0, {kInitLine, kTraceLine}, {}},
    {"UnknownName",
     {"--log-priority", "verbose"},
     {},
     2,
     {"orvane-loadbalancer: --log-priority: verbose not in {trace,debug,"},
     {}},
    {"MissingValue",
     {"--log-priority"},
     {},
     2,
     {"orvane-loadbalancer: --log-priority: 1 required LEVEL"},
     {}},
    {"UnknownInEnvironment",
     {},
     {"ORVANE_LOG_PRIORITY=loud"},
     2,
     {"orvane-loadbalancer: --log-priority: loud not in {trace,debug,"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogPriority, ::testing::ValuesIn(kPriorityCases),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) {
                             return std::string(info.param.name);
                         });

// The management server reads the same setting.
TEST_F(ServerLifeTest, ManagementTakesTheLogPriorityToo) {
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(Start(&server, kMgt, "s", {"--log-priority", "notice"}));
    ASSERT_NO_FATAL_FAILURE(Serves(kMgt, 3));
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "s"));
    const std::string log = Log("s");
    EXPECT_EQ(CountOf(log, kStopTerm), 1) << log;
    EXPECT_FALSE(Contains(log, "Management Task Initialization")) << log;
    RunResult bad = RunProgram(Argv(kMgt, {"--log-priority", "loud"}), kShortPatienceMs);
    EXPECT_EQ(bad.status, 2) << bad.err;
}

// --- The service manager ---------------------------------------------------------------

class Notified : public EachServer {
  protected:
    // Starts a server that notifies the socket at path, with the watchdog
    // interval usec (0: none).
    void StartNotified(ChildProcess* p, const NotifySocket& s, const std::string& tag, long usec) {
        std::vector<std::string> env = {"NOTIFY_SOCKET=" + s.path()};
        if (usec > 0) env.push_back("WATCHDOG_USEC=" + std::to_string(usec));
        p->SetEnv(env);
        ASSERT_NO_FATAL_FAILURE(Start(p, GetParam(), tag));
    }
};

// READY=1 comes once the server holds its queue; WATCHDOG=1 follows while it
// runs; STOPPING=1 comes on SIGTERM, before the end with status 0.
TEST_P(Notified, ReadyThenWatchdogThenStopping) {
    const ServerKind& k = GetParam();
    NotifySocket sock(Path("notify"));
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartNotified(&server, sock, "s", 100000));
    ASSERT_TRUE(sock.WaitFor("READY=1", kShortPatienceMs)) << Shown(sock) << Log("s");
    EXPECT_EQ(icb_Handle2Pque(Handle(k.ownQueue))->ownerPid, server.pid());
    // The reader may hold later pings already: only those before count.
    int pingsBefore = 0;
    for (const std::string& n : sock.Seen()) {
        if (Contains(n, "READY=1")) break;
        pingsBefore += Contains(n, "WATCHDOG=1");
    }
    EXPECT_EQ(pingsBefore, 0) << "a ping before READY=1: " << Shown(sock);
    ASSERT_NO_FATAL_FAILURE(Serves(k, 1));
    ASSERT_TRUE(sock.WaitForCount("WATCHDOG=1", 3, kShortPatienceMs)) << Shown(sock);
    server.Kill(SIGTERM);
    ASSERT_TRUE(sock.WaitFor("STOPPING=1", kShortPatienceMs)) << Shown(sock);
    EXPECT_EQ(server.Wait(kShortPatienceMs), 0) << Log("s");
    EXPECT_EQ(sock.Count("READY=1"), 1);
}

// Every message the bus has counted into or refused at any queue so far.
uint64_t SendsSoFar() {
    uint64_t n = 0;
    for (int h = 1; h <= SSW_MAX_TASK_ID; ++h) {
        icbQueCounters_t c;
        if (icb_QueCounters(h, &c) == 0) n += c.queued + c.refusedFull + c.refusedNoReceiver;
    }
    return n;
}

// A second instance, whose queue the first holds, says after the bus's lines
// who holds it, in its log and in its STATUS=, never sends READY=1, sends no
// message (no audit, no start-up query) and ends with status 1. The first one
// is not disturbed.
TEST_P(Notified, SecondInstanceSaysWhyAndEndsWithStatusOne) {
    const ServerKind& k = GetParam();
    NotifySocket first(Path("n1")), second(Path("n2"));
    ChildProcess one, two;
    ASSERT_NO_FATAL_FAILURE(StartNotified(&one, first, "one", 100000));
    ASSERT_TRUE(first.WaitFor("READY=1", kShortPatienceMs)) << Shown(first);
    // The first one's start-up sends are done once it serves (the load
    // balancer's audit) and its start-up query has come (the management's,
    // from a thread of its own): its request's answer and the query.
    ASSERT_NO_FATAL_FAILURE(Serves(k, 1));
    if (!IsLb(k)) {
        ASSERT_TRUE(WaitFor(
            [&] {
                icbQueCounters_t c;
                return icb_QueCounters(peer_, &c) == 0 && c.queued >= 2;
            },
            kShortPatienceMs));
    }
    const uint64_t sendsBefore = SendsSoFar();
    ASSERT_NO_FATAL_FAILURE(StartNotified(&two, second, "two", 100000));
    EXPECT_EQ(two.Wait(kPatienceMs), 1) << Log("two");
    const std::string why =
        std::string("its queue ") + k.ownQueue + " is held by process " + std::to_string(one.pid());
    EXPECT_EQ(CountOf(Log("two"), "CServerLife::serve \t" + why + ": exits\n"), 1) << Log("two");
    EXPECT_TRUE(second.WaitFor("STATUS=" + why, kShortPatienceMs)) << Shown(second);
    EXPECT_EQ(second.Count("READY=1"), 0) << Shown(second);
    EXPECT_EQ(second.Count("WATCHDOG=1"), 0) << Shown(second);
    EXPECT_EQ(SendsSoFar(), sendsBefore) << "the second instance sent something";
    ASSERT_NO_FATAL_FAILURE(Serves(k, 2));
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&one, "one"));
}

// Once the receive thread has ended (here: the bus's semaphore sets are
// removed under the server), the pings stop; the server says so once, and a
// SIGTERM still ends it with status 0.
TEST_P(Notified, WatchdogStopsWhenTheReceiveThreadEnds) {
    const ServerKind& k = GetParam();
    NotifySocket sock(Path("notify"));
    ChildProcess server;
    ASSERT_NO_FATAL_FAILURE(StartNotified(&server, sock, "s", 40000));
    ASSERT_TRUE(sock.WaitFor("READY=1", kShortPatienceMs)) << Shown(sock);
    ASSERT_TRUE(sock.WaitFor("WATCHDOG=1", kShortPatienceMs)) << Shown(sock);
    RemoveSemSets(env_.key());
    const std::string deaf =
        std::string("STATUS=deaf: the receive thread of ") + k.ownQueue + " has ended";
    ASSERT_TRUE(sock.WaitFor(deaf, kShortPatienceMs)) << Shown(sock) << ReadFile(Path("s.out"));
    size_t after = 0;
    while (sock.Count(deaf, after + 1) > 0)
        ++after;
    // Ten intervals: a server that still pinged would have done so by now on
    // any machine that runs the test at a useful pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(sock.Count("WATCHDOG=1", after), 0) << Shown(sock);
    ASSERT_NO_FATAL_FAILURE(StopsCleanly(&server, "s"));
    EXPECT_EQ(CountOf(Log("s"), std::string("CServerLife::watchdog \tthe receive thread of ") +
                                    k.ownQueue + " has ended: no more watchdog pings\n"),
              1)
        << Log("s");
}

INSTANTIATE_TEST_SUITE_P(Servers, EachServer, ::testing::Values(kLb, kMgt), KindName);
INSTANTIATE_TEST_SUITE_P(Servers, Notified, ::testing::Values(kLb, kMgt), KindName);

}  // namespace
