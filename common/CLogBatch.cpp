#include "CLogBatch.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bus_syshooks.h"

namespace {

// Waits until descriptor fd takes more bytes; false when it never will.
bool waitWritable(int fd) {
    pollfd p = {fd, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&p, 1, -1);
        if (n > 0) return (p.revents & POLLOUT) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The journal's socket for entries sent whole (systemd.journal-fields(7));
// -1 when there is none to reach.
int connectJournal() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static const char kPath[] = "/run/systemd/journal/socket";
    std::memcpy(addr.sun_path, kPath, sizeof kPath);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CLogBatch* CLogBatch::instance_ = nullptr;

CLogBatch::CLogBatch()
    : journal_(false),
      entries_(-1),
      program_(""),
      atLineStart_(true),
      linePriority_('7'),
      stderrLost_(false),
      stdoutLost_(false),
      filling_(buffers_[0]),
      writing_(buffers_[1]),
      used_(0) {}

void CLogBatch::install(const char* program) {
    if (instance_ != nullptr) return;
    // Lives as long as the process: ACE may log until its very end.
    instance_ = new CLogBatch;
    instance_->journal_ = icb_IsJournalStream(STDERR_FILENO) != 0;
    // A service of systemd (INVOCATION_ID) sends its records to the journal
    // one by one, each with the time it was logged; the stream would give
    // every line of a batch the time journald read it.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any other thread
    if (instance_->journal_ && std::getenv("INVOCATION_ID") != nullptr) {
        instance_->entries_ = connectJournal();
        instance_->program_ = program;
    }
    ACE_Log_Msg::msg_backend(instance_);
    ACE_LOG_MSG->open(program, ACE_Log_Msg::CUSTOM);
}

void CLogBatch::flush() {
    if (instance_ == nullptr) return;
    instance_->checkStdout();
    instance_->writeOut();
}

int CLogBatch::syslogPriority(ACE_Log_Priority priority) {
    switch (priority) {
        case LM_EMERGENCY:
            return 0;
        case LM_ALERT:
            return 1;
        case LM_CRITICAL:
            return 2;
        case LM_ERROR:
            return 3;
        case LM_WARNING:
            return 4;
        case LM_NOTICE:
            return 5;
        case LM_INFO:
        case LM_STARTUP:
        case LM_SHUTDOWN:
            return 6;
        default:
            return 7;
    }
}

size_t CLogBatch::printable(const char* text, size_t length, char* out, size_t outSize) {
    static const char kHex[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char esc[4];
        size_t k = 0;
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            esc[k++] = static_cast<char>(c);
        } else {
            esc[k++] = '\\';
            switch (c) {
                case '\\':
                    esc[k++] = '\\';
                    break;
                case '\n':
                    esc[k++] = 'n';
                    break;
                case '\r':
                    esc[k++] = 'r';
                    break;
                case '\t':
                    esc[k++] = 't';
                    break;
                default:
                    esc[k++] = 'x';
                    esc[k++] = kHex[c >> 4];
                    esc[k++] = kHex[c & 15];
            }
        }
        if (n + k >= outSize) break;
        std::memcpy(out + n, esc, k);
        n += k;
    }
    out[n] = '\0';
    return n;
}

int CLogBatch::open(const ACE_TCHAR*) {
    return 0;
}

int CLogBatch::reset() {
    return 0;
}

int CLogBatch::close() {
    flush();
    return 0;
}

ssize_t CLogBatch::log(ACE_Log_Record& record) {
    // Without ACE's verbose flags its own output is the text alone; so is this.
    const char* text = record.msg_data();
    const size_t length = std::strlen(text);
    const ACE_Log_Priority priority = static_cast<ACE_Log_Priority>(record.type());
    if (entries_.load() >= 0) {
        const char* rest = text;
        size_t left = length;
        if (sendEntries(rest, left, syslogPriority(priority))) return static_cast<ssize_t>(length);
        // What was not sent goes the stream's way.
        const ssize_t sent = static_cast<ssize_t>(length - left);
        return sent + logToStream(rest, left, priority);
    }
    return logToStream(text, length, priority);
}

ssize_t CLogBatch::logToStream(const char* text, size_t length, ACE_Log_Priority priority) {
    char prefix[4] = {'<', static_cast<char>('0' + syslogPriority(priority)), '>', '\0'};
    const size_t prefixLength = journal_ ? 3 : 0;
    const size_t need = room(text, length, prefixLength);
    if (need > kBufferSize) {
        // Longer than a buffer (ACE's own records never are): straight out
        // after what came before, as it is.
        ACE_GUARD_RETURN(ACE_Thread_Mutex, writer, writeLock_, -1);
        writeCollected();
        writeAll(text, length);
        return static_cast<ssize_t>(length);
    }
    for (;;) {
        {
            ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, -1);
            if (used_ + need <= kBufferSize) {
                append(text, length, prefix, prefixLength);
                break;
            }
        }
        // The buffer is made empty, so the next try finds room unless other
        // threads fill it first.
        writeOut();
    }
    // An error, or anything graver, goes out at once: the process may end
    // right after it.
    if (priority >= LM_ERROR) writeOut();
    return static_cast<ssize_t>(length);
}

