// The serial line on termios: a terminal device opened by port name, raw binary mode, and reads
// bounded by a total time-out kept per handle.
#include "devices/serial_line.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>

#include "devices/port_policy.h"

namespace {

// The read time-out belongs to the port, as it does on a platform that stores it in the driver;
// termios has no slot wide enough (VTIME counts tenths up to 25.5 s), so it is kept here per
// descriptor. Descriptors at or beyond the table are refused at open.
constexpr int kMaxHandles = 65536;
std::atomic<uint16_t> readTimeoutMs[kMaxHandles];

// A write that makes no progress for this long fails: a peer that stopped reading must not hold
// the servo tick (and the server lock) for ever.
constexpr int kWriteStallMs = 1000;

constexpr uint16_t kConnectTimeoutMs = 1000;

// The line settings each open port had before it was opened, given back at close: the terminal may
// be shared with other programs that rely on its speed, echo and line mode. A plain table, so a
// port closed while the program's statics are destroyed still finds it; a port opened with every
// slot taken is closed without.
struct SavedSettings {
    bool used;
    int fd;
    termios settings;
};
constexpr size_t kSavedPorts = 64;
std::mutex savedMutex;
SavedSettings savedSettings[kSavedPorts];

void SaveSettings(int fd, const termios &settings) {
    std::lock_guard<std::mutex> lock(savedMutex);
    SavedSettings *free = nullptr;
    for (SavedSettings &s : savedSettings) {
        if (s.used && s.fd == fd) free = &s;
        if (!free && !s.used) free = &s;
    }
    if (free) *free = {true, fd, settings};
}

void RestoreSettings(int fd) {
    std::lock_guard<std::mutex> lock(savedMutex);
    for (SavedSettings &s : savedSettings)
        if (s.used && s.fd == fd) {
            tcsetattr(fd, TCSANOW, &s.settings);
            s.used = false;
            return;
        }
}

// The usual decimal rule: leading digits, nothing checked.
unsigned long LeadingDigits(const char *text) {
    unsigned long value = 0;
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value > 100000000UL) break; // far beyond any rate; stops overflow
        value = value * 10 + static_cast<unsigned long>(*text - '0');
    }
    return value;
}

// The termios rates; 0 when termios cannot set the rate.
speed_t BaudConstant(unsigned long rate) {
    struct Rate {
        unsigned long rate;
        speed_t constant;
    };
    static const Rate rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Rate &r : rates)
        if (r.rate == rate) return r.constant;
    return 0;
}

bool ValidHandle(int32_t handle) {
    return handle >= 0 && handle < kMaxHandles;
}

void CloseHandle(int32_t handle) {
    if (ValidHandle(handle)) readTimeoutMs[handle].store(0, std::memory_order_relaxed);
    RestoreSettings(handle);
    // A terminal stays exclusive until its last descriptor closes; a peer that keeps one open (a
    // pseudo-terminal's simulator) would otherwise lock the next open of the port out.
    ioctl(handle, TIOCNXCL);
    // Not retried on EINTR: the descriptor may already be released and reused.
    ::close(handle);
}

int SetSpeed(termios &tio, const char *baud) {
    speed_t speed = BaudConstant(LeadingDigits(baud));
    if (speed == 0) return -1;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return -1;
    return 0;
}

// Data bits, parity and stop bits as text; words the line does not know keep the port's setting,
// while a data-bit count termios cannot set is refused.
int SetFraming(termios &tio, const char *parity, const char *dataBits, const char *stopBits) {
    tcflag_t size;
    switch (LeadingDigits(dataBits)) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return -1;
    }
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | size;

    tio.c_cflag = SerialParityFlags(tio.c_cflag, parity);

    // termios has no one-and-a-half: "1.5" sets the second stop bit, which a UART sends as one
    // and a half with five data bits.
    if (stopBits != nullptr) {
        if (strcmp(stopBits, "1") == 0) {
            tio.c_cflag &= ~CSTOPB;
        } else if (strcmp(stopBits, "2") == 0 || strcmp(stopBits, "1.5") == 0) {
            tio.c_cflag |= CSTOPB;
        }
    }
    return 0;
}

