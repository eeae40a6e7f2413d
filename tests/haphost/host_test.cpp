// The hosting loop end to end on loopback: a client drives a force through the host, then vanishes,
// stalls mid-request or sees the host stop; each time the device ends closed with zero force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "devices/device_channel.h"
#include "haphost/host.h"
#include "protocol/llc_socket.h"
#include "protocol/packet_layout.h"
#include "protocol/socket_transport.h"
#include "protocol/transport.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(uint8_t type, const Bytes &payload) {
    Bytes p(payload.size() + 4);
    p[0] = type;
    std::copy(payload.begin(), payload.end(), p.begin() + 3);
    FinishPacket(p.data(), static_cast<uint16_t>(p.size()), 0);
    return p;
}

Bytes Text(uint8_t type, const std::string &s) {
    return Packet(type, Bytes(s.begin(), s.end()));
}

class Host : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = LLC_SocketFreePort();
        host_ = std::thread([this] { result_ = HostRun(port_, nullptr, true); });
        for (int i = 0; i < 1000 && !client_; ++i) {
            if (ZDC_SocketClientCreate(&client_, "127.0.0.1", port_) != 1) {
                if (client_) client_->close(&client_);
                PF_Sleep(0.01);
            }
        }
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        if (client_) client_->close(&client_);
        HostRequestStop();
        if (host_.joinable()) host_.join();
    }

    Bytes Exchange(const Bytes &request) {
        size_t done = 0;
        while (done < request.size()) {
            long n = client_->write(client_, request.data() + done, request.size() - done);
            if (n < 0) return {};
            done += static_cast<size_t>(n);
        }
        Bytes reply(kServerPacketMax);
        size_t have = 0;
        while (have < 3 || have < Get16(reply.data() + 1, 0)) {
            long n = client_->read(client_, reply.data() + have, reply.size() - have, 1);
            if (n < 0) return {};
            have += static_cast<size_t>(n);
        }
        reply.resize(have);
        return reply;
    }

    // Opens the dummy device on the TIMER servo and starts a force of 0.5 on every axis.
    void DriveForce() {
        Bytes magic(2);
        Put16(magic.data(), kByteOrderMagic, 0);
        ASSERT_EQ(Exchange(Packet(kPacketInitialize, magic))[0], kPacketInitialize);
        for (const char *line :
             {"NumAxes: 3", "DeviceType: Dummy", "Servo: TIMER", "Axis0: 1 -1 1 1 0 2", "Axis1: 1 -1 1 1 0 2",
              "Axis2: 1 -1 1 1 0 2", "DC_Initialize: 1", "PF_StartServoing: 1"})
            ASSERT_EQ(Exchange(Text(kPacketSetup, line))[0], kPacketSetup) << line;
        Bytes reply = Exchange(Text(kPacketInstantiate, "wFOR"));
        ASSERT_EQ(reply[0], kPacketInstantiate);
        uint16_t instance = Get16(reply.data() + 5, 0);
        Bytes poke{1, 0, 0, 0, 0, 0, 0};
        Put16(poke.data() + 1, instance, 0);
        Put16(poke.data() + 5, 7, 0); // active, desForce1..3, Time1..3
        poke.resize(7 + 2 + 6 * 4);
        int16_t on = 1;
        std::memcpy(poke.data() + 7, &on, 2);
        const float values[] = {0.5f, 0.5f, 0.5f, -1.0f, -1.0f, -1.0f};
        std::memcpy(poke.data() + 9, values, sizeof values);
        ASSERT_EQ(Exchange(Packet(kPacketPoke, poke))[0], kPacketAck);
        bool forced = false;
        for (int i = 0; i < 2000 && !forced; ++i) {
            PF_Sleep(0.002);
            ServerLock lock;
            forced = PF_ALL.axes.size() == 3 && PF_ALL.axes[2].forceOut == 0.5;
        }
        ASSERT_TRUE(forced);
    }

    void ExpectDeviceSafe() {
        if (host_.joinable()) host_.join();
        EXPECT_EQ(result_, 0);
        ServerLock lock;
        EXPECT_EQ(PF_ALL.deviceInitialized, 0);
        EXPECT_EQ(PF_ALL.servoRunning, 0);
        EXPECT_FALSE(ServoDriverActive());
        for (const PF_Axis &a : PF_ALL.axes) EXPECT_EQ(a.forceOut, 0);
    }

    int port_ = 0;
    int result_ = -1;
    std::thread host_;
    Transport *client_ = nullptr;
};

uint32_t Ticks() {
    ServerLock lock;
    return PF_ALL.tickCount;
}

// The host waits for a request inside the receive: the servo must tick on meanwhile (the wait
// holds no lock), and a COMM servo ticks once per request, never on the wait's time-outs.
TEST_F(Host, WaitingForARequestNeitherStallsTheServoNorTicksIt) {
    DriveForce();
    const uint32_t before = Ticks();
    PF_Sleep(0.35);
    EXPECT_GT(Ticks(), before + 100) << "the TIMER servo stood still while the host waited";

    for (const char *line : {"PF_StartServoing: 0", "Servo: COMM", "PF_StartServoing: 1"})
        ASSERT_EQ(Exchange(Text(kPacketSetup, line))[0], kPacketSetup) << line;
    const uint32_t started = Ticks();
    PF_Sleep(0.35); // several of the wait's time-outs
    EXPECT_EQ(Ticks(), started);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Exchange(Text(kPacketSetup, "DMO"))[0], kPacketSetup);
    EXPECT_EQ(Ticks(), started + 3);
}

TEST_F(Host, ClientThatVanishesLeavesZeroForce) {
    DriveForce();
    client_->close(&client_); // no Terminate: the connection just goes
    ExpectDeviceSafe();
}

