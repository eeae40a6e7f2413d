// Faults an application meets in-process: a second device opened in the same process, a long
// trace, and the server's tables across a new connection.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "tests/support/client_fixture.h"

namespace {

using namespace clientfixture;

class ClientFaults : public ::testing::Test {
  protected:
    void SetUp() override { dev_ = WriteDeviceFile(dir_ = TempDir(), "CLIENT"); }
    void TearDown() override {
        HAP_Close(&second_);
        HAP_Close(&id_);
    }
    HAP_Status *Open(Haptic_ID **id) {
        std::vector<char> path(dev_.begin(), dev_.end());
        path.push_back('\0');
        return HAP_Open(id, "Dummy", path.data());
    }

    std::string dir_, dev_;
    Haptic_ID *id_ = nullptr, *second_ = nullptr;
};

TEST_F(ClientFaults, SecondInProcessOpenIsRefusedAndTheFirstGoesOn) {
    ASSERT_EQ(Open(&id_)->iserror, 0);
    ASSERT_EQ(HAP_StartServer(id_)->iserror, 0);
    float pos[3];
    ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
    HAP_Status *s = Open(&second_);
    EXPECT_EQ(s->iserror, 1);
    EXPECT_EQ(s->number, 12560);
    EXPECT_STREQ(s->description, "ZDC_Connect(An in-process device is already open: one per process; serve "
                                 "further devices through haphost) :from HAP_Open");
    EXPECT_EQ(second_, nullptr);
    s = HAP_GetPos(id_, pos);
    EXPECT_EQ(s->iserror, 0) << s->description;
    HAP_Close(&id_);
    s = Open(&second_); // once the first is closed, the process may open a device again
    EXPECT_EQ(s->iserror, 0) << s->description;
}

} // namespace
