// orvane-busadm watch and metrics. Both only read the bus: each look at a queue
// is one snapshot (icb_adm_QueSnapshot), which holds the queue's lock, bounded,
// while it counts the free list, and changes no semaphore value.
#include "busadm_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus_adm.h"
#include "bus_cfg.h"
#include "bus_sem.h"
#include "orvane_cli.h"
#include "shmque.h"

namespace {

// How long a snapshot may wait for a queue's lock before it counts nothing
// under it: a stuck lock must not hold up the view of the other queues.
const int kLockWaitMs = 200;

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string utcNow() {
    time_t t = time(nullptr);
    tm parts;
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buf;
}

// What one look at the bus found: the snapshots of the queues whose records
// could be read and the queues whose records could not. When the bus cannot
// be read at all, readable is false and why says what failed.
struct Damaged {
    int handle;
    std::string name;
    std::string fault;
};
struct BusView {
    bool readable = false;
    std::string why;
    std::vector<icbQueSnapshot_t> queues;
    std::vector<Damaged> damaged;
};

BusView lookAtBus() {
    BusView v;
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr) {
        v.why = "nothing of it is mapped";
        return v;
    }
    if (icb_SegUsable(seg) != 0) {
        v.why =
            "its header is not usable (not of this layout, or the file is shorter than the "
            "header says)";
        return v;
    }
    if (ApSemGetVal(SEM_GLOBAL, pSegm, 0) < 0) {
        v.why = "its semaphore sets cannot be read";
        return v;
    }
    v.readable = true;
    for (int i = 1; i <= seg->numQueues; ++i) {
        icbQueSnapshot_t s;
        if (icb_adm_QueSnapshot(i, &s, kLockWaitMs) == 0) {
            v.queues.push_back(s);
            continue;
        }
        const ShQue* q = GetQue(seg, i);
        const char* fault = nullptr;
        icbQueLayout_t layout;
        icb_QueLayoutOf(i, &layout, &fault);
        v.damaged.push_back({i, q ? std::string(q->name, strnlen(q->name, 15)) : std::string(),
                             fault ? fault : "record"});
    }
    return v;
}

// The figures of one queue over one interval. The counters are unsigned words
// that wrap: a difference of two readings is right across a wrap.
struct Rates {
    double in = 0, out = 0, refused = 0, refusedFull = 0, refusedNoReceiver = 0;
};

Rates ratesOf(const icbQueSnapshot_t& before, const icbQueSnapshot_t& now, double dt) {
    Rates r;
    if (dt <= 0) return r;
    const icbQueCounters_t &a = before.counters, &b = now.counters;
    r.in = static_cast<uint32_t>(b.queued - a.queued) / dt;
    r.out = static_cast<uint32_t>(b.taken - a.taken) / dt;
    r.refusedFull = static_cast<uint32_t>(b.refusedFull - a.refusedFull) / dt;
    r.refusedNoReceiver = static_cast<uint32_t>(b.refusedNoReceiver - a.refusedNoReceiver) / dt;
    r.refused = r.refusedFull + r.refusedNoReceiver;
    return r;
}

const icbQueSnapshot_t* find(const std::vector<icbQueSnapshot_t>& all, int handle) {
    for (const icbQueSnapshot_t& s : all)
        if (s.handle == handle) return &s;
    return nullptr;
}

std::string queueName(const icbQueSnapshot_t& s) {
    return std::string(s.name, strnlen(s.name, sizeof s.name));
}

// A name as a terminal shows it: control bytes (a damaged or hostile record's
// name could move the cursor or clear the screen) become '?'.
std::string shown(const std::string& name) {
    std::string t = name;
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return t;
}

const char* yesNo(int v) {
    return v < 0 ? "?" : v ? "yes" : "no";
}

std::string number(int v) {
    return v < 0 ? std::string("?") : std::to_string(v);
}

std::string rate(double v) {
    char buf[32];
    if (v < 1e5) {
        snprintf(buf, sizeof buf, "%.1f", v);
    } else if (v < 1e7) {
        snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        snprintf(buf, sizeof buf, "%.1fM", v / 1e6);
    }
    return buf;
}

