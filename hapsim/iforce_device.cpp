// The simulated IForce stick: '+'-framed commands and replies, position reports at the period the
// host sets (sent behind its forces frames, so a host that stops servoing hears nothing more), and
// two axes of the shared mechanics read out as unsigned 8-bit positions centred at 128, with
// sixteen buttons.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "devices/iforce/iforce_protocol.h"
#include "hapsim/sim_log.h"
#include "hapsim/sim_protocols.h"
#include "hapsim/sim_record.h"

namespace {

using namespace iforce;

constexpr int kStickAxes = 2;
constexpr int kButtons = 16;
constexpr long kCentre = 128;
// Reports a host that stalled has missed are not all sent at once: a real line would have carried
// them over the stall, and the host wants only the newest.
constexpr int kMaxReportsAtOnce = 4;

class IForceProtocol : public SimProtocol {
  public:
    explicit IForceProtocol(SimDevice &device) : d_(device) {}

    void Receive(const uint8_t *bytes, size_t count, double now, ReplySink &out) override {
        for (size_t i = 0; i < count; ++i) Take(bytes[i], now, out);
    }

    // Only the watchdog: reports go out with the replies to the host's frames, which a servoing
    // host sends every period.
    double NextDeadline() const override {
        if (lastForces_ > 0 && d_.options.watchdogMs > 0) return lastForces_ + d_.options.watchdogMs * 0.001;
        return kNever;
    }

    void Expire(double now) override {
        // A host that stopped sending forces must not leave the motors pushing.
        if (lastForces_ > 0 && d_.options.watchdogMs > 0 &&
            now >= lastForces_ + d_.options.watchdogMs * 0.001) {
            SetMotors(0, 0);
            lastForces_ = 0;
            if (d_.record) d_.record->Event(now - d_.startTime, d_.physics, d_.toggles, "watchdog-stop");
        }
    }

    void HostClosed() override {
        SetMotors(0, 0);
        if (d_.record)
            d_.record->Event(MonotonicSeconds() - d_.startTime, d_.physics, d_.toggles, "host-closed");
        reporting_ = false;
        armed_ = false;
        lastForces_ = 0;
        have_ = 0;
    }

    // Position reports due by now, at most a few; called whenever the loop gives the protocol a
    // chance to send.
    void SendDueReports(double now, ReplySink &out) {
        if (!reporting_ || now < nextReport_) return;
        if (reportPeriod_ <= 0) {
            if (Silent(now)) return;
            Step(now);
            return SendPosition(out);
        }
        int n = 0;
        while (now >= nextReport_ && n < kMaxReportsAtOnce) {
            nextReport_ += reportPeriod_;
            ++n;
        }
        if (now >= nextReport_) nextReport_ = now + reportPeriod_;
        if (Silent(now)) return;
        Step(now);
        SendPosition(out);
    }

  private:
    bool Silent(double now) const { return now < d_.faults.silentUntil; }

    void SetMotors(int8_t f0, int8_t f1) {
        for (int a = 0; a < kStickAxes && a < d_.physics.Axes(); ++a) {
            SimAxisBody &b = d_.physics.Body(a);
            b.motor = (a == 0 ? f0 : f1) * b.forceScale;
        }
    }

    // Integrates the mechanics up to now: per force frame with --fixed-step, else by wall clock.
    void Step(double now) {
        if (d_.options.fixedStepMs > 0) return;
        if (lastStep_ > 0) d_.physics.Step(std::min(now - lastStep_, kMaxStepSeconds));
        lastStep_ = now;
    }

    uint8_t Position(int axis) const {
        if (axis >= d_.physics.Axes()) return kCentre;
        return static_cast<uint8_t>(std::clamp(kCentre + d_.physics.Counts(axis), 0L, 255L));
    }

    void SendPosition(ReplySink &out) {
        unsigned buttons = 0;
        for (int i = 0; i < kButtons && i < static_cast<int>(d_.toggles.size()); ++i)
            if (d_.toggles[static_cast<size_t>(i)]) buttons |= 1u << i;
        const uint8_t data[4] = {Position(0), Position(1), static_cast<uint8_t>(buttons & 0xFF),
                                 static_cast<uint8_t>(buttons >> 8)};
        Send(out, kPosition, data, sizeof data);
    }

    void Send(ReplySink &out, uint8_t type, const uint8_t *data, size_t n) {
        uint8_t frame[kMaxFrame];
        out.Reply(frame, BuildFrame(frame, type, data, n));
    }

