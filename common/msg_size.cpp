#include "msg_size.h"

#include <cstring>

namespace {

// The 32-bit signed word at payload offset off. memcpy because the payload is
// a union of bodies of other message types, and off need not fit any of them.
int64_t payloadWord(const Uni_Msg* msg, size_t off) {
    int32_t w;
    std::memcpy(&w, msg->payload.raw + off, sizeof w);
    return w;
}

// "base + n when the word at off (n) is positive, else other" rows.
int64_t lengthOr(const Uni_Msg* msg, size_t off, int64_t base, int64_t other) {
    int64_t n = payloadWord(msg, off);
    return n > 0 ? base + n : other;
}

// "base + 56 per entry" rows, the entry count being the word at off.
int64_t perEntry(const Uni_Msg* msg, size_t off, int64_t base) {
    return base + 56 * payloadWord(msg, off);
}

int64_t ruleSize(const Uni_Msg* msg) {
    switch (msg->msgType) {
        case 1:
            return lengthOr(msg, 684, 762, perEntry(msg, 120, 196));
        case 5:
        case 6:
        case 7:
            return lengthOr(msg, 564, 642, perEntry(msg, 0, 76));
        case 10:
            return lengthOr(msg, 8, 86, 80);
        case 13:
        case 14:
        case 20:
            return perEntry(msg, 0, 76);
        case 17:
        case 18:
            return perEntry(msg, 52, 128);
        case 21:
            return 336;
        default:
            return 72;
    }
}

// The low 16 bits as a signed value. Cutting the exact 64-bit value gives the
// same bits as the wrapped 32-bit int arithmetic would, without its overflow.
int16_t low16(int64_t v) {
    int32_t u = static_cast<int32_t>(static_cast<uint64_t>(v) & 0xFFFFu);
    return static_cast<int16_t>(u >= 0x8000 ? u - 0x10000 : u);
}

}  // namespace

int16_t msg_size(Uni_Msg* msg) {
    return low16(ruleSize(msg));
}
