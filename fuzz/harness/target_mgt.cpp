// The management server's message handling on arbitrary records, along the
// server's own path: the record is handed to the task's bus callback as the
// receive thread would hand it, queued in a pooled block, and taken by
// CManagement::RecvMsgFromBus with getMsg. A real bus carries the answers to
// "MgtH323Task", which this process holds and empties after every input.
//
// Also the answer to a request alone (on_getParamMsg), on a parameter table
// and on records of the retrieval function taken from the input.
#include <cstdio>
#include <cstring>
#include <vector>

#include "CManagement.h"
#include "CManagementInstance.h"
#include "allocator.h"
#include "bus_pub.h"
#include "harness.h"
#include "targets.h"

namespace orvane_fuzz {

namespace {

const char kMgt[] = "mgt";
const char kGetParam[] = "mgt_getparam";

// Largest message of the fuzz bus's "MgtTask": beyond the long pool's block,
// so that cut and dropped records are reached as well.
constexpr int kMgtTaskMax = 2048;

// The server's task without its service loop: the fuzzer is its service thread.
class FuzzMgtInstance : public CManagementInstance {
  public:
    FuzzMgtInstance(Allocator* a) : CManagementInstance(a, "MgtTask", "MgtH323Task") {}
    int svc() override { return 0; }
};

FuzzMgtInstance* g_task = nullptr;
CManagement* g_mgt = nullptr;
int g_peer = 0;

// In-process code of the program's kind: a few parameters of each source and
// type, and a retrieval function.
int retrieveFixed(MgtParam_t& r, int id) {
    r.id = id;
    switch (id) {
        case 6:
            r.type = MGT_TYPE_STRING;
            std::memcpy(r.value, "gk.example.net", 14);
            r.length = 14;
            return 0;
        case 9:
            // Longer than the value field: the answer must cut it.
            r.type = MGT_TYPE_STRING;
            std::memset(r.value, 'v', sizeof r.value);
            r.length = 500;
            return 0;
        case 11:
            r.type = MGT_TYPE_INTEGER;
            r.value[0] = 1;
            return 0;
        default:
            return -1;
    }
}

void registerFixedTable() {
    CManagement::InitRegistrationParamTable();
    CManagement::ParameterRegistraion(6, MGT_SOURCE_EXTERNAL, MGT_TYPE_STRING);
    CManagement::ParameterRegistraion(7, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER);
    const int32_t seven = -1720;
    std::memcpy(CManagement::ParamTable[7].value, &seven, sizeof seven);
    CManagement::ParameterRegistraion(8, MGT_SOURCE_LOCAL, MGT_TYPE_STRING);
    std::memcpy(CManagement::ParamTable[8].value, "local", 5);
    CManagement::ParamTable[8].length = 5;
    CManagement::ParameterRegistraion(9, MGT_SOURCE_EXTERNAL, MGT_TYPE_STRING);
    CManagement::ParameterRegistraion(11, MGT_SOURCE_EXTERNAL, MGT_TYPE_INTEGER);
    CManagement::ParameterRegistraion(999, MGT_SOURCE_LOCAL, MGT_TYPE_STRING);
    CManagement::ParamTable[999].length = -3;
    CManagement::ExternalHandleFunctionRegistration(retrieveFixed);
}

int clamp(int32_t count) {
    return count < 0 ? 0 : count > MGT_MAX_REPLY_ENTRIES ? MGT_MAX_REPLY_ENTRIES : count;
}

// What an answer to request promises: the request's count within 0 to 32,
// entries of the two known types with their size and a value terminated
// within its field, entries of other types with a name only, and zeros in the
// entries of ids that were not answered and beyond the count.
void checkAnswer(const char* target, const getParam_t& request, const ManagementPayload_t& reply) {
    const getParamAck_t& ack = reply.getParamAck;
    const int count = clamp(request.count);
    if (ack.count != count) Broken(target, "answer count differs from the request's");
    for (int i = 0; i < MGT_MAX_REPLY_ENTRIES; ++i) {
        const MgtParamEntry_t& e = ack.entries[i];
        static const MgtParamEntry_t zero = {};
        if (std::memcmp(&e, &zero, sizeof e) == 0) continue;
        if (i >= count) Broken(target, "entry beyond the count");
        // A parameter of another type gets its name and nothing more.
        static const char noValue[sizeof e.value] = {};
        if (e.size == 0 && std::memcmp(e.value, noValue, sizeof e.value) != 0)
            Broken(target, "entry of another type with a value");
        if (e.size != 0 && e.size != 4 && e.size != 128)
            Broken(target, "entry size not 0, 4 or 128");
        if (strnlen(e.value, sizeof e.value) >= sizeof e.value)
            Broken(target, "entry value unterminated");
    }
}

}  // namespace

int MgtInit(const std::string& workDir, int semKey) {
    const std::string cfg = workDir + "/bus.ini";
    FILE* f = fopen(cfg.c_str(), "w");
    if (f == nullptr) return -1;
    fprintf(f,
            "[bus:shmem]\nshmem_file=%s/bus.shm\nnum_queues=3\nsem_key=%d\n"
            "[queue:default]\nmax_msg_size=1040\nmsg_per_queue=8\nsend_dead=0\n"
            "[queue:MgtTask]\nmax_msg_size=%d\n[queue:MgtH323Task]\n[queue:Spare]\n",
            workDir.c_str(), semKey, kMgtTaskMax);
    fclose(f);
    if (CreateBusInChild(cfg) != 0) return -1;
    std::string prog = "fuzz_mgt", opt = "-busini", path = cfg;
    char* argv[] = {&prog[0], &opt[0], &path[0], nullptr};
    int argc = 3;
    if (ICB_MainInit(&argc, argv) != 0) {
        fprintf(stderr, "attaching to the bus of %s failed\n", cfg.c_str());
        return -1;
    }
    // The program's pools, and its task on "MgtTask".
    static const Allocator::pair pools[] = {{Allocator::SHORT_MSG, 1000},
                                            {Allocator::LONG_MSG, 1000}};
    Allocator* allocator = new Allocator(2, pools);
    g_task = new FuzzMgtInstance(allocator);
    g_peer = ICB_LocalQ("MgtH323Task");
    if (g_task->localHandle == 0 || g_task->remoteHandle == 0 || g_peer == 0) {
        fprintf(stderr, "the fuzz bus lacks its queues\n");
        return -1;
    }
    g_task->skipStartupQuery = 1;
    g_task->open(nullptr);
    // The service thread that open starts ends at once; joined, it is not left behind.
    g_task->wait();
    g_mgt = new CManagement;
    g_mgt->ManagementTaskInit(g_task);
    registerFixedTable();
    return 0;
}

void MgtRun(const uint8_t* data, size_t size) {
    // What the receive thread holds: at most the queue's largest message,
    // with the length as sent.
    static char received[kMgtTaskMax];
    const size_t taken = size < sizeof received ? size : sizeof received;
    std::memcpy(received, data, taken);
    ICB_IncomingMsg_t desc;
    std::memset(&desc, 0, sizeof desc);
    desc.data = received;
    desc.length = static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
    int32_t type = 0;
    if (taken >= 12) std::memcpy(&type, received + 8, sizeof type);
    desc.msgType = type;
    desc.srcHandle = g_task->remoteHandle;
    SSW_Task::Cli_Callback(&desc, g_task);

    // A record is queued when it fits a long block beside its descriptor;
    // a longer one is dropped by the callback, and nothing is left to take.
    const bool queued = taken + SSW_DESCRIPTOR_SIZE < sizeof(Allocator::longMsgType);
    if (queued != !g_task->msg_queue()->is_empty())
        Broken(kMgt, "record queued or dropped wrongly");
    if (!queued) return;
    g_mgt->RecvMsgFromBus(nullptr);
    if (!g_task->msg_queue()->is_empty()) Broken(kMgt, "record left on the task queue");

    // A request (its missing bytes read as 0) gets exactly one answer.
    ManagementMsg_t msg;
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(&msg, received, taken < sizeof msg ? taken : sizeof msg);
    int answers = 0;
    static char buf[kMgtTaskMax];
    ICB_IncomingMsg_t in;
    while (icb_WaitMsgTimed(g_peer, &in, buf, sizeof buf, 0) == 0) {
        ++answers;
        if (in.msgType != GET_PARAM_ACK || in.length != static_cast<int>(sizeof msg))
            Broken(kMgt, "answer of another type or length");
        ManagementMsg_t ans;
        std::memcpy(&ans, buf, sizeof ans);
        if (ans.msgType != GET_PARAM_ACK || ans.srcId != 0 || ans.dstId != 0)
            Broken(kMgt, "answer header");
        checkAnswer(kMgt, msg.payload.getParam, ans.payload);
    }
    if (answers != (msg.msgType == GET_PARAM ? 1 : 0)) Broken(kMgt, "answers to a record");
}

// --- on_getParamMsg alone ---------------------------------------------------------
//
// Input: one byte n, then n table entries (MgtParam_t, registered under their
// id modulo the table size with their source and type, value and length
// stored as given), one byte m, then m records the retrieval function hands
// out in turn, each followed by its 4-byte result; the rest is the request.

namespace {

const uint8_t* g_records = nullptr;
size_t g_numRecords = 0, g_nextRecord = 0;
constexpr size_t kRecordBytes = sizeof(MgtParam_t) + sizeof(int32_t);

int retrieveFromInput(MgtParam_t& r, int) {
    if (g_numRecords == 0) return -1;
    const uint8_t* rec = g_records + (g_nextRecord++ % g_numRecords) * kRecordBytes;
    std::memcpy(&r, rec, sizeof r);
    int32_t result;
    std::memcpy(&result, rec + sizeof r, sizeof result);
    return result;
}

// Takes n of the next bytes, or what is left.
const uint8_t* take(const uint8_t** at, const uint8_t* end, size_t n, size_t* got) {
    const uint8_t* p = *at;
    *got = static_cast<size_t>(end - p) < n ? static_cast<size_t>(end - p) : n;
    *at += *got;
    return p;
}

}  // namespace

int MgtGetParamInit(const std::string&, int) {
    g_mgt = new CManagement;
    return 0;
}

void MgtGetParamRun(const uint8_t* data, size_t size) {
    const uint8_t* at = data;
    const uint8_t* end = data + size;
    size_t got = 0;
    CManagement::InitRegistrationParamTable();
    const uint8_t* n = take(&at, end, 1, &got);
    for (int i = 0; got == 1 && i < (n[0] & 0x3F); ++i) {
        MgtParam_t e;
        std::memset(&e, 0, sizeof e);
        size_t bytes = 0;
        const uint8_t* from = take(&at, end, sizeof e, &bytes);
        std::memcpy(&e, from, bytes);
        const int id = static_cast<int>(static_cast<uint32_t>(e.id) % MGT_PARAM_TABLE_SIZE);
        if (CManagement::ParameterRegistraion(id, e.source, e.type) != 0) continue;
        std::memcpy(CManagement::ParamTable[id].value, e.value, sizeof e.value);
        CManagement::ParamTable[id].length = e.length;
    }
    const uint8_t* m = take(&at, end, 1, &got);
    g_numRecords = got == 1 ? m[0] & 0x0F : 0;
    g_records = take(&at, end, g_numRecords * kRecordBytes, &got);
    g_numRecords = got / kRecordBytes;
    g_nextRecord = 0;
    CManagement::ExternalHandleFunctionRegistration(g_numRecords > 0 ? retrieveFromInput : nullptr);

    getParam_t request;
    std::memset(&request, 0, sizeof request);
    const uint8_t* from = take(&at, end, sizeof request, &got);
    std::memcpy(&request, from, got);
    ManagementPayload_t reply;
    std::memset(&reply, 0, sizeof reply);
    if (g_mgt->on_getParamMsg(reply, &request) != 0) Broken(kGetParam, "on_getParamMsg result");
    checkAnswer(kGetParam, request, reply);
}

}  // namespace orvane_fuzz
