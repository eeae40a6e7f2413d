// The simulated force/torque sensor's dialogue and record stream.
#include "hapsim/ft_sensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "hapsim/sim_log.h"
#include "servo/line_tokens.h"

namespace {
// Plays a serial sensor: command lines are echoed and acknowledged until "QS" switches to a stream
// of checksummed records, and a carriage return switches back. SimSensor holds that state and only
// queues output in its ReplySink; it does no I/O and takes the time from its caller.
// SimSensorLine's thread moves bytes between the pseudo-terminal and the sensor and sleeps until
// the next record is due. Control lines arrive from another thread, so each use of the sensor is
// under mutex_, and a pipe wakes the loop after them.
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kWake = 0x17;
constexpr size_t kRecordSize = 14;
} // namespace

void SimSensor::Receive(const uint8_t *bytes, size_t count, double now) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (streaming_) {
            // Anything the host sends ends the stream; a carriage return is how it does.
            if (b == '\r') streaming_ = false;
            // Other bytes are dropped during the stream, and the ending carriage return is
            // consumed here too, so it brings no echo or prompt.
            continue;
        }
        if (b == kWake) { // wakes the sensor quietly
            lineLength_ = 0;
            lineOverflow_ = false;
            continue;
        }
        if (b == '\r') {
            Line(now);
            continue;
        }
        // The buffer takes 64 bytes; a 65th is dropped and marks the line as too long, so the echo
        // holds just the first 64.
        if (lineLength_ < sizeof line_)
            line_[lineLength_++] = static_cast<char>(b);
        else
            lineOverflow_ = true;
    }
}

// Echo, line end, then two acknowledgements and the prompt; "QS" starts the stream after one.
void SimSensor::Line(double now) {
    // Eight spare bytes cover the longest ending, seven: line end, two acknowledgements, line end
    // and prompt.
    char answer[sizeof line_ + 8];
    size_t n = 0;
    const bool empty = lineLength_ == 0;
    std::memcpy(answer, line_, lineLength_);
    n = lineLength_;
    answer[n++] = '\r';
    answer[n++] = '\n';
    const bool stream = !lineOverflow_ && lineLength_ == 2 && std::memcmp(line_, "QS", 2) == 0;
    if (stream) {
        answer[n++] = kAck;
    } else {
        // A bare carriage return gets the prompt without acknowledgements. "AB" is answered with 9
        // bytes: 2 echoed, 2 line end, 2 acknowledgements, 3 for the prompt line.
        if (!empty) answer[n++] = kAck, answer[n++] = kAck;
        answer[n++] = '\r';
        answer[n++] = '\n';
        answer[n++] = '>';
    }
    lineLength_ = 0;
    lineOverflow_ = false;
    Answer(answer, n);
    if (stream) {
        streaming_ = true;
        // The first record waits a full period, so the acknowledgement goes out ahead of it.
        nextRecord_ = now + kRecordPeriod;
    }
}

// The short fault is used up by one answer: the 9 bytes for "AB" become 8 and lose the '>'.
// Records bypass this method and are never cut.
void SimSensor::Answer(const char *text, size_t n) {
    if (shortAnswer_ && n > 0) {
        shortAnswer_ = false;
        --n;
    }
    out_.Reply(reinterpret_cast<const uint8_t *>(text), n);
}

void SimSensor::Expire(double now) {
    if (!streaming_) return;
    int n = 0;
    // Missed periods collapse into one record. With nextRecord_ at 1.000 and now at 1.040, three
    // steps reach 1.045 and one record is sent.
    while (now >= nextRecord_ && n < 4) {
        nextRecord_ += kRecordPeriod;
        ++n;
    }
    // After a longer stall the schedule restarts from now: at 1.100 four steps reach only 1.060,
    // so the next record is due at 1.115.
    if (now >= nextRecord_) nextRecord_ = now + kRecordPeriod;
    if (n > 0) SendRecord();
}

void SimSensor::SendRecord() {
    uint8_t r[kRecordSize] = {0x00};
    for (int v = 0; v < 6; ++v) {
        double value = values_[v];
        if (v < 2) value += hand_[v] * kCountsPerForce;
        // Clamping first keeps the value within int16_t. A push of 0.5 over a zero base gives 500,
        // sent high byte first as 0x01 0xF4.
        const long c = std::lround(std::clamp(value, -32768.0, 32767.0));
        const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(c));
        r[1 + 2 * v] = static_cast<uint8_t>(u >> 8);
        r[2 + 2 * v] = static_cast<uint8_t>(u & 0xFF);
    }
    uint8_t sum = 0;
    // The check byte is the sum of the 13 bytes before it, modulo 256; the fault adds one to it
    // for a single record.
    for (size_t i = 0; i + 1 < kRecordSize; ++i) sum = static_cast<uint8_t>(sum + r[i]);
    r[kRecordSize - 1] = badRecord_ ? static_cast<uint8_t>(sum + 1) : sum;
    badRecord_ = false;
    out_.Reply(r, sizeof r);
}

// Returns the next host to the command dialogue. The set values and the push stay, since they
// describe the load and not the connection.
void SimSensor::HostClosed() {
    streaming_ = false;
    lineLength_ = 0;
}

