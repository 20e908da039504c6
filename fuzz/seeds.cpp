// orvane-fuzz-seeds OUTDIR: writes the seed inputs of every fuzz target to
// OUTDIR/<target>/, built from the real records (and, for the bus files, from
// a real bus made and removed on the way). The repository keeps its output in
// fuzz/corpus; run it again when a record or the bus file layout changes.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bus_pub.h"
#include "harness.h"
#include "management_msg.h"
#include "shmque.h"
#include "targets.h"
#include "uni_msg.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Root of the output tree. main sets it before any seed function runs, because put builds every
// path from it.
std::string g_out;

// The target's directory is made on demand, so no list of targets has to be kept here. When a
// directory is already there mkdir only reports that, and a seed of the same name is replaced.
void put(const std::string& target, const std::string& name, const Bytes& b) {
    std::string dir = g_out + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void putText(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, Bytes(text.begin(), text.end()));
}

// Copies the first n bytes of v as they lie in memory, in host byte order. T must be plain data
// and n at most sizeof(T); a smaller n gives a record cut short.
template <typename T>
void append(Bytes* b, const T& v, size_t n = sizeof(T)) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b->insert(b->end(), p, p + n);
}

// --- configuration files ------------------------------------------------------

void cfgSeeds() {
    putText("cfg", "minimal.ini",
            "[bus:shmem]\nshmem_file=/run/orvane/bus.shm\nnum_queues=2\n"
            "[queue:default]\nmax_msg_size=1040\nmsg_per_queue=100\n[queue:LoadBalTask]\n");
    // Forms a reader may stumble over: a key above any header, text after a header, quotes, tabs,
    // a doubled or absent equals sign, a section given twice, and a name of 31 characters where
    // checkRecord compares 15.
    putText("cfg", "every_form.ini",
            "; comment\n# comment\nstray=above the first header\n"
            "[bus:shmem] trailing text\nshmem_file = \"/run/orvane/a bus.shm\" \n"
            "num_queues\t=\t4\nsem_key=0x20010110\n"
            "[queue:default]\nmax_msg_size==512\nmsg_per_queue 010\nsend_dead=0\n"
            "[queue:voice]\nmsg_per_queue=50\nmax_msg_size=512\nsend_dead=1\n"
            "[queue:LoadBalTask]\nmsg_per_queue=0\n"
            "   indented=key\n=no key\n"
            "[queue:default]\nmsg_per_queue=7\n"
            "[queue:a b]\nmax_msg_size=64\n"
            "[queue:AVeryLongQueueNameBeyondFifteen]\n");
    putText("cfg", "crlf.ini",
            "[bus:shmem]\r\nshmem_file=/run/orvane/bus.shm ; the file\r\nnum_queues=3\r\n"
            "[queue:default]\r\nmax_msg_size=64\r\nmsg_per_queue=8\r\n"
            "[queue:MgtTask]\r\n[queue:MgtH323Task]\r\nsend_dead=1\r\n");
    // 4294967297 is 2^32 + 1, which would pass as 1 if it were cut to 32 bits.
    putText("cfg", "missing_and_refused.ini",
            "[bus:shmem]\nshmem_file=\nnum_queues=4294967297\nsem_key=-1\n"
            "[queue:default]\nmax_msg_size=\nmsg_per_queue=40000\n"
            "[queue:x]\n[queue:y]\n[queue:z]\n");
    // Three queue sections stand against num_queues=2.
    putText("cfg", "too_many_queues.ini",
            "[bus:shmem]\nshmem_file=bus.shm\nnum_queues=2\n"
            "[queue:default]\nmax_msg_size=16\nmsg_per_queue=1\n"
            "[queue:a]\n[queue:b]\n[queue:c]\n");
    // The 280-character path is longer than the 256-byte buffer of the target's lookup, and the
    // 30-digit number overflows even 64 bits.
    putText("cfg", "long_lines.ini",
            "[bus:shmem]\n;" + std::string(300, 'c') + "\nshmem_file=" + std::string(280, 'p') +
                "\nnum_queues=1\n[queue:default]\nmax_msg_size=123456789012345678901234567890"
                "\nmsg_per_queue=1\n[queue:" +
                std::string(260, 'q') + "]\n");
    // The sample configuration of the repository, as shipped.
    std::ifstream sample(std::string(ORVANE_SOURCE_DIR) + "/etc/bus.ini");
    putText("cfg", "sample_bus.ini",
            std::string(std::istreambuf_iterator<char>(sample), std::istreambuf_iterator<char>()));
}

