// Axis-aligned box operations on float[6] storage.
#include "math/box.h"

namespace zandrel {

void BoxOfPoints(const float a[3], const float b[3], float box[6]) {
    float out[6];
    for (int i = 0; i < 3; ++i) {
        bool a_first = a[i] <= b[i];
        out[2 * i] = a_first ? a[i] : b[i];
        out[2 * i + 1] = a_first ? b[i] : a[i];
    }
    // Copied only at the end, so box may share storage with a or b.
    for (int i = 0; i < 6; ++i) box[i] = out[i];
}

bool BoxesOverlap(const float a[6], const float b[6]) {
    // One separated axis settles it. The negated test also makes a NaN bound count as no overlap.
    for (int i = 0; i < 3; ++i)
        if (!(a[2 * i] <= b[2 * i + 1] && b[2 * i] <= a[2 * i + 1])) return false;
    return true;
}

} // namespace zandrel
