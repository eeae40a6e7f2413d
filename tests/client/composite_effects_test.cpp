// Composite effects on the dummy device (3 axes of 2 N, 10 toggles), ticked by the application on a
// clock it steps (CLIENT driver, application time function).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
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


constexpr double kMaxForce = 2.0; // the dummy's axes: normalized 1 is 2 N

// Simulated time moves only through Tick, so the expected forces can be computed from the number
// of steps. A failed assertion inside Ok ends Ok alone; the test body carries on after it.
class CompositeEffects : public SteppedDeviceTest {
  protected:
    void SetUp() override { OpenStepped("", 0.01); }
    void Tick(double dt = 0.01) { Step(dt); }
    // Sets the raw state only. The press or release edge is worked out by UpdateToggles in the
    // next tick, so a test must tick before it can see an effect.
    void Toggle(int t, uint8_t on) {
        ServerLock lock;
        PF_ALL.toggles[t].state = on;
    }
    // Counts the occupied instance slots; tests compare the figure before and after a call to see
    // what it created or left behind.
    size_t LiveInstances() {
        ServerLock lock;
        size_t n = 0;
        for (const CntlInstance &c : PF_ALL.instances) n += c.state != 0;
        return n;
    }
    void Ok(HAP_Status *s) { ASSERT_EQ(s->iserror, 0) << s->description; }
};

// The pulse envelope of duration d at time x (attack 0.001 d, hold 0.3 d, decay 0.7 d).
double Pulse(double x, double d) {
    // For d = 1 the pulse lasts 1.001 s: x = 0.0005 gives 0.5 on the attack, x = 0.2 gives 1 in
    // the hold, and x = 0.651 gives (1.001 - 0.651) / 0.7 = 0.5 on the decay.
    const double total = 1.001 * d, f = x / total, hold = 0.301 / 1.001;
    if (x > total) return 0;
    if (f < 0.001 / 1.001) return f * 1.001 / 0.001;
    return f < hold ? 1.0 : (1 - f) / (1 - hold);
}

// The connection is set to metric units, yet the magnitudes are still shares of the axis maximum:
// 0.5 peaks at 1 N.
TEST_F(CompositeEffects, VibroKickPlaysOnEachPressInNormalizedUnits) {
    Ok(HAP_SetUnits(id_, HAP_METRIC));
    HAP_MetaHandle kick = nullptr;
    const float magnitude[3] = {0.5f, 0.25f, 0};
    Ok(FFE_VibroKick(id_, &kick, magnitude, 3, 1.0f));
    ASSERT_NE(kick, nullptr);
    unsigned char units = 99;
    Ok(HAP_GetUnits(id_, &units));
    EXPECT_EQ(units, HAP_METRIC); // restored after creation
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_EQ(Force(0), 0); // waits for the toggle
    // The second press comes 0.8 s into a pulse of 1.001 s, so the zero on its press tick shows
    // that the envelope restarts instead of running on.
    for (int press = 0; press < 2; ++press) {
        Toggle(3, 1);
        Tick(); // the press tick resets the clock to 0
        EXPECT_EQ(Force(0), 0);
        for (int k = 1; k <= 80; ++k) {
            Tick();
            const double x = 0.01 * k;
            // The carrier swings between 0.2 and 1, so the kick pulses at 15 Hz without changing
            // direction.
            const double expected = Pulse(x, 1.0) * (0.4 * std::sin(2 * M_PI * 15 * x) + 0.6);
            ASSERT_NEAR(Force(0), kMaxForce * 0.5 * expected, 1e-4) << "press " << press << " tick " << k;
            ASSERT_NEAR(Force(1), kMaxForce * 0.25 * expected, 1e-4);
            ASSERT_EQ(Force(2), 0);
            // The release is also what lets the second press count: an edge needs a tick with the
            // state at 0 first.
            if (k == 2) Toggle(3, 0); // holding or releasing changes nothing
        }
    }
}

