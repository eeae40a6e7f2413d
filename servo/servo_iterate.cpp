// The servo tick, stage by stage.
#include "servo/servo_iterate.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "controls/framework/do_controls.h"
#include "devices/device_channel.h"
#include "devices/safe_stop.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"

namespace {

// A record whose scale or extents were never configured yields 0 rather than an infinity or NaN
// that would reach its force and thermal state.
inline double PerScale(double native, double scale) { return scale != 0 ? native / scale : 0; }
inline double Span(const PF_Axis &a) { return a.maxExtent - a.minExtent; }
// The normalized range from -1 to 1 is 2 wide, hence the factor: 0.5 m/s over a span of 4 m is
// 0.25.
inline double PerSpan(double metric, double span) { return span != 0 ? metric / span * 2 : 0; }

// A working force takes a limit with its own sign; the negative value only when it is below zero.
inline double WithSign(double limit, double f) { return f < 0 ? -limit : limit; }

// dt of zero or less (a constant application clock) gives no new derivative: the last one holds.
inline bool UsableDt(double dt) { return dt > 0 && std::isfinite(dt); }

bool IsDummy() { return std::strcmp(PF_ALL.deviceType, "Dummy") == 0; }

// The stages between the read and the write, under the server lock: the failure's message, or
// nullptr when every stage went through.
const char *Compute() {
    if (!Calculate_Time()) return "ServoIterateOnce(Calculate_Time failed)";
    if (!UpdateToggles() || !Calculate_Poss()) return "ServoIterateOnce(Calculate_Poss failed)";
    if (!Calculate_Vels()) return "ServoIterateOnce(Calculate_Vels failed)";
    if (!Calculate_Accs()) return "ServoIterateOnce(Calculate_Accs failed)";
    if (!DoControls() || !ApplyCondenser()) return "ServoIterateOnce(DoControls failed)";
    if (!DoLimit()) return "ServoIterateOnce(DoLimit failed)";
    if (!Calculate_Forces()) return "ServoIterateOnce(Calculate_Forces failed)";
    return nullptr;
}

// A tick whose channel went away under it.
int EndAbandoned() {
    ServerLock lock;
    PF_ALL.tickInProgress = 0;
    return 1;
}

// One device operation of the tick under the device lock alone, its errors deferred. False, doing
// nothing, when the channel was closed or replaced since the tick looked at it.
bool DeviceStep(uint32_t generation, DeferServerErrors &errors, int (*op)(DeviceChannel *), DeviceChannel *dc,
                int *result) {
    DeviceLock device;
    if (PF_ALL.channelGeneration != generation) return false;
    errors.Start();
    *result = op(dc);
    errors.Stop();
    return true;
}

} // namespace

// Must precede the derivative stages, which index the rings by the cur and prev set here. The
// first tick has no earlier time to subtract, so dt is the nominal period: 2 ms gives 0.002.
int Calculate_Time() {
    PF_Server &s = PF_ALL;
    s.prev = s.cur;
    s.cur = static_cast<uint16_t>((s.cur + 1) % kRingSlots);
    s.times[s.cur] = PF_GetTime();
    if (s.tickCount > 0) {
        s.dt = s.times[s.cur] - s.times[s.prev];
        return 1;
    }
    s.dt = s.timerPeriod * 0.001;
    for (PF_Axis &a : AxisRecords()) {
        for (int i = 0; i < kRingSlots; ++i) a.posRing[i] = a.velRing[i] = a.accRing[i] = 0;
    }
    return 1;
}

// Edges last one tick: states 0, 1, 1, 0 give pressed 0, 1, 0, 0 and released 0, 0, 0, 1. The old
// state is overwritten last, or no edge would show.
int UpdateToggles() {
    for (PF_Toggle &t : ToggleRecords()) {
        if (t.state == 1) {
            t.released = 0;
            t.pressed = t.previous == 0;
        } else {
            t.pressed = 0;
            t.released = t.previous == 1;
        }
        t.previous = t.state;
    }
    return 1;
}

int Calculate_Poss() {
    const uint16_t cur = PF_ALL.cur, prev = PF_ALL.prev;
    for (PF_Axis &a : AxisRecords()) {
        a.posNative[cur] = a.rawPos - a.home;
        // posFilter weighs the new sample: 0.25 moves a native position from 0 to 25 when 100 is
        // read. Zero turns the filter off.
        if (a.posFilter > 0) a.posNative[cur] = (1 - a.posFilter) * a.posNative[prev] + a.posFilter * a.posNative[cur];
        a.pos = PerScale(a.posNative[cur], a.scale);
        double span = Span(a);
        a.posNorm = span != 0 ? (a.pos - a.minExtent) / span * 2 - 1 : 0;
        a.posRing[cur] = a.pos;
    }
    return 1;
}

