#include "overlaps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace zandrel {

namespace {

// A box in the grid of its level: cells of 2^level, numbered by floor(coordinate / 2^level).
struct Entry {
    int level;
    int64_t cx;
    int64_t cy;
    uint32_t index;
};

bool before(const Entry& e, const Entry& f) {
    return std::tie(e.level, e.cx, e.cy, e.index) < std::tie(f.level, f.cx, f.cy, f.index);
}

bool usable(const Rect& r) {
    const double w = r.max_x - r.min_x;
    const double h = r.max_y - r.min_y;
    // Not finite (NaN included), or no area: never part of an overlap of positive area.
    return std::isfinite(r.min_x) && std::isfinite(r.min_y) && std::isfinite(w) &&
           std::isfinite(h) && w > 0 && h > 0;
}

// The cell of `v` in a grid of 2^level: exact, as the division is by a power of two; the
// levels are chosen so that every quotient lies well within 64 bits.
int64_t cell(double v, int level) {
    return static_cast<int64_t>(std::floor(std::ldexp(v, -level)));
}

double common_area(const Rect& a, const Rect& b) {
    const double w = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
    const double h = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
    return w > 0 && h > 0 ? w * h : 0;
}

} // namespace

OverlapSearch find_overlaps(std::span<const Rect> rects, double tolerance, OverlapLimits limits) {
    OverlapSearch out;
    const uint64_t n = rects.size();
    const uint64_t max_pairs =
        limits.max_pairs ? limits.max_pairs : std::max<uint64_t>(1u << 20, 16 * n);
    const uint64_t max_tests = limits.max_tests ? limits.max_tests : (uint64_t{1} << 26) + 256 * n;

    // The finest level: cells small enough for the smallest box, yet never so small that a
    // coordinate divided by one exceeds 2^61.
    double largest = 0;
    for (const Rect& r : rects) {
        if (usable(r)) {
            largest = std::max({largest, std::fabs(r.min_x), std::fabs(r.max_x), std::fabs(r.min_y),
                                std::fabs(r.max_y)});
        }
    }
    if (largest == 0) {
        return out;
    }
    const int finest = std::ilogb(largest) - 60;

    std::vector<Entry> entries;
    for (uint64_t i = 0; i < n; ++i) {
        const Rect& r = rects[i];
        if (!usable(r)) {
            continue;
        }
        // 2^level > the larger side.
        const int level =
            std::max(finest, std::ilogb(std::max(r.max_x - r.min_x, r.max_y - r.min_y)) + 1);
        entries.push_back(
            {level, cell(r.min_x, level), cell(r.min_y, level), static_cast<uint32_t>(i)});
    }
    std::sort(entries.begin(), entries.end(), before);
    std::vector<int> levels;
    for (const Entry& e : entries) {
        if (levels.empty() || levels.back() != e.level) {
            levels.push_back(e.level);
        }
    }

    for (const Entry& e : entries) {
        const Rect& r = rects[e.index];
        for (auto level = std::lower_bound(levels.begin(), levels.end(), e.level);
             level != levels.end(); ++level) {
            // A box of this level is narrower than a cell: its lower left corner lies at most
            // one cell to the left of, or below, this box's own.
            const int64_t x0 = cell(r.min_x, *level) - 1, x1 = cell(r.max_x, *level);
            const int64_t y0 = cell(r.min_y, *level) - 1, y1 = cell(r.max_y, *level);
            for (int64_t cx = x0; cx <= x1; ++cx) {
                auto c = std::lower_bound(entries.begin(), entries.end(), Entry{*level, cx, y0, 0},
                                          before);
                for (; c != entries.end() && c->level == *level && c->cx == cx && c->cy <= y1;
                     ++c) {
                    // A pair of one level is looked at from its first box only.
                    if (c->index == e.index || (*level == e.level && c->index < e.index)) {
                        continue;
                    }
                    if (++out.tests > max_tests) {
                        out.complete = false;
                        break;
                    }
                    const double area = common_area(r, rects[c->index]);
                    if (area > tolerance) {
                        if (out.pairs.size() == max_pairs) {
                            out.complete = false;
                            break;
                        }
                        out.pairs.push_back(
                            {std::min(e.index, c->index), std::max(e.index, c->index), area});
                    }
                }
                if (!out.complete) {
                    break;
                }
            }
            if (!out.complete) {
                break;
            }
        }
        if (!out.complete) {
            break;
        }
    }
    std::sort(out.pairs.begin(), out.pairs.end(), [](const Overlap& x, const Overlap& y) {
        return std::tie(x.a, x.b) < std::tie(y.a, y.b);
    });
    return out;
}

} // namespace zandrel
