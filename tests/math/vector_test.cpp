// Tests for the 3-vector operations in math/vector.h.
#include "math/vector.h"

#include <gtest/gtest.h>

#include <array>

namespace zandrel {
namespace {

void ExpectVec3Near(const float got[3], std::array<float, 3> want, float tol = 1e-6f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// The direction is kept and the length replaced, with two special rules: a negative length
// reverses the vector, and a zero vector stays zero whatever length is asked. For (3, 0, 4), of
// length 5, a request for -5 scales by -1 to (-3, 0, -4).
TEST(Vec3Test, NormalizeAndSetLength) {
    struct Case {
        float a[3];
        double length;
        std::array<float, 3> want;
    };
    const Case cases[] = {
        {{0, 0, 0}, 1, {0, 0, 0}},
        {{3, 0, 4}, 1, {0.6f, 0, 0.8f}},
        {{3, 0, 4}, 10, {6, 0, 8}},
        {{3, 0, 4}, -5, {-3, 0, -4}},
        {{0, 0, 0}, 7, {0, 0, 0}},
        // Squaring underflows in float; double arithmetic still finds the direction.
        {{1e-30f, 0, 0}, 1, {1, 0, 0}},
    };
    for (const Case &c : cases) {
        float a[3] = {c.a[0], c.a[1], c.a[2]};
        // Normalizing must agree with setting length 1, so these rows run through both functions.
        // Each works in place and needs its own copy.
        if (c.length == 1) {
            float n[3] = {c.a[0], c.a[1], c.a[2]};
            Vec3Normalize(n);
            ExpectVec3Near(n, c.want);
        }
        Vec3SetLength(a, c.length);
        ExpectVec3Near(a, c.want);
    }
}

TEST(Vec3Test, Scalars) {
    const float a[3] = {3, 0, 4};
    EXPECT_FLOAT_EQ(Vec3Length(a), 5);
    EXPECT_FLOAT_EQ(Vec3SquaredLength(a), 25);
    // q - p is (3, 4, 0), hence distance 5; the dot product is 4 - 10 + 18 = 12.
    const float p[3] = {1, 2, 3}, q[3] = {4, 6, 3}, r[3] = {4, -5, 6};
    EXPECT_FLOAT_EQ(Vec3Distance(p, q), 5);
    EXPECT_FLOAT_EQ(Vec3Dot(p, r), 12);
    // Squares overflow float range here; the result itself does not.
    const float big[3] = {3e20f, 0, 4e20f};
    // 3e20 squared is 9e40, above the float maximum of about 3.4e38, while the length 5e20 fits.
    EXPECT_FLOAT_EQ(Vec3Length(big), 5e20f);
}

TEST(Vec3Test, ComponentWise) {
    const float a[3] = {1, 2, 3}, b[3] = {4, -5, 6};
    float c[3];
    Vec3Add(a, b, c);
    ExpectVec3Near(c, {5, -3, 9});
    Vec3Subtract(a, b, c);
    ExpectVec3Near(c, {-3, 7, -3});
    // Accumulate and Scale change their first argument, so the scaling starts from the sum (5, -3,
    // 9).
    float acc[3] = {1, 2, 3};
    Vec3Accumulate(acc, b);
    ExpectVec3Near(acc, {5, -3, 9});
    Vec3Scale(acc, -2);
    ExpectVec3Near(acc, {-10, 6, -18});
}

// Removes from a its part along b, which need not have unit length. For (1, 2, 3) and (1, 1, 1)
// the factor is 6 / 3 = 2, leaving (-1, 0, 1). Parallel vectors leave zero, and a zero b leaves a
// unchanged instead of dividing by zero.
TEST(Vec3Test, Reject) {
    struct Case {
        float a[3], b[3];
        std::array<float, 3> want;
    };
    const Case cases[] = {
        {{1, 1, 0}, {2, 0, 0}, {0, 1, 0}},
        {{1, 2, 3}, {1, 1, 1}, {-1, 0, 1}},
        {{2, 4, 6}, {-1, -2, -3}, {0, 0, 0}},
        {{1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        float out[3];
        Vec3Reject(c.a, c.b, out);
        ExpectVec3Near(out, c.want, 1e-5f);
    }
}

TEST(Vec3Test, Cross) {
    struct Case {
        float a[3], b[3];
        std::array<float, 3> want;
    };
    const Case cases[] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
    };
    for (const Case &c : cases) {
        float out[3];
        Vec3Cross(c.a, c.b, out);
        ExpectVec3Near(out, c.want);
        // Output aliasing an input must not feed partial results back in.
        float a[3] = {c.a[0], c.a[1], c.a[2]};
        // If x were stored early in the last row, y would be computed as 3 * 4 - (-3) * 6 = 30
        // instead of 6.
        Vec3Cross(a, c.b, a);
        ExpectVec3Near(a, c.want);
    }
}

// Vec3Rotate uses only the 3x3 part, as fits a direction; Vec3TransformPoint adds the translation,
// as fits a position. The last call also uses the point as its own output.
TEST(Vec3Test, RotateIgnoresTranslationTransformPointAppliesIt) {
    // 90 degrees about z, translation (1, 2, 3).
    const float m[16] = {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    float p[3] = {1, 0, 0}, out[3];
    Vec3Rotate(p, m, out);
    ExpectVec3Near(out, {0, 1, 0});
    Vec3TransformPoint(p, m, out);
    ExpectVec3Near(out, {1, 3, 3});
    Vec3TransformPoint(p, m, p);
    ExpectVec3Near(p, {1, 3, 3});
}

} // namespace
} // namespace zandrel
