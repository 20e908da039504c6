// orvane-busadm watch and metrics: live figures of every queue of a bus, from
// the bus administration library's queue snapshots. Only the presentation is
// here: the refresh, the rates and the text, JSON and Prometheus formats.
#pragma once

#include <cstdio>
#include <string>

// Attaches the process to the bus of the current configuration, read-only;
// false (with the reason on standard error) when it cannot.
typedef bool (*BusadmAttach)();

struct BusadmWatchOptions {
    double interval = 1.0;  // seconds between refreshes
    long count = 0;         // refreshes; 0: until interrupted
    bool json = false;      // one JSON document a refresh
};

// watch: after each interval, the figures of every queue over it, to out.
// Returns the exit status (1: no bus, or out cannot be written).
int BusadmWatch(const BusadmWatchOptions& o, FILE* out, BusadmAttach attach);
// metrics: the same figures once, in the Prometheus text exposition format,
// to out, or to textfile (when not empty) through a temporary file of its
// directory and a rename. The exit status.
int BusadmMetrics(const std::string& textfile, FILE* out, BusadmAttach attach);
