// The servo tick stage by stage on the dummy device, ticked by hand on a stepped clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "devices/device_channel.h"
#include "servo/server_error.h"
#include "tests/support/server_fixture.h"

namespace {

// Checks single servo ticks against hand-computed results, from raw device positions through
// filters, units and force limits to the output force. A test writes inputs and settings straight
// into the shared PF_ALL state, steps the clock with TickAfter (in seconds), then reads the ring
// slot that PF_ALL.cur selects after the tick. Velocity depends on the slot before, so many tests
// run a settling tick first. The condenser test calls its stages directly, and the closing table
// test works through Alloc_TandA without this fixture.
class ServoTick : public ::testing::Test {
  protected:
    void SetUp() override {
        UseTestClock();
        ASSERT_TRUE(OpenDummy(3, 1, 2));
    }
    PF_Axis &Axis(int i) { return PF_ALL.axes[i]; }
    double Limited(int i) { return Axis(i).limitedForce[PF_ALL.cur]; }
};

// A stopped servo is not a failed tick, so the result is still 1. The slot after cur is checked
// too, since a tick that had started would show there as a time stamp.
TEST_F(ServoTick, StoppedServoChangesNothing) {
    EndServo();
    uint16_t cur = PF_ALL.cur;
    EXPECT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(PF_ALL.cur, cur);
    EXPECT_EQ(PF_ALL.times[(cur + 1) % kRingSlots], 0);
    EXPECT_EQ(PF_ALL.tickCount, 0u);
}

TEST_F(ServoTick, FirstTickUsesNominalPeriodAndClearsMetricRings) {
    PF_ALL.timerPeriod = 1.0;
    // Non-zero filler, so that zeros afterwards prove the first tick cleared whole rings and not
    // just its own slot.
    for (int i = 0; i < kRingSlots; ++i) Axis(0).posRing[i] = Axis(0).velRing[i] = Axis(0).accRing[i] = 7;
    testclock::now = 50; // a first tick has no previous time to difference against
    ASSERT_EQ(ServoIterateOnce(), 1);
    // The nominal period is in milliseconds: 1.0 gives a dt of 0.001 s even though the clock has
    // jumped to 50.
    EXPECT_DOUBLE_EQ(PF_ALL.dt, 0.001);
    for (int i = 0; i < kRingSlots; ++i) {
        EXPECT_EQ(Axis(0).posRing[i], 0);
        EXPECT_EQ(Axis(0).velRing[i], 0);
        EXPECT_EQ(Axis(0).accRing[i], 0);
    }
    ASSERT_EQ(TickAfter(0.004), 1);
    EXPECT_NEAR(PF_ALL.dt, 0.004, 1e-12);
    EXPECT_EQ(PF_ALL.tickCount, 2u);
}

TEST_F(ServoTick, VelocityFilterRisesTowardsConstantSpeed) {
    Axis(0).velFilter = 0.5;
    ASSERT_EQ(TickAfter(0.001), 1); // at rest
    // Each tick blends half of the new speed with half of the previous result: 0.5 * 100 + 0.5 * 0
    // = 50, then 50 + 25 = 75, and so on. The tick at rest supplies the 0 this starts from.
    const double expected[] = {50, 75, 87.5, 93.75};
    for (double v : expected) {
        Axis(0).rawPos += 0.1; // 100 units per second
        ASSERT_EQ(TickAfter(0.001), 1);
        EXPECT_NEAR(Axis(0).velNative[PF_ALL.cur], v, 1e-9);
        EXPECT_NEAR(Axis(0).vel, v, 1e-9);
    }
}

TEST_F(ServoTick, PositionFilterAndUnits) {
    struct Case {
        double posFilter, scale, expectedNative;
    } cases[] = {
        {1.0, 1, 10}, {0.5, 1, 5}, {0.25, 2, 2.5}, {0.0, 1, 10}, {-1.0, 1, 10}, // 0 or less: unfiltered
    };
    // The filter input is rawPos - home = 10, blended with a previous value of 0. With posFilter
    // 0.25 that gives 2.5 native, and scale 2 turns it into a pos of 1.25.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.posFilter);
        Axis(0).posFilter = c.posFilter;
        Axis(0).scale = c.scale;
        for (double &p : Axis(0).posNative) p = 0; // the previous slot the filter blends with
        Axis(0).rawPos = 12;
        Axis(0).home = 2;
        ASSERT_EQ(TickAfter(0.001), 1);
        EXPECT_NEAR(Axis(0).posNative[PF_ALL.cur], c.expectedNative, 1e-12);
        EXPECT_NEAR(Axis(0).pos, c.expectedNative / c.scale, 1e-12);
        Axis(0).home = 0;
    }
}

