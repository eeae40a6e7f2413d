// The event-interface device: any Linux force-feedback wheel or joystick. Axes from EV_ABS,
// buttons from EV_KEY, the force through one constant-force effect per force axis.
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "devices/evdev/evdev_state.h"
#include "servo/config_parse.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

// Bounds one tick's draining, so a device that floods events cannot hold the servo.
constexpr int kMaxEventsPerTick = 4096;
constexpr double kMaxIntervalMs = 1000;

EvdevState &State() {
    return static_cast<EvdevState &>(*PF_ALL.channel->priv);
}

// The text of the line after its key, trimmed: a device name may hold spaces and colons.
std::string RestOfLine(const char *line, const char *key) {
    const char *p = std::strstr(line, key);
    p = p ? p + std::strlen(key) : line;
    p += std::strspn(p, " :\t");
    std::string v(p);
    while (!v.empty() && std::strchr(" \t\r\n", v.back())) v.pop_back();
    return v;
}

bool Integer(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

// A code by its kernel name ("ABS_X", "BTN_TRIGGER") or its number.
int CodeOf(unsigned type, const char *text, int max) {
    long n;
    if (Integer(text, 0, max, &n)) return static_cast<int>(n);
    return libevdev_event_code_from_name(type, text);
}

int BadLine(const char *key, const char *why) {
    RecordServerError(kEvdevBadLine, "EVDEV_Parse(%s: %s)", key, why);
    return 0;
}

// "EvdevAxis: RECORD CODE" and "EvdevButton: TOGGLE CODE".
int MapLine(const LineTokens &line, unsigned type, int max, std::vector<EvdevCodeMap> &map) {
    long index;
    if (line.count != 2 || !Integer(line.values[0], 0, 65535, &index))
        return BadLine(line.key, "takes an index and an event code");
    const int code = CodeOf(type, line.values[1], max);
    if (code < 0 || code > max) return BadLine(line.key, "unknown event code");
    for (EvdevCodeMap &m : map) {
        if (m.index == index) {
            m.code = code;
            return 1;
        }
    }
    map.push_back({static_cast<int>(index), code});
    return 1;
}

int EvdevInit() {
    return EvdevOpen(State());
}

// The driver's keys; other lines belong to someone else. Keys are taken before the device opens.
int EvdevParse() {
    const char *text = ConfigCurrentLine();
    LineTokens line(text);
    if (!line.key || std::strncmp(line.key, "Evdev", 5) != 0) return 1;
    EvdevState &e = State();
    if (e.dev) return BadLine(line.key, "the device is open");
    ClassicNumbers numbers;
    if (std::strcmp(line.key, "EvdevDevice") == 0) {
        const std::string v = RestOfLine(text, line.key);
        if (v.empty()) return BadLine(line.key, "names no device");
        e.device = v;
        return 1;
    }
    if (std::strcmp(line.key, "EvdevAxis") == 0) return MapLine(line, EV_ABS, ABS_MAX, e.axisMap);
    if (std::strcmp(line.key, "EvdevButton") == 0) return MapLine(line, EV_KEY, KEY_MAX, e.buttonMap);
    if (std::strcmp(line.key, "EvdevMinInterval") == 0) {
        char *end = nullptr;
        const double ms = line.count == 1 ? std::strtod(line.values[0], &end) : NAN;
        if (!end || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms > kMaxIntervalMs)
            return BadLine(line.key, "takes 0 ... 1000 milliseconds");
        e.minInterval = ms / 1000;
        return 1;
    }
    if (std::strcmp(line.key, "EvdevAutocenter") == 0) {
        long percent;
        if (line.count != 1 || !Integer(line.values[0], 0, 100, &percent))
            return BadLine(line.key, "takes 0 ... 100 percent");
        e.restoreAutocenter = static_cast<int>(percent * 0xFFFF / 100);
        return 1;
    }
    return BadLine(line.key, "unknown key");
}

int Gone(EvdevState &e, const char *caller, int err) {
    e.gone = true;
    RecordServerError(kEvdevGone, "%s(%s (%s) is gone: %s)", caller, e.path.c_str(), e.name.c_str(),
                      std::strerror(err));
    return 0;
}

// Runs in the servo tick: no allocation, no blocking (the descriptor is non-blocking). Drains the
// pending events into libevdev's state; after SYN_DROPPED libevdev replays the device's state.
int EvdevRead() {
    EvdevState &e = State();
    if (!e.dev) return 1;
    if (e.gone) return Gone(e, "EVDEV_Read", ENODEV);
    unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
    input_event ev;
    for (int n = 0; n < kMaxEventsPerTick; ++n) {
        const int rc = libevdev_next_event(e.dev, flag, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            flag = LIBEVDEV_READ_FLAG_SYNC;
        } else if (rc == -EAGAIN) {
            if (flag == LIBEVDEV_READ_FLAG_NORMAL) break;
            flag = LIBEVDEV_READ_FLAG_NORMAL; // the resync is done; new events follow
        } else if (rc == -ENODEV) {
            return Gone(e, "EVDEV_Read", ENODEV);
        } else if (rc < 0) {
            RecordServerError(kEvdevReadFailed, "EVDEV_Read(reading %s (%s) failed: %s)", e.path.c_str(),
                              e.name.c_str(), std::strerror(-rc));
            return 0;
        }
    }
    std::span<PF_Axis> records = AxisRecords();
    for (size_t i = 0; i < records.size() && i < e.axisCode.size(); ++i)
        records[i].rawPos =
            libevdev_get_event_value(e.dev, EV_ABS, static_cast<unsigned>(e.axisCode[i])) - e.axisCentre[i];
    std::span<PF_Toggle> toggles = ToggleRecords();
    for (size_t i = 0; i < toggles.size() && i < e.buttonCode.size(); ++i)
        toggles[i].state =
            e.buttonCode[i] >= 0 &&
            libevdev_get_event_value(e.dev, EV_KEY, static_cast<unsigned>(e.buttonCode[i])) != 0;
    return 1;
}

// Runs in the servo tick: no allocation, no blocking.
int EvdevWrite() {
    EvdevState &e = State();
    if (!e.dev) return 1;
    return EvdevForceWrite(e);
}

// The server runs every control itself.
uint16_t EvdevNative(uint16_t, uint16_t) {
    return 1;
}

int EvdevClose() {
    EvdevState &e = State();
    EvdevForceRelease(e);
    PF_ALL.channel.reset(); // the private block frees the device and closes the descriptor
    return 1;
}

} // namespace

int DCEvdev() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = EvdevInit;
    dc->parser = EvdevParse;
    dc->reader = EvdevRead;
    dc->writer = EvdevWrite;
    dc->native = EvdevNative;
    dc->closer = EvdevClose;
    dc->priv = std::make_unique<EvdevState>();
    DCInstallChannel(std::move(dc));
    return 1;
}
