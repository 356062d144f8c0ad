#include "stats.hpp"

#include "bytes.hpp"
#include "scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace zandrel {

namespace {

bool finite(double x) {
    return x - x == 0.0;
}

// floor() without the C maths library (the library links into C programs without -lm): whole
// doubles, NaN and infinities as they are.
double floor_of(double x) {
    if (!(x > -4503599627370496.0 && x < 4503599627370496.0)) {
        return x; // |x| >= 2^52: whole already (or NaN)
    }
    const double t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1.0 : t;
}

// The square root, by Newton's steps from above (for a first guess only).
double root_of(double x) {
    if (!(x > 0.0) || x - x != 0.0) {
        return 0.0;
    }
    double r = x > 1.0 ? x : 1.0;
    for (int i = 0; i < 2000; ++i) {
        const double next = (r + x / r) / 2.0;
        if (!(next < r)) {
            break;
        }
        r = next;
    }
    return r;
}

// From byte `i` of `text` on.
std::string_view tail(std::string_view text, std::size_t i) {
    return i < text.size() ? std::string_view(text.data() + i, text.size() - i)
                           : std::string_view();
}

// The date of a count of days from 1970-01-01 (the inverse of days_from_civil).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

constexpr int64_t kGpsEpochDays = days_from_civil(1980, 1, 6);

// The dates (1 January or 1 July, 00:00:00 UTC) from which GPS-UTC is one more second.
struct LeapDate {
    int y;
    unsigned m;
};
constexpr LeapDate kLeaps[] = {{1981, 7}, {1982, 7}, {1983, 7}, {1985, 7}, {1988, 1}, {1990, 1},
                               {1991, 1}, {1992, 7}, {1993, 7}, {1994, 7}, {1996, 1}, {1997, 7},
                               {1999, 1}, {2006, 1}, {2009, 1}, {2012, 7}, {2015, 7}, {2017, 1}};
constexpr int kLeapCount = static_cast<int>(sizeof kLeaps / sizeof kLeaps[0]);

// The GPS seconds at which leap second n (1-based) has been inserted: (date - epoch) + n.
constexpr double leap_threshold(int n) {
    const LeapDate& l = kLeaps[n - 1];
    return static_cast<double>((days_from_civil(l.y, l.m, 1) - kGpsEpochDays) * 86400 + n);
}

const char* const kLegacyNames[32] = {"created, never classified",
                                      "unclassified",
                                      "ground",
                                      "low vegetation",
                                      "medium vegetation",
                                      "high vegetation",
                                      "building",
                                      "low point (noise)",
                                      "model key-point",
                                      "water",
                                      "reserved",
                                      "reserved",
                                      "overlap points",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved",
                                      "reserved"};

const char* const kNewNames[23] = {"created, never classified",
                                   "unclassified",
                                   "ground",
                                   "low vegetation",
                                   "medium vegetation",
                                   "high vegetation",
                                   "building",
                                   "low point (noise)",
                                   "reserved",
                                   "water",
                                   "rail",
                                   "road surface",
                                   "reserved",
                                   "wire guard (shield)",
                                   "wire conductor (phase)",
                                   "transmission tower",
                                   "wire-structure connector",
                                   "bridge deck",
                                   "high noise",
                                   "overhead structure",
                                   "ignored ground",
                                   "snow",
                                   "temporal exclusion"};

bool starts_with_ci(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[i];
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

bool same_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ci(a, b);
}

bool contains_ci(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (starts_with_ci(tail(text, i), word)) {
            return true;
        }
    }
    return false;
}

// The unit of a UNIT["name", factor] (or LENGTHUNIT, ANGLEUNIT) by its name.
int unit_named(std::string_view name) {
    if (same_ci(name, "metre") || same_ci(name, "meter") || same_ci(name, "m")) {
        return ZANDREL_UNIT_METRE;
    }
    if (contains_ci(name, "us survey foot") || contains_ci(name, "foot_us") ||
        contains_ci(name, "us_survey_foot") || contains_ci(name, "ftus")) {
        return ZANDREL_UNIT_US_FOOT;
    }
    if (same_ci(name, "foot") || same_ci(name, "international foot") ||
        same_ci(name, "foot_international") || same_ci(name, "ft")) {
        return ZANDREL_UNIT_FOOT;
    }
    if (starts_with_ci(name, "degree")) {
        return ZANDREL_UNIT_DEGREE;
    }
    return ZANDREL_UNIT_UNKNOWN;
}

