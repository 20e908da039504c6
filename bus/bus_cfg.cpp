// Loading of the bus configuration: bus-wide parameters, queue list, queue
// definitions, the process-wide settings they feed and the existence check.
// Messages go to standard output, failed system calls to standard error: the
// bus does not use the programs' logging.
#include "bus_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_cfglib.h"
#include "bus_sem.h"
#include "bus_syshooks.h"
#include "shmque.h"

int g_BUS_MAXQUES = 20;
int g_BUS_MAXMSGSIZE = 2048;
int g_BUS_MSGPERQUE = 100;
int g_BUS_SHM_KEY = 0x20010101;
int g_BUS_SEM_KEY = 0x20010103;
// A bus is shared by the processes of one user or group, never by every local user.
int g_BUS_SEM_PROT = 0660;
int g_BUS_SEND_DEAD = 0;

char g_CfgFileName[256] = "bus.ini";

namespace {

const char kMissingMandatory[] =
    "[CBI] ERROR: Missing mandatory parameter [%s]'%s'; cfg.file=(%s);\n";

bool fileExists(const char* path) {
    return access(path, F_OK) == 0;
}

const char kOutOfRange[] = "[CBI] ERROR: [%s]'%s'=%s is out of range: %s; cfg.file=(%s);\n";

// An integer value as the readers convert it, but in 64 bits, so that a value
// beyond 32 bits is seen instead of wrapping. *text receives the value read.
long long profileLong(const char* section, const char* key, int defaultValue, char* text,
                      int size) {
    char def[16];
    snprintf(def, sizeof(def), "%d", defaultValue);
    lowcfg_GetProfileStr(section, key, text, size, def);
    errno = 0;
    long long v = strtoll(text, nullptr, 0);
    // Beyond long long: beyond every range below as well.
    if (errno == ERANGE) v = v < 0 ? LLONG_MIN : LLONG_MAX;
    return v;
}

// Reads an integer of [lo, hi]; reports a value beyond it, naming the key and
// why. The value is stored as read (cut to int) also when it is refused.
int rangedInt(const char* section, const char* key, int defaultValue, long long lo, long long hi,
              const char* why, bool* failed) {
    char text[30];
    long long v = profileLong(section, key, defaultValue, text, sizeof(text));
    if (v < lo || v > hi) {
        icb_Say(ICB_LOG_ERR, kOutOfRange, section, key, text, why, g_CfgFileName);
        *failed = true;
    }
    return static_cast<int>(v);
}

// Reads a mandatory positive integer of at most hi; reports it when it is
// missing or not positive, or beyond hi.
int mandatoryInt(const char* section, const char* key, long long hi, const char* why,
                 bool* failed) {
    char text[30];
    long long v = profileLong(section, key, -1, text, sizeof(text));
    if (v < 1) {
        icb_Say(ICB_LOG_ERR, kMissingMandatory, section, key, g_CfgFileName);
        *failed = true;
    } else if (v > hi) {
        icb_Say(ICB_LOG_ERR, kOutOfRange, section, key, text, why, g_CfgFileName);
        *failed = true;
    }
    return static_cast<int>(v);
}

const char kWhyBlocks[] = "at most 32767 blocks per queue, the largest count of a semaphore";
const char kWhySize[] = "at most 2147483608 bytes, so that a block fits 31-bit offsets";
const char kWhy32[] = "not a 32-bit value";

// Slots the semaphore sets of the system allow: one set per queue and the
// global one.
int maxSlots() {
    int sets = icbSemMaxSets();
    return sets > 1 ? sets - 1 : 32000;
}

// The keys each section of the bus reads; a section that a program reads
// itself has keys of its own (null: any key).
struct KnownSection {
    const char* name;
    bool prefix;  // name is the start of the section names (queue:NAME)
    const char* const* keys;
};
const char* const kShmemKeys[] = {"shmem_file", "num_queues", "sem_key", nullptr};
// "protocol" chooses a queue's protocol (the classic one by default).
const char* const kQueueKeys[] = {"max_msg_size", "msg_per_queue", "send_dead", "protocol",
                                  nullptr};
const KnownSection kKnownSections[] = {
    {"bus:shmem", false, kShmemKeys},
    {"queue:", true, kQueueKeys},
    {"mgt:params", false, nullptr},  // orvane-management's parameters
    {"bridge", false, nullptr},      // orvane-bridge's own reader checks these
};

bool knownKey(const char* section, const char* key) {
    for (const KnownSection& s : kKnownSections) {
        bool match =
            s.prefix ? strncmp(section, s.name, strlen(s.name)) == 0 : strcmp(section, s.name) == 0;
        if (!match) continue;
        if (s.keys == nullptr) return true;
        for (const char* const* k = s.keys; *k != nullptr; ++k)
            if (strcmp(key, *k) == 0) return true;
        return false;
    }
    return false;
}

int warnUnknown(CFG_Entry_t* e, void* count) {
    if (e->kind != CFG_KIND_KEY || knownKey(e->section, e->key)) return 0;
    icb_Say(ICB_LOG_WARNING, "[CBI] WARNING: unknown key [%s]'%s' ignored; cfg.file=(%s);\n",
            e->section, e->key, e->file);
    ++*static_cast<int*>(count);
    return 0;
}

// The file whose unknown keys were named last.
char s_warnedFile[256] = "";

// Queue name of a "[queue:" header line: up to the first "]", "[", CR, LF or blank.
void queueNameOf(char* line) {
    line[strcspn(line, "][\r\n \t")] = '\0';
}

// "protocol" of a queue's section, defaulting to that of "queue:default",
// and to classic: true for fast. Any other value is refused, naming the key.
bool protocolIsFast(const char* section, bool* failed) {
    char def[16], value[16];
    lowcfg_GetProfileStr("queue:default", "protocol", def, sizeof(def), "classic");
    lowcfg_GetProfileStr(section, "protocol", value, sizeof(value), def);
    if (strcmp(value, "fast") == 0) return true;
    if (strcmp(value, "classic") != 0) {
        icb_Say(ICB_LOG_ERR, kOutOfRange, section, "protocol", value, "fast or classic",
                g_CfgFileName);
        *failed = true;
    }
    return false;
}

}  // namespace

