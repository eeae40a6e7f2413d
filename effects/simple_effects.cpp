// The ready-made classic effects: vibration, impulse, constant force, spring, damper, mass and a
// random buffet, each configured through the client calls and then (re)started.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "client/control_access.h"
#include "client/haptic_id.h"
#include "client/status.h"
#include "client/zandrel.h"

namespace {

// The number of powered axes, from the server's device description.
HAP_Status *Axes(Haptic_ID *id, int *n) {
    HAP_DeviceInfo *info = nullptr;
    HAP_Status *s = HAP_GetDeviceInfo(id, &info);
    *n = Failed(s) || !info ? 0 : std::max<int>(info->numAxes, 0);
    return s;
}

HAP_Status *Restart(Haptic_ID *id, HAP_Handle *effect) { return HAP_RestartEffect(id, effect); }

// A NULL array is reported under the effect's own name, before anything is created.
HAP_Status *NullValues(Haptic_ID *id, const char *call) { return ZDC_SetError(id, 12541, "%s(NULL values)", call); }

// A servo law -gain x (value - 0) or -gain x (value - centre), the shape of spring, damper and mass.
using PutCall = HAP_Status *(*)(Haptic_ID *, HAP_Handle *, const float *, const float *);

HAP_Status *ServoLaw(Haptic_ID *id, HAP_Handle *effect, PutCall gains, PutCall target, const float *gain,
                     const float *centre) {
    int n;
    HAP_Status *s = Axes(id, &n);
    if (Failed(s)) return s;
    std::vector<float> scale(n), exponent(n, 1.0f), desired(n, 0.0f), time(n, -1.0f);
    for (int a = 0; a < n; ++a) scale[a] = gain ? -gain[a] : 0.0f;
    if (centre) std::copy(centre, centre + n, desired.begin());
    if (Failed(s = gains(id, effect, scale.data(), exponent.data()))) return s;
    if (Failed(s = target(id, effect, desired.data(), time.data()))) return s;
    return Restart(id, effect);
}

HAP_Status *TimedForce(Haptic_ID *id, HAP_Handle *effect, const float *force, float duration) {
    int n;
    HAP_Status *s = Axes(id, &n);
    if (Failed(s)) return s;
    std::vector<float> time(n, duration);
    if (Failed(s = HAP_PutForce(id, effect, force, time.data()))) return s;
    return Restart(id, effect);
}

} // namespace

extern "C" {

ZANDREL_EXPORT HAP_Status *FFE_Vibration(Haptic_ID *id, HAP_Handle *effect, const float *magnitude,
                                         float frequency) try {
    HAP_Status *s = HAP_Vibration(id, effect, -1.0f, magnitude, 0.5f, -1.0f, frequency);
    return Failed(s) ? s : Restart(id, effect);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Vibration");
}

ZANDREL_EXPORT HAP_Status *FFE_Impulse(Haptic_ID *id, HAP_Handle *effect, const float *force,
                                       float duration) try {
    return TimedForce(id, effect, force, duration);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Impulse");
}

ZANDREL_EXPORT HAP_Status *FFE_Force(Haptic_ID *id, HAP_Handle *effect, const float *force) try {
    return TimedForce(id, effect, force, -1.0f);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Force");
}

ZANDREL_EXPORT HAP_Status *FFE_Spring(Haptic_ID *id, HAP_Handle *effect, const float *centre,
                                      const float *stiffness) try {
    if (id && (!centre || !stiffness)) return NullValues(id, "FFE_Spring");
    return ServoLaw(id, effect, HAP_PutKP, HAP_PutPos, stiffness, centre);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Spring");
}

ZANDREL_EXPORT HAP_Status *FFE_Damping(Haptic_ID *id, HAP_Handle *effect, const float *damping) try {
    if (id && !damping) return NullValues(id, "FFE_Damping");
    return ServoLaw(id, effect, HAP_PutKV, HAP_PutVel, damping, nullptr);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Damping");
}

ZANDREL_EXPORT HAP_Status *FFE_Mass(Haptic_ID *id, HAP_Handle *effect, const float *mass) try {
    if (id && !mass) return NullValues(id, "FFE_Mass");
    return ServoLaw(id, effect, HAP_PutKA, HAP_PutAcc, mass, nullptr);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Mass");
}

ZANDREL_EXPORT HAP_Status *FFE_Buffet(Haptic_ID *id, HAP_Handle *effect, HAP_Handle **samples,
                                      const float *magnitude, float frequency) try {
    int n;
    HAP_Status *s = Axes(id, &n);
    if (Failed(s)) return s;
    if (!samples || !magnitude) return NullValues(id, "FFE_Buffet");
    if (!*samples) {
        // One more slot than axes, so an array is never of size zero.
        *samples = id->sampleHandleArrays.emplace_back(static_cast<size_t>(n) + 1, nullptr).data();
    }
    HAP_Handle *handles = *samples;
    // An array of this connection holds as many handles as it was made for; one from elsewhere is
    // taken to hold one per axis, as the interface promises.
    for (const auto &a : id->sampleHandleArrays)
        if (a.data() == handles && a.size() < static_cast<size_t>(n) + 1)
            return ZDC_SetError(id, 13505, "FFE_Buffet(Sample handle array made for %zu axes)", a.size() - 1);
    for (int a = 0; a < n; ++a) {
        // A control removed since (HAP_RemoveAllEffects) leaves a stale handle: make a new one.
        if (handles[a] && !ZDC_OwnsHandle(id, handles[a])) handles[a] = nullptr;
        if (Failed(s = HAP_SampleRandom(id, &handles[a], -magnitude[a], magnitude[a], frequency))) return s;
    }
    std::vector<unsigned char> type(n, 'f'), continuity(n, 1);
    std::vector<float> time(n, -1.0f), duration(n, 1.0f), ramp(n, 1.0f), multiply(n, 1.0f), zero(n, 0.0f);
    if (Failed(s = HAP_PlayMult(id, effect, multiply.data())) || Failed(s = HAP_PlayAdd(id, effect, zero.data())) ||
        Failed(s = HAP_PlayCntl(id, effect, type.data(), zero.data(), zero.data(), ramp.data(), ramp.data(),
                                continuity.data())) ||
        Failed(s = HAP_Play(id, effect, handles, time.data(), duration.data())))
        return s;
    return Restart(id, effect);
} catch (const std::bad_alloc &) {
    return NoMemory(id, "FFE_Buffet");
}

ZANDREL_EXPORT HAP_Status *FFE_FreeSampleHandles(Haptic_ID *id, HAP_Handle **samples) {
    if (!id) return NullConnection("FFE_FreeSampleHandles");
    ClearStatus(id);
    if (!samples || !*samples) return id->status;
    auto it = std::find_if(id->sampleHandleArrays.begin(), id->sampleHandleArrays.end(),
                           [&](const auto &a) { return a.data() == *samples; });
    if (it == id->sampleHandleArrays.end())
        return ZDC_SetError(id, 13504, "FFE_FreeSampleHandles(Not an array of this connection)");
    for (HAP_Handle &h : *it) {
        if (h && ZDC_OwnsHandle(id, h)) {
            HAP_Status *s = HAP_RemoveEffect(id, &h);
            if (Failed(s)) return ZDC_Trail(s, " :From FFE_FreeSampleHandles ");
        }
    }
    id->sampleHandleArrays.erase(it);
    *samples = nullptr;
    return id->status;
}

} // extern "C"
