// The mouse device on an X server of the test's own (Xvfb, 1024 x 768), the pointer moved and its
// buttons pressed with xdotool; and, without a display, the initer's refusal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "servo/server_lock.h"
#include "tests/devices/input_device_support.h"

// Starts a private Xvfb, moves its pointer and presses its buttons through xdotool child
// processes, and checks what the mouse device makes of them in axis, valuator and toggle records.
// Starting the X server puts its number in DISPLAY, which the xdotool children and the device
// opened in this process both pick up, so it has to run before either. Some tests go through the
// HAP client calls, others feed configuration lines and tick the servo themselves. After an input
// change a test either waits for a fresh pointer reading before it ticks, or polls until the
// timer-driven servo shows the result.
extern char **environ;
// Declared by hand at global scope: inside the unnamed namespace below it would name a different
// function, one local to this file.
bool MOUSE_WaitForFreshReading(double seconds);

namespace {

using inputdev::Line;
using inputdev::Lines;

// Tries each colon-separated entry of PATH in turn. With "/a:/b" (length 5) start goes 0, 3, 6 and
// the loop ends; npos is replaced by the length first, so that end + 1 cannot wrap round to 0.
bool OnPath(const char *program) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Returns the child's pid, or -1 if it could not be started; the caller has to reap it. args must
// not be empty, since argv[0] names the program. argv only borrows the strings' memory, which args
// keeps alive throughout the call.
pid_t Spawn(const std::vector<std::string> &args, const posix_spawn_file_actions_t *actions = nullptr) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Runs xdotool with the arguments on DISPLAY and waits for it.
bool Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const pid_t pid = Spawn(args);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// xdotool, then a reading of the pointer's watch that began after it: the servo tick sees the move.
bool Moved(std::vector<std::string> args) {
    // The && matters: a failed xdotool returns false at once instead of waiting up to 2 seconds
    // for a reading.
    return Xdotool(std::move(args)) && MOUSE_WaitForFreshReading(2);
}

// An Xvfb on a display number it picks itself (-displayfd), DISPLAY set to it for this process. It
// keeps the pointer where xdotool left it when its last client goes (-noreset).
class XServer {
  public:
    bool Start() {
        int fds[2];
        // A plain pipe, without close-on-exec, because Xvfb must inherit the write end: its
        // descriptor number is passed as the -displayfd argument.
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                      "-nolisten", "tcp", "-noreset"},
                     &actions);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy of the write end closed, an Xvfb that exits early gives end of
        // file on the pipe, and the loop below breaks instead of using up its waits.
        close(fds[1]);
        std::string number;
        // The server writes its display number once it accepts connections.
        for (int waits = 0; pid_ > 0 && waits < 100; ++waits) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Up to 50 polls 0.1 s apart give the server about 5 seconds to leave after SIGTERM. If
        // this loop has already reaped it, the waitpid below returns -1, not 0, so no SIGKILL goes
        // to a pid that is no longer ours.
        for (int waits = 0; waits < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++waits) usleep(100000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Makes a second Stop do nothing, as when a test stops the server itself and TearDown and
        // the destructor follow.
        pid_ = -1;
    }
    void Signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }
    ~XServer() {
        // A process held by SIGSTOP does not act on SIGTERM until it is continued.
        Signal(SIGCONT);
        Stop();
    }

  private:
    pid_t pid_ = -1;
};

