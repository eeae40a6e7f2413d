// The physical blocks of the 97 set through instantiate, poke, peek and the tick on a stepped clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

constexpr double kDt = 0.125; // exact in binary: velocity is 8 × the step, acceleration 8 × its change
constexpr int kAxes = 3, kValuators = 1, kToggles = 10;

class Physical97 : public ControlTest {
  protected:
    void SetUp() override { Open(kAxes, kValuators, kToggles); }
    void TearDown() override {
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = 1.0;
        PF_ALL.samples.clear();
    }
    void Open(int axes, int valuators, int toggles) {
        UseTestClock();
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = kDt * 1000; // the first tick's nominal period equals the later steps
        PF_ALL.axes.clear();             // fresh records: tests share one server when run in one process
        PF_ALL.toggles.clear();
        PF_ALL.samples.clear();
        ASSERT_TRUE(OpenDummy(axes, valuators, toggles));
        ASSERT_EQ(AddCntls(), 1);
    }

    static float F(uint16_t i, const char *name) { return At(i).Get<float>(Element(i, name)); }
    static void PokeFloats(uint16_t i, const char *first, std::initializer_list<float> values) {
        EXPECT_EQ(PokeItems({{i, Element(i, first), static_cast<uint16_t>(values.size()), Bytes<float>(values)}}), 1);
    }
    static void PokeByte(uint16_t i, const char *name, uint8_t v) {
        EXPECT_EQ(PokeItems({{i, Element(i, name), 1, Bytes<uint8_t>({v})}}), 1);
    }
    static void PokeWord(uint16_t i, const char *name, uint16_t v) {
        EXPECT_EQ(PokeItems({{i, Element(i, name), 1, Bytes<uint16_t>({v})}}), 1);
    }
    static std::vector<uint8_t> PeekBytes(uint16_t i, uint16_t first, uint16_t count) {
        std::vector<uint8_t> p = Payload({{i, first, count, {}}});
        uint8_t reply[512];
        size_t n = 0;
        EXPECT_EQ(Peek(p.data(), p.size(), 0, reply, sizeof reply, &n), 1);
        return n >= 7 ? std::vector<uint8_t>(reply + 7, reply + n) : std::vector<uint8_t>{};
    }
    template <class T> static std::vector<T> PeekValues(uint16_t i, const char *first, uint16_t count) {
        std::vector<uint8_t> bytes = PeekBytes(i, Element(i, first), count);
        std::vector<T> out(bytes.size() / sizeof(T));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
        return out;
    }

    static PF_Axis &Axis(int a) { return PF_ALL.axes[a]; }
    static double Force(int a) { return Axis(a).force[PF_ALL.cur]; }
    // Moves axis a by step and ticks.
    static void Step(int a, double step) {
        Axis(a).rawPos += step;
        ASSERT_EQ(TickAfter(kDt), 1);
    }
    // Three ticks at rest: velocity and acceleration back to 0.
    static void Settle() {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(TickAfter(kDt), 1);
    }
};

// ---- DEV97 ----