// The unit of the horizontal system of a WKT text: the last UNIT that is a direct child of the
// first PROJCS/PROJCRS (its axes' unit), else of the first GEOGCS/GEOGCRS.
int wkt_unit(std::string_view wkt) {
    // Finds the first keyword among `words` at depth-insensitive position; returns its bracket.
    const auto find_node = [&](std::initializer_list<std::string_view> words, std::size_t from,
                               std::size_t to) -> std::size_t {
        for (std::size_t i = from; i < to; ++i) {
            for (std::string_view w : words) {
                if (starts_with_ci(tail(wkt, i), w) && i + w.size() < to &&
                    (wkt[i + w.size()] == '[' || wkt[i + w.size()] == '(') &&
                    (i == 0 || !(std::isalnum(static_cast<unsigned char>(wkt[i - 1])) ||
                                 wkt[i - 1] == '_'))) {
                    return i + w.size();
                }
            }
        }
        return std::string_view::npos;
    };
    // The end of the node whose bracket is at `open`.
    const auto node_end = [&](std::size_t open) {
        int depth = 0;
        bool quoted = false;
        for (std::size_t i = open; i < wkt.size(); ++i) {
            const char c = wkt[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == '[' || c == '(')) {
                ++depth;
            } else if (!quoted && (c == ']' || c == ')')) {
                if (--depth == 0) {
                    return i;
                }
            }
        }
        return wkt.size();
    };
    // The name of the last UNIT-like node directly inside [open, close].
    const auto direct_unit = [&](std::size_t open, std::size_t close) -> int {
        int depth = 0;
        bool quoted = false;
        int found = -1;
        for (std::size_t i = open; i < close; ++i) {
            const char c = wkt[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (quoted) {
                continue;
            }
            if (c == '[' || c == '(') {
                ++depth;
                continue;
            }
            if (c == ']' || c == ')') {
                --depth;
                continue;
            }
            if (depth != 1) {
                continue;
            }
            for (std::string_view w : {"UNIT", "LENGTHUNIT", "ANGLEUNIT"}) {
                if (starts_with_ci(tail(wkt, i), w) && i + w.size() < close &&
                    (wkt[i + w.size()] == '[' || wkt[i + w.size()] == '(') &&
                    !(std::isalnum(static_cast<unsigned char>(wkt[i - 1])) || wkt[i - 1] == '_')) {
                    const std::size_t q = wkt.find('"', i + w.size());
                    const std::size_t e = q == std::string_view::npos ? q : wkt.find('"', q + 1);
                    if (e != std::string_view::npos && e < close) {
                        found = unit_named(std::string_view(wkt.data() + q + 1, e - q - 1));
                    }
                    break;
                }
            }
        }
        return found;
    };
    std::size_t open = find_node({"PROJCS", "PROJCRS", "PROJECTEDCRS"}, 0, wkt.size());
    if (open != std::string_view::npos) {
        const int unit = direct_unit(open, node_end(open));
        return unit < 0 ? ZANDREL_UNIT_UNKNOWN : unit;
    }
    open = find_node({"GEOGCS", "GEOGCRS", "GEOGRAPHICCRS"}, 0, wkt.size());
    if (open != std::string_view::npos) {
        const int unit = direct_unit(open, node_end(open));
        return unit < 0 ? ZANDREL_UNIT_DEGREE : unit;
    }
    return ZANDREL_UNIT_UNKNOWN;
}

int geotiff_unit(const zandrel_crs& crs) {
    int model = 0, linear = 0, angular = 0;
    for (uint32_t i = 0; i < crs.geokey_count; ++i) {
        const zandrel_geokey& k = crs.geokeys[i];
        if (k.location != 0) {
            continue;
        }
        if (k.id == 1024) {
            model = k.value_offset;
        } else if (k.id == 3076) {
            linear = k.value_offset;
        } else if (k.id == 2054) {
            angular = k.value_offset;
        }
    }
    const auto of_linear = [](int code) {
        switch (code) {
        case 9001:
            return ZANDREL_UNIT_METRE;
        case 9002:
            return ZANDREL_UNIT_FOOT;
        case 9003:
            return ZANDREL_UNIT_US_FOOT;
        default:
            return ZANDREL_UNIT_UNKNOWN;
        }
    };
    if (model == 1) { // projected
        return of_linear(linear);
    }
    if (model == 2) { // geographic
        return angular == 0 || angular == 9102 ? ZANDREL_UNIT_DEGREE : ZANDREL_UNIT_UNKNOWN;
    }
    return of_linear(linear);
}

} // namespace

int leap_seconds_at(double s) {
    int n = 0;
    while (n < kLeapCount && leap_threshold(n + 1) <= s) {
        ++n;
    }
    return n;
}

