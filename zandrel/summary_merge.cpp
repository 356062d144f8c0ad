// The reading of a partial summary, for --merge: a streaming (SAX) read that keeps one row of
// the tiles at a time, whatever the size of the summary, and ignores what a merge works out
// again (the properties' counts, the outliers, the duplicates, the overlaps).
#include "summary.hpp"

#include "json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

namespace zandrel {

namespace {

using json = nlohmann::json;

// A JSON string, or {"base64":...} for bytes that are not UTF-8; false for anything else.
bool exact_bytes(const json& j, std::string& out) {
    if (j.is_string()) {
        out = j.get<std::string>();
        return true;
    }
    if (j.is_object() && j.size() == 1 && j.contains("base64") && j["base64"].is_string()) {
        return from_base64(j["base64"].get<std::string>(), out);
    }
    return false;
}

bool small_count(const json& j, uint64_t most, uint64_t& out) {
    if (!j.is_number_unsigned() || j.get<uint64_t>() > most) {
        return false;
    }
    out = j.get<uint64_t>();
    return true;
}

// A row before its values are looked up: the tile, its name and its values' numbers in the
// part's own order of properties.
struct Row {
    Tile tile;
    std::string name;
    std::vector<uint64_t> ids;
};

// [name, points, bytes, year, day, [min x, y, z, max x, y, z], guid|null, file source id|null,
// [value numbers]]
std::string row_of(const json& j, Row& row) {
    if (!j.is_array() || j.size() != 9) {
        return "a row is not an array of 9";
    }
    Tile& t = row.tile;
    uint64_t year = 0, day = 0;
    if (!exact_bytes(j[0], row.name) || !small_count(j[1], UINT64_MAX, t.points) ||
        !small_count(j[2], UINT64_MAX, t.bytes) || !small_count(j[3], 65535, year) ||
        !small_count(j[4], 65535, day)) {
        return "a row's name or counts are not what they should be";
    }
    t.creation_year = static_cast<uint16_t>(year);
    t.creation_day = static_cast<uint16_t>(day);
    if (!j[5].is_array() || j[5].size() != 6) {
        return "a row's box is not 6 numbers";
    }
    for (int k = 0; k < 6; ++k) {
        const json& v = j[5][k];
        if (!v.is_number() && !v.is_null()) {
            return "a row's box is not 6 numbers";
        }
        const double d = v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>();
        (k < 3 ? t.min[k] : t.max[k - 3]) = d;
    }
    if (!j[6].is_null() && !(j[6].is_string() && parse_guid(j[6].get<std::string>(), t.guid))) {
        return "a row's GUID is not a GUID";
    }
    if (!j[7].is_null()) {
        uint64_t id = 0;
        if (!small_count(j[7], 65535, id)) {
            return "a row's file source id is not one";
        }
        t.file_source_id = static_cast<uint16_t>(id);
        t.has_file_source_id = true;
    }
    if (!j[8].is_array()) {
        return "a row's values are not numbers";
    }
    for (const json& id : j[8]) {
        uint64_t n = 0;
        if (!small_count(id, UINT32_MAX, n)) {
            return "a row's values are not numbers";
        }
        row.ids.push_back(n);
    }
    return "";
}

// Where a value lies in the summary, which says what is kept of it.
enum class Unit {
    none,
    files,      // "files"
    property,   // "tiles" "properties" [i]
    value,      // "tiles" "values" [p] [i]
    crs_source, // "tiles" "crs_sources" [i]
    row,        // "tiles" "rows" [i]
    unreadable, // "unreadable" [i]
};

// Nesting deeper than this is no partial summary; a unit (a row, an entry) holds at most this
// many values.
constexpr std::size_t kDeepest = 32;
constexpr std::size_t kLargestUnit = 256;

class PartReader final : public nlohmann::json_sax<json> {
  public:
    explicit PartReader(Delivery& delivery) : delivery_(delivery) {}

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override { return value(json(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary data"); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (building_ != Unit::none) {
            pending_key_ = std::move(k);
        } else {
            frames_.back().key = std::move(k);
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        if (error_.empty()) {
            error_ = "not JSON (at byte " + std::to_string(position) + ")";
        }
        return false;
    }

    // After the parse: the rows that waited for their values, and the checks of the whole.
    std::string finish() {
        if (!error_.empty()) {
            return error_;
        }
        if (!seen_properties_ || !seen_values_ || !seen_rows_ || !seen_unreadable_) {
            return "it has no \"tiles\" with \"properties\", \"values\" and \"rows\", or no "
                   "\"unreadable\"";
        }
        for (Row& row : waiting_) {
            if (!add(row)) {
                return error_;
            }
        }
        if (files_ && *files_ != rows_ + unreadable_) {
            return "it counts " + std::to_string(*files_) + " files but lists " +
                   std::to_string(rows_ + unreadable_);
        }
        return "";
    }

  private:
    struct Frame {
        bool array = false;
        std::string key;    // in an object: the key of the value being read
        uint64_t index = 0; // in an array: the place of the value being read
    };

    bool fail(std::string why) {
        if (error_.empty()) {
            error_ = std::move(why);
        }
        return false;
    }

    bool at(std::size_t depth, const char* key) const {
        return frames_.size() > depth && !frames_[depth].array && frames_[depth].key == key;
    }

    // What the value about to be read is.
    Unit unit_here() const {
        const std::size_t n = frames_.size();
        const bool in_array = n > 0 && frames_.back().array;
        if (n == 1 && at(0, "files")) {
            return Unit::files;
        }
        if (n == 2 && in_array && at(0, "unreadable")) {
            return Unit::unreadable;
        }
        if (!at(0, "tiles") || !in_array) {
            return Unit::none;
        }
        if (n == 3 && at(1, "properties")) {
            return Unit::property;
        }
        if (n == 3 && at(1, "crs_sources")) {
            return Unit::crs_source;
        }
        if (n == 3 && at(1, "rows")) {
            return Unit::row;
        }
        if (n == 4 && at(1, "values") && frames_[2].array) {
            return Unit::value;
        }
        return Unit::none;
    }

    // A value read whole: at the place of the unit being built, or a unit of its own.
    bool value(json&& v) {
        if (building_ != Unit::none) {
            return place(std::move(v)) != nullptr;
        }
        const Unit unit = unit_here();
        const bool kept = unit == Unit::none || take(unit, v);
        next();
        return kept;
    }

    bool open(json&& container) {
        if (frames_.size() + stack_.size() >= kDeepest) {
            return fail("nested too deep");
        }
        if (building_ != Unit::none) {
            json* at = place(std::move(container));
            if (at != nullptr) {
                stack_.push_back(at);
            }
            return at != nullptr;
        }
        const Unit unit = unit_here();
        if (unit != Unit::none && unit != Unit::files) {
            building_ = unit;
            root_ = std::move(container);
            stack_.assign(1, &root_);
            placed_ = 0;
            return true;
        }
        const bool array = container.is_array();
        if (array && frames_.size() == 2 && at(0, "tiles")) {
            seen_properties_ = seen_properties_ || at(1, "properties");
            seen_values_ = seen_values_ || at(1, "values");
            seen_rows_ = seen_rows_ || at(1, "rows");
        }
        if (array && frames_.size() == 1 && at(0, "unreadable")) {
            seen_unreadable_ = true;
        }
        frames_.push_back({array, "", 0});
        return true;
    }

    bool close() {
        if (building_ != Unit::none) {
            stack_.pop_back();
            if (!stack_.empty()) {
                return true;
            }
            const Unit unit = building_;
            building_ = Unit::none;
            const bool kept = take(unit, root_);
            root_ = json();
            next();
            return kept;
        }
        if (frames_.size() == 3 && at(0, "tiles") &&
            (at(1, "properties") || at(1, "values") || at(1, "crs_sources"))) {
            ++tables_closed_;
        }
        frames_.pop_back();
        next();
        return true;
    }

    // The value that was read took its place: the next one comes after it.
    void next() {
        if (!frames_.empty() && frames_.back().array) {
            ++frames_.back().index;
        }
    }

    json* place(json&& v) {
        if (++placed_ > kLargestUnit) {
            fail("an entry holds too many values");
            return nullptr;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& slot = top[pending_key_];
        slot = std::move(v);
        return &slot;
    }

    // Keeps what a unit says.
    bool take(Unit unit, const json& j) {
        const uint64_t index = frames_.back().index;
        switch (unit) {
        case Unit::files:
            if (!j.is_number_unsigned()) {
                return fail("its \"files\" is not a count");
            }
            files_ = j.get<uint64_t>();
            return true;
        case Unit::property:
            if (!j.is_string()) {
                return fail("a property is not named");
            }
            property_keys_.push_back(j.get<std::string>());
            return true;
        case Unit::value: {
            const uint64_t p = frames_[2].index;
            if (p >= kDeepest * 8) {
                return fail("it has values of too many properties");
            }
            if (values_.size() <= p) {
                values_.resize(p + 1);
            }
            std::string text;
            if (!exact_bytes(j, text)) {
                return fail("a value is not a text");
            }
            values_[p].push_back(std::move(text));
            return true;
        }
        case Unit::crs_source: {
            CrsSource source;
            if (j.is_object() && j.size() == 1 && j.contains("epsg") &&
                j["epsg"].is_number_unsigned() && j["epsg"].get<uint64_t>() <= UINT32_MAX &&
                j["epsg"].get<uint64_t>() != 0) {
                source.epsg = j["epsg"].get<uint32_t>();
            } else if (j.is_object() && j.size() == 1 && j.contains("wkt")) {
                if (!exact_bytes(j["wkt"], source.wkt)) {
                    return fail("a coordinate system's WKT is not a text");
                }
            } else if (!j.is_null()) {
                return fail("a coordinate system is neither an EPSG code nor a WKT text");
            }
            if (crs_sources_.size() != index) {
                return fail("the coordinate systems are out of order");
            }
            crs_sources_.push_back(std::move(source));
            return true;
        }
        case Unit::row: {
            Row row;
            if (const std::string why = row_of(j, row); !why.empty()) {
                return fail("row " + std::to_string(index + 1) + ": " + why);
            }
            ++rows_;
            // The tables come before the rows in what zandrel writes: a row is added at once.
            if (tables_closed_ == 3) {
                return add(row);
            }
            waiting_.push_back(std::move(row));
            return true;
        }
        case Unit::unreadable: {
            const auto text = [&](const char* key) -> const std::string* {
                const auto found = j.is_object() ? j.find(key) : j.end();
                return j.is_object() && found != j.end() && found->is_string()
                           ? found->get_ptr<const std::string*>()
                           : nullptr;
            };
            const std::string* file = text("file");
            const std::string* error = text("error");
            if (file == nullptr || error == nullptr) {
                return fail("a file that could not be read has no \"file\" or \"error\"");
            }
            std::string name = *file;
            if (const std::string* exact = text("file_base64");
                exact != nullptr && !from_base64(*exact, name)) {
                return fail("a file_base64 is not base64");
            }
            delivery_.add_unreadable(std::move(name), *error);
            ++unreadable_;
            return true;
        }
        case Unit::none:
            break;
        }
        return true;
    }

    // Looks up a row's values and adds it to the delivery.
    bool add(Row& row) {
        if (!mapped_) {
            for (std::size_t p = 0; p < property_count; ++p) {
                const auto found =
                    std::find(property_keys_.begin(), property_keys_.end(), properties()[p].key);
                if (found == property_keys_.end()) {
                    return fail("it has no values of " + std::string(properties()[p].key));
                }
                where_[p] = static_cast<std::size_t>(found - property_keys_.begin());
            }
            mapped_ = true;
        }
        if (row.ids.size() != property_keys_.size()) {
            return fail("a row does not number a value of each property");
        }
        Tile t = row.tile;
        for (std::size_t p = 0; p < property_count; ++p) {
            const std::size_t q = where_[p];
            const uint64_t id = row.ids[q];
            if (q >= values_.size() || id >= values_[q].size()) {
                return fail("a row numbers a value that its property does not have");
            }
            t.values[p] = delivery_.values(static_cast<Property>(p)).add(values_[q][id]);
            if (p == crs) {
                delivery_.set_crs_source(t.values[p],
                                         id < crs_sources_.size() ? crs_sources_[id] : CrsSource{});
            }
        }
        delivery_.add_tile(t, row.name);
        return true;
    }

    Delivery& delivery_;
    std::vector<Frame> frames_;
    // The unit being built, as a JSON value.
    Unit building_ = Unit::none;
    json root_;
    std::vector<json*> stack_;
    std::string pending_key_;
    std::size_t placed_ = 0;
    // What the part says.
    std::optional<uint64_t> files_;
    std::vector<std::string> property_keys_;
    std::vector<std::vector<std::string>> values_;
    std::vector<CrsSource> crs_sources_;
    std::vector<Row> waiting_;
    uint64_t rows_ = 0, unreadable_ = 0;
    bool seen_properties_ = false, seen_values_ = false, seen_rows_ = false;
    bool seen_unreadable_ = false;
    int tables_closed_ = 0; // of "properties", "values" and "crs_sources", read whole
    bool mapped_ = false;
    std::array<std::size_t, property_count> where_{};
    std::string error_;
};

} // namespace

std::string read_partial_summary(std::istream& in, Delivery& delivery) {
    // An empty part is a summary of no file: a shard that got none prints nothing.
    while (in.peek() == ' ' || in.peek() == '\t' || in.peek() == '\n' || in.peek() == '\r') {
        in.get();
    }
    if (in.peek() == std::char_traits<char>::eof()) {
        return in.bad() ? "it cannot be read" : "";
    }
    PartReader reader(delivery);
    try {
        json::sax_parse(in, &reader);
    } catch (const std::ios_base::failure&) {
        return "it cannot be read"; // a read error of the stream's buffer
    }
    if (in.bad()) {
        return "it cannot be read";
    }
    return reader.finish();
}

} // namespace zandrel
