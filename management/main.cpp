// orvane-management: the management server. Attaches to the bus, builds the
// message pools and runs the management task on "MgtTask" with "MgtH323Task"
// as its peer, until SIGTERM or SIGINT (or a kill).
#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include "CLogBatch.h"
#include "CServerLife.h"
#include "CManagementInstance.h"
#include "CMgtParamConfig.h"
#include "allocator.h"
#include "bus_cfg.h"

// Only std::bad_alloc can leave main: the command line's errors end in
// CServerLife::start.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char* argv[]) {
    // The command line is answered before anything is attached or started.
    int status = CServerLife::start(
        argc, argv, "orvane-management",
        "The management server: attaches to the bus, takes MgtTask and answers GET_PARAM requests from MgtH323Task until SIGTERM or SIGINT ends it in order.",
        "Management Task Initialization");
    if (status >= 0) return status;
    // The parameters the configuration names are in the table before the
    // first request can come; a bad line refuses the start.
    if (CMgtParamConfig::load(lowcfg_GetCfgFileName()) < 0) {
        ACE_ERROR((LM_ERROR, "Parameter configuration refused\n"));
        CLogBatch::flush();
        return 1;
    }
    ACE_Thread_Manager* threads = ACE_Thread_Manager::instance();
    // Every management message (1040 bytes and its descriptor) takes a long block.
    static const Allocator::pair pools[] = {{Allocator::SHORT_MSG, 1000},
                                            {Allocator::LONG_MSG, 1000}};
    Allocator* allocator = new Allocator(2, pools);
    CManagementInstance* task = new CManagementInstance(allocator, "MgtTask", "MgtH323Task");
    task->skipStartupQuery = 0;
    const int served = CServerLife::serve(task, "MgtTask");
    if (served >= 0) return served;
    // The service thread ends only after a stop (SIGTERM or SIGINT).
    threads->wait();
    CServerLife::end();
}
