// The signal blocks of the 97 set: clock, selector, wave and envelope generators, sum of products
// and force applicator. Their groups are numbered from 0.
//
// DSV links write fields without an afterPoke, so the run operations take any value a field can
// hold; only a poke sanitises.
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
#include "controls/library/random97.h"
#include "servo/pf_server.h"

namespace {

using namespace controls;

// -0 is not negative; a NaN counts by its sign bit.
bool Negative(float v) {
    return std::signbit(v) && v != 0;
}

// Flags accept 0 or 1 only.
void SanitiseFlag(const Elements<uint8_t> &e, size_t i = 0) {
    if (e.Get(i) > 1) e.Set(i, uint8_t{0});
}

// Frequencies and times: negative ones become 0, and so do NaN and infinity, which no block can
// turn into a finite output.
void SanitiseNonNegative(const Elements<float> &e) {
    const float v = e.Get();
    if (Negative(v) || !std::isfinite(v)) e.Set(0.0f);
}

// ---- TIME97 ----

struct Clock : CntlPrivate {
    Elements<float> time, state;
};

uint16_t ClockInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "ff");
    if (!c) return 1;
    auto p = std::make_unique<Clock>();
    p->time = ElementsAt<float>(*c, 0);
    p->state = ElementsAt<float>(*c, 1);
    p->time.Set(-1.0f); // not started
    p->state.Set(0.0f);
    c->priv = std::move(p);
    return 1;
}

void ResetIfNegative(const Clock &p) {
    if (!Negative(p.state.Get())) return;
    p.state.Set(0.0f);
    p.time.Set(0.0f);
}

uint16_t ClockRun(CntlInstance &c) {
    Clock *p = PrivateOf<Clock>(c);
    if (!p) return 1;
    const float rate = p->state.Get();
    if (rate > 0) {
        // A clock never started (time -1) waits for a reset or a time poked.
        const float t = p->time.Get();
        if (!Negative(t)) p->time.Set(static_cast<float>(t + rate * TickStep()));
        return 1;
    }
    ResetIfNegative(*p); // a link can bring a negative rate that no poke reset
    return 1;
}

uint16_t ClockAfterPoke(CntlInstance &c) {
    if (Clock *p = PrivateOf<Clock>(c)) ResetIfNegative(*p);
    return 1;
}

// ---- COND97 ----

struct Selector : CntlPrivate {
    Elements<float> left, right, lgtr, rgtl, letr, result;
};

uint16_t SelectorInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "ffffff");
    if (!c) return 1;
    auto p = std::make_unique<Selector>();
    p->left = ElementsAt<float>(*c, 0);
    p->right = ElementsAt<float>(*c, 1);
    p->lgtr = ElementsAt<float>(*c, 2);
    p->rgtl = ElementsAt<float>(*c, 3);
    p->letr = ElementsAt<float>(*c, 4);
    p->result = ElementsAt<float>(*c, 5);
    c->priv = std::move(p);
    return 1;
}

// A NaN operand leaves the comparison unordered, which selects lgtr.
uint16_t SelectorRun(CntlInstance &c) {
    Selector *p = PrivateOf<Selector>(c);
    if (!p) return 1;
    const float l = p->left.Get(), r = p->right.Get();
    const Elements<float> &chosen = r > l ? p->rgtl : r == l ? p->letr : p->lgtr;
    p->result.Set(chosen.Get());
    return 1;
}

// ---- WAVE97 ----

enum : uint8_t { kSine = 0, kRandomSegments = 1 };

constexpr double kTwoPi = 6.28318530718;
constexpr float kTargetStep = -6.1037019e-05f; // -2 / 32767
constexpr float kShortestPeriod = 1e-5f;

struct Wave : CntlPrivate {
    Elements<uint8_t> type, loop;
    Elements<float> index, freq, result;
    // The current segment of the random signal.
    float start = 0, period = 0, end = 0, from = 0, target = 0, slope = 0;
    float last = 0; // the last value output on a segment
};

uint16_t WaveInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "yyfff");
    if (!c) return 1;
    auto p = std::make_unique<Wave>();
    p->type = ElementsAt<uint8_t>(*c, 0);
    p->loop = ElementsAt<uint8_t>(*c, 1);
    p->index = ElementsAt<float>(*c, 2);
    p->freq = ElementsAt<float>(*c, 3);
    p->result = ElementsAt<float>(*c, 4);
    c->priv = std::move(p);
    return 1;
}

uint16_t WaveAfterPoke(CntlInstance &c) {
    Wave *p = PrivateOf<Wave>(c);
    if (!p) return 1;
    SanitiseFlag(p->type);
    SanitiseFlag(p->loop);
    SanitiseNonNegative(p->freq);
    return 1;
}

