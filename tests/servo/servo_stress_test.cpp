// The TIMER servo at 1 kHz while another thread reconfigures the server the way the packet side
// does (counts, table sizes, limits, home requests), each change under the server lock.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "devices/device_channel.h"
#include "servo/pf_time.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "tests/support/server_fixture.h"

namespace {

// Checks that the servo survives being reconfigured and restarted while its driver ticks on its
// own. The first test changes PF_ALL at random for three seconds, holding ServerLock for each
// change, then requires progress on both sides and no recorded error. The second opens and closes
// the device repeatedly.
TEST(ServoStress, ReconfigureWhileTimerTicks) {
    ASSERT_TRUE(OpenDummy(3, 1, 4, "TIMER"));
    // The fixed seed repeats the same sequence of choices, though not their timing against the
    // ticks.
    std::mt19937 random(7);
    const double end = PF_ClockTime() + 3.0;
    uint32_t changes = 0;
    while (PF_ClockTime() < end) {
        {
            ServerLock lock;
            switch (random() % 5) {
            case 0: // counts change: the tables grow and shrink under a running servo
                PF_ALL.numAxes = static_cast<uint16_t>(1 + random() % 12);
                PF_ALL.numValuators = static_cast<uint16_t>(random() % 3);
                PF_ALL.numToggles = static_cast<uint16_t>(random() % 16);
                Alloc_TandA();
                // Units are set before the lock is released, so no tick sees the new counts with
                // half-prepared records.
                for (PF_Axis &a : AxisRecords()) a.scale = 1, a.maxExtent = 1, a.minExtent = -1;
                break;
            case 1:
                PF_ALL.limitEnable = static_cast<uint16_t>(random() % 16);
                for (PF_Axis &a : AxisRecords()) {
                    a.maxForce = random() % 10;
                    a.velLimit = 1, a.velLimitGain = 0.1, a.heatMax = 10, a.heatGain = 1;
                }
                break;
            case 2:
                PF_ALL.homeMode = static_cast<uint16_t>(1 + random() % 3);
                // The mask may name records beyond the 14 that can exist at most (12 axes and 2
                // valuators).
                PF_ALL.homeMask = static_cast<uint32_t>(random());
                break;
            case 3:
                for (PF_Axis &a : AxisRecords()) a.rawPos = random() % 1000, a.pdKp = 0.01;
                for (PF_Toggle &t : ToggleRecords()) t.state = random() % 2;
                break;
            default:
                for (PF_Axis &a : AxisRecords()) ASSERT_TRUE(std::isfinite(a.forceOut));
                break;
            }
            ++changes;
        }
        // Sleeps outside the lock so that ticks can get in.
        PF_Sleep(random() % 3 == 0 ? 0.001 : 0);
    }
    uint32_t ticks;
    {
        ServerLock lock;
        ticks = PF_ALL.tickCount;
        EXPECT_EQ(PF_ALL.errorFlag, 0) << PF_ALL.errorText;
    }
    EXPECT_GT(ticks, 100u);
    EXPECT_GT(changes, 100u);
    EXPECT_EQ(DCClose(), 1);
    EXPECT_FALSE(ServoDriverActive());
}

TEST(ServoStress, StartAndStopRepeatedly) {
    for (int round = 0; round < 30; ++round) {
        // Even rounds use TIMER and odd ones THREAD, so each start follows a stop of the other
        // driver.
        ASSERT_TRUE(OpenDummy(2, 0, 1, round % 2 ? "THREAD" : "TIMER"));
        PF_Sleep(0.003);
        ASSERT_EQ(DCClose(), 1);
        ASSERT_FALSE(ServoDriverActive());
    }
}

} // namespace
