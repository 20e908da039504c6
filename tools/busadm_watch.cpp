// orvane-busadm watch and metrics. Both only read the bus: each look at a queue
// is one snapshot (icb_adm_QueSnapshot), which holds the queue's lock, bounded,
// while it counts the free list, and changes no semaphore value.
#include "busadm_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus_adm.h"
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

void sleepUntil(double when) {
    double left = when - nowSeconds();
    if (left <= 0) return;
    timespec t;
    t.tv_sec = static_cast<time_t>(left);
    t.tv_nsec = static_cast<long>((left - static_cast<double>(t.tv_sec)) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

std::string utcNow() {
    time_t t = time(nullptr);
    tm parts;
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buf;
}

// One snapshot of every defined queue.
std::vector<icbQueSnapshot_t> snapshotAll() {
    std::vector<icbQueSnapshot_t> all;
    ShSeg* seg = pSegm->base;
    if (!pSegm->mapped || seg == nullptr || icb_SegUsable(seg) != 0) return all;
    for (int i = 1; i <= seg->numQueues; ++i) {
        icbQueSnapshot_t s;
        if (icb_adm_QueSnapshot(i, &s, kLockWaitMs) == 0) all.push_back(s);
    }
    return all;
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

const char* yesNo(int v) {
    return v < 0 ? "?" : v ? "yes" : "no";
}

std::string number(int v) {
    return v < 0 ? std::string("?") : std::to_string(v);
}

// One refresh as a table, for a person at a terminal.
void printTable(FILE* out, const std::vector<icbQueSnapshot_t>& now,
                const std::vector<icbQueSnapshot_t>& before, double dt, double interval) {
    fprintf(out, "orvane-busadm watch  %s  every %.3g s  (%zu queues)\n", utcNow().c_str(),
            interval, now.size());
    fprintf(out, "%-3s %-15s %8s %-5s %-4s %7s %6s %9s %9s %9s %10s\n", "H", "QUEUE", "OWNER",
            "ALIVE", "HELD", "WAITING", "FREE", "IN/S", "OUT/S", "REFUSED/S", "HIGH-WATER");
    for (const icbQueSnapshot_t& s : now) {
        const icbQueSnapshot_t* b = find(before, s.handle);
        Rates r = b ? ratesOf(*b, s, dt) : Rates();
        fprintf(out, "%-3d %-15s %8d %-5s %-4s %7d %6s %9.1f %9.1f %9.1f %10u\n", s.handle,
                queueName(s).c_str(), s.ownerPid, s.ownerPid ? yesNo(s.ownerAlive) : "-",
                yesNo(s.held), s.waiting, number(s.freeBlocks).c_str(), r.in, r.out, r.refused,
                s.counters.highWater);
    }
}

// One refresh as self-contained lines, for a log or a pipe.
void printLines(FILE* out, const std::vector<icbQueSnapshot_t>& now,
                const std::vector<icbQueSnapshot_t>& before, double dt) {
    std::string t = utcNow();
    for (const icbQueSnapshot_t& s : now) {
        const icbQueSnapshot_t* b = find(before, s.handle);
        Rates r = b ? ratesOf(*b, s, dt) : Rates();
        fprintf(out,
                "time=%s queue=%s handle=%d owner=%d alive=%s held=%s waiting=%d free=%s "
                "in/s=%.1f out/s=%.1f refused/s=%.1f high-water=%u\n",
                t.c_str(), queueName(s).c_str(), s.handle, s.ownerPid, yesNo(s.ownerAlive),
                yesNo(s.held), s.waiting, number(s.freeBlocks).c_str(), r.in, r.out, r.refused,
                s.counters.highWater);
    }
}

double rounded(double v) {
    return std::round(v * 10) / 10;
}

void printJson(FILE* out, const std::vector<icbQueSnapshot_t>& now,
               const std::vector<icbQueSnapshot_t>& before, double dt, double interval) {
    using nlohmann::json;
    json doc = {{"command", "watch"},
                {"time", utcNow()},
                {"interval_s", interval},
                {"elapsed_s", std::round(dt * 1000) / 1000},
                {"queues", json::array()}};
    for (const icbQueSnapshot_t& s : now) {
        const icbQueSnapshot_t* b = find(before, s.handle);
        Rates r = b ? ratesOf(*b, s, dt) : Rates();
        json q = {{"handle", s.handle},
                  {"name", queueName(s)},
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
    // Names are bytes: what is no UTF-8 becomes U+FFFD rather than an error.
    fprintf(out, "%s\n", doc.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}



bool written(FILE* out) {
    if (fflush(out) == 0 && !ferror(out)) return true;
    fprintf(stderr, "orvane-busadm: cannot write the output: %s\n", strerror(errno));
    return false;
}

// --- Prometheus text exposition format -------------------------------------------

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0.
size_t utf8Length(const unsigned char* p, size_t n) {
    unsigned c = p[0];
    size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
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
    return v < 0 ? NAN : v;
}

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

std::string exposition(const std::vector<icbQueSnapshot_t>& all) {
    std::string text;
    for (const Family& f : kFamilies) {
        text += std::string("# HELP ") + f.name + " " + f.help + "\n";
        text += std::string("# TYPE ") + f.name + " " + f.type + "\n";
        for (const icbQueSnapshot_t& s : all) {
            text += std::string(f.name) + "{queue=\"" + labelValue(queueName(s)) + "\"} " +
                    sampleValue(f.value(s)) + "\n";
        }
    }
    return text;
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
        fprintf(stderr, "orvane-busadm: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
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
    fprintf(stderr, "orvane-busadm: cannot write %s: %s\n", path.c_str(), strerror(e));
    return false;
}

}  // namespace

int BusadmWatch(const BusadmWatchOptions& o, FILE* out, BusadmAttach attach) {
    if (!attach()) return 1;
    const bool terminal = !o.json && isatty(fileno(out));
    std::vector<icbQueSnapshot_t> before = snapshotAll();
    double start = nowSeconds(), last = start;
    for (long k = 1; o.count == 0 || k <= o.count; ++k) {
        // Refreshes keep to the interval's grid, whatever a snapshot costs.
        sleepUntil(start + static_cast<double>(k) * o.interval);
        std::vector<icbQueSnapshot_t> now = snapshotAll();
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
        before.swap(now);
        last = t;
    }
    return 0;
}

int BusadmMetrics(const std::string& textfile, FILE* out, BusadmAttach attach) {
    if (!attach()) return 1;
    std::string text = exposition(snapshotAll());
    if (!textfile.empty()) return writeAtomically(textfile, text) ? 0 : 1;
    fputs(text.c_str(), out);
    return written(out) ? 0 : 1;
}
