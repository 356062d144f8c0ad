// The record scan of the header rebuild and the recount: every whole point record of a file read
// once, in blocks, through any file handle, and folded into totals by the dense loop of scan.cpp.
//
// A handle type `Io` offers what os::Handle offers:
//   bool info(os::FileInfo&); long long read_at(void*, size_t, uint64_t);
#pragma once

#include "counts.hpp"
#include "format.hpp"
#include "platform.hpp"

#include <cstddef>
#include <cstdint>

namespace zandrel {

// Adds the `count` whole records of `record_length` bytes at `data` to `totals`, for a record of
// point format `format` (0 to 10; the return number in `kPointFormats[format].return_bits`
// bits). A length above the format's least carries extra bytes, which the scan steps over.
void scan_records(const unsigned char* data, std::size_t count, std::size_t record_length,
                  unsigned format, ScanTotals& totals);

// Adds the GPS times (the double at `time_at` of each record) of the `count` whole records of
// `record_length` bytes at `data` to `range`.
void scan_gps_times(const unsigned char* data, std::size_t count, std::size_t record_length,
                    std::size_t time_at, GpsRange& range);

// The scan reads about 1 MiB at a time.
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// The read buffer for a file of `file_size` bytes: the file whole when it is smaller than a
// block (so that one read serves the header and the records), else one block; never less than
// the largest header block.
inline std::size_t buffer_size_for(uint64_t file_size) {
    const uint64_t want = file_size < kBlockBytes ? file_size : kBlockBytes;
    return want < kLargestHeaderBlock ? kLargestHeaderBlock : static_cast<std::size_t>(want);
}

// The point records of a file: whole records of `length` bytes from `start` to `end`, of point
// format `format`; their GPS times are scanned too when `gps` (only LAS 1.5 keeps their range).
struct RecordSpan {
    uint64_t start = 0;
    uint64_t end = 0;
    std::size_t length = 0;
    unsigned format = 0;
    bool gps = false;

    // The records of one block: counts and bounds, and the GPS times when asked.
    void scan(const unsigned char* data, std::size_t count, ScanTotals& totals) const {
        scan_records(data, count, length, format, totals);
        if (gps && format < kPointFormats.size() && kPointFormats[format].gps_time_at != 0) {
            scan_gps_times(data, count, length, kPointFormats[format].gps_time_at, totals.gps);
        }
    }

    uint64_t records() const { return start < end ? (end - start) / length : 0; }
};

enum class ScanEnd {
    done,
    read_error,
    changed, // the file ended before the records that its size promised, or changed meanwhile
};

// The returning interface's status of a scan's end.
inline int scan_status(ScanEnd end) {
    return end == ScanEnd::read_error ? ZANDREL_E_READ
           : end == ScanEnd::changed  ? ZANDREL_E_CHANGED
                                      : ZANDREL_OK;
}

// Scans the records of `span`. `head` holds the first `head_size` bytes of the file, read
// already: when the records lie within them, they are scanned from there without another read.
template <class Io>
ScanEnd scan_span(Io& io, const RecordSpan& span, unsigned char* buffer, std::size_t buffer_size,
                  std::size_t head_size, ScanTotals& totals) {
    const uint64_t records = span.records();
    if (records == 0) {
        return ScanEnd::done;
    }
    const uint64_t end = span.start + records * span.length;
    if (end <= head_size) {
        span.scan(buffer + span.start, static_cast<std::size_t>(records), totals);
        return ScanEnd::done;
    }
    const std::size_t block = buffer_size / span.length * span.length;
    for (uint64_t at = span.start; at < end;) {
        const std::size_t want = static_cast<std::size_t>(end - at < block ? end - at : block);
        const long long got = io.read_at(buffer, want, at);
        if (got < 0) {
            return ScanEnd::read_error;
        }
        span.scan(buffer, static_cast<std::size_t>(got) / span.length, totals);
        if (static_cast<std::size_t>(got) < want) {
            return ScanEnd::changed;
        }
        at += want;
    }
    return ScanEnd::done;
}

// Scans the records of `span` as scan_span does, then compares the file's status with `before`,
// taken when the file was opened: a file that changed size or contents meanwhile is `changed`.
template <class Io>
ScanEnd scan_unchanged(Io& io, const RecordSpan& span, unsigned char* buffer,
                       std::size_t buffer_size, std::size_t head_size, const os::FileInfo& before,
                       ScanTotals& totals) {
    const ScanEnd end = scan_span(io, span, buffer, buffer_size, head_size, totals);
    if (end != ScanEnd::done) {
        return end;
    }
    os::FileInfo after;
    if (!io.info(after)) {
        return ScanEnd::read_error;
    }
    return os::same_contents_stamp(before, after) ? ScanEnd::done : ScanEnd::changed;
}

} // namespace zandrel
