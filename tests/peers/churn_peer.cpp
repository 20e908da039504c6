// churn_peer: a sender or a receiver that tests kill with SIGKILL at any
// moment. Each writes what it did to its log with one write() per message, so
// that what a kill can take away is only the message in hand.
//
//   churn_peer send CFG QUEUE ID LOG
//       sends messages 0, 1, 2, ... of sender ID until killed, retrying while
//       the queue is full; after each accepted send appends the sequence
//       number (an int) to LOG.
//   churn_peer recv CFG QUEUE LOG [--take]
//       receives until killed (--take: takes the queue first); after each
//       message appends a ChurnRecord to LOG. Creates LOG.ready once waiting.
//
// The payload: sender, sequence number, a length that varies with it and bytes
// that follow from both, so a receiver tells a damaged or mixed-up message.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_pub.h"
#include "churn_record.h"

namespace {

int Attach(const char* prog, const char* cfg) {
    char* argv[] = {const_cast<char*>(prog), const_cast<char*>("-busini"), const_cast<char*>(cfg),
                    nullptr};
    int argc = 3;
    return ICB_MainInit(&argc, argv);
}

bool WriteAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int Send(const char* queue, int id, const char* log) {
    int h = ICB_RemoteQ(queue);
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (h == 0 || fd < 0) return 1;
    unsigned char buf[churn::kMaxPayload];
    for (int32_t seq = 0;; ++seq) {
        int len = churn::Fill(buf, id, seq);
        while (ICB_SendBuf(h, 0, churn::kType, buf, len) != 0) {
            if (errno != ENOMEM) {
                perror("send");
                return 1;
            }
            sched_yield();
        }
        if (!WriteAll(fd, &seq, sizeof seq)) return 1;
    }
}

int Recv(const char* queue, const char* log, bool take) {
    int h = take ? ICB_LocalQ(queue) : ICB_RemoteQ(queue);
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (h == 0 || fd < 0) return 1;
    std::string ready = std::string(log) + ".ready";
    int r = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (r >= 0) close(r);
    unsigned char buf[churn::kMaxPayload];
    for (;;) {
        ICB_IncomingMsg_t m;
        if (ICB_WaitMsg(h, &m, buf, sizeof buf) != 0) {
            // A classic queue's count a killed peer left out of step costs
            // one empty wake, as in a receive thread.
            if (errno == ICB_EEMPTY) continue;
            perror("wait");
            return 1;
        }
        churn::Record rec = churn::Check(buf, m.length, m.msgType);
        if (!WriteAll(fd, &rec, sizeof rec)) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: churn_peer send CFG QUEUE ID LOG | recv CFG QUEUE LOG [--take]\n");
        return 2;
    }
    if (Attach(argv[0], argv[2]) != 0) return 1;
    if (strcmp(argv[1], "send") == 0 && argc == 6) return Send(argv[3], atoi(argv[4]), argv[5]);
    if (strcmp(argv[1], "recv") == 0)
        return Recv(argv[3], argv[4], argc > 5 && strcmp(argv[5], "--take") == 0);
    return 2;
}
