// orvane-bridge: joins this host's bus to the buses of other hosts through
// NATS JetStream, as the [bridge] section of the bus configuration says.
#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstring>

#include "CBridge.h"
#include "CBridgeConfig.h"
#include "bus_cfg.h"
#include "bus_pub.h"
#include "orvane_cli.h"

int main(int argc, char** argv) {
    // The command line is answered before anything is read or attached.
    CLI::App app;
    orvane::cli::Setup(
        app, "orvane-bridge",
        "Joins this host's bus to the buses of the other hosts named in the [bridge] section of its "
        "configuration, through the NATS servers of nats_url, until it is killed.",
        "orvane-bridge [OPTIONS] [-busini FILE]");
    orvane::cli::AddBusOptions(app);
    int parsed = orvane::cli::Parse(app, argc, argv);
    if (parsed >= 0) return parsed;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A wrong placement is refused before the bus is touched.
    CBridgeConfig cfg;
    if (cfg.Load(lowcfg_GetCfgFileName()) != 0) {
        ACE_ERROR((LM_ERROR, "orvane-bridge: configuration refused: %s\n", cfg.error().c_str()));
        return 1;
    }
    if (ICB_MainInit(&argc, argv) != 0) {
        ACE_ERROR((LM_ERROR, "orvane-bridge: cannot attach to the bus\n"));
        return 1;
    }
    // The bridge lives as long as the process: nothing stops it.
    CBridge* bridge = new CBridge(cfg);
    if (bridge->Start() != 0) {
        return 1;
    }
    bridge->Run();
    return 0;
}
