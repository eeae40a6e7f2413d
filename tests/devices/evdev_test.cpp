// The event-interface driver against hapsim's emulated wheel, a FUSE file: axes, pedals and
// buttons read (a lost queue resynchronised), a spring's force reaching the motor with its sign
// and size, and the effect zeroed, stopped and removed on close and on every fault.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include "client/zandrel.h"
#include "devices/device_channel.h"
#include "devices/port_policy.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/setup_line.h"

namespace {

using hapsimfixture::Hapsim;
using Rows = std::vector<std::vector<std::string>>;

// Record columns of the wheel: time, motor force and position of the steering axis, buttons, command.
constexpr size_t kMotor = 1, kPosition = 2, kButtons = 3, kCommand = 4;
constexpr float kStiffness = 4; // N m per rad: 2 N m at half a radian, a quarter of the peak

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double Field(const std::vector<std::string> &row, size_t i) {
    return i < row.size() ? std::atof(row[i].c_str()) : 0;
}

std::string Text(const std::vector<std::string> &row, size_t i) {
    return i < row.size() ? row[i] : "";
}

class EvdevWheel : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    }
    void TearDown() override {
        if (id_) HAP_Close(&id_);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // hapsim's emulated wheel of the shipped configuration, with extra configuration lines (in a
    // device file and configuration of the test's own) and extra hapsim arguments.
    void Start(const std::string &extraLines = "", std::vector<std::string> args = {}) {
        if (!extraLines.empty()) {
            char pattern[] = "/tmp/zandrel-evdev-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            folder_ = pattern;
            std::ifstream shipped(std::string(ZANDREL_SOURCE_DIR) + "/config/evdev.cfg");
            std::ofstream config(folder_ + "/evdev.cfg");
            config << shipped.rdbuf() << extraLines << "\n";
            std::ofstream(folder_ + "/HAPTIC.DEV") << "EvdevWheel FunCall " << folder_ << "/evdev.cfg\n";
            devices_ = folder_ + "/HAPTIC.DEV";
            args.insert(args.begin(), {"--devices", devices_});
        }
        args.push_back("EvdevWheel");
        sim_.reset(); // the one before gives ZANDREL_EVDEV back first
        sim_ = std::make_unique<Hapsim>(args, hapsimfixture::Options{.record = true, .port = "EVDEV"});
        if (!sim_->Started() && sim_->Log().find("cannot mount") != std::string::npos)
            GTEST_SKIP() << "FUSE cannot mount here: " << sim_->Log();
        ASSERT_TRUE(sim_->Started()) << sim_->Log();
    }

    void Open() {
        HAP_Status *s = HAP_Open(&id_, "EvdevWheel", devices_.c_str());
        ASSERT_EQ(s->iserror, 0) << s->description << "\n" << sim_->Log();
        s = HAP_StartServer(id_);
        ASSERT_EQ(s->iserror, 0) << s->description << "\n" << sim_->Log();
    }

    // Waits until cond holds (polled every 10 ms), at most seconds.
    template <typename Cond> bool Eventually(Cond cond, double seconds = 3) {
        for (int k = 0; k < seconds * 100; ++k) {
            if (cond()) return true;
            Sleep(10);
        }
        return cond();
    }

    // The toggles as a bit set; the read-out follows the ticks after its first call.
    unsigned Buttons() {
        unsigned char states[4] = {}, histories[8] = {};
        HAP_GetToggles(id_, states, histories);
        return states[0];
    }

    float Position() {
        float pos[4] = {};
        HAP_GetPos(id_, pos);
        return pos[0];
    }

    // The record after hapsim ended, without its header.
    Rows Record() {
        sim_->Stop();
        Rows rows = sim_->RecordRows();
        if (!rows.empty()) rows.erase(rows.begin());
        return rows;
    }

    // Pushes the wheel off centre against a spring, so its effect carries a force.
    void SpringAgainstThePush() {
        ASSERT_TRUE(sim_->Send("push 0 1"));
        ASSERT_TRUE(Eventually([&] { return Position() > 0.2f; }));
        const float centre[1] = {0}, stiffness[1] = {kStiffness};
        HAP_Handle spring = nullptr;
        HAP_Status *s = FFE_Spring(id_, &spring, centre, stiffness);
        ASSERT_EQ(s->iserror, 0) << s->description;
        Sleep(200);
    }

    // Past the row where the effect last carried a force, the record shows it zeroed, stopped and
    // removed (only removed when its file was closed under it), and the motor without force.
    static void ExpectReleased(const Rows &rows, const std::string &erase) {
        const bool orderly = erase == "erase 0";
        size_t pushing = rows.size();
        for (size_t i = 0; i < rows.size(); ++i)
            if (std::fabs(Field(rows[i], kMotor)) > 0.5) pushing = i;
        ASSERT_LT(pushing, rows.size()) << "the effect carried a force";
        bool zeroed = false, stopped = false, erased = false;
        for (size_t i = pushing + 1; i < rows.size(); ++i) {
            const std::string c = Text(rows[i], kCommand);
            zeroed = zeroed || c == "update 0 0";
            stopped = stopped || c == "stop 0";
            erased = erased || c == erase;
        }
        if (!orderly) zeroed = stopped = true;
        EXPECT_TRUE(zeroed && stopped && erased)
            << "zeroed " << zeroed << ", stopped " << stopped << ", erased " << erased;
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(Field(rows.back(), kMotor), 0);
    }

    std::unique_ptr<Hapsim> sim_;
    Haptic_ID *id_ = nullptr;
    std::string folder_, devices_ = hapsimfixture::ShippedDevices();
};

