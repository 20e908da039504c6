// The C headers of the message records (uni_msg_c.h, management_msg_c.h)
// against the C++ ones, field by field, at compile time: a C client and a
// C++ server must agree on every byte. The C headers' names are those of the
// C++ headers, so they are read here inside a namespace of their own.
#include <cstddef>
#include <cstdint>

#include "management_msg.h"
#include "uni_msg.h"

// The C headers include <stddef.h> and <stdint.h>, already read above at
// global scope, so that nothing of the C library lands in the namespace.
namespace c99 {
#include "management_msg_c.h"
#include "uni_msg_c.h"
}  // namespace c99

namespace {

// The same offset and size in both, and so the same bytes.
#define ORVANE_SAME_FIELD(T, f)                                                   \
    static_assert(offsetof(c99::T, f) == offsetof(::T, f), #T "::" #f " offset"); \
    static_assert(sizeof(c99::T::f) == sizeof(::T::f), #T "::" #f " size")
#define ORVANE_SAME_VALUE(v) static_assert(static_cast<long>(c99::v) == static_cast<long>(::v), #v)

static_assert(sizeof(c99::Uni_Msg) == sizeof(::Uni_Msg), "Uni_Msg size");
ORVANE_SAME_FIELD(Uni_Msg, reserved);
ORVANE_SAME_FIELD(Uni_Msg, srcId);
ORVANE_SAME_FIELD(Uni_Msg, dstId);
ORVANE_SAME_FIELD(Uni_Msg, msgType);
ORVANE_SAME_FIELD(Uni_Msg, reserved2);
ORVANE_SAME_FIELD(Uni_Msg, payload);
static_assert(sizeof(c99::UniPayload_t) == sizeof(::UniPayload_t), "UniPayload_t size");
ORVANE_SAME_FIELD(UniPayload_t, seizeReq);
ORVANE_SAME_FIELD(UniPayload_t, seizeAck);
ORVANE_SAME_FIELD(UniPayload_t, releaseReq);
ORVANE_SAME_FIELD(UniPayload_t, registry);
ORVANE_SAME_FIELD(UniPayload_t, tableReq);
ORVANE_SAME_FIELD(UniPayload_t, tableAck);
ORVANE_SAME_FIELD(UniPayload_t, raw);
ORVANE_SAME_FIELD(UniSeizeReq_t, resName);
ORVANE_SAME_FIELD(UniSeizeReq_t, resId);
ORVANE_SAME_FIELD(UniSeizeReq_t, wantedResName);
ORVANE_SAME_FIELD(UniSeizeAck_t, allocatedResId);
ORVANE_SAME_FIELD(UniReleaseReq_t, localResName);
ORVANE_SAME_FIELD(UniReleaseReq_t, localResId);
ORVANE_SAME_FIELD(UniReleaseReq_t, remoteResName);
ORVANE_SAME_FIELD(UniReleaseReq_t, remoteResId);
ORVANE_SAME_FIELD(UniRegistry_t, resName);
ORVANE_SAME_FIELD(UniRegistry_t, resId);
ORVANE_SAME_FIELD(UniRegistry_t, resCounter);
ORVANE_SAME_FIELD(UniTableReq_t, tag);
ORVANE_SAME_FIELD(UniTableProcess_t, id);
ORVANE_SAME_FIELD(UniTableProcess_t, counter);
ORVANE_SAME_FIELD(UniTableAck_t, more);
ORVANE_SAME_FIELD(UniTableAck_t, seq);
ORVANE_SAME_FIELD(UniTableAck_t, tag);
ORVANE_SAME_FIELD(UniTableAck_t, resName);
ORVANE_SAME_FIELD(UniTableAck_t, numOfProcesses);
ORVANE_SAME_FIELD(UniTableAck_t, process);
static_assert(sizeof(c99::UniTableAck_t) == sizeof(::UniTableAck_t), "UniTableAck_t size");
ORVANE_SAME_VALUE(SEIZE_RESOURCE_REQ);
ORVANE_SAME_VALUE(SEIZE_RESOURCE_ACK);
ORVANE_SAME_VALUE(SEIZE_RESOURCE_NACK);
ORVANE_SAME_VALUE(RELEASE_RESOURCE_REQ);
ORVANE_SAME_VALUE(RELEASE_RESOURCE_NACK);
ORVANE_SAME_VALUE(REGISTRY_REQ);
ORVANE_SAME_VALUE(REGISTRY_ACK);
ORVANE_SAME_VALUE(REGISTRY_NACK);
ORVANE_SAME_VALUE(AUDIT_REQ);
ORVANE_SAME_VALUE(AUDIT_ACK);
ORVANE_SAME_VALUE(AUDIT_NACK);
ORVANE_SAME_VALUE(LB_TABLE_REQ);
ORVANE_SAME_VALUE(LB_TABLE_ACK);
ORVANE_SAME_VALUE(H323_RESOURSE);
ORVANE_SAME_VALUE(SIP_RESOURSE);
ORVANE_SAME_VALUE(MGCP_RESOURSE);
ORVANE_SAME_VALUE(CA_RESOURSE);
ORVANE_SAME_VALUE(LB_TABLE_PROCESSES);
static_assert(sizeof(c99::UniMsgType_t) == sizeof(::UniMsgType_t), "message type width");
static_assert(sizeof(c99::resourseName_t) == sizeof(::resourseName_t), "resource kind width");

static_assert(sizeof(c99::ManagementMsg_t) == sizeof(::ManagementMsg_t), "ManagementMsg_t size");
ORVANE_SAME_FIELD(ManagementMsg_t, srcId);
ORVANE_SAME_FIELD(ManagementMsg_t, dstId);
ORVANE_SAME_FIELD(ManagementMsg_t, msgType);
ORVANE_SAME_FIELD(ManagementMsg_t, payload);
static_assert(sizeof(c99::ManagementPayload_t) == sizeof(::ManagementPayload_t), "payload size");
ORVANE_SAME_FIELD(ManagementPayload_t, getParam);
ORVANE_SAME_FIELD(ManagementPayload_t, getParamAck);
ORVANE_SAME_FIELD(ManagementPayload_t, raw);
ORVANE_SAME_FIELD(getParam_t, count);
ORVANE_SAME_FIELD(getParam_t, ids);
ORVANE_SAME_FIELD(MgtParamEntry_t, name);
ORVANE_SAME_FIELD(MgtParamEntry_t, size);
ORVANE_SAME_FIELD(MgtParamEntry_t, value);
ORVANE_SAME_FIELD(getParamAck_t, count);
ORVANE_SAME_FIELD(getParamAck_t, entries);
ORVANE_SAME_VALUE(GET_PARAM);
ORVANE_SAME_VALUE(GET_PARAM_ACK);
ORVANE_SAME_VALUE(GET_PARAM_NACK);
ORVANE_SAME_VALUE(MGT_MAX_REQ_IDS);
ORVANE_SAME_VALUE(MGT_MAX_REPLY_ENTRIES);
ORVANE_SAME_VALUE(MGT_VALUE_SIZE);
static_assert(sizeof(c99::ManagementMsgType_t) == sizeof(::ManagementMsgType_t), "type width");

}  // namespace
