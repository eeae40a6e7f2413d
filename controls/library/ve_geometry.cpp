// A polyhedron's geometry as clients load it: vertex and corner pokes, the bound on its corners, its
// polygons' planes and boxes, and its bounding-volume tree kept up to date on the request side.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "controls/library/control_support.h"
#include "controls/library/ve_objects.h"
#include "math/vector.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/staged_work.h"

namespace ve {

using namespace zandrel;

namespace {

// Polygons changed since the tree was built are searched one by one; beyond this many (or an
// half the tree, so that loading a large mesh rebuilds it only a few times) it is rebuilt.
constexpr size_t kFewPending = 64;

bool Described(const Polygon &p) {
    return !p.verts.empty() && p.pokes >= p.verts.size();
}

void CompletePolygon(Polygon &p, const std::vector<float> &verts) {
    p.complete = false;
    const size_t n = p.verts.size();
    if (n < 3) return;
    for (uint16_t v : p.verts)
        if (3u * v + 2 >= verts.size()) return;
    const float *p0 = &verts[3 * p.verts[0]], *p1 = &verts[3 * p.verts[1]], *p2 = &verts[3 * p.verts[2]];
    float e1[3], e2[3];
    Vec3Subtract(p1, p0, e1);
    Vec3Subtract(p2, p0, e2);
    Vec3Cross(e1, e2, p.n);
    if (Vec3Length(p.n) == 0) return; // three corners on a line span no plane
    Vec3Normalize(p.n);
    p.offset = -Vec3Dot(p.n, p0);
    // Any direction in the plane serves the inside test; the world axis least along the normal
    // crossed with it is never short.
    int least = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(p.n[i]) < std::fabs(p.n[least])) least = i;
    float axis[3] = {};
    axis[least] = 1;
    Vec3Cross(p.n, axis, p.across);
    for (int i = 0; i < 3; ++i) p.box[2 * i] = p.box[2 * i + 1] = p0[i];
    for (uint16_t v : p.verts)
        for (int i = 0; i < 3; ++i) {
            p.box[2 * i] = std::min(p.box[2 * i], verts[3 * v + i]);
            p.box[2 * i + 1] = std::max(p.box[2 * i + 1], verts[3 * v + i]);
        }
    p.complete = true;
}

// Moves one share of the peer's budget to bytes; false, with the budget's warning recorded and the
// share unchanged, when the peer cannot have that much.
bool Recharge(size_t &share, size_t bytes) {
    if (bytes > share && !ClientBudgetReserve(bytes - share, "Packet_Poke")) return false;
    if (bytes < share) ClientBudgetRelease(share - bytes);
    share = bytes;
    return true;
}

// Where the object sits in the instance table: how a staged job finds it again.
uint16_t IndexOf(const CntlInstance &c) {
    return static_cast<uint16_t>(&c - PF_ALL.instances.data());
}

// The tree only speeds the search up: without budget for it, the object is searched polygon by
// polygon, with the same result. The build runs in the request's staged phase, outside the server
// lock; until it is swapped in, the old tree and the pending list keep the search exact.
class TreeBuild : public StagedJob {
  public:
    TreeBuild(uint16_t index, const ObjectState &s)
        : index_(index), serial_(s.serial), expected_(s.polys.size()) {}

    void Reserve() override { entries_.reserve(expected_); }

    bool Capture() override {
        ObjectState *s = Target();
        if (!s) return false;
        s->rebuildStaged = false;
        size_t complete = 0;
        for (const Polygon &p : s->polys) complete += p.complete;
        if (!Recharge(s->treeBytes, PolyTree::BytesFor(complete))) {
            Recharge(s->treeBytes, 0);
            s->treeless = true;
            for (Polygon &p : s->polys) p.pending = false;
            s->pendingPolys.clear();
            std::swap(s->tree, built_); // the old tree is freed with the job, after the lock
            return false;
        }
        entries_.clear();
        for (size_t k = 0; k < s->polys.size(); ++k) {
            const Polygon &p = s->polys[k];
            if (!p.complete) continue;
            PolyTree::Entry e;
            std::memcpy(e.box, p.box, sizeof e.box);
            e.polygon = static_cast<uint16_t>(k);
            entries_.push_back(e);
        }
        changes_ = s->changes;
        return true;
    }

