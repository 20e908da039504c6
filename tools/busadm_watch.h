// orvane-busadm watch and metrics: live figures of every queue of a bus, from
// the bus administration library's queue snapshots. Only the presentation is
// here: the refresh, the rates and the text, JSON and Prometheus formats.
#pragma once

#include <cstdio>

// Attaches the process to the bus of the current configuration, read-only;
// false (with the reason on standard error) when it cannot.
typedef bool (*BusadmAttach)();

// watch [--interval S] [--count N] [--json]: argv holds the arguments after
// the command word. Writes to out; returns the exit status (2 usage error).
int BusadmWatch(int argc, char** argv, FILE* out, BusadmAttach attach);
// metrics [--textfile PATH]: the same figures once, in the Prometheus text
// exposition format, to out or atomically to PATH.
int BusadmMetrics(int argc, char** argv, FILE* out, BusadmAttach attach);
