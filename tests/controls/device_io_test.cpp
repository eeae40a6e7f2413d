// The device I/O controls through instantiate, poke, peek and the tick on a stepped clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

constexpr double kDt = 0.125; // exact in binary, so elapsed times hit their limits exactly
constexpr int kAxes = 2;

class DeviceIo : public ControlTest {
  protected:
    void SetUp() override { Open(3); }
    void TearDown() override {
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = 1.0;
    }
    void Open(int toggles) {
        UseTestClock();
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = kDt * 1000; // the first tick's nominal period equals the later steps
        PF_ALL.axes.clear(); // fresh records: tests share one server when run in one process
        PF_ALL.toggles.clear();
        ASSERT_TRUE(OpenDummy(kAxes, 1, toggles));
        ASSERT_EQ(AddCntls(), 1);
    }

    static void PokeFloats(uint16_t i, const char *first, std::initializer_list<float> values) {
        EXPECT_EQ(PokeItems({{i, Element(i, first), static_cast<uint16_t>(values.size()), Bytes<float>(values)}}), 1);
    }
    static void PokeActive(uint16_t i, uint16_t value) { EXPECT_EQ(PokeItems({{i, 0, 1, Bytes<uint16_t>({value})}}), 1); }
    static uint16_t Active(uint16_t i) { return At(i).Get<uint16_t>(0); }