// The columns of the table, in order. Those with a rank are left out when the
// terminal is too narrow for all of them, the lowest rank first.
struct Column {
    const char* head;
    bool left;  // aligned left (text), else right (numbers)
    int rank;   // 0: always shown
};
const Column kColumns[] = {{"H", true, 0},          {"QUEUE", true, 0},      {"OWNER", false, 4},
                           {"ALIVE", true, 1},      {"HELD", true, 0},       {"WAITING", false, 0},
                           {"FREE", false, 3},      {"IN/S", false, 0},      {"OUT/S", false, 0},
                           {"REFUSED/S", false, 5}, {"HIGH-WATER", false, 2}};
const size_t kNumColumns = sizeof kColumns / sizeof kColumns[0];

// Keys from the terminal while the table is shown: no echo, no line editing,
// so that a single q is read at once. The terminal is given back as it was
// when watch ends, also by a signal.
struct termios g_savedTerminal;
int g_keysFd = -1;
volatile sig_atomic_t g_stopSignal = 0;

// Columns of the terminal that out is, 80 when it does not say.
int terminalWidth(FILE* out) {
    winsize w{};
    if (ioctl(fileno(out), TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    return 80;
}

// One refresh as a table, for a person at a terminal, no wider than it.
void printTable(FILE* out, const BusView& now, const std::vector<icbQueSnapshot_t>& before,
                double dt, double interval) {
    const int width = terminalWidth(out);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head;
    for (const Column& c : kColumns)
        head.push_back(c.head);
    rows.push_back(head);
    for (const icbQueSnapshot_t& s : now.queues) {
        const icbQueSnapshot_t* b = find(before, s.handle);
        Rates r = b ? ratesOf(*b, s, dt) : Rates();
        rows.push_back({std::to_string(s.handle), shown(queueName(s)), std::to_string(s.ownerPid),
                        s.ownerPid ? yesNo(s.ownerAlive) : "-", yesNo(s.held),
                        std::to_string(s.waiting), number(s.freeBlocks), rate(r.in), rate(r.out),
                        rate(r.refused), std::to_string(s.counters.highWater)});
    }
    std::vector<size_t> w(kNumColumns, 0);
    for (const std::vector<std::string>& row : rows)
        for (size_t i = 0; i < kNumColumns; ++i)
            w[i] = std::max(w[i], row[i].size());
    std::vector<bool> shownColumn(kNumColumns, true);
    auto total = [&] {
        size_t t = 0;
        for (size_t i = 0; i < kNumColumns; ++i)
            if (shownColumn[i]) t += w[i] + (t ? 1 : 0);
        return t;
    };
    for (int rank = 1; rank <= 5 && total() > static_cast<size_t>(width); ++rank)
        for (size_t i = 0; i < kNumColumns; ++i)
            if (kColumns[i].rank == rank) shownColumn[i] = false;
    // Still too wide: the names are cut, to five bytes at the least.
    if (total() > static_cast<size_t>(width))
        w[1] = std::max<size_t>(5, w[1] - std::min(w[1], total() - static_cast<size_t>(width)));

    // The top line: how to quit always, the rest as far as the width allows.
    char every[32];
    snprintf(every, sizeof every, "every %.3g s", interval);
    std::vector<std::string> parts = {
        "orvane-busadm watch", utcNow(), every,
        std::to_string(now.queues.size() + now.damaged.size()) + " queues"};
    // Keys are read only from a terminal on standard input.
    const std::string hint = g_keysFd >= 0 ? "q quits" : "";
    std::string top;
    for (;;) {
        top.clear();
        for (const std::string& p : parts)
            top += (top.empty() ? "" : "  ") + p;
        if (!hint.empty()) top += (top.empty() ? "" : "  ") + hint;
        if (top.size() <= static_cast<size_t>(width) || parts.empty()) break;
        parts.erase(parts.begin());
    }
    fprintf(out, "%s\n", top.c_str());
    for (const std::vector<std::string>& row : rows) {
        std::string line;
        for (size_t i = 0; i < kNumColumns; ++i) {
            if (!shownColumn[i]) continue;
            std::string cell = row[i].substr(0, w[i]);
            std::string pad(w[i] - cell.size(), ' ');
            if (!line.empty()) line += ' ';
            line += kColumns[i].left ? cell + pad : pad + cell;
        }
        // Trailing blanks would only push a narrow terminal into wrapping.
        line.erase(line.find_last_not_of(' ') + 1);
        fprintf(out, "%s\n", line.c_str());
    }
    for (const Damaged& d : now.damaged) {
        std::string line = std::to_string(d.handle) + " " + shown(d.name) + "  record damaged (" +
                           d.fault + "): re-create the bus";
        fprintf(out, "%.*s\n", width, line.c_str());
    }
}

// One refresh as self-contained lines, for a log or a pipe.
void printLines(FILE* out, const BusView& now, const std::vector<icbQueSnapshot_t>& before,
                double dt) {
    std::string t = utcNow();
    for (const icbQueSnapshot_t& s : now.queues) {
        const icbQueSnapshot_t* b = find(before, s.handle);
        Rates r = b ? ratesOf(*b, s, dt) : Rates();
        fprintf(out,
                "time=%s queue=%s handle=%d owner=%d alive=%s held=%s waiting=%d free=%s "
                "in/s=%.1f out/s=%.1f refused/s=%.1f high-water=%u\n",
                t.c_str(), queueName(s).c_str(), s.handle, s.ownerPid, yesNo(s.ownerAlive),
                yesNo(s.held), s.waiting, number(s.freeBlocks).c_str(), r.in, r.out, r.refused,
                s.counters.highWater);
    }
    for (const Damaged& d : now.damaged)
        fprintf(out, "time=%s queue=%s handle=%d damaged=yes\n", t.c_str(), shown(d.name).c_str(),
                d.handle);
}

double rounded(double v) {
    return std::round(v * 10) / 10;
}

void printJson(FILE* out, const BusView& now, const std::vector<icbQueSnapshot_t>& before,
               double dt, double interval) {
    using nlohmann::json;
    json doc = {{"command", "watch"},
                {"time", utcNow()},
                {"interval_s", interval},
                {"elapsed_s", std::round(dt * 1000) / 1000},
                {"queues", json::array()}};
    for (const icbQueSnapshot_t& s : now.queues) {
        const icbQueSnapshot_t* b = find(before, s.handle);
        Rates r = b ? ratesOf(*b, s, dt) : Rates();
        json q = {{"handle", s.handle},
                  {"name", queueName(s)},
                  {"damaged", false},
                  {"owner", {{"pid", s.ownerPid}, {"alive", s.ownerAlive != 0}}},
                  {"held", s.held < 0 ? json(nullptr) : json(s.held != 0)},
                  {"waiting", s.waiting},
                  {"free", s.freeBlocks < 0 ? json(nullptr) : json(s.freeBlocks)},
                  {"blocks", s.numBlocks},
                  {"in_per_s", rounded(r.in)},
                  {"out_per_s", rounded(r.out)},
                  {"refused_per_s", rounded(r.refused)},
                  {"refused_full_per_s", rounded(r.refusedFull)},
                  {"refused_no_receiver_per_s", rounded(r.refusedNoReceiver)},
                  {"high_water", s.counters.highWater}};
        doc["queues"].push_back(q);
    }
    for (const Damaged& d : now.damaged)
        doc["queues"].push_back(
            {{"handle", d.handle}, {"name", d.name}, {"damaged", true}, {"fault", d.fault}});
    // Names are bytes: what is no UTF-8 becomes U+FFFD rather than an error.
    fprintf(out, "%s\n", doc.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

bool written(FILE* out) {
    if (fflush(out) == 0 && !ferror(out)) return true;
    fprintf(stderr, "orvane-busadm: cannot write the output: %s\n",
            orvane::cli::SystemText(errno).c_str());
    return false;
}

// --- Prometheus text exposition format -------------------------------------------

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0.
size_t utf8Length(const unsigned char* p, size_t n) {
    unsigned c = p[0];
    size_t len = c < 0x80                 ? 1
                 : c >= 0xC2 && c <= 0xDF ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    if (len == 0 || len > n) return 0;
    unsigned v = len == 1 ? c : c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return len;
}

// A label value: backslash, double quote and line feed escaped; bytes that are
// no UTF-8 (a name is bytes) replaced by U+FFFD, as the format wants UTF-8.
std::string labelValue(const std::string& name) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
    std::string out;
    for (size_t i = 0; i < name.size();) {
        char c = name[i];
        size_t len = utf8Length(p + i, name.size() - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.append(name, i, len);
        }
        i += len;
    }
    return out;
}

struct Family {
    const char* name;
    const char* type;
    const char* help;
    // The sample's value; NaN when it is not known.
    double (*value)(const icbQueSnapshot_t&);
};

double known(int v) {
    return v < 0 ? NAN : static_cast<double>(v);
}

// NOLINTNEXTLINE(cert-err58-cpp): constant texts and numbers; built before main.
const Family kFamilies[] = {
    {"orvane_queue_messages_queued_total", "counter",
     "Messages linked onto the queue since the bus was created (a 32-bit count that wraps).",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.counters.queued); }},
    {"orvane_queue_messages_taken_total", "counter",
     "Messages taken off the queue by its receivers since the bus was created.",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.counters.taken); }},
    {"orvane_queue_sends_refused_full_total", "counter",
     "Sends refused because the queue had no free block.",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.counters.refusedFull); }},
    {"orvane_queue_sends_refused_no_receiver_total", "counter",
     "Sends refused because no process held the queue.",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.counters.refusedNoReceiver); }},
    {"orvane_queue_high_water_messages", "gauge",
     "The largest number of messages waiting in the queue since the bus was created.",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.counters.highWater); }},
    {"orvane_queue_waiting_messages", "gauge", "Messages waiting in the queue.",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.waiting); }},
    {"orvane_queue_free_blocks", "gauge",
     "Blocks on the queue's free list (NaN when its lock stayed taken).",
     [](const icbQueSnapshot_t& s) { return known(s.freeBlocks); }},
    {"orvane_queue_blocks", "gauge", "All message blocks of the queue.",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.numBlocks); }},
    {"orvane_queue_held", "gauge",
     "1 while a live process holds the queue and receives from it, else 0.",
     [](const icbQueSnapshot_t& s) { return known(s.held); }},
    {"orvane_queue_owner_pid", "gauge", "The last process that took the queue (0: none yet).",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.ownerPid); }},
    {"orvane_queue_owner_alive", "gauge", "1 while the last process that took the queue runs.",
     [](const icbQueSnapshot_t& s) { return static_cast<double>(s.ownerPid ? s.ownerAlive : 0); }},
};

