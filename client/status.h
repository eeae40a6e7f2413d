// Status records and the steps every exported call shares: the NULL-connection error, the trace,
// clearing the status, and the trail segments a failure collects on its way out.
#pragma once

#include <cstdint>

#include "client/haptic_id.h"

// Client numbers of faults the application can meet and branch on.
constexpr int32_t kSecondInProcessOpen = 12560; // an in-process device is already open in this process
constexpr int32_t kReplyTimedOut = 12561;       // the server sent no whole reply within the reply time-out
constexpr int32_t kConnectionBroken = 12562;    // a request on a connection whose reply timed out earlier
constexpr int32_t kClientOutOfMemory = 12563;   // no memory for a connection, a record or a trace line
constexpr int32_t kTraceStopped = 12564;        // tracing stopped: no memory for more trace lines

// Writes number and message into the connection's status (the message replaces the text).
HAP_Status *ZDC_SetError(Haptic_ID *id, int32_t number, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The same into the process's shared error record, for failures no connection can carry.
HAP_Status *ZDC_SetSharedError(int32_t number, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends a trail segment; iserror and number stay. Cut at the record's 999 characters.
HAP_Status *ZDC_Trail(HAP_Status *status, const char *segment);
// Copies a status into the shared error record (for a connection about to be released).
HAP_Status *SharedCopy(const HAP_Status *status);
// The shared record with no error, never written.
HAP_Status *SharedNoError();
// "<call>(Haptic_ID pointer is NULL)", 12533, in the shared error record.
HAP_Status *NullConnection(const char *call);
// Step 3 of every call: iserror 0 and the text emptied; the number stays.
void ClearStatus(Haptic_ID *id);
// An exported call that ran out of memory: its own number (in the shared error record without a
// connection). Calls that allocate end in "catch (...) { return NoMemory(id, call); }", so that no
// exception crosses the C interface.
HAP_Status *NoMemory(Haptic_ID *id, const char *call);

// True when the status holds a failure.
inline bool Failed(const HAP_Status *s) { return s->iserror != 0; }

// Records one call line in the connection's trace when tracing is on. Lines are cut at 99 characters.
void Trace(Haptic_ID *id, const char *format, ...) __attribute__((format(printf, 2, 3)));
// How a pointer or handle prints in a trace line ("%d").
inline int TraceId(const void *p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }
