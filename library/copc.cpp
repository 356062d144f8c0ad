/*
 * Checks the octree hierarchy of a COPC file. parse_info reads the fixed fields of the info record
 * from raw bytes. Each add_page call decodes 32-byte entries, keeps a first error text, queues
 * child pages that pass its checks and refuses a page offset seen before. finish sorts by key to
 * count duplicates and orphans, then re-sorts so the data entries form an offset-ordered prefix.
 * That prefix lets at() and found() pair entries with LAZ chunks before rules and chunk_rules
 * report findings.
 */
#include "copc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zandrel::copc {

namespace {

constexpr std::size_t kReservedAt = 72;

// A key is depth, then x, y, z; each coordinate must lie in [0, 2^depth), so 2-3-1-0 passes (side
// 4) and 2-4-0-0 fails.
bool valid_key(const int32_t* k) {
    if (k[0] < 0 || k[1] < 0 || k[2] < 0 || k[3] < 0) {
        return false;
    }
    // The shift below is only taken for depths up to 30, where 1 << depth still fits in int64_t.
    if (k[0] >= 31) {
        return true; // every non-negative 32-bit value is below 2^d
    }
    const int64_t side = int64_t{1} << k[0];
    return k[1] < side && k[2] < side && k[3] < side;
}

// Compares depth first, then x, y, z; as every stored key is non-negative, 0-0-0-0 sorts first.
bool key_less(const Entry& a, const Entry& b) {
    return std::lexicographical_compare(a.key, a.key + 4, b.key, b.key + 4);
}

bool same_key(const Entry& a, const Entry& b) {
    return a.key[0] == b.key[0] && a.key[1] == b.key[1] && a.key[2] == b.key[2] &&
           a.key[3] == b.key[3];
}

// Capacity starts at 64 and doubles until it covers need: capacity 64 and need 200 give 128, then
// 256. On realloc failure the old array and capacity are left unchanged.
template <typename T> bool grow(T*& array, std::size_t& capacity, std::size_t need) {
    if (need <= capacity) {
        return true;
    }
    std::size_t next = capacity == 0 ? 64 : capacity * 2;
    while (next < need) {
        next *= 2;
    }
    void* p = std::realloc(array, next * sizeof(T));
    if (p == nullptr) {
        return false;
    }
    array = static_cast<T*>(p);
    capacity = next;
    return true;
}

} // namespace

Info parse_info(const unsigned char* p) {
    Info info;
    for (std::size_t i = 0; i < 3; ++i) {
        info.center[i] = load<double>(p, 8 * i);
    }
    info.halfsize = load<double>(p, 24);
    info.spacing = load<double>(p, 32);
    info.root_offset = load<uint64_t>(p, 40);
    info.root_size = load<uint64_t>(p, 48);
    info.gps_min = load<double>(p, 56);
    info.gps_max = load<double>(p, 64);
    // reserved_zero stays true only if all eleven 8-bit words after the GPS range are zero; once
    // one is not, the && keeps it false.
    for (std::size_t i = 0; i < 11; ++i) {
        info.reserved_zero = info.reserved_zero && load<uint64_t>(p, kReservedAt + 8 * i) == 0;
    }
    return info;
}

Hierarchy::~Hierarchy() {
    std::free(entries_);
    std::free(pending_);
    std::free(pages_);
    std::free(matched_);
}

// Accepts a non-empty, whole-entry page lying fully inside the payload. The subtraction form
// avoids overflow in offset + size: payload at 1000 of 320 bytes, offset 1160, size 160 passes
// (160 <= 160), size 192 fails.
bool Hierarchy::page_ok(uint64_t offset, uint64_t size) const {
    const Bounds& b = bounds_;
    return size > 0 && size % kEntryBytes == 0 && offset >= b.payload_offset &&
           offset - b.payload_offset <= b.payload_length &&
           size <= b.payload_length - (offset - b.payload_offset);
}

// Returns 1 if the offset was already recorded, 0 after recording it, and -1 if the table cannot
// grow. The table uses open addressing with linear probing, a zero slot meaning empty.
int Hierarchy::seen_page(uint64_t offset) {
    // The table stays at most half full.
    if (pages_count_ * 2 + 2 > pages_capacity_) {
        const std::size_t capacity = pages_capacity_ == 0 ? 64 : pages_capacity_ * 2;
        auto* table = static_cast<uint64_t*>(std::calloc(capacity, sizeof(uint64_t)));
        if (table == nullptr) {
            return -1;
        }
        // Each old offset is rehashed into the new table, as its slot depends on the capacity
        // mask.
        for (std::size_t i = 0; i < pages_capacity_; ++i) {
            if (pages_[i] != 0) {
                std::size_t slot = (pages_[i] * 0x9E3779B97F4A7C15u >> 20) & (capacity - 1);
                while (table[slot] != 0) {
                    slot = (slot + 1) & (capacity - 1);
                }
                table[slot] = pages_[i];
            }
        }
        std::free(pages_);
        pages_ = table;
        pages_capacity_ = capacity;
    }
    std::size_t slot = (offset * 0x9E3779B97F4A7C15u >> 20) & (pages_capacity_ - 1);
    while (pages_[slot] != 0) {
        if (pages_[slot] == offset) {
            return 1;
        }
        slot = (slot + 1) & (pages_capacity_ - 1);
    }
    pages_[slot] = offset;
    ++pages_count_;
    return 0;
}

