/*
 * Answers bus requests to seize, release and register resource processes, keeping the bookkeeping
 * in CResourceAllocator's static table. The owning task stores the sender in dstId and dstHandle
 * and then calls RecvMsgFromBus, which picks a handler by message type. Handlers change or read
 * the table and answer through SendMsgToBus, which takes its destination from those two fields, so
 * they must be set before each message. A handler's nonzero result becomes a refusal to the same
 * sender.
 */
#include "CLoadBalancer.h"

#include <ace/Log_Msg.h>

#include <cstring>

#include "bus_pub.h"
#include "sswtask.h"

// on_tableQuery copies one kind's list into one record, so the two limits must be equal or a full
// list would be cut short.
static_assert(LB_TABLE_PROCESSES == CResourceAllocator::MAX_RESOURCE_PROCESSES,
              "a table record holds a whole kind");

// Indexed by kind. The four middle names are padded to 13 characters so that log columns line up;
// the allocator's sort text allows for names of up to 32.
const char* CLoadBalancer::resourseName2String[6] = {
    "ERROR", "H323_RESOURSE", "SIP_RESOURSE ", "MGCP_RESOURSE", "CA_RESOURSE  ", "ERROR",
};

// Kinds arrive in messages and are logged before the allocator checks them, so a value outside the
// array must give a name here instead of a read past its end.
const char* CLoadBalancer::resourseDisplayName(int kind) {
    const int entries =
        static_cast<int>(sizeof resourseName2String / sizeof resourseName2String[0]);
    if (kind < 0 || kind >= entries) return "UNKNOWN";
    return resourseName2String[kind];
}

CLoadBalancer::CLoadBalancer() : dstHandle(0), task(nullptr), dstId(0) {}

// Comes before the first send: SendMsgToBus takes the reply address from this task's handles[0],
// and until then names handle 0.
int CLoadBalancer::LoadBalancerTaskInit(void* owner) {
    task = static_cast<SSW_Task*>(owner);
    return 0;
}

int CLoadBalancer::SendMsgToBus(UniMsgType_t type, UniPayload_t* payload) {
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::SendMsgToBus \t%d\n", static_cast<int>(type)));
    Uni_Msg msg;
    // Cleared first, so fields not set below, and the payload when none is given, go out as zeros.
    std::memset(static_cast<void*>(&msg), 0, sizeof msg);
    msg.msgType = type;
    msg.dstId = dstId;
    // The payload is copied at its full size whatever the message type, so callers pass a whole
    // UniPayload_t, never just the member they filled.
    if (payload != nullptr) std::memcpy(msg.payload.raw, payload->raw, sizeof msg.payload.raw);
    // Without a task there is no own queue to name as the reply address.
    const int ownHandle = task != nullptr ? task->handles[0] : 0;
    if (ICB_SendBuf(dstHandle, ownHandle, type, &msg, static_cast<int>(sizeof msg)) < 0) {
        ACE_DEBUG((LM_DEBUG, "BUS SEND ERROR \n"));
        return -1;
    }
    return 0;
}

