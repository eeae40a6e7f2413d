// The contact search at scale: the bounding-volume tree against a scan of every polygon on random
// meshes and paths, the winding inside test against a sum of corner angles, the sub-step count of a
// late tick, a scene with more candidate polygons than a fixed list held, and the corner bound.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "controls/library/ve_objects.h"
#include "math/vector.h"
#include "servo/client_budget.h"
#include "servo/server_error.h"
#include "tests/controls/ve_fixture.h"

namespace {

using zandrel::Vec3Cross;
using zandrel::Vec3Dot;
using zandrel::Vec3Length;
using zandrel::Vec3Subtract;

constexpr float kKp = 100;

struct Mesh;
Mesh BumpyBall(std::mt19937 &rng, int rings, int segments, const float centre[3]);

class VeSearch : public VeTest {
  protected:
    void SetUp() override {
        VeTest::SetUp();
        ve::scene.scanPolygons = false;
        sim = New("wSIM");
        chain = Cartesian();
    }
    void TearDown() override { ve::scene.scanPolygons = false; }
    static uint16_t Ball(std::mt19937 &rng, int rings, int segments, const float centre[3]);
    uint16_t sim = 0, chain = 0;
};

// A closed, bumpy ball of triangles (and quads that are not quite planar): rings x segments around
// the centre, each vertex at a random radius.
struct Mesh {
    std::vector<std::array<float, 3>> verts;
    std::vector<std::vector<uint16_t>> polys;
};
Mesh BumpyBall(std::mt19937 &rng, int rings, int segments, const float centre[3]) {
    std::uniform_real_distribution<float> bump(0.9f, 1.1f);
    std::bernoulli_distribution split(0.7);
    std::vector<std::array<float, 3>> verts;
    verts.push_back({centre[0], centre[1] + bump(rng), centre[2]});
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double theta = M_PI * r / rings, phi = 2 * M_PI * s / segments;
            const float k = bump(rng);
            verts.push_back({centre[0] + k * float(std::sin(theta) * std::cos(phi)),
                             centre[1] + k * float(std::cos(theta)),
                             centre[2] - k * float(std::sin(theta) * std::sin(phi))});
        }
    verts.push_back({centre[0], centre[1] - bump(rng), centre[2]});
    auto at = [&](int r, int s) { return static_cast<uint16_t>(1 + (r - 1) * segments + s % segments); };
    const uint16_t south = static_cast<uint16_t>(verts.size() - 1);
    std::vector<std::vector<uint16_t>> polys;
    for (int s = 0; s < segments; ++s) polys.push_back({0, at(1, s), at(1, s + 1)});
    for (int r = 1; r + 1 < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const uint16_t a = at(r, s), b = at(r + 1, s), c = at(r + 1, s + 1), d = at(r, s + 1);
            if (split(rng)) {
                polys.push_back({a, b, c});
                polys.push_back({a, c, d});
            } else {
                polys.push_back({a, b, c, d});
            }
        }
    for (int s = 0; s < segments; ++s) polys.push_back({south, at(rings - 1, s + 1), at(rings - 1, s)});
    return {verts, polys};
}

uint16_t VeSearch::Ball(std::mt19937 &rng, int rings, int segments, const float centre[3]) {
    const Mesh m = BumpyBall(rng, rings, segments, centre);
    return Polyhedron(m.verts, m.polys);
}

struct Sample {
    float god[3];
    uint16_t contacts;
    double force[3];
};

