// What orvane-busadm prints: the status of the queues and the verdict of
// verify, as text for people and as JSON for programs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bus_adm.h"

namespace orvane {
namespace busadm {

// What status shows of one queue beside its semaphores; -1 where a value
// could not be read.
struct QueueStatus {
    int handle;
    std::string name;
    int numMsgs, semQueue, semMsg, semLive;
    int ownerPid;
    bool ownerAlive;
    int free, blocks;
    int waiting;  // the message count (a fast queue's commit word)
    bool fast;    // the queue's protocol
};

// At most this many problems of one queue are shown; the rest are counted.
constexpr size_t kShownPerQueue = 12;

// s, at most maxLen bytes and up to a zero byte, as valid UTF-8: well-formed
// sequences are kept and any other byte becomes the character of its number
// (names and paths are bytes, and Latin-1 reads every byte).
std::string Utf8(const char* s, size_t maxLen);

// The owners' block of the status text, one line per queue.
void PrintOwners(FILE* out, const std::vector<QueueStatus>& queues);
// status --json: one document with the bus's settings and every queue.
void PrintStatusJson(FILE* out, const std::vector<QueueStatus>& queues);
// verify: one line per queue and one per problem, or one JSON document.
void PrintVerifyText(FILE* out, const icbVerdict_t& v);
void PrintVerifyJson(FILE* out, const icbVerdict_t& v);

}  // namespace busadm
}  // namespace orvane
