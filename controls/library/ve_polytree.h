// The bounding-volume tree of a polyhedron: axis-aligned boxes over its polygons in the object's
// frame, built on the request side and searched in the servo tick without allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "math/box.h"

namespace ve {

class PolyTree {
  public:
    struct Entry {
        float box[6];
        uint16_t polygon;
        float centre[3]; // filled by the build
    };

    // Replaces the tree by one over the entries (reordered in place). Entries whose box is not a
    // number on some side are left out: such a box overlaps nothing.
    void Build(std::vector<Entry> &entries);
    // Empties the tree and gives its memory back.
    void Clear();
    // At most what a tree over n members holds.
    static size_t BytesFor(size_t n) { return n * (sizeof(Node) + sizeof(uint16_t)) + 64 * sizeof(uint32_t); }
    bool Empty() const { return nodes_.empty(); }
    size_t Members() const { return polygons_.size(); }

    // Calls visit(polygon) for every member whose leaf box overlaps box; a member whose own box
    // overlaps is always among them. Runs in the servo tick: no allocation, no blocking.
    template <class Visit> void Search(const float box[6], Visit &&visit) {
        if (nodes_.empty()) return;
        uint32_t *stack = stack_.data();
        size_t top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const uint32_t at = stack[--top];
            const Node &n = nodes_[at];
            if (!zandrel::BoxesOverlap(n.box, box)) continue;
            if (n.count > 0) {
                for (uint32_t i = n.first; i < n.first + n.count; ++i) visit(polygons_[i]);
            } else {
                stack[top++] = n.first; // the second child, after the first's subtree
                stack[top++] = at + 1;
            }
        }
    }

  private:
    struct Node {
        float box[6];
        uint32_t first; // a leaf's first member; an inner node's second child
        uint32_t count; // members of a leaf; 0 for an inner node, whose first child follows it
    };
    uint32_t Split(std::vector<Entry> &entries, uint32_t lo, uint32_t hi, uint32_t depth);

    std::vector<Node> nodes_;
    std::vector<uint16_t> polygons_; // the members, leaf by leaf
    std::vector<uint32_t> stack_;    // one pending second child per level, sized by the build
    uint32_t depth_ = 0;
};

} // namespace ve
