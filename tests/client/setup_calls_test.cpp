// Setup files, setup lines and the client's own refusals, through the exported calls in-process:
// how a refused file leaves the server, and the numbers each refusal carries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/packet_exchange.h"
#include "client/zandrel.h"
#include "tests/support/client_fixture.h"

namespace {

using namespace clientfixture;

// Provokes refusals on a connection opened and started afresh for each test, then makes an
// ordinary call to show that the connection survived. A refusal comes back as a HAP_Status with a
// number and a text, to which callers append their names, so the tests compare the start or the
// end of the text instead of the whole. Query reads server settings back as text. In the last test
// a peek batch is left unanswered on purpose, and its reply has to be collected after the refused
// call.
class SetupCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = TempDir();
        std::string dev = WriteDeviceFile(dir_, "CLIENT");
        HAP_Status *s = HAP_Open(&id_, "Dummy", dev.data());
        ASSERT_EQ(s->iserror, 0) << s->description;
        ASSERT_EQ(HAP_StartServer(id_)->iserror, 0);
    }
    void TearDown() override { HAP_Close(&id_); }
    std::string Query(const char *name) {
        char value[1000] = "";
        HAP_Status *s = HAP_GetSetupData(id_, name, value);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns a string.
        EXPECT_EQ(s->iserror, 0) << s->description;
        return value;
    }

    std::string dir_;
    Haptic_ID *id_ = nullptr;
};

// Whatever ends a setup file, the server is back to counting records from 0 afterwards: the
// next line for record 0 reaches record 0.
TEST_F(SetupCalls, RefusedFileStillEndsWithTheCurrentVersion) {
    // Three ways for a file to end early: a line that is refused, a file that cannot be opened,
    // and a line that carries no value.
    struct Case {
        const char *what, *text; // text nullptr: the file does not exist
        int number;
    } cases[] = {
        {"refused line", "Axis9: 1\n", 2507},
        {"missing file", nullptr, 12001},
        {"line without a value", "DMO:\n", 12508},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir_ + "/part.cfg";
        // Clears away the previous case's file; otherwise the missing-file case would find the
        // refused line's file and report 2507 instead of 12001.
        std::remove(file.c_str());
        if (c.text) WriteFile(file, c.text);
        HAP_Status *s = HAP_SendSetupFile(id_, file.c_str());
        EXPECT_EQ(s->iserror, 1);
        EXPECT_EQ(s->number, c.number) << s->description;
        // The suffix is 24 characters long, so a first match at length minus 24 means that it
        // stands at the very end and occurs only once.
        EXPECT_EQ(std::string(s->description).find(" :From HAP_SendSetupFile"),
                  std::strlen(s->description) - 24)
            << s->description;
        EXPECT_EQ(Query("Version").rfind("2.0", 0), 0u);
        s = HAP_SetupLine(id_, "Axis0", "1000, -1, 1, 1, 0, 2, 2");
        EXPECT_EQ(s->iserror, 0) << s->description;
    }
}

TEST_F(SetupCalls, SetupLineAndSendConfig) {
    HAP_Status *s = HAP_SetupLine(id_, "DMO", "ON");
    ASSERT_EQ(s->iserror, 0) << s->description;
    // The setting goes in as ON and is read back as a number.
    EXPECT_EQ(Query("DMO").rfind("1", 0), 0u);
    s = HAP_SetupLine(id_, "Servo", "BOGUS");
    EXPECT_EQ(s->iserror, 1);
    // Here the suffix includes a trailing blank, which makes it 21 characters.
    EXPECT_EQ(std::string(s->description).find(" :From HAP_SetupLine "), std::strlen(s->description) - 21)
        << s->description;
    s = HAP_SendConfig(id_);
    EXPECT_EQ(s->iserror, 0);
    // The refusal just before must not leave its text in the status of the next successful call.
    EXPECT_STREQ(s->description, "");
}

// The client's own refusals: each carries its number and message, and the connection stays usable.
TEST_F(SetupCalls, ClientRefusalsCarryTheirNumbers) {
    // Long enough to exceed the packet limit by itself, whether sent as a type name or as a setup
    // value.
    const std::string longText(1600, 'x');
    HAP_Handle handle = nullptr, filled = nullptr;
    // Serves twice: as the handle that is already filled in the last case, and as the control
    // whose force the batch at the end reads.
    ASSERT_EQ(CNTR_InstControl(id_, &filled, "wFOR")->iserror, 0);
    int16_t received = 0;
    uint16_t length = 0;
    float values[8];
    const uint8_t *reply = nullptr;
    // The lambdas capture by reference and run only when the loop calls them, so nothing is sent
    // while the table is built and the variables above must outlive it.
    struct Case {
        const char *what;
        std::function<HAP_Status *()> call;
        int number;
        const char *description;
    } cases[] = {
        {"setup line without a value", [&] { return HAP_SetupLine(id_, "DMO", ""); }, 12501,
         "ZDC_SendSetupLine: DMO name/value pair is missing value :From HAP_SetupLine "},
        {"request too long", [&] { return CNTR_InstControl(id_, &handle, longText.c_str()); }, 12504,
         "ZDC_SendPacket(Packet length too long)"},
        {"setup line too long", [&] { return HAP_SetupLine(id_, "DMO", longText.c_str()); }, 12506,
         "ZDC_SendAndGetPacket(Exceded max packet length) :From ZDC_SendSetupLine  :From HAP_SetupLine "},
        {"reply taken with nothing sent", [&] { return ZDC_GetPacket(id_, 1, &reply, &received); }, 12507,
         "ZDC_GetPacket(No packets pending)"},
        {"filled handle", [&] { return CNTR_InstControl(id_, &filled, "wFOR"); }, 12509,
         "ZDC_Instantiate: Non-NULL handle_in"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HAP_Status *s = c.call();
        EXPECT_EQ(s->iserror, 1);
        EXPECT_EQ(s->number, c.number);
        EXPECT_EQ(std::string(s->description).rfind(c.description, 0), 0u) << s->description;
        // This is a full exchange, so it would fail if the refused call had left a request
        // pending, as the 12505 check further down shows.
        EXPECT_EQ(HAP_SetupLine(id_, "DMO", "OFF")->iserror, 0);
    }
    // A batch awaiting its reply refuses an exchange of its own kind, and its reply is still taken.
    ASSERT_EQ(CNTR_PeekAdd(id_, filled, "desForce")->iserror, 0);
    // Sends the batch and returns without taking the reply, which leaves the connection with a
    // packet pending.
    ASSERT_EQ(CNTR_PeekSend(id_)->iserror, 0);
    HAP_Status *s = HAP_SetUnits(id_, 1);
    EXPECT_EQ(s->number, 12505);
    EXPECT_EQ(std::string(s->description).rfind("ZDC_SendAndGetPacket(Packet already pending)", 0), 0u)
        << s->description;
    // The refused call must not have consumed or dropped the waiting reply, so the batch still
    // delivers its one value.
    s = CNTR_PeekGet(id_, values, &length, 1, &received);
    EXPECT_EQ(s->iserror, 0) << s->description;
    EXPECT_EQ(received, 1);
}

} // namespace
