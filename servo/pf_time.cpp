// PF_GetTime on CLOCK_MONOTONIC (full width, never decreasing) and PF_Sleep on nanosleep.
#include "servo/pf_time.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "servo/pf_server.h"

namespace {
// Never reset: it stays true after a null callback has returned PF_GetTime to the clock.
std::atomic<bool> timeCallbackInstalled{false};
}

void PF_SetTimeCallback(double (*timeFunction)()) {
    PF_ALL.timeCallback.store(timeFunction);
    if (timeFunction) timeCallbackInstalled.store(true);
}

bool PF_TimeCallbackInstalled() { return timeCallbackInstalled.load(); }

double PF_ClockTime() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

extern "C" ZANDREL_EXPORT double PF_GetTime(void) {
    // Loaded once, so a callback cleared by another thread between test and call cannot become a
    // null call.
    if (double (*callback)() = PF_ALL.timeCallback.load()) return callback();
    return PF_ClockTime();
}

extern "C" ZANDREL_EXPORT void PF_Sleep(double seconds) {
    if (!(seconds >= 0.001)) return; // truncated to whole milliseconds; NaN sleeps nothing
    double ms = seconds * 1000.0;
    // Keeps the cast to long long in range, even for infinity.
    if (ms > 1e12) ms = 1e12;
    long long whole = static_cast<long long>(ms);
    timespec ts{static_cast<time_t>(whole / 1000), static_cast<long>(whole % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in ts, so the loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
