// The Linux joystick interface: opening the device and folding its js_event records into JsState.
#include "devices/js_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/joystick.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(js_event) == kJsRecordSize, "a js_event record is 8 bytes");

namespace {

// A tick reads at most this many buffers; a device that floods faster than that catches up over
// the next ticks instead of holding the servo.
constexpr int kMaxReadsPerDrain = 16;
constexpr int kRecordsPerRead = 64;

void Apply(const js_event &e, JsState &state) {
    const uint8_t type = e.type & ~JS_EVENT_INIT;
    if (type == JS_EVENT_AXIS) {
        if (e.number < kJsAxes) state.axis[e.number] = e.value;
    } else if (type == JS_EVENT_BUTTON) {
        if (e.number < kJsButtons) {
            const uint32_t bit = uint32_t{1} << e.number;
            state.buttons = e.value ? (state.buttons | bit) : (state.buttons & ~bit);
        }
    }
}

} // namespace

std::string JsDevicePath(int index) {
    const char *name = index == 0 ? "ZANDREL_JS0" : "ZANDREL_JS1";
    const char *path = std::getenv(name);
    if (path && *path) return path;
    return index == 0 ? "/dev/input/js0" : "/dev/input/js1";
}

int JsOpen(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    // A private block takes descriptor 0 for "never opened"; with standard input closed, move off it.
    if (fd == 0) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        return moved;
    }
    return fd;
}

int JsDrain(int fd, JsState &state) {
    uint8_t buffer[kRecordsPerRead * kJsRecordSize];
    for (int reads = 0; reads < kMaxReadsPerDrain; ++reads) {
        const int carried = state.partialCount;
        std::memcpy(buffer, state.partial, static_cast<size_t>(carried));
        const ssize_t n = ::read(fd, buffer + carried, sizeof buffer - static_cast<size_t>(carried));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : 0;
        }
        if (n == 0) return 1; // a FIFO without a writer: nothing more will come for now
        const size_t total = static_cast<size_t>(carried) + static_cast<size_t>(n);
        const size_t whole = total / kJsRecordSize * kJsRecordSize;
        for (size_t at = 0; at < whole; at += kJsRecordSize) {
            js_event e;
            std::memcpy(&e, buffer + at, sizeof e);
            Apply(e, state);
        }
        state.partialCount = static_cast<int>(total - whole);
        std::memcpy(state.partial, buffer + whole, static_cast<size_t>(state.partialCount));
        if (total < sizeof buffer) return 1; // a short read: the queue is empty
    }
    return 1;
}
