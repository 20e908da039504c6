// Runs one cell: forks the processes of the cell, lines them up on a start
// barrier, lets them exchange messages and collects what they measured from a
// shared mapping. Every process checks the sequence number, sender, length and
// tail word of each message it receives, so a transport that loses, reorders or
// truncates messages fails its cell instead of reporting a figure.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench.h"

namespace orvane_bench {
namespace {

// Written by one child, read by the parent after the child has ended.
struct ChildReport {
    int finished;
    char error[256];
    int64_t tStart;  // after the start barrier
    int64_t tEnd;    // after the last message
    long count;      // messages sent, or received and checked
    long full;       // sends refused as full
    double medianUs, p99Us, p999Us;
    long sleeps;   // voluntary context switches while measuring: times it blocked
    double cpuUs;  // user and system CPU time while measuring
};

enum class Role { Pinger, Ponger, Receiver, Sender };

struct Child {
    Role role;
    int index;  // sender number
    int cpu;
    pid_t pid = -1;
    int status = 0;       // wait status once reaped
    bool killed = false;  // ended by the harness after another failure or the time-out
};

volatile sig_atomic_t g_timedOut = 0;
void OnAlarm(int) {
    g_timedOut = 1;
}

void Fail(ChildReport* rep, const char* fmt, ...) {
    if (rep->error[0] != '\0') return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(rep->error, sizeof rep->error, fmt, ap);
    va_end(ap);
}

uint32_t TailWord(uint32_t seq, uint32_t sender) {
    return (seq * 2654435761u) ^ (sender << 24) ^ 0x5a5a;
}

// Header of every message: sequence, sender, length; the last 4 bytes hold
// TailWord, so a message cut short or shifted is caught.
void Stamp(char* buf, int size, uint32_t seq, uint32_t sender) {
    uint32_t hdr[3] = {seq, sender, static_cast<uint32_t>(size)};
    memcpy(buf, hdr, sizeof hdr);
    uint32_t tail = TailWord(seq, sender);
    memcpy(buf + size - 4, &tail, 4);
}

bool Check(ChildReport* rep, const char* buf, int len, int size, uint32_t seq, uint32_t sender) {
    uint32_t hdr[3];
    uint32_t tail;
    if (len != size) {
        Fail(rep, "message %u: length %d, expected %d", seq, len, size);
        return false;
    }
    memcpy(hdr, buf, sizeof hdr);
    memcpy(&tail, buf + size - 4, 4);
    if (hdr[1] != sender || hdr[0] != seq || hdr[2] != static_cast<uint32_t>(size)) {
        Fail(rep, "expected message %u of sender %u, got message %u of sender %u (size word %u)",
             seq, sender, hdr[0], hdr[1], hdr[2]);
        return false;
    }
    if (tail != TailWord(seq, sender)) {
        Fail(rep, "message %u of sender %u: last word damaged", seq, sender);
        return false;
    }
    return true;
}

// Sends, backing off while the queue is full, as a sender of a real system
// does: the first refusals yield the CPU (with both processes on one CPU a
// spinning sender would otherwise keep the receiver from draining it), later
// ones sleep, from kBackoffMinNs doubling up to kBackoffMaxNs, so that
// senders that wait for a slow receiver do not burn processors: with more
// senders than processors they would take them from the receiver.
constexpr int kYieldsBeforeSleep = 8;
constexpr long kBackoffMinNs = 20000, kBackoffMaxNs = 1000000;

bool SendRetry(Peer& peer, ChildReport* rep, int ch, char* buf, int len) {
    int refused = 0;
    for (;;) {
        int r = peer.Send(ch, buf, len);
        if (r == 0) return true;
        if (r < 0) {
            Fail(rep, "send failed: %s", strerror(errno));
            return false;
        }
        ++rep->full;
        if (refused < kYieldsBeforeSleep) {
            sched_yield();
        } else {
            long ns = kBackoffMinNs << std::min(refused - kYieldsBeforeSleep, 6);
            timespec t = {0, std::min(ns, kBackoffMaxNs)};
            nanosleep(&t, nullptr);
        }
        ++refused;
    }
}

int Recv(Peer& peer, ChildReport* rep, int ch, char* buf, int cap) {
    int len = peer.Recv(ch, buf, cap);
    if (len < 0) Fail(rep, "receive failed: %s", strerror(errno));
    return len;
}

double PercentileUs(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

struct Buffers {
    std::vector<char> send, recv;
    char* s() { return send.data() + kHeadroom; }
    char* r() { return recv.data() + kHeadroom; }
    Buffers() : send(kHeadroom + kMaxMsg, 'p'), recv(kHeadroom + 2 * kMaxMsg, 0) {}
};
constexpr int kRecvCap = 2 * kMaxMsg;  // room to see an over-long message

void RunPinger(Peer& peer, const CellSpec& spec, ChildReport* rep) {
    Buffers b;
    long total = spec.warmup + spec.messages;
    std::vector<int64_t> samples(static_cast<size_t>(spec.messages));
    rep->tStart = NowNs();
    for (long i = 0; i < total; ++i) {
        Stamp(b.s(), spec.size, static_cast<uint32_t>(i), 0);
        int64_t t0 = NowNs();
        if (!SendRetry(peer, rep, 0, b.s(), spec.size)) return;
        int len = Recv(peer, rep, 1, b.r(), kRecvCap);
        int64_t t1 = NowNs();
        if (len < 0 || !Check(rep, b.r(), len, spec.size, static_cast<uint32_t>(i), 1)) return;
        if (i >= spec.warmup) samples[static_cast<size_t>(i - spec.warmup)] = t1 - t0;
        rep->count = i + 1;
    }
    rep->tEnd = NowNs();
    rep->medianUs = PercentileUs(samples, 0.5);
    rep->p99Us = PercentileUs(samples, 0.99);
    rep->p999Us = PercentileUs(samples, 0.999);
    rep->finished = 1;
}

// Echoes every message back with the sender word changed, so the pinger can
// tell an echo from its own message handed back by a broken transport.
void RunPonger(Peer& peer, const CellSpec& spec, ChildReport* rep) {
    Buffers b;
    long total = spec.warmup + spec.messages;
    rep->tStart = NowNs();
    for (long i = 0; i < total; ++i) {
        int len = Recv(peer, rep, 0, b.r(), kRecvCap);
        if (len < 0 || !Check(rep, b.r(), len, spec.size, static_cast<uint32_t>(i), 0)) return;
        Stamp(b.r(), spec.size, static_cast<uint32_t>(i), 1);
        if (!SendRetry(peer, rep, 1, b.r(), len)) return;
        rep->count = i + 1;
    }
    rep->tEnd = NowNs();
    rep->finished = 1;
}

void RunReceiver(Peer& peer, const CellSpec& spec, ChildReport* rep) {
    Buffers b;
    long perSender = spec.messages / spec.senders;
    long total = perSender * spec.senders;
    std::vector<uint32_t> next(static_cast<size_t>(spec.senders), 0);
    rep->tStart = NowNs();
    for (long i = 0; i < total; ++i) {
        int len = Recv(peer, rep, 0, b.r(), kRecvCap);
        if (len < 0) return;
        uint32_t sender = 0;
        if (len >= 8) memcpy(&sender, b.r() + 4, 4);
        if (sender >= next.size()) {
            Fail(rep, "message %ld: unknown sender %u (length %d)", i, sender, len);
            return;
        }
        if (!Check(rep, b.r(), len, spec.size, next[sender], sender)) return;
        ++next[sender];
        rep->count = i + 1;
    }
    rep->tEnd = NowNs();
    rep->finished = 1;
}

void RunSender(Peer& peer, const CellSpec& spec, int index, ChildReport* rep) {
    Buffers b;
    long perSender = spec.messages / spec.senders;
    rep->tStart = NowNs();
    for (long i = 0; i < perSender; ++i) {
        Stamp(b.s(), spec.size, static_cast<uint32_t>(i), static_cast<uint32_t>(index));
        if (!SendRetry(peer, rep, 0, b.s(), spec.size)) return;
        rep->count = i + 1;
    }
    rep->tEnd = NowNs();
    rep->finished = 1;
}

bool Pin(int cpu) {
    if (cpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool OpenRole(Peer& peer, Role role, std::string* err) {
    switch (role) {
        case Role::Pinger:
            return peer.Open(0, false, err) && peer.Open(1, true, err);
        case Role::Ponger:
            return peer.Open(0, true, err) && peer.Open(1, false, err);
        case Role::Receiver:
            return peer.Open(0, true, err);
        case Role::Sender:
            return peer.Open(0, false, err);
    }
    return false;
}

double CpuUs(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

[[noreturn]] void ChildMain(Peer& peer, const CellSpec& spec, const Child& c, ChildReport* rep,
                            int readyFd, int goFd, const std::string& log) {
    if (orvane_kit::PointFd(1, log) == 0) dup2(1, 2);
    std::string err;
    if (!Pin(c.cpu)) {
        Fail(rep, "cannot pin to CPU %d: %s", c.cpu, strerror(errno));
        _exit(1);
    }
    if (!peer.Attach(&err) || !OpenRole(peer, c.role, &err)) {
        Fail(rep, "%s", err.c_str());
        _exit(1);
    }
    // The ready end is closed at once, so the parent sees the end of the pipe as
    // soon as every child has either checked in or died.
    char go = 0;
    if (write(readyFd, "r", 1) != 1) _exit(3);
    close(readyFd);
    if (read(goFd, &go, 1) != 1) _exit(3);
    close(goFd);
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    switch (c.role) {
        case Role::Pinger:
            RunPinger(peer, spec, rep);
            break;
        case Role::Ponger:
            RunPonger(peer, spec, rep);
            break;
        case Role::Receiver:
            RunReceiver(peer, spec, rep);
            break;
        case Role::Sender:
            RunSender(peer, spec, c.index, rep);
            break;
    }
    getrusage(RUSAGE_SELF, &after);
    rep->sleeps = after.ru_nvcsw - before.ru_nvcsw;
    rep->cpuUs = CpuUs(after) - CpuUs(before);
    fflush(stdout);
    _exit(rep->finished ? 0 : 1);
}

std::vector<Child> ChildrenOf(const CellSpec& spec) {
    const Placement& p = spec.placement;
    if (spec.workload == Workload::RoundTrip) {
        return {{Role::Pinger, 0, p.cpuA}, {Role::Ponger, 1, p.cpuB}};
    }
    std::vector<Child> v{{Role::Receiver, 0, p.cpuA}};
    for (int i = 0; i < spec.senders; ++i)
        v.push_back({Role::Sender, i, p.cpuB});
    return v;
}

// Waits until n children have passed their start barrier, or one has ended.
bool AwaitReady(int fd, size_t n, std::string* err) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, 30000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            *err = "children not ready after 30 s";
            return false;
        }
        char buf[64];
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) {
            *err = "a child ended before the start";
            return false;
        }
        got += static_cast<size_t>(k);
    }
    return true;
}

void KillAll(std::vector<Child>& kids) {
    for (Child& c : kids) {
        if (c.pid > 0 && !c.killed) {
            kill(c.pid, SIGKILL);
            c.killed = true;
        }
    }
}

// Reaps every child; the first one that fails, and the time-out, end the rest.
// Returns false when a child failed or the cell timed out.
bool ReapAll(std::vector<Child>& kids, unsigned timeoutSec, std::string* err) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnAlarm;  // no SA_RESTART: waitpid must return on the alarm
    sigaction(SIGALRM, &sa, nullptr);
    g_timedOut = 0;
    alarm(timeoutSec);
    bool ok = true;
    size_t left = kids.size();
    while (left > 0) {
        int st = 0;
        pid_t p = waitpid(-1, &st, 0);
        if (p < 0) {
            if (errno == EINTR && g_timedOut) {
                *err = "timed out after " + std::to_string(timeoutSec) + " s";
                ok = false;
                KillAll(kids);
                g_timedOut = 0;
                continue;
            }
            if (errno == EINTR) continue;
            break;
        }
        for (Child& c : kids) {
            if (c.pid != p) continue;
            c.pid = -1;
            c.status = st;
            cleanup::RemovePid(p);
            --left;
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                ok = false;
                KillAll(kids);
            }
        }
    }
    alarm(0);
    return ok;
}

