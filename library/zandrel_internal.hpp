// Internals of the suite library shared by its source, the viewer, the tests and the fuzz targets.
// Nothing here is exported from the executable; the C interface is Zandrel_LiDAR.h.
#pragma once

#include "Zandrel_LiDAR.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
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

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

inline File open_file(const char* name, const char* mode) {
    return File(std::fopen(name, mode));
}

// --- header rebuild

// How a header rebuild ended. Only `updated` rewrote the header block; every other outcome left
// the file as it was.
enum class Rebuild {
    updated,
    rejected,    // check_las refused the file and has printed why
    cannot_open, // the file does not open for update
    no_record_memory,
    short_header, // the file ends before the 227-byte header block does
    no_layout,    // type code 0: no point record layout for the version and format
    read_failed,  // a read error, as opposed to the end of the file
    seek_failed,
    write_failed,
    sync_failed, // fflush or fsync of the rewritten block
    close_failed,
};

// Recounts the point records of a LAS file and rewrites its header block in place; prints
// nothing but the messages of check_las.
Rebuild rebuild_header(const char* filename);

// The message printed for an outcome, a format with one %s for the file name; nullptr when the
// outcome prints nothing of its own.
const char* rebuild_message(Rebuild outcome);

// What one scan of point records found.
struct ScanTotals {
    uint64_t records = 0;
    std::array<uint64_t, 8> by_return{}; // indexed by the low three bits of byte 14
    std::array<int32_t, 3> min{INT32_MAX, INT32_MAX, INT32_MAX};
    std::array<int32_t, 3> max{INT32_MIN, INT32_MIN, INT32_MIN};
};

// Adds the `count` whole records of `record_length` bytes at `data` to `totals`.
void scan_records(const unsigned char* data, std::size_t count, std::size_t record_length,
                  ScanTotals& totals);

// Test seam: the Nth call (1-based) of a kind of file operation in the header rebuild fails as
// if the system had refused it; 0 never fails. Each count goes down by one per call of its kind.
struct RebuildFaults {
    int read = 0; // header read and block reads of the scan
    int seek = 0;
    int write = 0;
    int flush = 0;
    int fsync = 0;
    int close = 0;
};
inline RebuildFaults rebuild_faults;

// --- argument and DEM-name checks: the decisions of the exported routines that end the process

// The test of check_numeric_argument without its message and exit: true when `text` is made of
// digits, at most one dot and at most one dash, and is not a lone dot or a lone dash.
bool numeric_argument_ok(std::string_view text);

// check_DEM up to its decision: prints every message that check_DEM prints, the final line
// included, and returns whether the name is acceptable instead of ending the process.
bool dem_name_ok(const char* name);

} // namespace zandrel
