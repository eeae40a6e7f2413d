// Faults an application meets in-process: a second device opened in the same process, a long
// trace, and the server's tables across a new connection.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "servo/client_budget.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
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

// Past 65 535 lines the trace keeps counting: every traced call is printed.
TEST_F(ClientFaults, LongTraceKeepsEveryLine) {
    ASSERT_EQ(Open(&id_)->iserror, 0);
    ASSERT_EQ(HAP_SendSetupLine(id_, "Trace", "ON")->iserror, 0);
    constexpr int kCalls = 65686;
    unsigned char units = 0;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(HAP_GetUnits(id_, &units)->iserror, 0);
    const std::string file = dir_ + "/trace.txt";
    ASSERT_EQ(HAP_PrintTrace(id_, file.c_str())->iserror, 0);
    std::ifstream in(file);
    std::string line, last;
    size_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        last = line;
    }
    EXPECT_EQ(lines, 1u + kCalls); // the separator, then every call
    EXPECT_EQ(last.rfind("HAP_GetUnits(", 0), 0u);
}

// What a server start keeps, counted on the server record the tables live in.
size_t SampleTables() {
    ServerLock lock;
    return static_cast<size_t>(std::distance(PF_ALL.samples.begin(), PF_ALL.samples.end()));
}

TEST_F(ClientFaults, SampleTablesUnitsAndPrioritiesOutliveTheConnection) {
    ASSERT_EQ(Open(&id_)->iserror, 0);
    ASSERT_TRUE(LeaveServerSettings(id_, "kept"));
    HAP_Close(&id_);
    ASSERT_EQ(Open(&id_)->iserror, 0);
    EXPECT_EQ(SampleTables(), 1u);
    EXPECT_GE(ClientBudgetHeld(), 4 * sizeof(float)); // the kept table still counts against the budget
    EXPECT_EQ(ServerSettings(id_), "units: 2, priorities: 0 0");
}

} // namespace