    void Prepare() override { built_.Build(entries_); }

    void Install() override {
        ObjectState *s = Target();
        if (!s || s->changes != changes_) return;
        std::swap(s->tree, built_);
        for (Polygon &p : s->polys) p.pending = false;
        s->pendingPolys.clear();
        s->treeless = false;
    }

  private:
    ObjectState *Target() const {
        CntlInstance *c = LiveObject(index_);
        ObjectState *s = c ? ObjectOf(c) : nullptr;
        return s && s->serial == serial_ ? s : nullptr;
    }

    uint16_t index_;
    uint64_t serial_;
    size_t expected_;
    uint64_t changes_ = 0;
    std::vector<PolyTree::Entry> entries_;
    PolyTree built_;
};

// Holds storage the request side has let go of, so that it is freed after the server lock.
class Discard : public StagedJob {
  public:
    explicit Discard(PolyTree &&tree) : tree_(std::move(tree)) {}
    Discard(std::vector<float> &&verts, std::vector<Polygon> &&polys)
        : verts_(std::move(verts)), polys_(std::move(polys)) {}
    bool Capture() override { return false; }
    void Prepare() override {}
    void Install() override {}

  private:
    PolyTree tree_;
    std::vector<float> verts_;
    std::vector<Polygon> polys_;
};

void StageTreeBuild(uint16_t index, ObjectState &s) {
    if (s.rebuildStaged) return;
    s.rebuildStaged = true;
    StageJob(std::make_unique<TreeBuild>(index, s));
}

void Recount(ObjectState &s);

// Puts the stores of the staged counts in place: verts and polys come in sized and zeroed, take
// what the old stores hold, and go out holding the old stores. Under the server lock; nothing here
// allocates beyond the records of the staged jobs.
void InstallStores(uint16_t index, ObjectState &s, std::vector<float> &verts, std::vector<Polygon> &polys) {
    ++s.changes; // a tree captured over the old stores must not be put in over the new
    std::copy_n(s.verts.begin(), std::min(verts.size(), s.verts.size()), verts.begin());
    const size_t kept = std::min(polys.size(), s.polys.size());
    for (size_t k = 0; k < kept; ++k) polys[k] = std::move(s.polys[k]);
    s.verts.swap(verts);
    s.polys.swap(polys);
    s.resizeStaged = false;
    // A polygon naming a vertex the store no longer has is incomplete until it is described again.
    const size_t numVerts = s.verts.size() / 3;
    for (Polygon &p : s.polys)
        for (uint16_t v : p.verts)
            if (v >= numVerts) p.complete = false;
    Recount(s);
    // The old tree may name polygons the store no longer has: every polygon is searched until the
    // new one is built. Taken out first, so that a failure to stage its freeing leaves no stale tree.
    PolyTree old = std::move(s.tree);
    s.tree.Clear();
    for (Polygon &p : s.polys) p.pending = false;
    s.pendingPolys.clear();
    s.treeless = true;
    StageJob(std::make_unique<Discard>(std::move(old)));
    StageTreeBuild(index, s);
    GrowPotentialLists();
}

// New stores for a poked vertex or polygon count: made and zeroed with no lock held, and put in
// place under the lock at the end of the request.
class StoreResize : public StagedJob {
  public:
    StoreResize(uint16_t index, const ObjectState &s)
        : index_(index), serial_(s.serial), numVerts_(s.stagedVerts), numPolys_(s.stagedPolys) {}

    void Reserve() override {
        verts_.assign(3u * numVerts_, 0.0f);
        polys_.resize(numPolys_);
    }
    bool Capture() override { return true; }
    void Prepare() override {}
    void Install() override {
        CntlInstance *c = LiveObject(index_);
        ObjectState *s = c ? ObjectOf(c) : nullptr;
        // A later count of the same request staged stores of its own.
        if (!s || s->serial != serial_ || !s->resizeStaged || s->stagedVerts != numVerts_ ||
            s->stagedPolys != numPolys_)
            return;
        InstallStores(index_, *s, verts_, polys_);
    }

