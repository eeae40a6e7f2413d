// The event-interface driver's private block and the steps its operations share: finding and
// opening the device, and carrying the force through constant-force effects.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/device_channel.h"

struct libevdev;

// Error numbers of the driver (warnings from 500 up).
enum : uint16_t {
    kEvdevOpenFailed = 8020,  // the device cannot be found, opened or understood
    kEvdevGone = 8021,        // the device went away (unplugged)
    kEvdevReadFailed = 8022,  // reading its events failed otherwise
    kEvdevForceFailed = 8023, // an effect could not be uploaded, updated or played
    kEvdevBadLine = 8524,     // a driver key with a bad value: the line fails
    kEvdevInputOnly = 8520,   // no constant force: the forces are ignored
};

// A record or toggle mapped by a configuration line to an event code.
struct EvdevCodeMap {
    int index = 0; // axis record or toggle
    int code = 0;  // ABS_* or KEY_*/BTN_*
};

// The constant-force effect carrying one force axis's forceOut.
struct EvdevForceAxis {
    int record = 0;         // the axis record whose forceOut it carries
    uint16_t direction = 0; // the kernel's direction: 0x4000 along X, 0x8000 along Y
    int16_t id = -1;        // the kernel's effect id; -1 while none is uploaded
    int16_t level = 0;      // the level the device has now
    bool playing = false;
};

struct EvdevState : DeviceFdPrivate {
    ~EvdevState() override;

    // Configuration.
    std::string device;                  // a path (starts with '/') or the name to search for
    std::vector<EvdevCodeMap> axisMap;   // "EvdevAxis" lines
    std::vector<EvdevCodeMap> buttonMap; // "EvdevButton" lines
    double minInterval = 0;              // seconds between two updates of one effect
    int restoreAutocenter = -1;          // 0 ... 0xFFFF written at close; -1: left at 0

    // The open device.
    libevdev *dev = nullptr;
    std::string path, name;                // what errors name
    std::vector<int> axisCode, buttonCode; // per axis record and toggle; -1 for none
    std::vector<double> axisCentre;        // the middle of the kernel's range per record
    std::vector<EvdevForceAxis> force;     // empty for an input-only device
    const char *inputOnly = nullptr;       // why the device takes no force; said at the first force
    bool inputOnlySaid = false;
    double lastUpdate = -1e9; // monotonic seconds of the last effect update
    bool gone = false;        // ENODEV seen: nothing more is written
};

// Finds and opens the configured device (or $ZANDREL_EVDEV), reads its capabilities and maps the
// records and toggles onto its codes. Records why it fails, under "EVDEV_Init".
int EvdevOpen(EvdevState &e, const DeviceFrame &frame);

// Uploads one playing effect per force axis at level 0, sets the gain full and autocentre off.
// A device without FF_CONSTANT becomes input-only. Records why it fails.
int EvdevForceStart(EvdevState &e, const DeviceFrame &frame);

// Brings the effects to the axis records' forceOut; re-uploads effects a fault released. An
// input-only device says so, once, at the first force asked of it (a warning at open would fail
// the start of the server, since a warning is reported as the reply to the request that caused it).
// Runs in the servo tick: no allocation, no blocking (one ioctl per changed level).
int EvdevForceWrite(EvdevState &e, const DeviceFrame &frame);

// Level 0, the effects stopped and removed, autocentre restored. Safe to repeat, and on a device
// that is gone. Runs in the servo tick when the servo stops on a fault: no allocation.
void EvdevForceRelease(EvdevState &e);
