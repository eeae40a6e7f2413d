// 3-vector operations on caller-supplied float[3] storage.
// Arithmetic runs in double and is stored back as float; results may alias inputs.
#pragma once

namespace zandrel {

float Vec3SquaredLength(const float a[3]);
float Vec3Length(const float a[3]);
// Leaves a zero vector unchanged rather than dividing by zero.
void Vec3Normalize(float a[3]);
// Rescales a to length s; a zero vector is left unchanged.
void Vec3SetLength(float a[3], double s);
void Vec3Add(const float a[3], const float b[3], float c[3]);
void Vec3Accumulate(float a[3], const float b[3]);
void Vec3Subtract(const float a[3], const float b[3], float c[3]);
float Vec3Dot(const float a[3], const float b[3]);
void Vec3Scale(float a[3], double s);
// c = a minus its projection on b; a zero b gives c = a.
void Vec3Reject(const float a[3], const float b[3], float c[3]);
float Vec3Distance(const float a[3], const float b[3]);
void Vec3Cross(const float a[3], const float b[3], float c[3]);
// c = upper-left 3x3 block of m times a (no translation).
void Vec3Rotate(const float a[3], const float m[16], float c[3]);
// c = m * (a, 1).
void Vec3TransformPoint(const float a[3], const float m[16], float c[3]);

} // namespace zandrel
