// The axis, toggle and valuator displays and the choice of the shown axis.
#include "haptest/displays.h"

#include <cstdio>
#include <string>
#include <vector>

#include "console/console.h"

namespace {

// Shows live device values on one console line and lets a key choose the axis. LiveDisplay prints
// at most one display per pass, axis before toggles before valuators, by the flags in Program.
// ChooseAxis sets the axis flag and shownAxis, which the next pass reads. Each display ends in a
// carriage return, so the next one overwrites it.
constexpr int kDriveSleepMs = 5;

// Each display line returns to its start with "\r": what a longer line left beyond its end is
// blanked, or it would read as digits of the new values.
void PrintLive(Program &p, const std::string &line) {
    const int width = static_cast<int>(line.size());
    std::printf("%s%*s\r", line.c_str(), p.liveWidth > width ? p.liveWidth - width : 0, "");
    p.liveWidth = width;
}

bool AxisDisplay(Program &p) {
    float pos[kMaxAxes] = {}, vel[kMaxAxes] = {}, acc[kMaxAxes] = {}, force[kMaxAxes] = {};
    if (Failed(HAP_GetPos(p.connection, pos)) || Failed(HAP_GetVel(p.connection, vel)) ||
        Failed(HAP_GetAcc(p.connection, acc)) || Failed(HAP_GetForce(p.connection, force)))
        return false;
    int a = p.shownAxis >= 0 && p.shownAxis < kMaxAxes ? p.shownAxis : 0;
    char line[200];
    std::snprintf(line, sizeof line, "AXIS %d :: Pos: %7.4f Vel: %7.4f Acc: %7.4f Force: %7.4f", p.shownAxis,
                  pos[a], vel[a], acc[a], force[a]);
    PrintLive(p, line);
    return true;
}

bool ToggleDisplay(Program &p) {
    int count = p.info ? p.info->numToggles : 0;
    if (count < 0) count = 0;
    // One state bit per toggle, one history byte per toggle: room for whatever the device counts.
    std::vector<unsigned char> states(static_cast<size_t>(count) / 8 + 1),
        histories(static_cast<size_t>(count) + 1);
    if (Failed(HAP_GetToggles(p.connection, states.data(), histories.data()))) return false;
    std::string line;
    char state[8];
    for (int j = 0; j < count; ++j) {
        std::snprintf(state, sizeof state, "%3d", (states[static_cast<size_t>(j / 8)] >> (j % 8)) & 1);
        line += state;
    }
    PrintLive(p, line);
    return true;
}

bool ValuatorDisplay(Program &p) {
    int count = p.info ? p.info->numValuators : 0;
    if (count < 0) count = 0;
    std::vector<float> values(static_cast<size_t>(count) + 1);
    if (Failed(HAP_GetValuators(p.connection, values.data()))) return false;
    std::string line;
    char value[40];
    for (int j = 0; j < count; ++j) {
        std::snprintf(value, sizeof value, "%4.2f ", values[static_cast<size_t>(j)]);
        line += value;
    }
    PrintLive(p, line);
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

void EndLiveLine(Program &p) {
    // Flushed at once: what follows may go to standard error, which would otherwise reach the
    // terminal before the blanks.
    if (p.liveWidth > 0) std::printf("%*s\r", p.liveWidth, "");
    std::fflush(stdout);
    p.liveWidth = 0;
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