std::string LogTail(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string all;
    char buf[512];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, k);
    fclose(f);
    if (all.size() > 300) all = "..." + all.substr(all.size() - 300);
    for (char& ch : all) {
        if (ch == '\n') ch = ' ';
    }
    return all;
}

unsigned TimeoutFor(const CellSpec& spec) {
    // Generous: a cell that needs this long is broken, not slow.
    return static_cast<unsigned>(30 + (spec.messages + spec.warmup) / 2000);
}

void Summarise(const CellSpec& spec, const std::vector<Child>& kids, ChildReport* reps,
               CellResult* r) {
    long full = 0, sleeps = 0;
    double cpu = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
        full += reps[i].full;
        sleeps += reps[i].sleeps;
        cpu += reps[i].cpuUs;
    }
    if (spec.workload == Workload::RoundTrip) {
        r->medianUs = reps[0].medianUs;
        r->p99Us = reps[0].p99Us;
        r->p999Us = reps[0].p999Us;
        r->validated = reps[0].count + reps[1].count;
    } else {
        int64_t start = reps[0].tEnd;
        for (size_t i = 1; i < kids.size(); ++i)
            start = std::min(start, reps[i].tStart);
        double secs = static_cast<double>(reps[0].tEnd - start) / 1e9;
        r->validated = reps[0].count;
        r->msgsPerSec = secs > 0 ? static_cast<double>(reps[0].count) / secs : 0;
    }
    double n = static_cast<double>(std::max(1L, r->validated));
    r->fullPerMsg = static_cast<double>(full) / n;
    r->sleepsPerMsg = static_cast<double>(sleeps) / n;
    r->cpuUsPerMsg = cpu / n;
}

