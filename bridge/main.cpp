// orvane-bridge: joins this host's bus to the buses of other hosts through
// NATS JetStream, as the [bridge] section of the bus configuration says.
#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstring>

#include "CBridge.h"
#include "CBridgeConfig.h"
#include "bus_cfg.h"
#include "bus_pub.h"

namespace {

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: orvane-bridge [-busini FILE]\n"
                 "Joins the bus of FILE (default bus.ini) to the buses of the other hosts named in\n"
                 "its [bridge] section, through the NATS servers of nats_url. Runs until killed.\n");
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    icb_Argv(&argc, argv);
    if (argc > 1) {
        bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        Usage(help ? stdout : stderr);
        return help ? 0 : 2;
    }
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
