// The joystick device on FIFOs at $ZANDREL_JS0 and $ZANDREL_JS1 fed with the kernel's js_event
// records: start-up events, the basic and extended reads by the record and toggle counts, stick
// selection, and devices that cannot be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/joystick.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "servo/server_lock.h"
#include "tests/devices/input_device_support.h"

namespace {

using inputdev::Line;
using inputdev::Lines;

js_event Axis(uint8_t number, int16_t value, bool init = false) {
    return {0, value, static_cast<uint8_t>(JS_EVENT_AXIS | (init ? JS_EVENT_INIT : 0)), number};
}
js_event Button(uint8_t number, bool down, bool init = false) {
    return {0, static_cast<int16_t>(down), static_cast<uint8_t>(JS_EVENT_BUTTON | (init ? JS_EVENT_INIT : 0)),
            number};
}

// The kernel's -32767 ... 32767 as the driver reports it.
double Raw(int value) {
    return value + 32768.0;
}

class Joystick : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = clientfixture::TempDir();
        for (int i = 0; i < 2; ++i) {
            path_[i] = dir_ + "/js" + std::to_string(i);
            ASSERT_EQ(mkfifo(path_[i].c_str(), 0600), 0);
            // Read and write: the FIFO keeps what is written before the driver opens it.
            fifo_[i] = open(path_[i].c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(fifo_[i], 0);
        }
        setenv("ZANDREL_JS0", path_[0].c_str(), 1);
        setenv("ZANDREL_JS1", path_[1].c_str(), 1);
    }
    void TearDown() override {
        inputdev::ResetServer();
        for (int i = 0; i < 2; ++i) {
            if (fifo_[i] >= 0) close(fifo_[i]);
            unlink(path_[i].c_str());
        }
        unsetenv("ZANDREL_JS0");
        unsetenv("ZANDREL_JS1");
        rmdir(dir_.c_str());
    }
    void Feed(const std::vector<js_event> &events, int stick = 0) {
        FeedBytes(events.data(), events.size() * sizeof(js_event), stick);
    }
    void FeedBytes(const void *bytes, size_t n, int stick = 0) {
        ASSERT_EQ(write(fifo_[stick], bytes, n), static_cast<ssize_t>(n));
    }
    // The counts, the joystick and the servo on the CLIENT driver, so the test ticks.
    void OpenJoy(int axes, int valuators, int toggles, std::initializer_list<std::string> extra = {}) {
        Lines({"Version 2.0", "NumPAxes " + std::to_string(axes), "NumNPAxes " + std::to_string(valuators),
               "NumToggles " + std::to_string(toggles), "DeviceType Joy", "Servo CLIENT"});
        Lines(extra);
        Lines({"DC_Initialize 1", "PF_StartServoing 1"});
    }

    std::string dir_, path_[2];
    int fifo_[2] = {-1, -1};
};

