// The vibration, sample and play controls, ticked by hand on a stepped clock with the dummy device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "controls/library/vibration_sample_play.h"
#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

constexpr double kDt = 0.125; // exact in binary, so sample positions and timers land exactly
constexpr int kAxes = 2;

std::vector<uint8_t> FloatBytes(const std::vector<float> &values) {
    std::vector<uint8_t> out(values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

class VibrationSamplePlay : public ControlTest {
  protected:
    void SetUp() override { Open(kDt); }
    void TearDown() override {
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = 1.0;
    }
    // firstDt: the nominal period of the server's first tick, which has no earlier clock reading.
    void Open(double firstDt) {
        UseTestClock();
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = firstDt * 1000;
        PF_ALL.axes.clear(); // fresh records: tests share one server when run in one process
        ASSERT_TRUE(OpenDummy(kAxes));
        ASSERT_EQ(AddCntls(), 1);
    }

    template <class T>
    static void PokeValues(uint16_t i, const char *first, std::initializer_list<T> values) {
        EXPECT_EQ(PokeItems({{i, Element(i, first), static_cast<uint16_t>(values.size()), Bytes<T>(values)}}),
                  1)
            << first;
    }
    static void PokeFloats(uint16_t i, const char *first, std::initializer_list<float> values) {
        PokeValues<float>(i, first, values);
    }
    static void PokeActive(uint16_t i, uint16_t value) { PokeValues<uint16_t>(i, "active", {value}); }
    static uint16_t Active(uint16_t i) { return At(i).Get<uint16_t>(0); }
    static uint16_t Word(uint16_t i, const char *name) { return At(i).Get<uint16_t>(Element(i, name)); }

    // One edit as a client sends it in one packet: the values, their count, then editStart, which
    // makes the sample copy them.
    static void Edit(uint16_t s, uint16_t start, const std::vector<float> &chunk, uint16_t editLength) {
        std::vector<float> group(10, 0);
        std::copy_n(chunk.begin(), std::min<size_t>(chunk.size(), 10), group.begin());
        EXPECT_EQ(PokeItems({{s, Element(s, "sampleElement1"), 10, FloatBytes(group)},
                             {s, Element(s, "editLength"), 1, Bytes<uint16_t>({editLength})},
                             {s, Element(s, "editStart"), 1, Bytes<uint16_t>({start})}}),
                  1);
    }
    static uint16_t NewTable(const std::vector<float> &values) {
        const uint16_t s = New("wSAM");
        PokeValues<uint8_t>(s, "Random", {0});
        PokeValues<uint16_t>(s, "sampleLength", {static_cast<uint16_t>(values.size())});
        for (size_t at = 0; at < values.size(); at += 10) {
            const std::vector<float> chunk(values.begin() + at,
                                           values.begin() + std::min(at + 10, values.size()));
            Edit(s, static_cast<uint16_t>(at), chunk, static_cast<uint16_t>(chunk.size()));
        }
        return s;
    }

    // The first n table values as a step player reads them, one a tick: position k at tick k, so
    // the last tick, at t = Duration, reads position n.
    static std::vector<float> Played(uint16_t s, size_t n) {
        const uint16_t p = New("wPLY");
        PokeValues<uint16_t>(p, "sampleID1", {s});
        PokeFloats(p, "Time1", {-1});
        PokeFloats(p, "Duration1", {static_cast<float>(n * kDt)});
        PokeValues<uint8_t>(p, "Continuity1", {0});
        PokeActive(p, 1);
        std::vector<float> out(n);
        for (size_t k = 1; k <= n; ++k) {
            EXPECT_EQ(TickAfter(kDt), 1);
            out[k % n] = static_cast<float>(Force(0));
        }
        EXPECT_EQ(DeInstantiate(p), 1);
        return out;
    }

    // A player of one sample on both axes with `Time` on each.
    static uint16_t NewPlayer(uint16_t s, float time) {
        const uint16_t p = New("wPLY");
        PokeValues<uint16_t>(p, "sampleID1", {s, s});
        PokeFloats(p, "Time1", {time, time});
        return p;
    }
};

TEST_F(VibrationSamplePlay, InstantiationSetsSampleIdAndPlayerDefaults) {
    const uint16_t other = New("wVIB");
    const uint16_t s = New("wSAM");
    EXPECT_EQ(Word(s, "sampleID"), s);
    EXPECT_EQ(At(s).ops[kOpRun], nullptr); // passive
    const uint16_t p = New("wPLY");
    for (const char *axis : {"1", "2"}) {
        auto f = [&](const char *name) {
            return At(p).Get<float>(Element(p, (std::string(name) + axis).c_str()));
        };
        auto y = [&](const char *name) {
            return At(p).Get<uint8_t>(Element(p, (std::string(name) + axis).c_str()));
        };
        EXPECT_EQ(f("Time"), 0);
        EXPECT_EQ(f("Duration"), 1);
        EXPECT_EQ(y("controlType"), 'f');
        EXPECT_EQ(f("Scale"), 1);
        EXPECT_EQ(f("Exponent"), 1);
        EXPECT_EQ(f("rampStart"), 1);
        EXPECT_EQ(f("rampEnd"), 1);
        EXPECT_EQ(y("Continuity"), 1);
        EXPECT_EQ(f("Multiply"), 1);
        EXPECT_EQ(f("Add"), 0);
    }
    EXPECT_EQ(Active(p), 0);
    EXPECT_EQ(DeInstantiate(other), 1);
}

// 10 Hz with a half on-share: ticks at the middle of each quarter period, 12.5 ms then 25 ms apart.
TEST_F(VibrationSamplePlay, VibrationPulsesWithFade) {
    Open(0.0125);
    struct Case {
        const char *name;
        float fade, frequency;
        std::vector<double> pulse; // per tick
    } cases[] = {
        {"alternating", -1, 10, {1, 1, 0, 0, -1, -1, 0, 0, 1, 1, 0, 0}},
        {"halving", 0.5f, 10, {1, 1, 0, 0, 0.5, 0.5, 0, 0, 0.25, 0.25, 0, 0}},
        {"constant", 1, 10, {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}},
        // Negative phases are always below the on-share, and falling period numbers do not fade.
        {"negative frequency", -1, -10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t v = New("wVIB");
        PokeFloats(v, "Time", {-1, 0.5f, c.fade, c.frequency});
        PokeFloats(v, "Magnitude1", {3, -2});
        PokeActive(v, 1);
        double step = 0.0125;
        for (size_t tick = 0; tick < c.pulse.size(); ++tick, step = 0.025) {
            ASSERT_EQ(TickAfter(step), 1);
            EXPECT_EQ(Force(0), 3 * c.pulse[tick]) << tick;
            EXPECT_EQ(Force(1), -2 * c.pulse[tick]) << tick;
            EXPECT_EQ(Active(v), 1);
        }
        ASSERT_EQ(DeInstantiate(v), 1);
    }
}

// 2 Hz with a half on-share and Time 1: the ninth tick is past the time.
TEST_F(VibrationSamplePlay, VibrationStopsAfterItsTimeUnlessNoPulseIsLeft) {
    struct Case {
        const char *name;
        float duration, fade;
        std::vector<double> pulse; // ticks 1 to 9
        uint16_t activeAfter;
    } cases[] = {
        {"stops", 0.5f, 1, {1, 0, 0, 1, 1, 0, 0, 1, 0}, 0},
        {"fade 0 runs on", 0.5f, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"no on-share runs on", 0, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t v = New("wVIB");
        PokeFloats(v, "Time", {1, c.duration, c.fade, 2});
        PokeFloats(v, "Magnitude1", {4, 4});
        PokeActive(v, 1);
        for (size_t tick = 0; tick < c.pulse.size(); ++tick) {
            ASSERT_EQ(TickAfter(kDt), 1);
            EXPECT_EQ(Force(0), 4 * c.pulse[tick]) << tick;
        }
        EXPECT_EQ(Active(v), c.activeAfter);
        ASSERT_EQ(DeInstantiate(v), 1);
    }
}

// A time that is not a number has run out, as for the force controls: the vibration ends at the
// end of its first pulse instead of running on for good.
TEST_F(VibrationSamplePlay, VibrationWithATimeThatIsNotANumberStops) {
    const uint16_t v = New("wVIB");
    PokeFloats(v, "Time", {NAN, 0.5f, 1, 2});
    PokeFloats(v, "Magnitude1", {4, 4});
    PokeActive(v, 1);
    for (int tick = 0; tick < 9; ++tick) ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(Active(v), 0);
    EXPECT_EQ(Force(0), 0);
    ASSERT_EQ(DeInstantiate(v), 1);
}

TEST_F(VibrationSamplePlay, SampleLoadsInChunksAndIgnoresEditsOutsideIt) {
    std::vector<float> values;
    for (int k = 0; k < 25; ++k) values.push_back(0.5f * static_cast<float>(k + 1));
    const uint16_t s = NewTable(values);
    EXPECT_EQ(Word(s, "sampleLength"), 25);
    Edit(s, 30, {99, 99}, 2);
    EXPECT_EQ(Word(s, "sampleLength"), 25);
    EXPECT_EQ(Played(s, 25), values);
    Edit(s, 3, {-7}, 1); // the bits the ignored edit left make no difference to a valid one
    values[3] = -7;
    EXPECT_EQ(Played(s, 25), values);
}

TEST_F(VibrationSamplePlay, SampleEditBounds) {
    const std::vector<float> chunk{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        const char *name;
        uint16_t sampleLength, editStart, editLength;
        uint16_t lengthAfter;
        std::vector<std::pair<size_t, float>> written; // table positions and values; the rest stay 0
    } cases[] = {
        {"within", 20, 5, 3, 20, {{5, 1}, {6, 2}, {7, 3}}},
        {"runs past the end", 20, 18, 5, 20, {{18, 1}, {19, 2}}},
        {"starts at the end", 20, 20, 3, 20, {}},
        {"more than one chunk",
         20,
         0,
         50,
         20,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}}},
        {"length cut to 100", 150, 98, 5, 100, {{98, 1}, {99, 2}}},
        {"starts at 100", 150, 100, 1, 150, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t s = New("wSAM");
        PokeValues<uint16_t>(s, "sampleLength", {c.sampleLength});
        Edit(s, c.editStart, chunk, c.editLength);
        EXPECT_EQ(Word(s, "sampleLength"), c.lengthAfter);
        std::vector<float> expected(std::min<size_t>(c.lengthAfter, 100), 0);
        for (auto [at, value] : c.written) expected[at] = value;
        EXPECT_EQ(Played(s, expected.size()), expected);
        ASSERT_EQ(DeInstantiate(s), 1);
    }
}

// Four values over 2 s: position 0.25 a tick. Step and blend on the two axes of one player. A
// pass ends at t = 2 on the first value; the tick after it starts the next pass at t = 0.
TEST_F(VibrationSamplePlay, TableSampleStepsAndBlendsBackToItsStart) {
    const uint16_t s = NewTable({1, 2, 4, 8});
    const uint16_t p = NewPlayer(s, -1);
    PokeFloats(p, "Duration1", {2, 2});
    PokeValues<uint8_t>(p, "Continuity1", {0, 1});
    PokeActive(p, 1);
    struct Tick {
        double step, blend;
    } ticks[] = {
        {1, 1.25},
        {1, 1.5},
        {1, 1.75},
        {2, 2},
        {2, 2.5},
        {2, 3},
        {2, 3.5},
        {4, 4},
        {4, 5},
        {4, 6},
        {4, 7},
        {8, 8},
        {8, 6.25},
        {8, 4.5},
        {8, 2.75},
        {1, 1} /* t = 2 */,
        {1, 1} /* t = 0 */,
        {1, 1.25},
        {1, 1.5},
        {1, 1.75},
        {2, 2},
    };
    for (const Tick &t : ticks) {
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(0), t.step) << &t - ticks;
        EXPECT_EQ(Force(1), t.blend) << &t - ticks;
    }
}

// Pausing holds the place in the sample; poking 1 again starts the sample over.
TEST_F(VibrationSamplePlay, RestartingPlayerStartsItsSampleAgain) {
    constexpr int T = -1; // a tick; other entries are values poked into active
    const uint16_t s = NewTable({1, 2, 4, 8});
    const uint16_t p = NewPlayer(s, -1);
    PokeFloats(p, "Duration1", {2, 2});
    PokeValues<uint8_t>(p, "Continuity1", {0, 0});
    struct Step {
        int poke;
        double force; // after a tick
    } script[] = {{1, 0}, {T, 1}, {T, 1}, {T, 1}, {T, 2}, {T, 2}, {2, 0}, {T, 0}, {T, 0},
                  {1, 0}, {T, 2}, {T, 2}, {T, 4}, {1, 0}, {T, 1}, {T, 1}, {T, 1}, {T, 2}};
    for (const Step &step : script) {
        if (step.poke != T) {
            PokeActive(p, static_cast<uint16_t>(step.poke));
            continue;
        }
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(0), step.force) << &step - script;
    }
}

// Frequency 20: a new segment every 50 ms, four ticks of 12.5 ms each. The blend crosses each
// segment from the last target to the next; the step lags one segment; the first starts from 0.
TEST_F(VibrationSamplePlay, RandomSampleMovesBetweenValuesInsideItsBounds) {
    constexpr int kSegments = 10;
    auto run = [&](uint32_t seed) {
        Open(0.0125); // the same clock readings each run
        SeedSampleRandom(seed);
        const uint16_t s = New("wSAM");
        PokeValues<uint8_t>(s, "Random", {1});
        PokeFloats(s, "minMagnitude", {1, 3, 20});
        const uint16_t p = NewPlayer(s, -1);
        PokeFloats(p, "Duration1", {0.1f, 0.1f}); // shorter than the run: a random sample has no passes
        PokeValues<uint8_t>(p, "Continuity1", {1, 0});
        PokeActive(p, 1);
        std::vector<double> blend{0}, step{0}; // index = tick
        for (int tick = 1; tick <= 4 * kSegments; ++tick) {
            EXPECT_EQ(TickAfter(0.0125), 1);
            blend.push_back(Force(0));
            step.push_back(Force(1));
        }
        PokeFloats(s, "minMagnitude", {1, 3, 20}); // any poke restarts the source from 0
        EXPECT_EQ(TickAfter(0.0125), 1);
        EXPECT_EQ(Force(1), 0);
        EXPECT_EQ(DeInstantiate(p), 1);
        EXPECT_EQ(DeInstantiate(s), 1);
        std::vector<double> ends; // the value at each segment start
        for (int m = 0; m <= kSegments; ++m) ends.push_back(blend[4 * m]);
        for (int m = 0; m < kSegments; ++m) {
            for (int j = 1; j < 4; ++j) {
                EXPECT_NEAR(blend[4 * m + j], ends[m] + j / 4.0 * (ends[m + 1] - ends[m]), 1e-5)
                    << m << " " << j;
                EXPECT_NEAR(step[4 * m + j], ends[m], 1e-5) << m << " " << j;
            }
        }
        for (size_t tick = 4; tick < blend.size(); ++tick) {
            EXPECT_GE(blend[tick], 1 - 1e-6) << tick;
            EXPECT_LE(blend[tick], 3 + 1e-6) << tick;
        }
        EXPECT_GT(std::set<double>(ends.begin() + 1, ends.end()).size(), kSegments / 2u);
        return ends;
    };
    const std::vector<double> first = run(7);
    EXPECT_EQ(run(7), first); // seeded: the same values again
}

// Scale -2 towards a constant 0.5: force 2 × (0.5 − position), per axis.
TEST_F(VibrationSamplePlay, PositionPlayerActsAsSpring) {
    for (PF_Axis &a : AxisRecords()) a.posFilter = 0; // unfiltered
    const uint16_t s = NewTable({0.5f});
    struct Case {
        const char *name;
        double position;
        float exponent;
        double expected;
    } cases[] = {
        {"below", 0, 1, 1},
        {"above", 0.75, 1, -0.5},
        {"far below", -0.5, 1, 2},
        {"at the target", 0.5, 1, 0},
        {"square", 1, 2, -0.5},
        {"negative power, no difference", 0.5, -1, 0},
        {"exponent 0, no difference counts as negative", 0.5, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t p = NewPlayer(s, -1);
        PokeValues<uint8_t>(p, "controlType1", {'p', 'p'});
        PokeFloats(p, "Scale1", {-2, -2});
        PokeFloats(p, "Exponent1", {c.exponent, c.exponent});
        PokeActive(p, 1);
        PF_ALL.axes[0].rawPos = c.position;
        PF_ALL.axes[1].rawPos = 0.5 - (c.position - 0.5); // mirrored about the target
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_DOUBLE_EQ(Force(0), c.expected);
        if (c.exponent == 1) {
            EXPECT_DOUBLE_EQ(Force(1), -c.expected);
        }
        ASSERT_EQ(DeInstantiate(p), 1);
    }
}

// Sample 0, Scale 1, Exponent 1: the force is the measured quantity itself, in the instance's units.
TEST_F(VibrationSamplePlay, ServoTypesReadTheirQuantityInTheirUnits) {
    PF_Axis &a = PF_ALL.axes[0];
    a.scale = 2;
    a.minExtent = 0, a.maxExtent = 4; // normalized differs from metric
    a.maxForce = 10;
    a.forceScale = 3;
    for (double r : {0.0, 0.125, 0.375}) {
        a.rawPos = r;
        ASSERT_EQ(TickAfter(kDt), 1);
    }
    const int cur = PF_ALL.cur;
    const uint16_t s = NewTable({0});
    struct Case {
        uint8_t type;
        uint16_t units;
        double value, perForceUnit;
    } cases[] = {
        {'p', kUnitsMetric, a.pos, 1},
        {'p', kUnitsNormalized, std::clamp(a.posNorm, -1.0, 1.0), 10},
        {'p', kUnitsNative, a.posNative[cur], 3},
        {'v', kUnitsMetric, a.vel, 1},
        {'v', kUnitsNormalized, a.velNorm, 10},
        {'v', kUnitsNative, a.velNative[cur], 3},
        {'a', kUnitsMetric, a.acc, 1},
        {'a', kUnitsNormalized, a.accNorm, 10},
        {'a', kUnitsNative, a.accNative[cur], 3},
        {'x', kUnitsMetric, 0, 1},
    };
    ASSERT_NE(a.velNorm, a.vel);
    ASSERT_NE(a.accNative[cur], a.acc);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.type)) + " units " + std::to_string(c.units));
        const uint16_t p = New("wPLY", c.units);
        PokeValues<uint16_t>(p, "sampleID1", {s});
        PokeFloats(p, "Time1", {-1});
        PokeValues<uint8_t>(p, "controlType1", {c.type});
        PokeActive(p, 1);
        ASSERT_EQ(TickAfter(0), 1); // dt 0: the derivatives hold
        EXPECT_NEAR(Force(0), c.value * c.perForceUnit, 1e-9);
        ASSERT_EQ(DeInstantiate(p), 1);
    }
}

