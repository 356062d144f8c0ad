// The parts of `zandrel summary` in process: the rule of outliers, the overlap search against a
// test of every pair, and the partial summary read back.
#include "delivery.hpp"
#include "overlaps.hpp"
#include "summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <tuple>

using namespace zandrel;

namespace {

// A tile of a delivery whose properties all hold "same", but `property`, which holds `value`.
FileFacts facts(const std::string& name, Property property, const std::string& value) {
    FileFacts f;
    f.file = name;
    f.read = true;
    f.tile.points = 1;
    f.values.fill("same");
    f.values[property] = value;
    return f;
}

struct OutlierCase {
    const char* name;
    std::vector<std::pair<std::string, int>> values; // value, files holding it
    std::vector<std::string> outlying;               // the values whose files are outliers
};

TEST(SummaryOutliers, AloneInAMinority) {
    const std::vector<OutlierCase> cases{
        {"one_odd_of_four", {{"a", 3}, {"b", 1}}, {"b"}},
        {"two_files_no_majority", {{"a", 1}, {"b", 1}}, {}},
        {"even_split", {{"a", 2}, {"b", 2}}, {}},
        {"majority_of_five_in_seven", {{"a", 5}, {"b", 1}, {"c", 1}}, {"b", "c"}},
        // 5% of 20 files is one file: a value of two is a group, not an outlier.
        {"one_in_twenty", {{"a", 19}, {"b", 1}}, {"b"}},
        {"two_in_twenty", {{"a", 18}, {"b", 2}}, {}},
        {"two_in_forty_two", {{"a", 40}, {"b", 2}}, {"b"}},
        // Half is no majority: nothing is alone.
        {"no_majority", {{"a", 4}, {"b", 3}, {"c", 1}}, {}},
        {"all_the_same", {{"a", 6}}, {}},
    };
    for (const OutlierCase& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d;
        int n = 0;
        for (const auto& [value, files] : c.values) {
            for (int k = 0; k < files; ++k) {
                d.add(facts("f" + std::to_string(n++), scale, value));
            }
        }
        const Findings f = find(d, 0);
        std::vector<std::string> outlying;
        for (uint32_t id = 0; id < d.values(scale).size(); ++id) {
            if (f.outlying[scale][id]) {
                outlying.push_back(d.values(scale).text(id));
            }
        }
        std::sort(outlying.begin(), outlying.end());
        EXPECT_EQ(outlying, c.outlying);
        // Each file of an outlying value is listed, with the scale as its property.
        std::size_t listed = 0;
        for (const auto& [tile, bits] : f.outliers) {
            EXPECT_EQ(bits, 1u << scale);
            ++listed;
        }
        std::size_t expected = 0;
        for (const auto& [value, files] : c.values) {
            expected += std::count(c.outlying.begin(), c.outlying.end(), value) * files;
        }
        EXPECT_EQ(listed, expected);
        // The scale must agree: a second value makes the delivery mixed.
        EXPECT_EQ(f.mixed.size(), c.values.size() > 1 ? 1u : 0u);
    }
}

// The ranking of values (most files first, then by text) and the duplicates, which leave out the
// zero GUID and file source id 0.
TEST(SummaryFindings, RankingAndDuplicates) {
    Delivery d;
    const auto tile = [&](const std::string& name, const std::string& software, uint8_t guid,
                          uint16_t source_id) {
        FileFacts f = facts(name, zandrel::software, software);
        f.tile.guid[15] = guid;
        f.tile.file_source_id = source_id;
        f.tile.has_file_source_id = true;
        d.add(std::move(f));
    };
    tile("a", "y", 0, 0);
    tile("b", "x", 1, 7);
    tile("c", "z", 0, 0);
    tile("d", "y", 1, 8);
    tile("e", "x", 2, 7);
    tile("f", "x", 2, 8);
    const Findings f = find(d, 0);
    std::vector<std::string> ranked;
    for (const uint32_t id : f.ranked[software]) {
        ranked.push_back(d.values(software).text(id));
    }
    EXPECT_EQ(ranked, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(f.same_guid, (std::vector<std::vector<uint32_t>>{{1, 3}, {4, 5}}));
    EXPECT_EQ(f.same_source_id, (std::vector<std::vector<uint32_t>>{{1, 4}, {3, 5}}));
    EXPECT_TRUE(f.mixed.empty()) << "the generating software may differ";
    EXPECT_TRUE(f.anything());
}

// Every pair by brute force, for comparison.
std::vector<std::tuple<uint32_t, uint32_t, double>> all_pairs(const std::vector<Rect>& rects,
                                                              double tolerance) {
    std::vector<std::tuple<uint32_t, uint32_t, double>> out;
    for (uint32_t a = 0; a < rects.size(); ++a) {
        for (uint32_t b = a + 1; b < rects.size(); ++b) {
            const Rect &r = rects[a], &s = rects[b];
            const double w = std::min(r.max_x, s.max_x) - std::max(r.min_x, s.min_x);
            const double h = std::min(r.max_y, s.max_y) - std::max(r.min_y, s.min_y);
            const bool boxes = std::isfinite(r.max_x - r.min_x) &&
                               std::isfinite(r.max_y - r.min_y) &&
                               std::isfinite(s.max_x - s.min_x) && std::isfinite(s.max_y - s.min_y);
            if (boxes && w > 0 && h > 0 && w * h > tolerance) {
                out.emplace_back(a, b, w * h);
            }
        }
    }
    return out;
}

std::vector<std::tuple<uint32_t, uint32_t, double>> found(const OverlapSearch& s) {
    std::vector<std::tuple<uint32_t, uint32_t, double>> out;
    for (const Overlap& o : s.pairs) {
        out.emplace_back(o.a, o.b, o.area);
    }
    return out;
}

// Boxes of many sizes (tiles, strips, a box over the whole area, points and lines of no area,
// boxes far out and inverted ones) against the test of every pair.
TEST(SummaryOverlaps, SameAsEveryPair) {
    std::mt19937_64 pick(20240613);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::uniform_real_distribution<double> at(-5000, 5000);
        std::uniform_real_distribution<double> unit(0, 1);
        std::vector<Rect> rects;
        const int n = 50 + round * 10;
        for (int i = 0; i < n; ++i) {
            const double x = at(pick), y = at(pick);
            const double kind = unit(pick);
            double w = 0, h = 0;
            if (kind < 0.5) {
                w = h = 1000 * (0.5 + unit(pick)); // tiles
            } else if (kind < 0.7) {
                w = 3 * unit(pick), h = 3000 * unit(pick); // strips
            } else if (kind < 0.75) {
                w = h = 20000; // a box over everything
            } else if (kind < 0.8) {
                w = unit(pick) < 0.5 ? 0 : 10, h = 0; // points and lines
            } else if (kind < 0.85) {
                w = -10, h = 10; // inverted
            } else {
                w = h = 1e-6 * unit(pick); // specks
            }
            rects.push_back({x, y, x + w, y + h});
        }
        rects.push_back({NAN, 0, 1, 1});
        rects.push_back({0, 0, INFINITY, 1});
        rects.push_back({1e300, 1e300, 1.0000001e300, 1.0000001e300});
        for (const double tolerance : {0.0, 1000.0}) {
            const OverlapSearch s = find_overlaps(rects, tolerance);
            EXPECT_TRUE(s.complete);
            EXPECT_EQ(found(s), all_pairs(rects, tolerance));
        }
    }
}

// A regular grid of tiles that overlap their neighbours by a tenth: each tile has at most eight
// partners, found with a few tests a tile.
TEST(SummaryOverlaps, GridOfTilesCostsFewTests) {
    std::vector<Rect> rects;
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 100; ++j) {
            const double x = 500000 + 1000.0 * i, y = 4100000 + 1000.0 * j;
            rects.push_back({x, y, x + 1100, y + 1100});
        }
    }
    const OverlapSearch s = find_overlaps(rects, 0);
    EXPECT_TRUE(s.complete);
    // Right, above, and the two diagonals: 99*100 * 2 + 99*99 * 2 pairs.
    EXPECT_EQ(s.pairs.size(), 2u * 99 * 100 + 2u * 99 * 99);
    EXPECT_LT(s.tests, 40u * rects.size());
    EXPECT_EQ(s.pairs.front().a, 0u);
    EXPECT_DOUBLE_EQ(s.pairs.front().area, 100.0 * 1100);
}

