// The tile index of a delivery: an RFC 7946 GeoJSON FeatureCollection with one polygon per
// tile, its header box in WGS 84 longitude and latitude, to open in a GIS beside the project's
// boundary; with the verdicts of `zandrel check --json` when they are given.
#pragma once

#include "delivery.hpp"

#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zandrel {

// A file's line of `zandrel check --json`: its status and its counts of errors and warnings.
struct CheckResult {
    std::string status;
    uint64_t errors = 0;
    uint64_t warnings = 0;
};
// By the file's name as the check gave it (its exact bytes, from file_base64 where there is one).
using CheckResults = std::unordered_map<std::string, CheckResult>;

// Reads JSON Lines of `zandrel check --json` (blank lines skipped; a later line for the same
// file wins). "" when done, else what is wrong and on which line.
std::string read_check_results(std::istream& in, CheckResults& out);

struct IndexReport {
    uint64_t tiles = 0; // polygons written
    // The tiles read that have no polygon, by their place among the tiles, and why.
    std::vector<std::pair<uint32_t, std::string>> left_out;
    std::string error; // why the file could not be written, "" when it was
};

// The polygon of a tile's box in longitude and latitude: its corners and, along each edge, as
// many points as keep the edge within about ten centimetres of its true course; counterclockwise,
// closed. "" when done, else why not.
std::string tile_polygon(const CrsSource& source, const Tile& tile, std::vector<double>& lon,
                         std::vector<double>& lat);

// Writes the index of the tiles of `delivery` into `path` (through a file beside it, renamed
// into place once whole), with each tile's check result when `checks` is given; the polygons
// are worked out on up to `threads` threads.
IndexReport write_index(const std::string& path, const Delivery& delivery,
                        const CheckResults* checks, unsigned threads);

} // namespace zandrel
