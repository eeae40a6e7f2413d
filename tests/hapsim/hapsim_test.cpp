// hapsim against a host written here byte by byte on the real pseudo-terminal: the command line,
// the command it runs, link and FIFO, the motion-controller protocols for every shipped device,
// the physics, the watchdog, the faults and the record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "servo/servo_realtime.h"
#include "tests/support/hapsim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hapsimfixture::Hapsim;

#define SKIP_WITHOUT_PTY()                                                                                   \
    do {                                                                                                     \
        if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";    \
        if (hapsimfixture::ShippedDevices().empty()) GTEST_SKIP() << "ZANDREL_SOURCE_DIR is not defined";    \
    } while (0)

// The host end of the line, as a driver would hold it.
class Host {
  public:
    explicit Host(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Host() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Open() const { return fd_ >= 0; }
    void Write(const Bytes &b) const {
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Up to n bytes within ms milliseconds.
    Bytes Read(size_t n, int ms = 1000) const {
        Bytes out;
        const double end = hapsimfixture::NowSeconds() + ms / 1000.0;
        while (out.size() < n) {
            int left = static_cast<int>((end - hapsimfixture::NowSeconds()) * 1000);
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            uint8_t buf[512];
            ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    Bytes Exchange(const Bytes &b, size_t n, int ms = 1000) const {
        Write(b);
        return Read(n, ms);
    }

  private:
    int fd_ = -1;
};

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/zandrel-hapsim-test-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

const Bytes kWakeUp = {0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0, 0, 0xA5};

Bytes Frame(uint8_t command, uint8_t value) {
    Bytes f = {0xFE, 0, 0, command, 1, value, 0};
    for (int i = 0; i < 6; ++i) f[6] ^= f[i];
    return f;
}

struct Counts {
    int axes = -1, valuators = -1, toggles = -1;
};

// The current protocol's start-up as the driver runs it: wake-up, commands 1 to 10.
Counts Negotiate(const Host &h, uint8_t imode) {
    Counts c;
    Bytes wake = h.Exchange(kWakeUp, 4);
    EXPECT_EQ(wake.size(), 4u);
    if (wake.size() != 4 || wake[0] != 0xFE || wake[3] == 0xA5) return c;
    uint8_t last = 0;
    for (uint8_t command = 1; command <= 10; ++command) {
        uint8_t value = command == 9 ? imode : (command % 2 == 0 && command <= 8) ? last : 0;
        Bytes r = h.Exchange(Frame(command, value), 7);
        EXPECT_EQ(r.size(), 7u) << "command " << int(command);
        if (r.size() != 7) return c;
        uint8_t check = 0;
        for (int i = 0; i < 6; ++i) check ^= r[i];
        EXPECT_EQ(check, r[6]);
        EXPECT_EQ(r[3], command);
        last = r[5];
        if (command == 4) c.axes = r[5];
        if (command == 6) c.valuators = r[5];
        if (command == 8) c.toggles = r[5];
    }
    return c;
}

// A force packet of the current protocol: two-byte forces (imode bit 2), zero valuator slots
// (bit 1), a zero toggle byte (bit 0), an optional command.
Bytes Packet(uint8_t imode, const std::vector<int> &forces, int valuators, int command = -1) {
    Bytes p = {0xFF};
    const bool two = imode & 4;
    for (int f : forces) {
        if (two) {
            p.push_back(static_cast<uint8_t>((f >> 8) & 0xFF));
            p.push_back(static_cast<uint8_t>(f & 0xFF));
        } else {
            p.push_back(static_cast<uint8_t>(f & 0xFF));
        }
    }
    if (imode & 2)
        for (int k = 0; k < valuators * (two ? 2 : 1); ++k) p.push_back(0);
    if (imode & 1) p.push_back(0);
    if (command >= 0) p.insert(p.end(), {0xFE, 0, 0, static_cast<uint8_t>(command)});
    return p;
}

int16_t Count16(const Bytes &r, size_t at) {
    return static_cast<int16_t>(r[at] << 8 | r[at + 1]);
}

// Writes a device file and a one-controller configuration in dir; returns the device file.
std::string WriteDevice(const std::string &dir, const std::string &imcLine, const std::string &axisLines,
                        int imode, const std::string &type = "ZDJStick3") {
    std::ofstream(dir + "/test.cfg") << "Version: 2.0\nDeviceType: " << type << "\n"
                                     << axisLines << imcLine << "\nIMode0: " << imode << "\n";
    std::ofstream(dir + "/test.dev") << "! a test device\nTest FunCall test.cfg\n";
    return dir + "/test.dev";
}

// --- the command line -------------------------------------------------------------------------

TEST(HapsimCommandLine, RefusesBadArguments) {
    SKIP_WITHOUT_PTY();
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"--bogus", "ZandrelJoystick3"}, 2},
        {{"ZandrelJoystick3", "ZandrelWheel"}, 2},
        {{"ZandrelJoystick3", "--"}, 2},
        {{"--fixed-step", "abc", "ZandrelJoystick3"}, 2},
        {{"--fixed-step", "0", "ZandrelJoystick3"}, 2},
        {{"--watchdog-ms", "-5", "ZandrelJoystick3"}, 2},
        {{"--spring", "nan", "ZandrelJoystick3"}, 2},
        {{"--sensor", "LPT1", "ZandrelJoystick3"}, 2},
        {{"ZandrelJoystick3", "--link"}, 2},
        {{"NoSuchDevice"}, 1},
        {{"Dummy"}, 1}, // a device type hapsim does not simulate
        {{"--devices", "/nonexistent/HAPTIC.DEV", "ZandrelJoystick3"}, 1},
        {{"--sensor", "COM1", "ZandrelJoystick3"}, 1}, // the device's own port
    };
    for (const Case &c : cases) {
        Hapsim sim(c.args, {.control = false});
        EXPECT_FALSE(sim.Started()) << c.args.size();
        EXPECT_EQ(sim.Wait(), c.status) << (c.args.empty() ? "" : c.args[0]) << "\n" << sim.Log();
    }
}

// A start that fails leaves no record behind, nor an earlier record cut to its header.
TEST(HapsimCommandLine, FailedStartLeavesTheRecordAlone) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    const std::string record = dir.path + "/record.csv", taken = dir.path + "/taken";
    std::ofstream(taken) << "not a FIFO\n";
    for (bool earlier : {false, true}) {
        if (earlier) std::ofstream(record) << "an earlier run\n";
        Hapsim sim({"--record", record, "--control", taken, "ZandrelJoystick3"}, {.control = false});
        EXPECT_EQ(sim.Wait(), 1) << sim.Log();
        std::ifstream in(record);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(in.is_open(), earlier);
        EXPECT_EQ(text, earlier ? "an earlier run\n" : "");
    }
    // Nor does it write a record into its own link or FIFO.
    std::filesystem::remove(record);
    for (const char *option : {"--link", "--control"}) {
        Hapsim sim({"--record", record, option, record, "ZandrelJoystick3"}, {.control = false});
        EXPECT_EQ(sim.Wait(), 2) << option << "\n" << sim.Log();
        struct stat st;
        EXPECT_NE(lstat(record.c_str(), &st), 0) << option;
    }
}

TEST(HapsimCommandLine, HelpExitsZero) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--help"}, {.control = false});
    EXPECT_EQ(sim.Wait(), 0);
}

