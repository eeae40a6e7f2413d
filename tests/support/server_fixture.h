// Test support: the dummy device on a driver of the test's choice, ticked on a clock the test steps.
#pragma once

#include <cstdio>
#include <cstring>

#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "server/server_lifecycle.h"
#include "servo/servo_iterate.h"

namespace testclock {
inline double now = 0;
inline double Now() { return now; }
} // namespace testclock

// Sets up the dummy device with the given records, each with scale 1 and extents -1 .. 1, and
// starts servoing on the driver (CLIENT: nothing ticks unless the test does).
inline bool OpenDummy(int axes, int valuators = 0, int toggles = 0, const char *driver = "CLIENT") {
    PF_ALL.numAxes = static_cast<uint16_t>(axes);
    PF_ALL.numValuators = static_cast<uint16_t>(valuators);
    PF_ALL.numToggles = static_cast<uint16_t>(toggles);
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "%s", driver);
    if (!DCSelectDeviceType("Dummy")) return false;
    Alloc_TandA();
    for (PF_Axis &a : AxisRecords()) {
        a.scale = 1;
        a.minExtent = -1;
        a.maxExtent = 1;
        a.maxForce = 100;
    }
    return InitServo() == 1;
}

// Installs the stepped test clock at t = 0.
inline void UseTestClock() {
    testclock::now = 0;
    PF_SetTimeCallback(testclock::Now);
}

// One tick, with the clock stepped by dt first.
inline int TickAfter(double dt) {
    testclock::now += dt;
    return ServoIterateOnce();
}
