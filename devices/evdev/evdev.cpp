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
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/server_error.h"

namespace {

// Bounds one tick's draining, so a device that floods events cannot hold the servo.
constexpr int kMaxEventsPerTick = 4096;
constexpr double kMaxIntervalMs = 1000;

// The values of a line joined by single spaces: a device name may hold spaces.
std::string JoinedValues(const LineTokens &line) {
    std::string v;
    for (int i = 0; i < line.count; ++i) {
        if (i) v += ' ';
        v += line.values[i];
    }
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

int EvdevInit(DeviceChannel &dc) {
    // A stop removes the effects even when the last tick had already brought them to level 0.
    dc.frame.wantsLastWord = true;
    return EvdevOpen(DriverState<EvdevState>(dc), dc.frame);
}

// The driver's keys; other lines belong to someone else. Keys are taken before the device opens;
// a key without a value answers its setting.
int EvdevParse(DeviceChannel &dc, const LineTokens &line, ConfigReply &reply) {
    if (!line.key || std::strncmp(line.key, "Evdev", 5) != 0) return 1;
    EvdevState &e = DriverState<EvdevState>(dc);
    ClassicNumbers numbers;
    const bool device = std::strcmp(line.key, "EvdevDevice") == 0;
    const bool interval = std::strcmp(line.key, "EvdevMinInterval") == 0;
    const bool centring = std::strcmp(line.key, "EvdevAutocenter") == 0;
    if (line.IsQuery()) {
        if (device) return reply.AnswerShort("%s  %s", line.key, e.device.c_str());
        if (interval) return reply.AnswerShort("%s  %g", line.key, e.minInterval * 1000);
        if (centring && e.restoreAutocenter < 0) return reply.AnswerShort("%s  off", line.key);
        if (centring) return reply.AnswerShort("%s  %d", line.key, e.restoreAutocenter * 100 / 0xFFFF);
    }
    if (e.dev) return BadLine(line.key, "the device is open");
    if (device) {
        if (line.IsQuery()) return BadLine(line.key, "names no device");
        e.device = JoinedValues(line);
        return 1;
    }
    if (std::strcmp(line.key, "EvdevAxis") == 0) return MapLine(line, EV_ABS, ABS_MAX, e.axisMap);
    if (std::strcmp(line.key, "EvdevButton") == 0) return MapLine(line, EV_KEY, KEY_MAX, e.buttonMap);
    if (interval) {
        char *end = nullptr;
        const double ms = line.count == 1 ? std::strtod(line.values[0], &end) : NAN;
        if (!end || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms > kMaxIntervalMs)
            return BadLine(line.key, "takes 0 ... 1000 milliseconds");
        e.minInterval = ms / 1000;
        return 1;
    }
    if (centring) {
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
int EvdevRead(DeviceChannel &dc, DeviceFrame &frame) {
    EvdevState &e = DriverState<EvdevState>(dc);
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
    std::span<FrameRecord> records = frame.Records();
    for (size_t i = 0; i < records.size() && i < e.axisCode.size(); ++i)
        records[i].rawPos =
            libevdev_get_event_value(e.dev, EV_ABS, static_cast<unsigned>(e.axisCode[i])) - e.axisCentre[i];
    for (size_t i = 0; i < frame.toggles.size() && i < e.buttonCode.size(); ++i)
        frame.toggles[i] =
            e.buttonCode[i] >= 0 &&
            libevdev_get_event_value(e.dev, EV_KEY, static_cast<unsigned>(e.buttonCode[i])) != 0;
    return 1;
}

// Runs in the servo tick: no allocation, no blocking.
int EvdevWrite(DeviceChannel &dc, const DeviceFrame &frame) {
    EvdevState &e = DriverState<EvdevState>(dc);
    if (!e.dev) return 1;
    return EvdevForceWrite(e, frame);
}

// The server runs every control itself.
uint16_t EvdevNative(DeviceChannel &, uint16_t, uint16_t) {
    return 1;
}

int EvdevClose(DeviceChannel &dc) {
    EvdevForceRelease(DriverState<EvdevState>(dc));
    return 1; // releasing the channel frees the device and closes the descriptor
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