TEST_F(CompositeEffects, DirectionForceAt90DegreesDrivesAxisZero) {
    HAP_MetaHandle push = nullptr;
    Ok(FFE_DirectionForce(id_, &push, 90, 0.5f, 1.0f));
    // At 0.1 s the pulse is in its hold, so the force is the full 2 * 0.5 = 1 N.
    Tick(0.1);
    EXPECT_NEAR(Force(0), 1.0, 1e-6);
    // With 3.14159 for pi the cosine of 90 degrees comes to about 1.3e-6, and the tolerance of
    // 1e-8 is tight enough to tell that from 0.
    EXPECT_NEAR(Force(1), kMaxForce * 0.5 * std::cos(90 * 3.14159 / 180), 1e-8); // a hair above 0
    Tick(1.0);
    EXPECT_EQ(Force(0), 0);                            // past 1.001 s the pulse is over
    Ok(FFE_DirectionForce(id_, &push, 0, 0.5f, 1.0f)); // the same network plays again
    Tick(0.1);
    EXPECT_NEAR(Force(0), 0, 1e-6);
    EXPECT_NEAR(Force(1), 1.0, 1e-6);
}

TEST_F(CompositeEffects, MetaStopAndStartReplayVibrateAxesFromItsStart) {
    HAP_MetaHandle buzz = nullptr;
    const float magnitude[3] = {0.5f, 0, 0};
    Ok(FFE_VibrateAxes(id_, &buzz, magnitude, 0.5f, 10.0f)); // 0.1 s ramps around 0.5 s
    // 0.025 s is a quarter of the 0.1 s ramp and a quarter period at 10 Hz, giving 2 * 0.5 * 0.25
    // = 0.25 N. The next tick reaches 0.125 s, a crest again, now in the hold.
    Tick(0.025);
    EXPECT_NEAR(Force(0), 0.25, 1e-4); // a quarter up the ramp, at the crest of the sine
    Tick(0.1);
    EXPECT_NEAR(Force(0), 1.0, 1e-4);
    Ok(FFE_MetaStop(id_, buzz));
    Tick();
    EXPECT_EQ(Force(0), 0);
    // Two seconds pass while stopped, longer than the whole 0.7 s effect. Getting 0.25 N again
    // after the start shows that the effect's clock went back to 0.
    Tick(2.0);
    EXPECT_EQ(Force(0), 0);
    Ok(FFE_MetaStart(id_, buzz));
    Tick(0.025);
    EXPECT_NEAR(Force(0), 0.25, 1e-4);
    Tick(0.1);
    EXPECT_NEAR(Force(0), 1.0, 1e-4);
    Tick(0.6);
    EXPECT_EQ(Force(0), 0); // ramps and hold are over
}

TEST_F(CompositeEffects, AMetaHandleOfAnotherKindOrConnectionIsRefused) {
    HAP_MetaHandle recoil = nullptr;
    const float magnitude[3] = {1, 1, 1};
    Ok(FFE_Recoil(id_, &recoil, magnitude, 0, 0.1f));
    // Passing a copy lets the test check that a refused call leaves the caller's variable as it
    // was, while recoil keeps the real handle.
    HAP_MetaHandle same = recoil;
    HAP_Status *s = FFE_VibroKick(id_, &same, magnitude, 0, 0.1f);
    EXPECT_EQ(s->number, 13502);
    EXPECT_STREQ(s->description, "FFE_VibroKick(incorrect metahandle type");
    EXPECT_EQ(same, recoil);
    int notAMeta[64] = {};
    HAP_MetaHandle bogus = reinterpret_cast<HAP_MetaHandle>(notAMeta); // never looked into
    EXPECT_EQ(FFE_Recoil(id_, &bogus, magnitude, 0, 0.1f)->number, 13502);
    s = FFE_MetaStart(id_, bogus);
    EXPECT_EQ(s->number, 13502);
    EXPECT_STREQ(s->description, "FFE_MetaStart(bogus meta handle)");
    EXPECT_EQ(FFE_MetaStop(id_, nullptr)->number, 13502);
    s = FFE_MetaRemove(id_, &bogus);
    EXPECT_STREQ(s->description, "FFE_MetaRemove(bogus meta handle)");
    s = FFE_Recoil(nullptr, &recoil, magnitude, 0, 0.1f);
    EXPECT_EQ(s->number, 13501);
    EXPECT_STREQ(s->description, "FFE_Recoil(bogus Haptic ID)");
}

