// The signal blocks of the 97 set through instantiate, poke and the tick on a stepped clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "controls/library/random97.h"
#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

constexpr double kDt = 0.125; // exact in binary, so clock times are exact
constexpr int kAxes = 2;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class Signal97 : public ControlTest {
  protected:
    void SetUp() override {
        UseTestClock();
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = kDt * 1000; // the first tick's nominal period equals the later steps
        PF_ALL.axes.clear();             // fresh records: tests share one server in one process
        ASSERT_TRUE(OpenDummy(kAxes));
        ASSERT_EQ(AddCntls(), 1);
        SeedRandom97(1);
    }
    void TearDown() override {
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = 1.0;
    }

    static void PokeFloats(uint16_t i, const char *first, std::initializer_list<float> values) {
        EXPECT_EQ(PokeItems({{i, Element(i, first), static_cast<uint16_t>(values.size()), Bytes<float>(values)}}), 1);
    }
    static void PokeFlags(uint16_t i, const char *first, std::initializer_list<uint8_t> values) {
        EXPECT_EQ(PokeItems({{i, Element(i, first), static_cast<uint16_t>(values.size()), Bytes<uint8_t>(values)}}),
                  1);
    }
    static float F(uint16_t i, const char *name) { return At(i).Get<float>(Element(i, name)); }
    static uint8_t Y(uint16_t i, const char *name) { return At(i).Get<uint8_t>(Element(i, name)); }
    // Writes a field as a DSV link does: no afterPoke follows.
    template <class T> static void Write(uint16_t i, const char *name, T v) { At(i).Set<T>(Element(i, name), v); }
};

TEST_F(Signal97, RandomSourceIsSeededAndInRange) {
    std::vector<uint16_t> first(200), again(200);
    SeedRandom97(7);
    for (uint16_t &v : first) v = Random97();
    SeedRandom97(7);
    for (uint16_t &v : again) v = Random97();
    EXPECT_EQ(first, again);
    uint16_t lo = 32767, hi = 0;
    for (uint16_t v : first) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_LE(hi, 32767);
    EXPECT_GT(hi - lo, 16000); // spread over the range, not stuck
}

// ---- TIME97 ----

TEST_F(Signal97, ClockCountsOnlyOnceStartedAndResets) {
    enum Action { kTick, kPokeState, kPokeTime, kLinkState };
    struct Step {
        Action action;
        float value;
        float time, state; // afterwards
    } steps[] = {
        {kTick, 0, -1, 0},
        {kPokeState, 1, -1, 1},
        {kTick, 0, -1, 1}, // not started: -1 does not advance
        {kTick, 0, -1, 1},
        {kPokeState, -1, 0, 0}, // at once, without a tick
        {kPokeState, 1, 0, 1},
        {kTick, 0, 0.125f, 1},
        {kTick, 0, 0.25f, 1},
        {kPokeState, 0.5f, 0.25f, 0.5f},
        {kTick, 0, 0.3125f, 0.5f}, // half speed
        {kPokeState, 0, 0.3125f, 0},
        {kTick, 0, 0.3125f, 0}, // stopped holds
        {kPokeState, -0.0f, 0.3125f, -0.0f}, // -0 is not negative: no reset
        {kTick, 0, 0.3125f, -0.0f},
        {kPokeState, -2, 0, 0},
        {kTick, 0, 0, 0},
        {kPokeTime, 2, 2, 0},
        {kPokeState, 1, 2, 1},
        {kTick, 0, 2.125f, 1}, // counts from a poked time
        {kLinkState, -1, 2.125f, -1}, // a linked negative rate resets in the tick
        {kTick, 0, 0, 0},
    };
    const uint16_t c = New("TIME97");
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(n++);
        switch (s.action) {
        case kTick: ASSERT_EQ(TickAfter(kDt), 1); break;
        case kPokeState: PokeFloats(c, "state", {s.value}); break;
        case kPokeTime: PokeFloats(c, "control_time", {s.value}); break;
        case kLinkState: Write(c, "state", s.value); break;
        }
        EXPECT_EQ(F(c, "control_time"), s.time);
        EXPECT_EQ(F(c, "state"), s.state);
        EXPECT_EQ(std::signbit(F(c, "state")), std::signbit(s.state));
    }
}

// A fresh clock with a positive rate starts once its time is poked.
TEST_F(Signal97, ClockStartsFromPokedTime) {
    const uint16_t c = New("TIME97");
    PokeFloats(c, "state", {1});
    PokeFloats(c, "control_time", {0});
    for (float expected : {0.125f, 0.25f, 0.375f}) {
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(c, "control_time"), expected);
    }
}

// ---- COND97 ----

