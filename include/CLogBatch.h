// Batches a server's ACE log output to standard error. ACE writes every record
// with a write of its own, under its process-wide output lock; a server logs
// up to twenty records per request from two threads, so the writes and the
// fights over that lock cost more than the request itself. Installed, this
// ACE backend collects the records' texts, unchanged and in order, and writes
// them out in one go when the service thread has handled a message (so a kill
// loses only what came since: the lines of the message in hand and the receive
// thread's lines of messages still queued), when the buffer is full, and at
// once for an LM_ERROR record. The text is written out of a second buffer,
// so a thread that logs waits for another thread's write only when the buffer
// is full or its record is an LM_ERROR.
//
// Writing out waits for a slow reader (also on a non-blocking descriptor), so
// no line is dropped while standard error can be written at all. When it
// cannot (its reader has gone), the batch says so once on standard output and
// drops the log from then on; when standard output, where the bus prints its
// lines, cannot be written, it says so once in the log.
//
// When standard error is the journal's stream (JOURNAL_STREAM names it, see
// sd-daemon(3)), every line starts with the syslog priority of the record
// that begins it ("<7>" for LM_DEBUG and LM_TRACE, "<3>" for LM_ERROR), so
// that journalctl -p can tell the lines apart; a record that would go on
// with a line that a record of another priority began (another thread's)
// begins a line of its own. A service of systemd
// (INVOCATION_ID set as well) sends its records instead to the journal's
// socket as they are logged, each line an entry with its priority, so that
// each has the time it was logged (through the stream, every line of a batch
// has the time journald read it); when that socket cannot be reached, or
// stops taking entries, the log goes to the stream as above.
#pragma once

#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstddef>

class CLogBatch : public ACE_Log_Msg_Backend {
  public:
    // Makes a batch the backend of ACE's logging in place of its direct
    // output to standard error; program names the process in ACE's records.
    // Called once, before any other thread exists.
    static void install(const char* program);
    // Writes out what has been collected; does nothing when not installed.
    static void flush();
    // The syslog priority (0 to 7) that stands for an ACE priority.
    static int syslogPriority(ACE_Log_Priority priority);
    // Copies length bytes of text that came from another process into out
    // (outSize bytes, at least 1), terminated, with every byte that is not
    // printable ASCII written as an escape ("\n", "\t", "\r", "\\" for the
    // backslash itself, "\xHH" for the rest), so that such text cannot begin
    // lines of its own or pass for other fields in the log. An escape that
    // does not fit ends the copy. Returns the length written.
    static size_t printable(const char* text, size_t length, char* out, size_t outSize);

    int open(const ACE_TCHAR* logger_key) override;
    int reset() override;
    int close() override;
    ssize_t log(ACE_Log_Record& record) override;

  private:
    static constexpr size_t kBufferSize = size_t{64} * 1024;
    // A record of ACE's longest text, every byte a line end with its prefix.
    static_assert(size_t{4} * ACE_Log_Record::MAXLOGMSGLEN <= kBufferSize,
                  "an empty buffer takes any record");

    CLogBatch();
    // The stream's way of log: collected, written out in batches.
    ssize_t logToStream(const char* text, size_t length, ACE_Log_Priority priority);
    // Sends the lines of text to the journal's socket, one entry each, and
    // moves text past what was sent. False when an entry could not be sent
    // (then no more are tried).
    bool sendEntries(const char*& text, size_t& length, int priority);
    // The bytes that length bytes of text take in the buffer, with a prefix
    // of prefixLength at each line.
    static size_t room(const char* text, size_t length, size_t prefixLength);
    // Adds length bytes of text, each line begun with prefix when the
    // journal takes the stream. Under lock_, with room for it.
    void append(const char* text, size_t length, const char* prefix, size_t prefixLength);
    void appendRaw(const char* text, size_t length);
    // Writes out what has been collected; takes writeLock_, then lock_.
    void writeOut();
    // The same with writeLock_ held.
    void writeCollected();
    void writeAll(const char* text, size_t length);
    void checkStdout();

    static CLogBatch* instance_;
    ACE_Thread_Mutex lock_;         // the buffer being filled, used_, atLineStart_
    ACE_Thread_Mutex writeLock_;    // writing_, stderrLost_: one write-out at a time
    bool journal_;                  // standard error is the journal's stream
    std::atomic<int> entries_;      // the journal's socket for entries, or -1
    const char* program_;           // SYSLOG_IDENTIFIER of the entries
    bool atLineStart_;              // the next byte begins a line
    char linePriority_;             // the journal priority digit of the line begun
    bool stderrLost_;               // standard error could not be written; said so
    std::atomic<bool> stdoutLost_;  // standard output could not be written; said so
    char* filling_;                 // the buffer records go to
    char* writing_;                 // the other one, written out under writeLock_
    size_t used_;                   // bytes in filling_
    char buffers_[2][kBufferSize];
};
