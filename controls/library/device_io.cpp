// The device I/O controls: a timed open-loop force, the position, velocity and acceleration servo
// laws, and the valuator and toggle read-outs.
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

// Implements the controls as callback tables working on the elements of an instance's block.
// Instantiate checks the layout string and attaches private state holding views of the elements;
// without that state the later callbacks have nothing to do. Runs turn elements into axis forces
// or count toggle changes, while force, motion and valuator read-outs are filled in just before a
// peek. For the axis types, a run advances its timers only while `active` is 1 and sets it to 0
// once no axis has time left. The Define functions must declare fields in the order the
// instantiate offsets assume.
enum : uint16_t { kActiveOff = 0, kActiveOn = 1, kActivePaused = 2 };

// An empty range counts as a match, so callers must rule out an empty layout themselves.
bool AllOf(const std::string &format, size_t from, char kind) {
    return std::all_of(format.begin() + static_cast<std::ptrdiff_t>(from), format.end(),
                       [kind](char k) { return k == kind; });
}

// Elements per group of an axis type: `active` then `groups` float groups of equal length. 0 when
// the block is not laid out that way, and the instance then stays inert.
size_t AxisGroupLength(const CntlInstance &c, size_t groups) {
    const std::string *f = FormatOf(c);
    if (!f || f->size() < 1 + groups || (*f)[0] != 'w' || !AllOf(*f, 1, 'f')) return 0;
    // With 3 groups, 19 letters give 18 / 3 = 6 axes, while 20 letters leave a remainder and give
    // 0.
    return (f->size() - 1) % groups == 0 ? (f->size() - 1) / groups : 0;
}

// |error| raised to the exponent, with 0 and 1 exact and a negative power of 0 taken as 0.
double RaiseError(double error, double exponent) {
    // Tested first, so an error of 0 with exponent 0 still gives 1, and the servo applies its full
    // Scale even on target.
    if (exponent == 0) return 1;
    if (exponent == 1) return error;
    // pow would return infinity here, and that would go into the axis force.
    if (exponent < 0 && error == 0) return 0;
    return std::pow(error, exponent);
}

// ---- Axis types ----

struct AxisControl : CntlPrivate {
    Elements<uint16_t> active;
    Elements<float> time;
    uint16_t previousActive = kActiveOff; // as the last afterPoke saw it
    size_t n = 0; // axes served: those in force at instantiate that the layout has elements for
    // Running time of each axis, advanced only in ticks that find `active` at 1, so a pause holds
    // it.
    std::unique_ptr<double[]> elapsed;
    std::unique_ptr<double[]> output;
};

struct ForceControl : AxisControl {
    Elements<float> desForce, force;
};

struct ServoControl : AxisControl {
    // 'P', 'V' or 'A': the measured quantity that the law compares and the peek reads out.
    char law = 'P';
    Elements<float> desired, scale, exponent, measured;
    std::unique_ptr<double[]> work, error;
    std::unique_ptr<int8_t[]> sign;
    std::unique_ptr<bool[]> inTime;
};

// Serves both axis types because in each the Time group follows the first float group: with 6
// elements per group it is elements 7 to 12. The arrays start at zero.
void SetUpAxisControl(AxisControl &p, CntlInstance &c, size_t groupLength) {
    p.n = std::min(static_cast<size_t>(PF_ALL.numAxes), groupLength);
    p.active = ElementsAt<uint16_t>(c, 0, 1);
    p.time = ElementsAt<float>(c, 1 + groupLength, groupLength);
    p.elapsed = std::make_unique<double[]>(p.n);
    p.output = std::make_unique<double[]>(p.n);
}

uint16_t ForceInstantiate(CntlInstance &c) {
    const size_t g = AxisGroupLength(c, 3);
    if (!g) return 1;
    auto p = std::make_unique<ForceControl>();
    SetUpAxisControl(*p, c, g);
    p->desForce = ElementsAt<float>(c, 1, g);
    p->force = ElementsAt<float>(c, 1 + 2 * g, g);
    c.priv = std::move(p);
    return 1;
}

