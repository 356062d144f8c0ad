// The VLR area: the description's memory, the entries of the directory, and what is derived
// from them once the walk is over (meanings, coordinate system, global-encoding notes).
#include "vlr.hpp"

#include <cstdarg>

namespace zandrel {

// Hands out zeroed memory from a chain of blocks, newest first. Only the head block is tried; when
// it lacks room, a new block is pushed in front and the old block's leftover bytes stay unused
// until release().
void* Arena::allocate(std::size_t size) {
    constexpr std::size_t kAlign = alignof(std::max_align_t);
    // The block header is rounded up to the alignment so that the bytes after it are aligned too.
    // For example, a 24-byte Block with 16-byte alignment gives 32.
    constexpr std::size_t kBlockHead = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;
    constexpr std::size_t kBlockBytes = 16 * 1024;
    // Refuses sizes whose rounding, or header plus room, would wrap around SIZE_MAX.
    if (size > SIZE_MAX - kBlockHead - kAlign) {
        return nullptr;
    }
    // Rounds the size up to the alignment, so every offset in a block stays aligned. For example,
    // 20 becomes 32 when kAlign is 16.
    size = (size + kAlign - 1) / kAlign * kAlign;
    if (head_ == nullptr || head_->size - head_->used < size) {
        // A request over 16 KiB gets a block of exactly its own size. Smaller ones share a 16 KiB
        // block.
        const std::size_t room = size > kBlockBytes ? size : kBlockBytes;
        auto* block = static_cast<Block*>(std::malloc(kBlockHead + room));
        if (block == nullptr) {
            return nullptr;
        }
        *block = Block{head_, room, 0};
        head_ = block;
    }
    // The new piece starts after the header and the bytes already used in the head block.
    unsigned char* at = reinterpret_cast<unsigned char*>(head_) + kBlockHead + head_->used;
    head_->used += size;
    // Every piece comes back zeroed, whether its block is new or reused.
    std::memset(at, 0, size);
    return at;
}

// Copies bytes up to the first zero byte, or all of them when there is none. For example, "ab\0cd"
// gives n = 2. An empty span skips memchr and yields a one-byte array.
const char* Arena::text(std::span<const unsigned char> bytes) {
    const void* zero = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t n =
        zero != nullptr
            ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes.data())
            : bytes.size();
    // One byte more than the text leaves room for the terminator.
    char* out = array<char>(n + 1);
    if (out != nullptr && n > 0) {
        std::memcpy(out, bytes.data(), n);
    }
    return out;
}

// Frees every block and leaves head_ null, so the arena can allocate again. Every pointer it
// handed out is then dangling.
void Arena::release() {
    while (head_ != nullptr) {
        Block* next = head_->next;
        std::free(head_);
        head_ = next;
    }
}

// Keeps only the error that comes first in file order. VLRs sort before extended VLRs, then by
// index.
void note_error(zandrel_description& d, uint32_t index, bool extended, int reason,
                const char* format, ...) {
    // The first in file order: a record whose contents are at fault comes before the one at
    // which the walk stopped.
    const uint64_t place = (uint64_t{extended} << 32) | index;
    // Packs the held error's place the same way. For example, extended VLR 0 gives 1<<32, which
    // sorts after VLR 5, which gives 5.
    const uint64_t held = (uint64_t{d.error.extended != 0} << 32) | d.error.index;
    // An error at the same or a later place leaves the held one, so the first noted at a place
    // wins.
    if (d.has_error && held <= place) {
        return;
    }
    d.has_error = true;
    d.error.index = index;
    d.error.extended = extended ? 1 : 0;
    d.error.reason = reason;
    va_list args;
    va_start(args, format);
    // vsnprintf cuts an over-long message to the buffer and still ends it with a zero.
    std::vsnprintf(d.error.text, sizeof d.error.text, format, args);
    va_end(args);
}