char* lowcfg_GetCfgFileName() {
    return g_CfgFileName;
}

int lowcfg_SetCfgFileName(const char* name) {
    if (name == nullptr) return 0;
    // Callers pass g_CfgFileName itself back in, so the copy must allow overlap.
    size_t n = strnlen(name, sizeof(g_CfgFileName) - 1);
    memmove(g_CfgFileName, name, n);
    g_CfgFileName[n] = '\0';
    return 0;
}

int lowcfg_GetProfileStr(const char* section, const char* key, char* dst, int size,
                         const char* defaultValue) {
    cbi_GetProfileStr_t lookup = cbi_SYS_GetProfileStr ? cbi_SYS_GetProfileStr : GetProfileStr;
    lookup(g_CfgFileName, section, key, dst, size, defaultValue);
    return 0;
}

int lowcfg_GetProfileInt(const char* section, const char* key, int defaultValue) {
    char def[16], text[30];
    snprintf(def, sizeof(def), "%d", defaultValue);
    lowcfg_GetProfileStr(section, key, text, sizeof(text), def);
    return static_cast<int>(strtol(text, nullptr, 0));
}

int lowcfg_CfgFileError(const char* path) {
    if (path == nullptr) return EINVAL;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    close(fd);
    return e;
}

int lowcfg_WarnUnknownKeys(const char* path) {
    if (path == nullptr || strncmp(s_warnedFile, path, sizeof(s_warnedFile) - 1) == 0) return 0;
    snprintf(s_warnedFile, sizeof(s_warnedFile), "%s", path);
    int count = 0;
    CFG_ForAll(path, warnUnknown, &count);
    return count;
}