TEST_F(Signal97, SelectorPicksByComparison) {
    struct Case {
        const char *name;
        float left, right, expected; // outputs: lgtr 10, rgtl 20, letr 30
    } cases[] = {
        {"equal", 1, 1, 30},        {"right greater", 0, 1, 20},   {"left greater", 1, 0, 10},
        {"-0 equals 0", -0.0f, 0, 30}, {"NaN left", kNaN, 0, 10},     {"NaN right", 0, kNaN, 10},
        {"both NaN", kNaN, kNaN, 10},
    };
    const uint16_t c = New("COND97");
    PokeFloats(c, "lgtr", {10, 20, 30});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        PokeFloats(c, "left", {k.left, k.right});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(c, "result"), k.expected);
    }
}

// ---- WAVE97 ----

// 1/15 is compared in single precision: the float nearest it is the period's last sample.
TEST_F(Signal97, SineOnePeriodThenZeroOrLooping) {
    const float end = 1.0f / 15;
    const float after = std::nextafter(end, 1.0f);
    struct Row {
        uint8_t loop;
        float index;
        bool zero; // else the sine of the index
    } rows[] = {
        {0, 0, true},     {0, -0.25f, true},    {0, 1.0f / 60, false}, {0, 1.0f / 30, false},
        {0, end, false},  {0, after, true},     {0, 0.5f, true},       {1, after, false},
        {1, 1.0f / 15 + 1.0f / 60, false}, {1, 7.3f, false},
    };
    const uint16_t w = New("WAVE97");
    PokeFloats(w, "freq", {15});
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "loop " << int(r.loop) << " index " << r.index);
        PokeFlags(w, "loop", {r.loop});
        PokeFloats(w, "index", {r.index});
        ASSERT_EQ(TickAfter(kDt), 1);
        if (r.zero) {
            EXPECT_EQ(F(w, "result"), 0);
        } else {
            const double expected = std::sin(15.0 * r.index * 6.28318530718);
            EXPECT_NEAR(F(w, "result"), expected, 1e-6);
            EXPECT_NE(F(w, "result"), 0);
        }
    }
}

TEST_F(Signal97, RandomSegmentsAreContinuous) {
    SeedRandom97(42);
    float t[4];
    for (float &v : t) v = 1.0f + static_cast<float>(Random97()) * -6.1037019e-05f;
    SeedRandom97(42);
    const float mid12 = (t[0] + t[1]) / 2;
    struct Row {
        uint8_t loop;
        float freq, index, expected;
    } rows[] = {
        {1, 4, 0.125f, 0},            // the first segment starts at 0 and heads for t0
        {1, 4, 0.25f, t[0] / 2},
        {1, 4, 0.375f, t[0]},         // the end itself is still in the segment
        {1, 4, 0.5f, t[0]},           // t0 -> t1 from here
        {1, 4, 0.625f, mid12},
        {0, 4, 0.625f, 0},            // one period only
        {1, 4, 0.3125f, mid12},       // moved back: a new segment from where the output stood, -> t2
        {1, 4, 0.4375f, (mid12 + t[2]) / 2},
        {1, 0, 0.6875f, t[2]},        // freq 0 keeps the period: t2 -> t3 over 0.25 s
        {1, 0, 0.8125f, (t[2] + t[3]) / 2},
    };
    const uint16_t w = New("WAVE97");
    PokeFlags(w, "type", {1});
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(n++);
        PokeFlags(w, "loop", {r.loop});
        PokeFloats(w, "index", {r.index, r.freq});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_FLOAT_EQ(F(w, "result"), r.expected);
        EXPECT_LE(std::fabs(F(w, "result")), 1.0f);
    }
}

TEST_F(Signal97, RandomSegmentsWithoutFrequencyOutputZero) {
    const uint16_t w = New("WAVE97");
    PokeFlags(w, "type", {1, 1});
    for (float index : {0.125f, 0.25f, 0.375f, 10.0f}) {
        PokeFloats(w, "index", {index});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(w, "result"), 0) << index;
    }
    PokeFloats(w, "freq", {2e5f}); // a period at most 1e-5 s
    PokeFloats(w, "index", {11});
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(w, "result"), 0);
}

// Sanitising covers every field after any poke, whichever the poke wrote.
TEST_F(Signal97, WaveSanitisesFlagsAndFrequency) {
    const uint16_t w = New("WAVE97");
    PokeFlags(w, "type", {5, 2});
    EXPECT_EQ(Y(w, "type"), 0);
    EXPECT_EQ(Y(w, "loop"), 0);
    struct Case {
        float freq, expected;
    } cases[] = {{-3, 0}, {-0.0f, -0.0f}, {kNaN, 0}, {std::numeric_limits<float>::infinity(), 0}, {7, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.freq);
        Write(w, "freq", c.freq);
        PokeFlags(w, "loop", {1});
        EXPECT_EQ(F(w, "freq"), c.expected);
        EXPECT_EQ(std::signbit(F(w, "freq")), std::signbit(c.expected));
    }
    // A type no poke sanitised, as a link may write it, outputs 0.
    PokeFloats(w, "index", {0.01f});
    Write<uint8_t>(w, "type", 2);
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(w, "result"), 0);
}