TEST_F(CompositeEffects, AToggleOffTheDeviceCreatesNothing) {
    const size_t before = LiveInstances();
    HAP_MetaHandle kick = nullptr;
    const float magnitude[3] = {1, 1, 1};
    // The device has toggles 0 to 9, so 10 is the first past the end; -1 below covers the other
    // side.
    HAP_Status *s = FFE_VibroKick(id_, &kick, magnitude, 10, 1.0f);
    EXPECT_EQ(s->number, 13503);
    EXPECT_STREQ(s->description, "FFE_VibroKick(invalid toggle)");
    EXPECT_EQ(FFE_MachineGun(id_, &kick, magnitude, -1, 1.0f, 1)->number, 13503);
    // No sample called none has been loaded in this test, yet the toggle is what gets reported.
    s = FFE_PlaySamButton(id_, &kick, 10, "none", magnitude, 0, 0, 1.0f);
    EXPECT_EQ(s->number, 13503);
    EXPECT_STREQ(s->description, "FFE_PlaySamButton1(invalid toggle)");
    EXPECT_EQ(kick, nullptr);
    EXPECT_EQ(LiveInstances(), before);
}

// The server's type table without WAVE97 for a while: the third control of a VibroKick fails.
void RenameType(const char *from, const char *to) {
    ServerLock lock;
    // The code field must have room for the longer name, because renaming back looks for that
    // exact text. The registry belongs to the shared server record, so a caller has to undo its
    // change.
    for (CntlType &t : PF_ALL.registry)
        if (std::strcmp(t.code, from) == 0) std::snprintf(t.code, sizeof t.code, "%s", to);
}

TEST_F(CompositeEffects, AFailedCreationLeavesNothingBehind) {
    Ok(HAP_SetUnits(id_, HAP_METRIC));
    const size_t before = LiveInstances();
    RenameType("WAVE97", "WAVE97-gone");
    HAP_MetaHandle kick = nullptr;
    const float magnitude[3] = {1, 1, 1};
    HAP_Status *s = FFE_VibroKick(id_, &kick, magnitude, 0, 1.0f);
    // Restored before the checks, since the later creation in this test needs the type again.
    RenameType("WAVE97-gone", "WAVE97");
    EXPECT_EQ(s->iserror, 1);
    EXPECT_NE(std::string(s->description).find("WAVE97"), std::string::npos) << s->description;
    EXPECT_EQ(kick, nullptr);
    EXPECT_EQ(LiveInstances(), before); // COND97 and TIME97 were removed again
    unsigned char units = 99;
    Ok(HAP_GetUnits(id_, &units));
    EXPECT_EQ(units, HAP_METRIC);
    Ok(FFE_VibroKick(id_, &kick, magnitude, 0, 1.0f)); // and the next call builds the network
    // A complete kick is six controls, so exactly six more also shows that nothing of the failed
    // attempt remained.
    EXPECT_EQ(LiveInstances(), before + 6);
}

TEST_F(CompositeEffects, MetaRemoveEmptiesTheVariable) {
    const size_t before = LiveInstances();
    HAP_MetaHandle gun = nullptr;
    const float magnitude[3] = {1, 1, 1};
    Ok(FFE_MachineGun(id_, &gun, magnitude, 2, 0.1f, 1));
    EXPECT_EQ(LiveInstances(), before + 4);
    // The variable still holds the first network's handle, which is what makes this call an update
    // rather than a creation.
    Ok(FFE_MachineGun(id_, &gun, magnitude, 2, 0.2f, 0)); // reconfigures, creates nothing
    EXPECT_EQ(LiveInstances(), before + 4);
    Ok(FFE_MetaRemove(id_, &gun));
    EXPECT_EQ(gun, nullptr);
    EXPECT_EQ(LiveInstances(), before);
    // The first removal set gun to null, so a repeated removal is refused with 13502 instead of
    // reaching controls that are gone.
    EXPECT_EQ(FFE_MetaRemove(id_, &gun)->number, 13502);
    Ok(FFE_MachineGun(id_, &gun, magnitude, 2, 0.1f, 0)); // a fresh network
    EXPECT_NE(gun, nullptr);
    EXPECT_EQ(LiveInstances(), before + 4);
}