// A constant sample of 2, 0.5 s ticks. Limited play ramps once over its time; unlimited play over
// each 2 s pass.
TEST_F(VibrationSamplePlay, RampScalesTheOutput) {
    Open(0.5);
    const uint16_t s = NewTable({2});
    struct Case {
        const char *name;
        float time;
        std::vector<double> force;
        uint16_t activeAfter;
    } cases[] = {
        {"over the time", 4, {0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 0}, 0},
        {"over each pass", -1, {0.5, 1, 1.5, 2, 0, 0.5, 1}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t p = NewPlayer(s, c.time);
        PokeFloats(p, "Duration1", {2, 2});
        PokeFloats(p, "rampStart1", {0, 0});
        PokeFloats(p, "rampEnd1", {1, 1});
        PokeActive(p, 1);
        for (size_t tick = 0; tick < c.force.size(); ++tick) {
            ASSERT_EQ(TickAfter(0.5), 1);
            EXPECT_DOUBLE_EQ(Force(0), c.force[tick]) << tick;
        }
        EXPECT_EQ(Active(p), c.activeAfter);
        ASSERT_EQ(DeInstantiate(p), 1);
    }
}

// Both timed types: 3 on axis 1 for 0.5 s. Pausing and resuming keep the time; switching on or
// poking 1 again restarts it.
TEST_F(VibrationSamplePlay, PauseAndResumeKeepTheRemainingTime) {
    constexpr int T = -1; // a tick in a script; other entries are values poked into active
    struct Case {
        const char *name;
        std::vector<int> script;
        int remainingTicks;
    } cases[] = {
        {"pause then resume", {1, T, T, 2, T, T, T, 1}, 2},
        {"resume twice", {1, T, 2, T, 1, T, 2, 1}, 2},
        {"poke 1 while on", {1, T, T, T, 1}, 4},
        {"off then on", {1, T, T, T, 0, T, 1}, 4},
    };
    const uint16_t s = NewTable({3});
    for (const char *code : {"wVIB", "wPLY"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(code) + ": " + c.name);
            const uint16_t e = New(code);
            if (code[1] == 'V') {
                PokeFloats(e, "Time", {0.5f, 1, 1, 1}); // always on
                PokeFloats(e, "Magnitude1", {3, 0});
            } else {
                PokeValues<uint16_t>(e, "sampleID1", {s});
                PokeFloats(e, "Time1", {0.5f});
            }
            int active = 0;
            for (int step : c.script) {
                if (step != T) {
                    PokeActive(e, static_cast<uint16_t>(active = step));
                    continue;
                }
                ASSERT_EQ(TickAfter(kDt), 1);
                EXPECT_EQ(Force(0), active == 1 ? 3 : 0);
                EXPECT_EQ(Active(e), active); // a pause holds
            }
            for (int tick = 1; tick <= c.remainingTicks + 1; ++tick) {
                ASSERT_EQ(TickAfter(kDt), 1);
                EXPECT_EQ(Force(0), tick <= c.remainingTicks ? 3 : 0) << tick;
            }
            EXPECT_EQ(Active(e), 0);
            ASSERT_EQ(DeInstantiate(e), 1);
        }
    }
}

