// 3-vector operations: double-precision arithmetic stored back into float[3].
#include "math/vector.h"

#include <cmath>

namespace zandrel {

namespace {

// Computes lengths, products and transforms of caller-owned 3-vectors. Dot feeds the length
// functions, and vector results are written out through Store. Each of those functions completes
// its local v before calling Store, which is what lets Vec3Accumulate pass a as both input and
// output of Vec3Add.
void Store(const double v[3], float c[3]) {
    c[0] = static_cast<float>(v[0]);
    c[1] = static_cast<float>(v[1]);
    c[2] = static_cast<float>(v[2]);
}

double Dot(const float a[3], const float b[3]) {
    return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}

} // namespace

float Vec3SquaredLength(const float a[3]) {
    return static_cast<float>(Dot(a, a));
}

float Vec3Length(const float a[3]) {
    return static_cast<float>(std::sqrt(Dot(a, a)));
}

void Vec3Normalize(float a[3]) {
    Vec3SetLength(a, 1.0);
}

void Vec3SetLength(float a[3], double s) {
    double len = std::sqrt(Dot(a, a));
    if (len == 0.0) return;
    // With a = (3,0,4) and s = 10, len is 5 and f is 2, giving (6,0,8). A negative s also reverses
    // the direction.
    double f = s / len;
    double v[3] = {a[0] * f, a[1] * f, a[2] * f};
    Store(v, a);
}

void Vec3Add(const float a[3], const float b[3], float c[3]) {
    double v[3] = {double(a[0]) + b[0], double(a[1]) + b[1], double(a[2]) + b[2]};
    Store(v, c);
}

void Vec3Accumulate(float a[3], const float b[3]) {
    Vec3Add(a, b, a);
}

void Vec3Subtract(const float a[3], const float b[3], float c[3]) {
    double v[3] = {double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
    Store(v, c);
}

float Vec3Dot(const float a[3], const float b[3]) {
    return static_cast<float>(Dot(a, b));
}

void Vec3Scale(float a[3], double s) {
    double v[3] = {a[0] * s, a[1] * s, a[2] * s};
    Store(v, a);
}

void Vec3Reject(const float a[3], const float b[3], float c[3]) {
    // The unit direction stays in double so the projection loses no precision.
    double len = std::sqrt(Dot(b, b));
    double u[3] = {0.0, 0.0, 0.0};
    if (len != 0.0)
        for (int i = 0; i < 3; ++i) u[i] = b[i] / len;
    // For a = (1,2,3) and b = (0,0,2), u is (0,0,1), p is 3 and c becomes (1,2,0).
    double p = a[0] * u[0] + a[1] * u[1] + a[2] * u[2];
    double v[3] = {a[0] - p * u[0], a[1] - p * u[1], a[2] - p * u[2]};
    Store(v, c);
}

float Vec3Distance(const float a[3], const float b[3]) {
    // Subtracts here rather than through Vec3Subtract, whose result would be rounded to float
    // before the squaring.
    double d[3] = {double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
    return static_cast<float>(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
}

void Vec3Cross(const float a[3], const float b[3], float c[3]) {
    // Right-handed order: (1,0,0) cross (0,1,0) gives (0,0,1).
    double v[3] = {
        double(a[1]) * b[2] - double(b[1]) * a[2],
        double(a[2]) * b[0] - double(b[2]) * a[0],
        double(b[1]) * a[0] - double(a[1]) * b[0],
    };
    Store(v, c);
}

void Vec3Rotate(const float a[3], const float m[16], float c[3]) {
    double v[3];
    for (int r = 0; r < 3; ++r)
        v[r] = double(m[4 * r]) * a[0] + double(m[4 * r + 1]) * a[1] + double(m[4 * r + 2]) * a[2];
    Store(v, c);
}

// The bottom row of m is not read, and there is no division by a fourth component.
void Vec3TransformPoint(const float a[3], const float m[16], float c[3]) {
    double v[3];
    for (int r = 0; r < 3; ++r)
        v[r] = double(m[4 * r]) * a[0] + double(m[4 * r + 1]) * a[1] + double(m[4 * r + 2]) * a[2] +
               m[4 * r + 3];
    Store(v, c);
}

} // namespace zandrel
