// A bus client that tests start as a real process of its own.
//
//   client_peer take CFG QUEUE
//       takes QUEUE, prints "ready" and sleeps until it is killed.
//   client_peer send CFG QUEUE COUNT TYPE
//       sends COUNT messages to QUEUE (payload: the sequence number 0 .. COUNT-1
//       as an int, msgType TYPE, srcHandle 0), retrying while the queue is
//       full; prints "sent COUNT" at the end.
//
// Exit status 1 when the bus or the queue cannot be used, 2 for a usage error.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_pub.h"

namespace {

int Attach(const char* prog, const char* cfg) {
    char* argv[] = {const_cast<char*>(prog), const_cast<char*>("-busini"), const_cast<char*>(cfg),
                    nullptr};
    int argc = 3;
    return ICB_MainInit(&argc, argv);
}

int Take(const char* queue) {
    if (ICB_LocalQ(queue) == 0) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}

int Send(const char* queue, int count, int type) {
    int h = ICB_RemoteQ(queue);
    if (h == 0) return 1;
    for (int seq = 0; seq < count; ++seq) {
        // A full queue is refused at once; wait for the receiver to make room.
        while (ICB_SendBuf(h, 0, type, &seq, sizeof seq) != 0) {
            if (errno != ENOMEM) {
                printf("send %d failed, errno = %d\n", seq, errno);
                return 1;
            }
            sched_yield();
        }
    }
    printf("sent %d\n", count);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: client_peer take CFG QUEUE | send CFG QUEUE COUNT TYPE\n");
        return 2;
    }
    const char* cmd = argv[1];
    bool take = strcmp(cmd, "take") == 0 && argc == 4;
    bool send = strcmp(cmd, "send") == 0 && argc == 6;
    if (!take && !send) return 2;
    if (Attach(argv[0], argv[2]) != 0) return 1;
    if (take) return Take(argv[3]);
    return Send(argv[3], atoi(argv[4]), atoi(argv[5]));
}
