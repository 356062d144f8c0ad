// The VLR area of a LAS file, read for zandrel_describe: the VLRs after the header block and, in
// LAS 1.4 and 1.5, the EVLRs from the EVLR start, written once for any file handle as the rebuild
// engine is (the library uses os::Handle, the tests a handle that fails on cue). Every length and
// count is checked against the file's size before anything is read or allocated; the walk stops at
// the first record whose header or length does not fit, and names it.
#pragma once

#include "bytes.hpp"
#include "crs.hpp"
#include "format.hpp"
#include "laz_reader.hpp"
#include "platform.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

namespace zandrel {

// Memory that lives as long as a description: blocks from malloc, all released at once.
class Arena {
  public:
    Arena() = default;
    ~Arena() { release(); }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // `size` bytes aligned for any type, zeroed; nullptr when malloc fails.
    void* allocate(std::size_t size);
    template <class T> T* array(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) {
            return nullptr;
        }
        return static_cast<T*>(allocate(count * sizeof(T)));
    }
    // `bytes` up to their first zero (all of them without one), with a zero after them.
    const char* text(std::span<const unsigned char> bytes);
    void release();

  private:
    struct Block {
        Block* next;
        std::size_t size;
        std::size_t used;
    };
    Block* head_ = nullptr;
};

// The fixed parts of the records' headers: 54 bytes for a VLR (u16 reserved, 16-byte user id,
// u16 record id, u16 length, 32-byte description), 60 for an EVLR (the length a u64).
inline constexpr std::size_t kVlrHeader = 54;
inline constexpr std::size_t kEvlrHeader = 60;
inline constexpr std::size_t kUserIdAt = 2;
inline constexpr std::size_t kRecordIdAt = 18;
inline constexpr std::size_t kLengthAt = 20;
inline constexpr std::size_t kVlrDescriptionAt = 22;
inline constexpr std::size_t kEvlrDescriptionAt = 28;

// The first read covers the header block of every version (393 bytes in LAS 1.5), and not much
// of the points: bytes read but not needed cost their copy, which for many small files is most
// of the work.
inline constexpr std::size_t kFirstRead = kLargestHeaderBlock;
// Later reads take at least this much of an area of records (all of it when it is shorter), so
// that a long run of small records costs few reads, and never read past the area.
inline constexpr std::size_t kWindowRead = 64 * 1024;
// What a description holds is bounded, whatever the file holds, so that describing a file takes
// little memory and gives a bounded report: the directory lists the first kMostListed records,
// and after them only the first record of each kind that says what the file is (coordinate
// system, compression, COPC info); the others are counted. A record whose meaning is read is
// copied whole when it is at most kLargestMeaning bytes (a larger one is listed without its
// meaning), and the records read for their meaning take at most kMeaningBudget bytes in all,
// but for the first of each kind that names the coordinate system, which is always read.
inline constexpr uint32_t kMostListed = ZANDREL_MOST_LISTED_RECORDS;
inline constexpr uint64_t kLargestMeaning = ZANDREL_LARGEST_MEANING;
inline constexpr uint64_t kMeaningBudget = 256 * 1024;
// The kinds of which the first record is listed wherever it stands.
inline constexpr unsigned kAlwaysListed =
    1u << ZANDREL_VLR_WKT | 1u << ZANDREL_VLR_GEOKEYS | 1u << ZANDREL_VLR_GEODOUBLES |
    1u << ZANDREL_VLR_GEOASCII | 1u << ZANDREL_VLR_LAZ | 1u << ZANDREL_VLR_COPC_INFO;
// The kinds of which the first record is read outside the budget.
inline constexpr unsigned kAlwaysRead = 1u << ZANDREL_VLR_WKT | 1u << ZANDREL_VLR_GEOKEYS |
                                        1u << ZANDREL_VLR_GEODOUBLES | 1u << ZANDREL_VLR_GEOASCII |
                                        1u << ZANDREL_VLR_COPC_INFO;

} // namespace zandrel

// A description of one file (zandrel_describe); its memory is its arena's.
struct zandrel_description {
    zandrel_header header{};
    zandrel::Arena arena;
    zandrel_vlr* vlrs = nullptr;
    uint32_t vlr_count = 0;
    uint64_t unlisted = 0;      // records found after the listed ones, counted only
    unsigned kinds_listed = 0;  // a bit for each ZANDREL_VLR_ kind that has a listed record
    uint64_t meaning_bytes = 0; // the payloads copied for their meaning, within the budget
    zandrel_crs crs{};
    zandrel_vlr_error error{};
    bool has_error = false;
    zandrel_encoding encoding{};
    bool has_las15 = false;
    zandrel_las15 las15{};
    bool compressed = false;
    zandrel_compression compression{};
    zandrel_laz_item laz_items[zandrel::laz::kMostItems]{};
};

