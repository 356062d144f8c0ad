// The container of the LAZ decoder: the compression VLR (record 22204 of its own user id) parsed
// and checked against the header, the faults of a description and of a decode, and the layout of
// the compressed point data (the chunk table offset, the chunk table, chunk and layer sizes).
// The reading itself, over any file handle, is in laz_reader.hpp.
#pragma once

#include "laz_items.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zandrel::laz {

// Everything that can make a LAZ file undescribable, unsupported or undecodable.
enum class Fault : uint8_t {
    none,
    // The description (the VLR against the header).
    no_vlr,               // compressed, but no compression VLR before the point data
    vlr_cut,              // the VLRs run past the offset to the point data or the file
    payload_short,        // the VLR payload is shorter than 34 bytes and 6 per item
    compressor_none,      // compressor 0 with the compression bit set
    compressor_unchunked, // compressor 1: one unchunked pointwise stream
    compressor_unknown,   // compressor above 3
    coder_unknown,        // coder other than 0 (arithmetic)
    item_version_1,       // an item of version 1
    item_version_4,       // an item of version 4
    item_version_unknown, // an item version other than 1 to 4, or not that of its item type
    wave_packets,         // wave packet items (9, 13) or point format 4, 5, 9 or 10
    item_type_unknown,    // an item type that no point format uses
    item_sizes,           // the item sizes do not add up to the record length
    items_format,         // the items are not those of the point format (or in another order)
    compressor_items,     // pointwise compressor with layered items or the reverse
    chunk_size_zero,      // a chunk size of 0 points
    point_format,         // point format above 10
    extra_bytes_limit,    // more extra bytes than a decode that reads them takes (1024)
    // The compressed data.
    read_error,        // a read of the file failed
    no_memory,         // the decoder's memory could not be had
    data_cut,          // the data ends before the 8-byte chunk table offset
    trailer_missing,   // offset -1, and no room for the 8-byte offset at the end of the file
    evlr_before_data,  // the first EVLR starts before the first chunk
    evlr_past_end,     // the first EVLR's 60-byte header runs past the end of the file
    evlr_in_data,      // the first EVLR starts inside the chunks or the chunk table
    table_past_end,    // the chunk table offset leaves no room for the table's 8-byte head
    table_version,     // the chunk table offset leads to a table of a version other than 0
    table_count,       // the chunk table counts more chunks than the data can hold
    table_short,       // a chunk table of no chunks, and point data after it
    table_sum,         // the chunk table's byte counts do not lead to the table
    table_cut,         // the chunk table's entries run past the end of the data
    chunk_small,       // a chunk too small for its first point and the start of its decoder
    chunk_cut,         // a chunk runs past the end of the data
    decoder_overrun,   // a decoder needed a byte past the end of its chunk or layer
    chunk_points,      // a layered chunk's point count: 0, above the chunk size, or not the table's
    layer_sizes,       // a layered chunk's layer sizes do not add up to its byte count
    layer_missing,     // a layered chunk of several points with an empty first layer
    chunk_end,         // a chunk's decoder (a layer's) stops before the end of its bytes
    count_mismatch,    // the header's point count does not fit the chunks
    points_short,      // the data ends before the header's point count (pointwise, no table)
    chunks_short,      // no chunk table, and the chunks end before the end of the point data
    variable_no_table, // pointwise chunks of variable size without a chunk table
    point_limit,       // more points than the caller allows
};

// A short English text for a fault, e.g. "an item of version 1 (not supported)".
const char* fault_text(Fault fault);

// True for the faults of the description that mean "not supported" rather than "damaged".
bool unsupported(Fault fault);

// --- the description

// The compression VLR: its 16-byte user id (NUL-padded) and record id.
inline constexpr char kVlrUserId[16] = "laszip encoded";
inline constexpr uint16_t kVlrRecordId = 22204;
inline constexpr uint32_t kVariableChunks = 0xFFFFFFFFu;
// The items a description keeps; a payload may state more (item_count), which no point format
// uses.
inline constexpr std::size_t kMostItems = 16;

enum ItemType : uint16_t {
    kByte = 0,
    kPoint10 = 6,
    kGpsTime11 = 7,
    kRgb12 = 8,
    kWavePacket13 = 9,
    kPoint14 = 10,
    kRgb14 = 11,
    kRgbNir14 = 12,
    kWavePacket14 = 13,
    kByte14 = 14,
};

struct Item {
    uint16_t type = 0;
    uint16_t size = 0;
    uint16_t version = 0;
};