uint16_t ForceRun(CntlInstance &c) {
    ForceControl *p = PrivateOf<ForceControl>(c);
    if (!p) return 1;
    const size_t n = AxesNow(p->n);
    // Zeroed first, so an instance that is off or paused, or an axis out of time, contributes a
    // force of 0.
    std::fill_n(p->output.get(), p->n, 0.0);
    if (p->active.Get(0) == kActiveOn) {
        bool any = false;
        for (size_t a = 0; a < n; ++a) {
            // The step is added before the test, so the first tick is already judged with one step
            // elapsed.
            p->elapsed[a] += TickStep();
            if (!InTime(p->elapsed[a], p->time.Get(a))) continue;
            p->output[a] = p->desForce.Get(a);
            any = true;
        }
        // One axis still in time keeps the whole control on; when none is left it switches itself
        // off.
        p->active.Set(0, any ? kActiveOn : kActiveOff);
    }
    // The device makes a native instance's force itself; only its timers run here.
    if (c.state & kStateNative) return 1;
    std::span<PF_Axis> axes = AxisRecords();
    for (size_t a = 0; a < n; ++a) AddForce(axes[a], p->output[a], c.units);
    return 1;
}

uint16_t ForceBeforePeek(CntlInstance &c) {
    ForceControl *p = PrivateOf<ForceControl>(c);
    if (!p) return 1;
    std::span<PF_Axis> axes = AxisRecords();
    const size_t n = AxesNow(p->n);
    for (size_t a = 0; a < n; ++a) p->force.Set(a, static_cast<float>(ForceReadOut(axes[a], c.units)));
    return 1;
}

uint16_t ServoInstantiate(CntlInstance &c) {
    const size_t g = AxisGroupLength(c, 5);
    if (!g) return 1;
    auto p = std::make_unique<ServoControl>();
    // Must come before the scratch arrays below, which take their length from the n it sets.
    SetUpAxisControl(*p, c, g);
    // The second letter of the type code picks the law: wVEL gives 'V', wACC gives 'A', and any
    // other code gives 'P'.
    p->law = c.code[1] == 'V' || c.code[1] == 'A' ? c.code[1] : 'P';
    p->desired = ElementsAt<float>(c, 1, g);
    p->scale = ElementsAt<float>(c, 1 + 2 * g, g);
    p->exponent = ElementsAt<float>(c, 1 + 3 * g, g);
    p->measured = ElementsAt<float>(c, 1 + 4 * g, g);
    p->work = std::make_unique<double[]>(p->n);
    p->error = std::make_unique<double[]>(p->n);
    p->sign = std::make_unique<int8_t[]>(p->n);
    p->inTime = std::make_unique<bool[]>(p->n);
    c.priv = std::move(p);
    return 1;
}