namespace zandrel {

// Bytes of the file through `io`, read in windows.
template <class Io> class Window {
  public:
    Window(Io& io, uint64_t file_size) : io_(io), file_size_(file_size) {}

    // The `n` bytes at `at`, which the caller has checked lie within the file; nullptr when the
    // read fails (`status` says why: ZANDREL_E_READ, ZANDREL_E_CHANGED for a file that ends
    // before its size, ZANDREL_E_NO_MEMORY).
    const unsigned char* fetch(uint64_t at, std::size_t n, std::size_t least = kWindowRead) {
        if (holds(at, n)) {
            return buffer_.get() + (at - start_);
        }
        std::size_t want = n > least ? n : least;
        if (want > file_size_ - at) {
            want = static_cast<std::size_t>(file_size_ - at);
        }
        if (want > capacity_ || !buffer_) {
            buffer_ = allocate(want > 0 ? want : 1);
            capacity_ = buffer_ ? want : 0;
            got_ = 0;
            if (!buffer_) {
                status = ZANDREL_E_NO_MEMORY;
                return nullptr;
            }
        }
        const long long got = io_.read_at(buffer_.get(), want, at);
        if (got < 0) {
            got_ = 0;
            status = ZANDREL_E_READ;
            return nullptr;
        }
        start_ = at;
        got_ = static_cast<std::size_t>(got);
        if (got_ < n) {
            status = ZANDREL_E_CHANGED;
            return nullptr;
        }
        return buffer_.get();
    }
    std::size_t available() const { return got_; }

    // A handle's read, for the readers that take one: served from the window when it holds
    // the bytes (the first window holds the VLRs of most files), else from the file, leaving
    // the window as it is.
    long long read_at(void* into, std::size_t n, uint64_t at) {
        if (holds(at, n)) {
            std::memcpy(into, buffer_.get() + (at - start_), n);
            return static_cast<long long>(n);
        }
        return io_.read_at(into, n, at);
    }

    int status = ZANDREL_OK;

  private:
    bool holds(uint64_t at, std::size_t n) const {
        return buffer_ && at >= start_ && at - start_ <= got_ && n <= got_ - (at - start_);
    }

    Io& io_;
    uint64_t file_size_;
    Buffer buffer_;
    std::size_t capacity_ = 0;
    uint64_t start_ = 0;
    std::size_t got_ = 0;
};

// Records `format` as the description's error about record `index`, unless it holds one about
// a record before it or the same.
void note_error(zandrel_description& d, uint32_t index, bool extended, int reason,
                const char* format, ...);

// What the walk keeps of each entry besides its public part: the payload, copied when its
// meaning is read.
struct Payload {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    bool copied = false;
};

// Fills the entry's public fields from its header bytes.
void fill_entry(zandrel_vlr& v, const unsigned char* header, bool extended, uint32_t index,
                uint64_t at);

// After the walk: the meanings of the entries, the coordinate system and the global-encoding
// notes. False only when the arena has no memory.
bool finish_description(zandrel_description& d, const Payload* payloads);

// The description's compression from the record's description and the fault that its check
// found (laz::Fault::none when the records can be recounted).
void describe_compression(zandrel_description& d, const laz::Description& laz_description,
                          laz::Fault fault);

// Walks the records of one area: `count` records from `at`, each of `header_size` header bytes
// and a length read from it, within [at, end); `end_name` says what ends the area. Adds the
// entries to `d` (and their payloads to `payloads`) and stops at the first that does not fit.
// False when a read fails (`window.status`) or memory runs out.
template <class Io>
bool walk_area(Window<Io>& window, zandrel_description& d, Payload* payloads, uint64_t at,
               uint64_t end, uint32_t count, bool extended, const char* end_name) {
    const std::size_t header_size = extended ? kEvlrHeader : kVlrHeader;
    const char* what = extended ? "extended VLR" : "VLR";
    // What a read from `from` takes: a window, but nothing past the area.
    const auto reach = [end](uint64_t from) {
        return static_cast<std::size_t>(end - from < kWindowRead ? end - from : kWindowRead);
    };
    for (uint32_t i = 0; i < count; ++i) {
        if (at > end || end - at < header_size) {
            note_error(d, i, extended, ZANDREL_VLR_E_HEADER,
                       "%s %u: its %zu-byte header at %llu runs past %s", what, i, header_size,
                       static_cast<unsigned long long>(at), end_name);
            return true;
        }
        const unsigned char* header = window.fetch(at, header_size, reach(at));
        if (header == nullptr) {
            return false;
        }
        zandrel_vlr v;
        fill_entry(v, header, extended, i, at);
        if (v.length > end - v.payload_offset) {
            note_error(d, i, extended, ZANDREL_VLR_E_LENGTH,
                       "%s %u: its length (%llu) runs past %s", what, i,
                       static_cast<unsigned long long>(v.length), end_name);
            return true;
        }
        at = v.payload_offset + v.length;
        const unsigned kind = 1u << v.kind;
        const bool first_of_kind = (d.kinds_listed & kind) == 0;
        if (d.vlr_count >= kMostListed && !(first_of_kind && (kAlwaysListed & kind) != 0)) {
            ++d.unlisted;
            continue;
        }
        d.kinds_listed |= kind;
        d.vlrs[d.vlr_count] = v;
        Payload& p = payloads[d.vlr_count];
        ++d.vlr_count;
        const bool within_budget =
            (first_of_kind && (kAlwaysRead & kind) != 0) ||
            v.length <= kMeaningBudget - std::min(d.meaning_bytes, kMeaningBudget);
        if (v.kind != ZANDREL_VLR_OTHER && v.kind != ZANDREL_VLR_LAZ &&
            v.length <= kLargestMeaning && within_budget) {
            const auto size = static_cast<std::size_t>(v.length);
            const unsigned char* bytes =
                window.fetch(v.payload_offset, size, reach(v.payload_offset));
            if (bytes == nullptr) {
                return false;
            }
            auto* copy = d.arena.array<unsigned char>(size > 0 ? size : 1);
            if (copy == nullptr) {
                window.status = ZANDREL_E_NO_MEMORY;
                return false;
            }
            std::memcpy(copy, bytes, size);
            p = Payload{copy, size, true};
            d.meaning_bytes += size;
        }
    }
    return true;
}

// Reads the header, the VLRs and the EVLRs of the file open in `io` into `d`.
template <class Io> int describe_io(Io& io, zandrel_description& d) {
    os::FileInfo info;
    if (!io.info(info)) {
        return ZANDREL_E_READ;
    }
    if (!info.regular) {
        return ZANDREL_E_NOT_REGULAR;
    }
    const uint64_t size = info.size;
    Window<Io> window(io, size);
    const std::size_t first = static_cast<std::size_t>(size < kFirstRead ? size : kFirstRead);
    const unsigned char* head = window.fetch(0, 0, first);
    if (head == nullptr) {
        return window.status;
    }
    zandrel_header& h = d.header;
    // A LAS 1.5 file of a format it no longer allows is described all the same (a note says so).
    const int status = decode_header(head, window.available(), size, h, true);
    if (status != ZANDREL_OK && status != ZANDREL_E_RETIRED_FORMAT) {
        return status;
    }
    if (has_gps_range(h.version_minor)) {
        d.has_las15 = true;
        d.las15 = decode_las15(head, h.global_encoding);
    }
    // The VLRs lie between the header block and the point data; the EVLRs from their start to
    // the end of the file. Each record takes at least its header, which bounds the entries.
    const uint64_t block = header_block_size(h.version_minor);
    const uint64_t vlr_start = h.header_size > block ? h.header_size : block;
    const uint64_t vlr_end = h.offset_to_data < size ? h.offset_to_data : size;
    const char* vlr_end_name =
        h.offset_to_data < size ? "the start of the point records" : "the end of the file";
    const uint64_t vlr_room = vlr_start < vlr_end ? (vlr_end - vlr_start) / kVlrHeader : 0;
    const uint64_t vlrs = h.vlr_count < vlr_room ? h.vlr_count : vlr_room;
    const bool evlrs = has_wide_counts(h.version_minor) && h.evlr_count > 0;
    const bool evlr_start_ok = h.evlr_start >= block && h.evlr_start <= size;
    const uint64_t evlr_room = evlr_start_ok ? (size - h.evlr_start) / kEvlrHeader : 0;
    const uint64_t extended = evlrs ? (h.evlr_count < evlr_room ? h.evlr_count : evlr_room) : 0;
    const uint64_t kinds = std::popcount(kAlwaysListed);
    const uint64_t entries = std::min<uint64_t>(vlrs + extended, kMostListed + kinds);
    // A file without records takes no memory beyond the description.
    Payload* payloads = nullptr;
    if (entries > 0) {
        d.vlrs = d.arena.array<zandrel_vlr>(entries);
        payloads = d.arena.array<Payload>(entries);
        if (d.vlrs == nullptr || payloads == nullptr) {
            return ZANDREL_E_NO_MEMORY;
        }
    }
    if (!walk_area(window, d, payloads, vlr_start, vlr_end, h.vlr_count, false, vlr_end_name)) {
        return window.status;
    }
    if (evlrs && !d.has_error) {
        if (!evlr_start_ok) {
            note_error(d, 0, true, ZANDREL_VLR_E_EVLR_START,
                       "extended VLR 0: its start (%llu) lies outside the file (%llu bytes, "
                       "header block %llu)",
                       static_cast<unsigned long long>(h.evlr_start),
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(block));
        } else if (!walk_area(window, d, payloads, h.evlr_start, size, h.evlr_count, true,
                              "the end of the file")) {
            return window.status;
        }
    }
    if (!finish_description(d, payloads)) {
        return ZANDREL_E_NO_MEMORY;
    }
    if (is_compressed(h)) {
        laz::Description laz_description;
        laz::Fault fault = laz::read_description(window, h.header_size, h.vlr_count,
                                                 h.offset_to_data, size, laz_description);
        if (fault == laz::Fault::none) {
            laz::ItemSet items;
            fault = laz::check_description(laz_description, h.point_format, h.record_length, items);
        }
        if (fault == laz::Fault::read_error) {
            return ZANDREL_E_READ;
        }
        describe_compression(d, laz_description, fault);
    }
    return ZANDREL_OK;
}

} // namespace zandrel
