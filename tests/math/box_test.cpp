// Tests for the box operations in math/box.h.
#include "math/box.h"

#include <gtest/gtest.h>

namespace zandrel {
namespace {

// A box is six floats: the minimum and maximum of x, then y, then z. Points (1, -2, 3) and (-1, 2,
// 0) give {-1, 1, -2, 2, 0, 3}; each axis is ordered by itself, so neither point has to be the
// lower corner.
TEST(BoxTest, BoxOfPointsOrdersEachAxis) {
    struct Case {
        float a[3], b[3], want[6];
    };
    const Case cases[] = {
        {{0, 0, 0}, {1, 2, 3}, {0, 1, 0, 2, 0, 3}},
        {{1, -2, 3}, {-1, 2, 0}, {-1, 1, -2, 2, 0, 3}},
        {{5, 5, 5}, {5, 5, 5}, {5, 5, 5, 5, 5, 5}},
    };
    for (const Case &c : cases) {
        float box[6];
        BoxOfPoints(c.a, c.b, box);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(box[i], c.want[i]) << "element " << i;
    }
}

TEST(BoxTest, Overlap) {
    struct Case {
        const char *name;
        float a[6], b[6];
        bool want;
    };
    // Boxes are closed: sharing only the corner (1, 1, 1) counts as overlap. A gap on one axis
    // separates them, such as 1 to 1.01 in z.
    const Case cases[] = {
        {"touching corner", {0, 1, 0, 1, 0, 1}, {1, 2, 1, 2, 1, 2}, true},
        {"contained", {0, 4, 0, 4, 0, 4}, {1, 2, 1, 2, 1, 2}, true},
        {"partial", {0, 2, 0, 2, 0, 2}, {1, 3, -1, 1, 1, 5}, true},
        {"apart in x only", {0, 1, 0, 1, 0, 1}, {1.5f, 2, 0, 1, 0, 1}, false},
        {"apart in y only", {0, 1, 0, 1, 0, 1}, {0, 1, -2, -0.5f, 0, 1}, false},
        {"apart in z only", {0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 1.01f, 3}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BoxesOverlap(c.a, c.b), c.want) << c.name;
        // Overlap is symmetric; swapping puts the gap on the other side.
        EXPECT_EQ(BoxesOverlap(c.b, c.a), c.want) << c.name << " (swapped)";
    }
}

} // namespace
} // namespace zandrel
