// The time base: the monotonic clock, the application time function and PF_Sleep.
#include <gtest/gtest.h>

#include <cmath>

#include "servo/pf_server.h"
#include "servo/pf_time.h"

namespace {

double FixedTime() { return 123.5; }

TEST(PfTime, ClockNeverDecreases) {
    double last = PF_GetTime();
    ASSERT_GT(last, 0);
    for (int i = 0; i < 100000; ++i) {
        double t = PF_GetTime();
        ASSERT_GE(t, last);
        last = t;
    }
}

TEST(PfTime, ApplicationTimeFunctionReplacesClock) {
    EXPECT_FALSE(PF_TimeCallbackInstalled());
    PF_SetTimeCallback(FixedTime);
    EXPECT_TRUE(PF_TimeCallbackInstalled());
    EXPECT_EQ(PF_GetTime(), 123.5);
    PF_SetTimeCallback(nullptr);
    EXPECT_TRUE(PF_TimeCallbackInstalled()); // remembered for server restarts
    EXPECT_NE(PF_GetTime(), 123.5);
}

TEST(PfTime, SleepTruncatesToWholeMilliseconds) {
    // Only lower bounds on elapsed time are certain; the truncation shows as a sleep of at least 1 ms
    // for 1.9 ms requested, and a sub-millisecond request returning without sleeping is not asserted.
    double t0 = PF_ClockTime();
    PF_Sleep(0.0019);
    EXPECT_GE(PF_ClockTime() - t0, 0.001);
    t0 = PF_ClockTime();
    PF_Sleep(0.25);
    EXPECT_GE(PF_ClockTime() - t0, 0.25);
    PF_Sleep(-1); // negative and NaN requests sleep nothing and do not fail
    PF_Sleep(std::nan(""));
}

} // namespace
