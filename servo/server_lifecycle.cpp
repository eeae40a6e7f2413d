// The server's lifecycle: installing a device channel, closing the device, starting and stopping
// servoing. It stands above the tick, the control framework and the device channel, which it all uses.
#include "servo/server_lifecycle.h"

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

// Stops whichever timer or servo thread still runs and waits for its last tick, so that at most
// one servo context exists.
bool StopRunningDriver() {
    if (!PF_ALL.servoRunning && !ServoDriverActive()) return true;
    return EndSI() != 0;
}

// The channel changes under both locks, so that a tick holding either sees it whole; the generation
// tells a tick that let go of both that the channel it read from is gone.
void ReplaceChannel(std::unique_ptr<DeviceChannel> channel) {
    DeviceLock device;
    PF_ALL.channel = std::move(channel);
    ++PF_ALL.channelGeneration;
    if (PF_ALL.channel) FrameReserve(PF_ALL.channel->frame);
}

// An application that leaves through exit() or a return from main without HAP_Close gets the
// close HAP_Close would give it: the servo stopped, zero force written, the port closed. Exit
// handlers run in the reverse order of registration, and this one is registered after the servo
// drivers' own, so it runs while the servo and the server record still stand.
void CloseAtExit() {
    DCClose();
}

} // namespace

void DCInstallChannel(std::unique_ptr<DeviceChannel> channel) {
    ServerLock lock;
    // A device left open on the old channel would keep its last force and its port.
    if (PF_ALL.deviceInitialized && PF_ALL.channel) DCClose();
    ReplaceChannel(std::move(channel));
}

int DCClose() {
    ServerLock lock;
    if (!PF_ALL.deviceInitialized) return 1;
    PF_ALL.deviceInitialized = 0;
    int ok = 1;
    // EndServo leaves a timer or thread in place; stop whichever still runs before the last writes.
    if (!StopRunningDriver()) {
        RecordServerError(0, "EndServo(EndSI failed)");
        ok = 0;
    }
    // With the driver stopped no tick is in flight but one of this thread's own (COMM, CLIENT); from
    // here the device is this thread's alone.
    DeviceLock device;
    // Every step is tried whatever failed before it: the zero force is written even after a failed
    // read, and the closer always runs, so a failing line never keeps its port for good.
    if (!DCGetData()) {
        RecordServerError(0, "DCClose(DCGetData failed)");
        ok = 0;
    }
    for (PF_Axis &a : PF_ALL.axes) a.forceOut = 0;
    if (!DCPutData()) {
        RecordServerError(0, "DCClose(DCPutData failed)");
        ok = 0;
    }
    if (ok && !DCGetData()) {
        RecordServerError(0, "DCClose(DCGetData failed)");
        ok = 0;
    }
    PF_ALL.deviceType[0] = '\0';
    DeviceChannel *dc = PF_ALL.channel.get();
    if (!dc || !dc->closer) {
        RecordServerError(4005, "DCClose(Null Closer)");
        ReplaceChannel(nullptr); // the private block releases what the driver held
        return 0;
    }
    const int closed = dc->closer(*dc);
    // Whatever the closer left goes with the private block's resources.
    ReplaceChannel(nullptr);
    if (!closed) {
        RecordServerError(0, "DCClose(DC Closer failed)");
        return 0;
    }
    return ok;
}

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
