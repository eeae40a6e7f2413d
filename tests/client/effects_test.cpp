// The effect calls and the ready-made effects on the dummy device, ticked by the application on a
// clock it steps (CLIENT driver, application time function).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "controls/framework/cntl_instance.h"
#include "protocol/packet_server.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "tests/support/client_fixture.h"
#include "tests/support/stepped_device.h"

namespace {

using namespace clientfixture;

// Each test creates effects through the client calls, moves the clock with Tick, and reads the
// commanded force per axis with Force. A new effect, stop, pause or changed raw position shows up
// in the force only after the next Tick, so a check follows a Tick. Tests that look into the
// server's tables directly hold ServerLock while they do.
class Effects : public SteppedDeviceTest {
  protected:
    void Open(const std::string &extra = "") { OpenStepped(extra); }
    void Tick(double dt = 0.001) { Step(dt); }
    // The position is in the device's own counts, before scaling; a count is 1 mm in the spring
    // test.
    void SetRaw(int axis, double native) {
        ServerLock lock;
        PF_ALL.axes[axis].rawPos = native;
    }
    // A fatal assertion in a helper returns from the helper only, so the test body carries on
    // after a failed Ok.
    void Ok(HAP_Status *s) { ASSERT_EQ(s->iserror, 0) << s->description; }
};

TEST_F(Effects, ForceInNormalizedUnitsPushesWithItsShareOfTheMaximum) {
    Open("Units: NORMALIZED\n");
    HAP_Handle e = nullptr;
    const float force[3] = {0.5f, 0.5f, 0};
    Ok(FFE_Force(id_, &e, force));
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_NEAR(Force(0), 1.0, 1e-6); // half of the 2 N maximum
    EXPECT_NEAR(Force(1), 1.0, 1e-6);
    EXPECT_NEAR(Force(2), 0.0, 1e-6);
    Ok(HAP_StopEffect(id_, &e));
    Tick();
    EXPECT_EQ(Force(0), 0);
}

// The steps are binary fractions, exact in a double, so rounding in them cannot blur the check at
// one second: 0.5 + 0.5 still pushes, 1.25 does not.
TEST_F(Effects, ImpulseEndsByItselfAndRestarts) {
    Open();
    HAP_Handle e = nullptr;
    const float force[3] = {1, 0, 0};
    Ok(FFE_Impulse(id_, &e, force, 1.0f));
    Tick(0.5);
    EXPECT_NEAR(Force(0), 1.0, 1e-6);
    Tick(0.5);
    EXPECT_NEAR(Force(0), 1.0, 1e-6); // at exactly one second it still acts
    Tick(0.25);
    EXPECT_EQ(Force(0), 0);
    // The same handle is used again after the impulse ran out, and the full second starts over:
    // 0.25 s in, it pushes.
    Ok(FFE_Impulse(id_, &e, force, 1.0f));
    Tick(0.25);
    EXPECT_NEAR(Force(0), 1.0, 1e-6);
}

TEST_F(Effects, PauseKeepsTheRemainingTime) {
    Open();
    HAP_Handle e = nullptr;
    const float force[3] = {1, 0, 0};
    Ok(FFE_Impulse(id_, &e, force, 1.0f));
    Tick(0.75);
    Ok(HAP_PauseEffect(id_, &e));
    // Paused time must not count. 0.75 s is used up before the pause, so after resuming 0.875 s
    // still pushes and 1.125 s is past the end.
    Tick(5.0);
    EXPECT_EQ(Force(0), 0);
    Ok(HAP_RestartEffect(id_, &e)); // resumes: a quarter second left
    Tick(0.125);
    EXPECT_NEAR(Force(0), 1.0, 1e-6);
    Tick(0.25);
    EXPECT_EQ(Force(0), 0);
}

TEST_F(Effects, SpringDamperAndMassOppose) {
    Open();
    HAP_Handle spring = nullptr, damper = nullptr, mass = nullptr;
    const float centre[3] = {0, 0, 0}, stiffness[3] = {2, 2, 2};
    Ok(FFE_Spring(id_, &spring, centre, stiffness));
    EXPECT_EQ(stiffness[0], 2); // the caller's array is left alone
    SetRaw(0, 100);             // 0.1 m off centre on axis 0, -0.1 m on axis 1
    SetRaw(1, -100);
    Tick();
    // Stiffness 2 times 0.1 m gives 0.2, directed back to the centre: negative on axis 0, positive
    // on axis 1.
    EXPECT_NEAR(Force(0), -0.2, 1e-6);
    EXPECT_NEAR(Force(1), 0.2, 1e-6);
    // Each effect is removed before the next is made, so that Force shows one contribution at a
    // time.
    Ok(HAP_RemoveEffect(id_, &spring));
    EXPECT_EQ(spring, nullptr);
    const float damping[3] = {0.5f, 0.5f, 0.5f};
    Ok(FFE_Damping(id_, &damper, damping));
    // Speed comes from the change since the previous tick, which saw 100. Damping 0.5 times 1 m/s
    // gives -0.5.
    SetRaw(0, 101); // 1 mm in 1 ms: 1 m/s
    Tick();
    EXPECT_NEAR(Force(0), -0.5, 1e-6);
    Ok(HAP_RemoveEffect(id_, &damper));
    const float m[3] = {0.001f, 0.001f, 0.001f};
    Ok(FFE_Mass(id_, &mass, m));
    // From 101 to 103 is 2 mm in 1 ms. The speed rises by 1 m/s within 1 ms, and 0.001 times 1000
    // gives -1.0. This relies on the damper's tick just before, so adding a Tick in between
    // changes the result.
    SetRaw(0, 103); // 2 m/s after 1 m/s: 1000 m/s^2
    Tick();
    EXPECT_NEAR(Force(0), -1.0, 1e-3);
}

TEST_F(Effects, NullArgumentIsReportedUnderTheCallsOwnName) {
    Open();
    const float v[3] = {1, 1, 1};
    HAP_Handle h = nullptr, *samples = nullptr;
    const std::pair<const char *, std::function<HAP_Status *()>> calls[] = {
        {"FFE_Spring", [&] { return FFE_Spring(id_, &h, nullptr, v); }},
        {"FFE_Spring", [&] { return FFE_Spring(id_, &h, v, nullptr); }},
        {"FFE_Damping", [&] { return FFE_Damping(id_, &h, nullptr); }},
        {"FFE_Mass", [&] { return FFE_Mass(id_, &h, nullptr); }},
        {"FFE_Buffet", [&] { return FFE_Buffet(id_, &h, nullptr, v, 10); }},
        {"FFE_Buffet", [&] { return FFE_Buffet(id_, &h, &samples, nullptr, 10); }},
    };
    // All cases share h, so a handle made by one refused call would also fail the cases after it.
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        HAP_Status *s = call();
        EXPECT_EQ(s->iserror, 1);
        EXPECT_EQ(s->number, 12541);
        EXPECT_STREQ(s->description, (std::string(name) + "(NULL values)").c_str());
        EXPECT_EQ(h, nullptr); // nothing was made
    }
}

