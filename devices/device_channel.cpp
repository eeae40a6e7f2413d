// Dispatchers of the active device channel. Installing a channel and closing the device belong to
// the server's lifecycle (servo/server_lifecycle.cpp), which stops the servo first.
#include "devices/device_channel.h"

#include <unistd.h>

#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"

namespace {
DeviceChannel *Active() { return PF_ALL.channel.get(); }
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