// --- load-balancer records -------------------------------------------------------

Bytes uniRecord(int type, int srcId, std::initializer_list<int32_t> body, size_t length = 0) {
    // One record in LbRun's input form: a 2-byte length, then the message. LbRun reads the length
    // low byte first, which is the host order append writes on a little-endian machine.
    Uni_Msg m;
    // Payload words not given in body must be 0, and the same seed must come out of every run.
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.msgType = type;
    m.srcId = srcId;
    // LbRun uses this field as the queue handle of the reply address.
    m.dstId = 6;
    // Word k of body lands at payload offset 4 * k, so {H323_RESOURSE, 101, 0} fills offsets 0, 4
    // and 8.
    int i = 0;
    for (int32_t v : body)
        std::memcpy(m.payload.raw + 4 * i++, &v, 4);
    Bytes b;
    // A length of 0 stands for the whole message; another value must fit the 16-bit prefix.
    size_t n = length ? length : sizeof m;
    uint16_t len = static_cast<uint16_t>(n);
    append(&b, len);
    append(&b, m, n);
    return b;
}

// Joined records are again a valid input, since LbRun reads one after another until fewer than two
// bytes are left.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void lbSeeds() {
    // The order counts: LbRun clears the table once per input, so the seize and the release meet
    // what the two registrations left there.
    put("lb", "registry_seize_release",
        uniRecord(REGISTRY_REQ, 7, {H323_RESOURSE, 101, 0}) +
            uniRecord(REGISTRY_REQ, 12, {SIP_RESOURSE, 201, 3}) +
            uniRecord(SEIZE_RESOURCE_REQ, 7, {H323_RESOURSE, 101, SIP_RESOURSE}) +
            uniRecord(RELEASE_RESOURCE_REQ, 7, {H323_RESOURSE, 101, SIP_RESOURSE, 201}));
    // Eleven acknowledgements for lists of at most ten entries: the ids run from 300 to 310, and
    // the last finds no room if each takes an entry.
    Bytes full;
    for (int i = 0; i < 11; ++i)
        full = full + uniRecord(AUDIT_ACK, 1, {CA_RESOURSE, 300 + i, i % 3});
    put("lb", "audit_acks_beyond_a_full_list",
        full + uniRecord(SEIZE_RESOURCE_REQ, 1, {CA_RESOURSE, 300, CA_RESOURSE}));
    put("lb", "seize_empty_and_bad_kinds",
        uniRecord(SEIZE_RESOURCE_REQ, 2, {SIP_RESOURSE, 5, MGCP_RESOURSE}) +
            uniRecord(SEIZE_RESOURCE_REQ, 2, {SIP_RESOURSE, 5, 9}) +
            uniRecord(REGISTRY_REQ, 2, {0, 5, 1}) + uniRecord(REGISTRY_REQ, 2, {-7, -5, 1}) +
            uniRecord(RELEASE_RESOURCE_REQ, 2, {5, 1, 77, 2}));
    // The last two records override the length. With 22 bytes the rest of the message reads as 0,
    // because LbRun clears its buffer first.
    put("lb", "audit_unknown_short",
        uniRecord(AUDIT_REQ, 6, {}) + uniRecord(26, 6, {}) + uniRecord(AUDIT_NACK, 6, {}) +
            uniRecord(REGISTRY_REQ, 3, {MGCP_RESOURSE, 1, 1}, 80) +
            uniRecord(SEIZE_RESOURCE_REQ, 3, {}, 22));
    // The largest and smallest 32-bit values: one step up from the first or down from the second
    // would overflow.
    put("lb", "counter_extremes",
        uniRecord(REGISTRY_REQ, 3, {MGCP_RESOURSE, 1, 0x7FFFFFFF}) +
            uniRecord(REGISTRY_REQ, 3, {MGCP_RESOURSE, 2, static_cast<int32_t>(0x80000000)}) +
            uniRecord(SEIZE_RESOURCE_REQ, 3, {MGCP_RESOURSE, 1, MGCP_RESOURSE}) +
            uniRecord(RELEASE_RESOURCE_REQ, 3, {MGCP_RESOURSE, 2, MGCP_RESOURSE, 1}));
}

// --- management records -------------------------------------------------------------