TEST_F(Effects, LoadSampleStoresDeletesAndRefuses) {
    Open();
    std::vector<float> values(250);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    // 25 times 10 is the 250 values of the array; index 249 below proves the last one arrived.
    Ok(HAP_LoadSample(id_, "ramp", values.data(), 25, 10));
    {
        ServerLock lock;
        SampleTable *t = FindSample("ramp");
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->values.size(), 250u);
        EXPECT_EQ(t->values[249], 249.0f);
    }
    Ok(HAP_LoadSample(id_, "hundred", values.data(), 100, 1)); // two requests, the second carries none
    // No values and a count of zero delete the sample of that name; "hundred" must survive it.
    Ok(HAP_LoadSample(id_, "ramp", nullptr, 0, 10));
    ServerLock lock;
    EXPECT_EQ(FindSample("ramp"), nullptr);
    ASSERT_NE(FindSample("hundred"), nullptr);
    EXPECT_EQ(FindSample("hundred")->values[99], 99.0f);
}

TEST_F(Effects, StopPauseRestartLeaveOtherTypesAlone) {
    Open();
    Ok(HAP_StopAllEffects(id_)); // nothing but the time control yet
    HAP_Handle sample = nullptr;
    Ok(HAP_SampleRandom(id_, &sample, -1, 1, 10));
    // A sample control is not an effect that can be stopped, yet the call reports success for it;
    // only a null handle is an error.
    Ok(HAP_StopEffect(id_, &sample));
    HAP_Handle none = nullptr;
    HAP_Status *s = HAP_StopEffect(id_, &none);
    EXPECT_EQ(s->number, 12530);
    EXPECT_STREQ(s->description, "zdchap_StopEffect(NULL Handle) :from HAP_StopEffect");
    EXPECT_EQ(HAP_PauseEffect(id_, &none)->number, 12531);
    EXPECT_EQ(HAP_RestartEffect(id_, &none)->number, 12532);
    HAP_Handle force = nullptr;
    const float f[3] = {1, 1, 1};
    Ok(FFE_Force(id_, &force, f));
    Ok(HAP_PauseAllEffects(id_));
    Tick();
    EXPECT_EQ(Force(0), 0);
    Ok(HAP_RestartAllEffects(id_));
    Tick();
    EXPECT_NEAR(Force(0), 1.0, 1e-6);
}

