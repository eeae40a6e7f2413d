// Shared pieces of the simulated device: the reply sink and the clock.
#include "hapsim/sim_device.h"

#include <algorithm>
#include <cstring>
#include <ctime>

// Supplies the clock, the scaling of valuators and the buffer that gathers replies for one write.
// The sink holds the fault counters by reference, so a control line affects the very next reply.
double MonotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long SimDevice::ValuatorCounts(int k) const {
    // Valuator records follow the powered axes: with 3 axes, valuator 1 uses record 4.
    const size_t record = static_cast<size_t>(physics.Axes() + k);
    const double scale = record < config.records.size() ? config.records[record].scale : 1;
    return RoundCounts(valuators[static_cast<size_t>(k)] * scale);
}

void ReplySink::Reply(const uint8_t *bytes, size_t count) {
    if (faults_.dropReplies > 0) {
        --faults_.dropReplies;
        return;
    }
    // size_ never exceeds kCapacity, so this subtraction cannot wrap.
    if (count > kCapacity - size_) {
        ++overflowed_;
        return;
    }
    std::memcpy(buffer_ + size_, bytes, count);
    if (faults_.corruptReplies > 0 && count > 0) {
        --faults_.corruptReplies;
        // Byte 10 of a 4-byte reply is cut to byte 3.
        size_t at = std::min(static_cast<size_t>(std::max(faults_.corruptByte, 0)), count - 1);
        buffer_[size_ + at] ^= 0x5A;
    }
    size_ += count;
}

void ReplySink::Raw(const uint8_t *bytes, size_t count) {
    if (count > kCapacity - size_) return;
    std::memcpy(buffer_ + size_, bytes, count);
    size_ += count;
}
