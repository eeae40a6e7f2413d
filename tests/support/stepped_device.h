// Test support: the dummy device opened through the public interface on the CLIENT driver, ticked
// by the test on a clock it steps (the application time function).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/zandrel.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "tests/support/client_fixture.h"

namespace clientfixture {
inline double steppedNow = 0;
inline double SteppedNow() { return steppedNow; }
} // namespace clientfixture

class SteppedDeviceTest : public ::testing::Test {
  protected:
    // Opens and starts the dummy device, its configuration followed by the extra lines.
    void OpenStepped(const std::string &extraConfig = "", double firstStep = 0.001) {
        using namespace clientfixture;
        dir_ = TempDir();
        const std::string path = WriteDeviceFile(dir_, "CLIENT");
        WriteFile(dir_ + "/dummy.cfg", DummyConfig("CLIENT") + extraConfig);
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        HAP_SetTimeCallback(SteppedNow);
        HAP_Status *s = HAP_Open(&id_, "Dummy", p.data());
        ASSERT_EQ(s->iserror, 0) << s->description;
        ASSERT_EQ(HAP_StartServer(id_)->iserror, 0);
        Step(firstStep); // the first tick only sets the clock going
    }
    void TearDown() override { HAP_Close(&id_); }
    // One servo tick after the clock moved on by dt.
    void Step(double dt) {
        clientfixture::steppedNow += dt;
        HAP_Status *s = HAP_DriveServo(id_);
        ASSERT_EQ(s->iserror, 0) << s->description;
    }
    // The force the servo sent to the device in the last tick, metric.
    double Force(int axis) {
        ServerLock lock;
        return PF_ALL.axes[axis].limitedForce[PF_ALL.cur];
    }

    std::string dir_;
    Haptic_ID *id_ = nullptr;
};
