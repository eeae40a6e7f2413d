// The motion-controller driver under the TIMER servo against hapsim: the shipped configurations
// open and servo unchanged, a spring effect pulls a displaced stick back to its centre, and a
// servo stopped by a fault leaves the motors without force.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/zandrel.h"
#include "server/server_lifecycle.h"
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

// The device "Sim" of a device file, opened and started and never closed, as a process that ends
// without HAP_Close holds it; null when either step fails.
Haptic_ID *OpenStartedSim(const std::string &devices) {
    Haptic_ID *id = nullptr;
    std::vector<char> path(devices.begin(), devices.end());
    path.push_back('\0');
    if (HAP_Open(&id, "Sim", path.data())->iserror || HAP_StartServer(id)->iserror) return nullptr;
    return id;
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
    const double slowest = hapsimfixture::SlowestGetPos(c.id, 3.0);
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

// An in-process application that leaves without HAP_Close, through exit() or a return from main:
// the library's own exit handling closes the device as HAP_Close would. The child pushes with a
// force offset and the packet watchdog off, so only the library can take the force away.
TEST(ImcExit, LeavingWithoutCloseLeavesZeroForce) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    TempFolder folder;
    Layout l;
    l.axes = 1;
    l.extra = "PktWatchdog0: OFF\nEncWatchdog0: OFF\nServo: TIMER\nAxis0: 1, -100000, 100000, 1, 500, "
              "8000, 8000\n";
    const std::string devices = WriteDevice(folder, Configuration(l));
    for (const bool fromMain : {false, true}) {
        SCOPED_TRACE(fromMain ? "return from main" : "exit()");
        Hapsim sim({"--fixed-step", "1", "--devices", devices, "Sim"}, {.record = true});
        ASSERT_TRUE(sim.Started()) << sim.Log();
        std::fflush(stdout); // the child must not print what the parent buffered
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!OpenStartedSim(devices)) _exit(3);
            Sleep(300);
            // A return from main runs the same exit handlers as exit(); only the exit status differs.
            exit(fromMain ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), fromMain ? 0 : 7) << sim.Log();
        EXPECT_TRUE(sim.WaitForLog("goodbye", 3)) << "the port was closed as HAP_Close closes it\n"
                                                  << sim.Log();
        Rows rows = RecordRows(sim);
        ASSERT_GT(rows.size(), 100u);
        EXPECT_EQ(Field(rows.back(), 1), 0) << "the last force the device received";
        size_t lastPush = rows.size() - 1;
        while (lastPush > 0 && Field(rows[lastPush], 1) == 0) --lastPush;
        ASSERT_LT(lastPush + 1, rows.size());
        const double gap = Field(rows[lastPush + 1], 0) - Field(rows[lastPush], 0);
        std::printf("zero force %.2f ms after the last push\n", gap * 1000);
        EXPECT_LT(gap, 0.1) << "zeroed at the exit, not by a watchdog";
    }
}

// One controller, its packet watchdog on; the application asks to switch off the watchdog of a
// controller the device does not have, and is then killed (nothing of the library runs). The line
// is refused, so the controller's own watchdog still stops the motors.
TEST(ImcExit, KilledApplicationLeftToTheWatchdogItKept) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    TempFolder folder;
    Layout l;
    l.axes = 1;
    l.extra = "PktWatchdog0: ON\nServo: TIMER\nAxis0: 1, -100000, 100000, 1, 500, 8000, 8000\n";
    const std::string devices = WriteDevice(folder, Configuration(l));
    Hapsim sim({"--fixed-step", "1", "--devices", devices, "Sim"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char name[] = "PktWatchdog2", value[] = "OFF";
        uint16_t number = 0;
        if (Haptic_ID *id = OpenStartedSim(devices)) {
            Sleep(200);
            number = HAP_SendSetupLine(id, name, value)->number;
        }
        (void)!write(report[1], &number, sizeof number);
        for (;;) pause();
    }
    close(report[1]);
    uint16_t number = 0;
    const bool reported = read(report[0], &number, sizeof number) == sizeof number;
    close(report[0]);
    Sleep(200);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(reported);
    EXPECT_EQ(number, 6514) << "the line for a controller the device lacks is refused";
    EXPECT_TRUE(sim.WaitForLog("packet watchdog: no force packet", 3)) << sim.Log();
}

