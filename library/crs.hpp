// What the records of the VLR area mean: the kind of a record from its ids, the classification
// lookup, the text area description, the extra-bytes descriptors, the copc info record, and the
// coordinate system, from an OGC WKT text or from the GeoTIFF key directory and its parameter
// records. Everything here works on bytes already read and checked against the file; every
// count and offset inside a record is checked against the record before it is followed.
#pragma once

#include "Zandrel_LiDAR.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zandrel {

class Arena;

// The ZANDREL_VLR_ kind of a record from its 16-byte user id and its record id.
int vlr_kind(const char (&user_id)[17], uint16_t record_id);

// Bytes per point of an extra-bytes data type (0 to 30); for type 0, `options` holds the size;
// 0 for a type above 30.
uint32_t extra_bytes_size(uint8_t data_type, uint8_t options);

// Fills the meaning of `vlr` (text, items, copc info) from its payload, as its kind calls for;
// memory from `arena`. False only when the arena has no memory.
bool read_meaning(zandrel_vlr& vlr, std::span<const unsigned char> payload, Arena& arena);

// The EPSG codes that a WKT text declares, 0 where it declares none: the own AUTHORITY (the
// direct child, not one of a unit, a datum or a parameter) of the first horizontal system
// (PROJCS, GEOGCS) and of the first vertical one (VERT_CS, also VERTCS), at the top, inside a
// COMPD_CS (nested ones too), or a vertical system inside the horizontal one. WKT2 keywords
// (PROJCRS, GEOGCRS, VERTCRS, COMPOUNDCRS, ID) are read the same way.
struct WktCodes {
    uint32_t horizontal = 0;
    uint32_t vertical = 0;
};
WktCodes wkt_codes(std::string_view wkt);

// What went wrong in a GeoTIFF record: the reason (a ZANDREL_VLR_E_ code, 0 for none) and, for
// a key, its place in the directory and its id.
struct GeoKeyFault {
    int reason = 0;
    uint32_t key = 0;
    uint16_t key_id = 0;
    uint16_t location = 0;
};

// The most values (doubles and characters) that the keys of a directory carry in all; a key
// whose values would pass them is listed without them.
inline constexpr uint32_t kMostKeyValues = 16384;

// The keys of the directory `keys` with their values from `doubles` and `ascii` (empty spans
// for records that the file lacks), in `out` (from `arena`). Stops at the first fault.
struct GeoKeys {
    const zandrel_geokey* keys = nullptr;
    uint32_t count = 0;
    uint32_t horizontal = 0; // 3072, else 2048; 0 and 32767 are no code
    uint32_t vertical = 0;   // 4096
};
GeoKeyFault read_geokeys(std::span<const unsigned char> keys,
                         std::span<const unsigned char> doubles,
                         std::span<const unsigned char> ascii, bool have_doubles, bool have_ascii,
                         Arena& arena, GeoKeys& out);

} // namespace zandrel