  private:
    uint16_t index_;
    uint64_t serial_;
    uint16_t numVerts_, numPolys_;
    std::vector<float> verts_; // the new stores, then the old ones, freed with the job
    std::vector<Polygon> polys_;
};

// A request that goes on to describe vertices or polygons needs its staged stores at once: they are
// made here, under the lock, the price of mixing both in one request.
void FinishStagedResize(const CntlInstance &c, ObjectState &s) {
    if (!s.resizeStaged) return;
    std::vector<float> verts(3u * s.stagedVerts, 0.0f);
    std::vector<Polygon> polys(s.stagedPolys);
    InstallStores(IndexOf(c), s, verts, polys);
    StageJob(std::make_unique<Discard>(std::move(verts), std::move(polys)));
}

void Changed(ObjectState &s, uint16_t k) {
    Polygon &p = s.polys[k];
    if (p.pending) return;
    p.pending = true;
    s.pendingPolys.push_back(k);
}

void KeepTree(const CntlInstance &c, ObjectState &s) {
    const size_t pending = s.pendingPolys.size();
    if (pending <= kFewPending) return;
    if (pending > s.tree.Members() / 2 || s.describedPolys == s.polys.size()) StageTreeBuild(IndexOf(c), s);
}

void Recount(ObjectState &s) {
    s.corners = 0;
    s.describedPolys = 0;
    for (const Polygon &p : s.polys) {
        s.corners += static_cast<uint32_t>(p.verts.size());
        if (Described(p)) ++s.describedPolys;
    }
}

} // namespace

bool PokedAny(const CntlInstance &c, uint16_t first, uint16_t n) {
    for (uint16_t k = first; k < first + n; ++k)
        if (TestBit(c.pokeBits, k)) return true;
    return false;
}

float BoundingRadius(const float box[6]) {
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        const double m = std::max(std::fabs(box[2 * i]), std::fabs(box[2 * i + 1]));
        sum += m * m;
    }
    return static_cast<float>(std::sqrt(sum));
}

namespace {

// What a polygon's corner list holds beyond its record.
size_t CornerBytes(const Polygon &p) {
    return p.verts.capacity() * sizeof(uint16_t);
}

// Moves the object's share of the peer's budget to what its stores will hold; false, with the
// budget's warning recorded and nothing changed, when the peer cannot have that much.
bool ChargeGeometry(ObjectState &s, size_t bytes) {
    return Recharge(s.budgetBytes, bytes);
}

} // namespace