int Calculate_Vels() {
    const uint16_t cur = PF_ALL.cur, prev = PF_ALL.prev;
    const double dt = PF_ALL.dt;
    const bool usable = UsableDt(dt);
    for (PF_Axis &a : AxisRecords()) {
        a.velNative[cur] = usable ? (a.posNative[cur] - a.posNative[prev]) / dt : a.velNative[prev];
        // Zero is no off switch here, unlike posFilter: a velFilter of 0 keeps the previous
        // velocity and 1 takes the new one whole.
        a.velNative[cur] = (1 - a.velFilter) * a.velNative[prev] + a.velFilter * a.velNative[cur];
        a.vel = PerScale(a.velNative[cur], a.scale);
        a.velNorm = PerSpan(a.vel, Span(a));
        a.velRing[cur] = a.vel;
    }
    return 1;
}

int Calculate_Accs() {
    const uint16_t cur = PF_ALL.cur, prev = PF_ALL.prev;
    const double dt = PF_ALL.dt;
    const bool usable = UsableDt(dt);
    for (PF_Axis &a : AxisRecords()) {
        a.accNative[cur] = usable ? (a.velNative[cur] - a.velNative[prev]) / dt : a.accNative[prev];
        a.accNative[cur] = (1 - a.accFilter) * a.accNative[prev] + a.accFilter * a.accNative[cur];
        a.acc = PerScale(a.accNative[cur], a.scale);
        a.accNorm = PerSpan(a.acc, Span(a));
        a.accRing[cur] = a.acc;
    }
    return 1;
}

// Scales force by a peak that rises at once and decays at condenserRate. With maxForce 2 and a
// peak of 4, a force of 4 becomes 2 and a following force of 1 becomes 0.5, so proportions survive
// where clipping would flatten them.
int ApplyCondenser() {
    const uint16_t cur = PF_ALL.cur;
    const double dt = PF_ALL.dt;
    for (PF_Axis &a : AxisRecords()) {
        if (!(a.condenserRate > 0)) continue;
        a.condenserPeak -= a.condenserRate * dt;
        double magnitude = std::fabs(a.force[cur]);
        if (magnitude > a.condenserPeak) a.condenserPeak = magnitude;
        if (a.condenserPeak > a.maxForce) a.force[cur] = a.force[cur] * a.maxForce / a.condenserPeak;
    }
    return 1;
}

int DoLimit() {
    const uint16_t cur = PF_ALL.cur, prev = PF_ALL.prev;
    const uint16_t enable = PF_ALL.limitEnable;
    const double dt = PF_ALL.dt;
    for (PF_Axis &a : AxisRecords()) {
        // The gain is added with its own sign, so a spring that pulls back to 0 needs a negative
        // pdKp.
        if (a.pdKp != 0) a.force[cur] += a.pos * a.pdKp;
        if (a.pdKv != 0) a.force[cur] += a.vel * a.pdKv;
        double f = a.force[cur] + a.forceOffset;
        // Clamped before the limit terms so that they can win: with maxForce 2, a command of 50
        // and a limit term of -3 give -1, whereas the unclamped sum of 47 would end at +2.
        if (std::fabs(f) > a.maxForce) f = WithSign(a.maxForce, f);
        if (enable & kLimitVelocity) {
            // With a limit of 1, a gain of 4 and a velocity of 1.5 this adds -2; at -1.5 the next
            // line adds +2.
            if (a.vel > a.velLimit) f += (a.velLimit - a.vel) * a.velLimitGain;
            if (a.vel < -a.velLimit) f -= (a.velLimit + a.vel) * a.velLimitGain;
        }
        if (enable & kLimitPosition) {
            if (a.pos < a.posLimitMin) f += (a.posLimitMin - a.pos) * a.posLimitGain - a.posLimitDamping * a.vel;
            if (a.pos > a.posLimitMax) f += (a.posLimitMax - a.pos) * a.posLimitGain - a.posLimitDamping * a.vel;
        }
        if (enable & kLimitAcceleration) {
            if (a.acc > a.accLimit) f += (a.accLimit - a.acc) * a.accLimitGain;
            if (a.acc < -a.accLimit) f -= (a.acc + a.accLimit) * a.accLimitGain;
        }
        if (enable & kLimitThermal) {
            double c = a.heatGain * dt;
            // Heating follows the square of the force settled on in the last tick, since this
            // tick's is not known yet. The clamps below keep the square root's argument from going
            // negative.
            a.heat += c * a.limitedForce[prev] * a.limitedForce[prev] - a.heatLoss * dt;
            if (a.heat < a.heatMin) a.heat = a.heatMin;
            if (a.heat > a.heatMax) a.heat = a.heatMax;
            // The force whose heating would use up the remaining room in one tick: heatMax 100,
            // heat 96 and c 1 allow 2. Above that the axis drops to continuousForce. A c of 0
            // would divide by zero.
            double allowed = c > 0 ? std::sqrt((a.heatMax - a.heat) / c) : a.continuousForce;
            if (std::fabs(f) > allowed) f = WithSign(a.continuousForce, f);
        }
        // The limit terms may have pushed the sum past maxForce again.
        if (std::fabs(f) > a.maxForce) f = WithSign(a.maxForce, f);
        // A NaN passes every comparison above; a motor must never be commanded one.
        if (!std::isfinite(f)) f = 0;
        a.limitedForce[cur] = f;
    }
    return 1;
}

