// What churn_peer (tests/peers/churn_peer.cpp) and the kill tests agree on:
// the payload of its messages and the record its receiver logs for each.
#pragma once

#include <cstdint>
#include <cstring>

namespace churn {

enum { kType = 77, kMaxPayload = 200 };

struct Record {
    int32_t sender;
    int32_t seq;
    int32_t bad;  // 0: the message was intact
};

// Writes message seq of sender id into buf; its length.
inline int Fill(unsigned char* buf, int32_t id, int32_t seq) {
    int len = 8 + static_cast<int>(static_cast<uint32_t>(seq) % (kMaxPayload - 8));
    memcpy(buf, &id, 4);
    memcpy(buf + 4, &seq, 4);
    for (int i = 8; i < len; ++i)
        buf[i] = static_cast<unsigned char>(id * 31 + seq * 7 + i);
    return len;
}

// The record of a received message, with bad set when it is not what Fill wrote.
inline Record Check(const unsigned char* buf, int len, int type) {
    Record r = {-1, -1, 1};
    if (len < 8 || len > kMaxPayload || type != kType) return r;
    memcpy(&r.sender, buf, 4);
    memcpy(&r.seq, buf + 4, 4);
    unsigned char want[kMaxPayload];
    r.bad = Fill(want, r.sender, r.seq) != len || memcmp(want, buf, static_cast<size_t>(len)) != 0;
    return r;
}

}  // namespace churn
