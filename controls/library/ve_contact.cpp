// The contact scene of the virtual environment: objects ("wOBJ"), springs between them ("wSPR")
// and the simulation that steps the scene each tick ("wSIM"), with the avatar sub-step, the
// spring step and the push of objects that have a mass.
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
#include "controls/library/ve_objects.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "servo/pf_server.h"

namespace ve {

// Objects and springs are kept in linked lists in this shared scene, together with the list of
// avatar indexes. Instantiating a control adds it to its list, and pokes load geometry and switch
// avatars on or off. In the servo tick, SimulationRun splits the axis motion into sub-steps,
// updates the transforms for each and runs the avatars. An avatar sub-step finds contacts, works
// out one force, steps the springs and pushes the touched objects by changing their transforms'
// rates. After the last sub-step the avatars' forces become axis forces.
SceneLists scene;

namespace {

using namespace controls;
using namespace zandrel;

// A tick cut into more sub-steps than this (a long stall of the clock at a high rate) is
// simulated in this many, so one tick cannot take the servo's time for many.
constexpr int kMaxSubSteps = 128;

// The time one tick of the scene simulates. Under the periodic timer a late tick counts as at most
// two periods: more sub-steps would make it later still, and the next one later again. The rest
// of a stall is not simulated (objects driven by rates and springs fall behind the clock by it);
// the avatar still travels the whole way between the two positions of the tick.
double SimulatedSpan(double dt) {
    // Drivers other than TIMER get the tick's time unchanged, however long it is.
    if (std::strcmp(PF_ALL.servoDriver, "TIMER") != 0) return dt;
    // The factor 0.001 brings timerPeriod to the unit of dt: with a period of 2 the bound is
    // 0.004, so a tick of 0.010 is simulated as 0.004 and one of 0.003 stays as it is. A bound of
    // zero or less switches the cap off.
    const double bound = 2 * PF_ALL.timerPeriod * 0.001;
    return bound > 0 && dt > bound ? bound : dt;
}

// One letter per element, w for 16 bits, y for 8 and f for a float, in the order of the AddField
// calls in DefineOBJ, with an array field taking as many letters as it has elements. They add up
// to 111; a field added or moved there needs the same change here, or later fields are read from
// the wrong place.
std::string ObjectFormat() {
    return "wywwywwy" + std::string(6, 'f') + "www" + "fff" + "wwww" + "ffff" + "y" + std::string(10, 'f') +
           "ww" + std::string(15, 'w') + std::string(45, 'f') + "w" + std::string(6, 'f') + "fff";
}

uint16_t ClearPokeBits(CntlInstance &c) {
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

// Tests priv first, so an instance whose layout failed, and which therefore has no private state,
// is turned down. Callers rely on this before they cast or dereference priv.
bool IsOf(const CntlInstance &c, const char *code) {
    return c.priv && HasCode(c, code);
}

// Does not ask whether the instance is live. List walks need that: they must be able to step over
// a member that is not live, and they test LiveInstance separately before using it.
CntlInstance *AnyOf(uint16_t index, const char *code) {
    CntlInstance *c = InstanceAt(index);
    return c && IsOf(*c, code) ? c : nullptr;
}

// ---- Object ----

ListLinks *ObjectLinks(uint16_t index) {
    CntlInstance *c = AnyOf(index, "wOBJ");
    return c ? &ObjectOf(c)->links : nullptr;
}

// The object's prev and next fields show the list, whatever a client poked into them.
void ShowLinks(uint16_t index) {
    if (CntlInstance *c = AnyOf(index, "wOBJ")) {
        c->Set<uint16_t>(kOPrev, ObjectOf(c)->links.prev);
        c->Set<uint16_t>(kONext, ObjectOf(c)->links.next);
    }
}

uint16_t ObjectInstantiate(CntlInstance &inst) {
    static const std::string format = ObjectFormat();
    CntlInstance *c = LaidOut(inst, format.c_str());
    if (!c) return 1;
    // Must come before ListAppend, which reaches the links through ObjectLinks, and that returns
    // null while priv is unset.
    c->priv = std::make_unique<ObjectState>();
    c->Set<uint16_t>(kOTransform, kNone);
    // Noted before the append, because the append changes the next link of the object that was
    // newest until now, and its visible fields have to be refreshed too.
    const uint16_t before = scene.objects.newest;
    ListAppend(scene.objects, inst.selfIndex, ObjectLinks);
    GrowPotentialLists();
    ShowLinks(inst.selfIndex);
    ShowLinks(before);
    return 1;
}

// Also the place where the avatar list is renewed: indexes gathered under another registry
// generation may now belong to other instances, so they are all dropped before the one index is
// removed. The order of the remaining avatars is kept.
void TakeOffAvatars(uint16_t index) {
    std::vector<uint16_t> &a = scene.avatars;
    if (scene.avatarsGeneration != PF_ALL.registryGeneration) {
        a.clear();
        scene.avatarsGeneration = PF_ALL.registryGeneration;
    }
    a.erase(std::remove(a.begin(), a.end(), index), a.end());
}

uint16_t ObjectDeinstantiate(CntlInstance &c) {
    if (IsOf(c, "wOBJ")) {
        // A copy, since the neighbours must still be known after the unlink to have their prev and
        // next fields refreshed. All of this has to happen before ReleasePrivate, as the links
        // live in the private state.
        const ListLinks links = ObjectOf(c)->links;
        ListUnlink(scene.objects, c.selfIndex, ObjectLinks);
        ShowLinks(links.prev);
        ShowLinks(links.next);
        TakeOffAvatars(c.selfIndex);
    }
    return ReleasePrivate(c);
}

// The box holds a low and a high bound per axis: centre (1, 2, 3) with r 0.5 gives 0.5, 1.5, 1.5,
// 2.5, 2.5, 3.5. With r 0 it shrinks to the point itself.
void BoxAround(const float c[3], float r, float box[6]) {
    for (int i = 0; i < 3; ++i) box[2 * i] = c[i] - r, box[2 * i + 1] = c[i] + r;
}

// Moves poked fields into the private state the simulation works from. The poke bits say what
// changed, so they are cleared last, on each way out; a bit left set would make the next poke load
// the same fields again.
uint16_t ObjectAfterPoke(CntlInstance &c) {
    if (!IsOf(c, "wOBJ")) return ClearPokeBits(c);
    ObjectState &s = *ObjectOf(c);
    if (PokedAny(c, kOAvatar)) {
        if (c.Get<uint8_t>(kOAvatar) == 0) {
            // Only the list entry goes. The AvatarState stays with the object, so switching the
            // avatar on again takes up the old state without a new allocation.
            TakeOffAvatars(c.selfIndex);
        } else {
            // Made here, so the avatar's lists never grow inside the tick.
            if (!s.avatar) s.avatar = std::make_unique<AvatarState>();
            GrowPotentialLists();
            TakeOffAvatars(kNone); // only brings a list from before a server restart up to date
            std::vector<uint16_t> &a = scene.avatars;
            if (std::find(a.begin(), a.end(), c.selfIndex) == a.end())
                a.push_back(c.selfIndex); // keeps its place
        }
    }
    // The range runs from num_verts to radius. The type field lies before it, so poking the type
    // alone loads no geometry; the shape's own fields have to be poked with it or after it.
    if (PokedAny(c, kONumVerts, static_cast<uint16_t>(kORadius - kONumVerts + 1))) {
        switch (c.Get<uint16_t>(kOType)) {
        case kPolyhedron:
            PolyhedronPoke(c, s);
            break;
        case kPoint:
            LoadFloats(c, kOCenter, 3, s.point);
            // Until the simulation places it, a peek reads back the point as poked, not zeros.
            std::memcpy(s.pointWorld, s.point, sizeof s.pointWorld);
            // Marks the geometry as changed. SimulationRun takes the mark back in a sub-step, but
            // only for an object whose active field is 1.
            c.Set<uint8_t>(kOUpdate, 1);
            BoxAround(s.point, 0, s.box);
            s.boundingRadius = BoundingRadius(s.box);
            break;
        case kSphere:
            LoadFloats(c, kOCenter, 3, s.center);
            s.radius = c.Get<float>(kORadius);
            c.Set<uint8_t>(kOUpdate, 1);
            BoxAround(s.center, s.radius, s.box);
            s.boundingRadius = BoundingRadius(s.box);
            break;
        default:
            break;
        }
    }
    ShowLinks(c.selfIndex);
    return ClearPokeBits(c);
}

bool Peeked(const CntlInstance &c, uint16_t first, uint16_t n = 1) {
    for (uint16_t k = first; k < first + n; ++k)
        if (TestBit(c.peekBits, k)) return true;
    return false;
}

// Refreshes fields from the private state just before a client reads them. For a polyhedron only
// the vertex and corner chosen by the index fields are shown; an index out of range leaves the old
// field values standing.
uint16_t ObjectBeforePeek(CntlInstance &c) {
    if (!IsOf(c, "wOBJ")) return 1;
    ObjectState &s = *ObjectOf(c);
    if (Peeked(c, kOVertIndex, static_cast<uint16_t>(kORadius - kOVertIndex + 1))) {
        switch (c.Get<uint16_t>(kOType)) {
        case kPolyhedron: {
            // The coordinates lie in one flat array, three to a vertex: 12 floats are 4 vertices,
            // so indexes 0 to 3 pass and vertex 2 starts at float 6.
            const uint16_t vi = c.Get<uint16_t>(kOVertIndex);
            if ((Peeked(c, kOVertIndex) || Peeked(c, kOVertCoord, 3)) && vi < s.verts.size() / 3)
                StoreFloats(c, kOVertCoord, 3, &s.verts[3u * vi]);
            const uint16_t pi = c.Get<uint16_t>(kOPolyIndex), at = c.Get<uint16_t>(kOVertNum);
            if ((Peeked(c, kOVertNum) || Peeked(c, kOVertex)) && pi < s.polys.size() &&
                at < s.polys[pi].verts.size())
                c.Set<uint16_t>(kOVertex, s.polys[pi].verts[at]);
            break;
        }
        case kPoint:
            // For a point, center reads back as the world position but is poked in the object's
            // own frame. Writing a peeked value back therefore moves the point unless both frames
            // coincide.
            StoreFloats(c, kOCenter, 3, s.pointWorld);
            break;
        case kSphere:
            StoreFloats(c, kOCenter, 3, s.center);
            c.Set<float>(kORadius, s.radius);
            break;
        default:
            break;
        }
    }
    std::fill(c.peekBits.begin(), c.peekBits.end(), uint8_t{0});
    return 1;
}

// ---- Spring ----

enum : uint16_t {
    // These count elements, not fields, so a three-float field takes three places: attachA starts
    // at 2, objectB is 5, attachB 6, spring 9, force 11 and delta 14. That makes 15 in all, as
    // many as the letters in SpringInstantiate's format.
    kSActive = 0,
    kSObjectA,
    kSAttachA,
    kSObjectB = kSAttachA + 3,
    kSAttachB,
    kSSpring = kSAttachB + 3,
    kSDamper,
    kSForce,
    kSDelta = kSForce + 3,
    kSElements
};

struct SpringState : CntlPrivate {
    ListLinks links;
};

ListLinks *SpringLinks(uint16_t index) {
    CntlInstance *c = AnyOf(index, "wSPR");
    return c ? &static_cast<SpringState *>(c->priv.get())->links : nullptr;
}

uint16_t SpringInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "wwfffwfffffffff");
    if (!c) return 1;
    c->priv = std::make_unique<SpringState>();
    ListAppend(scene.springs, inst.selfIndex, SpringLinks);
    return 1;
}

uint16_t SpringDeinstantiate(CntlInstance &c) {
    // The unlink comes first because SpringLinks finds the links in the private state that the
    // next line releases.
    ListUnlink(scene.springs, c.selfIndex, SpringLinks);
    return ReleasePrivate(c);
}

// ---- Forces on objects ----

// Pushes object x by world force f at point a of its own frame, along normal n of its own frame
// when one is given. The force is taken into the object's frame for the torque, and the velocity
// change is handed to its transform in the frame its translation rates are given in (the parent's).
void ObjectPush(CntlInstance &x, const float f[3], const float a[3], const float *n, double h) {
    const double mass = x.Get<float>(kOMass);
    CntlInstance *t = CarrierOf(x);
    if (mass == 0 || !t) return;
    float tabs[16], inverse[16], fl[3], fp[3];
    LoadFloats(*t, kXTabs, 16, tabs);
    // The squared scale of the transform. A matrix with zero or NaN here has no usable inverse,
    // and going on would spread NaN into the rates.
    const double k2 = double(tabs[0]) * tabs[0] + double(tabs[1]) * tabs[1] + double(tabs[2]) * tabs[2];
    if (k2 == 0 || std::isnan(k2)) return;
    angle_preserving_matrix4_inverseA(tabs, inverse);
    Vec3Rotate(f, inverse, fl);
    if (n) {
        float unit[3];
        std::memcpy(unit, n, sizeof unit);
        Vec3Normalize(unit);
        // Keeps only the part along the normal and turns it round, since a contact passes in the
        // force acting on the avatar and the object takes the reaction. With unit normal (0, 0, 1)
        // and fl (1, 0, 5), along is -5 and fp is (0, 0, -5); the sideways 1 is dropped.
        const float along = -Vec3Dot(n, fl);
        for (int i = 0; i < 3; ++i) fp[i] = along * unit[i];
    } else {
        std::memcpy(fp, fl, sizeof fp);
    }
    float tau[3], dv[3], dvWorld[3], dvParent[3];
    Vec3Cross(a, fp, tau);
    // The velocity gained over the sub-step: a force of 10 on a mass of 2 for 0.001 gives 0.005.
    for (int i = 0; i < 3; ++i) dv[i] = static_cast<float>(fp[i] / mass * h);
    Vec3Rotate(dv, tabs, dvWorld);
    std::memcpy(dvParent, dvWorld, sizeof dvParent);
    // Without a live parent the translation rates are taken to be in world axes, and dvWorld is
    // used as it is.
    if (CntlInstance *p = LiveTransform(t->Get<uint16_t>(kXParent))) {
        float ptabs[16], pinverse[16];
        LoadFloats(*p, kXTabs, 16, ptabs);
        const double pk2 =
            double(ptabs[0]) * ptabs[0] + double(ptabs[1]) * ptabs[1] + double(ptabs[2]) * ptabs[2];
        if (pk2 == 0 || std::isnan(pk2)) return;
        angle_preserving_matrix4_inverseA(ptabs, pinverse);
        Vec3Rotate(dvWorld, pinverse, dvParent);
    }
    for (int i = 0; i < 3; ++i) {
        const uint16_t ts = static_cast<uint16_t>(kXTspd + i), rs = static_cast<uint16_t>(kXRspd + i);
        t->Set<float>(ts, t->Get<float>(ts) + dvParent[i]);
        const double inertia = x.Get<float>(static_cast<uint16_t>(kOI + i));
        // An inertia of zero means the object does not turn about that axis, which also keeps the
        // division away from zero.
        if (inertia != 0) t->Set<float>(rs, static_cast<float>(t->Get<float>(rs) + tau[i] / inertia * h));
    }
    // A cause that is already set is left in place; rates are named as the cause only when there
    // was none.
    if (t->Get<uint16_t>(kXDeltaCause) == kCauseNone) t->Set<uint16_t>(kXDeltaCause, kCauseRates);
}

// An end of a spring: its world point and, for the push, its point in the object's own frame.
CntlInstance *SpringEnd(CntlInstance &spring, uint16_t objectField, uint16_t attachField, float world[3],
                        float local[3]) {
    // The attach point serves as the world point too unless a live object with a transform carries
    // it, so an end without an object is fixed in the world.
    LoadFloats(spring, attachField, 3, local);
    std::memcpy(world, local, 3 * sizeof(float));
    CntlInstance *o = LiveObject(spring.Get<uint16_t>(objectField));
    if (!o) return nullptr;
    if (CntlInstance *t = CarrierOf(*o)) {
        float tabs[16];
        LoadFloats(*t, kXTabs, 16, tabs);
        Vec3TransformPoint(local, tabs, world);
    }
    // The index is read as signed: a negative one can still place the end if it resolves to an
    // object, but the caller gets null and applies no push there.
    return spring.Get<int16_t>(objectField) >= 0 ? o : nullptr;
}

// A spring with rest length zero and a damper along its line. Take ends at (2, 0, 0) and the
// origin, spring 100, damper 1, last length 1.99 and h 0.001: the length grows at 10, so B is
// pushed by 200 + 10 = 210 towards A, and A by -210. The force field shows the force on A.
void SpringStep(CntlInstance &c, double h) {
    if (c.Get<uint16_t>(kSActive) == 0) return;
    float pa[3], la[3], pb[3], lb[3];
    CntlInstance *a = SpringEnd(c, kSObjectA, kSAttachA, pa, la);
    CntlInstance *b = SpringEnd(c, kSObjectB, kSAttachB, pb, lb);
    float d[3], rate[3];
    Vec3Subtract(pa, pb, d);
    const float length = Vec3Length(d);
    std::memcpy(rate, d, sizeof rate);
    if (h > 0)
        Vec3SetLength(rate, (length - c.Get<float>(kSDelta)) / h);
    else
        rate[0] = rate[1] = rate[2] = 0;
    // Stored after the rate is taken, because delta carries the length from one step to the next
    // and the rate needs the old one.
    c.Set<float>(kSDelta, length);
    const double k = c.Get<float>(kSSpring), damper = c.Get<float>(kSDamper);
    float f[3];
    for (int i = 0; i < 3; ++i) f[i] = static_cast<float>(k * d[i] + damper * rate[i]);
    if (b) ObjectPush(*b, f, lb, nullptr, h);
    for (float &x : f) x = -x;
    StoreFloats(c, kSForce, 3, f);
    if (a) ObjectPush(*a, f, la, nullptr, h);
}

// The next link is read before the spring is stepped, and the walk ends after as many steps as the
// list has members, so damaged links cannot hold up the servo tick.
void StepSprings(double h) {
    uint16_t s = ListFirst(scene.springs);
    for (uint32_t n = 0; s != kNone && n < scene.springs.count; ++n) {
        CntlInstance *c = AnyOf(s, "wSPR");
        if (!c) break;
        const uint16_t next = static_cast<SpringState *>(c->priv.get())->links.next;
        if (LiveInstance(s)) SpringStep(*c, h);
        s = next;
    }
}

// ---- Avatar sub-step ----

void AvatarSubStep(CntlInstance &o, double h) {
    ObjectState &s = *ObjectOf(&o);
    if (!s.avatar || o.Get<uint16_t>(kOType) != kPoint) return;
    AvatarState &av = *s.avatar;
    if (CntlInstance *t = CarrierOf(o)) {
        float tabs[16];
        LoadFloats(*t, kXTabs, 16, tabs);
        Vec3TransformPoint(s.point, tabs, av.world);
    } else {
        std::memcpy(av.world, s.point, sizeof av.world);
    }
    // This copy is what a peek of center returns for the point.
    std::memcpy(s.pointWorld, av.world, sizeof s.pointWorld);
    const float *p = av.world;
    // Cleared before the search, so the count read after it covers this sub-step alone.
    av.numContacts = 0;
    o.Set<uint16_t>(kONumContacts, 0);

    float g[3], god[3];
    GodPointSearch(o, g, av.vel);
    const int contacts = av.numContacts;
    // While the avatar touches something and sticks, the stored god point stays where it was and
    // the spring pulls back to it. Free or sliding, it follows the search result.
    if (contacts == 0 || av.sliding) StoreFloats(o, kOGodPoint, 3, g);
    LoadFloats(o, kOGodPoint, 3, god);

    float d[3], unit[3], damping[3] = {};
    Vec3Subtract(god, p, d);
    std::memcpy(unit, d, sizeof unit);
    Vec3Normalize(unit);
    const float along = Vec3Dot(av.vel, unit);
    // Damps only the velocity along the spring's line. Motion across it is left to the friction
    // below.
    for (int i = 0; i < 3; ++i) damping[i] = -along * unit[i];
    const double kp = o.Get<float>(kOGpKp), kv = o.Get<float>(kOGpKv);
    float f[3], spring[3];
    for (int i = 0; i < 3; ++i) {
        spring[i] = static_cast<float>(kp * d[i]);
        f[i] = static_cast<float>(kp * d[i] + kv * damping[i]);
    }
    // The damping may weaken the spring but never reverse it.
    if (Vec3Dot(f, spring) < 0) f[0] = f[1] = f[2] = 0;

    if (contacts > 0) {
        float e[3];
        Vec3Subtract(g, p, e);
        if (!av.sliding) {
            float t[3];
            Vec3Reject(e, f, t);
            // Sticking ends when the part of e across f is longer than staticMu times the dot
            // product of f and e. The god point then jumps to the search result, and friction is
            // worked out in this same sub-step.
            if (av.staticMu * Vec3Dot(f, e) < Vec3Length(t)) {
                av.sliding = true;
                StoreFloats(o, kOGodPoint, 3, g);
            }
        }
        if (av.sliding) {
            float tangential[3];
            Vec3Reject(av.vel, e, tangential);
            const double kmax = o.Get<float>(kOKmax);
            for (int i = 0; i < 3; ++i) av.friction[i] = static_cast<float>(-kmax * tangential[i]);
            // Friction grows with the sideways speed up to slidingMu times the force. With Kmax 50
            // and a speed of 0.1 it would be 5; with slidingMu 0.3 and a force of 10 it is cut to
            // 3. A limit of zero is handled apart, as it means no friction at all.
            const double limit = av.slidingMu * Vec3Length(f);
            if (Vec3Length(av.friction) > limit) {
                if (limit > 0)
                    Vec3SetLength(av.friction, limit);
                else
                    av.friction[0] = av.friction[1] = av.friction[2] = 0;
            }
        }
    } else {
        // Leaving contact ends any sticking, so the next touch starts at the point the search
        // finds and not at an old one.
        av.sliding = true;
    }
    for (int i = 0; i < 3; ++i) av.total[i] = f[i] + (contacts > 0 ? av.texture[i] + av.friction[i] : 0.0f);

    // Read again, since the change from sticking to sliding may have replaced it. Each other live
    // object that is not deformable keeps this point in its own frame; where the conversion fails,
    // godReady is left as it was.
    LoadFloats(o, kOGodPoint, 3, god);
    uint16_t x = ListFirst(scene.objects);
    for (uint32_t n = 0; x != kNone && n < scene.objects.count; ++n) {
        CntlInstance *c = AnyOf(x, "wOBJ");
        if (!c) break;
        ObjectState &xs = *ObjectOf(c);
        const uint16_t next = xs.links.next;
        if (x != o.selfIndex && LiveInstance(x) && c->Get<uint8_t>(kODeformable) == 0 &&
            IntoObjectFrame(*c, god, xs.localGod))
            xs.godReady = true;
        x = next;
    }

    // Springs and contacts add to the same transform rates, so neither moves anything within this
    // sub-step; the next UpdateAllTransforms finds the summed rates.
    StepSprings(h);
    for (int k = 0; k < contacts; ++k) {
        const Contact &ck = av.contacts[k];
        if (CntlInstance *c = LiveObject(ck.object)) ObjectPush(*c, av.total, ck.local, ck.localNormal, h);
    }
}

// ---- Simulation ----

struct SimulationState : CntlPrivate {
    std::vector<float> sums;   // per axis record
    std::vector<double> saved; // per powered axis: kept in full, so the run leaves positions as it found them
    std::vector<float> steps;  // per powered axis
};

uint16_t SimulationInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, "w");
    if (!c) return 1;
    auto p = std::make_unique<SimulationState>();
    // All three arrays get their full size here, because SimulationRun must not allocate.
    p->sums.assign(PF_ALL.axisRecordCount, 0.0f);
    p->saved.assign(PF_ALL.numAxes, 0.0);
    p->steps.assign(PF_ALL.numAxes, 0.0f);
    c->priv = std::move(p);
    return 1;
}

