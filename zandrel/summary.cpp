/*
 * Builds the summary report of a set of point-cloud files, as one line of JSON or as a text table,
 * and runs the summary command's stages. Summary::prepare checks the index and check-results
 * options before any file is read. gather reads one file's facts and returns a commit that adds
 * them to delivery_; merge instead fills delivery_ from partial JSON summaries. report works out
 * the findings, optionally writes the tile index, and passes everything to write_report.
 * write_report sends its text through a Sink that writes in pieces of 64 KiB.
 */
#include "summary.hpp"

#include "crs_names.hpp"
#include "fields.hpp"
#include "json.hpp"
#include "platform.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>

namespace zandrel {

namespace {

// Output in large writes, however long the report.
class Sink {
  public:
    explicit Sink(std::FILE* f) : f_(f) {}
    // Flushing on destruction is what writes the last piece of the report, so write_report relies
    // on the Sink going out of scope.
    ~Sink() { flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    Sink& operator<<(std::string_view s) {
        buffer_ += s;
        // Text builds up until 64 KiB (1 << 16 bytes) or more is buffered, and a single string
        // longer than that still goes out whole in one flush.
        if (buffer_.size() >= (1u << 16)) {
            flush();
        }
        return *this;
    }
    Sink& operator<<(uint64_t n) { return *this << std::string_view(std::to_string(n)); }
    void flush() {
        std::fwrite(buffer_.data(), 1, buffer_.size(), f_);
        buffer_.clear();
    }

  private:
    std::FILE* f_;
    std::string buffer_;
};

// Building the path from a u8string makes the name's bytes count as UTF-8 rather than as the
// platform's narrow encoding.
std::filesystem::path utf8_path(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// The JSON key of property number p, as the properties() table lists it; p must be below
// property_count.
std::string_view key_of(std::size_t p) {
    return properties()[p].key;
}

// --- JSON ------------------------------------------------------------------------------------

// Bytes that may not be UTF-8 (a name, a header text): a JSON string, or {"base64":...} with
// their exact bytes when they are not UTF-8, so that a merge gets them back as they were.
std::string exact_json(std::string_view bytes, bool escape) {
    return valid_utf8(bytes) ? json_text(bytes, escape)
                             : "{\"base64\":" + json_text(base64(bytes)) + "}";
}

// A JSON array of the names of the given tiles, each an index into d.tiles(); an empty list gives
// [].
std::string names_json(const Delivery& d, const std::vector<uint32_t>& tiles, bool escape) {
    std::string out = "[";
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        out += (k ? "," : "") + json_text(d.name(d.tiles()[tiles[k]]), escape);
    }
    return out + "]";
}

// An array of such arrays, one for each group, in the order of groups.
std::string groups_json(const Delivery& d, const std::vector<std::vector<uint32_t>>& groups,
                        bool escape) {
    std::string out = "[";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        out += (g ? "," : "") + names_json(d, groups[g], escape);
    }
    return out + "]";
}

// The rows of the tiles from `first` on, made by several threads: each takes the next chunk of
// rows into its own text.
constexpr std::size_t kChunk = 256;
struct Rows {
    const Delivery& d;
    bool escape;
    std::vector<std::string> texts; // a chunk each
    // Index of the first tile of the block being made; chunk c covers tiles from first + c*kChunk
    // up to, but not including, first + (c+1)*kChunk.
    std::size_t first;
    // Handed out by fetch_add, so each chunk goes to exactly one thread; it is reset to 0 for each
    // block.
    std::atomic<std::size_t> next; // chunk
    // Set by any thread whose chunk throws, and checked only after the whole block is made.
    std::atomic<bool> failed;      // for want of memory
};

// [name, points, bytes, year, day, [min x, y, z, max x, y, z], guid|null, file source id|null,
// [value numbers]], its numbers written in place.
void add_row(std::string& row, const Delivery& d, const Tile& t, bool escape) {
    // 32 bytes hold any uint64_t in decimal (at most 20 digits) as to_chars writes it, with no
    // terminator.
    char number[32];
    const auto put_integer = [&](uint64_t n) {
        row.append(number, std::to_chars(number, number + sizeof number, n).ptr);
    };
    // The name goes through exact_json, so a name that is not UTF-8 becomes a base64 object inside
    // the row.
    row += exact_json(d.name(t), escape);
    for (const uint64_t n :
         {t.points, t.bytes, uint64_t{t.creation_year}, uint64_t{t.creation_day}}) {
        row += ',';
        put_integer(n);
    }
    row += ",[";
    // Indices 0 to 2 take min x, y, z and indices 3 to 5 take max x, y, z, as in the layout above.
    for (int k = 0; k < 6; ++k) {
        row += k ? "," : "";
        row.append(number, write_double(number, k < 3 ? t.min[k] : t.max[k - 3]));
    }
    constexpr std::array<uint8_t, 16> zero{};
    row += "],";
    // A GUID equal to the all-zero array is written as null; any other is written as its quoted
    // text.
    row += t.guid == zero ? "null" : "\"" + guid_text(t.guid) + "\"";
    row += ',';
    if (t.has_file_source_id) {
        put_integer(t.file_source_id);
    } else {
        row += "null";
    }
    row += ",[";
    // One number per property, in the same order as the properties array of the tiles section.
    for (std::size_t p = 0; p < property_count; ++p) {
        row += p ? "," : "";
        put_integer(t.values[p]);
    }
    row += "]]";
}

// Every thread of os::run_parallel runs this with the same Rows and claims chunk numbers until
// they pass texts.size(). Chunks past the last tile claim no tile and stay empty, so writing every
// text in order gives exactly the rows of the block.
void make_rows(void* context, unsigned) {
    Rows& rows = *static_cast<Rows*>(context);
    const std::vector<Tile>& tiles = rows.d.tiles();
    for (std::size_t c; (c = rows.next.fetch_add(1)) < rows.texts.size();) {
        std::string& text = rows.texts[c];
        try {
            for (std::size_t i = rows.first + c * kChunk;
                 i < std::min(tiles.size(), rows.first + (c + 1) * kChunk); ++i) {
                // Only the very first tile of the whole set (i == 0) opens without a comma, so
                // rows joined across chunks and blocks form one valid list.
                text += i == 0 ? "[" : ",[";
                add_row(text, rows.d, tiles[i], rows.escape);
            }
        } catch (const std::exception&) {
            rows.failed = true;
        }
    }
}

// Writes the tiles section: the property keys, each property's table of value texts, one CRS
// source for each crs value id, and then one row per tile.
void write_tiles_json(Sink& o, const Delivery& d, bool escape, unsigned threads) {
    o << "\"tiles\":{\"properties\":[";
    for (std::size_t p = 0; p < property_count; ++p) {
        o << (p ? ",\"" : "\"") << key_of(p) << "\"";
    }
    o << "],\"values\":[";
    for (std::size_t p = 0; p < property_count; ++p) {
        const ValueTable& values = d.values(static_cast<Property>(p));
        o << (p ? ",[" : "[");
        for (uint32_t id = 0; id < values.size(); ++id) {
            o << (id ? "," : "") << exact_json(values.text(id), escape);
        }
        o << "]";
    }
    o << "],\"crs_sources\":[";
    // One entry per id of the crs table, in id order. An EPSG code wins over WKT, and a source
    // with neither is written as null.
    for (uint32_t id = 0; id < d.values(crs).size(); ++id) {
        const CrsSource& s = d.crs_source(id);
        o << (id ? "," : "");
        if (s.epsg != 0) {
            o << "{\"epsg\":" << uint64_t{s.epsg} << "}";
        } else if (!s.wkt.empty()) {
            o << "{\"wkt\":" << exact_json(s.wkt, escape) << "}";
        } else {
            o << "null";
        }
    }
    o << "],\"rows\":[";
    // The rows are made a block at a time on the run's threads, and written in order.
    constexpr std::size_t kBlock = 32 * kChunk;
    Rows rows{d, escape, {}, 0, {0}, {false}};
    rows.texts.resize(kBlock / kChunk);
    for (; rows.first < d.tiles().size(); rows.first += kBlock) {
        rows.next = 0;
        // A thread count of 0 still runs on one thread.
        os::run_parallel(std::max(1u, threads), make_rows, &rows);
        if (rows.failed) {
            throw std::bad_alloc(); // ends the run with its message, status 2
        }
        for (std::string& text : rows.texts) {
            o << text;
            // Each text must be emptied before the next block, so that a chunk given no tiles
            // writes nothing; clear() keeps the string's capacity for reuse.
            text.clear();
        }
    }
    o << "]}";
}

// Writes one JSON object on one line, in this order: totals, extent, value counts per property,
// findings, unreadable files, the optional index result, and the tiles section.
void write_json(Sink& o, const Delivery& d, const Findings& f, const SummaryOptions& options,
                const IndexReport* index) {
    const bool esc = options.escape;
    const auto name = [&](uint32_t tile) { return json_text(d.name(d.tiles()[tile]), esc); };
    o << "{\"files\":" << uint64_t{d.files()} << ",\"points\":" << f.points
      << ",\"bytes\":" << f.bytes << ",\"extent\":";
    if (f.has_extent) {
        o << "{\"min\":[" << json_number(f.min[0]) << "," << json_number(f.min[1]) << ","
          << json_number(f.min[2]) << "],\"max\":[" << json_number(f.max[0]) << ","
          << json_number(f.max[1]) << "," << json_number(f.max[2]) << "]}";
    } else {
        o << "null";
    }
    o << ",\"properties\":{";
    for (std::size_t p = 0; p < property_count; ++p) {
        const ValueTable& values = d.values(static_cast<Property>(p));
        o << (p ? ",\"" : "\"") << key_of(p) << "\":{";
        // Values follow f.ranked[p], so the keys of each property's object come in rank order,
        // each mapped to the number of files holding that value.
        for (std::size_t r = 0; r < f.ranked[p].size(); ++r) {
            const uint32_t id = f.ranked[p][r];
            o << (r ? "," : "") << json_text(values.text(id), esc) << ":" << values.count(id);
        }
        o << "}";
    }
    o << "},\"mixed\":[";
    for (std::size_t m = 0; m < f.mixed.size(); ++m) {
        o << (m ? ",\"" : "\"") << key_of(f.mixed[m]) << "\"";
    }
    o << "],\"outliers\":[";
    for (std::size_t k = 0; k < f.outliers.size(); ++k) {
        o << (k ? ",{\"file\":" : "{\"file\":") << name(f.outliers[k].first) << ",\"properties\":[";
        bool first = true;
        for (std::size_t p = 0; p < property_count; ++p) {
            // Bit p of an outlier's mask marks property p, and the marked keys are written in
            // property order.
            if (f.outliers[k].second & (1u << p)) {
                o << (first ? "\"" : ",\"") << key_of(p) << "\"";
                first = false;
            }
        }
        o << "]}";
    }
    o << "],\"duplicates\":{\"guid\":" << groups_json(d, f.same_guid, esc)
      << ",\"file_source_id\":" << groups_json(d, f.same_source_id, esc) << "}";
    o << ",\"overlap_tolerance\":" << json_number(f.tolerance) << ",\"overlaps\":[";
    for (std::size_t k = 0; k < f.overlaps.pairs.size(); ++k) {
        const Overlap& pair = f.overlaps.pairs[k];
        o << (k ? ",{\"a\":" : "{\"a\":") << name(pair.a) << ",\"b\":" << name(pair.b)
          << ",\"area\":" << json_number(pair.area) << "}";
    }
    o << "],\"overlaps_complete\":" << (f.overlaps.complete ? "true" : "false");
    o << ",\"unreadable\":[";
    for (std::size_t k = 0; k < d.unreadable().size(); ++k) {
        const Unreadable& u = d.unreadable()[k];
        // A file name that is not UTF-8 gets its exact bytes in file_base64, next to the file
        // text.
        JsonObject item(esc);
        item.text("file", u.file);
        if (!valid_utf8(u.file)) {
            item.text("file_base64", base64(u.file));
        }
        item.text("error", u.error);
        o << (k ? "," : "") << item.close();
    }
    o << "]";
    // index is null when no index was asked for; an error replaces the tile count and the left-out
    // list.
    if (index != nullptr) {
        o << ",\"index\":{\"file\":" << json_text(options.index, esc);
        if (!index->error.empty()) {
            o << ",\"error\":" << json_text(index->error, esc) << "}";
        } else {
            o << ",\"tiles\":" << index->tiles << ",\"left_out\":[";
            for (std::size_t k = 0; k < index->left_out.size(); ++k) {
                o << (k ? ",{\"file\":" : "{\"file\":") << name(index->left_out[k].first)
                  << ",\"reason\":" << json_text(index->left_out[k].second, esc) << "}";
            }
            o << "]}";
        }
    }
    // The tiles section comes last, after a comma, and the closing brace ends the top-level
    // object.
    o << ",";
    write_tiles_json(o, d, esc, options.threads);
    o << "}\n";
}

// --- Text ------------------------------------------------------------------------------------

// Columns a text takes on a terminal: its UTF-8 characters (a byte that is not UTF-8 counts as
// one).
std::size_t width_of(std::string_view text) {
    // Counts every byte that is not a continuation byte (10xxxxxx). For example, "né" is three
    // bytes, and C3 A9 counts as one, so its width is 2.
    std::size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    }
    return n;
}

// Pads on the right by columns, so names with multibyte characters line up; a text already as wide
// or wider comes back unchanged.
std::string padded(std::string text, std::size_t width) {
    const std::size_t w = width_of(text);
    return w < width ? text + std::string(width - w, ' ') : text;
}

// Pads on the left by bytes; it is used here for counts and areas, whose digits take one column
// each.
std::string right(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// "  Label<to column 24>value\n", as `info` shows its rows.
std::string row(std::string_view label, std::string_view value) {
    std::string out = "  " + std::string(label);
    // At least one space always follows the label. "  Files" (7 characters) is padded to 24, so
    // its value starts at column 25; a label of 21 characters or more gets only one space.
    out.resize(std::max<std::size_t>(out.size() + 1, 24), ' ');
    return out + std::string(value) + "\n";
}

// Writes the text report as sections (totals, property values, outliers, shared GUIDs and file
// source ids, overlaps, unreadable files, the optional tile index) and ends with a one-line
// verdict.
void write_text(Sink& o, const Delivery& d, const Findings& f, const SummaryOptions& options,
                const IndexReport* index) {
    const bool esc = options.escape;
    const auto name = [&](uint32_t tile) { return shown_text(d.name(d.tiles()[tile]), esc); };
    const auto labels = [&](uint32_t bits) {
        std::string out;
        for (std::size_t p = 0; p < property_count; ++p) {
            if (bits & (1u << p)) {
                out += (out.empty() ? "" : ", ") + std::string(properties()[p].label);
            }
        }
        return out;
    };

    o << "Delivery\n" << row("Files", std::to_string(d.files()));
    o << row("Read", std::to_string(d.tiles().size()));
    o << row("Points", std::to_string(f.points)) << row("Bytes", std::to_string(f.bytes));
    if (f.has_extent) {
        o << row("Extent Min",
                 shortest(f.min[0]) + " " + shortest(f.min[1]) + " " + shortest(f.min[2]));
        o << row("Extent Max",
                 shortest(f.max[0]) + " " + shortest(f.max[1]) + " " + shortest(f.max[2]));
    } else {
        o << row("Extent", "none (no file with points and a header box)");
    }

    // Files holding each value, right-aligned before the value, so that long values keep the
    // table straight.
    uint64_t most = 0;
    // most is the largest count over every value of every property, so all tables share one count
    // column. With a top count of 1234 the width is 4, and a count of 12 shows as "  12".
    for (std::size_t p = 0; p < property_count; ++p) {
        const ValueTable& values = d.values(static_cast<Property>(p));
        for (uint32_t id = 0; id < values.size(); ++id) {
            most = std::max(most, values.count(id));
        }
    }
    const std::size_t count_width = std::to_string(most).size();
    o << "\nProperties (files: value)\n";
    for (std::size_t p = 0; p < property_count; ++p) {
        const ValueTable& values = d.values(static_cast<Property>(p));
        // A property with no values gets a single "none" row under its label.
        if (values.size() == 0) {
            o << row(properties()[p].label, "none");
        }
        for (std::size_t r = 0; r < f.ranked[p].size(); ++r) {
            const uint32_t id = f.ranked[p][r];
            std::string value = right(std::to_string(values.count(id)), count_width) + "  " +
                                shown_text(values.text(id), esc);
            // outlying is indexed by property and then by value id; a flagged value is marked at
            // the end of its row.
            if (f.outlying[p][id]) {
                value += "  (outliers)";
            }
            // The label shows only on the property's first row; later rows leave it blank, padded
            // to column 24.
            o << row(r == 0 ? properties()[p].label : "", value);
        }
    }

    o << "\nOutliers (alone in a minority)\n";
    if (f.outliers.empty()) {
        o << "  none\n";
    }
    std::size_t width = 0;
    // All names are measured first, so the property lists after them start in one column.
    for (const auto& [tile, bits] : f.outliers) {
        width = std::max(width, width_of(name(tile)));
    }
    for (const auto& [tile, bits] : f.outliers) {
        o << "  " << padded(name(tile), width) << "  " << labels(bits) << "\n";
    }

    // Each group prints its key, taken from its first tile, on its first line only, and then one
    // file per line below it.
    const auto groups = [&](const char* title, const std::vector<std::vector<uint32_t>>& all,
                            auto key_text) {
        o << "\n" << title << "\n";
        if (all.empty()) {
            o << "  none\n";
        }
        std::size_t key_width = 0;
        for (const auto& group : all) {
            key_width = std::max(key_width, key_text(group[0]).size());
        }
        for (const auto& group : all) {
            for (std::size_t k = 0; k < group.size(); ++k) {
                o << "  " << padded(k == 0 ? key_text(group[0]) : "", key_width) << "  "
                  << name(group[k]) << "\n";
            }
        }
    };
    groups("Shared GUIDs", f.same_guid,
           [&](uint32_t tile) { return guid_text(d.tiles()[tile].guid); });
    groups("Shared File Source IDs", f.same_source_id,
           [&](uint32_t tile) { return std::to_string(d.tiles()[tile].file_source_id); });

    o << "\nOverlaps (area: files; above " << shortest(f.tolerance) << ")\n";
    if (f.overlaps.pairs.empty()) {
        o << "  none\n";
    }
    std::size_t area_width = 0, a_width = 0;
    for (const Overlap& pair : f.overlaps.pairs) {
        area_width = std::max(area_width, shortest(pair.area).size());
        a_width = std::max(a_width, width_of(name(pair.a)));
    }
    for (const Overlap& pair : f.overlaps.pairs) {
        o << "  " << right(shortest(pair.area), area_width) << "  " << padded(name(pair.a), a_width)
          << "  " << name(pair.b) << "\n";
    }
    // When the search stopped early, the pairs listed are those found before it stopped, and the
    // counts of pairs and box tests show how far it went.
    if (!f.overlaps.complete) {
        o << "  (the search stopped after " << uint64_t{f.overlaps.pairs.size()} << " pairs and "
          << f.overlaps.tests << " box tests: boxes piled on one another)\n";
    }

    o << "\nCould Not Be Read\n";
    if (d.unreadable().empty()) {
        o << "  none\n";
    }
    for (const Unreadable& u : d.unreadable()) {
        o << "  " << shown_text(u.file, esc) << ": " << u.error << "\n";
    }

    if (index != nullptr) {
        o << "\nTile Index\n";
        if (!index->error.empty()) {
            o << row("File", shown_text(options.index, esc) + ": not written: " + index->error);
        } else {
            o << row("File", shown_text(options.index, esc));
            o << row("Tiles", std::to_string(index->tiles));
            for (const auto& [tile, why] : index->left_out) {
                o << row("Left Out", name(tile) + ": " + why);
            }
        }
    }

    // The findings are joined with "; ". For example, one mixed property and two overlap pairs
    // give "mixed <label>; 2 overlaps". With no findings the line reads uniform.
    std::string verdict;
    const auto add = [&](const std::string& what) {
        verdict += (verdict.empty() ? "" : "; ") + what;
    };
    if (!f.mixed.empty()) {
        std::string mixed;
        for (const Property p : f.mixed) {
            mixed += (mixed.empty() ? "" : ", ") + std::string(properties()[p].label);
        }
        add("mixed " + mixed);
    }
    // The singular is used for exactly one: "1 overlap", but "0 overlaps" or "2 overlaps".
    const auto counted = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (!f.same_guid.empty()) {
        add(counted(f.same_guid.size(), "GUID shared", "GUIDs shared"));
    }
    if (!f.same_source_id.empty()) {
        add(counted(f.same_source_id.size(), "file source id shared", "file source ids shared"));
    }
    if (!f.overlaps.pairs.empty()) {
        add(counted(f.overlaps.pairs.size(), "overlap", "overlaps"));
    }
    if (!f.overlaps.complete) {
        add("overlap search stopped");
    }
    if (!d.unreadable().empty()) {
        add(counted(d.unreadable().size(), "file not read", "files not read"));
    }
    o << "\n" << row("Verdict", verdict.empty() ? "uniform" : verdict);
}

} // namespace

// Checks the options before any file is read, printing one message on standard error and returning
// false at the first problem.
bool Summary::prepare() {
    if (!options_.index.empty()) {
        std::string lower = options_.index;
        // Only ASCII letters are lowered, so the extension test sees .LAS or .Laz as .las or .laz
        // while other bytes stay as they are.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
        if (lower.ends_with(".las") || lower.ends_with(".laz")) {
            std::fprintf(stderr,
                         "zandrel: the index %s would take the name of a point cloud: name a "
                         "GeoJSON file\n",
                         options_.index.c_str());
            return false;
        }
        // With ec the call does not throw. A path that does not exist yet passes, since only an
        // existing file that is not regular is refused.
        std::error_code ec;
        const std::filesystem::file_status was =
            std::filesystem::status(utf8_path(options_.index), ec);
        if (std::filesystem::exists(was) && !std::filesystem::is_regular_file(was)) {
            std::fprintf(stderr, "zandrel: the index %s is not a regular file\n",
                         options_.index.c_str());
            return false;
        }
        if (!can_transform()) {
            std::fputs("zandrel: --index needs PROJ, which this zandrel cannot load: no index "
                       "is written\n",
                       stderr);
            return false;
        }
    }
    if (!options_.check.empty()) {
        std::ifstream in(utf8_path(options_.check), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zandrel: cannot read the check results %s: %s\n",
                         options_.check.c_str(), std::strerror(errno));
            return false;
        }
        // read_check_results reports a failure as a non-empty reason, which is printed after the
        // file name.
        if (const std::string why = read_check_results(in, checks_); !why.empty()) {
            std::fprintf(stderr, "zandrel: the check results %s, %s\n", options_.check.c_str(),
                         why.c_str());
            return false;
        }
    }
    return true;
}