// The random signal at time x: a new segment whenever x leaves the current one.
float RandomSegments(Wave &p, float x, float freq) {
    // Past the end the next segment starts from the old target. A clock that moved back behind
    // the segment would extend its line beyond -1..1, so a segment starts there too, from where
    // the output last stood, and the output stays continuous.
    const bool past = x > p.end;
    if (past || x < p.start) {
        p.start = x;
        if (freq != 0) p.period = 1.0f / freq; // a frequency of 0 keeps the period it had
        p.end = x + p.period;
        p.from = past ? p.target : p.last;
        p.target = 1.0f + static_cast<float>(Random97()) * kTargetStep;
        p.slope = p.target - p.from;
    }
    if (!(p.period > kShortestPeriod)) return 0; // also a NaN period, from a linked NaN frequency
    const double v = (static_cast<double>(x) - p.start) * p.slope / p.period + p.from;
    // Rounding of the segment end can carry the line an ulp past its target.
    const float lo = std::min(p.from, p.target), hi = std::max(p.from, p.target);
    p.last = std::clamp(static_cast<float>(v), lo, hi);
    return p.last;
}

uint16_t WaveRun(CntlInstance &c) {
    Wave *p = PrivateOf<Wave>(c);
    if (!p) return 1;
    p->result.Set(0.0f);
    const float x = p->index.Get();
    if (!(x > 0)) return 1;
    const float freq = p->freq.Get();
    // One period only: in single precision, so the period's last sample is still inside it.
    if (p->loop.Get() == 0 && freq != 0 && 1.0f / freq < x) return 1;
    switch (p->type.Get()) {
    case kSine:
        p->result.Set(static_cast<float>(std::sin(freq * static_cast<double>(x) * kTwoPi)));
        break;
    case kRandomSegments:
        p->result.Set(RandomSegments(*p, x, freq));
        break;
    default:
        break;
    }
    return 1;
}

// ---- ENV97 ----

struct Envelope : CntlPrivate {
    Elements<uint8_t> loop;
    Elements<float> index, attack, sustain, decay, result;
    // Taken from the times at the last poke.
    float total = 0, attackShare = 0, holdEnd = 0;
};

uint16_t EnvelopeInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "yfffff");
    if (!c) return 1;
    auto p = std::make_unique<Envelope>();
    p->loop = ElementsAt<uint8_t>(*c, 0);
    p->index = ElementsAt<float>(*c, 1);
    p->attack = ElementsAt<float>(*c, 2);
    p->sustain = ElementsAt<float>(*c, 3);
    p->decay = ElementsAt<float>(*c, 4);
    p->result = ElementsAt<float>(*c, 5);
    c->priv = std::move(p);
    return 1;
}

uint16_t EnvelopeAfterPoke(CntlInstance &c) {
    Envelope *p = PrivateOf<Envelope>(c);
    if (!p) return 1;
    SanitiseNonNegative(p->attack);
    SanitiseNonNegative(p->sustain);
    SanitiseNonNegative(p->decay);
    SanitiseFlag(p->loop);
    const float a = p->attack.Get(), rise = a + p->sustain.Get();
    p->total = rise + p->decay.Get();
    if (p->total > 0) {
        p->attackShare = a / p->total;
        p->holdEnd = rise / p->total;
    }
    return 1;
}

uint16_t EnvelopeRun(CntlInstance &c) {
    Envelope *p = PrivateOf<Envelope>(c);
    if (!p) return 1;
    p->result.Set(0.0f);
    const float x = p->index.Get();
    if (!(x > 0)) return 1;
    if (p->loop.Get() == 0 && x > p->total) return 1;
    const float A = p->attackShare, S = p->holdEnd;
    if (p->total == 0 || A == 0) return 1; // no attack, no envelope
    const float q = x / p->total;
    if (!std::isfinite(q)) return 1; // a tiny total against a long time: no phase to take
    // In single precision, like the shares it is compared with, so the phase boundaries fall on
    // the times that were poked.
    const float f = q - std::trunc(q);
    float out;
    if (f < A) out = f / A;
    else if (f < S || S == 1.0f) out = 1.0f;
    else out = (1.0f - f) / (1.0f - S);
    p->result.Set(out);
    return 1;
}

// ---- SUM97 ----

constexpr size_t kSumInputs = 10;

struct Sum : CntlPrivate {
    Elements<float> input, result;
    Elements<uint8_t> operation;
};

uint16_t SumInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "ffffffffffyyyyyyyyyf");
    if (!c) return 1;
    auto p = std::make_unique<Sum>();
    p->input = ElementsAt<float>(*c, 0, kSumInputs);
    p->operation = ElementsAt<uint8_t>(*c, kSumInputs, kSumInputs - 1);
    p->result = ElementsAt<float>(*c, 2 * kSumInputs - 1);
    c->priv = std::move(p);
    return 1;
}

