// The frame tree of the virtual environment: transforms ("wXFM"), gravity compensation over the
// tree ("wGRV") and the pen coupling two frames by a spring ("wSPN"), with the frame update and
// the walks along a chain that the contact simulation shares.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "controls/library/control_support.h"
#include "controls/library/ve_frames.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "servo/pf_server.h"

namespace ve {

InstanceList transforms;

namespace {

using namespace controls;
using namespace zandrel;

// Delta parents nest: a walk follows at most this many of them, so a loop of delta parents ends.
constexpr int kMaxDeltaDepth = 8;
// The fewest frames a walk may visit over all the delta parents it follows. The budget keeps
// nested delta parents from having a walk visit a chain once per path through them, a count
// exponential in the nesting that would stall the servo.
constexpr uint32_t kMinWalkSteps = 4096;
// GravComp's subtree sum recurses; deeper trees are cut off there rather than exhaust the stack.
constexpr int kMaxTreeDepth = 512;

std::string TransformFormat() {
    return "yyywwwwwff" + std::string(16 * 3 + 4 + 3 + 1 + 3, 'f') + "yywwwwff";
}

// A transform whatever its state of removal, for keeping the lists; the walks use LiveTransform.
bool IsTransform(const CntlInstance &c) {
    return c.priv && HasCode(c, "wXFM");
}

CntlInstance *AnyTransform(uint16_t index) {
    CntlInstance *c = InstanceAt(index);
    return c && IsTransform(*c) ? c : nullptr;
}

ListLinks *TransformLinks(uint16_t index) {
    CntlInstance *c = AnyTransform(index);
    return c ? &StateOf(c)->links : nullptr;
}

uint16_t ClearPokeBits(CntlInstance &c) {
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

bool Poked(const CntlInstance &c, uint16_t first, uint16_t n = 1) {
    for (uint16_t k = first; k < first + n; ++k)
        if (TestBit(c.pokeBits, k)) return true;
    return false;
}

void Identity(CntlInstance &c, uint16_t first) {
    float m[16];
    Matrix4Identity(m);
    StoreFloats(c, first, 16, m);
}

// Trel of a joint at value v.
void Elementary(uint16_t dof, double v, float m[16]) {
    Matrix4Identity(m);
    const float cv = static_cast<float>(std::cos(v)), sv = static_cast<float>(std::sin(v));
    switch (dof) {
    case 0:
        m[3] = static_cast<float>(v);
        break;
    case 1:
        m[11] = static_cast<float>(v);
        break;
    case 2:
        m[7] = static_cast<float>(v);
        break;
    case 3:
        m[0] = cv, m[2] = sv, m[8] = -sv, m[10] = cv;
        break;
    case 4:
        m[5] = cv, m[6] = -sv, m[9] = sv, m[10] = cv;
        break;
    case 5:
        m[0] = cv, m[1] = -sv, m[4] = sv, m[5] = cv;
        break;
    default:
        break;
    }
}

void JointCompose(const float parent[16], const float rel[16], uint16_t dof, float out[16]) {
    if (dof <= 2)
        Matrix4TranslateBy(parent, rel, out);
    else if (dof <= 5)
        Matrix4RotateBy(parent, rel, out);
    else
        Matrix4Multiply(parent, rel, out);
}

void TakeOffChildrenList(uint16_t self, TransformState &s) {
    if (s.listedUnder == kNone) return;
    if (CntlInstance *p = AnyTransform(s.listedUnder)) {
        std::vector<uint16_t> &kids = StateOf(p)->children;
        kids.erase(std::remove(kids.begin(), kids.end(), self), kids.end());
        p->Set<uint16_t>(kXNumChildren, static_cast<uint16_t>(kids.size()));
    }
    s.listedUnder = kNone;
}

// ---- Transform ----

uint16_t TransformInstantiate(CntlInstance &inst) {
    static const std::string format = TransformFormat();
    CntlInstance *c = LaidOut(inst, format.c_str());
    if (!c) return 1;
    c->priv = std::make_unique<TransformState>();
    for (uint16_t k : {kXParent, kXDeltaParent, kXDevAxis, kXDof, kXPntgrphXtra, kXPntgrph1, kXPntgrph2})
        c->Set<uint16_t>(k, kNone);
    Identity(*c, kXTabs);
    Identity(*c, kXTrel);
    Identity(*c, kXTdelta);
    c->Set<float>(kXGravForceScale, 1.0f);
    ListAppend(transforms, inst.selfIndex, TransformLinks);
    return 1;
}

// Removal takes the frame off its parent's list; its children become roots rather than follow
// whatever transform later takes over the freed instance index.
uint16_t TransformDeinstantiate(CntlInstance &c) {
    if (!IsTransform(c)) return ReleasePrivate(c);
    TransformState &s = *StateOf(c);
    ListUnlink(transforms, c.selfIndex, TransformLinks);
    TakeOffChildrenList(c.selfIndex, s);
    for (uint16_t child : s.children)
        if (CntlInstance *k = AnyTransform(child); k && StateOf(k)->listedUnder == c.selfIndex) {
            StateOf(k)->listedUnder = kNone;
            k->Set<uint16_t>(kXParent, kNone);
        }
    return ReleasePrivate(c);
}

// Re-parenting moves the frame from its old parent's list to the new one's, so a frame sits in at
// most one list and a subtree is marked once per change.
uint16_t TransformAfterPoke(CntlInstance &c) {
    if (!IsTransform(c)) return ClearPokeBits(c);
    TransformState &s = *StateOf(c);
    if (Poked(c, kXTrel, 16)) c.Set<int8_t>(kXUpdate, 2);
    if (Poked(c, kXParent)) {
        TakeOffChildrenList(c.selfIndex, s);
        const uint16_t parent = c.Get<uint16_t>(kXParent);
        CntlInstance *p = parent != c.selfIndex ? AnyTransform(parent) : nullptr;
        if (p) {
            std::vector<uint16_t> &kids = StateOf(p)->children;
            kids.push_back(c.selfIndex);
            p->Set<uint16_t>(kXNumChildren, static_cast<uint16_t>(kids.size()));
            s.listedUnder = parent;
        }
    }
    c.Set<uint16_t>(kXNumChildren, static_cast<uint16_t>(s.children.size())); // kept by the control
    return ClearPokeBits(c);
}

void DriveByAxis(CntlInstance &c, TransformState &s) {
    PF_Axis *a = AxisOf(c.Get<uint16_t>(kXDevAxis));
    if (!a) return;
    double value = a->posRing[PF_ALL.cur];
    if (CntlInstance *x = LiveTransform(c.Get<uint16_t>(kXPntgrphXtra))) {
        PF_Axis *xa = AxisOf(x->Get<uint16_t>(kXDevAxis));
        if (!xa) return;
        value -= xa->posRing[PF_ALL.cur];
    }
    const uint16_t dof = c.Get<uint16_t>(kXDof);
    if (dof <= 5) {
        const double step = c.Get<float>(kXPosScale) * value;
        const uint8_t mode = c.Get<uint8_t>(kXPosOrRate);
        if (mode == 0)
            s.joint = static_cast<float>(step);
        else if (mode == 1)
            s.joint = static_cast<float>(s.joint + step);
        float m[16];
        Elementary(dof, s.joint, m);
        StoreFloats(c, kXTrel, 16, m);
    }
    c.Set<int8_t>(kXUpdate, 1);
}

void DriveByDeltaParent(CntlInstance &c) {
    CntlInstance *d = LiveTransform(c.Get<uint16_t>(kXDeltaParent));
    if (!d) return;
    const uint8_t mode = c.Get<uint8_t>(kXPosOrRate);
    if (mode == 0 || mode == 1) {
        float drive[16], rel[16];
        LoadFloats(*d, mode == 0 ? kXTdelta : kXTabs, 16, drive);
        LoadFloats(c, kXTrel, 16, rel);
        Matrix4Combine(drive, rel, rel);
        StoreFloats(c, kXTrel, 16, rel);
    }
    c.Set<int8_t>(kXUpdate, 1);
}

void DriveByRates(CntlInstance &c, double h) {
    float rel[16], r[3], t[3];
    LoadFloats(c, kXTrel, 16, rel);
    LoadFloats(c, kXRspd, 3, r);
    LoadFloats(c, kXTspd, 3, t);
    Matrix4PostRotateX(rel, r[0] * h);
    Matrix4PostRotateY(rel, r[1] * h);
    Matrix4PostRotateZ(rel, r[2] * h);
    rel[3] = static_cast<float>(rel[3] + t[0] * h);
    rel[7] = static_cast<float>(rel[7] + t[1] * h);
    rel[11] = static_cast<float>(rel[11] + t[2] * h);
    StoreFloats(c, kXTrel, 16, rel);
    c.Set<int8_t>(kXUpdate, 1);
}

// ---- GravComp ----

struct MassSum {
    double m = 0;
    double c[3] = {};
};

void Blend(MassSum &total, double m, const double e[3]) {
    for (int i = 0; i < 3; ++i)
        total.c[i] = (m != 0 || total.m != 0) ? (e[i] * m + total.c[i] * total.m) / (total.m + m) : 0;
    total.m += m;
}

// The mass hung below frame x and its centre, adding x's share to its joint axis. A frame is
// marked on entry, so a loop in the children lists is summed once instead of recursing forever.
MassSum SubtreeSum(uint16_t index, int depth) {
    MassSum sum;
    CntlInstance *c = LiveTransform(index);
    if (!c || depth > kMaxTreeDepth || !c->Get<uint8_t>(kXInChain) || c->Get<uint8_t>(kXUsed)) return sum;
    c->Set<uint8_t>(kXUsed, 1);
    TransformState &s = *StateOf(c);
    for (uint16_t child : s.children) {
        MassSum k = SubtreeSum(child, depth + 1);
        Blend(sum, k.m, k.c);
    }
    float tabs[16], center[3], p[3];
    LoadFloats(*c, kXTabs, 16, tabs);
    LoadFloats(*c, kXGcCenter, 3, center);
    Vec3TransformPoint(center, tabs, p);
    const double pd[3] = {p[0], p[1], p[2]};
    Blend(sum, c->Get<float>(kXGcMass), pd);
    const uint16_t dof = c->Get<uint16_t>(kXDof);
    if (dof > 5) return sum;
    float u[3];
    JointAxis(tabs, dof, u);
    const double g[3] = {0, sum.m, 0};
    double f;
    if (dof <= 2) {
        f = g[1] * u[1];
    } else {
        const double r[3] = {sum.c[0] - tabs[3], sum.c[1] - tabs[7], sum.c[2] - tabs[11]};
        // (r x g) . u with g along y only.
        f = (-r[2] * g[1]) * u[0] + (r[0] * g[1]) * u[2];
    }
    if (PF_Axis *a = AxisOf(c->Get<uint16_t>(kXDevAxis)))
        AddFiniteForce(*a, f * c->Get<float>(kXGravForceScale));
    return sum;
}

// Runs in the servo tick: no allocation, no blocking. Its own fields are not read.
uint16_t GravCompRun(CntlInstance &) {
    const size_t n = PF_ALL.instances.size();
    for (size_t i = 0; i < n; ++i)
        if (CntlInstance *c = LiveTransform(static_cast<uint16_t>(i)); c && c->Get<uint8_t>(kXInChain))
            c->Set<uint8_t>(kXUsed, 0);
    for (size_t i = 0; i < n; ++i)
        if (CntlInstance *c = LiveTransform(static_cast<uint16_t>(i)); c && c->Get<uint8_t>(kXInChain))
            SubtreeSum(static_cast<uint16_t>(i), 0);
    return 1;
}

struct GravCompState : CntlPrivate {
    uint8_t reserved[12] = {};
};

uint16_t GravCompInstantiate(CntlInstance &c) {
    c.priv = std::make_unique<GravCompState>();
    return 1;
}

// ---- DezarIzi ----

enum : uint16_t {
    kPBig = 0,
    kPLittle,
    kPCenter,
    kPKp = kPCenter + 3,
    kPMaxDfps,
    kPMaxForce,
    kPKv,
    kPCoeff,
    kPType,
    kPFtControl,
    kPElements
};

constexpr size_t kPenAxes = 7;     // the pen's sums cover axis records 0-6
constexpr uint16_t kPenToggle = 3; // holding the fourth toggle cuts the pen's force

struct PenState : CntlPrivate {
    double prevForce[3] = {};
    double prevOrigin[3] = {};
    double vel[3] = {};
    double fade = 0;
};

uint16_t PenInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "wwffffffffww");
    if (!c) return 1;
    c->priv = std::make_unique<PenState>();
    c->Set<uint16_t>(kPBig, kNone);
    c->Set<uint16_t>(kPLittle, kNone);
    return 1;
}

// A transform named by a field read as signed: negative names none.
CntlInstance *NamedTransform(CntlInstance &c, uint16_t k) {
    const int16_t i = c.Get<int16_t>(k);
    return i >= 0 ? LiveTransform(static_cast<uint16_t>(i)) : nullptr;
}

// The force the sensor measures, in its own frame, or false when ftcontrol names no sensor.
bool SensorForce(CntlInstance &c, double f[3]) {
    const int16_t i = c.Get<int16_t>(kPFtControl);
    CntlInstance *s = i >= 0 ? LiveInstance(static_cast<uint16_t>(i)) : nullptr;
    if (!s || !HasCode(*s, "wFTS")) return false;
    const int first = FindElement(*s, "ft1");
    const std::string *format = FormatOf(s);
    if (first < 0 || !format || static_cast<size_t>(first) + 3 > format->size() ||
        format->compare(static_cast<size_t>(first), 3, "fff") != 0)
        return false;
    for (int k = 0; k < 3; ++k) f[k] = s->Get<float>(static_cast<uint16_t>(first + k));
    return true;
}

// Runs in the servo tick: no allocation, no blocking.
uint16_t PenRun(CntlInstance &c) {
    PenState *s = PrivateOf<PenState>(c);
    if (!s) return 1;
    std::span<PF_Toggle> toggles = ToggleRecords();
    if (kPenToggle < toggles.size() && toggles[kPenToggle].state)
        s->fade = 0;
    else if (s->fade > 1.0)
        s->fade = 1.0;
    else
        s->fade += 0.01;

    CntlInstance *big = NamedTransform(c, kPBig);
    CntlInstance *little = NamedTransform(c, kPLittle);
    if (!big || !little) return 0;
    float a[16], l[16], center[3], anchor[3], tip[3];
    LoadFloats(*big, kXTabs, 16, a);
    LoadFloats(*little, kXTabs, 16, l);
    LoadFloats(c, kPCenter, 3, center);
    Vec3TransformPoint(center, a, anchor);
    Translation(l, tip);

    double f[3];
    const double kp = c.Get<float>(kPKp);
    if (c.Get<uint16_t>(kPType) == 0) {
        for (int i = 0; i < 3; ++i) f[i] = kp * (double(tip[i]) - anchor[i]);
    } else {
        // The sensor measures in the frame of the tip: its force is turned into the world.
        double sensed[3];
        if (!SensorForce(c, sensed)) return 0;
        for (int i = 0; i < 3; ++i)
            f[i] = kp * (l[4 * i] * sensed[0] + l[4 * i + 1] * sensed[1] + l[4 * i + 2] * sensed[2]);
    }

    const double dt = TickStep();
    const double coeff = c.Get<float>(kPCoeff);
    for (int i = 0; i < 3; ++i) {
        const double origin = a[4 * i + 3];
        if (dt > 0) s->vel[i] = coeff * (origin - s->prevOrigin[i]) / dt + (1 - coeff) * s->vel[i];
        // Not finite, the filter would never let go of it: it starts again from rest.
        if (!std::isfinite(s->vel[i])) s->vel[i] = 0;
        s->prevOrigin[i] = origin;
    }
    const double maxForce = c.Get<float>(kPMaxForce);
    const double length = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    if (length > maxForce)
        for (double &x : f) x = length > 0 ? x * std::max(maxForce, 0.0) / length : 0;
    double d[3] = {f[0] - s->prevForce[0], f[1] - s->prevForce[1], f[2] - s->prevForce[2]};
    const double change = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // |d| / dt > max_dfps, kept free of a division so a clock that stood still allows no change.
    const double allowed = std::max(0.0, double(c.Get<float>(kPMaxDfps))) * dt;
    if (change > allowed)
        for (int i = 0; i < 3; ++i) f[i] = s->prevForce[i] + d[i] * (allowed / change);
    const double kv = c.Get<float>(kPKv);
    for (int i = 0; i < 3; ++i) f[i] -= kv * s->vel[i];
    // A force that is not finite adds nothing, and the rate limit starts again from no force
    // rather than let the next force through unlimited.
    if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) {
        for (double &x : s->prevForce) x = 0;
        return 0;
    }
    for (int i = 0; i < 3; ++i) s->prevForce[i] = f[i];

