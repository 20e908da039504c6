// orvane-loadbalancer: attaches to the bus, builds the message pools and the
// load balancer's task on "LoadBalTask", and serves until SIGTERM or SIGINT
// (or a kill).
#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include "CLoadBalancerInstance.h"
#include "CServerLife.h"
#include "allocator.h"
#include "bus_pub.h"

namespace {

const Allocator::pair kPools[] = {
    {Allocator::SHORT_MSG, 1000},
    {Allocator::LONG_MSG, 1000},
};

// The own queue first, then the peers that get the start-up audit.
int kTaskIds[] = {6, 1, 2, 3, 7, 8, 9, 10, 11, 0};

}  // namespace

// The name and description its --help and --version show; the benchmark's
// silent build of this main gives its own.
#ifndef ORVANE_LB_NAME
#define ORVANE_LB_NAME "orvane-loadbalancer"
#define ORVANE_LB_ABOUT                                                                        \
    "The load balancer: attaches to the bus, takes LoadBalTask, audits its peers and answers " \
    "seize, release and registry requests until SIGTERM or SIGINT ends it in order."
#endif

// Only std::bad_alloc can leave main: the command line's errors end in
// CServerLife::start.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    // The command line is answered before anything is attached or started.
    int status = CServerLife::start(argc, argv, ORVANE_LB_NAME, ORVANE_LB_ABOUT,
                                    "CLoadBalancerInstance Task Initialization");
    if (status >= 0) return status;
    ACE_Thread_Manager* threads = ACE_Thread_Manager::instance();
    // Pools, task and table live as long as the process: nothing frees them.
    Allocator* allocator = new Allocator(2, kPools);
    CLoadBalancerInstance* task = new CLoadBalancerInstance(allocator, kTaskIds);
    ACE_DEBUG((LM_DEBUG, "Task id = %d on message queue \n", task->localHandle));
    const int served = CServerLife::serve(task, l_msgQueues[kTaskIds[0]]);
    if (served >= 0) return served;
    // The service thread ends only after a stop (SIGTERM or SIGINT).
    threads->wait();
    CServerLife::end();
}
