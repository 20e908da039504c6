#include "CLoadBalancerInstance.h"

#include "CLogBatch.h"

#include <ace/Log_Msg.h>

#include <cstring>

namespace {

// What handle_input reads a message into: a Uni_Msg with the rest of the
// buffer behind it, so a longer message of the queue still fits.
struct ReceiveBuffer_t {
    Uni_Msg msg;
    char beyond[CLoadBalancerInstance::RECEIVE_BUFFER_SIZE - sizeof(Uni_Msg)];
};
static_assert(sizeof(ReceiveBuffer_t) == CLoadBalancerInstance::RECEIVE_BUFFER_SIZE,
              "receive buffer size");

}  // namespace

CLoadBalancerInstance::CLoadBalancerInstance(Allocator* allocator, int* taskIds)
    : SSW_Task(0, 1, allocator, taskIds) {
    ACE_DEBUG((LM_DEBUG, "Construct CLoadBalancerInstance srv Task\n"));
}

CLoadBalancerInstance::~CLoadBalancerInstance() {}

int CLoadBalancerInstance::svc() {
    ACE_DEBUG((LM_DEBUG, "SVC CLoadBalancerInstance Task\n"));
    initReactor();
    loadBalancer.LoadBalancerTaskInit(this);
    // The audit goes to every queue known, the own one (entry 0) included;
    // the copy that comes back is ignored on receipt.
    for (int i = 0; i < SSW_NUM_HANDLES; ++i) {
        loadBalancer.dstHandle = handles[i];
        if (handles[i] != 0) loadBalancer.SendMsgToBus(AUDIT_REQ, nullptr);
    }
    CLogBatch::flush();
    // Until stop: handle_input then finds the mark behind the last message.
    while (!stopTaken()) {
        ACE_Time_Value wait(100, 0);
        reactor->handle_events(wait);
    }
    return 0;
}

int CLoadBalancerInstance::handle_input(ACE_HANDLE) {
    if (stopMarkNext()) return 0;
    // Cleared for every message, so a shorter one reads as zero beyond its end.
    ReceiveBuffer_t buffer;
    std::memset(static_cast<void*>(&buffer), 0, sizeof buffer);
    ICB_IncomingMsg_t msg;
    getMsg(msg, &buffer);
    ACE_DEBUG((LM_DEBUG, "CLoadBalancerInstance::handle_input \n"));
    loadBalancer.dstId = buffer.msg.srcId;
    loadBalancer.dstHandle = msg.srcHandle;
    loadBalancer.RecvMsgFromBus(&buffer.msg);
    // The message is handled: its lines go out before the next one is taken.
    CLogBatch::flush();
    return 0;
}
