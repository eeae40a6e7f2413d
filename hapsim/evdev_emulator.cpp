// The emulated event device: what its file answers, and how its effects move the simulated axes.
#include "hapsim/evdev_emulator.h"

#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hapsim/evdev_private.h"
#include "hapsim/sim_log.h"
#include "hapsim/sim_record.h"

namespace {

// Plays the part of a Linux event device: file operations change effects, gain and centring, and a
// timed step turns them into motor forces and axis movement. Expire drives the cycle: it applies
// the forces, steps the physics and queues the differences for the open files, which Read then
// empties. A host's change passes through RecordRow, which recomputes the forces at once instead
// of waiting for the next step. The reported axes and keys are kept apart from the live ones, so
// that ioctl answers agree with the events handed out. NoticeUnplug comes first in the step and in
// the file operations that touch effects or events.
constexpr double kStepSeconds = 0.001;
constexpr int kTriggerButtons = 16; // BTN_TRIGGER ... BTN_DEAD; further toggles use the extra range
// The limit is 16 + 40 = 56 buttons; MakeEvdevProtocol refuses a configuration with more, so
// EvdevEmulatedKey stays inside the two button ranges.
constexpr int kMaxEmulatedKeys = kTriggerButtons + 40; // BTN_TRIGGER_HAPPY1 ... 40

// The buffer is as long as the caller of the ioctl asked for, so a bit beyond its end is dropped,
// not written. BTN_TRIGGER is 288, which is bit 0 of byte 36: a caller that passes 32 bytes does
// not see it.
void SetBit(uint8_t *bits, size_t size, int bit) {
    if (bit >= 0 && static_cast<size_t>(bit) / 8 < size)
        bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// How much of a constant force along direction acts on an axis, as memoryless kernel drivers
// spread it: sin(direction) on X and the axes like it, -cos(direction) on Y.
double Projection(int code, uint16_t direction) {
    // The 16-bit direction covers a full turn: 0x4000 is a quarter turn, which gives 1 on X and 0
    // on Y, and 0x8000 is half a turn, which gives 0 on X and 1 on Y.
    const double angle = direction * (2 * M_PI / 65536.0);
    return code == ABS_Y || code == ABS_RY ? -std::cos(angle) : std::sin(angle);
}

} // namespace

// Toggle 15 is the last one in the joystick range; toggle 16 becomes BTN_TRIGGER_HAPPY1 and toggle
// 20 the code four above it. Events, key state and capability bits use this same mapping, so they
// must change together.
int EvdevEmulatedKey(size_t toggle) {
    return toggle < kTriggerButtons ? BTN_TRIGGER + static_cast<int>(toggle)
                                    : BTN_TRIGGER_HAPPY1 + static_cast<int>(toggle) - kTriggerButtons;
}

EvdevEmulator::EvdevEmulator(SimDevice &device, std::string name) : device_(device), name_(std::move(name)) {
    const SimConfig &c = device.config;
    for (const SimAxisRecord &r : c.records) {
        // The larger extent decides the half range, so the value stays symmetric about its centre.
        // Extents of -0.5 and 0.4 with a scale of -1000 give 500. The lower limit of 1 keeps an
        // axis without travel from reporting an empty range.
        const double travel = std::max(std::fabs(r.minExtent), std::fabs(r.maxExtent)) * std::fabs(r.scale);
        axisRange_.push_back(std::clamp(static_cast<int>(std::ceil(travel)), 1, 1 << 30));
    }
    reportedAxis_.assign(axisRange_.size(), 0);
    // AxisValue reads axisRange_, so the ranges must be complete before this loop. Starting from
    // the present positions means the first report carries no axis event unless something has
    // moved.
    for (size_t i = 0; i < axisRange_.size(); ++i) reportedAxis_[i] = AxisValue(i);
    // Keys start as released, so a toggle that is already on goes out as a key event in the first
    // report.
    reportedKeys_.assign(static_cast<size_t>(c.numToggles), 0);
    lastStep_ = MonotonicSeconds();
}

// Axis values run from 0 to twice the half range, the centre in the middle, as many wheels report.
int EvdevEmulator::AxisValue(size_t record) const {
    const int range = axisRange_[record];
    long counts = 0;
    // The powered axes come first in the records and take their counts from the physics; the
    // records after them read the valuators. With two powered axes, record 3 reads valuators[1]. A
    // record with neither source reports its centre.
    const size_t powered = static_cast<size_t>(device_.physics.Axes());
    if (record < powered) {
        counts = device_.physics.Counts(static_cast<int>(record));
    } else if (record - powered < device_.valuators.size()) {
        counts = RoundCounts(device_.valuators[record - powered] * device_.config.records[record].scale);
    }
    // With a half range of 500, counts of -500, 0 and 700 become 0, 500 and 1000: travel past the
    // end is held at the limit that EVIOCGABS announces.
    return static_cast<int>(std::clamp<long>(counts, -range, range) + range);
}

// With no file open there is no deadline and the physics stands still. After an unplug one more
// deadline remains until NoticeUnplug has done its work, then the stepping ends.
double EvdevEmulator::NextDeadline() const {
    return clients_.empty() || (Unplugged() && unplugReported_) ? kNever : lastStep_ + kStepSeconds;
}

void EvdevEmulator::Expire(double now) {
    // A late call is cut to kMaxStepSeconds, so a stalled process resumes with a bounded step and
    // the lost time is not made up.
    const double dt = std::min(now - lastStep_, kMaxStepSeconds);
    lastStep_ = now;
    if (NoticeUnplug()) return;
    // The forces depend on the axis position through the centring spring, so they are computed
    // afresh before the step, and the report follows so that it shows the new positions.
    ApplyForces();
    if (dt > 0) device_.physics.Step(dt);
    Report(now);
}

// Readers learn of changes as EV_ABS and EV_KEY events closed by SYN_REPORT; a silent device
// reports nothing, and an overflow loses what was queued, as a reader that fell behind does.
// Pulled out: the motors lose power and the effects are gone with the device. Noticed by
// whatever comes first, a physics step or a file operation, so no row follows for a dead effect.
bool EvdevEmulator::NoticeUnplug() {
    if (!Unplugged()) return false;
    if (!unplugReported_) {
        unplugReported_ = true;
        // The effects must be cleared before the row is recorded, because RecordRow recomputes the
        // motor forces and the row should show them without power. The flag set above makes this
        // happen once, however many callers notice the unplug.
        effects_ = {};
        RecordRow("unplugged", 0, 0);
    }
    return true;
}

void EvdevEmulator::Report(double now) {
    // The test comes before the overflow, so an overflow asked for during the silence waits until
    // it ends. Changes made meanwhile are not queued one by one: an axis that moved from 500 to
    // 600 to 550 gives a single event with 550.
    if (now < device_.faults.silentUntil) return;
    if (device_.faults.overflows > 0) {
        device_.faults.overflows = 0;
        // The changes that the overflow swallows count as reported, or the next step would send
        // them after all. A reader has to fetch the state again with EVIOCGABS and EVIOCGKEY after
        // SYN_DROPPED.
        for (size_t i = 0; i < reportedAxis_.size(); ++i) reportedAxis_[i] = AxisValue(i);
        for (size_t i = 0; i < reportedKeys_.size() && i < device_.toggles.size(); ++i)
            reportedKeys_[i] = device_.toggles[i];
        for (auto &[fh, client] : clients_) {
            client.queue.clear();
            input_event ev{};
            ev.type = EV_SYN;
            ev.code = SYN_DROPPED;
            client.queue.push_back(ev);
        }
        return;
    }
    bool changed = false;
    for (size_t i = 0; i < reportedAxis_.size(); ++i) {
        const int v = AxisValue(i);
        // Steps come about a thousand times a second, so only changed values are sent; an axis at
        // rest would otherwise fill the queues.
        if (v == reportedAxis_[i]) continue;
        reportedAxis_[i] = v;
        QueueAll(EV_ABS, static_cast<uint16_t>(i), v);
        changed = true;
    }
    for (size_t i = 0; i < reportedKeys_.size() && i < device_.toggles.size(); ++i) {
        if (device_.toggles[i] == reportedKeys_[i]) continue;
        reportedKeys_[i] = device_.toggles[i];
        QueueAll(EV_KEY, static_cast<uint16_t>(EvdevEmulatedKey(i)), reportedKeys_[i]);
        changed = true;
    }
    // The closing SYN_REPORT goes out only when an event went before it, so a step without changes
    // wakes no reader.
    if (changed) QueueAll(EV_SYN, SYN_REPORT, 0);
}

void EvdevEmulator::QueueAll(uint16_t type, uint16_t code, int32_t value) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    input_event ev{};
    ev.input_event_sec = ts.tv_sec;
    ev.input_event_usec = ts.tv_nsec / 1000;
    ev.type = type;
    ev.code = code;
    ev.value = value;
    for (auto &[fh, client] : clients_) {
        // A queue that holds 63 events is emptied when the next one arrives, and then holds
        // SYN_DROPPED and the new event. The limit applies to each file by itself: a slow reader
        // loses its own events, not those of the others.
        if (client.queue.size() + 1 >= kQueueEvents) {
            // The kernel's answer to a full buffer: everything queued is lost, SYN_DROPPED says so.
            client.queue.clear();
            input_event dropped{};
            dropped.type = EV_SYN;
            dropped.code = SYN_DROPPED;
            client.queue.push_back(dropped);
        }
        client.queue.push_back(ev);
    }
}

