/*
 * Turns the section's lines into local parameters in two passes, so that a malformed line is found
 * before the registry is touched. CFG_ForAll hands entries to onEntry, which has parse check those
 * of the section and gathers the good ones in a Walk_t, counting the rest. Only when none was
 * refused does load register them and write their values straight into CManagement::ParamTable.
 */
#include "CMgtParamConfig.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CManagement.h"
#include "bus_cfglib.h"

const char CMgtParamConfig::SECTION[] = "mgt:params";

namespace {

struct ParamLine_t {
    std::string key, value;  // as written, for the error lines
    int id;
    MgtParamType_e type;
    int32_t number;
    std::string text;
};

struct Walk_t {
    const char* file;
    std::vector<ParamLine_t> lines;
    int refused;
};

// Accepts s only when all of it is a decimal number from lo to hi. errno is cleared first because
// strtol sets it on overflow but never resets it; the test of *end refuses trailing characters, as
// in 12x.
bool toInt(const std::string& s, long lo, long hi, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// What is wrong with the line, or null; fills line when nothing is.
const char* parse(ParamLine_t* line, const std::vector<ParamLine_t>& before) {
    long id;
    if (!toInt(line->key, 1, MGT_PARAM_TABLE_SIZE - 1, &id)) return "id outside 1 to 999";
    line->id = static_cast<int>(id);
    // Only accepted lines are in before, so an id whose earlier line was refused is not reported
    // as given twice.
    for (const ParamLine_t& b : before)
        if (b.id == line->id) return "id given twice";
    // The walk keeps the blanks at the end of the value; they are not part of it.
    std::string v = line->value;
    // For a value of blanks only, find_last_not_of gives npos and npos + 1 is 0: everything is
    // erased and the line ends as an unknown type.
    v.erase(v.find_last_not_of(" \t") + 1);
    // For "integer 42" typeEnd is 7 and rest is 8. A type standing alone leaves value empty, which
    // is refused for an integer but accepted as an empty string.
    const size_t typeEnd = v.find_first_of(" \t");
    const std::string type = v.substr(0, typeEnd);
    const size_t rest =
        typeEnd == std::string::npos ? std::string::npos : v.find_first_not_of(" \t", typeEnd);
    const std::string value = rest == std::string::npos ? "" : v.substr(rest);
    if (type == "integer") {
        long n;
        if (value.empty()) return "no value";
        if (!toInt(value, INT32_MIN, INT32_MAX, &n)) return "value is not a 32-bit integer";
        line->type = MGT_TYPE_INTEGER;
        line->number = static_cast<int32_t>(n);
        return nullptr;
    }
    if (type == "string") {
        // An answer carries 23 bytes and the zero that ends them.
        if (value.size() > MGT_VALUE_SIZE - 1) return "string longer than 23 bytes";
        line->type = MGT_TYPE_STRING;
        line->text = value;
        return nullptr;
    }
    return "unknown type (integer or string)";
}

// The result is 0 for a refused line too, so load learns of refusals from the count alone.
int onEntry(CFG_Entry_t* entry, void* user) {
    Walk_t* walk = static_cast<Walk_t*>(user);
    if (entry->kind != 2 || std::strcmp(entry->section, CMgtParamConfig::SECTION) != 0) return 0;
    ParamLine_t line{entry->key, entry->value, 0, MGT_TYPE_INTEGER, 0, ""};
    if (const char* wrong = parse(&line, walk->lines)) {
        ACE_ERROR((LM_ERROR, "CMgtParamConfig::load %s: [%s] '%s = %s': %s\n", walk->file,
                   CMgtParamConfig::SECTION, entry->key, entry->value, wrong));
        ++walk->refused;
        return 0;
    }
    walk->lines.push_back(line);
    return 0;
}

}  // namespace

int CMgtParamConfig::load(const char* cfgFile) {
    Walk_t walk{cfgFile, {}, 0};
    CFG_ForAll(cfgFile, onEntry, &walk);
    if (walk.refused > 0) return -1;
    for (const ParamLine_t& line : walk.lines) {
        if (CManagement::ParameterRegistraion(line.id, MGT_SOURCE_LOCAL, line.type) != 0) {
            // Registered before by code of the process: the file cannot say
            // what the parameter is.
            ACE_ERROR((LM_ERROR, "CMgtParamConfig::load %s: [%s] '%s = %s': %s\n", cfgFile, SECTION,
                       line.key.c_str(), line.value.c_str(), "the registry refused it"));
            return -1;
        }
        MgtParam_t& entry = CManagement::ParamTable[line.id];
        // Registration leaves the value bytes as they were; clearing them keeps zeros behind a
        // short text.
        std::memset(entry.value, 0, sizeof entry.value);
        if (line.type == MGT_TYPE_INTEGER) {
            std::memcpy(entry.value, &line.number, sizeof line.number);
            // The length of an integer is not used: on_getParamMsg reads its four bytes by type.
            entry.length = 0;
        } else {
            std::memcpy(entry.value, line.text.data(), line.text.size());
            entry.length = static_cast<int32_t>(line.text.size());
        }
    }
    if (!walk.lines.empty())
        ACE_DEBUG((LM_DEBUG, "CMgtParamConfig::load %s: %d parameters registered\n", cfgFile,
                   static_cast<int>(walk.lines.size())));
    return static_cast<int>(walk.lines.size());
}
