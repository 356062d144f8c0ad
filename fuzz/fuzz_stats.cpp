// The statistics of the points on arbitrary file contents, held in memory, as one more consumer
// of the check's pass (read, or decoded from LAZ chunks on two threads).
//
// Invariants: the statistics alone and beside the rules give the same figures; the records they
// count are the recount's; the class and return histograms each add up to the records; a grid
// that was counted holds every point that counts in it (none fell outside, after its second look
// if the header's bounds were not the data's) and never more cells than its plan; a GPS time
// from the input converts to a date or to nothing, never past its text.
//
// A decode is capped at 2^18 points, as in the LAZ target.
#include "fuzz_support.hpp"
#include "memory_io.hpp"
#include "stats.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace fuzzsupport;
using namespace zandrel;

namespace {

struct Run {
    int status = 0;
    bool read = false;
    std::unique_ptr<CheckOutcome> outcome;
    std::unique_ptr<StatsConsumer> stats;
};

Run run(const unsigned char* data, std::size_t size, bool rules, double cell) {
    MemoryIo io{data, size};
    CheckOptions options;
    options.threads = 2;
    options.point_limit = uint64_t{1} << 18;
    options.point_rules = rules;
    Run r;
    r.outcome = std::make_unique<CheckOutcome>(RuleSet::all());
    r.stats = std::make_unique<StatsConsumer>(cell, false);
    if (!r.stats->init()) {
        return r;
    }
    options.join = r.stats->pass();
    r.status = check_io(io, options, *r.outcome);
    r.read = r.outcome->points_read;
    if (r.status == ZANDREL_OK && r.read) {
        r.stats->finish();
    }
    return r;
}

// The same figures, field by field: the bytes between fields are no figure, and a time of -0 is
// one of 0 (threads that meet them in another order keep either).
template <class T, std::size_t N> bool same(const T (&a)[N], const T (&b)[N]) {
    return std::equal(a, a + N, b);
}
bool same_totals(const StatsTotals& a, const StatsTotals& b) {
    return a.records == b.records && same(a.byte14, b.byte14) && same(a.byte15, b.byte15) &&
           same(a.class_flags, b.class_flags) && same(a.min, b.min) && same(a.max, b.max) &&
           a.intensity_lo == b.intensity_lo && a.intensity_hi == b.intensity_hi &&
           a.angle_lo == b.angle_lo && a.angle_hi == b.angle_hi && a.user_lo == b.user_lo &&
           a.user_hi == b.user_hi && a.psid_lo == b.psid_lo && a.psid_hi == b.psid_hi &&
           same(a.psid_seen, b.psid_seen) && same(a.rgb_lo, b.rgb_lo) && same(a.rgb_hi, b.rgb_hi) &&
           a.t_any == b.t_any && a.tz_any == b.tz_any &&
           (!a.t_any || (a.t_lo == b.t_lo && a.t_hi == b.t_hi)) &&
           (!a.tz_any || (a.tz_lo == b.tz_lo && a.tz_hi == b.tz_hi)) &&
           a.grid_points == b.grid_points && a.grid_first == b.grid_first &&
           a.grid_missed == b.grid_missed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // The cell from the last byte: 1, or a small or large power of ten.
    const double cells[4] = {1.0, 0.01, 1000.0, 1e-7};
    const double cell = cells[size > 0 ? data[size - 1] & 3u : 0];
    const Run alone = run(data, size, false, cell);
    const Run both = run(data, size, true, cell);
    FUZZ_CHECK(alone.status == both.status);
    FUZZ_CHECK(alone.read == both.read);
    if (!alone.read) {
        return 0;
    }
    const StatsConsumer& a = *alone.stats;
    const StatsConsumer& b = *both.stats;
    FUZZ_CHECK(same_totals(a.totals, b.totals));
    FUZZ_CHECK(a.cells == b.cells && a.grid_made == b.grid_made);
    FUZZ_CHECK(a.median == b.median || (a.median != a.median && b.median != b.median));
    const StatsTotals& t = a.totals;
    FUZZ_CHECK(t.records == both.outcome->records.point_count);
    uint64_t classes = 0, returns = 0;
    for (unsigned v = 0; v < 256; ++v) {
        returns += t.byte14[v];
        classes += t.byte15[v];
    }
    FUZZ_CHECK(returns == t.records && classes == t.records);
    if (a.grid_made) {
        FUZZ_CHECK(t.grid_missed == 0);
        FUZZ_CHECK(a.cells <= a.grid.cols * a.grid.rows && a.cells <= kGridCells);
        FUZZ_CHECK(a.cells <= t.grid_points && t.grid_first <= t.grid_points);
        FUZZ_CHECK(a.grid.cell >= cell);
    }
    if (t.t_any) {
        char text[32];
        for (double s : {t.t_lo + 1e9, t.t_hi + 1e9, t.tz_lo, t.tz_hi}) {
            if (gps_to_utc(s, text)) {
                FUZZ_CHECK(std::strlen(text) == 24);
            } else {
                FUZZ_CHECK(text[0] == '\0');
            }
        }
    }
    return 0;
}
