// orvane-bench: inter-process message latency and throughput of the bus beside
// the kernel's transports and a futex hand-off, printed as one table with the
// bus's ratio to every other peer and a closing block of the goals.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bench.h"
#include "orvane_cli.h"

namespace orvane_bench {
namespace {

// A zero or an empty string means "not asked for" and leaves the choice to PlanCells and Run. The
// range checks in Parse refuse 0 for size, messages and senders, so the marker cannot collide with
// a value from the command line.
struct Options {
    bool quick = false;
    int size = 0;  // 0: all sizes
    std::string peer, placement, workload;
    // 0: Run picks the counts from quick. Any other value replaces both the round trips of an rt
    // cell and the messages of a stream cell, and quick then no longer changes either.
    long messages = 0;
    int senders = 0;  // 0: the fan-in cells of 4 and of 16 senders
    // Parse keeps this at 1 or more, which MedianRun depends on: it needs at least one run of each
    // cell.
    int repeat = 1;
    std::string csv;  // --csv FILE: every cell as a row, for bench/plot.sh
};

// The order here is the order of the rows within a group of the table. A name added here also
// needs a branch in MakePeer and an entry in the IsMember list of --peer.
const char* const kPeers[] = {"bus", "bus-plain", "bus-fast", "sysv", "posix", "pipe", "futex"};
// Sizes of the rt and stream cells when --size is not given; fan-in cells do not use this list but
// run at kGoalSize.
const int kSizes[] = {16, 1012, 2048};
// PrintGoals looks up cells of this size alone, so it has to stay in kSizes: otherwise a default
// run would have no rt or stream cell to compare and those goals would print n/a.
constexpr int kGoalSize = 1012;
// PrintGoals loops over the same counts, so a run with, say, --senders 8 has no fan-in cells for
// its goals to find.
const int kFanInSenders[] = {4, 16};

// Returns -1 to go on, or the exit status: 0 after --help or --version, 2 for
// a usage error.
int Parse(int argc, char** argv, Options* o) {
    // The option variables are bound to the fields of o, so a field whose option is absent keeps
    // the default that stands for "not asked for".
    CLI::App app;
    orvane::cli::Setup(app, "orvane-bench",
                       "Inter-process message latency and throughput of the bus beside the "
                       "kernel's transports and a futex hand-off.",
                       "orvane-bench [OPTIONS]");
    app.add_flag("--quick", o->quick, "Short smoke run (well under 20 s)");
    app.add_option("--size", o->size,
                   "Message size in bytes, 16 .. " + std::to_string(kMaxMsg) +
                       " (default: 16, 1012 and 2048)")
        ->type_name("N")
        ->check(CLI::Range(16, kMaxMsg));
    app.add_option("--peer", o->peer,
                   "bus, bus-plain, bus-fast, sysv, posix, pipe or futex (default: all)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"bus", "bus-plain", "bus-fast", "sysv", "posix", "pipe", "futex"}));
    app.add_option("--placement", o->placement, "unpinned, 2cpu or 1cpu (default: all)")
        ->type_name("P")
        ->check(CLI::IsMember({"unpinned", "2cpu", "1cpu"}));
    app.add_option("--workload", o->workload, "rt (round trip), stream, fanin (default: all)")
        ->type_name("W")
        ->check(CLI::IsMember({"rt", "stream", "fanin"}));
    // The lower limit of 100 also keeps the warm-up above zero: Run takes a twentieth of the
    // count, which is 5 round trips at the least.
    app.add_option("--messages", o->messages, "Round trips per rt cell, messages per stream cell")
        ->type_name("N")
        ->check(CLI::Range(100L, 100000000L));
    app.add_option("--senders", o->senders, "Senders of the fan-in cells (default: 4 and 16)")
        ->type_name("N")
        ->check(CLI::Range(2, 16));
    app.add_option("--repeat", o->repeat,
                   "Run all cells N times over, in rounds, and report each cell's median run "
                   "(default 1)")
        ->type_name("N")
        ->check(CLI::Range(1, 99));
    app.add_option("--csv", o->csv,
                   "Also write every cell to FILE as comma-separated values, one row a cell "
                   "(bench/plot.sh FILE draws them)")
        ->type_name("FILE");
    app.footer(orvane_kit::kKeyBaseHelp);
    int parsed = orvane::cli::Parse(app, argc, argv);
    std::string why;
    // The key base is looked at only when the run is to go on (parsed below 0), so --help and
    // --version still work when it is unusable. A bad one is reported like any other usage error,
    // with the reason from KeyBase.
    if (parsed < 0 && orvane_kit::KeyBase(&why) < 0) return orvane::cli::UsageError(app, why);
    return parsed;
}

// The CPUs in this process's affinity mask, in ascending order, so that a run started under
// taskset or in a cpuset pins only to CPUs it was given. When the mask cannot be read the list is
// empty, and Placements then offers "unpinned" alone.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

// CPUs 0 and 1 when this process may use them, else the first two it may use.
std::vector<Placement> Placements(const std::vector<int>& cpus) {
    // A CPU of -1 stands for no pinning; PrintMachine tests cpuA for it. The three names are also
    // the values of --placement and the strings the goals look cells up by, so they have to change
    // together.
    std::vector<Placement> v{{"unpinned", -1, -1}};
    // With CPUs 2, 5 and 7 allowed, 2cpu becomes 2 and 5, and 1cpu becomes 2 for both sides. With
    // one CPU allowed 2cpu is left out, and its goals print n/a.
    if (cpus.size() >= 2) v.push_back({"2cpu", cpus[0], cpus[1]});
    if (!cpus.empty()) v.push_back({"1cpu", cpus[0], cpus[0]});
    return v;
}

// Takes the first "model name" line, since every CPU has its own block in the file. The +2 steps
// over the colon and the space after it. Where cpuinfo has no such line the answer is "unknown".
std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests the prefix only, without searching the rest of the line.
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

// First word of a one-value /proc file. A file that is absent or unreadable leaves v empty and
// gives "?", so a kernel without POSIX message queues, for one, does not stop the run.
std::string ProcValue(const char* path) {
    std::ifstream in(path);
    std::string v;
    in >> v;
    return v.empty() ? "?" : v;
}

// Prints the conditions of the run next to its figures. The counts are passed in because Run has
// already settled them from --messages and --quick; o alone would show 0 for a default.
void PrintMachine(const Options& o, const std::vector<int>& cpus,
                  const std::vector<Placement>& places, long rt, long warm, long stream) {
    utsname u;
    uname(&u);
    printf("orvane-bench: IPC round trip and streaming, processes made with fork()\n");
    printf("machine:  nproc %ld (this process may use %zu), cpu %s\n",
           sysconf(_SC_NPROCESSORS_ONLN), cpus.size(), CpuModel().c_str());
    printf("kernel:   %s %s %s %s\n", u.sysname, u.release, u.version, u.machine);
    printf("limits:   fs.mqueue.msg_max %s, kernel.msgmnb %s\n",
           ProcValue("/proc/sys/fs/mqueue/msg_max").c_str(),
           ProcValue("/proc/sys/kernel/msgmnb").c_str());
    printf(
        "run:      %s; %ld round trips per rt cell (+%ld warm-up), %ld messages per stream "
        "cell, fan-in %s senders, median of %d run(s) per cell\n",
        o.quick ? "quick" : "full", rt, warm, stream,
        o.senders ? std::to_string(o.senders).c_str() : "4 and 16", o.repeat);
    // Only kQueueSlots is filled in. The yield, the 8 refusals and the sleep times are fixed text,
    // to be kept in step by hand with the code that does the retrying.
    printf(
        "          queues bounded at %d messages; a sender retries a full queue after "
        "sched_yield(), after 8 refusals in a row after a sleep of 20 us doubling to 1 ms\n",
        kQueueSlots);
    printf("dir:      %s\n", RunDir().c_str());
    if (places.size() < 3) printf("place:    2cpu      not available: one CPU\n");
    for (const Placement& p : places) {
        if (p.cpuA < 0) {
            printf("place:    %-9s no affinity set\n", p.name.c_str());
        } else {
            printf("place:    %-9s receiver/pinger on CPU %d, sender(s)/ponger on CPU %d\n",
                   p.name.c_str(), p.cpuA, p.cpuB);
        }
    }
    printf("\n");
}

// The last return takes every name not matched above, not just "futex". Names come from kPeers, so
// an entry added there without a branch here would be measured as the futex peer under the new
// name.
std::unique_ptr<Peer> MakePeer(const std::string& name) {
    if (name == "bus") return MakeBusPeer(false);
    if (name == "bus-plain") return MakeBusPeer(true);
    if (name == "bus-fast") return MakeBusFastPeer();
    if (name == "sysv") return MakeSysvPeer();
    if (name == "posix") return MakePosixMqPeer();
    if (name == "pipe") return MakePipePeer();
    return MakeFutexPeer();
}

// Fan-in is not a workload of its own in CellSpec but a stream with more than one sender. The
// names made here are part of the table's keys, so Find has to be called with the same spellings.
std::string WorkloadName(const CellSpec& s) {
    if (s.workload == Workload::RoundTrip) return "rt";
    return s.senders > 1 ? "fanin" : "stream";
}

// Lists the cells in the order they run and print. The filters combine, and the result may be
// empty: --workload fanin with --peer futex leaves nothing. With two or more CPUs and no filter it
// is 2 workloads x 3 sizes x 3 placements x 7 peers = 126 cells, plus 2 placements x 2 sender
// counts x 6 peers = 24 for fan-in, 150 together.
std::vector<CellSpec> PlanCells(const Options& o, const std::vector<Placement>& places, long rt,
                                long warm, long stream) {
    std::vector<CellSpec> cells;
    // An empty filter lets every value through; otherwise the match is exact.
    auto want = [](const std::string& filter, const std::string& v) {
        return filter.empty() || filter == v;
    };
    for (const char* w : {"rt", "stream"}) {
        if (!want(o.workload, w)) continue;
        std::vector<int> sizes(std::begin(kSizes), std::end(kSizes));
        if (o.size != 0) sizes = {o.size};
        for (int size : sizes) {
            for (const Placement& p : places) {
                if (!want(o.placement, p.name)) continue;
                // The peer is the innermost loop so that cells to be compared run one after
                // another, and so that Print finds the rows of a group next to each other.
                for (const char* peer : kPeers) {
                    if (!want(o.peer, peer)) continue;
                    CellSpec c;
                    c.peer = peer;
                    c.workload = std::string(w) == "rt" ? Workload::RoundTrip : Workload::Stream;
                    c.size = size;
                    c.placement = p;
                    c.messages = c.workload == Workload::RoundTrip ? rt : stream;
                    // Only round trips get a warm-up count; a stream cell is planned with none.
                    c.warmup = c.workload == Workload::RoundTrip ? warm : 0;
                    cells.push_back(c);
                }
            }
        }
    }
    if (!want(o.workload, "fanin")) return cells;
    // Fan-in: several senders into one queue, unpinned and on two CPUs unless
    // a placement is asked for; its 1-sender comparison is the stream cell of
    // the same size and placement.
    std::vector<int> senders(std::begin(kFanInSenders), std::end(kFanInSenders));
    if (o.senders != 0) senders = {o.senders};
    for (const Placement& p : places) {
        // Without --placement this drops 1cpu and keeps the rest; with it, just the named
        // placement passes, so fan-in on one CPU can still be had by asking for 1cpu.
        if (o.placement.empty() ? p.name == "1cpu" : p.name != o.placement) continue;
        for (int n : senders) {
            for (const char* peer : kPeers) {
                if (!want(o.peer, peer) || std::string(peer) == "futex") continue;  // 1:1
                // workload and warmup keep the defaults of CellSpec here. WorkloadName calls the
                // cell "fanin" only while that default is not RoundTrip and n is above 1.
                CellSpec c;
                c.peer = peer;
                c.size = o.size != 0 ? o.size : kGoalSize;
                c.placement = p;
                c.senders = n;
                c.messages = stream;
                cells.push_back(c);
            }
        }
    }
    return cells;
}

// What makes a cell unique in the table. Message and warm-up counts are left out because they are
// the same for all cells of a workload in one run. std::tie compares by reference, member by
// member, without copying the strings.
struct Key {
    std::string workload;
    int size;
    std::string placement;
    std::string peer;
    int senders;
    bool operator<(const Key& k) const {
        return std::tie(workload, size, placement, peer, senders) <
               std::tie(k.workload, k.size, k.placement, k.peer, k.senders);
    }
};

// A round trip has one sender whatever the spec says, so its key is pinned to 1. That is also the
// default of Find, which lets rt cells be looked up without a sender count.
Key KeyOf(const CellSpec& s) {
    return {WorkloadName(s), s.size, s.placement.name, s.peer,
            s.workload == Workload::RoundTrip ? 1 : s.senders};
}

// Holds the one reported result of each cell, in the order added, with a map from key to position.
// Positions are stored, not pointers, because the vector moves its elements as it grows. For the
// same reason a pointer from Find is good only until the next Add; Run adds everything before it
// prints anything.
class Table {
  public:
    // The index is taken after the push, hence the -1. If a key came twice, both rows would print
    // but Find would return the later one.
    void Add(const CellResult& r) {
        results_.push_back(r);
        index_[KeyOf(r.spec)] = results_.size() - 1;
    }
    // Null means either that the cell was not run or that it failed. Callers need one test for
    // both, and the figures of a failed run never get into a ratio.
    const CellResult* Find(const std::string& w, int size, const std::string& place,
                           const std::string& peer, int senders = 1) const {
        auto it = index_.find({w, size, place, peer, senders});
        if (it == index_.end() || !results_[it->second].ok) return nullptr;
        return &results_[it->second];
    }
    const std::vector<CellResult>& results() const { return results_; }

    void Print() const;
    // Every cell as a row of comma-separated values, with a header line.
    void WriteCsv(FILE* f) const;
    bool PrintGoals() const;
    // Each peer's fan-in throughput over its 1-sender stream of the same cell.
    void PrintFanIn() const;

  private:
    // How many times the bus outdoes the row (above 1: faster); 0 when there
    // is nothing to compare.
    double Speed(const CellResult& r) const;
    // How the bus compares with this row, the same way round on every row:
    // "1.64x slower" (its round trip takes 1.64 times as long, or it moves
    // 1.64 times fewer messages a second), "2.10x faster", or "same".
    std::string Ratio(const CellResult& r) const;

    std::vector<CellResult> results_;
    std::map<Key, size_t> index_;
};

// fmt must hold exactly one conversion for a double. Text beyond 63 characters is cut off, not
// overrun.
std::string Fmt(const char* fmt, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

double Table::Speed(const CellResult& r) const {
    const CellSpec& s = r.spec;
    const CellResult* bus = Find(WorkloadName(s), s.size, s.placement.name, "bus",
                                 s.workload == Workload::RoundTrip ? 1 : s.senders);
    // The bus row is recognised by address: Find points into results_, so r has to be a reference
    // to an element of results_ too. A copy of the bus row would be compared with itself and come
    // out as "same" where "-" is wanted.
    if (!bus || !r.ok || &r == bus) return 0;
    // Latency is better when small and throughput when large, so the two quotients are turned
    // opposite ways and above 1 means a faster bus in both. A peer at 5 us against a bus at 8 us
    // gives 0.625, which Ratio shows as "1.60x slower".
    double q = s.workload == Workload::RoundTrip ? r.medianUs / bus->medianUs
                                                 : bus->msgsPerSec / r.msgsPerSec;
    // A zero figure makes the quotient infinite or not a number; both fail these comparisons and
    // come out as 0, nothing to compare.
    return q > 0 && q < 1e9 ? q : 0;
}

std::string Table::Ratio(const CellResult& r) const {
    double q = Speed(r);
    if (q == 0) return "-";
    // Differences within half a percent are not worth a direction: 1.004 would otherwise read
    // "1.00x faster". Below 1 the quotient is inverted, so the printed factor is above 1 either
    // way.
    if (q >= 0.995 && q <= 1.005) return "same";
    return q > 1 ? Fmt("%.2fx faster", q) : Fmt("%.2fx slower", 1 / q);
}

void Table::Print() const {
    printf("%-6s %3s %4s %-9s %-9s %9s %8s %8s %9s %8s %9s %7s %12s  %s\n", "work", "snd", "size",
           "placement", "peer", "rt-med-us", "rt-p99", "rt-p99.9", "msgs/s", "full/msg",
           "sleep/msg", "cpu-us", "the bus is", "check");
    std::string group;
    for (const CellResult& r : results_) {
        const CellSpec& s = r.spec;
        // Rows that agree in all but the peer form a group, with a blank line between groups. This
        // relies on PlanCells keeping such rows adjacent.
        std::string g =
            WorkloadName(s) + std::to_string(s.size) + s.placement.name + std::to_string(s.senders);
        if (!group.empty() && g != group) printf("\n");
        group = g;
        bool rt = s.workload == Workload::RoundTrip;
        // Gives "-" for a column that has no meaning for the workload, such as latency of a
        // stream, and for every figure of a failed run. The strings returned are temporaries,
        // which live until the end of the printf statement, so their c_str() may be passed to it.
        auto num = [&](bool show, const char* f, double v) {
            return show && r.ok ? Fmt(f, v) : std::string("-");
        };
        printf("%-6s %3d %4d %-9s %-9s %9s %8s %8s %9s %8s %9s %7s %12s  %s\n",
               WorkloadName(s).c_str(), rt ? 1 : s.senders, s.size, s.placement.name.c_str(),
               s.peer.c_str(), num(rt, "%.2f", r.medianUs).c_str(),
               num(rt, "%.2f", r.p99Us).c_str(), num(rt, "%.2f", r.p999Us).c_str(),
               num(!rt, "%.0f", r.msgsPerSec).c_str(), num(true, "%.3f", r.fullPerMsg).c_str(),
               num(true, "%.3f", r.sleepsPerMsg).c_str(), num(true, "%.2f", r.cpuUsPerMsg).c_str(),
               Ratio(r).c_str(), r.ok ? ("ok " + std::to_string(r.validated)).c_str() : "FAILED");
    }
    PrintFanIn();
    printf(
        "\nthe bus is: how the bus compares with the row's peer in the same cell: \"1.60x slower\"\n"
        "            is a median round trip 1.60 times as long (rt) or 1.60 times fewer\n"
        "            messages a second (stream, fanin); \"faster\" the other way round\n");
    printf("per message (a round trip counts as two messages):\n");
    printf("  full/msg:  sends refused as full (each retried after a yield or a sleep)\n");
    printf(
        "  sleep/msg: voluntary context switches of all the cell's processes (times one "
        "blocked)\n");
    printf("  cpu-us:    user + system CPU time of all the cell's processes, microseconds\n");
    printf("check:    messages whose sequence, sender, length and tail were verified\n");
}

// Unlike Print, a figure that does not apply becomes an empty field, and the comparison is the
// bare number from Speed, so numeric columns hold numbers or nothing. Fields are not quoted:
// workload, placement and peer come from fixed names without commas. The header and the row format
// list the same 15 columns in the same order and must be changed together.
void Table::WriteCsv(FILE* f) const {
    fprintf(f,
            "workload,senders,size,placement,peer,ok,rt_median_us,rt_p99_us,rt_p999_us,"
            "msgs_per_s,full_per_msg,sleep_per_msg,cpu_us_per_msg,bus_speed,validated\n");
    for (const CellResult& r : results_) {
        const CellSpec& s = r.spec;
        bool rt = s.workload == Workload::RoundTrip;
        auto num = [&](bool show, const char* fmt, double v) {
            return show && r.ok ? Fmt(fmt, v) : std::string();
        };
        // Empty on the bus's own row and where the bus cell is missing or failed; above 1 the bus
        // is faster.
        double q = Speed(r);
        fprintf(f, "%s,%d,%d,%s,%s,%d,%s,%s,%s,%s,%s,%s,%s,%s,%ld\n", WorkloadName(s).c_str(),
                rt ? 1 : s.senders, s.size, s.placement.name.c_str(), s.peer.c_str(), r.ok ? 1 : 0,
                num(rt, "%.3f", r.medianUs).c_str(), num(rt, "%.3f", r.p99Us).c_str(),
                num(rt, "%.3f", r.p999Us).c_str(), num(!rt, "%.0f", r.msgsPerSec).c_str(),
                num(true, "%.4f", r.fullPerMsg).c_str(), num(true, "%.4f", r.sleepsPerMsg).c_str(),
                num(true, "%.3f", r.cpuUsPerMsg).c_str(), num(q > 0, "%.4f", q).c_str(),
                r.validated);
    }
}

void Table::PrintFanIn() const {
    // One line per placement and sender count, to which each peer appends its part. The size is
    // not in the key because PlanCells gives all fan-in cells of a run the same one. The map sorts
    // by text, so "2cpu, 16" comes before "2cpu, 4".
    std::map<std::string, std::string> lines;  // placement and senders -> ratios
    for (const CellResult& r : results_) {
        const CellSpec& s = r.spec;
        if (WorkloadName(s) != "fanin" || !r.ok) continue;
        // The sender count defaults to 1, which selects the plain stream. With --workload fanin
        // that cell was not run, the peer is passed over, and with no lines at all not even the
        // heading is printed.
        const CellResult* one = Find("stream", s.size, s.placement.name, s.peer);
        if (!one) continue;
        std::string& line = lines[s.placement.name + ", " + std::to_string(s.senders)];
        // 900000 messages a second from the fan-in over 1000000 from the stream shows as 0.90x.
        // The CPU ratio reads the other way: above 1, a message costs more with several senders.
        line += "  " + s.peer + " " + Fmt("%.2fx", r.msgsPerSec / one->msgsPerSec) + " (cpu " +
                Fmt("%.2fx", r.cpuUsPerMsg / one->cpuUsPerMsg) + ")";
    }
    if (lines.empty()) return;
    printf("\nfanin / stream msgs/s (cpu-us per message in brackets):\n");
    for (const auto& [cell, line] : lines)
        printf("  %-14s senders:%s\n", cell.c_str(), line.c_str());
}

// A goal holds functions, not figures, because both parts are worked out from the finished table
// when it is printed. atLeast gives the direction of the bound: true for throughput, false for
// latency and CPU. why may be empty, and PrintGoals then prints a general hint.
struct Goal {
    std::string text;
    std::function<bool(const Table&, double*)> value;  // false: cells missing
    double bound;
    bool atLeast;
    // One line on what bounds the figure, shown when the goal is not met.
    std::function<std::string(const Table&)> why;
};

// What a goal compares costs per message in its two cells: the reason that
// applies, then the figures that show it.
std::string Bounded(const std::string& reason, const CellResult* a, const CellResult* b) {
    // A missing cell gives "-", so the line can be built whatever was run. Several senders are
    // shown with the peer, as in "bus x16".
    auto costs = [](const CellResult* c) {
        if (!c) return std::string("-");
        std::string who = c->spec.peer;
        if (c->spec.senders > 1) who += " x" + std::to_string(c->spec.senders);
        return who + " " + Fmt("%.2f sleeps, ", c->sleepsPerMsg) +
               Fmt("%.2f us CPU, ", c->cpuUsPerMsg) + Fmt("%.3f refused", c->fullPerMsg);
    };
    return reason + " (per message: " + costs(a) + "; " + costs(b) + ")";
}

// Plain a over b, without the turning round that Speed does for latency, so each goal has to pick
// its bound's direction to match. A bus median of 10 us over a sysv median of 8 us gives 1.25,
// which misses the "<= 1.1" goal. Nothing is written to out when a cell is missing.
bool Divide(const CellResult* a, const CellResult* b, bool rt, double* out) {
    if (!a || !b) return false;
    *out = rt ? a->medianUs / b->medianUs : a->msgsPerSec / b->msgsPerSec;
    return true;
}

// Also false when b used no measurable CPU time: the goal then prints n/a in place of a division
// by zero.
bool DivideCpu(const CellResult* a, const CellResult* b, double* out) {
    if (!a || !b || b->cpuUsPerMsg <= 0) return false;
    *out = a->cpuUsPerMsg / b->cpuUsPerMsg;
    return true;
}

// Prints the goals block; returns false when a goal's cells are all there but the
// goal was not met (the exit status does not depend on it).
bool Table::PrintGoals() const {
    // Static, so that the lambdas below can use it without capturing it.
    static constexpr int z = kGoalSize;
    // Goals print in this order. Workload, placement and peer are matched as plain strings against
    // what PlanCells produced; a misspelt one does not fail to compile but shows as n/a. A run
    // with --size other than kGoalSize leaves all of these goals n/a.
    std::vector<Goal> goals = {
        {"stream 2cpu: bus / bus-plain msgs/s",
         [](const Table& t, double* v) {
             return Divide(t.Find("stream", z, "2cpu", "bus"),
                           t.Find("stream", z, "2cpu", "bus-plain"), false, v);
         },
         15.0, true,
         [](const Table& t) {
             return Bounded(
                 "the adaptive wait saves a wake-up only while the receiver finds the "
                 "next message waiting; every sleep left is a wake-up through the kernel",
                 t.Find("stream", z, "2cpu", "bus"), t.Find("stream", z, "2cpu", "bus-plain"));
         }},
        {"rt 2cpu:     bus / sysv median",
         [](const Table& t, double* v) {
             return Divide(t.Find("rt", z, "2cpu", "bus"), t.Find("rt", z, "2cpu", "sysv"), true,
                           v);
         },
         1.1, false,
         [](const Table& t) {
             return Bounded(
                 "each hop wakes a process on the other CPU, and the bus adds its queue "
                 "lock and message count (semop calls) where sysv makes one msgsnd",
                 t.Find("rt", z, "2cpu", "bus"), t.Find("rt", z, "2cpu", "sysv"));
         }},
        {"rt 1cpu:     bus / sysv median",
         [](const Table& t, double* v) {
             return Divide(t.Find("rt", z, "1cpu", "bus"), t.Find("rt", z, "1cpu", "sysv"), true,
                           v);
         },
         2.0, false,
         [](const Table& t) {
             return Bounded(
                 "on one CPU each hop is a context switch, and the bus's lock and count "
                 "come on top of it",
                 t.Find("rt", z, "1cpu", "bus"), t.Find("rt", z, "1cpu", "sysv"));
         }},
        {"stream 1cpu: bus / sysv msgs/s",
         [](const Table& t, double* v) {
             return Divide(t.Find("stream", z, "1cpu", "bus"), t.Find("stream", z, "1cpu", "sysv"),
                           false, v);
         },
         0.7, true,
         [](const Table& t) {
             return Bounded(
                 "sender and receiver take turns on one CPU, and the bus pays its lock "
                 "cycles and count per message, which a kernel queue does not",
                 t.Find("stream", z, "1cpu", "bus"), t.Find("stream", z, "1cpu", "sysv"));
         }},
    };
    // Fan-in against the single-sender stream of the same placement: msgs/s
    // and CPU per delivered message.
    for (const char* place : {"unpinned", "2cpu"}) {
        for (int n : kFanInSenders) {
            // p and n are captured by value below, since the lambdas are called long after this
            // loop has ended.
            std::string p = place;
            char text[64];
            snprintf(text, sizeof text, "fanin %-8s %2d senders / stream msgs/s", place, n);
            // Four senders together must at least match the single sender's stream, while 16 may
            // drop to 0.9 of it. The text buffer is copied into the goal's string, which is why it
            // can be filled again for the CPU goal.
            goals.push_back({text,
                             [p, n](const Table& t, double* v) {
                                 return Divide(t.Find("fanin", z, p, "bus", n),
                                               t.Find("stream", z, p, "bus"), false, v);
                             },
                             n >= 16 ? 0.9 : 1.0, true,
                             [p, n](const Table& t) {
                                 return Bounded(
                                     "every sender takes the receiver's one queue lock "
                                     "in turn, and a refused send backs off",
                                     t.Find("fanin", z, p, "bus", n),
                                     t.Find("stream", z, p, "bus"));
                             }});
            snprintf(text, sizeof text, "fanin %-8s %2d senders / stream cpu-us", place, n);
            // Fan-in may use up to twice the CPU time per message of the single-sender stream.
            goals.push_back({text,
                             [p, n](const Table& t, double* v) {
                                 return DivideCpu(t.Find("fanin", z, p, "bus", n),
                                                  t.Find("stream", z, p, "bus"), v);
                             },
                             2.0, false,
                             [p, n](const Table& t) {
                                 return Bounded(
                                     "senders refused as full try again after a yield "
                                     "or a sleep, and their tries are CPU of the cell",
                                     t.Find("fanin", z, p, "bus", n),
                                     t.Find("stream", z, p, "bus"));
                             }});
        }
    }
    // The fast queues against the limits of this machine: System V msg for
    // streaming, the futex ring for round trips, their own stream for fan-in.
    auto ratio = [](const char* w, const char* place, const char* a, const char* b, int n = 1) {
        // The returned function outlives this call, so it carries its own copies of the names.
        std::string ws = w, ps = place, as = a, bs = b;
        return [ws, ps, as, bs, n](const Table& t, double* v) {
            return Divide(t.Find(ws, z, ps, as, ws == "fanin" ? n : 1),
                          t.Find(ws == "fanin" ? "stream" : ws, z, ps, bs), ws == "rt", v);
        };
    };
    goals.push_back({"stream unpinned: bus-fast / sysv msgs/s",
                     ratio("stream", "unpinned", "bus-fast", "sysv"), 2.0, true, nullptr});
    goals.push_back({"stream 2cpu: bus-fast / sysv msgs/s",
                     ratio("stream", "2cpu", "bus-fast", "sysv"), 2.0, true, nullptr});
    goals.push_back({"rt 2cpu:     bus-fast / futex median",
                     ratio("rt", "2cpu", "bus-fast", "futex"), 1.05, false, nullptr});
    goals.push_back({"rt 1cpu:     bus-fast / futex median",
                     ratio("rt", "1cpu", "bus-fast", "futex"), 1.3, false, [](const Table& t) {
                         return Bounded(
                             "on one CPU each hop is a switch to the other process: a receiver "
                             "on its sender's CPU yields to it at once, and the locks and "
                             "counters come on top of the ring's copy",
                             t.Find("rt", z, "1cpu", "bus-fast"), t.Find("rt", z, "1cpu", "futex"));
                     }});
    for (const char* place : {"unpinned", "2cpu"}) {
        // Written out here and not taken from kFanInSenders: if that list changes, this one has to
        // follow, or these goals find no cells.
        for (int n : {4, 16}) {
            std::string p = place;
            char text[64];
            snprintf(text, sizeof text, "fanin %-8s %2d bus-fast / its stream msgs/s", place, n);
            // The same peer on both sides makes this a comparison of bus-fast with its own
            // single-sender stream, to stay at 0.9 or above.
            goals.push_back({text, ratio("fanin", place, "bus-fast", "bus-fast", n), 0.9, true,
                             [p, n](const Table& t) {
                                 return Bounded(
                                     "the senders take turns at the one senders' lock: each turn "
                                     "moves the lock's, the tail's and the slot's cache lines to "
                                     "the next sender's CPU, where one sender keeps them; with "
                                     "more senders than free CPUs a holder is preempted while "
                                     "the others wait",
                                     t.Find("fanin", z, p, "bus-fast", n),
                                     t.Find("stream", z, p, "bus-fast"));
                             }});
            snprintf(text, sizeof text, "fanin %-8s %2d bus-fast / its stream cpu-us", place, n);
            goals.push_back({text,
                             [p, n](const Table& t, double* v) {
                                 return DivideCpu(t.Find("fanin", z, p, "bus-fast", n),
                                                  t.Find("stream", z, p, "bus-fast"), v);
                             },
                             2.0, false,
                             [p, n](const Table& t) {
                                 return Bounded(
                                     "senders waiting for the senders' lock spin, then call "
                                     "futex in the robust mutex again and again while it "
                                     "changes hands (bench/README.md: 1.5 futex calls a "
                                     "message with 16 senders unpinned); waiting asleep in "
                                     "turn would cost a wake-up a message instead",
                                     t.Find("fanin", z, p, "bus-fast", n),
                                     t.Find("stream", z, p, "bus-fast"));
                             }});
        }
    }
    printf("\ngoals (%d bytes):\n", z);
    bool all = true;
    for (const Goal& g : goals) {
        double v = 0;
        // A goal without its cells is shown but does not count as missed, so a filtered run can
        // still return true.
        if (!g.value(*this, &v)) {
            printf("  %-44s %s %4.1f   %8s   n/a (cells not run or failed)\n", g.text.c_str(),
                   g.atLeast ? ">=" : "<=", g.bound, "-");
            continue;
        }
        // The bound itself counts as met. The test uses the full value while the line shows two
        // decimals: 1.104 against a bound of 1.1 prints as 1.10x and is NOT met.
        bool met = g.atLeast ? v >= g.bound : v <= g.bound;
        all = all && met;
        printf("  %-44s %s %4.1f   %7.2fx   %s\n", g.text.c_str(), g.atLeast ? ">=" : "<=", g.bound,
               v, met ? "met" : "NOT met");
        if (!met)
            printf("      bounded by: %s\n",
                   g.why ? g.why(*this).c_str()
                         : "not said for this goal; see sleep/msg and cpu-us of its cells");
    }
    // Fixed text: nothing here is measured or checked by this program, so the limits have to be
    // kept by hand in line with the programs named.
    printf(
        "measured by the other programs:\n"
        "  system calls per streamed message (bench/syscalls.sh) <= 10.5; bus-fast <= 0.2\n"
        "  bus-fast idle: no CPU while nothing flows (its receiver spins at most 20 us)\n"
        "  a refused send: one system call to tell full from nobody holding the queue\n"
        "  orvane-bench-lb: median seize round trip <= 1.6x the bare bus (--protocol fast: the\n"
        "                   bare fast bus); 4-peer throughput\n"
        "                   >= 2x 1-peer; 16-peer (--peers 16) >= 4-peer; idle CPU < 1 %%\n"
        "  orvane-bench-mgt: median GET_PARAM round trip <= 1.6x the bare bus; idle CPU < 1 %%\n"
        "  (the stream against System V msg is information only: the table's last columns)\n");
    return all;
}

// A peer's note comes back with every cell it ran in, over workloads and placements. The set lets
// each distinct line through once, while a note that differs for the same peer and size still gets
// its own line.
void PrintNotes(const Table& t) {
    std::set<std::string> seen;
    printf("\nqueues:\n");
    for (const CellResult& r : t.results()) {
        if (r.note.empty()) continue;
        std::string line = r.spec.peer + " (" + std::to_string(r.spec.size) + " bytes): " + r.note;
        if (seen.insert(line).second) printf("  %s\n", line.c_str());
    }
}

// The heading waits for the first failure, so a run without one prints nothing. The result decides
// the exit status of Run.
bool PrintFailures(const Table& t) {
    bool any = false;
    for (const CellResult& r : t.results()) {
        if (r.ok) continue;
        if (!any) printf("\nfailures:\n");
        any = true;
        printf("  %s %d %s %s: %s\n", WorkloadName(r.spec).c_str(), r.spec.size,
               r.spec.placement.name.c_str(), r.spec.peer.c_str(), r.error.c_str());
    }
    return any;
}

// The one figure that matters for the progress line: the same median or throughput that MedianRun
// ranks runs by.
std::string Brief(const CellResult& r) {
    if (!r.ok) return "FAILED";
    if (r.spec.workload == Workload::RoundTrip) return Fmt("median %.2f us", r.medianUs);
    return Fmt("%.0f msgs/s", r.msgsPerSec);
}

// The run with the median figure (round trip latency, or throughput) of
// runs, or the first failed one: any failed run makes the cell fail.
CellResult MedianRun(std::vector<CellResult> runs) {
    // Checked before sorting, since the figures of a failed run have no place in an order. Run
    // stops repeating a cell once it fails, so there is at most one failed run here, the last.
    for (const CellResult& r : runs)
        if (!r.ok) return r;
    auto figure = [](const CellResult& r) {
        return r.spec.workload == Workload::RoundTrip ? r.medianUs : r.msgsPerSec;
    };
    // Sorts the function's own copy, so the caller's order is untouched unless it moved the vector
    // in.
    std::sort(runs.begin(), runs.end(),
              [&](const CellResult& a, const CellResult& b) { return figure(a) < figure(b); });
    // A whole run is returned, not a median per column, so percentiles, CPU time and throughput in
    // a row belong together. With 5 runs this is the third; with 4 it is the upper of the middle
    // two, the slower one for latency and the faster one for throughput. The list must not be
    // empty.
    return runs[runs.size() / 2];
}

int Run(const Options& o) {
    // The file is opened first, so that a path that cannot be written fails
    // before minutes of measurements, not after them.
    FILE* csv = nullptr;
    // Nothing is written to this stream until all cells have run, so processes forked in between
    // inherit an empty buffer for it.
    if (!o.csv.empty() && (csv = fopen(o.csv.c_str(), "w")) == nullptr) {
        fprintf(stderr, "orvane-bench: cannot write %s: %s\n", o.csv.c_str(), strerror(errno));
        return 1;
    }
    std::vector<int> cpus = AllowedCpus();
    std::vector<Placement> places = Placements(cpus);
    long rt = o.messages ? o.messages : (o.quick ? 2000 : 40000);
    // 2000 warm-up round trips in a full run, 100 in a quick one. They come on top of rt, not out
    // of it.
    long warm = rt / 20;
    long stream = o.messages ? o.messages : (o.quick ? 20000 : 200000);
    PrintMachine(o, cpus, places, rt, warm, stream);
    // The cells run in processes made with fork(), which copies stdio buffers: text still pending
    // here could be printed again by a child. The loop below writes to stderr only, so stdout
    // stays empty until the table.
    fflush(stdout);
    std::vector<CellSpec> cells = PlanCells(o, places, rt, warm, stream);
    // One object per peer name, made at its first cell and used again for all its later cells and
    // rounds. They are destroyed when Run returns, before main calls cleanup::RunAll.
    std::map<std::string, std::unique_ptr<Peer>> peers;
    Table table;
    int64_t t0 = NowNs();
    // With --repeat, every cell runs once in each round: a machine whose
    // speed drifts (other tenants, frequency) then moves all cells' medians
    // alike, and the ratios between cells stay fair.
    std::vector<std::vector<CellResult>> runs(cells.size());
    for (int round = 1; round <= o.repeat; ++round) {
        for (size_t i = 0; i < cells.size(); ++i) {
            const CellSpec& c = cells[i];
            // One failed run already makes the cell fail in MedianRun, so further rounds of it
            // would only cost time.
            if (!runs[i].empty() && !runs[i].back().ok) continue;
            // A name not seen before gets a null entry from operator[], which the next line fills.
            std::unique_ptr<Peer>& p = peers[c.peer];
            if (!p) p = MakePeer(c.peer);
            runs[i].push_back(RunCell(*p, c));
            const std::string of = o.repeat > 1 ? " (round " + std::to_string(round) + " of " +
                                                      std::to_string(o.repeat) + ")"
                                                : std::string();
            // Progress goes to stderr so that stdout can be redirected and hold just the report.
            fprintf(stderr, "[%zu/%zu] %-6s %4d %-8s %-9s %s%s\n", i + 1, cells.size(),
                    WorkloadName(c).c_str(), c.size, c.placement.name.c_str(), c.peer.c_str(),
                    Brief(runs[i].back()).c_str(), of.c_str());
        }
    }
    // Adds the cells in planned order, which the grouping in Print needs. Every entry has at least
    // one run because repeat is 1 or more. The runs are moved out, so the list is spent after
    // this.
    for (std::vector<CellResult>& r : runs)
        table.Add(MedianRun(std::move(r)));
    table.Print();
    table.PrintGoals();
    PrintNotes(table);
    bool failed = PrintFailures(table);
    printf("\n%zu cells in %.1f s\n", cells.size(), static_cast<double>(NowNs() - t0) / 1e9);
    if (csv != nullptr) {
        table.WriteCsv(csv);
        // Rows may sit in the buffer until fclose writes them, so a full disk can show up there
        // first. Both results are checked before the file is reported as written.
        if (ferror(csv) != 0 || fclose(csv) != 0) {
            fprintf(stderr, "orvane-bench: cannot write %s: %s\n", o.csv.c_str(), strerror(errno));
            return 1;
        }
        printf("cells written to %s (bench/plot.sh %s draws them)\n", o.csv.c_str(), o.csv.c_str());
    }
    // Failed cells decide the status; goals that were not met do not.
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace orvane_bench

// Parse comes first, so --help, --version and usage errors end the program before any set-up. The
// cleanup is installed before Run makes its first peer and is run after Run has returned and its
// peers are gone; the status kept in rc is that of Run.
int main(int argc, char** argv) {
    using namespace orvane_bench;
    Options o;
    int rc = Parse(argc, argv, &o);
    if (rc >= 0) return rc;
    cleanup::Install("orvane-bench");
    rc = Run(o);
    cleanup::RunAll();
    return rc;
}