TEST_F(CompositeEffects, LoadedSamplePlaysWithScalesOver128) {
    // The first number in the file is the count of values that follow.
    WriteFile(dir_ + "/thump.txt", "3\n0.5\n-0.75\n0.25\n");
    Ok(FFE_LoadSampleFile(id_, (dir_ + "/thump.txt").c_str(), "thump"));
    HAP_MetaHandle play = nullptr;
    const float scale[3] = {128, 64, 0};
    Ok(FFE_PlaySample(id_, &play, "thump", scale, 1, 0, 10.0f)); // 10 values a second, looping
    // The division by 128 must not be done in the caller's array.
    EXPECT_EQ(scale[0], 128);
    EXPECT_EQ(scale[1], 64);
    Tick(0.1); // at value 1
    EXPECT_NEAR(Force(0), kMaxForce * -0.75, 1e-4);
    EXPECT_NEAR(Force(1), kMaxForce * -0.75 * 0.5, 1e-4);
    // The clock is now at 0.25 s, which is position 2.5 at 10 values a second: midway between 0.25
    // and the looped first value 0.5, that is 0.375 or 0.75 N.
    Tick(0.15); // halfway from value 2 to value 0
    EXPECT_NEAR(Force(0), kMaxForce * 0.375, 1e-4);
}

TEST_F(CompositeEffects, AShortOrMissingSampleFileLoadsNothing) {
    WriteFile(dir_ + "/short.txt", "3\n0.5\n-0.75\n");
    HAP_Status *s = FFE_LoadSampleFile(id_, (dir_ + "/short.txt").c_str(), "short");
    EXPECT_EQ(s->iserror, 1);
    EXPECT_STREQ(s->description, "FFE_LoadSampleFile(2 of 3 values)");
    WriteFile(dir_ + "/word.txt", "2\n0.5\nloud\n");
    // The count promises two values but the second is not a number. Both failed loads use the name
    // short, so the single lookup below covers them both.
    EXPECT_EQ(FFE_LoadSampleFile(id_, (dir_ + "/word.txt").c_str(), "short")->iserror, 1);
    {
        ServerLock lock;
        EXPECT_EQ(FindSample("short"), nullptr);
    }
    s = FFE_LoadSampleFile(id_, (dir_ + "/absent.txt").c_str(), "short");
    EXPECT_EQ(s->iserror, 1);
    EXPECT_EQ(s->number, 0);
    EXPECT_STREQ(s->description, "FFE_LoadSampleFile(file not found)");
}

// The same pulse repeating every 1.001 d, as a looping envelope gives it.
double LoopedPulse(double x, double d) {
    // With d = 0.1 the period is 0.1001 s: x = 0.15 folds back to 0.0499, on the decay, and gives
    // about 0.72.
    return x > 0 ? Pulse(std::fmod(x, 1.001 * d), d) : 0;
}

// 0.1 s ramps around a hold of d.
double Ramped(double x, double d) {
    // For d = 0.3: x = 0.05 gives 0.5, x = 0.2 gives 1, x = 0.45 gives 0.5, and after 0.5 s there
    // is nothing.
    if (x <= 0 || x > d + 0.2) return 0;
    return x < 0.1 ? x / 0.1 : x < d + 0.1 ? 1.0 : (d + 0.2 - x) / 0.1;
}

TEST_F(CompositeEffects, RecoilIsOnePulsePerPress) {
    HAP_MetaHandle recoil = nullptr;
    const float magnitude[3] = {0.5f, -0.25f, 0};
    Ok(FFE_Recoil(id_, &recoil, magnitude, 1, 0.5f));
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(Force(0), 0);
    Toggle(1, 1);
    Tick();
    EXPECT_EQ(Force(0), 0);
    // The pulse is over after 0.5005 s, so ticks 51 to 60 check the silence behind it. The
    // negative magnitude turns axis 1 the other way, down to -0.5 N.
    for (int k = 1; k <= 60; ++k) {
        Tick();
        const double e = Pulse(0.01 * k, 0.5);
        ASSERT_NEAR(Force(0), kMaxForce * 0.5 * e, 1e-4) << "tick " << k;
        ASSERT_NEAR(Force(1), kMaxForce * -0.25 * e, 1e-4) << "tick " << k;
        ASSERT_EQ(Force(2), 0);
    }
    EXPECT_EQ(Force(0), 0); // held down, it does not repeat
}

