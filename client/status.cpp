// Status records: setting errors, appending trail segments, the shared records.
#include "client/status.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Holds the error and status records behind every connection and the helpers that fill them. A
// failure sets number, text and iserror once, and each caller on the way out appends a segment
// with ZDC_Trail. Failures without a usable connection go to one shared record, which the next
// such failure overwrites.
HAP_Status sharedError{};
const HAP_Status sharedNoError{};

void Format(HAP_Status *s, int32_t number, const char *format, va_list args) {
    std::vsnprintf(s->description, sizeof s->description, format, args);
    s->number = number;
    s->iserror = 1;
}
} // namespace

HAP_Status *ZDC_SetError(Haptic_ID *id, int32_t number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Format(id->status, number, format, args);
    va_end(args);
    return id->status;
}

HAP_Status *ZDC_SetSharedError(int32_t number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Format(&sharedError, number, format, args);
    va_end(args);
    return &sharedError;
}

// The description stays terminated within its array, so at least one byte is left and a full
// record simply drops the segment.
HAP_Status *ZDC_Trail(HAP_Status *status, const char *segment) {
    size_t used = std::strlen(status->description);
    std::snprintf(status->description + used, sizeof status->description - used, "%s", segment);
    return status;
}

HAP_Status *SharedCopy(const HAP_Status *status) {
    sharedError = *status;
    return &sharedError;
}

// Callers receive a non-const pointer by the interface; the record is never written.
HAP_Status *SharedNoError() { return const_cast<HAP_Status *>(&sharedNoError); }

HAP_Status *NullConnection(const char *call) {
    return ZDC_SetSharedError(12533, "%s(Haptic_ID pointer is NULL)", call);
}

HAP_Status *NoMemory(Haptic_ID *id, const char *call) {
    if (!id) return ZDC_SetSharedError(kClientOutOfMemory, "%s(No memory for the call)", call);
    return ZDC_SetError(id, kClientOutOfMemory, "%s(No memory for the call)", call);
}

void ClearStatus(Haptic_ID *id) {
    id->status->iserror = 0;
    id->status->description[0] = '\0';
}

// "desForce12" becomes "desForce" and returns 1; text of digits only becomes empty.
extern "C" ZANDREL_EXPORT int16_t zdcStrip(char *text) {
    if (!text) return 0;
    int16_t cut = 0;
    for (size_t n = std::strlen(text); n > 0 && text[n - 1] >= '0' && text[n - 1] <= '9'; --n) {
        text[n - 1] = '\0';
        cut = 1;
    }
    return cut;
}