bool gps_to_utc(double s, char (&text)[32]) {
    text[0] = '\0';
    // 9999-12-31 is about 2.5e11 s after 1980.
    if (!finite(s) || s < 0.0 || s >= 2.6e11) {
        return false;
    }
    const int leaps = leap_seconds_at(s);
    // Inside an inserted second: GPS has gone one past the threshold of the leap before, and
    // UTC shows 23:59:60 of the day before.
    bool inserted = false;
    if (leaps < kLeapCount && s >= leap_threshold(leaps + 1) - 1.0) {
        inserted = true;
    }
    const double whole = floor_of(s);
    auto millis = static_cast<int64_t>(floor_of((s - whole) * 1000.0));
    millis = millis > 999 ? 999 : millis;
    auto seconds = static_cast<int64_t>(whole) - leaps;
    if (inserted) {
        seconds -= 1; // 23:59:59 of the day before, shown as :60
    }
    int64_t days = seconds / 86400;
    int64_t in_day = seconds % 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(kGpsEpochDays + days, y, m, d);
    if (y > 9999) {
        return false;
    }
    const auto hh = static_cast<int>(in_day / 3600);
    const auto mm = static_cast<int>(in_day / 60 % 60);
    const auto ss = static_cast<int>(in_day % 60) + (inserted ? 1 : 0);
    char wide[64];
    std::snprintf(wide, sizeof wide, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(y), m,
                  d, hh, mm, ss, static_cast<int>(millis));
    std::memcpy(text, wide, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    return true;
}

bool week_time_text(double t, char (&text)[32]) {
    static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    text[0] = '\0';
    if (!(t >= 0.0 && t < 604800.0)) {
        return false;
    }
    const double whole = floor_of(t);
    auto millis = static_cast<int>(floor_of((t - whole) * 1000.0));
    millis = millis > 999 ? 999 : millis;
    const auto w = static_cast<int64_t>(whole);
    std::snprintf(text, sizeof text, "%s %02d:%02d:%02d.%03d", kDays[w / 86400],
                  static_cast<int>(w % 86400 / 3600), static_cast<int>(w % 3600 / 60),
                  static_cast<int>(w % 60), millis);
    return true;
}

const char* class_name(unsigned format, unsigned value) {
    if (format <= 5) {
        return value < 32 ? kLegacyNames[value] : "reserved";
    }
    if (value < 23) {
        return kNewNames[value];
    }
    return value >= 64 ? "user definable" : "reserved";
}

int crs_unit(const zandrel_crs& crs) {
    if (crs.source == ZANDREL_CRS_WKT && crs.wkt != nullptr) {
        return wkt_unit(crs.wkt);
    }
    if (crs.source == ZANDREL_CRS_GEOTIFF) {
        return geotiff_unit(crs);
    }
    return ZANDREL_UNIT_UNKNOWN;
}

bool plan_grid(const double lo[2], const double hi[2], double cell, uint64_t most, GridPlan& plan) {
    plan = GridPlan{};
    plan.requested = cell;
    if (!(cell > 0.0) || !finite(cell) || most == 0) {
        return false;
    }
    double extent[2];
    for (std::size_t a = 0; a < 2; ++a) {
        if (!finite(lo[a]) || !finite(hi[a]) || !(lo[a] <= hi[a])) {
            return false;
        }
        extent[a] = hi[a] - lo[a];
        if (!finite(extent[a])) {
            return false;
        }
        plan.origin[a] = lo[a];
    }
    // Cells along an axis for cell c: floor(extent / c) + 1, as the points will find them.
    const auto along = [](double e, double c) { return floor_of(e / c) + 1.0; };
    const auto fits = [&](double c) {
        const double cols = along(extent[0], c), rows = along(extent[1], c);
        return cols * rows <= static_cast<double>(most) && finite(cols * rows);
    };
    double k = 1.0;
    if (!fits(cell)) {
        // The least whole k with about most cells, then up until it fits.
        const double need = along(extent[0], cell) * along(extent[1], cell);
        k = floor_of(root_of(need / static_cast<double>(most)));
        k = k < 1.0 ? 1.0 : k;
        for (int tries = 0; !fits(k * cell); ++tries) {
            if (tries > 64 || !finite(k * cell)) {
                return false;
            }
            k = floor_of(k * 1.0625) > k ? floor_of(k * 1.0625) : k + 1.0;
        }
        // Down again as long as a smaller whole multiple fits.
        while (k > 1.0 && fits((k - 1.0) * cell)) {
            k -= 1.0;
        }
    }
    plan.cell = k * cell;
    plan.cols = static_cast<uint64_t>(along(extent[0], plan.cell));
    plan.rows = static_cast<uint64_t>(along(extent[1], plan.cell));
    return true;
}

void StatsTotals::merge(const StatsTotals& p) {
    records += p.records;
    for (std::size_t i = 0; i < 256; ++i) {
        byte14[i] += p.byte14[i];
        byte15[i] += p.byte15[i];
    }
    for (std::size_t i = 0; i < 4096; ++i) {
        class_flags[i] += p.class_flags[i];
    }
    for (std::size_t a = 0; a < 3; ++a) {
        min[a] = std::min(min[a], p.min[a]);
        max[a] = std::max(max[a], p.max[a]);
        rgb_lo[a] = std::min(rgb_lo[a], p.rgb_lo[a]);
        rgb_hi[a] = std::max(rgb_hi[a], p.rgb_hi[a]);
    }
    intensity_lo = std::min(intensity_lo, p.intensity_lo);
    intensity_hi = std::max(intensity_hi, p.intensity_hi);
    angle_lo = std::min(angle_lo, p.angle_lo);
    angle_hi = std::max(angle_hi, p.angle_hi);
    user_lo = std::min(user_lo, p.user_lo);
    user_hi = std::max(user_hi, p.user_hi);
    psid_lo = std::min(psid_lo, p.psid_lo);
    psid_hi = std::max(psid_hi, p.psid_hi);
    for (std::size_t i = 0; i < 1024; ++i) {
        psid_seen[i] |= p.psid_seen[i];
    }
    if (p.t_any) {
        t_lo = t_any ? std::min(t_lo, p.t_lo) : p.t_lo;
        t_hi = t_any ? std::max(t_hi, p.t_hi) : p.t_hi;
        t_any = true;
    }
    if (p.tz_any) {
        tz_lo = tz_any ? std::min(tz_lo, p.tz_lo) : p.tz_lo;
        tz_hi = tz_any ? std::max(tz_hi, p.tz_hi) : p.tz_hi;
        tz_any = true;
    }
    grid_points += p.grid_points;
    grid_first += p.grid_first;
    grid_missed += p.grid_missed;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr unsigned kPairs = 65536;
constexpr uint64_t kFlushEvery = uint64_t{1} << 31;

// What the loops need of the file and the grid.
struct Frame {
    std::size_t step = 0;
    double scale[2] = {}, offset[2] = {};
    double origin[2] = {}, cell = 0.0;
    uint64_t cols = 0, rows = 0;
    uint32_t* counts = nullptr;
    bool withheld = false; // withheld points count in the density
    // The edges of the cells in raw values, when made: edges[a][i] is the least raw value of
    // axis a whose cell is i or more (i = 0 to cols or rows), so that a point's cell is found by
    // comparing integers; per_raw: cells a raw step, for the first guess.
    const int64_t* edges[2] = {nullptr, nullptr};
    double per_raw[2] = {};
    // Buckets of 2^shift raw values from the first edge, when made: no narrower than any cell,
    // so that a bucket holds one edge at most. Each is the cell of its first value (low 32 bits)
    // and the next edge as an offset from the first edge (high 32 bits): a point's cell is one
    // load and one comparison. `span`: the raw values of the grid, from the first edge.
    const uint64_t* buckets[2] = {nullptr, nullptr};
    unsigned shift[2] = {};
    uint64_t span[2] = {};
    // This thread's histograms in 32-bit counters: of bytes 14 and 15 (formats 0-5) or 15 and
    // 16 (6-10) read as one 16-bit number, then of byte 14 (6-10); added into the totals before
    // any counter can overflow.
    uint32_t* hist = nullptr;
    uint64_t since_flush = 0;
};

// The cell along axis `a` of raw value `v`, by the definition: floor((x - origin) / cell) of the
// scaled coordinate. It grows with v (every step of it rounds monotonically).
double axis_cell(const Frame& f, std::size_t a, int64_t v) {
    return floor_of((scaled(static_cast<int32_t>(v), f.scale[a], f.offset[a]) - f.origin[a]) /
                    f.cell);
}

// The least raw value (INT32_MAX + 1 for none) whose cell along axis `a` is `i` or more: from a
// guess, out in growing steps to a value on each side, then halving.
int64_t edge_of(const Frame& f, std::size_t a, uint64_t i) {
    constexpr int64_t kBelow = int64_t{INT32_MIN} - 1, kAbove = int64_t{INT32_MAX} + 1;
    const double target = static_cast<double>(i);
    const auto at_or_above = [&](int64_t v) {
        return v >= kAbove || (v > kBelow && axis_cell(f, a, v) >= target);
    };
    const double guess = floor_of((f.origin[a] + target * f.cell - f.offset[a]) / f.scale[a]);
    int64_t g = !(guess > static_cast<double>(kBelow)) ? kBelow
                : guess >= static_cast<double>(kAbove) ? kAbove
                                                       : static_cast<int64_t>(guess);
    int64_t lo, hi; // !at_or_above(lo), at_or_above(hi)
    if (at_or_above(g)) {
        hi = g;
        int64_t step = 1;
        lo = g - step;
        while (lo > kBelow && at_or_above(lo)) {
            hi = lo;
            step *= 2;
            lo = hi - step < kBelow ? kBelow : hi - step;
        }
    } else {
        lo = g;
        int64_t step = 1;
        hi = g + step;
        while (hi < kAbove && !at_or_above(hi)) {
            lo = hi;
            step *= 2;
            hi = lo + step > kAbove ? kAbove : lo + step;
        }
    }
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (at_or_above(mid) ? hi : lo) = mid;
    }
    return hi;
}

// The cell along axis `a` of raw value `v` from the edges: false outside the grid.
ZANDREL_ALWAYS_INLINE bool axis_of(const Frame& f, std::size_t a, int32_t v, uint64_t n,
                                   uint64_t& out) {
    const int64_t* e = f.edges[a];
    if (v < e[0] || v >= e[n]) {
        return false;
    }
    // The guess from the mean width of a cell is off by one at most in a grid of even cells;
    // one step each way without a branch, then the loops only where it was off by more.
    const double guess = static_cast<double>(v - e[0]) * f.per_raw[a];
    const auto last = static_cast<int64_t>(n - 1);
    int64_t i = static_cast<int64_t>(guess);
    i = i < last ? i : last;
    i += i < last && v >= e[i + 1] ? 1 : 0;
    i -= i > 0 && v < e[i] ? 1 : 0;
    if (v < e[i] || v >= e[i + 1]) [[unlikely]] {
        while (v >= e[i + 1]) {
            ++i;
        }
        while (v < e[i]) {
            --i;
        }
    }
    out = static_cast<uint64_t>(i);
    return true;
}

// The buckets of one axis of `n` cells with the edges `e` (e[0] to e[n]): their width as a power
// of two no wider than the narrowest cell, and how many; none (count 0) when the raw values of
// the grid do not fit an offset of 32 bits.
struct BucketAxis {
    unsigned shift = 0;
    uint64_t span = 0;
    uint64_t count = 0;
};

BucketAxis plan_buckets(const int64_t* e, uint64_t n) {
    BucketAxis axis;
    if (n == 0 || e[n] <= e[0] || e[n] - e[0] > int64_t{UINT32_MAX}) {
        return axis;
    }
    int64_t narrowest = e[n] - e[0];
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t width = e[i + 1] - e[i];
        if (width < 1) {
            return axis; // a cell no raw value falls in
        }
        narrowest = width < narrowest ? width : narrowest;
    }
    while ((int64_t{2} << axis.shift) <= narrowest) {
        ++axis.shift;
    }
    axis.span = static_cast<uint64_t>(e[n] - e[0]);
    axis.count = ((axis.span - 1) >> axis.shift) + 1;
    return axis;
}