// Force per axis: Scale × sign(measured − desired) × |measured − desired|^Exponent.
uint16_t ServoRun(CntlInstance &c) {
    ServoControl *p = PrivateOf<ServoControl>(c);
    if (!p) return 1;
    const size_t n = AxesNow(p->n);
    std::span<PF_Axis> axes = AxisRecords();
    std::fill_n(p->output.get(), p->n, 0.0);
    std::fill_n(p->work.get(), p->n, 0.0);
    if (p->active.Get(0) == kActiveOn) {
        bool any = false;
        for (size_t a = 0; a < n; ++a) {
            p->elapsed[a] += TickStep();
            p->inTime[a] = InTime(p->elapsed[a], p->time.Get(a));
            if (!p->inTime[a]) {
                p->error[a] = 0;
                continue;
            }
            any = true;
            double e = MeasuredIn(axes[a], p->law, c.units) - p->desired.Get(a);
            // Sign and magnitude are split because pow of a negative base with a fractional
            // exponent is NaN, and an even exponent would lose the direction. The test against 0
            // keeps -0 positive.
            const bool negative = std::signbit(e) && e != 0;
            p->sign[a] = negative ? -1 : 1;
            p->error[a] = negative ? -e : e;
        }
        if (any) {
            for (size_t a = 0; a < n; ++a) {
                if (!p->inTime[a]) continue; // out of time: no force, whatever the exponent
                p->error[a] = RaiseError(p->error[a], p->exponent.Get(a));
                // Measured 3, desired 5, Scale 2 and Exponent 2: the magnitude 2 becomes 4, times
                // Scale 8, and the sign makes it -8. A positive Scale thus pushes away from the
                // desired value, and a negative one pulls towards it.
                p->work[a] = p->scale.Get(a) * p->error[a];
                if (p->sign[a] < 0) p->work[a] = -p->work[a];
                p->output[a] += p->work[a];
            }
        }
        p->active.Set(0, any ? kActiveOn : kActiveOff);
    }
    // A native instance adds no force from here, but its timers and `active` are already up to
    // date.
    if (c.state & kStateNative) return 1;
    for (size_t a = 0; a < n; ++a) AddForce(axes[a], p->output[a], c.units);
    return 1;
}

uint16_t ServoBeforePeek(CntlInstance &c) {
    ServoControl *p = PrivateOf<ServoControl>(c);
    if (!p) return 1;
    std::span<PF_Axis> axes = AxisRecords();
    const size_t n = AxesNow(p->n);
    for (size_t a = 0; a < n; ++a)
        p->measured.Set(a, static_cast<float>(MeasuredIn(axes[a], p->law, c.units)));
    return 1;
}

