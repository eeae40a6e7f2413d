// Composite effects: small networks of 97-set controls wired with links, grouped under a meta
// handle so that the whole effect starts, stops and goes away as one.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/control_access.h"
#include "client/haptic_id.h"
#include "client/status.h"
#include "client/zandrel.h"
#include "effects/meta.h"

namespace {

// A builder's names: call is what its errors say, kind what its meta record carries.
struct Builder {
    const char *call;
    const char *kind;
};

constexpr Builder kVibroKick{"FFE_VibroKick", "FFE_VIBRO_KICK"};
constexpr Builder kRecoil{"FFE_Recoil", "FFE_RECOIL"};
constexpr Builder kMachineGun{"FFE_MachineGun", "FFE_MACHINEGUN"};
constexpr Builder kWall{"FFE_Wall", "FFE_WALL"};
constexpr Builder kWaveAxis{"FFE_WaveAxis", "FFE_WAVEAXIS"};
constexpr Builder kVibrateAxes{"FFE_VibrateAxes", "FFE_VIBRATEAXES"};
constexpr Builder kTimedBuffet{"FFE_TimedBuffet", "FFE_TIMEDBUFFET"};
constexpr Builder kDirectionForce{"FFE_DirectionForce", "FFE_DIRECTIONFORCE"};
constexpr Builder kCollide{"FFE_Collide", "FFE_COLLIDE"};
constexpr Builder kPlaySample{"FFE_PlaySample1", "FFE_PLAYSAMPLE1"};
constexpr Builder kPlaySamButton{"FFE_PlaySamButton1", "FFE_PLAYSAMBUTTON1"};

constexpr int32_t kNoConnection = 13501, kWrongMeta = 13502, kBadToggle = 13503, kNullArgument = 12541;
constexpr int kNoToggle = INT32_MIN;             // outside any 16-bit toggle number
constexpr double kDegrees = 0.01745327777777778; // pi as 3.14159: at 90 degrees axis 1 keeps a trace
constexpr size_t kSampleNameBytes = 30;          // SAM97's name field
constexpr size_t kSampleLineBytes = 20;          // a sample file line: 18 characters and its newline

std::string Field(const char *group, int element) {
    return group + std::to_string(element);
}

bool OwnsMeta(const Haptic_ID *id, const HAP_Meta *meta) {
    return std::any_of(id->metas.begin(), id->metas.end(), [meta](const auto &m) { return m.get() == meta; });
}

// The builders' common checks; on success *axes holds the device's powered axes.
HAP_Status *Prepare(Haptic_ID *id, HAP_MetaHandle *meta, const Builder &b, int toggle, int *axes) {
    if (!id) return ZDC_SetSharedError(kNoConnection, "%s(bogus Haptic ID)", b.call);
    HAP_DeviceInfo *info = nullptr;
    HAP_Status *s = HAP_GetDeviceInfo(id, &info);
    if (Failed(s)) return s;
    if (!meta) return ZDC_SetError(id, kWrongMeta, "%s(NULL metahandle address)", b.call);
    // A handle from elsewhere is never looked into: it may point anywhere.
    if (*meta && !OwnsMeta(id, *meta)) return ZDC_SetError(id, kWrongMeta, "%s(unknown metahandle)", b.call);
    if (*meta && (*meta)->kind != b.kind)
        return ZDC_SetError(id, kWrongMeta, "%s(incorrect metahandle type", b.call);
    const int toggles = info ? info->numToggles : 0;
    if (toggle != kNoToggle && (toggle < 0 || toggle >= toggles))
        return ZDC_SetError(id, kBadToggle, "%s(invalid toggle)", b.call);
    *axes = info ? std::max<int>(info->numAxes, 0) : 0;
    return s;
}

// Checked before anything is created, so a NULL array never reaches the wiring.
using Arrays = std::initializer_list<std::pair<const float *, const char *>>;

HAP_Status *NullArray(Haptic_ID *id, const Builder &b, Arrays arrays) {
    for (const auto &[array, name] : arrays)
        if (!array) return ZDC_SetError(id, kNullArgument, "%s(NULL %s)", b.call, name);
    return nullptr;
}

// Runs cleanup without losing the failure the caller is about to return.
template <class F> HAP_Status *KeepingStatus(HAP_Status *failure, F cleanup) {
    const HAP_Status kept = *failure;
    cleanup();
    *failure = kept;
    return failure;
}

void RemoveControls(Haptic_ID *id, HAP_Meta &m) {
    for (HAP_Handle &h : m.controls)
        if (h && ZDC_OwnsHandle(id, h)) CNTR_DeInstControl(id, &h);
}

// Instantiates the network's controls into a new record in normalized units. On any failure the
// controls made so far are removed and the record released: a failed creation leaves nothing behind.
HAP_Status *Create(Haptic_ID *id, HAP_MetaHandle *meta, const Builder &b,
                   const std::vector<const char *> &types) {
    unsigned char saved = HAP_NORMALIZED;
    HAP_Status *s = HAP_GetUnits(id, &saved);
    if (Failed(s) || Failed(s = HAP_SetUnits(id, HAP_NORMALIZED))) return s;
    auto record = std::make_unique<HAP_Meta>();
    record->kind = b.kind;
    record->controls.assign(types.size(), nullptr);
    for (size_t k = 0; k < types.size() && !Failed(s); ++k)
        s = CNTR_InstControl(id, &record->controls[k], types[k]);
    if (Failed(s)) {
        return KeepingStatus(s, [&] {
            RemoveControls(id, *record);
            HAP_SetUnits(id, saved);
        });
    }
    if (Failed(s = HAP_SetUnits(id, saved))) return KeepingStatus(s, [&] { RemoveControls(id, *record); });
    *meta = record.get();
    id->metas.push_back(std::move(record));
    return s;
}

// The network of *meta, created when the variable is empty. A network whose controls were removed
// behind its back (HAP_RemoveAllEffects) is built afresh into the same record.
HAP_Status *Network(Haptic_ID *id, HAP_MetaHandle *meta, const Builder &b,
                    const std::vector<const char *> &types) {
    HAP_Meta *m = *meta;
    if (!m) return Create(id, meta, b, types);
    const bool intact = m->controls.size() == types.size() &&
                        std::all_of(m->controls.begin(), m->controls.end(),
                                    [id](HAP_Handle h) { return h && ZDC_OwnsHandle(id, h); });
    if (intact) return id->status;
    RemoveControls(id, *m);
    id->metas.remove_if([m](const auto &p) { return p.get() == m; });
    *meta = nullptr;
    return Create(id, meta, b, types);
}

// Pokes and links in order; the first failure ends the wiring and is what the builder returns.
class Wiring {
  public:
    explicit Wiring(Haptic_ID *id) : id_(id), status_(id->status) {}

