// The device channel: dispatchers, the keyword table, the dummy driver and the closing sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/servo_iterate.h"

namespace {

// Resets the number as well as the recorded error, so a check that follows a reset can't pass on
// what an earlier case left behind.
void ResetError() {
    PF_ALL.errorNumber = 0;
    ClearServerError();
}

// Each dispatcher must return 0 and record its own text and number, whether there is no channel at
// all or a channel whose operations are empty.
TEST(DeviceChannel, DispatchersReportAbsentOperations) {
    struct Case {
        int (*call)();
        const char *text;
        uint16_t number;
    } cases[] = {
        {DCInit, "DCInit(Null Initer)", 4004},
        {[] {
             // A reply built on a null buffer of size 0 has no room for an answer; the call only
             // needs something to pass.
             ConfigReply reply(nullptr, 0);
             return DCParse(LineTokens("IMC0"), reply);
         },
         "DCParse(Null Parser)", 4002},
        {DCGetData, "DCGetData(Null Reader)", 4000},
        {DCPutData, "DCPutData(Null Writer)", 4001},
        {[] { return static_cast<int>(DCNative(0, kNativeAfterPoke)); }, "DCNative(Null Native)", 4003},
    };
    // The pass without a channel has to come first, because nothing takes the empty channel away
    // again once it is installed.
    for (bool withChannel : {false, true}) {
        if (withChannel) DCInstallChannel(std::make_unique<DeviceChannel>()); // every operation absent
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text);
            // Messages are appended to errorText, so without this the exact comparison below would
            // see the earlier cases' texts as well.
            ResetError();
            EXPECT_EQ(c.call(), 0);
            EXPECT_STREQ(PF_ALL.errorText, c.text);
            EXPECT_EQ(PF_ALL.errorNumber, c.number);
        }
    }
}

// The keyword is case-sensitive: "dummy" is refused and leaves both the type and the channel
// empty, while "Dummy" sets both.
TEST(DeviceChannel, KeywordIsExact) {
    EXPECT_EQ(DCSelectDeviceType("dummy"), 0);
    EXPECT_EQ(PF_ALL.errorNumber, 2505);
    EXPECT_STREQ(PF_ALL.errorText, "PFConfigParse(Invalid DeviceType: dummy)");
    EXPECT_STREQ(PF_ALL.deviceType, "");
    EXPECT_EQ(PF_ALL.channel, nullptr);
    ResetError();
    EXPECT_EQ(DCSelectDeviceType("Dummy"), 1);
    EXPECT_STREQ(PF_ALL.deviceType, "Dummy");
    EXPECT_NE(PF_ALL.channel, nullptr);
}

TEST(DeviceChannel, DummyTakesAnyNumberOfOpensAndCloses) {
    PF_ALL.numAxes = 2;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(DCSelectDeviceType("Dummy"), 1);
        ConfigReply reply(nullptr, 0);
        EXPECT_EQ(DCParse(LineTokens("JoyStick 1"), reply), 1);
        EXPECT_EQ(DCInit(), 1);
        // A second open on a device that is already open succeeds too.
        EXPECT_EQ(DCInit(), 1);
        EXPECT_EQ(PF_ALL.deviceInitialized, 1);
        EXPECT_EQ(DCNative(3, kNativeAfterPoke), 1);
        EXPECT_EQ(DCClose(), 1);
        EXPECT_EQ(PF_ALL.channel, nullptr);
        EXPECT_STREQ(PF_ALL.deviceType, "");
        EXPECT_EQ(DCClose(), 1); // nothing open: nothing to do
    }
    EXPECT_EQ(PF_ALL.errorFlag, 0);
}

// A driver that records the order of its calls and the force it was last told to write.
std::vector<std::string> calls;
// Starts at a value no test expects, so a 0 seen after the first close must come from a real
// write.
double lastWritten = -1;

// Builds a fresh channel on each call; a test may swap single operations before it hands ownership
// to DCInstallChannel.
std::unique_ptr<DeviceChannel> RecordingChannel() {
    auto dc = std::make_unique<DeviceChannel>();
    // The comma expression logs the call and then yields 1, the success value.
    dc->initer = [](DeviceChannel &) { return calls.push_back("init"), 1; };
    dc->parser = [](DeviceChannel &, const LineTokens &, ConfigReply &) { return 1; };
    dc->reader = [](DeviceChannel &, DeviceFrame &) { return calls.push_back("read"), 1; };
    dc->writer = [](DeviceChannel &, const DeviceFrame &frame) {
        lastWritten = frame.ForceOut(0);
        return calls.push_back("write"), 1;
    };
    dc->native = [](DeviceChannel &, uint16_t, uint16_t) -> uint16_t { return 1; };
    dc->closer = [](DeviceChannel &) { return calls.push_back("close"), 1; };
    return dc;
}

