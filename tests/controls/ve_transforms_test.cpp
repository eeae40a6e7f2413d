// Frames, gravity compensation and the pen, through pokes and servo ticks on a stepped clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>

#include "controls/library/ve_frames.h"
#include "math/matrix.h"
#include "protocol/packet_server.h"
#include "protocol/tick_messages.h"
#include "tests/controls/ve_fixture.h"

namespace {

class VeTransforms : public VeTest {};

TEST_F(VeTransforms, NewTransformReadsDefaults) {
    const uint16_t t = New("wXFM");
    const std::array<float, 16> identity = Translation(0, 0, 0);
    EXPECT_EQ(M(t, "Tabs1"), identity);
    EXPECT_EQ(M(t, "Trel1"), identity);
    EXPECT_EQ(M(t, "Tdelta1"), identity);
    EXPECT_EQ(F(t, "grav_force_scale"), 1.0f);
    for (const char *name :
         {"parent", "delta_parent", "dev_axis", "dof", "pntgrph_xtra_xfm", "pntgrph_xfm1", "pntgrph_xfm2"})
        EXPECT_EQ(W(t, name), 0xFFFF) << name;
}

// A poke of a root's Trel reaches its Tabs and its child's in the same step; update reads 1 in
// that step and 0 after the next.
TEST_F(VeTransforms, PokedFrameAndChildFollowInOneStep) {
    const uint16_t sim = New("wSIM");
    const uint16_t root = New("wXFM");
    const uint16_t child = New("wXFM");
    PokeW(child, "parent", root);
    PokeMatrix(child, "Trel1", Translation(0, 0, 1));
    ASSERT_EQ(TickAfter(kTick), 1);
    // Rotation by 90 degrees about z, then a shift: the child's offset turns with the root.
    PokeMatrix(root, "Trel1", {0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1});
    PokeMatrix(child, "Trel1", Translation(1, 0, 0));
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_EQ(M(root, "Tabs1"), (std::array<float, 16>{0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1}));
    const auto c = M(child, "Tabs1");
    EXPECT_NEAR(c[3], 5, 1e-6);
    EXPECT_NEAR(c[7], 7, 1e-6);
    EXPECT_NEAR(c[11], 7, 1e-6);
    EXPECT_EQ(Y(root, "update"), 1);
    EXPECT_EQ(Y(child, "update"), 1);
    // Tdelta of the root: the step's rotation and its shift from the identity.
    const auto d = M(root, "Tdelta1");
    EXPECT_NEAR(d[1], -1, 1e-6);
    EXPECT_NEAR(d[3], 5, 1e-6);
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_EQ(Y(root, "update"), 0);
    EXPECT_EQ(Y(child, "update"), 0);
    // A frame that did not move changes by nothing.
    EXPECT_EQ(M(root, "Tdelta1"), Translation(0, 0, 0));
    (void)sim;
}

// Each joint kind at value v under a parent turned 90 degrees about x and shifted to (1, 2, 3):
// a translation moves the frame along the parent's axis, a rotation keeps the parent's origin.
TEST_F(VeTransforms, JointKindsMoveAlongTheirOwnAxes) {
    const float v = 0.5f;
    const float c = std::cos(v), s = std::sin(v);
    // Parent: x -> x, y -> z, z -> -y.
    const std::array<float, 16> parent = {1, 0, 0, 1, 0, 0, -1, 2, 0, 1, 0, 3, 0, 0, 0, 1};
    struct Case {
        uint16_t dof;
        std::array<float, 3> origin; // expected world origin
        std::array<float, 3> xAxis;  // expected world x axis (first column)
    } cases[] = {
        {0, {1 + v, 2, 3}, {1, 0, 0}}, // along x
        {1, {1, 2 - v, 3}, {1, 0, 0}}, // along z, which the parent turns to -y
        {2, {1, 2, 3 + v}, {1, 0, 0}}, // along y, turned to z
        {3, {1, 2, 3}, {c, s, 0}},     // about y: x -> (cos, 0, -sin), turned by the parent
        {4, {1, 2, 3}, {1, 0, 0}},     // about x: x stays
        {5, {1, 2, 3}, {c, 0, s}},     // about z: x -> (cos, sin, 0), turned
    };
    New("wSIM");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dof);
        const uint16_t p = New("wXFM");
        PokeMatrix(p, "Trel1", parent);
        const uint16_t j = Joint(p, k.dof, 0);
        // A Trel of the other kind that the joint must ignore: it is replaced by the joint's own.
        PokeMatrix(j, "Trel1", {0, -1, 0, 9, 1, 0, 0, 9, 0, 0, 1, 9, 0, 0, 0, 1});
        PF_ALL.axes[0].rawPos = v;
        ASSERT_EQ(TickAfter(kTick), 1);
        ASSERT_EQ(TickAfter(kTick), 1);
        const auto t = M(j, "Tabs1");
        EXPECT_VEC_NEAR((std::array<float, 3>{t[3], t[7], t[11]}), k.origin[0], k.origin[1], k.origin[2],
                        1e-6);
        EXPECT_VEC_NEAR((std::array<float, 3>{t[0], t[4], t[8]}), k.xAxis[0], k.xAxis[1], k.xAxis[2], 1e-6);
        DeInstantiate(j);
        DeInstantiate(p);
    }
}