std::string sampleValue(double v) {
    if (std::isnan(v)) return "NaN";
    char buf[32];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string exposition(const BusView& v, const std::string& bus) {
    const std::string busLabel = "bus=\"" + labelValue(bus) + "\"";
    std::string text;
    for (const Family& f : kFamilies) {
        text += std::string("# HELP ") + f.name + " " + f.help + "\n";
        text += std::string("# TYPE ") + f.name + " " + f.type + "\n";
        for (const icbQueSnapshot_t& s : v.queues) {
            text += std::string(f.name) + "{" + busLabel + ",queue=\"" + labelValue(queueName(s)) +
                    "\"} " + sampleValue(f.value(s)) + "\n";
        }
    }
    // A damaged record's name may be empty or anyone's: a series twice would
    // make the whole scrape fail, so such a queue is named by its handle.
    std::vector<std::string> names;
    text +=
        "# HELP orvane_queue_damaged 1 when the queue's record is damaged (its other figures "
        "are left out), else 0.\n# TYPE orvane_queue_damaged gauge\n";
    for (const icbQueSnapshot_t& s : v.queues) {
        names.push_back(queueName(s));
        text +=
            "orvane_queue_damaged{" + busLabel + ",queue=\"" + labelValue(names.back()) + "\"} 0\n";
    }
    for (const Damaged& d : v.damaged) {
        std::string name = d.name;
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end())
            name = "que[" + std::to_string(d.handle) + "]";
        names.push_back(name);
        text += "orvane_queue_damaged{" + busLabel + ",queue=\"" + labelValue(name) + "\"} 1\n";
    }
    return text;
}

