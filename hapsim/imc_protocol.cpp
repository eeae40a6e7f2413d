// The motion controller's current protocol, device side: the wake-up answer, the negotiation of
// counts, packet format and baud, and one reply per force packet with positions, valuators and a
// group of eight buttons; the packet watchdog stops the motors when packets stop.
#include <algorithm>
#include <cstring>

#include "hapsim/imc_common.h"
#include "hapsim/sim_log.h"
#include "hapsim/sim_protocols.h"
#include "hapsim/sim_record.h"

namespace {

constexpr uint8_t kPacketStart = 0xFF;
constexpr uint8_t kFrameStart = 0xFE;
constexpr uint8_t kWakeEnd = 0xA5;
// The wake-up answer: FE and three bytes, the last not A5 (which would mean the older protocol).
constexpr uint8_t kWakeAnswer[4] = {0xFE, 0x00, 0x00, 0x01};
// Values the controller hands out in commands 1, 3, 5 and 7 and expects back in 2, 4, 6 and 8.
constexpr uint8_t kChallenge[4] = {0x21, 0x43, 0x65, 0x07};

const char *CommandName(uint8_t command) {
    switch (command) {
    case 0x12:
        return "packet-watchdog-on";
    case 0x13:
        return "packet-watchdog-off";
    case 0x14:
        return "encoder-watchdog-on";
    case 0x15:
        return "encoder-watchdog-off";
    case 0x16:
        return "dmo-on";
    case 0x17:
        return "dmo-off";
    default:
        return "unknown-command";
    }
}

class ImcProtocol final : public SimProtocol {
  public:
    ImcProtocol(SimDevice &device, const SimController &controller)
        : device_(device), controller_(controller), imode_(controller.imode & 7),
          clock_(device.options.fixedStepMs) {}

    void Receive(const uint8_t *bytes, size_t count, double now, ReplySink &out) override {
        host_.Feed(bytes, count, [&](const uint8_t *in, size_t size) { return Parse(in, size, now, out); });
    }

    double NextDeadline() const override { return watchdog_.Deadline(clock_, device_); }
    void Expire(double now) override { watchdog_.Expire(now, clock_, device_); }

    void HostClosed() override { SimLog("the host closed the line"); }

  private:
    bool TwoBytes() const { return (imode_ & 4) != 0; }
    size_t PacketLength() const {
        const size_t w = TwoBytes() ? 2 : 1;
        return 1 + w * static_cast<size_t>(controller_.axes) +
               ((imode_ & 2) ? w * static_cast<size_t>(controller_.valuators) : 0) + ((imode_ & 1) ? 1 : 0);
    }

    // Consumes what it can from the front of the host's bytes; returns the bytes used (complete items and
    // skipped noise). Items cut short by the read stay for the next call.
    size_t Parse(const uint8_t *in, size_t size, double now, ReplySink &out) {
        size_t at = 0;
        while (at < size) {
            const uint8_t *p = in + at;
            const size_t left = size - at;
            if (p[0] == kPacketStart && awake_) {
                const size_t n = PacketLength();
                // A command rides right behind the packet; a packet with nothing behind it yet is
                // complete (the host writes a packet and its command in one write).
                if (left < n) return at;
                int command = -1;
                if (left > n && p[n] == kFrameStart) {
                    if (left < n + 4) return at;
                    if (p[n + 1] == 0 && p[n + 2] == 0) command = p[n + 3];
                }
                ForcePacket(p, command, now, out);
                at += n + (command >= 0 ? 4 : 0);
            } else if (p[0] == kFrameStart) {
                if (left < 4) return at;
                if (p[1] != 0 || p[2] != 0) {
                    ++at;
                } else if (p[3] == kWakeEnd) {
                    WakeUp(out);
                    at += 4;
                } else {
                    if (left < 7) return at;
                    if (awake_) Frame(p, out);
                    at += 7;
                }
            } else {
                ++at; // zeros of a wake-up or a resynchronisation, line noise
            }
        }
        return at;
    }

    void WakeUp(ReplySink &out) {
        if (awake_ && !device_.faults.answerReconnect) {
            SimLog("reconnect wake-up left unanswered");
            return;
        }
        if (awake_) SimLog("reconnect wake-up");
        awake_ = true;
        out.Reply(kWakeAnswer, sizeof kWakeAnswer);
    }

    void SendFrame(uint8_t type, uint8_t value, ReplySink &out) {
        uint8_t f[7] = {kFrameStart, 0, 0, type, 1, value, 0};
        for (int i = 0; i < 6; ++i) f[6] ^= f[i];
        out.Reply(f, sizeof f);
    }

