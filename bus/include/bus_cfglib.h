// Generic readers of the bus configuration file: a line-oriented "ini" grammar.
#pragma once

// One section header or key line handed to a CFG_ForAll callback. The strings
// belong to the walk and are valid only during the callback.
struct CFG_Entry_t {
    char* section;  // header: its name; key line: the last header above it ("" before any)
    char* key;      // null for a header
    char* value;    // null for a header
    char* file;     // the path given to the walk
    int kind;       // CFG_KIND_SECTION or CFG_KIND_KEY
};
enum { CFG_KIND_SECTION = 1, CFG_KIND_KEY = 2 };

// Longest piece of a line the readers look at; longer lines are read as several lines.
enum { CFG_LINE_PIECE = 255 };

// Looks up `key` in `section` of the file at `path` and copies at most size - 1
// characters of its value (or of defaultValue when the file or the key is missing)
// to dst, always terminated. Returns dst.
char* GetProfileStr(const char* path, const char* section, const char* key, char* dst, int size,
                    const char* defaultValue);

// Looks up an integer (decimal, 0x hexadecimal or 0 octal; at most 29 characters
// count). Returns defaultValue when the key is absent, 0 for an empty or
// non-numeric value.
int GetProfileInt(const char* path, const char* section, const char* key, int defaultValue);

// Calls callback(entry, userData) for every section header and key line in file
// order. Returns 0 when the walk ran to the end (also when the file cannot be
// opened), -1 when path or callback is null or a callback returned a negative value.
int CFG_ForAll(const char* path, int (*callback)(CFG_Entry_t*, void*), void* userData);