// --check reads a configuration the way the server does: each ignored key, value with trailing
// text and refused line is listed with its file and line; only a clean file exits 0.
TEST(HapsimCheck, ListsIgnoredKeysTrailingTextAndRefusedLines) {
    TempDir dir;
    const std::string head = "NumPAxes: 1\nDeviceType: Zandrel\nVersion: 2.0\nIMC0 COM1 9600 1 0 0\n";
    const struct {
        std::string config;
        std::vector<std::string> findings; // after "FILE:"
    } cases[] = {
        {head + "Axis0: 100, -1, 1, 1, 0, 2, 2\n", {}},
        {head + "Foo 3\n", {"5: Foo: ignored; neither the server nor the Zandrel driver reads this key"}},
        {head + "Axis0: 0.34x9, -1, 1\n", {"5: Axis0: value '0.34x9' has trailing text; read as 0.34"}},
        {head + "Coeff0: 1, 2\nCoeff1: 1, 2\n", {"6: Coeff1: ignored; the index is outside the 1 axis records"}},
        {head + "Servo: CLUNK\n! a comment\nServo\n",
         {"5: refused: PFConfigParse(Invalid Servo Driver: CLUNK)",
          "7: Servo: no value; the client refuses the file"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        const std::string config = dir.path + "/check.cfg", devices = dir.path + "/HAPTIC.DEV";
        std::ofstream(config) << c.config;
        std::ofstream(devices) << "Checked FunCall check.cfg\n";
        const std::string command =
            std::string(hapsimfixture::HapsimPath()) + " --devices " + devices + " --check Checked 2>&1";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        const int status = pclose(p);
        std::string expected;
        for (const std::string &f : c.findings) expected += config + ":" + f + "\n";
        expected +=
            config + (c.findings.empty() ? ": clean\n"
                                         : ": " + std::to_string(c.findings.size()) +
                                               (c.findings.size() == 1 ? " finding\n" : " findings\n"));
        EXPECT_EQ(out, expected);
        EXPECT_EQ(WEXITSTATUS(status), c.findings.empty() ? 0 : 1);
    }
}

// --- the command, the link and the FIFO ---------------------------------------------------------

TEST(HapsimCommand, RunsWithTheVariableAndEndsWithItsStatus) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    const std::string out = dir.path + "/env";
    Hapsim sim(
        {"ZandrelJoystick3", "--", "/bin/sh", "-c", "printf %s \"$ZANDREL_COM1\" > " + out + "; exit 7"},
        {.port = ""});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    EXPECT_EQ(sim.Wait(), 7) << sim.Log();
    std::ifstream in(out);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, sim.PtyPath());
    EXPECT_EQ(sim.Line(), "hapsim: ZandrelJoystick3 on " + sim.PtyPath());
    // Everything hapsim made is gone.
    struct stat st;
    EXPECT_NE(lstat(sim.ControlPath().c_str(), &st), 0);
}

TEST(HapsimCommand, SignalledAndMissingCommands) {
    SKIP_WITHOUT_PTY();
    {
        Hapsim sim({"ZandrelJoystick3", "--", "/bin/sh", "-c", "kill -9 $$"}, {.port = ""});
        EXPECT_EQ(sim.Wait(), 128 + 9);
    }
    {
        // An end asked of hapsim is passed on to the command, whose status it then ends with.
        Hapsim sim({"ZandrelJoystick3", "--", "/bin/sleep", "30"}, {.port = ""});
        ASSERT_TRUE(sim.Started()) << sim.Log();
        EXPECT_EQ(sim.Stop(), 128 + SIGTERM);
    }
    {
        Hapsim sim({"ZandrelJoystick3", "--", "/nonexistent/program"}, {.port = ""});
        EXPECT_EQ(sim.Wait(), 127);
        EXPECT_NE(sim.Log().find("cannot run /nonexistent/program"), std::string::npos) << sim.Log();
    }
}

