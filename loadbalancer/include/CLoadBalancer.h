// The load balancer's message side: answers seize, release and registry
// requests from the resource table.
#pragma once

#include "uni_msg.h"

class CLoadBalancer {
  public:
    // Display texts of the resource kinds, indexed by kind value 0 to 5. The
    // trailing blanks of "SIP_RESOURSE " and "CA_RESOURSE  " are part of them.
    static const char* resourseName2String[6];

    // Display text of kind for log lines: the table's entry for 0 to 5,
    // "UNKNOWN" for any other value. Never reads outside the table.
    static const char* resourseDisplayName(int kind);
};
