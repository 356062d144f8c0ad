// The header, VLR and EVLR rules of a check (H, and the L rules that need no point): what the
// header block says, read leniently so that a file breaking one rule is still checked against
// the others, and what a walk of its VLRs and EVLRs finds, one record header at a time, every
// length checked against the file before it is used.
#pragma once

#include "format.hpp"
#include "rules.hpp"
#include "vlr.hpp"

#include <cstddef>
#include <cstdint>

namespace zandrel {

// The largest header block (LAS 1.5): 375 bytes as in 1.4, then the maximum and minimum GPS
// time and the time offset.
inline constexpr std::size_t kHeader15Size = 393;

// The size of the header block of LAS 1.`minor` (0 to 5).
constexpr std::size_t block_size_of(unsigned minor) {
    return minor == 5 ? kHeader15Size : header_block_size(minor);
}

// How the GPS times of the records are encoded (global encoding bits 0 and 6).
enum class TimeEncoding : uint8_t { week, adjusted_standard, offset, invalid };

// What the header block says, and what the first rules decided about it.
struct HeaderFacts {
    unsigned char block[kHeader15Size] = {}; // the first bytes of the file (zero past its end)
    std::size_t got = 0;                     // how many of them the file has
    uint64_t file_size = 0;
    // Set once H01 to H03 pass: the file can be read as LAS 1.0 to 1.5.
    bool readable = false;
    // The header decoded as the returning interface decodes it, whatever rule it breaks (fields
    // that the version lacks are 0; version 1.5 reads as 1.4 below byte 375).
    zandrel_header h{};
    unsigned format = 0;      // the point format byte without bits 7 and 6
    bool compressed = false;  // bit 7 or bit 6 set
    double max_gps = 0.0;     // LAS 1.5: 375
    double min_gps = 0.0;     // LAS 1.5: 383
    uint16_t time_offset = 0; // LAS 1.5: 391
    TimeEncoding encoding = TimeEncoding::week;
    // Whether the records can be read: the offset to the data, the record length and the point
    // format allow it (H05, H22, H23 with a format above 10 stop the point pass).
    bool points_readable = false;
    // H24: the coordinates can be scaled (every scale factor finite and positive).
    bool scalable = false;
};

// One record of the VLR or EVLR directory, as the rules need it.
struct RecordSeen {
    bool extended = false;
    uint32_t index = 0;
    uint64_t header_offset = 0;
    uint64_t payload_offset = 0;
    uint64_t length = 0;
    uint16_t reserved = 0;
    uint16_t record_id = 0;
    unsigned char user_id[16] = {};
    unsigned char description[32] = {};
};

// What the walk of the VLRs and EVLRs found.
struct RecordFacts {
    // H06: the first VLR that does not end before the point data, and how it runs past.
    bool vlr_fault = false;
    uint32_t vlr_fault_index = 0;
    char vlr_fault_text[112] = {};
    // H07: the EVLR walk.
    bool evlr_fault = false;
    char evlr_fault_text[112] = {};
    uint32_t geokeys = 0;         // LASF_Projection 34735 records
    uint32_t wkts = 0;            // LASF_Projection 2112 records
    uint32_t extra_bytes = 0;     // LASF_Spec 4 records
    uint32_t extra_bytes_bad = 0; // of those, with a length that is no multiple of 192
    uint64_t extra_bytes_bad_length = 0;
    uint32_t reserved_bad = 0; // H28: records whose reserved field is not 0
    char reserved_text[96] = {};
    uint32_t laz_records = 0; // laszip encoded 22204
    // The first WKT record's payload.
    uint64_t wkt_offset = 0;
    uint64_t wkt_length = 0;
    // COPC: records of user id "copc", the info records (record 1), the hierarchy records
    // (record 1000).
    uint32_t copc_records = 0;
    uint32_t copc_infos = 0;
    bool copc_info_first = false;      // the first VLR is a copc info record
    uint64_t copc_info_header = 0;     // the first VLR's header, when it is one
    bool copc_info_read = false;       // the first info record's bytes are in copc_info
    uint64_t copc_info_length = 0;     // its payload's length
    unsigned char copc_info[160] = {}; // its first 160 bytes (zeros past its payload)
    uint32_t hierarchies = 0;
    uint64_t hierarchy_offset = 0; // the first hierarchy record's payload
    uint64_t hierarchy_length = 0;
    // H26 and H32: text fields of the header and the records.
    uint32_t text_after_zero = 0;
    char text_after_zero_first[96] = {};
    uint32_t text_blank_padded = 0;
    char text_blank_padded_first[96] = {};
};

// Reads the header facts from the first `got` bytes of a file of `file_size` bytes and checks H01
// to H03; `facts.readable` tells whether anything more can be checked.
void read_header_facts(const unsigned char* bytes, std::size_t got, uint64_t file_size,
                       HeaderFacts& facts, Findings& findings);

// The text field rules (H26, H32) for a field of `size` bytes named `name`.
void check_text_field(const unsigned char* field, std::size_t size, const char* name,
                      RecordFacts& records);

// Adds one record of the directory to the facts.
void note_record(const RecordSeen& r, bool first_vlr, RecordFacts& facts);

// The rules over the header and the directory (all H rules but H01-H03 and H19-H21, and the L
// rules that need no point); `lbs` for the L rules; `wkt_vertical`: the first WKT record names
// a vertical system (L11).
void header_rules(const HeaderFacts& header, const RecordFacts& records, bool wkt_vertical,
                  Findings& findings);

// Whether a text of WKT names a vertical coordinate system, fed in pieces (each with the last
// bytes of the one before, so that a keyword cut between two pieces is found).
class VerticalSearch {
  public:
    void feed(const unsigned char* text, std::size_t size);
    bool found() const { return found_; }

