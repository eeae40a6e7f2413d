// The contact scene's objects: element indices of an object's block, its geometry stores and
// contact state, the avatar state, and the scene lists the object, spring and simulation controls share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/library/ve_frames.h"
#include "controls/library/ve_polytree.h"
#include "servo/client_budget.h"

namespace ve {

// Elements of a "wOBJ" block.
enum : uint16_t {
    kOActive = 0,
    kOAvatar,
    kOTransform,
    kOType,
    kOUpdate,
    kOPrev,
    kONext,
    kODeformable,
    kOThickness,
    kOKp,
    kOKv,
    kOKsf,
    kOKdf,
    kOMass,
    kONumVerts,
    kONumPolys,
    kOVertIndex,
    kOVertCoord,
    kOPolyIndex = kOVertCoord + 3,
    kONumPverts,
    kOVertNum,
    kOVertex,
    kOCenter,
    kORadius = kOCenter + 3,
    kOTextured,
    kOTexture,
    kOTextureLen = kOTexture + 10,
    kOTextureSpace,
    kOObject,
    kOFeature = kOObject + 5,
    kOIndex = kOFeature + 5,
    kOAvatarPoint = kOIndex + 5,
    kODcpPoint = kOAvatarPoint + 15,
    kOGodPoint = kODcpPoint + 15,
    kONumContacts = kOGodPoint + 15,
    kODcpKp,
    kODcpKv,
    kOGpKp,
    kOGpKv,
    kOMinVel,
    kOKmax,
    kOI,
    kOElements = kOI + 3
};

enum : uint16_t { kPolyhedron = 1, kPoint = 2, kSphere = 3 };
constexpr uint16_t kSphereFeature = 0xFFFD;

// Constraints found per avatar sub-step: three planes fix a point, so a fourth could only move the
// god point off one of them.
constexpr int kMaxConstraints = 3;
// Geometry one object may hold. Vertices and polygons are counted by 16-bit fields; the corners of
// all its polygons together are bounded so that one peer cannot make an object of gigabytes
// (65535 polygons of 65535 corners).
constexpr uint32_t kMaxObjectVertices = 65535;
constexpr uint32_t kMaxObjectPolygons = 65535;
constexpr uint32_t kMaxObjectCorners = 4 * 65536;

struct Polygon {
    std::vector<uint16_t> verts; // vertex indices, in list order
    uint16_t pokes = 0;
    bool complete = false;
    bool pending = false; // changed since the object's tree was built: searched outside the tree
    float n[3] = {}, offset = 0, box[6] = {};
    float across[3] = {}; // a direction in the polygon's plane, for the inside test's crossings
};

// An object's nearest crossing in one segment test.
struct Hit {
    uint16_t feature = 0; // polygon index, or kSphereFeature
    float t = 0;
    float local[3] = {}, localNormal[3] = {}, world[3] = {}, worldNormal[3] = {};
};

struct PotentialContact {
    uint16_t object, feature;
    bool used;
};

struct Contact {
    uint16_t object, feature;
    float distance;
    float local[3], localNormal[3], world[3], worldNormal[3];
};

struct AvatarState {
    float world[3] = {}, vel[3] = {};
    float staticMu = 0, slidingMu = 0;
    bool sliding = false;
    float friction[3] = {}, texture[3] = {}, total[3] = {};
    float eps = 0;
    double epsSum = 0;
    uint32_t epsCount = 0;
    float prevFree[3] = {};
    bool hasPrevFree = false; // no free movement is counted from before the first free sub-step
    // Room for every polygon and sphere of the scene, grown on the request side, so that no
    // candidate a later constraint needs is ever dropped.
    std::vector<PotentialContact> potentials;
    size_t numPotentials = 0;
    std::array<Contact, kMaxConstraints> contacts{};
    int numContacts = 0;
};

// A number no object had before; objects are made on the request side only.
inline uint64_t NextObjectSerial() {
    static uint64_t last = 0;
    return ++last;
}

struct ObjectState : CntlPrivate {
    ListLinks links;
    std::vector<float> verts = std::vector<float>(9); // 3 per vertex
    uint32_t vertPokes = 0;
    std::vector<Polygon> polys = std::vector<Polygon>(1);
    uint32_t corners = 0;        // the corner counts of all polygons together
    uint32_t describedPolys = 0; // polygons with corners that have all received their vertex pokes
    PolyTree tree;               // over the complete polygons not pending
    std::vector<uint16_t> pendingPolys;
    float box[6] = {};
    float boundingRadius = 0;
    float point[3] = {}, pointWorld[3] = {};
    float center[3] = {}, radius = 0;
    float localGod[3] = {};
    bool godReady = false;
    float textureTravel = 0;
    double prevL[3] = {};
    // Valid within one segment test and what follows it in the same search.
    float inverse[16] = {};
    bool hasInverse = false;
    bool singularReported = false;
    Hit hit;
    std::unique_ptr<AvatarState> avatar;  // made when the object first becomes an avatar
    size_t budgetBytes = 0;               // the geometry's share of the peer's memory budget
    size_t treeBytes = 0;                 // the tree's share
    size_t potentialBytes = 0;            // the share of the avatar's potential-contact list
    bool treeless = false;                // no tree (no budget, or one on its way): every polygon is searched
    bool rebuildStaged = false;           // a tree build waits in the request's staged phase
    bool resizeStaged = false;            // stores of the counts below wait in the request's staged phase
    uint16_t stagedVerts = 0, stagedPolys = 0;
    uint64_t serial = NextObjectSerial(); // tells this object from a later one in the same slot
    uint64_t changes = 0; // geometry pokes so far: a staged tree installs only over the state it saw
    ~ObjectState() override { ClientBudgetRelease(budgetBytes + treeBytes + potentialBytes); }
};

struct SceneLists {
    InstanceList objects, springs;
    std::vector<uint16_t> avatars;  // in the order the objects became avatars; grows on pokes only
    uint32_t avatarsGeneration = 0; // the registry the avatar list was built under
    float h = 0;                    // the sub-step duration
    bool scanPolygons = false;      // the reference search of tests and benchmarks: every polygon
};
extern SceneLists scene;

inline CntlInstance *LiveObject(uint16_t index) {
    CntlInstance *c = LiveInstance(index);
    return c && c->priv && HasCode(*c, "wOBJ") ? c : nullptr;
}
inline ObjectState *ObjectOf(CntlInstance &c) {
    return static_cast<ObjectState *>(c.priv.get());
}
inline ObjectState *ObjectOf(CntlInstance *c) {
    return ObjectOf(*c);
}

// The object's carrying transform, when it has a live one.
CntlInstance *CarrierOf(CntlInstance &object);

// Maps world point b into the object's frame; false when its transform cannot be inverted.
// Leaves the inverse in the object's state for the rest of the search. Runs in the servo tick.
bool IntoObjectFrame(CntlInstance &object, const float b[3], float out[3]);

bool PokedAny(const CntlInstance &c, uint16_t first, uint16_t n = 1);
// Bounding radius of a local box: the farthest corner from the object's origin.
float BoundingRadius(const float box[6]);
// The polyhedron part of an object's afterPoke: stores, polygon planes and boxes, and its tree.
void PolyhedronPoke(CntlInstance &object, ObjectState &s);
// Makes every avatar's potential-contact list hold every polygon and sphere of the scene.
void GrowPotentialLists();

// Crossing of segment a + t d (0 <= t < 1) with polygon p, at t and point q: inside when the
// outline winds round q counter-clockwise about the normal. A point on an edge or a corner is
// inside, so that a path through the very point where polygons meet cannot slip between them.
// Runs in the servo tick.
bool SegmentPolygon(const float a[3], const float d[3], const Polygon &p, const std::vector<float> &verts,
                    float *t, float q[3]);

// The god-point search for avatar o: returns the god point in g and the avatar velocity in v, and
// fills the avatar's contact list. Runs in the servo tick: no allocation, no blocking.
void GodPointSearch(CntlInstance &o, float g[3], float v[3]);

} // namespace ve
