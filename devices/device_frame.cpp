// Copies between the device frame and the server's axis and toggle records.
#include "devices/device_frame.h"

#include <algorithm>

#include "servo/pf_server.h"

void FrameReserve(DeviceFrame &frame) {
    frame.records.reserve(PF_ALL.axes.size());
    frame.toggles.reserve(PF_ALL.toggles.size());
}

// Runs in the servo tick: no allocation while the frame has room.
void FrameFromRecords(DeviceFrame &frame) {
    const PF_Server &s = PF_ALL;
    std::span<const PF_Axis> axes = AxisRecords();
    std::span<const PF_Toggle> toggles = ToggleRecords();
    frame.records.resize(axes.size());
    frame.toggles.resize(toggles.size());
    for (size_t i = 0; i < axes.size(); ++i) {
        const PF_Axis &a = axes[i];
        frame.records[i] = {a.rawPos, a.forceOut, a.home, a.scale, a.minExtent, a.maxExtent};
    }
    for (size_t i = 0; i < toggles.size(); ++i) frame.toggles[i] = toggles[i].state;
    frame.numAxes = s.numAxes;
    frame.numValuators = s.numValuators;
    frame.numToggles = s.numToggles;
    frame.axisRecordCount = s.axisRecordCount;
    frame.generic0 = s.generic[0];
    frame.generic0Taken = false;
}

// Runs in the servo tick. The tables may have changed since the frame was filled: only the
// records both hold are copied.
void RecordsFromFrame(const DeviceFrame &frame) {
    std::span<PF_Axis> axes = AxisRecords();
    std::span<PF_Toggle> toggles = ToggleRecords();
    const size_t n = std::min(axes.size(), frame.records.size());
    for (size_t i = 0; i < n; ++i) axes[i].rawPos = frame.records[i].rawPos;
    const size_t t = std::min(toggles.size(), frame.toggles.size());
    for (size_t i = 0; i < t; ++i) toggles[i].state = frame.toggles[i];
    if (frame.generic0Taken) PF_ALL.generic[0] = 0;
}

// Runs in the servo tick.
void ForcesToFrame(DeviceFrame &frame) {
    std::span<const PF_Axis> axes = AxisRecords();
    const size_t n = std::min(axes.size(), frame.records.size());
    for (size_t i = 0; i < n; ++i) frame.records[i].forceOut = axes[i].forceOut;
}
