// The god-point search of an avatar: segment tests against polyhedra and spheres, the constraints
// of a crease and a corner, and the surface response (friction coefficients and texture).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "controls/library/control_support.h"
#include "controls/library/ve_frames.h"
#include "controls/library/ve_objects.h"
#include "math/box.h"
#include "math/matrix.h"
#include "math/vector.h"

namespace ve {

using namespace zandrel;
using controls::InstanceAt;

// Finds the point an avatar would hold if surfaces could stop it: each candidate object gets a
// segment from its stored local god point to the avatar's world position, tested in the object's
// own frame. Polygons near that segment are remembered, and the nearest crossing becomes the first
// constraint. The remembered features are then crossed again towards the moved god point, giving a
// crease and then a corner. Results pass through each object's hit record and the avatar's
// potential and contact lists, so the avatar's world position must be current before the search.
// Friction and texture are worked out last, from the finished contact list.
CntlInstance *CarrierOf(CntlInstance &object) {
    return LiveTransform(object.Get<uint16_t>(kOTransform));
}

// An object without a live carrier is taken to lie in world coordinates, so the point is copied
// and no inverse is recorded; hasInverse then stays false although the call succeeds.
bool IntoObjectFrame(CntlInstance &object, const float b[3], float out[3]) {
    ObjectState &s = *ObjectOf(&object);
    CntlInstance *t = CarrierOf(object);
    s.hasInverse = false;
    if (!t) {
        std::memcpy(out, b, 3 * sizeof(float));
        return true;
    }
    float tabs[16];
    LoadFloats(*t, kXTabs, 16, tabs);
    // Squared length of the frame's first row. One row is enough because the inverse used here
    // assumes an angle-preserving matrix, whose rows share one scale.
    const double k2 = double(tabs[0]) * tabs[0] + double(tabs[1]) * tabs[1] + double(tabs[2]) * tabs[2];
    // A singular frame is reported once, not at every sub-step of the servo.
    if (k2 == 0 || std::isnan(k2)) {
        // The call is made only for the message it prints: the object is skipped either way, and
        // hasInverse stays false.
        if (!s.singularReported) angle_preserving_matrix4_inverseA(tabs, s.inverse);
        s.singularReported = true;
        return false;
    }
    // Arms the message again, so a frame that recovers and later collapses is reported anew.
    s.singularReported = false;
    angle_preserving_matrix4_inverseA(tabs, s.inverse);
    s.hasInverse = true;
    Vec3TransformPoint(b, s.inverse, out);
    return true;
}

// The winding is counted by the edges that cross a ray from the crossing point along the plane.
bool SegmentPolygon(const float a[3], const float d[3], const Polygon &p, const std::vector<float> &verts,
                    float *t, float q[3]) {
    const double nd = double(p.n[0]) * d[0] + double(p.n[1]) * d[1] + double(p.n[2]) * d[2];
    if (nd == 0) return false;
    const double na = double(p.n[0]) * a[0] + double(p.n[1]) * a[1] + double(p.n[2]) * a[2];
    const double tt = -(na + p.offset) / nd;
    if (!(tt >= 0 && tt < 1)) return false;
    for (int i = 0; i < 3; ++i) q[i] = static_cast<float>(a[i] + tt * d[i]);
    const size_t n = p.verts.size();
    if (n == 0) return false;
    for (uint16_t v : p.verts)
        if (3u * v + 2 >= verts.size()) return false;
    // True when q is the corner itself.
    auto corner = [&](size_t i, float u[3]) {
        Vec3Subtract(&verts[3u * p.verts[i]], q, u);
        return u[0] == 0 && u[1] == 0 && u[2] == 0;
    };
    auto height = [&](const float u[3]) {
        return double(p.across[0]) * u[0] + double(p.across[1]) * u[1] + double(p.across[2]) * u[2];
    };
    float first[3], ui[3], uj[3];
    bool boundary = corner(0, first);
    int winding = 0;
    std::memcpy(ui, first, sizeof ui);
    double yi = height(ui);
    for (size_t i = 0; i < n && !boundary; ++i) {
        if (i + 1 == n) {
            std::memcpy(uj, first, sizeof uj);
        } else if (corner(i + 1, uj)) {
            boundary = true;
            break;
        }
        const double yj = height(uj);
        const double cx = double(ui[1]) * uj[2] - double(ui[2]) * uj[1];
        const double cy = double(ui[2]) * uj[0] - double(ui[0]) * uj[2];
        const double cz = double(ui[0]) * uj[1] - double(ui[1]) * uj[0];
        const double side = p.n[0] * cx + p.n[1] * cy + p.n[2] * cz;
        if (side == 0 && Vec3Dot(ui, uj) < 0) {
            boundary = true; // on the edge between two corners
            break;
        }
        if (yi <= 0) {
            if (yj > 0 && side > 0) ++winding;
        } else if (yj <= 0 && side < 0) {
            --winding;
        }
        std::memcpy(ui, uj, sizeof ui);
        yi = yj;
    }
    if (!boundary && winding < 1) return false;
    *t = static_cast<float>(tt);
    return true;
}

namespace {

// The object's frame to the world: the point, and the normal turned and made unit again.
void ToWorld(CntlInstance &object, const float local[3], const float normal[3], float world[3],
             float wnormal[3]) {
    if (CntlInstance *t = CarrierOf(object)) {
        float tabs[16];
        LoadFloats(*t, kXTabs, 16, tabs);
        Vec3TransformPoint(local, tabs, world);
        Vec3Rotate(normal, tabs, wnormal);
        // A carrier with scale 2 would turn a unit normal into one of length 2, and the eps
        // offsets built on the normal would grow with it.
        Vec3Normalize(wnormal);
    } else {
        std::memcpy(world, local, 3 * sizeof(float));
        std::memcpy(wnormal, normal, 3 * sizeof(float));
    }
}

// First crossing of the sphere by the segment from a to b, with its point and outward normal.
bool SegmentSphere(const float a[3], const float b[3], const float c[3], float r, float *t, float q[3],
                   float n[3]) {
    float d[3], dhat[3], w[3];
    Vec3Subtract(b, a, d);
    std::memcpy(dhat, d, sizeof d);
    Vec3Normalize(dhat);
    Vec3Subtract(c, a, w);
    // alpha is the distance along the segment to the point nearest the centre, beta half the
    // chord. From 0 to 10 on x with the centre at 5 and radius 2, alpha is 5 and beta 2, so the
    // entry is at 3 and t is 0.3. A start inside the sphere gives a negative t, with the entry
    // point behind it.
    const double alpha = Vec3Dot(w, dhat);
    if (alpha < 0) return false;
    const double disc = double(r) * r - (double(Vec3SquaredLength(w)) - alpha * alpha);
    if (disc < 0) return false;
    const double beta = std::sqrt(disc);
    const double length = Vec3Length(d);
    if (length < alpha - beta || length == 0) return false;
    for (int i = 0; i < 3; ++i) q[i] = static_cast<float>(a[i] + dhat[i] * (alpha - beta));
    Vec3Subtract(q, c, n);
    Vec3Normalize(n);
    *t = static_cast<float>((alpha - beta) / length);
    return true;
}

// The list has room for every feature of the scene; the check only guards the store.
void Collect(AvatarState &av, uint16_t object, uint16_t feature) {
    if (av.numPotentials < av.potentials.size()) av.potentials[av.numPotentials++] = {object, feature, false};
}

// Visits the polygons of s whose boxes may overlap box: through the tree and the polygons changed
// since it was built, or every polygon for the reference scan.
template <class Visit> void NearPolygons(ObjectState &s, const float box[6], Visit &&visit) {
    if (scene.scanPolygons || s.treeless) {
        for (size_t k = 0; k < s.polys.size(); ++k) visit(static_cast<uint16_t>(k));
        return;
    }
    s.tree.Search(box, [&](uint16_t k) {
        if (!s.polys[k].pending) visit(k);
    });
    for (uint16_t k : s.pendingPolys) visit(k);
}

// The segment test of object x from its local god point to world point b; the nearest crossing
// is left in x's state.
bool SegmentTest(CntlInstance &x, const float b[3], bool collect, AvatarState &av) {
    ObjectState &s = *ObjectOf(&x);
    if (x.Get<uint16_t>(kOActive) != 1 || !s.godReady) return false;
    float bl[3];
    if (!IntoObjectFrame(x, b, bl)) return false;
    const float *a = s.localGod;
    float box[6];
    BoxOfPoints(a, bl, box);
    const float widen = 100 * av.eps;
    for (int i = 0; i < 3; ++i) box[2 * i] -= widen, box[2 * i + 1] += widen;
    if (!BoxesOverlap(box, s.box)) return false;
    float d[3];
    Vec3Subtract(bl, a, d);
    const uint16_t index = x.selfIndex;
    switch (x.Get<uint16_t>(kOType)) {
    case kPolyhedron: {
        float best = 2.0f;
        bool hit = false;
        // The nearest crossing, the lowest polygon index among equals, whatever the visiting order.
        NearPolygons(s, box, [&](uint16_t k) {
            if (k >= s.polys.size()) return;
            const Polygon &p = s.polys[k];
            if (!p.complete || !BoxesOverlap(p.box, box)) return;
            if (collect) Collect(av, index, k);
            float t, q[3];
            if (!SegmentPolygon(a, d, p, s.verts, &t, q)) return;
            const float size = std::fabs(t);
            if (size > best || (size == best && (size == 2.0f || k > s.hit.feature))) return;
            best = size;
            hit = true;
            s.hit.feature = k;
            s.hit.t = t;
            std::memcpy(s.hit.local, q, sizeof s.hit.local);
            std::memcpy(s.hit.localNormal, p.n, sizeof p.n);
        });
        if (hit) ToWorld(x, s.hit.local, s.hit.localNormal, s.hit.world, s.hit.worldNormal);
        return hit;
    }
    case kSphere: {
        float t, q[3], n[3];
        if (!SegmentSphere(a, bl, s.center, s.radius, &t, q, n)) return false;
        if (collect) Collect(av, index, kSphereFeature);
        s.hit.feature = kSphereFeature;
        s.hit.t = t;
        std::memcpy(s.hit.local, q, sizeof q);
        std::memcpy(s.hit.localNormal, n, sizeof n);
        ToWorld(x, q, n, s.hit.world, s.hit.worldNormal);
        return true;
    }
    default:
        return false;
    }
}

// World point g in the frame of one object after another: the potential contacts of an object
// stand together in the list, so its frame is found once for them all.
struct RecrossFrame {
    uint16_t object = kNone;
    CntlInstance *x = nullptr;
    float gl[3] = {};
    bool usable = false;

