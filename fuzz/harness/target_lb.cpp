// The load balancer's message handling on a sequence of records, each read
// into a cleared receive buffer the way its task hands a message over. The
// resource table is cleared at the start of every input, so that an input
// alone decides what the table holds. No bus is attached: every answer fails
// to send and is logged, as for a queue that no process holds.
//
// Input: records, each a 2-byte little-endian length (at most the receive
// buffer; more is cut) followed by that many bytes of the record.
#include <cstring>

#include "CLoadBalancer.h"
#include "CLoadBalancerInstance.h"
#include "harness.h"
#include "targets.h"

namespace orvane_fuzz {

namespace {

const char kName[] = "lb";
CLoadBalancer* g_lb = nullptr;

struct ReceiveBuffer_t {
    Uni_Msg msg;
    char beyond[CLoadBalancerInstance::RECEIVE_BUFFER_SIZE - sizeof(Uni_Msg)];
};

// What the table promises whatever arrives: lists within their ten entries,
// unused kinds untouched, ids of entries in use positive and unique.
void checkTable() {
    using RA = CResourceAllocator;
    for (int kind = 0; kind < RA::MAX_RESOURCE_KINDS; ++kind) {
        const RA::resourceList_t& list = RA::resourceTable[kind];
        if (list.numOfProcesses < 0 || list.numOfProcesses > RA::MAX_RESOURCE_PROCESSES)
            Broken(kName, "process count outside 0 to 10");
        if (kind > CA_RESOURSE) {
            static const RA::resourceList_t zero = {};
            if (std::memcmp(&list, &zero, sizeof list) != 0) Broken(kName, "unused kind written");
            continue;
        }
        for (int i = 0; i < list.numOfProcesses; ++i) {
            if (list.process[i].id <= 0) Broken(kName, "entry in use without a process id");
            for (int j = 0; j < i; ++j)
                if (list.process[j].id == list.process[i].id) Broken(kName, "process id twice");
        }
        for (int i = list.numOfProcesses > 0 ? list.numOfProcesses : 1;
             i < RA::MAX_RESOURCE_PROCESSES; ++i) {
            if (list.process[i].id != 0 || list.process[i].counter != 0)
                Broken(kName, "entry beyond the list written");
        }
    }
}

}  // namespace

int LbInit(const std::string&, int) {
    g_lb = new CLoadBalancer;
    return 0;
}

void LbRun(const uint8_t* data, size_t size) {
    CResourceAllocator::initResourceTable();
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        if (length > sizeof(ReceiveBuffer_t)) length = sizeof(ReceiveBuffer_t);
        if (length > size - at) length = size - at;
        ReceiveBuffer_t buffer;
        std::memset(static_cast<void*>(&buffer), 0, sizeof buffer);
        std::memcpy(&buffer, data + at, length);
        at += length;
        // The reply address as the task sets it: the sender's task id and queue.
        g_lb->dstId = buffer.msg.srcId;
        g_lb->dstHandle = buffer.msg.dstId;
        if (g_lb->RecvMsgFromBus(&buffer.msg) != 0) Broken(kName, "RecvMsgFromBus result");
        checkTable();
    }
}

}  // namespace orvane_fuzz
