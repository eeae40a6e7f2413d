// The hosting loop of haphost: one TCP client at a time. When a client leaves, vanishes or stalls,
// or the host is told to stop, the device is left safe: servo stopped, force zero, device closed.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>

#include "haphost/host.h"

#include "console/console.h"
#include "devices/device_channel.h"
#include "protocol/llc_socket.h"
#include "protocol/packet_server.h"
#include "protocol/socket_transport.h"
#include "protocol/transport.h"
#include "servo/client_budget.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "server/server_lifecycle.h"
#include "servo/servo_iterate.h"

namespace {

// Set by a signal handler or another thread; a lock-free atomic is safe for both.
std::atomic<int> stopRequested{0};
std::atomic<int> deadmanMs{0};
std::atomic<int> servingSocket{-1}; // the served client's socket, while the loop may wait on it

// Ends the serving loop's wait for a request: a receive on a socket shut for reading returns at
// once, also one entered just after the stop was asked for. shutdown() is safe in a signal
// handler. After a stop request nothing more is served, so a descriptor closed and reused in
// the meantime (shutdown then fails or ends a read no one waits for) does no harm.
void StopServing() {
    stopRequested = 1;
    const int s = servingSocket.load();
    if (s >= 0) shutdown(s, SHUT_RD);
}

void OnStopSignal(int) {
    StopServing();
}

// While a client is served, SIGINT and SIGTERM ask the serving loop to stop; while waiting for a
// client they end the host at once (no device is open then).
void CatchStopSignals(bool catchThem) {
    struct sigaction sa {};
    sa.sa_handler = catchThem ? OnStopSignal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Leaves the device safe and the server ready for the next client.
void EndSession() {
    ServerLock lock;
    EndServo();
    DCClose();
    EndComm();
}

// How long to wait for a request at a time: short enough to see the stall limit and the dead-man
// limit in time; 0 (no limit) while neither applies, since a stop request ends the wait itself and
// a receive with a time-out costs a kernel timer on every request.
int WaitSliceMs(bool partialRequest) {
    const int deadman = deadmanMs.load();
    if (deadman > 0) return std::clamp(deadman / 4, 1, 100);
    return partialRequest ? 100 : 0;
}

// Serves one connected client until it leaves. Returns false when the host should stop.
bool Serve() {
    CatchStopSignals(true);
    bool loggedError = false;
    double partialSince = -1;
    double heardAt = PF_GetTime();
    Transport *t;
    int sliceMs = -1; // the receive time-out set on the socket
    {
        ServerLock lock;
        t = PF_ALL.serverTransport;
    }
    // A stop asked for before this store is seen by the loop's test, one after it finds the socket.
    if (t) servingSocket = t->handle;
    while (!stopRequested) {
        if (!t) {
            std::fprintf(stderr, "haphost: client ended the session\n");
            break;
        }
        // The wait for a request is the receive itself, one system call fewer than a poll before
        // it; a time-out is set only while a limit needs the loop to look at the clock.
        if (const int wanted = WaitSliceMs(partialSince >= 0); wanted != sliceMs) {
            LLC_SocketReadTimeout(t->handle, wanted);
            sliceMs = wanted;
        }
        // The COMM driver ticks with each request, never on a time-out.
        bool heard = false;
        CommOnceWaiting(&heard);
        if (stopRequested) break; // the wait ended by the stop, not by the client
        const int deadman = deadmanMs.load();
        if (deadman > 0 && heard) heardAt = PF_GetTime();
        if (deadman > 0 && PF_GetTime() - heardAt > deadman / 1000.0) {
            std::fprintf(stderr, "haphost: client sent nothing for %d ms (--deadman)\n", deadman);
            break;
        }
        ServerLock lock; // one lock for the checks and the transport the next request comes on
        t = PF_ALL.serverTransport;
        if (!t) continue; // Terminate: reported at the top
        if (t->status->iserror || CommConnectionBroken()) {
            std::fprintf(stderr, "haphost: client vanished: %s%s\n", t->status->description,
                         CommConnectionBroken() ? " (unreadable request)" : "");
            break;
        }
        if (ServerErrorPending() && !loggedError) {
            std::fprintf(stderr, "haphost: error %u: %s\n", PF_ALL.errorNumber, PF_ALL.errorText);
            loggedError = true;
        }
        // The clock is read only while a request is incomplete: a whole one costs no reading.
        if (PF_ALL.packetInCount == 0)
            partialSince = -1;
        else if (partialSince < 0)
            partialSince = PF_GetTime();
        else if (PF_GetTime() - partialSince > kStallSeconds) {
            std::fprintf(stderr, "haphost: client stalled in the middle of a request\n");
            break;
        }
    }
    servingSocket = -1;
    if (stopRequested) std::fprintf(stderr, "haphost: stopping on signal\n");
    EndSession();
    std::fprintf(stderr, "haphost: device closed, force zero\n");
    CatchStopSignals(false);
    return !stopRequested;
}

// Nothing a previous client set carries over to the next one: the server start keeps these.
void ForgetClientSettings() {
    ServerLock lock;
    PF_ALL.unitSystem = kUnitsMetric;
    PF_ALL.threadPriority[0] = 0;
    PF_ALL.threadPriority[1] = -1; // CPU 0 would pin every servo there by default
    PF_ALL.samples.clear();
    ClientBudgetReset(); // nothing of the last client is held any more
}

// The address really bound, which ZANDREL_BIND_ADDRESS may have chosen.
void LogListening(const char *address, int port, void *) {
    std::fprintf(stderr, "haphost: waiting for a client on %s port %d\n", address, port);
}

} // namespace

void HostRequestStop() {
    StopServing();
}

void HostSetDeadman(int milliseconds) {
    deadmanMs = milliseconds > 0 ? milliseconds : 0;
}

int HostRun(int port, const char *bind, bool oneClient) {
    std::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        StartComm();
        ForgetClientSettings();
        Transport *t = nullptr;
        int r = ZDC_SocketServerOn(&t, port, bind, LogListening);
        if (r == 2) {
            // The wait leaves the key unread; taken here, it does not land in the shell's next line.
            ConsoleDiscardPending();
            std::fprintf(stderr, "haphost: key pressed, stopping\n");
            return 0;
        }
        if (r != 1) {
            std::fprintf(stderr, "haphost: %s\n",
                         t ? t->status->description : "cannot listen: out of memory");
            if (t) t->close(&t);
            return 1;
        }
        {
            ServerLock lock;
            PF_ALL.serverTransport = t;
        }
        std::fprintf(stderr, "haphost: client connected\n");
        if (!Serve() || oneClient) return 0;
    }
}