// Runs in the servo tick: no allocation, no blocking.
uint16_t SimulationRun(CntlInstance &c) {
    SimulationState *s = PrivateOf<SimulationState>(c);
    if (!s) return 1;
    std::span<PF_Axis> records = AxisRecords();
    std::fill(s->sums.begin(), s->sums.end(), 0.0f);
    const double span = SimulatedSpan(TickStep());
    const double rate = c.Get<int16_t>(0);
    // A rate of 1000 and a span of 0.0025 give trunc(2.5) + 1 = 3 sub-steps. A rate of zero or
    // below gives one, so the scene advances at least once per tick.
    int n = static_cast<int>(std::clamp(std::trunc(rate * span) + 1, 1.0, double(kMaxSubSteps)));
    const double h = span / n;
    scene.h = static_cast<float>(h);
    // The smallest of the three sizes, so the loops stay inside the arrays even if the axis count
    // has changed since the control was made.
    const size_t powered = std::min({s->saved.size(), size_t(PF_ALL.numAxes), records.size()});
    std::span<const uint16_t> avatars;
    // A list from another registry generation is passed over and not cleared here; the poke and
    // deinstantiate paths renew it.
    if (scene.avatarsGeneration == PF_ALL.registryGeneration) avatars = scene.avatars;
    const int cur = PF_ALL.cur, prev = PF_ALL.prev;
    for (size_t i = 0; i < powered; ++i) {
        s->saved[i] = records[i].posRing[cur];
        // The ring's current slot is overwritten in the loop below, so the move is measured first.
        // From 10.0 to 10.3 in 3 sub-steps, the transforms see 10.0, 10.1 and 10.2, and the slot
        // gets 10.3 back at the end.
        s->steps[i] = static_cast<float>((s->saved[i] - records[i].posRing[prev]) / n);
    }
    for (int k = 0; k < n; ++k) {
        for (size_t i = 0; i < powered; ++i)
            records[i].posRing[cur] = records[i].posRing[prev] + double(s->steps[i]) * k;
        // Has to follow the axis positions just written and precede the avatars, which read their
        // world points from the transforms.
        UpdateAllTransforms(h);
        uint16_t x = ListFirst(scene.objects);
        for (uint32_t m = 0; x != kNone && m < scene.objects.count; ++m) {
            CntlInstance *o = AnyOf(x, "wOBJ");
            if (!o) break;
            const uint16_t next = ObjectOf(o)->links.next;
            if (LiveInstance(x) && o->Get<uint16_t>(kOActive) == 1) {
                CntlInstance *t = CarrierOf(*o);
                if (o->Get<uint8_t>(kOUpdate) == 1 || (t && t->Get<int8_t>(kXUpdate) >= 1))
                    o->Set<uint8_t>(kOUpdate, 0);
            }
            x = next;
        }
        for (uint16_t a : avatars)
            if (CntlInstance *o = LiveObject(a)) AvatarSubStep(*o, h);
    }
    // Only the force and point of the last sub-step reach the motors. The forces of several
    // avatars add up in sums before they are handed to the axes.
    for (uint16_t a : avatars) {
        CntlInstance *o = LiveObject(a);
        if (!o) continue;
        ObjectState &os = *ObjectOf(o);
        if (!os.avatar || o->Get<uint16_t>(kOType) != kPoint) continue;
        if (CntlInstance *t = CarrierOf(*o))
            ChainForceDistribution(t->selfIndex, os.avatar->total, os.avatar->world, s->sums.data(),
                                   s->sums.size(), ForceVariant::kSimulation);
        StoreFloats(*o, kOAvatarPoint, 3, os.avatar->world);
    }
    for (size_t i = 0; i < std::min(s->sums.size(), records.size()); ++i)
        AddFiniteForce(records[i], s->sums[i]);
    // Puts the real positions back, so whatever reads this slot after the run does not see a
    // sub-step's position.
    for (size_t i = 0; i < powered; ++i) records[i].posRing[cur] = s->saved[i];
    return 1;
}

} // namespace
} // namespace ve

