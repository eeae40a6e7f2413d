// The exported interface in-process: opening and closing, setup, device information, the status
// trail, the trace, and the device I/O calls on the dummy device.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/zandrel.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "tests/support/client_fixture.h"

namespace {

using namespace clientfixture;

// Drives the client interface against a dummy device served in the same process, and checks both
// what the calls return and what they leave in the server record. Each fixture test gets its own
// directory and device file; most then call Open, act through HAP_ and CNTR_ calls, and step the
// servo by hand with Tick. Direct looks at PF_ALL take ServerLock in a small block, so the lock is
// released before the next client call. TearDown closes whatever connection is left, since a
// process may hold one in-process device at a time.
class Client : public ::testing::Test {
  protected:
    // The CLIENT servo driver leaves ticking to HAP_DriveServo, so a test decides exactly when a
    // tick happens.
    void SetUp() override {
        dir_ = TempDir();
        devFile_ = WriteDeviceFile(dir_, "CLIENT");
    }
    // HAP_Close accepts a NULL connection, so tests that closed theirs or never got one need no
    // special case.
    void TearDown() override { HAP_Close(&id_); }
    void Open() {
        std::vector<char> path(devFile_.begin(), devFile_.end());
        // The range copy leaves out the string's terminator, so it is added by hand.
        path.push_back('\0');
        HAP_Status *s = HAP_Open(&id_, "Dummy", path.data());
        ASSERT_EQ(s->iserror, 0) << s->description;
        s = HAP_StartServer(id_);
        ASSERT_EQ(s->iserror, 0) << s->description;
    }
    // Returns the status instead of asserting, so a test can expect a failure. It writes other.dev
    // and leaves devFile_ alone, which lets a later Open still succeed; it does not start the
    // server.
    HAP_Status *OpenWith(const std::string &devText, const char *name) {
        WriteFile(dir_ + "/other.dev", devText);
        std::string path = dir_ + "/other.dev";
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        return HAP_Open(&id_, name, p.data());
    }
    void Tick(int n = 1) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(HAP_DriveServo(id_)->iserror, 0);
    }
    // Switches on a control that HAP_PutForce made, by poking 1 into its "active" field; tests
    // call it before the ticks whose force they read.
    void Start(HAP_Handle h) {
        int16_t on = 1;
        HAP_Status *s = CNTR_Poke(id_, h, "active", &on);
        ASSERT_EQ(s->iserror, 0) << s->description;
    }

    std::string dir_, devFile_;
    Haptic_ID *id_ = nullptr;
};

// Each entry pairs a call with its own name, and that name is also the start of the message
// expected from it, as in "HAP_GetPos(Haptic_ID pointer is NULL)".
TEST_F(Client, NullConnectionIsReportedByEveryFamily) {
    float f[4];
    unsigned char b[4];
    char text[1000];
    HAP_Handle h = nullptr;
    HAP_DeviceInfo *info;
    HAP_TimeStats *stats;
    uint16_t length;
    const std::pair<const char *, std::function<HAP_Status *()>> calls[] = {
        {"HAP_StartServer", [] { return HAP_StartServer(nullptr); }},
        {"HAP_GetSetupData", [&] { return HAP_GetSetupData(nullptr, "NumPAxes", text); }},
        {"HAP_SendSetupLine", [] { return HAP_SendSetupLine(nullptr, "DMO", "ON"); }},
        {"HAP_GetDeviceInfo", [&] { return HAP_GetDeviceInfo(nullptr, &info); }},
        {"HAP_SetUnits", [] { return HAP_SetUnits(nullptr, 1); }},
        {"HAP_ClearTrace", [] { return HAP_ClearTrace(nullptr); }},
        {"HAP_GetPos", [&] { return HAP_GetPos(nullptr, f); }},
        {"HAP_GetToggles", [&] { return HAP_GetToggles(nullptr, b, b); }},
        {"HAP_PutForce", [&] { return HAP_PutForce(nullptr, &h, f, f); }},
        {"HAP_Home", [] { return HAP_Home(nullptr, 0); }},
        {"HAP_Time", [&] { return HAP_Time(nullptr, &stats); }},
        {"CNTR_InstControl", [&] { return CNTR_InstControl(nullptr, &h, "wFOR"); }},
        {"CNTR_Peek", [&] { return CNTR_Peek(nullptr, h, "Force", &length, f); }},
        {"CNTR_PokeSend", [] { return CNTR_PokeSend(nullptr); }},
    };
    for (const auto &[name, call] : calls) {
        HAP_Status *s = call();
        EXPECT_EQ(s->iserror, 1) << name;
        EXPECT_EQ(s->number, 12533) << name;
        EXPECT_EQ(std::string(s->description), std::string(name) + "(Haptic_ID pointer is NULL)");
    }
    // Closing is the exception to the rule above: a NULL argument is accepted without an error.
    HAP_Status *closed = HAP_Close(nullptr);
    EXPECT_EQ(closed->iserror, 0);
    EXPECT_EQ(HAP_Close(&id_)->iserror, 0); // a NULL connection: nothing to do
}

