// Composite effects on the dummy device (3 axes of 2 N, 10 toggles), ticked by the application on a
// clock it steps (CLIENT driver, application time function).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "protocol/packet_server.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "tests/support/client_fixture.h"

namespace {

using namespace clientfixture;

double now = 0;
double Now() {
    return now;
}

constexpr double kMaxForce = 2.0; // the dummy's axes: normalized 1 is 2 N

class CompositeEffects : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = TempDir();
        const std::string path = WriteDeviceFile(dir_, "CLIENT");
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        HAP_SetTimeCallback(Now);
        HAP_Status *s = HAP_Open(&id_, "Dummy", p.data());
        ASSERT_EQ(s->iserror, 0) << s->description;
        ASSERT_EQ(HAP_StartServer(id_)->iserror, 0);
        Tick(); // the first tick only sets the clock going
    }
    void TearDown() override { HAP_Close(&id_); }
    void Tick(double dt = 0.01) {
        now += dt;
        HAP_Status *s = HAP_DriveServo(id_);
        ASSERT_EQ(s->iserror, 0) << s->description;
    }
    double Force(int axis) {
        ServerLock lock;
        return PF_ALL.axes[axis].limitedForce[PF_ALL.cur];
    }
    void Toggle(int t, uint8_t on) {
        ServerLock lock;
        PF_ALL.toggles[t].state = on;
    }
    size_t LiveInstances() {
        ServerLock lock;
        size_t n = 0;
        for (const CntlInstance &c : PF_ALL.instances) n += c.state != 0;
        return n;
    }
    void Ok(HAP_Status *s) { ASSERT_EQ(s->iserror, 0) << s->description; }

    std::string dir_;
    Haptic_ID *id_ = nullptr;
};

// The pulse envelope of duration d at time x (attack 0.001 d, hold 0.3 d, decay 0.7 d).
double Pulse(double x, double d) {
    const double total = 1.001 * d, f = x / total, hold = 0.301 / 1.001;
    if (x > total) return 0;
    if (f < 0.001 / 1.001) return f * 1.001 / 0.001;
    return f < hold ? 1.0 : (1 - f) / (1 - hold);
}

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
    for (int press = 0; press < 2; ++press) {
        Toggle(3, 1);
        Tick(); // the press tick resets the clock to 0
        EXPECT_EQ(Force(0), 0);
        for (int k = 1; k <= 80; ++k) {
            Tick();
            const double x = 0.01 * k;
            const double expected = Pulse(x, 1.0) * (0.4 * std::sin(2 * M_PI * 15 * x) + 0.6);
            ASSERT_NEAR(Force(0), kMaxForce * 0.5 * expected, 1e-4) << "press " << press << " tick " << k;
            ASSERT_NEAR(Force(1), kMaxForce * 0.25 * expected, 1e-4);
            ASSERT_EQ(Force(2), 0);
            if (k == 2) Toggle(3, 0); // holding or releasing changes nothing
        }
    }
}

TEST_F(CompositeEffects, DirectionForceAt90DegreesDrivesAxisZero) {
    HAP_MetaHandle push = nullptr;
    Ok(FFE_DirectionForce(id_, &push, 90, 0.5f, 1.0f));
    Tick(0.1);
    EXPECT_NEAR(Force(0), 1.0, 1e-6);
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
    Tick(0.025);
    EXPECT_NEAR(Force(0), 0.25, 1e-4); // a quarter up the ramp, at the crest of the sine
    Tick(0.1);
    EXPECT_NEAR(Force(0), 1.0, 1e-4);
    Ok(FFE_MetaStop(id_, buzz));
    Tick();
    EXPECT_EQ(Force(0), 0);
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
    HAP_Status *s = FFE_VibroKick(id_, &kick, magnitude, 10, 1.0f);
    EXPECT_EQ(s->number, 13503);
    EXPECT_STREQ(s->description, "FFE_VibroKick(invalid toggle)");
    EXPECT_EQ(FFE_MachineGun(id_, &kick, magnitude, -1, 1.0f, 1)->number, 13503);
    s = FFE_PlaySamButton(id_, &kick, 10, "none", magnitude, 0, 0, 1.0f);
    EXPECT_EQ(s->number, 13503);
    EXPECT_STREQ(s->description, "FFE_PlaySamButton1(invalid toggle)");
    EXPECT_EQ(kick, nullptr);
    EXPECT_EQ(LiveInstances(), before);
}

