// The LAS format as the suite knows it: the header blocks of LAS 1.0 to 1.4, the eleven point
// formats, the type codes of the classic check, the rule of file names, and the decoding of a
// header block into the returning interface's structure.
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

// The header block of each minor version: 227 bytes up to 1.2, 235 in 1.3, 375 in 1.4.
constexpr std::size_t header_block_size(unsigned minor) {
    return minor <= 2 ? kHeaderSize : minor == 3 ? kEvlrStartAt : sizeof(LAS14Header);
}
inline constexpr std::size_t kLargestHeaderBlock = sizeof(LAS14Header);

// --- point formats

inline constexpr uint8_t kNoClassicLayout = 0xFF;

// What a point format asks of its records: the least record length, how many low bits of byte
// 14 hold the return number (returns 1 to 5 are counted for three bits, 1 to 15 for four), the
// first minor version of LAS 1.x that the returning interface reads it in, and the first minor
// version for which the classic routines have its record layout (LAS12fm0 to LAS12fm3).
struct PointFormat {
    uint16_t min_length;
    uint8_t return_bits;
    uint8_t since_minor;
    uint8_t classic_since;
};

inline constexpr std::array<PointFormat, 11> kPointFormats{{
    {sizeof(LAS12fm0), 3, 0, 0},
    {sizeof(LAS12fm1), 3, 0, 0},
    {sizeof(LAS12fm2), 3, 0, 2},
    {sizeof(LAS12fm3), 3, 0, 2},
    {57, 3, 3, kNoClassicLayout},
    {63, 3, 3, kNoClassicLayout},
    {30, 4, 4, kNoClassicLayout},
    {36, 4, 4, kNoClassicLayout},
    {38, 4, 4, kNoClassicLayout},
    {59, 4, 4, kNoClassicLayout},
    {67, 4, 4, kNoClassicLayout},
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
// block, header size. On a fault `h` holds the fields decoded before it. `h.records_end` and
// `h.fragment_bytes` say where the point records end: at the first of the end of the file, the
// first extended VLR and the waveform data that lies at or after the offset to the data. A
// compressed point format is ZANDREL_E_COMPRESSED unless `compressed_ok`; then the format below
// the compression bits decides, `h.point_format` keeps the byte as stored, and the records end
// where the compressed data may end (there is no fragment).
int decode_header(const unsigned char* bytes, std::size_t got, uint64_t file_size,
                  zandrel_header& h, bool compressed_ok = false);

} // namespace zandrel