// The wheel, a pedal and a button read through the event interface; a queue that overflowed while
// the wheel moved is resynchronised from the device's state, as libevdev describes.
TEST_F(EvdevWheel, AxesAndButtonsReadAndResynchronisedAfterALostQueue) {
    Start();
    Open();
    ASSERT_TRUE(sim_->Send("place 0 0.5"));
    ASSERT_TRUE(sim_->Send("valuator 0 0.2"));
    ASSERT_TRUE(sim_->Send("press 2"));
    EXPECT_TRUE(Eventually([&] { return std::fabs(Position() - 0.5f) < 0.01f; })) << Position();
    float valuators[4] = {};
    ASSERT_EQ(HAP_GetValuators(id_, valuators)->iserror, 0);
    EXPECT_NEAR(valuators[0], 0.2, 0.01);
    EXPECT_TRUE(Eventually([&] { return Buttons() == 1u << 2; })) << Buttons();

    // Events of these changes are never queued; only the resynchronisation can tell of them.
    ASSERT_TRUE(sim_->Send("silent forever"));
    ASSERT_TRUE(sim_->Send("place 0 -0.4"));
    ASSERT_TRUE(sim_->Send("release 2"));
    ASSERT_TRUE(sim_->Send("press 5"));
    Sleep(100);
    EXPECT_NEAR(Position(), 0.5, 0.01) << "a silent device reports nothing";
    ASSERT_TRUE(sim_->Send("overflow"));
    ASSERT_TRUE(sim_->Send("silent off"));
    EXPECT_TRUE(Eventually([&] { return std::fabs(Position() + 0.4f) < 0.01f; })) << Position();
    EXPECT_TRUE(Eventually([&] { return Buttons() == 1u << 5; })) << Buttons();
    ServerLock lock;
    EXPECT_EQ(PF_ALL.errorFlag, 0) << PF_ALL.errorText;
}

// A spring against a displaced wheel: the motor receives the force that pulls it back, of the size
// the stiffness gives, and the wheel returns to its centre.
TEST_F(EvdevWheel, SpringForceReachesTheMotorWithItsSignAndSize) {
    Start();
    Open();
    ASSERT_TRUE(sim_->Send("place 0 0.5"));
    ASSERT_TRUE(Eventually([&] { return std::fabs(Position() - 0.5f) < 0.01f; }));
    const float centre[1] = {0}, stiffness[1] = {kStiffness};
    HAP_Handle spring = nullptr;
    HAP_Status *s = FFE_Spring(id_, &spring, centre, stiffness);
    ASSERT_EQ(s->iserror, 0) << s->description;
    EXPECT_TRUE(Eventually([&] { return std::fabs(Position()) < 0.02f; })) << Position();
    HAP_Close(&id_);
    double strongest = 0, atPosition = 0;
    for (const auto &row : Record()) {
        if (std::fabs(Field(row, kMotor)) > std::fabs(strongest)) {
            strongest = Field(row, kMotor);
            atPosition = Field(row, kPosition);
        }
    }
    EXPECT_NEAR(strongest, -kStiffness * 0.5, 0.15) << "N m, with the wheel at " << atPosition;
}

