// haptest on a pseudo-terminal against hapsim's simulated motion controller on the TIMER driver:
// the selection menus, the toggle display, and the spring pulling a pushed stick back; and the
// spring pulling hapsim's emulated event-interface wheel back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/hapsim_fixture.h"
#include "tests/support/pty_program.h"

namespace {

const std::string kDevices = std::string(ZANDREL_SOURCE_DIR) + "/config/HAPTIC.DEV";

class HaptestOnHapsim : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    }

    // Starts haptest in /tmp (the configuration files are found beside the device file) and passes
    // the banner.
    void Start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--devices", devices_});
        ASSERT_TRUE(pty_.Start(ZANDREL_HAPTEST_PATH, args, "/tmp"));
        ASSERT_TRUE(pty_.WaitFor("\n Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
    }
    void Key(const std::string &key) {
        pty_.Send(key);
        ASSERT_TRUE(pty_.WaitFor("C: Do Centering\n")) << key;
    }
    // The axis display of axis 0: key 9, then 0 at its question.
    void ShowAxis0() {
        Key("9");
        ASSERT_TRUE(pty_.WaitFor("Which axis to display? '0' - '9'\n"));
        pty_.Send("0");
    }
    void Quit() {
        Key("Q");
        ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        EXPECT_EQ(pty_.Wait(), 0);
    }

    // Waits for an axis display line whose position meets the test; the last position seen.
    template <typename Test> double WaitForPosition(Test test, double seconds) {
        double last = NAN;
        auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            if (!pty_.WaitFor("AXIS 0 :: Pos: ", 1)) continue;
            if (!pty_.WaitFor(" Vel:", 1)) continue;
            const std::string &s = pty_.Screen();
            size_t at = s.rfind("AXIS 0 :: Pos: ");
            if (std::sscanf(s.c_str() + at, "AXIS 0 :: Pos: %lf", &last) == 1 && test(last)) return last;
        }
        return last;
    }

    std::string devices_ = kDevices;
    ptyprogram::PtyProgram pty_;
};

