// Bus configuration: bus-wide parameters, queue list, queue definitions and the
// process-wide settings they feed.
#pragma once

#include <cstdint>

// Bus-wide parameters of a configuration file.
struct cbi_Mini_Params_t {
    int numQueues;        // "num_queues": number of queue slots
    char shmemFile[256];  // "shmem_file": path of the bus file
    int maxMsgSize;       // "max_msg_size" of "queue:default"
    int msgPerQueue;      // "msg_per_queue" of "queue:default"
};

// Queue flag bits, as stored in lowQueSizePrm_t::flags and ShQue::flags.
// QUE_FAST: the queue speaks the fast protocol ("protocol = fast").
enum { QUE_SEMS_OK = 1, QUE_SEND_DEAD = 2, QUE_FAST = 0x10 };

// Definition of one queue slot.
struct lowQueSizePrm_t {
    int msgCount;    // number of message blocks
    int maxMsgSize;  // largest message in bytes
    uint32_t flags;  // QUE_SEND_DEAD, QUE_FAST
    char name[16];   // at most 15 characters
    lowQueSizePrm_t() : msgCount(0), maxMsgSize(0), flags(0), name{} {}
};

// Creation parameters of a bus. Owns shmemFile, queues, queNames and every name;
// icb_DeleteSprm frees them.
struct lowCreationPrm_t {
    char* shmemFile;
    int maxQueues;            // number of queue slots
    int numQueues;            // number of declared queues
    lowQueSizePrm_t* queues;  // maxQueues entries
    char** queNames;          // maxQueues entries, declared names in file order, rest null
    void* userData;
    int userAreaSize;
};

// Process-wide settings (option numbers 1 to 7 of buscfg_OptInt).
extern int g_BUS_MAXQUES;     // 1
extern int g_BUS_MAXMSGSIZE;  // 2
extern int g_BUS_MSGPERQUE;   // 3
extern int g_BUS_SHM_KEY;     // 4
extern int g_BUS_SEM_KEY;     // 5
extern int g_BUS_SEM_PROT;    // 6
extern int g_BUS_SEND_DEAD;   // 7

// The current configuration file, initially "bus.ini".
extern char g_CfgFileName[256];

char* lowcfg_GetCfgFileName();
// Copies at most 255 characters of name into g_CfgFileName. Returns 0.
int lowcfg_SetCfgFileName(const char* name);

// Keyed lookups on the current file through cbi_SYS_GetProfileStr.
int lowcfg_GetProfileStr(const char* section, const char* key, char* dst, int size,
                         const char* defaultValue);
int lowcfg_GetProfileInt(const char* section, const char* key, int defaultValue);

// Loads the bus-wide parameters of the current file into out and the settings.
// Returns 0, or -1 when the file is missing, a mandatory value is missing or
// not positive, or a value is beyond what the bus can hold (reported once per
// value, naming the key; what was read is still stored).
int lowcfg_GetMandatory(cbi_Mini_Params_t* out);

// Stores heap copies of the declared queue names (at most max) in names.
// Returns the number of queues, or -1 (no file, no queue, too many queues).
int lowcfg_LoadQueNameList(int max, char** names);

// Fills one queue definition from its "queue:<name>" section. Returns 0, or -1
// after reporting a value beyond what the bus can hold (more than 32767 blocks,
// a size beyond ICB_MAX_MSG_SIZE, a value beyond 32 bits).
int lowcfg_GetQueDef(const char* name, lowQueSizePrm_t* out, const cbi_Mini_Params_t* defaults);

// Returns the value of setting `option` (1 to 7) as it was before the call and
// replaces it with value when set is not 0. An unknown option returns -1 and
// stores -1 in *error (0 otherwise), when error is given.
int buscfg_OptInt(int option, int set, int value, int* error);

// Loads the bus-wide parameters of the current file into the process's record
// (pSegm->mini). fileName names that file; flag has no effect. Returns 0 or -1.
int icb_LoadConfigFile(const char* fileName, int flag);

// 0 when the configuration file at path can be opened for reading and is no
// directory, else the errno value that says why not (ENOENT, EACCES, EISDIR,
// ...). Prints nothing.
int lowcfg_CfgFileError(const char* path);
// Names every key of the configuration file at path that no section of this
// system reads, one line each ("[CBI] WARNING: unknown key [SECTION]'KEY'
// ignored; cfg.file=(PATH);"), at ICB_LOG_WARNING. The keys of the bus's
// sections ("bus:shmem", "queue:..."), and every key of the sections that the
// programs read themselves ("mgt:params", "bridge"), are known; keys of any
// other section, and keys above the first section header, are not. Says it
// once per file and process: lowcfg_GetMandatory calls it at every load.
// Returns the number of unknown keys named (0 when already said).
int lowcfg_WarnUnknownKeys(const char* path);
// Makes path the current file and tells whether its bus file exists: 1 when it
// exists and is readable (also, after a message, when no "shmem_file" is given),
// -1 when the configuration file or the bus file is missing.
int lowcfg_BusIsCreatedCFG(const char* path);
