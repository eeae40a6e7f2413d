// The socket layer on Linux BSD sockets. The server waits in poll() on the listener and the
// terminal, so a client is accepted the moment it arrives and a key press ends the wait.
#include "protocol/llc_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"

namespace {

constexpr int kBufferBytes = 10000;
constexpr int kListenBacklog = 10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each run of digits is the next address byte, whatever separates the runs.
bool DottedAddress(const char *host, in_addr *out) {
    uint8_t bytes[4] = {};
    int runs = 0;
    for (const char *p = host; *p;) {
        if (!IsDigit(*p)) {
            ++p;
            continue;
        }
        if (runs == 4) return false;
        unsigned value = 0;
        for (; IsDigit(*p); ++p) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255) return false;
        }
        bytes[runs++] = static_cast<uint8_t>(value);
    }
    std::memcpy(&out->s_addr, bytes, sizeof bytes); // already in network order
    return true;
}

bool ResolveIPv4(const char *host, in_addr *out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in);
    if (ok) *out = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return ok;
}

void SetBufferSizes(int s) {
    int bytes = kBufferBytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void SetNoDelay(int s) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A peer whose machine or link dies sends no close; keepalive probes make the next read fail within
// about five seconds: the host leaves the device safe, the client reports the broken connection.
void SetKeepAlive(int s) {
    int on = 1, idle = 2, interval = 1, count = 3;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A blocking connect interrupted by a signal goes on in the background; wait for its outcome.
bool ConnectBlocking(int s, const sockaddr_in &address) {
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return true;
    if (errno != EINTR) return false;
    pollfd p{s, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error; // the reason the caller reports
    return error == 0;
}

// Errors after which the listener is still good: the connection went away or a signal came.
bool AcceptMayRetry(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

void ReportListening(int listener, LLC_ListeningCallback listening, void *context) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    char text[INET_ADDRSTRLEN] = "";
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length) != 0) return;
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    listening(text, ntohs(bound.sin_port), context);
}

// Waits for a client or a key: 1 with the accepted socket, 0 for a key, -1 when the listener failed.
int WaitForClient(int listener, int terminal, int *accepted) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {terminal, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
            fds[1].fd = -1; // a hung-up terminal is no key press; stop watching it
        else if (fds[1].revents & POLLIN)
            return 0;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return -1;
        if (!(fds[0].revents & POLLIN)) continue;
        *accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (*accepted >= 0) return 1;
        if (!AcceptMayRetry(errno)) return -1;
    }
}

} // namespace

int LLC_SocketConnect(const char *host, int port) {
    errno = 0; // stays 0 when the address is not one: the caller tells that from a refused connection
    if (!host || port < 0 || port > 65535) return kLLCConnectFailed;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool found = IsDigit(host[0]) ? DottedAddress(host, &address.sin_addr)
                                  : ResolveIPv4(host, &address.sin_addr);
    if (!found) {
        errno = 0; // whatever the resolver left there is not the reason
        return kLLCConnectFailed;
    }

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kLLCConnectFailed;
    // Buffer sizes before connecting, so the window the handshake offers already reflects them.
    SetBufferSizes(s);
    if (!ConnectBlocking(s, address)) {
        const int reason = errno;
        close(s);
        errno = reason;
        return kLLCConnectFailed;
    }
    SetNoDelay(s);
    SetKeepAlive(s); // a host machine that vanished fails the next read instead of leaving it waiting
    return s;
}

void LLC_SocketReceiveTimeout(int s, int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int LLC_SocketServer(int port) { return LLC_SocketServer(port, nullptr); }

int LLC_SocketServer(int port, const char *bindAddress, LLC_ListeningCallback listening,
                     void *context) {
    if (port < 0 || port > 65535) return -1;
    if (!bindAddress) {
        const char *configured = std::getenv("ZANDREL_BIND_ADDRESS");
        bindAddress = configured && *configured ? configured : kLLCDefaultBindAddress;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, bindAddress, &address.sin_addr) != 1) {
        errno = EINVAL; // the caller reports errno as the reason
        return -1;
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    SetBufferSizes(listener); // the accepted socket inherits them
    int on = 1;
    linger noLinger{0, 0};
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listener, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, kListenBacklog) != 0) {
        const int reason = errno;
        close(listener);
        errno = reason;
        return -1;
    }
    std::fflush(stdout); // whatever the program printed before waiting is seen while it waits

    int s = -1;
    int outcome;
    {
        ConsoleKeyWatch terminal; // a key pressed on the foreground terminal abandons the wait
        if (listening) ReportListening(listener, listening, context);
        outcome = WaitForClient(listener, terminal.fd(), &s);
    }
    close(listener);
    if (outcome <= 0) return outcome;
    // 0 means abandoned, so a connection that landed on descriptor 0 moves elsewhere.
    if (s == 0) {
        int moved = fcntl(s, F_DUPFD_CLOEXEC, 1);
        close(s);
        if (moved < 0) return -1;
        s = moved;
    }
    SetNoDelay(s);
    SetKeepAlive(s);
    return s;
}

long LLC_SocketRead(int s, void *buf, size_t n) {
    if (n == 0) return 0; // recv would return 0, which means the peer closed
    if (n > SSIZE_MAX) n = SSIZE_MAX;
    for (;;) {
        ssize_t got = recv(s, buf, n, 0);
        if (got > 0) return got;
        if (got == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

long LLC_SocketWrite(int s, const void *buf, size_t n) {
    if (n == 0) return 0;
    if (n > SSIZE_MAX) n = SSIZE_MAX;
    // Never waits, whatever the socket's mode: a full send buffer answers EAGAIN. That needs no
    // poll() before each send, a system call per message for nothing.
    for (;;) {
        ssize_t sent = send(s, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

int LLC_SocketWaitReadable(int s, int timeoutMs) {
    pollfd p{s, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1; // a signal lets the caller look at its flags
    if (ready == 0) return 0;
    return (p.revents & POLLNVAL) ? -1 : 1;
}

void LLC_SocketReadTimeout(int s, int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void LLC_SocketBlocking(int s, int blocking) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return;
    int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted != flags) fcntl(s, F_SETFL, wanted);
}

void LLC_SocketClose(int s) {
    if (s >= 0) close(s);
}

int LLC_SocketFreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}
