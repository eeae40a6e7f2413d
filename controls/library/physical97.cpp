// The physical blocks of the 97 set: device read-out, servo law, sample player, wall and friction.
// Their groups are numbered from 0; a group whose count is 0 still has its element 0.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "controls/library/control_support.h"
#include "servo/pf_server.h"

namespace {

using namespace controls;

constexpr double kTwoPi = 6.28318530718;
constexpr double kHalfPi = 1.570796326795;

// Length of the run of `kind` letters from `at` on.
size_t RunOf(const std::string &format, size_t at, char kind) {
    size_t n = 0;
    while (at + n < format.size() && format[at + n] == kind) ++n;
    return n;
}

// The length of each of `groups` equal float groups making up the whole block, or 0.
size_t FloatGroupLength(const CntlInstance &c, size_t groups) {
    const std::string *f = FormatOf(c);
    if (!f || f->empty() || RunOf(*f, 0, 'f') != f->size() || f->size() % groups != 0) return 0;
    return f->size() / groups;
}

uint16_t Element(size_t k) {
    return static_cast<uint16_t>(k);
}

// -0 is not negative; a NaN carrying the sign bit is.
bool IsNegative(float v) {
    return std::signbit(v) && v != 0;
}

// Flags take 0 or 1; anything else reads as 0, whether it came by a poke or a link.
uint8_t Flag(uint8_t v) {
    return v == 1 ? 1 : 0;
}

double TickTime() {
    return PF_ALL.times[PF_ALL.cur];
}

// ---- DEV97 ----

// Layout: time, then pos, vel and acc of M records, K toggle bytes, T toggle counts, force of M
// records. The group lengths come from the layout, which may predate the current device counts.
struct DeviceReadOut : CntlPrivate {
    size_t recordElements = 0, toggleBytes = 0, historyElements = 0;
    size_t records = 0, toggles = 0; // served: present both in the layout and at instantiation
    size_t pos = 0, vel = 0, acc = 0, bits = 0, history = 0, force = 0; // first element of each group
};

uint16_t DeviceInstantiate(CntlInstance &c) {
    const std::string *f = FormatOf(c);
    if (!f) return 1;
    const size_t leading = RunOf(*f, 0, 'f');
    const size_t k = RunOf(*f, leading, 'y');
    const size_t t = RunOf(*f, leading + k, 'w');
    const size_t m = RunOf(*f, leading + k + t, 'f');
    if (m == 0 || leading != 1 + 3 * m || leading + k + t + m != f->size() || t == 0 || k != (t - 1) / 8 + 1)
        return 1;
    auto p = std::make_unique<DeviceReadOut>();
    p->recordElements = m;
    p->toggleBytes = k;
    p->historyElements = t;
    p->records = std::min(m, AxisRecords().size());
    p->toggles = std::min(t, ToggleRecords().size());
    p->pos = 1;
    p->vel = 1 + m;
    p->acc = 1 + 2 * m;
    p->bits = 1 + 3 * m;
    p->history = p->bits + k;
    p->force = p->history + t;
    c.priv = std::move(p);
    return 1;
}

// Counts each edge of each toggle, wrapping at 16 bits.
uint16_t DeviceRun(CntlInstance &c) {
    DeviceReadOut *p = PrivateOf<DeviceReadOut>(c);
    if (!p) return 1;
    std::span<PF_Toggle> toggles = ToggleRecords();
    const size_t n = std::min(p->toggles, toggles.size());
    for (size_t t = 0; t < n; ++t) {
        if (!toggles[t].pressed && !toggles[t].released) continue;
        const uint16_t k = Element(p->history + t);
        c.Set<uint16_t>(k, static_cast<uint16_t>(c.Get<uint16_t>(k) + 1));
    }
    return 1;
}

// Records and toggles gone from the tables since instantiation read as 0.
uint16_t DeviceBeforePeek(CntlInstance &c) {
    DeviceReadOut *p = PrivateOf<DeviceReadOut>(c);
    if (!p) return 1;
    c.Set<float>(0, static_cast<float>(TickTime()));
    std::span<PF_Axis> records = AxisRecords();
    const size_t m = std::min(p->records, records.size());
    for (size_t r = 0; r < p->recordElements; ++r) {
        const bool live = r < m;
        const uint16_t u = c.units;
        c.Set<float>(Element(p->pos + r), live ? static_cast<float>(PositionIn(records[r], u)) : 0.0f);
        c.Set<float>(Element(p->vel + r), live ? static_cast<float>(VelocityIn(records[r], u)) : 0.0f);
        c.Set<float>(Element(p->acc + r), live ? static_cast<float>(AccelerationIn(records[r], u)) : 0.0f);
        c.Set<float>(Element(p->force + r), live ? static_cast<float>(ForceReadOut(records[r], u)) : 0.0f);
    }
    std::span<PF_Toggle> toggles = ToggleRecords();
    const size_t n = std::min(p->toggles, toggles.size());
    for (size_t b = 0; b < p->toggleBytes; ++b) {
        uint8_t byte = 0;
        for (size_t t = b * 8; t < n && t < b * 8 + 8; ++t)
            if (toggles[t].state) byte = static_cast<uint8_t>(byte | 1u << (t % 8));
        c.Set<uint8_t>(Element(p->bits + b), byte);
    }
    return 1;
}

// Read-and-clear: a count the peek copied out starts again from 0. The whole bit set is cleared,
// so a bit left over never clears a count that a later peek did not read.
uint16_t DeviceAfterPeek(CntlInstance &c) {
    if (DeviceReadOut *p = PrivateOf<DeviceReadOut>(c)) {
        for (size_t t = 0; t < p->toggles; ++t) {
            const uint16_t k = Element(p->history + t);
            if (TestBit(c.peekBits, k)) c.Set<uint16_t>(k, 0);
        }
    }
    std::fill(c.peekBits.begin(), c.peekBits.end(), uint8_t{0});
    return 1;
}

// ---- PID97 ----

enum : uint16_t {
    kPidAxis = 0,
    kPidDfor,
    kPidKf,
    kPidDpos,
    kPidKp,
    kPidDvel,
    kPidKv,
    kPidDacc,
    kPidKa,
    kPidDint,
    kPidKi,
    kPidResult,
    kPidPossign,
    kPidVelsign,
    kPidAccsign,
};

struct ServoLaw : CntlPrivate {
    double integral = 0; // double: it sums the error every tick for the life of the instance
};

uint16_t PidInstantiate(CntlInstance &c) {
    const std::string *f = FormatOf(c);
    if (!f || *f != "wfffffffffffwww") return 1;
    c.priv = std::make_unique<ServoLaw>();
    return 1;
}

// A gate g shuts the law where g × x is negative: 1 passes x ≥ 0, -1 passes x ≤ 0, 0 passes all.
bool GatedOff(CntlInstance &c, uint16_t gate, double x) {
    return static_cast<double>(c.Get<int16_t>(gate)) * x < 0;
}

uint16_t PidRun(CntlInstance &c) {
    ServoLaw *p = PrivateOf<ServoLaw>(c);
    if (!p) return 1;
    c.Set<float>(kPidResult, 0.0f);
    // Any record may be named, valuators included; one that is not there gives no output.
    std::span<PF_Axis> records = AxisRecords();
    const uint16_t axis = c.Get<uint16_t>(kPidAxis);
    if (axis >= records.size()) return 1;
    const PF_Axis &a = records[axis];
    const double pos = PositionIn(a, c.units), vel = VelocityIn(a, c.units), acc = AccelerationIn(a, c.units);
    if (GatedOff(c, kPidPossign, pos) || GatedOff(c, kPidVelsign, vel) || GatedOff(c, kPidAccsign, acc))
        return 1;
    const double e = pos - c.Get<float>(kPidDpos);
    p->integral += e; // per tick, not per second
    const double result = c.Get<float>(kPidKp) * e + c.Get<float>(kPidKv) * (vel - c.Get<float>(kPidDvel)) +
                          c.Get<float>(kPidKa) * (acc - c.Get<float>(kPidDacc)) +
                          c.Get<float>(kPidKf) * static_cast<double>(c.Get<float>(kPidDfor)) +
                          c.Get<float>(kPidKi) * (c.Get<float>(kPidDint) - p->integral);
    c.Set<float>(kPidResult, static_cast<float>(result));
    return 1;
}

// ---- SAM97 ----

constexpr size_t kNameBytes = 30;
constexpr size_t kStoredNameMax = sizeof(SampleTable::name) - 1;
enum : uint16_t { kSamCont = 30, kSamLoop, kSamIndex, kSamFreq, kSamPeriod, kSamResult };

// The sample the last poke found, remembered by name and shape rather than by address: the store
// may resize or drop the table at any LoadSample, and an address into it would then dangle.
struct SamplePlayer : CntlPrivate {
    bool bound = false;
    char name[kStoredNameMax + 1] = {};
    uint16_t dim1 = 0, dim2 = 0;
    size_t count = 0;
};

// Exact match, bounded by the stored name's own size, so a stored name missing its NUL cannot be
// read past.
SampleTable *SampleNamed(const char *name) {
    for (SampleTable &t : PF_ALL.samples)
        if (std::strncmp(t.name, name, sizeof t.name) == 0) return &t;
    return nullptr;
}

// The bound sample, provided it is still there with the shape it had when it was bound; a
// reloaded table of the same shape is the same sample with new values.
const SampleTable *BoundSample(const SamplePlayer &p) {
    if (!p.bound) return nullptr;
    const SampleTable *t = SampleNamed(p.name);
    if (!t || t->dim1 != p.dim1 || t->dim2 != p.dim2 || t->values.size() != p.count) return nullptr;
    return t;
}

uint16_t SamInstantiate(CntlInstance &c) {
    const std::string *f = FormatOf(c);
    if (!f || *f != std::string(kNameBytes + 2, 'y') + "ffff") return 1;
    c.priv = std::make_unique<SamplePlayer>();
    return 1;
}

uint16_t SamAfterPoke(CntlInstance &c) {
    SamplePlayer *p = PrivateOf<SamplePlayer>(c);
    if (!p) return 1;
    char name[kNameBytes];
    for (size_t k = 0; k < kNameBytes; ++k) name[k] = static_cast<char>(c.Get<uint8_t>(Element(k)));
    const size_t length = static_cast<size_t>(std::find(name, name + kNameBytes, '\0') - name);
    // Without a NUL in its bytes the field names nothing; a longer name than the store keeps cannot match.
    const SampleTable *t = length <= kStoredNameMax ? SampleNamed(name) : nullptr;
    p->bound = t != nullptr;
    if (t) {
        std::memcpy(p->name, name, length);
        p->name[length] = '\0';
        p->dim1 = t->dim1;
        p->dim2 = t->dim2;
        p->count = t->values.size();
        const float period = c.Get<float>(kSamPeriod);
        if (period > 0 && t->dim1 > 0 && t->dim2 > 0)
            c.Set<float>(kSamFreq, static_cast<float>(double(t->dim1) * t->dim2 / period));
    }
    if (IsNegative(c.Get<float>(kSamFreq))) c.Set<float>(kSamFreq, 0.0f);
    c.Set<uint8_t>(kSamLoop, Flag(c.Get<uint8_t>(kSamLoop)));
    c.Set<uint8_t>(kSamCont, Flag(c.Get<uint8_t>(kSamCont)));
    return 1;
}

uint16_t SamRun(CntlInstance &c) {
    SamplePlayer *p = PrivateOf<SamplePlayer>(c);
    if (!p) return 1;
    c.Set<float>(kSamResult, 0.0f);
    const SampleTable *t = BoundSample(*p);
    const float seconds = c.Get<float>(kSamIndex), freq = c.Get<float>(kSamFreq);
    if (!t || t->values.empty() || !(seconds > 0) || !(freq > 0)) return 1;
    const std::vector<float> &v = t->values;
    const double n = static_cast<double>(v.size());
    const bool loop = Flag(c.Get<uint8_t>(kSamLoop));
    if (!loop && n / freq < seconds) return 1;
    const double position = static_cast<double>(seconds) * freq;
    if (!std::isfinite(position)) return 1;
    const double k = std::trunc(position);
    // A single pass ends at its last value: at exactly n values in it does not wrap to the first.
    if (!loop && k >= n) return 1;
    // In double, so neither a huge position nor the modulo can overflow an integer.
    const size_t i = static_cast<size_t>(std::fmod(k, n));
    const size_t j = (i + 1) % v.size();
    double result = v[i];
    if (Flag(c.Get<uint8_t>(kSamCont))) {
        const double f = position - k;
        result = j == 0 && !loop ? v[i] * (1 - f) : v[i] + (static_cast<double>(v[j]) - v[i]) * f;
    }
    c.Set<float>(kSamResult, static_cast<float>(result));
    return 1;
}

// ---- WALL97 ----

// Groups of N elements each: point, normal, kp, kv, result.
struct Wall : CntlPrivate {
    size_t elements = 0, axes = 0;
    std::unique_ptr<float[]> unit; // the unit normal, one per element
};

uint16_t WallInstantiate(CntlInstance &c) {
    const size_t g = FloatGroupLength(c, 5);
    if (!g) return 1;
    auto p = std::make_unique<Wall>();
    p->elements = g;
    p->axes = std::min(g, static_cast<size_t>(PF_ALL.numAxes));
    p->unit = std::make_unique<float[]>(g);
    c.Set<float>(Element(g), 1.0f); // normal0: a wall across axis 0
    c.priv = std::move(p);
    return 1;
}

uint16_t WallRun(CntlInstance &c) {
    Wall *p = PrivateOf<Wall>(c);
    if (!p) return 1;
    const size_t g = p->elements;
    const size_t point = 0, normal = g, kp = 2 * g, kv = 3 * g, result = 4 * g;
    for (size_t a = 0; a < g; ++a) c.Set<float>(Element(result + a), 0.0f);
    const size_t n = AxesNow(p->axes);
    double n2 = 0;
    for (size_t a = 0; a < n; ++a) {
        const double x = c.Get<float>(Element(normal + a));
        n2 += x * x;
    }
    // A NaN or infinite normal gives no plane, as a zero one does.
    if (!(n2 > 0) || !std::isfinite(n2)) return 1;
    const double length = std::sqrt(n2);
    std::span<PF_Axis> axes = AxisRecords();
    double d = 0, v = 0;
    for (size_t a = 0; a < n; ++a) {
        p->unit[a] = static_cast<float>(c.Get<float>(Element(normal + a)) / length);
        d += (PositionIn(axes[a], c.units) - c.Get<float>(Element(point + a))) * p->unit[a];
        v += p->unit[a] * VelocityIn(axes[a], c.units);
    }
    if (!(d < 0)) return 1; // on the free side
    for (size_t a = 0; a < n; ++a) {
        double r = p->unit[a] * static_cast<double>(c.Get<float>(Element(kp + a))) * d;
        if (v < 0) r += p->unit[a] * static_cast<double>(c.Get<float>(Element(kv + a))) * v;
        c.Set<float>(Element(result + a), static_cast<float>(r));
    }
    return 1;
}

// ---- FRICT97 ----

// Groups of N elements each: force, minvel, freq, result.
struct Friction : CntlPrivate {
    size_t elements = 0, axes = 0;
    // Double: the phase holds t × freq × 2π, and a float loses whole radians once the clock has
    // run for hours.
    std::unique_ptr<double[]> phase;
};

uint16_t FrictionInstantiate(CntlInstance &c) {
    const size_t g = FloatGroupLength(c, 4);
    if (!g) return 1;
    auto p = std::make_unique<Friction>();
    p->elements = g;
    p->axes = std::min(g, static_cast<size_t>(PF_ALL.numAxes));
    p->phase = std::make_unique<double[]>(g);
    c.priv = std::move(p);
    return 1;
}

// Outside the stick band the force takes the sign of the motion (a negative `force` opposes it)
// and the phase is set so that inside the band the force keeps that sign (freq 0) or oscillates.
uint16_t FrictionRun(CntlInstance &c) {
    Friction *p = PrivateOf<Friction>(c);
    if (!p) return 1;
    const size_t g = p->elements;
    const size_t force = 0, minvel = g, freq = 2 * g, result = 3 * g;
    const size_t n = AxesNow(p->axes);
    std::span<PF_Axis> axes = AxisRecords();
    const double t = TickTime();
    const bool native = (c.state & kStateNative) != 0;
    for (size_t a = 0; a < n; ++a) {
        const double v = VelocityIn(axes[a], c.units);
        const double w = t * c.Get<float>(Element(freq + a)) * kTwoPi;
        const double band = c.Get<float>(Element(minvel + a));
        const double magnitude = c.Get<float>(Element(force + a));
        double out;
        if (v > band) {
            out = magnitude;
            p->phase[a] = w + kHalfPi;
        } else if (v < -band) {
            out = -magnitude;
            p->phase[a] = w - kHalfPi;
        } else {
            out = magnitude * std::sin(w + p->phase[a]);
        }
        // The device makes a native instance's force itself.
        if (!native) AddForce(axes[a], out, c.units);
        c.Set<float>(Element(result + a), static_cast<float>(out));
    }
    return 1;
}

} // namespace

