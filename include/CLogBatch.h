// Batches a server's ACE log output to standard error. ACE writes every record
// with a write of its own, under its process-wide output lock; a server logs
// up to twenty records per request from two threads, so the writes and the
// fights over that lock cost more than the request itself. Installed, this
// ACE backend collects the records' texts, unchanged and in order, and writes
// them out in one go when the service thread has handled a message (so a kill
// loses only what came since: the lines of the message in hand and the receive
// thread's lines of messages still queued), when the buffer is full, and at
// once for an LM_ERROR record.
#pragma once

#include <ace/Log_Msg_Backend.h>
#include <ace/Thread_Mutex.h>

#include <cstddef>

class CLogBatch : public ACE_Log_Msg_Backend {
  public:
    // Makes a batch the backend of ACE's logging in place of its direct
    // output to standard error; program names the process in ACE's records.
    // Called once, before any other thread exists.
    static void install(const char* program);
    // Writes out what has been collected; does nothing when not installed.
    static void flush();

    int open(const ACE_TCHAR* logger_key) override;
    int reset() override;
    int close() override;
    ssize_t log(ACE_Log_Record& record) override;

  private:
    CLogBatch();
    void writeOut();

    static CLogBatch* instance_;
    ACE_Thread_Mutex lock_;
    size_t used_;
    char buffer_[64 * 1024];
};
