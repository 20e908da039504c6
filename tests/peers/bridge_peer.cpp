// bridge_peer: a task of its own on one host's bus, for the bridge tests.
//
//   bridge_peer send -busini CFG --from Q|- --to D --count N [--first K]
//                    [--replies] [--full-mark FILE] [--pause-us U]
//   bridge_peer recv -busini CFG --queue D --out FILE [--reply] [--ready FILE]
//
// A sender takes queue Q and sends N numbered messages to D, each with a
// length and a type that follow from its number and a checksum over the
// payload; a full or unheld destination is tried again after 1 ms (the first
// "full" creates --full-mark). With --replies it then waits for one answer
// per message. It ends printing "sent N full F noreceiver R" (and "replies N
// bad B"), exit 0 when every answer checked out.
//
// A receiver takes queue D and appends one line per message to --out,
// "<sender queue> <number> <type> <length> ok|bad", flushed at once; with
// --reply it sends every message back to its sender with the type plus 1.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus_pub.h"

namespace {

struct Head {
    int32_t seq;
    uint32_t checksum;
};

const int kMinLen = static_cast<int>(sizeof(Head));

uint32_t Fnv(const unsigned char* p, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

int LengthOf(int seq, int maxLen) {
    return kMinLen + (seq * 37) % (maxLen - kMinLen + 1);
}
int TypeOf(int seq) {
    return 100 + seq % 50;
}

void Fill(std::vector<unsigned char>& buf, int seq, int len) {
    for (int i = kMinLen; i < len; ++i)
        buf[i] = static_cast<unsigned char>(seq * 7 + i);
    Head h{seq, Fnv(buf.data() + kMinLen, len - kMinLen)};
    std::memcpy(buf.data(), &h, sizeof h);
}

// The message's number, or -1 when its length, type or bytes are not those
// its number gives.
int Check(const unsigned char* p, int len, int type, int typeOffset, int maxLen) {
    if (len < kMinLen) return -1;
    Head h;
    std::memcpy(&h, p, sizeof h);
    if (h.seq < 0 || len != LengthOf(h.seq, maxLen) || type != TypeOf(h.seq) + typeOffset)
        return -1;
    return Fnv(p + kMinLen, len - kMinLen) == h.checksum ? h.seq : -1;
}

const char* Arg(int argc, char** argv, const char* name, const char* def = nullptr) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

bool Flag(int argc, char** argv, const char* name) {
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

void Touch(const char* path) {
    if (path != nullptr) close(open(path, O_WRONLY | O_CREAT, 0600));
}

int MaxLen(int handle) {
    ICB_QueInfo_t info;
    ICB_QueInfoH(handle, &info);
    return info.maxMsgSize;
}

int Send(int argc, char** argv) {
    const char* from = Arg(argc, argv, "--from");
    const char* to = Arg(argc, argv, "--to");
    int count = std::atoi(Arg(argc, argv, "--count", "0"));
    int first = std::atoi(Arg(argc, argv, "--first", "0"));
    const char* fullMark = Arg(argc, argv, "--full-mark");
    bool replies = Flag(argc, argv, "--replies");
    int pauseUs = std::atoi(Arg(argc, argv, "--pause-us", "0"));
    // "--from -" sends with no own queue, so with no reply address.
    bool anonymous = from != nullptr && std::strcmp(from, "-") == 0;
    int self = from && !anonymous ? ICB_LocalQ(from) : 0;
    int dest = to ? ICB_RemoteQ(to) : 0;
    if ((self == 0 && !anonymous) || dest == 0 || (anonymous && replies)) return 2;
    int maxLen = MaxLen(dest);
    int got = 0, bad = 0;
    std::thread answers;
    if (replies) {
        answers = std::thread([&] {
            std::vector<unsigned char> buf(MaxLen(self));
            int next = first;
            while (got < count) {
                ICB_IncomingMsg_t m;
                if (ICB_WaitMsg(self, &m, buf.data(), static_cast<int>(buf.size())) != 0) break;
                int seq = Check(buf.data(), m.length, m.msgType, 1, maxLen);
                if (seq != next) ++bad;
                next = seq + 1;
                ++got;
            }
        });
    }
    std::vector<unsigned char> buf(maxLen);
    long full = 0, noReceiver = 0;
    for (int seq = first; seq < first + count; ++seq) {
        int len = LengthOf(seq, maxLen);
        Fill(buf, seq, len);
        while (ICB_SendBuf(dest, self, TypeOf(seq), buf.data(), len) != 0) {
            if (errno == ENOMEM) {
                if (full++ == 0) Touch(fullMark);
            } else if (errno == ICB_ENORECEIVER) {
                ++noReceiver;
            } else {
                std::perror("bridge_peer send");
                return 1;
            }
            usleep(1000);
        }
        if (pauseUs > 0) usleep(pauseUs);
    }
    std::printf("sent %d full %ld noreceiver %ld\n", count, full, noReceiver);
    if (replies) {
        answers.join();
        std::printf("replies %d bad %d\n", got, bad);
        return bad == 0 ? 0 : 1;
    }
    return 0;
}

int Recv(int argc, char** argv) {
    const char* queue = Arg(argc, argv, "--queue");
    const char* out = Arg(argc, argv, "--out");
    bool reply = Flag(argc, argv, "--reply");
    int self = queue ? ICB_LocalQ(queue) : 0;
    FILE* f = out ? std::fopen(out, "a") : nullptr;
    if (self == 0 || f == nullptr) return 2;
    int maxLen = MaxLen(self);
    std::vector<unsigned char> buf(maxLen);
    Touch(Arg(argc, argv, "--ready"));
    for (;;) {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(self, &m, buf.data(), maxLen) != 0) return 1;
        int seq = Check(buf.data(), m.length, m.msgType, 0, maxLen);
        ICB_QueInfo_t src;
        ICB_QueInfoH(m.srcHandle, &src);
        Head h{-1, 0};
        if (m.length >= kMinLen) std::memcpy(&h, buf.data(), sizeof h);
        std::fprintf(f, "%s %d %d %d %s\n", src.name[0] ? src.name : "-", h.seq, m.msgType,
                     m.length, seq >= 0 ? "ok" : "bad");
        std::fflush(f);
        if (reply && m.srcHandle > 0) {
            while (ICB_SendBuf(m.srcHandle, self, m.msgType + 1, buf.data(), m.length) != 0 &&
                   errno == ENOMEM)
                usleep(1000);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (ICB_MainInit(&argc, argv) != 0 || argc < 2) return 2;
    if (std::strcmp(argv[1], "send") == 0) return Send(argc, argv);
    if (std::strcmp(argv[1], "recv") == 0) return Recv(argc, argv);
    return 2;
}