void fill_buckets(const int64_t* e, uint64_t n, const BucketAxis& axis, uint64_t* out) {
    uint64_t cell = 0;
    for (uint64_t b = 0; b < axis.count; ++b) {
        const int64_t first = e[0] + static_cast<int64_t>(b << axis.shift);
        while (cell + 1 < n && e[cell + 1] <= first) {
            ++cell;
        }
        const auto next = static_cast<uint64_t>(e[cell + 1] - e[0]);
        out[b] = cell | next << 32;
    }
}

// The cell along axis `a` of raw value `v` from the buckets: false outside the grid.
ZANDREL_ALWAYS_INLINE bool bucket_of(const Frame& f, std::size_t a, int32_t v, uint64_t& out) {
    const auto d = static_cast<uint64_t>(int64_t{v} - f.edges[a][0]);
    if (d >= f.span[a]) {
        return false;
    }
    const uint64_t b = f.buckets[a][d >> f.shift[a]];
    out = (b & 0xFFFFFFFFu) + (d >= (b >> 32) ? 1u : 0u);
    return true;
}

// One cell of the grid: the point's, or false when it lies outside.
ZANDREL_ALWAYS_INLINE bool cell_of(const Frame& f, int32_t X, int32_t Y, uint64_t& index) {
    if (f.buckets[0] != nullptr) {
        uint64_t col, row;
        if (!bucket_of(f, 0, X, col) || !bucket_of(f, 1, Y, row)) {
            return false;
        }
        index = row * f.cols + col;
        return true;
    }
    if (f.edges[0] != nullptr) {
        uint64_t col, row;
        if (!axis_of(f, 0, X, f.cols, col) || !axis_of(f, 1, Y, f.rows, row)) {
            return false;
        }
        index = row * f.cols + col;
        return true;
    }
    const double x = scaled(X, f.scale[0], f.offset[0]);
    const double y = scaled(Y, f.scale[1], f.offset[1]);
    const double cx = floor_of((x - f.origin[0]) / f.cell);
    const double cy = floor_of((y - f.origin[1]) / f.cell);
    if (!(cx >= 0.0 && cx < static_cast<double>(f.cols) && cy >= 0.0 &&
          cy < static_cast<double>(f.rows))) {
        return false;
    }
    index = static_cast<uint64_t>(cy) * f.cols + static_cast<uint64_t>(cx);
    return true;
}