// A process whose id the receiver cannot see (another PID namespace, as a container's stop comes)
// still sends a signal hapsim passes on: the command is asked to end, not killed after the grace.
TEST(HapsimCommand, PassesOnASignalFromAnUnseenProcess) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    const std::string ready = dir.path + "/ready";
    Hapsim sim({"ZandrelJoystick3", "--", "/bin/sh", "-c",
                "trap 'exit 5' TERM; : > " + ready + "; while :; do sleep 0.05; done"},
               {.port = ""});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    struct stat st;
    for (int i = 0; i < 500 && stat(ready.c_str(), &st) != 0; ++i) usleep(10000);
    ASSERT_EQ(stat(ready.c_str(), &st), 0) << "the command did not set its trap";
    siginfo_t info{};
    info.si_signo = SIGTERM;
    info.si_code = SI_QUEUE;
    info.si_pid = 0;
    info.si_uid = getuid();
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, sim.Pid(), SIGTERM, &info), 0) << std::strerror(errno);
    EXPECT_EQ(sim.Wait(), 5) << sim.Log();
}

// A parent that ignores SIGCHLD hands that on through exec; hapsim still hears its command end.
TEST(HapsimCommand, EndsWithTheCommandUnderAnIgnoredChildSignal) {
    SKIP_WITHOUT_PTY();
    const std::string devices = hapsimfixture::ShippedDevices();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGCHLD, SIG_IGN);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(hapsimfixture::HapsimPath(), "hapsim", "--devices", devices.c_str(), "ZandrelJoystick3", "--",
              "/bin/sh", "-c", "exit 7", static_cast<char *>(nullptr));
        _exit(126);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    pid_t r = 0;
    for (int i = 0; i < 1000 && r == 0; ++i) {
        r = waitpid(pid, &status, WNOHANG);
        if (r == 0) usleep(10000);
    }
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "hapsim did not end with its command";
    }
    ASSERT_EQ(r, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(HapsimCommand, StandardInputTakesControlLinesWithoutACommand) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    const std::string command = "printf 'press 0\\nbogus line\\nquit\\n' | timeout 20 " +
                                std::string(hapsimfixture::HapsimPath()) + " --devices " +
                                hapsimfixture::ShippedDevices() + " ZandrelJoystick3 >/dev/null 2>" +
                                dir.path + "/log";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir.path + "/log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("hapsim: control line not understood: bogus line"), std::string::npos) << log;
    // The policy its loop inherited from this test, said at start-up.
    sched_param param{};
    sched_getparam(0, &param);
    EXPECT_NE(log.find("hapsim: loop runs under " + std::string(ServoPolicyName(sched_getscheduler(0))) +
                       " priority " + std::to_string(param.sched_priority) + "\n"),
              std::string::npos)
        << log;
}

TEST(HapsimCommand, LinkAndFifoLiveAsLongAsHapsim) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    const std::string link = dir.path + "/tty";
    {
        Hapsim linked({"--link", link, "ZandrelJoystick3"});
        ASSERT_TRUE(linked.Started()) << linked.Log();
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(linked.PtyPath(), target);
        struct stat st;
        ASSERT_EQ(stat(linked.ControlPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(linked.Stop(), 0);
        EXPECT_NE(lstat(link.c_str(), &st), 0);
        EXPECT_NE(lstat(linked.ControlPath().c_str(), &st), 0);
    }
}

// --- the line between host sessions -------------------------------------------------------------

// Opens the line exclusively as a driver does, closes it, and opens it again within 2 s: 0 when
// the second open worked.
int ExclusiveOpenTwice(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) return 1;
    ::close(fd);
    for (int i = 0; i < 200; ++i) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        usleep(10000);
    }
    return 2;
}

TEST(HapsimLine, ExclusiveHostOpensAgainAndFindsNoStaleReplies) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    if (geteuid() == 0) {
        // Privileged openers pass an exclusive line anyway: check as an unprivileged user.
        ASSERT_EQ(chown(sim.PtyPath().c_str(), 65534, 65534), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            _exit(ExclusiveOpenTwice(sim.PtyPath()));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        EXPECT_EQ(ExclusiveOpenTwice(sim.PtyPath()), 0);
    }
    // A host that leaves without reading its answer leaves nothing for the next one.
    {
        Host h(sim.PtyPath());
        h.Write(kWakeUp);
        usleep(100000);
    }
    ASSERT_TRUE(sim.WaitForLog("the host closed the line"));
    usleep(100000);
    Host next(sim.PtyPath());
    EXPECT_TRUE(next.Read(4, 200).empty());
    EXPECT_EQ(next.Exchange(kWakeUp, 4).size(), 4u);
}

// --- the current protocol on every shipped motion-controller device ------------------------------

TEST(HapsimImc, ShippedDevicesNegotiateTheirCounts) {
    SKIP_WITHOUT_PTY();
    struct Case {
        const char *device;
        Counts counts;
        uint8_t imode;
    } cases[] = {
        {"ZandrelJoystick3", {2, 1, 8}, 7},  {"ZandrelWheel", {1, 2, 6}, 7},
        {"ZandrelYoke", {2, 0, 3}, 5},       {"ZandrelHandcontroller", {3, 0, 8}, 5},
        {"MorvathPlenvoYoke", {2, 1, 3}, 7},
    };
    for (const Case &c : cases) {
        Hapsim sim({"--fixed-step", "1", c.device});
        ASSERT_TRUE(sim.Started()) << c.device << sim.Log();
        Host h(sim.PtyPath());
        ASSERT_TRUE(h.Open());
        Counts got = Negotiate(h, c.imode);
        EXPECT_EQ(got.axes, c.counts.axes) << c.device;
        EXPECT_EQ(got.valuators, c.counts.valuators) << c.device;
        EXPECT_EQ(got.toggles, c.counts.toggles) << c.device;
        // The first packets switch the watchdogs on; each reply is as long as its packet.
        std::vector<int> zero(static_cast<size_t>(c.counts.axes), 0);
        for (int command : {0x12, 0x14, -1}) {
            Bytes p = Packet(c.imode, zero, c.counts.valuators, command);
            Bytes r = h.Exchange(p, p.size());
            ASSERT_EQ(r.size(), p.size()) << c.device;
            EXPECT_EQ(r[0], 0xFF);
            if (command >= 0) {
                EXPECT_EQ(Bytes(r.end() - 4, r.end()), Bytes({0xFE, 0, 0, uint8_t(command)}));
            }
        }
    }
}

