// The statistics of the points (zandrel_stats): the figures of real files against a reader of
// the test's own, LAZ files against their LAS twins, the density grid (its origin at the data's
// minimum, its second look, its coarser cell), GPS time as UTC at the leap seconds, the empty
// file and the file whose times are all 0, the check and the statistics in one decode, and the
// command's text and JSON.
#include "check_support.hpp"
#include "laz_support.hpp"

#include "check.hpp"
#include "stats.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>

using namespace testsupport;
using namespace zandrel;

namespace {

// --- a reader of the test's own

struct Figures {
    uint64_t points = 0;
    std::map<unsigned, std::array<uint64_t, 5>> classes; // count, synthetic, key, withheld, overlap
    std::map<std::pair<unsigned, unsigned>, uint64_t> returns;
    unsigned i_lo = 65535, i_hi = 0, u_lo = 255, u_hi = 0, s_lo = 65535, s_hi = 0;
    double a_lo = 1e9, a_hi = -1e9;
    std::set<unsigned> sources;
    std::array<uint64_t, 4> channels{};
    std::array<unsigned, 3> c_lo{65535, 65535, 65535}, c_hi{};
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    bool t_any = false, tz_any = false;
    double t_lo = 0, t_hi = 0, tz_lo = 0, tz_hi = 0;
};

// Reads every whole record of a LAS file field by field, from the layout's own offsets: the
// records from the offset to the data up to the first EVLR (1.4+) or the waveform data (1.3+),
// else the end of the file.
Figures read_figures(const Bytes& b) {
    Figures f;
    const unsigned minor = b[25];
    const unsigned format = b[104] & 0x3F;
    const uint16_t length = get<uint16_t>(b, 105);
    const uint32_t offset = get<uint32_t>(b, 96);
    uint64_t end = b.size();
    if (minor >= 4 && get<uint32_t>(b, 243) > 0) {
        const uint64_t evlr = get<uint64_t>(b, 235);
        if (evlr >= offset && evlr <= b.size()) {
            end = evlr;
        }
    }
    // Waveform data packets inside the file (global encoding bit 1) follow the records.
    if (minor >= 3 && (get<uint16_t>(b, 6) & 2) != 0) {
        const uint64_t waves = get<uint64_t>(b, 227);
        if (waves >= offset && waves < end) {
            end = waves;
        }
    }
    const bool legacy = format <= 5;
    const bool gps = format == 1 || format >= 3;
    const int rgb_at = format == 2 ? 20 : format == 3 || format == 5 ? 28 : format >= 7 ? 30 : -1;
    const bool rgb = rgb_at > 0 && format != 4 && format != 6 && format != 9;
    for (uint64_t at = offset; at + length <= end; at += length) {
        const unsigned char* p = b.data() + at;
        Bytes rec(p, p + length);
        ++f.points;
        unsigned cls, flags, r, n, psid;
        double angle;
        if (legacy) {
            cls = rec[15] & 31;
            flags = rec[15] >> 5; // synthetic, key-point, withheld
            r = rec[14] & 7;
            n = (rec[14] >> 3) & 7;
            angle = static_cast<int8_t>(rec[16]);
            psid = get<uint16_t>(rec, 18);
        } else {
            cls = rec[16];
            flags = rec[15] & 15;
            r = rec[14] & 15;
            n = rec[14] >> 4;
            angle = get<int16_t>(rec, 18) * 0.006;
            psid = get<uint16_t>(rec, 20);
            ++f.channels[(rec[15] >> 4) & 3];
        }
        auto& c = f.classes[cls];
        ++c[0];
        for (int k = 0; k < 4; ++k) {
            c[k + 1] += (flags >> k) & 1;
        }
        ++f.returns[{r, n}];
        const unsigned intensity = get<uint16_t>(rec, 12);
        f.i_lo = std::min(f.i_lo, intensity);
        f.i_hi = std::max(f.i_hi, intensity);
        f.a_lo = std::min(f.a_lo, angle);
        f.a_hi = std::max(f.a_hi, angle);
        f.u_lo = std::min<unsigned>(f.u_lo, rec[17]);
        f.u_hi = std::max<unsigned>(f.u_hi, rec[17]);
        f.s_lo = std::min(f.s_lo, psid);
        f.s_hi = std::max(f.s_hi, psid);
        f.sources.insert(psid);
        for (int a = 0; a < 3; ++a) {
            const double v = get<int32_t>(rec, 4 * a) * get<double>(b, 131 + 8 * a) +
                             get<double>(b, 155 + 8 * a);
            f.lo[a] = std::min(f.lo[a], v);
            f.hi[a] = std::max(f.hi[a], v);
        }
        if (rgb) {
            for (int k = 0; k < 3; ++k) {
                const unsigned v = get<uint16_t>(rec, rgb_at + 2 * k);
                f.c_lo[k] = std::min(f.c_lo[k], v);
                f.c_hi[k] = std::max(f.c_hi[k], v);
            }
        }
        if (gps) {
            const double t = get<double>(rec, legacy ? 20 : 22);
            if (std::isfinite(t)) {
                f.t_lo = f.t_any ? std::min(f.t_lo, t) : t;
                f.t_hi = f.t_any ? std::max(f.t_hi, t) : t;
                f.t_any = true;
                if (t != 0.0) {
                    f.tz_lo = f.tz_any ? std::min(f.tz_lo, t) : t;
                    f.tz_hi = f.tz_any ? std::max(f.tz_hi, t) : t;
                    f.tz_any = true;
                }
            }
        }
    }
    return f;
}

// The density grid of the points of a LAS file counted the test's way: cells from the data's
// least X and Y, withheld points left out.
struct Density {
    uint64_t points = 0, first = 0, cells = 0;
    double median = 0;
};

Density read_density(const Bytes& b, double cell) {
    const unsigned format = b[104] & 0x3F;
    const uint16_t length = get<uint16_t>(b, 105);
    const uint32_t offset = get<uint32_t>(b, 96);
    const Figures f = read_figures(b);
    std::map<std::pair<int64_t, int64_t>, uint64_t> grid;
    Density d;
    for (uint64_t i = 0; i < f.points; ++i) {
        const std::size_t at = offset + i * length;
        const bool withheld = format <= 5 ? (b[at + 15] & 0x80) != 0 : (b[at + 15] & 0x04) != 0;
        if (withheld) {
            continue;
        }
        const double x = get<int32_t>(b, at) * get<double>(b, 131) + get<double>(b, 155);
        const double y = get<int32_t>(b, at + 4) * get<double>(b, 139) + get<double>(b, 163);
        ++grid[{static_cast<int64_t>(std::floor((x - f.lo[0]) / cell)),
                static_cast<int64_t>(std::floor((y - f.lo[1]) / cell))}];
        ++d.points;
        const unsigned r = format <= 5 ? b[at + 14] & 7 : b[at + 14] & 15;
        d.first += r == 1 ? 1 : 0;
    }
    std::vector<uint64_t> counts;
    for (const auto& [key, n] : grid) {
        counts.push_back(n);
    }
    std::sort(counts.begin(), counts.end());
    d.cells = counts.size();
    if (!counts.empty()) {
        const std::size_t m = counts.size() / 2;
        d.median = counts.size() % 2 ? counts[m] : (counts[m - 1] + counts[m]) / 2.0;
    }
    return d;
}

// --- the library's report

struct Stats {
    int status = 0;
    std::shared_ptr<zandrel_stats_report> r;
    const zandrel_stats_report* operator->() const { return r.get(); }
};

Stats stats_of(const std::string& path, double cell = 1.0, unsigned threads = 1,
               unsigned flags = 0) {
    zandrel_stats_report* report = nullptr;
    Stats out;
    out.status = zandrel_stats(path.c_str(), flags, threads, cell, &report);
    out.r.reset(report, zandrel_stats_free);
    return out;
}

// The report against the reader's figures.
void expect_figures(const zandrel_stats_report& r, const Figures& f) {
    ASSERT_EQ(r.points, f.points);
    std::map<unsigned, std::array<uint64_t, 5>> classes;
    for (unsigned v = 0; v < 256; ++v) {
        const zandrel_class_count& c = r.classes[v];
        if (c.count != 0) {
            classes[v] = {c.count, c.synthetic, c.keypoint, c.withheld, c.overlap};
        }
    }
    EXPECT_EQ(classes, f.classes);
    std::map<std::pair<unsigned, unsigned>, uint64_t> returns;
    for (unsigned a = 0; a < 16; ++a) {
        for (unsigned b = 0; b < 16; ++b) {
            if (r.returns[a][b] != 0) {
                returns[{a, b}] = r.returns[a][b];
            }
        }
    }
    EXPECT_EQ(returns, f.returns);
    if (f.points == 0) {
        return;
    }
    EXPECT_EQ(r.intensity_min, f.i_lo);
    EXPECT_EQ(r.intensity_max, f.i_hi);
    EXPECT_NEAR(r.scan_angle_min, f.a_lo, 1e-9);
    EXPECT_NEAR(r.scan_angle_max, f.a_hi, 1e-9);
    EXPECT_EQ(r.user_data_min, f.u_lo);
    EXPECT_EQ(r.user_data_max, f.u_hi);
    EXPECT_EQ(r.point_source_min, f.s_lo);
    EXPECT_EQ(r.point_source_max, f.s_hi);
    EXPECT_EQ(r.point_source_distinct, f.sources.size());
    if (r.has_channels) {
        EXPECT_EQ(std::vector<uint64_t>(r.scanner_channel, r.scanner_channel + 4),
                  std::vector<uint64_t>(f.channels.begin(), f.channels.end()));
    }
    if (r.has_rgb) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(r.rgb_min[k], f.c_lo[k]);
            EXPECT_EQ(r.rgb_max[k], f.c_hi[k]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(r.min[a], f.lo[a]) << a;
        EXPECT_EQ(r.max[a], f.hi[a]) << a;
    }
    EXPECT_EQ(r.gps_any != 0, f.t_any);
    EXPECT_EQ(r.gps_nonzero_any != 0, f.tz_any);
    if (f.t_any) {
        EXPECT_EQ(r.gps_min, f.t_lo);
        EXPECT_EQ(r.gps_max, f.t_hi);
    }
    if (f.tz_any) {
        EXPECT_EQ(r.gps_min_nonzero, f.tz_lo);
        EXPECT_EQ(r.gps_max_nonzero, f.tz_hi);
    }
}

void expect_density(const zandrel_stats_report& r, const Density& d, double cell) {
    ASSERT_EQ(r.has_density, d.cells > 0 ? 1 : 0);
    EXPECT_EQ(r.cell, cell);
    EXPECT_EQ(r.cells, d.cells);
    EXPECT_EQ(r.density_points, d.points);
    EXPECT_EQ(r.density_first_returns, d.first);
    EXPECT_EQ(r.points_per_cell_median, d.median);
    if (d.cells > 0) {
        EXPECT_DOUBLE_EQ(r.points_per_cell_mean, static_cast<double>(d.points) / d.cells);
        EXPECT_DOUBLE_EQ(r.density_all, d.points / (d.cells * cell * cell));
        EXPECT_DOUBLE_EQ(r.density_first, d.first / (d.cells * cell * cell));
    }
}

class StatsRealLas : public RealLasFolder {};

// A handful of files of each version and format family: LAS 1.0 to 1.4, formats 0, 1, 2, 3
// and 6, colours, times of both encodings, EVLRs after the records, a NaN time.
TEST_F(StatsRealLas, FiguresMatchAReaderOfTheTestsOwn) {
    for (const char* name :
         {"pdal__1.0_0.las", "liblas__1.1_1.las", "simple1_1.las", "1.2-with-color.las",
          "sample_c.las", "mvk-thin.las", "vegetation_1_3.las", "simple1_3.las", "test1_4.las",
          "1_4_w_evlr.las", "gps-time-nan.las", "bad_points_1.1.las", "autzen_trim.las",
          "point-color.las"}) {
        SCOPED_TRACE(name);
        const std::string path = (folder() / name).string();
        const Bytes b = read_file(path);
        const Stats s = stats_of(path, 2.0);
        ASSERT_EQ(s.status, ZANDREL_OK) << s->detail;
        expect_figures(*s.r, read_figures(b));
        // With cells of 2 units the grid of these files fits at the cell asked for.
        expect_density(*s.r, read_density(b, 2.0), 2.0);
    }
}

// By return: the points of each return number, from the matrix; the recount compares the same.
TEST_F(StatsRealLas, ByReturnAddsUpTheMatrixAndPercentagesTheClasses) {
    const Stats s = stats_of((folder() / "sample_c.las").string());
    ASSERT_EQ(s.status, ZANDREL_OK);
    uint64_t all = 0;
    for (unsigned r = 1; r < 16; ++r) {
        uint64_t row = 0;
        for (unsigned n = 0; n < 16; ++n) {
            row += s->returns[r][n];
        }
        EXPECT_EQ(s->by_return[r - 1], row) << r;
        all += row;
    }
    for (unsigned n = 0; n < 16; ++n) {
        all += s->returns[0][n];
    }
    EXPECT_EQ(all, s->points);
    EXPECT_EQ(s->flags.count, s->points);
}

class StatsLazTwins : public testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(LAZ_DATA_DIR)) {
            GTEST_SKIP() << "no LAZ folder at " << LAZ_DATA_DIR;
        }
    }
};