// The VLR payload as stored: 34 bytes, then 6 per item.
struct Description {
    uint16_t compressor = 0; // 0 none, 1 pointwise unchunked, 2 pointwise chunked, 3 layered
    uint16_t coder = 0;
    uint8_t version_major = 0;
    uint8_t version_minor = 0;
    uint16_t version_revision = 0;
    uint32_t options = 0;
    uint32_t chunk_size = 0; // points per chunk; kVariableChunks: in the chunk table
    int64_t special_evlr_count = -1;
    int64_t special_evlr_offset = -1;
    uint16_t item_count = 0; // as stated
    uint16_t items_listed =
        0; // those read into `items`: at most kMostItems and what the payload holds
    std::array<Item, kMostItems> items{};

    bool variable_chunks() const { return chunk_size == kVariableChunks; }
};

// Parses a VLR payload of `size` bytes: Fault::none, or payload_short with every field that the
// payload holds.
Fault parse_description(const unsigned char* payload, std::size_t size, Description& out);

// Checks a parsed description against the header's point format (its bits 7 and 6 are ignored)
// and record length: the first fault in the order compressor, coder, items one by one (type,
// version), point format, sizes, items against the format. On Fault::none, `items` tells the
// chunk decoders what to decode.
Fault check_description(const Description& d, unsigned point_format_byte, unsigned record_length,
                        ItemSet& items);

// --- the compressed data

// What the decoder needs of the header, decoded by the caller.
struct DataFacts {
    uint64_t offset_to_data = 0;
    uint64_t file_size = 0;
    // A LAS 1.4 file with EVLRs (a count above 0): where the header says the first one starts.
    // The point data ends there, and must: the chunks and their table end at or before it, and it
    // lies inside the file.
    bool evlrs = false;
    uint64_t evlr_start = 0;
    // The 64-bit count of LAS 1.4, else the 32-bit one.
    uint64_t point_count = 0;
    unsigned point_format = 0; // the byte as stored; bits 7 and 6 are ignored
    unsigned record_length = 0;
    // The most points the caller lets a decode take (the work of a decode grows with the points
    // that the file claims, which a few bytes of arithmetic code can hold many of).
    uint64_t point_limit = UINT64_MAX;
    // A recount of layered chunks decodes the GPS times too (layer 8), for their range.
    bool gps_times = false;
};

inline constexpr uint64_t kNoChunk = UINT64_MAX;

// Why the chunks are read one after the other, without a chunk table.
enum class NoTable : uint8_t {
    no,     // there is a table (or the decode did not get that far)
    itself, // the offset points at itself: the writer never wrote the table
    before, // the offset lies before the first chunk (0, or another negative value than -1)
};

// What a recount or a full decode found besides the points.
struct Report {
    Fault fault = Fault::none;
    uint64_t chunk = kNoChunk; // the chunk the fault is in (0-based), kNoChunk when in none
    uint64_t chunks = 0;       // chunks in the file (from the table, or found one by one)
    bool table = false;        // a chunk table was read and used
    // The chunk table offset as read (after -1: from the last 8 bytes of the file, `trailer`),
    // and, without a table, why there is none.
    int64_t table_offset = 0;
    bool trailer = false;
    NoTable no_table = NoTable::no;
    bool evlrs = false; // the point data ends at the first EVLR
    // The figures of a fault of the layout: the offset at fault (the first EVLR's, the chunk
    // table's, where the chunks end) and the one it contradicts (the end of the file or of the
    // point data, the first chunk, the chunk table); table_version: the version; table_count: the
    // bytes before the table, which `least` bytes a chunk times `chunks` exceed.
    uint64_t at = 0;
    uint64_t bound = 0;
    uint64_t least = 0;
    uint16_t extra = 0;   // the extra bytes of a record (BYTE or BYTE14), for table_count
    bool layered = false; // of layered chunks
    // Fault::count_mismatch (fixed pointwise chunks): the range [count_low, count_high] that the
    // header's point count must lie in for the chunks found, each but the last holding
    // `chunk_size` points. Layered chunks and variable chunks state their own counts, which the
    // recount adds up whatever the header says.
    uint64_t count_low = 0;
    uint64_t count_high = 0;
    uint32_t chunk_size = 0;
    uint64_t points = 0; // points decoded
};

// The detail of a report's fault, as a person reads it: what does not fit, and where, e.g.
// "chunk 2 of 3: a chunk runs past the end of the point data" or "the chunk table offset 91762
// lies past the end of the file (91754 bytes)". Empty for Fault::none.
void describe_fault(const Report& report, char* out, std::size_t size);

// The least number of bytes of a chunk: its raw first point and the start of its decoder
// (pointwise), or its raw first point, point count and layer sizes (layered).
inline uint64_t least_chunk_bytes(const ItemSet& items) {
    return items.record_length + 4u + (items.layered ? 4u * items.layers() : 0u);
}

} // namespace zandrel::laz