TEST_F(Physical97, Dev97LayoutCountsRecordsAndToggles) {
    struct Case {
        int axes, valuators, toggles;
        size_t elements;
        int toggleHist0, force0;
        const char *lastToggleByte, *lastHistory;
    } cases[] = {
        {3, 1, 10, 1 + 4 + 4 + 4 + 2 + 10 + 4, 15, 25, "toggle1", "toggle_hist9"},
        {3, 1, 0, 1 + 4 + 4 + 4 + 1 + 1 + 4, 14, 15, "toggle0", "toggle_hist0"},
        {2, 0, 8, 1 + 2 + 2 + 2 + 1 + 8 + 2, 8, 16, "toggle0", "toggle_hist7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.axes << "+" << c.valuators << " records, " << c.toggles << " toggles");
        Open(c.axes, c.valuators, c.toggles);
        const uint16_t i = New("DEV97");
        EXPECT_EQ(At(i).layout->format.size(), c.elements);
        EXPECT_EQ(FindElement(At(i), "toggle_hist0"), c.toggleHist0);
        EXPECT_EQ(FindElement(At(i), "force0"), c.force0);
        EXPECT_GE(FindElement(At(i), c.lastToggleByte), 0);
        EXPECT_GE(FindElement(At(i), c.lastHistory), 0);
        EXPECT_EQ(FindElement(At(i), "time"), 0);
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(PeekBytes(i, 0, static_cast<uint16_t>(c.elements)).size(), PackedFieldBytes(At(i).layout->format, 0, c.elements));
    }
}

// Axis 0 with scale 2 and extents 0 .. 4: metric, normalized and native readings all differ.
TEST_F(Physical97, Dev97ReadsRecordsInItsUnits) {
    PF_Axis &a = Axis(0);
    a.scale = 2, a.minExtent = 0, a.maxExtent = 4, a.forceScale = 4;
    Axis(3).scale = 2, Axis(3).rawPos = 0.5; // the valuator, record 3: metric and normalized 0.25
    for (double raw : {0.0, 0.25, 0.75}) {
        a.rawPos = raw;
        ASSERT_EQ(TickAfter(kDt), 1);
    }
    a.force[PF_ALL.prev] = 250; // beyond maxForce 100
    Axis(1).force[PF_ALL.prev] = -30;
    Axis(1).force[PF_ALL.cur] = 70; // the current slot is not read
    const int cur = PF_ALL.cur;
    struct Case {
        uint16_t units;
        double pos, vel, acc, force0, force1, valuator;
    } cases[] = {
        {kUnitsMetric, a.pos, a.vel, a.acc, 100, -30, 0.25},
        {kUnitsNormalized, -0.8125, a.velNorm, a.accNorm, 1, -0.3, 0.25},
        {kUnitsNative, a.posNative[cur], a.velNative[cur], a.accNative[cur], 25, -30, 0.5},
    };
    ASSERT_NE(a.vel, a.velNorm);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        const uint16_t i = New("DEV97", c.units);
        EXPECT_EQ(PeekValues<float>(i, "time", 1).at(0), static_cast<float>(testclock::now));
        EXPECT_FLOAT_EQ(PeekValues<float>(i, "pos0", 1).at(0), static_cast<float>(c.pos));
        EXPECT_FLOAT_EQ(PeekValues<float>(i, "vel0", 1).at(0), static_cast<float>(c.vel));
        EXPECT_FLOAT_EQ(PeekValues<float>(i, "acc0", 1).at(0), static_cast<float>(c.acc));
        EXPECT_FLOAT_EQ(PeekValues<float>(i, "pos3", 1).at(0), static_cast<float>(c.valuator));
        EXPECT_EQ(PeekValues<float>(i, "force0", 2), (std::vector<float>{float(c.force0), float(c.force1)}));
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// Toggle 9 sits in bit 1 of toggle1. Counts are read and cleared only by a peek that covers them.
TEST_F(Physical97, Dev97ToggleBitsAndHistoriesReadAndClear) {
    const uint16_t i = New("DEV97");
    const uint16_t hist0 = Element(i, "toggle_hist0"), bits0 = Element(i, "toggle0");
    std::vector<PF_Toggle> &t = PF_ALL.toggles;
    struct Tick {
        uint8_t state0, state9;
        std::vector<uint8_t> bits; // toggle0, toggle1 after the tick
    } ticks[] = {
        {0, 1, {0, 0b10}}, {0, 0, {0, 0}}, {1, 0, {1, 0}}, {1, 1, {1, 0b10}},
    };
    std::vector<uint16_t> expected(kToggles, 0);
    for (const Tick &k : ticks) {
        t[0].state = k.state0, t[9].state = k.state9;
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(PeekBytes(i, bits0, 2), k.bits); // leaves the counts alone
    }
    expected[0] = 1, expected[9] = 3;
    EXPECT_EQ(PeekValues<uint16_t>(i, "toggle_hist0", kToggles), expected);
    EXPECT_EQ(PeekValues<uint16_t>(i, "toggle_hist0", kToggles), std::vector<uint16_t>(kToggles, 0));

    // A peek of part of the counts clears just that part.
    t[0].state = 0, t[9].state = 0;
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(PeekValues<uint16_t>(i, "toggle_hist9", 1), std::vector<uint16_t>{1});
    EXPECT_EQ(PeekValues<uint16_t>(i, "toggle_hist0", 1), std::vector<uint16_t>{1});
    EXPECT_EQ(PeekValues<uint16_t>(i, "toggle_hist9", 1), std::vector<uint16_t>{0});

    // The count is 16 bits wide and wraps.
    At(i).Set<uint16_t>(hist0, 0xFFFF);
    t[0].state = 1;
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(At(i).Get<uint16_t>(hist0), 0);
}

TEST_F(Physical97, Dev97WithoutTogglesClearsOnlyItsBitSet) {
    Open(kAxes, kValuators, 0);
    const uint16_t i = New("DEV97");
    const uint16_t hist0 = Element(i, "toggle_hist0");
    ASSERT_EQ(TickAfter(kDt), 1);
    At(i).Set<uint16_t>(hist0, 7); // no toggle owns the element: the peek must not clear it
    EXPECT_EQ(PeekValues<uint16_t>(i, "toggle_hist0", 1), std::vector<uint16_t>{7});
    EXPECT_EQ(At(i).Get<uint16_t>(hist0), 7);
    EXPECT_EQ(At(i).peekBits, std::vector<uint8_t>(At(i).peekBits.size(), 0));
    EXPECT_EQ(PeekValues<uint8_t>(i, "toggle0", 1), std::vector<uint8_t>{0});
}

// ---- PID97 ----

// Each term alone, at rest at position 0.5 (velocity and acceleration 0).
TEST_F(Physical97, Pid97Terms) {
    Axis(0).rawPos = 0.5;
    Settle();
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, float>> fields;
        float expected;
    } cases[] = {
        {"all gains 0", {{"dpos", 3}, {"dvel", 2}, {"dint", 1}}, 0},
        {"position spring", {{"kp", -10}, {"dpos", 0}}, -5},
        {"velocity", {{"kv", 2}, {"dvel", 1}}, -2},
        {"acceleration", {{"ka", 3}, {"dacc", -1}}, 3},
        {"feed-forward", {{"kf", 2}, {"dfor", 1.5f}}, 3},
        {"integral of one tick", {{"ki", 1}, {"dint", 2}, {"dpos", 0.25f}}, 1.75f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t i = New("PID97");
        for (const auto &[field, value] : c.fields) PokeFloats(i, field, {value});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_FLOAT_EQ(F(i, "result"), c.expected);
        EXPECT_EQ(Force(0), 0); // only a result
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// ki -1 and dint 0 make result the integral itself. A gated tick outputs 0 and adds nothing.
TEST_F(Physical97, Pid97GatesAndIntegral) {
    struct Tick {
        double step;
        float result;
    };
    struct Case {
        const char *name, *gate;
        int16_t sign;
        std::vector<Tick> ticks; // from rest at position 0
    } cases[] = {
        {"possign 1",
         "possign",
         1,
         {{0.25, 0.25f}, {0.25, 0.75f}, {-1, 0}, {0.5, 0.75f}, {0.25, 1}}}, // -0.5 gated, 0 passes
        {"possign -1", "possign", -1, {{0.25, 0}, {-0.5, -0.25f}, {0.25, -0.25f}}},
        {"velsign -1", "velsign", -1, {{0.125, 0}, {0, 0.125f}, {-0.125, 0.125f}}},
        {"accsign 1", "accsign", 1, {{0.125, 0.125f}, {0, 0}, {0, 0.25f}}}, // a stop decelerates
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Axis(0).rawPos = 0;
        Settle();
        const uint16_t i = New("PID97");
        PokeFloats(i, "ki", {-1});
        PokeWord(i, c.gate, static_cast<uint16_t>(c.sign));
        int n = 0;
        for (const Tick &t : c.ticks) {
            Step(0, t.step);
            EXPECT_EQ(F(i, "result"), t.result) << "tick " << ++n;
        }
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// Records are the three axes and the valuator; any other index outputs 0.
TEST_F(Physical97, Pid97AxisBeyondTheRecordsOutputsZero) {
    Axis(3).rawPos = 0.5;
    Settle();
    struct Case {
        uint16_t axis;
        float expected;
    } cases[] = {{0, 3}, {3, 3 - 5}, {4, 0}, {0xFFFF, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.axis);
        const uint16_t i = New("PID97");
        PokeWord(i, "axis", c.axis);
        PokeFloats(i, "kf", {2});
        PokeFloats(i, "dfor", {1.5f});
        PokeFloats(i, "kp", {-10});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_FLOAT_EQ(F(i, "result"), c.expected);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// ---- SAM97 ----

SampleTable &AddSample(const char *name, uint16_t dim1, uint16_t dim2, float first = 1) {
    SampleTable &t = PF_ALL.samples.emplace_front();
    std::snprintf(t.name, sizeof t.name, "%s", name);
    t.dim1 = dim1, t.dim2 = dim2;
    for (int k = 0; k < dim1 * dim2; ++k) t.values.push_back(first + static_cast<float>(k));
    return t;
}

void PokeName(uint16_t i, const std::string &name) {
    std::vector<uint8_t> bytes(30, 0);
    std::memcpy(bytes.data(), name.data(), std::min<size_t>(name.size(), 30));
    EXPECT_EQ(PokeItems({{i, 0, 30, bytes}}), 1);
}

// 100 values 1 .. 100 over a period of 2 s: 50 values per second.
TEST_F(Physical97, Sam97RateFromPeriodAndOnePass) {
    AddSample("ramp", 10, 10);
    struct Case {
        float index;
        uint8_t loop;
        float expected;
    } cases[] = {
        {0, 0, 0},       {-0.5f, 1, 0},       {0.5f, 0, 26},        {1.96875f, 0, 99},
        {2, 0, 0},       {2.03125f, 0, 0},    {2.03125f, 1, 2},     {4.5f, 1, 26}, // p 101.5625 and 225
    };
    const uint16_t i = New("SAM97");
    PokeName(i, "ramp");
    PokeFloats(i, "period", {2});
    EXPECT_EQ(F(i, "freq"), 50);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " loop " << int(c.loop));
        PokeByte(i, "loop", c.loop);
        PokeFloats(i, "index", {c.index});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(i, "result"), c.expected);
        EXPECT_EQ(Force(0), 0);
    }
}

// Values 1, 2, 3, 4 at 4 per second; with cont 1 a single pass fades its last value to 0.
TEST_F(Physical97, Sam97InterpolatesAndFadesTheEndOfOnePass) {
    AddSample("four", 2, 2);
    struct Case {
        uint8_t cont, loop;
        float index, expected;
    } cases[] = {
        {1, 0, 0.125f, 1.5f}, {1, 0, 0.625f, 3.5f}, {1, 0, 0.75f, 4},  {1, 0, 0.875f, 2},
        {1, 0, 0.9375f, 1},   {1, 0, 1, 0},         {1, 1, 0.875f, 2.5f}, {1, 1, 1, 1},
        {0, 0, 0.875f, 4},    {0, 0, 0.9375f, 4},   {0, 1, 1.25f, 2},
    };
    const uint16_t i = New("SAM97");
    PokeName(i, "four");
    PokeFloats(i, "period", {1});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cont " << int(c.cont) << " loop " << int(c.loop) << " index " << c.index);
        PokeByte(i, "cont", c.cont);
        PokeByte(i, "loop", c.loop);
        PokeFloats(i, "index", {c.index});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_FLOAT_EQ(F(i, "result"), c.expected);
    }
}

// The sample is the one the last poke found; a reload that changes its shape, or its removal,
// silences the player until the next poke.
TEST_F(Physical97, Sam97AfterTheSampleChanges) {
    enum Change { kNone, kResize, kReshape, kDelete, kDeleteAndReload, kLoadOther };
    struct Case {
        const char *name;
        Change change;
        float before, after, afterRepoke; // at index 0.25 with freq 4: the second value
    } cases[] = {
        {"unchanged", kNone, 2, 2, 2},
        {"resized", kResize, 2, 0, 2},
        {"same count, other dimensions", kReshape, 2, 0, 2},
        {"deleted", kDelete, 2, 0, 0},
        {"deleted and reloaded in the same shape", kDeleteAndReload, 2, 11, 11},
        {"another sample loaded", kLoadOther, 2, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PF_ALL.samples.clear();
        AddSample("s", 1, 4);
        const uint16_t i = New("SAM97");
        PokeName(i, "s");
        PokeFloats(i, "freq", {4});
        PokeFloats(i, "index", {0.25f});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(i, "result"), c.before);
        SampleTable &s = PF_ALL.samples.front();
        switch (c.change) {
        case kNone: break;
        case kResize: s.dim2 = 2, s.values.resize(2), s.values.shrink_to_fit(); break;
        case kReshape: s.dim1 = 2, s.dim2 = 2; break;
        case kDelete: PF_ALL.samples.clear(); break;
        case kDeleteAndReload:
            PF_ALL.samples.clear();
            AddSample("s", 1, 4, 10);
            break;
        case kLoadOther: AddSample("t", 1, 1, 50); break;
        }
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(i, "result"), c.after);
        PokeFloats(i, "index", {0.25f});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(i, "result"), c.afterRepoke);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// A sample loaded after the last poke is not seen until a poke finds it.
TEST_F(Physical97, Sam97FindsItsSampleOnlyAtAPoke) {
    const uint16_t i = New("SAM97");
    PokeName(i, "late");
    PokeFloats(i, "freq", {4});
    PokeFloats(i, "index", {0.25f});
    AddSample("late", 1, 4);
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(i, "result"), 0);
    PokeByte(i, "loop", 0);
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(i, "result"), 2);
}

TEST_F(Physical97, Sam97NameMatching) {
    const std::string nineteen = "abcdefghijklmnopqrs";
    AddSample(nineteen.c_str(), 1, 4);
    AddSample("Ramp", 1, 4, 20);
    struct Case {
        std::string name;
        float expected;
    } cases[] = {
        {nineteen, 2},
        {nineteen + "t", 0},          // longer than any stored name
        {nineteen + std::string(11, 'x'), 0}, // no NUL within the field
        {"Ramp", 21},
        {"ramp", 0},                  // case-sensitive
        {"Ram", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t i = New("SAM97");
        PokeName(i, c.name);
        PokeFloats(i, "freq", {4});
        PokeFloats(i, "index", {0.25f});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(i, "result"), c.expected);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

TEST_F(Physical97, Sam97SanitisesAfterEveryPoke) {
    AddSample("s", 1, 4);
    const uint16_t i = New("SAM97");
    EXPECT_EQ(F(i, "freq"), 0);
    PokeByte(i, "loop", 2);
    EXPECT_EQ(At(i).Get<uint8_t>(Element(i, "loop")), 0);
    PokeByte(i, "cont", 255);
    EXPECT_EQ(At(i).Get<uint8_t>(Element(i, "cont")), 0);
    PokeFloats(i, "freq", {-3});
    EXPECT_EQ(F(i, "freq"), 0);
    PokeFloats(i, "freq", {-0.0f});
    EXPECT_TRUE(std::signbit(F(i, "freq"))); // -0 is not negative
    PokeFloats(i, "period", {2}); // no sample found yet: freq stays
    EXPECT_TRUE(std::signbit(F(i, "freq")));
    PokeName(i, "s");
    EXPECT_EQ(F(i, "freq"), 2); // the name poke found the sample, and period is still 2
    PokeFloats(i, "period", {-1});
    EXPECT_EQ(F(i, "freq"), 2);
    PokeFloats(i, "index", {0.25f});
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(i, "result"), 1); // p 0.5
    PokeFloats(i, "freq", {0});
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(i, "result"), 0);
}

// ---- WALL97 ----

// A wall across axis 0 at 0, free side positive: kp -10 pushes out, kv -4 damps inward motion only.
TEST_F(Physical97, Wall97InsideAndOutside) {
    const uint16_t i = New("WALL97");
    EXPECT_EQ(F(i, "normal0"), 1);
    EXPECT_EQ(F(i, "normal1"), 0);
    PokeFloats(i, "kp0", {-10, -10, -10});
    PokeFloats(i, "kv0", {-4, -4, -4});
    Axis(1).rawPos = 0.3;
    struct Tick {
        double step; // on axis 0; velocity 8 × step
        float result0;
    } ticks[] = {
        {0.125, 0},        // free side
        {-0.25, 9.25f},    // at -0.125 moving in at -2: 1.25 + 8
        {0, 1.25f},        // at rest behind the wall
        {0.0625, 0.625f},  // moving out: no damping
        {0.125, 0},        // out again
        {-0.0625, 0},      // at 0: on the plane is not behind it
    };
    for (const Tick &t : ticks) {
        SCOPED_TRACE(Axis(0).rawPos + t.step);
        Step(0, t.step);
        EXPECT_FLOAT_EQ(F(i, "result0"), t.result0);
        EXPECT_EQ(F(i, "result1"), 0);
        EXPECT_EQ(F(i, "result2"), 0);
        EXPECT_EQ(Force(0), 0);
    }
}

// At rest at (-0.1, 0.3, 0.5): the normal is made unit length, the point shifts the plane.
TEST_F(Physical97, Wall97NormalAndPoint) {
    Axis(0).rawPos = -0.1, Axis(1).rawPos = 0.3, Axis(2).rawPos = 0.5;
    Settle();
    struct Case {
        const char *name;
        std::vector<float> normal, point;
        std::vector<float> result;
    } cases[] = {
        {"unit normal", {1, 0, 0}, {0, 0, 0}, {1, 0, 0}},
        {"long normal", {2, 0, 0}, {0, 0, 0}, {1, 0, 0}},
        {"zero normal", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {"free side", {-1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {"plane moved past the device", {0, 1, 0}, {0, 0.5f, 0}, {0, 2, 0}},
        {"oblique", {0, 3, 4}, {0, 0.3f, 1}, {0, 2.4f, 3.2f}}, // u (0, 0.6, 0.8), d -0.4
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t i = New("WALL97");
        PokeFloats(i, "kp0", {-10, -10, -10});
        PokeFloats(i, "normal0", {c.normal[0], c.normal[1], c.normal[2]});
        PokeFloats(i, "point0", {c.point[0], c.point[1], c.point[2]});
        ASSERT_EQ(TickAfter(kDt), 1);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(F(i, ("result" + std::to_string(a)).c_str()), c.result[a], 1e-6) << a;
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// ---- FRICT97 ----

// force 0.2 and a band of ±0.0625 on axis 0: the force follows the last motion outside the band.
TEST_F(Physical97, Frict97Hysteresis) {
    const uint16_t i = New("FRICT97");
    PokeFloats(i, "force0", {0.2f});
    PokeFloats(i, "minvel0", {0.0625f});
    struct Tick {
        double step; // velocity 8 × step
        double out;
    } ticks[] = {
        {0, 0},            // fresh, at rest: phase 0
        {1.0 / 64, 0.2},   // +0.125
        {0, 0.2},          // stopped: keeps +0.2
        {1.0 / 128, 0.2},  // +0.0625, the band's edge, is inside
        {-1.0 / 64, -0.2}, // -0.125
        {0, -0.2},
        {1.0 / 128, -0.2}, // slow positive motion inside the band
        {1.0 / 32, 0.2},
    };
    int n = 0;
    for (const Tick &t : ticks) {
        SCOPED_TRACE(++n);
        Step(0, t.step);
        EXPECT_NEAR(F(i, "result0"), t.out, 1e-7);
        EXPECT_NEAR(Force(0), t.out, 1e-7);
        EXPECT_EQ(Force(1), 0); // force 0 on the other axes
    }
}

// freq 2 on axis 1, at rest: force × sin(t × 4π + phase); the clock reads 0.125 s per tick.
TEST_F(Physical97, Frict97OscillatesInsideTheBand) {
    const uint16_t i = New("FRICT97");
    PokeFloats(i, "force1", {0.5f});
    PokeFloats(i, "minvel1", {0.0625f});
    PokeFloats(i, "freq1", {2});
    struct Tick {
        double step;
        double out;
    } ticks[] = {
        {0, 0.5},         // t 0.125: sin(π/2)
        {0, 0},           // sin(π)
        {0, -0.5},        // sin(3π/2)
        {1.0 / 32, 0.5},  // t 0.5, moving: phase 2π + π/2
        {0, 0},           // t 0.625: sin(5π/2 + 5π/2)
        {0, -0.5},        // sin(3π + 5π/2)
    };
    int n = 0;
    for (const Tick &t : ticks) {
        SCOPED_TRACE(++n);
        Step(1, t.step);
        EXPECT_NEAR(F(i, "result1"), t.out, 1e-6);
    }
}

TEST_F(Physical97, Frict97UnitsAndNative) {
    Axis(0).forceScale = 4;
    struct Case {
        uint16_t units;
        double perUnit; // metric force per unit of the instance's
    } cases[] = {{kUnitsMetric, 1}, {kUnitsNormalized, 100}, {kUnitsNative, 4}};
    Settle();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        const uint16_t i = New("FRICT97", c.units);
        PokeFloats(i, "force0", {0.2f});
        Step(0, 1.0 / 32); // metric and normalized 0.25, native 0.25: all above the band of 0
        EXPECT_DOUBLE_EQ(Force(0), double(0.2f) * c.perUnit);
        // Run directly as native: the result is set, the accumulator is left alone.
        At(i).state |= kStateNative;
        PF_ALL.axes[0].force[PF_ALL.cur] = 0;
        At(i).Set<float>(Element(i, "result0"), 0);
        ASSERT_EQ(At(i).ops[kOpRun](At(i)), 1);
        EXPECT_EQ(Force(0), 0);
        EXPECT_FLOAT_EQ(F(i, "result0"), 0.2f);
        At(i).state &= static_cast<uint8_t>(~kStateNative);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

} // namespace
