/* The record the load balancer exchanges with the platform's tasks, for C
 * programs (C99 or later): the same 1012 bytes, field names and values as
 * the C++ header uni_msg.h, whose records the library's build checks against
 * these field by field (common/msg_c_layout.cpp). Every integer is a 32-bit
 * value in the host's byte order; the resource kinds and message types are
 * int32_t fields holding the constants below.
 *
 * A sender clears the whole record before it fills it:
 *     Uni_Msg m;
 *     memset(&m, 0, sizeof m);
 *     m.msgType = SEIZE_RESOURCE_REQ;
 *     ...
 *     ICB_SendBuf(lb, own, m.msgType, &m, (int)sizeof m);
 * The bus message type (ICB_SendBuf's third argument) of a request is the
 * record's msgType; the load balancer answers with both equal too.
 *
 * Not for a C++ file that includes uni_msg.h: the names are the same. */
#ifndef ORVANE_UNI_MSG_C_H
#define ORVANE_UNI_MSG_C_H

#include <stddef.h>
#include <stdint.h>

/* Message types of the load balancer (UniMsgType_t). A request R is refused
 * with R + 2; the acknowledgements are R + 1. */
typedef int32_t UniMsgType_t;
enum {
    SEIZE_RESOURCE_REQ = 22,
    SEIZE_RESOURCE_ACK = 23,
    SEIZE_RESOURCE_NACK = 24,
    RELEASE_RESOURCE_REQ = 25,
    RELEASE_RESOURCE_NACK = 27,
    REGISTRY_REQ = 28,
    REGISTRY_ACK = 29,
    REGISTRY_NACK = 30,
    AUDIT_REQ = 31,
    AUDIT_ACK = 32,
    AUDIT_NACK = 33,
    LB_TABLE_REQ = 40,
    LB_TABLE_ACK = 41
};

/* The kind of resource a process offers (resourseName_t). */
typedef int32_t resourseName_t;
enum { H323_RESOURSE = 1, SIP_RESOURSE = 2, MGCP_RESOURSE = 3, CA_RESOURSE = 4 };

/* Body of SEIZE_RESOURCE_REQ. */
typedef struct UniSeizeReq_t {
    resourseName_t resName;       /* the requester's own kind */
    int32_t resId;                /* the requester's own process id */
    resourseName_t wantedResName; /* the kind wanted */
} UniSeizeReq_t;

/* Body of SEIZE_RESOURCE_ACK. */
typedef struct UniSeizeAck_t {
    int32_t allocatedResId;
} UniSeizeAck_t;

/* Body of RELEASE_RESOURCE_REQ. */
typedef struct UniReleaseReq_t {
    resourseName_t localResName;
    int32_t localResId;
    resourseName_t remoteResName;
    int32_t remoteResId;
} UniReleaseReq_t;

/* Body of REGISTRY_REQ and AUDIT_ACK. */
typedef struct UniRegistry_t {
    resourseName_t resName;
    int32_t resId;
    int32_t resCounter; /* the process's load counter */
} UniRegistry_t;

enum { LB_TABLE_PROCESSES = 10 };

/* Body of LB_TABLE_REQ: a tag that every record of the answer carries. */
typedef struct UniTableReq_t {
    int32_t tag;
} UniTableReq_t;

/* One process in an LB_TABLE_ACK record. */
typedef struct UniTableProcess_t {
    int32_t id;
    int32_t counter;
} UniTableProcess_t;

/* Body of LB_TABLE_ACK: one kind's list in allocation order. */
typedef struct UniTableAck_t {
    int32_t more;    /* 1: another record of this answer follows */
    int32_t seq;     /* this record's place in the answer, from 0 */
    int32_t tag;     /* the query's tag */
    int32_t resName; /* the kind listed, -1: none */
    int32_t numOfProcesses;
    UniTableProcess_t process[LB_TABLE_PROCESSES];
} UniTableAck_t;

/* The bodies of all types; raw gives the 940 bytes as a whole. */
typedef union UniPayload_t {
    UniSeizeReq_t seizeReq;
    UniSeizeAck_t seizeAck;
    UniReleaseReq_t releaseReq;
    UniRegistry_t registry;
    UniTableReq_t tableReq;
    UniTableAck_t tableAck;
    char raw[940];
} UniPayload_t;

/* One message: a 72-byte header and the payload, 1012 bytes in all. */
typedef struct Uni_Msg {
    char reserved[12];
    int32_t srcId;   /* id of the sending task */
    int32_t dstId;   /* id of the addressed task */
    int32_t msgType; /* a UniMsgType_t value */
    char reserved2[48];
    UniPayload_t payload;
} Uni_Msg;

/* C99 has no static assertion: an array of size -1 stops the compiler. */
typedef char orvane_uni_msg_is_1012_bytes[sizeof(Uni_Msg) == 1012 ? 1 : -1];
typedef char orvane_uni_payload_at_72[offsetof(Uni_Msg, payload) == 72 ? 1 : -1];
typedef char orvane_uni_payload_is_940_bytes[sizeof(UniPayload_t) == 940 ? 1 : -1];

#endif