TEST_F(ServoTick, NormalizedUnitsMapExtents) {
    Axis(1).minExtent = 0;
    Axis(1).maxExtent = 4;
    Axis(1).scale = 10;
    Axis(1).rawPos = 10; // 1 metric
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_DOUBLE_EQ(Axis(1).pos, 1);
    // Extents 0 to 4 have centre 2 and half range 2, so pos 1 maps to (1 - 2) / 2 = -0.5. Velocity
    // is divided by the half range only: 2000 / 2 = 1000.
    EXPECT_DOUBLE_EQ(Axis(1).posNorm, -0.5);
    Axis(1).rawPos = 30; // 2 metric per millisecond: 2000 metric/s
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_NEAR(Axis(1).vel, 2000, 1e-6);
    EXPECT_NEAR(Axis(1).velNorm, 1000, 1e-6);
}

// A zero scale and an empty extent range would both be divisors, so the metric and normalized
// values must come out as 0. The non-zero gains would carry any NaN or infinity on into forceOut,
// and three ticks give the derivatives some history.
TEST_F(ServoTick, UnconfiguredRecordStaysFiniteAndAlone) {
    Axis(2).scale = 0;
    Axis(2).minExtent = Axis(2).maxExtent = 0;
    Axis(2).pdKp = 1;
    Axis(2).pdKv = 1;
    Axis(2).rawPos = 5;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(Axis(2).pos, 0);
    EXPECT_EQ(Axis(2).posNorm, 0);
    EXPECT_EQ(Axis(2).velNorm, 0);
    EXPECT_TRUE(std::isfinite(Axis(2).forceOut));
    EXPECT_EQ(Axis(2).posNative[PF_ALL.cur], 5); // native values still follow the device
}

TEST_F(ServoTick, ConstantClockHoldsDerivatives) {
    ASSERT_EQ(TickAfter(0.001), 1);
    Axis(0).rawPos = 0.1;
    ASSERT_EQ(TickAfter(0.001), 1);
    const double v = Axis(0).velNative[PF_ALL.cur];
    Axis(0).rawPos = 0.5;
    // With dt 0 there is nothing to divide the jump from 0.1 to 0.5 by, so the tick keeps the last
    // velocity. The backward step below must hold it as well, not compute a new one from a
    // negative dt.
    ASSERT_EQ(TickAfter(0), 1);
    EXPECT_EQ(PF_ALL.dt, 0);
    EXPECT_EQ(Axis(0).velNative[PF_ALL.cur], v);
    EXPECT_TRUE(std::isfinite(Axis(0).accNative[PF_ALL.cur]));
    ASSERT_EQ(TickAfter(-0.001), 1); // a clock that steps back
    EXPECT_EQ(Axis(0).velNative[PF_ALL.cur], v);
}

// Force is commanded through the PD term: with pos 1, pdKp is the commanded force.
struct LimitCase {
    const char *name;
    double command;
    std::function<void(PF_Axis &)> setup;
    double expected;
};

// The offset is added before the clip: 1.5 + 1 = 2.5 comes out as 2 when maxForce is 2. A NaN
// command must end as 0 and not reach the output.
TEST_F(ServoTick, ForceLimitStages) {
    const LimitCase cases[] = {
        {"clip negative", -5, [](PF_Axis &a) { a.maxForce = 2; }, -2},
        {"clip positive", 5, [](PF_Axis &a) { a.maxForce = 2; }, 2},
        {"offset", 0.5, [](PF_Axis &a) { a.maxForce = 2, a.forceOffset = 1; }, 1.5},
        {"offset then clip", 1.5, [](PF_Axis &a) { a.maxForce = 2, a.forceOffset = 1; }, 2},
        {"zero max force", 1, [](PF_Axis &a) { a.maxForce = 0; }, 0},
        {"position limit above",
         0,
         [](PF_Axis &a) {
             PF_ALL.limitEnable = kLimitPosition;
             // Pos 1 is 0.5 past the upper limit, and gain 2 turns that into a force of -1 pushing
             // back.
             a.posLimitMin = -0.5, a.posLimitMax = 0.5, a.posLimitGain = 2;
         },
         -1.0},
        {"position limit inside",
         0.25,
         [](PF_Axis &a) {
             PF_ALL.limitEnable = kLimitPosition;
             a.posLimitMin = -2, a.posLimitMax = 2, a.posLimitGain = 2;
         },
         0.25},
        {"thermal budget spent",
         3,
         [](PF_Axis &a) {
             PF_ALL.limitEnable = kLimitThermal;
             // Heat already stands at heatMax, so the command of 3 is cut to continuousForce.
             a.heatGain = 1000, a.heatMin = 0, a.heatMax = 1, a.heat = 1, a.continuousForce = 0.5;
         },
         0.5},
        {"thermal budget left",
         0.1,
         [](PF_Axis &a) {
             PF_ALL.limitEnable = kLimitThermal;
             // The command of 0.1 exceeds continuousForce but passes whole, because the heat
             // budget is far from used up.
             a.heatGain = 1, a.heatMin = 0, a.heatMax = 1000, a.continuousForce = 0.05;
         },
         0.1},
        {"NaN command", std::numeric_limits<double>::quiet_NaN(), [](PF_Axis &) {}, 0},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        PF_ALL.limitEnable = 0;
        // A fresh record keeps heat, rings and limits of one case out of the next. It also empties
        // the position history, so the move to raw position 1 looks like a jump until the settling
        // tick has run.
        Axis(0) = PF_Axis{};
        Axis(0).scale = 1, Axis(0).minExtent = -1, Axis(0).maxExtent = 1, Axis(0).maxForce = 100;
        Axis(0).rawPos = 1;
        ASSERT_EQ(TickAfter(0.001), 1); // settle: from here on the velocity is 0
        Axis(0).pdKp = c.command;
        c.setup(Axis(0));
        ASSERT_EQ(TickAfter(0.001), 1);
        EXPECT_NEAR(Limited(0), c.expected, 1e-9);
        EXPECT_NEAR(Axis(0).forceOut, c.expected, 1e-9);
    }
}

