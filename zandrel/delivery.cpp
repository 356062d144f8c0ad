/*
 * Reads each file's description through the library and turns its header, encoding, coordinate
 * system and compression into one text per property; Delivery then interns those texts in a
 * ValueTable per property, so that each tile keeps small ids, its box, its GUID and its name.
 * facts_of works on one file and can run on several threads, since its caches are thread_local;
 * Delivery::add takes the facts in order, and unreadable files go to a list of their own. find
 * then works over the whole delivery: totals, extent, values ranked by count, rare values among a
 * majority, must-agree properties that differ, shared GUIDs and source ids, and boxes that
 * overlap.
 */
#include "delivery.hpp"

#include "fields.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace zandrel {

namespace {

// Indexed by Property, so the order here must match the enum; the third field is whether the whole
// delivery must agree on the property, which find uses to list mixed ones.
constexpr PropertyInfo kProperties[property_count] = {
    {"version", "Version", true},
    {"point_format", "Point Format", true},
    {"record_length", "Record Length", true},
    {"scale", "Scale", true},
    {"offset", "Offset", false},
    {"crs", "Coordinate System", true},
    {"gps_time", "GPS Time", true},
    {"global_encoding", "Global Encoding", false},
    {"compression", "Compression", false},
    {"software", "Generating Software", false},
    {"creation_year", "Creation Year", false},
};

// Sums that a hostile part cannot wrap.
uint64_t add_saturated(uint64_t a, uint64_t b) {
    // When a + b would pass the maximum the maximum is returned: a = UINT64_MAX - 1 and b = 5 give
    // UINT64_MAX.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A description, freed with the scope.
struct Described {
    zandrel_description* d = nullptr;
    // Freed on every return of facts_of, including the failed description.
    ~Described() { zandrel_description_free(d); }
};

// "0.01 0.01 0.01": -0 reads as 0, as both are the same factor or offset. The files of a
// delivery share their scales, and often their offsets: the text of the triple a thread wrote
// last is kept (one for each use), and given again for the same three doubles.
std::string triple(const double (&v)[3], int use) {
    struct Last {
        double v[3] = {NAN, NAN, NAN};
        std::string text;
    };
    thread_local Last last[2];
    Last& kept = last[use];
    if (std::memcmp(kept.v, v, sizeof kept.v) != 0) {
        std::memcpy(kept.v, v, sizeof kept.v);
        kept.text = shortest(v[0] + 0.0) + " " + shortest(v[1] + 0.0) + " " + shortest(v[2] + 0.0);
    }
    return kept.text;
}

// FNV-1a: a short fingerprint of a coordinate system that declares no code, the same on every
// machine, so that two different ones count as two values.
struct Fingerprint {
    // The 32-bit FNV-1a offset basis and prime; each byte is XORed in and then multiplied, modulo
    // 2^32.
    uint32_t h = 2166136261u;
    void add(const void* bytes, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 16777619u;
        }
    }
    std::string text() const {
        // Eight hex digits and the terminator fit in ten bytes.
        char out[10];
        std::snprintf(out, sizeof out, "%08x", h);
        return out;
    }
};

// "EPSG:6339+5703", "EPSG:26916", "WKT (no code) #1a2b3c4d", "none".
std::string crs_value(const zandrel_description& d, CrsSource& source) {
    const zandrel_crs& c = *zandrel_description_crs(&d);
    // With no coordinate system, a VLR error means the record may have been cut off, so the value
    // is "unknown" rather than "none".
    if (c.source == ZANDREL_CRS_NONE) {
        // A malformed VLR area may end before the record that declares it.
        return zandrel_description_vlr_error(&d) != nullptr ? "unknown (malformed VLRs)" : "none";
    }
    std::string out;
    // A horizontal code wins over the text; only the EPSG and WKT paths record a source, so a
    // GeoTIFF system without a code leaves it empty.
    if (c.horizontal_epsg != 0) {
        out = "EPSG:" + std::to_string(c.horizontal_epsg);
        source.epsg = c.horizontal_epsg;
    } else if (c.source == ZANDREL_CRS_WKT) {
        const std::string_view wkt = c.wkt != nullptr ? c.wkt : "";
        Fingerprint f;
        f.add(wkt.data(), wkt.size());
        out = "WKT (no code) #" + f.text();
        source.wkt = wkt;
    } else {
        Fingerprint f;
        // Each key's four fields are hashed, then its doubles or its text when present, each sized
        // by the key's count.
        for (uint32_t i = 0; i < c.geokey_count; ++i) {
            const zandrel_geokey& k = c.geokeys[i];
            const uint16_t fields[] = {k.id, k.location, k.count, k.value_offset};
            f.add(fields, sizeof fields);
            if (k.doubles != nullptr) {
                f.add(k.doubles, sizeof(double) * k.count);
            }
            if (k.text != nullptr) {
                f.add(k.text, k.count);
            }
        }
        out = "GeoTIFF (no code) #" + f.text();
    }
    // A vertical code is appended to whichever form was chosen, giving "EPSG:6339+5703".
    if (c.vertical_epsg != 0) {
        out += "+" + std::to_string(c.vertical_epsg);
    }
    return out;
}

// "standard", "week", or "none" for a point format without GPS time; in LAS 1.5, whose time
// offset flag (bit 6) shifts standard time by a number of million seconds, "offset N" with that
// flag and "invalid" with the flag and without standard time. (A 1.5 file of standard time
// without the flag is "standard", as a 1.4 file: their times are the same.)
std::string gps_time_value(const zandrel_description& d, const zandrel_header& h,
                           const zandrel_encoding& e) {
    // Only the low six bits give the format; formats 0 and 2 carry no GPS time.
    const unsigned format = h.point_format & 0x3Fu;
    if (format == 0 || format == 2) {
        return "none";
    }
    // Only a LAS 1.5 description has this part; any encoding other than offset or invalid falls
    // back to the global encoding bit below.
    if (const zandrel_las15* las15 = zandrel_description_las15(&d); las15 != nullptr) {
        switch (las15->gps_time_encoding) {
        case ZANDREL_GPS_OFFSET:
            return "offset " + std::to_string(las15->time_offset);
        case ZANDREL_GPS_INVALID:
            return "invalid";
        default:
            break;
        }
    }
    return e.gps_standard_time ? "standard" : "week";
}

// The bits by name as `info` gives them, and the bits that the file's version does not name.
std::string encoding_value(const zandrel_encoding& e) {
    struct Bit {
        uint8_t zandrel_encoding::*field;
        unsigned mask;
        const char* text;
    };
    // Member pointers let one table test each flag field and remember its bit.
    static constexpr Bit kBits[] = {
        {&zandrel_encoding::gps_standard_time, 1u, "standard GPS time"},
        {&zandrel_encoding::waveform_internal, 2u, "waveform data in the file"},
        {&zandrel_encoding::waveform_external, 4u, "waveform data in another file"},
        {&zandrel_encoding::synthetic_return_numbers, 8u, "synthetic return numbers"},
        {&zandrel_encoding::wkt, 16u, "WKT"},
        {&zandrel_encoding::time_offset_flag, 64u, "time offset"},
    };
    std::string out;
    unsigned named = 0;
    for (const Bit& b : kBits) {
        if (e.*b.field) {
            out += (out.empty() ? "" : ", ") + std::string(b.text);
            named |= b.mask;
        }
    }
    // A bit set in e.bits whose named field is not set shows here: bits 0x11 with only
    // gps_standard_time set give "standard GPS time, other bits 0x0010".
    if (const unsigned other = e.bits & ~named; other != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "other bits 0x%04x", other);
        out += (out.empty() ? "" : ", ") + std::string(text);
    }
    return out.empty() ? "none" : out;
}