// Each case: a seed for the mesh and the path, and the sub-steps' rate.
TEST_F(VeSearch, TreeAndScanAgreeToTheLastBit) {
    struct Case {
        unsigned seed;
        int16_t rate;
    } cases[] = {{1, 0}, {2, 2500}, {3, 9500}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.seed);
        SetUp();
        std::mt19937 rng(k.seed);
        PokeW(sim, "rate", static_cast<uint16_t>(k.rate));
        MoveTo(0, 2, 0);
        const uint16_t avatar = Avatar(chain, kKp);
        PokeF(avatar, "Kmax", {2});
        PokeF(avatar, "min_vel", {0.05f});
        float centre[3] = {0, 0, 0}, beside[3] = {1.6f, 0.2f, 0};
        const uint16_t ball = Ball(rng, 24, 40, centre);
        PokeF(ball, "Ksf", {0.3f});
        PokeF(ball, "Kdf", {0.2f});
        Ball(rng, 10, 16, beside);
        // A few polygons described again after the tree was built: they are searched outside it.
        const std::vector<uint16_t> redone = {5, 77, 300, 301, 902};
        for (uint16_t p : redone) {
            const uint16_t corners[3] = {static_cast<uint16_t>(p % 900 + 1),
                                         static_cast<uint16_t>(p % 900 + 41),
                                         static_cast<uint16_t>(p % 900 + 42)};
            EXPECT_EQ(PokeItems({{ball, Element(ball, "poly_index"), 2, Bytes<uint16_t>({p, 3})}}), 1);
            for (uint16_t c = 0; c < 3; ++c)
                EXPECT_EQ(PokeItems({{ball, Element(ball, "vert_num"), 2, Bytes<uint16_t>({c, corners[c]})}}),
                          1);
        }
        ASSERT_FALSE(ve::ObjectOf(&At(ball))->tree.Empty());
        ASSERT_FALSE(ve::ObjectOf(&At(ball))->pendingPolys.empty());

        // The path: free steps in, then a wander in and out of both balls at changing speeds.
        std::vector<std::array<double, 3>> path;
        for (int i = 0; i <= 20; ++i) path.push_back({0, 2 - 0.04 * i, 0});
        std::uniform_real_distribution<double> turn(-0.15, 0.15), depth(0.75, 1.2), speed(0.002, 0.03);
        double theta = 0.3, phi = 0, radius = 1.2;
        for (int i = 0; i < 600; ++i) {
            theta = std::clamp(theta + turn(rng), 0.1, 3.0);
            phi += turn(rng) + 0.02;
            radius += std::clamp(depth(rng) - radius, -speed(rng), speed(rng));
            path.push_back({radius * std::sin(theta) * std::cos(phi), radius * std::cos(theta),
                            -radius * std::sin(theta) * std::sin(phi)});
        }
        auto run = [&] {
            std::vector<Sample> out;
            for (const auto &p : path) {
                PF_ALL.axes[0].rawPos = p[0], PF_ALL.axes[1].rawPos = p[1], PF_ALL.axes[2].rawPos = p[2];
                if (TickAfter(kTick) != 1) break;
                Sample s;
                const auto g = F3(avatar, "god_point1");
                std::memcpy(s.god, g.data(), sizeof s.god);
                s.contacts = W(avatar, "num_contacts");
                for (int i = 0; i < 3; ++i) s.force[i] = Force(i);
                out.push_back(s);
            }
            return out;
        };

        // The scan runs in a copy of this process, from the very same state.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            ve::scene.scanPolygons = true;
            const std::vector<Sample> scanned = run();
            const char *b = reinterpret_cast<const char *>(scanned.data());
            size_t left = scanned.size() * sizeof(Sample);
            while (left > 0) {
                const ssize_t n = write(fds[1], b, left);
                if (n <= 0) _exit(1);
                b += n, left -= static_cast<size_t>(n);
            }
            _exit(0);
        }
        close(fds[1]);
        std::vector<Sample> scanned(path.size());
        size_t got = 0;
        for (ssize_t n; (n = read(fds[0], reinterpret_cast<char *>(scanned.data()) + got,
                                  scanned.size() * sizeof(Sample) - got)) > 0;)
            got += static_cast<size_t>(n);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(got, path.size() * sizeof(Sample));

        const std::vector<Sample> searched = run();
        ASSERT_EQ(searched.size(), path.size());
        int touching = 0, corners = 0;
        for (size_t i = 0; i < path.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(std::memcmp(&searched[i].god, &scanned[i].god, sizeof searched[i].god), 0);
            ASSERT_EQ(searched[i].contacts, scanned[i].contacts);
            ASSERT_EQ(std::memcmp(&searched[i].force, &scanned[i].force, sizeof searched[i].force), 0);
            touching += searched[i].contacts > 0;
            corners += searched[i].contacts > 1;
        }
        // The path is worth the comparison: much of it in contact, some of it at creases.
        EXPECT_GT(touching, 200);
        EXPECT_GT(corners, 0);
    }
}