void PolyhedronPoke(CntlInstance &c, ObjectState &s) {
    ++s.changes;
    const uint16_t numVerts = c.Get<uint16_t>(kONumVerts);
    const uint16_t numPolys = c.Get<uint16_t>(kONumPolys);
    static_assert(kMaxObjectVertices >= UINT16_MAX && kMaxObjectPolygons >= UINT16_MAX,
                  "the counts are 16-bit fields: every count a client can poke is within the bounds");
    if (PokedAny(c, kONumVerts) || PokedAny(c, kONumPolys)) {
        size_t bytes = 3u * numVerts * sizeof(float) + numPolys * sizeof(Polygon);
        for (size_t k = 0; k < numPolys && k < s.polys.size(); ++k) bytes += CornerBytes(s.polys[k]);
        if (!ChargeGeometry(s, bytes)) return;
        // Made afresh and exact, so the budget counts what the stores hold and a smaller count gives
        // memory back; until the request's staged phase puts them in place the old stores serve.
        s.resizeStaged = true;
        s.stagedVerts = numVerts;
        s.stagedPolys = numPolys;
        StageJob(std::make_unique<StoreResize>(IndexOf(c), s));
    }
    if (PokedAny(c, kOVertCoord, 3) || PokedAny(c, kONumPverts) || PokedAny(c, kOVertex))
        FinishStagedResize(c, s);
    const size_t storedVerts = s.verts.size() / 3;
    const uint16_t vi = c.Get<uint16_t>(kOVertIndex);
    if (PokedAny(c, kOVertCoord, 3) && vi < storedVerts) {
        float v[3];
        LoadFloats(c, kOVertCoord, 3, v);
        std::memcpy(&s.verts[3u * vi], v, sizeof v);
        ++s.vertPokes;
        if (s.vertPokes == 1) {
            for (int i = 0; i < 3; ++i) s.box[2 * i] = s.box[2 * i + 1] = v[i];
        } else {
            for (int i = 0; i < 3; ++i) {
                s.box[2 * i] = std::min(s.box[2 * i], v[i]);
                s.box[2 * i + 1] = std::max(s.box[2 * i + 1], v[i]);
            }
        }
        if (s.vertPokes == storedVerts) {
            c.Set<uint8_t>(kOUpdate, 1);
            s.boundingRadius = BoundingRadius(s.box);
        }
    }
    const uint16_t pi = c.Get<uint16_t>(kOPolyIndex);
    if (PokedAny(c, kONumPverts) && pi < s.polys.size()) {
        Polygon &p = s.polys[pi];
        const uint16_t n = c.Get<uint16_t>(kONumPverts);
        const uint32_t corners = s.corners - static_cast<uint32_t>(p.verts.size()) + n;
        if (corners > kMaxObjectCorners) {
            // Refused whole: the polygon keeps the description it had.
            RecordServerError(
                3540,
                "ObjectAfterPoke(Polygon %u of %u corners would give the object %u corners; at most %u)",
                unsigned(pi), unsigned(n), unsigned(corners), unsigned(kMaxObjectCorners));
        } else if (ChargeGeometry(s, s.budgetBytes - std::min(s.budgetBytes, CornerBytes(p)) +
                                         n * sizeof(uint16_t))) {
            // A new corner count starts the polygon's description afresh.
            if (Described(p)) --s.describedPolys;
            s.corners = corners;
            std::vector<uint16_t>(n, 0).swap(p.verts);
            p.pokes = 0;
            p.complete = false;
            Changed(s, pi);
        }
    }
    const uint16_t vertex = c.Get<uint16_t>(kOVertex);
    const uint16_t at = c.Get<uint16_t>(kOVertNum);
    if (PokedAny(c, kOVertex) && pi < s.polys.size() && vertex < storedVerts &&
        at < s.polys[pi].verts.size()) {
        Polygon &p = s.polys[pi];
        const bool described = Described(p);
        p.verts[at] = vertex;
        if (p.pokes < UINT16_MAX) ++p.pokes;
        if (p.pokes >= p.verts.size()) {
            CompletePolygon(p, s.verts);
            Changed(s, pi);
        }
        if (!described && Described(p)) ++s.describedPolys;
    }
    KeepTree(c, s);
}

void GrowPotentialLists() {
    size_t features = 0;
    uint16_t x = ListFirst(scene.objects);
    for (uint32_t n = 0; x != kNone && n < scene.objects.count; ++n) {
        CntlInstance *c = controls::InstanceAt(x);
        if (!c || !c->priv || !HasCode(*c, "wOBJ")) break;
        features += ObjectOf(c)->polys.size() + 1; // its polygons, or its sphere
        x = ObjectOf(c)->links.next;
    }
    x = ListFirst(scene.objects);
    for (uint32_t n = 0; x != kNone && n < scene.objects.count; ++n) {
        CntlInstance *c = controls::InstanceAt(x);
        if (!c || !c->priv || !HasCode(*c, "wOBJ")) break;
        ObjectState &s = *ObjectOf(c);
        // Beyond the peer's budget the list keeps its size, and the budget's warning says so.
        if (s.avatar && s.avatar->potentials.size() < features &&
            Recharge(s.potentialBytes, features * sizeof(PotentialContact)))
            s.avatar->potentials.resize(features);
        x = s.links.next;
    }
}

} // namespace ve