TEST_F(ServoTick, VelocityAndAccelerationLimitsOppose) {
    PF_ALL.limitEnable = kLimitVelocity | kLimitAcceleration;
    PF_Axis &a = Axis(0);
    // The acceleration limit is switched on with zero gain, so it adds nothing. The expected force
    // is the velocity excess times its gain, against the motion: (50 - 10) * 0.01 = 0.4.
    a.velLimit = 10, a.velLimitGain = 0.01, a.accLimit = 1e9, a.accLimitGain = 0;
    ASSERT_EQ(TickAfter(0.001), 1);
    a.rawPos = 0.05; // 50 units per second, 40 over the limit
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_NEAR(Limited(0), -0.4, 1e-9);
    a.rawPos = 0.0; // -50 per second
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_NEAR(Limited(0), 0.4, 1e-9);
}

TEST_F(ServoTick, ForceOutUsesForceScale) {
    Axis(1).forceScale = 4;
    Axis(1).rawPos = 1;
    Axis(1).pdKp = 2;
    ASSERT_EQ(TickAfter(0.001), 1);
    // The limited force is divided by forceScale: 2 / 4 = 0.5.
    EXPECT_DOUBLE_EQ(Axis(1).forceOut, 0.5);
}

// The condenser acts on what the controls accumulated, before the PD term: drive the stage itself.
TEST_F(ServoTick, CondenserScalesAfterPeakAndRecovers) {
    PF_Axis &a = Axis(0);
    a.condenserRate = 1;
    a.maxForce = 2;
    auto condense = [&](double dt, double command) {
        PF_ALL.dt = dt;
        // No tick runs here, so cur stays put and the command must be written into the same slot
        // again on each call. The condenser has to run before DoLimit, which produces limitedForce
        // from the condensed force.
        a.force[PF_ALL.cur] = command;
        ApplyCondenser();
        DoLimit();
        return a.limitedForce[PF_ALL.cur];
    };
    EXPECT_NEAR(condense(0.001, -4), -2, 1e-12); // a single tick commanding -4
    EXPECT_NEAR(a.condenserPeak, 4, 1e-12);
    // The peak falls by condenserRate * dt, here from 4 to 3.9, before the scale factor is taken.
    // Once it is below maxForce, as at 1.9 in the last call, forces pass unscaled.
    EXPECT_NEAR(condense(0.1, 1), 2 / 3.9, 1e-12); // later forces scaled by 2 / peak
    EXPECT_NEAR(a.condenserPeak, 3.9, 1e-12);
    EXPECT_NEAR(condense(1.0, -1), -2 / 2.9, 1e-12);
    EXPECT_NEAR(condense(1.0, 1), 1, 1e-12); // the peak fell to 1.9, below the maximum
    EXPECT_NEAR(a.condenserPeak, 1.9, 1e-12);
}

TEST_F(ServoTick, HomingModesChangeOnlyRequestedRecord) {
    struct Case {
        uint16_t mode;
        double expectedHome;
    } cases[] = {{kHomeReset, 30}, {kHomeMaxExtent, 30 - 1 * 10}, {kHomeMinExtent, 30 + 1 * 10}};
    // Home is kept in raw units. For kHomeMaxExtent, 30 - 1 * 10 = 20 makes the present position
    // (30 - 20) / 10 = 1, the maximum extent; kHomeMinExtent gives 40 and so -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        for (int i = 0; i < 4; ++i) Axis(i).home = 0, Axis(i).rawPos = 30, Axis(i).scale = 10;
        PF_ALL.homeMode = c.mode;
        PF_ALL.homeMask = 1u << 1;
        ASSERT_EQ(TickAfter(0.001), 1);
        EXPECT_DOUBLE_EQ(Axis(1).home, c.expectedHome);
        EXPECT_EQ(Axis(0).home, 0);
        EXPECT_EQ(Axis(2).home, 0);
        // The tick consumes the request, so homing happens once and not again on later ticks.
        EXPECT_EQ(PF_ALL.homeMode, kHomeNone);
        EXPECT_EQ(PF_ALL.homeMask, 0u);
    }
}

