// The older motion-controller protocol against hapsim --old on a real pseudo-terminal: start-up,
// packets per Mode with the force gate, the status reply per device class and ladder, recovery,
// and close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/devices/imc_support.h"

namespace {

using namespace imctest;
using Bytes = std::vector<uint8_t>;

std::string States() {
    std::string s;
    for (const PF_Toggle &t : ToggleRecords()) s += t.state ? '1' : '0';
    return s;
}

// Cycles until a status reply was read (one every second packet), at most a few.
bool CycleToStatus() {
    for (int k = 0; k < 4; ++k) {
        bool status = Controller().pending == 1;
        if (!Cycle()) return false;
        if (status) return true;
    }
    return false;
}

class ImcOld : public ImcOnHapsim {};

// Start-up, the command sequence behind the first packets, the force gate and both formats.
TEST_F(ImcOld, PacketsPerModeAndForceGate) {
    const struct {
        int mode;
        double force;
        Bytes forces; // the force part behind FF once the gate is open
    } cases[] = {
        {0, -5000, {0xF0, 0x01}}, // saturated at -4095
        {1, 3000, {0x7F}},        // 3000 / 16 = 187 saturates rather than turning into -69
        {1, -40, {0xFD}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Layout l;
        l.axes = 1;
        l.toggles = 4;
        l.mode = c.mode;
        l.deviceType = "ZDYoke";
        OPEN_OR_SKIP(l, {"--old"});
        ASSERT_EQ(Controller().protocol, 0);
        const Bytes zero = c.mode == 0 ? Bytes{0xFF, 0, 0} : Bytes{0xFF, 0};
        auto with = [](Bytes b, const Bytes &tail) {
            b.insert(b.end(), tail.begin(), tail.end());
            return b;
        };
        EXPECT_EQ(Hex(LastPacket()), Hex(with(zero, {0xFE, 0x00, 0x15, 0xA5}))) << "packet watchdog on";
        SetForces({c.force});
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex(with(zero, {0xFE, 0x00, 0x1C, 0xA5}))) << "gate closed: zero force";
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex(with(zero, {0xFE, 0x00, 0x07, 0, 0, 0, 0, 0xA5})))
            << "status request";
        ASSERT_EQ(Line("DMO ON").ok, 1);
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex(with(zero, {0xFE, 0x00, 0x1A, 0xA5}))) << "DMO on, gate still shut";
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex(with(with({0xFF}, c.forces), {0xFE, 0x00, 0x07, 0, 0, 0, 0, 0xA5})));
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Hex(LastPacket()), Hex(with({0xFF}, c.forces)));
        ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
        EXPECT_EQ(Controller().outOfStep, 0);
        EXPECT_EQ(Controller().pktWatchdogState, 1);
        EXPECT_EQ(Controller().encWatchdogState, 1);
        ServerLock lock;
        ASSERT_EQ(DCClose(), 1) << PF_ALL.errorText;
        EXPECT_EQ(PF_ALL.channel, nullptr);
    }
}

// The status reply decoded by device class: pulled-low bits, the two ladders, the trigger.
TEST_F(ImcOld, StatusReplyPerClassAndLadder) {
    const struct {
        const char *deviceType;
        std::vector<int> pressed;
        const char *states;
        uint16_t trigger;
    } cases[] = {
        {"ZDTWheel", {0, 2}, "10100000", 0},  // class A: bits pulled low
        {"ZDWheel", {0, 1}, "11000000", 0},   // class B: first ladder, 188 -> 0x03
        {"ZDWheel", {1, 4}, "01001000", 0},   // class B: both ladders, 163 and 33
        {"ZDYoke", {2, 5}, "00100000", 0},    // class C: the first ladder only
        {"ZDJStick3", {0, 3}, "10010000", 1}, // the trigger on toggle 3 opens the gate
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.deviceType) + " " + c.states);
        Layout l;
        l.axes = 1;
        l.toggles = 8;
        l.valuators = 1;
        l.deviceType = c.deviceType;
        OPEN_OR_SKIP(l, {"--old"});
        for (int t : c.pressed) ASSERT_TRUE(Control(*sim, "press " + std::to_string(t)));
        ASSERT_TRUE(Control(*sim, "valuator 0 3"));
        ASSERT_TRUE(CycleToStatus()) << PF_ALL.errorText;
        ASSERT_TRUE(CycleToStatus()) << PF_ALL.errorText; // one asked for after the presses
        EXPECT_EQ(States(), c.states);
        EXPECT_EQ(Controller().trigger, c.trigger);
        EXPECT_EQ(PF_ALL.axes.at(1).rawPos, 3) << "the analog value s3 / 51";
        ServerLock lock;
        ASSERT_EQ(DCClose(), 1) << PF_ALL.errorText;
    }
}

