// Axis-aligned box operations on float[6] storage: (min x, max x, min y, max y, min z, max z).
#pragma once

namespace zandrel {

// Smallest box holding both points.
void BoxOfPoints(const float a[3], const float b[3], float box[6]);
// True when the boxes overlap on every axis; touching faces count as overlap.
bool BoxesOverlap(const float a[6], const float b[6]);

} // namespace zandrel
