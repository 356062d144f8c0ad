// The header rebuilds and the recount, written once for any file handle: the library uses
// os::Handle, the tests a handle that fails, cuts writes short or changes the file on cue.
//
// A handle type `Io` offers what os::Handle offers:
//   bool info(os::FileInfo&); long long read_at(void*, size_t, uint64_t);
//   long long write_at(const void*, size_t, uint64_t); bool sync(); bool close();
#pragma once

#include "bytes.hpp"
#include "counts.hpp"
#include "format.hpp"
#include "laz_reader.hpp"
#include "platform.hpp"
#include "scan.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace zandrel {

// How a classic header rebuild ended. Only `updated` rewrote the header block; `sync_failed` and
// `close_failed` come after the new block reached the file, `write_failed` after the old block
// was put back; every other outcome left the file as it was.
enum class Rebuild {
    updated,
    rejected,    // check_las refused the file and has printed why
    cannot_open, // the file does not open for update
    no_record_memory,
    short_header,     // the file ends before the 227-byte header block does
    no_layout,        // type code 0: no point record layout for the version and format
    changed_before,   // the file opened for update is not the one that was checked
    offset_in_header, // the point data would start inside the header block
    too_many,         // more records than a 32-bit count holds
    changed_during,   // the file changed size or contents while it was scanned
    read_failed,      // a read error, as opposed to the end of the file
    write_failed,     // the block did not go out whole; the old block is back
    write_torn,       // the block did not go out whole and the old one could not be put back
    sync_failed,      // fsync of the rewritten block
    close_failed,
};

enum class WriteEnd {
    written,
    restored, // the new block did not go out whole; the old one is back
    torn,     // the new block did not go out whole and the old one could not be put back
};

// A run of bytes of the header block: offsets `begin` to `end`, the end not included.
struct ByteRange {
    std::size_t begin;
    std::size_t end;
};