// One line per damaged queue on standard error.
void sayDamaged(const BusView& v) {
    for (const Damaged& d : v.damaged)
        fprintf(stderr,
                "orvane-busadm: que[%d](%s): the queue's record is damaged (%s); its figures are "
                "left out; re-create the bus\n",
                d.handle, shown(d.name).c_str(), d.fault.c_str());
}

void sayUnreadable(const BusView& v) {
    fprintf(stderr, "orvane-busadm: cannot read the bus %s of %s: %s\n", pSegm->fileName,
            lowcfg_GetCfgFileName(), v.why.c_str());
}

// Writes text to path through a temporary file of the same directory and a
// rename, so that a reader sees the old file or the new one, never a part.
// Only a regular file is replaced: a rename over a device, a directory or a
// link would replace that instead. The temporary file is made new, so that a
// link planted under its name cannot redirect the write.
bool writeAtomically(const std::string& path, const std::string& text) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "orvane-busadm: %s is not a regular file; not replaced\n", path.c_str());
        return false;
    }
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "orvane-busadm: cannot write %s: %s\n", tmp.c_str(),
                orvane::cli::SystemText(errno).c_str());
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    int e = done == text.size() ? 0 : errno;
    if (e == 0 && fsync(fd) != 0) e = errno;
    if (close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e == 0) return true;
    unlink(tmp.c_str());
    fprintf(stderr, "orvane-busadm: cannot write %s: %s\n", path.c_str(),
            orvane::cli::SystemText(e).c_str());
    return false;
}

