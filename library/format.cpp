/*
 * Turns the first bytes of a file into what the suite knows of it. classify_classic runs the short
 * check of versions 1.0 to 1.2 and yields a type code from the layout table. decode_header decodes
 * a whole header block of LAS 1.0 to 1.5 into a zandrel_header and tells where the point records
 * end. gps_time_encoding and decode_las15 read the time fields. name_fault and point_cloud_name
 * test file names without touching the file. decode_header calls classify_classic itself, so every
 * decoded header carries the classic type code, -1 when the check rejects it.
 */
#include "format.hpp"

#include "bytes.hpp"

#include <cstring>

namespace zandrel {

// An early return without a fault keeps the default not_las and code -1. A fault found on a field
// keeps code -1 but records the value read, so a message can name it. Example: LAS 1.2, format 1,
// record length 28 gives code 6; the same pair with length 30 gives fault record_length.
Classic classify_classic(const unsigned char* bytes, std::size_t size) {
    Classic c;
    // Each test needs the bytes of its field; a file that ends before one of them is not LAS.
    const auto has = [size](std::size_t offset) { return size > offset; };
    // has(3) means the four signature bytes exist; each field must also exist before it is read.
    if (!has(3) || std::memcmp(bytes, "LASF", 4) != 0 ||
        !has(offsetof(LAS12Header, VersionMajor))) {
        return c;
    }
    c.major = bytes[offsetof(LAS12Header, VersionMajor)];
    if (c.major != 1) {
        c.fault = ClassicFault::major;
        return c;
    }
    if (!has(offsetof(LAS12Header, VersionMinor))) {
        return c;
    }
    c.minor = bytes[offsetof(LAS12Header, VersionMinor)];
    // kClassicMinors is 3, so minors 3 and above are rejected here, although decode_header reads
    // them.
    if (c.minor >= kClassicMinors) {
        c.fault = ClassicFault::minor;
        return c;
    }
    if (!has(offsetof(LAS12Header, PointDataFormatID))) {
        return c;
    }
    c.format = bytes[offsetof(LAS12Header, PointDataFormatID)];
    if (c.format > 3) {
        c.fault = ClassicFault::format;
        return c;
    }
    // The record length is the last field the check reads; without all 107 bytes the file counts
    // as not LAS.
    if (size < kCheckedPrefix) {
        return c;
    }
    c.record_length = load<uint16_t>(bytes, offsetof(LAS12Header, PointDataRecordLength));
    c.fault = ClassicFault::none;
    const LasLayout* row = layout_for(c.minor, c.format);
    if (row == nullptr) {
        c.code = 0; // version 1.0 or 1.1 with format 2 or 3: accepted, no layout
    } else if (c.record_length == row->record_length) {
        c.code = row->code;
    } else {
        c.fault = ClassicFault::record_length;
    }
    return c;
}

// The comparison is exact and case-sensitive: "a.las" passes, ".las" is too short, and "a.LAS" is
// an extension fault. An extension longer than three characters can never match.
NameFault name_fault(std::string_view name, std::string_view extension) {
    if (name.size() <= 4) {
        return NameFault::too_short;
    }
    if (name[name.size() - 4] != '.') {
        return NameFault::no_dot;
    }
    // The last three bytes, compared as a text with the extension.
    return name.substr(name.size() - 3) == extension ? NameFault::none : NameFault::extension;
}

bool point_cloud_name(std::string_view name) {
    if (name.size() <= 4 || name[name.size() - 4] != '.') {
        return false;
    }
    // Only ASCII A to Z are folded, so ".LaZ" passes and no other byte changes.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    const char l = lower(name[name.size() - 3]);
    const char a = lower(name[name.size() - 2]);
    const char z = lower(name[name.size() - 1]);
    return l == 'l' && a == 'a' && (z == 's' || z == 'z');
}

namespace {

// Copies a 32-byte text field and ends it with a zero.
void copy_text(char (&into)[33], const unsigned char* from) {
    // The field need not hold a zero, so byte 32 ends it; a zero inside the field ends the text
    // early.
    std::memcpy(into, from, 32);
    into[32] = '\0';
}

} // namespace

int decode_header(const unsigned char* bytes, std::size_t got, uint64_t file_size,
                  zandrel_header& h, bool compressed_ok) {
    // Resetting first leaves every field not reached before a fault at zero; type_code is set even
    // when the header fails later.
    h = zandrel_header{};
    h.type_code = classify_classic(bytes, got).code;
    h.file_size = file_size;
    if (got < 4 || std::memcmp(bytes, "LASF", 4) != 0) {
        return ZANDREL_E_SIGNATURE;
    }
    if (got < kCheckedPrefix) {
        return ZANDREL_E_SHORT_FILE;
    }
    h.version_major = bytes[offsetof(LAS12Header, VersionMajor)];
    h.version_minor = bytes[offsetof(LAS12Header, VersionMinor)];
    if (h.version_major != 1 || h.version_minor > kNewestMinor) {
        return ZANDREL_E_VERSION;
    }
    h.point_format = bytes[offsetof(LAS12Header, PointDataFormatID)];
    h.record_length = load<uint16_t>(bytes, offsetof(LAS12Header, PointDataRecordLength));
    // Compression is tested before the format, so a compressed file without `compressed_ok`
    // reports ZANDREL_E_COMPRESSED rather than any format fault.
    const bool compressed = is_compressed(h);
    if (compressed && !compressed_ok) {
        return ZANDREL_E_COMPRESSED;
    }
    const unsigned format = format_of(h);
    // `since_minor` rejects formats newer than the version, such as format 6 in LAS 1.3; a retired
    // format only sets `retired`.
    if (format >= kPointFormats.size() || kPointFormats[format].since_minor > h.version_minor) {
        return ZANDREL_E_FORMAT;
    }
    // A format that the version no longer allows still has a layout: the header is decoded whole
    // and the fault given last.
    const bool retired = kPointFormats[format].until_minor < h.version_minor;
    h.min_record_length = kPointFormats[format].min_length;
    // Every least length is above zero, so from here on record_length is nonzero, which the
    // fragment modulo below needs.
    if (h.record_length < h.min_record_length) {
        return ZANDREL_E_RECORD_LENGTH;
    }
    h.extra_bytes = static_cast<uint16_t>(h.record_length - h.min_record_length);
    const std::size_t block = header_block_size(h.version_minor);
    // Every later load lies inside this version's block, so from here every read stays within the
    // `got` bytes.
    if (got < block) {
        return ZANDREL_E_SHORT_FILE;
    }
    h.file_source_id = load<uint16_t>(bytes, 4);
    h.global_encoding = load<uint16_t>(bytes, 6);
    h.guid_data1 = load<uint32_t>(bytes, offsetof(LAS12Header, GUIDData1));
    h.guid_data2 = load<uint16_t>(bytes, offsetof(LAS12Header, GUIDData2));
    h.guid_data3 = load<uint16_t>(bytes, offsetof(LAS12Header, GUIDData3));
    std::memcpy(h.guid_data4, bytes + offsetof(LAS12Header, GUIDData4), sizeof h.guid_data4);
    copy_text(h.system_identifier, bytes + offsetof(LAS12Header, SystemIdentifier));
    copy_text(h.generating_software, bytes + offsetof(LAS12Header, GeneratingSoftware));
    h.creation_day = load<uint16_t>(bytes, offsetof(LAS12Header, FileCreationDay));
    h.creation_year = load<uint16_t>(bytes, offsetof(LAS12Header, FileCreationYear));
    h.header_size = load<uint16_t>(bytes, offsetof(LAS12Header, HeaderSize));
    h.offset_to_data = load<uint32_t>(bytes, offsetof(LAS12Header, OffsetToData));
    h.vlr_count = load<uint32_t>(bytes, offsetof(LAS12Header, NumberOfVariableLengthRecords));
    for (std::size_t axis = 0; axis < 3; ++axis) {
        h.scale[axis] = load<double>(bytes, offsetof(LAS12Header, XScaleFactor) + 8 * axis);
        h.offset[axis] = load<double>(bytes, offsetof(LAS12Header, XOffset) + 8 * axis);
        // The block holds MaxX, MinX, MaxY, MinY, MaxZ, MinZ.
        h.counts.max[axis] = load<double>(bytes, offsetof(LAS12Header, MaxX) + 16 * axis);
        h.counts.min[axis] = load<double>(bytes, offsetof(LAS12Header, MinX) + 16 * axis);
    }
    zandrel_counts& c = h.counts;
    c.legacy_point_count = load<uint32_t>(bytes, offsetof(LAS12Header, NumberOfPointReturns));
    for (std::size_t r = 0; r < 5; ++r) {
        c.legacy_points_by_return[r] =
            load<uint32_t>(bytes, offsetof(LAS12Header, NumberOfPointsByReturn) + 4 * r);
    }
    // The waveform start exists from 1.3 on; for older versions it stays 0 from the reset.
    if (h.version_minor >= 3) {
        h.waveform_start = load<uint64_t>(bytes, kWaveformStartAt);
    }
    if (has_wide_counts(h.version_minor)) {
        h.evlr_start = load<uint64_t>(bytes, kEvlrStartAt);
        h.evlr_count = load<uint32_t>(bytes, kEvlrCountAt);
        c.point_count = load<uint64_t>(bytes, kPointCount64At);
        for (std::size_t r = 0; r < 15; ++r) {
            c.points_by_return[r] = load<uint64_t>(bytes, kPointsByReturn64At + 8 * r);
        }
    } else {
        // Before 1.4 the 32-bit counts are copied into the 64-bit fields, so callers can always
        // read `point_count` and the first five of `points_by_return`.
        c.point_count = c.legacy_point_count;
        for (std::size_t r = 0; r < 5; ++r) {
            c.points_by_return[r] = c.legacy_points_by_return[r];
        }
    }
    // The point records end at the first of these that lies at or after the offset to the data:
    // the end of the file, the first extended VLR, the waveform data packet record in the file.
    // One that starts right at the offset leaves no room for records.
    uint64_t end = file_size;
    const uint64_t start = h.offset_to_data;
    // An EVLR start before the offset or past the file is ignored, and so is any start when the
    // count is 0. Example: a file of 1000 bytes with offset 300 and EVLR start 900 gives an end of
    // 900.
    if (has_wide_counts(h.version_minor) && h.evlr_count > 0 && h.evlr_start >= start &&
        h.evlr_start < end) {
        end = h.evlr_start;
    }
    // The waveform start bounds the records only when bit 1 of the global encoding is set.
    if (h.version_minor >= 3 && (h.global_encoding & 0x2u) != 0 && h.waveform_start >= start &&
        h.waveform_start < end) {
        end = h.waveform_start;
    }
    h.records_end = end;
    // Compressed records take the bytes their chunks take: there is no fragment to tell.
    h.fragment_bytes = start < end && !compressed ? (end - start) % h.record_length : 0;
    // The header size is checked only from 1.3 on, and only after every field is decoded, so the
    // faulty header can still be described.
    if (h.version_minor >= 3 && h.header_size < block) {
        return ZANDREL_E_HEADER_SIZE;
    }
    return retired ? ZANDREL_E_RETIRED_FORMAT : ZANDREL_OK;
}

int gps_time_encoding(unsigned minor, uint16_t global_encoding) {
    // Bit 0 counts only from LAS 1.2 and bit 6 only from 1.5. Example: minor 1 with bit 0 set
    // gives ZANDREL_GPS_WEEK; minor 5 with only bit 6 set gives ZANDREL_GPS_INVALID.
    const bool standard = minor >= 2 && (global_encoding & 1u) != 0;
    const bool offset = has_gps_range(minor) && (global_encoding & kTimeOffsetBit) != 0;
    if (offset) {
        return standard ? ZANDREL_GPS_OFFSET : ZANDREL_GPS_INVALID;
    }
    return standard ? ZANDREL_GPS_ADJUSTED_STANDARD : ZANDREL_GPS_WEEK;
}

zandrel_las15 decode_las15(const unsigned char* block, uint16_t global_encoding) {
    zandrel_las15 out{};
    out.gps_range.max_gps_time = load<double>(block, kMaxGpsTimeAt);
    out.gps_range.min_gps_time = load<double>(block, kMinGpsTimeAt);
    out.time_offset = load<uint16_t>(block, kTimeOffsetAt);
    // The minor passed is kGpsRangeSince, so bit 6 is always honoured here. Nothing checks the
    // block's size, which the caller must ensure is at least 393 bytes.
    out.gps_time_encoding = gps_time_encoding(kGpsRangeSince, global_encoding);
    return out;
}

} // namespace zandrel