    void Into(uint16_t index, const float g[3]) {
        if (index == object) return;
        object = index;
        x = LiveObject(index);
        usable = x && ObjectOf(x)->godReady && IntoObjectFrame(*x, g, gl);
    }
};

// A potential contact crossed by the segment from its object's local god point to g.
bool Recross(const PotentialContact &pc, const float g[3], RecrossFrame &frame, Hit &hit) {
    frame.Into(pc.object, g);
    if (!frame.usable) return false;
    CntlInstance *x = frame.x;
    ObjectState &s = *ObjectOf(x);
    const float *gl = frame.gl;
    float q[3], n[3], t;
    if (pc.feature == kSphereFeature) {
        if (!SegmentSphere(s.localGod, gl, s.center, s.radius, &t, q, n)) return false;
    } else {
        if (pc.feature >= s.polys.size() || !s.polys[pc.feature].complete) return false;
        const Polygon &p = s.polys[pc.feature];
        float d[3];
        Vec3Subtract(gl, s.localGod, d);
        if (!SegmentPolygon(s.localGod, d, p, s.verts, &t, q)) return false;
        std::memcpy(n, p.n, sizeof n);
    }
    hit.feature = pc.feature;
    hit.t = t;
    std::memcpy(hit.local, q, sizeof q);
    std::memcpy(hit.localNormal, n, sizeof n);
    ToWorld(*x, q, n, hit.world, hit.worldNormal);
    return true;
}

// Does not check for room: the search adds one contact and then at most kMaxConstraints - 1 more.
// The hit is copied because a later segment test overwrites the object's record.
void AddContact(AvatarState &av, uint16_t object, const Hit &hit) {
    Contact &c = av.contacts[av.numContacts++];
    c.object = object;
    c.feature = hit.feature;
    c.distance = 0;
    std::memcpy(c.local, hit.local, sizeof c.local);
    std::memcpy(c.localNormal, hit.localNormal, sizeof c.localNormal);
    std::memcpy(c.world, hit.world, sizeof c.world);
    std::memcpy(c.worldNormal, hit.worldNormal, sizeof c.worldNormal);
}

void MarkUsed(AvatarState &av, uint16_t object, uint16_t feature) {
    for (size_t i = 0; i < av.numPotentials; ++i)
        if (av.potentials[i].object == object && av.potentials[i].feature == feature)
            av.potentials[i].used = true;
}

// Friction takes the largest coefficient among the contacts, while texture forces add up. The
// vector r runs from the avatar to the god point and decides which way each texture force points.
void SurfaceResponse(CntlInstance &o, AvatarState &av, double speed, const float r[3]) {
    std::fill(std::begin(av.texture), std::end(av.texture), 0.0f);
    av.staticMu = 0, av.slidingMu = 0;
    for (int k = 0; k < av.numContacts; ++k) {
        const Contact &c = av.contacts[k];
        CntlInstance *x = LiveObject(c.object);
        if (!x) continue;
        av.staticMu = std::max(av.staticMu, x->Get<float>(kOKsf));
        av.slidingMu = std::max(av.slidingMu, x->Get<float>(kOKdf));
        if (x->Get<uint8_t>(kOTextured) != 1) continue;
        ObjectState &s = *ObjectOf(x);
        s.textureTravel += c.distance;
        // The texture table has ten entries, so the last usable index is capped at 9 whatever
        // length the block holds.
        const uint16_t last = std::min<uint16_t>(x->Get<uint16_t>(kOTextureLen), 9);
        const uint16_t space = x->Get<uint16_t>(kOTextureSpace);
        // A cell length of 0 has no cells to step through: the first entry applies.
        const double cell = space != 0 ? std::trunc(s.textureTravel / space * 1000.0) : 0;
        // Checked before the conversion: a cell that is not a number has no integer to become.
        int entry = 0;
        // With a spacing of 500 and a travel of 1.2 the cell is 2.4 truncated to 2. Past the last
        // entry, or for a travel that is NaN, the pattern starts over at entry 0 with no travel.
        if (cell >= 0 && cell < last + 1)
            entry = static_cast<int>(cell);
        else
            s.textureTravel = 0;
        float n[3];
        std::memcpy(n, c.worldNormal, sizeof n);
        Vec3Normalize(n);
        // Turns the normal towards the god point's side, so a positive entry pushes the avatar out
        // of the surface whichever way the normal faces.
        const float side = Vec3Dot(n, r) >= 0 ? 1.0f : -1.0f;
        const float magnitude = x->Get<float>(static_cast<uint16_t>(kOTexture + entry)) * side;
        for (int i = 0; i < 3; ++i) av.texture[i] += n[i] * magnitude;
    }
    // Sliding can only end here; nothing in this search starts it.
    if (av.sliding && o.Get<float>(kOMinVel) > speed) av.sliding = false;
}

// Brings a rate-driven object's rotation rates back to those of the previous search.
void RateCorrection(CntlInstance &x) {
    CntlInstance *t = CarrierOf(x);
    if (!t || t->Get<uint16_t>(kXDeltaCause) != kCauseRates) return;
    ObjectState &s = *ObjectOf(&x);
    for (int i = 0; i < 3; ++i) {
        const double inertia = x.Get<float>(static_cast<uint16_t>(kOI + i));
        if (inertia == 0) continue;
        const uint16_t k = static_cast<uint16_t>(kXRspd + i);
        const double rate = t->Get<float>(k);
        const double momentum = inertia * rate;
        // Works out to prevL / inertia. With inertia 2, rate 3 and a stored momentum of 4, the
        // rate becomes 2, and the momentum 6 of the incoming rate is stored for the next search.
        t->Set<float>(k, static_cast<float>(rate + (s.prevL[i] - momentum) / inertia));
        s.prevL[i] = momentum;
    }
}

} // namespace

void GodPointSearch(CntlInstance &o, float g[3], float v[3]) {
    AvatarState &av = *ObjectOf(&o)->avatar;
    const float *p = av.world;
    v[0] = v[1] = v[2] = 0;
    if (CntlInstance *t = CarrierOf(o)) ChainPointVelocity(t->selfIndex, p, v);
    const double speed = Vec3Length(v);
    std::memcpy(g, p, 3 * sizeof(float));
    av.numPotentials = 0;
    av.numContacts = 0;
    float best = 2.0f;
    CntlInstance *nearest = nullptr;
    uint16_t x = ListFirst(scene.objects);
    for (uint32_t n = 0; x != kNone && n < scene.objects.count; ++n) {
        CntlInstance *c = InstanceAt(x);
        if (!c || !c->priv || !HasCode(*c, "wOBJ")) break;
        const uint16_t next = ObjectOf(c)->links.next;
        if (x != o.selfIndex && LiveObject(x) && c->Get<uint8_t>(kODeformable) == 0) {
            RateCorrection(*c);
            if (SegmentTest(*c, p, true, av) && ObjectOf(c)->hit.t < best) {
                best = ObjectOf(c)->hit.t;
                nearest = c;
            }
        }
        x = next;
    }
    if (!nearest) {
        const float m = av.hasPrevFree ? Vec3Distance(p, av.prevFree) : 0.0f;
        // A step that is not finite would hold the life-long mean at infinity for good.
        if (m > 0 && std::isfinite(m)) {
            if (av.epsCount == UINT32_MAX) av.epsSum = 0, av.epsCount = 0;
            av.epsSum += m;
            av.epsCount += 1;
            av.eps = static_cast<float>(av.epsSum / av.epsCount);
        }
        std::memcpy(av.prevFree, p, sizeof av.prevFree);
        av.hasPrevFree = true;
        o.Set<uint16_t>(kONumContacts, 0);
        return;
    }

    const Hit &first = ObjectOf(nearest)->hit;
    MarkUsed(av, nearest->selfIndex, first.feature);
    AddContact(av, nearest->selfIndex, first);
    const float *n0 = av.contacts[0].worldNormal;
    float op[3];
    Vec3Subtract(av.contacts[0].world, p, op);
    const double depth = Vec3Dot(n0, op);
    const double side = depth >= 0 ? 1.0 : -1.0;
    for (int i = 0; i < 3; ++i) g[i] = static_cast<float>(p[i] + n0[i] * (side * av.eps + depth));
    float god[3];
    LoadFloats(o, kOGodPoint, 3, god);
    av.contacts[0].distance = Vec3Distance(g, god);

    float crease[3] = {}; // L' of the second constraint
    for (int k = 1; k < kMaxConstraints; ++k) {
        int64_t chosen = -1;
        Hit hit, candidate;
        float nearestT = 2.0f;
        RecrossFrame frame;
        for (size_t i = 0; i < av.numPotentials; ++i) {
            const PotentialContact &pc = av.potentials[i];
            if (pc.used || !Recross(pc, g, frame, candidate)) continue;
            // Among equals the first in list order: objects in list order, each one's polygons by index.
            const bool better = candidate.t < nearestT || (candidate.t == nearestT && chosen >= 0 &&
                                                           av.potentials[chosen].object == pc.object &&
                                                           pc.feature < av.potentials[chosen].feature);
            if (!better) continue;
            nearestT = candidate.t;
            chosen = static_cast<int64_t>(i);
            hit = candidate;
        }
        if (chosen < 0) break;
        av.potentials[chosen].used = true;
        AddContact(av, av.potentials[chosen].object, hit);
        const Contact &ck = av.contacts[k];
        if (k == 1) {
            float og[3], offset[3], q[3], line[3], gq[3];
            Vec3Subtract(ck.world, g, og);
            const float s = Vec3Dot(ck.worldNormal, og) >= 0 ? 1.0f : -1.0f;
            for (int i = 0; i < 3; ++i) offset[i] = s * av.eps * ck.worldNormal[i];
            Vec3Reject(offset, n0, offset);
            Vec3Add(ck.world, offset, q);
            Vec3Cross(ck.worldNormal, n0, line);
            Vec3Normalize(line);
            Vec3Subtract(g, q, gq);
            const float along = Vec3Dot(line, gq);
            for (int i = 0; i < 3; ++i) crease[i] = along * line[i];
            Vec3Add(q, crease, g);
        } else {
            float dir[3];
            std::memcpy(dir, crease, sizeof dir);
            Vec3Normalize(dir);
            for (int i = 0; i < 3; ++i) g[i] = ck.world[i] - av.eps * dir[i];
        }
        const float distance = Vec3Distance(g, god);
        for (int i = 0; i <= k; ++i) av.contacts[i].distance = distance;
    }
    float r[3];
    Vec3Subtract(g, p, r);
    SurfaceResponse(o, av, speed, r);
    o.Set<uint16_t>(kONumContacts, static_cast<uint16_t>(av.numContacts));
    av.numPotentials = 0;
}

} // namespace ve
