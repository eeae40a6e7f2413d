// Dispatchers of the active device channel and the closing sequence.
#include "devices/device_channel.h"

#include <ctime>
#include <unistd.h>

#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"

namespace {
DeviceChannel *Active() { return PF_ALL.channel.get(); }
} // namespace

DeviceFdPrivate::~DeviceFdPrivate() {
    // Not retried on EINTR: the descriptor may already be reused by then.
    if (fd > 0) ::close(fd);
}

void DCInstallChannel(std::unique_ptr<DeviceChannel> channel) {
    ServerLock lock;
    // A device left open on the old channel would keep its last force and its port.
    if (PF_ALL.deviceInitialized && Active()) DCClose();
    PF_ALL.channel = std::move(channel);
}

int DCInit() {
    DeviceChannel *dc = Active();
    if (!dc || !dc->initer) {
        RecordServerError(4004, "DCInit(Null Initer)");
        return 0;
    }
    if (PF_ALL.deviceInitialized) return 1;
    if (!dc->initer()) {
        RecordServerError(0, "DCInit(DC Initer failed)");
        return 0;
    }
    PF_ALL.deviceInitialized = 1;
    return 1;
}

int DCParse() {
    DeviceChannel *dc = Active();
    if (!dc || !dc->parser) {
        RecordServerError(4002, "DCParse(Null Parser)");
        return 0;
    }
    return dc->parser();
}

// Runs in the servo tick: no allocation, no blocking beyond the driver's own I/O.
int DCGetData() {
    DeviceChannel *dc = Active();
    if (!dc || !dc->reader) {
        RecordServerError(4000, "DCGetData(Null Reader)");
        return 0;
    }
    return dc->reader();
}

// Runs in the servo tick: no allocation, no blocking beyond the driver's own I/O.
int DCPutData() {
    DeviceChannel *dc = Active();
    if (!dc || !dc->writer) {
        RecordServerError(4001, "DCPutData(Null Writer)");
        return 0;
    }
    return dc->writer();
}

uint16_t DCNative(uint16_t index, uint16_t mode) {
    DeviceChannel *dc = Active();
    if (!dc || !dc->native) {
        RecordServerError(4003, "DCNative(Null Native)");
        return 0;
    }
    return dc->native(index, mode);
}

int DCClose() {
    ServerLock lock;
    if (!PF_ALL.deviceInitialized) return 1;
    PF_ALL.deviceInitialized = 0;
    // EndServo leaves a timer or thread in place; stop whichever still runs before the last writes.
    if (PF_ALL.servoRunning || ServoDriverActive()) {
        if (!EndSI()) {
            RecordServerError(0, "EndServo(EndSI failed)");
            return 0;
        }
    }
    // A failed tick clears its in-progress flag, so this wait always ends.
    while (PF_ALL.tickInProgress && !ServerErrorPending()) {
        ServerUnlock unlock;
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    if (!DCGetData()) {
        RecordServerError(0, "DCClose(DCGetData failed)");
        return 0;
    }
    for (PF_Axis &a : PF_ALL.axes) a.forceOut = 0;
    if (!DCPutData()) {
        RecordServerError(0, "DCClose(DCPutData failed)");
        return 0;
    }
    if (!DCGetData()) {
        RecordServerError(0, "DCClose(DCGetData failed)");
        return 0;
    }
    PF_ALL.deviceType[0] = '\0';
    DeviceChannel *dc = Active();
    if (!dc->closer) {
        RecordServerError(4005, "DCClose(Null Closer)");
        return 0;
    }
    return dc->closer();
}