uint16_t SumAfterPoke(CntlInstance &c) {
    Sum *p = PrivateOf<Sum>(c);
    if (!p) return 1;
    for (size_t k = 0; k + 1 < kSumInputs; ++k) SanitiseFlag(p->operation, k);
    return 1;
}

// Products in single precision, their sum in double.
uint16_t SumRun(CntlInstance &c) {
    Sum *p = PrivateOf<Sum>(c);
    if (!p) return 1;
    float product = 1.0f;
    double sum = 0.0;
    for (size_t k = 0; k < kSumInputs; ++k) {
        product *= p->input.Get(k);
        if (k + 1 == kSumInputs || p->operation.Get(k) == 0) {
            sum += product;
            product = 1.0f;
        }
    }
    p->result.Set(static_cast<float>(sum));
    return 1;
}

// ---- FORA97 ----

struct Applicator : CntlPrivate {
    Elements<float> input, scale;
    size_t n = 0; // axes served: those at instantiate that the layout has elements for
};

uint16_t ApplicatorInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, nullptr);
    if (!c || c->layout->format.size() % 2 != 0) return 1;
    const size_t g = c->layout->format.size() / 2;
    auto p = std::make_unique<Applicator>();
    p->n = std::min(static_cast<size_t>(PF_ALL.numAxes), g);
    p->input = ElementsAt<float>(*c, 0, g);
    p->scale = ElementsAt<float>(*c, g, g);
    c->priv = std::move(p);
    return 1;
}

uint16_t ApplicatorRun(CntlInstance &c) {
    Applicator *p = PrivateOf<Applicator>(c);
    // The device makes a native instance's force itself.
    if (!p || (c.state & kStateNative)) return 1;
    std::span<PF_Axis> axes = AxisRecords();
    // The table can shrink under an instance.
    const size_t n = std::min({p->n, static_cast<size_t>(PF_ALL.numAxes), axes.size()});
    for (size_t a = 0; a < n; ++a) {
        const float f = p->scale.Get(a) * p->input.Get(a);
        AddForce(axes[a], f, c.units);
    }
    return 1;
}

} // namespace

// Slots: instantiate, deinstantiate, run, beforePoke, beforePeek, afterPoke, afterPeek.

int DefineTIME97() {
    static const CntlOp ops[kOpSlots] = {ClockInstantiate, ReleasePrivate, ClockRun, nullptr,
                                         Nothing,          ClockAfterPoke, nullptr};
    uint16_t t = DefineCntlType("TIME97", "TIME97 Control", ops);
    int ok = AddField(t, "f", "control_time", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "state", 1, 0, kFieldLast);
    return ok;
}

int DefineCOND97() {
    static const CntlOp ops[kOpSlots] = {SelectorInstantiate, ReleasePrivate, SelectorRun, nullptr,
                                         Nothing,             Nothing,        nullptr};
    uint16_t t = DefineCntlType("COND97", "COND97 Control", ops);
    int ok = AddField(t, "f", "left", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "right", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "lgtr", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "rgtl", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "letr", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineWAVE97() {
    static const CntlOp ops[kOpSlots] = {WaveInstantiate, ReleasePrivate, WaveRun, nullptr,
                                         Nothing,         WaveAfterPoke,  nullptr};
    uint16_t t = DefineCntlType("WAVE97", "WAVE97 Control", ops);
    int ok = AddField(t, "y", "type", 1, 0, kFieldFirst);
    ok &= AddField(t, "y", "loop", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "freq", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineENV97() {
    static const CntlOp ops[kOpSlots] = {EnvelopeInstantiate, ReleasePrivate,    EnvelopeRun, nullptr,
                                         Nothing,             EnvelopeAfterPoke, nullptr};
    uint16_t t = DefineCntlType("ENV97", "ENV97 Control", ops);
    int ok = AddField(t, "y", "loop", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "attack", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "sustain", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "decay", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineSUM97() {
    static const CntlOp ops[kOpSlots] = {SumInstantiate, ReleasePrivate, SumRun, nullptr, Nothing, SumAfterPoke, nullptr};
    uint16_t t = DefineCntlType("SUM97", "SUM97 Control", ops);
    int ok = AddField(t, "f", "input", 0, 9, kFieldFirst);
    ok &= AddField(t, "y", "operation", 0, 8, kFieldMiddle); // operation k joins input k and k+1
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineFORA97() {
    static const CntlOp ops[kOpSlots] = {ApplicatorInstantiate, ReleasePrivate, ApplicatorRun, nullptr,
                                         Nothing,               Nothing,        nullptr};
    uint16_t t = DefineCntlType("FORA97", "FORA97 Control", ops);
    // Without axes the run 0..-1 still leaves one element, input0 and scale0.
    const int16_t last = static_cast<int16_t>(PF_ALL.numAxes - 1);
    int ok = AddField(t, "f", "input", 0, last, kFieldFirst);
    ok &= AddField(t, "f", "scale", 0, last, kFieldLast);
    return ok;
}
