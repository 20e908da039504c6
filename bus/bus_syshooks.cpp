// Replaceable hooks of the bus library and their standard implementations, and
// the output of the bus's own lines.
#include "bus_syshooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_cfglib.h"
#include "bus_pub.h"

cbi_GetProfileStr_t cbi_SYS_GetProfileStr = GetProfileStr;
cbi_eprintf_t cbi_SYS_eprintf = cbi_SYS_eprintf_std;

// A printf-style hook by its contract with C callers; the format attribute of
// its declaration checks the calls.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void cbi_SYS_eprintf_std(const char* format, ...) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

namespace {

// The journal's stream as JOURNAL_STREAM names it; valid false without one.
struct JournalId {
    bool valid = false;
    unsigned long long dev = 0, ino = 0;
};

const JournalId& journalId() {
    // A function-local static: read once, by whichever thread comes first.
    static const JournalId id = [] {
        JournalId j;
        // Nothing of the bus sets the environment.
        const char* js = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
        // Two numbers or none: the count of fields read is the check.
        // NOLINTNEXTLINE(cert-err34-c)
        j.valid = js != nullptr && std::sscanf(js, "%llu:%llu", &j.dev, &j.ino) == 2;
        return j;
    }();
    return id;
}

// The lowest priority (the highest number) still written.
std::atomic<int> s_level{ICB_LOG_DEBUG};

const char* const kPrefixes[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};

int clampPriority(int priority) {
    return priority < 0 ? 0 : priority > 7 ? 7 : priority;
}

// Writes text to stream, a prefix at the start of every line.
void writePrefixed(FILE* stream, const char* prefix, const char* text) {
    if (prefix[0] == '\0') {
        fputs(text, stream);
        return;
    }
    flockfile(stream);
    while (*text != '\0') {
        fputs_unlocked(prefix, stream);
        const char* nl = std::strchr(text, '\n');
        const size_t n = nl == nullptr ? std::strlen(text) : static_cast<size_t>(nl - text) + 1;
        fwrite_unlocked(text, 1, n, stream);
        text += n;
    }
    funlockfile(stream);
}

}  // namespace

int icb_IsJournalStream(int fd) {
    const JournalId& j = journalId();
    struct stat st;
    if (!j.valid || fstat(fd, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_dev) == j.dev &&
           static_cast<unsigned long long>(st.st_ino) == j.ino;
}

const char* icb_JournalPrefix(int fd, int priority) {
    return icb_IsJournalStream(fd) ? kPrefixes[clampPriority(priority)] : "";
}

int icb_SetLogLevel(int level) {
    return s_level.exchange(level < -1 ? -1 : level > 7 ? 7 : level);
}

// printf-style on purpose; the format attribute of its declaration checks
// every call.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void icb_Say(int priority, const char* format, ...) {
    const int saved = errno;
    if (clampPriority(priority) > s_level.load(std::memory_order_relaxed)) return;
    char buf[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string longer;
    const char* text = buf;
    if (n >= static_cast<int>(sizeof buf)) {
        longer.resize(static_cast<size_t>(n) + 1);
        va_start(args, format);
        std::vsnprintf(&longer[0], longer.size(), format, args);
        va_end(args);
        text = longer.c_str();
    }
    if (n > 0) writePrefixed(stdout, icb_JournalPrefix(STDOUT_FILENO, priority), text);
    errno = saved;
}

void icb_SayErrno(const char* what) {
    const int saved = errno;
    if (ICB_LOG_ERR <= s_level.load(std::memory_order_relaxed)) {
        char why[128];
        const char* text = strerror_r(saved, why, sizeof why);
        // Standard output first, so that the lines stay in their order when
        // both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s%s%s\n", icb_JournalPrefix(STDERR_FILENO, ICB_LOG_ERR),
                     what != nullptr ? what : "", what != nullptr && what[0] != '\0' ? ": " : "",
                     text);
    }
    errno = saved;
}
