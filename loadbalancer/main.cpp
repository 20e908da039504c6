// orvane-loadbalancer: attaches to the bus, builds the message pools and the
// load balancer's task on "LoadBalTask", and serves until SIGTERM or SIGINT
// (or a kill).
#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include <cstdio>
#include <string>
#include <cstdlib>

#include "CLoadBalancerInstance.h"
#include "CLogBatch.h"
#include "CServerLife.h"
#include "allocator.h"
#include "bus_pub.h"
#include "orvane_cli.h"

namespace {

const Allocator::pair kPools[] = {
    {Allocator::SHORT_MSG, 1000},
    {Allocator::LONG_MSG, 1000},
};

// The own queue first, then the peers that get the start-up audit.
int kTaskIds[] = {6, 1, 2, 3, 7, 8, 9, 10, 11, 0};

}  // namespace

int main(int argc, char** argv) {
    // The command line is answered before anything is attached or started.
    CLI::App app;
    orvane::cli::Setup(
        app, "orvane-loadbalancer",
        "The load balancer: attaches to the bus, takes LoadBalTask, audits its peers and answers seize, release and registry requests until SIGTERM or SIGINT ends it in order.",
        "orvane-loadbalancer [OPTIONS] [-busini FILE]");
    orvane::cli::AddBusOptions(app);
    std::string logPriority;
    app.add_option("--log-priority", logPriority, CServerLife::kLogPriorityHelp)
        ->envname("ORVANE_LOG_PRIORITY")
        ->type_name("LEVEL")
        ->check(CLI::IsMember(CServerLife::logPriorityNames()));
    int parsed = orvane::cli::Parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    // The bus reports on standard output; line by line, so that a server that
    // is killed loses none of its lines in a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CLogBatch::install("orvane-loadbalancer");
    CServerLife::begin("orvane-loadbalancer");
    CServerLife::setLogPriority(logPriority);
    ACE_DEBUG((LM_DEBUG, "CLoadBalancerInstance Task Initialization\n"));
    if (ICB_MainInit(&argc, argv) != 0) {
        ACE_DEBUG((LM_DEBUG, "BUS init error\n"));
        CLogBatch::flush();
        return 1;
    }
    ACE_Thread_Manager* threads = ACE_Thread_Manager::instance();
    // Pools, task and table live as long as the process: nothing frees them.
    Allocator* allocator = new Allocator(2, kPools);
    CLoadBalancerInstance* task = new CLoadBalancerInstance(allocator, kTaskIds);
    ACE_DEBUG((LM_DEBUG, "Task id = %d on message queue \n", task->localHandle));
    CServerLife::serve(task, l_msgQueues[kTaskIds[0]]);
    // The service thread ends only after a stop (SIGTERM or SIGINT).
    threads->wait();
    CServerLife::end();
}
