// The steps that the header rebuild and the recount share, written once for any file handle:
// the library uses os::Handle, the tests a handle that fails or changes the file on cue.
//
// A handle type `Io` offers what os::Handle offers:
//   bool info(os::FileInfo&); long long read_at(void*, size_t, uint64_t);
//   long long write_at(const void*, size_t, uint64_t); bool sync(); bool close();
#pragma once

#include "zandrel_internal.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zandrel {

// A block of memory from malloc, released with the object. The library takes no memory through
// operator new, so that C programs link it without the C++ runtime.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// The scan reads about 1 MiB at a time.
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// The read buffer for a file of `file_size` bytes: the file whole when it is smaller than a
// block (so that one read serves the header and the records), else one block; never less than
// the largest header block.
inline std::size_t buffer_size_for(uint64_t file_size) {
    const uint64_t want = file_size < kBlockBytes ? file_size : kBlockBytes;
    return want < kLargestHeaderBlock ? kLargestHeaderBlock : static_cast<std::size_t>(want);
}

inline Buffer allocate(std::size_t size) {
    return Buffer(static_cast<unsigned char*>(std::malloc(size)));
}

// The point records of a file: whole records of `length` bytes from `start` to `end`, of point
// format `format`.
struct RecordSpan {
    uint64_t start = 0;
    uint64_t end = 0;
    std::size_t length = 0;
    unsigned format = 0;

    uint64_t records() const { return start < end ? (end - start) / length : 0; }
};

enum class ScanEnd {
    done,
    read_error,
    changed, // the file ended before the records that its size promised, or changed meanwhile
};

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
        scan_records(buffer + span.start, static_cast<std::size_t>(records), span.length,
                     span.format, totals);
        return ScanEnd::done;
    }
    const std::size_t block = buffer_size / span.length * span.length;
    for (uint64_t at = span.start; at < end;) {
        const std::size_t want = static_cast<std::size_t>(end - at < block ? end - at : block);
        const long long got = io.read_at(buffer, want, at);
        if (got < 0) {
            return ScanEnd::read_error;
        }
        scan_records(buffer, static_cast<std::size_t>(got) / span.length, span.length, span.format,
                     totals);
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

enum class WriteEnd {
    written,
    restored, // the new block did not go out whole; the old one is back
    torn,     // the new block did not go out whole and the old one could not be put back
};

// Writes `n` bytes at offset 0, continuing after partial writes; false when a write fails or
// makes no progress. `done` tells how many bytes went out.
template <class Io>
bool write_whole(Io& io, const unsigned char* bytes, std::size_t n, std::size_t& done) {
    done = 0;
    while (done < n) {
        const long long put = io.write_at(bytes + done, n - done, done);
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Replaces the `n`-byte block `old_block` at the start of the file with `new_block`. When the
// new block does not go out whole, the bytes that did are written back from the old block and
// read back to tell whether the file holds its old block again.
template <class Io>
WriteEnd write_block(Io& io, const unsigned char* old_block, const unsigned char* new_block,
                     std::size_t n) {
    std::size_t done = 0;
    if (write_whole(io, new_block, n, done)) {
        return WriteEnd::written;
    }
    std::size_t undone = 0;
    write_whole(io, old_block, done, undone);
    unsigned char now[kLargestHeaderBlock];
    if (n <= sizeof now && io.read_at(now, n, 0) == static_cast<long long>(n) &&
        std::memcmp(now, old_block, n) == 0) {
        return WriteEnd::restored;
    }
    return WriteEnd::torn;
}

// Reads `n` bytes at `offset` of a block into a value.
template <typename T> T load(const unsigned char* block, std::size_t offset) {
    T value;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

template <typename T> void store(unsigned char* block, std::size_t offset, T value) {
    std::memcpy(block + offset, &value, sizeof value);
}

// A bound in file units: the raw value times the scale, then plus the offset, never fused.
inline double scaled(int32_t raw, double scale, double offset) {
    const double product = static_cast<double>(raw) * scale;
    return product + offset;
}

// The counts and bounds that the records call for in a file with header `h`, from a scan.
zandrel_counts counts_from(const zandrel_header& h, const ScanTotals& totals);

// `block` (the file's header block of `h`) with `records` in its count and bound fields.
void put_counts(unsigned char* block, const zandrel_header& h, const zandrel_counts& records);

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
    if (classify_classic(bytes, head) != type) {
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
    switch (write_block(io, old_block, new_block, kHeaderSize)) {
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

// Decodes the first `got` bytes of a file of `file_size` bytes into `h`: ZANDREL_OK, or the code
// of the first fault in the order signature, version, point format, record length, header
// block, header size. On a fault `h` holds the fields decoded before it.
int decode_header(const unsigned char* bytes, std::size_t got, uint64_t file_size,
                  zandrel_header& h);

// A header, decoded, with the bytes of its block as read.
struct HeaderRead {
    zandrel_header header{};
    unsigned char block[kLargestHeaderBlock] = {};
    std::size_t block_size = 0;
};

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
// `records` the counts and bounds that the records call for.
template <class Io> int recount_io(Io& io, HeaderRead& out, zandrel_counts& records) {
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
    if (const int status = decode_header(buffer.get(), head, before.size, h);
        status != ZANDREL_OK) {
        return status;
    }
    out.block_size = header_block_size(h.version_minor);
    std::memcpy(out.block, buffer.get(), out.block_size);
    if (h.offset_to_data < out.block_size) {
        return ZANDREL_E_OFFSET;
    }
    const unsigned format = h.point_format;
    const RecordSpan span{h.offset_to_data, h.records_end, h.record_length, format};
    if (h.version_minor < 4 && span.records() > UINT32_MAX) {
        return ZANDREL_E_TOO_MANY;
    }
    ScanTotals totals;
    switch (scan_unchanged(io, span, buffer.get(), size, head, before, totals)) {
    case ScanEnd::read_error:
        return ZANDREL_E_READ;
    case ScanEnd::changed:
        return ZANDREL_E_CHANGED;
    case ScanEnd::done:
        break;
    }
    records = counts_from(h, totals);
    return ZANDREL_OK;
}

// Recounts through `io` and, when the header differs and the flags allow, writes the recount
// into the header block in place. `writable` says whether `io` was opened for writing.
template <class Io>
int rebuild_io(Io& io, unsigned flags, zandrel_rebuild_result& result, bool writable = true) {
    HeaderRead read;
    const int status = recount_io(io, read, result.records);
    result.header = read.header;
    if (status != ZANDREL_OK) {
        return status;
    }
    result.differences = zandrel_compare(&result.header, &result.records, flags);
    if (result.differences == 0) {
        return ZANDREL_OK;
    }
    if ((flags & ZANDREL_DRY_RUN) != 0) {
        return ZANDREL_OK;
    }
    if (!writable) {
        return ZANDREL_E_READ_ONLY;
    }
    unsigned char updated[kLargestHeaderBlock];
    std::memcpy(updated, read.block, read.block_size);
    put_counts(updated, result.header, result.records);
    switch (write_block(io, read.block, updated, read.block_size)) {
    case WriteEnd::restored:
        return ZANDREL_E_WRITE;
    case WriteEnd::torn:
        return ZANDREL_E_WRITE_TORN;
    case WriteEnd::written:
        break;
    }
    result.written = 1;
    if (!io.sync()) {
        return ZANDREL_E_SYNC;
    }
    if (!io.close()) {
        return ZANDREL_E_CLOSE;
    }
    return ZANDREL_OK;
}

} // namespace zandrel