int DefineDEV97() {
    static const CntlOp ops[kOpSlots] = {DeviceInstantiate, ReleasePrivate, DeviceRun, nullptr, DeviceBeforePeek,
                                         Nothing,           DeviceAfterPeek};
    uint16_t t = DefineCntlType("DEV97", "DEV97 Control", ops);
    // Axis records are the axes followed by the valuators; toggles are packed 8 to a byte, with
    // one byte even when there are none.
    const int records = PF_ALL.numAxes + PF_ALL.numValuators;
    const int toggles = PF_ALL.numToggles;
    const int toggleBytes = (toggles - 1) / 8 + 1;
    const int16_t lastRecord = static_cast<int16_t>(records - 1);
    int ok = AddField(t, "f", "time", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "pos", 0, lastRecord, kFieldMiddle);
    ok &= AddField(t, "f", "vel", 0, lastRecord, kFieldMiddle);
    ok &= AddField(t, "f", "acc", 0, lastRecord, kFieldMiddle);
    ok &= AddField(t, "y", "toggle", 0, static_cast<int16_t>(toggleBytes - 1), kFieldMiddle);
    ok &= AddField(t, "w", "toggle_hist", 0, static_cast<int16_t>(toggles - 1), kFieldMiddle);
    ok &= AddField(t, "f", "force", 0, lastRecord, kFieldLast);
    return ok;
}

