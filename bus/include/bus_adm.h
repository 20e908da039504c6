// Administration of a bus: delete, partial open, semaphore status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "shmque.h"

// Descriptor of an opened bus that a tool may register; the library only keeps it.
struct icbOB_t;

int icbSetOB(icbOB_t* bus);
icbOB_t* icbGetOB();

// Deletes the bus of the configuration file (file and semaphore sets). 0, or -1
// when the configuration cannot be loaded in full (nothing is removed then) or
// a removal failed (named).
int icb_adm_DeleteShmStd(int* argc, char** argv);
// The same with the flags of icb_DeleteShmFlags (ICB_DELETE_FORCE).
int icb_adm_DeleteShmFlags(int* argc, char** argv, int flags);
// Takes the bus options off the command line and loads the bus-wide parameters. 0 or -1.
int icb_LoadConfigARG(int* argc, char** argv, int flag);
// Attaches to whatever exists of the bus, reporting the parts that fail. 0, or -1
// when the configuration file or the creation parameters fail.
int icbOpenPartialShm(const char* path, int* argc, char** argv);
// Opens the bus partially and prints its semaphore status to out.
void ShmShowBitsCFG(FILE* out, int* argc, char** argv, char** unused);
void admShmShowBits(icbOB_t* bus, FILE* out);
// 1 when process pid runs (also under another user), else 0; pid <= 0 is none.
int icb_adm_PidAlive(int pid);
// What verify found of one queue: plain data for a tool to print. A count
// that could not be read is -1.
struct icbQueVerdict_t {
    int handle = 0;
    std::string name;       // the record's name, up to 15 bytes, any bytes
    bool recordOk = false;  // the record passed its check; the counts below need it
    bool checkedUnderLock = false;
    bool semsUsable = false;  // the queue's semaphore set exists and is a queue's
    bool lockStuck = false;   // the lock stayed taken for a second
    int lockHolder = 0;       // then the last process that took it
    int waiting = -1, count = -1, numMsgs = 0, free = -1, inFlight = -1, blocks = 0;
    int semQueue = -1, semMsg = -1, semLive = -1;
    int ownerPid = 0;
    bool ownerAlive = false;
    bool fast = false;  // a fast queue: count is its commit word, no block in flight
    std::vector<std::string> problems;  // every one, in the order found
};

// What verify found of the whole bus.
struct icbVerdict_t {
    bool mapped = false;        // a bus was mapped at all
    bool headerUsable = false;  // and its header could be trusted
    int global = -1;            // the global lock's value
    std::vector<std::string> busProblems;
    std::vector<icbQueVerdict_t> queues;
    int problemCount = 0;  // bus problems and those of every queue
};

// Checks every defined queue of the attached bus without changing it: its
// record; both lists link by link (both directions, each link inside the
// queue's blocks on its stride, no block twice or on both lists); the blocks
// on neither list (in flight); the message count and numMsgs against the
// list; the lock, whose value and holder are named when it stays taken for a
// second (the queue is then checked without it); the ownership semaphore and
// the owner's process. Fills v and returns the number of problems, or -1 when
// nothing is mapped. The bus file is only read; the lock is taken with a
// bound and given back.
int icb_adm_Verify(icbVerdict_t* v);

// One look at queue slot `handle` of the attached bus, for tools that watch
// it. Plain values; the counters are those of icb_QueCounters.
struct icbQueSnapshot_t {
    int handle;
    char name[16];
    int ownerPid;    // the last process that took the queue; 0: none yet
    int held;        // 1: a live process holds it; 0: nobody; -1: unreadable
    int ownerAlive;  // 1 when ownerPid runs
    int numBlocks;
    int maxMsgSize;
    int waiting;     // messages on the list
    int freeBlocks;  // blocks on the free list; -1 when not counted
    icbQueCounters_t counters;
};
// Fills *s. With lockTimeoutMs >= 0 both lists are counted under the queue's
// lock, given up after that many milliseconds (waiting is then the record's
// numMsgs and freeBlocks -1); below 0 no lock is taken and only numMsgs is
// read. Nothing of the bus is changed. 0, or -1 for a handle outside the
// slots or a record that failed the attach's check.
int icb_adm_QueSnapshot(int handle, icbQueSnapshot_t* s, int lockTimeoutMs);
