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
// Returns the exit status: 1 when the bus cannot be read, or part of it (a
// damaged queue record), when it is deleted or replaced under the view, or
// when out cannot be written.
int BusadmWatch(const BusadmWatchOptions& o, FILE* out, BusadmAttach attach);
// metrics: the same figures once, in the Prometheus text exposition format,
// to out, or to textfile (when not empty) through a temporary file of its
// directory and a rename. The exit status: 1 also when the bus cannot be read
// (nothing is written then, and textfile is left as it was) or a queue's
// record is damaged (its orvane_queue_damaged sample is 1).
int BusadmMetrics(const std::string& textfile, FILE* out, BusadmAttach attach);

// The label every sample carries: the bus file of the current configuration
// ("shmem_file"), which tells the buses of one host apart.
std::string BusadmBusLabel();
// The exposition of the attached bus, every sample labelled bus="busLabel".
// 0 when every queue was read; 1 when some queue's record is damaged (named on
// standard error; orvane_queue_damaged is 1 for it and its other figures are
// left out); 2 when the bus cannot be read at all (said on standard error;
// text is empty).
int BusadmExposition(const std::string& busLabel, std::string* text);
// A label value of the text format: backslash, double quote and line feed
// escaped, bytes that are no UTF-8 replaced by U+FFFD.
std::string BusadmLabelValue(const std::string& text);