template <bool Atomic>
ZANDREL_ALWAYS_INLINE void count_in(uint32_t* counts, uint64_t index, uint32_t n) {
    if constexpr (Atomic) {
        std::atomic_ref<uint32_t>(counts[index]).fetch_add(n, std::memory_order_relaxed);
    } else {
        counts[index] += n;
    }
}

// Whether a record counts in the density, and whether it is a first return.
template <unsigned Format> ZANDREL_ALWAYS_INLINE bool withheld_of(const unsigned char* r) {
    return Format <= 5 ? (r[15] & 0x80u) != 0 : (r[15] & 0x04u) != 0;
}
template <unsigned Format> ZANDREL_ALWAYS_INLINE bool first_of(const unsigned char* r) {
    return Format <= 5 ? (r[14] & 7u) == 1 : (r[14] & 15u) == 1;
}

// Adds the 32-bit histograms of a frame into the totals and empties them.
void flush(StatsTotals& t, Frame& f, unsigned format) {
    if (f.since_flush == 0) {
        return;
    }
    uint32_t* const pairs = f.hist;
    uint32_t* const returns = f.hist + kPairs;
    for (unsigned v = 0; v < kPairs; ++v) {
        const uint64_t n = pairs[v];
        if (n == 0) {
            continue;
        }
        if (format <= 5) { // byte 14 low, byte 15 high
            t.byte14[v & 255u] += n;
            t.byte15[v >> 8] += n;
        } else { // byte 15 low, byte 16 high
            t.byte15[v & 255u] += n;
            t.class_flags[(v >> 8) << 4 | (v & 15u)] += n;
        }
    }
    for (unsigned v = 0; v < 256; ++v) {
        t.byte14[v] += returns[v];
    }
    std::memset(f.hist, 0, (kPairs + 256) * sizeof(uint32_t));
    f.since_flush = 0;
}

template <unsigned Format, bool Atomic>
ZANDREL_ALWAYS_INLINE void grid_point(const Frame& f, const unsigned char* p, int32_t X, int32_t Y,
                                      uint64_t& inside, uint64_t& first, uint64_t& missed) {
    if (!f.withheld && withheld_of<Format>(p)) {
        return;
    }
    uint64_t index;
    if (!cell_of(f, X, Y, index)) {
        ++missed;
        return;
    }
    count_in<Atomic>(f.counts, index, 1);
    ++inside;
    first += first_of<Format>(p) ? 1 : 0;
}

