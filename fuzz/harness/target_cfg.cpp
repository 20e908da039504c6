// The configuration readers on a file whose bytes are the input: the keyed
// lookup for the keys the bus reads and for every key the walk finds, the
// walk itself, and the whole creation record.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus_cfg.h"
#include "bus_cfglib.h"
#include "harness.h"
#include "shmque.h"
#include "targets.h"

namespace orvane_fuzz {

namespace {

std::string g_path;
int g_initial[8];  // the process-wide settings before the first input

const char kName[] = "cfg";

// A lookup must hand back a terminated text of at most size - 1 characters.
void lookup(const char* section, const char* key, int size, const char* def) {
    std::vector<char> dst(static_cast<size_t>(size) + 1, 'x');
    char* r = GetProfileStr(g_path.c_str(), section, key, dst.data(), size, def);
    if (r != dst.data()) Broken(kName, "GetProfileStr did not return dst");
    if (strnlen(dst.data(), static_cast<size_t>(size)) >= static_cast<size_t>(size))
        Broken(kName, "GetProfileStr left dst unterminated or too long");
    if (dst[static_cast<size_t>(size)] != 'x') Broken(kName, "GetProfileStr wrote beyond size");
}

struct Walk {
    std::vector<std::string> sections, keys;
    int entries = 0;
};

int onEntry(CFG_Entry_t* e, void* user) {
    Walk* w = static_cast<Walk*>(user);
    ++w->entries;
    if (e->file == nullptr || g_path != e->file) Broken(kName, "walk entry names another file");
    if (e->section == nullptr) Broken(kName, "walk entry without a section");
    size_t n = strlen(e->section);
    if (n > CFG_LINE_PIECE) Broken(kName, "walk section longer than a line piece");
    if (e->kind == CFG_KIND_SECTION) {
        if (e->key != nullptr || e->value != nullptr) Broken(kName, "walk header with a key");
        w->sections.push_back(e->section);
    } else if (e->kind == CFG_KIND_KEY) {
        if (e->key == nullptr || e->value == nullptr) Broken(kName, "walk key line without key");
        if (e->key[0] == '\0' || strcspn(e->key, " \t=") != strlen(e->key))
            Broken(kName, "walk key empty or holding a separator");
        if (strlen(e->key) + strlen(e->value) > CFG_LINE_PIECE)
            Broken(kName, "walk key and value longer than a line piece");
        if (w->keys.size() < 16) w->keys.push_back(std::string(e->section) + '\n' + e->key);
        // A value beginning with '!' stops the walk, so that path runs too.
        if (e->value[0] == '!') return -1;
    } else {
        Broken(kName, "walk entry of unknown kind");
    }
    return 0;
}

void checkRecord(const lowCreationPrm_t* p) {
    if (p->shmemFile == nullptr || p->shmemFile[0] == '\0') Broken(kName, "record without file");
    if (p->numQueues < 1 || p->numQueues > p->maxQueues) Broken(kName, "record queue count");
    if (p->queues == nullptr || p->queNames == nullptr) Broken(kName, "record without arrays");
    for (int i = 0; i < p->maxQueues; ++i) {
        const lowQueSizePrm_t& q = p->queues[i];
        if (strnlen(q.name, sizeof q.name) >= sizeof q.name)
            Broken(kName, "queue name unterminated");
        if (i >= p->numQueues) {
            if (q.msgCount != 0 || q.maxMsgSize != 0 || q.name[0] != '\0' ||
                p->queNames[i] != nullptr)
                Broken(kName, "slot beyond the declared queues not empty");
            continue;
        }
        if (p->queNames[i] == nullptr) continue;
        if (strncmp(q.name, p->queNames[i], 15) != 0) Broken(kName, "queue name differs from list");
        // What the bus is built from: counts a semaphore can hold, sizes
        // whose blocks fit the file's offsets.
        if (q.msgCount < 1 || q.msgCount > ICB_MAX_BLOCKS) Broken(kName, "queue block count");
        if (q.maxMsgSize < 1 || q.maxMsgSize > ICB_MAX_MSG_SIZE)
            Broken(kName, "queue message size");
        if ((q.flags & ~static_cast<uint32_t>(QUE_SEND_DEAD)) != 0) Broken(kName, "queue flags");
    }
}

}  // namespace

int CfgInit(const std::string& workDir, int) {
    g_path = workDir + "/fuzz.ini";
    for (int option = 1; option <= 7; ++option)
        g_initial[option] = buscfg_OptInt(option, 0, 0, nullptr);
    return 0;
}

void CfgRun(const uint8_t* data, size_t size) {
    if (WriteWhole(g_path, data, size) != 0) Broken(kName, "cannot write the input file");
    // Every input starts from the settings of a fresh process: the optional
    // values of one file would otherwise be the defaults of the next.
    for (int option = 1; option <= 7; ++option)
        buscfg_OptInt(option, 1, g_initial[option], nullptr);

    Walk walk;
    int r = CFG_ForAll(g_path.c_str(), onEntry, &walk);
    if (r != 0 && r != -1) Broken(kName, "CFG_ForAll result");

    static const char* const kKeys[][2] = {
        {"bus:shmem", "shmem_file"},        {"bus:shmem", "num_queues"},
        {"bus:shmem", "sem_key"},           {"queue:default", "max_msg_size"},
        {"queue:default", "msg_per_queue"}, {"queue:default", "send_dead"},
    };
    for (const auto& k : kKeys) {
        lookup(k[0], k[1], 256, "");
        lookup(k[0], k[1], 30, "-1");
        GetProfileInt(g_path.c_str(), k[0], k[1], -1);
    }
    // What the walk found, looked up again; tiny buffers and a missing default.
    for (const std::string& sk : walk.keys) {
        size_t cut = sk.find('\n');
        std::string section = sk.substr(0, cut), key = sk.substr(cut + 1);
        lookup(section.c_str(), key.c_str(), 1, nullptr);
        lookup(section.c_str(), key.c_str(), 7, "default value");
        GetProfileInt(g_path.c_str(), section.c_str(), key.c_str(), 0);
    }
    for (size_t i = 0; i < walk.sections.size() && i < 4; ++i)
        lookup(walk.sections[i].c_str(), "max_msg_size", 256, "");

    lowCreationPrm_t* p = icb_LoadSprmAlloc(g_path.c_str());
    if (p != nullptr) {
        if (icbGetSprm() != p) Broken(kName, "the record built is not the current one");
        checkRecord(p);
        icbSetSprm(nullptr);
        icb_DeleteSprm(p);
    } else if (lowCreationPrm_t* left = icbGetSprm()) {
        // A record that failed half-way may be kept as the current one; it is
        // the caller's to release.
        icbSetSprm(nullptr);
        icb_DeleteSprm(left);
    }
}

}  // namespace orvane_fuzz
