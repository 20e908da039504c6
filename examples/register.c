/* A process of the platform, in C: takes its own queue on the bus, registers
 * itself with the load balancer as a SIP process and waits for the answer.
 *
 *   orvane-example-c [-busini FILE] QUEUE RES_ID
 *
 * Exit status: 0 registered (REGISTRY_ACK), 1 refused, no answer or no bus,
 * 2 usage error. Build: cc -o register register.c $(pkg-config --cflags --libs orvane)
 */
#include <orvane/bus_pub.h>
#include <orvane/uni_msg_c.h>

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Waits up to five seconds a message for an answer to the request of srcId;
 * other messages (the load balancer's start-up audit, say) are skipped. */
static int await_answer(int own, int32_t srcId, Uni_Msg* answer) {
    for (;;) {
        ICB_IncomingMsg_t in;
        if (icb_WaitMsgTimed(own, &in, answer, (int)sizeof *answer, 5000) != 0) {
            fprintf(stderr, "no answer: %s\n", errno == EAGAIN ? "time-out" : strerror(errno));
            return -1;
        }
        if ((in.msgType == REGISTRY_ACK || in.msgType == REGISTRY_NACK) &&
            in.length == (int32_t)sizeof *answer && answer->dstId == srcId)
            return in.msgType;
        printf("skipped message type %d from handle %d\n", in.msgType, in.srcHandle);
    }
}

int main(int argc, char** argv) {
    /* Takes -busini FILE off the command line before the program reads it. */
    if (ICB_MainInit(&argc, argv) != 0) return 1;
    if (argc != 3) {
        fprintf(stderr, "usage: %s [-busini FILE] QUEUE RES_ID\n", argv[0]);
        return 2;
    }
    int own = ICB_LocalQ(argv[1]);
    int lb = ICB_RemoteQ("LoadBalTask");
    if (own == 0 || lb == 0) return 1;

    Uni_Msg req;
    memset(&req, 0, sizeof req);
    req.msgType = REGISTRY_REQ;
    req.srcId = 7;
    req.payload.registry.resName = SIP_RESOURSE;
    req.payload.registry.resId = atoi(argv[2]);
    if (ICB_SendBuf(lb, own, REGISTRY_REQ, &req, (int)sizeof req) != 0) {
        fprintf(stderr, "send to LoadBalTask: %s\n", icb_ErrorText(errno));
        return 1;
    }
    Uni_Msg answer;
    int type = await_answer(own, req.srcId, &answer);
    if (type < 0) return 1;
    printf("%s for SIP process %d\n", type == REGISTRY_ACK ? "REGISTRY_ACK" : "REGISTRY_NACK",
           req.payload.registry.resId);
    return type == REGISTRY_ACK ? 0 : 1;
}
