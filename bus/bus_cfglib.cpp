// Readers of the bus configuration file. Both read lines in pieces of at most
// CFG_LINE_PIECE characters, so no line can overrun a buffer; a longer line is
// simply seen as several lines. The keyed lookup and the walk deliberately use
// two different grammars (see the header): callers rely on both.
#include "bus_cfglib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads the next piece of a line into buf (CFG_LINE_PIECE + 1 bytes) and removes
// one trailing LF and then one trailing CR. Returns false at the end of the file.
bool readPiece(FILE* f, char* buf) {
    if (fgets(buf, CFG_LINE_PIECE + 1, f) == nullptr) return false;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
    if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
    return true;
}

bool isComment(const char* line) {
    return line[0] == ';' || line[0] == '#';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Copies at most size - 1 characters of src to dst and terminates it.
void copyCut(char* dst, int size, const char* src) {
    if (dst == nullptr || size <= 0) return;
    size_t n = strnlen(src, static_cast<size_t>(size - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// True when line is the header "[section]" (anything may follow the "]").
bool isHeaderOf(const char* line, const char* section, size_t sectionLen) {
    return line[0] == '[' && strncmp(line + 1, section, sectionLen) == 0 &&
           line[1 + sectionLen] == ']';
}

// When line is a key line of key, returns its value (cut in place at the first
// blank unless it is quoted); else null.
char* matchKey(char* line, const char* key, size_t keyLen) {
    if (strncmp(line, key, keyLen) != 0) return nullptr;
    char* p = line + keyLen;
    if (!isBlank(*p) && *p != '=') return nullptr;
    while (isBlank(*p) || *p == '=')
        ++p;
    if (*p != '"') p[strcspn(p, " \t")] = '\0';
    return p;
}

// Length of a walk header's name: up to the first "]", "[", CR or LF.
size_t headerNameLen(const char* name) {
    return strcspn(name, "][\r\n");
}

// Splits a walk key line in place. Returns false when it has no key.
bool splitKeyLine(char* line, char** key, char** value) {
    char* k = line;
    while (isBlank(*k))
        ++k;
    char* end = k + strcspn(k, " \t=");
    if (end == k) return false;
    char* v = end;
    while (isBlank(*v))
        ++v;
    if (*v == '=') ++v;
    while (isBlank(*v))
        ++v;
    // The key's terminator overwrites a separator character, never the value:
    // v is past end whenever end is not already the end of the line.
    *end = '\0';
    *key = k;
    *value = v;
    return true;
}

}  // namespace

char* GetProfileStr(const char* path, const char* section, const char* key, char* dst, int size,
                    const char* defaultValue) {
    const char* fallback = defaultValue != nullptr ? defaultValue : "";
    FILE* f = (path && section && key) ? fopen(path, "r") : nullptr;
    if (f == nullptr) {
        copyCut(dst, size, fallback);
        return dst;
    }
    size_t sectionLen = strlen(section), keyLen = strlen(key);
    char line[CFG_LINE_PIECE + 1];
    bool inside = false;
    const char* found = nullptr;
    while (found == nullptr && readPiece(f, line)) {
        if (isComment(line)) continue;
        if (line[0] == '[') {
            inside = isHeaderOf(line, section, sectionLen);
            continue;
        }
        if (inside) found = matchKey(line, key, keyLen);
    }
    copyCut(dst, size, found != nullptr ? found : fallback);
    fclose(f);
    return dst;
}

int GetProfileInt(const char* path, const char* section, const char* key, int defaultValue) {
    char def[16], text[30];
    snprintf(def, sizeof(def), "%d", defaultValue);
    GetProfileStr(path, section, key, text, sizeof(text), def);
    // Truncation to int keeps the bits of an unsigned 32-bit key such as
    // 0xA0010103, which is what a semaphore key needs.
    return static_cast<int>(strtol(text, nullptr, 0));
}

int CFG_ForAll(const char* path, int (*callback)(CFG_Entry_t*, void*), void* userData) {
    if (path == nullptr || callback == nullptr) return -1;
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[CFG_LINE_PIECE + 1];
    char section[CFG_LINE_PIECE + 1] = "";
    // The walk hands its path on read-only; the field is char* for its callers.
    char* file = const_cast<char*>(path);
    int result = 0;
    while (result == 0 && readPiece(f, line)) {
        if (isComment(line)) continue;
        CFG_Entry_t entry;
        if (line[0] == '[') {
            char* name = line + 1;
            name[headerNameLen(name)] = '\0';
            entry = CFG_Entry_t{name, nullptr, nullptr, file, CFG_KIND_SECTION};
            if (callback(&entry, userData) < 0) result = -1;
            copyCut(section, sizeof(section), name);
            continue;
        }
        char *key, *value;
        if (!splitKeyLine(line, &key, &value)) continue;
        entry = CFG_Entry_t{section, key, value, file, CFG_KIND_KEY};
        if (callback(&entry, userData) < 0) result = -1;
    }
    fclose(f);
    return result;
}
