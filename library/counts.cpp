/*
 * Turns the totals of a scan of point records into the counts, bounds and GPS range that a header
 * should hold. It also writes those values into a header block and compares a header's own values
 * with them as difference bits. Totals of chunks scanned apart are first combined with merge.
 * counts_from then derives the expected zandrel_counts from the header's format and version, and
 * put_counts and compare_counts both consume that result. The GPS range takes the parallel path
 * through gps_range_of, put_gps_range and compare_gps_range. Bounds may match within a tolerance
 * unless ZANDREL_EXACT is set, while GPS times always compare exactly.
 */
#include "counts.hpp"

#include "bytes.hpp"
#include "format.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zandrel {

namespace {

// Compares representations rather than values, so two NaNs with the same bits match, and 0.0 and
// -0.0 differ here, unlike with ==.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A bound of the header matches the recount's within a thousandth of the axis's scale factor.
bool bound_matches(double header, double records, double scale, bool exact) {
    // Identical bits match even under ZANDREL_EXACT, for example the same NaN twice. Otherwise the
    // tolerance applies: with scale 0.01, a header bound of 100.000005 against a recount of 100.0
    // differs by 0.000005, which is at most 0.00001, so it matches, while exact mode reports it.
    if (same_bits(header, records)) {
        return true;
    }
    return !exact && std::fabs(header - records) <= std::fabs(scale) / 1000.0;
}

} // namespace

// ScanTotals starts its extremes at INT32_MAX and INT32_MIN, so merging a part with no records
// leaves min and max unchanged; all 16 return slots are summed, slot 0 included.
void merge(ScanTotals& into, const ScanTotals& part) {
    into.records += part.records;
    for (std::size_t r = 0; r < into.by_return.size(); ++r) {
        into.by_return[r] += part.by_return[r];
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        into.min[axis] = std::min(into.min[axis], part.min[axis]);
        into.max[axis] = std::max(into.max[axis], part.max[axis]);
    }
    into.gps.merge(part.gps);
}

zandrel_counts counts_from(const zandrel_header& h, const ScanTotals& totals) {
    zandrel_counts c{};
    const unsigned format = format_of(h);
    // Formats with 3 return bits take return numbers 1 to 5, the others 1 to 15; slot 0, and slots
    // 6 and 7 in a 3-bit format, feed no field.
    const unsigned returns = kPointFormats[format].return_bits == 3 ? 5 : 15;
    c.point_count = totals.records;
    for (unsigned r = 1; r <= returns; ++r) {
        c.points_by_return[r - 1] = totals.by_return[r];
    }
    // The 32-bit fields: the counts themselves up to LAS 1.3 (which cannot hold more); from LAS
    // 1.4 on the same for formats 0 to 5 when the count fits, and zero otherwise.
    const bool legacy =
        !has_wide_counts(h.version_minor) || (format <= 5 && totals.records <= UINT32_MAX);
    // When legacy is false the 32-bit fields keep the zeros of c{}; for example LAS 1.4 with
    // format 6 and 10 records gives a legacy count of 0, because the format is above 5.
    if (legacy) {
        c.legacy_point_count = static_cast<uint32_t>(totals.records);
        for (std::size_t r = 0; r < 5; ++r) {
            c.legacy_points_by_return[r] = static_cast<uint32_t>(c.points_by_return[r]);
        }
    }
    // A bound is the least and the greatest of the scaled coordinates: under a negative scale
    // factor the greatest raw value gives the least coordinate.
    if (totals.records > 0) {
        // Without records min and max stay 0.0 from c{}, as the raw extremes are still sentinels.
        // Example: scale -0.01, offset 0, raw min 100 and max 300: the least coordinate comes from
        // raw 300, giving -3.0, and the greatest from raw 100, giving -1.0.
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const bool reversed = h.scale[axis] < 0.0;
            const int32_t least = reversed ? totals.max[axis] : totals.min[axis];
            const int32_t greatest = reversed ? totals.min[axis] : totals.max[axis];
            c.min[axis] = scaled(least, h.scale[axis], h.offset[axis]);
            c.max[axis] = scaled(greatest, h.scale[axis], h.offset[axis]);
        }
    }
    return c;
}