TEST_F(Client, OpenReadCommandCloseReopen) {
    Open();
    HAP_DeviceInfo *info = nullptr;
    ASSERT_EQ(HAP_GetDeviceInfo(id_, &info)->iserror, 0);
    EXPECT_EQ(info->numAxes, 3);
    EXPECT_EQ(info->numValuators, 1);
    EXPECT_EQ(info->numToggles, 10);
    EXPECT_FLOAT_EQ(info->axisMax[1], 1.0f);
    EXPECT_FLOAT_EQ(info->axisMaxForce[2], 2.0f);
    {
        ServerLock lock;
        PF_ALL.axes[1].rawPos = 500; // half a metre at 1000 native units per metre
    }
    // The client reads positions that a tick derives from the raw counts, so the new rawPos shows
    // only after one has run: 500 / 1000 = 0.5.
    Tick();
    float pos[3] = {};
    ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
    EXPECT_FLOAT_EQ(pos[1], 0.5f);
    HAP_Handle force = nullptr;
    const float f[3] = {0.25f, 0.5f, 0.75f}, t[3] = {-1, -1, -1};
    ASSERT_EQ(HAP_PutForce(id_, &force, f, t)->iserror, 0);
    Start(force);
    Tick(2);
    {
        ServerLock lock;
        // The third axis was commanded 0.75, which is under its limit of 2.0 read above, so the
        // limiter leaves it whole.
        EXPECT_FLOAT_EQ(static_cast<float>(PF_ALL.axes[2].forceOut), 0.75f);
    }
    HAP_Close(&id_);
    // The close must reset the caller's pointer, because HAP_Open refuses one that is not NULL.
    EXPECT_EQ(id_, nullptr);
    Open(); // a second session in the same process
    ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
}

TEST_F(Client, TwoForceHandlesAddUp) {
    Open();
    // Each handle starts as NULL, so each HAP_PutForce makes a control of its own instead of
    // changing the other's force.
    HAP_Handle a = nullptr, b = nullptr;
    const float fa[3] = {0.5f, 0, -0.5f}, fb[3] = {0.25f, 0.25f, 0.25f}, t[3] = {-1, -1, -1};
    ASSERT_EQ(HAP_PutForce(id_, &a, fa, t)->iserror, 0);
    ASSERT_EQ(HAP_PutForce(id_, &b, fb, t)->iserror, 0);
    EXPECT_NE(a, b);
    Start(a);
    Start(b);
    Tick(2);
    float force[3];
    ASSERT_EQ(HAP_GetForce(id_, force)->iserror, 0);
    // The sums per axis are 0.5 + 0.25 = 0.75, 0 + 0.25 = 0.25 and -0.5 + 0.25 = -0.25.
    EXPECT_FLOAT_EQ(force[0], 0.75f);
    EXPECT_FLOAT_EQ(force[1], 0.25f);
    EXPECT_FLOAT_EQ(force[2], -0.25f);
}

