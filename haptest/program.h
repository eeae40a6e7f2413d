// The test program's state: the connection, what it learnt of the device, the effect handles and
// the polling loop's settings, in one record.
#pragma once

#include <zandrel.h>

// Every per-axis array of the program holds this many values: as many axes as HAP_Play plays, so
// the sample-play step works on every device the start-up check lets through.
constexpr int kMaxAxes = 9;

// The standard effects, one array each, in the order of menu keys 1 .. 6.
enum StandardEffect { kSamplePlay, kVibration, kPosition, kVelocity, kAcceleration, kForce, kStandardCount };
constexpr int kCenteringSlot = 1; // slot of the "Force" array holding the centering force

// Handles of every effect the program makes; all empty after a reset.
struct EffectHandles {
    HAP_Handle samples[kMaxAxes];
    HAP_Handle standard[kStandardCount][kMaxAxes];
    HAP_Handle force, spring, impulse, damping, mass, vibration, buffet;
    HAP_Handle *buffetSamples; // the array FFE_Buffet fills; the connection owns it
    HAP_MetaHandle vibroKick, recoil, machineGun, wall;
};

struct Program {
    const char *deviceName = nullptr; // from the command line; none: ask
    char deviceFile[4096] = "";
    int liveWidth = 0; // characters the live display's line shows now

    Haptic_ID *connection = nullptr;
    HAP_DeviceInfo *info = nullptr; // the connection's record: the effect builders refresh it
    // The description as read at start-up, which key I shows: limits of the powered axes.
    struct StartInfo {
        int16_t numToggles, numValuators, numAxes;
        float axisMin[kMaxAxes], axisMax[kMaxAxes], axisMaxForce[kMaxAxes];
    } startInfo{};
    HAP_TimeStats *timeStats = nullptr;
    bool drive = false;
    int shownAxis = -1;
    EffectHandles effects{};

    // Loop state, kept across restarts.
    HAP_Handle *currentEffect = nullptr;
    HAP_MetaHandle *currentComposite = nullptr;
    bool axisDisplay = false, toggleDisplay = false, valuatorDisplay = false;
    bool centering = false;
};

// Empties the effect handles, and with full also the connection and what was read from it.
void Reset(Program &p, bool full);

// Prints a failed call's status record and flushes.
void PrintError(const HAP_Status *s);
// true when the call failed, after printing its status record.
bool Failed(const HAP_Status *s);

// Discards typed-ahead keys, asks for ENTER and reads one key.
void WaitForEnter(Program &p);
// Reads one key, waiting: a key, or kConsoleEnd when input has ended.
int ReadKey(Program &p);
// Reads a key if one arrives within timeoutMs: a key, kConsoleNoKey or kConsoleEnd.
int PollKey(Program &p, int timeoutMs);

// Closes the connection (the device's force goes to zero) and resets everything.
void CloseDevice(Program &p);
// Ends the program after a failure it cannot go on from: the device is closed first.
[[noreturn]] void ExitFailed(Program &p);
// A failure at start-up: ENTER is awaited before the program ends with -1.
[[noreturn]] void StartupFailed(Program &p);
// Ends the program if a stop signal arrived: the device is closed, then the signal takes effect.
void StopIfSignalled(Program &p);