// Every figure of a LAZ file is its LAS twin's, on one thread and on several; the twins' figures
// are the reader's.
TEST_F(StatsLazTwins, GiveTheFiguresOfTheirLasTwins) {
    const fs::path dir = LAZ_DATA_DIR;
    for (const char* stem : {"edge1", "edge6", "edge8", "lazperf_autzen_trim", "lazperf_1815",
                             "laspy_1_4_w_evlr", "lazrs_point-time-color", "lazrs_extra-bytes",
                             "lazperf_point10-1.0", "lazperf_no-points-1.3", "laspy_simple"}) {
        SCOPED_TRACE(stem);
        const std::string las = (dir / (std::string(stem) + ".las")).string();
        const std::string laz = (dir / (std::string(stem) + ".laz")).string();
        const Stats plain = stats_of(las);
        ASSERT_EQ(plain.status, ZANDREL_OK) << plain->detail;
        expect_figures(*plain.r, read_figures(read_file(las)));
        for (unsigned threads : {1u, 3u}) {
            const Stats packed = stats_of(laz, 1.0, threads);
            ASSERT_EQ(packed.status, ZANDREL_OK) << packed->detail;
            EXPECT_EQ(packed->compressed, 1);
            zandrel_stats_report a = *plain.r, b = *packed.r;
            // What the files say of themselves may differ; the figures of the points may not.
            a.header = b.header = zandrel_header{};
            a.compressed = b.compressed = 0;
            a.unit = b.unit = 0;
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << threads << " threads";
        }
    }
}

