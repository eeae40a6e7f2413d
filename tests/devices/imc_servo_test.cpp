// The motion-controller driver under the TIMER servo against hapsim: the shipped configurations
// open and servo unchanged, a spring effect pulls a displaced stick back to its centre, and a
// servo stopped by a fault leaves the motors without force.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/zandrel.h"
#include "servo/server_lifecycle.h"
#include "servo/servo_driver.h"
#include "servo/servo_iterate.h"
#include "tests/devices/imc_support.h"
#include "tests/support/hapsim_fixture.h"

namespace {

using namespace imctest;
using hapsimfixture::Hapsim;
using Rows = std::vector<std::vector<std::string>>;

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Rows RecordRows(Hapsim &sim) {
    sim.Stop();
    Rows rows = sim.RecordRows();
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

double Field(const std::vector<std::string> &row, size_t i) {
    return i < row.size() ? std::atof(row[i].c_str()) : 0;
}

// The shipped device file and a connection opened through the public interface.
struct Connection {
    Haptic_ID *id = nullptr;
    std::string error;
    bool Open(const char *device) {
        std::string file = hapsimfixture::ShippedDevices();
        std::vector<char> path(file.begin(), file.end());
        path.push_back('\0');
        HAP_Status *s = HAP_Open(&id, device, path.data());
        if (s->iserror) {
            error = s->description;
            return false;
        }
        s = HAP_StartServer(id);
        if (s->iserror) error = s->description;
        return !s->iserror;
    }
    ~Connection() {
        if (id) HAP_Close(&id);
    }
};

class ShippedDevice : public ::testing::TestWithParam<const char *> {};

// The shipped motion-controller configurations open unchanged on hapsim and servo on TIMER.
TEST_P(ShippedDevice, OpensAndServos) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    Hapsim sim({GetParam()});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Connection c;
    ASSERT_TRUE(c.Open(GetParam())) << c.error << "\n" << sim.Log();
    Sleep(500);
    float pos[8] = {};
    EXPECT_EQ(HAP_GetPos(c.id, pos)->iserror, 0);
    HAP_TimeStats *stats = nullptr;
    ASSERT_EQ(HAP_Time(c.id, &stats)->iserror, 0);
    ASSERT_NE(stats, nullptr);
    std::printf("%s: servo rate %.1f Hz, period %.3f .. %.3f ms\n", GetParam(), stats->servoRate,
                stats->servoSmallestPeriod * 1000, stats->servoLargestPeriod * 1000);
    {
        ServerLock lock;
        EXPECT_GT(PF_ALL.tickCount, 10u) << "the servo runs";
        EXPECT_EQ(PF_ALL.errorFlag, 0) << PF_ALL.errorText;
    }
    HAP_Status *s = HAP_Close(&c.id);
    EXPECT_EQ(s->iserror, 0) << s->description;
    EXPECT_TRUE(sim.WaitForLog("goodbye", 3)) << sim.Log();
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedDevice,
                         ::testing::Values("ZandrelJoystick3", "ZandrelWheel", "ZandrelYoke",
                                           "ZandrelHandcontroller", "MorvathPlenvoYoke"));

// End to end: a spring effect pulls a displaced simulated stick back to its centre.
TEST(ImcEndToEnd, SpringPullsDisplacedAxisBack) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Connection c;
    ASSERT_TRUE(c.Open("ZandrelJoystick3")) << c.error;
    ASSERT_TRUE(sim.Send("place 0 0.2"));
    Sleep(100);
    float pos[8] = {};
    ASSERT_EQ(HAP_GetPos(c.id, pos)->iserror, 0);
    EXPECT_NEAR(pos[0], 0.2, 0.01) << "displaced";
    const float centre[2] = {0, 0}, stiffness[2] = {8, 8};
    HAP_Handle spring = nullptr;
    HAP_Status *s = FFE_Spring(c.id, &spring, centre, stiffness);
    ASSERT_EQ(s->iserror, 0) << s->description;
    float nearest = 1;
    for (int k = 0; k < 300 && nearest > 0.02f; ++k) {
        Sleep(10);
        ASSERT_EQ(HAP_GetPos(c.id, pos)->iserror, 0);
        nearest = std::min(nearest, std::fabs(pos[0]));
    }
    EXPECT_LT(nearest, 0.02f) << "pulled back to the centre";
    HAP_Close(&c.id);
    // The device received a force against the displacement.
    bool pulled = false;
    for (const auto &row : RecordRows(sim)) pulled = pulled || (Field(row, 3) > 0.1 && Field(row, 1) < -0.5);
    EXPECT_TRUE(pulled);
}

