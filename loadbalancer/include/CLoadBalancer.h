// The load balancer's message side: answers seize, release and registry
// requests from the resource table, and sends the start-up audit requests.
#pragma once

#include <cstdint>

#include "CResourceAllocator.h"
#include "uni_msg.h"

class SSW_Task;

class CLoadBalancer {
  public:
    // Display texts of the resource kinds, indexed by kind value 0 to 5. The
    // trailing blanks of "SIP_RESOURSE " and "CA_RESOURSE  " are part of them.
    static const char* resourseName2String[6];

    // Display text of kind for log lines: the table's entry for 0 to 5,
    // "UNKNOWN" for any other value. Never reads outside the table.
    static const char* resourseDisplayName(int kind);

    // Clears the resource table.
    CLoadBalancer();
    ~CLoadBalancer() {}

    // Stores the owning task (an SSW_Task), whose handles give the own queue.
    // Called once, before anything else. Returns 0.
    int LoadBalancerTaskInit(void* task);

    // Sends a cleared Uni_Msg of type to dstHandle, addressed to dstId, with
    // payload's 940 bytes (all zero when null). Returns 0, or -1 when the bus
    // refused the message.
    int SendMsgToBus(UniMsgType_t type, UniPayload_t* payload);

    // Handles one received message; a refused request is answered with its
    // refusal. Returns -1 for a null message, otherwise 0.
    int RecvMsgFromBus(Uni_Msg* message);

    // Sends the refusal of request type (22, 25, 28, 31); other types get no
    // answer. Returns 0.
    int ReplyNackToBus(UniMsgType_t type);

    // Chooses a process of the wanted kind, raises the requester's counter and
    // answers with the chosen id. Returns 0, or -1 when no process was chosen.
    int on_seizeResource(UniPayload_t* payload);
    // Lowers the counters of both ends; returns the result for the remote end.
    int on_releaseResource(UniPayload_t* payload);
    // Adds or updates the process and acknowledges it. Returns 0, or the
    // table's non-zero result (no acknowledgement then).
    int on_registryProcess(UniPayload_t* payload);
    // Adds or updates the process without an answer; returns the table's result.
    int on_auditAckProcess(UniPayload_t* payload);
    // Only logs. Returns 0.
    int on_auditResource();
    // Answers the table query with one LB_TABLE_ACK per kind that has a
    // process (one empty record when none has), each with the query's tag,
    // all sent before the next message is taken, so the answer is one
    // moment's table. A record the bus refuses ends the answer (logged).
    // Returns 0.
    int on_tableQuery(UniPayload_t* payload);

    // Reply address of the next message sent: the queue handle and task id.
    int32_t dstHandle;
    SSW_Task* task;
    int32_t dstId;
    CResourceAllocator resourceAllocator;
};
