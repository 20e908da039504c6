// What bus_peer (tests/peers/bus_peer.cpp) and the tests that start it agree on:
// the message types it uses and the record its receiver appends to --out for
// each message, in the order received.
#pragma once

#include <cstdint>

namespace bus_peer {

// A data message has type kData + sender id; a message of type kEnd stops a
// receiver.
enum { kData = 1000, kEnd = 2 };

// Content faults a receiver found in a message (Record::flags).
enum { kBadChecksum = 1, kBadLength = 2, kBadType = 4 };

struct Record {
    int32_t sender;
    int32_t thread;
    int32_t seq;
    int32_t flags;  // content faults found by the receiver; 0 for a good message
};

}  // namespace bus_peer
