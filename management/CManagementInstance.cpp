#include "CManagementInstance.h"

#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include "CLogBatch.h"
#include "CManagement.h"
#include "bus_pub.h"

CManagementInstance::CManagementInstance(Allocator* alloc, const char* ownQueue,
                                         const char* peerQueue)
    : SSW_Task(), remoteHandle(0), skipStartupQuery(0) {
    ACE_DEBUG((LM_DEBUG, "Construct CManagementInstance srv Task\n"));
    allocator = alloc;
    localHandle = ICB_LocalQ(ownQueue);
    remoteHandle = ICB_RemoteQ(peerQueue);
}

CManagementInstance::~CManagementInstance() {}

int CManagementInstance::svc() {
    ACE_DEBUG((LM_DEBUG, "SVC CManagementInstance Task\n"));
    ACE_Thread_Manager* threads = ACE_Thread_Manager::instance();
    CManagement management;
    management.ManagementTaskInit(this);
    // The query thread only reads the handles recorded above.
    if (skipStartupQuery == 0) threads->spawn(CManagement::ManagementTask, nullptr, THR_NEW_LWP);
    CLogBatch::flush();
    while (!stopMarkNext()) {
        management.RecvMsgFromBus(nullptr);
        ACE_DEBUG((LM_DEBUG, " Cmanagement::svc message to SVC\n"));
        // The message is handled: its lines go out before the next one is taken.
        CLogBatch::flush();
    }
    return 0;
}