// Every statistic of `n` records; with `Grid`, their cells too.
template <unsigned Format, bool Grid, bool Atomic>
void gather(StatsTotals& t, Frame& f, const unsigned char* p, std::size_t n) {
    using Lanes = ZANDREL_VECTOR(int32_t, 16);
    constexpr bool legacy = Format <= 5;
    constexpr bool gps = has_gps(Format);
    constexpr bool rgb = has_rgb(Format);
    [[maybe_unused]] constexpr std::size_t gps_at = legacy ? 20 : 22;
    [[maybe_unused]] constexpr std::size_t rgb_at = rgb_offset(Format);
    if (f.since_flush + n >= kFlushEvery) {
        flush(t, f, Format);
    }
    f.since_flush += n;
    uint32_t* const pairs = f.hist;
    [[maybe_unused]] uint32_t* const returns = f.hist + kPairs;
    const std::size_t step = f.step;
    Lanes lo = {t.min[0], t.min[1], t.min[2], 0};
    Lanes hi = {t.max[0], t.max[1], t.max[2], 0};
    uint32_t i_lo = t.intensity_lo, i_hi = t.intensity_hi;
    int32_t a_lo = t.angle_lo, a_hi = t.angle_hi;
    uint32_t u_lo = t.user_lo, u_hi = t.user_hi;
    uint32_t s_lo = t.psid_lo, s_hi = t.psid_hi;
    uint32_t last_psid = UINT32_MAX;
    uint32_t c_lo[3] = {t.rgb_lo[0], t.rgb_lo[1], t.rgb_lo[2]};
    uint32_t c_hi[3] = {t.rgb_hi[0], t.rgb_hi[1], t.rgb_hi[2]};
    double t_lo = kInf, t_hi = -kInf, z_lo = kInf, z_hi = -kInf;
    uint64_t inside = 0, first = 0, missed = 0;
    for (std::size_t k = 0; k < n; ++k, p += step) {
        Lanes v;
        std::memcpy(&v, p, sizeof v);
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        const uint32_t intensity = load<uint16_t>(p, 12);
        i_lo = intensity < i_lo ? intensity : i_lo;
        i_hi = intensity > i_hi ? intensity : i_hi;
        int32_t angle;
        uint32_t psid;
        if constexpr (legacy) {
            ++pairs[load<uint16_t>(p, 14)];
            angle = static_cast<int8_t>(p[16]);
            psid = load<uint16_t>(p, 18);
        } else {
            ++returns[p[14]];
            ++pairs[load<uint16_t>(p, 15)];
            angle = load<int16_t>(p, 18);
            psid = load<uint16_t>(p, 20);
        }
        a_lo = angle < a_lo ? angle : a_lo;
        a_hi = angle > a_hi ? angle : a_hi;
        const uint32_t user = p[17];
        u_lo = user < u_lo ? user : u_lo;
        u_hi = user > u_hi ? user : u_hi;
        if (psid != last_psid) {
            s_lo = psid < s_lo ? psid : s_lo;
            s_hi = psid > s_hi ? psid : s_hi;
            t.psid_seen[psid >> 6] |= uint64_t{1} << (psid & 63u);
            last_psid = psid;
        }
        if constexpr (gps) {
            const double time = load<double>(p, gps_at);
            // NaN compares false and stays out; infinities are not finite times.
            if (time - time == 0.0) {
                t_lo = time < t_lo ? time : t_lo;
                t_hi = time > t_hi ? time : t_hi;
                const double low = time == 0.0 ? kInf : time;
                const double high = time == 0.0 ? -kInf : time;
                z_lo = low < z_lo ? low : z_lo;
                z_hi = high > z_hi ? high : z_hi;
            }
        }
        if constexpr (rgb) {
            for (std::size_t c = 0; c < 3; ++c) {
                const uint32_t value = load<uint16_t>(p, rgb_at + 2 * c);
                c_lo[c] = value < c_lo[c] ? value : c_lo[c];
                c_hi[c] = value > c_hi[c] ? value : c_hi[c];
            }
        }
        if constexpr (Grid) {
            grid_point<Format, Atomic>(f, p, v[0], v[1], inside, first, missed);
        }
    }
    t.records += n;
    for (std::size_t a = 0; a < 3; ++a) {
        t.min[a] = lo[a];
        t.max[a] = hi[a];
    }
    t.intensity_lo = i_lo;
    t.intensity_hi = i_hi;
    t.angle_lo = a_lo;
    t.angle_hi = a_hi;
    t.user_lo = u_lo;
    t.user_hi = u_hi;
    t.psid_lo = s_lo;
    t.psid_hi = s_hi;
    for (std::size_t c = 0; c < 3; ++c) {
        t.rgb_lo[c] = c_lo[c];
        t.rgb_hi[c] = c_hi[c];
    }
    if (t_lo <= t_hi) {
        t.t_lo = t.t_any && t.t_lo < t_lo ? t.t_lo : t_lo;
        t.t_hi = t.t_any && t.t_hi > t_hi ? t.t_hi : t_hi;
        t.t_any = true;
    }
    if (z_lo <= z_hi) {
        t.tz_lo = t.tz_any && t.tz_lo < z_lo ? t.tz_lo : z_lo;
        t.tz_hi = t.tz_any && t.tz_hi > z_hi ? t.tz_hi : z_hi;
        t.tz_any = true;
    }
    t.grid_points += inside;
    t.grid_first += first;
    t.grid_missed += missed;
}

// The second look: the grid alone.
template <unsigned Format, bool Atomic>
void grid_only(StatsTotals& t, const Frame& f, const unsigned char* p, std::size_t n) {
    uint64_t inside = 0, first = 0, missed = 0;
    for (std::size_t k = 0; k < n; ++k, p += f.step) {
        grid_point<Format, Atomic>(f, p, load<int32_t>(p, 0), load<int32_t>(p, 4), inside, first,
                                   missed);
    }
    t.grid_points += inside;
    t.grid_first += first;
    t.grid_missed += missed;
}

} // namespace

// --- the gatherer of one thread

struct StatsConsumer::Gatherer final : PassConsumer {
    StatsTotals t;
    Frame f;
    void (*block)(Gatherer&, const unsigned char*, std::size_t) = nullptr;

    Gatherer() = default;
    ~Gatherer() override { std::free(f.hist); }
    // Never deleted (made in malloc's memory); declared so that the C++ runtime is not needed.
    static void operator delete(void* p) noexcept { std::free(p); }