// A frame whose old Tabs cannot be inverted reports no change: its Tdelta is the identity.
TEST_F(VeTransforms, SingularFrameHasIdentityDelta) {
    New("wSIM");
    const uint16_t t = New("wXFM");
    PokeMatrix(t, "Trel1", {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1});
    ASSERT_EQ(TickAfter(kTick), 1);
    PokeMatrix(t, "Trel1", Translation(4, 5, 6));
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_EQ(M(t, "Tabs1"), Translation(4, 5, 6));
    EXPECT_EQ(M(t, "Tdelta1"), Translation(0, 0, 0));
}

// Standard error a pipe that is full and that no one reads: the tick that meets the singular frame
// still finishes, and the request side's report neither blocks nor loses the message.
TEST_F(VeTransforms, SingularFrameWithAFullStderrNeverBlocks) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {
    }
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0) << "a writer would wait, as on a real stderr";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    auto drain = [&] {
        while (read(fds[0], block, sizeof block) > 0) {
        }
    };
    // Bounded: a call that blocks is released by draining the pipe, and fails the test.
    auto bounded = [&](auto call) {
        auto done = std::async(std::launch::async, call);
        const bool finished = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        if (!finished) drain();
        done.wait();
        return finished;
    };
    New("wSIM");
    const uint16_t t = New("wXFM");
    PokeMatrix(t, "Trel1", {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1});
    const uint32_t before = zandrel::SingularMatricesUnreported();
    // The first tick sees the singular frame; the second inverts it as the old frame.
    bool ticked = bounded([t] {
        if (TickAfter(kTick) != 1) return false;
        PokeMatrix(t, "Trel1", Translation(4, 5, 6));
        return TickAfter(kTick) == 1;
    });
    const uint32_t met = zandrel::SingularMatricesUnreported() - before;
    const bool reported = bounded([] { TickMessagesReport(); });
    const uint32_t kept = zandrel::SingularMatricesUnreported() - before;
    drain();
    TickMessagesReport();
    std::string text(block, 0);
    ssize_t n = read(fds[0], block, sizeof block);
    if (n > 0) text.assign(block, static_cast<size_t>(n));
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(ticked) << "the servo tick blocked on standard error";
    EXPECT_EQ(met, 1u);
    EXPECT_TRUE(reported) << "the report blocked on standard error";
    EXPECT_EQ(kept, 1u) << "a full stream keeps the message";
    EXPECT_EQ(text, "angle_preserving_matrix4_inverseA: singular matrix\n");
    EXPECT_EQ(zandrel::SingularMatricesUnreported(), before);
}

