// The event loop: the host's bytes in, replies out, control lines, signals and the command's end.
#pragma once

#include <sys/types.h>

#include "hapsim/sim_device.h"
#include "hapsim/sim_pty.h"

// A device reached through a file hapsim serves (in place of the pseudo-terminal).
class SimFileServer {
  public:
    virtual ~SimFileServer() = default;
    virtual int Fd() const = 0; // readable when the host's requests wait
    virtual void Serve() = 0;   // answers them, and whatever the device's new state lets through
};

struct SimLoopParts {
    SimDevice *device = nullptr;
    SimProtocol *protocol = nullptr;
    SimPty *pty = nullptr;         // the host's line, or nullptr for a device behind a file
    SimFileServer *file = nullptr; // that file, or nullptr
    int signalFd = -1;             // SIGINT, SIGTERM, SIGHUP, SIGCHLD
    int controlFd = -1;            // the control FIFO, or -1
    bool readStdin = false;
    pid_t child = -1; // the command, or -1
};

// Runs until quit, a signal, or the command's end; returns hapsim's exit status (the command's
// when one ran).
int RunSimLoop(const SimLoopParts &parts);