// Each case breaks one step of opening, from finding the device name to the server's reading of
// the configuration, and expects that step's own number and message.
TEST_F(Client, OpenFailuresAndTheirNumbers) {
    // The second line has a name and no value, which is what the 12508 case needs.
    WriteFile(dir_ + "/novalue.cfg", "NumPAxes: 1\nDeviceType\n");
    const std::string cfg = dir_ + "/dummy.cfg";
    struct Case {
        std::string devText;
        const char *name;
        int32_t number;
        const char *begins;
    } cases[] = {
        {"Dummy FunCall " + cfg + "\n", "Missing", 12008, "HAP_Open(Device Name 'Missing' not found)"},
        {"Dummy Carrier " + cfg + "\n", "Dummy", 12005, "ZDC_Connect(Communication Type not found) :from HAP_Open"},
        {"Dummy Serial " + cfg + " COM1 9600\n", "Dummy", 12005, "ZDC_Connect(Communication Type not found)"},
        {"Dummy FunCall " + dir_ + "/none.cfg\n", "Dummy", 12010, "HAP_Open(Configuration File"},
        {"Dummy FunCall " + dir_ + "/novalue.cfg\n", "Dummy", 12508,
         "ZDC_SendSetupFile: DeviceType name/value pair is missing value :from HAP_Open"},
        {"Dummy Socket " + cfg + " 127.0.0.1 1\n", "Dummy", 301,
         "Socket connect failed (127.0.0.1 port 1: Connection refused) :from HAP_Open"},
        {"Dummy FunCall " + dir_ + "/badservo.cfg\n", "Dummy", 2506,
         "PFConfigParse(Invalid Servo Driver: BOGUS)Packet_Setup(PFConfigParse failed)"},
        {"Dummy FunCall " + dir_ + "/unbuilt.cfg\n", "Dummy", 2505,
         "PFConfigParse(Invalid DeviceType: NotBuiltYet)Packet_Setup(PFConfigParse failed)"},
    };
    // The table above holds just the paths of these two files, so writing them here, before the
    // loop opens them, is early enough.
    WriteFile(dir_ + "/badservo.cfg", DummyConfig("CLIENT") + "Servo: BOGUS\n");
    WriteFile(dir_ + "/unbuilt.cfg", "NumPAxes: 2\nDeviceType: NotBuiltYet\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.begins);
        HAP_Status *s = OpenWith(c.devText, c.name);
        EXPECT_EQ(s->iserror, 1);
        EXPECT_EQ(s->number, c.number);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message may vary.
        EXPECT_EQ(std::string(s->description).rfind(c.begins, 0), 0u) << s->description;
        // Every failure leaves the application free to retry, and no device open on the server.
        EXPECT_EQ(id_, nullptr);
        // Whichever layer failed, the text must still name the call the application made.
        EXPECT_NE(std::string(s->description).find("HAP_Open"), std::string::npos) << s->description;
        {
            // A refusal can come after the server has begun its setup, so its record is checked as
            // well as the client's pointer.
            ServerLock lock;
            EXPECT_EQ(PF_ALL.deviceInitialized, 0);
            EXPECT_EQ(PF_ALL.servoRunning, 0);
        }
        HAP_Close(&id_);
    }
    char missing[] = "/nonexistent/HAPTIC.DEV";
    HAP_Status *s = HAP_Open(&id_, "Dummy", missing);
    EXPECT_EQ(s->number, 12007);
    // A pointer already in use is refused before the device file is looked for: the path is the
    // missing one again, yet the number is 12006 and not 12007. The copy keeps id_ intact for
    // TearDown.
    Open();
    Haptic_ID *again = id_;
    EXPECT_EQ(HAP_Open(&again, "Dummy", missing)->number, 12006);
}

