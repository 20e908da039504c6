// peer_tool_server: the far side of orvane-peer in its tests, a stand-in for a
// server that the tests control. It reads and writes records by raw byte
// offsets, not through the record headers, so that a layout fault in those
// headers cannot hide itself on both sides.
//
//   peer_tool_server CFG QUEUE --out FILE --ready FILE [--count N]
//       [--reply TYPE:WORD0[:LEN]]
//                                 answer each message with a 1012-byte record (or
//                                 its first LEN bytes): dstId (16) = the request's
//                                 srcId (12), msgType (20) = TYPE, payload word 0
//                                 (72) = WORD0
//       [--then-reply TYPE:WORD0] after each --reply answer, send a second,
//                                 1012-byte one built the same way
//       [--reply-ack WORD0]       answer a seize (22) or registry (28) request R with
//                                 R + 1 as --reply does; leave the others unanswered
//       [--reply-mgt-ack]         answer each message with a 1040-byte GET_PARAM_ACK
//                                 holding one entry per requested id (see MgtEntry)
//       [--reply-to QUEUE]        send the answers there instead of to the sender
//       [--first-uni TYPE | --first-query ID,ID,...] [--first-to QUEUE]
//                                 send one message at start: an all-zero 1012-byte
//                                 record of TYPE, or a 1040-byte GET_PARAM
//
// For each message received it appends one line to --out:
//   type=T from=QUEUE length=L nonzero=OFF:VALUE,...
// listing every 32-bit word of the received bytes that is not zero. It creates
// --ready once it holds QUEUE, and ends after --count messages (1).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bus_pub.h"