// Two controllers, each on a hapsim of its own, both pushing with their force offset and their
// packet watchdogs off. Controller 0 goes silent: while the driver tries to bring it back,
// controller 1 is sent zero force at once rather than when the servo finally stops; and closing
// says goodbye to controller 1 although controller 0's port is gone.
TEST(ImcTwoControllers, SilentControllerStopsTheOther) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    TempFolder folder0, folder1;
    Layout one;
    one.axes = 1;
    const std::string single = Configuration(one);
    auto sim = [&](const TempFolder &folder, const char *port) {
        return std::make_unique<Hapsim>(
            std::vector<std::string>{"--fixed-step", "1", "--devices", WriteDevice(folder, single), "Sim"},
            hapsimfixture::Options{.record = true, .port = port});
    };
    auto sim0 = sim(folder0, "COM1");
    auto sim1 = sim(folder1, "COM2");
    ASSERT_TRUE(sim0->Started() && sim1->Started()) << sim0->Log() << sim1->Log();
    std::string both = "Version: 2.0\nNumPAxes: 2\nDeviceType: ZDJStick3\nServo: TIMER\n";
    // An index must stand among the axis records when its line arrives: controller 0 holds both
    // axes until controller 1 is defined.
    both += "IMC0: COM1 115200 2 0 0\nIMC1: COM2 115200 1 0 0\nIMC0: COM1 115200 1 0 0\n";
    for (const char *key : {"Axis%d: 1, -100000, 100000, 1, 500, 8000, 8000", "IMode%d: 0", "Mode%d: 0",
                            "PktWatchdog%d: OFF", "EncWatchdog%d: OFF"})
        for (int i = 0; i < 2; ++i) {
            char line[80];
            std::snprintf(line, sizeof line, key, i);
            both += std::string(line) + "\n";
        }
    ASSERT_TRUE(Lines(both));
    ASSERT_EQ(Line("PF_StartServoing 1").ok, 1) << PF_ALL.errorText;
    Sleep(300);
    ASSERT_TRUE(sim0->Send("silent forever"));
    bool stopped = false;
    for (double t = 0; t < 20 && !stopped; t += 0.05) {
        Sleep(50);
        ServerLock lock;
        stopped = ServerErrorPending();
    }
    ASSERT_TRUE(stopped) << "the reconnection fails and the tick with it";
    {
        ServerLock lock;
        DCClose();
        EXPECT_EQ(PF_ALL.errorNumber, 6033) << PF_ALL.errorText; // controller 0's port is gone
    }
    EXPECT_TRUE(sim1->WaitForLog("goodbye", 3)) << sim1->Log();
    EndSI();
    Rows rows = RecordRows(*sim1);
    ASSERT_GT(rows.size(), 100u);
    EXPECT_EQ(Field(rows.back(), 1), 0) << "controller 1's last force";
    size_t firstZero = rows.size() - 1;
    while (firstZero > 0 && Field(rows[firstZero - 1], 1) == 0) --firstZero;
    ASSERT_GT(firstZero, 0u) << "it pushed before";
    // The gap before the zero is the read time-out that found controller 0 silent (1 s).
    const double gap = Field(rows[firstZero], 0) - Field(rows[firstZero - 1], 0);
    std::printf("controller 1: zero force %.3f s after its last push; rows after it: %zu\n", gap,
                rows.size() - firstZero);
    RecordProperty("controller1_zero_after_last_push_ms", static_cast<int>(gap * 1000));
    EXPECT_LT(gap, 1.3) << "zeroed when the recovery began, not when the servo stopped";
    for (size_t k = firstZero; k < rows.size(); ++k) EXPECT_EQ(Field(rows[k], 1), 0) << "row " << k;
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
