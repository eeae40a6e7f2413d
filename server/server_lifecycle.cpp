// The server's lifecycle: starting and stopping servoing. It stands above the tick, the control
// framework and the device channel, which it all uses.
#include "server/server_lifecycle.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "devices/device_channel.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"

namespace {

// COMM and CLIENT tick from the packet side; only TIMER and THREAD have a running part.
bool DriverRunsByItself(const char *driver) {
    return std::strncmp(driver, "CLIENT", 6) != 0 && std::strncmp(driver, "COMM", 4) != 0;
}

// An application that leaves through exit() or a return from main without HAP_Close gets the
// close HAP_Close would give it: the servo stopped, zero force written, the port closed. Exit
// handlers run in the reverse order of registration, and this one is registered after the servo
// drivers' own, so it runs while the servo and the server record still stand.
void CloseAtExit() {
    DCClose();
}

} // namespace

int InitServo() {
    ServerLock lock;
    PF_Server &s = PF_ALL;
    if (!DCInit()) {
        RecordServerError(0, "InitServo(DCInit failed)");
        return 0;
    }
    Alloc_TandA();
    // The driver started last may still run (servoing stopped with EndServo leaves it idle, and the
    // configuration may since have named another): it ends before anything starts.
    if (!StopRunningDriver()) {
        RecordServerError(0, "InitServo(EndSI failed)");
        return 0;
    }
    // Reset before the driver starts: its first tick must see tickCount 0 and use the nominal period.
    s.tickInProgress = 0;
    s.overruns = 0;
    s.tickCount = 0;
    if (DriverRunsByItself(s.servoDriver)) {
        if (!StartSI()) {
            RecordServerError(0, "InitServo(StartSI failed)");
            return 0;
        }
    }
    s.servoRunning = 1;
    // Once for any driver, and once more after the first TIMER or THREAD start has registered the
    // drivers' handlers, so the close always runs before they stop the servo. A second run finds
    // the device closed.
    static bool closeAtExit = (std::atexit(CloseAtExit), true);
    if (DriverRunsByItself(s.servoDriver)) {
        static bool afterDrivers = (std::atexit(CloseAtExit), true);
        (void)afterDrivers;
    }
    (void)closeAtExit;
    return 1;
}

int EndServo() {
    PF_ALL.servoRunning = 0;
    return 1;
}
