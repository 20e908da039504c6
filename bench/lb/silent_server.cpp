// orvane-bench-lb-silent: orvane-loadbalancer with ACE's logging silenced, for
// telling apart what the server's log costs from what the rest of a request
// costs (orvane-bench-lb --server PATH). The load balancer's own main is
// compiled in unchanged under another name. ACE still formats every record
// before it looks at the flag, so only the output side of logging is gone;
// with ORVANE_BENCH_NO_LOG=1 in its environment no priority is enabled (a
// --log-priority on its command line is ignored), and ACE drops every record
// before formatting it.
#include <ace/Log_Msg.h>

#include <cstdlib>
#include <cstring>

#include "CLogBatch.h"

int orvane_lb_main(int argc, char** argv);

int main(int argc, char** argv) {
    // The flags are process-wide and set before any other thread exists;
    // the server's own install of its log backend is then a no-op that would
    // otherwise reset them.
    CLogBatch::install("orvane-bench-lb-silent");
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::SILENT);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    const char* noLog = std::getenv("ORVANE_BENCH_NO_LOG");
    if (noLog != nullptr && std::strcmp(noLog, "1") == 0) {
        ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
        // A --log-priority (orvane-bench-lb passes one) would enable its
        // priorities again: it is left out.
        int kept = 0;
        for (int i = 0; i < argc; ++i) {
            if (std::strcmp(argv[i], "--log-priority") == 0 && i + 1 < argc) {
                ++i;
                continue;
            }
            argv[kept++] = argv[i];
        }
        argv[kept] = nullptr;
        argc = kept;
    }
    return orvane_lb_main(argc, argv);
}
