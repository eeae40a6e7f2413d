// The servo drivers: TIMER and THREAD start, tick by themselves and stop (also from a failing tick);
// COMM and CLIENT never tick on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "devices/device_channel.h"
#include "server/config_parse.h"
#include "servo/pf_time.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "tests/support/server_fixture.h"

namespace {

uint32_t Ticks() {
    ServerLock lock;
    return PF_ALL.tickCount;
}

// Waits (bounded) until the condition holds; timing is never asserted, only progress.
template <class F> bool Eventually(F condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        PF_Sleep(0.002);
    }
    return condition();
}

TEST(ServoDriver, TimerResolution) {
    struct Case {
        double period;
        int resolution;
    } cases[] = {{1.0, 1}, {10, 1}, {11, 2}, {25, 3}, {0.5, 1}};
    for (const Case &c : cases) EXPECT_EQ(TimerResolutionMs(c.period), c.resolution) << c.period;
}

TEST(ServoDriver, StartRefusesOtherDrivers) {
    std::strcpy(PF_ALL.servoDriver, "COMM");
    EXPECT_EQ(StartSI(), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 10003);
    EXPECT_STREQ(PF_ALL.errorText, "StartSI(Can't drive the servo with COMM)");
}

TEST(ServoDriver, SubMillisecondTimerIsRefused) {
    std::strcpy(PF_ALL.servoDriver, "TIMER");
    PF_ALL.timerPeriod = 0.5;
    EXPECT_EQ(StartSI(), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 10004);
    EXPECT_STREQ(PF_ALL.errorText, "StartSI(timeSetEvent failed)");
    EXPECT_EQ(PF_ALL.servoRunning, 1); // set before the timer was asked for
    EXPECT_FALSE(ServoDriverActive());
}

class RunningDriver : public ::testing::TestWithParam<const char *> {};

TEST_P(RunningDriver, TicksByItselfAndStopsOnClose) {
    ASSERT_TRUE(OpenDummy(3, 0, 0, GetParam()));
    EXPECT_TRUE(ServoDriverActive());
    ASSERT_TRUE(Eventually([] { return Ticks() >= 20; }));
    ASSERT_EQ(DCClose(), 1);
    EXPECT_FALSE(ServoDriverActive());
    EXPECT_EQ(PF_ALL.servoRunning, 0);
    uint32_t after = Ticks();
    PF_Sleep(0.02);
    EXPECT_EQ(Ticks(), after);
    ASSERT_EQ(PF_ALL.channel, nullptr);
}

TEST_P(RunningDriver, RestartsAfterEndServo) {
    ASSERT_TRUE(OpenDummy(1, 0, 0, GetParam()));
    ASSERT_TRUE(Eventually([] { return Ticks() >= 5; }));
    {
        ServerLock lock;
        EndServo();
    }
    ASSERT_EQ(InitServo(), 1); // the device stays open; counters restart
    ASSERT_TRUE(Eventually([] { return Ticks() >= 5; }));
    EXPECT_EQ(DCClose(), 1);
}

// A tick held up past its period by the request side counts as an overrun of the timer's servo.
TEST(ServoDriver, TimerStallsCountAsOverruns) {
    ASSERT_TRUE(OpenDummy(1, 0, 0, "TIMER"));
    ASSERT_TRUE(Eventually([] { return Ticks() >= 5; }));
    {
        ServerLock lock;
        PF_ALL.overruns = 0;
        PF_Sleep(0.02); // the timer's next ticks wait for the lock
    }
    ASSERT_TRUE(Eventually([] {
        ServerLock lock;
        return PF_ALL.overruns > 0;
    }));
    EXPECT_EQ(DCClose(), 1);
}

int FailingRead(DeviceChannel &, DeviceFrame &) {
    RecordServerError(6000, "DeviceRead(line dead)");
    return 0;
}

