// The device frame: what one servo tick exchanges with the device, kept apart from the server's
// records so that the device can be read and written without the server lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// One axis or valuator record as the device sees it.
struct FrameRecord {
    double rawPos = 0;   // in: stored by the reader
    double forceOut = 0; // out: native force for the writer
    // The record's geometry, for readers that map an absolute input onto its travel (native units).
    double home = 0, scale = 0, minExtent = 0, maxExtent = 0;
};

struct DeviceFrame {
    std::vector<FrameRecord> records; // the axis records, then the valuator records
    std::vector<uint8_t> toggles;     // in: 1 = on, stored by the reader
    // The configured layout when the frame was filled (the tables may hold fewer).
    uint16_t numAxes = 0, numValuators = 0, numToggles = 0, axisRecordCount = 0;
    double generic0 = 0;        // in: the "Generic0" slot, a one-shot request some drivers take
    bool generic0Taken = false; // out: the reader took it, so the slot is cleared
    bool faultStop = false;     // out: the servo stops on a fault; the writer's last word
    bool wantsLastWord = false; // set by a driver whose writer must hear every stop, forces or not

    std::span<FrameRecord> Records() { return records; }
    std::span<const FrameRecord> Records() const { return records; }
    // Force out of a record, 0 for a record the frame does not hold.
    double ForceOut(size_t record) const { return record < records.size() ? records[record].forceOut : 0; }
    void SetToggle(size_t index, uint8_t state) {
        if (index < toggles.size()) toggles[index] = state;
    }
    uint8_t Toggle(size_t index) const { return index < toggles.size() ? toggles[index] : 0; }
};

// Between the frame and the server's records; each runs under the server lock. Filling never
// allocates once the frame has room for the tables (FrameReserve, called where the tables grow).
void FrameReserve(DeviceFrame &frame);
void FrameFromRecords(DeviceFrame &frame);       // layout, geometry, positions, toggles and forces
void RecordsFromFrame(const DeviceFrame &frame); // positions and toggles the reader stored
void ForcesToFrame(DeviceFrame &frame);          // the forces the tick computed