int lowcfg_GetMandatory(cbi_Mini_Params_t* out) {
    if (out == nullptr) return -1;
    if (!fileExists(g_CfgFileName)) {
        icb_Say(ICB_LOG_ERR, "[ICB] No such config.file: %s\n", g_CfgFileName);
        return -1;
    }
    lowcfg_WarnUnknownKeys(g_CfgFileName);
    bool failed = false;
    out->maxMsgSize =
        mandatoryInt("queue:default", "max_msg_size", ICB_MAX_MSG_SIZE, kWhySize, &failed);
    buscfg_OptInt(2, 1, out->maxMsgSize, nullptr);
    out->msgPerQueue =
        mandatoryInt("queue:default", "msg_per_queue", ICB_MAX_BLOCKS, kWhyBlocks, &failed);
    buscfg_OptInt(3, 1, out->msgPerQueue, nullptr);
    lowcfg_GetProfileStr("bus:shmem", "shmem_file", out->shmemFile, sizeof(out->shmemFile), "");
    if (out->shmemFile[0] == '\0') {
        icb_Say(ICB_LOG_ERR, kMissingMandatory, "bus:shmem", "shmem_file", g_CfgFileName);
        failed = true;
    }
    int slots = maxSlots();
    char whySlots[96];
    snprintf(whySlots, sizeof(whySlots),
             "at most %d queue slots, one semaphore set each beside the global one (kernel.sem)",
             slots);
    out->numQueues = mandatoryInt("bus:shmem", "num_queues", slots, whySlots, &failed);
    buscfg_OptInt(1, 1, out->numQueues, nullptr);
    // Optional values default to what is in force, so they survive a later file without them.
    // A key is a 32-bit pattern: 0xA0010103 is as good a key as 0x20010103.
    char keyText[30];
    long long key = profileLong("bus:shmem", "sem_key", g_BUS_SEM_KEY, keyText, sizeof(keyText));
    g_BUS_SEM_KEY = static_cast<int>(static_cast<uint32_t>(key));
    if (key < INT32_MIN || key > static_cast<long long>(UINT32_MAX)) {
        icb_Say(ICB_LOG_ERR, kOutOfRange, "bus:shmem", "sem_key", keyText, kWhy32, g_CfgFileName);
        failed = true;
    } else if (out->numQueues >= 1) {
        // The keys of the bus, base .. base + slots, must name sets.
        if (!icbSemKeyRangeOk(out->numQueues)) {
            icb_Say(
                ICB_LOG_ERR, kOutOfRange, "bus:shmem", "sem_key", keyText,
                "the keys from it to it + num_queues pass through 0 (IPC_PRIVATE) or beyond 0x7FFFFFFF",
                g_CfgFileName);
            failed = true;
        }
    }
    g_BUS_SEND_DEAD = rangedInt("queue:default", "send_dead", g_BUS_SEND_DEAD, INT32_MIN, INT32_MAX,
                                kWhy32, &failed);
    return failed ? -1 : 0;
}

int lowcfg_LoadQueNameList(int max, char** names) {
    if (names == nullptr) max = 0;
    bool failed = false;
    int count = 0;
    FILE* f = fopen(g_CfgFileName, "r");
    if (f == nullptr) {
        icb_Say(ICB_LOG_ERR, "No such config. file: (%s)\n", g_CfgFileName);
        failed = true;
    }
    char line[CFG_LINE_PIECE + 1];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "[queue:", 7) != 0) continue;
        char* name = line + 7;
        queueNameOf(name);
        if (strcmp(name, "default") == 0) continue;
        if (count >= max) {
            icb_Say(ICB_LOG_ERR, "Too many queues defined, or max. too low (%d), file: %s\n", max,
                    g_CfgFileName);
            failed = true;
            break;
        }
        names[count] = strdup(name);
        if (names[count] == nullptr) {
            icb_SayErrno("in lowcfg_LoadQueNameList");
            failed = true;
        }
        ++count;
    }
    if (f != nullptr) fclose(f);
    if (count == 0) {
        icb_Say(ICB_LOG_ERR, "No queues defined (file %s)\n", g_CfgFileName);
        failed = true;
    }
    return failed ? -1 : count;
}

