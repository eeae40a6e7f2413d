// The TCP socket transports: the client side connects to a host and port, the server side waits
// for one connection. Hosting programs include this header to make the server's transport.
#pragma once

#include <cstdint>

#include "client/zandrel.h"
#include "protocol/llc_socket.h"
#include "protocol/transport.h"

// How long a client waits for a reply unless ZANDREL_REPLY_TIMEOUT_MS says otherwise: well above
// the slowest legitimate reply (a device open with its reconnects).
constexpr int kDefaultReplyTimeoutMs = 30000;

// Connects to host:port. 1 with *out ready; 0 when the connection failed, *out then holds a
// transport whose status carries number 301 "Socket connect failed" (its close releases it), or
// nullptr when even that could not be made. A blocking read that waits replyTimeoutMs for a byte
// returns kTransportTimedOut.
int ZDC_SocketClientCreate(Transport **out, const char *host, int port,
                           int replyTimeoutMs = kDefaultReplyTimeoutMs);

// Waits for one client on port (see LLC_SocketServer for the address it binds to). 1 connected;
// 0 when no listening socket could be made, *out then holds a transport whose status carries
// number 1; 2 when a key press abandoned the wait, *out then is nullptr. The last value is not used.
extern "C" ZANDREL_EXPORT int ZDC_SocketServer(Transport **out, int port, int16_t unused);

// As ZDC_SocketServer, bound to bindAddress (IPv4 text) when it is given; listening, if given, is
// told the address and port really bound once the server listens.
int ZDC_SocketServerOn(Transport **out, int port, const char *bindAddress,
                       LLC_ListeningCallback listening = nullptr, void *context = nullptr);
