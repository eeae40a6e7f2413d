// The serial line against a real pseudo-terminal driven from the test: port names, line settings,
// raw binary transfer, the read time-outs and partial reads, DTR, close, and the ports a remote peer
// may open.
#include "devices/port_policy.h"
#include "devices/serial_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds on a clock that never steps back. The tests compare against 10
// ms less than the nominal wait.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Asks only whether the number is in use: a closed descriptor whose number has been given out
// again counts as open.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A pseudo-terminal whose master the test holds; the serial layer opens the slave by path.
struct Pty {
    int master = -1;
    // Kept open by the test so that the line outlives the layer's own handle; on Linux the
    // master's reads fail once no slave descriptor is left.
    int slave = -1;
    std::string path;
    Pty() {
        char name[128];
        // On failure path stays empty, which SetUp turns into a skip, and both descriptors stay -1
        // for the destructor.
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    void Send(const std::vector<uint8_t> &bytes) const {
        // A short write counts as a failure. ASSERT_EQ leaves only this function, so the calling
        // test carries on.
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

class SerialLine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (pty.path.empty()) GTEST_SKIP() << "no pseudo-terminal available";
    }
    void TearDown() override {
        // The layer's own close sleeps 1.2 s; tests close their handles directly.
        if (handle > 0 && IsOpen(handle)) close(handle);
    }
    int32_t Open(const char *parity = "NONE", const char *stop = "1", const char *baud = "9600") {
        handle = LLC_SerialConnect(pty.path.c_str(), baud, parity, "8", stop);
        return handle;
    }
    Pty pty;
    // Set back to -1 by tests whose handle is already closed, so that TearDown cannot close an
    // unrelated descriptor that has taken the same number.
    int32_t handle = -1;
};

TEST_F(SerialLine, PortNames) {
    ASSERT_EQ(setenv("ZANDREL_COM7", pty.path.c_str(), 1), 0);
    handle = LLC_SerialConnect("COM7", "9600", "NONE", "8", "1");
    EXPECT_GT(handle, 0) << "COM7 through ZANDREL_COM7";
    unsetenv("ZANDREL_COM7");
    close(handle);
    handle = -1;

    char dir[] = "/tmp/zandrel-serial-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/port";
    ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);
    const std::string dotdot = "/dev/../" + link.substr(1);
    // Each refusal names the path and the reason, for the driver's message.
    const std::string notAPort = ": not a port name COMn or a path under /dev/";
    const struct {
        std::string port, reason;
    } refused[] = {
        {link, link + notAPort},
        {dotdot, dotdot + notAPort},
        {"/dev/null", "/dev/null: not a terminal"},
        {"/dev/zandrel-no-such-port", "/dev/zandrel-no-such-port: No such file or directory"},
        {"COM", "COM" + notAPort},
        {"COM0", "COM0" + notAPort},
        {"COM1x", "COM1x" + notAPort},
        {"pts/1", "pts/1" + notAPort},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(LLC_SerialConnect(c.port.c_str(), "9600", "NONE", "8", "1"), -1) << c.port;
        EXPECT_EQ(std::string(LLC_SerialConnectFailure()), c.reason);
    }
    unlink(link.c_str());
    rmdir(dir);
}

TEST_F(SerialLine, ExclusiveUse) {
    ASSERT_GT(Open(), 0);
    EXPECT_EQ(LLC_SerialConnect(pty.path.c_str(), "9600", "NONE", "8", "1"), -1);
    EXPECT_EQ(std::string(LLC_SerialConnectFailure()), pty.path + ": in use by another program");
}

TEST_F(SerialLine, LineSettings) {
    // A pseudo-terminal drops parity, so the stop bits and the size are read back from the port
    // and the parity words checked on the flags the layer writes.
    const tcflag_t start = CS7 | PARENB | PARODD | CSTOPB | CLOCAL;
    // The parity column starts from flags with PARENB and PARODD set. So "none" has to clear both,
    // "Even" has to clear PARODD alone, and an unknown word leaves both.
    const struct {
        const char *parity;
        const char *stop;
        tcflag_t parityBits; // PARENB|PARODD|CMSPAR expected
        bool twoStop;
    } cases[] = {
        {"NONE", "1", 0, false},
        {"none", "2", 0, true},
        {"Even", "1", PARENB, false},
        {"ODD", "1", PARENB | PARODD, false},
        {"mark", "1", PARENB | PARODD | CMSPAR, false},
        {"space", "3", PARENB | PARODD, true}, // unknown words keep the port's values
        {"none", "1.5", 0, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SerialParityFlags(start, c.parity) & (PARENB | PARODD | CMSPAR), c.parityBits) << c.parity;
        // The other flags, CS7, CSTOPB and CLOCAL, must come through the parity step unchanged.
        EXPECT_EQ(SerialParityFlags(start, c.parity) & ~(PARENB | PARODD | CMSPAR),
                  start & ~(PARENB | PARODD))
            << c.parity;
        Pty port;
        termios before{};
        ASSERT_EQ(tcgetattr(port.slave, &before), 0);
        // Two stop bits are set beforehand, so "1" has to clear the flag, while the unknown "3"
        // leaves it and still reads back as two.
        before.c_cflag |= CSTOPB;
        ASSERT_EQ(tcsetattr(port.slave, TCSANOW, &before), 0);
        int32_t h = LLC_SerialConnect(port.path.c_str(), "9600", c.parity, "8", c.stop);
        ASSERT_GT(h, 0) << c.parity;
        termios now{};
        ASSERT_EQ(tcgetattr(h, &now), 0);
        EXPECT_EQ((now.c_cflag & CSTOPB) != 0, c.twoStop) << c.stop;
        EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
        close(h);
    }
}