    // The value bytes of one peeked item.
    static std::vector<uint8_t> PeekBytes(uint16_t i, uint16_t first, uint16_t count) {
        std::vector<uint8_t> p = Payload({{i, first, count, {}}});
        uint8_t reply[256];
        size_t n = 0;
        EXPECT_EQ(Peek(p.data(), p.size(), 0, reply, sizeof reply, &n), 1);
        return n >= 7 ? std::vector<uint8_t>(reply + 7, reply + n) : std::vector<uint8_t>{};
    }
    static std::vector<float> PeekFloats(uint16_t i, const char *first, uint16_t count) {
        std::vector<uint8_t> bytes = PeekBytes(i, Element(i, first), count);
        std::vector<float> out(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }

};

TEST_F(DeviceIo, ForceAppliesWhileInTimeThenSwitchesOff) {
    struct Case {
        const char *name;
        bool pokeTime;
        float time;
        int forcedTicks; // after these the control is off
    } cases[] = {
        {"without limit", true, -1, 12},
        {"half a second", true, 0.5f, 4},
        {"time never poked", false, 0, 0},
        {"time not a number", true, NAN, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t i = New("wFOR");
        PokeFloats(i, "desForce1", {3, -2});
        if (c.pokeTime) PokeFloats(i, "Time1", {c.time, c.time});
        PokeActive(i, 1);
        for (int tick = 1; tick <= 12; ++tick) {
            ASSERT_EQ(TickAfter(kDt), 1);
            const bool forced = tick <= c.forcedTicks;
            EXPECT_EQ(Force(0), forced ? 3 : 0) << tick;
            EXPECT_EQ(Force(1), forced ? -2 : 0) << tick;
            EXPECT_EQ(Active(i), forced ? 1 : 0) << tick;
        }
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// Pausing and resuming keep the elapsed time; switching on or poking 1 again restarts it.
TEST_F(DeviceIo, PokingActivePausesResumesAndRestarts) {
    constexpr int T = -1; // a tick in a script; other entries are values poked into active
    struct Case {
        const char *name;
        std::vector<int> script;
        int remainingTicks; // forced ticks left of the 0.5 s once the script is done
    } cases[] = {
        {"pause then resume", {1, T, T, 2, T, T, T, 1}, 2},
        {"poke 1 while on", {1, T, T, T, 1}, 4},
        {"off then on", {1, T, T, T, 0, T, 1}, 4},
        {"resume twice", {1, T, 2, T, 1, T, 2, 1}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t i = New("wFOR");
        PokeFloats(i, "desForce1", {3, 3});
        PokeFloats(i, "Time1", {0.5f, 0.5f});
        int active = 0;
        for (int step : c.script) {
            if (step != T) {
                PokeActive(i, static_cast<uint16_t>(active = step));
                continue;
            }
            ASSERT_EQ(TickAfter(kDt), 1);
            EXPECT_EQ(Force(0), active == 1 ? 3 : 0);
            EXPECT_EQ(Active(i), active); // a pause holds
        }
        for (int tick = 1; tick <= c.remainingTicks + 1; ++tick) {
            ASSERT_EQ(TickAfter(kDt), 1);
            EXPECT_EQ(Force(0), tick <= c.remainingTicks ? 3 : 0) << tick;
        }
        EXPECT_EQ(Active(i), 0);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// Axis 1 of the dummy has extents -1 .. 1 and scale 1: its raw position is its metric and
// normalized position, and the force accumulator is metric with maxForce 100.
TEST_F(DeviceIo, ServoLawOnPosition) {
    PF_ALL.axes[0].posFilter = 0; // unfiltered, so a raw -0 stays -0
    struct Case {
        const char *name;
        uint16_t units;
        double position;
        float desired, scale, exponent;
        double expected;
    } cases[] = {
        {"spring", kUnitsMetric, 0.3, 0.1f, -10, 1, -2},
        {"square of a negative error", kUnitsMetric, 0, 0.5f, 4, 2, -1},
        {"square root", kUnitsMetric, 0.25, 0, 2, 0.5f, 1},
        {"negative power of zero error", kUnitsMetric, 0.25, 0.25f, 3, -1, 0},
        {"negative power", kUnitsMetric, 0.75, 0.25f, 3, -1, 6},
        {"exponent 0, negative error", kUnitsMetric, 0, 0.2f, 3, 0, -3},
        {"exponent 0, zero error", kUnitsMetric, 0.25, 0.25f, 3, 0, 3},
        {"exponent 0, error -0 is not negative", kUnitsMetric, -0.0, 0, 3, 0, 3},
        {"normalized position clamped", kUnitsNormalized, 1.4, 0.5f, 2, 1, 2 * 0.5 * 100},
        {"normalized position clamped below", kUnitsNormalized, -1.4, 0, 1, 1, -1 * 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t i = New("wPOS", c.units);
        PokeFloats(i, "desPosition1", {c.desired});
        PokeFloats(i, "Time1", {-1});
        PokeFloats(i, "Scale1", {c.scale});
        PokeFloats(i, "Exponent1", {c.exponent});
        PokeActive(i, 1);
        PF_ALL.axes[0].rawPos = c.position;
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_NEAR(Force(0), c.expected, 1e-6);
        EXPECT_EQ(Force(1), 0); // Scale 0 on the other axis
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

TEST_F(DeviceIo, AxisOutOfTimeGivesNoForceWhileAnotherWorks) {
    const uint16_t i = New("wPOS");
    PokeFloats(i, "Time1", {0.25f, 0.375f});
    PokeFloats(i, "Scale1", {5, 7});
    PokeFloats(i, "Exponent1", {0, 0}); // a zero error would still give Scale
    PokeActive(i, 1);
    struct Tick {
        double force0, force1;
        uint16_t active;
    } ticks[] = {{5, 7, 1}, {5, 7, 1}, {0, 7, 1}, {0, 0, 0}};
    for (const Tick &t : ticks) {
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(0), t.force0);
        EXPECT_EQ(Force(1), t.force1);
        EXPECT_EQ(Active(i), t.active);
    }
}

// Each law reads its own quantity in the instance's units, for the force and for the read-out.
TEST_F(DeviceIo, ServoLawsReadTheirQuantityInTheirUnits) {
    PF_Axis &a = PF_ALL.axes[0];
    a.scale = 2;
    a.minExtent = 0, a.maxExtent = 4; // normalized differs from metric
    a.maxForce = 10;
    a.forceScale = 3;
    const double raw[] = {0, 0.125, 0.375};
    for (double r : raw) {
        a.rawPos = r;
        ASSERT_EQ(TickAfter(kDt), 1);
    }
    const int cur = PF_ALL.cur;
    struct Case {
        const char *code, *measured;
        uint16_t units;
        double value, perForceUnit;
    } cases[] = {
        {"wPOS", "Position1", kUnitsMetric, a.pos, 1},
        {"wPOS", "Position1", kUnitsNormalized, a.posNorm, 10},
        {"wPOS", "Position1", kUnitsNative, a.posNative[cur], 3},
        {"wVEL", "Velocity1", kUnitsMetric, a.vel, 1},
        {"wVEL", "Velocity1", kUnitsNormalized, a.velNorm, 10},
        {"wVEL", "Velocity1", kUnitsNative, a.velNative[cur], 3},
        {"wACC", "Acceleration1", kUnitsMetric, a.acc, 1},
        {"wACC", "Acceleration1", kUnitsNormalized, a.accNorm, 10},
        {"wACC", "Acceleration1", kUnitsNative, a.accNative[cur], 3},
    };
    ASSERT_NE(a.velNorm, a.vel);
    ASSERT_NE(a.accNative[cur], a.acc);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.code) + " units " + std::to_string(c.units));
        const uint16_t i = New(c.code, c.units);
        EXPECT_FLOAT_EQ(PeekFloats(i, c.measured, 1).at(0), static_cast<float>(c.value));
        PokeFloats(i, "Time1", {-1});
        PokeFloats(i, "Scale1", {1});
        PokeFloats(i, "Exponent1", {1});
        PokeActive(i, 1);
        ASSERT_EQ(TickAfter(0), 1); // dt 0: the derivatives hold
        EXPECT_NEAR(Force(0), c.value * c.perForceUnit, 1e-9);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

TEST_F(DeviceIo, ForceUnitsIntoTheAccumulator) {
    PF_ALL.axes[1].forceScale = 4;
    struct Case {
        uint16_t units;
        double expected; // desForce 0.5 on axis 2, maxForce 100
    } cases[] = {{kUnitsMetric, 0.5}, {kUnitsNormalized, 50}, {kUnitsNative, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        const uint16_t i = New("wFOR", c.units);
        PokeFloats(i, "desForce2", {0.5f});
        PokeFloats(i, "Time2", {-1});
        PokeActive(i, 1);
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_DOUBLE_EQ(Force(1), c.expected);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// The read-out is of the previous tick, clamped to the axis's force range, in the instance's units.
TEST_F(DeviceIo, ForceReadOutClampsThePreviousTick) {
    PF_ALL.axes[0].forceScale = 4;
    struct Case {
        uint16_t units;
        float desForce;
        float expected;
    } cases[] = {
        {kUnitsMetric, 30, 30},       {kUnitsMetric, 250, 100},      {kUnitsMetric, -250, -100},
        {kUnitsNormalized, 2.5f, 1},  {kUnitsNormalized, 0.25f, 0.25f}, {kUnitsNative, 100, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " " << c.desForce);
        const uint16_t i = New("wFOR", c.units);
        PokeFloats(i, "desForce1", {c.desForce});
        PokeFloats(i, "Time1", {-1});
        PokeActive(i, 1);
        ASSERT_EQ(TickAfter(kDt), 1);
        PokeFloats(i, "desForce1", {0});
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(PeekFloats(i, "Force1", 1).at(0), c.expected);
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// The valuator is the record after the two axes: scale 2, extents 0 .. 1, raw position 3.
TEST_F(DeviceIo, ValuatorReadOut) {
    PF_Axis &v = PF_ALL.axes[kAxes];
    v.scale = 2, v.minExtent = 0, v.maxExtent = 1, v.rawPos = 3;
    ASSERT_EQ(TickAfter(kDt), 1);
    struct Case {
        uint16_t units;
        float expected;
    } cases[] = {{kUnitsMetric, 1.5f}, {kUnitsNormalized, 1}, {kUnitsNative, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        const uint16_t i = New("wVAL", c.units);
        EXPECT_EQ(PeekFloats(i, "Valuators1", 1), std::vector<float>{c.expected});
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

TEST_F(DeviceIo, ToggleStatesAndHistoriesReadAndClear) {
    const uint16_t i = New("wTOG");
    const uint16_t bits = Element(i, "toggle1"), history = Element(i, "toggleHistory1");
    std::vector<PF_Toggle> &t = PF_ALL.toggles;
    ASSERT_EQ(TickAfter(kDt), 1);
    t[0].state = 1; // pressed and released between two peeks
    ASSERT_EQ(TickAfter(kDt), 1);
    t[0].state = 0;
    t[2].state = 1;
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(PeekBytes(i, bits, 1), std::vector<uint8_t>{0b100});
    EXPECT_EQ(PeekBytes(i, history, 1), std::vector<uint8_t>{2}); // the toggle1 peek cleared nothing
    EXPECT_EQ(PeekBytes(i, history, 3), (std::vector<uint8_t>{0, 0, 1})); // only toggleHistory1 was cleared
    EXPECT_EQ(PeekBytes(i, history, 3), (std::vector<uint8_t>{0, 0, 0}));
    t[2].state = 0;
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(PeekBytes(i, bits, 4), (std::vector<uint8_t>{0, 0, 0, 1}));
}

// Without toggles the layout keeps one element per field, and nothing reaches past the records.
TEST_F(DeviceIo, ToggleControlWithoutToggles) {
    Open(0);
    const uint16_t i = New("wTOG");
    EXPECT_EQ(At(i).layout->names, "toggle1,toggleHistory");
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(PeekBytes(i, 0, 2), (std::vector<uint8_t>{0, 0}));
}

// The device makes a native instance's force; its timers run all the same.
TEST_F(DeviceIo, NativeInstanceAddsNothingButRunsOutOfTime) {
    struct Case {
        const char *code, *field;
    } cases[] = {{"wFOR", "desForce1"}, {"wPOS", "Scale1"}}; // wPOS with exponent 0 gives Scale
    PF_ALL.dt = kDt;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const uint16_t i = New(c.code);
        PokeFloats(i, c.field, {5});
        PokeFloats(i, "Time1", {0.25f});
        PokeActive(i, 1);
        At(i).state |= kStateNative;
        PF_ALL.axes[0].force[PF_ALL.cur] = 0;
        for (uint16_t expectedActive : {1, 1, 0}) {
            ASSERT_EQ(At(i).ops[kOpRun](At(i)), 1);
            EXPECT_EQ(PF_ALL.axes[0].force[PF_ALL.cur], 0);
            EXPECT_EQ(Active(i), expectedActive);
        }
        At(i).state &= static_cast<uint8_t>(~kStateNative);
        PokeActive(i, 1);
        ASSERT_EQ(At(i).ops[kOpRun](At(i)), 1);
        EXPECT_EQ(PF_ALL.axes[0].force[PF_ALL.cur], 5); // the same instance, no longer native
        ASSERT_EQ(DeInstantiate(i), 1);
    }
}

// The axis count can change under an instance: it serves only axes both it and the table have.
TEST_F(DeviceIo, AxisCountChangeAfterInstantiate) {
    struct Case {
        uint16_t axesAtRun;
        double expected[3];
    } cases[] = {{1, {3, 0, 0}}, {3, {3, 3, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.axesAtRun);
        Open(3);
        const uint16_t i = New("wFOR");
        PokeFloats(i, "desForce1", {3, 3});
        PokeFloats(i, "Time1", {-1, -1});
        PokeActive(i, 1);
        PF_ALL.numAxes = c.axesAtRun;
        Alloc_TandA();
        ASSERT_EQ(TickAfter(kDt), 1);
        for (size_t a = 0; a < AxisRecords().size() && a < 3; ++a) EXPECT_EQ(Force(int(a)), c.expected[a]) << a;
        EXPECT_EQ(PeekFloats(i, "Force1", 2).size(), 2u);
    }
}

} // namespace