TEST_F(ImcOld, ModeWithoutFormatRefused) {
    Layout l;
    l.axes = 1;
    l.deviceType = "ZDYoke";
    ASSERT_TRUE(Start(l, {"--old"}, "Mode0: 2\n") || skipped);
    if (skipped) GTEST_SKIP() << "no pseudo-terminals here";
    ServerLock lock;
    EXPECT_EQ(DCInit(), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 7056);
    EXPECT_NE(std::string(PF_ALL.errorText).find("IMC_Init_Old(Mode 2 has no packet format; use 0 or 1)"),
              std::string::npos)
        << PF_ALL.errorText;
}

struct OldFault {
    const char *name;
    std::vector<const char *> lines;
    bool recovers;
    bool reconnects; // a renegotiation was needed
    const char *message;
    uint16_t number;
};
void PrintTo(const OldFault &f, std::ostream *os) {
    *os << f.name;
}

class ImcOldRecovery : public ImcOnHapsim, public ::testing::WithParamInterface<OldFault> {};

TEST_P(ImcOldRecovery, FaultInTheReply) {
    const OldFault &f = GetParam();
    Layout l;
    l.axes = 2;
    l.deviceType = "ZDYoke";
    OPEN_OR_SKIP(l, {"--old"});
    for (int k = 0; k < 3; ++k) ASSERT_EQ(Cycle(), 1) << PF_ALL.errorText;
    for (const char *line : f.lines) ASSERT_TRUE(Control(*sim, line));
    ASSERT_EQ(Cycle(), 1); // the packet whose reply the fault hits
    ServerLock lock;
    const int got = DCGetData();
    if (f.recovers) {
        ASSERT_EQ(got, 1) << PF_ALL.errorText << sim->Log();
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(DCPutData(), 1);
            ASSERT_EQ(DCGetData(), 1) << PF_ALL.errorText;
        }
        EXPECT_EQ(Controller().outOfStep, 0);
        EXPECT_EQ(PF_ALL.errorFlag, 0) << PF_ALL.errorText;
        EXPECT_EQ(sim->Log().find("hapsim: reconnect\n") != std::string::npos, f.reconnects) << sim->Log();
        return;
    }
    EXPECT_EQ(got, 0);
    EXPECT_NE(std::string(PF_ALL.errorText).find(f.message), std::string::npos) << PF_ALL.errorText;
    EXPECT_EQ(PF_ALL.errorNumber, f.number);
    EXPECT_EQ(Controller().port, -1);
    PF_ALL.deviceInitialized = 0; // closing would only time out on the closed port
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImcOldRecovery,
    ::testing::Values(
        OldFault{"NoReply", {"drop"}, true, false, "", 0},
        OldFault{"BadFirstByte", {"corrupt 0"}, true, false, "", 0},
        OldFault{"ReconnectSucceeds", {"silent 1500"}, true, true, "", 0},
        // Noise where the reply belongs and the packet sent again unanswered: no positions from it.
        OldFault{"NoiseThenSilence", {"garbage 20", "silent 800"}, true, true, "", 0},
        // The read failure's 6054 follows the reconnection's 7011 and, an error too, takes the number.
        OldFault{"ReconnectFails",
                 {"silent forever"},
                 false,
                 false,
                 "IMC_Reconnect_Old(not enough zeroes)",
                 6054}),
    [](const ::testing::TestParamInfo<OldFault> &info) { return std::string(info.param.name); });

} // namespace