// Raw binary: no echo, no line editing, no signals, no translation either way. In-band XON/XOFF
// would swallow data bytes 0x11 and 0x13, so software flow control goes too; hardware flow
// control and the rest keep the port's values.
void SetRawBinary(termios &tio) {
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

// ENOTTY/EINVAL: a port without modem lines (a pseudo-terminal); nothing to raise or lower.
int SetDtrLine(int32_t handle, bool raise) {
    int bits = TIOCM_DTR;
    if (ioctl(handle, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 0;
    return (errno == ENOTTY || errno == EINVAL) ? 0 : -1;
}

// "COMn" and absolute paths under /dev/ without ".." components; the configuration line that
// names the port may come from a remote client, so nothing else is opened.
bool PortPath(const char *port, char *path, size_t size) {
    if (port == nullptr) return false;
    if (strncmp(port, "COM", 3) == 0 && port[3] >= '1' && port[3] <= '9') {
        const char *p = port + 3;
        unsigned long n = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (n > 100000) return false;
            n = n * 10 + static_cast<unsigned long>(*p - '0');
        }
        if (*p != '\0') return false;
        char name[32];
        snprintf(name, sizeof name, "ZANDREL_COM%lu", n);
        const char *env = getenv(name);
        int len = (env != nullptr && *env != '\0') ? snprintf(path, size, "%s", env)
                                                   : snprintf(path, size, "/dev/ttyS%lu", n - 1);
        return len > 0 && static_cast<size_t>(len) < size;
    }
    if (strncmp(port, "/dev/", 5) != 0) return false;
    for (const char *p = port; *p != '\0';) {
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        if (end == nullptr) break;
        p = end + 1;
    }
    int len = snprintf(path, size, "%s", port);
    return len > 0 && static_cast<size_t>(len) < size;
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One platform read: returns when count bytes have arrived or the time-out has passed since the
// read began, with what has arrived; -1 on a failed read.
int PlatformRead(int32_t handle, uint8_t *buffer, uint16_t count) {
    if (!ValidHandle(handle)) return -1;
    const int timeout = readTimeoutMs[handle].load(std::memory_order_relaxed);
    const int64_t deadline = NowMs() + timeout;
    int got = 0;
    while (got < count) {
        ssize_t n = ::read(handle, buffer + got, static_cast<size_t>(count - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n == 0) return got; // the other end hung up
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd pfd{handle, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL)) != 0) return -1;
        // POLLHUP: the next read says 0 or EIO.
    }
    return got;
}

} // namespace

bool LLC_SerialRemoteRefuses(const char *port) {
    if (!PortPolicyRemote()) return false;
    char path[256];
    return PortPath(port, path, sizeof path) && !PortPolicyAllows(path);
}

uint32_t SerialParityFlags(uint32_t cflag, const char *parity) {
    if (parity == nullptr) return cflag;
    if (strcasecmp(parity, "none") == 0) return cflag & ~static_cast<uint32_t>(PARENB | PARODD | CMSPAR);
    if (strcasecmp(parity, "odd") == 0) return (cflag & ~static_cast<uint32_t>(CMSPAR)) | PARENB | PARODD;
    if (strcasecmp(parity, "even") == 0) return (cflag & ~static_cast<uint32_t>(CMSPAR | PARODD)) | PARENB;
    if (strcasecmp(parity, "mark") == 0) return cflag | PARENB | PARODD | CMSPAR;
    return cflag;
}

namespace {
// Why the calling thread's last LLC_SerialConnect failed: the path and the system's reason.
thread_local char connectFailure[300];

int32_t ConnectFailed(const char *path, const char *reason) {
    snprintf(connectFailure, sizeof connectFailure, "%.200s: %.90s", path, reason);
    return -1;
}
} // namespace

const char *LLC_SerialConnectFailure() {
    return connectFailure;
}

int32_t LLC_SerialConnect(const char *port, const char *baud, const char *parity, const char *dataBits,
                          const char *stopBits) {
    char path[256];
    if (!PortPath(port, path, sizeof path))
        return ConnectFailed(port ? port : "", "not a port name COMn or a path under /dev/");
    if (!PortPolicyAllows(path))
        return ConnectFailed(path, "not open to remote clients (the host allows it with --allow-port)");

    // Non-blocking, so the open does not wait for carrier and reads are bounded by poll.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ConnectFailed(path, strerror(errno));
    // Handle 0 is the one a close never closes; keep the port off it.
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int reason = errno;
        ::close(fd);
        if (moved < 0) return ConnectFailed(path, strerror(reason));
        fd = moved;
    }
    if (!ValidHandle(fd) || !isatty(fd)) {
        ::close(fd);
        return ConnectFailed(path, "not a terminal");
    }
    // TIOCEXCL keeps other openers out (except privileged ones); the lock also catches a second
    // opener with privileges that uses this layer.
    if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(fd);
        return ConnectFailed(path, reason == EWOULDBLOCK ? "in use by another program" : strerror(reason));
    }

    termios tio{};
    if (tcgetattr(fd, &tio) == 0) SaveSettings(fd, tio); // else: nothing known to give back
    if (SetSpeed(tio, baud) != 0 || SetFraming(tio, parity, dataBits, stopBits) != 0) {
        CloseHandle(fd);
        return ConnectFailed(path, "line settings not supported");
    }
    SetRawBinary(tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0 || SetDtrLine(fd, true) != 0) {
        const int reason = errno;
        CloseHandle(fd);
        return ConnectFailed(path, strerror(reason));
    }
    readTimeoutMs[fd].store(kConnectTimeoutMs, std::memory_order_relaxed);
    connectFailure[0] = '\0';
    return fd;
}