// Closing the device leaves its effect at level 0, stopped and removed: the motor has no force.
// Gain is full and the autocentre off while it is open; the autocentre configured is handed back.
TEST_F(EvdevWheel, CloseZeroesStopsAndRemovesTheEffect) {
    struct Case {
        const char *lines;
        const char *lastCentring; // the last autocentre row
    };
    for (const Case &c : {Case{"", "autocenter 0"}, Case{"EvdevAutocenter: 100", "autocenter 65535"}}) {
        SCOPED_TRACE(c.lines);
        Start(c.lines);
        Open();
        SpringAgainstThePush();
        HAP_Status *s = HAP_Close(&id_);
        EXPECT_EQ(s->iserror, 0) << s->description;
        Rows rows = Record();
        // The device's own centring, handed back last, pushes by itself from there on.
        Rows effects = rows;
        while (!effects.empty() && Text(effects.back(), kCommand) == c.lastCentring) effects.pop_back();
        ExpectReleased(effects, "erase 0");
        bool gain = false, off = false;
        std::string centring;
        for (const auto &row : rows) {
            gain = gain || Text(row, kCommand) == "gain 65535";
            off = off || Text(row, kCommand) == "autocenter 0";
            if (Text(row, kCommand).rfind("autocenter", 0) == 0) centring = Text(row, kCommand);
        }
        EXPECT_TRUE(gain && off) << "full gain and no autocentre while open";
        EXPECT_EQ(centring, c.lastCentring);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
        folder_.clear();
        devices_ = hapsimfixture::ShippedDevices();
    }
}