// Lets delivery_ reserve room when the number of files is known before they are read.
void Summary::expect(std::size_t files) {
    delivery_.reserve(files);
}

// Reads one file's facts without touching delivery_. The shared_ptr keeps the facts alive until
// the returned commit moves them into delivery_, so delivery_ changes only where the commit is
// called; run_files calls commits one at a time, in file order.
FileOutcome Summary::gather(const std::string& file) {
    auto facts = std::make_shared<FileFacts>();
    try {
        *facts = facts_of(file);
    } catch (const std::bad_alloc&) {
        // Running out of memory while reading makes this file unreadable, with that reason,
        // instead of ending the run; other exceptions pass on.
        facts->file = file;
        facts->read = false;
        facts->error = "out of memory";
    }
    FileOutcome out;
    out.bytes = facts->tile.bytes;
    out.verdict = facts->read ? fine : trouble;
    out.commit = [this, facts](FileOutcome&) { delivery_.add(std::move(*facts)); };
    return out;
}

// Reads each partial summary into delivery_ in the order given. At the first part that cannot be
// opened or parsed, it prints why and returns false without reading the rest.
bool Summary::merge(std::span<const std::string> parts) {
    for (const std::string& part : parts) {
        std::ifstream in(utf8_path(part), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zandrel: cannot read the partial summary %s: %s\n", part.c_str(),
                         std::strerror(errno));
            return false;
        }
        if (const std::string why = read_partial_summary(in, delivery_); !why.empty()) {
            std::fprintf(stderr,
                         "zandrel: %s is not a partial summary of zandrel summary --json: %s\n",
                         part.c_str(), why.c_str());
            return false;
        }
    }
    return true;
}