TEST(DeviceChannel, InitOnceAndCloseLeavesZeroForce) {
    PF_ALL.numAxes = 1;
    Alloc_TandA();
    DCInstallChannel(RecordingChannel());
    // Set by hand because the channel is installed directly, not chosen by keyword; otherwise the
    // empty string checked after the close would prove nothing.
    std::strcpy(PF_ALL.deviceType, "Recording");
    EXPECT_EQ(DCInit(), 1);
    EXPECT_EQ(DCInit(), 1);
    // Not zero, so the 0 found in lastWritten shows that the close replaced the force and did not
    // just send the current one.
    PF_ALL.axes[0].forceOut = 3.5;
    EXPECT_EQ(DCClose(), 1);
    // Two DCInit calls give a single "init", and the closer runs last, after the write.
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "read", "write", "read", "close"}));
    EXPECT_EQ(lastWritten, 0);
    EXPECT_STREQ(PF_ALL.deviceType, "");
    EXPECT_EQ(PF_ALL.deviceInitialized, 0);
}

TEST(DeviceChannel, CloseReportsAbsentCloserAndFailedWrite) {
    PF_ALL.numAxes = 1;
    Alloc_TandA();
    auto dc = RecordingChannel();
    dc->closer = nullptr;
    DCInstallChannel(std::move(dc));
    ASSERT_EQ(DCInit(), 1);
    EXPECT_EQ(DCClose(), 0);
    EXPECT_STREQ(PF_ALL.errorText, "DCClose(Null Closer)");
    EXPECT_EQ(PF_ALL.errorNumber, 4005);

    // The second half expects one message exactly, so the closer's error must be gone first.
    ResetError();
    dc = RecordingChannel();
    dc->writer = [](DeviceChannel &, const DeviceFrame &) { return 0; };
    DCInstallChannel(std::move(dc));
    ASSERT_EQ(DCInit(), 1);
    EXPECT_EQ(DCClose(), 0);
    EXPECT_STREQ(PF_ALL.errorText, "DCClose(DCPutData failed)");
}

TEST(DeviceChannel, FailedCloseStillRunsTheCloserAndReleasesThePort) {
    PF_ALL.numAxes = 1;
    Alloc_TandA();
    struct Case {
        bool readFails, writeFails, closeFails;
        const char *begins;
    } cases[] = {
        {true, false, false, "DCClose(DCGetData failed)"},
        {false, true, false, "DCClose(DCPutData failed)"},
        {false, false, true, "DCClose(DC Closer failed)"},
        {true, true, true, "DCClose(DCGetData failed)DCClose(DCPutData failed)DCClose(DC Closer failed)"},
    };
    // Static, so the lambdas below can read them without a capture; they are set again for each
    // case.
    static bool readFails, writeFails, closeFails;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.begins);
        ResetError();
        calls.clear();
        readFails = c.readFails;
        writeFails = c.writeFails;
        closeFails = c.closeFails;
        // The read end of a pipe stands in for a device port, giving the test a real descriptor
        // whose release it can observe.
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        close(pipeEnds[1]);
        auto dc = RecordingChannel();
        dc->reader = [](DeviceChannel &, DeviceFrame &) {
            return calls.push_back("read"), readFails ? 0 : 1;
        };
        dc->writer = [](DeviceChannel &, const DeviceFrame &frame) {
            lastWritten = frame.ForceOut(0);
            return calls.push_back("write"), writeFails ? 0 : 1;
        };
        dc->closer = [](DeviceChannel &) { return calls.push_back("close"), closeFails ? 0 : 1; };
        auto port = std::make_unique<DeviceFdPrivate>();
        port->fd = pipeEnds[0];
        // The channel now owns the descriptor through its private block, so the test must not
        // close it itself.
        dc->priv = std::move(port);
        DCInstallChannel(std::move(dc));
        ASSERT_EQ(DCInit(), 1);
        PF_ALL.axes[0].forceOut = 1.5;
        EXPECT_EQ(DCClose(), 0);
        EXPECT_EQ(calls.back(), "close");
        EXPECT_EQ(lastWritten, 0); // the zero force was written even after a failed read
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // check and further messages may follow.
        EXPECT_EQ(std::string(PF_ALL.errorText).rfind(c.begins, 0), 0u) << PF_ALL.errorText;
        EXPECT_EQ(PF_ALL.deviceInitialized, 0);
        if (c.closeFails) {
            EXPECT_EQ(PF_ALL.channel, nullptr);
            EXPECT_EQ(fcntl(pipeEnds[0], F_GETFD), -1); // released with the private block
        }
        ResetError();
        calls.clear();
        // Even a failed close counts as closed: the next one succeeds without calling any
        // operation.
        EXPECT_EQ(DCClose(), 1); // nothing left open
        EXPECT_TRUE(calls.empty());
        // Drops any channel still held, so the next case starts without one.
        PF_ALL.channel.reset();
    }
}

// Selecting another type while a device is open must first close the old one with zero force; the
// new device is selected but not yet opened.
TEST(DeviceChannel, ReplacingChannelClosesOpenDevice) {
    PF_ALL.numAxes = 1;
    Alloc_TandA();
    DCInstallChannel(RecordingChannel());
    ASSERT_EQ(DCInit(), 1);
    PF_ALL.axes[0].forceOut = 2;
    ASSERT_EQ(DCSelectDeviceType("Dummy"), 1);
    EXPECT_EQ(calls.back(), "close");
    EXPECT_EQ(lastWritten, 0);
    EXPECT_EQ(PF_ALL.deviceInitialized, 0);
    EXPECT_STREQ(PF_ALL.deviceType, "Dummy");
}

} // namespace