// Fills an entry from its raw header found at file offset `at`. The length field is 16 bits in a
// VLR and 64 bits in an extended VLR, read at the same offset.
void fill_entry(zandrel_vlr& v, const unsigned char* header, bool extended, uint32_t index,
                uint64_t at) {
    // Resets the whole entry first, so fields not set below read as zero.
    v = zandrel_vlr{};
    std::memcpy(v.user_id, header + kUserIdAt, 16);
    v.record_id = load<uint16_t>(header, kRecordIdAt);
    v.length = extended ? load<uint64_t>(header, kLengthAt) : load<uint16_t>(header, kLengthAt);
    std::memcpy(v.description, header + (extended ? kEvlrDescriptionAt : kVlrDescriptionAt), 32);
    v.extended = extended ? 1 : 0;
    v.index = index;
    v.header_offset = at;
    // The payload follows the header, whose size depends on the kind of record.
    v.payload_offset = at + (extended ? kEvlrHeader : kVlrHeader);
    v.kind = vlr_kind(v.user_id, v.record_id);
}

namespace {

const char* area_name(const zandrel_vlr& v) {
    return v.extended ? "extended VLR" : "VLR";
}

// The first entry of `kind`, or nullptr.
const zandrel_vlr* first_of(const zandrel_description& d, int kind, uint32_t* at = nullptr) {
    // Scans in directory order, so among duplicates only the lowest index is found.
    for (uint32_t i = 0; i < d.vlr_count; ++i) {
        if (d.vlrs[i].kind == kind) {
            if (at != nullptr) {
                *at = i;
            }
            return &d.vlrs[i];
        }
    }
    return nullptr;
}

std::span<const unsigned char> payload_of(const Payload* payloads, const zandrel_description& d,
                                          const zandrel_vlr* v) {
    if (v == nullptr) {
        return {};
    }
    // payloads runs parallel to d.vlrs, so the entry's offset within d.vlrs indexes its payload.
    const Payload& p = payloads[v - d.vlrs];
    return {p.bytes, p.size};
}

// Picks the coordinate system with WKT before GeoTIFF. GeoTIFF keys are still read when WKT is
// present, so their count and faults are reported. Returns false only when read_geokeys reports
// -1.
bool read_coordinate_system(zandrel_description& d, const Payload* payloads) {
    zandrel_crs& crs = d.crs;
    uint32_t wkt_at = 0;
    uint32_t keys_at = 0;
    const zandrel_vlr* wkt = first_of(d, ZANDREL_VLR_WKT, &wkt_at);
    const zandrel_vlr* keys = first_of(d, ZANDREL_VLR_GEOKEYS, &keys_at);
    // A record too long to be read still names the system's kind; its codes are unknown.
    if (wkt != nullptr && !payloads[wkt_at].copied) {
        crs.source = ZANDREL_CRS_WKT;
        crs.vlr_index = wkt_at;
        crs.not_read = 1;
        return true;
    }
    // Unread keys name the source only when there is no WKT record.
    if (wkt == nullptr && keys != nullptr && !payloads[keys_at].copied) {
        crs.source = ZANDREL_CRS_GEOTIFF;
        crs.vlr_index = keys_at;
        crs.not_read = 1;
        return true;
    }
    if (keys != nullptr && payloads[keys_at].copied) {
        const zandrel_vlr* doubles = first_of(d, ZANDREL_VLR_GEODOUBLES);
        const zandrel_vlr* ascii = first_of(d, ZANDREL_VLR_GEOASCII);
        GeoKeys read;
        const GeoKeyFault fault = read_geokeys(
            payload_of(payloads, d, keys), payload_of(payloads, d, doubles),
            payload_of(payloads, d, ascii), doubles != nullptr, ascii != nullptr, d.arena, read);
        // Reason -1 aborts the whole description.
        if (fault.reason == -1) {
            return false;
        }
        // The keys read so far are kept even when a fault follows.
        crs.geokeys = read.keys;
        crs.geokey_count = read.count;
        if (fault.reason == ZANDREL_VLR_E_KEY_COUNT) {
            note_error(d, keys->index, keys->extended != 0, fault.reason,
                       "%s %u: the GeoTIFF key directory counts more keys than its %llu bytes "
                       "hold",
                       area_name(*keys), keys->index,
                       static_cast<unsigned long long>(keys->length));
        } else if (fault.reason == ZANDREL_VLR_E_KEY_VALUE) {
            // The fault's location names the parameter record the key points into, by its GeoTIFF
            // tag: 34736 for doubles, 34737 for ASCII.
            const bool asks_doubles = fault.location == 34736;
            const bool asks_ascii = fault.location == 34737;
            const bool missing =
                (asks_doubles && doubles == nullptr) || (asks_ascii && ascii == nullptr);
            note_error(d, keys->index, keys->extended != 0, fault.reason,
                       missing ? "%s %u: GeoTIFF key %u (%u) points into record %u, which the "
                                 "file lacks"
                               : "%s %u: GeoTIFF key %u (%u) points outside its parameter "
                                 "record (%u)",
                       area_name(*keys), keys->index, fault.key, unsigned{fault.key_id},
                       unsigned{fault.location});
        } else if (wkt == nullptr) {
            crs.source = ZANDREL_CRS_GEOTIFF;
            crs.vlr_index = keys_at;
            crs.horizontal_epsg = read.horizontal;
            crs.vertical_epsg = read.vertical;
        }
        // A faulty key directory still names GeoTIFF as the source, but its EPSG codes are not
        // taken.
        if (fault.reason != 0 && wkt == nullptr) {
            crs.source = ZANDREL_CRS_GEOTIFF;
            crs.vlr_index = keys_at;
        }
    }
    // A read WKT record overrides whatever the keys set: source, index and codes.
    if (wkt != nullptr && payloads[wkt_at].copied) {
        const std::span<const unsigned char> text = payload_of(payloads, d, wkt);
        crs.source = ZANDREL_CRS_WKT;
        crs.vlr_index = wkt_at;
        crs.wkt = wkt->text;
        // A missing terminating zero is only noted; the text is still used below.
        if (text.empty() || std::memchr(text.data(), 0, text.size()) == nullptr) {
            note_error(d, wkt->index, wkt->extended != 0, ZANDREL_VLR_E_WKT_ZERO,
                       "%s %u: its WKT text does not end with a zero byte", area_name(*wkt),
                       wkt->index);
        }
        // With no text, codes are looked for in an empty string.
        const WktCodes codes = wkt_codes(wkt->text != nullptr ? wkt->text : "");
        crs.horizontal_epsg = codes.horizontal;
        crs.vertical_epsg = codes.vertical;
    }
    return true;
}

void read_encoding(zandrel_description& d) {
    const zandrel_header& h = d.header;
    zandrel_encoding& e = d.encoding;
    e.bits = h.global_encoding;
    // A flag counts only from the minor version that defined it. For example, bit 4 (WKT) of a 1.3
    // header reads as 0 whatever its value.
    const auto bit = [&](unsigned n, unsigned since_minor) {
        return static_cast<uint8_t>(h.version_minor >= since_minor ? (h.global_encoding >> n) & 1u
                                                                   : 0u);
    };
    e.gps_standard_time = bit(0, 2);
    e.waveform_internal = bit(1, 3);
    e.waveform_external = bit(2, 3);
    e.synthetic_return_numbers = bit(3, 3);
    e.wkt = bit(4, 4);
    e.time_offset_flag = bit(6, kGpsRangeSince);
    const bool has_wkt = first_of(d, ZANDREL_VLR_WKT) != nullptr;
    const bool has_keys = first_of(d, ZANDREL_VLR_GEOKEYS) != nullptr;
    const unsigned format = format_of(h);
    // Point formats 6 and up in versions with wide counts are noted when the file has no WKT
    // record.
    if (has_wide_counts(h.version_minor) && format >= 6 && !has_wkt) {
        e.notes |= ZANDREL_NOTE_FORMAT_WITHOUT_WKT;
    }
    // Formats beyond the table are skipped; a known format used after its last minor version is
    // noted as retired.
    if (format < kPointFormats.size() && kPointFormats[format].until_minor < h.version_minor) {
        e.notes |= ZANDREL_NOTE_RETIRED_FORMAT;
    }
    if (e.wkt && !has_wkt) {
        e.notes |= ZANDREL_NOTE_WKT_BIT_WITHOUT_WKT;
    }
    if (e.wkt && has_keys) {
        e.notes |= ZANDREL_NOTE_GEOTIFF_WITH_WKT_BIT;
    }
}

} // namespace

