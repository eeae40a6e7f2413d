// The force/torque sensor control "wFTS" on a real pseudo-terminal: its start-up dialogue on the
// worker, records across ticks, damaged records and noise, a short answer, removal, and a servo
// that keeps ticking while the dialogue runs; and against hapsim's simulated sensor.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/framework/instance_removal.h"
#include "controls/framework/registry_setup.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/servo_iterate.h"
#include "tests/devices/pty_peer.h"
#include "tests/support/control_fixture.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

using Octets = ptypeer::Bytes;
using ptypeer::PtyPeer;
using Values = std::array<int16_t, 6>;

Octets Record(const Values &v, bool badCheck = false) {
    Octets r{0x00};
    for (int16_t x : v) {
        r.push_back(static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8));
        r.push_back(static_cast<uint8_t>(x & 0xFF));
    }
    uint8_t sum = 0;
    for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    r.push_back(badCheck ? static_cast<uint8_t>(sum ^ 0x40) : sum);
    return r;
}

Octets Join(std::initializer_list<Octets> parts) {
    Octets all;
    for (const Octets &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A sensor that echoes each command with its line end, two acknowledgements and the prompt (one
// acknowledgement for "QS", which starts the stream). With cut set, it answers "CD B" short.
struct ScriptedSensor {
    bool cut = false;
    std::string line;
    Octets Answer(const Octets &chunk) {
        Octets out;
        for (uint8_t b : chunk) {
            if (b == 0x17) continue; // woken quietly
            if (b != '\r') {
                line.push_back(static_cast<char>(b));
                continue;
            }
            std::string a = line + "\r\n";
            if (line == "QS")
                a += "\x06";
            else
                a += (line.empty() ? "" : "\x06\x06") + std::string("\r\n>");
            if (cut && line == "CD B") a.resize(5);
            out.insert(out.end(), a.begin(), a.end());
            line.clear();
        }
        return out;
    }
};

class ForceTorqueTest : public ControlTest {
  protected:
    void SetUp() override {
        if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
        ASSERT_TRUE(OpenDummy(2, 0, 0));
        ASSERT_EQ(AddCntls(), 1);
    }
    void TearDown() override { unsetenv("ZANDREL_COM1"); }

    static void PokeComport(uint16_t fts, uint16_t port) {
        ASSERT_EQ(PokeItems({{fts, 0, 1, Bytes<uint16_t>({port})}}), 1) << PF_ALL.errorText;
        EXPECT_EQ(At(fts).pokeBits[0], 0); // the control clears its poke bits
    }

    static Values Read(uint16_t fts) {
        Values v{};
        for (int i = 0; i < 6; ++i)
            v[i] = static_cast<int16_t>(At(fts).Get<float>(static_cast<uint16_t>(1 + i)));
        return v;
    }

    // Ticks (bounded) until done() holds; the number of ticks, or -1.
    template <class Done> static int TickUntil(Done done, double seconds = 6) {
        const double end = hapsimfixture::NowSeconds() + seconds;
        for (int n = 1; hapsimfixture::NowSeconds() < end; ++n) {
            if (!ServoIterateOnce()) return -n;
            if (done()) return n;
            usleep(1000);
        }
        return -1;
    }

    // A few ticks with pauses, so bytes just written have surely been read.
    static void Settle() {
        for (int i = 0; i < 5; ++i) {
            usleep(5000);
            ServoIterateOnce();
        }
    }
};

TEST_F(ForceTorqueTest, StartsOnAWorkerAndDecodesTheStream) {
    ScriptedSensor sensor;
    PtyPeer peer([&](const Octets &c) { return sensor.Answer(c); });
    ASSERT_TRUE(peer.Ok());
    setenv("ZANDREL_COM1", peer.Path().c_str(), 1);
    const uint16_t fts = New("wFTS");
    PokeComport(fts, 1);

    // The servo keeps ticking while the dialogue waits on the sensor (its first drain alone lasts a
    // second); a dialogue inside the tick would allow one or two ticks in that time.
    const std::string dialogue =
        "\x17\rCD B\rSM 0\rTF 0\rTC 1, EE, 0, 0, 337, -900, 225, 0\rTF 1\rCD E\rQS\r";
    const int during = TickUntil([&] {
        Octets r = peer.Received();
        return std::string(r.begin(), r.end()) == dialogue;
    });
    EXPECT_GT(during, 100);
    Settle(); // the worker sees the last answer and the stream opens

    // The Part's own record, then a record split across two ticks.
    peer.Write({0x00, 0x00, 0x0A, 0xFF, 0xF6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});
    EXPECT_GT(TickUntil([&] { return Read(fts) == Values{10, -10, 0, 0, 0, 1}; }), 0);
    const Values b{1, 2, 3, -4, 5, -32768};
    const Octets rb = Record(b);
    peer.Write(Octets(rb.begin(), rb.begin() + 6));
    Settle();
    EXPECT_EQ(Read(fts), (Values{10, -10, 0, 0, 0, 1}));
    peer.Write(Octets(rb.begin() + 6, rb.end()));
    EXPECT_GT(TickUntil([&] { return Read(fts) == b; }), 0);

    // A damaged record is dropped and the next one right behind it counts; noise before a record
    // start is skipped.
    const Values c{100, 200, 300, 400, 500, 600}, d{-1, -2, -3, -4, -5, -6};
    peer.Write(Record(c, true));
    Settle();
    EXPECT_EQ(Read(fts), b);
    peer.Write(Join({Record(c, true), Record(d)}));
    EXPECT_GT(TickUntil([&] { return Read(fts) == d; }), 0);
    peer.Write(Join({{0x05, 0x07}, Record(c)}));
    EXPECT_GT(TickUntil([&] { return Read(fts) == c; }), 0);

    // Removal ends the stream with a carriage return and closes the line.
    peer.ClearReceived();
    ASSERT_EQ(DeInstantiate(fts), 1);
    EXPECT_EQ(peer.Received(), Octets{'\r'});
    EXPECT_TRUE(peer.WaitHostGone());
}

// Two sensors streaming at once, each record arriving in two halves that interleave with the
// other sensor's: each instance assembles its own stream.
TEST_F(ForceTorqueTest, TwoSensorsStreamingAtOnceKeepTheirRecordsApart) {
    ScriptedSensor sensorA, sensorB;
    PtyPeer peerA([&](const Octets &c) { return sensorA.Answer(c); });
    PtyPeer peerB([&](const Octets &c) { return sensorB.Answer(c); });
    ASSERT_TRUE(peerA.Ok() && peerB.Ok());
    setenv("ZANDREL_COM1", peerA.Path().c_str(), 1);
    setenv("ZANDREL_COM2", peerB.Path().c_str(), 1);
    const uint16_t a = New("wFTS"), b = New("wFTS");
    PokeComport(a, 1);
    PokeComport(b, 2);
    auto streaming = [](PtyPeer &peer) {
        Octets r = peer.Received();
        const std::string text(r.begin(), r.end());
        return text.size() >= 3 && text.compare(text.size() - 3, 3, "QS\r") == 0;
    };
    EXPECT_GT(TickUntil([&] { return streaming(peerA) && streaming(peerB); }), 0);
    Settle();
    const Values va{1, 2, 3, 4, 5, 6}, vb{-7, -8, -9, 10, 11, 12};
    const Octets ra = Record(va), rb = Record(vb);
    peerA.Write(Octets(ra.begin(), ra.begin() + 7));
    peerB.Write(Octets(rb.begin(), rb.begin() + 7));
    Settle();
    peerA.Write(Octets(ra.begin() + 7, ra.end()));
    peerB.Write(Octets(rb.begin() + 7, rb.end()));
    EXPECT_GT(TickUntil([&] { return Read(a) == va && Read(b) == vb; }, 2), 0)
        << Read(a)[0] << " " << Read(b)[0];
    ASSERT_EQ(DeInstantiate(a), 1);
    ASSERT_EQ(DeInstantiate(b), 1);
    unsetenv("ZANDREL_COM2");
}

TEST_F(ForceTorqueTest, ShortAnswerFailsTheStartUpAndClosesTheLine) {
    ScriptedSensor sensor;
    sensor.cut = true;
    PtyPeer peer([&](const Octets &c) { return sensor.Answer(c); });
    ASSERT_TRUE(peer.Ok());
    setenv("ZANDREL_COM1", peer.Path().c_str(), 1);
    const uint16_t fts = New("wFTS");
    PokeComport(fts, 1);
    // The failure is recorded by the first tick after the worker gave up; that error stops the servo.
    EXPECT_LT(TickUntil([] { return false; }, 8), -1);
    EXPECT_NE(std::strstr(PF_ALL.errorText, "FTInit(hosed 5)FTControl(FTStart failed)"), nullptr)
        << PF_ALL.errorText;
    EXPECT_EQ(PF_ALL.errorNumber, 11018);
    EXPECT_TRUE(peer.WaitHostGone());
    // Started once: no second attempt, even with a new port number.
    ClearServerError();
    PF_ALL.errorNumber = 0;
    peer.ClearReceived();
    PokeComport(fts, 1);
    Settle();
    EXPECT_TRUE(peer.Received().empty());
}

TEST_F(ForceTorqueTest, RemovalWithoutAPortWritesNothing) {
    PtyPeer peer;
    ASSERT_TRUE(peer.Ok());
    setenv("ZANDREL_COM1", peer.Path().c_str(), 1);
    const uint16_t fts = New("wFTS");
    Settle();
    ASSERT_EQ(DeInstantiate(fts), 1);
    usleep(20000);
    EXPECT_TRUE(peer.Received().empty());
    EXPECT_TRUE(peer.HostGone()); // never opened
    EXPECT_EQ(PF_ALL.errorFlag, 0);
}

TEST_F(ForceTorqueTest, RemovalDuringTheDialogueEndsIt) {
    PtyPeer peer; // a sensor that never answers
    ASSERT_TRUE(peer.Ok());
    setenv("ZANDREL_COM1", peer.Path().c_str(), 1);
    const uint16_t fts = New("wFTS");
    PokeComport(fts, 1);
    ASSERT_EQ(ServoIterateOnce(), 1);  // asks for the start-up
    ASSERT_TRUE(peer.WaitReceived(1)); // the wake-up byte: the dialogue is under way
    ASSERT_EQ(DeInstantiate(fts), 1);
    EXPECT_TRUE(peer.WaitHostGone());
    EXPECT_EQ(PF_ALL.errorFlag, 0); // the instance is gone: its start-up has nothing to report
    EXPECT_EQ(ServoIterateOnce(), 1);
}

TEST_F(ForceTorqueTest, NoThreadForTheWorkerFailsTheStartUpNotTheRequest) {
    PtyPeer peer; // started before threads run out
    ASSERT_TRUE(peer.Ok());
    setenv("ZANDREL_COM1", peer.Path().c_str(), 1);
    // A default stack no address space can hold: creating a thread fails as it does when threads
    // run out.
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    uint16_t fts = kNoInstance;
    bool threw = false;
    try {
        fts = New("wFTS");
    } catch (...) {
        threw = true;
    }
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    ASSERT_FALSE(threw) << "the request ended in an exception";
    ASSERT_NE(fts, kNoInstance);
    EXPECT_EQ(PF_ALL.errorFlag, 0); // nothing to report while no sensor is asked for
    PokeComport(fts, 1);
    EXPECT_LT(TickUntil([] { return false; }, 2), -1);
    EXPECT_NE(
        std::strstr(PF_ALL.errorText, "FTInit(no worker thread for the start-up)FTControl(FTStart failed)"),
        nullptr)
        << PF_ALL.errorText;
    EXPECT_EQ(PF_ALL.errorNumber, 11018);
    EXPECT_TRUE(peer.HostGone()); // never opened
    ASSERT_EQ(DeInstantiate(fts), 1);
}

// ---- against hapsim's sensor ----

// hapsim beside the stick simulates the sensor on COM2; its path is in hapsim's log.
class SensorOnHapsim : public ForceTorqueTest {
  protected:
    void TearDown() override { unsetenv("ZANDREL_COM2"); }
    bool StartSim() {
        sim_ = std::make_unique<hapsimfixture::Hapsim>(
            std::vector<std::string>{"--sensor", "COM2", "CHForceFX"});
        if (!sim_->Started() || !sim_->WaitForLog("sensor on /dev/")) return false;
        const std::string log = sim_->Log();
        const size_t at = log.find("sensor on ") + std::strlen("sensor on ");
        setenv("ZANDREL_COM2", log.substr(at, log.find('\n', at) - at).c_str(), 1);
        return true;
    }
    std::unique_ptr<hapsimfixture::Hapsim> sim_;
};

TEST_F(SensorOnHapsim, StreamsItsValuesAndTheHandsPush) {
    ASSERT_TRUE(StartSim()) << sim_->Log();
    ASSERT_TRUE(sim_->Send("sensor 10 -10 0 0 0 1"));
    const uint16_t fts = New("wFTS");
    PokeComport(fts, 2);
    EXPECT_GT(TickUntil([&] { return Read(fts) == Values{10, -10, 0, 0, 0, 1}; }), 0) << sim_->Log();
    // A push of 0.5 on the stick's first axis adds 500 counts to ft1.
    ASSERT_TRUE(sim_->Send("push 0 0.5"));
    EXPECT_GT(TickUntil([&] { return Read(fts)[0] == 510; }), 0);
    ASSERT_TRUE(sim_->Send("sensor-fault checksum"));
    ASSERT_TRUE(sim_->Send("sensor 1 2 3 4 5 6"));
    EXPECT_GT(TickUntil([&] { return Read(fts) == Values{501, 2, 3, 4, 5, 6}; }), 0);
}

TEST_F(SensorOnHapsim, ShortAnswerFailsTheStartUp) {
    ASSERT_TRUE(StartSim()) << sim_->Log();
    ASSERT_TRUE(sim_->Send("sensor-fault short"));
    usleep(50000); // for hapsim to read the line
    const uint16_t fts = New("wFTS");
    PokeComport(fts, 2);
    EXPECT_LT(TickUntil([] { return false; }, 8), -1);
    EXPECT_NE(std::strstr(PF_ALL.errorText, "FTInit(hosed 3)FTControl(FTStart failed)"), nullptr)
        << PF_ALL.errorText;
}

} // namespace
