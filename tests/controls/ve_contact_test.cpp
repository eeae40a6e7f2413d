// The contact scene against analytic answers: a point avatar carried by a three-axis translational
// device pushes into a cube, a sphere, a crease and a corner; friction, texture, springs, sub-steps.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/controls/ve_fixture.h"

namespace {

constexpr float kKp = 100;
constexpr double kEps = 0.01; // the avatar's free steps, and so its step estimate

class VeContact : public VeTest {
  protected:
    void SetUp() override {
        VeTest::SetUp();
        sim = New("wSIM");
        chain = Cartesian();
    }
    // Parks the device at the start and only then makes the avatar, so that it never stood inside
    // an object and its step estimate counts only the steps a test makes.
    void Begin(double x, double y, double z) {
        MoveTo(x, y, z);
        avatar = Avatar(chain, kKp);
    }
    std::array<float, 3> God() { return F3(avatar, "god_point1"); }
    std::array<double, 3> Forces() { return {Force(0), Force(1), Force(2)}; }
    uint16_t sim = 0, chain = 0, avatar = 0;
};

TEST_F(VeContact, FreeAvatarHasNoContactAndNoForce) {
    Begin(0.2, 1.5, -0.3);
    Cube(1);
    MoveTo(0.2, 1.5, -0.3);
    EXPECT_EQ(W(avatar, "num_contacts"), 0);
    EXPECT_VEC_NEAR(God(), 0.2, 1.5, -0.3, 1e-6);
    EXPECT_VEC_NEAR(F3(avatar, "avatar_point1"), 0.2, 1.5, -0.3, 1e-6);
    EXPECT_VEC_NEAR(Forces(), 0, 0, 0, 0);
}

// Peeks read the geometry back from the stores, and an avatar's centre as its world position.
TEST_F(VeContact, PeeksReadGeometryBack) {
    Begin(0.2, 1.5, -0.3);
    const uint16_t cube = Cube(1);
    PokeW(cube, "vert_index", 6);
    EXPECT_EQ(PeekAs<float>(cube, "vert_coord1", 3), (std::vector<float>{1, 1, 1}));
    PokeW(cube, "poly_index", 3);
    PokeW(cube, "vert_num", 2);
    EXPECT_EQ(PeekAs<uint16_t>(cube, "vertex", 1), (std::vector<uint16_t>{6}));
    const uint16_t ball = Sphere({1, 2, 3}, 0.5f);
    EXPECT_EQ(PeekAs<float>(ball, "center1", 4), (std::vector<float>{1, 2, 3, 0.5f}));
    const uint16_t point = New("wOBJ");
    PokeW(point, "type", 2);
    PokeF(point, "center1", {4, 5, 6});
    EXPECT_EQ(PeekAs<float>(point, "center1", 3), (std::vector<float>{4, 5, 6}));
    MoveTo(0.2, 1.5, -0.3);
    const std::vector<float> at = PeekAs<float>(avatar, "center1", 3);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_VEC_NEAR(at, 0.2, 1.5, -0.3, 1e-6);
}

// Pushed a depth d into a face, the god point stands eps outside it on the perpendicular from the
// avatar, and the force is Kp (d + eps) along the outward normal, on the axis of that normal.
TEST_F(VeContact, GodPointSitsEpsOutsideTheFacePushedInto) {
    struct Case {
        const char *scene;
        std::array<double, 3> start, step; // free approach
        std::array<double, 3> pushed;      // the avatar inside
        std::array<double, 3> god;
    } cases[] = {
        {"cube top", {0.3, 1.11, -0.2}, {0, -kEps, 0}, {0.3, 0.95, -0.2}, {0.3, 1 + kEps, -0.2}},
        {"cube side", {1.2, 0.4, 0.5}, {-kEps, 0, 0}, {0.9, 0.4, 0.5}, {1 + kEps, 0.4, 0.5}},
        {"sphere", {2.2, 0, 0}, {-kEps, 0, 0}, {1.93, 0, 0}, {2 + kEps, 0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.scene);
        SetUp();
        Begin(k.start[0], k.start[1], k.start[2]);
        if (k.scene[0] == 'c')
            Cube(1);
        else
            Sphere({0, 0, 0}, 2);
        FreeSteps(k.start, k.step, 10);
        MoveTo(k.pushed[0], k.pushed[1], k.pushed[2]);
        EXPECT_EQ(W(avatar, "num_contacts"), 1);
        EXPECT_VEC_NEAR(God(), k.god[0], k.god[1], k.god[2], 1e-5);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(Forces()[i], kKp * (k.god[i] - k.pushed[i]), 1e-3) << i;
    }
}

// A free step that is not finite does not stay in the avatar's step estimate: after the point
// comes back, the god point again stands eps outside the face it is pushed into.
TEST_F(VeContact, StepEstimateOutlivesAStepThatWasNotFinite) {
    Cube(1);
    avatar = Avatar(kNoInstance, kKp); // in the world: its point is where it is poked
    auto at = [&](double x, double y, double z) {
        PokeF(avatar, "center1", {float(x), float(y), float(z)});
        ASSERT_EQ(TickAfter(kTick), 1);
    };
    at(0.3, 1.11, -0.2);
    at(INFINITY, 1.11, -0.2);
    for (int k = 0; k <= 10; ++k) at(0.3, 1.11 - k * kEps, -0.2);
    at(0.3, 0.95, -0.2);
    EXPECT_EQ(W(avatar, "num_contacts"), 1);
    EXPECT_VEC_NEAR(God(), 0.3, 1 + kEps, -0.2, 1e-5);
}

// Off the sphere's axis of approach the god point lies in the tangent plane at the crossing
// point, eps outside: with radius 2 the crossing at height 1 has the normal (sqrt 3, 1) / 2.
TEST_F(VeContact, SphereGodPointLiesInTheTangentPlane) {
    Begin(2.2, 1, 0);
    Sphere({0, 0, 0}, 2);
    FreeSteps({2.2, 1, 0}, {-kEps, 0, 0}, 10);
    const double x = std::sqrt(3.0) - 0.04;
    MoveTo(x, 1, 0);
    const double n[2] = {std::sqrt(3.0) / 2, 0.5};
    const double depth = n[0] * (std::sqrt(3.0) - x); // below the tangent plane through (sqrt 3, 1)
    const auto g = God();
    EXPECT_NEAR(g[0], x + n[0] * (depth + kEps), 1e-5);
    EXPECT_NEAR(g[1], 1 + n[1] * (depth + kEps), 1e-5);
    EXPECT_NEAR(std::hypot(Force(0), Force(1)), kKp * (depth + kEps), 1e-3);
}

// A room corner: a floor y = 0, a wall x = 0 and a back wall z = 0, all facing into x, y, z > 0.
class VeCorner : public VeContact {
  protected:
    void SetUp() override {
        VeContact::SetUp();
        Begin(0.5, 0.5, 0.3);
        Polyhedron({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 1, 0}},
                   {{0, 3, 2, 1}, {0, 4, 5, 3}, {0, 1, 6, 4}});
        FreeSteps({0.5, 0.5, 0.3}, {-kEps, 0, 0}, 10);
        MoveTo(-0.1, 0.5, 0.3); // against the wall
    }
};

// Against two planes the god point stands on the crease, eps from both, and slides along it with
// the avatar; in the corner it rests eps from all three.
TEST_F(VeCorner, CreaseAndCorner) {
    EXPECT_EQ(W(avatar, "num_contacts"), 1);
    EXPECT_VEC_NEAR(God(), kEps, 0.5, 0.3, 1e-5);
    MoveTo(-0.1, -0.05, 0.3);
    EXPECT_EQ(W(avatar, "num_contacts"), 2);
    EXPECT_VEC_NEAR(God(), kEps, kEps, 0.3, 1e-5);
    EXPECT_VEC_NEAR(Forces(), kKp * (kEps + 0.1), kKp * (kEps + 0.05), 0, 1e-3);
    MoveTo(-0.1, -0.05, 0.6);
    EXPECT_EQ(W(avatar, "num_contacts"), 2);
    EXPECT_VEC_NEAR(God(), kEps, kEps, 0.6, 1e-5);
    MoveTo(-0.1, -0.05, -0.2);
    EXPECT_EQ(W(avatar, "num_contacts"), 3);
    EXPECT_VEC_NEAR(God(), kEps, kEps, kEps, 1e-5);
    EXPECT_VEC_NEAR(Forces(), kKp * (kEps + 0.1), kKp * (kEps + 0.05), kKp * (kEps + 0.2), 1e-3);
}

// On the cube's top face a slow avatar sticks: the god point stays while the spring stretches
// sideways, until the static friction lets go. With Ksf 0 it lets go at the first sideways move.
TEST_F(VeContact, StickingAndSliding) {
    struct Case {
        float ksf;
        bool slides;
    } cases[] = {{0, true}, {1000, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ksf);
        SetUp();
        Begin(0, 1.11, 0);
        const uint16_t cube = Cube(1);
        PokeF(cube, "Ksf", {k.ksf});
        PokeF(avatar, "min_vel", {1e6f}); // any speed is slow
        FreeSteps({0, 1.11, 0}, {0, -kEps, 0}, 10);
        MoveTo(0, 0.95, 0);
        EXPECT_VEC_NEAR(God(), 0, 1 + kEps, 0, 1e-5);
        MoveTo(0.02, 0.95, 0);
        ASSERT_EQ(TickAfter(kTick), 1); // the sub-step that lets go still pulls from the old god point
        if (k.slides) {
            EXPECT_VEC_NEAR(God(), 0.02, 1 + kEps, 0, 1e-5);
            EXPECT_NEAR(Force(0), 0, 1e-3);
        } else {
            EXPECT_VEC_NEAR(God(), 0, 1 + kEps, 0, 1e-5);
            EXPECT_NEAR(Force(0), -kKp * 0.02, 1e-3);
        }
        EXPECT_NEAR(Force(1), kKp * (0.05 + kEps), 1e-3);
    }
}

// Sliding friction opposes the avatar's sideways velocity with gain Kmax, at most Kdf x |F|.
TEST_F(VeContact, SlidingFrictionIsLimitedByKdf) {
    struct Case {
        float kmax, kdf;
        double friction; // along x while moving at +1 unit/s
    } cases[] = {{0.5f, 10, -0.5}, {1000, 0.25f, -0.25 * kKp * (0.05 + kEps)}, {1000, 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kmax);
        SetUp();
        Begin(0, 1.11, 0);
        const uint16_t cube = Cube(1);
        PokeF(cube, "Kdf", {k.kdf});
        PokeF(avatar, "Kmax", {k.kmax});
        FreeSteps({0, 1.11, 0}, {0, -kEps, 0}, 10);
        MoveTo(0, 0.95, 0);
        for (int n = 1; n <= 5; ++n) {
            PF_ALL.axes[0].rawPos = n * kTick; // 1 unit/s
            ASSERT_EQ(TickAfter(kTick), 1);
        }
        EXPECT_NEAR(Force(0), k.friction, 1e-3);
        EXPECT_NEAR(Force(1), kKp * (0.05 + kEps), 1e-3);
    }
}

// A cube with the texture profile {0.5, 2} (texture_len 1, texture_space 5), the avatar brought
// down onto it and resting 0.05 inside its top face, texture switched on.
class VeTexture : public VeContact {
  protected:
    void TexturedCubeUnderTheAvatar() {
        Begin(0, 1.11, 0);
        const uint16_t cube = Cube(1);
        PokeF(cube, "texture1", {0.5f, 2});
        PokeW(cube, "texture_len", 1);
        PokeW(cube, "texture_space", 5);
        FreeSteps({0, 1.11, 0}, {0, -kEps, 0}, 10);
        MoveTo(0, 0.95, 0);
        PokeY(cube, "textured", 1);
    }
};

// texture_space 5 is 0.005 units per cell; with texture_len 1 the force switches between texture1
// and texture2 as the god point travels, starting again after the second cell.
TEST_F(VeTexture, AlternatesWithTravel) {
    TexturedCubeUnderTheAvatar();
    // 0.003 per tick: the travel seen by the sub-steps is 0, 0.003, 0.006, 0.009, 0.012 (past the
    // second cell: back to 0), 0.003, ...
    const float expected[] = {0.5f, 0.5f, 2, 2, 0.5f, 0.5f, 2, 2, 0.5f};
    for (int n = 0; n < 9; ++n) {
        PF_ALL.axes[0].rawPos = (n + 1) * 0.003;
        ASSERT_EQ(TickAfter(kTick), 1);
        EXPECT_NEAR(Force(1), kKp * (0.05 + kEps) + expected[n], 1e-3) << n;
    }
}

// A god point poked to values that are not numbers gives no travel to count: the texture starts
// again from its first cell rather than index the profile by a cell that is not a number.
TEST_F(VeTexture, RestartsAfterAGodPointThatIsNotANumber) {
    TexturedCubeUnderTheAvatar();
    // Travel 0, 0.003, then (the poke) 0 again instead of 0.006, 0.003, 0.006, 0.009.
    const float expected[] = {0.5f, 0.5f, 0.5f, 0.5f, 2, 2};
    for (int n = 0; n < 6; ++n) {
        if (n == 2) PokeF(avatar, "god_point1", {NAN, NAN, NAN});
        PF_ALL.axes[0].rawPos = (n + 1) * 0.003;
        ASSERT_EQ(TickAfter(kTick), 1);
        EXPECT_NEAR(Force(1), kKp * (0.05 + kEps) + expected[n], 1e-3) << n;
    }
}

// Rate 0 gives one sub-step, 2500 at 1 ms three: the joints see positions stepped from the
// previous tick's towards the current one, and the current position is back after the run.
TEST_F(VeContact, SubStepsInterpolateAndPositionsAreRestored) {
    const uint16_t joint = Joint(kNoInstance, 0, 0);
    struct Case {
        int16_t rate;
        double seen; // fraction of the move the last sub-step sees
    } cases[] = {{0, 0}, {2500, 2.0 / 3}, {-5, 0}};
    double at = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rate);
        PokeW(sim, "rate", static_cast<uint16_t>(k.rate));
        MoveTo(at, 0, 0);
        at += 0.3;
        PF_ALL.axes[0].rawPos = at;
        ASSERT_EQ(TickAfter(kTick), 1);
        EXPECT_NEAR(M(joint, "Tabs1")[3], at - 0.3 + 0.3 * k.seen, 1e-6);
        EXPECT_EQ(PF_ALL.axes[0].posRing[PF_ALL.cur], at);
    }
}