// --- the density grid

CheckPoint at(int32_t x, int32_t y, uint8_t r = 1, uint8_t n = 1, uint8_t flags = 0) {
    CheckPoint p;
    p.x = x;
    p.y = y;
    p.r = r;
    p.n = n;
    p.flags = flags;
    return p;
}

// Cells begin at the data's least X and Y, not at zero or at the header's bounds; withheld points
// stay out unless asked for; first returns are counted apart.
TEST(StatsDensity, CellsStartAtTheDataAndLeaveWithheldPointsOut) {
    TempDir dir;
    CheckFile f = las12(1);
    // Scale 0.01: X 1.50 and 2.49 share cell 0 from 1.50, but not cells from 0 (1 and 2).
    f.offset[0] = f.offset[1] = 0.0;
    f.points = {at(150, 150), at(249, 249, 2, 2), at(250, 150), at(150, 350),
                at(151, 151, 1, 1, 4 /* withheld */)};
    const std::string path = (dir.path() / "grid.las").string();
    write_file(path, f.bytes());
    const Stats s = stats_of(path);
    ASSERT_EQ(s.status, ZANDREL_OK);
    EXPECT_EQ(s->cells, 3u); // (0,0) holds two, (1,0) one, (0,2) one
    EXPECT_EQ(s->density_points, 4u);
    EXPECT_EQ(s->density_first_returns, 3u);
    EXPECT_EQ(s->points_per_cell_median, 1.0);
    EXPECT_DOUBLE_EQ(s->density_all, 4.0 / 3.0);
    const Stats with = stats_of(path, 1.0, 1, ZANDREL_STATS_WITHHELD);
    EXPECT_EQ(with->cells, 3u);
    EXPECT_EQ(with->density_points, 5u);
    EXPECT_EQ(with->points_per_cell_median, 1.0);
    expect_density(*s.r, read_density(f.bytes(), 1.0), 1.0);
}

