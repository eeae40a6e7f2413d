// The motion-controller driver's current protocol against hapsim on a real pseudo-terminal:
// start-up, packet layouts, commands, positions, toggles, every recovery path, and close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/imc_support.h"

namespace {

using namespace imctest;
using Bytes = std::vector<uint8_t>;

// Packet layouts per IMode with saturation and shifts; the watchdog commands ride behind the first
// two packets; hapsim reads the forces the driver meant.
TEST_F(ImcOnHapsim, PacketLayoutsPerIMode) {
    struct Case {
        int imode, axes, valuators, toggles;
        double f0, f1;
        Bytes packet;                  // without a command
        const char *hapsim0, *hapsim1; // the motor forces hapsim records
    };
    const Case cases[] = {
        {0, 2, 0, 0, 100, -5000, {0xFF, 0x03, 0x81}, "96", "-4064"},      // 100/32 = 3; -157 saturates
        {1, 2, 0, 8, -33, 4095, {0xFF, 0xFE, 0x7F, 0x00}, "-64", "4064"}, // -33 >> 5 rounds down
        {4, 2, 0, 0, 5000, -5000, {0xFF, 0x0F, 0xFF, 0xF0, 0x01}, "4095", "-4095"},
        {3, 2, 1, 8, 0, 0, {0xFF, 0x00, 0x00, 0x00, 0x00}, "0", "0"},
        // Truncated toward zero; 40000 saturates instead of wrapping to a negative force.
        {7, 2, 1, 8, -1.9, 40000, {0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0x00, 0x00, 0x00}, "-1", "4095"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("IMode " + std::to_string(c.imode));
        Layout l;
        l.axes = c.axes;
        l.valuators = c.valuators;
        l.toggles = c.toggles;
        l.imode = c.imode;
        Bytes zero(c.packet.size(), 0);
        zero[0] = 0xFF;
        auto with = [](Bytes b, uint8_t command) {
            b.insert(b.end(), {0xFE, 0x00, 0x00, command});
            return b;
        };
        OPEN_OR_SKIP(l);
        EXPECT_EQ(Hex(LastPacket()), Hex(with(zero, 0x12)))
            << "the start-up packet switches the packet watchdog on";
        SetForces({c.f0, c.f1});
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex(with(c.packet, 0x14)));
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex(c.packet)) << "later packets carry no command";
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Controller().pktWatchdogState, 1);
        EXPECT_EQ(Controller().encWatchdogState, 1);
        EXPECT_EQ(Controller().outOfStep, 0);
        {
            ServerLock lock;
            ASSERT_EQ(DCClose(), 1) << PF_ALL.errorText;
        }
        EXPECT_EQ(PF_ALL.channel, nullptr);
        auto rows = Rows();
        ASSERT_GE(rows.size(), 5u) << sim->Record();
        EXPECT_EQ(rows[0].back(), "packet-watchdog-on");
        EXPECT_EQ(rows[1].back(), "encoder-watchdog-on");
        EXPECT_EQ(rows[2][1], c.hapsim0);
        EXPECT_EQ(rows[2][2], c.hapsim1);
        EXPECT_EQ(rows.back()[1], "0") << "closing leaves zero force";
        EXPECT_NE(sim->Log().find("goodbye"), std::string::npos) << sim->Log();
    }
}

TEST_F(ImcOnHapsim, DmoAndWatchdogChangesWhileServoing) {
    OPEN_OR_SKIP(Layout{});
    for (int k = 0; k < 3; ++k) ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
    const struct {
        const char *line;
        uint8_t command;
        const char *seen;
    } cases[] = {
        {"DMO ON", 0x16, "dmo-on"},
        {"PktWatchdog0 OFF", 0x13, "packet-watchdog-off"},
        {"EncWatchdog0 OFF", 0x15, "encoder-watchdog-off"},
        {"DMO OFF", 0x17, "dmo-off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(Line(c.line).ok, 1);
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex({0xFF, 0x00, 0x00, 0xFE, 0x00, 0x00, c.command}));
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(LastPacket().size(), 3u) << "the command goes once";
        if (c.command == 0x16) {
            EXPECT_EQ(Line("DMO").answer, "DMO  1");
        }
    }
    EXPECT_EQ(Controller().pktWatchdogState, 0);
    EXPECT_EQ(Controller().encWatchdogState, 0);
    ASSERT_EQ(Cycle(), 1);
    std::string seen;
    for (const auto &row : Rows())
        if (!row.back().empty()) seen += row.back() + " ";
    EXPECT_EQ(
        seen,
        "packet-watchdog-on encoder-watchdog-on dmo-on packet-watchdog-off encoder-watchdog-off dmo-off ");
}