bool CLogBatch::sendEntries(const char*& text, size_t& length, int priority) {
    // One entry a line, as the stream would make them; a record that ends
    // without a line end is an entry all the same.
    char fields[64];
    const int n = std::snprintf(fields, sizeof fields, "PRIORITY=%d\nSYSLOG_IDENTIFIER=", priority);
    static const char kMessage[] = "\nMESSAGE=";
    static const char kEnd[] = "\n";
    const int fd = entries_.load();
    while (length > 0) {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', length));
        const size_t line = nl == nullptr ? length : static_cast<size_t>(nl - text);
        iovec iov[5] = {{fields, static_cast<size_t>(n)},
                        {const_cast<char*>(program_), std::strlen(program_)},
                        {const_cast<char*>(kMessage), sizeof kMessage - 1},
                        {const_cast<char*>(text), line},
                        {const_cast<char*>(kEnd), 1}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 5;
        ssize_t w;
        do {
            w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        if (w < 0) {
            // journald gone, or an entry too large for a datagram: the rest
            // of the log goes to the stream. The socket stays open, since
            // another thread may be sending on it.
            entries_.store(-1);
            return false;
        }
        const size_t used = nl == nullptr ? length : line + 1;
        text += used;
        length -= used;
    }
    return true;
}

size_t CLogBatch::room(const char* text, size_t length, size_t prefixLength) {
    if (prefixLength == 0) return length;
    size_t lines = 1;
    for (size_t i = 0; i < length; ++i)
        lines += text[i] == '\n' ? 1 : 0;
    // And a line end that may go before it (see append).
    return length + lines * prefixLength + 1;
}

void CLogBatch::append(const char* text, size_t length, const char* prefix, size_t prefixLength) {
    // A record may end in the middle of a line, or begin a new line after its
    // last line end; the prefix goes where a line begins. A record of another
    // priority than the line another record began (another thread's, say)
    // begins a line of its own, so that it is not read at that priority.
    if (prefixLength > 0 && !atLineStart_ && length > 0 && prefix[1] != linePriority_) {
        appendRaw("\n", 1);
        atLineStart_ = true;
    }
    while (length > 0) {
        if (atLineStart_ && prefixLength > 0) {
            appendRaw(prefix, prefixLength);
            linePriority_ = prefix[1];
        }
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', length));
        const size_t n = nl == nullptr ? length : static_cast<size_t>(nl - text) + 1;
        appendRaw(text, n);
        atLineStart_ = nl != nullptr;
        text += n;
        length -= n;
    }
}

void CLogBatch::appendRaw(const char* text, size_t length) {
    std::memcpy(filling_ + used_, text, length);
    used_ += length;
}

void CLogBatch::writeOut() {
    ACE_GUARD(ACE_Thread_Mutex, writer, writeLock_);
    writeCollected();
}

void CLogBatch::writeCollected() {
    // The collected text changes buffers under the lock and is written
    // without it: a thread that logs meanwhile waits for nobody's write.
    // Holding writeLock_ from the exchange to the end of the write keeps the
    // writes in the order of the text.
    size_t n = 0;
    {
        ACE_GUARD(ACE_Thread_Mutex, guard, lock_);
        std::swap(filling_, writing_);
        n = used_;
        used_ = 0;
    }
    writeAll(writing_, n);
}

// Writes all of text to standard error. A full pipe (EAGAIN on a
// non-blocking descriptor) is waited for; a reader that has gone (EPIPE, with
// SIGPIPE ignored) or another failure loses the text and all that follows.
void CLogBatch::writeAll(const char* text, size_t length) {
    size_t done = 0;
    while (done < length && !stderrLost_) {
        const ssize_t w = ::write(STDERR_FILENO, text + done, length - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        const int e = w < 0 ? errno : EIO;
        if (e == EINTR) continue;
        if (e == EAGAIN && waitWritable(STDERR_FILENO)) continue;
        stderrLost_ = true;
        // Standard output may still have a reader; the bus's lines go there.
        char why[128];
        std::fprintf(stdout,
                     "%s: standard error cannot be written (%s): the log is lost from now on\n",
                     ACE_LOG_MSG->program_name(), strerror_r(e, why, sizeof why));
        std::fflush(stdout);
    }
}

// The bus writes its lines to standard output with stdio; once a write there
// has failed the stream keeps its error mark, which is read here without
// taking stdio's lock, since a thread may wait in a write to a slow reader.
void CLogBatch::checkStdout() {
    if (stdoutLost_.load() || !ferror_unlocked(stdout) || stdoutLost_.exchange(true)) return;
    ACE_DEBUG((LM_WARNING,
               "CLogBatch::flush \tstandard output cannot be written: the bus's lines are lost "
               "from now on\n"));
}
