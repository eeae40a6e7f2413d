// Helpers the built-in control families share: typed access to elements of a packed data block,
// the instance by index and its private state, layout checks, and the tick's usable interval.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "controls/framework/cntl_instance.h"
#include "servo/pf_server.h"

namespace controls {

// A run of same-kind elements in a data block. Blocks are packed, so elements may sit unaligned:
// they are copied in and out, never dereferenced in place.
template <class T> struct Elements {
    uint8_t *base = nullptr;
    size_t stride = sizeof(T);
    T Get(size_t i = 0) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
    void Set(T v) const { Set(0, v); }
    void Set(size_t i, T v) const { std::memcpy(base + i * stride, &v, sizeof v); }
};

// The n elements from element first on; the data block never moves, so the address stays valid.
template <class T> Elements<T> ElementsAt(CntlInstance &c, size_t first, size_t n = 1) {
    Elements<T> e;
    e.base = c.Field(static_cast<uint16_t>(first));
    if (n > 1) e.stride = c.layout->offsets[first + 1] - c.layout->offsets[first];
    return e;
}

inline CntlInstance *InstanceAt(uint16_t index) {
    return index < PF_ALL.instances.size() ? &PF_ALL.instances[index] : nullptr;
}

// The instance's private state as the type's own; null until instantiate made it.
template <class P> P *PrivateOf(CntlInstance &c) {
    return static_cast<P *>(c.priv.get());
}
template <class P> P *PrivateOf(CntlInstance *c) {
    return c ? PrivateOf<P>(*c) : nullptr;
}

// The element format, provided the instance has a block laid out by it; otherwise the operations
// leave the instance inert rather than reach past its block.
inline const std::string *FormatOf(const CntlInstance &c) {
    if (!c.data || !c.layout || c.layout->offsets.size() != c.layout->format.size()) return nullptr;
    return &c.layout->format;
}
inline const std::string *FormatOf(const CntlInstance *c) { return c ? FormatOf(*c) : nullptr; }

// The instance, provided its block has exactly this format; with format null, any format of
// all-float elements.
inline CntlInstance *LaidOut(CntlInstance &c, const char *format) {
    const std::string *f = FormatOf(c);
    if (!f) return nullptr;
    if (format) return *f == format ? &c : nullptr;
    return !f->empty() && std::all_of(f->begin(), f->end(), [](char k) { return k == 'f'; }) ? &c : nullptr;
}

inline uint16_t ReleasePrivate(CntlInstance &c) {
    c.priv.reset();
    return 1;
}

// For slots whose operation has nothing to do but must succeed.
inline uint16_t Nothing(CntlInstance &) {
    return 1;
}

// Axis records a control may use this tick: the table can shrink under an instance.
inline size_t AxesNow(size_t served) {
    return std::min({served, static_cast<size_t>(PF_ALL.numAxes), AxisRecords().size()});
}

// The tick interval as a timer increment: a clock that stood still, stepped back or failed adds nothing.
inline double TickStep() {
    const double dt = PF_ALL.dt;
    return dt > 0 && std::isfinite(dt) ? dt : 0;
}

// Whether a timed command still acts after elapsed seconds. Time -1 means without limit; a time
// or elapsed time that is not a number has run out, so such a command never pushes for good.
inline bool InTime(double elapsed, float time) { return time == -1.0f || elapsed <= time; }

// Axis quantities in an instance's units: a normalized position is clamped to -1 .. 1, the rest are not.
inline double PositionIn(const PF_Axis &a, uint16_t units) {
    switch (units) {
    case kUnitsNormalized: return std::clamp(a.posNorm, -1.0, 1.0);
    case kUnitsNative: return a.posNative[PF_ALL.cur];
    default: return a.pos;
    }
}
inline double VelocityIn(const PF_Axis &a, uint16_t units) {
    return units == kUnitsNormalized ? a.velNorm : units == kUnitsNative ? a.velNative[PF_ALL.cur] : a.vel;
}
inline double AccelerationIn(const PF_Axis &a, uint16_t units) {
    return units == kUnitsNormalized ? a.accNorm : units == kUnitsNative ? a.accNative[PF_ALL.cur] : a.acc;
}

// The quantity a servo law reads, by letter: 'v' velocity, 'a' acceleration, otherwise position
// (either case: the codes use capitals, the player's control types small letters).
inline double MeasuredIn(const PF_Axis &a, char quantity, uint16_t units) {
    switch (quantity) {
    case 'v':
    case 'V': return VelocityIn(a, units);
    case 'a':
    case 'A': return AccelerationIn(a, units);
    default: return PositionIn(a, units);
    }
}

// Adds a force given in the instance's units to the current accumulator, which is metric.
inline void AddForce(PF_Axis &a, double f, uint16_t units) {
    if (units == kUnitsNormalized) f *= a.maxForce;
    else if (units == kUnitsNative) f *= a.forceScale;
    a.force[PF_ALL.cur] += f;
}

// What the previous tick accumulated, within the axis's force range, in the instance's units. A
// zero divisor reads 0 rather than a NaN the client cannot use.
inline double ForceReadOut(const PF_Axis &a, uint16_t units) {
    const double f = std::clamp(a.force[PF_ALL.prev], -std::fabs(a.maxForce), std::fabs(a.maxForce));
    if (units == kUnitsNormalized) return a.maxForce != 0 ? f / a.maxForce : 0;
    if (units == kUnitsNative) return a.forceScale != 0 ? f / a.forceScale : 0;
    return f;
}

} // namespace controls