    void begin_chunk(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void records(const unsigned char* p, std::size_t count) override { block(*this, p, count); }
    void end_chunk() override {}
};

namespace {

using BlockFn = void (*)(StatsConsumer::Gatherer&, const unsigned char*, std::size_t);

// Mode 0: no grid; 1: the grid; 2: the grid, atomically; 3, 4: the grid alone (second look).
template <unsigned Format, int Mode>
void block_of(StatsConsumer::Gatherer& g, const unsigned char* p, std::size_t n) {
    if constexpr (Mode == 0) {
        gather<Format, false, false>(g.t, g.f, p, n);
    } else if constexpr (Mode == 1) {
        gather<Format, true, false>(g.t, g.f, p, n);
    } else if constexpr (Mode == 2) {
        gather<Format, true, true>(g.t, g.f, p, n);
    } else if constexpr (Mode == 3) {
        grid_only<Format, false>(g.t, g.f, p, n);
    } else {
        grid_only<Format, true>(g.t, g.f, p, n);
    }
}

template <int Mode, std::size_t... F>
constexpr std::array<BlockFn, 11> blocks(std::index_sequence<F...>) {
    return {&block_of<F, Mode>...};
}

const std::array<std::array<BlockFn, 11>, 5> kBlocks = {
    blocks<0>(std::make_index_sequence<11>{}), blocks<1>(std::make_index_sequence<11>{}),
    blocks<2>(std::make_index_sequence<11>{}), blocks<3>(std::make_index_sequence<11>{}),
    blocks<4>(std::make_index_sequence<11>{})};

} // namespace

StatsConsumer::~StatsConsumer() {
    if (gatherers_ != nullptr) {
        for (unsigned i = 0; i < laz::kMostThreads; ++i) {
            gatherers_[i].~Gatherer();
        }
        std::free(gatherers_);
    }
    std::free(counts_);
    std::free(own_counts_);
    std::free(edges_);
    std::free(buckets_);
}

bool StatsConsumer::make_grid(const double lo[2], const double hi[2]) {
    const zandrel_header& h = header_->h;
    if (!header_->scalable || !plan_grid(lo, hi, cell_, kGridCells, grid)) {
        return false;
    }
    const std::size_t cells = static_cast<std::size_t>(grid.cols * grid.rows);
    if (counts_ == nullptr || counts_size_ < cells) {
        std::free(counts_);
        counts_ = static_cast<uint32_t*>(std::calloc(cells, sizeof(uint32_t)));
        counts_size_ = counts_ != nullptr ? cells : 0;
        if (counts_ == nullptr) {
            return false;
        }
    } else {
        std::memset(counts_, 0, cells * sizeof(uint32_t));
    }
    // A grid of its own for each thread when they fit together.
    own_grids_ = false;
    if (threads_ > 1 && cells * threads_ <= kGridCells) {
        const std::size_t own = cells * (threads_ - 1);
        if (own_counts_ == nullptr || own_size_ < own) {
            std::free(own_counts_);
            own_counts_ = static_cast<uint32_t*>(std::calloc(own, sizeof(uint32_t)));
            own_size_ = own_counts_ != nullptr ? own : 0;
        } else {
            std::memset(own_counts_, 0, own * sizeof(uint32_t));
        }
        own_grids_ = own_counts_ != nullptr;
    }
    // The edges of the cells, when their tables are small beside the grid.
    Frame frame;
    frame.origin[0] = grid.origin[0];
    frame.origin[1] = grid.origin[1];
    frame.cell = grid.cell;
    for (std::size_t a = 0; a < 2; ++a) {
        frame.scale[a] = h.scale[a];
        frame.offset[a] = h.offset[a];
    }
    std::free(edges_);
    edges_ = nullptr;
    const uint64_t entries = grid.cols + 1 + grid.rows + 1;
    if (entries <= kMostEdges) {
        edges_ = static_cast<int64_t*>(std::malloc(entries * sizeof(int64_t)));
    }
    if (edges_ != nullptr) {
        for (uint64_t i = 0; i <= grid.cols; ++i) {
            edges_[i] = edge_of(frame, 0, i);
        }
        for (uint64_t i = 0; i <= grid.rows; ++i) {
            edges_[grid.cols + 1 + i] = edge_of(frame, 1, i);
        }
    }
    std::free(buckets_);
    buckets_ = nullptr;
    BucketAxis axes[2];
    if (edges_ != nullptr) {
        const int64_t* e[2] = {edges_, edges_ + grid.cols + 1};
        const uint64_t n[2] = {grid.cols, grid.rows};
        uint64_t total = 0;
        for (std::size_t a = 0; a < 2; ++a) {
            axes[a] = plan_buckets(e[a], n[a]);
            total += axes[a].count;
        }
        if (axes[0].count != 0 && axes[1].count != 0 && total <= kMostBuckets) {
            buckets_ = static_cast<uint64_t*>(std::malloc(total * sizeof(uint64_t)));
        }
        if (buckets_ != nullptr) {
            fill_buckets(e[0], n[0], axes[0], buckets_);
            fill_buckets(e[1], n[1], axes[1], buckets_ + axes[0].count);
        }
    }
    for (unsigned i = 0; i < threads_; ++i) {
        Frame& f = gatherers_[i].f;
        f.edges[0] = edges_;
        f.edges[1] = edges_ != nullptr ? edges_ + grid.cols + 1 : nullptr;
        f.buckets[0] = buckets_;
        f.buckets[1] = buckets_ != nullptr ? buckets_ + axes[0].count : nullptr;
        for (std::size_t a = 0; a < 2; ++a) {
            f.shift[a] = axes[a].shift;
            f.span[a] = axes[a].span;
        }
        for (std::size_t a = 0; a < 2; ++a) {
            const uint64_t n = a == 0 ? grid.cols : grid.rows;
            const double span =
                edges_ != nullptr ? static_cast<double>(f.edges[a][n] - f.edges[a][0]) : 0.0;
            f.per_raw[a] = span > 0.0 ? static_cast<double>(n) / span : 0.0;
        }
        f.origin[0] = grid.origin[0];
        f.origin[1] = grid.origin[1];
        f.cell = grid.cell;
        f.cols = grid.cols;
        f.rows = grid.rows;
        f.counts = i == 0 || !own_grids_ ? counts_ : own_counts_ + cells * (i - 1);
        f.scale[0] = h.scale[0];
        f.scale[1] = h.scale[1];
        f.offset[0] = h.offset[0];
        f.offset[1] = h.offset[1];
    }
    return true;
}

bool StatsConsumer::init() {
    if (gatherers_ != nullptr) {
        return true;
    }
    gatherers_ = static_cast<Gatherer*>(std::malloc(sizeof(Gatherer) * laz::kMostThreads));
    if (gatherers_ == nullptr) {
        return false;
    }
    for (unsigned i = 0; i < laz::kMostThreads; ++i) {
        ::new (&gatherers_[i]) Gatherer;
        gatherers_[i].block = kBlocks[0][0];
        join_.consumers[i][0] = &gatherers_[i];
    }
    join_.kinds = 1;
    join_.layers = layers();
    join_.ctx = this;
    join_.prepare = [](void* ctx, const HeaderFacts& header, unsigned threads) {
        return static_cast<StatsConsumer*>(ctx)->prepare(header, threads);
    };
    join_.again = [](void* ctx) { return static_cast<StatsConsumer*>(ctx)->again(); };
    return true;
}

int StatsConsumer::prepare(const HeaderFacts& header, unsigned threads) {
    header_ = &header;
    format = header.format;
    threads_ = threads;
    second_ = false;
    for (unsigned i = 0; i < threads; ++i) {
        Frame& f = gatherers_[i].f;
        f.step = header.h.record_length;
        f.withheld = withheld_;
        if (f.hist == nullptr) {
            f.hist = static_cast<uint32_t*>(std::calloc(kPairs + 256, sizeof(uint32_t)));
        }
        if (f.hist == nullptr) {
            return ZANDREL_E_NO_MEMORY;
        }
    }
    join_.layers = layers();
    // The grid from the header's bounds; the pass tells whether they are the data's.
    const zandrel_header& h = header.h;
    const double lo[2] = {h.counts.min[0], h.counts.min[1]};
    const double hi[2] = {h.counts.max[0], h.counts.max[1]};
    const bool grid_on = h.counts.point_count > 0 && make_grid(lo, hi);
    const int mode = !grid_on ? 0 : threads > 1 && !own_grids_ ? 2 : 1;
    for (unsigned i = 0; i < threads; ++i) {
        gatherers_[i].block = kBlocks[mode][format <= 10 ? format : 0];
    }
    grid_made = grid_on;
    return ZANDREL_OK;
}

uint32_t StatsConsumer::layers() const {
    if (second_) {
        return laz::kLayerXY | laz::kLayerFlags;
    }
    uint32_t layers = laz::kLayerXY | laz::kLayerZ | laz::kLayerClass | laz::kLayerFlags |
                      laz::kLayerIntensity | laz::kLayerScanAngle | laz::kLayerUserData |
                      laz::kLayerPointSource | laz::kLayerGpsTime;
    if (has_rgb(format)) {
        layers |= laz::kLayerRgb;
    }
    return layers;
}

bool StatsConsumer::again() {
    if (second_) {
        return false;
    }
    StatsTotals all;
    for (unsigned i = 0; i < threads_; ++i) {
        all.merge(gatherers_[i].t);
    }
    if (all.records == 0 || !header_->scalable) {
        return false;
    }
    // The data's bounds; the grid counted stands when it started at them and had the cell that
    // they call for.
    const zandrel_header& h = header_->h;
    double lo[2], hi[2];
    for (std::size_t a = 0; a < 2; ++a) {
        lo[a] = scaled(all.min[a], h.scale[a], h.offset[a]);
        hi[a] = scaled(all.max[a], h.scale[a], h.offset[a]);
    }
    GridPlan wanted;
    const bool possible = plan_grid(lo, hi, cell_, kGridCells, wanted);
    if (grid_made && all.grid_missed == 0 && possible && wanted.origin[0] == grid.origin[0] &&
        wanted.origin[1] == grid.origin[1] && wanted.cell == grid.cell &&
        wanted.cols == grid.cols && wanted.rows == grid.rows) {
        return false;
    }
    // Once more, for the grid alone, from the data's bounds.
    for (unsigned i = 0; i < threads_; ++i) {
        gatherers_[i].t.grid_points = 0;
        gatherers_[i].t.grid_first = 0;
        gatherers_[i].t.grid_missed = 0;
    }
    second_ = true;
    grid_made = possible && make_grid(lo, hi);
    if (!grid_made) {
        grid_too_large = !possible;
        for (unsigned i = 0; i < threads_; ++i) {
            gatherers_[i].t.grid_points = 0;
        }
        return false;
    }
    const int mode = threads_ > 1 && !own_grids_ ? 4 : 3;
    for (unsigned i = 0; i < threads_; ++i) {
        gatherers_[i].block = kBlocks[mode][format <= 10 ? format : 0];
    }
    join_.layers = layers();
    return true;
}

void StatsConsumer::finish() {
    totals = StatsTotals{};
    for (unsigned i = 0; i < threads_; ++i) {
        flush(gatherers_[i].t, gatherers_[i].f, format);
        totals.merge(gatherers_[i].t);
    }
    cells = 0;
    median = 0.0;
    if (!grid_made || totals.grid_points == 0) {
        return;
    }
    // The occupied cells' counts, gathered at the front of the grid (which is not needed any
    // more), and their median.
    const std::size_t all = static_cast<std::size_t>(grid.cols * grid.rows);
    if (own_grids_) {
        for (unsigned t = 1; t < threads_; ++t) {
            const uint32_t* own = own_counts_ + all * (t - 1);
            for (std::size_t i = 0; i < all; ++i) {
                counts_[i] += own[i];
            }
        }
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < all; ++i) {
        if (counts_[i] != 0) {
            counts_[k++] = counts_[i];
        }
    }
    cells = k;
    if (k > 0) {
        uint32_t* mid = counts_ + k / 2;
        std::nth_element(counts_, mid, counts_ + k);
        const double upper = *mid;
        if (k % 2 == 1) {
            median = upper;
        } else {
            const double lower = *std::max_element(counts_, mid);
            median = (lower + upper) / 2.0;
        }
    }
}

} // namespace zandrel