TEST_F(SerialLine, BaudRates) {
    EXPECT_EQ(Open("NONE", "1", "12345"), -1) << "a rate termios cannot set is refused";
    ASSERT_GT(Open(), 0);
    EXPECT_EQ(LLC_SerialSetBaud(handle, "115200"), 1);
    termios now{};
    ASSERT_EQ(tcgetattr(handle, &now), 0);
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B115200));
    // The results differ: 1 is done, 0 is a handle that is not valid, and -1 is a rate that was
    // refused, which also closes the handle.
    EXPECT_EQ(LLC_SerialSetBaud(-1, "9600"), 0);
    EXPECT_EQ(LLC_SerialSetTimeout(-1, 10), 0);
    EXPECT_EQ(LLC_SerialSetBaud(handle, "31"), -1);
    EXPECT_FALSE(IsOpen(handle)) << "a refused rate closes the handle";
    handle = -1;
}

TEST_F(SerialLine, DtrStates) {
    ASSERT_GT(Open(), 0);
    EXPECT_EQ(LLC_SerialSetDTR(handle, 0), 1) << "a port without modem lines counts as done";
    EXPECT_EQ(LLC_SerialSetDTR(handle, 1), 1);
    // An unknown state is refused but, unlike a refused baud rate, leaves the handle open.
    EXPECT_EQ(LLC_SerialSetDTR(handle, 2), -1);
    ASSERT_TRUE(IsOpen(handle));
    const uint8_t byte = 0x5A;
    EXPECT_EQ(LLC_SerialWrite(handle, &byte, 1), 1) << "still usable";
}

TEST_F(SerialLine, RawBinaryBothWays) {
    ASSERT_GT(Open(), 0);
    // All 256 values include carriage return, XON/XOFF and the interrupt character, which a line
    // not in raw mode would translate or swallow.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    pty.Send(all);
    std::vector<uint8_t> got(256);
    ASSERT_EQ(LLC_SerialRead(handle, got.data(), 256), 256);
    EXPECT_EQ(got, all);

    // A large write is completed by the loop while the peer drains it.
    std::vector<uint8_t> big(60000);
    // The pattern runs through all 256 byte values before it repeats, so lost or reordered pieces
    // show in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> seen;
    // Reading has to go on during the write, which could otherwise wait for ever on a full
    // pseudo-terminal. seen is compared only after the join.
    std::thread drain([&] {
        uint8_t chunk[4096];
        while (seen.size() < big.size()) {
            ssize_t n = read(pty.master, chunk, sizeof chunk);
            if (n <= 0) break;
            seen.insert(seen.end(), chunk, chunk + n);
        }
    });
    EXPECT_EQ(LLC_SerialWrite(handle, big.data(), static_cast<uint16_t>(big.size())), 60000);
    drain.join();
    EXPECT_EQ(seen, big);
}