TEST_F(CompositeEffects, MachineGunRepeatsWhileTheToggleIsHeld) {
    HAP_MetaHandle gun = nullptr;
    const float magnitude[3] = {0, 0.75f, 0};
    Ok(FFE_MachineGun(id_, &gun, magnitude, 2, 0.1f, 1));
    Tick();
    EXPECT_EQ(Force(1), 0);
    Toggle(2, 1);
    Tick();
    EXPECT_EQ(Force(1), 0);
    for (int k = 1; k <= 35; ++k) { // three and a half pulses
        Tick();
        ASSERT_NEAR(Force(1), kMaxForce * 0.75 * LoopedPulse(0.01 * k, 0.1), 1e-3) << "tick " << k;
        ASSERT_EQ(Force(0), 0);
    }
    Toggle(2, 0); // released: the pulse under way was the last
    // At 0.36 s a held toggle would still give about 0.87 N, so the 0 shows that the release cuts
    // the pulse off within one tick.
    Tick();
    EXPECT_EQ(Force(1), 0);
}

TEST_F(CompositeEffects, WallPushesOutOnlyFromBehindItsPlane) {
    HAP_MetaHandle wall = nullptr;
    const float scale[3] = {1, 0.5f, 1}, point[3] = {0.1f, 0, 0}, normal[3] = {1, 1, 0};
    // The normal (1, 1, 0) is passed at length 1.41; u is its component once scaled to length 1,
    // which the expected values assume the wall does itself.
    const double kp = -20, kv = -0.5, u = std::sqrt(0.5);
    Ok(FFE_Wall(id_, &wall, scale, point, normal, static_cast<float>(kp), static_cast<float>(kv)));
    // A path in metres (the dummy's normalized positions too), in small steps behind the plane so
    // that the force stays under the axes' limit.
    const struct {
        double x, y;
    } path[] = {{0.3, 0.2},     {0.12, 0.0},   {0.1, -0.005}, {0.1, -0.005}, {0.09, -0.01},
                {0.095, -0.01}, {0.095, -0.01}, {0.2, 0.0},    {0.3, 0.1}};
    for (const auto &c : path) {
        {
            ServerLock lock;
            // The dummy has 1000 native units per metre, so the path is written as raw device
            // readings and goes through the tick's position stage.
            PF_ALL.axes[0].rawPos = 1000 * c.x;
            PF_ALL.axes[1].rawPos = 1000 * c.y;
        }
        Tick();
        double v = 0;
        {
            ServerLock lock;
            // The velocity is read back from the records, not worked out from the path, so that
            // whatever velFilter does is already in the expected force.
            v = u * (PF_ALL.axes[0].velNorm + PF_ALL.axes[1].velNorm);
        }
        // Signed distance from the plane, negative behind it: the point (0.1, -0.005) gives about
        // -0.0035, and the spring part of r is then 0.707 * -20 * -0.0035 = 0.05.
        const double d = u * (c.x - 0.1) + u * c.y;
        const double r = d < 0 ? u * kp * d + (v < 0 ? u * kv * v : 0) : 0; // damping only moving in
        ASSERT_NEAR(Force(0), kMaxForce * r, 1e-4) << c.x << ", " << c.y;
        ASSERT_NEAR(Force(1), kMaxForce * 0.5 * r, 1e-4) << c.x << ", " << c.y;
        ASSERT_EQ(Force(2), 0);
        if (d < 0) {
            ASSERT_GT(Force(0), 0); // out along the normal
        }
    }
}

TEST_F(CompositeEffects, WaveAxisFollowsTheTickTimeOnItsAxisOnly) {
    HAP_MetaHandle wave = nullptr;
    Ok(FFE_WaveAxis(id_, &wave, 1, 0.5f, 3.0f));
    for (int k = 0; k < 40; ++k) {
        Tick();
        double t = 0;
        {
            ServerLock lock;
            // The phase comes from the server's own tick time, not from when the wave was created,
            // so the test needs no start time.
            t = PF_ALL.times[PF_ALL.cur];
        }
        // Narrowed to float before the sine because the expected phase has to include that
        // rounding.
        const double x = static_cast<float>(t);
        ASSERT_NEAR(Force(1), kMaxForce * 0.5 * std::sin(2 * M_PI * 3 * x), 1e-4) << "tick " << k;
        ASSERT_EQ(Force(0), 0);
        ASSERT_EQ(Force(2), 0);
    }
    EXPECT_EQ(FFE_WaveAxis(id_, &wave, 3, 0.5f, 3.0f)->iserror, 1); // no axis 3
}

