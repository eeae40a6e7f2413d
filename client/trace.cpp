// The call trace: one line per traced call, kept in slots that grow by a hundred at a time.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "client/status.h"

void Trace(Haptic_ID *id, const char *format, ...) {
    if (id->traceOn != 1) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(id->traceLine, sizeof id->traceLine, format, args);
    va_end(args);
    if (id->traceCount % kTraceGrowth == 0) {
        try {
            id->traceStrings.resize(id->traceCount + kTraceGrowth);
        } catch (const std::bad_alloc &) {
            // The lines kept stay; the gap is told when the trace is printed, never left silent.
            id->traceOn = 0;
            id->traceStopped = true;
            return;
        }
    }
    std::memcpy(id->traceStrings[id->traceCount].data(), id->traceLine, kTraceLineSize);
    ++id->traceCount;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_ClearTrace(Haptic_ID *id) {
    if (!id) return NullConnection("HAP_ClearTrace");
    id->traceCount = 0;
    id->traceOn = 0;
    id->traceStopped = false;
    if (id->traceStrings.empty()) ZDC_SetError(id, 12535, "HAP_ClearTrace(Haptic_ID->trace_strings is NULL)");
    id->traceStrings = {};
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_PrintTrace(Haptic_ID *id, const char *fileName) {
    if (!id) return NullConnection("HAP_PrintTrace");
    FILE *f = fileName ? std::fopen(fileName, "a+") : nullptr;
    if (!f) return ZDC_SetError(id, 12534, "HAP_PrintTrace(Cannot open file)");
    std::fputs("----------------\n", f);
    for (size_t i = 0; i < id->traceCount; ++i) std::fputs(id->traceStrings[i].data(), f);
    std::fclose(f);
    if (id->traceStopped)
        return ZDC_SetError(id, kTraceStopped,
                            "HAP_PrintTrace(Tracing stopped after %zu lines: no memory for more)",
                            id->traceCount);
    return id->status;
}