// Returns -1 only for a null message. A handler's failure is logged and refused to the sender, but
// the caller still gets 0.
int CLoadBalancer::RecvMsgFromBus(Uni_Msg* message) {
    if (message == nullptr) {
        ACE_DEBUG((LM_TRACE, "CLoadBalancer::RecvMsgFromBus ERROR : NULL Message \n"));
        return -1;
    }
    const int type = message->msgType;
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::RecvMsgFromBus \t%d, srcId(%d), dstId(%d)\n", type,
               message->srcId, message->dstId));
    int result = 0;
    switch (type) {
        case SEIZE_RESOURCE_REQ:
            result = on_seizeResource(&message->payload);
            break;
        case RELEASE_RESOURCE_REQ:
            result = on_releaseResource(&message->payload);
            break;
        case REGISTRY_REQ:
            result = on_registryProcess(&message->payload);
            break;
        case AUDIT_ACK:
            result = on_auditAckProcess(&message->payload);
            break;
        case LB_TABLE_REQ:
            result = on_tableQuery(&message->payload);
            break;
        case AUDIT_REQ:
            // The start-up audit also reaches the own queue; nothing to do.
            break;
        default:
            ACE_DEBUG((LM_DEBUG, "CLoadBalancer::RecvMsgFromBus Unknown message %d\n", type));
            break;
    }
    // Handlers that answer the sender themselves return 0 even when that send fails, so a failed
    // send leads to no refusal.
    if (result != 0) {
        ACE_ERROR((LM_ERROR,
                   "CLoadBalancer::RecvMsgFromBus \t%d CLoadBalancer msg processor failed\n",
                   type));
        ReplyNackToBus(static_cast<UniMsgType_t>(type));
    }
    return 0;
}

// Maps a request to its refusal, which carries no payload. The result is 0 whether or not the
// refusal could be sent.
int CLoadBalancer::ReplyNackToBus(UniMsgType_t type) {
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::ReplyNackToBus \t%d\n", static_cast<int>(type)));
    UniMsgType_t refusal;
    switch (type) {
        case SEIZE_RESOURCE_REQ:
            refusal = SEIZE_RESOURCE_NACK;
            break;
        case RELEASE_RESOURCE_REQ:
            refusal = RELEASE_RESOURCE_NACK;
            break;
        case REGISTRY_REQ:
            refusal = REGISTRY_NACK;
            break;
        case AUDIT_REQ:
            refusal = AUDIT_NACK;
            break;
        default:
            // A failed AUDIT_ACK, for one, has no refusal.
            return 0;
    }
    SendMsgToBus(refusal, nullptr);
    return 0;
}

// Takes the process at the head of the wanted kind's list. With ids 7 and 9 both at counter 2, the
// answer is 7; its counter becomes 3 and the sort step moves 9 to the front for the next request.
int CLoadBalancer::on_seizeResource(UniPayload_t* payload) {
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::on_seizeResource \n"));
    if (payload == nullptr) return 0;
    const UniSeizeReq_t& req = payload->seizeReq;
    // The allocation already raised the chosen process's counter.
    const int id = resourceAllocator.resourceAllocationAlgorithm(req.wantedResName);
    // An empty list yields id 0 and an unknown kind -1; registered ids are above 0, so both end in
    // SEIZE_RESOURCE_NACK.
    if (id <= 0) return -1;
    // A requester missing from the table only costs that call's error line.
    resourceAllocator.IncrementResourceProcess(req.resId, req.resName);
    UniPayload_t answer;
    answer.seizeAck.allocatedResId = id;
    if (SendMsgToBus(SEIZE_RESOURCE_ACK, &answer) != 0)
        ACE_DEBUG((LM_DEBUG, "CLoadBalancer::on_seizeResource ERROR in sending to bus \n"));
    return 0;
}

// Undoes both increments of a seize, one for each side of the call. The local result is dropped,
// so the remote one alone decides on a refusal: an unknown process or a counter already at 0 gives
// -1. Success sends no answer.
int CLoadBalancer::on_releaseResource(UniPayload_t* payload) {
    // Only a caller of its own can pass none; the dispatcher never does.
    if (payload == nullptr) return -1;
    const UniReleaseReq_t& req = payload->releaseReq;
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::releaseResource \t local id = %d \t remote id = %d\n",
               req.localResId, req.remoteResId));
    resourceAllocator.DecrementResourceProcess(req.localResId, req.localResName);
    return resourceAllocator.DecrementResourceProcess(req.remoteResId, req.remoteResName);
}