TEST_F(CompositeEffects, TimedBuffetStaysUnderItsEnvelopeThenEnds) {
    HAP_MetaHandle buffet = nullptr;
    Ok(FFE_TimedBuffet(id_, &buffet, 0.5f, 0.3f, 20.0f));
    // The buffet's exact course is not predicted. The test bounds it by the envelope, asks for a
    // minimum swing on each axis, and uses apart to rule out axes 0 and 1 sharing one signal.
    double largest[3] = {}, apart = 0;
    // Fifty ticks cover the whole 0.1 + 0.3 + 0.1 s envelope; the loop after it requires exact
    // zeros.
    for (int k = 1; k <= 50; ++k) {
        Tick();
        const double bound = kMaxForce * 0.5 * Ramped(0.01 * k, 0.3) + 1e-4;
        for (int a = 0; a < 3; ++a) {
            ASSERT_LE(std::abs(Force(a)), bound) << "axis " << a << " tick " << k;
            largest[a] = std::max(largest[a], std::abs(Force(a)));
        }
        apart = std::max(apart, std::abs(Force(0) - Force(1)));
    }
    for (double l : largest) EXPECT_GT(l, 0.1); // each axis buffets
    EXPECT_GT(apart, 0.01);                      // and each on its own
    for (int k = 0; k < 5; ++k) {
        Tick();
        for (int a = 0; a < 3; ++a) ASSERT_EQ(Force(a), 0);
    }
}

TEST_F(CompositeEffects, CollideBuzzesAtItsAngleForItsDuration) {
    HAP_MetaHandle hit = nullptr;
    Ok(FFE_Collide(id_, &hit, 30, 0.8f, 0.4f));
    // Uses the same short pi as the direction test. At 30 degrees the sine is 0.5, so axis 0 gets
    // half of the buzz and axis 1 about 0.87 of it.
    const double r = 30 * 3.14159 / 180;
    for (int k = 1; k <= 45; ++k) {
        Tick();
        // Unlike the kick's carrier this sine has no offset, so the force changes direction with
        // each half wave.
        const double x = 0.01 * k, s = 0.8 * Pulse(x, 0.4) * std::sin(2 * M_PI * 15 * x);
        ASSERT_NEAR(Force(0), kMaxForce * s * std::sin(r), 1e-4) << "tick " << k;
        ASSERT_NEAR(Force(1), kMaxForce * s * std::cos(r), 1e-4) << "tick " << k;
        ASSERT_EQ(Force(2), 0);
    }
    EXPECT_EQ(Force(0), 0); // past 0.4004 s
}

TEST_F(CompositeEffects, PlaySamButtonPlaysTheSampleOnAPress) {
    WriteFile(dir_ + "/click.txt", "4\n0.5\n-0.25\n1\n0.8\n");
    Ok(FFE_LoadSampleFile(id_, (dir_ + "/click.txt").c_str(), "click"));
    HAP_MetaHandle play = nullptr;
    const float scale[3] = {0.5f, 0, 0};
    // Four values over 0.4 s make 10 values a second. The scale is a plain share of the maximum
    // here, not a number over 128 as for FFE_PlaySample.
    Ok(FFE_PlaySamButton(id_, &play, 4, "click", scale, 0, 1, 0.4f)); // once, over 0.4 s
    const double values[4] = {0.5, -0.25, 1, 0.8};
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(Force(0), 0);
    Toggle(4, 1);
    Tick();
    EXPECT_EQ(Force(0), 0);
    for (int k = 1; k <= 45; ++k) {
        Tick();
        // The tiny addition keeps a product such as 0.1 * 30 from landing one value too low
        // through rounding. At k = 25, p = 2.5 gives 1 + (0.8 - 1) * 0.5 = 0.9; at k = 35 the last
        // value has faded to 0.4.
        const double p = 0.1 * k, f = p - std::floor(p + 1e-9);
        const int i = static_cast<int>(std::floor(p + 1e-9));
        // Interpolated, the last value fading to 0 over its tenth of a second.
        const double v = i >= 4 ? 0 : i == 3 ? values[3] * (1 - f) : values[i] + (values[i + 1] - values[i]) * f;
        ASSERT_NEAR(Force(0), kMaxForce * 0.5 * v, 1e-4) << "tick " << k;
        ASSERT_EQ(Force(1), 0);
    }
}

} // namespace