// Boxes piled on one another stop at the limits, and the search says so.
TEST(SummaryOverlaps, PiledBoxesStopAtTheLimits) {
    const std::vector<Rect> rects(2000, Rect{0, 0, 10, 10});
    const OverlapSearch pairs = find_overlaps(rects, 0, {1000, 0});
    EXPECT_FALSE(pairs.complete);
    EXPECT_EQ(pairs.pairs.size(), 1000u);
    const OverlapSearch tests = find_overlaps(rects, 0, {0, 5000});
    EXPECT_FALSE(tests.complete);
    EXPECT_EQ(tests.tests, 5001u);
    EXPECT_TRUE(find_overlaps(std::vector<Rect>(200, Rect{0, 0, 10, 10}), 0).complete);
}

// The JSON object of a delivery, as `summary --json` writes it.
std::string json_of(const Delivery& d) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return "";
    }
    write_report(f, d, find(d, 0), SummaryOptions{true, false, 0, "", ""}, nullptr);
    std::string out(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

// A partial summary read back holds the same tiles, values and unreadable files: a name and a
// header text that are not UTF-8 come back byte for byte, bounds that are not finite as such.
TEST(SummaryPartial, WrittenAndReadBack) {
    Delivery d;
    FileFacts a = facts("a\xff.las", software, "soft\xfe");
    a.tile.bytes = 1234;
    a.tile.min[0] = -1.5, a.tile.max[0] = 1e300, a.tile.min[1] = NAN;
    a.tile.guid[0] = 0xab;
    a.tile.creation_year = 2023, a.tile.creation_day = 135;
    a.values[crs] = "EPSG:32617+5703";
    a.crs_source.epsg = 32617;
    d.add(std::move(a));
    FileFacts b = facts("b.las", crs, "WKT (no code) #01234567");
    b.crs_source.wkt = "PROJCS[\"x\"]";
    b.tile.file_source_id = 9;
    b.tile.has_file_source_id = true;
    d.add(std::move(b));
    d.add_unreadable("c\x80.las", "the file cannot be opened");

    const std::string written = json_of(d);
    Delivery back;
    std::istringstream in(written);
    ASSERT_EQ(read_partial_summary(in, back), "");
    EXPECT_EQ(json_of(back), written);
    ASSERT_EQ(back.tiles().size(), 2u);
    const Tile& t = back.tiles()[0];
    EXPECT_EQ(back.name(t), "a\xff.las");
    EXPECT_EQ(back.values(software).text(t.values[software]), "soft\xfe");
    EXPECT_EQ(t.max[0], 1e300);
    EXPECT_TRUE(std::isnan(t.min[1]));
    EXPECT_EQ(t.guid[0], 0xab);
    EXPECT_FALSE(t.has_file_source_id);
    EXPECT_EQ(back.crs_source(t.values[crs]).epsg, 32617u);
    const Tile& u = back.tiles()[1];
    EXPECT_EQ(back.crs_source(u.values[crs]).wkt, "PROJCS[\"x\"]");
    EXPECT_EQ(u.file_source_id, 9);
    ASSERT_EQ(back.unreadable().size(), 1u);
    EXPECT_EQ(back.unreadable()[0].file, "c\x80.las");

    // Two parts read into one delivery hold the files of both, in their order.
    Delivery twice;
    for (int k = 0; k < 2; ++k) {
        std::istringstream again(written);
        ASSERT_EQ(read_partial_summary(again, twice), "");
    }
    EXPECT_EQ(twice.files(), 6u);
    EXPECT_EQ(twice.values(software).count(twice.tiles()[2].values[software]), 2u);
}

} // namespace