TEST_F(Joystick, ReportsThroughTheClientFromStartUpAndLaterEvents) {
    // What the kernel sends first on open: the state of every axis and button.
    Feed({Axis(0, -32767, true), Axis(1, 32767, true), Axis(2, 0, true), Button(0, false, true),
          Button(1, true, true), Button(2, false, true)});
    inputdev::ClientDevice device;
    HAP_Status *s =
        device.Open("Version: 2.0\nNumPAxes: 2\nNumToggles: 3\nNumNPAxes: 1\nDeviceType: Joy\n"
                    "Servo: CLIENT\nAxis0: 1, 0, 65535\nAxis1: 2, 0, 65535\nAxis2: 1, 0, 65535\n");
    ASSERT_EQ(s->iserror, 0) << s->description;
    unsigned char states[1] = {}, history[3] = {};
    ASSERT_EQ(HAP_GetToggles(device.id(), states, history)->iserror, 0); // the toggle read-out follows ticks
    auto expect = [&](float x, float y, float z, unsigned char buttons) {
        ASSERT_EQ(HAP_DriveServo(device.id())->iserror, 0);
        float pos[2] = {}, valuator[1] = {};
        ASSERT_EQ(HAP_GetPos(device.id(), pos)->iserror, 0);
        ASSERT_EQ(HAP_GetValuators(device.id(), valuator)->iserror, 0);
        EXPECT_EQ(pos[0], x);
        EXPECT_EQ(pos[1], y / 2); // scale 2
        EXPECT_EQ(valuator[0], z);
        ASSERT_EQ(HAP_GetToggles(device.id(), states, history)->iserror, 0);
        EXPECT_EQ(states[0], buttons);
    };
    expect(Raw(-32767), Raw(32767), Raw(0), 0b010);
    Feed({Axis(0, 100), Button(2, true), Axis(0, 200), Button(1, false)}); // the last of each counts
    expect(Raw(200), Raw(32767), Raw(0), 0b100);
    // A record split across two writes counts once it is whole.
    const js_event e = Axis(2, -5);
    FeedBytes(&e, 3);
    expect(Raw(200), Raw(32767), Raw(0), 0b100);
    FeedBytes(reinterpret_cast<const char *>(&e) + 3, sizeof e - 3);
    expect(Raw(200), Raw(32767), Raw(-5), 0b100);
    // The writer gone: the last state holds.
    close(fifo_[0]);
    fifo_[0] = -1;
    expect(Raw(200), Raw(32767), Raw(-5), 0b100);
}

TEST_F(Joystick, ShippedConfigurationServosOnTheTimer) {
    Feed({Axis(0, 32767, true), Axis(1, -32767, true), Axis(2, 0, true), Button(3, true, true)});
    inputdev::ClientDevice device;
    HAP_Status *s = device.OpenFile(inputdev::SourcePath("config/joystick.cfg"));
    ASSERT_EQ(s->iserror, 0) << s->description;
    float pos[2] = {};
    EXPECT_TRUE(inputdev::Eventually([&] {
        return HAP_GetPos(device.id(), pos)->iserror == 0 && pos[0] == 1.0f && pos[1] == -1.0f;
    })) << pos[0]
        << ", " << pos[1];
    Feed({Axis(0, 0), Axis(1, 0)}); // centred: the configured homes
    EXPECT_TRUE(inputdev::Eventually([&] {
        return HAP_GetPos(device.id(), pos)->iserror == 0 && pos[0] == 0.0f && pos[1] == 0.0f;
    })) << pos[0]
        << ", " << pos[1];
    unsigned char states[1] = {}, history[4] = {};
    EXPECT_TRUE(inputdev::Eventually([&] {
        return HAP_GetToggles(device.id(), states, history)->iserror == 0 && states[0] == 0b1000;
    })) << int{states[0]};
}

TEST_F(Joystick, ReadsAsManyRecordsAndTogglesAsTheReadReports) {
    const struct {
        int axes, valuators, toggles;
        size_t recordsRead, togglesRead; // the basic read: 3 and 4; the extended one: 6 and 32
    } cases[] = {
        {2, 0, 3, 2, 3}, // basic: X, Y and buttons 0 ... 2
        {2, 0, 4, 2, 4}, // four toggles take the extended read, even for two axes
        {3, 1, 2, 4, 2}, // four records: extended, R into record 3
        {6, 2, 34, 6, 32},
    };
    const int16_t values[8] = {-32767, 32767, 0, 1234, -1, 100, 555, 666};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.axes << " axes, " << c.valuators << " valuators, " << c.toggles << " toggles");
        OpenJoy(c.axes, c.valuators, c.toggles);
        std::vector<js_event> events;
        for (uint8_t i = 0; i < 8; ++i)
            events.push_back(Axis(i, values[i])); // the device's axes 6, 7 are not kept
        for (uint8_t i = 0; i < 40; ++i) events.push_back(Button(i, true));
        Feed(events);
        for (PF_Axis &a : AxisRecords()) a.rawPos = -7;
        for (PF_Toggle &t : ToggleRecords()) t.state = 0;
        ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
        ASSERT_EQ(AxisRecords().size(), static_cast<size_t>(c.axes + c.valuators));
        for (size_t i = 0; i < AxisRecords().size(); ++i)
            EXPECT_EQ(AxisRecords()[i].rawPos, i < c.recordsRead ? Raw(values[i]) : -7) << "record " << i;
        ASSERT_EQ(ToggleRecords().size(), static_cast<size_t>(c.toggles));
        for (size_t i = 0; i < ToggleRecords().size(); ++i)
            EXPECT_EQ(ToggleRecords()[i].state, i < c.togglesRead ? 1 : 0) << "toggle " << i;
        inputdev::ResetServer();
    }
}