TEST(HapsimImc, ButtonsValuatorsAndPositionsInTheReply) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 7);
    ASSERT_TRUE(sim.Send("press 3"));
    ASSERT_TRUE(sim.Send("press 0"));
    ASSERT_TRUE(sim.Send("valuator 0 0.5")); // 0.5 rad * 1460 counts/rad
    ASSERT_TRUE(sim.Send("place 1 -0.1"));   // -0.1 rad * 6366 counts/rad
    ASSERT_TRUE(sim.Send("release 0"));
    ASSERT_TRUE(sim.Send("press 9")); // no such button: ignored and logged
    ASSERT_TRUE(sim.WaitForLog("press 9"));
    Bytes r = h.Exchange(Packet(7, {0, 0}, 1), 8);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(Count16(r, 1), 0);
    EXPECT_EQ(Count16(r, 3), -637);
    EXPECT_EQ(Count16(r, 5), 730);
    EXPECT_EQ(r[7], 0x10); // button 3: bit 7 - 3
}

TEST(HapsimImc, OneBytePacketsAndTogglesInGroupsOfEight) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    const std::string dev =
        WriteDevice(dir.path, "IMC0: COM1 115200 1 10 1",
                    "NumPAxes: 1\nNumNPAxes: 1\nAxis0: 100, -2, 2, 1\nAxis1: 100, 0, 3\n", 3);
    Hapsim sim({"--devices", dev, "--fixed-step", "1", "Test"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Counts c = Negotiate(h, 3);
    EXPECT_EQ(c.toggles, 10);
    sim.Send("press 1");
    sim.Send("press 9");
    sim.Send("place 0 1.5");     // 150 counts: one byte carries its low 8 bits, 0x96
    sim.Send("valuator 0 2.55"); // 255 counts: 0xFF
    usleep(100000);
    const uint8_t groups[] = {0x40, 0x40, 0x40}; // toggles 0..7: bit 6 is toggle 1; 8, 9: bit 6 is toggle 9
    for (uint8_t expected : groups) {
        Bytes r = h.Exchange(Packet(3, {0}, 1), 4);
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[1], 0x96);
        EXPECT_EQ(r[2], 0xFF);
        EXPECT_EQ(r[3], expected);
    }
    sim.Send("release 1");
    usleep(100000);
    EXPECT_EQ(h.Exchange(Packet(3, {0}, 1), 4).at(3), 0x40); // group 8..9 still shows toggle 9
    EXPECT_EQ(h.Exchange(Packet(3, {0}, 1), 4).at(3), 0x00); // group 0..7: nothing
}

TEST(HapsimImc, CountsWrapInTheirWidth) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    const std::string dev =
        WriteDevice(dir.path, "IMC0: COM1 115200 1 0 0", "NumPAxes: 1\nAxis0: 100000, -1, 1, 1, 0, 1\n", 4);
    Hapsim sim({"--devices", dev, "--fixed-step", "1", "Test"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 4);
    sim.Send("place 0 0.5"); // 50000 counts: 0xC350 in 16 bits
    usleep(100000);
    Bytes r = h.Exchange(Packet(4, {0}, 0), 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], 0xC3);
    EXPECT_EQ(r[2], 0x50);
}

TEST(HapsimImc, FilesWithoutVersionCountFromOneAndBackslashPaths) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    std::filesystem::create_directory(dir.path + "/sub");
    std::ofstream(dir.path + "/sub/old.cfg") << "! no Version line: indexes count from 1\n"
                                                "NumPAxes: 1\nAxis1: 100, -2, 2, 1\nDeviceType: ZDJStick3\n"
                                                "IMC1: COM1 9600 1 0 0\nIMode1: 4\n";
    std::ofstream(dir.path + "/test.dev") << "Old FunCall sub\\old.cfg\n";
    Hapsim sim({"--devices", dir.path + "/test.dev", "--fixed-step", "1", "Old"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    EXPECT_EQ(Negotiate(h, 4).axes, 1);
    sim.Send("place 0 1.5"); // Axis1 is record 0: 100 counts per unit
    Bytes r = h.Exchange(Packet(4, {0}, 0), 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(Count16(r, 1), 150);
}

// --- physics ------------------------------------------------------------------------------------

// Axis 0 of the joystick after `packets` packets of force `force` (native counts), in counts.
int Drive(const Host &h, int force, int packets) {
    int16_t last = 0;
    for (int i = 0; i < packets; ++i) {
        Bytes r = h.Exchange(Packet(7, {force, 0}, 1), 8);
        if (r.size() != 8) return INT32_MIN;
        last = Count16(r, 1);
    }
    return last;
}

TEST(HapsimPhysics, MotorForceMovesTheAxisToItsEndStop) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 7);
    const int early = Drive(h, 2000, 20);
    EXPECT_GT(early, 0);
    const int later = Drive(h, 2000, 600);
    EXPECT_GT(later, early);
    EXPECT_EQ(later, 2222); // 0.349 rad * 6366 counts/rad: the stop holds it
    EXPECT_EQ(Drive(h, 4000, 100), 2222);
    EXPECT_LT(Drive(h, -2000, 600), 0); // and back
}

