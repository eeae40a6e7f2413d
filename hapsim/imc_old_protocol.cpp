// The motion controller's older protocol, device side: every command is echoed byte for byte, the
// axis count is asked for with FE 00 01 00 A5, the packet format is two-byte unless the host
// selects one-byte values, and buttons and one analog value come in status replies, decoded by the
// host by device class (resistor ladders for classes B and C, pulled-low bits for class A).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "hapsim/imc_common.h"
#include "hapsim/sim_log.h"
#include "hapsim/sim_protocols.h"
#include "hapsim/sim_record.h"

namespace {

constexpr uint8_t kPacketStart = 0xFF;
constexpr uint8_t kCommandStart = 0xFE;
constexpr uint8_t kCommandEnd = 0xA5;

enum class DeviceClass { kA, kB, kC };

// By the third character of the device type, as the host decodes the status reply.
DeviceClass ClassOf(const std::string &type) {
    const char c = type.size() > 2 ? type[2] : '\0';
    if (c == 'T' || c == 'M') return DeviceClass::kA;
    if (c == 'J' || c == 'W' || c == 'H') return DeviceClass::kB;
    return DeviceClass::kC;
}

struct Rung {
    uint8_t level, mask;
};
// The levels a button combination puts on the ladder inputs.
constexpr Rung kFirstLadder[] = {{128, 0x01}, {163, 0x02}, {188, 0x03}, {201, 0x04},
                                 {210, 0x05}, {216, 0x06}, {221, 0x07}};
constexpr Rung kSecondLadder[] = {{33, 0x10},  {52, 0x20},  {73, 0x30},  {85, 0x40},
                                  {110, 0x60}, {128, 0x80}, {136, 0x90}, {153, 0xC0}};

// The level for the pressed buttons among mask bits; 0 (far from every rung) for none. A
// combination the ladder cannot show reads as its lowest button alone.
template <size_t N> uint8_t LadderLevel(const Rung (&ladder)[N], uint8_t pressed) {
    if (pressed == 0) return 0;
    for (const Rung &r : ladder)
        if (r.mask == pressed) return r.level;
    const uint8_t lowest = static_cast<uint8_t>(pressed & -pressed);
    for (const Rung &r : ladder)
        if (r.mask == lowest) return r.level;
    return 0;
}

// Length of the command starting at p (FE 00 c ...), from its command byte.
size_t CommandLength(uint8_t command) {
    switch (command) {
    case 0x01:
    case 0x02:
    case 0x06:
        return 5;
    case 0x07:
        return 8;
    default:
        return 4;
    }
}

const char *CommandName(uint8_t command) {
    switch (command) {
    case 0x07:
        return "status-request";
    case 0x1A:
        return "dmo-on";
    case 0x1B:
        return "dmo-off";
    case 0x15:
        return "packet-watchdog-on";
    case 0x16:
        return "packet-watchdog-off";
    case 0x1C:
        return "encoder-watchdog-on";
    case 0x1D:
        return "encoder-watchdog-off";
    case 0x00:
        return "goodbye";
    default:
        return "unknown-command";
    }
}

class ImcOldProtocol final : public SimProtocol {
  public:
    ImcOldProtocol(SimDevice &device, const SimController &controller)
        : device_(device), controller_(controller), class_(ClassOf(device.config.deviceType)),
          clock_(device.options.fixedStepMs) {}

    void Receive(const uint8_t *bytes, size_t count, double now, ReplySink &out) override {
        host_.Feed(bytes, count, [&](const uint8_t *in, size_t size) { return Parse(in, size, now, out); });
    }

    double NextDeadline() const override { return watchdog_.Deadline(clock_, device_); }
    void Expire(double now) override { watchdog_.Expire(now, clock_, device_); }
    void HostClosed() override { SimLog("the host closed the line"); }

  private:
    size_t PacketLength() const { return 1 + (oneByte_ ? 1u : 2u) * static_cast<size_t>(controller_.axes); }

    size_t Parse(const uint8_t *in, size_t size, double now, ReplySink &out) {
        size_t at = 0;
        while (at < size) {
            const uint8_t *p = in + at;
            const size_t left = size - at;
            if (p[0] == kPacketStart) {
                const size_t n = PacketLength();
                if (left < n) return at;
                size_t command = 0;
                if (left > n && p[n] == kCommandStart) {
                    if (left < n + 3) return at;
                    command = CommandLength(p[n + 2]);
                    if (left < n + command) return at;
                    if (p[n + 1] != 0 || p[n + command - 1] != kCommandEnd) command = 0; // noise behind
                }
                ForcePacket(p, command ? p + n : nullptr, command, now, out);
                at += n + command;
            } else if (p[0] == kCommandStart) {
                if (left < 3) return at;
                const size_t length = CommandLength(p[2]);
                if (left < length) return at;
                if (p[1] != 0 || p[length - 1] != kCommandEnd) {
                    ++at;
                    continue;
                }
                Command(p, length, out);
                at += length;
            } else {
                // Zeros of the wake-up come back as they went, so a host reading back what it sent
                // before a reconnect finds them.
                if (p[0] == 0) {
                    out.Raw(p, 1);
                    ++echoed_;
                }
                ++at;
            }
        }
        return at;
    }

