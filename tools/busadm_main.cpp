/*
 * Calls JournalDiagnostics before Main, whose result becomes the exit status.
 */
#include "busadm.h"
#include "orvane_cli.h"

int main(int argc, char** argv) {
    orvane::cli::JournalDiagnostics();
    return orvane::busadm::Main(argc, argv);
}
