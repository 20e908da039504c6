// orvane-busadm metrics --listen: the figures of metrics as an HTTP endpoint
// for Prometheus to scrape, served by libmicrohttpd.
#pragma once

#include <string>

#include "busadm_watch.h"

// Checks a listening address: PORT (on 127.0.0.1), IPV4:PORT, [IPV6]:PORT or
// localhost:PORT; numeric addresses only, so that no name is looked up. Empty
// when it is one, else what is wrong with it.
std::string BusadmListenCheck(const std::string& text);

// Answers GET /metrics on `listen` until SIGTERM or SIGINT (SIGHUP changes
// nothing). Each scrape looks at the bus afresh, in a child process of its
// own that attaches with `attach` (read-only) and ends with the scrape, so
// that a bus deleted, re-created, cut short or damaged between scrapes is seen
// as it is then and cannot end the server. Every sample is labelled with the
// bus file; orvane_bus_up says whether the bus could be read and
// orvane_scrape_duration_seconds how long the look took. The exit status: 0
// after a stop signal, 1 when it cannot listen or the configuration cannot
// be read.
int BusadmServe(const std::string& listen, BusadmAttach attach);