// The calls after the failed open have no expected result; the test is that they return without
// touching memory they should not.
TEST_F(Client, MistypedConfigurationNeverReachesUnsizedStorage) {
    WriteFile(dir_ + "/badservo.cfg", DummyConfig("CLIENT") + "Servo: BOGUS\n");
    EXPECT_EQ(OpenWith("Dummy FunCall " + dir_ + "/badservo.cfg\n", "Dummy")->number, 2506);
    char value[1000] = {};
    HAP_DeviceInfo *info = nullptr;
    // Whatever the failed open left, these calls answer or fail but touch no storage it never sized.
    HAP_GetSetupData(id_, "Axis0", value);
    HAP_GetDeviceInfo(id_, &info);
}

TEST_F(Client, RefusedSetupLineLeavesNoUnsizedRecord) {
    Open();
    // The server takes the larger count; the refused line stops the file before the description
    // is fetched again, so the client's tables still hold four records.
    WriteFile(dir_ + "/grow.cfg", "NumPAxes: 4000\nServo: BOGUS\n");
    // The lines are taken in order, so the count of 4000 is already with the server when the Servo
    // line is refused with 2506.
    std::string grow = dir_ + "/grow.cfg";
    std::vector<char> p(grow.begin(), grow.end());
    p.push_back('\0');
    EXPECT_EQ(HAP_SendSetupFile(id_, p.data())->number, 2506);
    char value[1000] = {};
    // Axis0 and Axis3 are the ends of the client's four records; Axis3999 is the last one under
    // the server's count of 4000, far beyond those tables.
    for (const char *name : {"Axis0", "Axis3", "Axis3999"}) {
        SCOPED_TRACE(name);
        HAP_GetSetupData(id_, name, value); // answers or fails, but never writes past the tables
    }
    HAP_DeviceInfo *info = nullptr;
    HAP_GetDeviceInfo(id_, &info);
}

// The removal happens when a process exits, so a child makes the directory and the parent looks
// for it afterwards. The pipe carries the path across.
TEST(TempDir, RemovedWithEverythingInItWhenTheProcessEnds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string dir = TempDir();
        WriteFile(dir + "/file", "text");
        // A folder with a file inside makes the removal go down a level; deleting only the top
        // files would leave it behind.
        mkdir((dir + "/folder").c_str(), 0700);
        WriteFile(dir + "/folder/inner", "text");
        ssize_t n = write(fds[1], dir.c_str(), dir.size());
        // std::exit runs the exit handlers and static destructors, which _exit would skip.
        std::exit(n > 0 ? 0 : 1);
    }
    // With the parent's write end closed, read returns 0 if the child dies before writing, instead
    // of waiting for ever.
    close(fds[1]);
    char path[200] = {};
    // One byte is held back so that the zeroed buffer always ends the path with a terminator.
    ssize_t n = read(fds[0], path, sizeof path - 1);
    close(fds[0]);
    int status = 0;
    // Waiting comes before the stat below, or the child might still be removing its files.
    waitpid(child, &status, 0);
    // An empty path would also make stat fail and look like a removed directory, so the test stops
    // here without one.
    ASSERT_GT(n, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    EXPECT_NE(stat(path, &st), 0) << path << " is left behind";
}

TEST_F(Client, DeviceFilePathAndFirstMatchingLine) {
    const std::string cfg = dir_ + "/dummy.cfg";
    std::string backslashed = cfg;
    // Turns every separator of the configuration path, so the library must convert the path inside
    // the device file as well as the one passed to HAP_Open.
    for (char &c : backslashed)
        if (c == '/') c = '\\';
    std::filesystem::create_directories(dir_ + "/config");
    // A comment line and a blank line come before the match. The second Dummy line names a type
    // that fails with 12005, so a successful open proves that the first match was used.
    WriteFile(dir_ + "/config/HAPTIC.DEV",
              "! first line wins\n\nDummy FunCall " + backslashed + "\nDummy Carrier x\n");
    // A string literal lives in read-only memory: the "\" of the path is turned on the library's
    // own copy, never in the caller's text.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    HAP_Status *s = HAP_Open(&id_, "Dummy", "config\\HAPTIC.DEV");
    // Restored before the assertion, so that a failed open cannot leave later tests in the wrong
    // directory.
    std::filesystem::current_path(previous);
    ASSERT_EQ(s->iserror, 0) << s->description;
}

