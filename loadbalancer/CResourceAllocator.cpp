#include "CResourceAllocator.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstring>

#include "CLoadBalancer.h"

CResourceAllocator::resourceList_t CResourceAllocator::resourceTable[MAX_RESOURCE_KINDS];

namespace {

// Kinds with a list of their own; entries 5 to 9 of the table stay zero.
bool validKind(int kind) {
    return kind >= 0 && kind <= CA_RESOURSE;
}

// Counters have no limit but their 32-bit range; they wrap instead of
// overflowing (signed overflow would be undefined).
int32_t addWrapping(int32_t v, int32_t d) {
    return static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(d));
}

// Room for the sort step's heading and a full list, with every number at its
// longest and a display name of up to 32 characters.
constexpr int kSortTextSize =
    static_cast<int>(sizeof "CResourceAllocator::sortAllocationAlgorithm name = \n" + 32 +
                     (sizeof "\t id = -2147483648 \t counter = -2147483648\n" - 1) *
                         CResourceAllocator::MAX_RESOURCE_PROCESSES);
static_assert(kSortTextSize < ACE_MAXLOGMSGLEN, "a sort step's text fits in one log record");

const char* name(int kind) {
    return CLoadBalancer::resourseDisplayName(kind);
}

// Index of process id in list, or -1.
int findProcess(const CResourceAllocator::resourceList_t& list, int id) {
    for (int i = 0; i < list.numOfProcesses; ++i)
        if (list.process[i].id == id) return i;
    return -1;
}

// Sets the counter of id in list, or appends id when new. Returns -1 when a new
// id finds the list full: it keeps what it has and is never written past its end.
int storeProcess(CResourceAllocator::resourceList_t& list, int kind, int id, int counter) {
    int at = findProcess(list, id);
    if (at >= 0) {
        list.process[at].counter = counter;
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::AddResourceProcess resourse : name = %s Already Exists id = %d \n"),
            name(kind), id));
        return 0;
    }
    if (list.numOfProcesses >= CResourceAllocator::MAX_RESOURCE_PROCESSES) {
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::AddResourceProcess ERROR table full for resource %s id = %d \n"),
            name(kind), id));
        return -1;
    }
    list.process[list.numOfProcesses].id = id;
    list.process[list.numOfProcesses].counter = counter;
    ACE_DEBUG(
        (LM_DEBUG,
         ACE_TEXT("CResourceAllocator::AddResourceProcess Add new resourse : name = %s id = %d \n"),
         name(kind), id));
    ++list.numOfProcesses;
    return 0;
}

}  // namespace

int CResourceAllocator::initResourceTable() {
    std::memset(resourceTable, 0, sizeof resourceTable);
    return 0;
}

CResourceAllocator::CResourceAllocator() {
    initResourceTable();
}

int CResourceAllocator::AddResourceProcess(int id, resourseName_t kind, int counter) {
    ACE_DEBUG(
        (LM_DEBUG,
         ACE_TEXT("CResourceAllocator::AddResourceProcess Adding resource %s to the table \n"),
         name(kind)));
    if (!validKind(kind)) {
        ACE_DEBUG(
            (LM_DEBUG,
             ACE_TEXT(
                 "CResourceAllocator::AddResourceProcess : ERROR Process not found name = %d\n"),
             static_cast<int>(kind)));
        return -1;
    }
    if (id <= 0) {
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::AddResourceProcess ERROR in adding resource %s to the table \n"),
            name(kind)));
        return -1;
    }
    if (storeProcess(resourceTable[kind], kind, id, counter) < 0) return -1;
    sortAllocationAlgorithm(kind);
    return 0;
}

int CResourceAllocator::DeleteResourceProcess(int, resourseName_t kind) {
    ACE_DEBUG(
        (LM_DEBUG,
         ACE_TEXT("CResourceAllocator::DeleteResourceProcess Delete resource %s from the table \n"),
         name(kind)));
    return 0;
}

