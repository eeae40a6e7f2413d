// haptest on a pseudo-terminal against the dummy device in-process: the keys, menus, displays and
// routines as a user at a terminal sees them.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/client_fixture.h"
#include "servo/servo_realtime.h"
#include "tests/support/pty_program.h"

namespace {

using clientfixture::DummyConfig;
using clientfixture::WriteFile;

constexpr const char *kMenuEnd = "C: Do Centering\n";

class Haptest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zandrel-haptest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The configuration names are bare: haptest runs elsewhere and finds them beside the file.
        WriteFile(dir_ + "/client.cfg", DummyConfig("CLIENT"));
        WriteFile(dir_ + "/timer.cfg", DummyConfig("TIMER"));
        WriteFile(dir_ + "/HAPTIC.DEV", "Dummy FunCall client.cfg\nDummyTimer FunCall timer.cfg\n");
    }
    void TearDown() override {
        pty_.Stop();
        std::filesystem::remove_all(dir_);
    }

    // Starts haptest on the device and passes the banner; ready for the first key of the loop.
    void Begin(const char *device = "Dummy") {
        ASSERT_TRUE(pty_.Start(ZANDREL_HAPTEST_PATH, {"--devices", dir_ + "/HAPTIC.DEV", device}, "/tmp"));
        ASSERT_TRUE(pty_.WaitFor("HAP Library Testing/Example Software\n"));
        ASSERT_TRUE(pty_.WaitFor("\n Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        ASSERT_TRUE(pty_.WaitFor("\nConnected to Device. Press any key to begin\n"));
    }
    // Sends one key of the loop and passes the menu it prints.
    void Key(const std::string &key) {
        pty_.Send(key);
        ASSERT_TRUE(pty_.WaitFor("Select A Test:\n\n")) << key;
    }
    // Sends a key and returns the menu it printed.
    std::string Menu(const std::string &key) {
        Key(key);
        EXPECT_TRUE(pty_.WaitFor(kMenuEnd)) << key;
        return LastMenu();
    }
    std::string LastMenu() const {
        const std::string &s = pty_.Screen();
        size_t begin = s.rfind("Select A Test:\n\n");
        size_t end = s.find(kMenuEnd, begin);
        if (begin == std::string::npos || end == std::string::npos) return "";
        return s.substr(begin, end + std::string(kMenuEnd).size() - begin);
    }
    void Quit() {
        Key("Q");
        ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        EXPECT_EQ(pty_.Wait(), 0);
    }

    std::string dir_;
    ptyprogram::PtyProgram pty_;
};

TEST_F(Haptest, HelpNamesTheDeviceFileAndTheExitStatus) {
    ASSERT_TRUE(pty_.Start(ZANDREL_HAPTEST_PATH, {"--help"}));
    EXPECT_EQ(pty_.Wait(), 0);
    for (const char *text : {"--devices FILE", "ZANDREL_DEVICE_FILE", "../config/HAPTIC.DEV", "255"})
        EXPECT_NE(pty_.Screen().find(text), std::string::npos) << text;
}

// A failure while starting is printed; the program waits for ENTER and ends with -1 (255).
TEST_F(Haptest, StartupFailureWaitsForEnterAndExits255) {
    // Ten powered axes are one more than the sample-play step of the standard effects plays.
    std::string ten = "NumPAxes: 10\nDeviceType: Dummy\nServo: CLIENT\n";
    for (int a = 1; a <= 10; ++a) ten += "Axis" + std::to_string(a) + ": 1000, -1, 1, 1, 0, 2, 2\n";
    WriteFile(dir_ + "/ten.cfg", ten);
    WriteFile(dir_ + "/HAPTIC.DEV", "Ten FunCall ten.cfg\n");
    struct Case {
        const char *device, *failure;
    };
    const Case cases[] = {
        {"Missing",
         "ERROR:  iserror:1 number:12008 description:HAP_Open(Device Name 'Missing' not found) \n"},
        {"Ten", "The device has 10 powered axes; this program handles at most 9, as many as HAP_Play plays.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_TRUE(pty_.Start(ZANDREL_HAPTEST_PATH, {"--devices", dir_ + "/HAPTIC.DEV", c.device}));
        ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        ASSERT_TRUE(pty_.WaitFor(c.failure)) << pty_.Rest();
        ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
        pty_.Send("\n");
        EXPECT_EQ(pty_.Wait(), 255);
    }
}

TEST_F(Haptest, DeviceFileFromTheEnvironmentAndQuitExitsZero) {
    ASSERT_TRUE(pty_.Start(ZANDREL_HAPTEST_PATH, {"DummyTimer"}, "/tmp",
                           {{"ZANDREL_DEVICE_FILE", dir_ + "/HAPTIC.DEV"}}));
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    ASSERT_TRUE(pty_.WaitFor("Press any key to begin\n"));
    // The menu on the TIMER driver: the program does not drive the servo.
    EXPECT_NE(Menu("I").find("F D: Use HAP_DriveServo"), std::string::npos);
    ASSERT_TRUE(pty_.WaitFor("Num Valuators: 1\n  Num Toggles: 10\n     Num Axes: 3\n\n"));
    ASSERT_TRUE(pty_.WaitFor(
        " 0      -1.00   1.00   2.00\n 1      -1.00   1.00   2.00\n 2      -1.00   1.00   2.00\n\n\n"));
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    Key("Q");
    ASSERT_TRUE(pty_.WaitFor("TIMER INFORMATION:::::\nsr (servo_rate) = "));
    ASSERT_TRUE(pty_.WaitFor("45 < num_hits < 50 ms = "));
    // The TIMER thread's scheduling, as the library gave it (the test's own policy, on any CPU).
    sched_param param{};
    sched_getparam(0, &param);
    ASSERT_TRUE(pty_.WaitFor("servo thread: " + std::string(ServoPolicyName(sched_getscheduler(0))) + " priority " +
                             std::to_string(param.sched_priority) + ", any CPU\n"));
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    EXPECT_EQ(pty_.Wait(), 0);
}

// Key I shows the description read at start-up, whatever the effect builders read since.
TEST_F(Haptest, InformationIsTheOneReadAtStartUp) {
    Begin();
    Menu("s"); // the spring builder reads the description again, in normalized units
    Menu("I");
    ASSERT_TRUE(pty_.WaitFor(
        " 0      -1.00   1.00   2.00\n 1      -1.00   1.00   2.00\n 2      -1.00   1.00   2.00\n\n\n"))
        << pty_.Rest();
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    Quit();
}

// After key x the report covers the servo since the key: its monitor is not made as it reports.
// The histogram's last value ends its line, and so does the report's last line.
TEST_F(Haptest, TimingReportAfterRemovingAllEffects) {
    Begin("DummyTimer");
    Menu("x");
    ASSERT_FALSE(pty_.WaitFor("never printed", 0.3)); // the servo runs a while
    Key("Q");
    ASSERT_TRUE(pty_.WaitFor("TIMER INFORMATION:::::\nsr (servo_rate) = "));
    ASSERT_TRUE(pty_.WaitFor("45 < num_hits < 50 ms = "));
    ASSERT_TRUE(pty_.WaitFor("\n\n Press 'ENTER' to continue...\n")) << pty_.Rest();
    const std::string &s = pty_.Screen();
    const std::string report = s.substr(s.rfind("TIMER INFORMATION"));
    const std::string last = report.substr(report.find("45 < num_hits < 50 ms = ") + 24);
    EXPECT_EQ(last.find(" \n"), last.find_first_not_of("0123456789.")) << report;
    EXPECT_EQ(report.find("inf"), std::string::npos) << report;
    EXPECT_EQ(report.find("sr (servo_rate) = 0.000000"), std::string::npos) << report;
    pty_.Send("\n");
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    EXPECT_EQ(pty_.Wait(), 0);
}

// The marks of the menu after a sequence of keys: each row's text that must appear, or must not.
TEST_F(Haptest, MenuMarks) {
    struct Case {
        const char *keys;
        std::vector<std::string> shown, hidden;
    };
    const Case cases[] = {
        {"s", {"S 1: Sample & Play", "* s: FFE_Spring\n", "T D: Use HAP_DriveServo"}, {}},
        {"sR", {"R s: FFE_Spring\n"}, {"* s:"}},
        {"sRR", {"S s: FFE_Spring\n"}, {}},
        {"3P", {"P 3: Position" + std::string(35 - 8, ' ') + "S b: FFE_Buffet\n"}, {}},
        {"ka", {"a k: FFE_VibroKick\n"}, {}},
        // The selection left for a key that does not act on it: the entry is not printed, and
        // its row still ends, and the other column keeps its place.
        {"se",
         {"T D: Use HAP_DriveServo" + std::string(35 - 18, ' ') + "\nS 1: Sample & Play"},
         {" s: FFE_Spring"}},
        {"3e", {"\n" + std::string(40, ' ') + "S b: FFE_Buffet\n"}, {" 3: Position"}},
        {"D", {"F D: Use HAP_DriveServo"}, {}},
        {"DD", {"T D: Use HAP_DriveServo"}, {}},
        {"7", {"T 7: Valuators", "F 8: Toggles", "F C: Do Centering\n"}, {}},
        {"8", {"F 7: Valuators", "T 8: Toggles"}, {}},
        {"C", {"T C: Do Centering\n"}, {}},
        {"CC", {"F C: Do Centering\n"}, {}},
        {"91e", {"1 9: Gets"}, {}},
        {"91e9qe", {"F 9: Gets"}, {}},
        {"Q",
         {"  Q: Shutdown" + std::string(35 - 8, ' ') + "S v: FFE_Vibration\n",
          "  T: Time HAP_*" + std::string(35 - 10, ' ') + "  x: Remove all effects\n"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Begin();
        std::string menu;
        for (const char *k = c.keys; *k; ++k) {
            menu = Menu(std::string(1, *k));
            if (*k == '9') {
                ASSERT_TRUE(pty_.WaitFor("Which axis to display? '0' - '9'\n"));
                pty_.Send(std::string(1, *++k));
            }
        }
        for (const std::string &text : c.shown)
            EXPECT_NE(menu.find(text), std::string::npos) << text << "\n" << menu;
        for (const std::string &text : c.hidden) EXPECT_EQ(menu.find(text), std::string::npos) << text;
        pty_.Stop();
    }
}

// Every effect key builds its effect, and the keys that follow act on it without an error.
TEST_F(Haptest, EffectKeysAndTheirCommands) {
    struct Case {
        const char *keys;
        const char *prompt;
    };
    const Case cases[] = {{"1RPS", "\n[R]un [P]ause or [S]top the effect?\n"},
                          {"2R", nullptr},
                          {"3R", nullptr},
                          {"4R", nullptr},
                          {"5R", nullptr},
                          {"6RS", nullptr},
                          {"vRPS", "\n[R]un [P]ause or [S]top the effect?\n"},
                          {"iR", nullptr},
                          {"fRS", nullptr},
                          {"sRPS", nullptr},
                          {"dR", nullptr},
                          {"mR", nullptr},
                          {"bRS", nullptr},
                          {"kac", "\n[a] start or [c] stop  the effect?\n"},
                          {"rac", nullptr},
                          {"hac", nullptr},
                          {"wac", "\n[a] start or [c] stop  the effect?\n"},
                          {"+-/", nullptr},
                          // Nothing selected, or the selection removed: R, P, S, a and c do nothing.
                          {"RPSac", nullptr},
                          {"sxRPS", nullptr},
                          {"kxac", nullptr}};
    Begin();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        for (const char *k = c.keys; *k; ++k) {
            Menu(std::string(1, *k));
            if (k == c.keys && c.prompt) {
                EXPECT_TRUE(pty_.WaitFor(c.prompt));
            }
        }
    }
    Quit();
    EXPECT_EQ(pty_.Screen().find("ERROR:"), std::string::npos) << pty_.Screen();
    EXPECT_EQ(pty_.Screen().find("INVALID SELECTION"), std::string::npos);
}

TEST_F(Haptest, DriveKeyTwiceAndInvalidSelection) {
    Begin();
    Menu("D");
    EXPECT_TRUE(pty_.WaitFor("No longer using HAP_DriveServo...\n"));
    Menu("D");
    EXPECT_TRUE(pty_.WaitFor("Using HAP_DriveServo\n"));
    Menu("e");
    EXPECT_TRUE(pty_.WaitFor("\n\nINVALID SELECTION\n\n"));
    Quit();
}

// Key 9 then a digit shows that axis, limited to the last powered axis; another key hides it.
TEST_F(Haptest, AxisToggleAndValuatorDisplays) {
    Begin();
    Menu("9");
    ASSERT_TRUE(pty_.WaitFor("Which axis to display? '0' - '9'\n"));
    pty_.Send("7");
    const std::string axisLine = "AXIS 2 :: Pos:  0.0000 Vel:  0.0000 Acc:  0.0000 Force:  0.0000";
    EXPECT_TRUE(pty_.WaitFor(axisLine + "\r"));
    // The menu starts on a blanked line: nothing of the display is left after its text.
    Menu("9");
    EXPECT_NE(pty_.Screen().find(axisLine + "\r" + std::string(axisLine.size(), ' ') + "\rSelect A Test:"),
              std::string::npos);
    ASSERT_TRUE(pty_.WaitFor("Which axis to display? '0' - '9'\n"));
    // The question, too, starts on a blanked line rather than over the values shown after the menu.
    EXPECT_NE(pty_.Screen().find(axisLine + "\r" + std::string(axisLine.size(), ' ') + "\rWhich axis"),
              std::string::npos)
        << pty_.Screen();
    pty_.Send("q");
    // The axis display has priority over the others; with it off the toggles show, then valuators.
    Menu("8");
    EXPECT_TRUE(pty_.WaitFor("\n" + std::string("  0  0  0  0  0  0  0  0  0  0\r")));
    Menu("8");
    Menu("7");
    EXPECT_TRUE(pty_.WaitFor("0.00 \r"));
    EXPECT_EQ(pty_.Rest().find("AXIS"), std::string::npos);
    Quit();
}

TEST_F(Haptest, CenteringHomingAndRemoval) {
    Begin();
    Menu("C");
    Menu("C");
    Menu("H");
    EXPECT_TRUE(pty_.WaitFor("Testing: HAP_SetHome Routines\n\nDone: HAP_SetHome Routines\n\n"));
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    // Centering on after all effects were removed makes its force anew.
    Menu("x");
    Menu("C");
    Menu("C");
    Quit();
    EXPECT_EQ(pty_.Screen().find("ERROR:"), std::string::npos) << pty_.Screen();
}

// The timing test takes at least 7 s; with the drive flag cleared the drive total is 0 and the
// total is the sum of the three call lines.
TEST_F(Haptest, CallTimingReport) {
    Begin();
    Menu("D");
    Menu("T");
    ASSERT_TRUE(pty_.WaitFor("HAP_DriveServo: ", 30));
    ASSERT_TRUE(pty_.WaitFor("Total HAP_* Time ", 5));
    ASSERT_TRUE(pty_.WaitFor(" ms\n"));
    const std::string &s = pty_.Screen();
    double drive = -1, pos = -1, vel = -1, app = -1, force = -1, total = -1;
    size_t at = s.rfind("HAP_DriveServo: ");
    ASSERT_EQ(std::sscanf(s.c_str() + at,
                          "HAP_DriveServo: %lf ms\nHAP_GetPos: %lf ms\nHAP_GetVel: %lf ms\nApp Time: %lf ms\n"
                          "HAP_PutForce: %lf ms\nTotal HAP_* Time %lf ms\n",
                          &drive, &pos, &vel, &app, &force, &total),
              6)
        << s.substr(at);
    EXPECT_EQ(drive, 0);
    EXPECT_GE(app, 0.007);
    EXPECT_NEAR(total, pos + vel + force, 2e-6);
    Quit();
}

// X reports the timing, closes and starts over from the banner with the loop's state kept.
TEST_F(Haptest, RestartStartsOverWithTheLoopStateKept) {
    Begin();
    Menu("7");
    Menu("X");
    ASSERT_TRUE(pty_.WaitFor("TIMER INFORMATION:::::\n"));
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    ASSERT_TRUE(pty_.WaitFor("HAP Library Testing/Example Software\n"));
    ASSERT_TRUE(pty_.WaitFor("Press 'ENTER' to continue...\n"));
    pty_.Send("\n");
    ASSERT_TRUE(pty_.WaitFor("Connected to Device. Press any key to begin\n"));
    EXPECT_NE(Menu("e").find("T 7: Valuators"), std::string::npos);
    Quit();
}

// SIGTERM, or SIGINT from Ctrl-C on the terminal, closes the device and gives the terminal its line
// mode and echo back.
TEST_F(Haptest, StopSignalsRestoreTheTerminal) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Begin();
        Menu("e");
        termios t{};
        ASSERT_EQ(tcgetattr(pty_.Master(), &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        if (signal == SIGINT)
            pty_.Send("\x03");
        else
            kill(pty_.Pid(), signal);
        EXPECT_EQ(pty_.Wait(), 128 + signal);
        ASSERT_EQ(tcgetattr(pty_.Master(), &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    }
}

// Keys from a pipe drive the program the same way; at the end of the input it closes and ends.
TEST_F(Haptest, KeysFromAPipe) {
    struct Case {
        const char *keys;
        int status;
    };
    const Case cases[] = {{"\\nsRQ\\n\\n", 0}, {"", 0}, {"\\nsR", 0}};
    for (const Case &c : cases) {
        std::string command = std::string("printf '") + c.keys + "' | " + ZANDREL_HAPTEST_PATH +
                              " --devices " + dir_ + "/HAPTIC.DEV Dummy >/dev/null 2>&1";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.keys;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.keys;
    }
}

} // namespace