    float sums[kPenAxes] = {};
    const float ff[3] = {static_cast<float>(f[0]), static_cast<float>(f[1]), static_cast<float>(f[2])};
    ChainForceDistribution(big->selfIndex, ff, tip, sums, kPenAxes, ForceVariant::kPen);
    std::span<PF_Axis> records = AxisRecords();
    for (size_t i = 0; i < std::min(kPenAxes, records.size()); ++i)
        AddFiniteForce(records[i], sums[i] * s->fade);
    return 1;
}

} // namespace

// ---- Frame update and walks ----

void JointAxis(const float tabs[16], uint16_t dof, float u[3]) {
    const int column = (dof == 0 || dof == 4) ? 0 : (dof == 1 || dof == 5) ? 2 : 1;
    u[0] = tabs[column], u[1] = tabs[4 + column], u[2] = tabs[8 + column];
    Vec3Normalize(u);
}

void TransformUpdate(uint16_t index, double h) {
    CntlInstance *c = LiveTransform(index);
    if (!c) return;
    TransformState &s = *StateOf(c);
    const int8_t update = c->Get<int8_t>(kXUpdate);
    if (update > 0) c->Set<int8_t>(kXUpdate, static_cast<int8_t>(update - 1));
    if (c->Get<uint8_t>(kXAttached)) {
        switch (c->Get<uint16_t>(kXDeltaCause)) {
        case kCauseAxis:
            DriveByAxis(*c, s);
            break;
        case kCauseDeltaParent:
            DriveByDeltaParent(*c);
            break;
        case kCauseRates:
            DriveByRates(*c, h);
            break;
        default:
            break;
        }
    }
    float old[16], tabs[16];
    LoadFloats(*c, kXTabs, 16, old);
    std::memcpy(tabs, old, sizeof tabs);
    if (c->Get<int8_t>(kXUpdate) != 0) {
        float rel[16];
        LoadFloats(*c, kXTrel, 16, rel);
        const uint16_t parentIndex = c->Get<uint16_t>(kXParent);
        if (CntlInstance *p = parentIndex != index ? LiveTransform(parentIndex) : nullptr) {
            float parent[16];
            LoadFloats(*p, kXTabs, 16, parent);
            JointCompose(parent, rel, c->Get<uint16_t>(kXDof), tabs);
        } else {
            std::memcpy(tabs, rel, sizeof tabs);
        }
        StoreFloats(*c, kXTabs, 16, tabs);
        for (uint16_t child : s.children)
            if (CntlInstance *k = LiveTransform(child)) k->Set<int8_t>(kXUpdate, 2);
    }
    float delta[16];
    Matrix4Identity(delta);
    if (s.tdeltaReady) {
        const double k2 = double(old[0]) * old[0] + double(old[1]) * old[1] + double(old[2]) * old[2];
        // A singular old frame has no change to report: the delta stays the identity, and the
        // inverse's message is printed once, not at every step of the servo.
        if (k2 != 0 && !std::isnan(k2)) {
            float inverse[16];
            angle_preserving_matrix4_inverseA(old, inverse);
            Matrix4Multiply(tabs, inverse, delta);
            delta[3] = tabs[3] - old[3];
            delta[7] = tabs[7] - old[7];
            delta[11] = tabs[11] - old[11];
            s.singularReported = false;
        } else if (!s.singularReported) {
            float unused[16];
            angle_preserving_matrix4_inverseA(old, unused);
            s.singularReported = true;
        }
    }
    s.tdeltaReady = true;
    StoreFloats(*c, kXTdelta, 16, delta);
}

