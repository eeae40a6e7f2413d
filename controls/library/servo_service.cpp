// Types that serve the server rather than an effect: the servo timing monitor ("wTIM"), the DMO
// switch ("wDMO"), end-stop calibration ("wCAL") and homing ("wHOM").
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "controls/library/control_support.h"
#include "servo/pf_server.h"

namespace {

using namespace controls;

uint16_t ClearPokeBits(CntlInstance &c) {
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

// The powered axis a calibration or home instance names, or null: the field is the client's and
// the table can shrink under the instance. Valuators have no motor to drive.
PF_Axis *PoweredAxis(uint16_t axis) {
    std::span<PF_Axis> records = AxisRecords();
    if (axis >= PF_ALL.numAxes || axis >= records.size()) return nullptr;
    return &records[axis];
}

// ---- Time ----

constexpr int kProfileBins = 10;
constexpr float kProfileLimit = 0.05f; // 5 ms bins; longer intervals are not counted

struct TimeControl : CntlPrivate {
    Elements<float> rate, averagePeriod, smallestPeriod, largestPeriod, rateRecent, averagePeriodRecent, timesHit;
    Elements<float> profile;
    // Kept in double: a float total stops absorbing millisecond steps within hours of servoing.
    double total = 0;
    bool firstTick = true;
};

constexpr const char *kTimeFormat = "fffffffffffffffff"; // seven scalars, then the profile

uint16_t TimeInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, kTimeFormat);
    if (!c) return 1;
    auto p = std::make_unique<TimeControl>();
    p->rate = ElementsAt<float>(*c, 0);
    p->averagePeriod = ElementsAt<float>(*c, 1);
    p->smallestPeriod = ElementsAt<float>(*c, 2);
    p->largestPeriod = ElementsAt<float>(*c, 3);
    p->rateRecent = ElementsAt<float>(*c, 4);
    p->averagePeriodRecent = ElementsAt<float>(*c, 5);
    p->timesHit = ElementsAt<float>(*c, 6);
    p->profile = ElementsAt<float>(*c, 7, kProfileBins);
    p->smallestPeriod.Set(1000.0f);
    c->priv = std::move(p);
    return 1;
}

uint16_t TimeRun(CntlInstance &c) {
    TimeControl *p = PrivateOf<TimeControl>(c);
    if (!p) return 1;
    // The tick that finds the monitor new has no interval of its own since it started.
    if (p->firstTick) {
        p->firstTick = false;
        return 1;
    }
    const float dt = static_cast<float>(PF_ALL.dt);
    // An interval that is negative or not a number is no tick length; counting it would corrupt
    // the total and c.selfIndex the profile out of its range.
    if (!(dt >= 0) || !std::isfinite(dt)) return 1;

    const float hits = p->timesHit.Get() + 1.0f; // saturates at 2^24, as a float count does
    p->timesHit.Set(hits);
    p->total += dt;
    if (p->smallestPeriod.Get() > dt) p->smallestPeriod.Set(dt);
    if (p->largestPeriod.Get() < dt) p->largestPeriod.Set(dt);

    const float rate = p->total != 0 ? static_cast<float>(hits / p->total) : 0.0f;
    p->rate.Set(rate);
    p->averagePeriod.Set(rate > 0 ? 1.0f / rate : 0.0f);

    const float recent = 0.9f * p->averagePeriodRecent.Get() + 0.1f * dt;
    p->averagePeriodRecent.Set(recent);
    p->rateRecent.Set(recent > 0 ? 1.0f / recent : 0.0f); // 0 while every interval so far was 0

    if (dt < kProfileLimit) {
        // Rounding can carry an interval just short of the limit to 10.
        const int bin = std::min(static_cast<int>(dt * 10.0f * 20.0f), kProfileBins - 1);
        p->profile.Set(static_cast<size_t>(bin), p->profile.Get(static_cast<size_t>(bin)) + 1.0f);
    }
    return 1;
}

