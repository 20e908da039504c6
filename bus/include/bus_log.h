/* Priorities and level of the bus's own lines. Plain C, so that C clients
 * see the same values; included by bus_pub.h. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Priorities of the bus's own lines, numbered as syslog(3) numbers them. The
// bus writes its lines to standard output (failed system calls to standard
// error, in perror form); when that stream is the journal's (JOURNAL_STREAM),
// each line begins with its priority ("<3>"), so journalctl -p shows the
// errors. Informational lines are ICB_LOG_INFO; "# [icb] ICB_MainInit: using
// config-file: (...)" is ICB_LOG_DEBUG.
enum {
    ICB_LOG_ERR = 3,
    ICB_LOG_WARNING = 4,
    ICB_LOG_NOTICE = 5,
    ICB_LOG_INFO = 6,
    ICB_LOG_DEBUG = 7
};
// Drops, from now on, the bus's own lines of a priority below level (a higher
// number): icb_SetLogLevel(ICB_LOG_INFO) before ICB_MainInit silences the
// config-file line, ICB_LOG_ERR keeps the errors alone, -1 silences all.
// Every line is written until it is called. Any thread may call it. Returns
// the level in force before.
int icb_SetLogLevel(int level);

#ifdef __cplusplus
}  // extern "C"
#endif
