// The device I/O calls no other test reaches: the commanded-value calls, the acceleration reading
// and the dead-man switch, on the dummy device ticked by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/zandrel.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "tests/support/stepped_device.h"

namespace {

// Makes client calls on one side and checks on the other what they left in a control's fields or
// in PF_ALL, the server state living in the same process. Each test begins with OpenStepped, and
// where motion matters it sets raw positions and advances the servo with Step. Direct access to
// PF_ALL is made under ServerLock.
class DeviceIoCalls : public SteppedDeviceTest {};

using Put = HAP_Status *(*)(Haptic_ID *, HAP_Handle *, const float *, const float *);

// Each call makes the control of its type and writes its two fields; a second call reuses it.
TEST_F(DeviceIoCalls, CommandsWriteTheirFields) {
    OpenStepped();
    struct Case {
        const char *call;
        Put put;
        const char *type, *first, *second;
    } cases[] = {
        {"HAP_PutPos", HAP_PutPos, "wPOS", "desPosition", "Time"},
        {"HAP_PutVel", HAP_PutVel, "wVEL", "desVelocity", "Time"},
        {"HAP_PutAcc", HAP_PutAcc, "wACC", "desAcceleration", "Time"},
        {"HAP_PutKP", HAP_PutKP, "wPOS", "Scale", "Exponent"},
        {"HAP_PutKV", HAP_PutKV, "wVEL", "Scale", "Exponent"},
        {"HAP_PutKA", HAP_PutKA, "wACC", "Scale", "Exponent"},
    };
    // Calls such as HAP_PutPos and HAP_PutKP share a control type but write different fields. Each
    // round starts from a null handle, so no call relies on a control made by an earlier one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        HAP_Handle h = nullptr;
        const float first[3] = {0.25f, -0.5f, 0.75f}, second[3] = {2, 3, 4};
        HAP_Status *s = c.put(id_, &h, first, second);
        ASSERT_EQ(s->iserror, 0) << s->description;
        ASSERT_NE(h, nullptr);
        char type[20] = "";
        ASSERT_EQ(CNTR_GetControlTypeName(id_, h, type)->iserror, 0);
        EXPECT_STREQ(type, c.type);
        HAP_Handle kept = h;
        // These differ from the first values, so reading them back proves that the reused control
        // was written again and not merely kept.
        const float again[3] = {0.125f, 0.125f, 0.125f};
        ASSERT_EQ(c.put(id_, &h, again, second)->iserror, 0);
        EXPECT_EQ(h, kept);
        float read[3] = {};
        uint16_t length = 0;
        ASSERT_EQ(CNTR_Peek(id_, h, c.first, &length, read)->iserror, 0);
        // The length counts bytes, not values: three floats give 12.
        EXPECT_EQ(length, sizeof read);
        EXPECT_EQ(std::memcmp(read, again, sizeof read), 0);
        ASSERT_EQ(CNTR_Peek(id_, h, c.second, &length, read)->iserror, 0);
        EXPECT_EQ(std::memcmp(read, second, sizeof read), 0);
        // The handle is valid by now, so only the null array can be the reason for the refusal.
        // The call's name appears twice, as in "HAP_PutPos(NULL values) :From HAP_PutPos ".
        s = c.put(id_, &h, nullptr, second);
        EXPECT_EQ(s->number, 12541);
        EXPECT_EQ(std::string(s->description), std::string(c.call) + "(NULL values) :From " + c.call + " ");
    }
}

TEST_F(DeviceIoCalls, AccelerationIsTheServosOwn) {
    OpenStepped();
    // The raw steps are 10 and then 30 over equal times, so the speed changes between ticks and
    // there is an acceleration to read.
    for (double raw : {0.0, 10.0, 40.0}) {
        {
            // The inner block releases the lock before Step runs.
            ServerLock lock;
            PF_ALL.axes[0].rawPos = raw;
        }
        Step(0.001);
    }
    float acc[3] = {}, vel[3] = {};
    ASSERT_EQ(HAP_GetAcc(id_, acc)->iserror, 0);
    ASSERT_EQ(HAP_GetVel(id_, vel)->iserror, 0);
    ServerLock lock;
    EXPECT_NE(PF_ALL.axes[0].acc, 0);
    // Were the two equal, a call that returned the velocity by mistake would pass the last check.
    EXPECT_NE(PF_ALL.axes[0].acc, PF_ALL.axes[0].vel);
    EXPECT_FLOAT_EQ(acc[0], static_cast<float>(PF_ALL.axes[0].acc));
}

TEST_F(DeviceIoCalls, DeadManSwitchFollowsTheCall) {
    OpenStepped();
    // The second 1 shows that the switch can be turned on again after it was off.
    for (int16_t on : {1, 0, 1}) {
        ASSERT_EQ(HAP_DMO(id_, on)->iserror, 0);
        ServerLock lock;
        EXPECT_EQ(PF_ALL.dmo, on);
    }
}

} // namespace