// ---- DMO ----

uint16_t DmoAfterPoke(CntlInstance &inst) {
    if (CntlInstance *c = LaidOut(inst, "w")) PF_ALL.dmo = c->Get<uint16_t>(0);
    return 1;
}

// ---- Calibration and home ----

// Both work in metric units whatever the instance's, and replace the axis's accumulated force
// rather than add to it.
double MetricPosition(const PF_Axis &a) {
    return a.posRing[PF_ALL.cur];
}
double MetricVelocity(const PF_Axis &a) {
    return a.velRing[PF_ALL.cur];
}
void ReplaceForce(PF_Axis &a, double f) {
    a.force[PF_ALL.cur] = f;
}

enum : uint16_t { kIdle = 0, kSeeking = 1, kHolding = 2 };
enum : uint16_t { kHomeIdle = 0, kSettled = 2 };

struct CalibrationControl : CntlPrivate {
    Elements<uint16_t> active, axis;
    Elements<int16_t> direction;
    Elements<float> vel, kv, force, time, hold;
    double stopped = 0; // seconds the axis has stood still while seeking
};

// Re-references the axis so that its current position reads `extent`. The offset is native, so
// the metric difference is converted; every recorded position moves with it, so the next tick's
// filter and derivatives see no jump and no axis speed comes of the re-reference.
void ReReference(PF_Axis &a, double extent) {
    const double shiftNative = (MetricPosition(a) - extent) * a.scale;
    if (shiftNative == 0 || !std::isfinite(shiftNative)) return;
    a.home += shiftNative;
    const double shift = shiftNative / a.scale; // scale is non-zero here
    for (int i = 0; i < kRingSlots; ++i) {
        a.posNative[i] -= shiftNative;
        a.posRing[i] -= shift;
    }
    a.pos -= shift;
    const double span = a.maxExtent - a.minExtent;
    a.posNorm = span != 0 ? (a.pos - a.minExtent) / span * 2 - 1 : 0;
}

uint16_t CalibrationInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "wwwfffff");
    if (!c) return 1;
    auto p = std::make_unique<CalibrationControl>();
    p->active = ElementsAt<uint16_t>(*c, 0);
    p->axis = ElementsAt<uint16_t>(*c, 1);
    p->direction = ElementsAt<int16_t>(*c, 2);
    p->vel = ElementsAt<float>(*c, 3);
    p->kv = ElementsAt<float>(*c, 4);
    p->force = ElementsAt<float>(*c, 5);
    p->time = ElementsAt<float>(*c, 6);
    p->hold = ElementsAt<float>(*c, 7);
    c->priv = std::move(p);
    return 1;
}

uint16_t CalibrationRun(CntlInstance &c) {
    CalibrationControl *p = PrivateOf<CalibrationControl>(c);
    if (!p) return 1;
    PF_Axis *a = PoweredAxis(p->axis.Get());
    const uint16_t active = p->active.Get();
    // A seek started afresh waits the full time, whatever an interrupted one had counted.
    if (!a || active != kSeeking) p->stopped = 0;
    if (!a) return 1;
    // Towards the maximum extent or the minimum: a direction of 0 must still move the axis, or a
    // resting axis would be re-referenced wherever it stands.
    const bool towardsMax = p->direction.Get() >= 1;
    const double sign = towardsMax ? 1.0 : -1.0;
    if (active == kHolding) {
        ReplaceForce(*a, sign * p->force.Get() * p->hold.Get());
        return 1;
    }
    if (active != kSeeking) return 1;
    const double v = MetricVelocity(*a);
    const double f = sign * p->force.Get() - v * p->kv.Get();
    if (std::fabs(v) < p->vel.Get()) p->stopped += TickStep();
    else p->stopped = 0;
    if (p->stopped > p->time.Get()) {
        p->active.Set(kHolding);
        p->stopped = 0;
        ReReference(*a, towardsMax ? a->maxExtent : a->minExtent);
    }
    ReplaceForce(*a, f);
    return 1;
}