// Raw counts wrap in their width; the position keeps counting across the limit.
TEST_F(ImcOnHapsim, RawCountsWrapAround) {
    const struct {
        int imode;
        double before, after;
    } cases[] = {
        {0, 127, 129},     // 0x7F to 0x81 adds 2, not -254
        {4, 32767, 32769}, // 0x7FFF to 0x8001
        {4, -32767, -32770},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        Layout l;
        l.axes = 1;
        l.imode = c.imode;
        OPEN_OR_SKIP(l);
        PF_ALL.axes[0].rawPos = 0; // hapsim starts at count 0
        for (double at : {c.before, c.after}) {
            ASSERT_TRUE(Control(*sim, "place 0 " + std::to_string(at)));
            ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText; // this packet's reply has the new count
            ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
            EXPECT_EQ(PF_ALL.axes[0].rawPos, at);
        }
        ServerLock lock;
        ASSERT_EQ(DCClose(), 1);
        sim.reset();
    }
}

TEST_F(ImcOnHapsim, TogglesInGroupsOfEight) {
    Layout l;
    l.axes = 1;
    l.toggles = 10;
    l.imode = 1;
    OPEN_OR_SKIP(l);
    ASSERT_TRUE(Control(*sim, "press 1"));
    ASSERT_TRUE(Control(*sim, "press 9"));
    ASSERT_EQ(Cycle(), 1); // the reply to the start-up packet: sent before the presses, group 0
    auto states = [] {
        std::string s;
        for (const PF_Toggle &t : ToggleRecords()) s += t.state ? '1' : '0';
        return s;
    };
    ASSERT_EQ(Cycle(), 1); // group 1: toggles 8 and 9
    EXPECT_EQ(states(), "0000000001");
    ASSERT_EQ(Cycle(), 1); // group 0 again
    EXPECT_EQ(states(), "0100000001");
    ASSERT_TRUE(Control(*sim, "release 1"));
    ASSERT_EQ(Cycle(), 1); // group 1
    ASSERT_EQ(Cycle(), 1); // group 0
    EXPECT_EQ(states(), "0000000001");
}

// An open controller keeps the layout and packet format it was negotiated with: its buffers and
// record indexes are sized and placed for them, and the servo tick goes on using them.
TEST_F(ImcOnHapsim, LayoutLinesRefusedWhileOpen) {
    OPEN_OR_SKIP(Layout{});
    for (const char *line : {"IMC0: COM1 115200 200 0 0", "IMC0: COM1 115200 2 0 9", "IMC0: COM1 115200",
                             "IMC1: COM1 115200 2 0 0", "IMode0: 7", "Mode0: 1"}) {
        SCOPED_TRACE(line);
        {
            ServerLock lock;
            PF_ALL.errorNumber = 0;
            ClearServerError();
        }
        EXPECT_EQ(Line(line).ok, 0);
        EXPECT_EQ(PF_ALL.errorNumber, 6513);
        EXPECT_NE(std::string(PF_ALL.errorText).find("not changed: the device is open"), std::string::npos)
            << PF_ALL.errorText;
        EXPECT_EQ(Block().imcCount, 1);
        EXPECT_EQ(Controller().axisCount, 2);
        EXPECT_EQ(Controller().valuatorCount, 0);
        EXPECT_EQ(PF_ALL.numAxes, 2);
        EXPECT_EQ(Line("IMC0").answer, "IMC0  COM1 115200 2 0 0");
        EXPECT_EQ(Line("IMode0").answer, "IMode0  0");
        EXPECT_EQ(Line("Mode0").answer, "Mode0  0");
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
    }
    EXPECT_EQ(Controller().outOfStep, 0);
}

// Every recovery path, with a fault injected into the reply of the next packet.
struct Fault {
    const char *name;
    std::vector<const char *> lines; // control lines; "Generic0 1" is a configuration line
    bool recovers;
    bool reconnects; // a renegotiation was needed
    const char *message;
    uint16_t number;
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.name;
}

class ImcRecovery : public ImcOnHapsim, public ::testing::WithParamInterface<Fault> {};