bool SimSensor::Control(const char *text) {
    LineTokens l(text);
    if (!l.key) return false;
    ClassicNumbers numbers;
    if (std::strcmp(l.key, "push") == 0) {
        // Read as strictly as the device reads it: a line the stick refuses moves the sensor neither.
        std::string copy = text;
        char *cursor = copy.data();
        const char *words[4] = {};
        int count = 0;
        // Up to four words are collected so that an extra one shows: "push 0 0.5 x" counts 4 and
        // is refused. The words point into copy, which must outlive the parsing.
        for (const char *w; count < 4 && (w = NextToken(cursor, " \t\r")) != nullptr;) words[count++] = w;
        char *axisEnd = nullptr, *forceEnd = nullptr;
        const long axis = count == 3 ? std::strtol(words[1], &axisEnd, 10) : -1;
        const double force = count == 3 ? std::strtod(words[2], &forceEnd) : 0;
        if (count == 3 && axisEnd != words[1] && *axisEnd == '\0' && forceEnd != words[2] &&
            *forceEnd == '\0' && std::isfinite(force) && axis >= 0 && axis < 2)
            hand_[axis] = force;
        return false; // the device moves the stick too
    }
    if (std::strcmp(l.key, "sensor") == 0) {
        // Parsed into a local array first, so a bad sixth number leaves all six old values in
        // place.
        double v[6];
        bool ok = l.count == 6;
        for (int i = 0; ok && i < 6; ++i) {
            char *end = nullptr;
            v[i] = std::strtod(l.values[i], &end);
            // The whole word must be a finite number: "1.5x" and "nan" are both refused.
            ok = end != l.values[i] && *end == '\0' && std::isfinite(v[i]);
        }
        if (!ok)
            SimLog("sensor takes six numbers: FX FY FZ TX TY TZ; ignored: %s", text);
        else
            std::copy(v, v + 6, values_);
        return true;
    }
    if (std::strcmp(l.key, "sensor-fault") == 0) {
        if (l.count == 1 && std::strcmp(l.values[0], "short") == 0)
            shortAnswer_ = true;
        else if (l.count == 1 && std::strcmp(l.values[0], "checksum") == 0)
            badRecord_ = true;
        else
            SimLog("sensor-fault takes short or checksum; ignored: %s", text);
        return true;
    }
    return false;
}

// stop_ is set before the wake-up byte so that the woken loop sees it. The pipe is closed only
// after the join, because the thread polls it until then. After a failed Start there may be no
// pipe or thread, hence the checks.
SimSensorLine::~SimSensorLine() {
    stop_ = true;
    if (wake_[1] >= 0) {
        const char b = 0;
        (void)!::write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

bool SimSensorLine::Start(std::string *error) {
    if (!pty_.Open(error)) return false;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "cannot make the sensor's wake-up pipe";
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

bool SimSensorLine::Control(const char *line) {
    bool mine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine = sensor_.Control(line);
    }
    // Sent after the lock is released, so the woken loop need not wait for it. If the pipe is full
    // the byte is lost, but the unread ones wake the loop anyway.
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
    return mine;
}

// The sensor's own loop: the host's bytes, the record clock, and wake-ups from Control.
void SimSensorLine::Run() {
    uint8_t in[1024];
    bool open = false, hungUp = true;
    while (!stop_) {
        double deadline;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            deadline = sensor_.NextDeadline();
        }
        const double now = MonotonicSeconds();
        // Rounded up so that poll does not return just before the deadline: 0.2 ms left waits 1
        // ms. Without a deadline, -1 waits for an event.
        int timeout =
            deadline == kNever ? -1 : std::max(0, static_cast<int>(std::ceil((deadline - now) * 1000)));
        // A line nobody holds open reports a hang-up at once: look again shortly instead of spinning.
        if (hungUp && (timeout < 0 || timeout > 5)) timeout = 5;
        pollfd fds[2] = {{pty_.Master(), static_cast<short>(hungUp ? 0 : POLLIN), 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // The pipe is non-blocking, so this ends once it is empty; bytes left in it would make
            // the next poll return at once.
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (hungUp) {
            pollfd probe{pty_.Master(), POLLIN, 0};
            hungUp = poll(&probe, 1, 0) >= 0 && (probe.revents & POLLHUP);
            // The branches below only note a hang-up; this pass confirms it and resets the sensor
            // once, if the host had sent anything.
            if (hungUp && open) {
                std::lock_guard<std::mutex> lock(mutex_);
                sensor_.HostClosed();
                open = false;
            }
            if (hungUp) continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ReplySink &out = sensor_.Out();
        out.Clear();
        if (fds[0].revents & POLLIN) {
            const ssize_t got = ::read(pty_.Master(), in, sizeof in);
            if (got > 0) {
                open = true;
                sensor_.Receive(in, static_cast<size_t>(got), MonotonicSeconds());
            } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                hungUp = true;
                continue;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            hungUp = true;
            continue;
        }
        // Runs after Receive, so a carriage return that ends the stream also holds back a record
        // due in the same pass.
        sensor_.Expire(MonotonicSeconds());
        const uint8_t *p = out.Data();
        size_t n = out.Size();
        // A write may take only part: if 8 of 14 bytes go, the next round sends the other 6.
        while (n > 0) {
            const ssize_t w = ::write(pty_.Master(), p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
            } else if (!(w < 0 && errno == EINTR)) {
                break; // a host that reads nothing loses the rest, as on a real line
            }
        }
    }
}
