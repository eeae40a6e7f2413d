// The device channel: the table of six device operations a driver fills, and the dispatchers,
// the only callers of those operations.
#pragma once

#include <cstdint>
#include <memory>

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
    int (*initer)();   // opens and prepares the device
    int (*parser)();   // takes the configuration line being parsed
    int (*reader)();   // stores every axis record's rawPos and every toggle's state; runs in the servo tick
    int (*writer)();   // sends every axis record's forceOut; runs in the servo tick
    uint16_t (*native)(uint16_t index, uint16_t mode); // 2: the device runs that instance itself
    int (*closer)();   // releases the device; may release the channel itself
    std::unique_ptr<DevicePrivate> priv;
};

// Native modes: asked after a poke, told the instance is being removed.
enum : uint16_t { kNativeAfterPoke = 0, kNativeRemoving = 1 };

// Makes the channel the active one. An open device on the previous channel is closed first
// (zero force), and the previous channel is released.
void DCInstallChannel(std::unique_ptr<DeviceChannel> channel);

// Dispatchers: each reports a missing operation (or no channel at all) with its message and number.
int DCInit();
int DCParse();
int DCGetData();
int DCPutData();
uint16_t DCNative(uint16_t index, uint16_t mode);

// Stops the servo driver, leaves the device with zero force and closes it. 1 when nothing is open.
int DCClose();
