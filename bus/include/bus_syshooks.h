// Replaceable hooks of the bus library, and the one place where the bus's own
// lines are written.
#pragma once

#include "bus_log.h"

// Signature of the keyed text lookup (see GetProfileStr).
typedef char* (*cbi_GetProfileStr_t)(const char* path, const char* section, const char* key,
                                     char* dst, int size, const char* defaultValue);
typedef void (*cbi_eprintf_t)(const char* format, ...);

// Every keyed bus configuration lookup goes through this pointer, initially
// GetProfileStr, so a program can supply configuration values from elsewhere.
extern cbi_GetProfileStr_t cbi_SYS_GetProfileStr;

// A printf-like error printer offered to programs; initially cbi_SYS_eprintf_std.
extern cbi_eprintf_t cbi_SYS_eprintf;

// Formats to standard error.
void cbi_SYS_eprintf_std(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 1 when descriptor fd is the journal's stream: JOURNAL_STREAM (as systemd
// sets it, "device:inode") names the file that fd is open on. A process whose
// output was redirected after the service manager started it inherits the
// variable but no longer writes there, so the descriptor itself is compared.
// The variable is read once, at the first call.
int icb_IsJournalStream(int fd);
// The syslog prefix of a line of priority (0 to 7; "<3>" for ICB_LOG_ERR)
// when fd is the journal's stream, so that journalctl -p tells the lines
// apart; "" otherwise.
const char* icb_JournalPrefix(int fd, int priority);

// Writes one or more whole lines of the bus to standard output, printf-style,
// each line begun with the journal prefix of priority when standard output is
// the journal's stream. Lines above the level icb_SetLogLevel set are dropped.
// Keeps errno.
void icb_Say(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// perror(what) at ICB_LOG_ERR: what, ": " and the system's text of errno, on
// standard error, prefixed for the journal as icb_Say. Keeps errno.
void icb_SayErrno(const char* what);