// The line rates on the device's line, watched from a second opener every 2 ms (only a privileged
// process passes the exclusive open; otherwise nothing is watched).
class LineRates {
  public:
    explicit LineRates(const std::string &pty) {
        fd_ = ::open(pty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            while (!stop_) {
                termios t{};
                if (tcgetattr(fd_, &t) == 0 && (rates_.empty() || rates_.back() != cfgetospeed(&t)))
                    rates_.push_back(cfgetospeed(&t));
                usleep(2000);
            }
        });
    }
    ~LineRates() { Stop(); }
    bool Watched() const { return fd_ >= 0; }
    // Stops watching; the last of the driver's two rates (9600 and 115200) the line stood at, or 0.
    // The closing restores the line's own rate after it.
    speed_t LastDriven() {
        Stop();
        for (size_t k = rates_.size(); k-- > 0;)
            if (rates_[k] == B9600 || rates_[k] == B115200) return rates_[k];
        return 0;
    }

  private:
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<speed_t> rates_;
    std::thread thread_;
};

TEST_P(ImcRecovery, FaultInTheReply) {
    const Fault &f = GetParam();
    OPEN_OR_SKIP(Layout{});
    LineRates rates(sim->PtyPath());
    for (int k = 0; k < 3; ++k) ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
    SetForces({1000, -1000});
    ASSERT_EQ(Cycle(), 1);
    auto generic = [](const char *line) { return std::string(line).rfind("Generic", 0) == 0; };
    for (const char *line : f.lines)
        if (!generic(line)) {
            ASSERT_TRUE(Control(*sim, line));
        }
    ASSERT_EQ(Cycle(), 1); // the packet whose reply the fault hits
    for (const char *line : f.lines)
        if (generic(line)) {
            ASSERT_EQ(Line(line).ok, 1);
        }
    ServerLock lock;
    const int got = DCGetData();
    if (f.recovers) {
        ASSERT_EQ(got, 1) << PF_ALL.errorText;
        EXPECT_EQ(PF_ALL.generic[0], 0.0);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(DCPutData(), 1);
            ASSERT_EQ(DCGetData(), 1) << PF_ALL.errorText;
        }
        EXPECT_EQ(Controller().outOfStep, 0);
        EXPECT_EQ(PF_ALL.errorFlag, 0) << PF_ALL.errorText;
        EXPECT_EQ(sim->Log().find("reconnect wake-up") != std::string::npos, f.reconnects) << sim->Log();
        return;
    }
    EXPECT_EQ(got, 0);
    EXPECT_NE(std::string(PF_ALL.errorText).find(f.message), std::string::npos) << PF_ALL.errorText;
    EXPECT_NE(std::string(PF_ALL.errorText).find("IMC_Read leaving- (IMC_Reconnect Failed)"),
              std::string::npos);
    EXPECT_EQ(PF_ALL.errorNumber, f.number);
    EXPECT_EQ(Controller().port, -1) << "the port was given up";
    if (rates.Watched()) {
        // The controller never answered the wake-up at 9600: it still listens at its own rate.
        EXPECT_EQ(rates.LastDriven(), static_cast<speed_t>(B115200)) << "the zero went out at 115200";
    }
    auto rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()[1], "0") << "the port was given up with zero force";
    PF_ALL.deviceInitialized = 0; // closing would only time out on the closed port
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImcRecovery,
    ::testing::Values(
        Fault{"NoReply", {"drop"}, true, false, "", 0},           // short reply: nothing within the time-out
        Fault{"BadFirstByte", {"corrupt 0"}, true, false, "", 0}, // resynchronised on the next 0xFF
        Fault{"Garbage", {"garbage 20"}, true, false, "", 0},     // noise ahead of the reply
        Fault{"GenericOneShot", {"Generic0 1"}, true, false, "", 0}, // a good reply treated as bad once
        // Noise where the reply belongs, and the packet sent again goes unanswered: the noise is
        // no reply to take positions from, so the controller is negotiated again.
        Fault{"NoiseThenSilence", {"garbage 20", "silent 800"}, true, true, "", 0},
        Fault{
            "ReconnectSucceeds", {"silent 1500"}, true, true, "", 0}, // the resent packet's reply is lost too
        Fault{"ReconnectFails",
              {"silent forever"},
              false,
              false,
              "IMC_Reconnect(bad protocol return packet)",
              6019},
        Fault{"ReconnectRefused",
              {"reconnect no", "silent 1500"},
              false,
              false,
              "IMC_Reconnect(bad protocol return packet)",
              6019}),
    [](const ::testing::TestParamInfo<Fault> &info) { return std::string(info.param.name); });

} // namespace