TEST(HapsimPhysics, ForceOffsetHoldsUpTheGripsWeight) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--fixed-step", "1", "ZandrelHandcontroller"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 5);
    // Up-down carries 2 N against its weight: 2 / 0.005 N per count = 400 counts holds it.
    auto upDown = [&](int force, int packets) {
        int16_t last = INT16_MIN;
        for (int i = 0; i < packets; ++i) {
            Bytes r = h.Exchange(Packet(5, {0, 0, force}, 0), 8);
            if (r.size() == 8) last = Count16(r, 5);
        }
        return last;
    };
    const int held = upDown(400, 1000);
    EXPECT_NEAR(held, 0, 50);           // it sags only for the first packet's step, before the motor is on
    EXPECT_EQ(upDown(400, 300), held);  // and stays
    EXPECT_EQ(upDown(0, 1000), -10000); // let go, it sinks to its lower stop
}

TEST(HapsimPhysics, HandPushesAndSpringReturns) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--fixed-step", "1", "--spring", "5", "ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 7);
    sim.Send("push 0 -1");
    usleep(100000);
    const int pushed = Drive(h, 0, 1500);
    EXPECT_NEAR(pushed, -1273, 50); // the hand holds it against the spring: -1 / 5 = -0.2 rad
    sim.Send("push 0 0");
    usleep(100000);
    const int released = Drive(h, 0, 1500);
    EXPECT_GT(released, pushed / 10);
    EXPECT_LE(std::abs(released), std::abs(pushed) / 10);
}

// The configuration is outside input: whatever its axis record says, the axis stays a finite
// position within a finite travel.
TEST(HapsimPhysics, AbsurdAxisRecordsKeepTheAxisFinite) {
    SKIP_WITHOUT_PTY();
    struct Case {
        const char *axis;   // the Axis0 line
        const char *spring; // --spring
        const char *push;   // a control line, or ""
        int counts;         // the reply after `place 0 0.5` and zero-force packets; INT_MIN: any
    } cases[] = {
        {"Axis0: 100, -1e308, 1e308, 1", "0", "", 50}, // the travel overflows
        {"Axis0: 100, -1, 1, 1, 0, inf", "0", "", 50}, // an infinite peak force
        {"Axis0: 100, -1, 1, inf", "0", "", 50},       // zero force times an infinite force scale
        {"Axis0: 100, nan, 1, 1", "0", "", 50},        // no extent: no travel below zero
        {"Axis0: nan, -1, 1, 1", "0", "", 1},          // no scale: one count per unit
        {"Axis0: 100, -inf, inf, 1", "0", "push 0 1e300", INT_MIN},
        {"Axis0: 100, -1e6, 1e6, 1, 0, 1e-299", "1e9", "push 0 1e10", INT_MIN}, // a feather on a stiff spring
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string dev =
            WriteDevice(dir.path, "IMC0: COM1 115200 1 0 0", std::string("NumPAxes: 1\n") + c.axis + "\n", 4);
        Hapsim sim({"--devices", dev, "--fixed-step", "1", "--spring", c.spring, "Test"}, {.record = true});
        ASSERT_TRUE(sim.Started()) << c.axis << sim.Log();
        Host h(sim.PtyPath());
        Negotiate(h, 4);
        sim.Send("place 0 0.5");
        if (*c.push) sim.Send(c.push);
        usleep(100000);
        int16_t counts = 0;
        for (int i = 0; i < 20; ++i) {
            Bytes r = h.Exchange(Packet(4, {0}, 0), 3);
            ASSERT_EQ(r.size(), 3u) << c.axis;
            counts = Count16(r, 1);
        }
        if (c.counts != INT_MIN) {
            EXPECT_EQ(counts, c.counts) << c.axis;
        }
        sim.Stop();
        auto rows = sim.RecordRows();
        ASSERT_EQ(rows.size(), 21u) << c.axis;
        std::string notFinite;
        for (size_t i = 1; i < rows.size() && notFinite.empty(); ++i)
            if (!std::isfinite(std::stod(rows[i][1])) || !std::isfinite(std::stod(rows[i][2])))
                notFinite = rows[i][1] + " " + rows[i][2];
        EXPECT_EQ(notFinite, "") << c.axis << ": force and position";
    }
}

// --- the packet watchdog and the record ---------------------------------------------------------

TEST(HapsimWatchdog, SilentHostStopsTheMotorsOnceSwitchedOn) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--fixed-step", "1", "--watchdog-ms", "30", "ZandrelJoystick3"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 7);
    h.Exchange(Packet(7, {1000, 0}, 1), 8);
    usleep(100000);
    EXPECT_EQ(sim.Log().find("watchdog"), std::string::npos); // not switched on yet
    h.Exchange(Packet(7, {1000, 0}, 1, 0x12), 12);
    ASSERT_TRUE(sim.WaitForLog("packet watchdog: no force packet for 30 ms, motors off")) << sim.Log();
    // A stopped motor pushes no more: the axis coasts to a stop under damping.
    const int a = Drive(h, 0, 400);
    const int b = Drive(h, 0, 10);
    EXPECT_EQ(a, b);
    sim.Stop();
    auto rows = sim.RecordRows();
    ASSERT_EQ(rows.size(), 1u + 3 + 410);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "force0", "force1", "position0", "position1",
                                                 "buttons", "command"}));
    EXPECT_DOUBLE_EQ(std::stod(rows[1][1]), 1000 * 0.0005);
    EXPECT_EQ(rows[1][6], "");
    EXPECT_EQ(rows[2][6], "packet-watchdog-on");
    EXPECT_EQ(rows[2][5], "00000000");
    EXPECT_LT(std::stod(rows[1][0]), std::stod(rows[2][0]));
    // The stop is a row of its own, with the force it leaves: none.
    EXPECT_EQ(rows[3][6], "watchdog-stop");
    EXPECT_EQ(std::stod(rows[3][1]), 0);
    EXPECT_EQ(std::stod(rows[3][2]), 0);
}