// Sets the motor force of each powered axis from three things: the sum of the playing effects, the
// gain, and the device's centring spring. It keeps no state of its own, so it can be called after
// a change as well as before a step.
void EvdevEmulator::ApplyForces() {
    for (int a = 0; a < device_.physics.Axes(); ++a) {
        SimAxisBody &b = device_.physics.Body(a);
        double level = 0;
        for (const Effect &e : effects_)
            if (e.used && e.playing) level += e.level * Projection(a, e.direction);
        // The gain is applied before the limit. Two effects of 20000 along X add up to 40000,
        // which is cut to 32767 at full gain but passes as about 20000 at half gain.
        level = std::clamp(level * gain_ / 0xFFFF, -32767.0, 32767.0);
        double force = Unplugged() ? 0 : level * b.forceScale;
        // The device's own centring: a spring that reaches its peak force at the end of travel.
        const double half = std::max(b.maxPosition - b.centre, b.centre - b.minPosition);
        const double peak = static_cast<size_t>(a) < device_.config.records.size()
                                ? device_.config.records[static_cast<size_t>(a)].maxForce
                                : 0;
        // The pull grows with the distance from the centre and is not scaled by the gain. With a
        // peak of 10, a centre of 0, travel of 0.2 to either side and full centring, a position of
        // 0.1 gives -5. The test on half prevents a division by zero for an axis without travel.
        if (!Unplugged() && half > 0) force -= autocenter_ / 65535.0 * peak * (b.position - b.centre) / half;
        b.motor = force;
    }
}

