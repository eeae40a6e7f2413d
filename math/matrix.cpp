// 4x4 row-major matrix operations: double-precision arithmetic stored back into float[16].
// Every result is built in a local first, so outputs may alias inputs.
#include "math/matrix.h"

#include <atomic>
#include <cmath>

namespace zandrel {

namespace {

// The only place where results are narrowed to float, after all the arithmetic is done.
void Store(const double v[16], float m[16]) {
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(v[i]);
}

void Load(const float m[16], double v[16]) {
    for (int i = 0; i < 16; ++i) v[i] = m[i];
}

// Upper-left 3x3 block of v = rot(a) * rot(b).
void RotationProduct(const float a[16], const float b[16], double v[16]) {
    // Fills only entries 0-2, 4-6 and 8-10 of v. The caller must set the translation and the
    // bottom row before storing.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            v[4 * r + c] =
                double(a[4 * r]) * b[c] + double(a[4 * r + 1]) * b[4 + c] + double(a[4 * r + 2]) * b[8 + c];
}

void SetBottomRow(double v[16]) {
    v[12] = 0.0;
    v[13] = 0.0;
    v[14] = 0.0;
    v[15] = 1.0;
}

// Mixes columns i and j in place: col_i <- ci*col_i + si*col_j, col_j <- cj*col_i + sj*col_j.
void MixColumns(float m[16], int i, int j, double ci, double si, double cj, double sj) {
    for (int r = 0; r < 4; ++r) {
        // Both old values are read before either is written, since each new column needs both. All
        // four rows are mixed, but column 3, the translation, is not touched by the rotations
        // below.
        double x = m[4 * r + i];
        double y = m[4 * r + j];
        m[4 * r + i] = static_cast<float>(ci * x + si * y);
        m[4 * r + j] = static_cast<float>(cj * x + sj * y);
    }
}

} // namespace

void Matrix4Identity(float m[16]) {
    // The diagonal entries are 0, 5, 10 and 15, the multiples of 5.
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void Matrix4Multiply(const float a[16], const float b[16], float c[16]) {
    double v[16];
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 4; ++col) {
            double s = 0.0;
            // The sum includes k = 3, so the bottom row of b takes part; with (0,0,0,1) there, it
            // adds the translation of a to column 3.
            for (int k = 0; k < 4; ++k) s += double(a[4 * r + k]) * b[4 * k + col];
            v[4 * r + col] = s;
        }
    SetBottomRow(v);
    Store(v, c);
}

void Matrix4TranslateBy(const float a[16], const float b[16], float c[16]) {
    double v[16];
    // Copies the rotation and also the bottom row of a, where the other products set a fixed
    // bottom row.
    Load(a, v);
    // The translation of b is turned by a before it is added. If a turns 90 degrees about Z and
    // sits at (1,0,0), a b at (2,0,0) gives (1,2,0).
    for (int r = 0; r < 3; ++r)
        v[4 * r + 3] = double(a[4 * r]) * b[3] + double(a[4 * r + 1]) * b[7] + double(a[4 * r + 2]) * b[11] +
                       a[4 * r + 3];
    Store(v, c);
}

void Matrix4RotateBy(const float a[16], const float b[16], float c[16]) {
    double v[16];
    RotationProduct(a, b, v);
    for (int r = 0; r < 3; ++r) v[4 * r + 3] = a[4 * r + 3];
    SetBottomRow(v);
    Store(v, c);
}

void Matrix4Combine(const float a[16], const float b[16], float c[16]) {
    double v[16];
    RotationProduct(a, b, v);
    // The translations are added without turning that of b, unlike in Matrix4Multiply: (1,0,0) and
    // (2,0,0) give (3,0,0) whatever the rotation of a.
    for (int r = 0; r < 3; ++r) v[4 * r + 3] = double(a[4 * r + 3]) + b[4 * r + 3];
    SetBottomRow(v);
    Store(v, c);
}

void Matrix4PostRotateX(float m[16], double angle) {
    double c = std::cos(angle), s = std::sin(angle);
    MixColumns(m, 1, 2, c, s, -s, c);
}

void Matrix4PostRotateY(float m[16], double angle) {
    double c = std::cos(angle), s = std::sin(angle);
    // The signs of s are swapped compared with X and Z, because the right-handed rotation about Y
    // has its negative sine in the lower left.
    MixColumns(m, 0, 2, c, -s, s, c);
}

void Matrix4PostRotateZ(float m[16], double angle) {
    double c = std::cos(angle), s = std::sin(angle);
    // With the identity and a quarter turn, column 0 becomes (0,1,0): the x axis turns onto y.
    MixColumns(m, 0, 1, c, s, -s, c);
}

namespace {
// Relaxed ordering is enough for this counter, because no other data is published through it.
std::atomic<uint32_t> singularUnreported{0};
} // namespace

uint32_t SingularMatricesUnreported() {
    return singularUnreported.load(std::memory_order_relaxed);
}

void SingularMatricesReported(uint32_t count) {
    // Subtracts instead of clearing, so refusals counted since the read are kept: if 3 were read
    // and a fourth arrives before the report, 1 remains.
    singularUnreported.fetch_sub(count, std::memory_order_relaxed);
}

int angle_preserving_matrix4_inverseA(const float m[16], float n[16]) {
    // For rotation times uniform scale k, every row of the block has length k, and
    // the inverse block is the transpose divided by k^2.
    double k2 = double(m[0]) * m[0] + double(m[1]) * m[1] + double(m[2]) * m[2];
    // NaN compares unequal to 0, so it needs its own test. Returning here, before Store, is what
    // leaves n untouched.
    if (k2 == 0.0 || std::isnan(k2)) {
        singularUnreported.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    double v[16];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v[4 * r + c] = m[4 * c + r] / k2;
    // Uses the inverse block just computed, so it must follow that loop. With scale 2 and no
    // rotation, k2 is 4, the diagonal becomes 2 / 4 = 0.5, and a translation of 6 becomes -3.
    for (int r = 0; r < 3; ++r)
        v[4 * r + 3] = -(v[4 * r] * m[3] + v[4 * r + 1] * m[7] + v[4 * r + 2] * m[11]);
    SetBottomRow(v);
    Store(v, n);
    return 1;
}

void Matrix4FromPose(const float p[6], float m[16]) {
    double ca = std::cos(p[3]), sa = std::sin(p[3]);
    double cb = std::cos(p[4]), sb = std::sin(p[4]);
    double cc = std::cos(p[5]), sc = std::sin(p[5]);
    const double r[3][3] = {
        {cc * ca, -sc * ca, sa},
        {cc * sa * sb + sc * cb, cc * cb - sb * sc * sa, -sb * ca},
        {sc * sb - sa * cc * cb, sb * cc + sc * cb * sa, cb * ca},
    };
    double v[16] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v[4 * i + j] = r[i][j];
    v[3] = p[0];
    // The second and third pose values change places: a pose starting 1, 2, 3 gives the
    // translation (1, 3, 2).
    v[7] = p[2];
    v[11] = p[1];
    v[15] = 1.0;
    Store(v, m);
}

} // namespace zandrel