int CResourceAllocator::IncrementResourceProcess(int id, resourseName_t kind) {
    if (!validKind(kind)) {
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::IncrementResourceProcess : ERROR Process not found name = %d\n"),
            static_cast<int>(kind)));
        return -1;
    }
    resourceList_t& list = resourceTable[kind];
    int at = findProcess(list, id);
    if (at < 0) {
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::IncrementResourceProcess : ERROR Process not found name = %s id = %d \n"),
            name(kind), id));
        return -1;
    }
    resourceProcess_t& p = list.process[at];
    p.counter = addWrapping(p.counter, 1);
    ACE_DEBUG(
        (LM_DEBUG,
         ACE_TEXT("CResourceAllocator::IncrementResourceProcess name = %s id = %d counter = %d\n"),
         name(kind), id, p.counter));
    sortAllocationAlgorithm(kind);
    return 0;
}

int CResourceAllocator::DecrementResourceProcess(int id, resourseName_t kind) {
    if (!validKind(kind)) return -1;
    resourceList_t& list = resourceTable[kind];
    // Ids are unique within a kind, so at most one entry matches; a zero
    // counter is reported and the scan goes on to the not-found report.
    for (int i = 0; i < list.numOfProcesses; ++i) {
        resourceProcess_t& p = list.process[i];
        if (p.id != id) continue;
        if (p.counter != 0) {
            p.counter = addWrapping(p.counter, -1);
            ACE_DEBUG((
                LM_DEBUG,
                ACE_TEXT(
                    "CResourceAllocator::DecrementResourceProcess name = %s id = %d counter = %d\n"),
                name(kind), id, p.counter));
            sortAllocationAlgorithm(kind);
            return 0;
        }
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::DecrementResourceProcess : ERROR name = %s id = %d counter = %d\n"),
            name(kind), id, 0));
    }
    ACE_DEBUG((
        LM_DEBUG,
        ACE_TEXT(
            "CResourceAllocator::DecrementResourceProcess : ERROR Process not found name = %s id = %d \n"),
        name(kind), id));
    return -1;
}

int CResourceAllocator::resourceAllocationAlgorithm(resourseName_t kind) {
    if (!validKind(kind)) {
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::resourceAllocationAlgorithm : ERROR Process not found name = %d\n"),
            static_cast<int>(kind)));
        return -1;
    }
    // The head is taken without looking at numOfProcesses: an empty list hands
    // out id 0 and raises the counter of its unused entry 0.
    resourceProcess_t& head = resourceTable[kind].process[0];
    int id = head.id;
    head.counter = addWrapping(head.counter, 1);
    ACE_DEBUG(
        (LM_DEBUG,
         ACE_TEXT(
             "CResourceAllocator::resourceAllocationAlgorithm name = %s id = %d counter = %d\n"),
         name(kind), id, head.counter));
    sortAllocationAlgorithm(kind);
    return id;
}

int CResourceAllocator::sortAllocationAlgorithm(resourseName_t kind) {
    if (!validKind(kind)) {
        ACE_DEBUG((
            LM_DEBUG,
            ACE_TEXT(
                "CResourceAllocator::sortAllocationAlgorithm : ERROR Process not found name = %d\n"),
            static_cast<int>(kind)));
        return -1;
    }
    resourceList_t& list = resourceTable[kind];
    // One exchange, not a shift: the entry that comes to the front is the last
    // of the run, so the list is not kept in counter order.
    const int32_t reference = list.process[0].counter;
    int i = 1;
    while (i < list.numOfProcesses && reference >= list.process[i].counter)
        ++i;
    resourceProcess_t head = list.process[0];
    list.process[0] = list.process[i - 1];
    list.process[i - 1] = head;

    // The heading and the entries' lines go out as one record: the same text,
    // but a log record costs the server far more than its formatting, and
    // this list is written twice for each seize. Nor is it formatted for a
    // log that leaves the record out.
    if (!ACE_LOG_MSG->log_priority_enabled(LM_DEBUG)) return 0;
    char text[kSortTextSize];
    int used = std::snprintf(
        text, sizeof text, "CResourceAllocator::sortAllocationAlgorithm name = %s \n", name(kind));
    for (int k = 0; k < list.numOfProcesses && used >= 0 && used < kSortTextSize; ++k)
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                              "\t id = %d \t counter = %d\n", list.process[k].id,
                              list.process[k].counter);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%s"), text));
    return 0;
}
