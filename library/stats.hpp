// What is in a file's point records (zandrel_stats): the classes with their flags, the returns,
// the ranges of the attributes, the GPS time as dates and the density on a grid, gathered as one
// more consumer of the check's pass over the records (check_io), so that a file checked and
// summarised at once is read or decoded once.
//
// Each thread's gatherer keeps its own histograms and extremes (a few tens of KiB), added up at
// the end. The density grid is an array of 32-bit counts of at most kGridBytes, one for each
// thread when they fit in that together, else one for all (added to atomically): its cells start at
// the data's least X and Y, which are known only after the pass, so the grid starts at the header's
// bounds, and when these turn out not to be the data's (or the data runs outside them) the records
// are read once more for the grid alone, now from the data's bounds. A grid whose cells would not
// fit takes the least whole multiple of the cell asked for that fits, and says so.
#pragma once

#include "Zandrel_LiDAR.h"
#include "check.hpp"

#include <cstddef>
#include <cstdint>

namespace zandrel {

// The most memory of a density grid: half the 64 MiB that a run may take, so that the decoders'
// windows and the rest fit beside it.
inline constexpr std::size_t kGridBytes = std::size_t{32} << 20;
inline constexpr uint64_t kGridCells = kGridBytes / sizeof(uint32_t);
// The most entries of the tables of the cells' edges (8 bytes each); a grid of more columns and
// rows finds each point's cell by the formula.
inline constexpr uint64_t kMostEdges = uint64_t{1} << 20;
// The most buckets (8 bytes each) that find a point's cell by one look (stats.cpp); a grid that
// would need more compares with the edges.
inline constexpr uint64_t kMostBuckets = uint64_t{1} << 20;

// GPS-UTC in seconds at `s` GPS seconds since 1980-01-06T00:00:00: the leap seconds inserted
// between 1980 and the last one of the table (2017-01-01).
int leap_seconds_at(double s);

// `s` GPS seconds since 1980-01-06T00:00:00 GPS as UTC, "2016-12-31T23:59:60.500Z" (a second
// inserted shows as :60), to the millisecond, cut not rounded; false (and "") when `s` is not
// finite or lies before 1980-01-06 or after 9999.
bool gps_to_utc(double s, char (&text)[32]);

// A GPS week time (seconds from Sunday 00:00:00) as "Tue 13:22:05.120"; false (and "") outside
// [0, 604800).
bool week_time_text(double t, char (&text)[32]);

// The name of class `value` in the table of point format `format` ("ground", "reserved",
// "user definable").
const char* class_name(unsigned format, unsigned value);

// The horizontal unit of a coordinate system (ZANDREL_UNIT_): from the UNIT of the horizontal
// system of a WKT text, or from the GeoTIFF keys (model type, linear and angular units).
int crs_unit(const zandrel_crs& crs);

// The size of a density grid over [lo, hi] (X and Y) for the cell asked for: the least whole
// multiple of it whose grid has at most `most` cells; false when there is none (bounds or cell not
// finite, or an extent no cell of a double can cover).
struct GridPlan {
    double origin[2] = {};
    double cell = 0.0;      // the cell used
    double requested = 0.0; // the cell asked for
    uint64_t cols = 0, rows = 0;
};
bool plan_grid(const double lo[2], const double hi[2], double cell, uint64_t most, GridPlan& plan);

// What the statistics found, added up over the threads (the C report is filled from it).
struct StatsTotals {
    uint64_t records = 0;
    uint64_t byte14[256] = {};       // return number and number of returns (and, in 0-5, bits 6-7)
    uint64_t byte15[256] = {};       // 0-5: class and flags; 6-10: flags, channel, bits 6-7
    uint64_t class_flags[4096] = {}; // 6-10: class << 4 | the four flags
    int32_t min[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    int32_t max[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    uint32_t intensity_lo = UINT32_MAX, intensity_hi = 0;
    int32_t angle_lo = INT32_MAX, angle_hi = INT32_MIN;
    uint32_t user_lo = UINT32_MAX, user_hi = 0;
    uint32_t psid_lo = UINT32_MAX, psid_hi = 0;
    uint64_t psid_seen[1024] = {}; // a bit per point source ID
    uint32_t rgb_lo[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX}, rgb_hi[3] = {};
    // GPS times: the least and greatest finite ones, and of those not 0 (empty: lo > hi).
    double t_lo = 0.0, t_hi = 0.0, tz_lo = 0.0, tz_hi = 0.0;
    bool t_any = false, tz_any = false;
    // The density: points in the grid, first returns among them, and points that fell outside.
    uint64_t grid_points = 0, grid_first = 0, grid_missed = 0;

    void merge(const StatsTotals& part);
};

// The statistics as consumers of the check's pass: one gatherer per thread (a PassConsumer) and
// the grid they share. `join` is what check_io takes (CheckOptions::join); after a check_io that
// read the points to their end (CheckOutcome::points_read), finish() adds the threads up.
class StatsConsumer {
  public:
    // `cell`: the density grid's cell asked for; `withheld`: withheld points count in the
    // density.
    StatsConsumer(double cell, bool withheld) : cell_(cell), withheld_(withheld) {}
    ~StatsConsumer();
    StatsConsumer(const StatsConsumer&) = delete;
    StatsConsumer& operator=(const StatsConsumer&) = delete;

    // Makes the gatherers of every thread a pass may use; false when their memory cannot be had.
    bool init();
    const PassJoin* pass() const { return &join_; }
    void finish();

    // After finish().
    StatsTotals totals;
    unsigned format = 0;
    bool grid_made = false; // a density grid was counted (points, scalable coordinates)
    GridPlan grid;
    uint64_t cells = 0;          // occupied
    double median = 0.0;         // points per occupied cell
    bool grid_too_large = false; // no whole multiple of the cell fits (see plan_grid)

    // The gatherer of one thread.
    struct Gatherer;

  private:
    int prepare(const HeaderFacts& header, unsigned threads);
    bool again();
    uint32_t layers() const;
    bool make_grid(const double lo[2], const double hi[2]);
    double cell_;
    bool withheld_;
    PassJoin join_;
    unsigned threads_ = 0; // the threads of the pass
    bool second_ = false;  // the second look: the grid alone
    Gatherer* gatherers_ = nullptr;
    uint32_t* counts_ = nullptr;
    std::size_t counts_size_ = 0;
    // The grids of threads 1 on, when they all fit beside the first within kGridBytes: each
    // thread then counts in a grid of its own (added up at the end), else all in the first,
    // atomically.
    uint32_t* own_counts_ = nullptr;
    std::size_t own_size_ = 0;
    bool own_grids_ = false;
    int64_t* edges_ = nullptr;
    uint64_t* buckets_ = nullptr;
    const HeaderFacts* header_ = nullptr;
};

} // namespace zandrel