namespace {

void Put32(char* rec, int off, int32_t v) {
    std::memcpy(rec + off, &v, 4);
}

int32_t Get32(const std::vector<char>& b, int off) {
    int32_t v = 0;
    if (off + 4 <= static_cast<int>(b.size())) std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The answer entry for one requested id: a negative id is "not found" (all
// zero); 99 is a string with characters that need quoting; any other id is an
// integer whose text is the id negated.
void MgtEntry(char* entry, int32_t id) {
    if (id < 0) return;
    Put32(entry, 0, id);
    if (id == 99) {
        Put32(entry, 4, 128);
        std::memcpy(entry + 8, "tab\t\"q\"", 7);
    } else {
        Put32(entry, 4, 4);
        snprintf(entry + 8, 24, "%d", -id);
    }
}

int Fail(const char* what) {
    fprintf(stderr, "peer_tool_server: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Fail("usage: peer_tool_server CFG QUEUE ...");
    std::string cfg = argv[1], queue = argv[2], out, ready, replyTo, firstTo;
    std::string firstQuery;
    int count = 1, replyType = 0, replyWord = 0, replyLen = 1012, firstUni = 0;
    int thenType = 0, thenWord = 0;
    bool reply = false, replyAck = false, replyMgt = false, thenReply = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reply-mgt-ack") {
            replyMgt = true;
            continue;
        }
        if (i + 1 >= argc) return Fail("option without value");
        std::string v = argv[++i];
        if (a == "--out") {
            out = v;
        } else if (a == "--ready") {
            ready = v;
        } else if (a == "--count") {
            count = atoi(v.c_str());
        } else if (a == "--reply") {
            if (sscanf(v.c_str(), "%d:%d:%d", &replyType, &replyWord, &replyLen) < 2 ||
                replyLen < 0 || replyLen > 1012)
                return Fail("bad --reply");
            reply = true;
        } else if (a == "--then-reply") {
            if (sscanf(v.c_str(), "%d:%d", &thenType, &thenWord) != 2)
                return Fail("bad --then-reply");
            thenReply = true;
        } else if (a == "--reply-ack") {
            replyWord = atoi(v.c_str());
            replyAck = true;
        } else if (a == "--reply-to") {
            replyTo = v;
        } else if (a == "--first-uni") {
            firstUni = atoi(v.c_str());
        } else if (a == "--first-query") {
            firstQuery = v;
        } else if (a == "--first-to") {
            firstTo = v;
        } else {
            return Fail("unknown option");
        }
    }
    char opt[] = "-busini";
    char* busArgv[] = {argv[0], opt, &cfg[0], nullptr};
    int busArgc = 3;
    if (ICB_MainInit(&busArgc, busArgv) != 0) return Fail("cannot open the bus");
    int own = ICB_LocalQ(queue.c_str());
    if (own == 0) return Fail("cannot take the queue");
    int replyHandle = replyTo.empty() ? 0 : ICB_RemoteQ(replyTo.c_str());
    FILE* f = fopen(ready.c_str(), "w");
    if (f == nullptr) return Fail("cannot write --ready");
    fclose(f);

    if (firstUni != 0 || !firstQuery.empty()) {
        int to = ICB_RemoteQ(firstTo.c_str());
        if (firstUni != 0) {
            char rec[1012] = {};
            Put32(rec, 20, firstUni);
            if (ICB_SendBuf(to, own, firstUni, rec, sizeof rec) != 0) return Fail("first send");
        } else {
            char rec[1040] = {};
            Put32(rec, 8, 1);
            int n = 0;
            std::stringstream ids(firstQuery);
            for (std::string id; std::getline(ids, id, ',');)
                Put32(rec, 16 + 4 * n++, atoi(id.c_str()));
            Put32(rec, 12, n);
            if (ICB_SendBuf(to, own, 1, rec, sizeof rec) != 0) return Fail("first send");
        }
    }

    std::vector<char> buf(4096);
    for (int got = 0; got < count; ++got) {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(own, &m, buf.data(), static_cast<int>(buf.size())) != 0)
            return Fail("wait failed");
        std::vector<char> b(buf.begin(), buf.begin() + (m.length < 4096 ? m.length : 4096));
        ICB_QueInfo_t from;
        std::string name = ICB_QueInfoH(m.srcHandle, &from) == 0 ? from.name : "?";
        std::ostringstream line;
        line << "type=" << m.msgType << " from=" << name << " length=" << m.length << " nonzero=";
        bool first = true;
        for (int off = 0; off + 4 <= static_cast<int>(b.size()); off += 4) {
            int32_t v = Get32(b, off);
            if (v == 0) continue;
            line << (first ? "" : ",") << off << ":" << v;
            first = false;
        }
        FILE* o = fopen(out.c_str(), "a");
        if (o == nullptr) return Fail("cannot write --out");
        fprintf(o, "%s\n", line.str().c_str());
        fclose(o);

        int to = replyHandle != 0 ? replyHandle : m.srcHandle;
        int32_t reqType = Get32(b, 20);
        if (replyAck && (reqType == 22 || reqType == 28)) {
            reply = true;
            replyType = reqType + 1;
        } else if (replyAck) {
            reply = false;
        }
        if (reply) {
            char rec[1012] = {};
            Put32(rec, 16, Get32(b, 12));
            Put32(rec, 20, replyType);
            Put32(rec, 72, replyWord);
            if (ICB_SendBuf(to, own, replyType, rec, replyLen) != 0) return Fail("reply");
            if (thenReply) {
                Put32(rec, 20, thenType);
                Put32(rec, 72, thenWord);
                if (ICB_SendBuf(to, own, thenType, rec, sizeof rec) != 0) return Fail("reply");
            }
        } else if (replyMgt) {
            char rec[1040] = {};
            int n = Get32(b, 12);
            Put32(rec, 8, 2);
            Put32(rec, 12, n);
            for (int i = 0; i < n && i < 32; ++i)
                MgtEntry(rec + 16 + 32 * i, Get32(b, 16 + 4 * i));
            if (ICB_SendBuf(to, own, 2, rec, sizeof rec) != 0) return Fail("reply");
        }
    }
    return 0;
}
