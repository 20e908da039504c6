// orvane-management: the management server. Attaches to the bus, builds the
// message pools and runs the management task on "MgtTask" with "MgtH323Task"
// as its peer, until SIGTERM or SIGINT (or a kill).
#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include <cstdio>
#include <string>

#include "CLogBatch.h"
#include "CServerLife.h"
#include "CManagementInstance.h"
#include "CMgtParamConfig.h"
#include "allocator.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "orvane_cli.h"

// Only std::bad_alloc can leave main: the command line's errors end in
// orvane::cli::Parse.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char* argv[]) {
    // The command line is answered before anything is attached or started.
    CLI::App app;
    orvane::cli::Setup(
        app, "orvane-management",
        "The management server: attaches to the bus, takes MgtTask and answers GET_PARAM requests from MgtH323Task until SIGTERM or SIGINT ends it in order.",
        "orvane-management [OPTIONS] [-busini FILE]");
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
    CLogBatch::install("orvane-management");
    CServerLife::begin("orvane-management");
    CServerLife::setLogPriority(logPriority);
    ACE_DEBUG((LM_DEBUG, "Management Task Initialization\n"));
    if (ICB_MainInit(&argc, argv) != 0) {
        ACE_DEBUG((LM_DEBUG, "BUS init error\n"));
        CLogBatch::flush();
        return 1;
    }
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
    CServerLife::serve(task, "MgtTask");
    // The service thread ends only after a stop (SIGTERM or SIGINT).
    threads->wait();
    CServerLife::end();
}