void EvdevEmulator::RecordRow(const char *format, long a, long b) {
    // This comes before the test for a recorder, so a change acts on the motors even when nothing
    // is recorded, and a recorded row already shows the new force. Callers therefore alter the
    // effect, gain or centring first and call RecordRow afterwards.
    ApplyForces();
    if (!device_.record) return;
    char command[64];
    // Both arguments are passed whatever the format says; one with a single %ld, or none, ignores
    // the rest. The arguments are long, so a format must use %ld.
    std::snprintf(command, sizeof command, format, a, b);
    device_.record->Row(MonotonicSeconds() - device_.startTime, device_.physics, device_.toggles, command);
}

void EvdevEmulator::Open(uint64_t fh) {
    // No steps ran while the file was closed. Without this, the first step would count that idle
    // time, up to the step limit.
    if (clients_.empty()) lastStep_ = MonotonicSeconds();
    clients_[fh];
}

void EvdevEmulator::EraseOwnedBy(uint64_t fh, const char *why) {
    // After an unplug the effects are already gone, so no erase rows follow the unplugged row.
    if (NoticeUnplug()) return;
    for (size_t id = 0; id < effects_.size(); ++id) {
        if (!effects_[id].used || effects_[id].owner != fh) continue;
        effects_[id] = Effect{};
        RecordRow(why, static_cast<long>(id), 0);
    }
}