// ---- ENV97 ----

TEST_F(Signal97, EnvelopeRisesHoldsAndFalls) {
    struct Row {
        uint8_t loop;
        float index, expected;
        double tolerance;
    } rows[] = {
        {0, 0, 0, 0},
        {0, -1, 0, 0},
        {0, 0.00025f, 0.25f, 1e-5},
        {0, 0.0005f, 0.5f, 1e-5},
        {0, 0.001f, 1, 0}, // the end of the rise is held exactly
        {0, 0.2f, 1, 0},
        {0, 0.3009f, 1, 0},
        {0, 0.3011f, 0.99986f, 1e-4},
        {0, 0.651f, 0.5f, 1e-4},
        {0, 1.0f, 0.001f / 0.7f, 1e-5},
        {0, 1.001f, 0, 1e-6},
        {0, 1.002f, 0, 0},
        {0, 5, 0, 0},
        {1, 1.101f, 1, 0}, // a second cycle
        {1, 1.5015f, 0.715f, 1e-4},
    };
    const uint16_t e = New("ENV97");
    PokeFloats(e, "attack", {0.001f, 0.3f, 0.7f});
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "loop " << int(r.loop) << " index " << r.index);
        PokeFlags(e, "loop", {r.loop});
        PokeFloats(e, "index", {r.index});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_NEAR(F(e, "result"), r.expected, r.tolerance);
    }
}

TEST_F(Signal97, EnvelopeWithoutAttackOrTimesOutputsZero) {
    struct Case {
        const char *name;
        float attack, sustain, decay;
    } cases[] = {{"no attack", 0, 0.5f, 0.5f}, {"negative attack", -1, 0.5f, 0.5f}, {"no times", 0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t e = New("ENV97");
        PokeFloats(e, "attack", {c.attack, c.sustain, c.decay});
        EXPECT_EQ(F(e, "attack"), 0);
        for (uint8_t loop : {0, 1}) {
            PokeFlags(e, "loop", {loop});
            for (float index : {0.001f, 0.25f, 0.75f, 1.0f, 1.5f}) {
                PokeFloats(e, "index", {index});
                ASSERT_EQ(TickAfter(kDt), 1);
                EXPECT_EQ(F(e, "result"), 0) << int(loop) << " " << index;
            }
        }
        ASSERT_EQ(DeInstantiate(e), 1);
    }
}

// The shares follow the times only at a poke; sanitising runs whichever field was poked.
TEST_F(Signal97, EnvelopeTakesNewTimesAtThePoke) {
    const uint16_t e = New("ENV97");
    PokeFloats(e, "attack", {0.5f, 0, 0.5f});
    auto at = [&](float index) { // the index as a linked clock writes it
        Write(e, "index", index);
        EXPECT_EQ(TickAfter(kDt), 1);
        return F(e, "result");
    };
    EXPECT_EQ(at(0.25f), 0.5f);
    Write(e, "attack", 0.25f); // as a link writes it
    Write(e, "decay", -1.0f);
    EXPECT_EQ(at(0.25f), 0.5f); // the shares are still those of the last poke
    PokeFlags(e, "loop", {3}); // any poke: decay and loop are corrected, the shares follow
    EXPECT_EQ(F(e, "decay"), 0);
    EXPECT_EQ(Y(e, "loop"), 0);
    EXPECT_EQ(at(0.125f), 0.5f);
    EXPECT_EQ(at(0.24f), 0.96f);
    EXPECT_EQ(at(0.25f), 0); // total 0.25: the end of the rise is the end of the envelope
    PokeFloats(e, "sustain", {0.5f}); // no decay: holds to the end
    EXPECT_EQ(at(0.74f), 1);
}

// ---- SUM97 ----

TEST_F(Signal97, SumOfProducts) {
    const float p = 1 + 1.0f / 4096; // p * p rounds in single precision to 1 + 2^-11
    struct Case {
        const char *name;
        std::vector<uint8_t> operations;
        std::vector<float> inputs;
        float expected;
    } cases[] = {
        {"plain sum", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 55},
        {"operations 0, 1 and 3", {1, 1, 0, 1, 0, 0, 0, 0, 0}, {2, 3, 4, 5, 6, 1, 1, 1, 1, 1}, 24 + 30 + 5},
        {"all products", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 1, 1, 1, 1, 2}, 240},
        {"products in single precision", {1, 0, 0, 0, 0, 0, 0, 0, 0}, {p, p, -(1 + 1.0f / 2048), 0, 0, 0, 0, 0, 0, 0}, 0},
        {"sum in double precision", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {16777216, 1, -16777216, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"out-of-range operations add", {7, 255, 0, 0, 0, 0, 0, 0, 0}, {2, 3, 4, 0, 0, 0, 0, 0, 0, 0}, 9},
    };
    const uint16_t s = New("SUM97");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PokeItems({{s, Element(s, "input0"), 10, Bytes<float>({c.inputs[0], c.inputs[1], c.inputs[2],
                                                                           c.inputs[3], c.inputs[4], c.inputs[5],
                                                                           c.inputs[6], c.inputs[7], c.inputs[8],
                                                                           c.inputs[9]})}}),
                  1);
        std::vector<uint8_t> ops = c.operations;
        EXPECT_EQ(PokeItems({{s, Element(s, "operation0"), 9, ops}}), 1);
        for (size_t k = 0; k < 9; ++k) EXPECT_LE(At(s).Get<uint8_t>(static_cast<uint16_t>(Element(s, "operation0") + k)), 1);
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(s, "result"), c.expected);
    }
}