// Forks the children and runs them to their end. False with *err on failure.
bool RunChildren(Peer& peer, const CellSpec& spec, std::vector<Child>& kids, ChildReport* reps,
                 std::vector<std::string>& logs, std::string* err) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    for (size_t i = 0; i < kids.size(); ++i) {
        logs.push_back(RunDir() + "/child" + std::to_string(i) + ".log");
        cleanup::AddFile(logs.back().c_str());
        pid_t pid = cleanup::Fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            ChildMain(peer, spec, kids[i], &reps[i], ready[1], go[0], logs.back());
        }
        if (pid < 0) {
            *err = std::string("fork: ") + strerror(errno);
            break;
        }
        kids[i].pid = pid;
    }
    close(ready[1]);
    close(go[0]);
    bool started = err->empty() && AwaitReady(ready[0], kids.size(), err);
    if (started) {
        std::string gos(kids.size(), 'g');
        started = write(go[1], gos.data(), gos.size()) == static_cast<ssize_t>(gos.size());
    }
    if (!started) KillAll(kids);
    close(go[1]);
    close(ready[0]);
    std::string reapErr;
    bool ok = ReapAll(kids, TimeoutFor(spec), &reapErr) && started;
    if (err->empty()) *err = reapErr;
    return ok;
}

std::string ChildErrors(const std::vector<Child>& kids, ChildReport* reps,
                        const std::vector<std::string>& logs) {
    static const char* names[] = {"pinger", "ponger", "receiver", "sender"};
    std::string out;
    for (size_t i = 0; i < kids.size(); ++i) {
        if (reps[i].finished) continue;
        out += std::string(names[static_cast<int>(kids[i].role)]);
        if (kids[i].role == Role::Sender) out += " " + std::to_string(kids[i].index);
        out += ": " + std::string(reps[i].error[0] ? reps[i].error : "did not finish");
        const Child& c = kids[i];
        if (c.killed) {
            out += " (stopped)";
        } else if (WIFSIGNALED(c.status)) {
            out += std::string(" (") + strsignal(WTERMSIG(c.status)) + ")";
        } else if (WIFEXITED(c.status) && WEXITSTATUS(c.status) != 0) {
            out += " (exit " + std::to_string(WEXITSTATUS(c.status)) + ")";
        }
        std::string tail = i < logs.size() ? LogTail(logs[i]) : "";
        if (!tail.empty()) out += " [output: " + tail + "]";
        out += "; ";
    }
    return out;
}

}  // namespace

CellResult RunCell(Peer& peer, const CellSpec& spec) {
    CellResult r;
    r.spec = spec;
    std::vector<Child> kids = ChildrenOf(spec);
    size_t bytes = sizeof(ChildReport) * kids.size();
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        r.error = std::string("mmap: ") + strerror(errno);
        return r;
    }
    auto* reps = static_cast<ChildReport*>(mem);
    memset(reps, 0, bytes);
    std::string err;
    std::vector<std::string> logs;
    if (peer.Prepare(spec, &err)) {
        r.note = peer.note();
        r.ok = RunChildren(peer, spec, kids, reps, logs, &err);
        if (r.ok) Summarise(spec, kids, reps, &r);
        if (!r.ok) r.error = err + (err.empty() ? "" : "; ") + ChildErrors(kids, reps, logs);
    } else {
        r.error = err;
    }
    peer.Cleanup();
    for (const std::string& l : logs) {
        unlink(l.c_str());
        cleanup::RemoveFile(l.c_str());
    }
    munmap(mem, bytes);
    return r;
}

}  // namespace orvane_bench
