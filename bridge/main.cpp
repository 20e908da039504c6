// orvane-bridge: joins this host's bus to the buses of other hosts through
// NATS JetStream, as the [bridge] section of the bus configuration says.
#include <ace/Log_Msg.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "CBridge.h"
#include "CBridgeConfig.h"
#include "CLogBatch.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "orvane_cli.h"

// Only std::bad_alloc can leave main: the command line's errors end in
// orvane::cli::Parse.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    // The command line is answered before anything is read or attached.
    CLI::App app;
    orvane::cli::Setup(
        app, "orvane-bridge",
        "Joins this host's bus to the buses of the other hosts named in the [bridge] section of its "
        "configuration, through the NATS servers of nats_url, until it is killed.",
        "orvane-bridge [OPTIONS] [-busini FILE]");
    orvane::cli::AddBusOptions(app);
    bool status = false;
    app.add_flag("--status", status,
                 "Print the state of the bridge of this configuration, as its status_file says, "
                 "and exit: 0 when it runs and is connected to the cluster, 1 when not");
    int parsed = orvane::cli::Parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    if (status) return CBridgeConnection::PrintStatus(lowcfg_GetCfgFileName());
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The servers' log output: under the journal each line carries its
    // priority. The bridge logs little, so its lines go out within a tenth
    // of a second (an LM_ERROR line at once) rather than at a task's turns.
    CLogBatch::install("orvane-bridge");
    // A wrong placement is refused before the bus is touched.
    CBridgeConfig* cfg = new CBridgeConfig;
    if (cfg->Load(lowcfg_GetCfgFileName()) != 0) {
        ACE_ERROR((LM_ERROR, "orvane-bridge: configuration refused: %s\n", cfg->error().c_str()));
        CLogBatch::flush();
        return 1;
    }
    for (const std::string& w : cfg->warnings()) {
        ACE_DEBUG((LM_WARNING, "orvane-bridge: %s\n", w.c_str()));
    }
    CLogBatch::flush();
    if (ICB_MainInit(&argc, argv) != 0) {
        ACE_ERROR((LM_ERROR, "orvane-bridge: cannot attach to the bus\n"));
        CLogBatch::flush();
        return 1;
    }
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            CLogBatch::flush();
        }
    }).detach();
    // The bridge lives as long as the process: nothing stops it.
    CBridge* bridge = new CBridge(*cfg);
    if (bridge->Start() != 0) {
        // Other threads run: the process ends without running exit handlers
        // under them, once its log and output are out.
        CLogBatch::flush();
        std::fflush(stdout);
        _exit(1);
    }
    bridge->Run();
    return 0;
}
