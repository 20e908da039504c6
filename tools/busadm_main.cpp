/*
 * Hands the process's arguments to Main and exits with its status.
 */
#include "busadm.h"

int main(int argc, char** argv) {
    return orvane::busadm::Main(argc, argv);
}