TEST_F(Client, NormalizedUnitsReportUnitLimits) {
    // Must be written before Open, which reads the configuration while connecting.
    WriteFile(dir_ + "/dummy.cfg", DummyConfig("CLIENT") + "Units: NORMALIZED\n");
    Open();
    HAP_DeviceInfo *info = nullptr;
    ASSERT_EQ(HAP_GetDeviceInfo(id_, &info)->iserror, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info->axisMin[i], -1.0f);
        EXPECT_EQ(info->axisMax[i], 1.0f);
        // In physical units this limit is 2.0, as OpenReadCommandCloseReopen reads it; normalized,
        // it is reported as 1.
        EXPECT_EQ(info->axisMaxForce[i], 1.0f);
    }
    // 9 is not a valid unit type, so the check below cannot pass on a value that was never
    // written.
    unsigned char units = 9;
    ASSERT_EQ(HAP_GetUnits(id_, &units)->iserror, 0);
    EXPECT_EQ(units, 1);
    ASSERT_EQ(HAP_SetUnits(id_, 2)->iserror, 0);
    ASSERT_EQ(HAP_GetUnits(id_, &units)->iserror, 0);
    EXPECT_EQ(units, 2);
}

// A server error gathers one piece of text per layer, innermost first, from the packet handler out
// to the client call.
TEST_F(Client, ServerErrorCarriesEveryLayersTrail) {
    Open();
    HAP_Status *s = HAP_SetUnits(id_, 9);
    EXPECT_EQ(s->iserror, 1);
    EXPECT_EQ(s->number, 3501);
    EXPECT_STREQ(s->description, "Packet_Units(Invalid Unit type: 9)Read1Packet(Packet_Units failed)"
                                 "  :from ZDC_GetPacket(Server Error) :From ZDC_SendAndGetPacket  :From HAP_SetUnits ");
    s = HAP_SetUnits(id_, 1); // a warning is reported once: the next call succeeds
    EXPECT_EQ(s->iserror, 0);
    EXPECT_STREQ(s->description, "");
    // The number of the last error stays after a success, so callers must test iserror and not
    // number.
    EXPECT_EQ(s->number, 3501);
    // Each later warning carries its own number, not the first one's.
    HAP_Handle h = nullptr;
    s = CNTR_InstControl(id_, &h, "wXXX");
    EXPECT_EQ(s->number, 3500) << s->description;
    EXPECT_EQ(std::string(s->description).rfind("Packet_Instantiate(Invalid Control type wXXX)", 0), 0u);
    s = HAP_SetupLine(id_, "Servo", "BOGUS");
    EXPECT_EQ(s->number, 2506) << s->description;
    EXPECT_EQ(std::string(s->description).rfind("PFConfigParse(Invalid Servo Driver: BOGUS)", 0), 0u);
    char value[1000];
    s = HAP_GetSetupData(id_, "NoSuchKey", value);
    // This lookup fails in the client, so the trail has no Read1Packet or ZDC_GetPacket part.
    EXPECT_EQ(s->number, 12502);
    EXPECT_STREQ(s->description, "ZDC_GetSetupData(name 'NoSuchKey' not found) :From HAP_GetSetupData ");
}

