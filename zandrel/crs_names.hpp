// What the coordinate-system library makes of a file's coordinate system: the names of EPSG
// codes, whether a WKT text reads as a coordinate system, the code it best matches, and its
// coordinates as longitudes and latitudes. Each thread that asks gets a context of its own;
// without the library's data the answers are empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// Whether the library can be loaded to transform coordinates (never in a build without it).
bool can_transform();

// Transforms the points (x[i], y[i]) of the coordinate system of EPSG code `epsg`, or when it
// is 0 of the WKT text `wkt`, into WGS 84 longitudes (x) and latitudes (y), in degrees, in
// place. A compound system counts by its horizontal part; the axes are taken, and given, in the
// order of maps (east, then north), whatever order the systems declare. "" when done, else why
// not (the points are then left as they may be).
std::string to_lon_lat(uint32_t epsg, const std::string& wkt, std::span<double> x,
                       std::span<double> y);

} // namespace zandrel
