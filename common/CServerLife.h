// A server process's life around its task: its log priority, its signals, a
// reader of its output that goes away, and what it tells a service manager
// through the notification socket (sd_notify(3); nothing without
// NOTIFY_SOCKET).
//
// - SIGTERM and SIGINT end the server in order: one log line says why, the
//   manager hears STOPPING=1, the task stops taking messages and handles
//   those it has taken (SSW_Task::stop), the log is written out, and the
//   process ends with status 0. SIGHUP gets one log line; the server serves on.
// - SIGPIPE is ignored: a server whose log or output reader has gone serves on
//   (CLogBatch says so once on the stream that is left).
// - READY=1 goes out once the task holds its own queue and its receive
//   thread runs; a server without its queue ends at once with status 1,
//   before it has sent anything. WATCHDOG=1 goes out at half the
//   manager's interval (WATCHDOG_USEC) while the receive thread runs, and
//   never again once it has ended.
//
// Used from main only, in this order: start (or begin and setLogPriority by
// hand), serve, end.
#pragma once

#include <string>
#include <vector>

#include "sswtask.h"

class CServerLife {
  public:
    // A server's first steps, shared by every server: answers the command
    // line (--help, --version, usage errors, the bus options, --log-priority
    // or ORVANE_LOG_PRIORITY) before anything is attached, makes standard
    // output line-buffered, installs the log batch, runs begin and
    // setLogPriority, logs initLine and attaches to the bus ("BUS init
    // error" when it cannot). Returns -1 when the server goes on, or the
    // status main returns: 0 after --help or --version, 2 after a usage
    // error, 1 when the bus cannot be attached.
    static int start(int& argc, char** argv, const char* program, const char* description,
                     const char* initLine);

    // First in main, after CLogBatch::install and before any other thread:
    // standard descriptors that are closed are opened on /dev/null (so no
    // file of the server lands there), SIGPIPE is ignored, and SIGTERM,
    // SIGINT and SIGHUP are blocked in every thread to come and taken by a
    // thread of this class.
    static void begin(const char* program);

    // Names a log priority setting takes, and its help text: the lowest ACE
    // priority still logged (the syslog names crit, err, warn and emerg too).
    static const std::vector<std::string>& logPriorityNames();
    static const char* const kLogPriorityHelp;
    // Drops every ACE priority below name, process-wide, before ACE formats
    // a record; an empty name leaves the mask as it is (every priority on,
    // unless the program set it). Returns false for a name not in the list.
    static bool setLogPriority(const std::string& name);

    // Opens the task, whose own bus queue is queueName, and from then on a
    // SIGTERM or SIGINT stops it; then tells the manager whether it is ready.
    // Returns -1 when the server goes on. A task that could not take its
    // queue is not opened: one line says why (another live process holds the
    // queue, or the configuration has no such queue), the manager's STATUS=
    // too, and serve returns 1, the status main returns.
    static int serve(SSW_Task* task, const char* queueName);

    // After the task's service thread has ended: writes out the log and
    // standard output and ends the process with status 0, running no exit
    // handlers (the parked receive thread may still touch what they free).
    [[noreturn]] static void end();
};