    Wiring &Set(HAP_Handle h, const std::string &field, float v) {
        return Do([&] { return CNTR_Poke(id_, h, field.c_str(), &v); });
    }
    Wiring &SetByte(HAP_Handle h, const std::string &field, uint8_t v) {
        return Do([&] { return CNTR_Poke(id_, h, field.c_str(), &v); });
    }
    // A whole group of packed bytes (the caller's buffer holds the group's size).
    Wiring &Bytes(HAP_Handle h, const std::string &field, const void *v) {
        return Do([&] { return CNTR_Poke(id_, h, field.c_str(), v); });
    }
    // Sent at once, so it reaches the server before the pokes and links that follow.
    Wiring &Queue(HAP_Handle h, const std::string &field, float v) {
        Do([&] { return CNTR_PokeAdd(id_, h, field.c_str(), &v); });
        return Do([&] { return CNTR_PokeSend(id_); });
    }
    Wiring &Link(HAP_Handle dest, const std::string &field, HAP_Handle source, const char *sourceField) {
        return Do([&] { return CNTR_PokeAddDSV(id_, dest, field.c_str(), source, sourceField); });
    }
    Wiring &Device(HAP_Handle dest, const std::string &field, const std::string &quantity) {
        return Do([&] { return CNTR_PokeAddDSV(id_, dest, field.c_str(), nullptr, quantity.c_str()); });
    }
    // The pulse that rises within a thousandth of d, holds for 30 % and decays over 70 %.
    Wiring &Pulse(HAP_Handle env, float d) {
        return Set(env, "attack", static_cast<float>(0.001 * d))
            .Set(env, "sustain", static_cast<float>(0.3 * d))
            .Set(env, "decay", static_cast<float>(0.7 * d));
    }
    // Resets the clock to 0 and runs it: the effect plays from its beginning.
    Wiring &Restart(HAP_Handle clock) { return Set(clock, "state", -1.0f).Set(clock, "state", 1.0f); }
    // A COND97 whose result drives a clock: -1 in the tick the toggle goes on, else 1, in variant A
    // (right 1: press 1 == 1) or variant B (right 0: press 1 > 0).
    Wiring &Trigger(HAP_Handle cond, HAP_Handle clock, int toggle, bool variantA) {
        return Device(cond, "left", "TOGGLE_PRESS" + std::to_string(toggle))
            .Set(cond, "right", variantA ? 1.0f : 0.0f)
            .Set(cond, "letr", variantA ? -1.0f : 1.0f)
            .Set(cond, "lgtr", variantA ? 1.0f : -1.0f)
            .Set(cond, "rgtl", 1.0f)
            .Link(clock, "state", cond, "result");
    }
    // F.input(a) <- source.field (or source.field(a) when perAxis) and F.scale(a) = scale[a] * factor.
    Wiring &Apply(HAP_Handle fora, int axes, HAP_Handle source, const char *field, const float *scale,
                  float factor = 1.0f, bool perAxis = false) {
        for (int a = 0; a < axes; ++a) {
            const std::string from = perAxis ? Field(field, a) : field;
            Link(fora, Field("input", a), source, from.c_str())
                .Set(fora, Field("scale", a), scale[a] * factor);
        }
        return *this;
    }
    HAP_Status *Status() const { return status_; }

