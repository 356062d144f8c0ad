// A delivery as a whole: what each file's header says, kept in a few words a file, and what
// the files say together (the values of each property and how many files hold each, the files
// alone in a minority, shared GUIDs and file source ids, overlapping boxes).
#pragma once

#include "overlaps.hpp"

#include <Zandrel_LiDAR.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zandrel {

// The header properties that a summary counts, in the order of its report.
enum Property : std::size_t {
    version,
    point_format,
    record_length,
    scale,
    offset,
    crs,
    gps_time,
    global_encoding,
    compression,
    software,
    creation_year,
    property_count
};

struct PropertyInfo {
    std::string_view key;   // in JSON
    std::string_view label; // in text
    // Every tile of a delivery must hold the same value: a second value is a finding.
    bool must_agree;
};
std::span<const PropertyInfo, property_count> properties();

// The coordinate system a tile's box is transformed from: an EPSG code, or a WKT text that
// declares none; neither when the file has no coordinate system that can be named.
struct CrsSource {
    uint32_t epsg = 0;
    std::string wkt;
    bool known() const { return epsg != 0 || !wkt.empty(); }
};

// One file read, as a summary keeps it: about 150 bytes and its name.
struct Tile {
    uint64_t points = 0;
    uint64_t bytes = 0;
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};
    std::array<uint8_t, 16> guid{}; // as written in the usual text, all zero for none
    uint16_t file_source_id = 0;
    bool has_file_source_id = false; // LAS 1.0 has reserved bytes there
    uint16_t creation_day = 0;
    uint16_t creation_year = 0;
    std::array<uint32_t, property_count> values{}; // into Delivery::values
    uint64_t name_at = 0;                          // its name in the delivery's names
    uint32_t name_size = 0;
};

// What a file gives a summary before its values are counted.
struct FileFacts {
    std::string file;
    bool read = false;
    std::string error; // when not read
    Tile tile;
    std::array<std::string, property_count> values;
    CrsSource crs_source;
};

// Describes the file (header and VLRs, no point record) and takes what a summary needs.
FileFacts facts_of(const std::string& file);

// The GUID as its usual text, 8-4-4-4-12 lower-case hexadecimal digits, and back.
std::string guid_text(const std::array<uint8_t, 16>& guid);
bool parse_guid(std::string_view text, std::array<uint8_t, 16>& guid);

struct Unreadable {
    std::string file;
    std::string error;
};

// The values one property takes, each with the files that hold it.
class ValueTable {
  public:
    // The value's number, counted once more.
    uint32_t add(std::string_view value);
    std::size_t size() const { return texts_.size(); }
    const std::string& text(uint32_t id) const { return texts_[id]; }
    uint64_t count(uint32_t id) const { return counts_[id]; }

  private:
    std::vector<std::string> texts_;
    std::vector<uint64_t> counts_;
    std::unordered_map<std::string, uint32_t> ids_;
    uint32_t last_ = UINT32_MAX; // files in a row tend to share their values
};

// The files of a delivery, in their order: those read, and those that could not be.
class Delivery {
  public:
    void reserve(std::size_t files) { tiles_.reserve(files); }
    void add(FileFacts&& facts);
    // A tile whose values are already counted in values(p) (a merge); `name` is its file's.
    void add_tile(Tile tile, std::string_view name);
    void add_unreadable(std::string file, std::string error);
    // The coordinate system behind a value of the crs property, the first known one given.
    void set_crs_source(uint32_t crs_value, CrsSource source);

    ValueTable& values(Property p) { return values_[p]; }
    const ValueTable& values(Property p) const { return values_[p]; }
    const std::vector<Tile>& tiles() const { return tiles_; }
    std::string_view name(const Tile& t) const {
        return std::string_view(names_).substr(t.name_at, t.name_size);
    }
    const std::vector<Unreadable>& unreadable() const { return unreadable_; }
    const CrsSource& crs_source(uint32_t crs_value) const;
    std::size_t files() const { return tiles_.size() + unreadable_.size(); }

  private:
    std::array<ValueTable, property_count> values_;
    std::vector<Tile> tiles_;
    std::string names_;
    std::vector<Unreadable> unreadable_;
    std::vector<CrsSource> crs_sources_; // by value of the crs property
};

// A tile's box counts (for the extent, the overlaps and the index) when its header counts
// points and its X and Y bounds are finite with the minimum at or below the maximum.
bool has_box(const Tile& t);

// The share of the files up to which the files holding a value are alone in a minority.
inline constexpr double kOutlierShare = 0.05;

// What the files say together.
struct Findings {
    uint64_t points = 0;
    uint64_t bytes = 0;
    bool has_extent = false;
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};
    // Per property, its values by files holding them (most first, then by text).
    std::array<std::vector<uint32_t>, property_count> ranked;
    // Per property, whether a value makes its files outliers.
    std::array<std::vector<bool>, property_count> outlying;
    // The tiles alone in a minority for at least one property, in file order, with a bit per
    // property.
    std::vector<std::pair<uint32_t, uint32_t>> outliers;
    // The properties that every tile must share and that take more than one value.
    std::vector<Property> mixed;
    // Groups of tiles (in file order, groups by their first) that share a GUID (not the zero
    // GUID) or a file source id (not 0, which says that none was given).
    std::vector<std::vector<uint32_t>> same_guid, same_source_id;
    OverlapSearch overlaps;
    double tolerance = 0;

    // A verdict: 1 when something above is out of place, else 0.
    bool anything() const {
        return !mixed.empty() || !same_guid.empty() || !same_source_id.empty() ||
               !overlaps.pairs.empty() || !overlaps.complete;
    }
};

// The files of a property value are outliers when another value is held by more than half of
// the files read, and theirs by at most kOutlierShare of them (at least one file).
Findings find(const Delivery& delivery, double tolerance);

} // namespace zandrel