// The inside test as a sum of corner angles, the way the scene first computed it.
bool AngleSum(const float a[3], const float d[3], const ve::Polygon &p, const std::vector<float> &verts,
              float *t, float q[3]) {
    const double nd = double(p.n[0]) * d[0] + double(p.n[1]) * d[1] + double(p.n[2]) * d[2];
    if (nd == 0) return false;
    const double na = double(p.n[0]) * a[0] + double(p.n[1]) * a[1] + double(p.n[2]) * a[2];
    const double tt = -(na + p.offset) / nd;
    if (!(tt >= 0 && tt < 1)) return false;
    for (int i = 0; i < 3; ++i) q[i] = static_cast<float>(a[i] + tt * d[i]);
    const size_t n = p.verts.size();
    std::vector<float> u(3 * (n + 1));
    for (size_t i = 0; i < n; ++i) Vec3Subtract(&verts[3 * p.verts[i]], q, &u[3 * i]);
    std::memcpy(&u[3 * n], &u[0], 3 * sizeof(float));
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const float *ui = &u[3 * i], *uj = &u[3 * i + 3];
        const double lengths = double(Vec3Length(ui)) * Vec3Length(uj);
        if (lengths == 0) return false;
        float c[3];
        Vec3Cross(ui, uj, c);
        double angle = std::asin(std::clamp(Vec3Dot(p.n, c) / lengths, -1.0, 1.0));
        if (Vec3Dot(ui, uj) < 0) angle = 3.141592 - angle;
        if (angle > 3.141592) angle -= 6.283185;
        sum += angle;
    }
    if (!(sum > 6.0)) return false;
    *t = static_cast<float>(tt);
    return true;
}

// Random planar polygons (triangles, convex n-gons, a star) in random planes, crossed by random
// segments, many of them close to an edge: both tests give the same answer, t and point.
TEST_F(VeSearch, WindingTestMatchesTheAngleSum) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1, 1);
    std::uniform_int_distribution<int> corners(3, 8);
    int hits = 0, cases = 0;
    for (int shape = 0; shape < 400; ++shape) {
        // A frame: normal n, in-plane e1, e2, origin o.
        float n[3] = {unit(rng), unit(rng), unit(rng)}, seed[3] = {unit(rng), unit(rng), unit(rng)}, e1[3],
              e2[3];
        zandrel::Vec3Normalize(n);
        Vec3Cross(n, seed, e1);
        zandrel::Vec3Normalize(e1);
        Vec3Cross(n, e1, e2);
        const float o[3] = {unit(rng), unit(rng), unit(rng)};
        const int k = shape % 10 == 0 ? 10 : corners(rng);
        std::vector<float> verts;
        for (int i = 0; i < k; ++i) {
            // Counter-clockwise about n; every tenth shape is a star (every other corner pulled in).
            const double angle = 2 * M_PI * i / k + 0.3 * unit(rng) / k;
            const double r = (shape % 10 == 0 && i % 2) ? 0.35 : 0.8 + 0.2 * unit(rng);
            const double x = r * std::cos(angle), y = r * std::sin(angle);
            for (int j = 0; j < 3; ++j) verts.push_back(static_cast<float>(o[j] + x * e2[j] + y * e1[j]));
        }
        ve::Polygon p;
        for (int i = 0; i < k; ++i) p.verts.push_back(static_cast<uint16_t>(i));
        p.complete = true;
        float e[3], f[3];
        Vec3Subtract(&verts[3], &verts[0], e);
        Vec3Subtract(&verts[6], &verts[0], f);
        Vec3Cross(e, f, p.n);
        zandrel::Vec3Normalize(p.n);
        p.offset = -Vec3Dot(p.n, &verts[0]);
        int least = 0;
        for (int i = 1; i < 3; ++i)
            if (std::fabs(p.n[i]) < std::fabs(p.n[least])) least = i;
        float axis[3] = {};
        axis[least] = 1;
        Vec3Cross(p.n, axis, p.across);
        for (int s = 0; s < 200; ++s, ++cases) {
            // A target in the plane, near an edge for half of the segments.
            const int c = s % k;
            const double along = (unit(rng) + 1) / 2, off = s % 2 ? 1e-4 * unit(rng) : 0.6 * unit(rng);
            float target[3];
            for (int j = 0; j < 3; ++j) {
                const float a0 = verts[3 * c + j], a1 = verts[3 * ((c + 1) % k) + j];
                target[j] = static_cast<float>(a0 + along * (a1 - a0) + off * (o[j] - a0));
            }
            float a[3], d[3];
            for (int j = 0; j < 3; ++j) {
                a[j] = target[j] + (0.2f + unit(rng)) * p.n[j] + 0.1f * unit(rng);
                d[j] = 2.2f * (target[j] - a[j]);
            }
            float t1 = -1, t2 = -1, q1[3] = {}, q2[3] = {};
            const bool old = AngleSum(a, d, p, verts, &t1, q1);
            const bool now = ve::SegmentPolygon(a, d, p, verts, &t2, q2);
            ASSERT_EQ(old, now) << "shape " << shape << " segment " << s;
            if (!old) continue;
            ++hits;
            EXPECT_EQ(t1, t2);
            EXPECT_EQ(std::memcmp(q1, q2, sizeof q1), 0);
        }
    }
    EXPECT_GT(hits, cases / 5);
}