class Mouse : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves out the test body but TearDown still runs; with no server started,
        // its Stop returns at once.
        if (!OnPath("Xvfb") || !OnPath("xdotool"))
            GTEST_SKIP() << "Xvfb and xdotool are needed (Debian packages xvfb and xdotool)";
        ASSERT_TRUE(x_.Start()) << "Xvfb did not start";
    }
    void TearDown() override {
        inputdev::ResetServer();
        x_.Stop();
        unsetenv("DISPLAY");
    }
    // Sends the record counts before the device type and the axis records after it, then
    // initialises and starts servoing. With Servo CLIENT the test makes the ticks itself through
    // ServoIterateOnce.
    static void Open(std::initializer_list<std::string> counts, std::initializer_list<std::string> records) {
        Lines({"Version 2.0"});
        Lines(counts);
        Lines({"DeviceType Mouse", "Servo CLIENT"});
        Lines(records);
        Lines({"DC_Initialize 1", "PF_StartServoing 1"});
    }
    static double Raw(size_t record) { return AxisRecords()[record].rawPos; }

    XServer x_;
};

TEST_F(Mouse, CursorAcrossTheScreenMovesAxesAndButtonsReachValuatorAndToggle) {
    inputdev::ClientDevice device;
    HAP_Status *s = device.Open("Version: 2.0\nNumPAxes: 2\nNumToggles: 1\nNumNPAxes: 1\nDeviceType: Mouse\n"
                                "Servo: CLIENT\nAxis0: 1000, -1, 1\nAxis1: 1000, -1, 1\nAxis2: 1, 0, 1\n");
    ASSERT_EQ(s->iserror, 0) << s->description;
    unsigned char states[1] = {}, history[1] = {};
    ASSERT_EQ(HAP_GetToggles(device.id(), states, history)->iserror, 0); // the toggle read-out follows ticks
    // 768 of 1024 is three quarters across: -1 + 2 * 0.75 = 0.5, or 500 at 1000 counts per unit.
    // 192 of 768 is a quarter down: -1 + 2 * 0.25 = -0.5, or -500.
    ASSERT_TRUE(Moved({"mousemove", "768", "192"}));
    // The rows build on each other: the left button is still down when the right one is pressed,
    // so both outputs are 1 in the third row.
    const struct {
        const char *action, *button; // xdotool's mousedown/mouseup, buttons 1 left, 3 right
        float valuator;
        unsigned char toggle;
    } cases[] = {
        {nullptr, nullptr, 0, 0}, {"mousedown", "1", 1, 0}, {"mousedown", "3", 1, 1},
        {"mouseup", "1", 0, 1},   {"mouseup", "3", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.action ? c.action : "-") << " " << (c.button ? c.button : ""));
        if (c.action) {
            ASSERT_TRUE(Moved({c.action, c.button}));
        }
        ASSERT_EQ(HAP_DriveServo(device.id())->iserror, 0);
        // The valuator starts at -1 so that a call which wrote nothing cannot pass for a released
        // button.
        float pos[2] = {}, valuator[1] = {-1};
        ASSERT_EQ(HAP_GetPos(device.id(), pos)->iserror, 0);
        ASSERT_EQ(HAP_GetValuators(device.id(), valuator)->iserror, 0);
        ASSERT_EQ(HAP_GetToggles(device.id(), states, history)->iserror, 0);
        EXPECT_FLOAT_EQ(pos[0], 0.5f);
        EXPECT_FLOAT_EQ(pos[1], -0.5f);
        EXPECT_EQ(valuator[0], c.valuator);
        EXPECT_EQ(states[0], c.toggle);
        // Held while the records are read directly, and released at the end of each pass, before
        // the next client call.
        ServerLock lock;
        EXPECT_DOUBLE_EQ(Raw(0), 500);
        EXPECT_DOUBLE_EQ(Raw(1), -500);
    }
}