TEST_F(Joystick, JoyStickLineChoosesTheJoystick) {
    const struct {
        const char *line; // before the device opens; nullptr: none
        int result;
        int16_t seen; // axis 0 of the joystick read
    } cases[] = {
        {nullptr, 1, 1}, // no line: the first
        {"JoyStick: TWO", 1, 2}, {"JoyStick 2", 1, 2},   {"JoyStick: ONE", 1, 1},
        {"JoyStick 1", 1, 1},    {"Joystick: 2", 1, 1}, // another key: not the driver's
        {"JoyStick: 3", 0, 1},   {"JoyStick two", 0, 1}, {"JoyStick", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(none)");
        Feed({Axis(0, 1)}, 0);
        Feed({Axis(0, 2)}, 1);
        Lines({"NumPAxes 1", "DeviceType Joy", "Servo CLIENT"});
        if (c.line) {
            EXPECT_EQ(Line(c.line), c.result);
            EXPECT_EQ(PF_ALL.errorLength, 0u) << PF_ALL.errorText; // a bad value has no message of its own
        }
        Lines({"DC_Initialize 1", "PF_StartServoing 1"});
        ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
        EXPECT_EQ(AxisRecords()[0].rawPos, Raw(c.seen));
        inputdev::ResetServer();
    }
    // While open, the line switches the joystick at once.
    Feed({Axis(0, 1)}, 0);
    Feed({Axis(0, 2)}, 1);
    Lines({"NumPAxes 1", "DeviceType Joy", "Servo CLIENT", "DC_Initialize 1", "PF_StartServoing 1"});
    ASSERT_EQ(ServoIterateOnce(), 1);
    EXPECT_EQ(AxisRecords()[0].rawPos, Raw(1));
    Lines({"JoyStick TWO"});
    ASSERT_EQ(ServoIterateOnce(), 1);
    EXPECT_EQ(AxisRecords()[0].rawPos, Raw(2));
    // A joystick that cannot be opened leaves the one in use.
    const std::string missing = dir_ + "/missing";
    setenv("ZANDREL_JS0", missing.c_str(), 1);
    EXPECT_EQ(Line("JoyStick ONE"), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 8010);
    EXPECT_EQ(std::string(PF_ALL.errorText),
              "JOY_Parse(cannot open " + missing + ": No such file or directory)");
    inputdev::ClearError();
    Feed({Axis(0, 3)}, 1);
    ASSERT_EQ(ServoIterateOnce(), 1);
    EXPECT_EQ(AxisRecords()[0].rawPos, Raw(3));
}

TEST_F(Joystick, ADeviceThatCannotBeOpenedFailsTheInitialisation) {
    const std::string file = dir_ + "/plain-file";
    clientfixture::WriteFile(file, "not a joystick");
    const struct {
        std::string path, reason;
    } cases[] = {
        {dir_ + "/missing", "No such file or directory"},
        {file, "No such device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        setenv("ZANDREL_JS0", c.path.c_str(), 1);
        Lines({"NumPAxes 1", "DeviceType Joy", "Servo CLIENT"});
        EXPECT_EQ(Line("DC_Initialize 1"), 0);
        EXPECT_EQ(PF_ALL.errorNumber, 8010);
        EXPECT_EQ(std::string(PF_ALL.errorText), "JOY_Init(cannot open " + c.path + ": " + c.reason +
                                                     ")DCInit(DC Initer failed)CFParser(DCInit failed)");
        EXPECT_EQ(PF_ALL.deviceInitialized, 0);
        inputdev::ResetServer();
    }
    unlink(file.c_str());
}

} // namespace