// ---- FORA97 ----

TEST_F(Signal97, ApplicatorAddsForceInItsUnits) {
    PF_ALL.axes[0].forceScale = 4;
    struct Case {
        const char *name;
        uint16_t units;
        float scale, input;
        double expected; // on axis 0, maxForce 100
    } cases[] = {
        {"metric, product in single precision", kUnitsMetric, 0.1f, 3, static_cast<double>(0.1f * 3.0f)},
        {"normalized", kUnitsNormalized, 0.5f, 1, 50},
        {"native", kUnitsNative, 0.5f, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t f = New("FORA97", c.units);
        PokeFloats(f, "input0", {c.input, 1}); // scale1 stays 0: no force on axis 1
        PokeFloats(f, "scale0", {c.scale});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(0), c.expected);
        EXPECT_EQ(Force(1), 0);
        ASSERT_EQ(DeInstantiate(f), 1);
    }
}

TEST_F(Signal97, ApplicatorsAccumulateNativeAddsNothing) {
    const uint16_t a = New("FORA97"), b = New("FORA97");
    PokeFloats(a, "input0", {1, 1});
    PokeFloats(a, "scale0", {2, 3});
    PokeFloats(b, "input0", {1, 1});
    PokeFloats(b, "scale0", {5, 7});
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(Force(0), 7);
    EXPECT_EQ(Force(1), 10);

    At(b).state |= kStateNative;
    PF_ALL.axes[0].force[PF_ALL.cur] = 0;
    ASSERT_EQ(At(b).ops[kOpRun](At(b)), 1);
    EXPECT_EQ(Force(0), 0);
}

// The axis table can shrink under an instance: it serves only the powered axes both have, and
// never a record past the table in use. The records vector keeps its length, so record 1 can be read.
TEST_F(Signal97, ApplicatorStaysWithinTheAxisRecords) {
    struct Case {
        const char *name;
        uint16_t axes, valuators, records; // records 0: as Alloc_TandA counts them
    } cases[] = {
        {"one axis left", 1, 0, 0},
        {"a valuator in place of axis 1", 1, 1, 0},
        {"table shorter than the axis count", 2, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PF_ALL.numAxes = kAxes;
        PF_ALL.numValuators = 0;
        Alloc_TandA();
        const uint16_t f = New("FORA97");
        PokeFloats(f, "input0", {1, 1});
        PokeFloats(f, "scale0", {3, 3});
        PF_ALL.numAxes = c.axes;
        PF_ALL.numValuators = c.valuators;
        Alloc_TandA();
        if (c.records) PF_ALL.axisRecordCount = c.records;
        for (double &v : PF_ALL.axes[1].force) v = 0;
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(0), 3);
        EXPECT_EQ(Force(1), 0);
        ASSERT_EQ(DeInstantiate(f), 1);
    }
}

// ---- A network ----

// A clock drives an envelope through a link, and -1 then 1 restarts both from 0.
TEST_F(Signal97, ClockDrivesEnvelopeAndRestarts) {
    const uint16_t c = New("TIME97"), e = New("ENV97");
    ASSERT_EQ(AddDSV(e, Element(e, "index"), c, Element(c, "control_time")), 1);
    PokeFloats(e, "attack", {0.25f, 0.25f, 0.5f});
    PokeFloats(c, "state", {-1});
    PokeFloats(c, "state", {1});
    const float envelope[] = {0.5f, 1, 1, 1, 0.75f, 0.5f, 0.25f, 0, 0};
    for (float expected : envelope) {
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(F(e, "result"), expected) << F(c, "control_time");
    }
    PokeFloats(c, "state", {-1});
    PokeFloats(c, "state", {1});
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(c, "control_time"), 0.125f);
    EXPECT_EQ(F(e, "result"), 0.5f);
}

} // namespace
