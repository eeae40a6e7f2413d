// What the control-access files share: their error numbers, the handle and name checks, and the
// in-process fast path the single peek and poke take.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "client/control_access.h"
#include "client/haptic_id.h"
#include "client/status.h"

struct CntlInstance;

// Client numbers of the failures control access detects beyond the fixed table.
enum : int32_t {
    kPeekBatchFull = 12536,
    kPokeBatchFull = 12537,
    kPeekReplyTooLong = 12538,
    kNullArgument = 12541,
    kBadInstantiateReply = 12542,
    kBadPeekReply = 12543,
    kStaleControl = 12544,
    kPeekBatchBusy = 12545,
};

// The header each peek or poke item carries: instance, first element, element count.
constexpr size_t kItemHeader = 6;

inline const char *Text(const char *s) { return s ? s : ""; }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a name once its trailing digits are cut off.
inline size_t StemLength(const std::string &name) {
    size_t n = name.size();
    while (n > 0 && IsDigit(name[n - 1])) --n;
    return n;
}

inline bool HasTrailingDigits(const char *name) {
    size_t n = std::strlen(name);
    return n > 0 && IsDigit(name[n - 1]);
}

// Elements a request by this name covers, from element k: the rest of the group for a group name.
inline uint16_t ElementsCovered(const ClientControl &c, int k, const char *name) {
    return HasTrailingDigits(name) ? 1 : c.runLength[k];
}

inline HAP_Status *NullArgument(Haptic_ID *id, const char *call, const char *argument) {
    return ZDC_SetError(id, kNullArgument, "%s(NULL %s)", call, argument);
}

// Starts or stops every control of the connection.
HAP_Status *ZDC_StartOrStopAll(Haptic_ID *id, uint16_t on);

// The server instance behind an in-process record, or null once it is gone: a rebuilt registry
// frees it, and a later instance may reuse its index, so index, generation and layout must all
// match. Call with the server lock held.
CntlInstance *ServerInstance(const ClientControl &c);

// The in-process single peek and poke: the server's own field access on the instance, with the
// operations before and after, the device asked after a poke, and a COMM tick, as a request has.
HAP_Status *ZDC_DirectPeek(Haptic_ID *id, ClientControl &c, const char *name, void *values, uint16_t *byteLength);
HAP_Status *ZDC_DirectPoke(Haptic_ID *id, ClientControl &c, const char *name, const void *values);
