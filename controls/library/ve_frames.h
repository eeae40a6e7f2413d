// The frame tree the virtual-environment controls share: element indices of a transform's block,
// its private state, the transform list, the frame update and the two walks along a chain.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "servo/pf_server.h"

namespace ve {

constexpr uint16_t kNone = 0xFFFF;

// Elements of a "wXFM" block.
enum : uint16_t {
    kXUpdate = 0,
    kXAttached,
    kXPosOrRate,
    kXParent,
    kXDeltaParent,
    kXDeltaCause,
    kXDevAxis,
    kXDof,
    kXPosScale,
    kXForceScale,
    kXTabs,
    kXTrel = kXTabs + 16,
    kXTdelta = kXTrel + 16,
    kXRspd = kXTdelta + 16,
    kXTspd = kXRspd + 4,
    kXGcMass = kXTspd + 3,
    kXGcCenter,
    kXInChain = kXGcCenter + 3,
    kXUsed,
    kXNumChildren,
    kXPntgrphXtra,
    kXPntgrph1,
    kXPntgrph2,
    kXSpenForceScale,
    kXGravForceScale,
    kXElements
};

enum : uint16_t { kCauseNone = 0, kCauseAxis = 1, kCauseDeltaParent = 2, kCauseRates = 3 };

// Links of a list of instances, oldest to newest.
struct ListLinks {
    uint16_t prev = kNone, next = kNone;
};
// A list belongs to the registry it was built under: a server started afresh drops its instances
// without removing them one by one, and a list from before then is taken as empty.
struct InstanceList {
    uint16_t oldest = kNone, newest = kNone;
    uint32_t count = 0;
    uint32_t generation = 0;
};
inline bool Current(const InstanceList &list) {
    return list.generation == PF_ALL.registryGeneration;
}
inline uint16_t ListFirst(const InstanceList &list) {
    return Current(list) ? list.oldest : kNone;
}
using LinksOf = ListLinks *(*)(uint16_t index); // null for an index that is not a member's

// Appends index as the newest member.
inline void ListAppend(InstanceList &list, uint16_t index, LinksOf links) {
    ListLinks *self = links(index);
    if (!self) return;
    if (!Current(list)) {
        list = InstanceList{};
        list.generation = PF_ALL.registryGeneration;
    }
    self->prev = list.newest;
    self->next = kNone;
    if (ListLinks *last = list.newest != kNone ? links(list.newest) : nullptr)
        last->next = index;
    else
        list.oldest = index;
    list.newest = index;
    ++list.count;
}

// Joins the member's neighbours and moves the ends past it.
inline void ListUnlink(InstanceList &list, uint16_t index, LinksOf links) {
    ListLinks *self = links(index);
    if (!self) return;
    if (!Current(list)) {
        self->prev = self->next = kNone;
        return;
    }
    ListLinks *before = self->prev != kNone ? links(self->prev) : nullptr;
    ListLinks *after = self->next != kNone ? links(self->next) : nullptr;
    if (before) before->next = self->next;
    if (after) after->prev = self->prev;
    if (list.oldest == index) list.oldest = self->next;
    if (list.newest == index) list.newest = self->prev;
    if (list.count > 0) --list.count;
    if (list.count == 0) list.oldest = list.newest = kNone;
    self->prev = self->next = kNone;
}

struct TransformState : CntlPrivate {
    ListLinks links;
    std::vector<uint16_t> children; // grows only when a frame names this one as parent
    bool tdeltaReady = false;
    bool singularReported = false; // the singular-matrix message is printed once per episode
    float joint = 0;               // the joint value, accumulated per frame
    uint16_t listedUnder = kNone;  // the parent whose children list holds this frame
};

// Scene state shared by every transform of the server.
extern InstanceList transforms;

inline bool HasCode(const CntlInstance &c, const char *code) {
    return std::strncmp(c.code, code, sizeof c.code) == 0;
}

// The instance when it is a live transform with its state; entries naming anything else are skipped.
inline CntlInstance *LiveTransform(uint16_t index) {
    CntlInstance *c = LiveInstance(index);
    return c && c->priv && HasCode(*c, "wXFM") ? c : nullptr;
}
inline TransformState *StateOf(CntlInstance &c) {
    return static_cast<TransformState *>(c.priv.get());
}
inline TransformState *StateOf(CntlInstance *c) {
    return StateOf(*c);
}

inline void LoadFloats(CntlInstance &c, uint16_t first, int n, float *out) {
    for (int i = 0; i < n; ++i) out[i] = c.Get<float>(static_cast<uint16_t>(first + i));
}
inline void StoreFloats(CntlInstance &c, uint16_t first, int n, const float *in) {
    for (int i = 0; i < n; ++i) c.Set<float>(static_cast<uint16_t>(first + i), in[i]);
}
inline void Translation(const float m[16], float t[3]) {
    t[0] = m[3], t[1] = m[7], t[2] = m[11];
}

// The axis record a frame names, or null when it is beyond the records in use.
inline PF_Axis *AxisOf(uint16_t axis) {
    std::span<PF_Axis> records = AxisRecords();
    return axis < records.size() ? &records[axis] : nullptr;
}

// Adds a scene control's force to the axis's accumulator. A force that is not finite is left out:
// in the sum it would take every other control's force on the axis, and the limits, with it.
inline void AddFiniteForce(PF_Axis &a, double f) {
    if (std::isfinite(f)) a.force[PF_ALL.cur] += f;
}

// The normalized joint axis of a frame with dof 0-5, from its absolute transform: x for a
// translation along x or a rotation about x, z for z, y for y.
void JointAxis(const float tabs[16], uint16_t dof, float u[3]);

// Recomputes one frame, advancing it by h seconds. Runs in the servo tick: no allocation, no blocking.
void TransformUpdate(uint16_t index, double h);
// Every transform, oldest first. Runs in the servo tick: no allocation, no blocking.
void UpdateAllTransforms(double h);

// Velocity of world point p carried rigidly by frame t (kNone: at rest). Runs in the servo tick.
void ChainPointVelocity(uint16_t t, const float p[3], float v[3]);

enum class ForceVariant { kSimulation, kPen };
// Adds to sums[0 .. n-1] the joint forces that world force f at world point p produces along the
// chain from frame t to its root. Runs in the servo tick: no allocation, no blocking.
void ChainForceDistribution(uint16_t t, const float f[3], const float p[3], float *sums, size_t n,
                            ForceVariant variant);

} // namespace ve
