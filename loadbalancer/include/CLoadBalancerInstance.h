// The load balancer's task: a reactor-form SSW_Task on "LoadBalTask" that sends
// the start-up audit and hands every message of its queue to its CLoadBalancer,
// one at a time, on its service thread.
#pragma once

#include "CLoadBalancer.h"
#include "sswtask.h"

class CLoadBalancerInstance : public SSW_Task {
  public:
    // Bytes of the receive buffer of handle_input; every message of the queue
    // fits, since none is longer than a block of the long pool.
    static constexpr int RECEIVE_BUFFER_SIZE = 4096;

    // Takes the own queue and looks up the peers of taskIds (own id first,
    // ended by 0); the resource table starts empty.
    CLoadBalancerInstance(Allocator* allocator, int* taskIds);
    ~CLoadBalancerInstance() override;

    // Takes one queued message and hands it to loadBalancer with the sender's
    // queue and task id as the reply address, or takes the stop mark. Returns 0.
    int handle_input(ACE_HANDLE handle = ACE_INVALID_HANDLE) override;
    // Sends the start-up audit, then runs the reactor until the stop mark
    // (see SSW_Task::stop) has been taken.
    int svc() override;

    CLoadBalancer loadBalancer;
};
