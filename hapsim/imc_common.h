// Pieces both motion-controller protocols share: the controller the device is, the host's bytes
// awaiting parsing, the step of one force packet, and position counts in the packet's width.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hapsim/sim_device.h"

// The controller hapsim simulates is the configuration's first ("IMC0"); the device's counts and
// port become its counts and port. False with *error when there is none or it has no port name.
bool ImcSettleDevice(SimDevice &device, SimController *out, std::string *error);

// Seconds to integrate for a force packet arriving at now: the fixed step, or the wall-clock time
// since the previous packet bounded by the physics (nothing for the first packet).
// The host's bytes not yet taken apart: appended as they arrive and handed to a parser that
// consumes whole items from the front and returns how many bytes it used; items cut short by a
// read stay for the next call. A full buffer the parser takes nothing from drops its first byte.
class HostBytes {
  public:
    template <class Parse> void Feed(const uint8_t *bytes, size_t count, Parse parse) {
        while (count > 0) {
            const size_t take = std::min(sizeof in_ - size_, count);
            std::memcpy(in_ + size_, bytes, take);
            size_ += take;
            bytes += take;
            count -= take;
            size_t used = parse(static_cast<const uint8_t *>(in_), size_);
            if (used == 0 && size_ == sizeof in_) used = 1;
            std::memmove(in_, in_ + used, size_ - used);
            size_ -= used;
        }
    }

  private:
    uint8_t in_[2048];
    size_t size_ = 0;
};

class PacketClock {
  public:
    explicit PacketClock(double fixedStepMs) : fixed_(fixedStepMs / 1000) {}
    double Step(double now) {
        double dt = fixed_ > 0 ? fixed_ : (last_ < 0 ? 0 : now - last_);
        last_ = now;
        return dt < 0 ? 0 : dt;
    }
    double Last() const { return last_; }

  private:
    double fixed_;
    double last_ = -1;
};

// The controller's packet watchdog: once the host switches it on, a gap of more than the
// watchdog time between force packets stops the motors until the next packet, and is logged.
class PacketWatchdog {
  public:
    void Switch(bool on) { on_ = on; }
    bool On() const { return on_; }
    void Fed() { stopped_ = false; }
    // The motors were stopped otherwise (a goodbye): nothing to trip until the next packet.
    void Stopped() { stopped_ = true; }
    double Deadline(const PacketClock &clock, const SimDevice &device) const {
        if (!on_ || stopped_ || clock.Last() < 0) return kNever;
        return clock.Last() + device.options.watchdogMs / 1000;
    }
    void Expire(double now, const PacketClock &clock, SimDevice &device);

  private:
    bool on_ = false;
    bool stopped_ = false;
};

// Zero force on every motor.
void StopMotors(SimDevice &device);

// The low 8 or 16 bits of a count (most significant byte first): the host unwraps the difference.
inline uint8_t *PutCount(uint8_t *p, long counts, bool twoBytes) {
    const auto v = static_cast<uint16_t>(static_cast<unsigned long>(counts) & 0xFFFF);
    if (twoBytes) *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v & 0xFF);
    return p;
}

inline int16_t Signed16(const uint8_t *p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
}
inline int8_t Signed8(uint8_t b) {
    return static_cast<int8_t>(b);
}
