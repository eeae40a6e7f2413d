// The timing monitor, DMO switch, end-stop calibration and homing controls, ticked by hand on a
// stepped clock with the dummy device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

constexpr double kDt = 0.125; // exact in binary, so timers reach their limits exactly
constexpr int kAxes = 2;      // then one valuator

class ServoService : public ControlTest {
  protected:
    void SetUp() override { Open(1); }
    void TearDown() override {
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.timerPeriod = 1.0;
        PF_ALL.alignment = 1;
        PF_ALL.dmo = 0;
    }
    void Open(uint16_t alignment) {
        UseTestClock();
        PF_ALL.unitSystem = kUnitsMetric;
        PF_ALL.alignment = alignment;
        PF_ALL.timerPeriod = kDt * 1000; // the first tick's nominal period equals the later steps
        PF_ALL.axes.clear();             // fresh records: tests share one server when run in one process
        ASSERT_TRUE(OpenDummy(kAxes, 1));
        ASSERT_EQ(AddCntls(), 1);
    }

    static float F(uint16_t i, const char *name) { return At(i).Get<float>(Element(i, name)); }
    static uint16_t W(uint16_t i, const char *name) { return At(i).Get<uint16_t>(Element(i, name)); }
    static void PokeFloat(uint16_t i, const char *name, float v) {
        EXPECT_EQ(PokeItems({{i, Element(i, name), 1, Bytes<float>({v})}}), 1) << name;
    }
    static void PokeWord(uint16_t i, const char *name, uint16_t v) {
        EXPECT_EQ(PokeItems({{i, Element(i, name), 1, Bytes<uint16_t>({v})}}), 1) << name;
    }
    static std::vector<float> Profile(uint16_t i) {
        std::vector<float> out;
        for (int k = 1; k <= 10; ++k) out.push_back(F(i, ("profile" + std::to_string(k)).c_str()));
        return out;
    }
    static std::vector<float> OneBin(int bin, float count) {
        std::vector<float> out(10, 0);
        if (bin >= 0) out[bin] = count;
        return out;
    }

    static PF_Axis &Axis(int a) { return PF_ALL.axes[a]; }
    static double Force(int a) { return Axis(a).force[PF_ALL.cur]; }

    // Sets the clock to t and ticks.
    static void TickAt(double t) {
        testclock::now = t;
        ASSERT_EQ(ServoIterateOnce(), 1);
    }
};

// ---- wTIM ----

TEST_F(ServoService, TimeStartsAfreshAndSkipsItsFirstTick) {
    const uint16_t i = New("wTIM");
    EXPECT_EQ(F(i, "servoSmallestPeriod"), 1000.0f);
    for (const char *name : {"servoRate", "servoAveragePeriod", "servoLargestPeriod", "servoRateRecent",
                             "servoAveragePeriodRecent", "timesHit"})
        EXPECT_EQ(F(i, name), 0) << name;
    EXPECT_EQ(Profile(i), OneBin(-1, 0));
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(i, "timesHit"), 0);
    EXPECT_EQ(F(i, "servoSmallestPeriod"), 1000.0f);
    EXPECT_EQ(Profile(i), OneBin(-1, 0));
}

// Each case is a new instance ticked N + 1 times at a steady period; the first tick is not counted.
TEST_F(ServoService, TimeAtASteadyTick) {
    struct Case {
        const char *name;
        double period;
        int bin; // profile element counting every tick, -1 for none
        uint16_t alignment;
    } cases[] = {
        {"1 kHz", 0.001, 0, 1},
        {"12 ms", 0.012, 2, 1},
        {"47.5 ms, the last bin", 0.0475, 9, 1},
        {"50 ms, not counted", 0.05, -1, 1},
        {"60 ms, not counted", 0.06, -1, 1},
        {"12 ms, elements 8 bytes apart", 0.012, 2, 8},
    };
    constexpr int kTicks = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.alignment);
        const uint16_t i = New("wTIM");
        for (int t = 0; t <= kTicks; ++t) TickAt(1 + t * c.period);
        const float period = static_cast<float>(c.period);
        EXPECT_EQ(F(i, "timesHit"), kTicks);
        EXPECT_FLOAT_EQ(F(i, "servoRate"), 1 / period);
        EXPECT_FLOAT_EQ(F(i, "servoAveragePeriod"), period);
        EXPECT_FLOAT_EQ(F(i, "servoSmallestPeriod"), period);
        EXPECT_FLOAT_EQ(F(i, "servoLargestPeriod"), period);
        EXPECT_NEAR(F(i, "servoAveragePeriodRecent"), period, 1e-5 * period); // converged from 0
        EXPECT_NEAR(F(i, "servoRateRecent"), 1 / period, 1e-5 / period);
        EXPECT_EQ(Profile(i), OneBin(c.bin, kTicks));
    }
}