TEST_F(Mouse, ShippedConfigurationServosOnTheTimer) {
    // Plain Xdotool, not Moved: the device is not open yet. The pointer and the pressed button
    // must be picked up from the state found on opening.
    ASSERT_TRUE(Xdotool({"mousemove", "768", "192"}));
    ASSERT_TRUE(Xdotool({"mousedown", "1"}));
    inputdev::ClientDevice device;
    HAP_Status *s = device.OpenFile(inputdev::SourcePath("config/mouse.cfg"));
    ASSERT_EQ(s->iserror, 0) << s->description;
    float pos[2] = {}, valuator[1] = {};
    EXPECT_TRUE(inputdev::Eventually([&] {
        return HAP_GetPos(device.id(), pos)->iserror == 0 &&
               HAP_GetValuators(device.id(), valuator)->iserror == 0 && pos[0] == 0.5f && pos[1] == -0.5f &&
               valuator[0] == 1.0f;
    })) << pos[0]
        << ", " << pos[1] << ", " << valuator[0];
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    EXPECT_TRUE(inputdev::Eventually(
        [&] { return HAP_GetValuators(device.id(), valuator)->iserror == 0 && valuator[0] == 0.0f; }));
}

// A stopped X server (SIGSTOP) holds only the pointer's watch: the servo keeps ticking, and the
// application's calls answer at once with the last position.
TEST_F(Mouse, StoppedXServerHoldsNeitherTheServoNorTheApplication) {
    ASSERT_TRUE(Xdotool({"mousemove", "768", "192"}));
    inputdev::ClientDevice device;
    HAP_Status *s = device.OpenFile(inputdev::SourcePath("config/mouse.cfg"));
    ASSERT_EQ(s->iserror, 0) << s->description;
    float pos[2] = {};
    ASSERT_TRUE(
        inputdev::Eventually([&] { return HAP_GetPos(device.id(), pos)->iserror == 0 && pos[0] == 0.5f; }));
    using Clock = std::chrono::steady_clock;
    auto ticks = [] {
        ServerLock lock;
        return PF_ALL.tickCount;
    };
    x_.Signal(SIGSTOP);
    const uint32_t before = ticks();
    const Clock::time_point start = Clock::now();
    double slowest = 0;
    // 50 rounds with a 20 ms sleep last at least a second, the span over which more than 200 ticks
    // are expected below.
    for (int k = 0; k < 50; ++k) {
        const Clock::time_point t = Clock::now();
        ASSERT_EQ(HAP_GetPos(device.id(), pos)->iserror, 0);
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - t).count());
        usleep(20000);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint32_t ticked = ticks() - before;
    // Continued before the expectations, so that the server runs again by the time TearDown stops
    // it.
    x_.Signal(SIGCONT);
    std::printf("X server stopped %.2f s: %u servo ticks, slowest HAP_GetPos %.2f ms\n", elapsed, ticked,
                slowest * 1000);
    EXPECT_FLOAT_EQ(pos[0], 0.5f) << "the last position";
    EXPECT_GT(ticked, 200u) << "the servo kept ticking";
    EXPECT_LT(slowest, 0.25) << "HAP_GetPos waited for the X server";
}

TEST_F(Mouse, ButtonsWithoutValuatorOrToggleAreIgnored) {
    Open({"NumPAxes 2"}, {"Axis0 1000 -1 1", "Axis1 1000 -1 1"});
    ASSERT_TRUE(Moved({"mousemove", "256", "576"}));
    ASSERT_TRUE(Moved({"mousedown", "1"}));
    ASSERT_TRUE(Moved({"mousedown", "3"}));
    ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
    EXPECT_DOUBLE_EQ(Raw(0), -500);
    EXPECT_DOUBLE_EQ(Raw(1), 500);
}