int lowcfg_GetQueDef(const char* name, lowQueSizePrm_t* out, const cbi_Mini_Params_t* defaults) {
    if (out == nullptr || defaults == nullptr) return -1;
    if (name == nullptr) name = "";
    char section[256];
    snprintf(section, sizeof(section), "queue:%.246s", name);
    size_t n = strnlen(name, sizeof(out->name) - 1);
    memcpy(out->name, name, n);
    out->name[n] = '\0';
    // Values beyond what the bus can hold are refused (-1), never wrapped;
    // 0 or negative still gives the default.
    bool failed = false;
    out->maxMsgSize = rangedInt(section, "max_msg_size", defaults->maxMsgSize, INT32_MIN,
                                ICB_MAX_MSG_SIZE, kWhySize, &failed);
    if (out->maxMsgSize <= 0) out->maxMsgSize = defaults->maxMsgSize;
    out->msgCount = rangedInt(section, "msg_per_queue", defaults->msgPerQueue, INT32_MIN,
                              ICB_MAX_BLOCKS, kWhyBlocks, &failed);
    if (out->msgCount <= 0) out->msgCount = defaults->msgPerQueue;
    if (rangedInt(section, "send_dead", g_BUS_SEND_DEAD, INT32_MIN, INT32_MAX, kWhy32, &failed) !=
        0) {
        out->flags |= QUE_SEND_DEAD;
    } else {
        out->flags &= ~static_cast<uint32_t>(QUE_SEND_DEAD);
    }
    if (protocolIsFast(section, &failed)) {
        out->flags |= QUE_FAST;
    } else {
        out->flags &= ~static_cast<uint32_t>(QUE_FAST);
    }
    return failed ? -1 : 0;
}

int buscfg_OptInt(int option, int set, int value, int* error) {
    static int* const settings[] = {&g_BUS_MAXQUES,  &g_BUS_MAXMSGSIZE, &g_BUS_MSGPERQUE,
                                    &g_BUS_SHM_KEY,  &g_BUS_SEM_KEY,    &g_BUS_SEM_PROT,
                                    &g_BUS_SEND_DEAD};
    if (error != nullptr) *error = 0;
    if (option < 1 || option > 7) {
        if (error != nullptr) *error = -1;
        return -1;
    }
    int* setting = settings[option - 1];
    int old = *setting;
    if (set != 0) *setting = value;
    return old;
}

int icb_LoadConfigFile(const char* fileName, int flag) {
    // The caller has already made fileName the current file; flag is kept for
    // the callers' sake only.
    (void)fileName;
    (void)flag;
    return lowcfg_GetMandatory(&pSegm->mini);
}

int lowcfg_BusIsCreatedCFG(const char* path) {
    lowcfg_SetCfgFileName(path);
    if (!fileExists(g_CfgFileName)) {
        icb_Say(ICB_LOG_ERR, "No such config. file: %s\n", path != nullptr ? path : g_CfgFileName);
        return -1;
    }
    char shmemFile[256];
    lowcfg_GetProfileStr("bus:shmem", "shmem_file", shmemFile, sizeof(shmemFile), "");
    if (shmemFile[0] == '\0') {
        icb_Say(ICB_LOG_ERR, kMissingMandatory, "bus:shmem", "shmem_file", g_CfgFileName);
        return 1;
    }
    return access(shmemFile, R_OK) == 0 ? 1 : -1;
}
