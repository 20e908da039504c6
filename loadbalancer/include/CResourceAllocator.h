// The resource table: for each resource kind the processes offering it, each
// with a load counter, and the choice of the process a seize goes to.
#pragma once

#include <cstdint>

#include "uni_msg.h"

class CResourceAllocator {
  public:
    static constexpr int MAX_RESOURCE_KINDS = 10;      // table entries; kinds 0 to 4 in use
    static constexpr int MAX_RESOURCE_PROCESSES = 10;  // processes per kind

    struct resourceProcess_t {
        int32_t counter;  // load counter
        int32_t id;       // process id, > 0 for every entry in use
    };

    // Entries 0 to numOfProcesses - 1 are in use; entry 0 is the head, the
    // process the next seize gets. Entries are never removed.
    struct resourceList_t {
        int32_t numOfProcesses;
        resourceProcess_t process[MAX_RESOURCE_PROCESSES];
    };

    // Shared by every CResourceAllocator. Used by one thread only, no lock.
    static resourceList_t resourceTable[MAX_RESOURCE_KINDS];

    // Clears the whole table. Returns 0.
    static int initResourceTable();

    // Clears the table (the load balancer starts with empty lists).
    CResourceAllocator();
    ~CResourceAllocator() {}

    // Sets the counter of process id of kind, adding the process when new,
    // then runs the sort step. Returns 0, or -1 for a kind outside 0 to 4, an
    // id <= 0, or a new id for a kind that already holds 10 processes.
    int AddResourceProcess(int id, resourseName_t kind, int counter);

    // Only logs the request; the table keeps every process. Returns 0.
    int DeleteResourceProcess(int id, resourseName_t kind);

    // Raises the counter of process id of kind by one, then runs the sort step.
    // Returns 0, or -1 for a bad kind or an id not in the kind's list.
    int IncrementResourceProcess(int id, resourseName_t kind);

    // Lowers the counter of process id of kind by one, then runs the sort step.
    // Returns 0, or -1 for a bad kind, an id not in the list or a counter of 0.
    int DecrementResourceProcess(int id, resourseName_t kind);

    // Takes the head of kind's list, raises its counter and runs the sort step.
    // Returns the head's id: 0 for an empty list (whose zeroed entry 0 is still
    // raised), -1 for a bad kind.
    int resourceAllocationAlgorithm(resourseName_t kind);

    // The sort step: moves the head behind the run of following entries whose
    // counters do not exceed its own, by one exchange. Returns 0, or -1 for a bad kind.
    int sortAllocationAlgorithm(resourseName_t kind);
};
