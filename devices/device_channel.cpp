// The active device channel: its dispatchers, installing a channel, and closing the device (which
// stops the servo driver first, so that no tick runs on a device being closed).
#include "devices/device_channel.h"

#include <unistd.h>

#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"

namespace {
DeviceChannel *Active() { return PF_ALL.channel.get(); }

// The channel changes under both locks, so that a tick holding either sees it whole; the generation
// tells a tick that let go of both that the channel it read from is gone.
void ReplaceChannel(std::unique_ptr<DeviceChannel> channel) {
    DeviceLock device;
    PF_ALL.channel = std::move(channel);
    ++PF_ALL.channelGeneration;
    if (PF_ALL.channel) FrameReserve(PF_ALL.channel->frame);
}
} // namespace

DeviceFdPrivate::~DeviceFdPrivate() {
    // Not retried on EINTR: the descriptor may already be reused by then.
    if (fd > 0) ::close(fd);
}

int DCInit() {
    ServerLock lock;
    DeviceLock device;
    DeviceChannel *dc = Active();
    if (!dc || !dc->initer) {
        RecordServerError(4004, "DCInit(Null Initer)");
        return 0;
    }
    if (PF_ALL.deviceInitialized) return 1;
    // The first packet carries the forces as they stand, and what the start-up reads stays.
    FrameReserve(dc->frame);
    FrameFromRecords(dc->frame);
    const int ok = dc->initer(*dc);
    RecordsFromFrame(dc->frame);
    if (!ok) {
        RecordServerError(0, "DCInit(DC Initer failed)");
        return 0;
    }
    PF_ALL.deviceInitialized = 1;
    return 1;
}

int DCParse(const LineTokens &line, ConfigReply &reply) {
    ServerLock lock;
    DeviceLock device;
    DeviceChannel *dc = Active();
    if (!dc || !dc->parser) {
        RecordServerError(4002, "DCParse(Null Parser)");
        return 0;
    }
    return dc->parser(*dc, line, reply);
}

// Runs in the servo tick under the device lock: no allocation, no blocking beyond the driver's own I/O.
int DCReadFrame(DeviceChannel *dc) {
    if (!dc || !dc->reader) {
        RecordServerError(4000, "DCGetData(Null Reader)");
        return 0;
    }
    return dc->reader(*dc, dc->frame);
}

// Runs in the servo tick under the device lock: no allocation, no blocking beyond the driver's own I/O.
int DCWriteFrame(DeviceChannel *dc) {
    if (!dc || !dc->writer) {
        RecordServerError(4001, "DCPutData(Null Writer)");
        return 0;
    }
    return dc->writer(*dc, dc->frame);
}

int DCGetData() {
    ServerLock lock;
    DeviceLock device;
    DeviceChannel *dc = Active();
    if (dc) FrameFromRecords(dc->frame);
    const int ok = DCReadFrame(dc);
    if (dc) RecordsFromFrame(dc->frame);
    return ok;
}

int DCPutData() {
    ServerLock lock;
    DeviceLock device;
    DeviceChannel *dc = Active();
    if (dc) ForcesToFrame(dc->frame);
    return DCWriteFrame(dc);
}

uint16_t DCNative(uint16_t index, uint16_t mode) {
    ServerLock lock;
    DeviceLock device;
    DeviceChannel *dc = Active();
    if (!dc || !dc->native) {
        RecordServerError(4003, "DCNative(Null Native)");
        return 0;
    }
    return dc->native(*dc, index, mode);
}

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