// Writes bytes `begin` to `end` of `bytes` at the same offsets of the file, continuing after
// partial writes; false when a write fails or makes no progress. `done` tells how many bytes went
// out, and `why` (when given) why a write failed.
template <class Io>
bool write_range(Io& io, const unsigned char* bytes, ByteRange range, std::size_t& done,
                 os::Handle::Failure* why = nullptr) {
    done = 0;
    const std::size_t n = range.end - range.begin;
    while (done < n) {
        const long long put = io.write_at(bytes + range.begin + done, n - done, range.begin + done);
        if (put <= 0) {
            if (why != nullptr) {
                *why = put < 0 ? os::last_failure() : os::Handle::Failure::other;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Replaces `ranges` of the `n`-byte block `old_block` at the start of the file with the same
// bytes of `new_block`, the bytes between them left alone. When a range does not go out whole,
// the bytes that did are written back from the old block and the block is read back to tell
// whether the file holds its old block again. The writes are shielded from the signals that
// would end the process between two of them. `why` (when given) gets why a write failed.
template <class Io>
WriteEnd write_block(Io& io, const unsigned char* old_block, const unsigned char* new_block,
                     std::size_t n, std::span<const ByteRange> ranges,
                     os::Handle::Failure* why = nullptr) {
    const os::SignalShield shield;
    std::size_t failed = 0;
    std::size_t done = 0;
    for (; failed < ranges.size(); ++failed) {
        if (!write_range(io, new_block, ranges[failed], done, why)) {
            break;
        }
    }
    if (failed == ranges.size()) {
        return WriteEnd::written;
    }
    // Every range before the failed one went out whole, the failed one for `done` bytes.
    for (std::size_t r = 0; r <= failed; ++r) {
        ByteRange undo = ranges[r];
        if (r == failed) {
            undo.end = undo.begin + done;
        }
        std::size_t undone = 0;
        write_range(io, old_block, undo, undone);
    }
    unsigned char now[kLargestHeaderBlock];
    if (n <= sizeof now && io.read_at(now, n, 0) == static_cast<long long>(n) &&
        std::memcmp(now, old_block, n) == 0) {
        return WriteEnd::restored;
    }
    return WriteEnd::torn;
}

// The header rebuild of update_header after check_las gave `type` and the file was opened for
// update through `io`: every decision is taken from what `io` reads.
template <class Io> Rebuild rebuild_classic(int16_t type, Io& io) {
    os::FileInfo before;
    if (!io.info(before)) {
        return Rebuild::read_failed;
    }
    if (!before.regular) {
        return Rebuild::changed_before; // the name led to a file when it was checked
    }
    const std::size_t size = buffer_size_for(before.size);
    const Buffer buffer = allocate(size);
    if (!buffer) {
        return Rebuild::no_record_memory;
    }
    unsigned char* const bytes = buffer.get();
    const long long got = io.read_at(bytes, size, 0);
    if (got < 0) {
        return Rebuild::read_failed;
    }
    const auto head = static_cast<std::size_t>(got);
    if (classify_classic(bytes, head).code != type) {
        return Rebuild::changed_before;
    }
    if (head < kHeaderSize) {
        return Rebuild::short_header;
    }
    const LasLayout* layout = layout_for_code(type);
    if (layout == nullptr) {
        return Rebuild::no_layout;
    }
    // The block as read: the scan below reuses the buffer. Only the fields common to the three
    // versions are read.
    unsigned char old_block[kHeaderSize];
    std::memcpy(old_block, bytes, kHeaderSize);
    const auto offset_to_data = load<uint32_t>(bytes, offsetof(LAS12Header, OffsetToData));
    if (offset_to_data < kHeaderSize) {
        return Rebuild::offset_in_header;
    }
    // Every whole record from OffsetToData to the end of the file; a fragment after the last
    // whole record is left out. The count is known before the scan.
    const RecordSpan span{offset_to_data, before.size, layout->record_length, layout->format};
    if (span.records() > UINT32_MAX) {
        return Rebuild::too_many;
    }
    ScanTotals totals;
    switch (scan_unchanged(io, span, bytes, size, head, before, totals)) {
    case ScanEnd::read_error:
        return Rebuild::read_failed;
    case ScanEnd::changed:
        return Rebuild::changed_during;
    case ScanEnd::done:
        break;
    }
    // The counts and bounds as the returning interface computes them; up to LAS 1.2 the 32-bit
    // fields are the counts themselves.
    zandrel_header h{};
    h.version_minor = layout->minor;
    h.point_format = layout->format;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        h.scale[axis] = load<double>(old_block, offsetof(LAS12Header, XScaleFactor) + 8 * axis);
        h.offset[axis] = load<double>(old_block, offsetof(LAS12Header, XOffset) + 8 * axis);
    }
    unsigned char new_block[kHeaderSize];
    std::memcpy(new_block, old_block, kHeaderSize);
    put_counts(new_block, h, counts_from(h, totals));
    // The block is written only now that the scan is complete, then forced to the disk.
    constexpr ByteRange kWholeBlock[] = {{0, kHeaderSize}};
    switch (write_block(io, old_block, new_block, kHeaderSize, kWholeBlock)) {
    case WriteEnd::restored:
        return Rebuild::write_failed;
    case WriteEnd::torn:
        return Rebuild::write_torn;
    case WriteEnd::written:
        break;
    }
    if (!io.sync()) {
        return Rebuild::sync_failed;
    }
    if (!io.close()) {
        return Rebuild::close_failed;
    }
    return Rebuild::updated;
}

// --- the returning interface

// A header, decoded, with the bytes of its block as read.
struct HeaderRead {
    zandrel_header header{};
    os::FileInfo file{}; // the file's status when it was opened
    unsigned char block[kLargestHeaderBlock] = {};
    std::size_t block_size = 0;
};

// How a recount reads the point records: compressed ones too (else they are refused with
// ZANDREL_E_COMPRESSED), and on how many threads.
struct RecountWay {
    bool compressed_ok = false;
    unsigned threads = 1;
};

// What a recount of compressed records found besides the counts.
struct CompressedReport {
    bool compressed = false;
    uint64_t chunks = 0;
    uint64_t count_low = 0; // ZANDREL_E_LAZ_COUNT: the range of counts that the chunks hold
    uint64_t count_high = 0;
    char detail[160] = {}; // on an error, what and where
};

// The status of a LAZ fault, with its detail: what, and in which chunk.
int laz_status(const laz::Report& report, CompressedReport& out);

// Why the system refused, as the detail of a plan: "the file system is read-only"; empty for a
// cause without a name.
void put_failure(char* detail, std::size_t size, os::Handle::Failure why);

// A handle whose first bytes are already in memory: a read that lies within them is served from
// there, any other goes to the handle. The recount's first read takes the header with the first
// window of the records; a recount of compressed records then reads the VLRs, the chunk table's
// offset and the first chunks, which that window holds already.
template <class Io> struct PrefixedIo {
    Io& io;
    const unsigned char* prefix;
    std::size_t prefix_size;

    bool info(os::FileInfo& out) { return io.info(out); }
    long long read_at(void* into, std::size_t n, uint64_t at) {
        if (at <= prefix_size && n <= prefix_size - at) {
            std::memcpy(into, prefix + at, n);
            return static_cast<long long>(n);
        }
        return io.read_at(into, n, at);
    }
};

// Recounts the compressed records of the file whose header `h` was read through `io`, checking
// afterwards that the file is still as `before` says; the GPS times too when `gps`.
template <class Io>
int recount_compressed(Io& io, const zandrel_header& h, const os::FileInfo& before,
                       unsigned threads, bool gps, zandrel_counts& records, GpsRange& times,
                       CompressedReport& report) {
    report.compressed = true;
    laz::Description description;
    laz::Fault fault = laz::read_description(io, h.header_size, h.vlr_count, h.offset_to_data,
                                             before.size, description);
    if (fault == laz::Fault::none) {
        laz::ItemSet items;
        fault = laz::check_description(description, h.point_format, h.record_length, items);
    }
    if (fault != laz::Fault::none) {
        laz::Report refused;
        refused.fault = fault;
        return laz_status(refused, report);
    }
    laz::DataFacts facts;
    facts.offset_to_data = h.offset_to_data;
    facts.file_size = before.size;
    facts.evlrs = h.version_minor >= 4 && h.evlr_count > 0;
    facts.evlr_start = h.evlr_start;
    facts.point_count = h.counts.point_count;
    facts.point_format = h.point_format;
    facts.record_length = h.record_length;
    facts.gps_times = gps;
    ScanTotals totals;
    const laz::Report result = laz::recount(io, facts, description, threads, totals);
    report.chunks = result.chunks;
    if (result.fault != laz::Fault::none) {
        return laz_status(result, report);
    }
    os::FileInfo after;
    if (!io.info(after)) {
        return ZANDREL_E_READ;
    }
    if (!os::same_contents_stamp(before, after)) {
        return ZANDREL_E_CHANGED;
    }
    records = counts_from(h, totals);
    times = totals.gps;
    return ZANDREL_OK;
}

// A file whose point-format byte does not mark compressed records, yet holds the VLR that
// describes them (record 22204): one of the two is wrong, and the records can be read neither as
// plain records nor as compressed ones. ZANDREL_E_LAZ_INVALID, saying so in `report`, when the
// VLR is there; ZANDREL_OK when it is not.
template <class Io>
int refuse_unmarked(Io& io, const zandrel_header& h, const os::FileInfo& before,
                    CompressedReport* report) {
    laz::Description description;
    const laz::Fault fault = laz::read_description(io, h.header_size, h.vlr_count, h.offset_to_data,
                                                   before.size, description);
    if (fault == laz::Fault::read_error) {
        return ZANDREL_E_READ;
    }
    if (fault == laz::Fault::no_memory) {
        return ZANDREL_E_NO_MEMORY;
    }
    if (fault != laz::Fault::none && fault != laz::Fault::payload_short) {
        return ZANDREL_OK; // no such VLR (a VLR area that cannot be walked is not the recount's)
    }
    if (report != nullptr) {
        std::snprintf(report->detail, sizeof report->detail,
                      "the point format byte %u lacks bit 7, which marks compressed records, yet "
                      "the compression VLR, record 22204, is there",
                      static_cast<unsigned>(h.point_format));
    }
    return ZANDREL_E_LAZ_INVALID;
}

// Reads the header through `io`: a regular file, decoded. The header only.
template <class Io> int read_header_io(Io& io, HeaderRead& out) {
    os::FileInfo info;
    if (!io.info(info)) {
        return ZANDREL_E_READ;
    }
    if (!info.regular) {
        return ZANDREL_E_NOT_REGULAR;
    }
    const long long got = io.read_at(out.block, sizeof out.block, 0);
    if (got < 0) {
        return ZANDREL_E_READ;
    }
    const int status =
        decode_header(out.block, static_cast<std::size_t>(got), info.size, out.header);
    out.block_size = header_block_size(out.header.version_minor);
    return status;
}

// Reads the header through `io` and scans its records: `out` gets the header and its block,
// `records` the counts and bounds that the records call for, `gps_range` (LAS 1.5, when given)
// the range of their GPS times, `report` what a recount of compressed records found.
template <class Io>
int recount_io(Io& io, HeaderRead& out, zandrel_counts& records, const RecountWay& way = {},
               CompressedReport* report = nullptr, zandrel_gps_range* gps_range = nullptr) {
    os::FileInfo before;
    if (!io.info(before)) {
        return ZANDREL_E_READ;
    }
    if (!before.regular) {
        return ZANDREL_E_NOT_REGULAR;
    }
    const std::size_t size = buffer_size_for(before.size);
    const Buffer buffer = allocate(size);
    if (!buffer) {
        return ZANDREL_E_NO_MEMORY;
    }
    const long long got = io.read_at(buffer.get(), size, 0);
    if (got < 0) {
        return ZANDREL_E_READ;
    }
    const auto head = static_cast<std::size_t>(got);
    zandrel_header& h = out.header;
    if (const int status = decode_header(buffer.get(), head, before.size, h, way.compressed_ok);
        status != ZANDREL_OK) {
        return status;
    }
    out.file = before;
    out.block_size = header_block_size(h.version_minor);
    std::memcpy(out.block, buffer.get(), out.block_size);
    if (h.offset_to_data < out.block_size) {
        return ZANDREL_E_OFFSET;
    }
    // Only LAS 1.5 keeps the range of the GPS times: the scans of other files never look at them.
    const bool gps = gps_range != nullptr && has_gps_range(h.version_minor);
    GpsRange times;
    PrefixedIo<Io> prefixed{io, buffer.get(), head};
    if (is_compressed(h)) {
        CompressedReport local;
        const int status = recount_compressed(prefixed, h, before, way.threads, gps, records, times,
                                              report != nullptr ? *report : local);
        if (status == ZANDREL_OK && gps) {
            *gps_range = gps_range_of(times);
        }
        return status;
    }
    if (const int status = refuse_unmarked(prefixed, h, before, report); status != ZANDREL_OK) {
        return status;
    }
    const unsigned format = h.point_format;
    const RecordSpan span{h.offset_to_data, h.records_end, h.record_length, format, gps};
    if (h.version_minor < 4 && span.records() > UINT32_MAX) {
        return ZANDREL_E_TOO_MANY;
    }
    ScanTotals totals;
    if (const int status =
            scan_status(scan_unchanged(io, span, buffer.get(), size, head, before, totals));
        status != ZANDREL_OK) {
        return status;
    }
    records = counts_from(h, totals);
    if (gps) {
        *gps_range = gps_range_of(totals.gps);
    }
    return ZANDREL_OK;
}

// What zandrel_apply checks before it writes: the file as it was when the plan was made; and the
// GPS time range of the records of a LAS 1.5 file, which zandrel_plan has no room for.
struct PlanState {
    uint32_t magic = 0; // kPlanMade once a plan is complete
    uint32_t flags = 0;
    os::FileInfo file{};
    uint32_t block_size = 0;
    unsigned char block[kLargestHeaderBlock] = {};
    zandrel_gps_range gps_records{};
};
inline constexpr uint32_t kPlanMade = 0x5a504c4e;
static_assert(sizeof(PlanState) <= sizeof(zandrel_plan::state), "the plan's state fits its room");

inline PlanState plan_state(const zandrel_plan& plan) {
    PlanState state;
    std::memcpy(&state, plan.state, sizeof state);
    return state;
}

// Recounts through `io` (a read-only handle) and compares, as zandrel_plan_rebuild does.
template <class Io>
int plan_io(Io& io, unsigned flags, zandrel_plan& plan, const RecountWay& way = {}) {
    plan = zandrel_plan{};
    HeaderRead read;
    CompressedReport report;
    zandrel_gps_range gps_records{};
    const int status = recount_io(io, read, plan.records, way, &report, &gps_records);
    plan.header = read.header;
    plan.compressed = report.compressed ? 1 : 0;
    plan.chunks = report.chunks;
    plan.count_low = report.count_low;
    plan.count_high = report.count_high;
    std::memcpy(plan.detail, report.detail, sizeof plan.detail);
    if (status != ZANDREL_OK) {
        return status;
    }
    plan.differences = compare_counts(plan.header, plan.records, flags);
    if (has_gps_range(plan.header.version_minor)) {
        const zandrel_las15 fields = decode_las15(read.block, plan.header.global_encoding);
        plan.differences |= compare_gps_range(fields.gps_range, gps_records);
    }
    PlanState state;
    state.magic = kPlanMade;
    state.flags = flags;
    state.file = read.file;
    state.block_size = static_cast<uint32_t>(read.block_size);
    std::memcpy(state.block, read.block, read.block_size);
    state.gps_records = gps_records;
    std::memcpy(plan.state, &state, sizeof state);
    return ZANDREL_OK;
}

// The bytes of the header block that a rebuild writes: the counts and the bounds, in LAS 1.4 the
// 64-bit counts, and in LAS 1.5 the 64-bit counts and the GPS time range that follows them.
inline std::span<const ByteRange> written_ranges(unsigned minor) {
    static constexpr ByteRange kRanges[] = {{107, 131}, {179, 227}, {247, 375}};
    static constexpr ByteRange kRanges15[] = {{107, 131}, {179, 227}, {247, kTimeOffsetAt}};
    if (has_gps_range(minor)) {
        return kRanges15;
    }
    return std::span<const ByteRange>(kRanges, has_wide_counts(minor) ? 3 : 2);
}

// Writes the plan's recount through `io`, a handle opened for writing on the planned file's name,
// after checking through it that it is the planned file, unchanged.
template <class Io> int apply_io(Io& io, zandrel_plan& plan) {
    const PlanState state = plan_state(plan);
    os::FileInfo now;
    if (!io.info(now)) {
        return ZANDREL_E_READ;
    }
    if (!now.regular || !os::same_file(now, state.file) ||
        !os::same_contents_stamp(now, state.file)) {
        return ZANDREL_E_CHANGED;
    }
    unsigned char block[kLargestHeaderBlock];
    const long long got = io.read_at(block, state.block_size, 0);
    if (got < 0) {
        return ZANDREL_E_READ;
    }
    if (got != static_cast<long long>(state.block_size) ||
        std::memcmp(block, state.block, state.block_size) != 0) {
        return ZANDREL_E_CHANGED;
    }
    const unsigned minor = plan.header.version_minor;
    const std::span<const ByteRange> ranges = written_ranges(minor);
    unsigned char updated[kLargestHeaderBlock];
    std::memcpy(updated, state.block, state.block_size);
    put_counts(updated, plan.header, plan.records);
    if (has_gps_range(minor)) {
        put_gps_range(updated, state.gps_records);
    }
    os::Handle::Failure why = os::Handle::Failure::other;
    switch (write_block(io, state.block, updated, state.block_size, ranges, &why)) {
    case WriteEnd::restored:
        put_failure(plan.detail, sizeof plan.detail, why);
        return ZANDREL_E_WRITE;
    case WriteEnd::torn:
        put_failure(plan.detail, sizeof plan.detail, why);
        return ZANDREL_E_WRITE_TORN;
    case WriteEnd::written:
        break;
    }
    plan.written = 1;
    if (!io.sync()) {
        put_failure(plan.detail, sizeof plan.detail, os::last_failure());
        return ZANDREL_E_SYNC;
    }
    if (!io.close()) {
        put_failure(plan.detail, sizeof plan.detail, os::last_failure());
        return ZANDREL_E_CLOSE;
    }
    return ZANDREL_OK;
}

// Whether zandrel_apply has anything to write for `plan`: ZANDREL_OK with `write` set, or
// ZANDREL_E_ARGUMENT for a plan that was not made.
inline int apply_needed(const zandrel_plan& plan, bool& write) {
    const PlanState state = plan_state(plan);
    if (state.magic != kPlanMade || state.block_size < kHeaderSize ||
        state.block_size > kLargestHeaderBlock) {
        return ZANDREL_E_ARGUMENT;
    }
    // The bytes written lie in the planned block, of the version it was read as.
    const unsigned minor = plan.header.version_minor;
    if (state.block[offsetof(LAS12Header, VersionMinor)] != minor ||
        written_ranges(minor).back().end > state.block_size) {
        return ZANDREL_E_ARGUMENT;
    }
    write = plan.differences != 0 && (state.flags & ZANDREL_DRY_RUN) == 0 && plan.written == 0;
    return ZANDREL_OK;
}

} // namespace zandrel
