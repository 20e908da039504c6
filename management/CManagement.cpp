/*
 * Answers parameter queries from a registry indexed by parameter id. RecvMsgFromBus takes one
 * message off the task queue; for GET_PARAM it has on_getParamMsg build the answer through
 * getParam, which reads the table or asks the installed retrieval function, and SendMsgToBus sends
 * the result to the peer queue. The registry, the function and the task pointer are static, so the
 * service thread and the start-up query thread share them. ManagementTaskInit has to come first:
 * without the task pointer nothing is sent or received.
 */
#include "CManagement.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstring>

#include "CLogBatch.h"
#include "CManagementInstance.h"
#include "bus_pub.h"

MgtParam_t CManagement::ParamTable[MGT_PARAM_TABLE_SIZE];
CManagementInstance* CManagement::m_taskPtr = nullptr;
MgtExternalRetrieve_t CManagement::m_externalRetreive = nullptr;

namespace {

// The receive buffer. No record on the task queue is longer than a pool block
// (2048 bytes), so getMsg never writes beyond it.
constexpr int kRecvBufferSize = 4096;

union RecvBuffer_t {
    ManagementMsg_t msg;
    char bytes[kRecvBufferSize];
};

// A string value is cut so that it ends with a zero byte inside the entry.
constexpr int kMaxStringValue = MGT_VALUE_SIZE - 1;

// Bounds a count taken from a message before it limits a loop over the 32 entries: -5 gives 0, 40
// gives 32, 7 stays 7.
int clampCount(int32_t count) {
    if (count < 0) return 0;
    return count > MGT_MAX_REPLY_ENTRIES ? MGT_MAX_REPLY_ENTRIES : count;
}

}  // namespace

// An id of 0 marks a free entry, so zeroing the table drops every earlier registration; call it
// before the first parameter is registered, not after.
int CManagement::InitRegistrationParamTable() {
    std::memset(ParamTable, 0, sizeof ParamTable);
    return 0;
}

// The first registration of an id wins; a second one changes nothing. The value is left to the
// caller, as CMgtParamConfig::load writes it right after a success.
int CManagement::ParameterRegistraion(int id, MgtParamSource_e source, MgtParamType_e type) {
    if (id < 0 || id >= MGT_PARAM_TABLE_SIZE) return -1;
    MgtParam_t& entry = ParamTable[id];
    if (entry.id != 0) {
        ACE_DEBUG((LM_DEBUG, "CManagement::ParameterRegistraion parameter already exist %d\n", id));
        return -1;
    }
    entry.id = id;
    entry.source = source;
    entry.type = type;
    ACE_DEBUG((LM_DEBUG, "CManagement::ParameterRegistraion parameter %d\n", id));
    return 0;
}

int CManagement::ExternalHandleFunctionRegistration(MgtExternalRetrieve_t retrieve) {
    m_externalRetreive = retrieve;
    return 0;
}

// A local entry is copied whole. For an external one the retrieval function fills the record,
// including the type that on_getParamMsg formats by; the type registered in the table is not
// handed to it.
int CManagement::getParam(MgtParam_t& record, int id) {
    if (id < 0 || id >= MGT_PARAM_TABLE_SIZE) return -1;
    const MgtParam_t& entry = ParamTable[id];
    if (entry.id == 0) return -1;
    if (entry.source == MGT_SOURCE_LOCAL) {
        record = entry;
        return 0;
    }
    if (m_externalRetreive == nullptr) return -1;
    return m_externalRetreive(record, id);
}

// The cast holds only for a pointer that was a CManagementInstance* when it became void*, as svc's
// this is; a pointer to the SSW_Task base would not do.
int CManagement::ManagementTaskInit(void* task) {
    m_taskPtr = static_cast<CManagementInstance*>(task);
    return 0;
}

// Entry i of the answer belongs to id i of the request, and count is the number of ids looked at,
// not found. For ids 6, 900 and 7 with 900 unregistered, count is 3 and entry 1 stays all zero, so
// the requester can still match by position.
int CManagement::on_getParamMsg(ManagementPayload_t& reply, getParam_t* request) {
    getParamAck_t& ack = reply.getParamAck;
    // The reply holds 32 entries: a longer request is answered for its first
    // 32 ids, so no id beyond those is read.
    const int count = clampCount(request->count);
    ack.count = count;
    for (int i = 0; i < count; ++i) {
        // Cleared, so that a retrieval function that fills only part of the
        // record leaves zeros rather than stack contents in the answer.
        MgtParam_t record;
        std::memset(&record, 0, sizeof record);
        if (getParam(record, request->ids[i]) < 0) continue;
        MgtParamEntry_t& entry = ack.entries[i];
        entry.name = record.id;
        if (record.type == MGT_TYPE_INTEGER) {
            // The record holds the raw four bytes, but the answer carries decimal text: 42 gives
            // size 4 and value "42". The longest text, -2147483648, needs 12 bytes with its zero.
            int32_t value;
            std::memcpy(&value, record.value, sizeof value);
            entry.size = 4;
            std::snprintf(entry.value, sizeof entry.value, "%d", value);
        } else if (record.type == MGT_TYPE_STRING) {
            // Two limits apply in turn: the record's own size, so that nothing outside
            // record.value is read, then the 23 bytes the entry can take. A length of 200 is
            // logged, becomes 128 and then 23; 40 becomes 23 without a log line; -1 gives an empty
            // string.
            int length = record.length;
            if (length < 0 || length > static_cast<int>(sizeof record.value)) {
                ACE_DEBUG(
                    (LM_DEBUG,
                     "CManagement::on_getParamMsg parameter %d string length %d outside 0 to 128\n",
                     record.id, length));
                length = length < 0 ? 0 : static_cast<int>(sizeof record.value);
            }
            if (length > kMaxStringValue) length = kMaxStringValue;
            entry.size = 128;
            std::memcpy(entry.value, record.value, static_cast<size_t>(length));
            entry.value[length] = '\0';
        } else {
            continue;
        }
        ACE_DEBUG((
            LM_DEBUG,
            "CManagement::on_getParamMsg Management parameter exist \t parameter %d \t size = %d \tvalue = %s\n",
            record.id, entry.size, entry.value));
    }
    return 0;
}

