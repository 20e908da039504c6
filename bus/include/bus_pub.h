// The client interface of the bus: attach, look up and take queues, send, wait,
// subscribe, describe queues.
//
// Usable from C (C99 or later) as well as from C++: plain records, C headers
// only, C linkage. The bus file's own records (ShSeg, ShQue) stay opaque to C.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bus_errno.h"
#include "bus_log.h"

#ifdef __cplusplus
// C++ callers have always had the bus file's records through this header.
#include "shmque.h"
extern "C" {
#endif

struct ShSeg;
struct ShQue;

// Description of one queue.
typedef struct ICB_QueInfo_t {
    char name[16];
    int32_t handle;
    int32_t maxMsgSize;
    int32_t reserved;  // always -1
    int32_t spare[5];  // always 0
} ICB_QueInfo_t;

// One received message as the bus hands it to a callback.
typedef struct ICB_IncomingMsg_t {
    void* data;      // the receive buffer
    int32_t length;  // length as sent; may exceed what the buffer took
    int32_t msgType;
    int32_t srcHandle;  // the sender's queue handle, the reply address
    int32_t reserved;   // not written by the wait
    int32_t envExtra;   // the envelope's extra word
} ICB_IncomingMsg_t;

typedef int WaitResult_t;
// A subscription's callback. msg, and the buffer msg->data points to, belong
// to the receive thread and are valid only until the callback returns: the
// next message is received into the same buffer and record. A callback that
// needs the message later copies msg->length bytes (at most the queue's
// largest message) of msg->data, and the fields it wants, before it returns.
typedef void (*ICB_Callback_t)(ICB_IncomingMsg_t* msg, void* userData);

// What ICB_Subscribe hands to its receive thread; owned and freed by that thread.
typedef struct icbSubscription_t {
    int32_t handle;
    ICB_Callback_t callback;
    void* userData;
    int32_t bufSize;
    ICB_QueInfo_t queInfo;
} icbSubscription_t;

extern int g_ICB_Inited;

// Takes "-busini FILE" and "-bcfg FILE" off the command line. Returns 0.
int icb_Argv(int* argc, char** argv);
// Attaches this process to the bus of its configuration file. 0 or -1.
int ICB_MainInit(int* argc, char** argv);
// Opens (create 0) or creates (create 1) the bus of the configuration file path
// (or the current one when path is null). 0 or -1.
int OpenCfgShm(int create, const char* path, int* argc, char** argv);
int OpenExistingShm(const char* path, int* argc, char** argv);
// OpenCfgShm with CentralOpenShm flags (ICB_OPEN_PARTIAL for a partial attach).
int icb_OpenCfgShmFlags(int create, const char* path, int* argc, char** argv, int flags);

// Handle of queue `name`, taken by this process (LocalQ) or only looked up
// (RemoteQ); 0 on failure.
int ICB_LocalQ(const char* name);
int ICB_RemoteQ(const char* name);
int icb_ExtGetQ(const char* name, int mode);
// Gives queue `handle`, which this process took with ICB_LocalQ, back at
// once rather than at the process's end: another process may take it from
// now on, and sends to it fail with ICB_ENORECEIVER until one does (unless it
// is send_dead). Messages waiting in it stay there for the next owner; no
// thread of this process may still wait on it. Returns 0, or -1 with errno
// EINVAL (not attached, or no such queue), EPERM (this process does not hold
// it) or EBUSY (a receive thread of ICB_Subscribe runs on it; such a thread
// ends only with its queue's semaphores).
int icb_FreeQ(int handle);
// Detaches this process from the bus: gives back every queue it holds (as
// icb_FreeQ), unmaps the bus file and forgets the semaphore sets. The bus
// itself is not touched. Handles are then meaningless, the bus operations
// fail as before ICB_MainInit, and ICB_MainInit may attach again (to this
// bus or, with another configuration, to another one). Returns 0, or -1 with
// errno EINVAL (not attached) or EBUSY (a receive thread of ICB_Subscribe
// runs: it waits on the bus and would touch the mapping; a program that
// detaches receives with ICB_WaitMsg or icb_WaitMsgTimed instead).
int icb_Detach(void);

// Puts a copy of buf into queue `handle`, at the tail. Never waits for space.
// Returns 0, or -1 with errno E2BIG (too long), ICB_ENORECEIVER (nobody holds
// the queue) or ENOMEM (no free block).
int ICB_SendBuf(int handle, int srcHandle, int msgType, const void* buf, int len);
// Why ICB_SendBuf or icb_WaitMsgTimed failed, in words, for the errno it left
// ("no process holds the queue", "queue full", "message too long", "timed out
// waiting for a message", ...); the system's text for any other errno. The
// text stays valid until the calling thread's next call.
const char* icb_ErrorText(int e);
// Waits for the next message of `handle`, copying at most size bytes into buf.
// 0 and msg filled, or -1 and msg zeroed.
WaitResult_t ICB_WaitMsg(int handle, ICB_IncomingMsg_t* msg, void* buf, int size);
// The same, giving up after timeoutMs milliseconds (below 0: never). On -1,
// errno tells why: EAGAIN (time-out), ICB_EEMPTY (a count for an empty list),
// ICB_EVERSION (damaged queue), ICB_EBADMSG (a damaged message, dropped and
// named; the next wait may succeed) or the semaphores' failure.
WaitResult_t icb_WaitMsgTimed(int handle, ICB_IncomingMsg_t* msg, void* buf, int size,
                              int timeoutMs);
// Starts a receive thread that hands every message of `handle` to callback
// (see ICB_Callback_t for how long the message stays valid). 0 or -1.
// A damaged message (ICB_EBADMSG) is dropped, named on standard output, and
// receiving goes on. The process may end while the thread runs: its end stops
// every callback first (icb_StopReceiving).
int ICB_Subscribe(int handle, ICB_Callback_t callback, void* userData);
// 1 while a receive thread that ICB_Subscribe started in this process for
// `handle` still runs (from ICB_Subscribe's return on), 0 when there is none
// or every one has ended. Any thread may ask; it takes no lock.
int icb_SubscriptionRuns(int handle);
// Stops every receive thread of this process from calling back, for good:
// waits up to timeoutMs (below 0: for ever) for the callbacks in progress to
// return, and joins the receive threads that have ended. A message that a
// receive thread takes after that is lost with the process, as to a kill. The
// end of a process that subscribed calls it by itself (when a callback does
// not return in time, the process then ends at once, without its
// destructors); a program calls it when it tears down what its callbacks use
// before it ends. 0, or -1 with errno EAGAIN (a callback did not return in
// time).
int icb_StopReceiving(int timeoutMs);

// Number of declared queues (the slots up to the first without a name), or -1
// when the bus is not attached.
int ICB_QueEnumCount(void);
// Describe the queue of slot index + 1, of a name or of a handle. 0, or -1 with
// *info zeroed (not attached, no such slot or name).
int ICB_QueEnum(int index, ICB_QueInfo_t* info);
int ICB_QueInfoN(const char* name, ICB_QueInfo_t* info);
int ICB_QueInfoH(int handle, ICB_QueInfo_t* info);
// The queue record of a name, the handle of a record and the record of a
// handle, in the attached bus; null or 0 when there is none.
struct ShQue* icb_GetQueByName(struct ShSeg* seg, const char* name);
int icb_Pque2Handle(struct ShQue* q);
struct ShQue* icb_Handle2Pque(int handle);
// Fills *info from a queue record. 0, or -1 for a null record.
int icb_LowQueInfo(struct ShQue* q, ICB_QueInfo_t* info);

// Administration entry points: create the bus of the configuration file, and
// tell whether its bus file exists (see lowcfg_BusIsCreatedCFG).
int icb_adm_CreateBusARG(int* argc, char** argv);
int lowcfg_BusExistARG(int* argc, char** argv);

#ifdef __cplusplus
}  // extern "C"
#endif