// In rate mode the joint value grows by pos_scale x position at every update, per frame.
TEST_F(VeTransforms, RateModeAccumulatesPerFrame) {
    New("wSIM");
    const uint16_t a = Joint(kNoInstance, 0, 0);
    const uint16_t b = Joint(kNoInstance, 0, 0);
    PokeY(a, "pos_or_rate", 1);
    PokeY(b, "pos_or_rate", 1);
    PokeF(b, "pos_scale", {2});
    PF_ALL.axes[0].rawPos = 0.25;
    ASSERT_EQ(TickAfter(kTick), 1); // the first sub-step sees the previous position, 0
    for (int k = 1; k <= 4; ++k) {
        ASSERT_EQ(TickAfter(kTick), 1);
        EXPECT_NEAR(M(a, "Tabs1")[3], 0.25 * k, 1e-6);
        EXPECT_NEAR(M(b, "Tabs1")[3], 0.5 * k, 1e-6);
    }
}

// Re-parenting takes the frame off its old parent's list; removal makes its children roots.
TEST_F(VeTransforms, ReparentingAndRemovalKeepChildrenLists) {
    New("wSIM");
    const uint16_t a = New("wXFM");
    const uint16_t b = New("wXFM");
    const uint16_t c = New("wXFM");
    PokeW(c, "parent", a);
    EXPECT_EQ(W(a, "num_children"), 1);
    PokeW(c, "parent", b);
    EXPECT_EQ(W(a, "num_children"), 0);
    EXPECT_EQ(W(b, "num_children"), 1);
    PokeMatrix(c, "Trel1", Translation(1, 0, 0));
    PokeMatrix(b, "Trel1", Translation(0, 2, 0));
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_FLOAT_EQ(M(c, "Tabs1")[7], 2);
    // A moved old parent no longer moves the frame.
    PokeMatrix(a, "Trel1", Translation(0, 0, 5));
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_FLOAT_EQ(M(c, "Tabs1")[11], 0);
    ASSERT_EQ(DeInstantiate(b), 1);
    EXPECT_EQ(W(c, "parent"), 0xFFFF);
    // A new transform taking the freed index does not become the orphan's parent.
    const uint16_t d = New("wXFM");
    EXPECT_EQ(d, b);
    PokeMatrix(d, "Trel1", Translation(0, 0, 9));
    PokeMatrix(c, "Trel1", Translation(3, 0, 0));
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_EQ(M(c, "Tabs1"), Translation(3, 0, 0));
}

// A server started afresh drops its instances at once; frames made afterwards form a list of
// their own rather than hang on to the old one.
TEST_F(VeTransforms, FramesAfterAServerRestartStartANewList) {
    for (int k = 0; k < 3; ++k) PokeMatrix(New("wXFM"), "Trel1", Translation(9, 9, 9));
    ASSERT_EQ(StartComm(), 1);
    SetUp();
    New("wSIM");
    const uint16_t root = New("wXFM");
    const uint16_t child = New("wXFM");
    PokeW(child, "parent", root);
    PokeMatrix(root, "Trel1", Translation(1, 0, 0));
    PokeMatrix(child, "Trel1", Translation(0, 1, 0));
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_EQ(M(child, "Tabs1"), Translation(1, 1, 0));
}

