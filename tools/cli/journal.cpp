// The tools' diagnostics in the journal, and the first look at the
// configuration file, shared by every tool.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bus_cfg.h"
#include "bus_pub.h"
#include "bus_syshooks.h"
#include "orvane_cli.h"

namespace orvane {
namespace cli {

namespace {

// The stream that takes the place of stderr: writes to descriptor 2, a
// priority at every line that does not bring its own.
struct Prefixer {
    bool atLineStart = true;
};

bool writeAll(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool hasPriority(const char* p, size_t n) {
    return n >= 3 && p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>';
}

ssize_t prefixedWrite(void* cookie, const char* buf, size_t size) {
    Prefixer* s = static_cast<Prefixer*>(cookie);
    const char* p = buf;
    size_t left = size;
    while (left > 0) {
        if (s->atLineStart && !hasPriority(p, left) && !writeAll("<3>", 3)) return -1;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
        const size_t n = nl == nullptr ? left : static_cast<size_t>(nl - p) + 1;
        if (!writeAll(p, n)) return -1;
        s->atLineStart = nl != nullptr;
        p += n;
        left -= n;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void JournalDiagnostics() {
    if (!icb_IsJournalStream(STDERR_FILENO)) return;
    cookie_io_functions_t io = {nullptr, prefixedWrite, nullptr, nullptr};
    // Lives as long as the process, as stderr does.
    static Prefixer state;
    FILE* f = fopencookie(&state, "w", io);
    if (f == nullptr) return;
    setvbuf(f, nullptr, _IOLBF, 0);
    // glibc's standard streams are variables that a program may set (see
    // "Standard Streams" in its manual); perror and every fprintf(stderr, ...)
    // then go through the prefixing stream.
    fflush(stderr);
    stderr = f;
}

const char* Priority(int p) {
    return icb_JournalPrefix(STDERR_FILENO, p);
}

bool ConfigReadable(const char* program) {
    const char* cfg = lowcfg_GetCfgFileName();
    const int e = lowcfg_CfgFileError(cfg);
    if (e == 0) return true;
    fprintf(stderr, "%s: cannot read the configuration file %s: %s\n", program, cfg,
            SystemText(e).c_str());
    return false;
}

}  // namespace cli
}  // namespace orvane