// Each avatar's force reaches the joints once per tick: two avatars on one device pressed into the
// same face give twice the force of one.
TEST_F(VeContact, TwoAvatarsEachAddTheirForce) {
    Begin(0, 1.11, 0);
    const uint16_t second = Avatar(chain, kKp);
    Cube(1);
    FreeSteps({0, 1.11, 0}, {0, -kEps, 0}, 10);
    MoveTo(0, 0.95, 0);
    EXPECT_EQ(W(second, "num_contacts"), 1);
    EXPECT_NEAR(Force(1), 2 * kKp * (0.05 + kEps), 1e-3);
}

// A pushed object under a turned parent moves along the world direction of the force: the
// velocity change is handed to its transform in the parent's frame.
TEST_F(VeContact, PushedObjectUnderATurnedParentMovesAlongTheForce) {
    Begin(0, 5, 0);
    const uint16_t turned = New("wXFM"); // 90 degrees about z
    PokeMatrix(turned, "Trel1", {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    const uint16_t t = New("wXFM");
    PokeW(t, "parent", turned);
    PokeY(t, "attached", 1);
    PokeMatrix(t, "Trel1", Translation(0, -1, 0)); // at world (1, 0, 0)
    const uint16_t ball = Sphere({0, 0, 0}, 0.1f);
    PokeW(ball, "transform", t);
    PokeF(ball, "mass", {1});
    const uint16_t anchor = Sphere({-1, 0, 0}, 0.1f); // fixed in the world
    const uint16_t s = New("wSPR");
    PokeW(s, "objectA", anchor);
    PokeF(s, "attachA1", {-1, 0, 0});
    PokeW(s, "objectB", ball);
    PokeF(s, "spring", {1});
    PokeW(s, "active", 1);
    MoveTo(0, 5, 0);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(TickAfter(kTick), 1);
    const auto m = M(t, "Tabs1");
    EXPECT_LT(m[3], 1);         // towards the anchor along world -x
    EXPECT_NEAR(m[7], 0, 1e-7); // and not sideways
}

// Springs act inside the avatar's sub-step. Without mass only force and delta change; with mass
// B is pulled towards A and A towards B. The first sub-step's damping sees the whole length.
TEST_F(VeContact, SpringPullsMassiveObjectsTogether) {
    struct Case {
        float mass, damper;
    } cases[] = {{0, 0.001f}, {2, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mass);
        SetUp();
        Begin(0, 5, 0); // the avatar far off, so only the spring acts
        uint16_t ends[2];
        const float x[2] = {-1, 1};
        for (int e = 0; e < 2; ++e) {
            const uint16_t t = New("wXFM");
            PokeY(t, "attached", 1);
            PokeMatrix(t, "Trel1", Translation(x[e], 0, 0));
            ends[e] = Sphere({0, 0, 0}, 0.1f);
            PokeW(ends[e], "transform", t);
            PokeF(ends[e], "mass", {k.mass});
        }
        const uint16_t s = New("wSPR");
        PokeW(s, "objectA", ends[0]);
        PokeW(s, "objectB", ends[1]);
        PokeF(s, "spring", {3});
        PokeF(s, "damper", {k.damper});
        PokeW(s, "active", 1);
        MoveTo(0, 5, 0);
        EXPECT_NEAR(F(s, "delta"), 2, 1e-4);
        if (k.mass == 0) {
            PokeF(s, "delta", {0});
            ASSERT_EQ(TickAfter(kTick), 1);
            // |d| / h of damping from a delta of 0 on top of the stretch.
            EXPECT_VEC_NEAR(F3(s, "force1"), 3 * 2 + k.damper * 2 / kTick, 0, 0, 1e-3);
            continue;
        }
        // Both ends started moving towards each other; their transforms are now rate-driven.
        const uint16_t ta = W(ends[0], "transform"), tb = W(ends[1], "transform");
        EXPECT_EQ(W(ta, "delta_cause"), 3);
        EXPECT_GT(F(ta, "Tspd1"), 0);
        EXPECT_LT(F(tb, "Tspd1"), 0);
        EXPECT_FLOAT_EQ(F(ta, "Tspd1"), -F(tb, "Tspd1"));
        EXPECT_GT(F3(s, "force1")[0], 0); // the force on A points to B
        const float gap = M(tb, "Tabs1")[3] - M(ta, "Tabs1")[3];
        EXPECT_LT(gap, 2);
    }
}

} // namespace
