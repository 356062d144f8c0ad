// Point counts and coordinate bounds: what a scan of the records found, what the header should
// then hold, how a header block receives them, and how a header's counts compare with them.
#pragma once

#include "Zandrel_LiDAR.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zandrel {

// The least and the greatest non-zero GPS time of some records. A time that is not finite is no
// time (a checker reports it), and zero is the time of a record that has none.
struct GpsRange {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    bool any() const { return min <= max; }
    void add(double t) {
        // t - t is 0 for a finite t only: one test leaves out zero, infinities and NaN.
        if (t != 0.0 && t - t == 0.0) {
            min = t < min ? t : min;
            max = t > max ? t : max;
        }
    }
    void merge(const GpsRange& other) {
        min = other.min < min ? other.min : min;
        max = other.max > max ? other.max : max;
    }
};

// What one scan of point records found: the records, the records of each return number (the
// low three or four bits of byte 14), and the raw extremes of X, Y and Z.
struct ScanTotals {
    uint64_t records = 0;
    std::array<uint64_t, 16> by_return{};
    std::array<int32_t, 3> min{INT32_MAX, INT32_MAX, INT32_MAX};
    std::array<int32_t, 3> max{INT32_MIN, INT32_MIN, INT32_MIN};
    GpsRange gps; // only when the scan was asked for the GPS times
};

// Adds the totals of another part of the same records (a chunk scanned apart).
void merge(ScanTotals& into, const ScanTotals& part);

// A bound in file units: the raw value times the scale, then plus the offset, never fused.
inline double scaled(int32_t raw, double scale, double offset) {
    const double product = static_cast<double>(raw) * scale;
    return product + offset;
}

// The counts and bounds that the records call for in a file with header `h`, from a scan:
// returns counted for 1-5 (formats 0-5) or 1-15 (formats 6-10); bounds as the least and the
// greatest scaled coordinate, 0.0 without records; the legacy 32-bit fields as the version and
// format call for.
zandrel_counts counts_from(const zandrel_header& h, const ScanTotals& totals);

// `block` (the file's header block of `h`) with `records` in its count and bound fields.
void put_counts(unsigned char* block, const zandrel_header& h, const zandrel_counts& records);

// Every difference bit.
inline constexpr unsigned kAllDifferences =
    ZANDREL_DIFF_POINT_COUNT | ZANDREL_DIFF_POINTS_BY_RETURN | ZANDREL_DIFF_LEGACY_POINT_COUNT |
    ZANDREL_DIFF_LEGACY_POINTS_BY_RETURN | ZANDREL_DIFF_MIN_X | ZANDREL_DIFF_MIN_Y |
    ZANDREL_DIFF_MIN_Z | ZANDREL_DIFF_MAX_X | ZANDREL_DIFF_MAX_Y | ZANDREL_DIFF_MAX_Z;

// The fields of the header's counts that differ from `records` (see zandrel_compare).
unsigned compare_counts(const zandrel_header& header, const zandrel_counts& records,
                        unsigned flags);

// The GPS time range that a LAS 1.5 header should hold for a scan's range: both 0 without a
// non-zero time.
zandrel_gps_range gps_range_of(const GpsRange& range);

// `block` (a LAS 1.5 header block) with `range` at 375 and 383.
void put_gps_range(unsigned char* block, const zandrel_gps_range& range);

// ZANDREL_DIFF_MAX_GPS_TIME and ZANDREL_DIFF_MIN_GPS_TIME where the header's range is not the
// recount's, compared exactly.
unsigned compare_gps_range(const zandrel_gps_range& header, const zandrel_gps_range& records);

} // namespace zandrel