using namespace ve;

int DefineOBJ() {
    static constexpr CntlOp ops[kOpSlots] = {ObjectInstantiate, ObjectDeinstantiate, nullptr, nullptr,
                                             ObjectBeforePeek,  ObjectAfterPoke,     nullptr};
    // The fields must be added in the order of ObjectFormat. A failed AddField does not stop the
    // rest, but it turns the result to 0.
    uint16_t t = DefineCntlType("wOBJ", "Object Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "y", "avatar", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "transform", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "type", 1, 0, kFieldMiddle); // 1 polyhedron, 2 point, 3 sphere
    ok &= AddField(t, "y", "update", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "prev", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "next", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "deformable", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "thickness", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Ksf", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kdf", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "mass", 1, 0, kFieldMiddle);
    // Geometry is loaded one vertex and one polygon corner per poke through this window.
    ok &= AddField(t, "w", "num_verts", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "num_polys", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "vert_index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "vert_coord", 1, 3, kFieldMiddle);
    ok &= AddField(t, "w", "poly_index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "num_pverts", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "vert_num", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "vertex", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "center", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "radius", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "textured", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "texture", 1, 10, kFieldMiddle);
    ok &= AddField(t, "w", "texture_len", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "texture_space", 1, 0, kFieldMiddle); // thousandths of a unit per cell
    ok &= AddField(t, "w", "object", 1, 5, kFieldMiddle);
    ok &= AddField(t, "w", "feature", 1, 5, kFieldMiddle);
    ok &= AddField(t, "w", "index", 1, 5, kFieldMiddle);
    ok &= AddField(t, "f", "avatar_point", 1, 15, kFieldMiddle);
    ok &= AddField(t, "f", "dcp_point", 1, 15, kFieldMiddle);
    ok &= AddField(t, "f", "god_point", 1, 15, kFieldMiddle);
    ok &= AddField(t, "w", "num_contacts", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dcp_Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dcp_Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "gp_Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "gp_Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "min_vel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kmax", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "I", 1, 3, kFieldLast);
    return ok;
}

int DefineSPR() {
    // No work is needed after a poke beyond clearing the bits, because SpringStep reads the fields
    // afresh each time.
    static constexpr CntlOp ops[kOpSlots] = {SpringInstantiate, SpringDeinstantiate, nullptr, nullptr,
                                             controls::Nothing, ClearPokeBits,       nullptr};
    uint16_t t = DefineCntlType("wSPR", "Spring Control", ops);
    if (t == kNoType) return 0;
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "objectA", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "attachA", 1, 3, kFieldMiddle);
    ok &= AddField(t, "w", "objectB", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "attachB", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "spring", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "damper", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "force", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "delta", 1, 0, kFieldLast);
    return ok;
}

int DefineSIM() {
    static constexpr CntlOp ops[kOpSlots] = {SimulationInstantiate,
                                             controls::ReleasePrivate,
                                             SimulationRun,
                                             nullptr,
                                             controls::Nothing,
                                             ClearPokeBits,
                                             nullptr};
    uint16_t t = DefineCntlType("wSIM", "Simulation Control", ops);
    if (t == kNoType) return 0;
    return AddField(t, "w", "rate", 1, 0, kFieldOnly); // sub-steps per second, read as signed
}