TEST_F(Effects, RemoveAllThenReadingCreatesAFreshControl) {
    Open();
    float pos[3];
    Ok(HAP_GetPos(id_, pos));
    size_t before;
    {
        ServerLock lock;
        before = PF_ALL.instances.size();
    }
    Ok(HAP_RemoveAllEffects(id_));
    {
        ServerLock lock;
        // An emptied table passes too: entries may be gone or merely have state 0.
        for (const CntlInstance &c : PF_ALL.instances) EXPECT_EQ(c.state, 0);
    }
    Ok(HAP_GetPos(id_, pos));
    ServerLock lock;
    // Shows that the removal had something to remove.
    EXPECT_GT(before, 0u);
    ASSERT_FALSE(PF_ALL.instances.empty());
    EXPECT_STREQ(PF_ALL.instances[0].code, "wPOS");
}

TEST_F(Effects, BuffetReusesItsSampleControls) {
    Open();
    HAP_Handle buffet = nullptr, *samples = nullptr;
    const float magnitude[3] = {0.5f, 0.5f, 0.5f};
    Ok(FFE_Buffet(id_, &buffet, &samples, magnitude, 20));
    ASSERT_NE(samples, nullptr);
    // A copy of the handles, because the second call could overwrite the array in place; the
    // pointer and the contents are compared separately.
    const std::vector<HAP_Handle> first(samples, samples + 3);
    for (HAP_Handle h : first) EXPECT_NE(h, nullptr);
    HAP_Handle *array = samples;
    Ok(FFE_Buffet(id_, &buffet, &samples, magnitude, 30));
    EXPECT_EQ(samples, array);
    EXPECT_EQ(std::vector<HAP_Handle>(samples, samples + 3), first);
    for (int i = 0; i < 200; ++i) {
        Tick();
        ASSERT_LE(std::fabs(Force(0)), 0.5 + 1e-6); // the random force stays inside its bounds
    }
    Ok(FFE_FreeSampleHandles(id_, &samples));
    EXPECT_EQ(samples, nullptr);
}

TEST_F(Effects, VibrationAlternatesEveryPeriod) {
    Open();
    HAP_Handle e = nullptr;
    const float magnitude[3] = {1, 0, 0};
    Ok(FFE_Vibration(id_, &e, magnitude, 10)); // 100 ms periods, on for the first half
    std::vector<int> signs; // read in the middle of each quarter period, away from the edges
    for (int i = 0; i < 8; ++i) {
        // The first step of 12.5 ms lands mid-quarter, and steps of 25 ms keep it there: 12.5,
        // 37.5, 62.5, 87.5, then 112.5 ms in the second period, where the sign flips.
        Tick(i == 0 ? 0.0125 : 0.025);
        signs.push_back(Force(0) > 0.5 ? 1 : Force(0) < -0.5 ? -1 : 0);
    }
    EXPECT_EQ(signs, (std::vector<int>{1, 1, 0, 0, -1, -1, 0, 0}));
}

} // namespace