// The three cases of a read of a known count, and the polling read beside them.
TEST_F(SerialLine, ReadTimeOutsAndPartialReads) {
    ASSERT_GT(Open(), 0);
    uint8_t buf[7] = {};

    auto start = Clock::now();
    EXPECT_EQ(LLC_SerialRead(handle, buf, 7), -1) << "nothing arrives";
    EXPECT_GE(ElapsedMs(start), 990) << "the default time-out is 1000 ms";
    EXPECT_EQ(LLC_SerialReadSome(handle, buf, 7), 0);

    ASSERT_EQ(LLC_SerialSetTimeout(handle, 200), 1);
    pty.Send({1, 2, 3});
    // The three bytes are in the buffer although the result is -1: a read that stops short with
    // nothing more in its second wait counts as failed.
    EXPECT_EQ(LLC_SerialRead(handle, buf, 7), -1) << "3 of 7, then nothing";
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);

    // 3 now, 2 more while the second platform read waits (it starts after 500 ms), then nothing.
    ASSERT_EQ(LLC_SerialSetTimeout(handle, 500), 1);
    std::memset(buf, 0, sizeof buf);
    pty.Send({1, 2, 3});
    std::thread later([&] {
        // 750 ms falls in the middle of the second wait, from 500 to 1000 ms, so a late thread
        // start does little harm. Since that wait brings bytes, the result is the count, 3 + 2 =
        // 5.
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        pty.Send({4, 5});
    });
    EXPECT_EQ(LLC_SerialRead(handle, buf, 7), 5);
    later.join();
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(buf[4], 5);

    // Blocking flag 1 keeps the time-out; flag 0 makes reads return at once with what is there.
    LLC_SerialSetBlocking(handle, 1);
    start = Clock::now();
    EXPECT_EQ(LLC_SerialReadSome(handle, buf, 7), 0);
    EXPECT_GE(ElapsedMs(start), 490);
    LLC_SerialSetBlocking(handle, 0);
    pty.Send({9, 8});
    // Reads no longer wait, so the bytes need a moment to cross the pseudo-terminal first.
    usleep(20000);
    EXPECT_EQ(LLC_SerialReadSome(handle, buf, 7), 2);
    EXPECT_EQ(LLC_SerialReadSome(handle, buf, 7), 0);
    // With nothing there, the read of a known count reports -1 where the polling read reports 0.
    EXPECT_EQ(LLC_SerialRead(handle, buf, 7), -1);
}

TEST_F(SerialLine, CloseDelaysAndSparesHandleZero) {
    ASSERT_GT(Open(), 0);
    auto start = Clock::now();
    LLC_SerialClose(handle);
    EXPECT_GE(ElapsedMs(start), 1190);
    EXPECT_FALSE(IsOpen(handle));
    handle = -1;
    // The runner may have been started without standard input, so the state before the call is
    // what must be kept.
    bool stdinOpen = IsOpen(0);
    LLC_SerialClose(0);
    EXPECT_EQ(IsOpen(0), stdinOpen) << "handle 0 is never closed";
}

// A terminal shared with other programs gets its speed, echo and line mode back when the port closes.
TEST_F(SerialLine, CloseGivesThePortBackItsLineSettings) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL;
    cfsetispeed(&before, B2400);
    cfsetospeed(&before, B2400);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    ASSERT_GT(Open("NONE", "1", "115200"), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    ASSERT_EQ(raw.c_lflag & ICANON, 0u);
    LLC_SerialClose(handle);
    handle = -1;
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
}

// A peer served over the network reaches serial devices and the ports the host added, never another
// terminal of the machine: the refused terminal keeps its settings and its typed-ahead input.
TEST_F(SerialLine, RemotePeerOpensOnlyAllowedPorts) {
    struct Reset {
        ~Reset() {
            PortPolicySetRemote(false);
            PortPolicyClearAllowed();
            unsetenv("ZANDREL_COM7");
        }
    } reset;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    pty.Send({'l', 's', '\n'});
    setenv("ZANDREL_COM7", pty.path.c_str(), 1);
    PortPolicySetRemote(true);
    for (const char *port : {pty.path.c_str(), "COM7"}) {
        EXPECT_TRUE(LLC_SerialRemoteRefuses(port)) << port;
        EXPECT_EQ(LLC_SerialConnect(port, "9600", "NONE", "8", "1"), -1) << port;
    }
    for (const char *port : {"/dev/ttyS0", "/dev/ttyUSB3", "/dev/ttyACM12"})
        EXPECT_FALSE(LLC_SerialRemoteRefuses(port)) << port;
    for (const char *port : {"/dev/tty", "/dev/console", "/dev/tty1", "/dev/ttyS0x", "/dev/ttyUSB"})
        EXPECT_TRUE(LLC_SerialRemoteRefuses(port)) << port;
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    char typed[8] = {};
    fcntl(pty.slave, F_SETFL, fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(read(pty.slave, typed, sizeof typed), 3) << "the typed-ahead input is still there";

    ASSERT_TRUE(PortPolicyAllow(pty.path.c_str()));
    EXPECT_FALSE(PortPolicyAllow("relative/path"));
    EXPECT_FALSE(LLC_SerialRemoteRefuses("COM7"));
    handle = LLC_SerialConnect("COM7", "9600", "NONE", "8", "1");
    EXPECT_GT(handle, 0) << "a port the host added";
    if (handle > 0) close(handle);
    handle = -1;
    PortPolicySetRemote(false);
    PortPolicyClearAllowed();
    EXPECT_FALSE(LLC_SerialRemoteRefuses(pty.path.c_str())) << "the in-process connection";
    EXPECT_GT(Open(), 0);
}

} // namespace