TEST_F(Host, ClientStalledMidRequestIsDropped) {
    DriveForce();
    uint8_t half[2] = {kPacketDrive, 4};
    ASSERT_EQ(client_->write(client_, half, 2), 2);
    ExpectDeviceSafe(); // after the stall limit
}

TEST_F(Host, PeerOfTheOtherByteOrderIsServedOverTcp) {
    Bytes init(6);
    init[0] = kPacketInitialize;
    Put16(init.data() + 1, 6, 1);
    Put16(init.data() + 3, kByteOrderMagic, 1);
    init[5] = kPacketTrailer;
    ASSERT_EQ(client_->write(client_, init.data(), init.size()), 6);
    uint8_t reply[6];
    size_t have = 0;
    while (have < 6) {
        long n = client_->read(client_, reply + have, 6 - have, 1);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(reply[0], kPacketInitialize);
    EXPECT_EQ(Get16(reply + 1, 1), 6); // the length in the peer's own order
    client_->close(&client_);
    ExpectDeviceSafe();
}

// A configuration line from the network naming a terminal of this machine is refused before the
// terminal is touched: its settings and its typed-ahead input stay as they were.
TEST_F(Host, SetupLineNamingAPseudoTerminalIsRefused) {
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal available";
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_EQ(write(master, "ls\n", 3), 3);
    Bytes magic(2);
    Put16(magic.data(), kByteOrderMagic, 0);
    ASSERT_EQ(Exchange(Packet(kPacketInitialize, magic))[0], kPacketInitialize);
    for (const char *line : {"NumPAxes: 2", "DeviceType: ZDJStick3"})
        ASSERT_EQ(Exchange(Text(kPacketSetup, line))[0], kPacketSetup) << line;
    Bytes reply = Exchange(Text(kPacketSetup, std::string("IMC0: ") + name + " 115200 2 0 0"));
    ASSERT_GE(reply.size(), 8u);
    EXPECT_EQ(reply[0], kPacketError);
    EXPECT_EQ(Get16(reply.data() + 4, 0), 6007);
    EXPECT_NE(std::string(reply.begin(), reply.end()).find("not open to remote clients"), std::string::npos);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    char typed[8];
    EXPECT_EQ(read(slave, typed, sizeof typed), 3) << "the typed-ahead input is still there";
    close(slave);
    close(master);
    client_->close(&client_);
    ExpectDeviceSafe();
}

TEST_F(Host, StopRequestEndsTheSession) {
    DriveForce();
    HostRequestStop();
    ExpectDeviceSafe();
}

// Under the COMM driver the servo ticks with each request; an idle client must not keep the host
// from hearing a stop request and leaving the device safe.
TEST_F(Host, StopRequestEndsAnIdleCommSession) {
    Bytes magic(2);
    Put16(magic.data(), kByteOrderMagic, 0);
    ASSERT_EQ(Exchange(Packet(kPacketInitialize, magic))[0], kPacketInitialize);
    for (const char *line : {"NumAxes: 1", "DeviceType: Dummy", "Servo: COMM", "Axis0: 1 -1 1 1 0 2",
                             "DC_Initialize: 1", "PF_StartServoing: 1"})
        ASSERT_EQ(Exchange(Text(kPacketSetup, line))[0], kPacketSetup) << line;
    PF_Sleep(0.2); // the host is waiting for the next request now
    HostRequestStop();
    ExpectDeviceSafe();
}

// A host serving clients in turn: each client starts from the server's state as loaded, whatever
// the one before it set.
class HostOfClients : public Host {
  protected:
    void SetUp() override {
        port_ = LLC_SocketFreePort();
        host_ = std::thread([this] { result_ = HostRun(port_, "127.0.0.1", false); });
        Connect();
    }
    void Connect() {
        for (int i = 0; i < 1000 && !client_; ++i) {
            if (ZDC_SocketClientCreate(&client_, "127.0.0.1", port_) != 1) {
                if (client_) client_->close(&client_);
                PF_Sleep(0.01);
            }
        }
        ASSERT_NE(client_, nullptr);
        Bytes magic(2);
        Put16(magic.data(), kByteOrderMagic, 0);
        ASSERT_EQ(Exchange(Packet(kPacketInitialize, magic))[0], kPacketInitialize);
    }
    std::string Answer(const char *query) {
        Bytes reply = Exchange(Text(kPacketSetup, query));
        return reply.size() > 4 ? std::string(reply.begin() + 3, reply.end() - 1) : "";
    }
};

TEST_F(HostOfClients, NextClientStartsFromTheLoadedState) {
    const std::string fresh[] = {Answer("Units: "), Answer("ThreadPriority: "), Answer("DMO: ")};
    for (const char *line :
         {"Units: NORMALIZED", "ThreadPriority: 3 4", "DMO: ON", "NumAxes: 2", "DeviceType: Dummy"})
        ASSERT_EQ(Exchange(Text(kPacketSetup, line))[0], kPacketSetup) << line;
    EXPECT_NE(Answer("Units: "), fresh[0]);
    client_->close(&client_);
    Connect();
    EXPECT_EQ(Answer("Units: "), fresh[0]);
    EXPECT_EQ(Answer("ThreadPriority: "), fresh[1]);
    EXPECT_EQ(Answer("DMO: "), fresh[2]);
    {
        ServerLock lock;
        EXPECT_TRUE(PF_ALL.samples.empty());
        EXPECT_EQ(PF_ALL.channel, nullptr); // the driver the last client chose but never opened
    }
    // The bind address reached the socket layer as a parameter, not through the environment.
    EXPECT_EQ(std::getenv("ZANDREL_BIND_ADDRESS"), nullptr);
    HostRequestStop();
    ExpectDeviceSafe();
}

} // namespace
