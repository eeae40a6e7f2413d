// The TIMER servo at 1 kHz while another thread reconfigures the server the way the packet side
// does (counts, table sizes, limits, home requests), each change under the server lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_time.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "servo/servo_iterate.h"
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

// A device whose first read blocks on a pipe until the test lets it go.
namespace blocking {
std::atomic<bool> inRead{false};
std::atomic<int> reads{0}, writes{0};
std::atomic<double> lastForce{-1};
int releaseFd = -1;

int Read(DeviceChannel &, DeviceFrame &) {
    if (reads++ == 0) {
        inRead = true;
        char byte;
        (void)!::read(releaseFd, &byte, 1);
        inRead = false;
    }
    return 1;
}
int Write(DeviceChannel &, const DeviceFrame &frame) {
    ++writes;
    lastForce = frame.ForceOut(0);
    return 1;
}
} // namespace blocking

// A tick waiting on its device holds up no request, and a channel closed and replaced under it is
// never touched by that tick again: no write after the close, nothing of the released channel used.
TEST(ServoStress, TickWaitingOnTheDeviceHoldsUpNoRequestAndNeverTouchesAReplacedChannel) {
    ASSERT_TRUE(OpenDummy(1, 0, 0, "COMM"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    blocking::releaseFd = fds[0];
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = [](DeviceChannel &) { return 1; };
    dc->parser = [](DeviceChannel &, const LineTokens &, ConfigReply &) { return 1; };
    dc->reader = blocking::Read;
    dc->writer = blocking::Write;
    dc->native = [](DeviceChannel &, uint16_t, uint16_t) -> uint16_t { return 1; };
    dc->closer = [](DeviceChannel &) { return 1; };
    dc->priv = std::make_unique<DevicePrivate>();
    DCInstallChannel(std::move(dc));
    {
        ServerLock lock;
        std::strcpy(PF_ALL.deviceType, "Blocking");
        ASSERT_EQ(DCInit(), 1);
        PF_ALL.axes[0].forceOffset = 1; // every finished tick pushes
        PF_ALL.servoRunning = 1;
    }
    int result = -1;
    std::thread tick([&] { result = ServoIterateOnce(); });
    for (int i = 0; i < 5000 && !blocking::inRead; ++i) usleep(1000);
    ASSERT_TRUE(blocking::inRead);
    {
        ServerLock lock; // a request: it gets the server while the tick still waits on the line
        EXPECT_TRUE(blocking::inRead);
        EXPECT_EQ(PF_ALL.tickInProgress, 1);
    }
    std::thread release([&] {
        usleep(100000);
        (void)!::write(fds[1], "x", 1);
    });
    // Closing waits for the device, not for the tick; the tick then finds its channel gone.
    EXPECT_EQ(DCSelectDeviceType("Dummy"), 1);
    release.join();
    tick.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(blocking::writes, 1) << "only the closing sequence wrote";
    EXPECT_EQ(blocking::lastForce, 0);
    {
        ServerLock lock;
        EXPECT_EQ(PF_ALL.tickInProgress, 0);
        EXPECT_EQ(PF_ALL.errorFlag, 0) << PF_ALL.errorText;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