TEST_F(Mouse, AsymmetricTravelIsSweptFromEndToEndAndRestsAtItsCentre) {
    Open({"NumPAxes 3"}, {"Axis0 100 0 2", "Axis1 10 -3 1", "Axis2 10 -1 3"});
    const struct {
        const char *x, *y;
        double raw0, raw1;
    } cases[] = {
        {"0", "0", 0, -30},       // left and top: minExtent
        {"768", "192", 150, -20}, // three quarters across, a quarter down
        {"512", "384", 100, -10}, // the centre
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        ASSERT_TRUE(Moved({"mousemove", c.x, c.y}));
        ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
        EXPECT_DOUBLE_EQ(Raw(0), c.raw0);
        EXPECT_DOUBLE_EQ(Raw(1), c.raw1);
        EXPECT_DOUBLE_EQ(Raw(2), 10); // the centre of -1 ... 3, 10 counts per unit
    }
    // Differences are added: a home RESET makes the present place the zero.
    Lines({"Home 100"});
    ASSERT_EQ(ServoIterateOnce(), 1);
    ASSERT_TRUE(Moved({"mousemove", "768", "384"}));
    ASSERT_EQ(ServoIterateOnce(), 1);
    // The reset came at the centre, raw 100; three quarters across is raw 150, so 50 counts have
    // been added since.
    EXPECT_DOUBLE_EQ(AxisRecords()[0].posNative[PF_ALL.cur], 50);
}

TEST_F(Mouse, RecordsAddedAfterInitialisationFollowTheCursor) {
    Open({"NumPAxes 1"}, {"Axis0 1000 -1 1"});
    // The second axis is added when the device is already initialised, and the next tick must fill
    // it too.
    Lines({"NumPAxes 2", "Axis1 1000 -1 1"});
    ASSERT_TRUE(Moved({"mousemove", "768", "192"}));
    ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
    EXPECT_DOUBLE_EQ(Raw(0), 500);
    EXPECT_DOUBLE_EQ(Raw(1), -500);
}

TEST_F(Mouse, LostXServerKeepsTheLastState) {
    Open({"NumPAxes 2", "NumToggles 1"}, {"Axis0 1000 -1 1", "Axis1 1000 -1 1"});
    ASSERT_TRUE(Moved({"mousemove", "768", "192"}));
    ASSERT_TRUE(Moved({"mousedown", "3"}));
    ASSERT_EQ(ServoIterateOnce(), 1);
    // Returns only once the server has been reaped, so the three ticks below run with it gone;
    // each must still succeed and leave the records as they were.
    x_.Stop();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
    EXPECT_DOUBLE_EQ(Raw(0), 500);
    EXPECT_DOUBLE_EQ(Raw(1), -500);
    EXPECT_EQ(ToggleRecords()[0].state, 1);
    EXPECT_EQ(Line("DC_Initialize 0"), 1) << PF_ALL.errorText;
}

// Needs no X server: these run everywhere.
TEST(MouseWithoutDisplay, InitFailsWithAMessageAndReadBeforeInitFails) {
    unsetenv("DISPLAY");
    Lines({"NumPAxes 2", "DeviceType Mouse", "Servo CLIENT"});
    EXPECT_EQ(DCGetData(), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 8000);
    EXPECT_STREQ(PF_ALL.errorText, "MOUSE_Read leaving- not opened)");
    // Clears the first error, so that the exact comparison below sees only the text of the failed
    // initialisation, which runs from the innermost function outwards.
    inputdev::ClearError();
    EXPECT_EQ(Line("DC_Initialize 1"), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 8001);
    EXPECT_STREQ(
        PF_ALL.errorText,
        "MOUSE_Init(no X display: DISPLAY is not set)DCInit(DC Initer failed)CFParser(DCInit failed)");
    EXPECT_EQ(PF_ALL.deviceInitialized, 0);
    inputdev::ResetServer();
}

TEST(MouseWithoutDisplay, ClientSeesTheReason) {
    unsetenv("DISPLAY");
    inputdev::ClientDevice device;
    HAP_Status *s = device.Open("Version: 2.0\nNumPAxes: 2\nDeviceType: Mouse\nServo: CLIENT\n");
    EXPECT_EQ(s->iserror, 1);
    // Searches for the reason instead of comparing the whole description, which may hold the
    // callers' messages as well.
    EXPECT_NE(std::string(s->description).find("MOUSE_Init(no X display: DISPLAY is not set)"),
              std::string::npos)
        << s->description;
}

} // namespace
