// The command-line conventions every program of the package shares: --help on
// standard output with exit 0, --version, a usage error as one line naming the
// problem plus "Try 'PROG --help'." with exit 2, the bus configuration options
// and one syntax for time-outs (decimal seconds).
//
// The bus reads its own options "-busini FILE" and "-bcfg FILE" (single dash,
// anywhere on the line); --busini FILE is the same for users of double-dash
// options, and ORVANE_BUSINI names the configuration when no option does.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace orvane {
namespace cli {

// The package version, the same for every program.
const char* Version();

// Makes app follow the conventions: its name, a one-line description, the
// usage line shown first by --help (for example "orvane-busadm COMMAND
// [OPTIONS]"), --version, and error texts in the house form.
void Setup(CLI::App& app, const std::string& name, const std::string& description,
           const std::string& usage);

// Adds --busini FILE to app, and the help text of the bus options.
void AddBusOptions(CLI::App& app);

// Takes the bus options off argv (the bus's own reader), parses the rest and
// applies ORVANE_BUSINI when no option named the configuration (in a program
// that has AddBusOptions). Help and version go to `out`, usage errors to
// standard error. Returns -1 when the program goes on, or the exit status: 0
// after --help or --version, 1 when they cannot be written, 2 after a usage
// error (a configuration file name the bus would cut is one).
int Parse(CLI::App& app, int& argc, char** argv, FILE* out = stdout);

// Reads a time-out: decimal seconds, above 0 and at most a day. False for
// anything else (nan, inf, a unit, an empty text).
bool ParseSeconds(const std::string& text, double* seconds);

// The same check as a CLI11 validator, for --timeout and its kin.
CLI::Validator Seconds();

// The system's text of errno value e ("No such file or directory"), safe in
// any thread.
std::string SystemText(int e);

// Prints "NAME: TEXT" to standard error for a usage error found after
// parsing, then the hint line; returns 2.
int UsageError(const CLI::App& app, const std::string& text);

}  // namespace cli
}  // namespace orvane

namespace orvane {
namespace cli {

// When standard error is the journal's stream (JOURNAL_STREAM, as systemd
// sets it), makes every line the program writes to stderr begin with the
// syslog priority "<3>" (an error), unless the line begins with a priority of
// its own (Priority below), so that journalctl -p err shows the tool's
// failures. The bus's own lines carry their priorities themselves. Called
// first in main, before any other thread exists; nothing changes elsewhere.
void JournalDiagnostics();

// The prefix that gives a diagnostic line on standard error the syslog
// priority p (ICB_LOG_NOTICE, ...) in the journal; "" elsewhere.
const char* Priority(int p);

// Whether the current bus configuration file can be read. When it cannot,
// says so on standard error ("PROGRAM: cannot read the configuration file
// FILE: REASON") and returns false.
bool ConfigReadable(const char* program);

}  // namespace cli
}  // namespace orvane
