// The bus of the platform's queues, for the tests that run the task framework
// or a server on it. Header only: the queue names live in the task framework
// (orvane_common), which only those tests link.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "bus_fixture.h"
#include "sswtask.h"

namespace orvane_test {

// Writes env's configuration with a queue for every task id of the platform
// (l_msgQueues) in 20 slots, creates the bus and attaches this process; fails
// the test when it cannot.
inline void MakePlatformBus(BusEnv& env, int maxMsgSize = 2048, int blocks = 100) {
    std::vector<QueueDef> queues;
    for (int id = 1; id <= SSW_MAX_TASK_ID; ++id)
        queues.push_back({l_msgQueues[id]});
    env.Write(queues, 20, maxMsgSize, blocks);
    ASSERT_NO_FATAL_FAILURE(CreateBus(env.cfgFile()));
    ASSERT_NO_FATAL_FAILURE(AttachBus(env.cfgFile()));
}

}  // namespace orvane_test