bool Hierarchy::queue_page(uint64_t offset, uint64_t size) {
    if (!grow(pending_, pending_capacity_, pending_count_ + 1)) {
        return false;
    }
    pending_[pending_count_++] = {offset, size};
    return true;
}

// Every bad entry is counted, but only the first one's key and reason are kept for the report.
void Hierarchy::bad_entry(const Entry& e, const char* why) {
    if (bad_++ == 0) {
        std::snprintf(bad_text_, sizeof bad_text_, "entry %d-%d-%d-%d: %s", e.key[0], e.key[1],
                      e.key[2], e.key[3], why);
    }
}

// n is the number of 32-byte entries in bytes. Returns false only on allocation failure or when
// the entry limit is reached, leaving the pass unfinished; bad entries are reported, not fatal.
bool Hierarchy::add_page(const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = bytes + kEntryBytes * i;
        Entry e;
        for (std::size_t k = 0; k < 4; ++k) {
            e.key[k] = load<int32_t>(p, 4 * k);
        }
        e.offset = load<uint64_t>(p, 16);
        e.bytes = load<int32_t>(p, 24);
        e.points = load<int32_t>(p, 28);
        // Positive counts are summed before any check, so entries dropped or zeroed below still
        // count toward the header comparison.
        if (e.points > 0) {
            point_sum_ += static_cast<uint64_t>(e.points);
        }
        if (!valid_key(e.key)) {
            bad_entry(e, "invalid key");
            // An entry with an invalid key is not stored, so it takes no part in duplicate, orphan
            // or chunk checks.
            continue;
        }
        const uint64_t size = e.bytes < 0 ? 0 : static_cast<uint64_t>(e.bytes);
        if (e.points > 0) {
            // Testing offset <= data_end first keeps data_end - offset from wrapping: data 500 to
            // 1500, offset 1400, 200 bytes gives 200 > 100, a fault.
            const bool at_fault = e.bytes <= 0 || e.offset < bounds_.data_start ||
                                  e.offset > bounds_.data_end ||
                                  size > bounds_.data_end - e.offset;
            if (at_fault) {
                bad_entry(e, e.bytes <= 0 ? "points without bytes"
                                          : "its chunk lies outside the point data");
                // Kept for its key, but as no node of the data (no chunk can start there).
                e.points = 0;
            }
        } else if (e.points == -1) {
            if (!page_ok(e.offset, size)) {
                bad_entry(e, "its child page lies outside the hierarchy record");
            } else if (const int seen = seen_page(e.offset); seen < 0) {
                return false;
            } else if (seen > 0) {
                // A page is read once: a second entry that points to it (a loop back to a page
                // above, or a page shared by two nodes) is at fault.
                bad_entry(e, "its child page is another entry's");
            } else if (!queue_page(e.offset, size)) {
                return false;
            }
        } else if (e.points == 0) {
            if (e.offset != 0 || e.bytes != 0) {
                bad_entry(e, "no points, but an offset or a size");
            }
        } else {
            bad_entry(e, "point count below -1");
        }
        // The limit is checked before each store, so the entry that would exceed it is not kept.
        if (count_ == kMostEntries) {
            too_many_ = true;
            return false;
        }
        if (!grow(entries_, capacity_, count_ + 1)) {
            return false;
        }
        entries_[count_++] = e;
    }
    return true;
}

void Hierarchy::finish() {
    std::sort(entries_, entries_ + count_, key_less);
    // Equal keys are adjacent after the sort; three entries with one key count as two duplicates.
    for (std::size_t i = 1; i < count_; ++i) {
        if (same_key(entries_[i], entries_[i - 1])) {
            ++duplicates_;
            bad_entry(entries_[i], "the same key as another entry");
        }
    }
    root_present_ = count_ > 0 && entries_[0].key[0] == 0 && entries_[0].key[1] == 0 &&
                    entries_[0].key[2] == 0 && entries_[0].key[3] == 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const Entry& e = entries_[i];
        if (e.key[0] == 0) {
            continue;
        }
        // The parent halves each coordinate one level up: 3-5-2-7 has parent 2-2-1-3. This lookup
        // needs the key order, so it runs before the re-sort below.
        Entry parent;
        parent.key[0] = e.key[0] - 1;
        for (std::size_t k = 1; k < 4; ++k) {
            parent.key[k] = e.key[k] >> 1;
        }
        if (!std::binary_search(entries_, entries_ + count_, parent, key_less)) {
            ++orphans_;
        }
    }
    // The data entries first, by offset: the chunk of each is looked up by its offset.
    const auto data_first = [](const Entry& a, const Entry& b) {
        const bool da = a.points > 0, db = b.points > 0;
        return da != db ? da : a.offset < b.offset;
    };
    // Entries with points come first, each group ordered by offset; data_ then views the leading
    // data_count_ entries.
    std::sort(entries_, entries_ + count_, data_first);
    data_ = entries_;
    while (data_count_ < count_ && entries_[data_count_].points > 0) {
        ++data_count_;
    }
    if (data_count_ > 0) {
        // One byte per data entry: 0 not yet matched by a chunk, 1 matched, 2 found but differing.
        // If calloc fails matched_ stays null and chunk checks are skipped.
        matched_ = static_cast<unsigned char*>(std::calloc(data_count_, 1));
    }
}

