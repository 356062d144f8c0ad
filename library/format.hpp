// The LAS format as the suite knows it: the header blocks of LAS 1.0 to 1.5, the eleven point
// formats, the GPS time encodings, the type codes of the classic check, the rule of file names, and
// the decoding of a header block into the returning interface's structure.
#pragma once

#include "Zandrel_LiDAR.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zandrel {

// --- header blocks

// The public header block of LAS 1.0 to 1.2.
inline constexpr std::size_t kHeaderSize = sizeof(LAS12Header);
static_assert(kHeaderSize == 227);
// The check reads up to and including the record-length field: bytes 0 to 106.
inline constexpr std::size_t kCheckedPrefix = offsetof(LAS12Header, PointDataRecordLength) + 2;
static_assert(kCheckedPrefix == 107);

#pragma pack(push, 1)
// The public header block of LAS 1.4: the block of 1.2, then the start of the waveform data
// (which ends the block of LAS 1.3), the extended VLRs and the 64-bit counts.
struct LAS14Header {
    LAS12Header base;
    uint64_t StartOfWaveformDataPacketRecord;          // 227 (LAS 1.3 and 1.4)
    uint64_t StartOfFirstExtendedVariableLengthRecord; // 235
    uint32_t NumberOfExtendedVariableLengthRecords;    // 243
    uint64_t NumberOfPointRecords;                     // 247
    uint64_t NumberOfPointsByReturn[15];               // 255: returns 1 to 15
};
#pragma pack(pop)
static_assert(sizeof(LAS14Header) == 375);
static_assert(offsetof(LAS14Header, StartOfWaveformDataPacketRecord) == 227);
static_assert(offsetof(LAS14Header, StartOfFirstExtendedVariableLengthRecord) == 235);
static_assert(offsetof(LAS14Header, NumberOfExtendedVariableLengthRecords) == 243);
static_assert(offsetof(LAS14Header, NumberOfPointRecords) == 247);
static_assert(offsetof(LAS14Header, NumberOfPointsByReturn) == 255);

inline constexpr std::size_t kWaveformStartAt =
    offsetof(LAS14Header, StartOfWaveformDataPacketRecord);
inline constexpr std::size_t kEvlrStartAt =
    offsetof(LAS14Header, StartOfFirstExtendedVariableLengthRecord);
inline constexpr std::size_t kEvlrCountAt =
    offsetof(LAS14Header, NumberOfExtendedVariableLengthRecords);
inline constexpr std::size_t kPointCount64At = offsetof(LAS14Header, NumberOfPointRecords);
inline constexpr std::size_t kPointsByReturn64At = offsetof(LAS14Header, NumberOfPointsByReturn);

#pragma pack(push, 1)
// The public header block of LAS 1.5: the block of 1.4, then the range of the records' GPS times
// (the greatest first) and the time offset of offset GPS time.
struct LAS15Header {
    LAS14Header base;
    double MaxGPSTime;   // 375
    double MinGPSTime;   // 383
    uint16_t TimeOffset; // 391: millions of seconds
};
#pragma pack(pop)
static_assert(sizeof(LAS15Header) == 393);
static_assert(offsetof(LAS15Header, MaxGPSTime) == 375);
static_assert(offsetof(LAS15Header, MinGPSTime) == 383);
static_assert(offsetof(LAS15Header, TimeOffset) == 391);

inline constexpr std::size_t kMaxGpsTimeAt = offsetof(LAS15Header, MaxGPSTime);
inline constexpr std::size_t kMinGpsTimeAt = offsetof(LAS15Header, MinGPSTime);
inline constexpr std::size_t kTimeOffsetAt = offsetof(LAS15Header, TimeOffset);

// The newest minor version of LAS 1.x that the returning interface reads.
inline constexpr unsigned kNewestMinor = 5;

// The header block of each minor version: 227 bytes up to 1.2, 235 in 1.3, 375 in 1.4, 393 in
// 1.5.
constexpr std::size_t header_block_size(unsigned minor) {
    return minor <= 2   ? kHeaderSize
           : minor == 3 ? kEvlrStartAt
           : minor == 4 ? sizeof(LAS14Header)
                        : sizeof(LAS15Header);
}
inline constexpr std::size_t kLargestHeaderBlock = sizeof(LAS15Header);