// The chain walks continue into a delta parent: the velocity of the delta parent's origin is
// added, and a force is carried back to it, so the pen's force equals velocity-dual work.
TEST_F(VeTransforms, WalksContinueIntoTheDeltaParent) {
    const uint16_t driver = Joint(kNoInstance, 2, 1); // moves along y on axis 1
    const uint16_t base = New("wXFM");
    PokeY(base, "attached", 1);
    PokeW(base, "delta_parent", driver);
    const uint16_t tip = Joint(base, 0, 0);
    PF_ALL.axes[0].velRing[PF_ALL.cur] = 2;
    PF_ALL.axes[1].velRing[PF_ALL.cur] = 3;
    const float p[3] = {0, 0, 0};
    float v[3];
    ve::ChainPointVelocity(tip, p, v);
    EXPECT_VEC_NEAR(v, 2, 3, 0, 1e-6);
    float sums[3] = {};
    const float f[3] = {5, 7, 11};
    ve::ChainForceDistribution(tip, f, p, sums, 3, ve::ForceVariant::kPen);
    EXPECT_FLOAT_EQ(sums[0], 5);
    EXPECT_FLOAT_EQ(sums[1], 7);
    EXPECT_FLOAT_EQ(sums[2], 0);
}

// Delta parents that lead back into their own chain cost a walk some thousands of frames at most,
// not one per path through them (millions here: the frames to the power of the nesting).
TEST_F(VeTransforms, NestedDeltaParentsKeepWalksShort) {
    constexpr int kFrames = 5;
    uint16_t chain[kFrames];
    uint16_t parent = kNoInstance;
    for (uint16_t &t : chain) parent = t = Joint(parent, 2, 1); // each frame moves along y on axis 1
    const uint16_t leaf = chain[kFrames - 1];
    for (uint16_t t : chain) PokeW(t, "delta_parent", leaf);
    PF_ALL.axes[1].velRing[PF_ALL.cur] = 1;
    // Every frame visited adds 1 along y to the velocity and to the joint force of axis 1.
    const float p[3] = {0, 0, 0}, f[3] = {0, 1, 0};
    float v[3];
    ve::ChainPointVelocity(leaf, p, v);
    EXPECT_GE(v[1], kFrames);
    EXPECT_LT(v[1], 1e4);
    float sums[3] = {};
    ve::ChainForceDistribution(leaf, f, p, sums, 3, ve::ForceVariant::kPen);
    EXPECT_GE(sums[1], kFrames);
    EXPECT_LT(sums[1], 1e4);
}

