/* The records the management server exchanges with the H.323 management task,
 * for C programs (C99 or later): the same 1040 bytes, field names and values
 * as the C++ header management_msg.h, whose records the library's build
 * checks against these field by field (common/msg_c_layout.cpp). Every
 * integer is a 32-bit value in the host's byte order.
 *
 * A request goes to the queue "MgtTask"; the server answers, and sends
 * everything it sends, to "MgtH323Task". The bus message type (ICB_SendBuf's
 * third argument) of a request is its msgType, GET_PARAM (1), as the server
 * does with its own messages; the server reads the record's msgType. Clear a
 * record (memset(&m, 0, sizeof m)) before filling it.
 *
 * Not for a C++ file that includes management_msg.h: the names are the same. */
#ifndef ORVANE_MANAGEMENT_MSG_C_H
#define ORVANE_MANAGEMENT_MSG_C_H

#include <stddef.h>
#include <stdint.h>

/* Message types (ManagementMsgType_t). */
typedef int32_t ManagementMsgType_t;
enum { GET_PARAM = 1, GET_PARAM_ACK = 2, GET_PARAM_NACK = 3 };

enum { MGT_MAX_REQ_IDS = 256, MGT_MAX_REPLY_ENTRIES = 32, MGT_VALUE_SIZE = 24 };

/* Payload of GET_PARAM: count ids, answered in this order (at most 32). */
typedef struct getParam_t {
    int32_t count;
    int32_t ids[MGT_MAX_REQ_IDS];
} getParam_t;

/* One answered parameter; an id that was not found leaves it all zero. */
typedef struct MgtParamEntry_t {
    int32_t name;               /* parameter id */
    int32_t size;               /* 4 integer, 128 string */
    char value[MGT_VALUE_SIZE]; /* integer as "%d" text, or the string's bytes */
} MgtParamEntry_t;

/* Payload of GET_PARAM_ACK. */
typedef struct getParamAck_t {
    int32_t count; /* the request's count */
    MgtParamEntry_t entries[MGT_MAX_REPLY_ENTRIES];
} getParamAck_t;

typedef union ManagementPayload_t {
    getParam_t getParam;
    getParamAck_t getParamAck;
    char raw[1028];
} ManagementPayload_t;

typedef struct ManagementMsg_t {
    int32_t srcId;   /* 0 in everything the server sends */
    int32_t dstId;   /* 0 in everything the server sends */
    int32_t msgType; /* a ManagementMsgType_t value */
    ManagementPayload_t payload;
} ManagementMsg_t;

/* C99 has no static assertion: an array of size -1 stops the compiler. */
typedef char orvane_mgt_msg_is_1040_bytes[sizeof(ManagementMsg_t) == 1040 ? 1 : -1];
typedef char orvane_mgt_payload_at_12[offsetof(ManagementMsg_t, payload) == 12 ? 1 : -1];

#endif
