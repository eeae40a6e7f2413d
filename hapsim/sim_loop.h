// The event loop: the host's bytes in, replies out, control lines, signals and the command's end.
#pragma once

#include <sys/types.h>

#include "hapsim/sim_device.h"
#include "hapsim/sim_pty.h"

struct SimLoopParts {
    SimDevice *device = nullptr;
    SimProtocol *protocol = nullptr;
    SimPty *pty = nullptr;
    int signalFd = -1;  // SIGINT, SIGTERM, SIGHUP, SIGCHLD
    int controlFd = -1; // the control FIFO, or -1
    bool readStdin = false;
    pid_t child = -1; // the command, or -1
};

// Runs until quit, a signal, or the command's end; returns hapsim's exit status (the command's
// when one ran).
int RunSimLoop(const SimLoopParts &parts);