std::string compression_value(const zandrel_description& d) {
    const zandrel_compression* c = zandrel_description_compression(&d);
    if (c == nullptr) {
        return "none";
    }
    // Any COPC info VLR makes the value "COPC", whatever its compressor.
    for (uint32_t i = 0, n = zandrel_description_vlr_count(&d); i < n; ++i) {
        if (zandrel_description_vlr(&d, i)->kind == ZANDREL_VLR_COPC_INFO) {
            return "COPC";
        }
    }
    switch (c->compressor) {
    case 1:
        return "LAZ pointwise unchunked";
    case 2:
        return "LAZ pointwise";
    case 3:
        return "LAZ layered";
    default:
        return "LAZ compressor " + std::to_string(c->compressor);
    }
}

// The GUID's 16 bytes in the order of its text: the first three fields are little-endian
// numbers in the file.
std::array<uint8_t, 16> guid_of(const zandrel_header& h) {
    std::array<uint8_t, 16> g{};
    // data1 goes out most significant byte first, so 0x12345678 gives 12 34 56 78; data2 and data3
    // likewise, and data4 is copied as stored.
    for (int i = 0; i < 4; ++i) {
        g[i] = static_cast<uint8_t>(h.guid_data1 >> (24 - 8 * i));
    }
    g[4] = static_cast<uint8_t>(h.guid_data2 >> 8);
    g[5] = static_cast<uint8_t>(h.guid_data2);
    g[6] = static_cast<uint8_t>(h.guid_data3 >> 8);
    g[7] = static_cast<uint8_t>(h.guid_data3);
    std::memcpy(g.data() + 8, h.guid_data4, 8);
    return g;
}

} // namespace