    // Collects the host's bytes into frames: a byte that starts no frame, or a frame whose check
    // byte is wrong, is skipped.
    void Take(uint8_t byte, double now, ReplySink &out) {
        if (have_ == 0 && byte != kFrameStart) return;
        frame_[have_++] = byte;
        if (have_ == 3 && frame_[2] > kMaxFrameData) {
            Resync();
            return;
        }
        if (have_ < 3 || have_ < frame_[2] + kFrameOverhead) return;
        const size_t n = have_;
        have_ = 0;
        if (CheckByte(frame_, n - 1) != frame_[n - 1]) {
            // Look for a frame start inside the rejected bytes.
            uint8_t rest[kMaxFrame];
            std::memcpy(rest, frame_ + 1, n - 1);
            for (size_t i = 0; i < n - 1; ++i) Take(rest[i], now, out);
            return;
        }
        Handle(frame_[1], frame_ + 3, frame_[2], now, out);
    }

    void Resync() {
        uint8_t rest[3];
        std::memcpy(rest, frame_ + 1, 2);
        have_ = 0;
        for (int i = 0; i < 2; ++i)
            if (have_ > 0 || rest[i] == kFrameStart) frame_[have_++] = rest[i];
    }

    void Handle(uint8_t type, const uint8_t *data, size_t n, double now, ReplySink &out) {
        static const uint8_t kVersionData[] = {2, 0};
        static const uint8_t kNameData[] = {'S', 'I', 'M'};
        switch (type) {
        case kReset:
            SetMotors(0, 0);
            reporting_ = false;
            armed_ = false;
            return Answer(out, now, kReset, nullptr, 0);
        case kHello:
            return Answer(out, now, kHelloReply, nullptr, 0);
        case kVersion:
            return Answer(out, now, kVersion, kVersionData, sizeof kVersionData);
        case kDescribe:
        case kModel:
        case kParameters:
            return Answer(out, now, type, nullptr, 0);
        case kName:
            return Answer(out, now, kName, kNameData, sizeof kNameData);
        case kAxes: {
            const uint8_t axes[1] = {kStickAxes};
            return Answer(out, now, kAxes, axes, 1);
        }
        case kArm:
            armed_ = true;
            return;
        case kDisarm:
            armed_ = false;
            reporting_ = false;
            SetMotors(0, 0);
            return;
        case kReportPeriod:
            if (n < 1) return;
            // A period of 0 asks for no pacing: a report right after every forces frame.
            reporting_ = true;
            reportPeriod_ = data[0] * 0.001;
            SimLog("position reports every %d ms", data[0]); // once a start-up, not per packet
            nextReport_ = now + reportPeriod_;
            return;
        case kForces:
            if (n < 2) return;
            Forces(static_cast<int8_t>(data[0]), static_cast<int8_t>(data[1]), now);
            SendDueReports(now, out);
            return;
        default:
            return; // unknown frames are ignored, as the device does
        }
    }

    void Answer(ReplySink &out, double now, uint8_t type, const uint8_t *data, size_t n) {
        if (!Silent(now)) Send(out, type, data, n);
    }

    void Forces(int8_t f0, int8_t f1, double now) {
        if (d_.options.fixedStepMs > 0)
            d_.physics.Step(d_.options.fixedStepMs * 0.001);
        else
            Step(now);
        if (armed_)
            SetMotors(f0, f1);
        else
            SetMotors(0, 0);
        lastForces_ = now;
        if (d_.record) d_.record->Row(now - d_.startTime, d_.physics, d_.toggles, armed_ ? "" : "disarmed");
    }

    SimDevice &d_;
    uint8_t frame_[kMaxFrame] = {};
    size_t have_ = 0;
    bool reporting_ = false;
    double reportPeriod_ = 0; // seconds
    double nextReport_ = 0;
    double lastForces_ = 0;
    double lastStep_ = 0;
    bool armed_ = false;
};

} // namespace

std::unique_ptr<SimProtocol> MakeIForceProtocol(SimDevice &device, std::string *error) {
    if (device.config.numPAxes < kStickAxes) {
        *error = "the IForce stick has two powered axes; the configuration gives " +
                 std::to_string(device.config.numPAxes);
        return nullptr;
    }
    // The host opens the port its "IFORCE" line names.
    for (const SimConfigLine &l : device.config.lines)
        if (l.key == "IFORCE" && !l.values.empty() && PortNumber(l.values[0]) > 0) device.port = l.values[0];
    return std::make_unique<IForceProtocol>(device);
}