// A header whose bounds are not the data's (wider, narrower, or no box at all) gives the grid
// of the data's bounds: the records are read again for it.
TEST(StatsDensity, HeaderBoundsThatAreNotTheDatasAreNotTrusted) {
    TempDir dir;
    CheckFile f = las14_format6();
    f.points.clear();
    for (int i = 0; i < 40; ++i) {
        f.points.push_back(at(1000 + 37 * i, 5000 + 53 * (i % 7)));
    }
    const Bytes good = f.bytes();
    struct Case {
        const char* name;
        double min_x, max_x;
    } cases[] = {{"wider", -1e6, 1e6},
                 {"narrower", 10.5, 11.0},
                 {"nan", NAN, NAN},
                 {"off by a step", 10.01, 24.43}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        put(b, 187, c.min_x); // min X
        put(b, 179, c.max_x); // max X
        const std::string path = (dir.path() / (std::string(c.name) + ".las")).string();
        write_file(path, b);
        for (double cell : {1.0, 0.3}) {
            const Stats s = stats_of(path, cell);
            ASSERT_EQ(s.status, ZANDREL_OK);
            expect_density(*s.r, read_density(good, cell), cell);
        }
    }
}

// A grid that would pass its memory takes the least whole multiple of the cell that fits, and
// says so; the cells then start at the data's minimum as well.
TEST(StatsDensity, AGridTooLargeTakesTheLeastWholeMultipleThatFits) {
    TempDir dir;
    CheckFile f = las12(0);
    f.scale[0] = f.scale[1] = 1.0;
    f.offset[0] = f.offset[1] = 0.0;
    // 100 km square at cell 1: 10^10 cells.
    f.points = {at(0, 0), at(100000, 100000), at(30000, 70001), at(30001, 70002)};
    const std::string path = (dir.path() / "wide.las").string();
    write_file(path, f.bytes());
    const Stats s = stats_of(path);
    ASSERT_EQ(s.status, ZANDREL_OK);
    // The test's own search: cells (floor(100000 / k) + 1)^2 within 32 MiB of 4-byte counts.
    double k = 1;
    while ((std::floor(100000 / k) + 1) * (std::floor(100000 / k) + 1) > 8388608) {
        ++k;
    }
    EXPECT_EQ(s->coarsened, 1);
    EXPECT_EQ(s->cell_requested, 1.0);
    EXPECT_EQ(s->cell, k);
    expect_density(*s.r, read_density(f.bytes(), k), k);

    // A strip 1.5 million cells long fits the grid, but not the tables of its cells' edges: each
    // point's cell is then found by the formula, with the same figures.
    f.points = {at(0, 0), at(1500000, 0), at(700000, 0), at(700000, 0), at(3, 0)};
    const std::string strip = (dir.path() / "strip.las").string();
    write_file(strip, f.bytes());
    const Stats t = stats_of(strip);
    ASSERT_EQ(t.status, ZANDREL_OK);
    EXPECT_EQ(t->coarsened, 0);
    expect_density(*t.r, read_density(f.bytes(), 1.0), 1.0);
}