// Under the periodic timer a late tick is simulated as two periods at most, in the sub-steps of two
// periods; other drivers keep the whole interval.
TEST_F(VeSearch, LateTickKeepsItsSubStepCount) {
    struct Case {
        const char *driver;
        double dt;
        double h; // the sub-step duration
    } cases[] = {
        {"TIMER", 0.001, 0.001 / 3},      {"TIMER", 0.0019, 0.0019 / 5}, {"TIMER", 0.05, 0.002 / 6},
        {"CLIENT", 0.0501, 0.0501 / 126}, {"CLIENT", 0.5, 0.5 / 128},
    };
    const uint16_t joint = Joint(kNoInstance, 0, 0);
    PokeW(sim, "rate", 2500);
    double at = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.driver + std::to_string(k.dt));
        std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "%s", k.driver);
        MoveTo(at, 0, 0);
        at += 0.3;
        PF_ALL.axes[0].rawPos = at;
        ASSERT_EQ(TickAfter(k.dt), 1);
        EXPECT_FLOAT_EQ(ve::scene.h, static_cast<float>(k.h));
        // The joints still travel the whole move between the two positions of the tick.
        EXPECT_EQ(PF_ALL.axes[0].posRing[PF_ALL.cur], at);
        EXPECT_GT(M(joint, "Tabs1")[3], at - 0.3);
    }
}