// Axis 2 plays a good sample throughout; axis 1 names something that is not one.
TEST_F(VibrationSamplePlay, SampleIdThatNamesNoSampleGivesZeroOnThatAxis) {
    const uint16_t good = NewTable({5});
    struct Case {
        const char *name;
        uint16_t (*target)(uint16_t player);
    } cases[] = {
        {"beyond the table", [](uint16_t) { return uint16_t{60000}; }},
        {"the player itself", [](uint16_t player) { return player; }},
        {"another type", [](uint16_t) { return New("wVIB"); }},
        {"removed",
         [](uint16_t) {
             const uint16_t gone = NewTable({9});
             EXPECT_EQ(DeInstantiate(gone), 1);
             return gone;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t p = NewPlayer(good, -1);
        const uint16_t none = NewPlayer(good, -1); // in time, so it stays on with nothing to play
        const uint16_t bad = c.target(p);
        PokeValues<uint16_t>(p, "sampleID1", {bad});
        PokeValues<uint16_t>(none, "sampleID1", {bad, bad});
        PokeActive(p, 1);
        PokeActive(none, 1);
        for (int tick = 0; tick < 3; ++tick) {
            ASSERT_EQ(TickAfter(kDt), 1);
            EXPECT_EQ(Force(0), 0);
            EXPECT_EQ(Force(1), 5);
            EXPECT_EQ(Active(p), 1);
            EXPECT_EQ(Active(none), 1);
        }
        ASSERT_EQ(DeInstantiate(p), 1);
        ASSERT_EQ(DeInstantiate(none), 1);
        if (bad != p && LiveInstance(bad)) {
            ASSERT_EQ(DeInstantiate(bad), 1);
        }
    }
}

// A pass of no length holds the first value; an empty table plays 0.
TEST_F(VibrationSamplePlay, TableWithoutAPassOrValuesStaysFinite) {
    struct Case {
        const char *name;
        std::vector<float> table;
        float duration;
        double expected;
    } cases[] = {
        {"duration 0", {5, 6, 7, 8}, 0, 5},
        {"negative duration", {5, 6, 7, 8}, -1, 5},
        {"empty table", {}, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t s = NewTable(c.table);
        const uint16_t p = NewPlayer(s, -1);
        PokeFloats(p, "Duration1", {c.duration, c.duration});
        PokeValues<uint8_t>(p, "Continuity1", {0, 1});
        PokeActive(p, 1);
        for (int tick = 0; tick < 5; ++tick) {
            ASSERT_EQ(TickAfter(kDt), 1);
            EXPECT_EQ(Force(0), c.expected) << tick;
            EXPECT_EQ(Force(1), c.expected) << tick;
        }
        ASSERT_EQ(DeInstantiate(p), 1);
        ASSERT_EQ(DeInstantiate(s), 1);
    }
}

// The axis table can shrink under an instance, or grow past what it was made for.
TEST_F(VibrationSamplePlay, AxisCountChangeAfterInstantiate) {
    struct Case {
        uint16_t axesAtRun;
        double expected[3];
    } cases[] = {{1, {3, 0, 0}}, {3, {3, 3, 0}}};
    for (const char *code : {"wVIB", "wPLY"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(code) + " " + std::to_string(c.axesAtRun));
            Open(kDt);
            const uint16_t s = NewTable({3});
            uint16_t e;
            if (code[1] == 'V') {
                e = New(code);
                PokeFloats(e, "Time", {-1, 1, 1, 1});
                PokeFloats(e, "Magnitude1", {3, 3});
            } else {
                e = NewPlayer(s, -1);
            }
            PokeActive(e, 1);
            PF_ALL.numAxes = c.axesAtRun;
            Alloc_TandA();
            for (PF_Axis &a : PF_ALL.axes) std::fill(std::begin(a.force), std::end(a.force), 0.0);
            ASSERT_EQ(TickAfter(kDt), 1);
            // Records past the count in use stay in the table: they must stay untouched.
            for (size_t a = 0; a < PF_ALL.axes.size() && a < 3; ++a)
                EXPECT_EQ(Force(int(a)), c.expected[a]) << a;
        }
    }
}

// The device makes a native instance's force; its timers run all the same.
TEST_F(VibrationSamplePlay, NativeInstanceAddsNothingButRunsOutOfTime) {
    const uint16_t s = NewTable({3});
    PF_ALL.dt = kDt;
    for (const char *code : {"wVIB", "wPLY"}) {
        SCOPED_TRACE(code);
        uint16_t e;
        if (code[1] == 'V') {
            e = New(code);
            PokeFloats(e, "Time", {0.25f, 1, 1, 1});
            PokeFloats(e, "Magnitude1", {3, 3});
        } else {
            e = NewPlayer(s, 0.25f);
        }
        PokeActive(e, 1);
        At(e).state |= kStateNative;
        PF_ALL.axes[0].force[PF_ALL.cur] = 0;
        for (uint16_t expectedActive : {1, 1, 0}) {
            ASSERT_EQ(At(e).ops[kOpRun](At(e)), 1);
            EXPECT_EQ(PF_ALL.axes[0].force[PF_ALL.cur], 0);
            EXPECT_EQ(Active(e), expectedActive);
        }
        ASSERT_EQ(DeInstantiate(e), 1);
    }
}

} // namespace
