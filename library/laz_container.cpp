// The compression VLR: parsed, and checked against the header's point format and record length.
#include "laz_container.hpp"

#include "bytes.hpp"

#include <cstdio>
#include <cstring>

namespace zandrel::laz {
namespace {

// The items written for each point format, in record order (without extra bytes).
struct FormatItems {
    // Number of leading items in the row that check_description compares, in order, with the start
    // of the VLR's item list.
    uint8_t count;
    // Three slots are enough because no row lists more than three fixed items; the slots past
    // `count` stay zero and are never read.
    std::array<uint16_t, 3> types;
};

// Indexed by the point format, 0 to 10. Rows 4 and 9 are not reached either: check_description
// returns wave_packets for all four wave-packet formats before it indexes this table.
constexpr std::array<FormatItems, 11> kFormatItems{{
    {1, {kPoint10}},
    {2, {kPoint10, kGpsTime11}},
    {2, {kPoint10, kRgb12}},
    {3, {kPoint10, kGpsTime11, kRgb12}},
    {3, {kPoint10, kGpsTime11, kWavePacket13}},
    {3, {kPoint10, kGpsTime11, kRgb12}}, // then WAVEPACKET13; format 5 is refused before this
    {1, {kPoint14}},
    {2, {kPoint14, kRgb14}},
    {2, {kPoint14, kRgbNir14}},
    {2, {kPoint14, kWavePacket14}},
    {2, {kPoint14, kRgbNir14}}, // then WAVEPACKET14; format 10 is refused before this
}};

// The size of an item of fixed size, 0 for the extra bytes.
uint16_t fixed_size(uint16_t type) {
    // These sizes are what check_description requires of the fixed items in a row. For example,
    // format 3 gives 20 + 8 + 6 = 34 bytes before any extra bytes.
    switch (type) {
    case kPoint10:
        return 20;
    case kGpsTime11:
        return 8;
    case kRgb12:
    case kRgb14:
        return 6;
    case kRgbNir14:
        return 8;
    case kPoint14:
        return 30;
    case kWavePacket13:
    case kWavePacket14:
        return 29;
    default:
        // Covers BYTE, BYTE14 and any other type. Only the table's fixed types are passed in here,
        // so 0 is never compared with a listed size.
        return 0;
    }
}

// Only a first filter. check_description also rejects types 1 to 5 and both wave-packet types
// before it looks at versions.
bool known_type(uint16_t type) {
    return type == kByte || (type >= kPoint10 && type <= kByte14);
}

// Splits the types by their numbering: from kPoint14 upward an item must be version 3 under
// compressor 3, below it version 2 under compressor 2.
bool layered_type(uint16_t type) {
    return type >= kPoint14;
}

} // namespace

// Returns a static string for every Fault; a new enumerator needs a case here too. The text after
// the switch is only for a value outside the named enumerators.
const char* fault_text(Fault fault) {
    switch (fault) {
    case Fault::none:
        return "no fault";
    case Fault::no_vlr:
        return "the compression VLR, record 22204, is missing";
    case Fault::vlr_cut:
        return "the VLRs run past the point data or the end of the file";
    case Fault::payload_short:
        return "the compression VLR is too short for its item count";
    case Fault::compressor_none:
        return "compressor 0, none, in a compressed file";
    case Fault::compressor_unchunked:
        return "compressor 1, pointwise and unchunked, is not supported";
    case Fault::compressor_unknown:
        return "unknown compressor";
    case Fault::coder_unknown:
        return "unknown coder: only 0, arithmetic, is known";
    case Fault::item_version_1:
        return "items of version 1 are not supported";
    case Fault::item_version_4:
        return "items of version 4 are not supported";
    case Fault::item_version_unknown:
        return "unknown item version";
    case Fault::wave_packets:
        return "wave packets, point formats 4, 5, 9 and 10, are not supported";
    case Fault::item_type_unknown:
        return "unknown item type";
    case Fault::item_sizes:
        return "the item sizes do not add up to the record length";
    case Fault::items_format:
        return "the items do not fit the point format";
    case Fault::compressor_items:
        return "the compressor does not go with the item versions";
    case Fault::chunk_size_zero:
        return "a chunk size of 0 points";
    case Fault::point_format:
        return "point format above 10";
    case Fault::extra_bytes_limit:
        return "more than 1024 extra bytes per record are not supported";
    case Fault::read_error:
        return "a read of the file failed";
    case Fault::no_memory:
        return "the decoder's memory could not be allocated";
    case Fault::data_cut:
        return "the point data ends before the chunk table offset";
    case Fault::trailer_missing:
        return "the chunk table offset is -1, and the file ends before the 8 bytes that hold it";
    case Fault::evlr_before_data:
        return "the first EVLR starts before the chunks";
    case Fault::evlr_past_end:
        return "the first EVLR runs past the end of the file";
    case Fault::evlr_in_data:
        return "the first EVLR starts inside the chunks or the chunk table";
    case Fault::table_past_end:
        return "the chunk table runs past the end of the file";
    case Fault::table_version:
        return "the chunk table offset leads to no chunk table of version 0";
    case Fault::table_count:
        return "the chunk table counts more chunks than the data can hold";
    case Fault::table_short:
        return "the chunk table counts no chunks, yet point data follows it";
    case Fault::table_sum:
        return "the chunk sizes of the chunk table do not lead to the table";
    case Fault::table_cut:
        return "the chunk table is cut short";
    case Fault::chunk_small:
        return "a chunk is smaller than its first point";
    case Fault::chunk_cut:
        return "a chunk runs past the end of the point data";
    case Fault::decoder_overrun:
        return "a chunk's data ends before its points";
    case Fault::chunk_points:
        return "a chunk's point count does not fit the chunk size or the chunk table";
    case Fault::layer_sizes:
        return "a chunk's layer sizes do not add up to its size";
    case Fault::layer_missing:
        return "a chunk of several points has an empty first layer";
    case Fault::chunk_end:
        return "a chunk's points end before or after the chunk does";
    case Fault::count_mismatch:
        return "the header's point count does not fit the chunks";
    case Fault::points_short:
        return "the point data ends before the header's point count";
    case Fault::chunks_short:
        return "the chunks end before the end of the point data";
    case Fault::variable_no_table:
        return "chunks of variable size without a chunk table";
    case Fault::point_limit:
        return "more points than the decode may take";
    }
    return "unknown fault";
}

// True for files that may be valid but use what the decoder does not handle (compressors, coder,
// item versions, wave packets, many extra bytes, variable chunks without a table). False for
// damaged or inconsistent files and for Fault::none.
bool unsupported(Fault fault) {
    switch (fault) {
    case Fault::compressor_unchunked:
    case Fault::compressor_unknown:
    case Fault::coder_unknown:
    case Fault::item_version_1:
    case Fault::item_version_4:
    case Fault::item_version_unknown:
    case Fault::wave_packets:
    case Fault::item_type_unknown:
    case Fault::extra_bytes_limit:
    case Fault::variable_no_table:
        return true;
    default:
        return false;
    }
}

// Writes a one-line message into out, truncated to size bytes and null-terminated whenever size >
// 0. It names the chunk and the offsets in the report where the fault has them, and otherwise
// falls back to fault_text.
void describe_fault(const Report& r, char* out, std::size_t size) {
    using ull = unsigned long long;
    if (size == 0) {
        return;
    }
    // An empty string for Fault::none, so a caller can print out whatever the fault.
    out[0] = '\0';
    if (r.fault == Fault::none) {
        return;
    }
    // A fault of the chunks read one after the other names why there is no table first.
    const bool sequential =
        r.no_table != NoTable::no && r.fault != Fault::read_error && r.fault != Fault::no_memory;
    // Length of the prefix, which is also where the detail text starts in out.
    int used = 0;
    // Chunks read through their table, or a read or memory fault, get no prefix: used stays 0.
    if (!sequential) {
    } else if (r.no_table == NoTable::itself) {
        used = std::snprintf(out, size, "no chunk table, as its offset points at itself: ");
    } else if (r.trailer) {
        used = std::snprintf(out, size,
                             "no chunk table, as its offset is -1 and the last 8 "
                             "bytes of the file say %lld: ",
                             static_cast<long long>(r.table_offset));
    } else {
        used =
            std::snprintf(out, size, "no chunk table, as its offset %lld lies before the chunks: ",
                          static_cast<long long>(r.table_offset));
    }
    // snprintf returns the length it would have written, not what fits. With size 16 and a
    // 50-character prefix, used becomes 15, so `at` points at the terminator and left is 1. A
    // negative return, an encoding error, counts as no prefix.
    used = used < 0                                 ? 0
           : static_cast<std::size_t>(used) >= size ? static_cast<int>(size - 1)
                                                    : used;
    char* at = out + used;
    // At least 1 after the clamp, so each detail snprintf below has room for its terminator and
    // writes nothing but it when the prefix filled the buffer.
    const std::size_t left = size - static_cast<std::size_t>(used);
    switch (r.fault) {
    case Fault::evlr_before_data:
        std::snprintf(at, left, "the first EVLR starts at byte %llu, before the chunks at %llu",
                      static_cast<ull>(r.at), static_cast<ull>(r.bound));
        return;
    case Fault::evlr_past_end:
        std::snprintf(at, left,
                      "the first EVLR starts at byte %llu, and its 60-byte header runs past the "
                      "end of the file, %llu bytes long",
                      static_cast<ull>(r.at), static_cast<ull>(r.bound));
        return;
    case Fault::evlr_in_data:
        std::snprintf(at, left,
                      "the first EVLR starts at byte %llu, inside the point data: the chunk table "
                      "is at %llu",
                      static_cast<ull>(r.at), static_cast<ull>(r.bound));
        return;
    case Fault::table_past_end:
        if (r.trailer) {
            std::snprintf(at, left,
                          "the chunk table at byte %llu, as the last 8 bytes of the file say, "
                          "runs past the end of the point data at %llu",
                          static_cast<ull>(r.at), static_cast<ull>(r.bound));
        } else {
            std::snprintf(at, left,
                          "the chunk table at byte %llu runs past the end of the file, %llu "
                          "bytes long",
                          static_cast<ull>(r.at), static_cast<ull>(r.bound));
        }
        return;
    case Fault::table_version:
        std::snprintf(at, left,
                      "the chunk table offset %llu leads to no chunk table: its version is "
                      "%llu, not 0",
                      static_cast<ull>(r.at), static_cast<ull>(r.bound));
        return;
    case Fault::table_count: {
        const int n = std::snprintf(at, left,
                                    "the chunk table counts %llu chunks, more than the %llu bytes "
                                    "before it hold",
                                    static_cast<ull>(r.chunks), static_cast<ull>(r.bound));
        // The second clause is appended only when the first fitted wholly, as n >= left means it
        // was truncated and at + n would lie past the buffer's end.
        if (n > 0 && static_cast<std::size_t>(n) < left && r.extra > 0) {
            // The extra bytes make the chunks large (a layer size each in layered chunks).
            std::snprintf(at + n, left - static_cast<std::size_t>(n),
                          ": with a %s item of %u bytes, a chunk takes at least %llu bytes",
                          r.layered ? "BYTE14" : "BYTE", static_cast<unsigned>(r.extra),
                          static_cast<ull>(r.least));
        } else if (n > 0 && static_cast<std::size_t>(n) < left) {
            std::snprintf(at + n, left - static_cast<std::size_t>(n),
                          ": a chunk takes at least %llu bytes", static_cast<ull>(r.least));
        }
        return;
    }
    case Fault::table_cut:
        if (r.evlrs) {
            std::snprintf(at, left,
                          "chunk %llu of %llu: the chunk table runs past the first EVLR, at byte "
                          "%llu",
                          static_cast<ull>(r.chunk + 1), static_cast<ull>(r.chunks),
                          static_cast<ull>(r.bound));
            return;
        }
        // Without EVLRs there is no boundary to name, so the generic text below reports the chunk
        // and fault_text.
        break;
    case Fault::table_short:
        std::snprintf(at, left,
                      "the chunk table at byte %llu counts no chunks, yet the point data runs on "
                      "to %llu",
                      static_cast<ull>(r.at), static_cast<ull>(r.bound));
        return;
    case Fault::chunks_short:
        std::snprintf(at, left,
                      "the chunks end at byte %llu, before the end of the point data at %llu",
                      static_cast<ull>(r.at), static_cast<ull>(r.bound));
        return;
    case Fault::count_mismatch:
        // kNoChunk means the count falls outside what the chunks can hold at all. The range is
        // given from count_low to count_high.
        if (r.chunk == kNoChunk) {
            std::snprintf(at, left, "%llu chunks of %lu points hold %llu to %llu points",
                          static_cast<ull>(r.chunks), static_cast<unsigned long>(r.chunk_size),
                          static_cast<ull>(r.count_low), static_cast<ull>(r.count_high));
        } else {
            // Within the range, but the last chunk's code does not end with the points that the
            // count leaves it.
            std::snprintf(at, left,
                          "the last of %llu chunks of %lu points does not end where the count "
                          "says",
                          static_cast<ull>(r.chunks), static_cast<unsigned long>(r.chunk_size));
        }
        return;
    default:
        break;
    }
    // Every fault not handled above, and table_cut without EVLRs, ends here.
    if (r.chunk != kNoChunk) {
        // Chunks are named from 1, as a person counts them.
        std::snprintf(at, left, "chunk %llu of %llu: %s", static_cast<ull>(r.chunk + 1),
                      static_cast<ull>(r.chunks), fault_text(r.fault));
    } else {
        std::snprintf(at, left, "%s", fault_text(r.fault));
    }
}

// Fills out from a payload of a 34-byte fixed part followed by 6-byte item records (type, size,
// version). out is reset first, so fields the payload does not reach stay at their defaults.
Fault parse_description(const unsigned char* payload, std::size_t size, Description& out) {
    out = Description{};
    // A payload under 34 bytes holds no item count; only compressor and coder are kept, so a
    // caller can still report them.
    if (size < 34) {
        // Every whole field that is there.
        if (size >= 2) {
            out.compressor = load<uint16_t>(payload, 0);
        }
        if (size >= 4) {
            out.coder = load<uint16_t>(payload, 2);
        }
        return Fault::payload_short;
    }
    out.compressor = load<uint16_t>(payload, 0);
    out.coder = load<uint16_t>(payload, 2);
    out.version_major = payload[4];
    out.version_minor = payload[5];
    out.version_revision = load<uint16_t>(payload, 6);
    out.options = load<uint32_t>(payload, 8);
    out.chunk_size = load<uint32_t>(payload, 12);
    out.special_evlr_count = load<int64_t>(payload, 16);
    out.special_evlr_offset = load<int64_t>(payload, 24);
    out.item_count = load<uint16_t>(payload, 32);
    // Whole item records after the fixed part: a 52-byte payload holds (52 - 34) / 6 = 3, and a
    // trailing partial record is ignored.
    const std::size_t held = (size - 34) / 6;
    // The smallest of the count, the records present and kMostItems. Records beyond kMostItems are
    // not stored, and that alone is no fault here.
    std::size_t listed = out.item_count < held ? out.item_count : held;
    listed = listed < kMostItems ? listed : kMostItems;
    out.items_listed = static_cast<uint16_t>(listed);
    for (std::size_t i = 0; i < listed; ++i) {
        const unsigned char* p = payload + 34 + 6 * i;
        out.items[i] = {load<uint16_t>(p, 0), load<uint16_t>(p, 2), load<uint16_t>(p, 4)};
    }
    // Fewer records than the count is a short payload; more records than the count are ignored.
    return held < out.item_count ? Fault::payload_short : Fault::none;
}

// The order of the checks decides which fault is reported when several apply. Compressor and coder
// come first, then each item in turn, then the format, then the sum of sizes, then the item list
// against the format's row, and the chunk size last.
Fault check_description(const Description& d, unsigned point_format_byte, unsigned record_length,
                        ItemSet& items) {
    // Reset first, so on any fault the caller gets a default ItemSet rather than a partly filled
    // one.
    items = ItemSet{};
    switch (d.compressor) {
    case 0:
        return Fault::compressor_none;
    case 1:
        return Fault::compressor_unchunked;
    case 2:
    case 3:
        break;
    default:
        return Fault::compressor_unknown;
    }
    if (d.coder != 0) {
        return Fault::coder_unknown;
    }
    // payload_short only when the listing was cut by the payload. A list cut at kMostItems is
    // caught as too many items just below.
    if (d.items_listed < d.item_count && d.items_listed < kMostItems) {
        return Fault::payload_short;
    }
    if (d.item_count > kMostItems) {
        return Fault::items_format;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < d.item_count; ++i) {
        const Item& item = d.items[i];
        // Each item is checked for type, then wave packets, then version, then compressor, so an
        // item of a known type but wrong version reports the version, not the type.
        if (!known_type(item.type) || (item.type >= 1 && item.type <= 5)) {
            return Fault::item_type_unknown;
        }
        if (item.type == kWavePacket13 || item.type == kWavePacket14) {
            return Fault::wave_packets;
        }
        if (item.version == 1) {
            return Fault::item_version_1;
        }
        if (item.version == 4) {
            return Fault::item_version_4;
        }
        if (item.version != (layered_type(item.type) ? 3 : 2)) {
            return Fault::item_version_unknown;
        }
        // Compressor 3 requires layered items and compressor 2 requires the others, so the two
        // kinds never mix in one list.
        if (layered_type(item.type) != (d.compressor == 3)) {
            return Fault::compressor_items;
        }
        sum += item.size;
    }
    // Only the low six bits select the point format; the two high bits of the byte are ignored
    // here.
    const unsigned format = point_format_byte & 0x3Fu;
    if (format > 10) {
        return Fault::point_format;
    }
    if (format == 4 || format == 5 || format == 9 || format == 10) {
        return Fault::wave_packets;
    }
    // Compared before the order of the items, so a list with the right total but wrong items
    // reports items_format below. Example, format 3 with 4 extra bytes: 20 + 8 + 6 + 4 = 38 must
    // equal record_length.
    if (sum != record_length) {
        return Fault::item_sizes;
    }
    // The format's items in order, each of its size, then at most one item of extra bytes.
    const FormatItems& want = kFormatItems[format];
    // The row's items, plus at most one item of extra bytes.
    if (d.item_count < want.count || d.item_count > want.count + 1u) {
        return Fault::items_format;
    }
    for (std::size_t i = 0; i < want.count; ++i) {
        if (d.items[i].type != want.types[i] || d.items[i].size != fixed_size(want.types[i])) {
            return Fault::items_format;
        }
    }
    const bool layered = format >= 6;
    uint16_t extra = 0;
    // The extra item, when there is one, sits right after the row's fixed items, which the loop
    // above has matched.
    if (d.item_count > want.count) {
        const Item& last = d.items[want.count];
        // BYTE goes with formats 0 to 3 and BYTE14 with 6 to 8. A zero-size item is refused even
        // though it would not change the sum.
        if (last.type != (layered ? kByte14 : kByte) || last.size == 0) {
            return Fault::items_format;
        }
        extra = last.size;
    }
    // Checked only after the items, so a file with bad items and chunk size 0 reports its items.
    if (d.chunk_size == 0) {
        return Fault::chunk_size_zero;
    }
    // Filled only on success and derived from the format, not from the item list, which matches
    // the format's row by now: gps for the formats listing GPSTIME11, rgb for those listing RGB12,
    // RGB14 or RGBNIR14, nir for format 8 alone.
    items.layered = layered;
    items.gps = format == 1 || format == 3;
    items.rgb = format == 2 || format == 3 || format == 7 || format == 8;
    items.nir = format == 8;
    items.extra = extra;
    items.record_length = static_cast<uint16_t>(record_length);
    return Fault::none;
}

} // namespace zandrel::laz