void EvdevEmulator::Flush(uint64_t fh) {
    EraseOwnedBy(fh, "erase %ld (closed)");
}

void EvdevEmulator::Release(uint64_t fh) {
    // Flush normally has erased the effects by now, and this pass then finds none and records
    // nothing. It covers effects that are still owned by the file, which would otherwise keep a
    // slot with no file left to erase them.
    EraseOwnedBy(fh, "erase %ld (closed)");
    clients_.erase(fh);
}

bool EvdevEmulator::Readable(uint64_t fh) const {
    auto it = clients_.find(fh);
    return it != clients_.end() && !it->second.queue.empty();
}

long EvdevEmulator::Read(uint64_t fh, uint8_t *out, size_t size) {
    if (NoticeUnplug()) return -ENODEV;
    if (size < sizeof(input_event)) return -EINVAL;
    auto it = clients_.find(fh);
    if (it == clients_.end()) return -EBADF;
    std::deque<input_event> &q = it->second.queue;
    if (q.empty()) return -EAGAIN;
    size_t n = 0;
    // Only whole events are handed out and the rest stay queued: with events of 24 bytes, a buffer
    // of 100 bytes takes four, and 96 is returned.
    while (!q.empty() && (n + 1) * sizeof(input_event) <= size) {
        std::memcpy(out + n * sizeof(input_event), &q.front(), sizeof(input_event));
        q.pop_front();
        ++n;
    }
    return static_cast<long>(n * sizeof(input_event));
}

long EvdevEmulator::Write(uint64_t fh, const uint8_t *in, size_t size) {
    if (NoticeUnplug()) return -ENODEV;
    // A size that is not a whole number of events is refused before the first one is applied, so a
    // bad write changes nothing.
    if (size % sizeof(input_event) != 0) return -EINVAL;
    for (size_t off = 0; off < size; off += sizeof(input_event)) {
        input_event ev;
        std::memcpy(&ev, in + off, sizeof ev);
        // Events of other types are passed over, yet they count as written in the returned size.
        if (ev.type != EV_FF) continue;
        if (ev.code == FF_GAIN) {
            gain_ = std::clamp(ev.value, 0, 0xFFFF);
            RecordRow("gain %ld", gain_, 0);
        } else if (ev.code == FF_AUTOCENTER) {
            autocenter_ = std::clamp(ev.value, 0, 0xFFFF);
            // Gain and centring have codes above the effect ids 0 to 15, so one code field serves
            // for all three cases. A play or stop for a free slot is ignored.
            RecordRow("autocenter %ld", autocenter_, 0);
        } else if (ev.code < kMaxEffects && effects_[ev.code].used) {
            // A value of 1 or more starts the effect, and it plays until a write with 0, an erase
            // or an unplug; the value is not counted down.
            effects_[ev.code].playing = ev.value > 0;
            RecordRow(ev.value > 0 ? "play %ld" : "stop %ld", ev.code, 0);
        }
    }
    (void)fh;
    return static_cast<long>(size);
}

