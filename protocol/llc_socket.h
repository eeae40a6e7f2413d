// The TCP socket layer under the socket transports. The only part of the library that talks to the
// platform's socket interface; everything above it passes plain socket numbers around.
#pragma once

#include <cstddef>

// Where a server listens when neither the caller nor ZANDREL_BIND_ADDRESS names an address: a
// server that drives motors is not open to the network unless asked to be.
constexpr const char *kLLCDefaultBindAddress = "127.0.0.1";

// The failure LLC_SocketConnect returns; its negation is the connect failure's error number.
constexpr int kLLCConnectFailed = -301;

// Connects to host:port over TCP and returns the blocking socket with keepalive probes on, or
// kLLCConnectFailed. A host
// starting with a digit is taken as IPv4 bytes, one per run of digits (at most 4 runs, each at
// most 255; missing bytes are 0) without name resolution; any other host is resolved and its
// first IPv4 address used.
int LLC_SocketConnect(const char *host, int port);

// Told once the server listens, before it waits: the address and port it is bound to (the port
// the system picked when 0 was asked for).
using LLC_ListeningCallback = void (*)(const char *address, int port, void *context);

// Waits for one TCP connection on port and returns the accepted blocking socket (always > 0); 0
// when a key pressed on standard input, if that is a terminal of a foreground program, abandoned
// the wait; -1 when no listening socket could be made or it failed while waiting. Binds to bindAddress (IPv4 text) if given, else to ZANDREL_BIND_ADDRESS if set
// and not empty, else to kLLCDefaultBindAddress. The pressed key is left unread for the program.
int LLC_SocketServer(int port);
int LLC_SocketServer(int port, const char *bindAddress, LLC_ListeningCallback listening = nullptr,
                     void *context = nullptr);

// A blocking receive on s that waits longer than timeoutMs returns as if nothing were waiting (0).
void LLC_SocketReceiveTimeout(int s, int timeoutMs);

// Receives up to n bytes: the count, 0 when the socket is non-blocking and nothing waits,
// negative when the peer closed the connection or the receive failed.
long LLC_SocketRead(int s, void *buf, size_t n);

// Sends up to n bytes if the socket is writable right now: the count sent, 0 when it is not
// writable (try again), negative on failure. Never raises SIGPIPE.
long LLC_SocketWrite(int s, const void *buf, size_t n);

// Waits up to timeoutMs (negative: no limit) for the socket to have something for a read: 1 when
// it has (data, or the peer's close or an error that the read then reports), 0 when the time ran
// out or a signal came, -1 when the socket cannot be waited on.
int LLC_SocketWaitReadable(int s, int timeoutMs);

// Makes a blocking receive on the socket give up after timeoutMs, as if nothing waited (a read of
// 0), so a server can wait in the receive itself and still look at its flags that often; 0 waits
// without a limit.
void LLC_SocketReadTimeout(int s, int timeoutMs);

// Non-blocking mode when blocking is 0, blocking otherwise.
void LLC_SocketBlocking(int s, int blocking);

// Closes the socket; negative numbers are ignored.
void LLC_SocketClose(int s);

// A loopback port free at the moment of the call (the system's choice for a socket bound to port 0),
// for tests and tools that need a port of their own; -1 if none could be had.
int LLC_SocketFreePort();