// The bus file as watch mapped it. A bus deleted under the view leaves the
// mapping in place, so the view would go on showing the old file's figures
// (and question marks for its removed semaphores): each refresh first looks
// whether the file is still the one mapped.
struct MappedFile {
    dev_t dev = 0;
    ino_t ino = 0;
};

MappedFile mappedFile() {
    MappedFile m;
    struct stat st;
    if (stat(pSegm->fileName, &st) == 0) {
        m.dev = st.st_dev;
        m.ino = st.st_ino;
    }
    return m;
}

// Empty while the bus is the one mapped, else what became of it.
std::string whatBecame(const MappedFile& m) {
    struct stat st;
    if (stat(pSegm->fileName, &st) != 0) {
        if (errno == ENOENT)
            return std::string("bus deleted: its bus file ") + pSegm->fileName + " is gone";
        return std::string("the bus file ") + pSegm->fileName +
               " cannot be looked at: " + orvane::cli::SystemText(errno);
    }
    if (st.st_dev != m.dev || st.st_ino != m.ino)
        return std::string("bus deleted and created again: ") + pSegm->fileName +
               " is another file now; watch again to see the new bus";
    if (static_cast<uint64_t>(st.st_size) < pSegm->mapping.length)
        return std::string("the bus file ") + pSegm->fileName + " was cut short under the view";
    if (ApSemGetVal(SEM_GLOBAL, pSegm, 0) < 0) return "bus deleted: its semaphore sets are gone";
    return std::string();
}

void onStopSignal(int sig) {
    g_stopSignal = sig;
}

bool takeKeys(int fd) {
    if (!isatty(fd) || tcgetattr(fd, &g_savedTerminal) != 0) return false;
    struct termios t = g_savedTerminal;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    g_keysFd = fd;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    return true;
}

void giveKeysBack() {
    if (g_keysFd < 0) return;
    tcsetattr(g_keysFd, TCSANOW, &g_savedTerminal);
    g_keysFd = -1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(sig, SIG_DFL);
}

