#include "CLoadBalancer.h"

const char* CLoadBalancer::resourseName2String[6] = {
    "ERROR", "H323_RESOURSE", "SIP_RESOURSE ", "MGCP_RESOURSE", "CA_RESOURSE  ", "ERROR",
};

const char* CLoadBalancer::resourseDisplayName(int kind) {
    const int entries =
        static_cast<int>(sizeof resourseName2String / sizeof resourseName2String[0]);
    if (kind < 0 || kind >= entries) return "UNKNOWN";
    return resourseName2String[kind];
}
