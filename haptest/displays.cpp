// The axis, toggle and valuator displays and the choice of the shown axis.
#include "haptest/displays.h"

#include <cstdio>
#include <vector>

#include "console/console.h"

namespace {

// Shows live device values on one console line and lets a key choose the axis. LiveDisplay prints
// at most one display per pass, axis before toggles before valuators, by the flags in Program.
// ChooseAxis sets the axis flag and shownAxis, which the next pass reads. Each display ends in a
// carriage return, so the next one overwrites it.
constexpr int kDriveSleepMs = 5;

bool AxisDisplay(Program &p) {
    float pos[kMaxAxes] = {}, vel[kMaxAxes] = {}, acc[kMaxAxes] = {}, force[kMaxAxes] = {};
    if (Failed(HAP_GetPos(p.connection, pos)) || Failed(HAP_GetVel(p.connection, vel)) ||
        Failed(HAP_GetAcc(p.connection, acc)) || Failed(HAP_GetForce(p.connection, force)))
        return false;
    int a = p.shownAxis >= 0 && p.shownAxis < kMaxAxes ? p.shownAxis : 0;
    std::printf("AXIS %d :: Pos: %7.4f Vel: %7.4f Acc: %7.4f Force: %7.4f\r", p.shownAxis, pos[a], vel[a],
                acc[a], force[a]);
    return true;
}

bool ToggleDisplay(Program &p) {
    int count = p.info ? p.info->numToggles : 0;
    if (count < 0) count = 0;
    // One state bit per toggle, one history byte per toggle: room for whatever the device counts.
    std::vector<unsigned char> states(static_cast<size_t>(count) / 8 + 1),
        histories(static_cast<size_t>(count) + 1);
    if (Failed(HAP_GetToggles(p.connection, states.data(), histories.data()))) return false;
    // Bits are packed from the lowest up: toggle 10 is bit 2 of byte 1.
    for (int j = 0; j < count; ++j) std::printf("%3d", (states[static_cast<size_t>(j / 8)] >> (j % 8)) & 1);
    std::printf("\r");
    return true;
}

bool ValuatorDisplay(Program &p) {
    int count = p.info ? p.info->numValuators : 0;
    if (count < 0) count = 0;
    // The extra element keeps the buffer non-empty when the device has no valuators.
    std::vector<float> values(static_cast<size_t>(count) + 1);
    if (Failed(HAP_GetValuators(p.connection, values.data()))) return false;
    for (int j = 0; j < count; ++j) std::printf("%4.2f ", values[static_cast<size_t>(j)]);
    std::printf("\r");
    return true;
}

} // namespace

bool LiveDisplay(Program &p) {
    bool ok = true;
    if (p.axisDisplay)
        ok = AxisDisplay(p);
    else if (p.toggleDisplay)
        ok = ToggleDisplay(p);
    else if (p.valuatorDisplay)
        ok = ValuatorDisplay(p);
    // The displays print no newline, so without the flush a terminal's line buffering could hold
    // them back.
    std::fflush(stdout);
    return ok;
}

void ChooseAxis(Program &p) {
    std::printf("Which axis to display? '0' - '9'\n");
    std::fflush(stdout);
    int key = kConsoleNoKey;
    while (key == kConsoleNoKey) {
        if (!p.drive) {
            key = ReadKey(p);
            break;
        }
        // When p.drive is set, this loop must keep the servo going while it waits, so it polls for
        // at most a short time and calls HAP_DriveServo between polls. A blocking read would stop
        // those calls until a key came.
        key = PollKey(p, kDriveSleepMs);
        if (key == kConsoleNoKey && Failed(HAP_DriveServo(p.connection))) break;
    }
    if (key >= '0' && key <= '9') {
        int axis = key - '0';
        int last = p.info ? p.info->numAxes - 1 : 0;
        // A digit past the last axis shows the last one: with 3 axes, key 7 gives axis 2. Without
        // device information, or with no axes, the result is axis 0.
        p.shownAxis = axis > last ? (last < 0 ? 0 : last) : axis;
        p.axisDisplay = true;
    } else {
        p.shownAxis = -1;
        p.axisDisplay = false;
    }
}
