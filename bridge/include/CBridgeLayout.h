// Where the bridges' messages live in NATS. Every pair of hosts has a stream
// of its own, written by the source host's bridge alone and read by the
// destination host's bridge alone, so that a cluster's permissions can bind
// each bridge to its own subjects:
//
//   subject   orvane.<dest>.<src>.<queue>   a message for <queue> on host
//                                           <dest>, sent from host <src>
//   stream    ORVANE_<dest>_<src>           subjects orvane.<dest>.<src>.>
//   consumer  <queue> on that stream        filter orvane.<dest>.<src>.<queue>,
//                                           pulled by <dest>'s bridge
//
// Host b's bridge publishes on orvane.*.b.> only, makes and reads the
// streams ORVANE_<x>_b it publishes into, and makes, reads and consumes the
// streams ORVANE_b_<x> and their consumers.
#pragma once

#include <string>

// orvane.<dest>.<src>.<queue>
std::string BridgeSubject(const std::string& dest, const std::string& src,
                          const std::string& queue);
// orvane.<dest>.<src>.>: every subject of the stream from src to dest.
std::string BridgeStreamSubjects(const std::string& dest, const std::string& src);
// ORVANE_<dest>_<src>
std::string BridgeStream(const std::string& dest, const std::string& src);
// The durable consumer that delivers queue's messages of a stream.
std::string BridgeConsumer(const std::string& queue);

// The parts of a bridge subject: true when subject has the four tokens of
// orvane.<dest>.<src>.<queue>, none of them empty.
bool BridgeSplitSubject(const std::string& subject, std::string* dest, std::string* src,
                        std::string* queue);