  private:
    template <class Call> Wiring &Do(Call call) {
        if (!Failed(status_)) status_ = call();
        return *this;
    }
    Haptic_ID *id_;
    HAP_Status *status_;
};

// Common head of the builders: checks, then the network. Null when the builder should go on.
HAP_Status *Begin(Haptic_ID *id, HAP_MetaHandle *meta, const Builder &b, int toggle, Arrays arrays,
                  const std::vector<const char *> &types, int *axes) {
    HAP_Status *s = Prepare(id, meta, b, toggle, axes);
    if (Failed(s)) return s;
    if ((s = NullArray(id, b, arrays))) return s;
    s = Network(id, meta, b, types);
    return Failed(s) ? s : nullptr;
}

// The record's control at position k, in the builder's creation order.
HAP_Handle At(HAP_MetaHandle meta, size_t k) {
    return meta->controls[k];
}

// Shared by the one-pulse builders: S = W × E fed to both F inputs when carrier, else E directly.
HAP_Status *Directional(Haptic_ID *id, HAP_MetaHandle *meta, const Builder &b, int16_t angle, float magnitude,
                        float duration, bool carrier) {
    int axes = 0;
    const std::vector<const char *> types =
        carrier ? std::vector<const char *>{"TIME97", "WAVE97", "ENV97", "SUM97", "FORA97"}
                : std::vector<const char *>{"TIME97", "ENV97", "FORA97"};
    if (HAP_Status *s = Begin(id, meta, b, kNoToggle, {}, types, &axes)) return s;
    const double r = angle * kDegrees;
    const float scale0 = static_cast<float>(magnitude * std::sin(r)),
                scale1 = static_cast<float>(magnitude * std::cos(r));
    Wiring w(id);
    if (!carrier) {
        HAP_Handle t = At(*meta, 0), e = At(*meta, 1), f = At(*meta, 2);
        w.Set(t, "state", 0).Link(e, "index", t, "control_time").Pulse(e, duration).SetByte(e, "loop", 0);
        w.Link(f, "input0", e, "result").Link(f, "input1", e, "result");
        return w.Set(f, "scale0", scale0).Set(f, "scale1", scale1).Restart(t).Status();
    }
    HAP_Handle t = At(*meta, 0), wave = At(*meta, 1), e = At(*meta, 2), sum = At(*meta, 3), f = At(*meta, 4);
    w.Queue(t, "state", 0)
        .Link(wave, "index", t, "control_time")
        .SetByte(wave, "type", 0)
        .Set(wave, "freq", 15.0f);
    w.SetByte(wave, "loop", 1).Link(e, "index", t, "control_time").Pulse(e, duration).SetByte(e, "loop", 0);
    w.Link(sum, "input0", wave, "result").Link(sum, "input1", e, "result").SetByte(sum, "operation0", 1);
    w.Link(f, "input0", sum, "result").Link(f, "input1", sum, "result");
    return w.Set(f, "scale0", scale0).Set(f, "scale1", scale1).Restart(t).Status();
}

// A 30-byte name field: at most 29 characters, then zeros.
std::vector<uint8_t> SampleName(const char *name) {
    std::vector<uint8_t> field(kSampleNameBytes, 0);
    if (name) std::memcpy(field.data(), name, strnlen(name, kSampleNameBytes - 1));
    return field;
}

// The sampler's settings, shared by both playback builders.
Wiring &Sampler(Wiring &w, HAP_Handle sam, HAP_Handle clock, const char *name, unsigned char loop,
                unsigned char usePeriod, float rate) {
    const std::vector<uint8_t> field = SampleName(name);
    return w.Link(sam, "index", clock, "control_time")
        .SetByte(sam, "cont", 1)
        .Set(sam, usePeriod == 1 ? "period" : "freq", rate)
        .SetByte(sam, "loop", loop)
        .Bytes(sam, "name", field.data());
}

// One line of a sample file into buf without its line end; false at the end of the file or when
// the line does not fit.
bool ReadLine(FILE *f, char (&buf)[kSampleLineBytes], bool *tooLong) {
    *tooLong = false;
    if (!std::fgets(buf, sizeof buf, f)) return false;
    size_t n = std::strlen(buf);
    const bool whole = n > 0 && buf[n - 1] == '\n';
    if (!whole && !std::feof(f)) {
        *tooLong = true;
        return false;
    }
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    return true;
}

// Whole-line numbers only: trailing text, or a count out of range, is an error rather than a guess.
bool ParseCount(const char *text, long *count) {
    char *end = nullptr;
    errno = 0;
    *count = std::strtol(text, &end, 10);
    while (end != text && std::isspace(static_cast<unsigned char>(*end))) ++end;
    return end != text && *end == '\0' && errno == 0 && *count >= 1 && *count <= 0xFFFF;
}

bool ParseValue(const char *text, float *value) {
    char *end = nullptr;
    *value = std::strtof(text, &end);
    while (end != text && std::isspace(static_cast<unsigned char>(*end))) ++end;
    return end != text && *end == '\0';
}

HAP_Status *FileError(Haptic_ID *id, const char *what, unsigned line) {
    return ZDC_SetError(id, 0, "FFE_LoadSampleFile(%s in line %u)", what, line);
}

} // namespace