TEST_P(RunningDriver, FailingTickStopsDriverFromInside) {
    ASSERT_TRUE(OpenDummy(2, 0, 0, GetParam()));
    ASSERT_TRUE(Eventually([] { return Ticks() >= 3; }));
    {
        ServerLock lock;
        PF_ALL.channel->reader = FailingRead;
        std::strcpy(PF_ALL.deviceType, "Failing");
    }
    ASSERT_TRUE(Eventually([] { return !ServoDriverActive(); }));
    {
        ServerLock lock;
        std::string text = PF_ALL.errorText;
        EXPECT_EQ(text.rfind("DeviceRead(line dead)ServoIterateOnce(DCGetData failed)", 0), 0u) << text;
        if (std::strcmp(GetParam(), "THREAD") == 0) {
            EXPECT_NE(text.find("HardIntLoop(ServoIterateOnce failed)"), std::string::npos);
        }
        EXPECT_EQ(PF_ALL.errorNumber, 6000);
        EXPECT_EQ(PF_ALL.tickInProgress, 0);
        // The error is cleared by a server restart; closing must not wait on the failed tick.
        ClearServerError();
        PF_ALL.channel->reader = [](DeviceChannel &, DeviceFrame &) { return 1; };
    }
    EXPECT_EQ(DCClose(), 1);
}

INSTANTIATE_TEST_SUITE_P(TimerAndThread, RunningDriver, ::testing::Values("TIMER", "THREAD"));

class PacketDriver : public ::testing::TestWithParam<const char *> {};

TEST_P(PacketDriver, NothingTicksOnItsOwn) {
    ASSERT_TRUE(OpenDummy(3, 0, 0, GetParam()));
    EXPECT_FALSE(ServoDriverActive());
    PF_Sleep(0.02);
    EXPECT_EQ(Ticks(), 0u);
    EXPECT_EQ(ServoIterateOnce(), 1); // ticks only when the packet side runs one
    EXPECT_EQ(Ticks(), 1u);
    EXPECT_EQ(DCClose(), 1);
}

// The threads that ran a tick since the last Clear; the reader records them under the device lock.
struct TickThreads {
    static constexpr int kMax = 8;
    std::thread::id seen[kMax];
    int count = 0;
    void Clear() { count = 0; }
    void Add(std::thread::id t) {
        for (int i = 0; i < count; ++i)
            if (seen[i] == t) return;
        if (count < kMax) seen[count++] = t;
    }
} tickThreads;

int RecordingRead(DeviceChannel &, DeviceFrame &) {
    tickThreads.Add(std::this_thread::get_id());
    return 1;
}

int SetupLine(const std::string &line) { return PFConfigParse(line.c_str(), nullptr, 0, nullptr); }

TEST(ServoDriver, SwitchingDriversThroughSetupLinesLeavesOneContext) {
    const char *const drivers[] = {"TIMER", "THREAD", "COMM", "CLIENT"};
    for (const char *from : drivers) {
        for (const char *to : drivers) {
            SCOPED_TRACE(std::string(from) + " -> " + to);
            ASSERT_TRUE(OpenDummy(1, 0, 0, from));
            {
                ServerLock lock;
                PF_ALL.channel->reader = RecordingRead; // a device of its own type: the tick reads it
                std::strcpy(PF_ALL.deviceType, "Recording");
            }
            ASSERT_EQ(SetupLine("PF_StartServoing: 0"), 1);
            ASSERT_EQ(SetupLine(std::string("Servo: ") + to), 1);
            ASSERT_EQ(SetupLine("PF_StartServoing: 1"), 1);
            const bool runsByItself = !std::strcmp(to, "TIMER") || !std::strcmp(to, "THREAD");
            if (runsByItself) {
                ASSERT_TRUE(Eventually([] { return Ticks() >= 5; }));
            }
            {
                DeviceLock device;
                tickThreads.Clear();
            }
            uint32_t before = Ticks();
            PF_Sleep(0.05); // long enough for a second context, had one survived, to tick too
            if (runsByItself) {
                ASSERT_TRUE(Eventually([before] { return Ticks() >= before + 3; }));
            }
            {
                DeviceLock device;
                EXPECT_EQ(tickThreads.count, runsByItself ? 1 : 0);
            }
            if (!runsByItself) {
                EXPECT_EQ(Ticks(), before); // nothing ticks without a request
            }
            EXPECT_EQ(ServoDriverActive(), runsByItself);
            ASSERT_EQ(DCClose(), 1);
            EXPECT_FALSE(ServoDriverActive());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CommAndClient, PacketDriver, ::testing::Values("COMM", "CLIENT"));

} // namespace