// Every raw value of a stretch, at scales that do not divide the cell (cells of 4 or 5 raw
// steps, of one, of none), on one thread and on two: each point in the cell of the formula, those
// on a cell's edge included.
TEST(StatsDensity, EveryRawValueFallsInTheCellOfTheFormula) {
    TempDir dir;
    struct Case {
        double scale, offset, cell;
    } cases[] = {{0.07, 0.0, 0.3}, {0.01, 0.005, 0.3}, {0.001, -3.2, 0.0015},
                 {0.5, 0.0, 0.5},  {0.01, 0.0, 0.004}, {0.03, 1.0, 2.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " cell " << c.cell);
        CheckFile f = las12(0);
        f.scale[0] = f.scale[1] = c.scale;
        f.offset[0] = f.offset[1] = c.offset;
        f.points.clear();
        for (int32_t v = -1500; v < 1500; ++v) {
            f.points.push_back(at(v, (v * 7) % 100));
        }
        const std::string path = (dir.path() / "stretch.las").string();
        write_file(path, f.bytes());
        for (unsigned threads : {1u, 2u}) {
            const Stats s = stats_of(path, c.cell, threads);
            ASSERT_EQ(s.status, ZANDREL_OK);
            expect_density(*s.r, read_density(f.bytes(), c.cell), c.cell);
        }
    }
}

// A file of 200,000 records (5.6 MB) is read on several threads: alone, or beside the check (in
// chunks put in order), with a grid small enough for one a thread or too large for that, the
// figures are those of the test's own reader.
TEST(StatsDensity, SeveralThreadsBesideTheCheckGiveTheFiguresOfTheTestsReader) {
    TempDir dir;
    for (const int32_t step : {1, 5}) { // 400 x 500 cells, or 2000 x 2500 (20 MB of counts)
        SCOPED_TRACE(step);
        CheckFile f = las12(1);
        f.offset[0] = f.offset[1] = 0.0;
        f.points.resize(200000);
        for (int32_t i = 0; i < 200000; ++i) {
            CheckPoint& p = f.points[static_cast<std::size_t>(i)];
            p.x = (i % 400) * 100 * step + i % 7;
            p.y = (i / 400) * 100 * step + i % 5;
            p.cls = static_cast<uint8_t>(1 + i % 9);
            p.t = 1000.0 + i * 1e-3;
        }
        const Bytes bytes = f.bytes();
        const std::string path = (dir.path() / "large.las").string();
        write_file(path, bytes);
        const Figures figures = read_figures(bytes);
        const Density density = read_density(bytes, 1.0);
        for (unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(threads);
            const Stats alone = stats_of(path, 1.0, threads);
            ASSERT_EQ(alone.status, ZANDREL_OK);
            expect_figures(*alone.r, figures);
            expect_density(*alone.r, density, 1.0);
            zandrel_check_report* check = nullptr;
            zandrel_stats_report* beside = nullptr;
            ASSERT_EQ(
                zandrel_check_stats(path.c_str(), 0, 0, threads, nullptr, 0, 1.0, &check, &beside),
                ZANDREL_OK);
            zandrel_check_free(check);
            const std::shared_ptr<zandrel_stats_report> kept(beside, zandrel_stats_free);
            expect_figures(*kept, figures);
            expect_density(*kept, density, 1.0);
        }
    }
}

// --- GPS time

// Known GPS seconds of UTC instants around the leap seconds of 1981, 2015 and 2016; the second
// inserted shows as :60.
TEST(StatsGpsTime, UtcAtTheLeapSecondEdges) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "1980-01-06T00:00:00.000Z"},
        {46828799.0, "1981-06-30T23:59:59.000Z"},
        {46828800.5, "1981-06-30T23:59:60.500Z"},
        {46828801.0, "1981-07-01T00:00:00.000Z"},
        {1119744015.0, "2015-06-30T23:59:59.000Z"},
        {1119744016.0, "2015-06-30T23:59:60.000Z"},
        {1119744017.0, "2015-07-01T00:00:00.000Z"},
        {1167264016.0, "2016-12-31T23:59:59.000Z"},
        {1167264017.999, "2016-12-31T23:59:60.999Z"},
        {1167264018.0, "2017-01-01T00:00:00.000Z"},
        {1167264018.0 + 86400 * 365 + 0.25, "2018-01-01T00:00:00.250Z"},
    };
    for (const auto& [s, want] : cases) {
        char text[32];
        EXPECT_TRUE(zandrel::gps_to_utc(s, text)) << s;
        EXPECT_STREQ(text, want) << std::fixed << s;
    }
    for (double bad : {-1.0, double(NAN), double(INFINITY), 1e12}) {
        char text[32] = "x";
        EXPECT_FALSE(zandrel::gps_to_utc(bad, text)) << bad;
        EXPECT_STREQ(text, "");
    }
    EXPECT_EQ(zandrel::leap_seconds_at(1167264017.5), 17);
    EXPECT_EQ(zandrel::leap_seconds_at(1167264018.0), 18);
}