// Waits until `when` (monotonic seconds). False when q was pressed or a stop
// signal came first.
bool waitUntil(double when) {
    for (;;) {
        if (g_stopSignal != 0) return false;
        double left = when - nowSeconds();
        if (left <= 0) return true;
        int ms = static_cast<int>(std::ceil(left * 1000));
        if (g_keysFd < 0) {
            timespec t;
            t.tv_sec = static_cast<time_t>(left);
            t.tv_nsec = static_cast<long>((left - static_cast<double>(t.tv_sec)) * 1e9);
            nanosleep(&t, nullptr);
            continue;
        }
        pollfd p = {g_keysFd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) continue;
        char keys[64];
        ssize_t n = read(g_keysFd, keys, sizeof keys);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            g_keysFd = -1;  // no terminal to read keys from any more: wait without
            continue;
        }
        for (ssize_t i = 0; i < n; ++i)
            if (keys[i] == 'q' || keys[i] == 'Q') return false;
    }
}

int watchLoop(const BusadmWatchOptions& o, FILE* out, bool terminal) {
    const MappedFile mapped = mappedFile();
    BusView first = lookAtBus();
    if (!first.readable) {
        sayUnreadable(first);
        return 1;
    }
    sayDamaged(first);
    int status = first.damaged.empty() ? 0 : 1;
    std::vector<icbQueSnapshot_t> before = first.queues;
    double start = nowSeconds(), last = start;
    for (long k = 1; o.count == 0 || k <= o.count; ++k) {
        // Refreshes keep to the interval's grid, whatever a snapshot costs.
        if (!waitUntil(start + static_cast<double>(k) * o.interval)) break;
        std::string gone = whatBecame(mapped);
        if (!gone.empty()) {
            fflush(out);
            fprintf(stderr, "orvane-busadm: %s\n", gone.c_str());
            return 1;
        }
        BusView now = lookAtBus();
        if (!now.readable) {
            sayUnreadable(now);
            return 1;
        }
        if (now.damaged.size() != first.damaged.size()) sayDamaged(now);
        if (!now.damaged.empty()) status = 1;
        double t = nowSeconds(), dt = t - last;
        if (o.json) {
            printJson(out, now, before, dt, o.interval);
        } else if (terminal) {
            fputs("\033[H\033[J", out);  // home and clear: the view is refreshed in place
            printTable(out, now, before, dt, o.interval);
        } else {
            printLines(out, now, before, dt);
        }
        if (!written(out)) return 1;
        before.swap(now.queues);
        first.damaged.swap(now.damaged);
        last = t;
    }
    return status;
}

}  // namespace

int BusadmWatch(const BusadmWatchOptions& o, FILE* out, BusadmAttach attach) {
    if (!attach()) return 1;
    const bool terminal = !o.json && isatty(fileno(out));
    g_stopSignal = 0;
    if (terminal) takeKeys(STDIN_FILENO);
    int status = watchLoop(o, out, terminal);
    giveKeysBack();
    // A stop signal keeps its usual ending, now that the terminal is restored.
    if (g_stopSignal != 0) raise(g_stopSignal);
    return status;
}

std::string BusadmBusLabel() {
    char file[256];
    lowcfg_GetProfileStr("bus:shmem", "shmem_file", file, sizeof file, "");
    return file;
}

std::string BusadmLabelValue(const std::string& text) {
    return labelValue(text);
}

int BusadmExposition(const std::string& busLabel, std::string* text) {
    BusView v = lookAtBus();
    text->clear();
    if (!v.readable) {
        sayUnreadable(v);
        return 2;
    }
    sayDamaged(v);
    *text = exposition(v, busLabel);
    return v.damaged.empty() ? 0 : 1;
}

int BusadmMetrics(const std::string& textfile, FILE* out, BusadmAttach attach) {
    if (!attach()) return 1;
    std::string text;
    int looked = BusadmExposition(BusadmBusLabel(), &text);
    // A bus that cannot be read leaves an earlier file as it was: a scraper
    // sees it go stale rather than a file without samples.
    if (looked == 2) return 1;
    int status = looked == 0 ? 0 : 1;
    if (!textfile.empty()) return writeAtomically(textfile, text) ? status : 1;
    fputs(text.c_str(), out);
    return written(out) ? status : 1;
}
