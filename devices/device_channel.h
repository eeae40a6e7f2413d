// The device channel: the table of six device operations a driver fills, and the dispatchers,
// the only callers of those operations.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/device_frame.h"

class ConfigReply;
class LineTokens;

// A driver's own state block; each driver derives its state from it. The block owns the driver's
// resources: releasing it (a replaced channel, a close that failed half-way) releases them.
struct DevicePrivate {
    virtual ~DevicePrivate() = default;
};

// A private block that owns one descriptor (a serial port, a joystick device). The block starts
// zeroed, so 0 means "never opened"; the descriptor is closed when the block is released.
struct DeviceFdPrivate : DevicePrivate {
    int fd = 0;
    DeviceFdPrivate() = default;
    DeviceFdPrivate(const DeviceFdPrivate &) = delete;
    DeviceFdPrivate &operator=(const DeviceFdPrivate &) = delete;
    ~DeviceFdPrivate() override;
};

struct DeviceChannel {
    // Opens and prepares the device; a first force packet goes out of dc.frame.
    int (*initer)(DeviceChannel &dc);
    // Takes a configuration line the generic keys left; a query of the driver's own key answers in reply.
    int (*parser)(DeviceChannel &dc, const LineTokens &line, ConfigReply &reply);
    // Stores every record's rawPos and every toggle's state in the frame; runs in the servo tick.
    int (*reader)(DeviceChannel &dc, DeviceFrame &frame);
    // Sends every record's forceOut of the frame; runs in the servo tick.
    int (*writer)(DeviceChannel &dc, const DeviceFrame &frame);
    // 2: the device runs that instance itself.
    uint16_t (*native)(DeviceChannel &dc, uint16_t index, uint16_t mode);
    // Releases the device; the channel is released after it, whatever it answers.
    int (*closer)(DeviceChannel &dc);
    std::unique_ptr<DevicePrivate> priv;
    DeviceFrame frame; // what the last tick exchanged with the device
};

// The private block of a channel the driver built itself: only that driver's operations ask.
template <class State> State &DriverState(DeviceChannel &dc) {
    return static_cast<State &>(*dc.priv);
}

// Native modes: asked after a poke, told the instance is being removed.
enum : uint16_t { kNativeAfterPoke = 0, kNativeRemoving = 1 };

// Makes the channel the active one. An open device on the previous channel is closed first
// (zero force), and the previous channel is released.
void DCInstallChannel(std::unique_ptr<DeviceChannel> channel);

// Dispatchers on the active channel: each reports a missing operation (or no channel at all) with
// its message and number. The request side's take the server lock, then the device lock; DCGetData
// and DCPutData exchange the server's records with the device through the channel's frame.
// DCReadFrame and DCWriteFrame exchange only the frame of the channel given, for the servo tick,
// which holds the device lock alone around them.
int DCInit();
int DCParse(const LineTokens &line, ConfigReply &reply);
int DCGetData();
int DCPutData();
int DCReadFrame(DeviceChannel *dc);
int DCWriteFrame(DeviceChannel *dc);
uint16_t DCNative(uint16_t index, uint16_t mode);

// Stops the servo driver, leaves the device with zero force and closes it. 1 when nothing is open.
int DCClose();