void UpdateAllTransforms(double h) {
    uint16_t t = ListFirst(transforms);
    for (uint32_t n = 0; t != kNone && n < transforms.count; ++n) {
        CntlInstance *c = AnyTransform(t);
        if (!c) break;
        const uint16_t next = StateOf(c)->links.next;
        TransformUpdate(t, h);
        t = next;
    }
}

namespace {

void Cross(const double a[3], const double b[3], double c[3]) {
    c[0] = a[1] * b[2] - b[1] * a[2];
    c[1] = a[2] * b[0] - b[2] * a[0];
    c[2] = b[1] * a[0] - a[1] * b[0];
}
double Dot(const double a[3], const double b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
// Rotation by the 3 x 3 block of m, or by its transpose.
void Rotate(const float m[16], const double a[3], double c[3]) {
    for (int i = 0; i < 3; ++i) c[i] = m[4 * i] * a[0] + m[4 * i + 1] * a[1] + m[4 * i + 2] * a[2];
}
void RotateTransposed(const float m[16], const double a[3], double c[3]) {
    for (int i = 0; i < 3; ++i) c[i] = m[i] * a[0] + m[4 + i] * a[1] + m[8 + i] * a[2];
}

// Frames a whole walk may visit: a chain as long as the transform list at every level of delta
// parents, and never fewer than the floor.
uint32_t WalkBudget() {
    return std::max(kMinWalkSteps, (transforms.count + 1) * uint32_t{kMaxDeltaDepth + 1});
}

// Walks along parents end after as many steps as there are transforms, so a loop of parents ends;
// budget counts down the frames left to the whole walk, delta parents included.
void PointVelocity(uint16_t t, const double p[3], double v[3], int depth, uint32_t &budget) {
    const int cur = PF_ALL.cur;
    for (uint32_t steps = 0; t != kNone && steps <= transforms.count && budget > 0; ++steps) {
        --budget;
        CntlInstance *c = LiveTransform(t);
        if (!c) return;
        float tabs[16];
        LoadFloats(*c, kXTabs, 16, tabs);
        const uint16_t dof = c->Get<uint16_t>(kXDof);
        const double scale = c->Get<float>(kXPosScale);
        CntlInstance *parent = LiveTransform(c->Get<uint16_t>(kXParent));
        const double r[3] = {p[0] - tabs[3], p[1] - tabs[7], p[2] - tabs[11]};
        if (c->Get<uint8_t>(kXAttached)) {
            PF_Axis *a = dof <= 5 ? AxisOf(c->Get<uint16_t>(kXDevAxis)) : nullptr;
            if (a) {
                float uf[3];
                JointAxis(tabs, dof, uf);
                const double u[3] = {uf[0], uf[1], uf[2]};
                if (dof <= 2) {
                    for (int i = 0; i < 3; ++i) v[i] += u[i] * a->velRing[cur] * scale;
                } else {
                    double w = a->velRing[cur];
                    if (CntlInstance *x = LiveTransform(c->Get<uint16_t>(kXPntgrphXtra)))
                        if (PF_Axis *xa = AxisOf(x->Get<uint16_t>(kXDevAxis))) w -= xa->velRing[cur];
                    w *= scale;
                    const double along = Dot(r, u);
                    const double perp[3] = {r[0] - along * u[0], r[1] - along * u[1], r[2] - along * u[2]};
                    const double wu[3] = {w * u[0], w * u[1], w * u[2]};
                    double dv[3];
                    Cross(wu, perp, dv);
                    for (int i = 0; i < 3; ++i) v[i] += dv[i];
                }
            }
            // The delta parent's origin moves this frame; its velocity is taken in the parent's frame.
            CntlInstance *d =
                depth < kMaxDeltaDepth ? LiveTransform(c->Get<uint16_t>(kXDeltaParent)) : nullptr;
            if (d) {
                float dtabs[16];
                LoadFloats(*d, kXTabs, 16, dtabs);
                const double o[3] = {dtabs[3], dtabs[7], dtabs[11]};
                double w[3] = {};
                PointVelocity(d->selfIndex, o, w, depth + 1, budget);
                if (parent) {
                    float ptabs[16];
                    LoadFloats(*parent, kXTabs, 16, ptabs);
                    double rw[3];
                    Rotate(ptabs, w, rw);
                    std::memcpy(w, rw, sizeof w);
                }
                for (int i = 0; i < 3; ++i) v[i] += w[i];
            }
        }
        if (c->Get<uint16_t>(kXDeltaCause) == kCauseRates) {
            for (int axis = 0; axis < 3; ++axis) {
                float uf[3] = {tabs[axis], tabs[4 + axis], tabs[8 + axis]};
                Vec3Normalize(uf);
                const double u[3] = {uf[0], uf[1], uf[2]};
                const double w = c->Get<float>(static_cast<uint16_t>(kXRspd + axis)) * scale;
                const double along = Dot(r, u);
                const double perp[3] = {r[0] - along * u[0], r[1] - along * u[1], r[2] - along * u[2]};
                const double wu[3] = {w * u[0], w * u[1], w * u[2]};
                double dv[3];
                Cross(wu, perp, dv);
                for (int i = 0; i < 3; ++i) v[i] += dv[i];
            }
            float ts[3];
            LoadFloats(*c, kXTspd, 3, ts);
            double t3[3] = {ts[0], ts[1], ts[2]};
            if (parent) {
                float ptabs[16];
                LoadFloats(*parent, kXTabs, 16, ptabs);
                double rt[3];
                Rotate(ptabs, t3, rt);
                std::memcpy(t3, rt, sizeof t3);
            }
            for (int i = 0; i < 3; ++i) v[i] += t3[i];
        }
        t = c->Get<uint16_t>(kXParent);
    }
}

// The adjoint of PointVelocity: where the velocity walk adds the delta parent's origin velocity
// turned by the parent's rotation, the force walk carries the force, turned back by that rotation,
// to the delta parent's origin and on into its chain.
void ForceWalk(uint16_t t, const double f[3], const double p[3], float *sums, size_t n, ForceVariant variant,
               int depth, uint32_t &budget) {
    for (uint32_t steps = 0; t != kNone && steps <= transforms.count && budget > 0; ++steps) {
        --budget;
        CntlInstance *c = LiveTransform(t);
        if (!c) return;
        if (c->Get<uint8_t>(kXAttached)) {
            const uint16_t dof = c->Get<uint16_t>(kXDof);
            const uint16_t axis = c->Get<uint16_t>(kXDevAxis);
            if (dof <= 5 && axis < n && AxisOf(axis)) {
                float tabs[16], uf[3];
                LoadFloats(*c, kXTabs, 16, tabs);
                JointAxis(tabs, dof, uf);
                const double u[3] = {uf[0], uf[1], uf[2]};
                const double k =
                    c->Get<float>(variant == ForceVariant::kPen ? kXSpenForceScale : kXForceScale);
                if (dof <= 2) {
                    sums[axis] = static_cast<float>(sums[axis] + Dot(f, u) * k);
                } else {
                    double o[3] = {tabs[3], tabs[7], tabs[11]};
                    CntlInstance *x1 = LiveTransform(c->Get<uint16_t>(kXPntgrph1));
                    CntlInstance *x2 = LiveTransform(c->Get<uint16_t>(kXPntgrph2));
                    if (x1 && x2)
                        for (int i = 0; i < 3; ++i)
                            o[i] += x2->Get<float>(static_cast<uint16_t>(kXTabs + 4 * i + 3)) -
                                    x1->Get<float>(static_cast<uint16_t>(kXTabs + 4 * i + 3));
                    const double r[3] = {p[0] - o[0], p[1] - o[1], p[2] - o[2]};
                    double rf[3];
                    Cross(r, f, rf);
                    const double tau = Dot(rf, u);
                    if (variant == ForceVariant::kPen) {
                        sums[axis] = static_cast<float>(sums[axis] + tau * k);
                    } else {
                        const double x = sums[axis] + tau * k;
                        const double lever = std::sqrt(Dot(r, r));
                        sums[axis] = static_cast<float>(lever > 1.0e-4 ? x / lever : x);
                    }
                }
            }
            CntlInstance *d =
                depth < kMaxDeltaDepth ? LiveTransform(c->Get<uint16_t>(kXDeltaParent)) : nullptr;
            if (d) {
                double fd[3] = {f[0], f[1], f[2]};
                if (CntlInstance *parent = LiveTransform(c->Get<uint16_t>(kXParent))) {
                    float ptabs[16];
                    LoadFloats(*parent, kXTabs, 16, ptabs);
                    RotateTransposed(ptabs, f, fd);
                }
                const double o[3] = {d->Get<float>(kXTabs + 3), d->Get<float>(kXTabs + 7),
                                     d->Get<float>(kXTabs + 11)};
                ForceWalk(d->selfIndex, fd, o, sums, n, variant, depth + 1, budget);
            }
        }
        t = c->Get<uint16_t>(kXParent);
    }
}

} // namespace

void ChainPointVelocity(uint16_t t, const float p[3], float v[3]) {
    const double pd[3] = {p[0], p[1], p[2]};
    double vd[3] = {};
    uint32_t budget = WalkBudget();
    PointVelocity(t, pd, vd, 0, budget);
    for (int i = 0; i < 3; ++i) v[i] = static_cast<float>(vd[i]);
}

void ChainForceDistribution(uint16_t t, const float f[3], const float p[3], float *sums, size_t n,
                            ForceVariant variant) {
    const double fd[3] = {f[0], f[1], f[2]}, pd[3] = {p[0], p[1], p[2]};
    uint32_t budget = WalkBudget();
    ForceWalk(t, fd, pd, sums, std::min(n, AxisRecords().size()), variant, 0, budget);
}

} // namespace ve