int DefinePID97() {
    static const CntlOp ops[kOpSlots] = {PidInstantiate, ReleasePrivate, PidRun, nullptr, Nothing, Nothing, nullptr};
    uint16_t t = DefineCntlType("PID97", "PID97 Control", ops);
    int ok = AddField(t, "w", "axis", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "dfor", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kf", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dpos", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dvel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dacc", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "ka", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dint", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "ki", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "possign", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "velsign", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "accsign", 1, 0, kFieldLast);
    return ok;
}

int DefineSAM97() {
    static const CntlOp ops[kOpSlots] = {SamInstantiate, ReleasePrivate, SamRun, nullptr, Nothing, SamAfterPoke,
                                         nullptr};
    uint16_t t = DefineCntlType("SAM97", "SAM97 Control", ops);
    int ok = AddField(t, "y", "name", 0, 29, kFieldFirst); // NUL-terminated sample name
    ok &= AddField(t, "y", "cont", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "loop", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "freq", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "period", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineWALL97() {
    static const CntlOp ops[kOpSlots] = {WallInstantiate, ReleasePrivate, WallRun, nullptr, Nothing, Nothing, nullptr};
    uint16_t t = DefineCntlType("WALL97", "WALL97 Control", ops);
    const int16_t last = static_cast<int16_t>(PF_ALL.numAxes - 1);
    int ok = AddField(t, "f", "point", 0, last, kFieldFirst);
    ok &= AddField(t, "f", "normal", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "kp", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "result", 0, last, kFieldLast);
    return ok;
}

int DefineFRICT97() {
    static const CntlOp ops[kOpSlots] = {FrictionInstantiate, ReleasePrivate, FrictionRun, nullptr,
                                         Nothing,             Nothing,        nullptr};
    uint16_t t = DefineCntlType("FRICT97", "FRICT97 Control", ops);
    const int16_t last = static_cast<int16_t>(PF_ALL.numAxes - 1);
    int ok = AddField(t, "f", "force", 0, last, kFieldFirst);
    ok &= AddField(t, "f", "minvel", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "freq", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "result", 0, last, kFieldLast);
    return ok;
}