// Switching on or poking 1 again restarts the timing; pausing and resuming keep it.
uint16_t AxisAfterPoke(CntlInstance &c) {
    if (AxisControl *p = PrivateOf<AxisControl>(c)) {
        const uint16_t now = p->active.Get(0);
        // Bit 0 stands for element 0, `active`; poking only other fields leaves the timers as they
        // are.
        const bool activePoked = !c.pokeBits.empty() && TestBit(c.pokeBits, 0);
        // Going 1 to 2 or 2 to 1 keeps the time, while 0 to 1 or 1 to 1 zeroes it. Going 2 to 0
        // also keeps it, but the next poke of 1 then starts from zero.
        if (activePoked && now != kActivePaused && p->previousActive != kActivePaused)
            std::fill_n(p->elapsed.get(), p->n, 0.0);
        p->previousActive = now;
    }
    // A leftover `active` bit would make a later poke of another field restart the timing.
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

// ---- Valuators ----

struct ValuatorControl : CntlPrivate {
    Elements<float> values;
    size_t n = 0;
};

uint16_t ValuatorInstantiate(CntlInstance &c) {
    const std::string *f = FormatOf(c);
    if (!f || f->empty() || !AllOf(*f, 0, 'f') || PF_ALL.numValuators == 0) return 1;
    auto p = std::make_unique<ValuatorControl>();
    p->n = std::min(static_cast<size_t>(PF_ALL.numValuators), f->size());
    p->values = ElementsAt<float>(c, 0, p->n);
    c.priv = std::move(p);
    return 1;
}

// Valuator v is the record after the axes: N + v.
uint16_t ValuatorBeforePeek(CntlInstance &c) {
    ValuatorControl *p = PrivateOf<ValuatorControl>(c);
    if (!p) return 1;
    std::span<PF_Axis> records = AxisRecords();
    // Read at each peek, so the offset follows the current axis count. Elements whose record is
    // not in the table keep their last value.
    const size_t first = PF_ALL.numAxes;
    for (size_t v = 0; v < p->n && first + v < records.size(); ++v)
        p->values.Set(v, static_cast<float>(PositionIn(records[first + v], c.units)));
    return 1;
}

// ---- Toggles ----

// `toggle` elements for T toggles. Without toggles the formula still gives 1, so the field exists.
int ToggleBytes(int toggles) {
    // Integer division truncates towards zero: 8 toggles give 1, 9 give 2, and 0 gives -1 / 8 + 1
    // = 1.
    return (toggles - 1) / 8 + 1;
}

// `bits` is both the read-out and the memory of the last state seen, one bit per toggle; `history`
// has one byte per toggle.
struct ToggleControl : CntlPrivate {
    Elements<uint8_t> bits, history;
    size_t historyFirst = 0; // element index of toggleHistory1
    size_t n = 0;
};

uint16_t ToggleInstantiate(CntlInstance &c) {
    const std::string *f = FormatOf(c);
    if (!f || !AllOf(*f, 0, 'y') || PF_ALL.numToggles == 0) return 1;
    // The toggle count the layout was made for; the layout without toggles reads as one, whose
    // lone history element is as safe to serve.
    size_t made = 0;
    // The sum rises with t, so at most one t fits: 11 letters mean 9 toggles and 2 bytes. 10
    // letters fit none, since 8 toggles need 9 and 9 need 11, and the instance stays inert.
    for (size_t t = 1; t <= f->size(); ++t) {
        if (t + static_cast<size_t>(ToggleBytes(static_cast<int>(t))) == f->size()) made = t;
    }
    if (!made) return 1;
    auto p = std::make_unique<ToggleControl>();
    p->n = std::min(static_cast<size_t>(PF_ALL.numToggles), made);
    p->historyFirst = f->size() - made;
    p->bits = ElementsAt<uint8_t>(c, 0, p->historyFirst);
    p->history = ElementsAt<uint8_t>(c, p->historyFirst, made);
    c.priv = std::move(p);
    return 1;
}

// Counts every change of state into the toggle's history byte (wrapping).
uint16_t ToggleRun(CntlInstance &c) {
    ToggleControl *p = PrivateOf<ToggleControl>(c);
    if (!p) return 1;
    std::span<PF_Toggle> toggles = ToggleRecords();
    const size_t n = std::min(p->n, toggles.size());
    for (size_t t = 0; t < n; ++t) {
        const uint8_t mask = static_cast<uint8_t>(1u << (t % 8));
        // Fetched again for each toggle, because an earlier pass may have changed another bit of
        // the same byte. Index 9 uses byte 1 with mask 2.
        const uint8_t byte = p->bits.Get(t / 8);
        const bool on = toggles[t].state != 0;
        // Only the state at this run is compared, so two changes between runs cancel out and are
        // not counted.
        if (on == ((byte & mask) != 0)) continue;
        p->history.Set(t, static_cast<uint8_t>(p->history.Get(t) + 1));
        p->bits.Set(t / 8, static_cast<uint8_t>(on ? byte | mask : byte & ~mask));
    }
    return 1;
}

// Read-and-clear: a history the peek copied out starts again from 0. The whole bitmap is cleared,
// so a bit left over never clears a history that a later peek did not read.
uint16_t ToggleAfterPeek(CntlInstance &c) {
    if (ToggleControl *p = PrivateOf<ToggleControl>(c)) {
        for (size_t t = 0; t < p->n; ++t) {
            // Peek bits are numbered by element: with 9 toggles the histories start at element 2,
            // so index 4 is bit 6. Only the count is zeroed; `bits` stays, so a toggle held on is
            // not counted again.
            const size_t bit = p->historyFirst + t;
            if (bit / 8 < c.peekBits.size() && TestBit(c.peekBits, static_cast<uint16_t>(bit)))
                p->history.Set(t, 0);
        }
    }
    std::fill(c.peekBits.begin(), c.peekBits.end(), uint8_t{0});
    return 1;
}

// ---- Definitions ----

int16_t Count(uint16_t n) {
    // A plain cast would turn a count above 32767 negative; 40000 gives 32767 instead.
    return static_cast<int16_t>(std::min<uint16_t>(n, INT16_MAX));
}

int DefineServo(const char *code, const char *longName, const char *quantity) {
    static constexpr CntlOp ops[kOpSlots] = {ServoInstantiate, ReleasePrivate, ServoRun, nullptr,
                                             ServoBeforePeek,  AxisAfterPoke,  nullptr};
    const uint16_t t = DefineCntlType(code, longName, ops);
    if (t == kNoType) return 0;
    const int16_t n = Count(PF_ALL.numAxes);
    const std::string desired = std::string("des") + quantity;
    // This order fixes the offsets in ServoInstantiate: `active` at 0, then groups of g at 1, 1 +
    // g, 1 + 2g, 1 + 3g and 1 + 4g. Change both together.
    AddField(t, "w", "active", 1, 0, kFieldFirst);
    AddField(t, "f", desired.c_str(), 1, n, kFieldMiddle);
    AddField(t, "f", "Time", 1, n, kFieldMiddle);
    AddField(t, "f", "Scale", 1, n, kFieldMiddle);
    AddField(t, "f", "Exponent", 1, n, kFieldMiddle);
    AddField(t, "f", quantity, 1, n, kFieldLast);
    return 1;
}

} // namespace