// Pressed and released each last one tick: they compare the state with that of the tick before, so
// holding a toggle reports nothing further.
TEST_F(ServoTick, TogglesReportEdges) {
    PF_Toggle &t = PF_ALL.toggles[1];
    struct Step {
        uint8_t state, pressed, released;
    } steps[] = {{1, 1, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}, {1, 1, 0}};
    for (const Step &s : steps) {
        t.state = s.state;
        ASSERT_EQ(TickAfter(0.001), 1);
        EXPECT_EQ(t.pressed, s.pressed);
        EXPECT_EQ(t.released, s.released);
    }
    EXPECT_EQ(PF_ALL.toggles[0].pressed, 0);
}

// A blocked tick returns 0 and is not counted. Clearing the error record is enough to tick again.
TEST_F(ServoTick, ErrorBlocksTicksWarningDoesNot) {
    RecordServerError(3500, "a warning");
    EXPECT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(PF_ALL.tickCount, 1u);
    RecordServerError(3008, "an error");
    EXPECT_EQ(TickAfter(0.001), 0);
    EXPECT_EQ(PF_ALL.tickCount, 1u);
    ClearServerError();
    EXPECT_EQ(TickAfter(0.001), 1);
}

TEST_F(ServoTick, TickInProgressCountsOverrun) {
    // Set by hand to imitate a tick still running. The late tick returns 1, because an overrun is
    // counted but is not a failure.
    PF_ALL.tickInProgress = 1;
    EXPECT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(PF_ALL.overruns, 1u);
    EXPECT_EQ(PF_ALL.tickCount, 0u);
}

// Fails without recording anything, so the caller's message stands alone and the error number
// stays 0.
int NoRead(DeviceChannel &, DeviceFrame &) { return 0; }

TEST_F(ServoTick, FailedStageRecordsTrailAndClearsInProgress) {
    struct Case {
        bool absentReader;
        const char *text;
        uint16_t number;
    } cases[] = {
        {true, "DCGetData(Null Reader)ServoIterateOnce(DCGetData failed)", 4000},
        {false, "ServoIterateOnce(DCGetData failed)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        PF_ALL.errorNumber = 0;
        ClearServerError();
        PF_ALL.channel->reader = c.absentReader ? nullptr : NoRead;
        std::strcpy(PF_ALL.deviceType, "Broken"); // only a non-dummy device is read by the tick
        EXPECT_EQ(TickAfter(0.001), 0);
        EXPECT_STREQ(PF_ALL.errorText, c.text);
        EXPECT_EQ(PF_ALL.errorNumber, c.number);
        // A flag left set would turn the next tick into an overrun that returns 1, and the second
        // case would no longer see its failure.
        EXPECT_EQ(PF_ALL.tickInProgress, 0);
    }
}

// Axes and valuators share one table, so 3 + 2 gives 5 records, while the toggle table follows its
// count down as well as up.
TEST(AllocTables, GrowsAxesKeepsValuesResizesToggles) {
    PF_ALL.numAxes = 2;
    PF_ALL.numToggles = 5;
    Alloc_TandA();
    PF_ALL.axes[1].scale = 42;
    PF_ALL.toggles[4].state = 1;
    PF_ALL.numAxes = 3;
    PF_ALL.numValuators = 2;
    PF_ALL.numToggles = 2;
    Alloc_TandA();
    EXPECT_EQ(PF_ALL.axisRecordCount, 5);
    ASSERT_EQ(PF_ALL.axes.size(), 5u);
    EXPECT_EQ(PF_ALL.axes[1].scale, 42);
    EXPECT_EQ(PF_ALL.axes[4].forceScale, 1.0); // new records get the defaults
    EXPECT_EQ(PF_ALL.toggles.size(), 2u);
    PF_ALL.numAxes = 1;
    PF_ALL.numValuators = 0;
    Alloc_TandA();
    EXPECT_EQ(PF_ALL.axes.size(), 5u); // the axis table never shrinks
    // The table still holds 5 records, but AxisRecords covers just the 1 configured now, so its
    // size and that of axes can differ.
    EXPECT_EQ(AxisRecords().size(), 1u);
}

} // namespace