// Each event that changes the motors or ends the run is a row: injected faults (not lines that
// were not understood), and the command's end with its status or signal.
TEST(HapsimRecord, FaultsAndTheCommandsEndAreRows) {
    SKIP_WITHOUT_PTY();
    {
        Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"}, {.record = true});
        ASSERT_TRUE(sim.Started()) << sim.Log();
        for (const char *line : {"drop", "silent 300", "reconnect no", "push 0 0.5", "silent sometime"})
            ASSERT_TRUE(sim.Send(line));
        ASSERT_TRUE(sim.WaitForLog("control line not understood: silent sometime")) << sim.Log();
        sim.Stop();
        std::vector<std::string> events;
        for (const auto &row : sim.RecordRows())
            if (row.size() == 7 && row[0] != "time") events.push_back(row[6]);
        EXPECT_EQ(events, (std::vector<std::string>{"fault drop", "fault silent 300", "fault reconnect no"}));
    }
    const struct {
        const char *script, *event;
        int status;
    } ends[] = {{"exit 3", "command-exit 3", 3}, {"kill -9 $$", "command-signal 9", 128 + 9}};
    for (const auto &end : ends) {
        Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3", "--", "/bin/sh", "-c", end.script},
                   {.record = true});
        ASSERT_TRUE(sim.Started()) << sim.Log();
        EXPECT_EQ(sim.Wait(), end.status);
        auto rows = sim.RecordRows();
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(rows.back()[6], end.event);
    }
}

// --- faults -------------------------------------------------------------------------------------

TEST(HapsimFaults, DropCorruptGarbageSilenceAndReconnect) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 7);
    const Bytes p = Packet(7, {0, 0}, 1);
    sim.Send("drop");
    usleep(50000);
    EXPECT_TRUE(h.Exchange(p, 8, 200).empty());
    EXPECT_EQ(h.Exchange(p, 8).size(), 8u);
    sim.Send("corrupt");
    usleep(50000);
    Bytes bad = h.Exchange(p, 8);
    ASSERT_EQ(bad.size(), 8u);
    EXPECT_NE(bad[0], 0xFF);
    sim.Send("garbage 300");
    Bytes noise = h.Read(300);
    ASSERT_EQ(noise.size(), 300u);
    for (uint8_t b : noise) EXPECT_LT(b, 0xFE);
    sim.Send("silent 300");
    usleep(50000);
    EXPECT_TRUE(h.Exchange(p, 8, 100).empty());
    usleep(300000);
    EXPECT_EQ(h.Exchange(p, 8).size(), 8u);
    sim.Send("silent forever");
    usleep(50000);
    EXPECT_TRUE(h.Exchange(p, 8, 100).empty());
    sim.Send("silent off");
    usleep(50000);
    EXPECT_EQ(h.Exchange(p, 8).size(), 8u);
    // A reconnect wake-up is answered unless told otherwise.
    sim.Send("reconnect no");
    usleep(50000);
    EXPECT_TRUE(h.Exchange(kWakeUp, 4, 200).empty());
    sim.Send("reconnect yes");
    usleep(50000);
    EXPECT_EQ(h.Exchange(kWakeUp, 4), Bytes({0xFE, 0, 0, 1}));
    EXPECT_TRUE(sim.WaitForLog("reconnect wake-up left unanswered"));
}

TEST(HapsimFaults, GoodbyeFrameEndsTheSessionUntilTheNextWakeUp) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    Negotiate(h, 7);
    Bytes bye = h.Exchange({0xFE, 0, 0, 2, 0, 0, 0xFE}, 7);
    EXPECT_EQ(bye.size(), 7u);
    EXPECT_TRUE(h.Exchange(Packet(7, {0, 0}, 1), 8, 200).empty()); // asleep
    Counts again = Negotiate(h, 7);
    EXPECT_EQ(again.axes, 2);
    EXPECT_EQ(h.Exchange(Packet(7, {0, 0}, 1), 8).size(), 8u);
}

} // namespace

// --- the older protocol -------------------------------------------------------------------------

namespace old {

// Bytes up to and including the next FE (dropped), then n more; empty when no FE comes.
Bytes AfterFE(const Host &h, size_t n) {
    for (int i = 0; i < 64; ++i) {
        Bytes b = h.Read(1);
        if (b.empty()) return {};
        if (b[0] == 0xFE) return h.Read(n);
    }
    return {};
}

// The driver's start-up of an older controller: the current wake-up (answered FE ?? ?? A5), then
// the older wake-up and axis query, axis count, packet format, baud. Returns the axis count.
int StartUp(const Host &h, int axes, bool oneByte) {
    h.Write(kWakeUp);
    Bytes a = AfterFE(h, 3);
    EXPECT_EQ(a, Bytes({0, 0, 0xA5}));
    h.Write({0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0, 0x01, 0, 0xA5});
    Bytes q = AfterFE(h, 4);
    EXPECT_EQ(q.size(), 4u);
    if (q.size() != 4) return -1;
    EXPECT_EQ(q[3], 0xA5);
    const Bytes setAxes = {0xFE, 0, 0x02, uint8_t(axes), 0xA5};
    EXPECT_EQ(h.Exchange(setAxes, 5), setAxes);
    if (oneByte) {
        EXPECT_EQ(h.Exchange({0xFE, 0, 0x03, 0xA5}, 4), Bytes({0xFE, 0, 0x03, 0xA5}));
    }
    EXPECT_EQ(h.Exchange({0xFE, 0, 0x06, 0, 0xA5}, 5), Bytes({0xFE, 0, 0x06, 0, 0xA5}));
    return q[2];
}

const Bytes kStatusRequest = {0xFE, 0, 0x07, 0, 0, 0, 0, 0xA5};

Bytes PacketWithStatus(int axes, bool oneByte) {
    Bytes p = {0xFF};
    p.insert(p.end(), static_cast<size_t>(axes * (oneByte ? 1 : 2)), 0);
    p.insert(p.end(), kStatusRequest.begin(), kStatusRequest.end());
    return p;
}

} // namespace old