int CManagement::SendMsgToBus(ManagementMsgType_t type, ManagementPayload_t* payload) {
    ACE_DEBUG((LM_TRACE, "CManagement::SendMsgToBus \t%d\n", static_cast<int>(type)));
    if (m_taskPtr == nullptr) {
        ACE_ERROR((LM_ERROR, "CManagement::SendMsgToBus no management task recorded\n"));
        return -1;
    }
    ManagementMsg_t msg;
    // Fields not set below, srcId and dstId among them, go out as zeros rather than stack
    // contents.
    std::memset(&msg, 0, sizeof msg);
    msg.msgType = type;
    if (payload != nullptr) std::memcpy(&msg.payload, payload, sizeof msg.payload);
    if (ICB_SendBuf(m_taskPtr->remoteHandle, m_taskPtr->localHandle, type, &msg,
                    static_cast<int>(sizeof msg)) < 0) {
        ACE_DEBUG((LM_DEBUG, "BUS SEND ERROR \n"));
        return -1;
    }
    return 0;
}

int CManagement::RecvMsgFromBus(ManagementMsg_t*) {
    if (m_taskPtr == nullptr) {
        ACE_ERROR((LM_ERROR, "CManagement::RecvMsgFromBus no management task recorded\n"));
        return -1;
    }
    RecvBuffer_t buffer;
    ICB_IncomingMsg_t desc;
    m_taskPtr->getMsg(desc, buffer.bytes);
    // A short record reads its missing bytes as 0; only the first 1040 bytes
    // of a longer one are looked at.
    const int received = desc.length < 0 ? 0 : desc.length;
    if (received < static_cast<int>(sizeof(ManagementMsg_t)))
        std::memset(buffer.bytes + received, 0, sizeof(ManagementMsg_t) - received);
    const ManagementMsg_t& msg = buffer.msg;
    ACE_DEBUG((LM_TRACE, "CManagement::RecvMsgFromBus \t%d, srcId(%d), dstId(%d)\n", msg.msgType,
               msg.srcId, msg.dstId));
    switch (msg.msgType) {
        case GET_PARAM: {
            ManagementPayload_t reply;
            std::memset(&reply, 0, sizeof reply);
            getParam_t request = msg.payload.getParam;
            on_getParamMsg(reply, &request);
            if (SendMsgToBus(GET_PARAM_ACK, &reply) < 0)
                ACE_ERROR((LM_ERROR, "CManagement::SendMsgToBus Error in Send message to BUS\n"));
            break;
        }
        case GET_PARAM_ACK: {
            const getParamAck_t& ack = msg.payload.getParamAck;
            const int count = clampCount(ack.count);
            for (int i = 0; i < count; ++i) {
                const MgtParamEntry_t& entry = ack.entries[i];
                // The field need not be terminated; it is shown up to its
                // first zero byte, within its 24 bytes. The peer wrote it, so
                // what is not printable is escaped.
                char value[4 * MGT_VALUE_SIZE + 1];
                // strnlen keeps the read inside the field when it has no zero byte. The output has
                // four characters for each of the 24 bytes and one for the end, 97 in all.
                CLogBatch::printable(entry.value, strnlen(entry.value, MGT_VALUE_SIZE), value,
                                     sizeof value);
                ACE_DEBUG(
                    (LM_DEBUG,
                     "CManagement::RecvMessage  GET_PARAM_ACK name = %d, size = %d, value = %s\n",
                     entry.name, entry.size, value));
            }
            break;
        }
        case 4:
            break;
        default:
            ACE_DEBUG((LM_DEBUG, "CManagement::RecvMsgFromBus Unknown message %d\n", msg.msgType));
            break;
    }
    return 0;
}

int CManagement::ReplyNackToBus(ManagementMsg_t* request) {
    ACE_DEBUG((LM_TRACE, "CManagement::ReplyNackToBus \t%d\n", request->msgType));
    if (request->msgType == GET_PARAM)
        SendMsgToBus(GET_PARAM_NACK, nullptr);
    else if (request->msgType == 4)
        SendMsgToBus(static_cast<ManagementMsgType_t>(6), nullptr);
    return 0;
}

// Has no CManagement object, so it takes the handles from m_taskPtr, which svc records before
// spawning this thread. It does not wait for the answer: a GET_PARAM_ACK comes in on the task
// queue, where the service thread logs it.
void* CManagement::ManagementTask(void*) {
    ACE_DEBUG((LM_DEBUG, "SVC CCManagement::ManagementTask waitng for messages\n"));
    if (m_taskPtr == nullptr) {
        ACE_ERROR((LM_ERROR, "CManagement::ManagementTask no management task recorded\n"));
        return nullptr;
    }
    ManagementMsg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msgType = GET_PARAM;
    msg.payload.getParam.count = 2;
    msg.payload.getParam.ids[0] = 6;
    msg.payload.getParam.ids[1] = 7;
    if (ICB_SendBuf(m_taskPtr->remoteHandle, m_taskPtr->localHandle, GET_PARAM, &msg,
                    static_cast<int>(sizeof msg)) < 0)
        ACE_DEBUG((LM_DEBUG, "BUS SEND ERROR \n"));
    // No message may follow to take this thread's lines out with it.
    CLogBatch::flush();
    return nullptr;
}