// The longest gap between two packets the device received, in seconds.
double LongestGap(const Rows &rows) {
    double gap = 0;
    for (size_t k = 1; k < rows.size(); ++k) gap = std::max(gap, Field(rows[k], 0) - Field(rows[k - 1], 0));
    return gap;
}

// The slowest of the HAP_GetPos calls made back to back for the given time, in seconds; -1 after
// a call that failed.
double SlowestGetPos(Haptic_ID *id, double seconds) {
    double slowest = 0;
    const double end = hapsimfixture::NowSeconds() + seconds;
    float pos[8] = {};
    while (hapsimfixture::NowSeconds() < end) {
        const double t0 = hapsimfixture::NowSeconds();
        if (HAP_GetPos(id, pos)->iserror) return -1;
        slowest = std::max(slowest, hapsimfixture::NowSeconds() - t0);
        Sleep(1);
    }
    return slowest;
}

// While the device is silent the servo waits out the lost reply and resynchronises; the
// application's requests meanwhile answer from the last state without waiting for it.
TEST(ImcRecovery, RequestsDuringSilenceAnswerWithoutWaiting) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    Hapsim sim({"ZandrelJoystick3"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Connection c;
    ASSERT_TRUE(c.Open("ZandrelJoystick3")) << c.error << "\n" << sim.Log();
    Sleep(300);
    ASSERT_TRUE(sim.Send("silent 1500"));
    const double slowest = SlowestGetPos(c.id, 3.0);
    HAP_Close(&c.id);
    const double gap = LongestGap(RecordRows(sim));
    std::printf("longest gap between packets %.3f s; slowest HAP_GetPos %.3f ms\n", gap, slowest * 1000);
    EXPECT_GT(gap, 0.9) << "the servo waited for the lost reply";
    ASSERT_GE(slowest, 0) << "a request failed";
    EXPECT_LT(slowest, gap / 4) << "a request waited for the line";
}

// A servo stopped by a fault: the device's last force is zero. The forces come from a force offset,
// so every tick sends 500 counts until the fault; the packet watchdog is off, so only the driver
// can take the force away.
class ImcSafety : public ::testing::Test {
  protected:
    bool Start() {
        if (!hapsimfixture::HavePseudoTerminals()) return false;
        Layout l;
        l.axes = 1;
        l.extra = "PktWatchdog0: OFF\nEncWatchdog0: OFF\nServo: TIMER\nAxis0: 1, -100000, 100000, 1, 500, "
                  "8000, 8000\n";
        const std::string configuration = Configuration(l);
        sim = std::make_unique<Hapsim>(std::vector<std::string>{"--fixed-step", "1", "--devices",
                                                                WriteDevice(folder, configuration), "Sim"},
                                       hapsimfixture::Options{.record = true});
        if (!sim->Started()) return false;
        return Lines(configuration) && Line("PF_StartServoing 1").ok == 1;
    }
    // Waits (bounded) for the servo to stop on a latched error.
    bool WaitForStop(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            {
                ServerLock lock;
                if (ServerErrorPending()) return true;
            }
            Sleep(50);
        }
        return false;
    }
    void TearDown() override { EndSI(); }
    TempFolder folder;
    std::unique_ptr<Hapsim> sim;
};