Bytes mgtRecord(int type, int count, std::initializer_list<int32_t> ids, size_t length = 0) {
    // Unlike uniRecord there is no length prefix, as MgtRun takes the whole input as one record.
    // The count is independent of the ids given, so a seed can claim more or fewer than it holds.
    ManagementMsg_t m;
    std::memset(&m, 0, sizeof m);
    m.msgType = type;
    m.payload.getParam.count = count;
    int i = 0;
    for (int32_t id : ids)
        m.payload.getParam.ids[i++] = id;
    Bytes b;
    append(&b, m, length ? length : sizeof m);
    return b;
}

void mgtSeeds() {
    put("mgt", "get_param_startup", mgtRecord(GET_PARAM, 2, {6, 7}));
    // Against registerFixedTable this reaches local and external values, the retrieved length of
    // 500 (id 9) and the stored length of -3 (id 999); 0 and 1000 are not registered there.
    put("mgt", "get_param_every_kind", mgtRecord(GET_PARAM, 8, {6, 7, 8, 9, 11, 999, 0, 1000}));
    // checkAnswer expects the count of 40 to come back as 32, and the -5 of the next seed as 0.
    put("mgt", "get_param_counts", mgtRecord(GET_PARAM, 40, {7, 7, 7, -1, 6}));
    put("mgt", "get_param_negative_count", mgtRecord(GET_PARAM, -5, {7}));
    ManagementMsg_t ack;
    std::memset(&ack, 0, sizeof ack);
    ack.msgType = GET_PARAM_ACK;
    ack.payload.getParamAck.count = 3;
    for (int i = 0; i < 3; ++i) {
        ack.payload.getParamAck.entries[i].name = 6 + i;
        ack.payload.getParamAck.entries[i].size = 4;
        // The whole field is filled, so no value has a terminator. MgtRun expects no answer to
        // this type.
        std::memset(ack.payload.getParamAck.entries[i].value, '7', MGT_VALUE_SIZE);
    }
    Bytes a;
    append(&a, ack);
    put("mgt", "get_param_ack_unterminated", a);
    put("mgt", "kind_4_and_unknown", mgtRecord(4, 0, {}));
    put("mgt", "unknown_kind", mgtRecord(77, 1, {1}));
    // MgtRun reads the type at offset 8, so 14 bytes hold it and two bytes more; what is missing
    // counts as 0.
    put("mgt", "short_record", mgtRecord(GET_PARAM, 2, {6, 7}, 14));
    Bytes longer = mgtRecord(GET_PARAM, 1, {7});
    // MgtRun expects a record to be queued only while its size plus SSW_DESCRIPTOR_SIZE is below a
    // long block, so this number has to follow those sizes.
    longer.resize(2023, 0xAB);
    put("mgt", "longest_queued", longer);
    // Beyond kMgtTaskMax as well: MgtRun copies 2048 bytes but still passes 2100 as the length.
    longer.resize(2100, 0xCD);
    put("mgt", "longer_than_a_block", longer);
}

