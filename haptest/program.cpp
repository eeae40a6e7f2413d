// Resets, error lines, the waits for keys and the ways the program ends.
#include "haptest/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "console/console.h"

namespace {
constexpr int kExitFailed = 255; // -1 as the system reports it
} // namespace

void Reset(Program &p, bool full) {
    if (full) {
        // Only the pointers are dropped and nothing is released, which is why CloseDevice closes
        // the connection before it calls this.
        p.connection = nullptr;
        p.info = nullptr;
        p.timeStats = nullptr;
    }
    // The handles are emptied in place, so currentEffect and currentComposite still point at valid
    // variables, and Act skips them once they read as empty.
    p.effects = EffectHandles{};
}

void PrintError(const HAP_Status *s) {
    std::printf("ERROR:  iserror:%hd number:%hd description:%s \n", static_cast<short>(s->iserror),
                static_cast<short>(s->number), s->description);
    std::fflush(stdout);
}

bool Failed(const HAP_Status *s) {
    if (!s->iserror) return false;
    PrintError(s);
    return true;
}

void StopIfSignalled(Program &p) {
    int signal = ConsoleStopSignal();
    if (!signal) return;
    // The device is closed and the console restored before the signal is raised, as the default
    // action may end the process at once. _Exit is reached only if raise returns; signal 2 would
    // then give status 130.
    CloseDevice(p);
    std::fflush(stdout);
    ConsoleRestore();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

int PollKey(Program &p, int timeoutMs) {
    int key = ConsoleGetKey(timeoutMs);
    if (key == kConsoleStopped) StopIfSignalled(p);
    return key;
}

int ReadKey(Program &p) {
    return PollKey(p, -1);
}

void WaitForEnter(Program &p) {
    ConsoleDiscardPending();
    std::printf("\n Press 'ENTER' to continue...\n");
    std::fflush(stdout);
    ReadKey(p);
}

void CloseDevice(Program &p) {
    // The null check lets this run again after a close. The reset follows even when closing
    // failed.
    if (p.connection) Failed(HAP_Close(&p.connection));
    Reset(p, true);
}

void ExitFailed(Program &p) {
    CloseDevice(p);
    std::fflush(stdout);
    std::exit(kExitFailed);
}

void StartupFailed(Program &p) {
    CloseDevice(p);
    WaitForEnter(p);
    std::exit(kExitFailed);
}