void Hierarchy::rules(uint64_t point_count, Findings& findings) const {
    // A root page that fails its checks leaves nothing else worth reporting, so only that finding
    // is fired.
    if (!root_ok_) {
        findings.fire(Rule::C05, 1, kNoPoint, "root page at %llu of %llu bytes: %s",
                      static_cast<unsigned long long>(info_.root_offset),
                      static_cast<unsigned long long>(info_.root_size),
                      info_.root_size == 0                 ? "empty"
                      : info_.root_size % kEntryBytes != 0 ? "not a multiple of 32 bytes"
                                                           : "outside the hierarchy record");
        return;
    }
    if (bad_ > 0) {
        findings.fire(Rule::C06, bad_, kNoPoint, "%s", bad_text_);
    }
    if (!root_present_) {
        // A missing root counts as one problem beyond the orphans, which include every depth-1
        // node.
        findings.fire(Rule::C07, 1 + orphans_, kNoPoint, "no root node 0-0-0-0");
    } else if (orphans_ > 0) {
        findings.fire(Rule::C07, orphans_, kNoPoint, "%llu nodes without their parent node",
                      static_cast<unsigned long long>(orphans_));
    }
    if (point_sum_ != point_count) {
        findings.fire(Rule::C08, 1, kNoPoint,
                      "the hierarchy holds %llu points, the header counts %llu",
                      static_cast<unsigned long long>(point_sum_),
                      static_cast<unsigned long long>(point_count));
    }
}

// Needs finish to have ordered the data prefix by offset; returns the first data entry starting at
// offset, or null if none does.
const Entry* Hierarchy::at(uint64_t offset) const {
    const Entry* const begin = data_;
    const Entry* const end = data_ + data_count_;
    const Entry* e = std::lower_bound(begin, end, offset,
                                      [](const Entry& a, uint64_t o) { return a.offset < o; });
    return e != end && e->offset == offset ? e : nullptr;
}

Cube Hierarchy::cube(const Entry& e) const {
    Cube c;
    // side = 2 * halfsize / 2^depth. With center 0, halfsize 8 and key 1-1-0-0, side is 8, so x
    // runs 0 to 8 and y runs -8 to 0.
    const double side = 2.0 * info_.halfsize / std::ldexp(1.0, e.key[0]);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        c.lo[axis] = info_.center[axis] - info_.halfsize + e.key[1 + axis] * side;
        c.hi[axis] = c.lo[axis] + side;
    }
    return c;
}

void Hierarchy::found(const Entry& e, uint64_t points, uint64_t bytes) {
    // e is expected to be an entry returned by at(), so its distance from data_ is its index in
    // matched_. A later call for the same entry overwrites the earlier mark.
    const std::size_t i = static_cast<std::size_t>(&e - data_);
    if (i < data_count_ && matched_ != nullptr) {
        const bool same =
            points == static_cast<uint64_t>(e.points) && bytes == static_cast<uint64_t>(e.bytes);
        matched_[i] = same ? 1 : 2;
    }
}

void Hierarchy::chunk_rules(Findings& findings) const {
    uint64_t missing = 0, differing = 0;
    const Entry* first = nullptr;
    bool first_missing = false;
    // Reports the first unmatched data entry in offset order, together with the total of missing
    // and differing ones.
    for (std::size_t i = 0; i < data_count_ && matched_ != nullptr; ++i) {
        if (matched_[i] == 1) {
            continue;
        }
        if (first == nullptr) {
            first = &data_[i];
            first_missing = matched_[i] == 0;
        }
        ++(matched_[i] == 0 ? missing : differing);
    }
    if (first != nullptr) {
        findings.fire(Rule::C13, missing + differing, kNoPoint, "entry %d-%d-%d-%d: %s",
                      first->key[0], first->key[1], first->key[2], first->key[3],
                      first_missing ? "no LAZ chunk starts at its offset"
                                    : "its point count or byte size differs from its chunk's");
    }
}

} // namespace zandrel::copc