int CLoadBalancer::on_registryProcess(UniPayload_t* payload) {
    // Only a caller of its own can pass none; the dispatcher never does.
    if (payload == nullptr) return -1;
    const UniRegistry_t& req = payload->registry;
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::registryProcess \t id = %d \t name = %s \t counter = %d\n",
               req.resId, resourseDisplayName(req.resName), req.resCounter));
    // A known id has its counter overwritten by the reported one, so registering again adds no
    // second entry. An invalid kind, an id of 0 or below, or a new id for a full list fails and is
    // refused.
    const int result = resourceAllocator.AddResourceProcess(req.resId, req.resName, req.resCounter);
    if (result != 0) return result;
    // A failed acknowledgement is logged by SendMsgToBus; the process stays.
    SendMsgToBus(REGISTRY_ACK, nullptr);
    return 0;
}

// Enters the process as a registration does, but sends no acknowledgement; this is how processes
// already running at start-up get into the table.
int CLoadBalancer::on_auditAckProcess(UniPayload_t* payload) {
    // Only a caller of its own can pass none; the dispatcher never does.
    if (payload == nullptr) return -1;
    const UniRegistry_t& req = payload->registry;
    ACE_DEBUG((LM_TRACE,
               "CLoadBalancer::on_auditAckProcess \t id = %d \t name = %s \t counter = %d\n",
               req.resId, resourseDisplayName(req.resName), req.resCounter));
    return resourceAllocator.AddResourceProcess(req.resId, req.resName, req.resCounter);
}

int CLoadBalancer::on_auditResource() {
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::auditResource \n"));
    return 0;
}

// Sends one LB_TABLE_ACK for each kind that has processes, every one carrying the request's tag so
// the requester can match them to its query.
int CLoadBalancer::on_tableQuery(UniPayload_t* payload) {
    const int32_t tag = payload != nullptr ? payload->tableReq.tag : 0;
    // Kinds 0 to 4 are the ones the table accepts; the rest stay empty.
    const int kinds = 5;
    int listed[kinds];
    int records = 0;
    // Collected before anything is sent, because each record must say whether another follows.
    // With processes only in kinds 1 and 3, listed holds 1, 3 and the records go out as seq 0 with
    // more 1, then seq 1 with more 0.
    for (int kind = 0; kind < kinds; ++kind)
        if (CResourceAllocator::resourceTable[kind].numOfProcesses > 0) listed[records++] = kind;
    ACE_DEBUG((LM_TRACE, "CLoadBalancer::on_tableQuery \t%d records\n", records));
    if (records == 0) {
        UniPayload_t empty;
        // Kind 0 is a valid table index, so an empty table is marked with -1.
        empty.tableAck.resName = -1;
        empty.tableAck.tag = tag;
        if (SendMsgToBus(LB_TABLE_ACK, &empty) != 0)
            ACE_DEBUG((LM_DEBUG, "CLoadBalancer::on_tableQuery ERROR in sending to bus \n"));
        return 0;
    }
    for (int seq = 0; seq < records; ++seq) {
        const CResourceAllocator::resourceList_t& list =
            CResourceAllocator::resourceTable[listed[seq]];
        UniPayload_t rec;
        UniTableAck_t& ack = rec.tableAck;
        ack.more = seq + 1 < records ? 1 : 0;
        ack.seq = seq;
        ack.tag = tag;
        ack.resName = listed[seq];
        ack.numOfProcesses = list.numOfProcesses;
        // Entries keep the table's order, so process[0] is the one the next seize of this kind
        // would get.
        for (int i = 0; i < list.numOfProcesses && i < LB_TABLE_PROCESSES; ++i) {
            ack.process[i].id = list.process[i].id;
            ack.process[i].counter = list.process[i].counter;
        }
        // The rest would not match what the requester already has.
        if (SendMsgToBus(LB_TABLE_ACK, &rec) != 0) {
            ACE_DEBUG((LM_DEBUG, "CLoadBalancer::on_tableQuery ERROR in sending to bus \n"));
            return 0;
        }
    }
    return 0;
}
