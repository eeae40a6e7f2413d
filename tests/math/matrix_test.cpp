// Tests for the 4x4 matrix operations in math/matrix.h.
#include "math/matrix.h"
#include "math/vector.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

namespace zandrel {
namespace {

using Mat = std::array<float, 16>;
using Vec = std::array<float, 3>;

// As a double this is not exactly a quarter turn, so its cosine comes out tiny but not zero;
// results built from it are compared within a tolerance.
constexpr double kQuarterTurn = std::numbers::pi / 2;

// 90 degrees about z, translation (1, 2, 3).
constexpr Mat kRotZ = {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
// 90 degrees about x, translation (4, 5, 6).
constexpr Mat kRotX = {1, 0, 0, 4, 0, 0, -1, 5, 0, 1, 0, 6, 0, 0, 0, 1};

// Elements are row-major, so index 7 is reported as (1,3), the y translation. A tolerance of 0
// demands exact equality.
void ExpectMatrixNear(const Mat &got, const Mat &want, float tol = 1e-6f) {
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "element (" << i / 4 << "," << i % 4 << ")";
}

void ExpectVec3Near(const Vec &got, const Vec &want, float tol = 1e-6f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// The local array starts uninitialized, so this relies on Matrix4Identity writing all 16 elements,
// which IdentityOverwritesEverything checks.
Mat Identity() {
    Mat m;
    Matrix4Identity(m.data());
    return m;
}

Vec Transform(const Mat &m, Vec p) {
    Vec out;
    Vec3TransformPoint(p.data(), m.data(), out.data());
    return out;
}

// The fill with 7 makes any element the function leaves unwritten show up as a 7.
TEST(Matrix4Test, IdentityOverwritesEverything) {
    Mat m;
    m.fill(7);
    Matrix4Identity(m.data());
    ExpectMatrixNear(m, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0);
}

// The four operations differ in what they take from the right operand. Multiply composes fully:
// its translation is (-5,4,6) + (1,2,3) = (-4,6,9). Translate by gives that same translation but
// keeps the left rotation; rotate by multiplies the rotations but keeps the left translation
// (1,2,3). Combine multiplies the rotations and merely adds the translations, giving (5,7,9).
TEST(Matrix4Test, BinaryOperations) {
    using Op = void (*)(const float *, const float *, float *);
    struct Case {
        const char *name;
        Op op;
        Mat want;
    };
    // rot(kRotZ) * rot(kRotX) = {0,0,1; 1,0,0; 0,1,0}; rot(kRotZ) * (4,5,6) = (-5,4,6).
    const Case cases[] = {
        {"multiply", Matrix4Multiply, {0, 0, 1, -4, 1, 0, 0, 6, 0, 1, 0, 9, 0, 0, 0, 1}},
        {"translate by", Matrix4TranslateBy, {0, -1, 0, -4, 1, 0, 0, 6, 0, 0, 1, 9, 0, 0, 0, 1}},
        {"rotate by", Matrix4RotateBy, {0, 0, 1, 1, 1, 0, 0, 2, 0, 1, 0, 3, 0, 0, 0, 1}},
        {"combine", Matrix4Combine, {0, 0, 1, 5, 1, 0, 0, 7, 0, 1, 0, 9, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mat out;
        c.op(kRotZ.data(), kRotX.data(), out.data());
        ExpectMatrixNear(out, c.want);

        // The output may alias either input.
        Mat a = kRotZ, b = kRotX;
        // An operation writing straight into its output would read elements it had already
        // replaced: multiplying row 0 in place from left to right would end with a translation of
        // 0*4 + 0*5 + 1*6 + 1 = 7 instead of -4.
        c.op(a.data(), b.data(), a.data());
        ExpectMatrixNear(a, c.want);
        // The previous call overwrote a, so it is restored before b takes its turn as the output.
        a = kRotZ;
        c.op(a.data(), b.data(), b.data());
        ExpectMatrixNear(b, c.want);
    }
}

// A full 4x4 product would give 5 and 22 in the two checked elements; Multiply treats both inputs
// as affine and writes 0 and 1. The point goes through kRotX to (4.5,3,5), then through kRotZ to
// (-2,6.5,8).
TEST(Matrix4Test, MultiplyAppliesRightOperandFirstAndResetsBottomRow) {
    Mat a = kRotZ;
    a[12] = 5;
    a[15] = 2;
    Mat ab;
    Matrix4Multiply(a.data(), kRotX.data(), ab.data());
    EXPECT_EQ(ab[12], 0);
    EXPECT_EQ(ab[15], 1);
    const Vec p = {0.5f, -1, 2};
    ExpectVec3Near(Transform(ab, p), Transform(kRotZ, Transform(kRotX, p)), 1e-5f);
}

// The new rotation acts on the point first and the old translation is added afterwards. In the
// last case (1,0,0) turns to (0,1,0) and then moves to (1,3,3); the opposite order would give
// (-2,2,3).
TEST(Matrix4Test, PostRotateAppliesRotationBeforeExistingTransform) {
    using Op = void (*)(float *, double);
    struct Case {
        const char *name;
        Op op;
        Vec translation, p, want;
    };
    const Case cases[] = {
        {"z on identity", Matrix4PostRotateZ, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {"x", Matrix4PostRotateX, {1, 2, 3}, {0, 1, 0}, {1, 2, 4}},
        {"y", Matrix4PostRotateY, {1, 2, 3}, {0, 0, 1}, {2, 2, 3}},
        {"z", Matrix4PostRotateZ, {1, 2, 3}, {1, 0, 0}, {1, 3, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mat m = Identity();
        m[3] = c.translation[0];
        m[7] = c.translation[1];
        m[11] = c.translation[2];
        c.op(m.data(), kQuarterTurn);
        ExpectVec3Near(Transform(m, c.p), c.want);
    }
}

// The pose's second and third positions change places: pose[1] lands in the z translation (element
// 11) and pose[2] in y (element 7).
TEST(Matrix4Test, FromPoseTranslationOrder) {
    const float pose[6] = {1, 2, 3, 0, 0, 0};
    Mat m;
    Matrix4FromPose(pose, m.data());
    ExpectMatrixNear(m, {1, 0, 0, 1, 0, 1, 0, 3, 0, 0, 1, 2, 0, 0, 0, 1}, 0);
}

std::array<float, 6> RandomPose(std::mt19937 &rng) {
    constexpr float pi = std::numbers::pi_v<float>;
    std::uniform_real_distribution<float> pos(-5, 5), angle(-pi, pi);
    // Elements of a braced list are evaluated left to right, so the draws happen in a fixed order:
    // three positions, then three angles in radians.
    return {pos(rng), pos(rng), pos(rng), angle(rng), angle(rng), angle(rng)};
}

TEST(Matrix4Test, FromPoseMatchesPostRotationsXYZ) {
    std::mt19937 rng(7);
    for (int i = 0; i < 5; ++i) {
        std::array<float, 6> pose = RandomPose(rng);
        Mat want = Identity();
        // The angles are not stored in axis order: pose[4] turns about x, pose[3] about y and
        // pose[5] about z. Since each post-rotation acts before the earlier ones, a point is
        // turned about z first and x last.
        Matrix4PostRotateX(want.data(), pose[4]);
        Matrix4PostRotateY(want.data(), pose[3]);
        Matrix4PostRotateZ(want.data(), pose[5]);
        want[3] = pose[0];
        want[7] = pose[2];
        want[11] = pose[1];
        Mat got;
        Matrix4FromPose(pose.data(), got.data());
        ExpectMatrixNear(got, want, 1e-5f);
    }
}

TEST(Matrix4Test, InverseUndoesRotationAndTranslation) {
    Mat n;
    // A failed inverse leaves its output unwritten, so the assertion ends the test before the
    // uninitialized n is read.
    ASSERT_EQ(angle_preserving_matrix4_inverseA(kRotZ.data(), n.data()), 1);
    // (1,2,3) is where kRotZ sends the origin, so the inverse must bring it back to zero.
    ExpectVec3Near(Transform(n, {1, 2, 3}), {0, 0, 0});
    ExpectVec3Near(Transform(n, Transform(kRotZ, {0.5f, 7, -2})), {0.5f, 7, -2}, 1e-5f);
}

// The inverse of 2x + 1 is 0.5x - 0.5, so the translation is both negated and halved: (1,2,3)
// becomes (-0.5,-1,-1.5).
TEST(Matrix4Test, InverseUndoesUniformScale) {
    const Mat m = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3, 0, 0, 0, 1};
    Mat n;
    ASSERT_EQ(angle_preserving_matrix4_inverseA(m.data(), n.data()), 1);
    ExpectMatrixNear(n, {0.5f, 0, 0, -0.5f, 0, 0.5f, 0, -1, 0, 0, 0.5f, -1.5f, 0, 0, 0, 1});
}

TEST(Matrix4Test, InverseOfSingularMatrixFailsWithoutWriting) {
    struct Case {
        const char *name;
        Mat m;
    };
    // A NaN compares false with any number, so a check that only looks for a zero or small scale
    // would miss the second case.
    const Case cases[] = {
        {"zero", {}},
        {"nan", {NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mat n;
        n.fill(42);
        // The count carries over from earlier failures, so only its increase across this one call
        // is checked.
        const uint32_t before = SingularMatricesUnreported();
        testing::internal::CaptureStderr();
        int ok = angle_preserving_matrix4_inverseA(c.m.data(), n.data());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(err, "") << "the servo tick calls it: no stream is written";
        EXPECT_EQ(SingularMatricesUnreported(), before + 1) << "left for the request side to report";
        for (float x : n) EXPECT_EQ(x, 42);
    }
}

TEST(Matrix4Test, InverseRoundTripsScaledRandomPoses) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> scale(0.25f, 4);
    for (int i = 0; i < 8; ++i) {
        std::array<float, 6> pose = RandomPose(rng);
        Mat m;
        Matrix4FromPose(pose.data(), m.data());
        float k = scale(rng);
        // Only the 3x3 part is scaled, by one factor for all axes, so angles are preserved and the
        // translation in column 3 stays as it was. The factor stays at 0.25 or above, well away
        // from a singular matrix.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m[4 * r + c] *= k;
        Mat n, left, right;
        ASSERT_EQ(angle_preserving_matrix4_inverseA(m.data(), n.data()), 1);
        Matrix4Multiply(n.data(), m.data(), left.data());
        Matrix4Multiply(m.data(), n.data(), right.data());
        ExpectMatrixNear(left, Identity(), 1e-5f);
        ExpectMatrixNear(right, Identity(), 1e-5f);
    }
}

} // namespace
} // namespace zandrel