using namespace ve;

int DefineXFM() {
    static constexpr CntlOp ops[kOpSlots] = {TransformInstantiate, TransformDeinstantiate, nullptr, nullptr,
                                             controls::Nothing,    TransformAfterPoke,     nullptr};
    uint16_t t = DefineCntlType("wXFM", "Transform Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "y", "update", 1, 0, kFieldFirst); // read as signed
    ok &= AddField(t, "y", "attached", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "pos_or_rate", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "parent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "delta_parent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "delta_cause", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "dev_axis", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "dof", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "pos_scale", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "force_scale", 1, 0, kFieldMiddle);
    // 4 x 4 row-major matrices.
    ok &= AddField(t, "f", "Tabs", 1, 16, kFieldMiddle);
    ok &= AddField(t, "f", "Trel", 1, 16, kFieldMiddle);
    ok &= AddField(t, "f", "Tdelta", 1, 16, kFieldMiddle);
    ok &= AddField(t, "f", "Rspd", 1, 4, kFieldMiddle); // the fourth rate is carried but unused
    ok &= AddField(t, "f", "Tspd", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "gc_mass", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "gc_center", 1, 3, kFieldMiddle);
    ok &= AddField(t, "y", "in_chain", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "used", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "num_children", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "pntgrph_xtra_xfm", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "pntgrph_xfm1", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "pntgrph_xfm2", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "spen_force_scale", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "grav_force_scale", 1, 0, kFieldLast);
    return ok;
}

int DefineGRV() {
    static constexpr CntlOp ops[kOpSlots] = {
        GravCompInstantiate, controls::ReleasePrivate, GravCompRun, nullptr, nullptr,
        ClearPokeBits,       controls::Nothing};
    uint16_t t = DefineCntlType("wGRV", "GravComp Control", ops);
    if (t == kNoType) return 0;
    // Peekable and pokable, but the operations walk the whole tree instead of reading these.
    int ok = AddField(t, "y", "big3xfm", 1, 0, kFieldFirst);
    ok &= AddField(t, "y", "little3xfm", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "center", 1, 3, kFieldLast);
    return ok;
}

int DefineSPN() {
    static constexpr CntlOp ops[kOpSlots] = {
        PenInstantiate, controls::ReleasePrivate, PenRun, nullptr, nullptr, ClearPokeBits, controls::Nothing};
    uint16_t t = DefineCntlType("wSPN", "DezarIzi Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "w", "big3xfm", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "little3xfm", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "center", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "max_dfps", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "max_force", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Coeff", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "type", 1, 0, kFieldMiddle); // 0 spring to the anchor, else the sensor's force
    ok &= AddField(t, "w", "ftcontrol", 1, 0, kFieldLast);
    return ok;
}
