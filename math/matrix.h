// 4x4 matrix operations on caller-supplied row-major float[16] storage ((r,c) at 4r+c).
// Pose matrices carry rotation (times uniform scale) in the 3x3 block and translation at 3, 7, 11.
#pragma once

#include <cstdint>

namespace zandrel {

void Matrix4Identity(float m[16]);
// c = a * b over the upper three rows; the bottom row of c is (0,0,0,1).
void Matrix4Multiply(const float a[16], const float b[16], float c[16]);
// c = a with translation rot(a) * trans(b) + trans(a); the rotation of b is ignored.
void Matrix4TranslateBy(const float a[16], const float b[16], float c[16]);
// c: rotation rot(a) * rot(b), translation that of a, bottom row (0,0,0,1).
void Matrix4RotateBy(const float a[16], const float b[16], float c[16]);
// c: rotation rot(a) * rot(b), translation trans(a) + trans(b), bottom row (0,0,0,1).
void Matrix4Combine(const float a[16], const float b[16], float c[16]);
// m = m * R, R the right-handed rotation by angle (radians) about that axis.
void Matrix4PostRotateX(float m[16], double angle);
void Matrix4PostRotateY(float m[16], double angle);
void Matrix4PostRotateZ(float m[16], double angle);
// Inverts rotation * uniform scale + translation. Returns 0 and leaves n untouched, counting the
// refusal for a later message, when the block is singular; otherwise 1.
int angle_preserving_matrix4_inverseA(const float m[16], float n[16]);

// Inversions refused as singular that no one has reported yet. The servo tick must not write to a
// stream, so the refusal only counts; the request side reports it (TickMessagesReport).
uint32_t SingularMatricesUnreported();
// Takes back count refusals once they were reported.
void SingularMatricesReported(uint32_t count);
// Pose (p0..p5) to matrix: translation (p0, p2, p1), rotation Rx(p4) * Ry(p3) * Rz(p5).
void Matrix4FromPose(const float p[6], float m[16]);

} // namespace zandrel