    // A 7-byte command frame; the goodbye frame carries 0 where commands carry 1 and no valid check.
    void Frame(const uint8_t *f, ReplySink &out) {
        const uint8_t command = f[3], value = f[5];
        if (f[4] == 0) {
            StopMotors(device_);
            watchdog_.Stopped();
            watchdog_.Switch(false);
            encoderWatchdog_ = dmo_ = false;
            awake_ = false;
            SendFrame(0, 0, out);
            SimLog("goodbye: controller off until the next wake-up");
            return;
        }
        uint8_t check = 0;
        for (int i = 0; i < 6; ++i) check ^= f[i];
        if (check != f[6] || f[4] != 1) {
            SimLog("command frame with a bad check byte ignored");
            return;
        }
        switch (command) {
        case 1:
        case 3:
        case 5:
        case 7:
            SendFrame(command, kChallenge[command / 2], out);
            break;
        case 2:
            SendFrame(2, CheckEcho(command, value), out);
            break;
        case 4:
            CheckEcho(command, value);
            SendFrame(4, static_cast<uint8_t>(controller_.axes), out);
            break;
        case 6:
            CheckEcho(command, value);
            SendFrame(6, static_cast<uint8_t>(controller_.valuators), out);
            break;
        case 8:
            CheckEcho(command, value);
            SendFrame(8, static_cast<uint8_t>(controller_.toggles), out);
            break;
        case 9:
            if (value > 7) {
                SimLog("packet format %d refused, keeping %d", value, imode_);
            } else {
                if (value != controller_.imode)
                    SimLog("host chose packet format %d (IMode0 says %d)", value, controller_.imode);
                imode_ = value;
            }
            SendFrame(9, static_cast<uint8_t>(imode_), out);
            break;
        case 10:
            if (value > 15) SimLog("baud code %d is invalid", value);
            SendFrame(10, value, out);
            break;
        default:
            SimLog("unknown command %d answered with 0", command);
            SendFrame(command, 0, out);
        }
    }

    // Commands 2, 4, 6 and 8 carry back the value commands 1, 3, 5 and 7 handed out; a wrong one is
    // logged and answered anyway.
    uint8_t CheckEcho(uint8_t command, uint8_t value) {
        const uint8_t expected = kChallenge[command / 2 - 1];
        if (value != expected) SimLog("command %d carried 0x%02X, not 0x%02X", command, value, expected);
        return value;
    }

    // Runs per force packet: no allocation, no logging.
    void ForcePacket(const uint8_t *p, int command, double now, ReplySink &out) {
        SimPhysics &physics = device_.physics;
        physics.Step(clock_.Step(now));
        watchdog_.Fed();
        const bool two = TwoBytes();
        const uint8_t *v = p + 1;
        for (int j = 0; j < controller_.axes; ++j) {
            long native = two ? Signed16(v) : Signed8(*v) * 32L;
            v += two ? 2 : 1;
            if (j < physics.Axes())
                physics.Body(j).motor = static_cast<double>(native) * physics.Body(j).forceScale;
        }
        const char *seen = "";
        if (command >= 0) {
            seen = CommandName(static_cast<uint8_t>(command));
            switch (command) {
            case 0x12:
                watchdog_.Switch(true);
                break;
            case 0x13:
                watchdog_.Switch(false);
                break;
            case 0x14:
                encoderWatchdog_ = true;
                break;
            case 0x15:
                encoderWatchdog_ = false;
                break;
            case 0x16:
                dmo_ = true;
                break;
            case 0x17:
                dmo_ = false;
                break;
            default:
                break;
            }
        }

        uint8_t reply[kMaxReply];
        uint8_t *r = reply;
        *r++ = kPacketStart;
        for (int j = 0; j < controller_.axes; ++j)
            r = PutCount(r, j < physics.Axes() ? physics.Counts(j) : 0, two);
        if (imode_ & 2) {
            for (int k = 0; k < controller_.valuators; ++k)
                r = PutCount(
                    r, k < static_cast<int>(device_.valuators.size()) ? device_.ValuatorCounts(k) : 0, two);
        }
        if (imode_ & 1) *r++ = ToggleByte();
        if (command >= 0) {
            const uint8_t echo[4] = {kFrameStart, 0, 0, static_cast<uint8_t>(command)};
            std::memcpy(r, echo, 4);
            r += 4;
        }
        out.Reply(reply, static_cast<size_t>(r - reply));
        if (device_.record) device_.record->Row(now - device_.startTime, physics, device_.toggles, seen);
    }

    // Eight toggles per reply, most significant bit first, groups in rotation as the host expects.
    uint8_t ToggleByte() {
        const int count = controller_.toggles;
        if (count <= toggleCursor_) toggleCursor_ = 0;
        uint8_t byte = 0;
        for (int b = 0; b < 8 && toggleCursor_ + b < count; ++b) {
            const size_t t = static_cast<size_t>(toggleCursor_ + b);
            if (t < device_.toggles.size() && device_.toggles[t]) byte |= static_cast<uint8_t>(0x80 >> b);
        }
        toggleCursor_ += 8;
        return byte;
    }

    static constexpr size_t kMaxReply = 1 + 2 * 64 + 2 * 64 + 1 + 4;

    SimDevice &device_;
    const SimController controller_;
    int imode_;
    PacketClock clock_;
    bool awake_ = false;
    PacketWatchdog watchdog_;
    bool encoderWatchdog_ = false, dmo_ = false; // kept as the controller would; nothing here acts on them
    int toggleCursor_ = 0;
    HostBytes host_;
};

} // namespace

std::unique_ptr<SimProtocol> MakeImcProtocol(SimDevice &device, std::string *error) {
    SimController controller;
    if (!ImcSettleDevice(device, &controller, error)) return nullptr;
    return std::make_unique<ImcProtocol>(device, controller);
}
