// Internals of the suite library shared by its source, the viewer, the tests and the fuzz targets.
// Nothing here is exported from the executable; the C interface is Zandrel_LiDAR.h.
#pragma once

#include "Zandrel_LiDAR.h"
#include "platform.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "LAS records are little-endian and are read as whole structs");

namespace zandrel {

// The public header block of every supported version.
inline constexpr std::size_t kHeaderSize = 227;
// The check reads up to and including the record-length field: bytes 0 to 106.
inline constexpr std::size_t kCheckedPrefix = 107;

// One row of the LAS type table: which (version, point format) pair a type code names, and the
// record length that the format requires.
struct LasLayout {
    int16_t code;
    uint8_t minor; // the major version is always 1
    uint8_t format;
    uint16_t record_length;
};

inline constexpr std::array<LasLayout, 8> kLayouts{{
    {1, 0, 0, sizeof(LAS12fm0)},
    {2, 0, 1, sizeof(LAS12fm1)},
    {3, 1, 0, sizeof(LAS12fm0)},
    {4, 1, 1, sizeof(LAS12fm1)},
    {5, 2, 0, sizeof(LAS12fm0)},
    {6, 2, 1, sizeof(LAS12fm1)},
    {7, 2, 2, sizeof(LAS12fm2)},
    {8, 2, 3, sizeof(LAS12fm3)},
}};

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

// --- point formats of LAS 1.0 to 1.4, for the returning interface

// What a point format asks of its records: the least record length, how many low bits of byte
// 14 hold the return number (returns 1 to 5 counted for three bits, 1 to 15 for four), and the
// first minor version of LAS 1.x that has it.
struct PointFormat {
    uint16_t min_length;
    uint8_t return_bits;
    uint8_t since_minor;
};

inline constexpr std::array<PointFormat, 11> kPointFormats{{
    {20, 3, 0},
    {28, 3, 0},
    {26, 3, 0},
    {34, 3, 0},
    {57, 3, 3},
    {63, 3, 3},
    {30, 4, 4},
    {36, 4, 4},
    {38, 4, 4},
    {59, 4, 4},
    {67, 4, 4},
}};

// The public header block of each minor version: 227 bytes up to 1.2, 235 in 1.3 (the start of
// the waveform data), 375 in 1.4 (extended VLRs and 64-bit counts).
constexpr std::size_t header_block_size(unsigned minor) {
    return minor <= 2 ? 227 : minor == 3 ? 235 : 375;
}
inline constexpr std::size_t kLargestHeaderBlock = 375;

// Offsets of the LAS 1.3 and 1.4 fields beyond the 227-byte block.
inline constexpr std::size_t kWaveformStartAt = 227;
inline constexpr std::size_t kEvlrStartAt = 235;
inline constexpr std::size_t kEvlrCountAt = 243;
inline constexpr std::size_t kPointCount64At = 247;
inline constexpr std::size_t kPointsByReturn64At = 255;

// --- the decision of check_las, from bytes

// The type code that check_las gives a file whose first bytes are `bytes` (at most `size` of
// them), or -1 when it rejects it. Reads nothing past the record length field, and compares no
// byte that it was not given.
int16_t classify_classic(const unsigned char* bytes, std::size_t size);

// --- record scan

// What one scan of point records found: the records, the records of each return number (the
// low three or four bits of byte 14), and the raw extremes of X, Y and Z.
struct ScanTotals {
    uint64_t records = 0;
    std::array<uint64_t, 16> by_return{};
    std::array<int32_t, 3> min{INT32_MAX, INT32_MAX, INT32_MAX};
    std::array<int32_t, 3> max{INT32_MIN, INT32_MIN, INT32_MIN};
};

// Adds the `count` whole records of `record_length` bytes at `data` to `totals`, for a record of
// point format `format` (0 to 10; the return number in `kPointFormats[format].return_bits`
// bits). A length above the format's least carries extra bytes, which the scan steps over.
void scan_records(const unsigned char* data, std::size_t count, std::size_t record_length,
                  unsigned format, ScanTotals& totals);

// --- header rebuild

// How a header rebuild ended. Only `updated` rewrote the header block; `sync_failed` and
// `close_failed` come after the new block reached the file, `write_failed` after the old block
// was put back; every other outcome left the file as it was.
enum class Rebuild {
    updated,
    rejected,    // check_las refused the file and has printed why
    cannot_open, // the file does not open for update
    no_record_memory,
    short_header,     // the file ends before the 227-byte header block does
    no_layout,        // type code 0: no point record layout for the version and format
    changed_before,   // the file opened for update is not the one that was checked
    offset_in_header, // the point data would start inside the header block
    too_many,         // more records than a 32-bit count holds
    changed_during,   // the file changed size or contents while it was scanned
    read_failed,      // a read error, as opposed to the end of the file
    write_failed,     // the block did not go out whole; the old block is back
    write_torn,       // the block did not go out whole and the old one could not be put back
    sync_failed,      // fsync of the rewritten block
    close_failed,
};

// Recounts the point records of a LAS file and rewrites its header block in place; prints
// nothing but the messages of check_las.
Rebuild rebuild_header(const char* filename);

// The message printed for an outcome, a format with one %s for the file name; nullptr when the
// outcome prints nothing of its own.
const char* rebuild_message(Rebuild outcome);

// --- argument and DEM-name checks: the decisions of the exported routines that end the process

// The test of check_numeric_argument without its message and exit: true when `text` is made of
// digits, at most one dot and at most one dash, and is not a lone dot or a lone dash.
bool numeric_argument_ok(std::string_view text);

// check_DEM up to its decision: prints every message that check_DEM prints, the final line
// included, and returns whether the name is acceptable instead of ending the process.
bool dem_name_ok(const char* name);

} // namespace zandrel