struct HomeControl : CntlPrivate {
    Elements<uint16_t> active, axis;
    Elements<float> vel, kv, time, kp, home;
    double still = 0; // seconds the axis has stood still while homing
};

uint16_t HomeInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "wwfffff");
    if (!c) return 1;
    auto p = std::make_unique<HomeControl>();
    p->active = ElementsAt<uint16_t>(*c, 0);
    p->axis = ElementsAt<uint16_t>(*c, 1);
    p->vel = ElementsAt<float>(*c, 2);
    p->kv = ElementsAt<float>(*c, 3);
    p->time = ElementsAt<float>(*c, 4);
    p->kp = ElementsAt<float>(*c, 5);
    p->home = ElementsAt<float>(*c, 6);
    c->priv = std::move(p);
    return 1;
}

// Drives on while settled: only poking 0 stops it.
uint16_t HomeRun(CntlInstance &c) {
    HomeControl *p = PrivateOf<HomeControl>(c);
    if (!p) return 1;
    PF_Axis *a = PoweredAxis(p->axis.Get());
    uint16_t active = p->active.Get();
    if (!a || active == kHomeIdle) {
        p->still = 0; // homing started afresh waits the full time
        return 1;
    }
    // A limit that is negative or not a number allows no force, rather than an inverted range.
    const double limit = a->maxForce > 0 ? a->maxForce : 0;
    double f = (p->home.Get() - MetricPosition(*a)) * p->kp.Get();
    f = std::clamp(f, -limit, limit);
    const double v = MetricVelocity(*a);
    f -= v * p->kv.Get();
    if (std::fabs(v) < p->vel.Get()) p->still += TickStep();
    else p->still = 0;
    if (p->still > p->time.Get()) {
        active = kSettled;
        p->still = 0;
    }
    ReplaceForce(*a, f);
    p->active.Set(active);
    return 1;
}

} // namespace

int DefineTIM() {
    static constexpr CntlOp ops[kOpSlots] = {TimeInstantiate, ReleasePrivate, TimeRun};
    uint16_t t = DefineCntlType("wTIM", "Time Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "f", "servoRate", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "servoAveragePeriod", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoSmallestPeriod", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoLargestPeriod", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoRateRecent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoAveragePeriodRecent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "timesHit", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "profile", 1, kProfileBins, kFieldLast); // 5 ms bins up to 50 ms
    return ok;
}

int DefineDMO() {
    // No private state, so nothing to release; pokeBits are left as the poke set them.
    static constexpr CntlOp ops[kOpSlots] = {Nothing, Nothing, nullptr, nullptr, nullptr, DmoAfterPoke, nullptr};
    uint16_t t = DefineCntlType("wDMO", "DMO Control", ops);
    if (t == kNoType) return 0;
    return AddField(t, "w", "dmo", 1, 0, kFieldOnly);
}

int DefineCAL() {
    static constexpr CntlOp ops[kOpSlots] = {CalibrationInstantiate, ReleasePrivate, CalibrationRun, nullptr,
                                             nullptr,                ClearPokeBits,  Nothing};
    uint16_t t = DefineCntlType("wCAL", "Calibration Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "axis", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "direction", 1, 0, kFieldMiddle); // read as signed
    ok &= AddField(t, "f", "vel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "force", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "time", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "hold", 1, 0, kFieldLast);
    return ok;
}

int DefineHOM() {
    static constexpr CntlOp ops[kOpSlots] = {HomeInstantiate, ReleasePrivate, HomeRun, nullptr,
                                             nullptr,         ClearPokeBits,  Nothing};
    uint16_t t = DefineCntlType("wHOM", "Home Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "axis", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "vel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "time", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "home", 1, 0, kFieldLast);
    return ok;
}
