// The management server's message handler and parameter registry. The table
// and the retrieval function are static, so every CManagement object (the
// service thread makes one on its stack) works on the same registry.
//
// Registering parameters and installing the retrieval function are start-up
// operations: call them before the management task is opened. The table and
// the function pointer carry no lock, and the service thread reads both while
// it answers requests.
#pragma once

#include "management_msg.h"

class CManagementInstance;

// Fills record (id, type, value, length) for parameter id; returns 0 or more
// when it has the parameter, a negative value when it has not.
typedef int (*MgtExternalRetrieve_t)(MgtParam_t& record, int id);

enum { MGT_PARAM_TABLE_SIZE = 1000 };

class CManagement {
  public:
    // Clears the whole table. Returns 0.
    static int InitRegistrationParamTable();
    // Registers parameter id (0 to 999) with its source and type; its value
    // and length stay as they are. Returns 0, or -1 when the id is out of
    // range (no log line) or already registered.
    static int ParameterRegistraion(int id, MgtParamSource_e source, MgtParamType_e type);
    // Installs the retrieval function for external parameters, replacing any
    // earlier one; null removes it. Returns 0.
    static int ExternalHandleFunctionRegistration(MgtExternalRetrieve_t retrieve);
    // Thread routine of the start-up query: sends one GET_PARAM for ids 6 and
    // 7 to the peer queue and ends. Returns null.
    static void* ManagementTask(void* arg);

    // Looks parameter id up into record: 0 for a local parameter, the
    // retrieval function's result for an external one, -1 when the id is out
    // of range, not registered, or external without a retrieval function.
    int getParam(MgtParam_t& record, int id);
    // Records the management task whose queues every send and receive use.
    // Must run before any of them. Returns 0.
    int ManagementTaskInit(void* task);
    // Sends one 1040-byte message of type with payload (null: all zero) to the
    // peer queue. Returns 0, or -1 when the bus refuses it.
    int SendMsgToBus(ManagementMsgType_t type, ManagementPayload_t* payload);
    // Waits for the next message of the task queue and handles it. The
    // argument is not used. Returns 0.
    int RecvMsgFromBus(ManagementMsg_t* msg);
    // Fills reply (cleared by the caller) for request. Answers at most 32 ids;
    // a negative count is answered as 0. Returns 0.
    int on_getParamMsg(ManagementPayload_t& reply, getParam_t* request);
    // Sends the negative reply of request's kind (3 for GET_PARAM, 6 for kind
    // 4; nothing for other kinds). Returns 0.
    int ReplyNackToBus(ManagementMsg_t* request);

    static MgtParam_t ParamTable[MGT_PARAM_TABLE_SIZE];
    static CManagementInstance* m_taskPtr;
    static MgtExternalRetrieve_t m_externalRetreive;
};