// The device menu picks the name of the digit pressed, or the first device for any other key; the
// port menu's "3" keeps the port written in the configuration.
TEST_F(HaptestOnHapsim, DeviceAndPortMenus) {
    struct Case {
        const char *deviceKey, *simulated, *port, *toggles;
    };
    const Case cases[] = {
        {"3", "ZandrelJoystick3", "COM1 115200 2 8 1", "  Num Toggles: 8\n"},
        {"9", "MorvathPlenvoYoke", "COM1 115200 2 3 1", "  Num Toggles: 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.simulated);
        hapsimfixture::Hapsim sim({c.simulated});
        ASSERT_TRUE(sim.Started()) << sim.Log();
        Start({});
        ASSERT_TRUE(pty_.WaitFor("Select the Device you wish to connect to: \n"
                                 "(names are as the appear in ..\\config\\HAPTIC.DEV file) \n"
                                 "   1. MorvathPlenvoYoke\n   2. CHForceFX\n   3. ZandrelJoystick3\n"
                                 "   4. ZandrelWheel\n   5. ZandrelYoke\n   6. ZandrelHandcontroller\n"));
        pty_.Send(c.deviceKey);
        ASSERT_TRUE(pty_.WaitFor("The serial port to connect to the device in the setup file is:\n"));
        EXPECT_TRUE(pty_.WaitFor(std::string(c.port) + "\n")) << pty_.Rest();
        ASSERT_TRUE(
            pty_.WaitFor("Select the Serial Port the device is connected to: \n   1. COM1\n   2. COM2\n"));
        pty_.Send("3");
        ASSERT_TRUE(pty_.WaitFor("Connected to Device. Press any key to begin\n")) << pty_.Rest();
        Key("I");
        EXPECT_TRUE(pty_.WaitFor(c.toggles));
        ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        Quit();
        pty_.Stop();
    }
}

// With nine toggles, toggle 8 is bit 0 of the second state byte.
TEST_F(HaptestOnHapsim, NinthToggleComesFromTheSecondByte) {
    char pattern[] = "/tmp/zandrel-haptest9-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{dir};
    std::ifstream in(std::string(ZANDREL_SOURCE_DIR) + "/config/zandrel_joystick3.cfg");
    std::stringstream config;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("NumToggles:", 0) == 0) line = "NumToggles: 9";
        if (line.rfind("IMC0:", 0) == 0) line = "IMC0: COM1 115200 2 9 1";
        config << line << "\n";
    }
    std::ofstream(dir / "nine.cfg") << config.str();
    std::ofstream(dir / "HAPTIC.DEV") << "Nine FunCall nine.cfg\n";
    devices_ = (dir / "HAPTIC.DEV").string();
    hapsimfixture::Hapsim sim({"--devices", devices_, "Nine"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Start({"Nine"});
    ASSERT_TRUE(pty_.WaitFor("Press any key to begin\n")) << pty_.Rest();
    Key("8");
    EXPECT_TRUE(pty_.WaitFor("  0  0  0  0  0  0  0  0  0\r"));
    ASSERT_TRUE(sim.Send("press 8"));
    EXPECT_TRUE(pty_.WaitFor("  0  0  0  0  0  0  0  0  1\r")) << pty_.Rest();
    Quit();
}

// The spring of key s started with R, and the centering force of key C, pull the stick a hand
// pushes to its stop back towards the centre, and to the centre once the hand lets go.
TEST_F(HaptestOnHapsim, SpringAndCenteringPullThePushedStickBack) {
    struct Case {
        const char *keys;
        double held; // the position the hand's push is held at, at most
    };
    // Against a fifth of the stick's peak torque, a normalized stiffness of 2 holds it near 0.05,
    // the centering gain of 0.3 near a third of its travel.
    const Case cases[] = {{"sR", 0.2}, {"C", 0.6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        hapsimfixture::Hapsim sim({"ZandrelJoystick3"});
        ASSERT_TRUE(sim.Started()) << sim.Log();
        Start({"ZandrelJoystick3"});
        ASSERT_TRUE(pty_.WaitFor("Press any key to begin\n")) << pty_.Rest();
        ShowAxis0();
        ASSERT_TRUE(sim.Send("push 0 0.2"));
        EXPECT_GT(WaitForPosition([](double x) { return x > 0.9; }, 10), 0.9);
        for (const char *k = c.keys; *k; ++k) Key(std::string(1, *k));
        // Effect keys print their question in place of the display: ask for it again.
        ShowAxis0();
        double held = c.held;
        EXPECT_LT(WaitForPosition([held](double x) { return x < held; }, 10), held);
        ASSERT_TRUE(sim.Send("push 0 0"));
        EXPECT_LT(std::fabs(WaitForPosition([](double x) { return std::fabs(x) < 0.05; }, 10)), 0.05);
        Quit();
        EXPECT_EQ(pty_.Screen().find("ERROR:"), std::string::npos);
    }
}

// A device that stops answering fails the live display: the program prints the failure, closes
// the device and ends with 0.
TEST_F(HaptestOnHapsim, FailureInTheLoopClosesAndEndsWithZero) {
    hapsimfixture::Hapsim sim({"ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Start({"ZandrelJoystick3"});
    ASSERT_TRUE(pty_.WaitFor("Press any key to begin\n")) << pty_.Rest();
    ShowAxis0();
    ASSERT_TRUE(pty_.WaitFor("AXIS 0 :: Pos: "));
    ASSERT_TRUE(sim.Send("silent forever"));
    EXPECT_TRUE(pty_.WaitFor("ERROR:  iserror:1 number:"));
    EXPECT_TRUE(pty_.WaitFor(":From HAP_GetPos"));
    EXPECT_EQ(pty_.Wait(), 0);
}

// SIGTERM closes the device before the program ends: the controller hears the driver's goodbye.
TEST_F(HaptestOnHapsim, StopSignalClosesTheDevice) {
    hapsimfixture::Hapsim sim({"ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Start({"ZandrelJoystick3"});
    ASSERT_TRUE(pty_.WaitFor("Press any key to begin\n")) << pty_.Rest();
    Key("s");
    kill(pty_.Pid(), SIGTERM);
    EXPECT_EQ(pty_.Wait(), 128 + SIGTERM);
    EXPECT_TRUE(sim.WaitForLog("goodbye")) << sim.Log();
}

// The wheel of the event interface, emulated behind a FUSE file: the spring pulls it back as it
// does the stick. haptest runs with the test support that completes the emulator's effect ids.
TEST_F(HaptestOnHapsim, SpringPullsTheEvdevWheelBack) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    hapsimfixture::Hapsim sim({"EvdevWheel"}, {.port = "EVDEV"});
    if (!sim.Started() && sim.Log().find("cannot mount") != std::string::npos)
        GTEST_SKIP() << "FUSE cannot mount here: " << sim.Log();
    ASSERT_TRUE(sim.Started()) << sim.Log();
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string oldAsan = asan ? asan : "";
    // A preloaded library ahead of an instrumented program's runtime is what the test wants here.
    setenv("ASAN_OPTIONS", (oldAsan + (oldAsan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", ZANDREL_EVDEV_SHIM_PATH, 1);
    Start({"EvdevWheel"});
    unsetenv("LD_PRELOAD");
    if (asan)
        setenv("ASAN_OPTIONS", oldAsan.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(pty_.WaitFor("Press any key to begin\n")) << pty_.Rest();
    ShowAxis0();
    // A fifth of the wheel's peak torque: the normalized stiffness of 2 holds it near 0.1.
    ASSERT_TRUE(sim.Send("push 0 1.6"));
    EXPECT_GT(WaitForPosition([](double x) { return x > 0.9; }, 10), 0.9);
    Key("s");
    Key("R");
    ShowAxis0();
    EXPECT_LT(WaitForPosition([](double x) { return x < 0.2; }, 10), 0.2);
    ASSERT_TRUE(sim.Send("push 0 0"));
    EXPECT_LT(std::fabs(WaitForPosition([](double x) { return std::fabs(x) < 0.05; }, 10)), 0.05);
    Quit();
    EXPECT_EQ(pty_.Screen().find("ERROR:"), std::string::npos);
}

} // namespace