  private:
    unsigned char carry_[16] = {};
    std::size_t carried_ = 0;
    bool found_ = false;
};

// Notes a record and copies the first 160 bytes of the first COPC info record.
template <class Io>
bool note_and_copy(Window<Io>& window, const RecordSeen& r, bool first_vlr, RecordFacts& out) {
    note_record(r, first_vlr, out);
    if (r.record_id == 1 && std::memcmp(r.user_id, "copc\0", 5) == 0 && out.copc_infos == 1 &&
        !out.copc_info_read) {
        out.copc_info_read = true;
        out.copc_info_length = r.length;
        const std::size_t n = r.length < 160 ? static_cast<std::size_t>(r.length) : 160;
        const unsigned char* payload = n > 0 ? window.fetch(r.payload_offset, n) : nullptr;
        if (n > 0 && payload == nullptr) {
            return false;
        }
        if (n > 0) {
            std::memcpy(out.copc_info, payload, n);
        }
    }
    return true;
}

// Walks the VLRs and the EVLRs through `window` (a file of header `facts`) into `out`. False
// when a read fails (`window.status` says why).
template <class Io>
bool walk_records(Window<Io>& window, const HeaderFacts& facts, RecordFacts& out) {
    const zandrel_header& h = facts.h;
    const uint64_t size = facts.file_size;
    const auto reach = [](uint64_t from, uint64_t end) {
        return static_cast<std::size_t>(end - from < kWindowRead ? end - from : kWindowRead);
    };
    // The VLRs: from the header's end, each header and payload before the point data.
    uint64_t at = h.header_size;
    const uint64_t vlr_end = h.offset_to_data;
    for (uint32_t i = 0; i < h.vlr_count; ++i) {
        if (at > size || size - at < kVlrHeader || at + kVlrHeader > vlr_end) {
            out.vlr_fault = true;
            out.vlr_fault_index = i;
            std::snprintf(out.vlr_fault_text, sizeof out.vlr_fault_text,
                          "VLR %u of %u: its header at %llu runs past the %s", i, h.vlr_count,
                          static_cast<unsigned long long>(at),
                          at + kVlrHeader > size && vlr_end > size ? "end of the file"
                                                                   : "offset to point data");
            break;
        }
        const std::size_t least = reach(at, vlr_end < size ? vlr_end : size);
        const unsigned char* p = window.fetch(at, kVlrHeader, least);
        if (p == nullptr) {
            return false;
        }
        RecordSeen r;
        r.index = i;
        r.header_offset = at;
        r.payload_offset = at + kVlrHeader;
        r.reserved = load<uint16_t>(p, 0);
        std::memcpy(r.user_id, p + kUserIdAt, 16);
        r.record_id = load<uint16_t>(p, kRecordIdAt);
        r.length = load<uint16_t>(p, kLengthAt);
        std::memcpy(r.description, p + kVlrDescriptionAt, 32);
        if (r.payload_offset + r.length > vlr_end) {
            out.vlr_fault = true;
            out.vlr_fault_index = i;
            std::snprintf(out.vlr_fault_text, sizeof out.vlr_fault_text,
                          "VLR %u of %u: its %llu-byte payload runs past the offset to point "
                          "data (%llu)",
                          i, h.vlr_count, static_cast<unsigned long long>(r.length),
                          static_cast<unsigned long long>(vlr_end));
            break;
        }
        if (r.payload_offset + r.length > size) {
            out.vlr_fault = true;
            out.vlr_fault_index = i;
            std::snprintf(out.vlr_fault_text, sizeof out.vlr_fault_text,
                          "VLR %u of %u: its payload runs past the end of the file", i,
                          h.vlr_count);
            break;
        }
        if (!note_and_copy(window, r, i == 0, out)) {
            return false;
        }
        at = r.payload_offset + r.length;
    }
    // The EVLRs of LAS 1.4 and 1.5: from their start, each header and payload within the file.
    if (h.version_minor < 4 || h.evlr_count == 0) {
        return true;
    }
    at = h.evlr_start;
    for (uint32_t i = 0; i < h.evlr_count; ++i) {
        if (at > size || size - at < kEvlrHeader) {
            out.evlr_fault = true;
            std::snprintf(out.evlr_fault_text, sizeof out.evlr_fault_text,
                          "EVLR %u of %u: its header at %llu runs past the end of the file", i,
                          h.evlr_count, static_cast<unsigned long long>(at));
            break;
        }
        const unsigned char* p = window.fetch(at, kEvlrHeader, reach(at, size));
        if (p == nullptr) {
            return false;
        }
        RecordSeen r;
        r.extended = true;
        r.index = i;
        r.header_offset = at;
        r.payload_offset = at + kEvlrHeader;
        r.reserved = load<uint16_t>(p, 0);
        std::memcpy(r.user_id, p + kUserIdAt, 16);
        r.record_id = load<uint16_t>(p, kRecordIdAt);
        r.length = load<uint64_t>(p, kLengthAt);
        std::memcpy(r.description, p + kEvlrDescriptionAt, 32);
        if (r.length > size - r.payload_offset) {
            out.evlr_fault = true;
            std::snprintf(out.evlr_fault_text, sizeof out.evlr_fault_text,
                          "EVLR %u of %u: its %llu-byte payload runs past the end of the file", i,
                          h.evlr_count, static_cast<unsigned long long>(r.length));
            break;
        }
        if (!note_and_copy(window, r, false, out)) {
            return false;
        }
        at = r.payload_offset + r.length;
    }
    return true;
}

// Searches the first WKT record's payload for a vertical system, a window at a time.
template <class Io>
bool wkt_names_vertical(Window<Io>& window, const RecordFacts& facts, bool& vertical) {
    VerticalSearch search;
    uint64_t at = facts.wkt_offset;
    uint64_t left = facts.wkt_length;
    while (left > 0 && !search.found()) {
        const std::size_t n = static_cast<std::size_t>(left < kWindowRead ? left : kWindowRead);
        const unsigned char* p = window.fetch(at, n);
        if (p == nullptr) {
            return false;
        }
        search.feed(p, n);
        at += n;
        left -= n;
    }
    vertical = search.found();
    return true;
}

} // namespace zandrel