// A crease whose floor is cut into 2500 squares, every one of them inside the widened segment box,
// listed so that the square under the avatar comes last: the floor still holds the god point,
// whichever order the search meets the squares in.
TEST_F(VeSearch, EveryCandidateIsKept) {
    constexpr int kCuts = 50;
    constexpr double kEps = 0.01;
    std::vector<std::array<float, 3>> verts = {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}};
    std::vector<std::vector<uint16_t>> polys = {{0, 1, 2, 3}}; // the wall x = 0, facing +x
    for (int i = 0; i <= kCuts; ++i)
        for (int j = 0; j <= kCuts; ++j) verts.push_back({float(i) / kCuts, 0, float(j) / kCuts});
    auto v = [](int i, int j) { return static_cast<uint16_t>(4 + i * (kCuts + 1) + j); };
    for (int i = kCuts - 1; i >= 0; --i)
        for (int j = 0; j < kCuts; ++j) polys.push_back({v(i, j), v(i, j + 1), v(i + 1, j + 1), v(i + 1, j)});
    for (bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "scan" : "tree");
        SetUp();
        ve::scene.scanPolygons = scan;
        MoveTo(0.5, 0.5, 0.3);
        const uint16_t avatar = Avatar(chain, kKp);
        Polyhedron(verts, polys);
        for (int k = 0; k <= 10; ++k) MoveTo(0.5 - k * kEps, 0.5, 0.3);
        MoveTo(-0.1, 0.5, 0.3);
        ASSERT_EQ(W(avatar, "num_contacts"), 1);
        MoveTo(-0.1, -0.05, 0.3);
        EXPECT_EQ(W(avatar, "num_contacts"), 2);
        EXPECT_VEC_NEAR(F3(avatar, "god_point1"), kEps, kEps, 0.3, 1e-5);
        EXPECT_NEAR(Force(1), kKp * (kEps + 0.05), 1e-3);
    }
}

// The corners of one object are bounded: the polygon that would pass the bound keeps its old
// description, with a warning that leaves the servo running.
TEST_F(VeSearch, CornersOfAnObjectAreBounded) {
    const uint16_t o = New("wOBJ");
    PokeW(o, "type", 1);
    EXPECT_EQ(PokeItems({{o, Element(o, "num_verts"), 2, Bytes<uint16_t>({3, 6})}}), 1);
    for (uint16_t p = 0; p < 4; ++p)
        EXPECT_EQ(PokeItems({{o, Element(o, "poly_index"), 2, Bytes<uint16_t>({p, 65535})}}), 1);
    EXPECT_EQ(PokeItems({{o, Element(o, "poly_index"), 2, Bytes<uint16_t>({4, 3})}}), 1);
    ClearServerError();
    PF_ALL.errorNumber = 0;
    PokeItems({{o, Element(o, "poly_index"), 2, Bytes<uint16_t>({5, 65535})}});
    EXPECT_STREQ(PF_ALL.errorText, "ObjectAfterPoke(Polygon 5 of 65535 corners would give the object 327678 "
                                   "corners; at most 262144)");
    EXPECT_EQ(PF_ALL.errorNumber, 3540);
    EXPECT_FALSE(ServerErrorPending());
    const ve::ObjectState &s = *ve::ObjectOf(&At(o));
    EXPECT_EQ(s.polys[5].verts.size(), 0u);
    EXPECT_EQ(s.corners, 4u * 65535 + 3);
    // Giving polygon 3 fewer corners makes room again, up to the bound itself.
    ClearServerError();
    EXPECT_EQ(PokeItems({{o, Element(o, "poly_index"), 2, Bytes<uint16_t>({3, 4})}}), 1);
    EXPECT_EQ(PokeItems({{o, Element(o, "poly_index"), 2, Bytes<uint16_t>({5, 65532})}}), 1);
    EXPECT_EQ(PF_ALL.errorLength, 0u);
    EXPECT_EQ(s.corners, ve::kMaxObjectCorners);
}

// Straight down onto a plate of 4 x 4 squares: through a corner four squares share, along an edge
// two share, and inside one, the plate holds the god point eps above it.
TEST_F(VeSearch, NoSlippingWherePolygonsMeet) {
    constexpr double kEps = 0.01;
    std::vector<std::array<float, 3>> verts;
    for (int i = 0; i <= 4; ++i)
        for (int j = 0; j <= 4; ++j) verts.push_back({-1 + 0.5f * i, 0, -1 + 0.5f * j});
    std::vector<std::vector<uint16_t>> polys;
    auto v = [](int i, int j) { return static_cast<uint16_t>(i * 5 + j); };
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) polys.push_back({v(i, j), v(i, j + 1), v(i + 1, j + 1), v(i + 1, j)});
    struct Case {
        const char *where;
        float x, z;
    } cases[] = {{"corner", 0, 0}, {"edge", 0, 0.25f}, {"inside", 0.25f, 0.25f}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.where);
        SetUp();
        MoveTo(k.x, 0.105, k.z);
        const uint16_t avatar = Avatar(chain, kKp);
        Polyhedron(verts, polys);
        for (int n = 0; n <= 10; ++n) MoveTo(k.x, 0.105 - n * kEps, k.z); // never onto the plate itself
        MoveTo(k.x, -0.05, k.z);
        EXPECT_EQ(W(avatar, "num_contacts"), 1);
        EXPECT_VEC_NEAR(F3(avatar, "god_point1"), k.x, kEps, k.z, 1e-6);
    }
}