TEST(HapsimImcOld, StatusRepliesCarryButtonsByDeviceClass) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    struct Case {
        std::string device; // shipped device, or "" for the class-A test device
        std::vector<int> pressed;
        double valuator; // metric, valuator 0 when the device has one
        Bytes status;    // s3 s4 s5 s6
    } cases[] = {
        {"ZandrelJoystick3", {}, 0, {0, 0, 0xFF, 0}},
        {"ZandrelJoystick3", {0, 1}, 0, {0, 188, 0xFF, 0}},
        {"ZandrelJoystick3", {3}, 0, {0, 0, 0, 0}},                     // the trigger
        {"ZandrelJoystick3", {2, 6, 7}, 0.0021, {153, 201, 0xFF, 153}}, // 3 counts: s3 153
        {"ZandrelJoystick3", {4, 5, 7}, 0, {0, 0, 0xFF, 33}},           // no rung for 4+5+7: button 4 alone
        {"ZandrelJoystick3", {}, 1e30, {255, 0, 0xFF, 0}},              // past any count: the top level
        {"ZandrelHandcontroller", {4}, 0, {0, 0, 0xFF, 33}},
        {"ZandrelYoke", {0, 2}, 0, {0, 210, 0xFF, 0}}, // class C: no second ladder
        {"ZandrelYoke", {4}, 0, {0, 0, 0xFF, 0}},
        {"", {0, 3}, 0, {0x06, 0, 0xFF, 0}}, // class A: pressed bits low
        {"", {}, 5, {0xFF, 0, 0xFF, 0}},     // analog 5 only with every bit high
        {"", {1}, 2, {0x6D, 0, 0xFF, 0}},    // 0x6D / 51 = 2, low nibble 1101
    };
    const std::string classA = WriteDevice(dir.path, "IMC0: COM1 9600 2 4 1",
                                           "NumPAxes: 2\nNumNPAxes: 1\nAxis0: 1000, -1, 1, 1\n"
                                           "Axis1: 1000, -1, 1, 1\nAxis2: 1, 0, 5\n",
                                           0, "ZDTWheel");
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--old", "--fixed-step", "1"};
        if (c.device.empty()) {
            args.insert(args.end(), {"--devices", classA, "Test"});
        } else {
            args.push_back(c.device);
        }
        Hapsim sim(args);
        ASSERT_TRUE(sim.Started()) << sim.Log();
        Host h(sim.PtyPath());
        const int axes = c.device == "ZandrelHandcontroller" ? 3 : 2;
        ASSERT_EQ(old::StartUp(h, axes, false), axes);
        for (int t : c.pressed) sim.Send("press " + std::to_string(t));
        if (c.valuator != 0) sim.Send("valuator 0 " + std::to_string(c.valuator));
        Bytes p = old::PacketWithStatus(axes, false);
        Bytes r = h.Exchange(p, 1 + 2 * axes + 8);
        ASSERT_EQ(r.size(), static_cast<size_t>(1 + 2 * axes + 8)) << c.device;
        const Bytes tail(r.end() - 8, r.end());
        EXPECT_EQ(tail, Bytes({0xFE, 0, 0x07, c.status[0], c.status[1], c.status[2], c.status[3], 0xA5}))
            << c.device << " " << c.pressed.size();
    }
}

TEST(HapsimImcOld, OneByteForcesPositionsAndCommandEchoes) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--old", "--fixed-step", "1", "ZandrelYoke"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    ASSERT_EQ(old::StartUp(h, 2, true), 2);
    sim.Send("place 0 0.02"); // 203.7 counts of roll: 0xCC in one byte
    Bytes r = h.Exchange({0xFF, 0x10, 0xF0, 0xFE, 0, 0x15, 0xA5}, 7);
    EXPECT_EQ(r, Bytes({0xFF, 0xCC, 0x00, 0xFE, 0, 0x15, 0xA5}));
    sim.Stop();
    auto rows = sim.RecordRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_DOUBLE_EQ(std::stod(rows[1][1]), 16 * 16 * 0.000625); // 0x10 * 16 counts
    EXPECT_DOUBLE_EQ(std::stod(rows[1][2]), -16 * 16 * 0.0075);
    EXPECT_EQ(rows[1][6], "packet-watchdog-on");
}

TEST(HapsimImcOld, ReconnectAnswersBehindAPacketsLengthOfBytes) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--old", "--fixed-step", "1", "ZandrelHandcontroller"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    Host h(sim.PtyPath());
    ASSERT_EQ(old::StartUp(h, 3, false), 3);
    const Bytes p = old::PacketWithStatus(3, false); // 15 bytes: longer than the 4 + 10 echoed
    ASSERT_EQ(h.Exchange(p, p.size()).size(), p.size());
    // As the driver reconnects: FE 00 00 A5, then at most ten zeros and the axis query; it reads
    // back a packet's length, then looks for FE.
    EXPECT_EQ(h.Exchange({0xFE, 0, 0, 0xA5}, 4), Bytes({0xFE, 0, 0, 0xA5}));
    Bytes q(10, 0);
    q.insert(q.end(), {0xFE, 0, 0x01, 0, 0xA5});
    h.Write(q);
    EXPECT_EQ(h.Read(p.size() - 4).size(), p.size() - 4);
    EXPECT_EQ(old::AfterFE(h, 4), Bytes({0, 0x01, 3, 0xA5}));
    // Told not to, it leaves the next reconnect unanswered.
    sim.Send("reconnect no");
    h.Write({0xFE, 0, 0x01, 0, 0xA5});
    EXPECT_TRUE(h.Read(5, 200).empty());
}