void put_counts(unsigned char* block, const zandrel_header& h, const zandrel_counts& records) {
    // The legacy fields are written for every version, so a file whose counts_from result left
    // them zero gets zeros; the bounds use a 16-byte stride because max and min alternate axis by
    // axis.
    store<uint32_t>(block, offsetof(LAS12Header, NumberOfPointReturns), records.legacy_point_count);
    for (std::size_t r = 0; r < 5; ++r) {
        store<uint32_t>(block, offsetof(LAS12Header, NumberOfPointsByReturn) + 4 * r,
                        records.legacy_points_by_return[r]);
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        store<double>(block, offsetof(LAS12Header, MaxX) + 16 * axis, records.max[axis]);
        store<double>(block, offsetof(LAS12Header, MinX) + 16 * axis, records.min[axis]);
    }
    // Only headers from LAS 1.4 on have the 64-bit count fields, so older blocks are left
    // untouched past the legacy ones.
    if (has_wide_counts(h.version_minor)) {
        store<uint64_t>(block, kPointCount64At, records.point_count);
        for (std::size_t r = 0; r < 15; ++r) {
            store<uint64_t>(block, kPointsByReturn64At + 8 * r, records.points_by_return[r]);
        }
    }
}

unsigned compare_counts(const zandrel_header& header, const zandrel_counts& records,
                        unsigned flags) {
    const zandrel_counts& h = header.counts;
    const zandrel_counts& r = records;
    unsigned diff = 0;
    if (h.point_count != r.point_count) {
        diff |= ZANDREL_DIFF_POINT_COUNT;
    }
    if (std::memcmp(h.points_by_return, r.points_by_return, sizeof h.points_by_return) != 0) {
        diff |= ZANDREL_DIFF_POINTS_BY_RETURN;
    }
    // The legacy fields are compared only where they sit beside the 64-bit ones.
    if (has_wide_counts(header.version_minor)) {
        if (h.legacy_point_count != r.legacy_point_count) {
            diff |= ZANDREL_DIFF_LEGACY_POINT_COUNT;
        }
        if (std::memcmp(h.legacy_points_by_return, r.legacy_points_by_return,
                        sizeof h.legacy_points_by_return) != 0) {
            diff |= ZANDREL_DIFF_LEGACY_POINTS_BY_RETURN;
        }
    }
    // With ZANDREL_EXACT only bit-identical bounds count as equal; otherwise a thousandth of the
    // axis's scale factor is allowed.
    const bool exact = (flags & ZANDREL_EXACT) != 0;
    constexpr unsigned kMinBit[3] = {ZANDREL_DIFF_MIN_X, ZANDREL_DIFF_MIN_Y, ZANDREL_DIFF_MIN_Z};
    constexpr unsigned kMaxBit[3] = {ZANDREL_DIFF_MAX_X, ZANDREL_DIFF_MAX_Y, ZANDREL_DIFF_MAX_Z};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double scale = header.scale[axis];
        if (!bound_matches(h.min[axis], r.min[axis], scale, exact)) {
            diff |= kMinBit[axis];
        }
        if (!bound_matches(h.max[axis], r.max[axis], scale, exact)) {
            diff |= kMaxBit[axis];
        }
    }
    return diff;
}

zandrel_gps_range gps_range_of(const GpsRange& range) {
    zandrel_gps_range out{};
    // With no non-zero finite time both fields stay 0.0, the value a header holds for records
    // without times.
    if (range.any()) {
        out.max_gps_time = range.max;
        out.min_gps_time = range.min;
    }
    return out;
}

void put_gps_range(unsigned char* block, const zandrel_gps_range& range) {
    store<double>(block, kMaxGpsTimeAt, range.max_gps_time);
    store<double>(block, kMinGpsTimeAt, range.min_gps_time);
}

unsigned compare_gps_range(const zandrel_gps_range& header, const zandrel_gps_range& records) {
    // Exact: the header holds copies of record values. A NaN in the header differs from every
    // recount; a negative zero is zero.
    unsigned diff = 0;
    // Written as !(a == b), so a NaN on either side sets the bit, while -0.0 and 0.0 count as
    // equal.
    if (!(header.max_gps_time == records.max_gps_time)) {
        diff |= ZANDREL_DIFF_MAX_GPS_TIME;
    }
    if (!(header.min_gps_time == records.min_gps_time)) {
        diff |= ZANDREL_DIFF_MIN_GPS_TIME;
    }
    return diff;
}

} // namespace zandrel
