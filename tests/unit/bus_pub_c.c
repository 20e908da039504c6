/* The bus's client interface as a C program sees it: bus_pub.h and the
 * message records' C headers must compile as C99 with every warning, and
 * their records keep their layout in C. Built, never run. */
#include "bus_pub.h"
#include "management_msg_c.h"
#include "uni_msg_c.h"

#include <stddef.h>

typedef char queInfoIs48Bytes[sizeof(ICB_QueInfo_t) == 48 ? 1 : -1];
typedef char lengthFollowsData[offsetof(ICB_IncomingMsg_t, length) == sizeof(void*) ? 1 : -1];

typedef char registryCounterAt80[offsetof(Uni_Msg, payload.registry.resCounter) == 80 ? 1 : -1];
typedef char ackEntriesAt16[offsetof(ManagementMsg_t, payload.getParamAck.entries) == 16 ? 1 : -1];

int bus_pub_c_receive(int* argc, char** argv);

int bus_pub_c_receive(int* argc, char** argv) {
    ICB_IncomingMsg_t msg;
    char buf[16];
    if (ICB_MainInit(argc, argv) != 0) return -1;
    return ICB_WaitMsg(ICB_LocalQ("LoadBalTask"), &msg, buf, (int)sizeof buf);
}
