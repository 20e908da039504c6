// orvane-busadm as a function, for its main and for the fuzz target that runs
// its walks on arbitrary bus files in one process.
#pragma once

namespace orvane {
namespace busadm {

// Runs one command line of orvane-busadm (argv[0] the program) and returns its
// exit status. Standard output and file descriptor 1 are as before when it
// returns.
int Main(int argc, char** argv);

}  // namespace busadm
}  // namespace orvane
