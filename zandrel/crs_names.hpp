// What the coordinate-system library makes of a file's coordinate system: the names of EPSG
// codes, whether a WKT text reads as a coordinate system, and the code it best matches. Each
// thread that asks gets a context of its own; without the library's data the answers are empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel {

// The name of the coordinate system of EPSG code `code` ("WGS 84 / UTM zone 17N"), or nothing
// when the database is missing or has no such code.
std::optional<std::string> epsg_name(uint32_t code);

// Whether `wkt` reads as a coordinate system; nothing when the library is not there to say
// (a build without PROJ, as on Windows, or a system without it).
std::optional<bool> wkt_readable(const char* wkt);

// The EPSG code that the horizontal part of `wkt` (the whole text, or the first part of a
// compound system) best matches, with the confidence the library gives it (0 to 100).
struct Identified {
    uint32_t code = 0;
    int confidence = 0;
};
std::optional<Identified> identify_wkt(const char* wkt);

} // namespace zandrel