// A control of the scene whose force is not a number adds nothing, so another control's force on
// the same axis still reaches it (a sum that is not a number would leave the axis without any).
TEST_F(VeTransforms, ForceThatIsNotANumberLeavesOtherForcesStanding) {
    struct Case {
        const char *name;
        void (*build)();
    } cases[] = {
        {"gravcomp mass",
         [] {
             New("wGRV");
             const uint16_t t = Joint(kNoInstance, 2, 0);
             PokeY(t, "in_chain", 1);
             PokeF(t, "gc_mass", {NAN});
         }},
        {"pen gain",
         [] {
             const uint16_t pen = New("wSPN");
             const uint16_t little = New("wXFM");
             PokeMatrix(little, "Tabs1", Translation(0.1f, 0, 0));
             PokeW(pen, "big3xfm", Joint(kNoInstance, 0, 0));
             PokeW(pen, "little3xfm", little);
             PokeF(pen, "Kp", {NAN});
             PokeF(pen, "max_dfps", {1e9f});
         }},
        {"avatar stiffness",
         [] {
             New("wSIM");
             const uint16_t x = Joint(kNoInstance, 0, 0);
             const uint16_t avatar = New("wOBJ");
             PokeW(avatar, "type", 2);
             PokeF(avatar, "center1", {0, 0, 0});
             PokeW(avatar, "transform", x);
             PokeF(avatar, "gp_Kp", {INFINITY}); // times a spring of length 0
             PokeW(avatar, "active", 1);
             PokeY(avatar, "avatar", 1);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SetUp();
        const uint16_t push = New("wFOR");
        PokeF(push, "desForce1", {0.25f});
        PokeF(push, "Time1", {-1});
        PokeW(push, "active", 1);
        k.build();
        for (int tick = 0; tick < 3; ++tick) {
            ASSERT_EQ(TickAfter(kTick), 1);
            EXPECT_EQ(Force(0), 0.25) << tick;
            for (int axis = 1; axis < 3; ++axis) EXPECT_TRUE(std::isfinite(Force(axis))) << axis;
        }
    }
}

// ---- GravComp ----

TEST_F(VeTransforms, GravCompHoldsUpTheMassBelowEachJoint) {
    struct Case {
        uint16_t dof;
        float expected; // force on axis 0 for 3 kg with grav_force_scale 0.5
    } cases[] = {{2, 1.5f}, {0, 0}, {1, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dof);
        const uint16_t g = New("wGRV");
        const uint16_t t = Joint(kNoInstance, k.dof, 0);
        PokeY(t, "in_chain", 1);
        PokeF(t, "gc_mass", {3});
        PokeF(t, "grav_force_scale", {0.5f});
        for (int tick = 0; tick < 3; ++tick) {
            ASSERT_EQ(TickAfter(kTick), 1);
            EXPECT_FLOAT_EQ(Force(0), k.expected);
        }
        DeInstantiate(t);
        DeInstantiate(g);
    }
}

// A rigid frame adds nothing itself but hands its mass to its parent; a rotary joint about z
// carries the torque of the whole mass at its lever arm.
TEST_F(VeTransforms, GravCompSumsSubtreesAndTorques) {
    New("wGRV");
    const uint16_t lift = Joint(kNoInstance, 2, 0); // vertical slide on axis 0
    const uint16_t arm = Joint(lift, 5, 1);         // rotation about z on axis 1
    const uint16_t load = New("wXFM");              // rigid, 2 kg at 0.5 along x of the arm
    PokeW(load, "parent", arm);
    for (uint16_t t : {lift, arm, load}) PokeY(t, "in_chain", 1);
    PokeF(lift, "gc_mass", {1});
    PokeF(arm, "gc_mass", {1});
    PokeF(arm, "gc_center1", {0.25f, 0, 0});
    PokeF(load, "gc_mass", {2});
    PokeMatrix(load, "Tabs1", Translation(0.5f, 0, 0));
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_FLOAT_EQ(Force(0), 4);                    // every mass hangs on the slide
    EXPECT_FLOAT_EQ(Force(1), 2 * 0.5f + 1 * 0.25f); // the arm's torque about z
    EXPECT_FLOAT_EQ(Force(2), 0);
}

// ---- DezarIzi ----

class Pen : public VeTest {
  protected:
    void SetUp() override {
        VeTest::SetUp();
        pen = New("wSPN");
        big = Joint(kNoInstance, 0, 0);
        little = New("wXFM");
        PokeMatrix(little, "Tabs1", Translation(0.1f, 0, 0));
        PokeW(pen, "big3xfm", big);
        PokeW(pen, "little3xfm", little);
        PokeF(pen, "Kp", {10});
        PokeF(pen, "max_force", {100});
        PokeF(pen, "max_dfps", {1e9f});
    }
    uint16_t pen = 0, big = 0, little = 0;
};

// The spring force reaches the axis faded in by 0.01 per tick; the fourth toggle cuts it at once.
TEST_F(Pen, FadesInAndTheFourthToggleCutsIt) {
    for (int k = 1; k <= 100; ++k) {
        ASSERT_EQ(TickAfter(kTick), 1);
        ASSERT_NEAR(Force(0), 0.01 * k, 1e-6) << k;
    }
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_NEAR(Force(0), 1.0, 1e-6);
    PF_ALL.toggles[3].state = 1;
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_EQ(Force(0), 0);
    PF_ALL.toggles[3].state = 0;
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_NEAR(Force(0), 0.01, 1e-6);
}

TEST_F(Pen, ForceIsLimitedInSizeAndRate) {
    struct Case {
        float maxForce, maxDfps;
        double tick1, tick5, tick20; // spring force before the fade-in
    } cases[] = {
        {100, 1e9f, 1, 1, 1},
        {0.5f, 1e9f, 0.5, 0.5, 0.5},
        {100, 100, 0.1, 0.5, 1}, // at most 0.1 per 1 ms tick
        {100, 0, 0, 0, 0},       // the force can no longer follow the spring
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.maxDfps);
        DeInstantiate(pen);
        pen = New("wSPN");
        PokeW(pen, "big3xfm", big);
        PokeW(pen, "little3xfm", little);
        PokeF(pen, "Kp", {10});
        PokeF(pen, "max_force", {k.maxForce});
        PokeF(pen, "max_dfps", {k.maxDfps});
        for (int n = 1; n <= 20; ++n) {
            ASSERT_EQ(TickAfter(kTick), 1);
            const double expected = n == 1 ? k.tick1 : n == 5 ? k.tick5 : n == 20 ? k.tick20 : -1;
            if (expected >= 0) {
                EXPECT_NEAR(Force(0), expected * 0.01 * n, 1e-5) << n;
            }
        }
    }
}

TEST_F(Pen, NamesThatAreNotTransformsAddNothing) {
    for (uint16_t bad : {uint16_t{0x8000}, uint16_t{0xFFFF}, pen}) {
        PokeW(pen, "big3xfm", bad);
        ASSERT_EQ(TickAfter(kTick), 1);
        EXPECT_EQ(Force(0), 0);
    }
}

// Sensor mode: the sensor's force, turned from the tip's frame into the world and scaled by Kp,
// enters the chain at the tip like the spring force.
TEST_F(Pen, SensorModeAppliesTheTurnedSensorForce) {
    const uint16_t sensor = New("wFTS");
    PokeF(sensor, "ft1", {0, 2, 0});
    // The tip's frame turned 90 degrees about z: its y axis is the world's -x.
    PokeMatrix(little, "Tabs1", {0, -1, 0, 0.1f, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    PokeF(pen, "Kp", {0.5f});
    PokeW(pen, "type", 1);
    PokeW(pen, "ftcontrol", big); // not a sensor: no force
    ASSERT_EQ(TickAfter(kTick), 1);
    EXPECT_EQ(Force(0), 0);
    PokeW(pen, "ftcontrol", sensor);
    for (int n = 2; n <= 3; ++n) {
        ASSERT_EQ(TickAfter(kTick), 1);
        EXPECT_NEAR(Force(0), -1.0 * 0.01 * n, 1e-6);
    }
}

// A gain or coefficient that was not a number for one tick stays neither in the pen's velocity
// filter nor in its rate limit: once the client pokes a usable value, the spring force comes back
// faded in, and no faster than max_dfps allows from no force.
TEST_F(Pen, RecoversFromAValueThatWasNotANumber) {
    struct Case {
        const char *field;
        float good, maxDfps;
        double first;   // force of the tick with the bad value: a filter at rest, or no spring at all
        double perTick; // growth of the spring force per tick after it, up to 1
    } cases[] = {{"Coeff", 0.5f, 1e9f, 0.01, 1}, {"Kp", 10, 100, 0, 0.1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.field);
        DeInstantiate(pen);
        pen = New("wSPN");
        PokeW(pen, "big3xfm", big);
        PokeW(pen, "little3xfm", little);
        PokeF(pen, "Kp", {10});
        PokeF(pen, "max_force", {100});
        PokeF(pen, "max_dfps", {k.maxDfps});
        PokeF(pen, k.field, {NAN});
        ASSERT_EQ(TickAfter(kTick), 1);
        EXPECT_NEAR(Force(0), k.first, 1e-6);
        PokeF(pen, k.field, {k.good});
        for (int n = 2; n <= 4; ++n) {
            ASSERT_EQ(TickAfter(kTick), 1);
            EXPECT_NEAR(Force(0), std::min(1.0, k.perTick * (n - 1)) * 0.01 * n, 1e-6) << n;
        }
    }
}

} // namespace