int LLC_SerialSetBaud(int32_t handle, const char *baud) {
    if (handle == -1) return 0;
    termios tio{};
    if (tcgetattr(handle, &tio) != 0 || SetSpeed(tio, baud) != 0 || tcsetattr(handle, TCSANOW, &tio) != 0) {
        CloseHandle(handle);
        return -1;
    }
    return 1;
}

int LLC_SerialSetDTR(int32_t handle, uint16_t state) {
    if (state > 1) return -1;
    if (SetDtrLine(handle, state == 1) != 0) {
        CloseHandle(handle);
        return -1;
    }
    return 1;
}

int LLC_SerialSetTimeout(int32_t handle, uint16_t milliseconds) {
    if (handle == -1) return 0;
    if (!ValidHandle(handle) || !isatty(handle)) {
        CloseHandle(handle);
        return -1;
    }
    readTimeoutMs[handle].store(milliseconds, std::memory_order_relaxed);
    return 1;
}

void LLC_SerialSetBlocking(int32_t handle, uint16_t flag) {
    if (flag == 0) LLC_SerialSetTimeout(handle, 0);
}

int LLC_SerialRead(int32_t handle, void *buffer, uint16_t count) {
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    int got = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (got >= count) return got;
        int n = PlatformRead(handle, bytes + got, static_cast<uint16_t>(count - got));
        if (n <= 0) return -1;
        got += n;
        if (got < count) sched_yield();
    }
    return got;
}

int LLC_SerialReadSome(int32_t handle, void *buffer, uint16_t count) {
    return PlatformRead(handle, static_cast<uint8_t *>(buffer), count);
}

int LLC_SerialWrite(int32_t handle, const void *buffer, uint16_t count) {
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    int done = 0;
    int64_t stall = NowMs() + kWriteStallMs;
    while (done < count) {
        ssize_t n = ::write(handle, bytes + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            stall = NowMs() + kWriteStallMs;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        int64_t left = stall - NowMs();
        if (left <= 0) {
            // The queue holds forces the device never took; dropped, so the zero-force packet a
            // failed write is followed by has room and is the next thing the device reads.
            tcflush(handle, TCOFLUSH);
            return -1;
        }
        pollfd pfd{handle, POLLOUT, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) return -1;
    }
    return done;
}

void LLC_SerialClose(int32_t handle) {
    timespec pause{1, 200000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (handle != 0) CloseHandle(handle);
}
