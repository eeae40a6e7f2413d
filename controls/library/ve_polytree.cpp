// Building the bounding-volume tree of a polyhedron: median splits along the longest side of the
// polygons' centres, a few polygons per leaf.
#include "controls/library/ve_polytree.h"

#include <algorithm>
#include <cmath>

namespace ve {

namespace {

// Build drops unusable entries, caches each centre, and lets Split reorder the entries and lay out
// the nodes parent first, so that a leaf is just a range of the final entry order. Only then are
// the polygon numbers copied, in that order, and the search stack sized from the depth Split
// recorded.
constexpr uint32_t kLeafSize = 4;

// A side that is not finite (a vertex at infinity) gives no usable centre; 0 keeps the ordering strict.
float CentreOf(const PolyTree::Entry &e, int axis) {
    // Halved before adding, so two large finite sides cannot overflow: 3e38 and 3e38 give 3e38,
    // not infinity.
    const float c = 0.5f * e.box[2 * axis] + 0.5f * e.box[2 * axis + 1];
    return std::isfinite(c) ? c : 0.0f;
}

float Centre(const PolyTree::Entry &e, int axis) {
    return e.centre[axis];
}

bool HasNaN(const float box[6]) {
    return std::any_of(box, box + 6, [](float v) { return std::isnan(v); });
}

} // namespace

void PolyTree::Clear() {
    nodes_ = {};
    polygons_ = {};
    stack_ = {};
    depth_ = 0;
}

void PolyTree::Build(std::vector<Entry> &entries) {
    Clear();
    // Must precede Split: comparisons with NaN are false, so its min and max would depend on entry
    // order.
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [](const Entry &e) { return HasNaN(e.box); }),
        entries.end());
    if (entries.empty()) return;
    for (Entry &e : entries)
        for (int i = 0; i < 3; ++i) e.centre[i] = CentreOf(e, i);
    nodes_.reserve(2 * (entries.size() / kLeafSize + 1));
    Split(entries, 0, static_cast<uint32_t>(entries.size()), 0);
    polygons_.reserve(entries.size());
    for (const Entry &e : entries) polygons_.push_back(e.polygon);
    // Search pops a node before pushing two children, so it holds at most depth_ + 1 entries and
    // never has to grow the stack.
    stack_.assign(depth_ + 2, 0);
}

// Needs lo < hi, since entries[lo] seeds both bounds.
uint32_t PolyTree::Split(std::vector<Entry> &entries, uint32_t lo, uint32_t hi, uint32_t depth) {
    depth_ = std::max(depth_, depth);
    const uint32_t at = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back({});
    float box[6];
    std::copy(entries[lo].box, entries[lo].box + 6, box);
    float centres[6] = {Centre(entries[lo], 0), Centre(entries[lo], 0), Centre(entries[lo], 1),
                        Centre(entries[lo], 1), Centre(entries[lo], 2), Centre(entries[lo], 2)};
    for (uint32_t k = lo + 1; k < hi; ++k)
        for (int i = 0; i < 3; ++i) {
            box[2 * i] = std::min(box[2 * i], entries[k].box[2 * i]);
            box[2 * i + 1] = std::max(box[2 * i + 1], entries[k].box[2 * i + 1]);
            centres[2 * i] = std::min(centres[2 * i], Centre(entries[k], i));
            centres[2 * i + 1] = std::max(centres[2 * i + 1], Centre(entries[k], i));
        }
    if (hi - lo <= kLeafSize) {
        Node &leaf = nodes_[at];
        std::copy(box, box + 6, leaf.box);
        leaf.first = lo;
        leaf.count = hi - lo;
        return at;
    }
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (centres[2 * i + 1] - centres[2 * i] > centres[2 * axis + 1] - centres[2 * axis]) axis = i;
    // Splitting by count, not position, leaves neither half empty even when all centres coincide:
    // 5 entries become 2 and 3.
    const uint32_t mid = lo + (hi - lo) / 2;
    std::nth_element(entries.begin() + lo, entries.begin() + mid, entries.begin() + hi,
                     [axis](const Entry &a, const Entry &b) { return Centre(a, axis) < Centre(b, axis); });
    Split(entries, lo, mid, depth + 1);
    const uint32_t second = Split(entries, mid, hi, depth + 1);
    // Looked up only after both recursive calls, whose push_back may move nodes_: 10 entries make
    // 7 nodes, but Build reserves 6.
    Node &inner = nodes_[at];
    std::copy(box, box + 6, inner.box);
    inner.first = second;
    inner.count = 0;
    return at;
}

} // namespace ve
