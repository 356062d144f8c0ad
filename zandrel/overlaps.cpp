#include "overlaps.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

namespace zandrel {

namespace {

// A box in the grid of its level: cells of 2^level, numbered by floor(coordinate / 2^level).
struct Entry {
    int64_t cx;
    int64_t cy;
    int32_t level;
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
    // A product by 2^-level where that is a normal double (the common case, and cheaper).
    const double scale =
        level > -1000 && level < 1000 ? std::bit_cast<double>(uint64_t(1023 - level) << 52) : 0;
    return static_cast<int64_t>(std::floor(scale != 0 ? v * scale : std::ldexp(v, -level)));
}

double common_area(const Rect& a, const Rect& b) {
    const double w = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
    const double h = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
    return w > 0 && h > 0 ? w * h : 0;
}

// The pairs by their first box, then their second: a counting sort by the first, then each
// (short) run of one first box sorted by the second.
void order(std::vector<Overlap>& pairs, std::size_t boxes) {
    std::vector<uint32_t> starts(boxes + 1, 0);
    for (const Overlap& o : pairs) {
        ++starts[o.a + 1];
    }
    for (std::size_t i = 1; i <= boxes; ++i) {
        starts[i] += starts[i - 1];
    }
    std::vector<Overlap> sorted(pairs.size());
    for (const Overlap& o : pairs) {
        sorted[starts[o.a]++] = o;
    }
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j].a == sorted[i].a) {
            ++j;
        }
        std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(i),
                  sorted.begin() + static_cast<std::ptrdiff_t>(j),
                  [](const Overlap& x, const Overlap& y) { return x.b < y.b; });
        i = j;
    }
    pairs = std::move(sorted);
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
    entries.reserve(n);
    out.pairs.reserve(std::min<uint64_t>(max_pairs, 4 * n));
    for (uint64_t i = 0; i < n; ++i) {
        const Rect& r = rects[i];
        if (!usable(r)) {
            continue;
        }
        // 2^level > the larger side.
        const int level =
            std::max(finest, std::ilogb(std::max(r.max_x - r.min_x, r.max_y - r.min_y)) + 1);
        entries.push_back(
            {cell(r.min_x, level), cell(r.min_y, level), level, static_cast<uint32_t>(i)});
    }
    std::sort(entries.begin(), entries.end(), before);
    std::vector<int> levels;
    for (const Entry& e : entries) {
        if (levels.empty() || levels.back() != e.level) {
            levels.push_back(e.level);
        }
    }

    // Looks at the boxes of `level` from `c` on in cell row `cx`, up to cell `y1` of the row;
    // false when a limit is reached.
    const auto scan = [&](const Entry& e, std::vector<Entry>::const_iterator c, int level,
                          int64_t cx, int64_t y1) {
        const Rect& r = rects[e.index];
        for (; c != entries.end() && c->level == level && c->cx == cx && c->cy <= y1; ++c) {
            // A pair of one level is looked at from its first box only.
            if (c->index == e.index || (level == e.level && c->index < e.index)) {
                continue;
            }
            if (++out.tests > max_tests) {
                return false;
            }
            const double area = common_area(r, rects[c->index]);
            if (area > tolerance) {
                if (out.pairs.size() == max_pairs) {
                    return false;
                }
                out.pairs.push_back(
                    {std::min(e.index, c->index), std::max(e.index, c->index), area});
            }
        }
        return true;
    };

    // The boxes are taken in the order of their cells: in their own level, where a box's
    // partners start (one row to the left, one cell below) moves only forward, one cursor for
    // each of the three rows; in a coarser level they are looked up.
    std::vector<Entry>::const_iterator row[3] = {entries.begin(), entries.begin(), entries.begin()};
    for (const Entry& e : entries) {
        const Rect& r = rects[e.index];
        for (auto level = std::lower_bound(levels.begin(), levels.end(), e.level);
             level != levels.end(); ++level) {
            // A box of this level is narrower than a cell: its lower left corner lies at most
            // one cell to the left of, or below, this box's own.
            const int64_t x0 = cell(r.min_x, *level) - 1, x1 = cell(r.max_x, *level);
            const int64_t y0 = cell(r.min_y, *level) - 1, y1 = cell(r.max_y, *level);
            for (int64_t cx = x0; cx <= x1; ++cx) {
                const Entry from{cx, y0, *level, 0};
                std::vector<Entry>::const_iterator c;
                if (*level == e.level && cx - x0 < 3) {
                    auto& cursor = row[cx - x0];
                    while (cursor != entries.end() && before(*cursor, from)) {
                        ++cursor;
                    }
                    c = cursor;
                } else {
                    c = std::lower_bound(entries.begin(), entries.end(), from, before);
                }
                if (!scan(e, c, *level, cx, y1)) {
                    out.complete = false;
                    order(out.pairs, n);
                    return out;
                }
            }
        }
    }
    order(out.pairs, n);
    return out;
}

} // namespace zandrel
