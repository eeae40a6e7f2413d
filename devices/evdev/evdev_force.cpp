// The force of an event-interface device: one constant-force effect per force axis, uploaded once,
// played for good and updated in place whenever its level changes.
#include <libevdev/libevdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "devices/evdev/evdev_state.h"
#include "servo/pf_time.h"
#include "servo/server_error.h"

namespace {

constexpr int kMaxLevel = 0x7FFF; // ff_constant_effect.level is a signed 16-bit magnitude
constexpr int kFullGain = 0xFFFF;

bool Has(const EvdevState &e, unsigned code) {
    return libevdev_has_event_code(e.dev, EV_FF, code) == 1;
}

// One EV_FF event: play/stop an effect, or set the gain or the autocentre.
bool Send(const EvdevState &e, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = EV_FF;
    ev.code = code;
    ev.value = value;
    return ::write(e.fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

// Memoryless kernel drivers put level * sin(direction) on X and -level * cos(direction) on Y;
// drivers of one-axis wheels ignore the direction and take the level's sign.
uint16_t DirectionOf(int code) {
    return code == ABS_Y || code == ABS_RY ? 0x8000 : 0x4000;
}

int16_t LevelOf(double forceOut) {
    if (!std::isfinite(forceOut)) return 0;
    const double l = std::round(forceOut);
    if (l > kMaxLevel) return kMaxLevel;
    if (l < -kMaxLevel) return -kMaxLevel;
    return static_cast<int16_t>(l);
}

// Uploads (id -1) or updates the effect of f at level. errno tells why it failed.
bool Upload(const EvdevState &e, EvdevForceAxis &f, int16_t level) {
    ff_effect fx{};
    fx.type = FF_CONSTANT;
    fx.id = f.id;
    fx.direction = f.direction;
    fx.u.constant.level = level;
    fx.replay.length = 0; // for as long as it plays
    if (::ioctl(e.fd, EVIOCSFF, &fx) < 0) return false;
    if (fx.id < 0) {
        errno = EPROTO; // an upload that names no effect cannot be updated or removed
        return false;
    }
    f.id = fx.id;
    f.level = level;
    return true;
}

int ForceFailed(EvdevState &e, const char *caller, const char *what) {
    const int err = errno;
    if (err == ENODEV) {
        e.gone = true;
        RecordServerError(kEvdevGone, "%s(%s (%s) is gone: %s)", caller, e.path.c_str(), e.name.c_str(),
                          std::strerror(err));
    } else {
        RecordServerError(kEvdevForceFailed, "%s(cannot %s the force effect of %s (%s): %s)", caller, what,
                          e.path.c_str(), e.name.c_str(), std::strerror(err));
    }
    return 0;
}

// Runs in the servo tick: no allocation.
bool StartAxis(EvdevState &e, EvdevForceAxis &f, int16_t level) {
    if (!Upload(e, f, level)) return false;
    if (!Send(e, static_cast<uint16_t>(f.id), 1)) return false;
    f.playing = true;
    return true;
}

} // namespace

int EvdevForceStart(EvdevState &e, const DeviceFrame &frame) {
    e.force.clear();
    if (!Has(e, FF_CONSTANT)) {
        e.inputOnly = "has no constant force";
        return 1;
    }
    for (int r = 0; r < frame.numAxes && static_cast<size_t>(r) < e.axisCode.size(); ++r) {
        EvdevForceAxis f;
        f.record = r;
        f.direction = DirectionOf(e.axisCode[static_cast<size_t>(r)]);
        e.force.push_back(f);
    }
    // The kernel's gain scales every effect: full, so a level means what forceOut says; the
    // device's own centring would add a force the servo never computed.
    if (Has(e, FF_GAIN) && !Send(e, FF_GAIN, kFullGain))
        return ForceFailed(e, "EVDEV_Init", "set the gain of");
    if (Has(e, FF_AUTOCENTER) && !Send(e, FF_AUTOCENTER, 0))
        return ForceFailed(e, "EVDEV_Init", "switch off the autocentre of");
    for (EvdevForceAxis &f : e.force) {
        if (!StartAxis(e, f, 0)) {
            ForceFailed(e, "EVDEV_Init", "upload");
            EvdevForceRelease(e);
            return 0;
        }
    }
    e.lastUpdate = PF_ClockTime();
    return 1;
}

int EvdevForceWrite(EvdevState &e, const DeviceFrame &frame) {
    if (e.inputOnly && !e.inputOnlySaid) {
        for (size_t i = 0; i < frame.numAxes; ++i) {
            if (frame.ForceOut(i) == 0) continue;
            e.inputOnlySaid = true;
            RecordServerError(kEvdevInputOnly, "EVDEV_Write(%s (%s) %s: input only, forces ignored)",
                              e.path.c_str(), e.name.c_str(), e.inputOnly);
            break;
        }
    }
    if (e.force.empty() || e.gone) return 1;
    // The servo's last word before it stops on a fault: the effects go, not just their force.
    if (frame.faultStop) {
        EvdevForceRelease(e);
        return 1;
    }
    const double now = PF_ClockTime();
    const bool due = now - e.lastUpdate >= e.minInterval;
    bool updated = false;
    for (EvdevForceAxis &f : e.force) {
        const int16_t level = LevelOf(frame.ForceOut(static_cast<size_t>(f.record)));
        if (f.id < 0) {
            // Back after a fault released the effects and handed the centring back to the device.
            if (e.restoreAutocenter > 0 && Has(e, FF_AUTOCENTER) && !Send(e, FF_AUTOCENTER, 0))
                return ForceFailed(e, "EVDEV_Write", "switch off the autocentre of");
            if (!StartAxis(e, f, level)) return ForceFailed(e, "EVDEV_Write", "upload");
            updated = true;
            continue;
        }
        // A release to zero is never held back by the update interval.
        if (level == f.level || (!due && level != 0)) continue;
        if (!Upload(e, f, level)) return ForceFailed(e, "EVDEV_Write", "update");
        updated = true;
    }
    if (updated) e.lastUpdate = now;
    return 1;
}

void EvdevForceRelease(EvdevState &e) {
    bool held = false;
    for (EvdevForceAxis &f : e.force) {
        if (f.id < 0) continue;
        held = true;
        if (!e.gone) {
            Upload(e, f, 0);
            if (f.playing) Send(e, static_cast<uint16_t>(f.id), 0);
            ::ioctl(e.fd, EVIOCRMFF, f.id);
        }
        f.id = -1;
        f.level = 0;
        f.playing = false;
    }
    if (held && !e.gone && e.restoreAutocenter >= 0 && Has(e, FF_AUTOCENTER))
        Send(e, FF_AUTOCENTER, e.restoreAutocenter);
}
