// Replaceable hooks of the bus library and their standard implementations.
#include "bus_syshooks.h"

#include <cstdarg>
#include <cstdio>

#include "bus_cfglib.h"

cbi_GetProfileStr_t cbi_SYS_GetProfileStr = GetProfileStr;
cbi_eprintf_t cbi_SYS_eprintf = cbi_SYS_eprintf_std;

// A printf-style hook by its contract with C callers; the format attribute of
// its declaration checks the calls.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void cbi_SYS_eprintf_std(const char* format, ...) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