Verdict Summary::report(std::FILE* out) {
    // The findings can make the verdict differs, but any unreadable file or failed index write
    // makes it trouble; the report is written in every case.
    const Findings f = find(delivery_, options_.tolerance);
    Verdict verdict = f.anything() ? differs : fine;
    if (!delivery_.unreadable().empty()) {
        verdict = trouble;
    }
    std::optional<IndexReport> index;
    if (!options_.index.empty()) {
        // The check results go to the index only when options_.check names a file; prepare has
        // already read them into checks_.
        index = write_index(options_.index, delivery_, options_.check.empty() ? nullptr : &checks_,
                            options_.threads);
        if (!index->error.empty()) {
            std::fprintf(stderr, "zandrel: cannot write the index %s: %s\n", options_.index.c_str(),
                         index->error.c_str());
            verdict = trouble;
        }
    }
    write_report(out, delivery_, f, options_, index ? &*index : nullptr);
    return verdict;
}

// The Sink flushes its last piece when it goes out of scope at the end of this function.
void write_report(std::FILE* out, const Delivery& delivery, const Findings& findings,
                  const SummaryOptions& options, const IndexReport* index) {
    Sink sink(out);
    if (options.json) {
        write_json(sink, delivery, findings, options, index);
    } else {
        write_text(sink, delivery, findings, options, index);
    }
}

} // namespace zandrel