int DefineFOR() {
    static constexpr CntlOp ops[kOpSlots] = {ForceInstantiate, ReleasePrivate, ForceRun, nullptr,
                                             ForceBeforePeek,  AxisAfterPoke,  nullptr};
    const uint16_t t = DefineCntlType("wFOR", "FORCE Control", ops);
    if (t == kNoType) return 0;
    const int16_t n = Count(PF_ALL.numAxes);
    // ForceInstantiate's offsets follow this order, and AxisAfterPoke relies on `active` being
    // element 0.
    AddField(t, "w", "active", 1, 0, kFieldFirst);
    AddField(t, "f", "desForce", 1, n, kFieldMiddle);
    AddField(t, "f", "Time", 1, n, kFieldMiddle);
    AddField(t, "f", "Force", 1, n, kFieldLast);
    return 1;
}

// The P in the code leads ServoInstantiate to the position law; the last string yields the fields
// desPosition and Position.
int DefinePOS() {
    return DefineServo("wPOS", "Position Control", "Position");
}
int DefineVEL() {
    return DefineServo("wVEL", "Velocity Control", "Velocity");
}
int DefineACC() {
    return DefineServo("wACC", "Acceleration Control", "Acceleration");
}

// There is no run callback, as the values are taken from the records only when a peek asks for
// them.
int DefineVAL() {
    static constexpr CntlOp ops[kOpSlots] = {ValuatorInstantiate, ReleasePrivate, nullptr, nullptr,
                                             ValuatorBeforePeek,  Nothing,        nullptr};
    const uint16_t t = DefineCntlType("wVAL", "Valuator Control", ops);
    if (t == kNoType) return 0;
    AddField(t, "f", "Valuators", 1, Count(PF_ALL.numValuators), kFieldOnly);
    return 1;
}

// Nothing is needed before a peek, since ToggleRun keeps both groups current.
int DefineTOG() {
    static constexpr CntlOp ops[kOpSlots] = {ToggleInstantiate, ReleasePrivate, ToggleRun,      nullptr,
                                             Nothing,           nullptr,        ToggleAfterPeek};
    const uint16_t t = DefineCntlType("wTOG", "Toggle Control", ops);
    if (t == kNoType) return 0;
    const int16_t toggles = Count(PF_ALL.numToggles);
    // 9 toggles declare 2 bytes and 9 histories, the 11 elements from which ToggleInstantiate
    // recovers the count.
    AddField(t, "y", "toggle", 1, static_cast<int16_t>(ToggleBytes(toggles)), kFieldFirst);
    AddField(t, "y", "toggleHistory", 1, toggles, kFieldLast);
    return 1;
}
