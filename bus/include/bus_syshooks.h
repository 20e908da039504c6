// Replaceable hooks of the bus library.
#pragma once

// Signature of the keyed text lookup (see GetProfileStr).
typedef char* (*cbi_GetProfileStr_t)(const char* path, const char* section, const char* key,
                                     char* dst, int size, const char* defaultValue);
typedef void (*cbi_eprintf_t)(const char* format, ...);

// Every keyed bus configuration lookup goes through this pointer, initially
// GetProfileStr, so a program can supply configuration values from elsewhere.
extern cbi_GetProfileStr_t cbi_SYS_GetProfileStr;

// A printf-like error printer offered to programs; initially cbi_SYS_eprintf_std.
extern cbi_eprintf_t cbi_SYS_eprintf;

// Formats to standard error.
void cbi_SYS_eprintf_std(const char* format, ...) __attribute__((format(printf, 1, 2)));
