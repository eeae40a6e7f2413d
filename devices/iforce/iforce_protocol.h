// The IForce device's framed protocol, shared by the driver and the simulator: frame layout, the
// frame types both ends use, the check byte and the 8-bit force encoding.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace iforce {

// '+', type, data length L (0 .. 16), L data bytes, then the exclusive-or of all bytes before it.
constexpr uint8_t kFrameStart = '+';
constexpr size_t kFrameOverhead = 4;
constexpr size_t kMaxFrameData = 16;
constexpr size_t kMaxFrame = kMaxFrameData + kFrameOverhead;

// Frame types sent by the host.
enum : uint8_t {
    kReset = 'R',
    kHello = 0x81, // answered with kHelloReply the first time only
    kVersion = 'V',
    kDescribe = 'D',
    kName = 'N',
    kModel = 'M',
    kAxes = 'A',
    kParameters = 'P',
    kArm = 0x83,
    kDisarm = 0x84,
    kReportPeriod = 0x91, // one byte: the period in milliseconds
    kForces = 0xA7,       // two bytes: signed 8-bit forces of axes 0 and 1
};

// Frame types sent by the device.
enum : uint8_t {
    kHelloReply = 'S',
    kPosition = 'p', // x, y (unsigned 8-bit), the button word least significant byte first
};

constexpr size_t kPositionFrame = 8;

inline uint8_t CheckByte(const uint8_t *bytes, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= bytes[i];
    return x;
}

// Writes the frame into out (room for kFrameOverhead + n bytes) and returns its length.
inline size_t BuildFrame(uint8_t *out, uint8_t type, const uint8_t *data, size_t n) {
    out[0] = kFrameStart;
    out[1] = type;
    out[2] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) out[3 + i] = data[i];
    out[3 + n] = CheckByte(out, 3 + n);
    return n + kFrameOverhead;
}

// A value truncated toward zero, sent as its low 8 bits in two's complement: there is no
// saturation, 300 goes out as 44. fmod keeps huge values exact where a cast to an integer would be
// undefined; a value that is not a number goes out as 0.
inline uint8_t Low8(double v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::fmod(std::trunc(v), 256.0); // -255 .. 255, exact
    return static_cast<uint8_t>(static_cast<int>(r) & 0xFF);
}

} // namespace iforce