// From LAS 1.4 on, the header holds the EVLRs and the 64-bit counts (the 32-bit ones are legacy).
constexpr bool has_wide_counts(unsigned minor) {
    return minor >= 4;
}

// LAS 1.5 adds the GPS time range and the time offset.
inline constexpr unsigned kGpsRangeSince = 5;
constexpr bool has_gps_range(unsigned minor) {
    return minor >= kGpsRangeSince;
}

// --- point formats

inline constexpr uint8_t kNoClassicLayout = 0xFF;

// What a point format asks of its records: the least record length, how many low bits of byte
// 14 hold the return number (returns 1 to 5 are counted for three bits, 1 to 15 for four), the
// first and the last minor version of LAS 1.x that allow it (LAS 1.5 no longer allows formats 0
// to 5), the first minor version for which the classic routines have its record layout (LAS12fm0
// to LAS12fm3), and where its GPS time lies in a record (0: it has none).
// What the records of point format `f` (0 to 10) hold: GPS time, colour (and where).
constexpr bool has_gps(unsigned f) {
    return f == 1 || f >= 3;
}
constexpr bool has_rgb(unsigned f) {
    return f == 2 || f == 3 || f == 5 || f == 7 || f == 8 || f == 10;
}
constexpr std::size_t rgb_offset(unsigned f) {
    return f == 2 ? 20 : f == 3 || f == 5 ? 28 : 30;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct PointFormat {
    uint16_t min_length;
    uint8_t return_bits;
    uint8_t since_minor;
    uint8_t until_minor;
    uint8_t classic_since;
    uint8_t gps_time_at;
};

inline constexpr std::array<PointFormat, 11> kPointFormats{{
    {sizeof(LAS12fm0), 3, 0, 4, 0, 0},
    {sizeof(LAS12fm1), 3, 0, 4, 0, offsetof(LAS12fm1, GPSTime)},
    {sizeof(LAS12fm2), 3, 0, 4, 2, 0},
    {sizeof(LAS12fm3), 3, 0, 4, 2, offsetof(LAS12fm3, GPSTime)},
    {57, 3, 3, 4, kNoClassicLayout, 20},
    {63, 3, 3, 4, kNoClassicLayout, 20},
    {30, 4, 4, kNewestMinor, kNoClassicLayout, 22},
    {36, 4, 4, kNewestMinor, kNoClassicLayout, 22},
    {38, 4, 4, kNewestMinor, kNoClassicLayout, 22},
    {59, 4, 4, kNewestMinor, kNoClassicLayout, 22},
    {67, 4, 4, kNewestMinor, kNoClassicLayout, 22},
}};

// --- the LAS type codes of the classic check

// One row of the LAS type table: which (version, point format) pair a type code names, and the
// record length that the format requires.
struct LasLayout {
    int16_t code;
    uint8_t minor; // the major version is always 1
    uint8_t format;
    uint16_t record_length;
};

// The classic versions 1.0 to 1.2: a code for every pair whose format has a classic layout in
// that version, numbered from 1 in the order of versions, then formats.
inline constexpr unsigned kClassicMinors = 3;

constexpr std::size_t count_classic_layouts() {
    std::size_t n = 0;
    for (unsigned minor = 0; minor < kClassicMinors; ++minor) {
        for (const PointFormat& f : kPointFormats) {
            n += f.classic_since <= minor;
        }
    }
    return n;
}

inline constexpr auto kLayouts = [] {
    std::array<LasLayout, count_classic_layouts()> rows{};
    std::size_t n = 0;
    for (unsigned minor = 0; minor < kClassicMinors; ++minor) {
        for (unsigned format = 0; format < kPointFormats.size(); ++format) {
            if (kPointFormats[format].classic_since <= minor) {
                rows[n] = {static_cast<int16_t>(n + 1), static_cast<uint8_t>(minor),
                           static_cast<uint8_t>(format), kPointFormats[format].min_length};
                ++n;
            }
        }
    }
    return rows;
}();
static_assert(kLayouts.size() == 8 && kLayouts[5].code == 6 && kLayouts[5].minor == 2 &&
              kLayouts[5].format == 1 && kLayouts[5].record_length == 28);

// The row for a type code from 1 to 8; nullptr for 0 (a LAS 1.0/1.1 file of format 2 or 3, for
// which the suite has no layout) and anything else.
constexpr const LasLayout* layout_for_code(int code) {
    for (const auto& row : kLayouts) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

// The row for a (minor version, format) pair; nullptr when the pair has none.
constexpr const LasLayout* layout_for(unsigned minor, unsigned format) {
    for (const auto& row : kLayouts) {
        if (row.minor == minor && row.format == format) {
            return &row;
        }
    }
    return nullptr;
}

// A version number or point format in a message: the character of the number plus '0', mod 256.
constexpr char digit_char(unsigned n) {
    return static_cast<char>((n + '0') & 0xFFu);
}

// What the classic check finds in the first bytes of a file: the type code, and for a rejected
// file (code -1) its first fault and the values that the fault's message names.
enum class ClassicFault : uint8_t {
    none,
    not_las,       // no LASF signature, or the file ends before a field that the check reads
    major,         // a major version other than 1
    minor,         // a minor version above 2
    format,        // a point format above 3
    record_length, // a record length other than the format's
};

struct Classic {
    int16_t code = -1; // 1 to 8, 0 for an accepted pair without a layout, -1 when rejected
    ClassicFault fault = ClassicFault::not_las;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t format = 0;
    uint16_t record_length = 0;
};

// The check of signature, version, point format and record length, in this order, on the first
// `size` bytes of a file. Reads nothing past the record-length field and compares no byte that it
// was not given.
Classic classify_classic(const unsigned char* bytes, std::size_t size);

// --- file names

// What is wrong with a file name for an extension of three characters, in the order of the
// tests: too short (4 bytes or fewer), no dot before the last three bytes, another extension.
enum class NameFault : uint8_t { none, too_short, no_dot, extension };

NameFault name_fault(std::string_view name, std::string_view extension);

// The rule of the returning interface: the name ends in ".las" or ".laz", in any letter case
// (X.LAS and X.LAZ come from many Windows tools). The contents decide what the file is.
bool point_cloud_name(std::string_view name);

// --- GPS time

// How the GPS times of a file's records are encoded, from global-encoding bits 0 (standard GPS
// time) and 6 (LAS 1.5: time offset): GPS week time (seconds since the start of the week);
// adjusted standard GPS time (standard GPS seconds minus 1e9); offset GPS time (standard GPS
// seconds minus 1e6 times the time offset); or bit 6 without bit 0, which has no meaning.
inline constexpr unsigned kTimeOffsetBit = 0x40;

int gps_time_encoding(unsigned minor, uint16_t global_encoding);

// The LAS 1.5 fields after the 1.4 block of a header block of at least 393 bytes.
zandrel_las15 decode_las15(const unsigned char* block, uint16_t global_encoding);

// --- the returning interface's view of a header block

// Bits 7 and 6 of the point-format byte mark compressed (LAZ) point records; the format is the
// byte below them.
inline constexpr unsigned kCompressionBits = 0xC0;

inline bool is_compressed(const zandrel_header& h) {
    return (h.point_format & kCompressionBits) != 0;
}

// The point format of a header, without the compression bits: 0 to 10 for a header that decoded.
inline unsigned format_of(const zandrel_header& h) {
    return h.point_format & ~kCompressionBits & 0xFFu;
}

// Decodes the first `got` bytes of a file of `file_size` bytes into `h`: ZANDREL_OK, or the code
// of the first fault in the order signature, version, point format, record length, header
// block, header size, and last a point format that the version no longer allows (LAS 1.5 with
// formats 0 to 5: ZANDREL_E_RETIRED_FORMAT, with every field decoded, so that the header can be
// described). On another fault `h` holds the fields decoded before it. `h.records_end` and
// `h.fragment_bytes` say where the point records end: at the first of the end of the file, the
// first extended VLR and the waveform data that lies at or after the offset to the data. A
// compressed point format is ZANDREL_E_COMPRESSED unless `compressed_ok`; then the format below
// the compression bits decides, `h.point_format` keeps the byte as stored, and the records end
// where the compressed data may end (there is no fragment).
int decode_header(const unsigned char* bytes, std::size_t got, uint64_t file_size,
                  zandrel_header& h, bool compressed_ok = false);

} // namespace zandrel