// The tree counts against the peer's memory budget. A plate whose geometry fits but whose tree does
// not gets the budget's warning, and is then searched polygon by polygon, with the same contact.
TEST_F(VeSearch, WithoutBudgetForTheTreeTheObjectIsScanned) {
    constexpr int kCuts = 20;
    constexpr double kEps = 0.01;
    const size_t saved = ClientBudgetLimit();
    MoveTo(0.3, 0.105, 0.3);
    const uint16_t avatar = Avatar(chain, kKp);
    const uint16_t o = New("wOBJ");
    PokeW(o, "type", 1);
    EXPECT_EQ(PokeItems({{o, Element(o, "num_verts"), 2,
                          Bytes<uint16_t>({(kCuts + 1) * (kCuts + 1), kCuts * kCuts})}}),
              1);
    // Room for the corners still to come, not for a tree over the polygons.
    ClientBudgetSetLimit(ClientBudgetHeld() + kCuts * kCuts * 4 * sizeof(uint16_t) + 256);
    ClearServerError();
    PF_ALL.errorNumber = 0;
    for (int i = 0; i <= kCuts; ++i)
        for (int j = 0; j <= kCuts; ++j)
            EXPECT_EQ(PokeItems({{o, Element(o, "vert_index"), 1,
                                  Bytes<uint16_t>({static_cast<uint16_t>(i * (kCuts + 1) + j)})},
                                 {o, Element(o, "vert_coord1"), 3,
                                  Bytes<float>({float(i) / kCuts, 0, float(j) / kCuts})}}),
                      1);
    auto v = [](int i, int j) { return static_cast<uint16_t>(i * (kCuts + 1) + j); };
    for (int i = 0; i < kCuts; ++i)
        for (int j = 0; j < kCuts; ++j) {
            const uint16_t p = static_cast<uint16_t>(i * kCuts + j);
            const uint16_t corners[4] = {v(i, j), v(i, j + 1), v(i + 1, j + 1), v(i + 1, j)};
            EXPECT_EQ(PokeItems({{o, Element(o, "poly_index"), 2, Bytes<uint16_t>({p, 4})}}), 1);
            for (uint16_t c = 0; c < 4; ++c)
                EXPECT_EQ(PokeItems({{o, Element(o, "vert_num"), 2, Bytes<uint16_t>({c, corners[c]})}}), 1);
        }
    PokeW(o, "active", 1);
    ClientBudgetSetLimit(saved);
    const ve::ObjectState &s = *ve::ObjectOf(&At(o));
    EXPECT_EQ(s.corners, 4u * kCuts * kCuts);
    EXPECT_TRUE(s.treeless);
    EXPECT_TRUE(s.tree.Empty());
    EXPECT_EQ(PF_ALL.errorNumber, 3503);
    EXPECT_NE(std::strstr(PF_ALL.errorText, "beyond the connection's memory budget"), nullptr)
        << PF_ALL.errorText;
    ClearServerError();
    for (int n = 0; n <= 10; ++n) MoveTo(0.3, 0.105 - n * kEps, 0.3);
    MoveTo(0.3, -0.05, 0.3);
    EXPECT_EQ(W(avatar, "num_contacts"), 1);
    EXPECT_VEC_NEAR(F3(avatar, "god_point1"), 0.3, kEps, 0.3, 1e-6);
}

} // namespace