TEST_F(ImcSafety, SilentDeviceLeftWithZeroForce) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_TRUE(Start()) << PF_ALL.errorText << (sim ? sim->Log() : "");
    Sleep(300);
    ASSERT_TRUE(sim->Send("silent forever"));
    ASSERT_TRUE(WaitForStop(20)) << "the reconnection fails and the tick with it";
    EXPECT_NE(std::string(PF_ALL.errorText).find("IMC_Read leaving- (IMC_Reconnect Failed)"),
              std::string::npos)
        << PF_ALL.errorText;
    Rows rows = RecordRows(*sim);
    ASSERT_GT(rows.size(), 100u);
    EXPECT_EQ(Field(rows.back(), 1), 0) << "the last force the device received";
    // The fault: the first packet left unanswered, which opens the first long gap between packets.
    size_t fault = 0;
    while (fault + 1 < rows.size() && Field(rows[fault + 1], 0) - Field(rows[fault], 0) < 0.3) ++fault;
    ASSERT_LT(fault + 1, rows.size());
    size_t lastPush = 0;
    for (size_t k = 0; k < rows.size(); ++k)
        if (Field(rows[k], 1) != 0) lastPush = k;
    ASSERT_GE(lastPush, fault);
    size_t firstZero = fault;
    while (firstZero < rows.size() && Field(rows[firstZero], 1) != 0) ++firstZero;
    ASSERT_LT(firstZero, rows.size());
    const double t0 = Field(rows[fault], 0);
    std::printf("fault at %.3f s; last non-zero force %.3f s after it; first zero force %.3f s after it; "
                "port given up %.3f s after it\n",
                t0, Field(rows[lastPush], 0) - t0, Field(rows[firstZero], 0) - t0,
                Field(rows.back(), 0) - t0);
    RecordProperty("last_nonzero_force_after_fault_ms",
                   static_cast<int>((Field(rows[lastPush], 0) - t0) * 1000));
    RecordProperty("zero_force_after_fault_ms", static_cast<int>((Field(rows[firstZero], 0) - t0) * 1000));
}

TEST_F(ImcSafety, LatchedErrorLeavesZeroForceOnce) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_TRUE(Start()) << PF_ALL.errorText << (sim ? sim->Log() : "");
    Sleep(300);
    {
        ServerLock lock;
        RecordServerError(3001, "a request failed while servoing");
    }
    Sleep(300);
    {
        ServerLock lock;
        EXPECT_GT(Controller().port, 0) << "the line still takes writes";
    }
    Rows rows = RecordRows(*sim);
    ASSERT_GT(rows.size(), 100u);
    EXPECT_EQ(Field(rows.back(), 1), 0);
    EXPECT_EQ(Field(rows[rows.size() - 2], 1), 480)
        << "one zero packet, right after the pushes (500 / 32 x 32)";
}

// Each stop leaves zero force, also one that comes at the same tick count as an earlier stop: the
// servo started again in between (a start counts ticks from 0) and pushed.
TEST_F(ImcOnHapsim, EveryStopLeavesZeroForceAcrossServoStarts) {
    Layout l;
    l.axes = 1;
    l.extra = "PktWatchdog0: OFF\nEncWatchdog0: OFF\nAxis0: 1, -100000, 100000, 1, 500, 8000, 8000\n";
    OPEN_OR_SKIP(l);
    ServerLock lock;
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        ASSERT_EQ(InitServo(), 1) << PF_ALL.errorText;
        for (int k = 0; k < 5; ++k) ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), "FF 0F") << "pushing with 500 / 32";
        RecordServerError(3001, "a request failed while servoing");
        EXPECT_EQ(ServoIterateOnce(), 0);
        EXPECT_EQ(Hex(LastPacket()), "FF 00") << "the stop's zero force";
        EXPECT_EQ(ServoIterateOnce(), 0);
        EXPECT_EQ(Hex(LastPacket()), "FF 00");
        // As a server restart does.
        PF_ALL.errorNumber = 0;
        ClearServerError();
    }
    EndServo();
}

} // namespace
