// hapsim's diagnostics on stderr.
#include "hapsim/sim_log.h"

#include <cstdarg>
#include <cstdio>

// Formats into a fixed buffer, so a message longer than 511 characters is cut to fit.
void SimLog(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "hapsim: %s\n", text);
}
