// The IForce driver on real pseudo-terminals: byte-exact cases against a device end the test drives
// itself, and the shipped configuration, a silent stick and a noisy line against hapsim.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/zandrel.h"
#include "devices/device_channel.h"
#include "devices/iforce/iforce_protocol.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/servo_iterate.h"
#include "tests/devices/pty_peer.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/setup_line.h"

namespace {

using ptypeer::Bytes;
using ptypeer::PtyPeer;

// One configuration line as the Setup handler passes it: the generic parser, then the driver's.
std::string lastDriverAnswer;

int Line(const std::string &line) {
    setupline::Result r = setupline::Run(line);
    lastDriverAnswer = r.driverAnswered ? r.answer : "";
    return r.ok;
}

// The driver's answer to the last line's query, which the Setup reply carries.
std::string DriverAnswer() {
    return lastDriverAnswer;
}

Bytes Command(uint8_t c) {
    Bytes f(4);
    iforce::BuildFrame(f.data(), c, nullptr, 0);
    return f;
}

Bytes Frame(uint8_t type, Bytes data) {
    Bytes f(data.size() + 4);
    iforce::BuildFrame(f.data(), type, data.data(), data.size());
    return f;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A stick that answers every start-up command with its own frame type ('S' for 0x81); before its
// first answer it sends bytes that start no frame and a frame of a type nobody waits for.
Bytes AnswerStartup(Bytes &pending, bool &first, const Bytes &chunk) {
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    Bytes out;
    while (pending.size() >= 4) {
        if (pending[0] != '+') {
            pending.erase(pending.begin());
            continue;
        }
        const size_t n = pending[2] + 4u;
        if (pending.size() < n) break;
        const uint8_t type = pending[1];
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
        if (std::strchr("RVDNMAP", type) == nullptr && type != iforce::kHello) continue;
        if (first) {
            out = Join({out, {0x01, 0x70, 0x55}, Frame('Q', {1, 2})});
            first = false;
        }
        out = Join({out, Command(type == iforce::kHello ? static_cast<uint8_t>(iforce::kHelloReply) : type)});
    }
    return out;
}

class IForceTest : public ::testing::Test {
  protected:
    // Each test runs in its own process: the line closes with it, without the closing dialogue.
    void TearDown() override { unsetenv("ZANDREL_COM1"); }

    // The shipped stick's counts on the CLIENT servo driver; the port is COM1.
    static void Configure(double timerMs, int toggles = 16) {
        for (const std::string &l : {std::string("Version: 2.0"), std::string("NumPAxes: 2"),
                                     "NumToggles: " + std::to_string(toggles), std::string("NumNPAxes: 0"),
                                     std::string("DeviceType: IForce"), std::string("Servo: CLIENT"),
                                     "Timer: " + std::to_string(timerMs), std::string("IFORCE: COM1 38400")})
            ASSERT_EQ(Line(l), 1) << l << ": " << PF_ALL.errorText;
    }

    static int HostFd() { return static_cast<DeviceFdPrivate *>(PF_ALL.channel->priv.get())->fd; }

    // Opens the device on a scripted stick; the peer answers the dialogue.
    void OpenScripted(double timerMs) {
        peer_ = std::make_unique<PtyPeer>(
            [this](const Bytes &chunk) { return AnswerStartup(pending_, first_, chunk); });
        ASSERT_TRUE(peer_->Ok());
        setenv("ZANDREL_COM1", peer_->Path().c_str(), 1);
        Configure(timerMs);
        ASSERT_EQ(Line("DC_Initialize: 1"), 1) << PF_ALL.errorText;
    }

    Bytes pending_;
    bool first_ = true;
    std::unique_ptr<PtyPeer> peer_; // last: its thread uses the members above until it goes
};

TEST_F(IForceTest, ParsesItsKeyAndRefusesWhatDoesNotFit) {
    ASSERT_EQ(Line("DeviceType: CHForceFX"), 1);
    EXPECT_EQ(Line("iforce COM2 38400"), 1); // another key
    EXPECT_EQ(Line("IFORCE COM2 38400"), 1);
    EXPECT_EQ(Line("IFORCE"), 1);
    EXPECT_EQ(DriverAnswer(), "IFORCE  COM2 38400");

    struct Case {
        const char *line;
        uint16_t number;
        const char *message;
    } cases[] = {
        {"IFORCE COM3", 5001, "IForce_Parse(No IForce baud)"},
        {"IFORCE COM1234567890 38400", 5003, "IForce_Parse(IForce port name longer than 9 characters)"},
        {"IFORCE COM1 1234567890123456", 5004, "IForce_Parse(IForce baud longer than 15 characters)"},
    };
    for (const Case &c : cases) {
        ClearServerError();
        PF_ALL.errorNumber = 0;
        EXPECT_EQ(Line(c.line), 0) << c.line;
        EXPECT_EQ(PF_ALL.errorNumber, c.number) << c.line;
        EXPECT_NE(std::strstr(PF_ALL.errorText, c.message), nullptr) << PF_ALL.errorText;
    }
    // The missing baud still took the port name; the long values changed nothing.
    Line("IFORCE");
    EXPECT_EQ(DriverAnswer(), "IFORCE  COM3 38400");
}

TEST_F(IForceTest, RefusesFewerRecordsThanItUses) {
    Configure(1.0, 8);
    EXPECT_EQ(Line("DC_Initialize: 1"), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 5043);
    EXPECT_NE(std::strstr(PF_ALL.errorText, "IForce_Init(needs 2 axis records and 16 toggles, has 2 and 8)"),
              nullptr)
        << PF_ALL.errorText;
}

// The dialogue skips noise and a frame of another type, and ends with the reporting period.
TEST_F(IForceTest, DialogueEndsWithTheReportingPeriod) {
    struct Case {
        double timerMs;
        Bytes reporting;
    } cases[] = {{1.0, {0x2B, 0x91, 0x01, 0x01, 0xBA}}, {2.5, {0x2B, 0x91, 0x01, 0x02, 0xB9}}};
    for (const Case &c : cases) {
        OpenScripted(c.timerMs);
        const Bytes expected =
            Join({Command('R'), Command(0x81), Command('R'), Command(0x81), Command('V'), Command('D'),
                  Command('N'), Command('M'), Command('A'), Command('P'), Command(0x83), c.reporting});
        ASSERT_TRUE(peer_->WaitReceived(expected.size()));
        EXPECT_EQ(peer_->Received(), expected) << c.timerMs;
        // The check bytes of the commands, as the device expects them.
        EXPECT_EQ(Command('R')[3], 0x79);
        EXPECT_EQ(Command(0x84)[3], 0xAF);
        PF_ALL.channel.reset(); // no closing dialogue between the cases
        PF_ALL.deviceInitialized = 0;
        PF_ALL.deviceType[0] = '\0';
        peer_.reset();
        pending_.clear();
        first_ = true;
    }
}

TEST_F(IForceTest, ForceFramesTruncateAndWrap) {
    OpenScripted(1.0);
    struct Case {
        double f0, f1;
        uint8_t b0, b1;
    } cases[] = {
        {100.7, -1.5, 0x64, 0xFF},   {300, 0, 0x2C, 0x00},      {-128, 127, 0x80, 0x7F},
        {-129.9, 128.2, 0x7F, 0x80}, {0.99, -0.99, 0x00, 0x00}, {1e300, NAN, 0x00, 0x00},
        {256, -256, 0x00, 0x00},
    };
    for (const Case &c : cases) {
        peer_->ClearReceived();
        PF_ALL.axes[0].forceOut = c.f0;
        PF_ALL.axes[1].forceOut = c.f1;
        ASSERT_EQ(DCPutData(), 1);
        ASSERT_TRUE(peer_->WaitReceived(6));
        EXPECT_EQ(peer_->Received(), Frame(0xA7, {c.b0, c.b1})) << c.f0 << " " << c.f1;
    }
    EXPECT_EQ(Frame(0xA7, {0x64, 0xFF})[5], 0x15);
}

TEST_F(IForceTest, ReaderTakesTheNewestGoodReport) {
    OpenScripted(1.0);
    const Bytes a = {0x2B, 0x70, 0x04, 0x80, 0x40, 0x05, 0x80, 0x1A}; // 128, 64, buttons 0, 2, 15
    const Bytes b = Frame('p', {10, 250, 0x02, 0x00});                // 10, 250, button 1
    Bytes bBad = b;
    bBad.back() ^= 0xFF;
    struct Case {
        const char *name;
        Bytes line;
        double x, y;
        unsigned buttons; // bit i: toggle i; the prior state is x = y = 7, toggles 0x5555
    } cases[] = {
        {"one report", a, 128, 64, 0x8005},
        {"two reports: the later", Join({a, b}), 10, 250, 0x0002},
        {"a later report with a bad check byte: the earlier", Join({a, bBad}), 128, 64, 0x8005},
        {"noise, then a report", Join({{0x2B, 0x70, 0x11}, b}), 10, 250, 0x0002},
        {"seven bytes: nothing changes", Bytes(a.begin(), a.begin() + 7), 7, 7, 0x5555},
        {"a report cut short after a good one: the good one", Join({b, Bytes(a.begin(), a.begin() + 5)}), 10,
         250, 0x0002},
    };
    for (const Case &c : cases) {
        PF_ALL.axes[0].rawPos = PF_ALL.axes[1].rawPos = 7;
        for (int i = 0; i < 16; ++i) PF_ALL.toggles[i].state = (0x5555 >> i) & 1;
        peer_->Write(c.line);
        ASSERT_TRUE(ptypeer::WaitReadable(HostFd(), static_cast<int>(c.line.size())));
        ASSERT_EQ(DCGetData(), 1) << c.name;
        EXPECT_EQ(PF_ALL.axes[0].rawPos, c.x) << c.name;
        EXPECT_EQ(PF_ALL.axes[1].rawPos, c.y) << c.name;
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(PF_ALL.toggles[i].state, (c.buttons >> i) & 1) << c.name << " " << i;
    }
}

TEST_F(IForceTest, CloseLeavesZeroForceAndReleasesTheDriver) {
    OpenScripted(1.0);
    PF_ALL.axes[0].forceOut = 50;
    peer_->ClearReceived();
    ASSERT_EQ(DCPutData(), 1);
    ASSERT_TRUE(peer_->WaitReceived(6));
    peer_->ClearReceived();
    testing::internal::CaptureStderr();
    ASSERT_EQ(Line("DC_Initialize: 0"), 1) << PF_ALL.errorText;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "closing...\n");
    const Bytes zero = Frame(0xA7, {0, 0});
    EXPECT_EQ(zero, Bytes({0x2B, 0xA7, 0x02, 0x00, 0x00, 0x8E}));
    // DCClose's own zero-force write, then the closer's, the disarm and the hello.
    EXPECT_EQ(peer_->Received(), Join({zero, zero, Command(0x84), Command(0x81)}));
    EXPECT_EQ(PF_ALL.channel, nullptr);
    EXPECT_STREQ(PF_ALL.deviceType, "");
}

// ---- against hapsim ----

class IForceOnHapsim : public IForceTest {
  protected:
    void SetUp() override {
        if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    }
};

TEST_F(IForceOnHapsim, ShippedConfigurationOpensAndServos) {
    hapsimfixture::Hapsim sim({"CHForceFX"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    // The device file names its configuration files from the repository root.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(ZANDREL_SOURCE_DIR), 0);
    Haptic_ID *id = nullptr;
    char devices[] = "config/HAPTIC.DEV";
    HAP_Status *s = HAP_Open(&id, "CHForceFX", devices);
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_FALSE(s->iserror) << s->description;
    s = HAP_StartServer(id);
    ASSERT_FALSE(s->iserror) << s->description;

    ASSERT_TRUE(sim.Send("place 0 0.2"));
    ASSERT_TRUE(sim.Send("place 1 -0.1"));
    ASSERT_TRUE(sim.Send("press 3"));
    float pos[2] = {};
    unsigned char states[2] = {}, histories[16] = {};
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) { // bounded: three seconds
        usleep(10000);
        ASSERT_FALSE(HAP_GetPos(id, pos)->iserror);
        ASSERT_FALSE(HAP_GetToggles(id, states, histories)->iserror);
        // 8-bit positions: 290 counts per radian, one count is 0.0035 rad; the position filter settles.
        seen = std::fabs(pos[0] - 0.2f) < 0.01f && std::fabs(pos[1] + 0.1f) < 0.01f && (states[0] & 0x08);
    }
    EXPECT_TRUE(seen) << pos[0] << " " << pos[1] << " " << int(states[0]) << "\n" << sim.Log();
    // A damaged report and noise on the line cost nothing but one report's freshness.
    ASSERT_TRUE(sim.Send("corrupt 7"));
    ASSERT_TRUE(sim.Send("garbage 30"));
    ASSERT_TRUE(sim.Send("place 0 -0.3"));
    seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        usleep(10000);
        ASSERT_FALSE(HAP_GetPos(id, pos)->iserror);
        seen = std::fabs(pos[0] + 0.3f) < 0.01f;
    }
    EXPECT_TRUE(seen) << pos[0];
    s = HAP_Close(&id);
    EXPECT_FALSE(s->iserror) << s->description;
}

TEST_F(IForceOnHapsim, SilentStickFailsTheStartUp) {
    hapsimfixture::Hapsim sim({"CHForceFX"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    ASSERT_TRUE(sim.Send("silent forever"));
    usleep(100000); // for hapsim's loop to read the line
    Configure(1.0);
    const double t0 = hapsimfixture::NowSeconds();
    EXPECT_EQ(Line("DC_Initialize: 1"), 0);
    const double took = hapsimfixture::NowSeconds() - t0;
    EXPECT_EQ(PF_ALL.errorNumber, 5000);
    EXPECT_NE(std::strstr(PF_ALL.errorText, "get_next_packet(read failed)IForce_Init(READ_pkt 1 failed)"),
              nullptr)
        << PF_ALL.errorText;
    EXPECT_GT(took, 0.9); // a hundred passes of 10 ms: about one second, not a time-out of the line
}

TEST_F(IForceOnHapsim, StartUpSurvivesNoiseBetweenFrames) {
    hapsimfixture::Hapsim sim({"CHForceFX"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Configure(1.0);
    std::atomic<bool> done{false};
    std::thread noise([&] {
        for (int i = 0; i < 200 && !done; ++i) { // bounded: two seconds
            sim.Send("garbage 20");
            usleep(10000);
        }
    });
    const int ok = Line("DC_Initialize: 1");
    done = true;
    noise.join();
    ASSERT_EQ(ok, 1) << PF_ALL.errorText << "\n" << sim.Log();
    ASSERT_EQ(Line("PF_StartServoing: 1"), 1);
    EXPECT_EQ(ServoIterateOnce(), 1);
}

// The stick stops reading while the servo pushes 62 counts (0.496 N m): once the line is full the
// tick's write stalls and fails, the queued forces are discarded and the zero is the last thing the
// stick reads when it reads again.
TEST_F(IForceOnHapsim, StalledLineStillGetsItsZero) {
    hapsimfixture::Hapsim sim({"CHForceFX"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Configure(1.0);
    for (const char *l :
         {"Axis0: 1, -100000, 100000, 1, 62, 8000, 8000", "Axis1: 1, -100000, 100000, 1, 62, 8000, 8000",
          "DC_Initialize: 1", "PF_StartServoing: 1"})
        ASSERT_EQ(Line(l), 1) << l << ": " << PF_ALL.errorText << sim.Log();
    for (int k = 0; k < 50; ++k) {
        ASSERT_EQ(ServoIterateOnce(), 1) << PF_ALL.errorText;
        usleep(1000);
    }
    ASSERT_TRUE(sim.Send("stall forever"));
    usleep(100000);
    int ticks = 0;
    while (ticks < 200000 && ServoIterateOnce() == 1) ++ticks; // bounded: the line holds far less
    ASSERT_LT(ticks, 200000) << "the line never filled";
    const std::string error = PF_ALL.errorText;
    EXPECT_NE(error.find("IForce_Write(LLC_SerialWrite failed)"), std::string::npos) << error;
    EXPECT_EQ(error.find("zero force not written"), std::string::npos) << error;
    ASSERT_TRUE(sim.Send("stall off"));
    usleep(300000);
    sim.Stop();
    const auto rows = sim.RecordRows();
    ASSERT_GT(rows.size(), 52u);
    std::printf("%d ticks filled the line; %zu force frames reached the stick\n", ticks, rows.size() - 1);
    size_t lastPush = rows.size() - 1;
    while (lastPush > 1 && std::stod(rows[lastPush][1]) == 0) --lastPush;
    EXPECT_NEAR(std::stod(rows[lastPush][1]), 0.496, 1e-9) << "pushing until the stall";
    for (size_t k = lastPush + 1; k < rows.size(); ++k) EXPECT_EQ(std::stod(rows[k][1]), 0) << "row " << k;
    EXPECT_EQ(std::stod(rows.back()[1]), 0) << "the stick's last force";
    EXPECT_EQ(std::stod(rows.back()[2]), 0);
    PF_ALL.channel.reset();
    PF_ALL.deviceInitialized = 0;
    PF_ALL.deviceType[0] = '\0';
}

TEST_F(IForceOnHapsim, ReportingPeriodAndForcesReachTheStick) {
    struct Period {
        double timerMs;
        const char *heard;
    } periods[] = {{1.0, "position reports every 1 ms"}, {2.5, "position reports every 2 ms"}};
    for (const Period &p : periods) {
        hapsimfixture::Hapsim sim({"CHForceFX"}, {.record = true});
        ASSERT_TRUE(sim.Started()) << sim.Log();
        Configure(p.timerMs);
        ASSERT_EQ(Line("DC_Initialize: 1"), 1) << PF_ALL.errorText << sim.Log();
        EXPECT_TRUE(sim.WaitForLog(p.heard)) << sim.Log();
        // The stick's motors take the 8-bit counts, 0.008 N m each (config/chforcefx.cfg).
        struct Force {
            double f0, f1;
            int c0, c1;
        } forces[] = {{100.7, -1.5, 100, -1}, {300, 0, 44, 0}, {-129.9, 128.2, 127, -128}};
        for (const Force &f : forces) {
            PF_ALL.axes[0].forceOut = f.f0;
            PF_ALL.axes[1].forceOut = f.f1;
            ASSERT_EQ(DCPutData(), 1);
            usleep(5000);
        }
        sim.Stop();
        const auto rows = sim.RecordRows();
        ASSERT_EQ(rows.size(), 1 + std::size(forces)) << sim.Record();
        for (size_t i = 0; i < std::size(forces); ++i) {
            EXPECT_NEAR(std::stod(rows[1 + i][1]), forces[i].c0 * 0.008, 1e-9) << i;
            EXPECT_NEAR(std::stod(rows[1 + i][2]), forces[i].c1 * 0.008, 1e-9) << i;
        }
        PF_ALL.channel.reset();
        PF_ALL.deviceInitialized = 0;
        PF_ALL.deviceType[0] = '\0';
    }
}

} // namespace
