// The time-varying force types: the sample store ("wSAM"), the sample player ("wPLY") and the
// pulsed vibration ("wVIB").
#include "controls/library/vibration_sample_play.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "controls/library/control_support.h"
#include "controls/library/pseudo_random.h"
#include "servo/pf_server.h"

namespace {

using namespace controls;

enum : uint16_t { kActiveOff = 0, kActiveOn = 1, kActivePaused = 2 };

// Elements per axis group when the format is exactly `head` followed by groups of `groups` kinds
// (one letter each, g elements apiece); 0 when it is laid out otherwise, and the instance then stays inert.
size_t GroupLength(const CntlInstance &c, const std::string &head, const std::string &groups) {
    const std::string *f = FormatOf(c);
    if (!f || f->size() <= head.size() || f->compare(0, head.size(), head) != 0) return 0;
    const size_t rest = f->size() - head.size();
    if (rest % groups.size() != 0) return 0;
    const size_t g = rest / groups.size();
    for (size_t k = 0; k < groups.size(); ++k)
        for (size_t e = 0; e < g; ++e)
            if ((*f)[head.size() + k * g + e] != groups[k]) return 0;
    return g;
}

// |d| raised to the exponent, with 0 and 1 exact and a negative power of 0 taken as 0 rather than infinity.
double RaiseDifference(double magnitude, double exponent) {
    if (exponent == 0) return 1;
    if (exponent == 1) return magnitude;
    if (exponent < 0 && magnitude == 0) return 0;
    return std::pow(magnitude, exponent);
}

// Period and segment numbers are kept as integers; counts past this are no number a tick reaches.
constexpr double kCountLimit = 1e15;

// ---- Random source ----

PseudoRandom sampleRandom; // the sample control's own sequence

// ---- Vibration ----

struct VibrationControl : CntlPrivate {
    Elements<uint16_t> active;
    Elements<float> time, duration, fade, frequency, magnitude;
    size_t n = 0;
    uint16_t previousActive = kActiveOff;
    double elapsed = 0; // double: a float stops absorbing millisecond steps within hours
    float gain = 1.0f;
    int64_t period = 0; // number of the last period seen
};

uint16_t VibrationInstantiate(CntlInstance &c) {
    const size_t g = GroupLength(c, "wffff", "f");
    if (!g) return 1;
    auto p = std::make_unique<VibrationControl>();
    p->n = std::min(static_cast<size_t>(PF_ALL.numAxes), g);
    p->active = ElementsAt<uint16_t>(c, 0);
    p->time = ElementsAt<float>(c, 1);
    p->duration = ElementsAt<float>(c, 2);
    p->fade = ElementsAt<float>(c, 3);
    p->frequency = ElementsAt<float>(c, 4);
    p->magnitude = ElementsAt<float>(c, 5, g);
    c.priv = std::move(p);
    return 1;
}

uint16_t VibrationRun(CntlInstance &c) {
    VibrationControl *p = PrivateOf<VibrationControl>(c);
    if (!p || p->active.Get(0) != kActiveOn) return 1;
    p->elapsed += TickStep();
    const float duration = p->duration.Get(0), fade = p->fade.Get(0);
    // Without a positive on-share or with a fade of 0 the train has no pulse left to end: it runs on.
    if (!InTime(p->elapsed, p->time.Get(0)) && duration > 0 && fade != 0) {
        p->active.Set(0, kActiveOff);
        return 1;
    }
    const double cycles = p->elapsed * p->frequency.Get(0);
    double pulse = 0;
    if (std::fabs(cycles) < kCountLimit) {
        const double whole = std::trunc(cycles);
        if (cycles - whole < duration) {
            const auto k = static_cast<int64_t>(whole);
            // The fade applies once per new period, so the first pulse has the full amplitude.
            if (k != p->period) {
                if (k > p->period) p->gain *= fade;
                p->period = k;
            }
            pulse = p->gain;
        }
    }
    if (c.state & kStateNative) return 1;
    std::span<PF_Axis> axes = AxisRecords();
    const size_t n = AxesNow(p->n);
    for (size_t a = 0; a < n; ++a) AddForce(axes[a], p->magnitude.Get(a) * pulse, c.units);
    return 1;
}

// Switching on or poking 1 again restarts the train; pausing and resuming keep its place.
uint16_t VibrationAfterPoke(CntlInstance &c) {
    if (VibrationControl *p = PrivateOf<VibrationControl>(c)) {
        const uint16_t now = p->active.Get(0);
        if (TestBit(c.pokeBits, 0) && now != kActivePaused && p->previousActive != kActivePaused) {
            p->elapsed = 0;
            p->gain = 1.0f;
            p->period = 0;
        }
        p->previousActive = now;
    }
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

// ---- Sample ----

constexpr size_t kTableMax = 100;
constexpr size_t kEditMax = 10;
constexpr uint16_t kEditStartElement = 2;
constexpr float kRandomScale = 3.0518509e-05f; // 1 / 32767

struct SampleControl : CntlPrivate {
    Elements<uint16_t> sampleLength, editStart, editLength;
    Elements<float> elements, minMagnitude, maxMagnitude, frequency;
    Elements<uint8_t> random;
    float table[kTableMax] = {};
    // Random state: the segment being crossed runs from previous to target.
    float target = 0;
    int64_t nextSegment = 0;
    float previous = 0;
    int64_t segment = 0;
};

uint16_t SampleInstantiate(CntlInstance &c) {
    const std::string *f = FormatOf(c);
    if (!f || *f != "wwwwffffffffffyfff") return 1;
    auto p = std::make_unique<SampleControl>();
    p->sampleLength = ElementsAt<uint16_t>(c, 1);
    p->editStart = ElementsAt<uint16_t>(c, kEditStartElement);
    p->editLength = ElementsAt<uint16_t>(c, 3);
    p->elements = ElementsAt<float>(c, 4, kEditMax);
    p->random = ElementsAt<uint8_t>(c, 14);
    p->minMagnitude = ElementsAt<float>(c, 15);
    p->maxMagnitude = ElementsAt<float>(c, 16);
    p->frequency = ElementsAt<float>(c, 17);
    c.Set<uint16_t>(0, c.selfIndex); // players name the sample by its instance c.selfIndex
    c.priv = std::move(p);
    return 1;
}

void ResetRandom(SampleControl &p) {
    p.target = 0;
    p.nextSegment = 0;
    p.previous = 0;
    p.segment = 0;
}

// Copies an edit once editStart is poked; the client pokes it after the values and length. The
// bits gather over pokes until a copy clears them, so an edit outside the table waits for a valid one.
uint16_t SampleAfterPoke(CntlInstance &c) {
    SampleControl *p = PrivateOf<SampleControl>(c);
    if (!p) return 1;
    if (p->random.Get(0) != 0 || !TestBit(c.pokeBits, kEditStartElement)) {
        ResetRandom(*p);
        return 1;
    }
    const uint16_t declared = p->sampleLength.Get(0), start = p->editStart.Get(0);
    if (declared <= start || start >= kTableMax) return 1;
    const size_t length = std::min<size_t>(declared, kTableMax);
    // At most one chunk: the values come from the ten sampleElement fields, whatever editLength says.
    size_t count = std::min<size_t>(p->editLength.Get(0), kEditMax);
    if (start + count > length) count = length - start;
    for (size_t i = 0; i < count; ++i) p->table[start + i] = p->elements.Get(i);
    p->sampleLength.Set(0, static_cast<uint16_t>(length));
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

float TableValue(const SampleControl &s, double t, float duration, uint8_t continuity) {
    const size_t n = std::min<size_t>(s.sampleLength.Get(0), kTableMax);
    if (n == 0) return 0;
    // A pass of no length stays at its first value. Position n is the start of the next pass, so
    // it wraps to the first value, where the blend from the last value ends.
    double position = duration > 0 ? static_cast<double>(n) * t / duration : 0;
    if (position >= static_cast<double>(n)) position = std::fmod(position, static_cast<double>(n));
    if (!(position >= 0 && position < static_cast<double>(n))) position = 0;
    const size_t i = std::min(static_cast<size_t>(position), n - 1);
    const float here = s.table[i];
    switch (continuity) {
    case 0:
        return here;
    case 1: {
        const float next = i == n - 1 ? s.table[0] : s.table[i + 1];
        return here + static_cast<float>(position - static_cast<double>(i)) * (next - here);
    }
    default:
        return 0;
    }
}

// Each segment of 1 / Frequency seconds runs from the last target to a fresh one; a step output
// holds the segment's start, one segment behind. Any t outside the current segment starts a new one.
float RandomValue(SampleControl &s, double t, uint8_t continuity) {
    const double x = static_cast<double>(s.frequency.Get(0)) * t;
    if (!(std::fabs(x) < kCountLimit)) return 0;
    const double whole = std::trunc(x);
    const auto k = static_cast<int64_t>(whole);
    if (s.nextSegment != k + 1) {
        s.previous = s.target;
        s.segment = k;
        s.nextSegment = k + 1;
        const float low = s.minMagnitude.Get(0), high = s.maxMagnitude.Get(0);
        s.target = low + (high - low) * static_cast<float>(sampleRandom.Next()) * kRandomScale;
    }
    switch (continuity) {
    case 0:
        return s.previous;
    case 1:
        return s.previous + (s.target - s.previous) * static_cast<float>(x - whole);
    default:
        return 0;
    }
}

float SampleValue(SampleControl &s, double t, float duration, uint8_t continuity) {
    return s.random.Get(0) == 0 ? TableValue(s, t, duration, continuity) : RandomValue(s, t, continuity);
}

// The sample control at an instance index, or null: the index is the client's, and the slot may be
// free, from an older registry or of another type.
SampleControl *SampleAt(uint16_t index) {
    CntlInstance *s = LiveInstance(index);
    if (!s || std::strncmp(s->code, "wSAM", sizeof s->code) != 0 ||
        s->ops[kOpInstantiate] != SampleInstantiate)
        return nullptr;
    return PrivateOf<SampleControl>(s);
}

// ---- Play ----

struct PlayControl : CntlPrivate {
    Elements<uint16_t> active, sampleID;
    Elements<float> time, duration, scale, exponent, rampStart, rampEnd, multiply, add;
    Elements<uint8_t> controlType, continuity;
    uint16_t previousActive = kActiveOff;
    size_t n = 0; // axes served: those in force at instantiate that the layout has elements for
    std::unique_ptr<double[]> elapsed, sampleTime, output;
    std::unique_ptr<float[]> slope;
};

// The ramp factor grows by slope per second of the ramp's clock.
void SetSlopes(PlayControl &p) {
    for (size_t a = 0; a < p.n; ++a) {
        const float time = p.time.Get(a), rise = p.rampEnd.Get(a) - p.rampStart.Get(a);
        float slope = 1.0f;
        if (time > 0)
            slope = rise / time;
        else if (time < 0) {
            const float duration = p.duration.Get(a);
            if (duration != 0) slope = rise / duration;
        }
        p.slope[a] = slope;
    }
}

uint16_t PlayInstantiate(CntlInstance &c) {
    const size_t g = GroupLength(c, "w", "wffyffffyff");
    if (!g) return 1;
    auto p = std::make_unique<PlayControl>();
    p->n = std::min(static_cast<size_t>(PF_ALL.numAxes), g);
    p->active = ElementsAt<uint16_t>(c, 0);
    size_t at = 1;
    auto next = [&]() { return std::exchange(at, at + g); };
    p->sampleID = ElementsAt<uint16_t>(c, next(), g);
    p->time = ElementsAt<float>(c, next(), g);
    p->duration = ElementsAt<float>(c, next(), g);
    p->controlType = ElementsAt<uint8_t>(c, next(), g);
    p->scale = ElementsAt<float>(c, next(), g);
    p->exponent = ElementsAt<float>(c, next(), g);
    p->rampStart = ElementsAt<float>(c, next(), g);
    p->rampEnd = ElementsAt<float>(c, next(), g);
    p->continuity = ElementsAt<uint8_t>(c, next(), g);
    p->multiply = ElementsAt<float>(c, next(), g);
    p->add = ElementsAt<float>(c, next(), g);
    for (size_t a = 0; a < g; ++a) {
        p->duration.Set(a, 1.0f);
        p->controlType.Set(a, uint8_t{'f'});
        p->scale.Set(a, 1.0f);
        p->exponent.Set(a, 1.0f);
        p->rampStart.Set(a, 1.0f);
        p->rampEnd.Set(a, 1.0f);
        p->continuity.Set(a, uint8_t{1});
        p->multiply.Set(a, 1.0f);
    }
    p->elapsed = std::make_unique<double[]>(p->n);
    p->sampleTime = std::make_unique<double[]>(p->n);
    p->output = std::make_unique<double[]>(p->n);
    p->slope = std::make_unique<float[]>(p->n);
    SetSlopes(*p);
    c.priv = std::move(p);
    return 1;
}

uint16_t PlayRun(CntlInstance &c) {
    PlayControl *p = PrivateOf<PlayControl>(c);
    if (!p) return 1;
    std::fill_n(p->output.get(), p->n, 0.0);
    if (p->active.Get(0) != kActiveOn) return 1;
    std::span<PF_Axis> axes = AxisRecords();
    const size_t n = AxesNow(p->n);
    const double dt = TickStep();
    bool any = false;
    for (size_t a = 0; a < n; ++a) {
        p->elapsed[a] += dt;
        p->sampleTime[a] += dt;
        const float time = p->time.Get(a);
        if (!InTime(p->elapsed[a], time)) continue;
        any = true;
        SampleControl *s = SampleAt(p->sampleID.Get(a));
        if (!s) continue;
        const float duration = p->duration.Get(a);
        if (s->random.Get(0) == 0 && p->sampleTime[a] > duration) p->sampleTime[a] = 0; // the next pass
        const double v =
            static_cast<double>(SampleValue(*s, p->sampleTime[a], duration, p->continuity.Get(a))) *
                p->multiply.Get(a) +
            p->add.Get(a);
        double out = 0;
        switch (const char type = static_cast<char>(p->controlType.Get(a))) {
        case 'f':
            out = v;
            break;
        case 'p':
        case 'v':
        case 'a': {
            const double d = MeasuredIn(axes[a], type, c.units) - v;
            out = p->scale.Get(a) * (d > 0 ? 1.0 : -1.0) * RaiseDifference(std::fabs(d), p->exponent.Get(a));
            break;
        }
        default:
            break;
        }
        // Unlimited play ramps over each pass of the sample, limited play once over its time.
        const double rampClock = time < 0 ? p->sampleTime[a] : p->elapsed[a];
        p->output[a] += (p->rampStart.Get(a) + p->slope[a] * rampClock) * out;
    }
    p->active.Set(0, any ? kActiveOn : kActiveOff);
    if (!any || (c.state & kStateNative)) return 1;
    for (size_t a = 0; a < n; ++a) AddForce(axes[a], p->output[a], c.units);
    return 1;
}

// Switching on or poking 1 again restarts every axis's clocks; pausing and resuming keep them.
uint16_t PlayAfterPoke(CntlInstance &c) {
    if (PlayControl *p = PrivateOf<PlayControl>(c)) {
        const uint16_t now = p->active.Get(0);
        if (TestBit(c.pokeBits, 0) && now != kActivePaused && p->previousActive != kActivePaused) {
            std::fill_n(p->elapsed.get(), p->n, 0.0);
            std::fill_n(p->sampleTime.get(), p->n, 0.0);
        }
        p->previousActive = now;
        SetSlopes(*p);
    }
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

int16_t Count(uint16_t n) {
    return static_cast<int16_t>(std::min<uint16_t>(n, INT16_MAX));
}

} // namespace

void SeedSampleRandom(uint32_t seed) {
    sampleRandom.Seed(seed);
}

int DefineSAM() {
    // Passive: players read it in their own run.
    static constexpr CntlOp ops[kOpSlots] = {SampleInstantiate, ReleasePrivate,  nullptr, nullptr,
                                             nullptr,           SampleAfterPoke, nullptr};
    uint16_t t = DefineCntlType("wSAM", "Sample Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "w", "sampleID", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "sampleLength", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "editStart", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "editLength", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "sampleElement", 1, kEditMax, kFieldMiddle); // one edit chunk, not per axis
    ok &= AddField(t, "y", "Random", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "minMagnitude", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "maxMagnitude", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Frequency", 1, 0, kFieldLast);
    return ok;
}

int DefinePLY() {
    static constexpr CntlOp ops[kOpSlots] = {PlayInstantiate, ReleasePrivate, PlayRun, nullptr,
                                             nullptr,         PlayAfterPoke,  nullptr};
    uint16_t t = DefineCntlType("wPLY", "Play Control", ops);
    if (t == kNoType) return 0;
    const int16_t n = Count(PF_ALL.numAxes);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "sampleID", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Time", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Duration", 1, n, kFieldMiddle);
    ok &= AddField(t, "y", "controlType", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Scale", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Exponent", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "rampStart", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "rampEnd", 1, n, kFieldMiddle);
    ok &= AddField(t, "y", "Continuity", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Multiply", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Add", 1, n, kFieldLast);
    return ok;
}

int DefineVIB() {
    static constexpr CntlOp ops[kOpSlots] = {
        VibrationInstantiate, ReleasePrivate, VibrationRun, nullptr, nullptr, VibrationAfterPoke, nullptr};
    uint16_t t = DefineCntlType("wVIB", "Vibration Control", ops);
    if (t == kNoType) return 0;
    const int16_t n = Count(PF_ALL.numAxes);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "Time", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Duration", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Fade", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Frequency", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Magnitude", 1, n, kFieldLast);
    return ok;
}
