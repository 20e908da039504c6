// The size rule of the common message layer for Uni_Msg records.
#pragma once

#include <cstdint>

#include "uni_msg.h"

// Number of bytes of *msg that carry data (header included), decided by its
// msgType and a few payload words. Defined for every word value: the result is
// the rule's int value cut to 16 bits, two's complement. msg must not be null.
int16_t msg_size(Uni_Msg* msg);
