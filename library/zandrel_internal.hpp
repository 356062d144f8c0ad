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

// --- (end of header rebuild)

// --- header templates

// --- (end of header templates)

// --- argument and DEM-name checks

// --- (end of argument and DEM-name checks)

// --- sorts

// --- (end of sorts)

} // namespace zandrel
