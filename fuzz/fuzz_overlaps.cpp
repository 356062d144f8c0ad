// The overlap search of zandrel summary on arbitrary boxes, against a test of every pair.
//
// Byte 0 gives the unit of the coordinates (2^(byte - 128)), byte 1 the tolerance (0, or that
// many units squared); then 8 bytes a box: X and Y of its lower left corner as signed 16-bit
// numbers, its width and height as unsigned ones, 0xFFFF for a side that is not a number and
// from 0xFF00 a side below zero. Boxes of every level, piled or apart, touching, lines, points,
// inverted and not finite, far from zero or near it.
#include "fuzz_support.hpp"
#include "overlaps.hpp"

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

using namespace fuzzsupport;
using namespace zandrel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const double unit = std::ldexp(1.0, static_cast<int>(data[0]) - 128);
    const double tolerance = data[1] * unit * unit;
    std::vector<Rect> rects;
    for (std::size_t at = 2; at + 8 <= size && rects.size() < 600; at += 8) {
        int16_t x, y;
        uint16_t w, h;
        std::memcpy(&x, data + at, 2);
        std::memcpy(&y, data + at + 2, 2);
        std::memcpy(&w, data + at + 4, 2);
        std::memcpy(&h, data + at + 6, 2);
        const auto side = [&](uint16_t s) {
            return s == 0xFFFF ? NAN : s >= 0xFF00 ? -1.0 * (s - 0xFF00) * unit : s * unit;
        };
        rects.push_back({x * unit, y * unit, x * unit + side(w), y * unit + side(h)});
    }
    const OverlapSearch s = find_overlaps(rects, tolerance);
    FUZZ_CHECK(s.complete); // far below the limits
    std::vector<std::tuple<uint32_t, uint32_t, double>> expected;
    for (uint32_t a = 0; a < rects.size(); ++a) {
        for (uint32_t b = a + 1; b < rects.size(); ++b) {
            const Rect &r = rects[a], &q = rects[b];
            const bool boxes = std::isfinite(r.max_x - r.min_x) &&
                               std::isfinite(r.max_y - r.min_y) &&
                               std::isfinite(q.max_x - q.min_x) && std::isfinite(q.max_y - q.min_y);
            const double w = std::min(r.max_x, q.max_x) - std::max(r.min_x, q.min_x);
            const double h = std::min(r.max_y, q.max_y) - std::max(r.min_y, q.min_y);
            if (boxes && w > 0 && h > 0 && w * h > tolerance) {
                expected.emplace_back(a, b, w * h);
            }
        }
    }
    FUZZ_CHECK(s.pairs.size() == expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        FUZZ_CHECK(
            std::tie(s.pairs[k].a, s.pairs[k].b, s.pairs[k].area) ==
            std::tie(std::get<0>(expected[k]), std::get<1>(expected[k]), std::get<2>(expected[k])));
    }
    return 0;
}