extern "C" {

ZANDREL_EXPORT HAP_Status *FFE_VibroKick(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude,
                                         int16_t toggle, float duration) try {
    int axes = 0;
    if (HAP_Status *s = Begin(id, meta, kVibroKick, toggle, {{magnitude, "magnitude"}},
                              {"COND97", "TIME97", "WAVE97", "ENV97", "SUM97", "FORA97"}, &axes))
        return s;
    HAP_Handle c = At(*meta, 0), t = At(*meta, 1), w = At(*meta, 2), e = At(*meta, 3), sum = At(*meta, 4),
               f = At(*meta, 5);
    Wiring n(id);
    n.Trigger(c, t, toggle, true);
    n.Link(w, "index", t, "control_time").SetByte(w, "type", 0).Set(w, "freq", 15.0f).SetByte(w, "loop", 1);
    n.Link(e, "index", t, "control_time").Pulse(e, duration).SetByte(e, "loop", 0);
    // W × E × 0.4 + E × 0.6: operation k multiplies inputs k and k+1 when 1, adds them when 0.
    n.Link(sum, "input0", w, "result").Link(sum, "input1", e, "result").Set(sum, "input2", 0.4f);
    n.Link(sum, "input3", e, "result").Set(sum, "input4", 0.6f);
    n.SetByte(sum, "operation0", 1).SetByte(sum, "operation1", 1).SetByte(sum, "operation3", 1);
    return n.Apply(f, axes, sum, "result", magnitude).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_VibroKick");
}

ZANDREL_EXPORT HAP_Status *FFE_Recoil(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude,
                                      int16_t toggle, float duration) try {
    int axes = 0;
    if (HAP_Status *s = Begin(id, meta, kRecoil, toggle, {{magnitude, "magnitude"}},
                              {"COND97", "TIME97", "ENV97", "FORA97"}, &axes))
        return s;
    HAP_Handle c = At(*meta, 0), t = At(*meta, 1), e = At(*meta, 2), f = At(*meta, 3);
    Wiring n(id);
    n.Trigger(c, t, toggle, true)
        .Link(e, "index", t, "control_time")
        .Pulse(e, duration)
        .SetByte(e, "loop", 0);
    return n.Apply(f, axes, e, "result", magnitude).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Recoil");
}

ZANDREL_EXPORT HAP_Status *FFE_MachineGun(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude,
                                          int16_t toggle, float duration, unsigned char autofire) try {
    int axes = 0;
    if (HAP_Status *s = Begin(id, meta, kMachineGun, toggle, {{magnitude, "magnitude"}},
                              {"COND97", "TIME97", "ENV97", "FORA97"}, &axes))
        return s;
    HAP_Handle c = At(*meta, 0), t = At(*meta, 1), e = At(*meta, 2), f = At(*meta, 3);
    Wiring n(id);
    n.Trigger(c, t, toggle, false).Link(e, "index", t, "control_time").Pulse(e, duration);
    // Held down, the envelope loops: a pulse every 1.001 x duration. An earlier link stays when off.
    if (autofire) n.Device(e, "loop", "TOGGLE_STATE" + std::to_string(toggle));
    return n.Apply(f, axes, e, "result", magnitude).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_MachineGun");
}

ZANDREL_EXPORT HAP_Status *FFE_Wall(Haptic_ID *id, HAP_MetaHandle *meta, const float *scale,
                                    const float *point, const float *normal, float kp, float kv) try {
    int axes = 0;
    if (HAP_Status *s =
            Begin(id, meta, kWall, kNoToggle, {{scale, "scale"}, {point, "point"}, {normal, "normal"}},
                  {"WALL97", "FORA97"}, &axes))
        return s;
    HAP_Handle l = At(*meta, 0), f = At(*meta, 1);
    Wiring n(id);
    for (int a = 0; a < axes; ++a) {
        n.Set(l, Field("point", a), point[a]).Set(l, Field("normal", a), normal[a]);
        n.Set(l, Field("kp", a), kp).Set(l, Field("kv", a), kv);
    }
    return n.Apply(f, axes, l, "result", scale, 1.0f, true).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Wall");
}

ZANDREL_EXPORT HAP_Status *FFE_WaveAxis(Haptic_ID *id, HAP_MetaHandle *meta, int16_t axis, float scale,
                                        float frequency) try {
    int axes = 0;
    if (HAP_Status *s = Begin(id, meta, kWaveAxis, kNoToggle, {}, {"WAVE97", "FORA97"}, &axes)) return s;
    HAP_Handle w = At(*meta, 0), f = At(*meta, 1);
    Wiring n(id);
    n.Device(w, "index", "TIME").SetByte(w, "loop", 1).Set(w, "freq", frequency);
    // An axis the device lacks names no field: the link reports it.
    return n.Link(f, Field("input", axis), w, "result").Set(f, Field("scale", axis), scale).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_WaveAxis");
}

ZANDREL_EXPORT HAP_Status *FFE_VibrateAxes(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude,
                                           float duration, float frequency) try {
    int axes = 0;
    if (HAP_Status *s = Begin(id, meta, kVibrateAxes, kNoToggle, {{magnitude, "magnitude"}},
                              {"TIME97", "WAVE97", "ENV97", "SUM97", "FORA97"}, &axes))
        return s;
    HAP_Handle t = At(*meta, 0), w = At(*meta, 1), e = At(*meta, 2), sum = At(*meta, 3), f = At(*meta, 4);
    Wiring n(id);
    n.Set(t, "state", 0).Link(w, "index", t, "control_time").SetByte(w, "type", 0).Set(w, "freq", frequency);
    n.SetByte(w, "loop", 1).Link(e, "index", t, "control_time");
    n.Set(e, "attack", 0.1f).Set(e, "sustain", duration).Set(e, "decay", 0.1f).SetByte(e, "loop", 0);
    n.Link(sum, "input0", w, "result").Link(sum, "input1", e, "result").SetByte(sum, "operation0", 1);
    return n.Apply(f, axes, sum, "result", magnitude).Restart(t).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_VibrateAxes");
}

ZANDREL_EXPORT HAP_Status *FFE_TimedBuffet(Haptic_ID *id, HAP_MetaHandle *meta, float magnitude,
                                           float duration, float frequency) try {
    int axes = 0;
    HAP_Status *s = Prepare(id, meta, kTimedBuffet, kNoToggle, &axes);
    if (Failed(s)) return s;
    std::vector<const char *> types{"TIME97"};
    types.insert(types.end(), static_cast<size_t>(axes), "WAVE97");
    types.insert(types.end(), {"ENV97", "SUM97", "FORA97"});
    if (Failed(s = Network(id, meta, kTimedBuffet, types))) return s;
    const size_t k = static_cast<size_t>(axes);
    HAP_Handle t = At(*meta, 0), e = At(*meta, k + 1), sum = At(*meta, k + 2), f = At(*meta, k + 3);
    Wiring n(id);
    n.Set(t, "state", 0);
    for (size_t a = 0; a < k; ++a) {
        HAP_Handle w = At(*meta, a + 1);
        n.Link(w, "index", t, "control_time")
            .SetByte(w, "type", 1)
            .Set(w, "freq", frequency)
            .SetByte(w, "loop", 1);
    }
    n.Link(e, "index", t, "control_time");
    n.Set(e, "attack", 0.1f).Set(e, "sustain", duration).Set(e, "decay", 0.1f).SetByte(e, "loop", 0);
    n.Set(sum, "input0", magnitude).Link(sum, "input1", e, "result").SetByte(sum, "operation0", 1);
    // Each axis's random wave scales the common envelope, so the axes buffet independently.
    for (int a = 0; a < axes; ++a)
        n.Link(f, Field("input", a), sum, "result")
            .Link(f, Field("scale", a), At(*meta, static_cast<size_t>(a) + 1), "result");
    return n.Restart(t).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_TimedBuffet");
}

ZANDREL_EXPORT HAP_Status *FFE_DirectionForce(Haptic_ID *id, HAP_MetaHandle *meta, int16_t angle,
                                              float magnitude, float duration) try {
    return Directional(id, meta, kDirectionForce, angle, magnitude, duration, false);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_DirectionForce");
}

ZANDREL_EXPORT HAP_Status *FFE_Collide(Haptic_ID *id, HAP_MetaHandle *meta, int16_t angle, float magnitude,
                                       float duration) try {
    return Directional(id, meta, kCollide, angle, magnitude, duration, true);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Collide");
}

ZANDREL_EXPORT HAP_Status *FFE_PlaySample(Haptic_ID *id, HAP_MetaHandle *meta, const char *sampleName,
                                          const float *scale, unsigned char loop, unsigned char usePeriod,
                                          float rate) try {
    int axes = 0;
    if (HAP_Status *s =
            Begin(id, meta, kPlaySample, kNoToggle, {{scale, "scale"}}, {"TIME97", "SAM97", "FORA97"}, &axes))
        return s;
    HAP_Handle t = At(*meta, 0), a = At(*meta, 1), f = At(*meta, 2);
    Wiring n(id);
    Sampler(n.Set(t, "state", 0), a, t, sampleName, loop, usePeriod, rate);
    // Sample values are stored on a scale of 128 to full force.
    return n.Apply(f, axes, a, "result", scale, 0.0078125f).Restart(t).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_PlaySample");
}

ZANDREL_EXPORT HAP_Status *FFE_PlaySamButton(Haptic_ID *id, HAP_MetaHandle *meta, int16_t toggle,
                                             const char *sampleName, const float *scale, unsigned char loop,
                                             unsigned char usePeriod, float rate) try {
    int axes = 0;
    if (HAP_Status *s = Begin(id, meta, kPlaySamButton, toggle, {{scale, "scale"}},
                              {"COND97", "TIME97", "SAM97", "FORA97"}, &axes))
        return s;
    HAP_Handle c = At(*meta, 0), t = At(*meta, 1), a = At(*meta, 2), f = At(*meta, 3);
    Wiring n(id);
    Sampler(n.Trigger(c, t, toggle, false), a, t, sampleName, loop, usePeriod, rate);
    return n.Apply(f, axes, a, "result", scale).Status();
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_PlaySamButton");
}

ZANDREL_EXPORT HAP_Status *FFE_MetaStart(Haptic_ID *id, HAP_MetaHandle meta) {
    if (!id) return ZDC_SetSharedError(kNoConnection, "FFE_MetaStart(bogus Haptic ID)");
    HAP_Status *s = HAP_GetDeviceInfo(id, nullptr);
    if (Failed(s)) return s;
    if (!meta || !OwnsMeta(id, meta)) return ZDC_SetError(id, kWrongMeta, "FFE_MetaStart(bogus meta handle)");
    for (HAP_Handle h : meta->controls) {
        char type[sizeof(ClientControl::typeCode)] = {};
        if (Failed(s = CNTR_StartControl(id, h)) || Failed(s = CNTR_GetControlTypeName(id, h, type)))
            return s;
        // A restarted clock replays the effect from its beginning.
        if (std::strcmp(type, "TIME97") == 0) {
            Wiring n(id);
            if (Failed(s = n.Restart(h).Status())) return s;
        }
    }
    return s;
}

ZANDREL_EXPORT HAP_Status *FFE_MetaStop(Haptic_ID *id, HAP_MetaHandle meta) {
    if (!id) return ZDC_SetSharedError(kNoConnection, "FFE_MetaStop(bogus Haptic ID)");
    HAP_Status *s = HAP_GetDeviceInfo(id, nullptr);
    if (Failed(s)) return s;
    if (!meta || !OwnsMeta(id, meta)) return ZDC_SetError(id, kWrongMeta, "FFE_MetaStop(bogus meta handle)");
    for (HAP_Handle h : meta->controls)
        if (Failed(s = CNTR_StopControl(id, h))) return s;
    return s;
}

ZANDREL_EXPORT HAP_Status *FFE_MetaRemove(Haptic_ID *id, HAP_MetaHandle *meta) {
    if (!id) return ZDC_SetSharedError(kNoConnection, "FFE_MetaRemove(bogus Haptic ID)");
    ClearStatus(id);
    if (!meta || !*meta || !OwnsMeta(id, *meta))
        return ZDC_SetError(id, kWrongMeta, "FFE_MetaRemove(bogus meta handle)");
    HAP_Meta *m = *meta;
    for (HAP_Handle &h : m->controls) {
        // One removed behind the record's back (HAP_RemoveAllEffects) is already gone.
        if (!h || !ZDC_OwnsHandle(id, h)) continue;
        if (HAP_Status *s = CNTR_DeInstControl(id, &h); Failed(s)) return s; // the record stays
    }
    id->metas.remove_if([m](const auto &p) { return p.get() == m; });
    *meta = nullptr;
    return id->status;
}

ZANDREL_EXPORT HAP_Status *FFE_LoadSampleFile(Haptic_ID *id, const char *fileName,
                                              const char *sampleName) try {
    if (!id) return ZDC_SetSharedError(kNoConnection, "FFE_LoadSampleFile(bogus Haptic ID)");
    ClearStatus(id);
    FILE *f = fileName ? std::fopen(fileName, "r") : nullptr;
    if (!f) return ZDC_SetError(id, 0, "FFE_LoadSampleFile(file not found)");
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
    char line[kSampleLineBytes];
    bool tooLong = false;
    long count = 0;
    // A count of 0 would delete the sample of that name, not load one.
    if (!ReadLine(f, line, &tooLong) || !ParseCount(line, &count))
        return FileError(id, tooLong ? "line too long" : "count not 1 .. 65535", 1);
    std::vector<float> values(static_cast<size_t>(count));
    for (unsigned k = 0; k < values.size(); ++k) {
        const unsigned at = k + 2;
        if (!ReadLine(f, line, &tooLong)) {
            if (tooLong) return FileError(id, "line too long", at);
            return ZDC_SetError(id, 0, "FFE_LoadSampleFile(%u of %ld values)", k, count);
        }
        if (!ParseValue(line, &values[k])) return FileError(id, "not a number", at);
    }
    return HAP_LoadSample(id, sampleName, values.data(), static_cast<uint16_t>(count), 1);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_LoadSampleFile");
}

} // extern "C"