int Calculate_Forces() {
    const uint16_t cur = PF_ALL.cur;
    for (PF_Axis &a : AxisRecords()) a.forceOut = a.forceScale != 0 ? a.limitedForce[cur] / a.forceScale : 0;
    return 1;
}

// Picks the home that makes the present raw position read as 0 or as an extent: rawPos 700,
// maxExtent 1 and scale 1000 give home -300, so the next tick reads 1000 / 1000 = 1.
int ApplyHoming() {
    PF_Server &s = PF_ALL;
    if (s.homeMode == kHomeNone) return 1;
    std::span<PF_Axis> records = AxisRecords();
    for (size_t i = 0; i < records.size() && i < 32; ++i) {
        if (!(s.homeMask & (1u << i))) continue;
        PF_Axis &a = records[i];
        switch (s.homeMode) {
        case kHomeReset: a.home = a.rawPos; break;
        case kHomeMaxExtent: a.home = a.rawPos - a.maxExtent * a.scale; break;
        case kHomeMinExtent: a.home = a.rawPos - a.minExtent * a.scale; break;
        default: break;
        }
    }
    // A request acts once; left set, it would pin the position on every tick.
    s.homeMode = kHomeNone;
    s.homeMask = 0;
    return 1;
}

// The tick takes the locks one at a time (see server_lock.h): the device is read and written under
// the device lock alone, so a request waits at most for the computing, never for the line.
int ServoIterateOnce() {
    PF_Server &s = PF_ALL;
    DeferServerErrors errors;
    DeviceChannel *dc = nullptr;
    uint32_t generation = 0;
    bool io = false, latched = false;
    // A tick without device I/O (the dummy) keeps the lock throughout: the later scopes then nest
    // for free, and the tick costs one lock as before.
    std::optional<ServerLock> held;
    held.emplace();
    {
        latched = ServerErrorPending();
        if (!latched) {
            if (!s.servoRunning) return 1;
            if (s.tickInProgress) {
                ++s.overruns;
                return 1;
            }
            s.tickInProgress = 1;
            // The dummy runs on whatever positions the records hold: it is never read or written.
            io = !IsDummy();
            if (io) {
                dc = s.channel.get();
                generation = s.channelGeneration;
                if (dc) FrameFromRecords(dc->frame);
                errors.Snapshot();
            }
        }
    }
    if (io || latched) held.reset();
    if (latched) {
        DCSafeStop(false);
        return 0;
    }
    int ok = 1;
    // A channel closed or replaced in the meantime ends the tick without a word: its closing
    // sequence left the device with zero force.
    if (io && !DeviceStep(generation, errors, DCReadFrame, dc, &ok)) return EndAbandoned();
    const char *failure = nullptr;
    {
        ServerLock lock;
        errors.Publish();
        if (io && s.channelGeneration != generation) return EndAbandoned();
        if (!ok) {
            failure = "ServoIterateOnce(DCGetData failed)";
        } else {
            if (dc) RecordsFromFrame(dc->frame);
            failure = Compute();
            if (!failure && dc) ForcesToFrame(dc->frame);
        }
        if (!failure) errors.Snapshot();
    }
    if (!failure && io && !DeviceStep(generation, errors, DCWriteFrame, dc, &ok)) return EndAbandoned();
    {
        ServerLock lock;
        errors.Publish();
        if (!failure && io && s.channelGeneration != generation) return EndAbandoned();
        if (!failure && !ok) failure = "ServoIterateOnce(DCPutData failed)";
        if (!failure) {
            ApplyHoming();
            ++s.tickCount;
            s.tickInProgress = 0;
            return 1;
        }
        RecordServerError(0, "%s", failure);
        // Cleared before the stop's own write, so that nothing waits on a tick that will not finish.
        s.tickInProgress = 0;
    }
    DCSafeStop(true); // the servo stops here: leave the device without force
    return 0;
}