// The server's type table without WAVE97 for a while: the third control of a VibroKick fails.
void RenameType(const char *from, const char *to) {
    ServerLock lock;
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
    RenameType("WAVE97-gone", "WAVE97");
    EXPECT_EQ(s->iserror, 1);
    EXPECT_NE(std::string(s->description).find("WAVE97"), std::string::npos) << s->description;
    EXPECT_EQ(kick, nullptr);
    EXPECT_EQ(LiveInstances(), before); // COND97 and TIME97 were removed again
    unsigned char units = 99;
    Ok(HAP_GetUnits(id_, &units));
    EXPECT_EQ(units, HAP_METRIC);
    Ok(FFE_VibroKick(id_, &kick, magnitude, 0, 1.0f)); // and the next call builds the network
    EXPECT_EQ(LiveInstances(), before + 6);
}

TEST_F(CompositeEffects, MetaRemoveEmptiesTheVariable) {
    const size_t before = LiveInstances();
    HAP_MetaHandle gun = nullptr;
    const float magnitude[3] = {1, 1, 1};
    Ok(FFE_MachineGun(id_, &gun, magnitude, 2, 0.1f, 1));
    EXPECT_EQ(LiveInstances(), before + 4);
    Ok(FFE_MachineGun(id_, &gun, magnitude, 2, 0.2f, 0)); // reconfigures, creates nothing
    EXPECT_EQ(LiveInstances(), before + 4);
    Ok(FFE_MetaRemove(id_, &gun));
    EXPECT_EQ(gun, nullptr);
    EXPECT_EQ(LiveInstances(), before);
    EXPECT_EQ(FFE_MetaRemove(id_, &gun)->number, 13502);
    Ok(FFE_MachineGun(id_, &gun, magnitude, 2, 0.1f, 0)); // a fresh network
    EXPECT_NE(gun, nullptr);
    EXPECT_EQ(LiveInstances(), before + 4);
}

TEST_F(CompositeEffects, LoadedSamplePlaysWithScalesOver128) {
    WriteFile(dir_ + "/thump.txt", "3\n0.5\n-0.75\n0.25\n");
    Ok(FFE_LoadSampleFile(id_, (dir_ + "/thump.txt").c_str(), "thump"));
    HAP_MetaHandle play = nullptr;
    const float scale[3] = {128, 64, 0};
    Ok(FFE_PlaySample(id_, &play, "thump", scale, 1, 0, 10.0f)); // 10 values a second, looping
    EXPECT_EQ(scale[0], 128);
    EXPECT_EQ(scale[1], 64);
    Tick(0.1); // at value 1
    EXPECT_NEAR(Force(0), kMaxForce * -0.75, 1e-4);
    EXPECT_NEAR(Force(1), kMaxForce * -0.75 * 0.5, 1e-4);
    Tick(0.15); // halfway from value 2 to value 0
    EXPECT_NEAR(Force(0), kMaxForce * 0.375, 1e-4);
}

TEST_F(CompositeEffects, AShortOrMissingSampleFileLoadsNothing) {
    WriteFile(dir_ + "/short.txt", "3\n0.5\n-0.75\n");
    HAP_Status *s = FFE_LoadSampleFile(id_, (dir_ + "/short.txt").c_str(), "short");
    EXPECT_EQ(s->iserror, 1);
    EXPECT_STREQ(s->description, "FFE_LoadSampleFile(2 of 3 values)");
    WriteFile(dir_ + "/word.txt", "2\n0.5\nloud\n");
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

} // namespace