// The encodings through a file: adjusted standard (s = t + 10^9), LAS 1.5 offset (s = t + 10^6
// N), week time as day and time, and no date for the invalid encoding.
TEST(StatsGpsTime, EachEncodingThroughAFile) {
    TempDir dir;
    struct Case {
        const char* name;
        uint8_t minor;
        uint16_t encoding, offset;
        double t0, t1;
        int label;
        const char* lo;
        const char* hi;
    } cases[] = {
        {"adjusted", 4, 0x11, 0, 1167264016.0 - 1e9, 1167264018.0 - 1e9,
         ZANDREL_GPS_ADJUSTED_STANDARD, "2016-12-31T23:59:59.000Z", "2017-01-01T00:00:00.000Z"},
        {"offset", 5, 0x51, 1167, 264016.0, 264018.5, ZANDREL_GPS_OFFSET,
         "2016-12-31T23:59:59.000Z", "2017-01-01T00:00:00.500Z"},
        {"week", 4, 0x10, 0, 2 * 86400 + 3661.25, 6 * 86400 + 86399.5, ZANDREL_GPS_WEEK,
         "Tue 01:01:01.250", "Sat 23:59:59.500"},
        {"invalid", 5, 0x50, 3, 10.0, 20.0, ZANDREL_GPS_INVALID, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckFile f = las14_format6();
        f.minor = c.minor;
        f.encoding = c.encoding;
        f.time_offset = c.offset;
        f.points = {at(1, 1), at(2, 2), at(3, 3)};
        f.points[0].t = c.t1;
        f.points[1].t = 0.0; // not a time: left out of the dates
        f.points[2].t = c.t0;
        const std::string path = (dir.path() / (std::string(c.name) + ".las")).string();
        write_file(path, f.bytes());
        const Stats s = stats_of(path);
        ASSERT_EQ(s.status, ZANDREL_OK) << s->detail;
        EXPECT_EQ(s->gps_encoding, c.label);
        EXPECT_EQ(s->gps_min, 0.0);
        EXPECT_EQ(s->gps_min_nonzero, c.t0);
        EXPECT_EQ(s->gps_max_nonzero, c.t1);
        EXPECT_STREQ(s->gps_min_text, c.lo);
        EXPECT_STREQ(s->gps_max_text, c.hi);
    }
}

// The example date, from a real file of adjusted standard time.
TEST_F(StatsRealLas, AdjustedStandardTimeAsUtc) {
    const Stats s = stats_of((folder() / "test1_4.las").string());
    ASSERT_EQ(s.status, ZANDREL_OK);
    EXPECT_EQ(s->gps_encoding, ZANDREL_GPS_ADJUSTED_STANDARD);
    EXPECT_STREQ(s->gps_min_text, "2014-05-03T18:36:44.534Z");
}

// --- files with nothing to count

TEST(StatsEdges, EmptyFileAndTimesAllZero) {
    TempDir dir;
    CheckFile empty = las14_format6();
    empty.points.clear();
    const std::string none = (dir.path() / "none.las").string();
    write_file(none, empty.bytes());
    const Stats e = stats_of(none);
    ASSERT_EQ(e.status, ZANDREL_OK);
    EXPECT_EQ(e->points, 0u);
    EXPECT_EQ(e->has_density, 0);
    EXPECT_EQ(e->gps_any, 0);
    EXPECT_EQ(e->flags.count, 0u);

    CheckFile zeros = las14_format6();
    for (CheckPoint& p : zeros.points) {
        p.t = 0.0;
    }
    const std::string zero = (dir.path() / "zero.las").string();
    write_file(zero, zeros.bytes());
    const Stats z = stats_of(zero);
    ASSERT_EQ(z.status, ZANDREL_OK);
    EXPECT_EQ(z->gps_any, 1);
    EXPECT_EQ(z->gps_min, 0.0);
    EXPECT_EQ(z->gps_max, 0.0);
    EXPECT_EQ(z->gps_nonzero_any, 0);
    EXPECT_STREQ(z->gps_min_text, "");

    // The command: nulls for what an empty file lacks, no date for times all 0.
    const Outcome out = run_program({ZANDREL_PATH, "stats", "--json", none, zero});
    EXPECT_EQ(out.status, 0) << out.out;
    std::istringstream lines(out.out);
    std::string line;
    std::getline(lines, line);
    const auto a = nlohmann::json::parse(line);
    EXPECT_EQ(a["points"], 0);
    EXPECT_TRUE(a["intensity"].is_null());
    EXPECT_TRUE(a["density"].is_null());
    EXPECT_TRUE(a["gps_time"]["min"].is_null());
    std::getline(lines, line);
    const auto b = nlohmann::json::parse(line);
    EXPECT_EQ(b["gps_time"]["min"], 0.0);
    EXPECT_TRUE(b["gps_time"]["min_nonzero"].is_null());
    EXPECT_TRUE(b["gps_time"]["utc_min"].is_null());
}

// Files that cannot be summarised: their status and no figure.
TEST(StatsEdges, FilesThatCannotBeRead) {
    TempDir dir;
    const std::string text = (dir.path() / "text.las").string();
    write_file(text, Bytes{'n', 'o', 't', ' ', 'L', 'A', 'S'});
    EXPECT_EQ(stats_of(text).status, ZANDREL_E_SIGNATURE);
    EXPECT_EQ(stats_of((dir.path() / "missing.las").string()).status, ZANDREL_E_OPEN);
    CheckFile f = las14_format6();
    Bytes b = f.bytes();
    b[104] = 42; // no such format: the records cannot be located
    const std::string odd = (dir.path() / "odd.las").string();
    write_file(odd, b);
    const Stats s = stats_of(odd);
    EXPECT_EQ(s.status, ZANDREL_E_FORMAT);
    EXPECT_NE(std::string(s->detail), "");
    zandrel_stats_report* r = nullptr;
    EXPECT_EQ(zandrel_stats(odd.c_str(), 0, 1, 0.0, &r), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(zandrel_stats(odd.c_str(), 0, 1, NAN, &r), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(r, nullptr);
}

// --- the check and the statistics in one pass

// Reads a file held in memory, counting the bytes read.
struct CountingIo {
    const Bytes* data;
    std::atomic<uint64_t>* read;
    bool info(os::FileInfo& out) const {
        out = {};
        out.regular = true;
        out.size = data->size();
        return true;
    }
    long long read_at(void* into, std::size_t n, uint64_t offset) const {
        if (offset >= data->size()) {
            return 0;
        }
        const std::size_t k =
            static_cast<std::size_t>(std::min<uint64_t>(n, data->size() - offset));
        std::memcpy(into, data->data() + offset, k);
        *read += k;
        return static_cast<long long>(k);
    }
};

// A check with the statistics reads (or decodes) the records once: as many bytes as the check
// alone; a header whose bounds are not the data's costs the statistics a second look.
TEST_F(StatsLazTwins, CheckAndStatsReadTheRecordsOnce) {
    const fs::path dir = LAZ_DATA_DIR;
    for (const char* name : {"edge6.laz", "edge6.las", "lazperf_autzen_trim.laz"}) {
        SCOPED_TRACE(name);
        const Bytes b = read_file((dir / name).string());
        std::atomic<uint64_t> alone{0}, both{0};
        {
            CountingIo io{&b, &alone};
            CheckOptions options;
            options.threads = 2;
            auto outcome = std::make_unique<CheckOutcome>(RuleSet::all());
            ASSERT_EQ(check_io(io, options, *outcome), ZANDREL_OK);
        }
        auto outcome = std::make_unique<CheckOutcome>(RuleSet::all());
        {
            CountingIo io{&b, &both};
            CheckOptions options;
            options.threads = 2;
            StatsConsumer stats(1.0, false);
            ASSERT_TRUE(stats.init());
            options.join = stats.pass();
            ASSERT_EQ(check_io(io, options, *outcome), ZANDREL_OK);
            ASSERT_TRUE(outcome->points_read);
            stats.finish();
            EXPECT_EQ(stats.totals.records, outcome->records.point_count);
            EXPECT_GT(stats.cells, 0u);
        }
        EXPECT_EQ(both.load(), alone.load());
    }
}

// The combined call gives the check's report and the statistics' report as the two calls do.
TEST_F(StatsLazTwins, CombinedCallGivesWhatEachCallGives) {
    const std::string path = (fs::path(LAZ_DATA_DIR) / "edge8.laz").string();
    zandrel_check_report* check = nullptr;
    zandrel_stats_report* stats = nullptr;
    const int status = zandrel_check_stats(path.c_str(), ZANDREL_CHECK_QUICK, 0, 2, nullptr, 0, 1.0,
                                           &check, &stats);
    ASSERT_EQ(status, ZANDREL_OK);
    std::unique_ptr<zandrel_check_report, void (*)(zandrel_check_report*)> c(check,
                                                                             zandrel_check_free);
    std::unique_ptr<zandrel_stats_report, void (*)(zandrel_stats_report*)> s(stats,
                                                                             zandrel_stats_free);
    const Found alone = check_path(path, 0, 2);
    ASSERT_EQ(check->finding_count, alone.rules.size());
    for (uint32_t i = 0; i < check->finding_count; ++i) {
        const zandrel_finding& f = check->findings[i];
        ASSERT_EQ(alone.rules.count(f.id), 1u) << f.id;
        EXPECT_EQ(alone.rules.at(f.id).count, f.count) << f.id;
    }
    EXPECT_EQ(check->quick, 0); // the statistics need the points
    const Stats one = stats_of(path, 1.0, 2);
    EXPECT_EQ(std::memcmp(one.r.get(), stats, sizeof *stats), 0);
}

// --- the command

// The JSON keys in the order, the classification by value, the returns sorted; the text
// names the classes and the unit; a file that fails gives status 2 beside one that does not.
TEST_F(StatsRealLas, CommandTextAndJson) {
    const std::string path = (folder() / "mvk-thin.las").string();
    const Outcome json = run_program({ZANDREL_PATH, "stats", "--json", "-j", "1", path});
    ASSERT_EQ(json.status, 0) << json.out;
    const auto j = nlohmann::json::parse(json.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) {
        keys.push_back(key);
    }
    // nlohmann sorts keys; the order in the text is checked below on the raw line.
    const std::vector<std::string> order{
        "\"file\"",           "\"status\"",    "\"points\"",          "\"classification\"",
        "\"flags\"",          "\"returns\"",   "\"by_return\"",       "\"intensity\"",
        "\"scan_angle_deg\"", "\"user_data\"", "\"point_source_id\"", "\"bounds\"",
        "\"gps_time\"",       "\"density\""};
    std::size_t last = 0;
    for (const std::string& key : order) {
        const std::size_t at = json.out.find(key + ":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    const Figures f = read_figures(read_file(path));
    EXPECT_EQ(j["points"], f.points);
    for (const auto& [cls, c] : f.classes) {
        EXPECT_EQ(j["classification"][std::to_string(cls)]["count"], c[0]);
        EXPECT_EQ(j["classification"][std::to_string(cls)]["withheld"], c[3]);
    }
    std::vector<std::vector<uint64_t>> returns;
    for (const auto& [rn, n] : f.returns) {
        returns.push_back({rn.first, rn.second, n});
    }
    EXPECT_EQ(j["returns"], returns);
    EXPECT_EQ(j["density"]["unit"], "US survey foot");
    EXPECT_EQ(j["gps_time"]["encoding"], "week");

    const Outcome text = run_program({ZANDREL_PATH, "stats", "-j", "1", path, "nothing.las"});
    EXPECT_EQ(text.status, 2);
    EXPECT_NE(text.out.find("  12 overlap points"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("US survey foot"), std::string::npos);
    EXPECT_NE(text.out.find("nothing.las: error:"), std::string::npos);

    for (const char* bad : {"0", "-1", "nan", "inf", "x"}) {
        EXPECT_EQ(run_program({ZANDREL_PATH, "stats", "--cell", bad, path}).status, 2) << bad;
    }
}

// check --stats: the check's verdict and the figures of the same pass, in one object.
TEST_F(StatsRealLas, CheckWithStats) {
    const std::string path = (folder() / "vegetation_1_3.las").string();
    const Outcome out = run_program({ZANDREL_PATH, "check", "--stats", "--json", path});
    EXPECT_EQ(out.status, 1) << out.out; // P05: class 11 throughout
    const auto j = nlohmann::json::parse(out.out);
    EXPECT_EQ(j["status"], "fails");
    EXPECT_EQ(j["stats"]["points"], 10683);
    EXPECT_EQ(j["stats"]["classification"]["11"]["count"], 10683);
    const Outcome text = run_program({ZANDREL_PATH, "check", "--stats", path});
    EXPECT_NE(text.out.find(": fails: P05"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  11 reserved"), std::string::npos) << text.out;
}

} // namespace

namespace {

// Records of more than a few MiB are read on several threads for the statistics alone: the same
// figures as on one, the grid counted from both (its second look too, the header's bounds off).
TEST(StatsDensity, SeveralThreadsOnPlainRecordsGiveTheSameFigures) {
    TempDir dir;
    CheckFile f = las12(1);
    f.points.clear();
    for (int i = 0; i < 200000; ++i) { // 5.6 MB of records
        CheckPoint p = at(i % 1000 * 37, i / 1000 * 41, 1 + i % 2, 2);
        p.cls = static_cast<uint8_t>(i % 7);
        p.t = 1000.0 + i;
        p.psid = static_cast<uint16_t>(i % 3);
        f.points.push_back(p);
    }
    Bytes b = f.bytes();
    const std::string path = (dir.path() / "threads.las").string();
    write_file(path, b);
    put(b, 187, -1000.0); // min X off: a second look
    const std::string off = (dir.path() / "off.las").string();
    write_file(off, b);
    for (const std::string& file : {path, off}) {
        const Stats one = stats_of(file, 0.5, 1);
        ASSERT_EQ(one.status, ZANDREL_OK);
        const Stats three = stats_of(file, 0.5, 3);
        ASSERT_EQ(three.status, ZANDREL_OK);
        EXPECT_EQ(std::memcmp(one.r.get(), three.r.get(), sizeof *one.r), 0) << file;
        expect_figures(*three.r, read_figures(f.bytes()));
        expect_density(*three.r, read_density(f.bytes(), 0.5), 0.5);
    }
}

} // namespace