    // A command on its own (not behind a force packet): echoed, or answered for the axis query.
    void Command(const uint8_t *c, size_t length, ReplySink &out) {
        switch (c[2]) {
        case 0x00:
            // Goodbye, or the start of a reconnect: back to the two-byte format, motors off.
            StopMotors(device_);
            watchdog_.Stopped();
            oneByte_ = false;
            echoed_ = 0;
            out.Reply(c, length);
            echoed_ += length;
            return;
        case 0x01: {
            if (queried_ && !device_.faults.answerReconnect) {
                SimLog("reconnect axis query left unanswered");
                return;
            }
            if (queried_) SimLog("reconnect");
            queried_ = true;
            // A host reading back a whole packet's length before looking for the answer must not
            // eat into it: pad with zeros up to the length of the last packet.
            static const uint8_t zeros[256] = {};
            if (echoed_ < lastPacketLength_)
                out.Raw(zeros, std::min(sizeof zeros, lastPacketLength_ - echoed_));
            echoed_ = 0;
            const uint8_t answer[5] = {kCommandStart, 0, 0x01, static_cast<uint8_t>(controller_.axes),
                                       kCommandEnd};
            out.Reply(answer, sizeof answer);
            return;
        }
        case 0x02:
            if (c[3] != controller_.axes)
                SimLog("host set %d axes; the controller has %d", c[3], controller_.axes);
            break;
        case 0x03:
            oneByte_ = true;
            break;
        case 0x06:
            if (c[3] > 15) SimLog("baud code %d is invalid", c[3]);
            break;
        default:
            Switch(c[2]);
            break;
        }
        out.Reply(c, length);
    }

    // The switches a command can carry, alone or behind a force packet.
    void Switch(uint8_t command) {
        switch (command) {
        case 0x15:
            watchdog_.Switch(true);
            break;
        case 0x16:
            watchdog_.Switch(false);
            break;
        default:
            break; // DMO and the encoder watchdog gate nothing in the simulation
        }
    }

    // Runs per force packet: no allocation, no logging.
    void ForcePacket(const uint8_t *p, const uint8_t *command, size_t commandLength, double now,
                     ReplySink &out) {
        SimPhysics &physics = device_.physics;
        physics.Step(clock_.Step(now));
        watchdog_.Fed();
        const uint8_t *v = p + 1;
        for (int j = 0; j < controller_.axes; ++j) {
            const long native = oneByte_ ? Signed8(*v) * 16L : Signed16(v);
            v += oneByte_ ? 1 : 2;
            if (j < physics.Axes())
                physics.Body(j).motor = static_cast<double>(native) * physics.Body(j).forceScale;
        }
        uint8_t reply[kMaxReply];
        uint8_t *r = reply;
        *r++ = kPacketStart;
        for (int j = 0; j < controller_.axes; ++j)
            r = PutCount(r, j < physics.Axes() ? physics.Counts(j) : 0, !oneByte_);
        const char *seen = "";
        if (command) {
            seen = CommandName(command[2]);
            if (command[2] == 0x07) {
                r = Status(r);
            } else {
                Switch(command[2]);
                std::memcpy(r, command, commandLength);
                r += commandLength;
            }
        }
        lastPacketLength_ = PacketLength() + commandLength;
        out.Reply(reply, static_cast<size_t>(r - reply));
        if (device_.record) device_.record->Row(now - device_.startTime, physics, device_.toggles, seen);
    }

    bool Pressed(int toggle) const {
        return toggle < controller_.toggles && static_cast<size_t>(toggle) < device_.toggles.size() &&
               device_.toggles[static_cast<size_t>(toggle)];
    }

    uint8_t Mask(int first, int count) const {
        uint8_t m = 0;
        for (int b = first; b < first + count; ++b)
            if (Pressed(b)) m |= static_cast<uint8_t>(1 << b);
        return m;
    }

    // FE 00 07 s3 s4 s5 s6 A5.
    uint8_t *Status(uint8_t *r) const {
        long analog = device_.valuators.empty() ? 0 : device_.ValuatorCounts(0);
        const uint8_t level = static_cast<uint8_t>(std::clamp(analog, 0L, 5L)); // the host reads s3 / 51
        uint8_t s3 = static_cast<uint8_t>(level * 51), s4 = 0, s5 = 0xFF, s6 = 0;
        if (class_ == DeviceClass::kA) {
            // Buttons 0 .. 3 pull their bits low; the high nibble keeps s3 / 51 at the analog level.
            const uint8_t bits = static_cast<uint8_t>(~Mask(0, 4) & 0x0F);
            s3 = static_cast<uint8_t>(0xF0 | bits);
            for (int high = 0; high < 16; ++high) {
                const int candidate = high << 4 | bits;
                if (candidate / 51 == level) {
                    s3 = static_cast<uint8_t>(candidate);
                    break;
                }
            }
        } else {
            s4 = LadderLevel(kFirstLadder, Mask(0, 3));
            if (class_ == DeviceClass::kB) s6 = LadderLevel(kSecondLadder, Mask(4, 4));
            if (device_.config.deviceType == "ZDJStick3" && Pressed(3)) s5 = 0; // the trigger
        }
        const uint8_t status[8] = {kCommandStart, 0, 0x07, s3, s4, s5, s6, kCommandEnd};
        std::memcpy(r, status, sizeof status);
        return r + sizeof status;
    }

    static constexpr size_t kMaxReply = 1 + 2 * 64 + 8;

    SimDevice &device_;
    const SimController controller_;
    const DeviceClass class_;
    PacketClock clock_;
    PacketWatchdog watchdog_;
    bool oneByte_ = false;
    bool queried_ = false;
    size_t echoed_ = 0;           // bytes sent since the last goodbye or axis answer
    size_t lastPacketLength_ = 0; // of the last force packet with its command
    HostBytes host_;
};

} // namespace

std::unique_ptr<SimProtocol> MakeImcOldProtocol(SimDevice &device, std::string *error) {
    SimController controller;
    if (!ImcSettleDevice(device, &controller, error)) return nullptr;
    if (controller.mode > 1) {
        *error = "Mode0 " + std::to_string(controller.mode) + " has no packet format in the older protocol";
        return nullptr;
    }
    return std::make_unique<ImcOldProtocol>(device, controller);
}