std::span<const PropertyInfo, property_count> properties() {
    return kProperties;
}

std::string guid_text(const std::array<uint8_t, 16>& g) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    // 16 bytes become 32 lowercase hex digits with dashes before bytes 4, 6, 8 and 10: 8-4-4-4-12,
    // 36 characters.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kHex[g[i] >> 4];
        out += kHex[g[i] & 15];
    }
    return out;
}

bool parse_guid(std::string_view text, std::array<uint8_t, 16>& g) {
    // The length check first means `at` never runs past the text; only lowercase hex is accepted,
    // and on failure `g` may already hold some bytes.
    if (text.size() != 36) {
        return false;
    }
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[at++] != '-') {
                return false;
            }
        }
        unsigned byte = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[at++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            byte = byte << 4 | static_cast<unsigned>(digit);
        }
        g[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

FileFacts facts_of(const std::string& file) {
    FileFacts f;
    f.file = file;
    Described described;
    const int status = zandrel_describe(file.c_str(), &described.d);
    const zandrel_header* h = zandrel_description_header(described.d);
    // On failure `read` stays false, and the size comes from whatever header was read, else 0.
    if (status != ZANDREL_OK) {
        const zandrel_header none{};
        f.error = error_message(status, h != nullptr ? *h : none);
        f.tile.bytes = h != nullptr ? h->file_size : 0;
        return f;
    }
    const zandrel_description& d = *described.d;
    const zandrel_encoding& e = *zandrel_description_encoding(&d);
    f.read = true;
    Tile& t = f.tile;
    t.points = h->counts.point_count;
    t.bytes = h->file_size;
    std::copy(std::begin(h->counts.min), std::end(h->counts.min), t.min);
    std::copy(std::begin(h->counts.max), std::end(h->counts.max), t.max);
    t.guid = guid_of(*h);
    t.file_source_id = h->file_source_id;
    // A LAS 1.0 header has no file source id, so none is counted for it.
    t.has_file_source_id = !(h->version_major == 1 && h->version_minor == 0);
    t.creation_day = h->creation_day;
    t.creation_year = h->creation_year;

    auto& v = f.values;
    v[version] = std::to_string(h->version_major) + "." + std::to_string(h->version_minor);
    v[point_format] = std::to_string(h->point_format & 0x3Fu);
    v[record_length] = std::to_string(h->record_length);
    v[scale] = triple(h->scale, 0);
    v[offset] = triple(h->offset, 1);
    v[crs] = crs_value(d, f.crs_source);
    v[gps_time] = gps_time_value(d, *h, e);
    v[global_encoding] = encoding_value(e);
    v[compression] = compression_value(d);
    // The field is 32 bytes and need not end with a terminator.
    v[software].assign(h->generating_software, strnlen(h->generating_software, 32));
    v[creation_year] = std::to_string(h->creation_year);
    return f;
}

uint32_t ValueTable::add(std::string_view value) {
    // Consecutive equal values skip the hash lookup; UINT32_MAX means no value yet. New ids are
    // dense, in the order values are first seen, and each id's count starts at 0.
    if (last_ == UINT32_MAX || texts_[last_] != value) {
        const auto found = ids_.find(std::string(value));
        if (found != ids_.end()) {
            last_ = found->second;
        } else {
            last_ = static_cast<uint32_t>(texts_.size());
            texts_.emplace_back(value);
            counts_.push_back(0);
            ids_.emplace(texts_.back(), last_);
        }
    }
    ++counts_[last_];
    return last_;
}

void Delivery::add(FileFacts&& facts) {
    // Unreadable files are kept apart, so tile indices count only readable files.
    if (!facts.read) {
        add_unreadable(std::move(facts.file), std::move(facts.error));
        return;
    }
    Tile t = facts.tile;
    for (std::size_t p = 0; p < property_count; ++p) {
        t.values[p] = values_[p].add(facts.values[p]);
    }
    // The source is filed under the crs value's id, so files sharing the text share one source.
    set_crs_source(t.values[crs], std::move(facts.crs_source));
    add_tile(t, facts.file);
}

void Delivery::add_tile(Tile tile, std::string_view name) {
    // Names are concatenated into one string; each tile keeps its offset and length.
    tile.name_at = names_.size();
    tile.name_size = static_cast<uint32_t>(name.size());
    names_ += name;
    tiles_.push_back(tile);
}

void Delivery::add_unreadable(std::string file, std::string error) {
    unreadable_.push_back({std::move(file), std::move(error)});
}

void Delivery::set_crs_source(uint32_t crs_value, CrsSource source) {
    if (crs_value >= crs_sources_.size()) {
        crs_sources_.resize(crs_value + 1);
    }
    // The first source for a value is kept; a later one replaces it only when the kept one is not
    // known().
    if (!crs_sources_[crs_value].known()) {
        crs_sources_[crs_value] = std::move(source);
    }
}

const CrsSource& Delivery::crs_source(uint32_t crs_value) const {
    static const CrsSource none;
    // An id never given a source gets one shared empty source.
    return crs_value < crs_sources_.size() ? crs_sources_[crs_value] : none;
}

bool has_box(const Tile& t) {
    // A tile without points, with a bound that is not finite, or with a minimum above its maximum
    // has no box, and counts in neither the extent nor the overlaps.
    if (t.points == 0) {
        return false;
    }
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(t.min[a]) || !std::isfinite(t.max[a]) || t.min[a] > t.max[a]) {
            return false;
        }
    }
    return true;
}

