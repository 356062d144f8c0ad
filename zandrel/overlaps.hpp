// The pairs of tiles whose boxes overlap in X and Y, found through grids of cells rather than by
// testing every pair: 100,000 tiles cost a few hundred thousand box tests, not five billion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zandrel {

// A box in X and Y.
struct Rect {
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// Two boxes, by their places in the list (a < b), and the area they share.
struct Overlap {
    uint32_t a = 0;
    uint32_t b = 0;
    double area = 0;
};

struct OverlapSearch {
    std::vector<Overlap> pairs; // ordered by a, then b
    bool complete = true;       // false when a limit below stopped the search
    uint64_t tests = 0;         // candidate pairs looked at
};

// Beyond these the search stops and says so: boxes piled on one another (a header box copied
// into every file) would otherwise give billions of pairs. 0: the defaults, 2^20 pairs or 16 a
// box, and 2^26 tests plus 256 a box.
struct OverlapLimits {
    uint64_t max_pairs = 0;
    uint64_t max_tests = 0;
};

// Every pair of boxes whose common part has an area above `tolerance` (so, with 0, boxes that
// only touch are no pair). A box with a coordinate that is not finite, a minimum above its
// maximum, or no area never overlaps.
//
// Each box goes into one cell of a grid whose cells are the power of two at or above its larger
// side, at the cell of its lower left corner; a box then looks for its partners in the 3 x 3
// cells around it in its own grid and in each coarser one. Cells are powers of two in the
// coordinates' own unit, so that a cell number is an exact division.
OverlapSearch find_overlaps(std::span<const Rect> rects, double tolerance,
                            OverlapLimits limits = {});

} // namespace zandrel
