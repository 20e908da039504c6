// The records the management server exchanges with the H.323 management task
// over the bus, and the record of its parameter table. Every integer is a
// 32-bit value in the host's byte order; the management header shares nothing
// with the load balancer's Uni_Msg. C programs have the same records in
// management_msg_c.h.
//
// A request goes to the queue "MgtTask" with the bus message type
// (ICB_SendBuf's third argument) equal to its msgType, GET_PARAM (1), as the
// server sends its own messages; the server reads the record's msgType. It
// answers, and sends everything it sends, to "MgtH323Task". The records have
// no constructor: memset clears them.
#pragma once

#include <cstddef>
#include <cstdint>

enum ManagementMsgType_t : int32_t {
    GET_PARAM = 1,
    GET_PARAM_ACK = 2,
    GET_PARAM_NACK = 3,
    // 4 is a second request kind, refused with 6; 5 and 6 are not handled.
};

enum { MGT_MAX_REQ_IDS = 256, MGT_MAX_REPLY_ENTRIES = 32, MGT_VALUE_SIZE = 24 };

// Payload of GET_PARAM: count ids, answered in this order.
struct getParam_t {
    int32_t count;
    int32_t ids[MGT_MAX_REQ_IDS];
};

// One answered parameter. An id that was not found leaves the entry all zero.
struct MgtParamEntry_t {
    int32_t name;                // parameter id
    int32_t size;                // 4 integer, 128 string
    char value[MGT_VALUE_SIZE];  // integer as "%d" text, or the string's bytes
};

// Payload of GET_PARAM_ACK.
struct getParamAck_t {
    int32_t count;  // the request's count
    MgtParamEntry_t entries[MGT_MAX_REPLY_ENTRIES];
};

struct ManagementPayload_t {
    union {
        getParam_t getParam;
        getParamAck_t getParamAck;
        char raw[1028];
    };
};

struct ManagementMsg_t {
    int32_t srcId;    // 0 in everything the server sends
    int32_t dstId;    // 0 in everything the server sends
    int32_t msgType;  // a ManagementMsgType_t value
    ManagementPayload_t payload;
};

enum MgtParamSource_e : int32_t {
    MGT_SOURCE_LOCAL = 0,
    MGT_SOURCE_EXTERNAL = 1,  // any value but 0 is treated as external
};

enum MgtParamType_e : int32_t {
    MGT_TYPE_INTEGER = 1,
    MGT_TYPE_STRING = 2,
};

// One entry of the parameter table (never on the bus); id 0 marks a free entry.
struct MgtParam_t {
    int32_t id;
    MgtParamSource_e source;
    MgtParamType_e type;
    char value[128];  // integer: an int32 in the first 4 bytes
    int32_t length;   // string: number of value bytes
};

static_assert(sizeof(getParam_t) == 1028, "getParam_t fills the payload");
static_assert(sizeof(MgtParamEntry_t) == 32, "MgtParamEntry_t is 32 bytes");
static_assert(offsetof(MgtParamEntry_t, value) == 8, "MgtParamEntry_t layout");
static_assert(sizeof(getParamAck_t) == 4 + 32 * 32, "getParamAck_t layout");
static_assert(offsetof(getParamAck_t, entries) == 4, "getParamAck_t layout");
static_assert(sizeof(ManagementPayload_t) == 1028, "ManagementPayload_t is 1028 bytes");
static_assert(sizeof(ManagementMsg_t) == 1040, "ManagementMsg_t is 1040 bytes");
static_assert(offsetof(ManagementMsg_t, msgType) == 8, "ManagementMsg_t layout");
static_assert(offsetof(ManagementMsg_t, payload) == 12, "ManagementMsg_t layout");
static_assert(sizeof(MgtParam_t) == 144, "MgtParam_t is 144 bytes");
static_assert(offsetof(MgtParam_t, value) == 12, "MgtParam_t layout");
static_assert(offsetof(MgtParam_t, length) == 140, "MgtParam_t layout");
