// COPC (cloud-optimised point cloud) files: the info record and the hierarchy of octree nodes,
// read for a check. Every page's offset, size and entry count is checked against the hierarchy
// record before it is read, a page is read once whatever the entries that point to it, and the
// entries held are bounded (kMostEntries), so that a hierarchy that claims 2^31 entries, or
// pages that point to each other, cost nothing.
#pragma once

#include "bytes.hpp"
#include "rules.hpp"
#include "vlr.hpp"

#include <cstddef>
#include <cstdint>

namespace zandrel::copc {

// The most hierarchy entries a check holds (32 bytes each).
inline constexpr std::size_t kMostEntries = std::size_t{1} << 19;
inline constexpr std::size_t kEntryBytes = 32;

// The first 160 bytes of the info record (user id "copc", record 1).
struct Info {
    double center[3] = {};
    double halfsize = 0.0;
    double spacing = 0.0;
    uint64_t root_offset = 0;
    uint64_t root_size = 0;
    double gps_min = 0.0;
    double gps_max = 0.0;
    bool reserved_zero = true; // the 11 u64 at 72 are all 0
};

Info parse_info(const unsigned char* payload);

// One entry of a hierarchy page.
struct Entry {
    int32_t key[4] = {}; // level d, x, y, z
    uint64_t offset = 0;
    int32_t bytes = 0;
    int32_t points = 0;
};

// A node's cube in scaled coordinates.
struct Cube {
    double lo[3] = {};
    double hi[3] = {};
};

// Where the hierarchy lies and what its entries may point to.
struct Bounds {
    uint64_t payload_offset = 0; // the hierarchy record's payload
    uint64_t payload_length = 0;
    uint64_t data_start = 0; // the compressed point data: [data_start, data_end)
    uint64_t data_end = 0;
};

// The hierarchy as read.
class Hierarchy {
  public:
    Hierarchy() = default;
    ~Hierarchy();
    Hierarchy(const Hierarchy&) = delete;
    Hierarchy& operator=(const Hierarchy&) = delete;

    // Reads every page from the root through `window` and checks each entry. ZANDREL_OK, a read
    // status, ZANDREL_E_NO_MEMORY, or ZANDREL_E_TOO_LARGE (more than kMostEntries entries).
    template <class Io> int read(Window<Io>& window, const Info& info, const Bounds& bounds);

    // After read: the C05 to C08 rules (C06 counts the entries at fault, C07 the nodes that
    // cannot be reached, C08 compares with `point_count`).
    void rules(uint64_t point_count, Findings& findings) const;

    // The data entry (points > 0, valid) whose chunk starts at `offset`, or nullptr.
    const Entry* at(uint64_t offset) const;
    // The cube of an entry's node.
    Cube cube(const Entry& e) const;
    // Marks the entry as found in the chunk table with `points` points in `bytes` bytes; C13
    // counts the data entries not found or found with other counts.
    void found(const Entry& e, uint64_t points, uint64_t bytes);
    // C13, once the chunks are known.
    void chunk_rules(Findings& findings) const;

    bool root_ok() const { return root_ok_; }

  private:
    // Checks the entries of one page (`n` entries at `bytes`) and keeps them; false when memory
    // runs out or the entries pass the bound.
    bool add_page(const unsigned char* bytes, std::size_t n);
    bool queue_page(uint64_t offset, uint64_t size);
    bool page_ok(uint64_t offset, uint64_t size) const;
    // 1 when the page was read or queued already, 0 when it is new (and now noted), -1 when
    // memory runs out.
    int seen_page(uint64_t offset);
    void finish();
    void bad_entry(const Entry& e, const char* why);

    Info info_{};
    Bounds bounds_{};
    bool root_ok_ = false;
    bool too_many_ = false;
    Entry* entries_ = nullptr;
    std::size_t count_ = 0, capacity_ = 0;
    // Pages to read.
    struct Page {
        uint64_t offset, size;
    };
    Page* pending_ = nullptr;
    std::size_t pending_count_ = 0, pending_capacity_ = 0;
    // Pages read or queued (open addressing, 0 for an empty slot: no page starts at 0).
    uint64_t* pages_ = nullptr;
    std::size_t pages_count_ = 0, pages_capacity_ = 0;
    // Data entries, sorted by offset after finish(), and whether each was found in the chunks.
    Entry* data_ = nullptr;
    std::size_t data_count_ = 0;
    unsigned char* matched_ = nullptr;
    uint64_t bad_ = 0;
    char bad_text_[128] = {};
    uint64_t duplicates_ = 0;
    uint64_t orphans_ = 0;
    bool root_present_ = false;
    uint64_t point_sum_ = 0;
};

template <class Io> int Hierarchy::read(Window<Io>& window, const Info& info, const Bounds& b) {
    info_ = info;
    bounds_ = b;
    root_ok_ = page_ok(info.root_offset, info.root_size);
    if (!root_ok_) {
        return ZANDREL_OK;
    }
    if (seen_page(info.root_offset) < 0 || !queue_page(info.root_offset, info.root_size)) {
        return ZANDREL_E_NO_MEMORY;
    }
    while (pending_count_ > 0) {
        const Page page = pending_[--pending_count_];
        for (uint64_t done = 0; done < page.size;) {
            const uint64_t left = page.size - done;
            const std::size_t n = static_cast<std::size_t>(
                left < kWindowRead ? left : kWindowRead / kEntryBytes * kEntryBytes);
            const unsigned char* bytes = window.fetch(page.offset + done, n);
            if (bytes == nullptr) {
                return window.status;
            }
            if (!add_page(bytes, n / kEntryBytes)) {
                return too_many_ ? ZANDREL_E_TOO_LARGE : ZANDREL_E_NO_MEMORY;
            }
            done += n;
        }
    }
    finish();
    return data_count_ > 0 && (data_ == nullptr || matched_ == nullptr) ? ZANDREL_E_NO_MEMORY
                                                                        : ZANDREL_OK;
}

} // namespace zandrel::copc
