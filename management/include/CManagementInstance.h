// The management task: the plain form of SSW_Task on its own bus queue, with
// one peer queue that receives every message the server sends.
#pragma once

#include <cstdint>

#include "allocator.h"
#include "sswtask.h"

class CManagementInstance : public SSW_Task {
  public:
    // Takes ownQueue and looks peerQueue up; neither handle is tested, so a
    // queue the bus does not know (or one another process holds) leaves 0.
    CManagementInstance(Allocator* allocator, const char* ownQueue, const char* peerQueue);
    ~CManagementInstance() override;

    // Starts the start-up query (unless skipStartupQuery is set) and then
    // handles one message per pass, until the stop mark (SSW_Task::stop).
    int svc() override;

    int32_t remoteHandle;      // destination of every message the server sends
    int32_t skipStartupQuery;  // 0: svc starts the start-up query thread
};