// EVIOCSFF: a new effect takes the first free slot; an update must name one the file owns.
long EvdevEmulator::Effect_(uint64_t fh, const void *in, size_t inSize) {
    if (inSize != sizeof(ff_effect)) return -EINVAL;
    ff_effect fx;
    std::memcpy(&fx, in, sizeof fx);
    // The type is checked before a slot is taken, so a refused upload uses up none.
    if (fx.type != FF_CONSTANT) return -EINVAL;
    int id = fx.id;
    const bool fresh = id == -1;
    if (fresh) {
        id = -1;
        for (int i = 0; i < kMaxEffects && id < 0; ++i)
            if (!effects_[static_cast<size_t>(i)].used) id = i;
        if (id < 0) return -ENOSPC;
        effects_[static_cast<size_t>(id)] = Effect{true, fh, 0, 0, false};
    } else if (id < 0 || id >= kMaxEffects || !effects_[static_cast<size_t>(id)].used) {
        return -EINVAL;
    } else if (effects_[static_cast<size_t>(id)].owner != fh) {
        return -EACCES;
    }
    Effect &e = effects_[static_cast<size_t>(id)];
    // An update leaves the playing flag alone, so a running effect changes its force without a
    // restart, while a new effect stays still until it is played.
    e.direction = fx.direction;
    e.level = fx.u.constant.level;
    // EVIOCSFF is declared as a command that only passes data in, so the new id cannot travel back
    // in the structure. It is kept per file and fetched with HAPSIM_EVDEV_LAST_EFFECT_ID.
    clients_[fh].lastEffectId = id;
    RecordRow(fresh ? "upload %ld %ld" : "update %ld %ld", id, e.level);
    return 0;
}

long EvdevEmulator::Erase(uint64_t fh, int id) {
    if (id < 0 || id >= kMaxEffects || !effects_[static_cast<size_t>(id)].used) return -EINVAL;
    if (effects_[static_cast<size_t>(id)].owner != fh) return -EACCES;
    effects_[static_cast<size_t>(id)] = Effect{};
    RecordRow("erase %ld", id, 0);
    return 0;
}

long EvdevEmulator::Ioctl(uint64_t fh, unsigned cmd, const void *in, size_t inSize, void *out, size_t outSize,
                          size_t *outLength) {
    *outLength = 0;
    if (NoticeUnplug()) return -ENODEV;
    uint8_t *bytes = static_cast<uint8_t *>(out);
    // The copy is cut to the caller's buffer and the copied length returned. The name query passes
    // that length on as its result; the queries with a fixed structure discard it and return 0.
    auto answer = [&](const void *data, size_t n) {
        n = std::min(n, outSize);
        std::memcpy(out, data, n);
        *outLength = n;
        return static_cast<long>(n);
    };
    auto bitmap = [&](auto fill) {
        std::memset(out, 0, outSize);
        fill(bytes, outSize);
        *outLength = outSize;
        return static_cast<long>(outSize);
    };
    if (cmd == HAPSIM_EVDEV_LAST_EFFECT_ID && outSize == sizeof(int)) {
        const int id = clients_[fh].lastEffectId;
        answer(&id, sizeof id);
        return 0;
    }
    if (cmd == HAPSIM_EVDEV_ERASE_EFFECT && inSize == sizeof(int)) {
        int id;
        std::memcpy(&id, in, sizeof id);
        return Erase(fh, id);
    }
    if (_IOC_TYPE(cmd) != 'E') return -ENOTTY;
    // The commands that carry a caller-chosen length have it encoded in the command word, so they
    // are recognised by number and direction; comparing the whole word would match one length
    // only.
    const unsigned nr = _IOC_NR(cmd);
    const bool reads = _IOC_DIR(cmd) == _IOC_READ;
    const size_t records = axisRange_.size();
    if (cmd == EVIOCGVERSION) {
        const int version = EV_VERSION;
        answer(&version, sizeof version);
        return 0;
    }
    if (cmd == EVIOCGID) {
        input_id id{};
        id.bustype = BUS_VIRTUAL;
        id.version = 1;
        answer(&id, sizeof id);
        return 0;
    }
    if (cmd == EVIOCGEFFECTS) {
        const int n = kMaxEffects;
        answer(&n, sizeof n);
        return 0;
    }
    // The refusal matches the capability bits below, where an input-only device leaves out EV_FF.
    if (cmd == EVIOCSFF) return device_.options.evdevInputOnly ? -EINVAL : Effect_(fh, in, inSize);
    if (cmd == EVIOCGRAB || cmd == EVIOCREVOKE || cmd == EVIOCSCLOCKID) return 0;
    if (reads && nr == 0x06) return answer(name_.c_str(), name_.size() + 1); // EVIOCGNAME
    if (reads && (nr == 0x07 || nr == 0x08)) return -ENOENT;                 // no phys, no uniq
    if (reads && (nr == 0x09 || nr == 0x19 || nr == 0x1b)) return bitmap([](uint8_t *, size_t) {});
    if (reads && nr == 0x18) { // EVIOCGKEY: the keys as last reported
        return bitmap([&](uint8_t *b, size_t n) {
            // The reported state is used and not the live toggles; otherwise a reader could learn
            // of a press here and then receive it again as an event.
            for (size_t i = 0; i < reportedKeys_.size(); ++i)
                if (reportedKeys_[i]) SetBit(b, n, EvdevEmulatedKey(i));
        });
    }
    if (reads && nr >= 0x20 && nr < 0x20 + EV_CNT) { // EVIOCGBIT
        // The event type is the offset from the base number: 0x23 asks for type 3, EV_ABS, and
        // three records then set bits 0 to 2, a first byte of 0x07. A type the device lacks gets
        // an empty bitmap, not an error.
        const unsigned type = nr - 0x20;
        return bitmap([&](uint8_t *b, size_t n) {
            if (type == 0) {
                for (int t : {EV_SYN, EV_KEY, EV_ABS}) SetBit(b, n, t);
                if (!device_.options.evdevInputOnly) SetBit(b, n, EV_FF);
            } else if (type == EV_KEY) {
                for (size_t i = 0; i < reportedKeys_.size(); ++i) SetBit(b, n, EvdevEmulatedKey(i));
            } else if (type == EV_ABS) {
                for (size_t i = 0; i < records; ++i) SetBit(b, n, static_cast<int>(i));
            } else if (type == EV_FF && !device_.options.evdevInputOnly) {
                for (int c : {FF_CONSTANT, FF_GAIN, FF_AUTOCENTER}) SetBit(b, n, c);
            } else if (type == EV_SYN) {
                for (int c : {SYN_REPORT, SYN_DROPPED}) SetBit(b, n, c);
            }
        });
    }
    if (reads && nr >= 0x40 && nr < 0x40 + ABS_CNT) { // EVIOCGABS
        const size_t code = nr - 0x40;
        // Axis codes equal record numbers, so a code past the last record names an axis the device
        // does not have.
        if (code >= records) return -EINVAL;
        input_absinfo info{};
        info.value = reportedAxis_[code];
        info.minimum = 0;
        info.maximum = 2 * axisRange_[code];
        answer(&info, sizeof info);
        return 0;
    }
    return -ENOTTY;
}

