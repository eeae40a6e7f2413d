// The exported interface over TCP on loopback, against the hosting loop on a thread of its own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/haptic_id.h"
#include "client/packet_exchange.h"
#include "client/zandrel.h"
#include "protocol/socket_transport.h"
#include "protocol/transport.h"
#include "haphost/host.h"
#include "protocol/llc_socket.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "tests/support/client_fixture.h"

namespace {

using namespace clientfixture;

class TcpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = LLC_SocketFreePort();
        dir_ = TempDir();
        devFile_ = WriteDeviceFile(dir_, "CLIENT", port_);
    }
    void TearDown() override {
        HAP_Close(&id_);
        if (host_.joinable()) host_.join();
    }
    // Starts a host for one client and opens the device through it.
    void Open() {
        if (host_.joinable()) host_.join();
        host_ = std::thread([this] { HostRun(port_, nullptr, true); });
        std::vector<char> path(devFile_.begin(), devFile_.end());
        path.push_back('\0');
        HAP_Status *s = nullptr;
        for (int i = 0; i < 500; ++i) { // until the host listens
            s = HAP_Open(&id_, "DummyTcp", path.data());
            if (!s->iserror) break;
            usleep(10000);
        }
        ASSERT_EQ(s->iserror, 0) << s->description;
        s = HAP_StartServer(id_);
        ASSERT_EQ(s->iserror, 0) << s->description;
    }

    int port_ = 0;
    std::string dir_, devFile_;
    std::thread host_;
    Haptic_ID *id_ = nullptr;
};

TEST_F(TcpClient, OpenReadCommandCloseReopen) {
    Open();
    HAP_DeviceInfo *info = nullptr;
    ASSERT_EQ(HAP_GetDeviceInfo(id_, &info)->iserror, 0);
    EXPECT_EQ(info->numAxes, 3);
    HAP_Handle force = nullptr;
    const float f[3] = {0.5f, -0.5f, 1.0f}, t[3] = {-1, -1, -1};
    ASSERT_EQ(HAP_PutForce(id_, &force, f, t)->iserror, 0);
    int16_t on = 1;
    ASSERT_EQ(CNTR_Poke(id_, force, "active", &on)->iserror, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(HAP_DriveServo(id_)->iserror, 0);
    float read[3] = {};
    ASSERT_EQ(HAP_GetForce(id_, read)->iserror, 0);
    EXPECT_FLOAT_EQ(read[0], 0.5f);
    EXPECT_FLOAT_EQ(read[2], 1.0f);
    float pos[3];
    ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
    HAP_Close(&id_);
    host_.join(); // the host leaves the device safe when the client is gone
    {
        ServerLock lock;
        EXPECT_EQ(PF_ALL.deviceInitialized, 0);
        for (const PF_Axis &a : PF_ALL.axes) EXPECT_EQ(a.forceOut, 0);
    }
    Open();
    ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
}

TEST_F(TcpClient, ServerErrorsReachTheCallerWithTheirTrail) {
    Open();
    HAP_Status *s = HAP_SetUnits(id_, 7);
    EXPECT_EQ(s->number, 3501);
    EXPECT_EQ(std::string(s->description).rfind("Packet_Units(Invalid Unit type: 7)", 0), 0u) << s->description;
    float pos[3];
    EXPECT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
}

// Each client of a host starts with the library's fresh state, tables and units included.
TEST_F(TcpClient, NextClientFindsNothingThePreviousSet) {
    Open();
    ASSERT_TRUE(LeaveServerSettings(id_, "left"));
    HAP_Close(&id_);
    Open();
    EXPECT_EQ(ServerSettings(id_), "units: 0, priorities: 0 -1");
    ServerLock lock;
    EXPECT_TRUE(PF_ALL.samples.empty());
}

TEST_F(TcpClient, RefusedConfigurationLineLeavesNothingOpenOnTheHost) {
    WriteFile(dir_ + "/dummy.cfg", DummyConfig("TIMER") + "DC_Initialize: 1\nPF_StartServoing: 1\nServo: BOGUS\n");
    host_ = std::thread([this] { HostRun(port_, nullptr, true); });
    std::vector<char> path(devFile_.begin(), devFile_.end());
    path.push_back('\0');
    HAP_Status *s = nullptr;
    for (int i = 0; i < 500; ++i) { // until the host listens
        s = HAP_Open(&id_, "DummyTcp", path.data());
        if (s->number != 301) break;
        usleep(10000);
    }
    EXPECT_EQ(s->number, 2506) << s->description;
    EXPECT_EQ(id_, nullptr);
    host_.join(); // the session ended: the failed open closed it
    ServerLock lock;
    EXPECT_EQ(PF_ALL.deviceInitialized, 0);
    EXPECT_EQ(PF_ALL.servoRunning, 0);
    EXPECT_FALSE(ServoDriverActive());
}

// A server that accepts and then never reads: once the socket buffers are full every write takes
// nothing. The send gives up after a bounded wait with its own number instead of spinning.
TEST(ClientWrite, PeerThatNeverReadsEndsTheSendWithItsOwnNumber) {
    const int port = LLC_SocketFreePort();
    int accepted = -1;
    std::thread server([&] { accepted = LLC_SocketServer(port, "127.0.0.1"); });
    Haptic_ID id;
    for (int i = 0; i < 500; ++i) {
        if (ZDC_SocketClientCreate(&id.transport, "127.0.0.1", port) == 1) break;
        id.transport->close(&id.transport);
        usleep(10000);
    }
    server.join();
    ASSERT_NE(id.transport, nullptr);
    ASSERT_GT(accepted, 0);
    id.status = id.transport->status.get();
    uint8_t packet[kClientBufferSize] = {};
    HAP_Status *s = id.status;
    for (int i = 0; i < 100000 && !s->iserror; ++i) {
        id.pending = 0; // as if each request's reply had been taken
        s = ZDC_SendPacket(&id, packet, sizeof packet);
    }
    EXPECT_EQ(s->iserror, 1);
    EXPECT_EQ(s->number, 12548);
    EXPECT_STREQ(s->description, "ZDC_SendPacket(Write stalled: the server takes no more bytes)");
    id.transport->close(&id.transport);
    LLC_SocketClose(accepted);
}

} // namespace
