#include "CLogBatch.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes all of text to standard error. A standard error that cannot be
// written loses the text, as ACE's own output would.
void writeAll(const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t w = ::write(STDERR_FILENO, text + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

}  // namespace

CLogBatch* CLogBatch::instance_ = nullptr;

CLogBatch::CLogBatch() : used_(0) {}

void CLogBatch::install(const char* program) {
    if (instance_ != nullptr) return;
    // Lives as long as the process: ACE may log until its very end.
    instance_ = new CLogBatch;
    ACE_Log_Msg::msg_backend(instance_);
    ACE_LOG_MSG->open(program, ACE_Log_Msg::CUSTOM);
}

void CLogBatch::flush() {
    if (instance_ == nullptr) return;
    ACE_GUARD(ACE_Thread_Mutex, guard, instance_->lock_);
    instance_->writeOut();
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
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, -1);
    if (used_ + length > sizeof buffer_) writeOut();
    if (length > sizeof buffer_) {
        // Longer than the whole buffer: straight out, after what came before.
        writeAll(text, length);
    } else {
        std::memcpy(buffer_ + used_, text, length);
        used_ += length;
    }
    if (record.type() == LM_ERROR) writeOut();
    return static_cast<ssize_t>(length);
}

void CLogBatch::writeOut() {
    writeAll(buffer_, used_);
    used_ = 0;
}