std::unique_ptr<SimProtocol> MakeEvdevProtocol(SimDevice &device, std::string *error) {
    SimConfig &c = device.config;
    // Record i becomes axis code i, so the limit keeps the codes below ABS_MISC.
    if (c.numPAxes + c.numNPAxes < 1 || c.numPAxes + c.numNPAxes > ABS_MISC) {
        *error = "an emulated event device takes 1 to " + std::to_string(ABS_MISC) + " axis records, not " +
                 std::to_string(c.numPAxes + c.numNPAxes);
        return nullptr;
    }
    if (c.numToggles < 0 || c.numToggles > kMaxEmulatedKeys) {
        *error = "an emulated event device takes at most " + std::to_string(kMaxEmulatedKeys) + " buttons";
        return nullptr;
    }
    // The name the device reports: --evdev, else the name the configuration searches for.
    std::string name = device.options.evdevName;
    for (const SimConfigLine &l : c.lines) {
        if (!name.empty()) break;
        if (l.key == "EvdevDevice" && !l.values.empty() && l.values[0][0] != '/') {
            // Words split by the configuration are joined again with single spaces: My and Wheel
            // give My Wheel. A value that starts with a slash is a path and not a name, so that
            // line is passed over, and the first line that yields a name ends the search.
            for (const std::string &v : l.values) name += (name.empty() ? "" : " ") + v;
        }
    }
    if (name.empty()) name = "hapsim " + device.options.device;
    device.port.clear();
    return std::make_unique<EvdevEmulator>(device, name);
}