TEST_F(Client, TraceGrowsByHundredsAndPrints) {
    Open();
    ASSERT_EQ(HAP_SendSetupLine(id_, "Trace", "ON")->iserror, 0);
    float pos[3];
    // 150 calls go past the first hundred lines of the store, so it has to grow once while
    // tracing.
    for (int i = 0; i < 150; ++i) ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
    const std::string file = dir_ + "/trace.txt";
    ASSERT_EQ(HAP_PrintTrace(id_, file.c_str())->iserror, 0);
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // One separator and 150 calls; the line that switched tracing on is not among them.
    ASSERT_EQ(lines.size(), 151u);
    EXPECT_EQ(lines[0], "----------------");
    EXPECT_EQ(lines[1].rfind("HAP_GetPos(", 0), 0u);
    EXPECT_EQ(HAP_ClearTrace(id_)->iserror, 0);
    EXPECT_EQ(HAP_ClearTrace(id_)->number, 12535); // nothing stored the second time
    ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);  // tracing went off with the clear
    // Printing with nothing stored still succeeds, unlike clearing, which reports 12535.
    ASSERT_EQ(HAP_PrintTrace(id_, file.c_str())->iserror, 0);
    EXPECT_EQ(HAP_PrintTrace(id_, "/nonexistent/dir/trace.txt")->number, 12534);
    EXPECT_EQ(HAP_SendSetupLine(id_, "Trace", "MAYBE")->number, 12000);
}

// The result is a flag and not a count: "profile10" loses two digits and returns 1. Only digits at
// the end go, so "a1b2" keeps its inner 1, and "123" becomes empty.
TEST_F(Client, StripCutsTrailingDigits) {
    struct Case {
        const char *in, *out;
        int16_t cut;
    } cases[] = {{"profile10", "profile", 1}, {"Force", "Force", 0}, {"123", "", 1}, {"", "", 0}, {"a1b2", "a1b", 1}};
    for (const Case &c : cases) {
        char text[32];
        // zdcStrip shortens the text in place, so it needs a writable copy of the literal.
        std::strcpy(text, c.in);
        EXPECT_EQ(zdcStrip(text), c.cut) << c.in;
        EXPECT_STREQ(text, c.out);
    }
}

TEST_F(Client, HomingRequests) {
    Open();
    // Bits 0 and 2, which choose the first and third axes.
    unsigned char bits = 0x05;
    ASSERT_EQ(HAP_SetHome(id_, &bits)->iserror, 0);
    {
        ServerLock lock;
        EXPECT_EQ(PF_ALL.homeMode, kHomeReset);
        EXPECT_EQ(PF_ALL.homeMask, 0x05u);
    }
    HAP_Status *s = HAP_Home(id_, 4); // three axes and one valuator: records 0 .. 3
    EXPECT_EQ(s->number, 12529);
    EXPECT_STREQ(s->description, "HAP_Home(Invalid axis number 4) :From HAP_Home ");
    // Record 3 is the valuator, the last valid index, and its mask is 1 << 3 = 8.
    ASSERT_EQ(HAP_Home(id_, 3)->iserror, 0);
    // No block is needed here, as no client call follows: the lock goes when the test body
    // returns, before TearDown closes the connection.
    ServerLock lock;
    EXPECT_EQ(PF_ALL.homeMask, 1u << 3);
}

TEST_F(Client, DriveServoOnlyUnderTheClientDriver) {
    Open();
    uint32_t before;
    {
        ServerLock lock;
        before = PF_ALL.tickCount;
    }
    Tick(3);
    {
        ServerLock lock;
        // Exactly three more: under this driver nothing but HAP_DriveServo advances the count.
        EXPECT_EQ(PF_ALL.tickCount, before + 3);
    }
    HAP_Close(&id_);
    // The driver is chosen when the device is opened, so the change to TIMER needs the close
    // before it and the open after it.
    WriteDeviceFile(dir_, "TIMER");
    Open();
    EXPECT_EQ(HAP_DriveServo(id_)->iserror, 0); // the timer drives; the call does nothing
    HAP_TimeStats *first = nullptr, *second = nullptr;
    ASSERT_EQ(HAP_Time(id_, &first)->iserror, 0);
    ASSERT_EQ(HAP_Time(id_, &second)->iserror, 0);
    // Both calls return the same record, so a caller comparing two readings must copy the first.
    EXPECT_EQ(first, second);
}

} // namespace
