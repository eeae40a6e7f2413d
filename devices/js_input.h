// The Linux joystick interface: a joystick device opened non-blocking, and the state its pending
// events leave behind, read once per servo tick.
#pragma once

#include <cstdint>
#include <string>

constexpr int kJsAxes = 6;     // the most axes any joystick read reports (X, Y, Z, R, U, V)
constexpr int kJsButtons = 32; // the most buttons any joystick read reports
constexpr int kJsRecordSize = 8;

// What the events read so far say. Axes the device numbers 6 and up, and buttons 32 and up, are
// not kept.
struct JsState {
    int16_t axis[kJsAxes] = {}; // as the kernel reports them, -32767 ... 32767; 0 until an event arrives
    uint32_t buttons = 0;       // bit i: button i is down
    // The start of a record a read cut short (a FIFO writer may split one); completed by the next read.
    uint8_t partial[kJsRecordSize] = {};
    int partialCount = 0;
};

// The path of joystick index (0 the first, 1 the second): $ZANDREL_JS0 or $ZANDREL_JS1 when set,
// else /dev/input/js0 or /dev/input/js1.
std::string JsDevicePath(int index);

// Opens a joystick device read-only and non-blocking. Returns the descriptor, or -1 with errno set;
// a path that is neither a character device nor a FIFO is refused with ENODEV.
int JsOpen(const char *path);

// Reads every pending event into state, the kernel's start-up (init) events included. Returns 1,
// also when nothing was pending or the writing end of a FIFO is gone; 0 on a read error, with the
// state as it was before the failing read.
// Runs in the servo tick: no allocation, no blocking (the descriptor is non-blocking).
int JsDrain(int fd, JsState &state);
