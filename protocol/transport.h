// A transport: moves packet bytes between one connection end and its peer (TCP socket or in-process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/zandrel.h"

// A blocking read that brought nothing within the reply time-out; no message is written for it.
constexpr long kTransportTimedOut = -2;

struct Transport {
    int handle = -1;                                         // the connected socket (socket kinds)
    std::unique_ptr<HAP_Status> status{new HAP_Status{}};    // failures append their message here
    uint16_t blockingMode = 0;                               // the socket's mode in force
    uint16_t connected = 0;                                  // 1 while a server-side socket is connected
    // Bytes read: > 0, 0 when nothing is available, kTransportTimedOut when a blocking read saw
    // nothing within the reply time-out, other negatives on failure.
    long (*read)(Transport *t, uint8_t *buffer, size_t maximum, int blocking) = nullptr;
    // Bytes written, possibly fewer than asked (0 included); negative on failure.
    long (*write)(Transport *t, const uint8_t *buffer, size_t length) = nullptr;
    // Releases the transport and clears the pointer; 1 or 0.
    int (*close)(Transport **t) = nullptr;
};

// Appends a failure message to the transport's status: iserror set, number kept.
void TransportFail(Transport *t, const char *message);

// How a whole write ended.
enum class WriteOutcome { kDone, kFailed, kStalled };

// Writes every byte. A write that takes nothing is retried after 1 ms (with the server lock let go
// meanwhile if this thread holds it); after about 2 s of such retries the peer counts as gone.
// kFailed leaves the transport's message in its status.
WriteOutcome TransportWriteAll(Transport *t, const uint8_t *bytes, size_t length);