// A process that dies with the device open leaves no force: closing its file erases its effect.
TEST_F(EvdevWheel, AClientThatDiesLeavesNoForce) {
    Start();
    const pid_t child = fork();
    if (child == 0) {
        Open();
        SpringAgainstThePush();
        std::_Exit(HasFailure() ? 1 : 0); // no close, no exit handlers
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Sleep(50);
    ExpectReleased(Record(), "erase 0 (closed)");
}

// The least interval between updates holds the level back; a return to zero goes out at once.
TEST_F(EvdevWheel, MinimumUpdateIntervalSpacesTheUpdates) {
    Start("EvdevMinInterval: 50");
    Open();
    SpringAgainstThePush();
    Sleep(300);
    HAP_Close(&id_);
    double last = -1, closest = 1;
    int updates = 0;
    for (const auto &row : Record()) {
        const std::string c = Text(row, kCommand);
        if (c.rfind("update 0 ", 0) != 0 || c == "update 0 0") continue;
        if (last >= 0) closest = std::min(closest, Field(row, 0) - last);
        last = Field(row, 0);
        ++updates;
    }
    EXPECT_GE(updates, 3);
    EXPECT_GE(closest, 0.045) << "s between two updates";
}

// A device without force feedback opens as an input device: positions read, forces ignored, and
// said once, as a warning, when the first force is asked of it.
TEST_F(EvdevWheel, DeviceWithoutConstantForceIsAnInputDevice) {
    Start("", {"--input-only"});
    Open();
    ASSERT_TRUE(sim_->Send("place 0 0.3"));
    EXPECT_TRUE(Eventually([&] { return std::fabs(Position() - 0.3f) < 0.01f; })) << Position();
    const float centre[1] = {0}, stiffness[1] = {kStiffness};
    HAP_Handle spring = nullptr;
    ASSERT_EQ(FFE_Spring(id_, &spring, centre, stiffness)->iserror, 0);
    int warnings = 0;
    for (int k = 0; k < 20; ++k) {
        float pos[4];
        HAP_Status *s = HAP_GetPos(id_, pos);
        if (s->iserror) {
            ++warnings;
            EXPECT_NE(std::string(s->description).find("has no constant force: input only, forces ignored"),
                      std::string::npos)
                << s->description;
        }
        Sleep(10);
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(HAP_Close(&id_)->iserror, 0);
    for (const auto &row : Record()) EXPECT_EQ(Field(row, kMotor), 0) << Text(row, kCommand);
}

// An error that stops the servo releases the effect at once, with the device still open.
TEST_F(EvdevWheel, ServoStoppedByAnErrorReleasesTheEffect) {
    Start();
    Open();
    SpringAgainstThePush();
    {
        ServerLock lock;
        RecordServerError(0, "a fault in the servo");
    }
    Sleep(200);
    const Rows rows = Record();
    ExpectReleased(rows, "erase 0");
}

// A wheel pulled out stops the servo with an error that names it; its motor is left unpowered.
TEST_F(EvdevWheel, UnpluggedDeviceStopsTheServoWithItsError) {
    Start();
    Open();
    SpringAgainstThePush();
    ASSERT_TRUE(sim_->Send("unplug"));
    std::string description;
    EXPECT_TRUE(Eventually([&] {
        float pos[4];
        HAP_Status *s = HAP_GetPos(id_, pos);
        description = s->description;
        return s->iserror != 0;
    })) << "the servo stops";
    EXPECT_NE(description.find("is gone"), std::string::npos) << description;
    EXPECT_NE(description.find(std::getenv("ZANDREL_EVDEV")), std::string::npos) << description;
    EXPECT_NE(description.find("Zandrel emulated wheel"), std::string::npos) << description;
    HAP_Close(&id_);
    const Rows rows = Record();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(Text(rows.back(), kCommand), "unplugged");
    EXPECT_EQ(Field(rows.back(), kMotor), 0);
}

// A device found by the name it reports, in the folder ZANDREL_EVDEV_DIR names.
TEST_F(EvdevWheel, FoundByItsName) {
    Start();
    const std::string path = std::getenv("ZANDREL_EVDEV");
    unsetenv("ZANDREL_EVDEV");
    setenv("ZANDREL_EVDEV_DIR", path.substr(0, path.rfind('/')).c_str(), 1);
    Open();
    setenv("ZANDREL_EVDEV", path.c_str(), 1);
    unsetenv("ZANDREL_EVDEV_DIR");
    ASSERT_TRUE(sim_->Send("place 0 0.3"));
    EXPECT_TRUE(Eventually([&] { return std::fabs(Position() - 0.3f) < 0.01f; })) << Position();
}

// A kernel input device made through uinput, where the machine has it: the driver reads its axes and
// buttons as it reads a wheel's. uinput devices offer no effects without a process that serves
// them, so it opens as an input device.
TEST(EvdevUinput, AxesAndButtonsOfAKernelDevice) {
    if (access("/dev/uinput", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/uinput here";
    libevdev *dev = libevdev_new();
    libevdev_set_name(dev, "zandrel uinput wheel");
    for (unsigned code : {ABS_X, ABS_Y, ABS_Z}) {
        input_absinfo info{};
        info.maximum = code == ABS_X ? 65534 : 2030;
        libevdev_enable_event_code(dev, EV_ABS, code, &info);
    }
    for (unsigned k = 0; k < 6; ++k) libevdev_enable_event_code(dev, EV_KEY, BTN_TRIGGER + k, nullptr);
    libevdev_uinput *uinput = nullptr;
    const int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
    libevdev_free(dev);
    if (rc != 0) GTEST_SKIP() << "uinput refused the device: " << std::strerror(-rc);
    struct Destroy {
        libevdev_uinput *u;
        ~Destroy() { libevdev_uinput_destroy(u); }
    } destroy{uinput};
    const char *node = libevdev_uinput_get_devnode(uinput);
    for (int k = 0; k < 100 && (!node || access(node, R_OK) != 0); ++k) {
        Sleep(10);
        node = libevdev_uinput_get_devnode(uinput);
    }
    if (!node || access(node, R_OK) != 0) GTEST_SKIP() << "the device node did not appear";
    setenv("ZANDREL_EVDEV", node, 1);
    Haptic_ID *id = nullptr;
    HAP_Status *s = HAP_Open(&id, "EvdevWheel", hapsimfixture::ShippedDevices().c_str());
    if (!s->iserror) s = HAP_StartServer(id);
    unsetenv("ZANDREL_EVDEV");
    ASSERT_EQ(s->iserror, 0) << s->description;
    // Half a radian along the wheel's 13908 counts per radian, from the middle of 0 ... 65534.
    libevdev_uinput_write_event(uinput, EV_ABS, ABS_X, 32767 + 6954);
    libevdev_uinput_write_event(uinput, EV_KEY, BTN_TRIGGER + 3, 1);
    libevdev_uinput_write_event(uinput, EV_SYN, SYN_REPORT, 0);
    float pos[4] = {};
    unsigned char states[4] = {}, histories[8] = {};
    for (int k = 0; k < 300 && (std::fabs(pos[0] - 0.5f) > 0.01f || states[0] != 1u << 3); ++k) {
        Sleep(10);
        HAP_GetPos(id, pos);
        HAP_GetToggles(id, states, histories);
    }
    EXPECT_NEAR(pos[0], 0.5, 0.01);
    EXPECT_EQ(states[0], 1u << 3);
    EXPECT_EQ(HAP_Close(&id)->iserror, 0);
}

// A peer served over the network opens the event device only when the host allows it.
TEST_F(EvdevWheel, RemotePeerOpensOnlyAllowedDevices) {
    Start();
    struct Reset {
        ~Reset() {
            PortPolicySetRemote(false);
            PortPolicyClearAllowed();
        }
    } reset;
    auto open = [] {
        std::ifstream in(std::string(ZANDREL_SOURCE_DIR) + "/config/evdev.cfg");
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l[0] != '!' && !setupline::Run(l).ok) return false;
        }
        ServerLock lock;
        return DCInit() != 0;
    };
    PortPolicySetRemote(true);
    EXPECT_FALSE(open());
    {
        ServerLock lock;
        EXPECT_NE(std::string(PF_ALL.errorText).find("not open to remote clients"), std::string::npos)
            << PF_ALL.errorText;
        ClearServerError();
        PF_ALL.errorNumber = 0;
    }
    ASSERT_TRUE(PortPolicyAllow(std::getenv("ZANDREL_EVDEV")));
    EXPECT_TRUE(open()) << PF_ALL.errorText;
    ServerLock lock;
    DCClose();
}

} // namespace
