// The record the load balancer exchanges with the platform's tasks over the bus,
// its message types and the resource kinds. Every integer is a 32-bit value in
// the host's byte order: a bus never leaves one host, so nothing is converted.
// The bus message type of a message (ICB_SendBuf's third argument) is its
// msgType. C programs have the same record in uni_msg_c.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Message types of the load balancer. 26 is unused and handled as unknown.
// A request R is refused with R + 2; the acknowledgements are R + 1.
enum UniMsgType_t : int32_t {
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
    // The table query: any task may ask, the answer is one or more
    // LB_TABLE_ACK records. Outside 22 to 33, so that no peer of the
    // requests above ever meets them.
    LB_TABLE_REQ = 40,
    LB_TABLE_ACK = 41,
};

// The kind of resource a process offers. The underlying type is fixed because
// values read off the bus may be anything, 0 and 5 included, and must stay valid.
enum resourseName_t : int32_t {
    H323_RESOURSE = 1,
    SIP_RESOURSE = 2,
    MGCP_RESOURSE = 3,
    CA_RESOURSE = 4,
};

// Body of SEIZE_RESOURCE_REQ.
struct UniSeizeReq_t {
    resourseName_t resName;        // the requester's own kind
    int32_t resId;                 // the requester's own process id
    resourseName_t wantedResName;  // the kind wanted
};

// Body of SEIZE_RESOURCE_ACK.
struct UniSeizeAck_t {
    int32_t allocatedResId;
};

// Body of RELEASE_RESOURCE_REQ.
struct UniReleaseReq_t {
    resourseName_t localResName;
    int32_t localResId;
    resourseName_t remoteResName;
    int32_t remoteResId;
};

// Body of REGISTRY_REQ and AUDIT_ACK.
struct UniRegistry_t {
    resourseName_t resName;
    int32_t resId;
    int32_t resCounter;  // the process's load counter
};

enum { LB_TABLE_PROCESSES = 10 };

// Body of LB_TABLE_REQ: a tag of the asker's choice, which every record of
// the answer carries, so that an answer to an earlier query is told apart.
struct UniTableReq_t {
    int32_t tag;
};

// One process in an LB_TABLE_ACK record.
struct UniTableProcess_t {
    int32_t id;
    int32_t counter;  // the process's load counter
};

// Body of LB_TABLE_ACK: one kind's list in allocation order (entry 0 is the
// process the next seize gets). An answer is one record per kind that has a
// process, in kind order, each but the last marked `more`; a table without
// processes is answered by one record of resName -1 and no process.
struct UniTableAck_t {
    int32_t more;     // 1: another record of this answer follows
    int32_t seq;      // this record's place in the answer, from 0
    int32_t tag;      // the query's tag
    int32_t resName;  // the kind listed (a resourseName_t value), -1: none
    int32_t numOfProcesses;
    UniTableProcess_t process[LB_TABLE_PROCESSES];
};

// The union of the bodies of all Uni_Msg types of the platform. The load
// balancer uses only its first four words; raw gives the bytes as a whole.
struct UniPayload_t {
    union {
        UniSeizeReq_t seizeReq;
        UniSeizeAck_t seizeAck;
        UniReleaseReq_t releaseReq;
        UniRegistry_t registry;
        UniTableReq_t tableReq;
        UniTableAck_t tableAck;
        char raw[940];
    };

    // Zeroes all 940 bytes.
    UniPayload_t() { std::memset(raw, 0, sizeof raw); }
};

static_assert(sizeof(UniPayload_t) == 940, "UniPayload_t is 940 bytes");
static_assert(offsetof(UniSeizeReq_t, wantedResName) == 8, "seize body layout");
static_assert(offsetof(UniReleaseReq_t, remoteResId) == 12, "release body layout");
static_assert(offsetof(UniRegistry_t, resCounter) == 8, "registry body layout");
static_assert(sizeof(UniTableAck_t) == 20 + 8 * LB_TABLE_PROCESSES, "table record layout");
static_assert(offsetof(UniTableAck_t, process) == 20, "table record layout");

// One message: a 72-byte header and the payload, 1012 bytes in all.
struct Uni_Msg {
    char reserved[12];
    int32_t srcId;    // id of the sending task
    int32_t dstId;    // id of the addressed task
    int32_t msgType;  // a UniMsgType_t value (or another type of the platform)
    char reserved2[48];
    UniPayload_t payload;

    // Constructs the payload (zeroed) only; a sender clears the header itself,
    // best with Clear.
    Uni_Msg() {}

    // Zeroes all 1012 bytes, header and payload, as a sender does before it
    // fills a record. A memset of a Uni_Msg warns under -Wall
    // (-Wclass-memaccess: the record has a constructor); this does not.
    void Clear() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
};

static_assert(sizeof(Uni_Msg) == 1012, "Uni_Msg is 1012 bytes");
static_assert(offsetof(Uni_Msg, srcId) == 12, "Uni_Msg layout");
static_assert(offsetof(Uni_Msg, dstId) == 16, "Uni_Msg layout");
static_assert(offsetof(Uni_Msg, msgType) == 20, "Uni_Msg layout");
static_assert(offsetof(Uni_Msg, reserved2) == 24, "Uni_Msg layout");
static_assert(offsetof(Uni_Msg, payload) == 72, "Uni_Msg layout");
