// The in-process transport: one exchange state per process, shared by the two ends.
#include "devices/port_policy.h"
#include "protocol/inprocess_transport.h"

#include <atomic>
#include <cstring>
#include <new>

#include "protocol/packet_server.h"
#include "protocol/transport.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "servo/staged_work.h"

namespace {

struct Exchange {
    const uint8_t *request = nullptr;
    size_t requestLeft = 0;
    const uint8_t *reply = nullptr;
    size_t replyLeft = 0;
} exchange;

// One in-process server exists per process: a second client end would restart it under the first.
std::atomic<bool> clientOpen{false};

long Take(const uint8_t *&from, size_t &left, uint8_t *buffer, size_t maximum) {
    size_t n = left < maximum ? left : maximum;
    if (n) std::memcpy(buffer, from, n);
    from += n;
    left -= n;
    return static_cast<long>(n);
}

long ServerRead(Transport *, uint8_t *buffer, size_t maximum, int) {
    return Take(exchange.request, exchange.requestLeft, buffer, maximum);
}

long ServerWrite(Transport *, const uint8_t *buffer, size_t length) {
    exchange.reply = buffer; // stays in the server's reply buffer until the next request
    exchange.replyLeft = length;
    return static_cast<long>(length);
}

int Release(Transport **t) {
    delete *t;
    *t = nullptr;
    return 1;
}

long ClientWrite(Transport *, const uint8_t *buffer, size_t length) {
    {
        ServerLock lock;
        exchange.request = buffer;
        exchange.requestLeft = length;
        exchange.replyLeft = 0;
    }
    // Every byte handed over is served now: a request cut in pieces completes with its last piece.
    // CommOnce takes the lock itself, so each request's staged phase runs with the lock let go.
    for (;;) {
        CommOnce();
        ServerLock lock;
        if (exchange.requestLeft == 0 || !PF_ALL.serverTransport) break;
    }
    return static_cast<long>(length);
}

long ClientRead(Transport *, uint8_t *buffer, size_t maximum, int) {
    return Take(exchange.reply, exchange.replyLeft, buffer, maximum);
}

int ClientRelease(Transport **t) {
    Release(t);
    clientOpen.store(false);
    return 1;
}

} // namespace

int ZDC_InProcessCreate(Transport **out) {
    *out = nullptr;
    if (clientOpen.exchange(true)) return 0;
    Transport *client = nullptr, *server = nullptr;
    try {
        client = new Transport;
        server = new Transport;
    } catch (const std::bad_alloc &) {
        delete client;
        clientOpen.store(false);
        return -1;
    }
    {
        ServerLock lock;
        if (PF_ALL.serverTransport) PF_ALL.serverTransport->close(&PF_ALL.serverTransport);
        server->read = ServerRead;
        server->write = ServerWrite;
        server->close = Release;
        PF_ALL.serverTransport = server;
        PortPolicySetRemote(false); // the application's own process: any port under /dev/
        exchange = Exchange{};
        StartComm();
    }
    client->read = ClientRead;
    client->write = ClientWrite;
    client->close = ClientRelease;
    *out = client;
    return 1;
}