// --- the force/torque sensor ----------------------------------------------------------------------

// ft1 of the newest of the sensor's records that come within ms milliseconds.
int NewestFt1(const Host &sensor, int ms = 200) {
    Bytes b = sensor.Read(14 * 32, ms); // records come whole while a read takes less than 512 bytes
    if (b.size() < 14) return INT_MIN;
    const size_t at = (b.size() / 14 - 1) * 14;
    return Count16(b, at + 1);
}

// The sensor feels the hand the stick feels: a push line the stick refuses moves neither.
TEST(HapsimSensor, FeelsOnlyThePushesTheStickTakes) {
    SKIP_WITHOUT_PTY();
    Hapsim sim({"--sensor", "COM2", "CHForceFX"});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    ASSERT_TRUE(sim.WaitForLog("sensor on /dev/"));
    const std::string log = sim.Log();
    const size_t at = log.find("sensor on ") + std::strlen("sensor on ");
    Host sensor(log.substr(at, log.find('\n', at) - at));
    ASSERT_TRUE(sensor.Open());
    EXPECT_EQ(sensor.Exchange({'Q', 'S', '\r'}, 5), Bytes({'Q', 'S', '\r', '\n', 0x06}));
    ASSERT_TRUE(sim.Send("push 0 0.5"));
    usleep(100000);
    ASSERT_EQ(NewestFt1(sensor), 500);
    for (const char *refused :
         {"push 0", "push 0 nan", "push 0 inf", "push 0 2 3", "push 0 3x", "push 0x0 4"}) {
        ASSERT_TRUE(sim.Send(refused));
        ASSERT_TRUE(sim.WaitForLog(std::string("control line not understood: ") + refused + "\n")) << refused;
        usleep(50000);
        EXPECT_EQ(NewestFt1(sensor), 500) << refused;
    }
    sensor.Write({'\r'});
}

// --- the plotting script ------------------------------------------------------------------------

// A Python that has matplotlib (Debian's python3-matplotlib lives under /usr/bin/python3 even when
// another python3 comes first on the PATH); empty when there is none.
std::string PythonWithMatplotlib() {
    for (const char *python : {"/usr/bin/python3", "python3"}) {
        std::string probe = std::string(python) + " -c 'import matplotlib' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return "";
}

TEST(HapsimPlot, RecordBecomesAPicture) {
    SKIP_WITHOUT_PTY();
    const std::string python = PythonWithMatplotlib();
    if (python.empty()) GTEST_SKIP() << "no python3 with matplotlib (Debian: python3-matplotlib)";
    Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    {
        Host h(sim.PtyPath());
        Negotiate(h, 7);
        h.Exchange(Packet(7, {0, 0}, 1, 0x12), 12);
        Drive(h, 3000, 100);
        Drive(h, -3000, 100);
    }
    sim.Stop();
    const std::string png = sim.Dir() + "/record.png";
    const std::string command = python + " " + std::string(ZANDREL_SOURCE_DIR) + "/scripts/plot-record.py " +
                                sim.RecordPath() + " " + png + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(png, std::ios::binary);
    char magic[8] = {};
    in.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Not a record: refused with a reason.
    const std::string bad = python + " " + std::string(ZANDREL_SOURCE_DIR) + "/scripts/plot-record.py " +
                            sim.Dir() + "/stderr.log " + png + " 2>/dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0);
}

// --- through the library and its driver ---------------------------------------------------------

// The library's spring effect pulls the displaced simulated stick back to its centre, with the
// servo at 1 kHz on the timer and hapsim integrating wall-clock time.
TEST(HapsimLibrary, SpringPullsTheDisplacedStickBack) {
    SKIP_WITHOUT_PTY();
    TempDir dir;
    std::ofstream(dir.path + "/HAPTIC.DEV")
        << "ZandrelJoystick3 FunCall " << ZANDREL_SOURCE_DIR << "/config/zandrel_joystick3.cfg\n";
    Hapsim sim({"--devices", dir.path + "/HAPTIC.DEV", "ZandrelJoystick3"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    sim.Send("place 0 0.2");
    Haptic_ID *id = nullptr;
    std::string devices = dir.path + "/HAPTIC.DEV";
    HAP_Status *s = HAP_Open(&id, "ZandrelJoystick3", devices.data());
    ASSERT_FALSE(s->iserror) << s->description;
    s = HAP_StartServer(id);
    ASSERT_FALSE(s->iserror) << s->description << "\n" << sim.Log();
    float pos[3] = {};
    PF_Sleep(0.1); // a few servo ticks
    ASSERT_FALSE(HAP_GetPos(id, pos)->iserror);
    EXPECT_NEAR(pos[0], 0.2, 0.001);
    HAP_Handle spring = nullptr;
    const float centre[2] = {0, 0}, stiffness[2] = {3, 3};
    s = FFE_Spring(id, &spring, centre, stiffness);
    ASSERT_FALSE(s->iserror) << s->description;
    std::vector<float> path;
    for (int i = 0; i < 30; ++i) {
        PF_Sleep(0.1);
        ASSERT_FALSE(HAP_GetPos(id, pos)->iserror);
        path.push_back(pos[0]);
    }
    EXPECT_LT(path.front(), 0.19); // on its way within 0.1 s
    EXPECT_LT(std::abs(path.back()), 0.01) << "still at " << path.back();
    HAP_Close(&id);
    sim.Stop();
    // The record saw the spring's force push towards the centre.
    auto rows = sim.RecordRows();
    ASSERT_GT(rows.size(), 100u);
    double most = 0;
    for (size_t i = 1; i < rows.size(); ++i) most = std::min(most, std::stod(rows[i][1]));
    EXPECT_LT(most, -0.3); // about -3 x 0.2 N m at the start
}