TEST_F(ServoService, TimeOverMixedIntervals) {
    const uint16_t i = New("wTIM");
    TickAt(1);
    const double steps[] = {0.004, 0.012, 0.002, 0.06, 0.006};
    double t = 1, total = 0;
    float recent = 0;
    for (double s : steps) {
        TickAt(t += s);
        total += static_cast<float>(s);
        recent = 0.9f * recent + 0.1f * static_cast<float>(s);
    }
    EXPECT_EQ(F(i, "timesHit"), 5);
    EXPECT_FLOAT_EQ(F(i, "servoSmallestPeriod"), 0.002f);
    EXPECT_FLOAT_EQ(F(i, "servoLargestPeriod"), 0.06f);
    EXPECT_FLOAT_EQ(F(i, "servoRate"), static_cast<float>(5 / total));
    EXPECT_FLOAT_EQ(F(i, "servoAveragePeriod"), static_cast<float>(total / 5));
    EXPECT_FLOAT_EQ(F(i, "servoAveragePeriodRecent"), recent);
    EXPECT_FLOAT_EQ(F(i, "servoRateRecent"), 1 / recent);
    EXPECT_EQ(Profile(i), (std::vector<float>{2, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

// One odd interval after the first tick, on a new instance each.
TEST_F(ServoService, TimeOddIntervals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        double next; // clock of the second tick; the first is at 1
        float timesHit;
        int bin;
    } cases[] = {
        // Every float below 50 ms lands within the profile, the largest included.
        {"just below 50 ms", 1 + static_cast<double>(std::nextafter(0.05f, 0.0f)), 1, 9},
        {"standing clock", 1, 1, 0},
        {"clock stepped back", 0.5, 0, -1},
        {"clock not a number", nan, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t i = New("wTIM");
        TickAt(1);
        TickAt(c.next);
        EXPECT_EQ(F(i, "timesHit"), c.timesHit);
        EXPECT_EQ(Profile(i), OneBin(c.bin, 1));
        for (const char *name : {"servoRate", "servoAveragePeriod", "servoRateRecent", "servoAveragePeriodRecent"})
            EXPECT_TRUE(std::isfinite(F(i, name))) << name;
        ASSERT_EQ(DeInstantiate(i), 1);
    }
    // A standing clock: no rate yet rather than a division by zero.
    const uint16_t i = New("wTIM");
    TickAt(2), TickAt(2), TickAt(2);
    EXPECT_EQ(F(i, "timesHit"), 2);
    EXPECT_EQ(F(i, "servoSmallestPeriod"), 0);
    EXPECT_EQ(F(i, "servoRate"), 0);
    EXPECT_EQ(F(i, "servoAveragePeriod"), 0);
    EXPECT_EQ(F(i, "servoRateRecent"), 0);
}

TEST_F(ServoService, TimesHitStopsGrowingAt2To24) {
    const uint16_t i = New("wTIM");
    ASSERT_EQ(TickAfter(kDt), 1);
    PokeFloat(i, "timesHit", 16777215.0f);
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(i, "timesHit"), 16777216.0f);
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(F(i, "timesHit"), 16777216.0f);
}

// ---- wDMO ----

TEST_F(ServoService, DmoPokeSetsTheServerFlag) {
    PF_ALL.dmo = 1;
    const uint16_t i = New("wDMO");
    EXPECT_EQ(W(i, "dmo"), 0);
    EXPECT_EQ(PF_ALL.dmo, 1); // instantiating leaves the server's setting alone
    for (uint16_t v : {0, 1, 0}) {
        PokeWord(i, "dmo", v);
        EXPECT_EQ(PF_ALL.dmo, v);
        EXPECT_TRUE(TestBit(At(i).pokeBits, 0)); // left for the client's later use
    }
}

// ---- wCAL ----

// The axis approaches its end stop at 5 native units a second, rests there, and is re-referenced
// so that the stop reads as the extent.
TEST_F(ServoService, CalibrationFindsTheEndStopAndHolds) {
    struct Case {
        const char *name;
        int16_t direction;
        double sign; // of the motion, the force and the extent reached
        double scale;
    } cases[] = {
        {"towards the maximum", 1, 1, 1},
        {"direction above 1", 3, 1, 1},
        {"towards the minimum", -1, -1, 1},
        {"direction 0 is towards the minimum", 0, -1, 1},
        {"native units differ", 1, 1, 2},
        {"native units differ, minimum", -2, -1, 0.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Open(1);
        PF_Axis &a = Axis(1);
        a.scale = c.scale;
        const uint16_t i = New("wCAL", kUnitsNormalized); // metric all the same
        PokeWord(i, "axis", 1);
        PokeWord(i, "direction", static_cast<uint16_t>(c.direction));
        PokeFloat(i, "vel", 0.1f);
        PokeFloat(i, "kv", 0.5f);
        PokeFloat(i, "force", 3);
        PokeFloat(i, "time", 0.3f);
        PokeFloat(i, "hold", 0.5f);
        ASSERT_EQ(TickAfter(kDt), 1);
        PokeWord(i, "active", 1);
        struct Tick {
            double metric; // position the device reports, metric
            double force;  // magnitude, in the direction of travel
            uint16_t active;
        } ticks[] = {
            {0.25, 3 - 2 * 0.5, 1}, {0.5, 3 - 2 * 0.5, 1}, {0.625, 3 - 1 * 0.5, 1},
            {0.625, 3, 1},          {0.625, 3, 1},         {0.625, 3, 2}, // stood still over 0.3 s
            {0.625, 1.5, 2},        {0.625, 1.5, 2},
        };
        for (const Tick &t : ticks) {
            a.rawPos = c.sign * t.metric * c.scale;
            ASSERT_EQ(TickAfter(kDt), 1);
            EXPECT_DOUBLE_EQ(Force(1), c.sign * t.force);
            EXPECT_EQ(Force(0), 0);
            EXPECT_EQ(W(i, "active"), t.active);
        }
        EXPECT_DOUBLE_EQ(a.pos, c.sign); // the extent
        EXPECT_EQ(a.vel, 0);             // re-referencing is no motion
        EXPECT_EQ(a.acc, 0);
        EXPECT_DOUBLE_EQ(a.home, c.sign * (0.625 - 1) * c.scale);
        PokeWord(i, "active", 0);
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(1), 0);
    }
}

TEST_F(ServoService, CalibrationRestartsItsTimerAfterAnInterruption) {
    const uint16_t i = New("wCAL");
    PokeWord(i, "direction", 1);
    PokeFloat(i, "vel", 0.1f);
    PokeFloat(i, "force", 1);
    PokeFloat(i, "time", 0.3f);
    struct Step {
        int poke; // value poked into active before the tick, -1 for none
        uint16_t active;
    } steps[] = {{1, 1}, {-1, 1}, {0, 0}, {1, 1}, {-1, 1}, {-1, 2}};
    for (const Step &s : steps) {
        if (s.poke >= 0) PokeWord(i, "active", static_cast<uint16_t>(s.poke));
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(W(i, "active"), s.active);
    }
}

// ---- wHOM ----

TEST_F(ServoService, HomeForceIsClampedSpringMinusDamping) {
    struct Case {
        const char *name;
        float kp, home;
        double maxForce, velocity; // metric, from one step of the position
        uint16_t units;
        double expected;
    } cases[] = {
        {"half a unit away", 5, 0.75f, 100, 0, kUnitsMetric, 2.5},
        {"clamped to the maximum force", 5, 0.75f, 2, 0, kUnitsMetric, 2},
        {"clamped below", 5, -1, 2, 0, kUnitsMetric, -2},
        {"damping after the clamp", 5, 0.75f, 2, 2, kUnitsMetric, 2 - 0.25 * 2},
        {"damping on a spring", 5, 0.75f, 100, 2, kUnitsMetric, 2.5 - 0.25 * 2},
        {"no maximum force, damping only", 5, 0.75f, 0, 2, kUnitsMetric, -0.25 * 2},
        {"normalized instance works metric", 5, 0.75f, 100, 0, kUnitsNormalized, 2.5},
        {"native instance works metric", 5, 0.75f, 100, 0, kUnitsNative, 2.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Open(1);
        PF_Axis &a = Axis(0);
        a.maxForce = c.maxForce;
        a.scale = 4, a.minExtent = -2, a.maxExtent = 6, a.forceScale = 3; // units that would differ
        const double start = c.velocity > 0 ? 0 : 0.25 * 4; // ends at metric 0.25 either way
        a.rawPos = start;
        ASSERT_EQ(TickAfter(kDt), 1);
        const uint16_t i = New("wHOM", c.units);
        PokeFloat(i, "kp", c.kp);
        PokeFloat(i, "kv", 0.25f);
        PokeFloat(i, "home", c.home);
        PokeFloat(i, "vel", 0.1f);
        PokeFloat(i, "time", 10);
        PokeWord(i, "active", 1);
        a.rawPos = 0.25 * 4;
        ASSERT_EQ(TickAfter(kDt), 1);
        ASSERT_DOUBLE_EQ(a.vel, c.velocity);
        EXPECT_DOUBLE_EQ(Force(0), c.expected);
        EXPECT_EQ(W(i, "active"), 1);
    }
}

TEST_F(ServoService, HomeSettlesAndKeepsDriving) {
    PF_Axis &a = Axis(1);
    a.maxForce = 2;
    const uint16_t i = New("wHOM");
    PokeWord(i, "axis", 1);
    PokeFloat(i, "kp", 5);
    PokeFloat(i, "kv", 0.5f);
    PokeFloat(i, "home", 0.5f);
    PokeFloat(i, "vel", 0.1f);
    PokeFloat(i, "time", 0.3f);
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(Force(1), 0); // idle
    PokeWord(i, "active", 1);
    struct Tick {
        double position, force;
        uint16_t active;
    } ticks[] = {
        {0, 2, 1}, {0.25, 1.25 - 1, 1}, {0.5, -1, 1}, {0.5, 0, 1}, {0.5, 0, 1},
        {0.5, 0, 2},             // still for over 0.3 s: settled
        {0.375, 0.625 + 0.5, 2}, // pushed off: driven back, still settled
    };
    for (const Tick &t : ticks) {
        a.rawPos = t.position;
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_DOUBLE_EQ(Force(1), t.force) << t.position;
        EXPECT_EQ(W(i, "active"), t.active) << t.position;
    }
    PokeWord(i, "active", 0);
    ASSERT_EQ(TickAfter(kDt), 1);
    EXPECT_EQ(Force(1), 0);
}

// ---- wCAL and wHOM ----

// Both replace what controls evaluated before them added; those evaluated after add on top.
TEST_F(ServoService, CalibrationAndHomeOverrideEarlierForces) {
    struct Case {
        const char *code;
        const char *gain; // field whose value is the control's own force at rest
        double own;
    } cases[] = {{"wCAL", "force", 2}, {"wHOM", "kp", 2 * 0.5}}; // home 0.5 from the axis at 0
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Open(1);
        const uint16_t before = New("wFOR"), i = New(c.code), after = New("wFOR");
        // desForce1..2, then Time1..2 without limit
        ASSERT_EQ(PokeItems({{before, 1, 4, Bytes<float>({5, 5, -1, -1})}}), 1);
        ASSERT_EQ(PokeItems({{after, 1, 4, Bytes<float>({0.25f, 0.25f, -1, -1})}}), 1);
        PokeWord(before, "active", 1);
        PokeWord(after, "active", 1);
        PokeFloat(i, c.gain, 2);
        if (std::string(c.code) == "wCAL") PokeWord(i, "direction", 1);
        else PokeFloat(i, "home", 0.5f);
        PokeFloat(i, "time", 100);
        PokeWord(i, "active", 1);
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_DOUBLE_EQ(Force(0), c.own + 0.25);
        EXPECT_DOUBLE_EQ(Force(1), 5 + 0.25); // another axis keeps its forces
    }
}

// An axis that is no powered axis record is left alone: no force, no state change, nothing else touched.
TEST_F(ServoService, OutOfRangeAxisIsLeftAlone) {
    const uint16_t axes[] = {kAxes, kAxes + 1 /* past the valuator */, 0xFFFF};
    for (const char *code : {"wCAL", "wHOM"}) {
        for (uint16_t axis : axes) {
            SCOPED_TRACE(std::string(code) + " axis " + std::to_string(axis));
            Open(1);
            const uint16_t i = New(code);
            PokeWord(i, "axis", axis);
            PokeFloat(i, "kv", 1);
            PokeFloat(i, "vel", 1);
            PokeFloat(i, std::string(code) == "wCAL" ? "force" : "kp", 4);
            PokeWord(i, "active", 1);
            for (int t = 0; t < 4; ++t) {
                ASSERT_EQ(TickAfter(kDt), 1);
                EXPECT_EQ(W(i, "active"), 1);
                for (const PF_Axis &a : AxisRecords()) {
                    EXPECT_EQ(a.force[PF_ALL.cur], 0);
                    EXPECT_EQ(a.home, 0);
                }
            }
        }
    }
}

// The table shrinks under an instance: an axis it named is no longer served.
TEST_F(ServoService, AxisCountShrinksUnderAnInstance) {
    for (const char *code : {"wCAL", "wHOM"}) {
        SCOPED_TRACE(code);
        Open(1);
        const uint16_t i = New(code);
        PokeWord(i, "axis", 1);
        PokeFloat(i, std::string(code) == "wCAL" ? "force" : "kp", 4);
        if (std::string(code) == "wCAL") PokeWord(i, "direction", 1);
        else PokeFloat(i, "home", 1);
        PokeWord(i, "active", 1);
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(1), 4);
        PF_ALL.numAxes = 1;
        Alloc_TandA();
        ASSERT_EQ(TickAfter(kDt), 1);
        EXPECT_EQ(Force(1), 0);
    }
}

TEST_F(ServoService, PokeBitsClearedByCalibrationAndHome) {
    for (const char *code : {"wCAL", "wHOM"}) {
        SCOPED_TRACE(code);
        const uint16_t i = New(code);
        PokeWord(i, "axis", 1);
        for (uint8_t b : At(i).pokeBits) EXPECT_EQ(b, 0);
    }
}

} // namespace