void getParamSeeds() {
    Bytes b;
    MgtParam_t e;
    // Lengths are set apart from the text, so 300 and -4 disagree with it on purpose. The external
    // row makes room for a retrieved value, and type 3 is neither string nor integer.
    const struct {
        int id, source, type, length;
        const char* value;
    } table[] = {
        {7, MGT_SOURCE_LOCAL, MGT_TYPE_INTEGER, 0, "\x08\xF9\xFF\xFF"},
        {8, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 5, "local"},
        {9, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, 300, "long"},
        {10, MGT_SOURCE_LOCAL, MGT_TYPE_STRING, -4, "neg"},
        {6, MGT_SOURCE_EXTERNAL, MGT_TYPE_STRING, 0, ""},
        {12, MGT_SOURCE_LOCAL, 3, 0, ""},
    };
    // MgtGetParamRun keeps the low six bits of this byte, so the table can have at most 63 rows.
    b.push_back(static_cast<uint8_t>(sizeof table / sizeof table[0]));
    for (const auto& t : table) {
        // e is reused: without this, "long" would keep the last letter of the "local" before it.
        std::memset(&e, 0, sizeof e);
        e.id = t.id;
        e.source = static_cast<MgtParamSource_e>(t.source);
        e.type = static_cast<MgtParamType_e>(t.type);
        e.length = t.length;
        // strlen stops at a zero byte, so an integer with one in the middle would lose the bytes
        // after it.
        std::memcpy(e.value, t.value, strlen(t.value));
        append(&b, e);
    }
    // Two retrieved records: a string longer than its field, a failure.
    b.push_back(2);
    std::memset(&e, 0, sizeof e);
    e.id = 6;
    e.type = MGT_TYPE_STRING;
    std::memset(e.value, 's', sizeof e.value);
    e.length = 128;
    append(&b, e);
    // The result must be exactly four bytes, as MgtGetParamRun steps by sizeof(MgtParam_t) plus 4;
    // hence the explicit type.
    append(&b, int32_t{0});
    std::memset(&e, 0, sizeof e);
    append(&b, e);
    append(&b, int32_t{-1});
    getParam_t req;
    std::memset(&req, 0, sizeof req);
    req.count = 9;
    // Id 6 is asked for twice because records are handed out in turn, so both the good one and the
    // failure can be reached.
    const int32_t ids[] = {7, 8, 9, 10, 6, 12, 6, 1000, -3};
    std::memcpy(req.ids, ids, sizeof ids);
    append(&b, req);
    put("mgt_getparam", "table_retrieval_request", b);

    // No table rows and no records, in which case MgtGetParamRun registers a null retrieval
    // function.
    Bytes empty;
    empty.push_back(0);
    empty.push_back(0);
    getParam_t many;
    std::memset(&many, 0, sizeof many);
    many.count = MGT_MAX_REQ_IDS;
    append(&empty, many);
    put("mgt_getparam", "empty_table_many_ids", empty);
}

// --- bus files ------------------------------------------------------------------

Bytes busImage(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The key of the bus that made the image would name another bus than the
    // fuzzer's; 0 is the layout's "unknown".
    if (b.size() >= sizeof(ShSeg)) std::memset(b.data() + offsetof(ShSeg, semKey), 0, 4);
    return b;
}

// Takes images of one live bus at successive states, so each put must stay between the operations
// around it. The result is 0 only once the last image is written.
int busSeeds() {
    std::string dir;
    int key = 0;
    if (orvane_fuzz::MakeWorkspace(&dir, &key) != 0) return -1;
    int rc = -1;
    if (orvane_fuzz::BusFileInit(dir, key) == 0) {
        const std::string bus = dir + "/bus.shm";
        put("busfile", "fresh_bus", busImage(bus));
        std::string prog = "seeds", opt = "-busini", cfg = dir + "/bus.ini";
        char* argv[] = {&prog[0], &opt[0], &cfg[0], nullptr};
        int argc = 3;
        if (ICB_MainInit(&argc, argv) == 0) {
            int lb = ICB_LocalQ("LoadBalTask"), peer = ICB_RemoteQ("MgtH323Task");
            for (int i = 0; i < 3; ++i) {
                char msg[40];
                snprintf(msg, sizeof msg, "message %d", i);
                // Sent without the terminator: "message 0" is 9 bytes, and the types are 22, 23
                // and 24.
                ICB_SendBuf(lb, peer, 22 + i, msg, static_cast<int>(strlen(msg)));
            }
            ICB_SendBuf(peer, lb, 9, "to a queue nobody holds", 23);
            put("busfile", "messages_waiting", busImage(bus));
            // One message taken: its block back on the free list, out of order.
            char buf[64];
            ICB_IncomingMsg_t in;
            // A timeout of 0 is enough, as the messages are already waiting.
            icb_WaitMsgTimed(lb, &in, buf, sizeof buf, 0);
            put("busfile", "one_message_taken", busImage(bus));
            Bytes cut = busImage(bus);
            // The image ends 40 bytes after the space of the header and two queues.
            cut.resize(ICB_SHM_HEADER_SIZE + 2 * ICB_SHM_QUEUE_SIZE + 40);
            put("busfile", "cut_short", cut);
            rc = 0;
        }
    }
    // Reached on failure too, so the temporary bus does not outlive the run.
    orvane_fuzz::RemoveWorkspace(dir);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: orvane-fuzz-seeds OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    mkdir(g_out.c_str(), 0755);
    cfgSeeds();
    lbSeeds();
    mgtSeeds();
    getParamSeeds();
    // Last, so the seeds that need no bus are already written if one cannot be made.
    if (busSeeds() != 0) {
        fprintf(stderr, "orvane-fuzz-seeds: the bus file seeds could not be made\n");
        return 1;
    }
    return 0;
}