bool finish_description(zandrel_description& d, const Payload* payloads) {
    // Reads the meaning of each copied payload in directory order and stops at the first failure.
    // Records whose payload was not copied are skipped.
    for (uint32_t i = 0; i < d.vlr_count; ++i) {
        if (payloads[i].copied &&
            !read_meaning(d.vlrs[i], {payloads[i].bytes, payloads[i].size}, d.arena)) {
            return false;
        }
    }
    if (!read_coordinate_system(d, payloads)) {
        return false;
    }
    // The encoding is read last, after the coordinate system; it only adds notes and cannot fail.
    read_encoding(d);
    return true;
}

} // namespace zandrel

namespace zandrel {

namespace {

// Names LAZ item types for the report; any type not listed reads "unknown".
const char* item_name(uint16_t type) {
    switch (type) {
    case laz::kByte:
        return "BYTE";
    case laz::kPoint10:
        return "POINT10";
    case laz::kGpsTime11:
        return "GPSTIME11";
    case laz::kRgb12:
        return "RGB12";
    case laz::kWavePacket13:
        return "WAVEPACKET13";
    case laz::kPoint14:
        return "POINT14";
    case laz::kRgb14:
        return "RGB14";
    case laz::kRgbNir14:
        return "RGBNIR14";
    case laz::kWavePacket14:
        return "WAVEPACKET14";
    case laz::kByte14:
        return "BYTE14";
    default:
        return "unknown";
    }
}

} // namespace

// Copies the LAZ description into the report. The item array points into d.laz_items, so it lives
// as long as d.
void describe_compression(zandrel_description& d, const laz::Description& laz_description,
                          laz::Fault fault) {
    d.compressed = true;
    zandrel_compression& c = d.compression;
    // Resetting first leaves status and detail zero when there is no fault.
    c = zandrel_compression{};
    c.compressor = laz_description.compressor;
    c.coder = laz_description.coder;
    c.version_major = laz_description.version_major;
    c.version_minor = laz_description.version_minor;
    c.version_revision = laz_description.version_revision;
    c.options = laz_description.options;
    c.chunk_size = laz_description.chunk_size;
    c.special_evlr_count = laz_description.special_evlr_count;
    c.special_evlr_offset = laz_description.special_evlr_offset;
    c.item_count = laz_description.item_count;
    c.items_listed = laz_description.items_listed;
    for (uint32_t i = 0; i < c.items_listed; ++i) {
        const laz::Item& item = laz_description.items[i];
        d.laz_items[i] = {item.type, item.size, item.version, item_name(item.type)};
    }
    c.items = d.laz_items;
    if (fault != laz::Fault::none) {
        // Separates faults the decoder does not support from data that is invalid.
        c.status = laz::unsupported(fault) ? ZANDREL_E_LAZ_UNSUPPORTED : ZANDREL_E_LAZ_INVALID;
        // Passing the text through "%s" keeps it from being read as a format.
        std::snprintf(c.detail, sizeof c.detail, "%s", laz::fault_text(fault));
    }
}

} // namespace zandrel
