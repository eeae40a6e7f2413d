// The socket transports over the LLC_Socket layer, and the failure record every transport uses.
#include "protocol/socket_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "devices/port_policy.h"
#include "protocol/llc_socket.h"
#include "servo/server_lock.h"

void TransportFail(Transport *t, const char *message) {
    if (!t || !t->status) return;
    HAP_Status &status = *t->status;
    status.iserror = 1;
    constexpr size_t capacity = sizeof status.description;
    size_t used = strnlen(status.description, capacity - 1);
    size_t room = capacity - 1 - used;
    size_t length = message ? strnlen(message, room) : 0;
    std::memcpy(status.description + used, message ? message : "", length);
    status.description[used + length] = '\0';
}

WriteOutcome TransportWriteAll(Transport *t, const uint8_t *bytes, size_t length) {
    constexpr int kIdleRetries = 2000; // 1 ms each: a peer that takes nothing for ~2 s is gone
    size_t done = 0;
    int idle = 0;
    while (done < length) {
        long n = t->write(t, bytes + done, length - done);
        if (n < 0) return WriteOutcome::kFailed;
        if (n == 0) {
            if (++idle > kIdleRetries) return WriteOutcome::kStalled;
            ServerUnlock unlock;
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
            continue;
        }
        done += static_cast<size_t>(n);
    }
    return WriteOutcome::kDone;
}

namespace {

Transport *NewTransport() {
    try {
        return new Transport;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Switches the socket only when the caller asks for the other mode.
void UseBlockingMode(Transport *t, int blocking) {
    uint16_t wanted = blocking ? 1 : 0;
    if (t->blockingMode == wanted) return;
    LLC_SocketBlocking(t->handle, wanted);
    t->blockingMode = wanted;
}

// Both ends read and write alike; only the message a failure leaves in the status differs.
long Read(Transport *t, uint8_t *buffer, size_t maximum, int blocking, const char *failure) {
    UseBlockingMode(t, blocking);
    long got = LLC_SocketRead(t->handle, buffer, maximum);
    if (got < 0) TransportFail(t, failure);
    return got;
}

long Write(Transport *t, const uint8_t *buffer, size_t length, const char *failure) {
    long sent = LLC_SocketWrite(t->handle, buffer, length);
    if (sent < 0) TransportFail(t, failure);
    return sent;
}

// A blocking receive that brings nothing has waited out the socket's receive time-out.
long ClientRead(Transport *t, uint8_t *buffer, size_t maximum, int blocking) {
    long got = Read(t, buffer, maximum, blocking, "ZDC_SocketClientRead: LLC_SocketRead error");
    return got == 0 && blocking ? kTransportTimedOut : got;
}

long ClientWrite(Transport *t, const uint8_t *buffer, size_t length) {
    return Write(t, buffer, length, "ZDC_SocketClientWrite: LLC_SocketWrite error");
}

int ClientClose(Transport **t) {
    if (!t || !*t) return 0;
    LLC_SocketClose((*t)->handle);
    delete *t;
    *t = nullptr;
    return 1;
}

long ServerRead(Transport *t, uint8_t *buffer, size_t maximum, int blocking) {
    return Read(t, buffer, maximum, blocking, "ZDC_SocketServerRead: LLC_SocketRead error");
}

long ServerWrite(Transport *t, const uint8_t *buffer, size_t length) {
    return Write(t, buffer, length, "ZDC_SocketServerWrite: LLC_SocketWrite error");
}

int ServerClose(Transport **t) {
    if (t && *t) (*t)->connected = 0;
    return ClientClose(t);
}

// The sockets come blocking from the socket layer; the recorded mode says so, or the first
// non-blocking read would not switch the socket and would block.
constexpr uint16_t kSocketsStartBlocking = 1;

} // namespace

int ZDC_SocketClientCreate(Transport **out, const char *host, int port, int replyTimeoutMs) {
    if (!out) return 0;
    Transport *t = NewTransport();
    *out = t;
    if (!t) return 0;
    // Installed even on failure: close releases the transport, and read or write report through
    // the status instead of crashing.
    t->read = ClientRead;
    t->write = ClientWrite;
    t->close = ClientClose;
    int s = LLC_SocketConnect(host, port);
    if (s < 0) {
        const int reason = errno;
        t->status->iserror = 1;
        t->status->number = -s;
        // Where and why, so that a host not started can be told from a wrong address.
        std::snprintf(t->status->description, sizeof t->status->description,
                      "Socket connect failed (%s port %d: %s)", host ? host : "no host", port,
                      reason ? std::strerror(reason) : "address not found");
        return 0;
    }
    t->handle = s;
    t->blockingMode = kSocketsStartBlocking;
    LLC_SocketReceiveTimeout(s, replyTimeoutMs);
    return 1;
}

extern "C" ZANDREL_EXPORT int ZDC_SocketServer(Transport **out, int port, int16_t /*unused*/) {
    return ZDC_SocketServerOn(out, port, nullptr);
}

int ZDC_SocketServerOn(Transport **out, int port, const char *bindAddress, LLC_ListeningCallback listening,
                       void *context) {
    if (!out) return 0;
    Transport *t = NewTransport();
    *out = t;
    if (!t) return 0;
    t->read = ServerRead;
    t->write = ServerWrite;
    t->close = ServerClose;
    int s = LLC_SocketServer(port, bindAddress, listening, context);
    if (s < 0) {
        const int reason = errno;
        const char *configured = std::getenv("ZANDREL_BIND_ADDRESS");
        const char *address = bindAddress                 ? bindAddress
                              : configured && *configured ? configured
                                                          : kLLCDefaultBindAddress;
        t->status->number = -s;
        char message[200];
        std::snprintf(message, sizeof message, "ZDC_SocketServer(cannot listen on %.60s port %d: %s)",
                      address, port, std::strerror(reason));
        TransportFail(t, message);
        return 0;
    }
    if (s == 0) {
        delete t;
        *out = nullptr;
        return 2;
    }
    t->handle = s;
    t->blockingMode = kSocketsStartBlocking;
    t->connected = 1;
    PortPolicySetRemote(true); // its configuration lines reach only the ports the host allows
    return 1;
}