namespace {

// Groups of tiles that share a key (keys for which `counts` is false left out): each group in
// file order, the groups in the order of their first tile.
template <class Key>
std::vector<std::vector<uint32_t>> shared(const std::vector<Tile>& tiles, Key key) {
    std::vector<std::pair<decltype(key(tiles[0]).second), uint32_t>> keyed;
    for (uint32_t i = 0; i < tiles.size(); ++i) {
        if (const auto [counts, k] = key(tiles[i]); counts) {
            keyed.emplace_back(k, i);
        }
    }
    // Sorting (key, index) pairs puts equal keys together, in file order within each run; runs of
    // one tile are dropped. Sorting the groups then orders them by their first tile, as indices
    // are distinct: keys A, B, A, C, B for tiles 0 to 4 give {0, 2} and {1, 4}.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::vector<uint32_t>> groups;
    for (std::size_t i = 0; i < keyed.size();) {
        std::size_t j = i + 1;
        while (j < keyed.size() && keyed[j].first == keyed[i].first) {
            ++j;
        }
        if (j - i > 1) {
            std::vector<uint32_t>& group = groups.emplace_back();
            for (std::size_t k = i; k < j; ++k) {
                group.push_back(keyed[k].second);
            }
        }
        i = j;
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

} // namespace

Findings find(const Delivery& delivery, double tolerance) {
    Findings f;
    f.tolerance = tolerance;
    const std::vector<Tile>& tiles = delivery.tiles();
    const uint64_t n = tiles.size();
    for (const Tile& t : tiles) {
        // Totals saturate instead of wrapping.
        f.points = add_saturated(f.points, t.points);
        f.bytes = add_saturated(f.bytes, t.bytes);
        if (!has_box(t)) {
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            f.min[a] = f.has_extent ? std::min(f.min[a], t.min[a]) : t.min[a];
            f.max[a] = f.has_extent ? std::max(f.max[a], t.max[a]) : t.max[a];
        }
        f.has_extent = true;
    }

    // n times kOutlierShare is truncated to a whole count, with at least 1.
    const uint64_t share = std::max<uint64_t>(1, static_cast<uint64_t>(n * kOutlierShare));
    for (std::size_t p = 0; p < property_count; ++p) {
        const ValueTable& values = delivery.values(static_cast<Property>(p));
        std::vector<uint32_t>& ranked = f.ranked[p];
        ranked.resize(values.size());
        for (uint32_t id = 0; id < values.size(); ++id) {
            ranked[id] = id;
        }
        // Most frequent first, ties by text, so ranked[0] is the commonest value.
        std::sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) {
            return values.count(a) != values.count(b) ? values.count(a) > values.count(b)
                                                      : values.text(a) < values.text(b);
        });
        f.outlying[p].assign(values.size(), false);
        // Outliers exist only when the commonest value covers more than half the tiles: with n =
        // 10, a count of 5 gives 10 > 10, false, and none is marked. Then each other value with at
        // most `share` tiles is outlying.
        if (!ranked.empty() && values.count(ranked[0]) * 2 > n) {
            for (std::size_t r = 1; r < ranked.size(); ++r) {
                f.outlying[p][ranked[r]] = values.count(ranked[r]) <= share;
            }
        }
        // A must-agree property with two or more distinct values is mixed.
        if (properties()[p].must_agree && values.size() > 1) {
            f.mixed.push_back(static_cast<Property>(p));
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t bits = 0;
        for (std::size_t p = 0; p < property_count; ++p) {
            // One bit per property index; a tile is listed only if some value of it is outlying.
            bits |= f.outlying[p][tiles[i].values[p]] ? 1u << p : 0u;
        }
        if (bits != 0) {
            f.outliers.emplace_back(i, bits);
        }
    }

    constexpr std::array<uint8_t, 16> zero{};
    // Tiles whose GUID is all zero bytes, and those with source id 0 or none at all, are not
    // grouped.
    f.same_guid = shared(tiles, [&](const Tile& t) { return std::pair(t.guid != zero, t.guid); });
    f.same_source_id = shared(tiles, [](const Tile& t) {
        return std::pair(t.has_file_source_id && t.file_source_id != 0, t.file_source_id);
    });

    // Tiles without a box keep a rectangle of NaN, so rects stay indexed like tiles.
    std::vector<Rect> rects(n, Rect{NAN, NAN, NAN, NAN});
    for (uint32_t i = 0; i < n; ++i) {
        if (has_box(tiles[i])) {
            rects[i] = {tiles[i].min[0], tiles[i].min[1], tiles[i].max[0], tiles[i].max[1]};
        }
    }
    f.overlaps = find_overlaps(rects, tolerance);
    return f;
}

} // namespace zandrel
