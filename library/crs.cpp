// The meanings of the records and the coordinate system (see crs.hpp).
#include "crs.hpp"

#include "bytes.hpp"
#include "vlr.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace zandrel {

namespace {

// Compares only up to the first NUL within the 16 bytes, so an id that fills all 16 bytes still
// compares, and bytes after a NUL are ignored.
bool same_user(const char (&user_id)[17], std::string_view name) {
    return std::string_view(user_id, strnlen(user_id, 16)) == name;
}

// An extra-bytes descriptor: 192 bytes; the type at 2, the options at 3, the name at 4, the
// description at 160.
constexpr std::size_t kDescriptorBytes = 192;
// A class of the lookup: a byte and a 15-byte description.
constexpr std::size_t kClassBytes = 16;
// The copc info record: the fields read take its first 160 bytes.
constexpr std::size_t kCopcInfoBytes = 160;

// The 32-byte fields need not end in a NUL in the payload; the 33rd byte always ends the copy as a
// string.
void copy_text32(char (&into)[33], const unsigned char* from) {
    std::memcpy(into, from, 32);
    into[32] = '\0';
}

bool read_extra_bytes(zandrel_vlr& v, std::span<const unsigned char> payload, Arena& arena) {
    // Bytes short of a whole descriptor are ignored: a 400-byte payload gives 2 descriptors.
    const std::size_t n = payload.size() / kDescriptorBytes;
    // An empty payload asks for one item instead of zero, so a null here is treated as the arena
    // running out, and item_count is still 0.
    auto* items = arena.array<zandrel_extra_bytes>(n > 0 ? n : 1);
    if (items == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* at = payload.data() + i * kDescriptorBytes;
        zandrel_extra_bytes& e = items[i];
        e.data_type = at[2];
        e.options = at[3];
        // The size comes from extra_bytes_size, where type 0 takes its byte count from options.
        e.size = extra_bytes_size(e.data_type, e.options);
        copy_text32(e.name, at + 4);
        copy_text32(e.description, at + 160);
    }
    v.extra_bytes = items;
    v.item_count = static_cast<uint32_t>(n);
    return true;
}

bool read_classes(zandrel_vlr& v, std::span<const unsigned char> payload, Arena& arena) {
    // The lookup has a class for each value of the class byte: 256 entries, no more.
    const std::size_t n = std::min<std::size_t>(payload.size() / kClassBytes, 256);
    auto* items = arena.array<zandrel_class_entry>(n > 0 ? n : 1);
    if (items == nullptr) {
        return false;
    }
    uint32_t listed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* at = payload.data() + i * kClassBytes;
        // Used classes are packed, so items[i] need not be class i. For example, three entries
        // with the middle description empty give item_count 2.
        if (at[1] == 0) {
            continue; // an empty description: the class is not in use
        }
        zandrel_class_entry& c = items[listed++];
        c.class_number = at[0];
        // Fifteen bytes are copied and byte 15 is set, so a description that fills its field still
        // ends as a string.
        std::memcpy(c.description, at + 1, 15);
        c.description[15] = '\0';
    }
    v.classes = items;
    v.item_count = listed;
    return true;
}

bool read_copc(zandrel_vlr& v, std::span<const unsigned char> payload, Arena& arena) {
    // A payload shorter than the fields read leaves v.copc unset and still succeeds; only an arena
    // failure returns false.
    if (payload.size() < kCopcInfoBytes) {
        return true;
    }
    auto* info = arena.array<zandrel_copc_info>(1);
    if (info == nullptr) {
        return false;
    }
    const unsigned char* at = payload.data();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        info->center[axis] = load<double>(at, 8 * axis);
    }
    info->halfsize = load<double>(at, 24);
    info->spacing = load<double>(at, 32);
    info->root_hier_offset = load<uint64_t>(at, 40);
    info->root_hier_size = load<uint64_t>(at, 48);
    info->gpstime_minimum = load<double>(at, 56);
    info->gpstime_maximum = load<double>(at, 64);
    v.copc = info;
    return true;
}

// --- WKT: a tolerant reader of keyword[...] nodes. Both [ ] and ( ) delimit a node; quoted
// texts (with "" for a quote) may hold brackets; anything unexpected ends the reading.

enum class System { other, horizontal, vertical, compound, authority };

// Only `word` is folded to upper case, so `name` must be upper case, as it is at every call:
// "ProjCS" matches "PROJCS".
bool keyword_is(std::string_view word, std::string_view name) {
    if (word.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c != name[i]) {
            return false;
        }
    }
    return true;
}

// Both keyword families are recognised; AUTHORITY and ID alike mark a node that can carry a code.
System system_of(std::string_view keyword) {
    constexpr std::array<std::string_view, 8> horizontal{
        "PROJCS",  "GEOGCS",        "PROJCRS", "PROJECTEDCRS",
        "GEOGCRS", "GEOGRAPHICCRS", "GEODCRS", "GEODETICCRS"};
    constexpr std::array<std::string_view, 4> vertical{"VERT_CS", "VERTCS", "VERTCRS",
                                                       "VERTICALCRS"};
    for (const auto name : horizontal) {
        if (keyword_is(keyword, name)) {
            return System::horizontal;
        }
    }
    for (const auto name : vertical) {
        if (keyword_is(keyword, name)) {
            return System::vertical;
        }
    }
    if (keyword_is(keyword, "COMPD_CS") || keyword_is(keyword, "COMPOUNDCRS")) {
        return System::compound;
    }
    if (keyword_is(keyword, "AUTHORITY") || keyword_is(keyword, "ID")) {
        return System::authority;
    }
    return System::other;
}

// Where a node stands: a system is the file's only at the top, inside a compound system, or (a
// vertical one) inside the horizontal one.
enum class Place { top, in_compound, in_horizontal, other };

// Reads the text once with a cursor, recursing for each nested node, and keeps the codes of the
// first counted horizontal and vertical system; only the first node of the text is read, and
// whatever follows it is ignored.
class WktReader {
  public:
    explicit WktReader(std::string_view text) : text_(text) {}

    // Reads the first node of the text.
    WktCodes read() {
        skip_blanks();
        // The top node's result is dropped: if reading stops part way, codes_ keeps what nodes
        // that closed earlier had set.
        node(Place::top, 0);
        return codes_;
    }

  private:
    // Limits nesting: node refuses depth above 64, so at most 65 levels are read and a deeper node
    // ends the reading.
    static constexpr int kDeepest = 64;

    // (substr would bring in the C++ runtime for its exception.)
    std::string_view slice(std::size_t start, std::size_t n) const {
        return std::string_view(text_.data() + start, n);
    }
    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    // '.', '-' and '+' count as word characters, so a bare number such as -1.5e+3 reads as one
    // word.
    static bool word_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-' || c == '+';
    }
    std::string_view word() {
        const std::size_t start = at_;
        while (at_ < text_.size() && word_char(text_[at_])) {
            ++at_;
        }
        return slice(start, at_ - start);
    }
    // A quoted text without its quotes ("" stays doubled); false when it does not end.
    bool quoted(std::string_view& out) {
        // Starts just past the opening quote and leaves the cursor just after the closing one; the
        // text "a""b" gives a""b.
        const std::size_t start = ++at_;
        while (at_ < text_.size()) {
            if (text_[at_] == '"') {
                if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
                    at_ += 2;
                    continue;
                }
                out = slice(start, at_ - start);
                ++at_;
                return true;
            }
            ++at_;
        }
        return false;
    }
    // At most nine digits keeps the value below 10^9, within uint32_t; empty text or any non-digit
    // gives 0, the code for none.
    static uint32_t code_of(std::string_view digits) {
        if (digits.empty() || digits.size() > 9) {
            return 0;
        }
        uint32_t code = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return 0;
            }
            code = code * 10 + static_cast<uint32_t>(c - '0');
        }
        return code;
    }

    // What a node gave its parent: whether it was read whole, and for an AUTHORITY its EPSG code.
    struct Read {
        bool whole = false;
        uint32_t epsg = 0;
    };

    // One node keyword[arguments] at the cursor, found at `place`.
    Read node(Place place, int depth) {
        Read out;
        const std::string_view keyword = word();
        skip_blanks();
        // Without a keyword followed by an opening bracket, out.whole stays false, and each
        // enclosing node then stops as well.
        if (keyword.empty() || depth > kDeepest || at_ >= text_.size() ||
            (text_[at_] != '[' && text_[at_] != '(')) {
            return out;
        }
        ++at_;
        const System system = system_of(keyword);
        // Decides whether this system may give the file's codes. A horizontal or compound one
        // counts at the top or inside a compound, and a vertical one anywhere but under
        // Place::other. The GEOGCS inside a PROJCS is found in_horizontal and does not count, so
        // the PROJCS's code is the one kept.
        const bool counts =
            (system == System::horizontal &&
             (place == Place::top || place == Place::in_compound)) ||
            (system == System::vertical && place != Place::other) ||
            (system == System::compound && (place == Place::top || place == Place::in_compound));
        // Children of an uncounted node or of a vertical one get Place::other, so no system inside
        // them counts.
        const Place inner = !counts                        ? Place::other
                            : system == System::compound   ? Place::in_compound
                            : system == System::horizontal ? Place::in_horizontal
                                                           : Place::other;
        // own takes the code of this node's first AUTHORITY or ID child only; the GEOGCS's own
        // AUTHORITY inside a PROJCS is used up within that child and never reaches the PROJCS.
        bool own_seen = false;
        uint32_t own = 0;
        std::string_view authority_name;
        for (std::size_t argument = 0;; ++argument) {
            skip_blanks();
            if (at_ >= text_.size()) {
                return out;
            }
            const char c = text_[at_];
            std::string_view value;
            if (c == '"') {
                if (!quoted(value)) {
                    return out;
                }
            } else if (word_char(c)) {
                value = word();
                skip_blanks();
                if (at_ < text_.size() && (text_[at_] == '[' || text_[at_] == '(')) {
                    // A nested node: read from its keyword.
                    at_ = static_cast<std::size_t>(value.data() - text_.data());
                    const Read child = node(inner, depth + 1);
                    if (!child.whole) {
                        return out;
                    }
                    if (!own_seen && system_of(value) == System::authority) {
                        own_seen = true;
                        own = child.epsg;
                    }
                    // A nested node is no plain value, so an AUTHORITY argument that is a node
                    // gives neither a name nor a code.
                    value = {};
                }
            } else {
                return out;
            }
            // For AUTHORITY["EPSG","4326"], argument 0 gives the name and argument 1 the code; a
            // bare number works too, and another authority name leaves the code 0.
            if (system == System::authority) {
                if (argument == 0) {
                    authority_name = value;
                } else if (argument == 1 && keyword_is(authority_name, "EPSG")) {
                    out.epsg = code_of(value);
                }
            }
            skip_blanks();
            if (at_ >= text_.size()) {
                return out;
            }
            if (text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (text_[at_] == ']' || text_[at_] == ')') {
                ++at_;
                break;
            }
            return out;
        }
        // Codes are set only once the closing bracket is read, so a node cut short sets nothing.
        // Children close first, so the first counted system to close wins. A counted system
        // without an AUTHORITY still takes its slot, with code 0.
        out.whole = true;
        if (counts && system == System::horizontal && !horizontal_seen_) {
            horizontal_seen_ = true;
            codes_.horizontal = own;
        } else if (counts && system == System::vertical && !vertical_seen_) {
            vertical_seen_ = true;
            codes_.vertical = own;
        }
        return out;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    WktCodes codes_;
    bool horizontal_seen_ = false;
    bool vertical_seen_ = false;
};

// GeoTIFF: the directory is u16 values: a 4-value header (version, revision, minor revision,
// number of keys), then 4 values per key (id, location, count, value or offset).
constexpr uint16_t kInDirectory = 34735;
// These ids name the parameter records in vlr_kind and are also the location values by which a key
// points into those records.
constexpr uint16_t kInDoubles = 34736;
constexpr uint16_t kInAscii = 34737;
// GeoKey ids whose value is the code of the projected, geographic or vertical system; 32767 marks
// a user-defined system, which is taken as no code.
constexpr uint16_t kProjectedCs = 3072;
constexpr uint16_t kGeographicCs = 2048;
constexpr uint16_t kVerticalCs = 4096;
constexpr uint16_t kUserDefined = 32767;

} // namespace

// Gives the kind that read_meaning switches on; any pair not listed, including an unknown record
// id of a known user, is ZANDREL_VLR_OTHER.
int vlr_kind(const char (&user_id)[17], uint16_t record_id) {
    if (same_user(user_id, "LASF_Spec")) {
        switch (record_id) {
        case 0:
            return ZANDREL_VLR_CLASSIFICATION;
        case 3:
            return ZANDREL_VLR_TEXT_AREA;
        case 4:
            return ZANDREL_VLR_EXTRA_BYTES;
        default:
            return ZANDREL_VLR_OTHER;
        }
    }
    if (same_user(user_id, "LASF_Projection")) {
        switch (record_id) {
        case 2112:
            return ZANDREL_VLR_WKT;
        case kInDirectory:
            return ZANDREL_VLR_GEOKEYS;
        case kInDoubles:
            return ZANDREL_VLR_GEODOUBLES;
        case kInAscii:
            return ZANDREL_VLR_GEOASCII;
        default:
            return ZANDREL_VLR_OTHER;
        }
    }
    if (same_user(user_id, "laszip encoded") && record_id == 22204) {
        return ZANDREL_VLR_LAZ;
    }
    if (same_user(user_id, "copc") && record_id == 1) {
        return ZANDREL_VLR_COPC_INFO;
    }
    return ZANDREL_VLR_OTHER;
}

// Types 11 to 20 and 21 to 30 are two and three elements of types 1 to 10: type 13 gives 2*2=4
// bytes, type 29 gives 3*4=12 bytes, and types above 30 give 0.
uint32_t extra_bytes_size(uint8_t data_type, uint8_t options) {
    // Types 1 to 10: u8, i8, u16, i16, u32, i32, u64, i64, float, double.
    constexpr std::array<uint32_t, 11> kSizes{0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    if (data_type == 0) {
        return options;
    }
    if (data_type <= 10) {
        return kSizes[data_type];
    }
    if (data_type <= 20) {
        return 2 * kSizes[data_type - 10];
    }
    if (data_type <= 30) {
        return 3 * kSizes[data_type - 20];
    }
    return 0;
}

// Places what each kind means in arena memory; false means only that the arena failed, while a
// short payload just leaves fields unset.
bool read_meaning(zandrel_vlr& v, std::span<const unsigned char> payload, Arena& arena) {
    switch (v.kind) {
    case ZANDREL_VLR_TEXT_AREA:
    case ZANDREL_VLR_WKT:
    case ZANDREL_VLR_GEOASCII:
        v.text = arena.text(payload);
        return v.text != nullptr;
    case ZANDREL_VLR_EXTRA_BYTES:
        return read_extra_bytes(v, payload, arena);
    case ZANDREL_VLR_CLASSIFICATION:
        return read_classes(v, payload, arena);
    case ZANDREL_VLR_COPC_INFO:
        return read_copc(v, payload, arena);
    default:
        // ZANDREL_VLR_LAZ: the entry tells where its payload lies (payload_offset, length); the
        // decoder of compressed records reads it from there.
        return true;
    }
}

WktCodes wkt_codes(std::string_view wkt) {
    return WktReader(wkt).read();
}

// Reads the key directory and copies each key's values from the doubles or ASCII record. It stops
// at the first key whose values lie outside their record and reports that key. A reason of -1
// means the arena failed.
GeoKeyFault read_geokeys(std::span<const unsigned char> keys,
                         std::span<const unsigned char> doubles,
                         std::span<const unsigned char> ascii, bool have_doubles, bool have_ascii,
                         Arena& arena, GeoKeys& out) {
    GeoKeyFault fault;
    out = GeoKeys{};
    // Fewer than 8 bytes cannot hold the header that carries the key count.
    if (keys.size() < 8) {
        fault.reason = ZANDREL_VLR_E_KEY_COUNT;
        return fault;
    }
    const uint32_t count = load<uint16_t>(keys.data(), 6);
    // The count is the header's fourth u16, and each key needs 8 bytes after the header: 3 keys
    // need 32 bytes, so 31 gives ZANDREL_VLR_E_KEY_COUNT.
    if (uint64_t{count} * 8 > keys.size() - 8) {
        fault.reason = ZANDREL_VLR_E_KEY_COUNT;
        return fault;
    }
    auto* list = arena.array<zandrel_geokey>(count > 0 ? count : 1);
    if (list == nullptr) {
        fault.reason = -1;
        return fault;
    }
    out.keys = list;
    // The values the keys carry, in all: each key that points into a parameter record may take
    // the whole record.
    uint32_t values_left = kMostKeyValues;
    uint32_t projected = 0;
    uint32_t geographic = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* at = keys.data() + 8 + 8 * std::size_t{i};
        zandrel_geokey& k = list[i];
        k.id = load<uint16_t>(at, 0);
        k.location = load<uint16_t>(at, 2);
        k.count = load<uint16_t>(at, 4);
        k.value_offset = load<uint16_t>(at, 6);
        // end is one past the key's last value, in elements of its record: 8 bytes for doubles, 1
        // for ASCII, 2 for the directory. Offset 2 with count 3 in the doubles record needs 40
        // bytes.
        const uint64_t end = uint64_t{k.value_offset} + k.count;
        bool inside = true;
        if (k.location == kInDoubles) {
            inside = have_doubles && end * 8 <= doubles.size();
            if (inside && k.count <= values_left) {
                values_left -= k.count;
                auto* values = arena.array<double>(k.count > 0 ? k.count : 1);
                if (values == nullptr) {
                    fault.reason = -1;
                    return fault;
                }
                std::memcpy(values, doubles.data() + 8 * std::size_t{k.value_offset},
                            8 * std::size_t{k.count});
                k.doubles = values;
            }
        } else if (k.location == kInAscii) {
            inside = have_ascii && end <= ascii.size();
            if (inside && k.count <= values_left) {
                values_left -= k.count;
                char* text = arena.array<char>(std::size_t{k.count} + 1);
                if (text == nullptr) {
                    fault.reason = -1;
                    return fault;
                }
                std::memcpy(text, ascii.data() + k.value_offset, k.count);
                k.text = text;
            }
        } else if (k.location == kInDirectory) {
            // Values in the directory itself are only range-checked, not copied.
            inside = end * 2 <= keys.size();
        }
        // The key at fault is counted in out.count: a fault at key 2 gives a count of 3.
        if (!inside) {
            fault = GeoKeyFault{ZANDREL_VLR_E_KEY_VALUE, i, k.id, k.location};
            out.count = i + 1;
            return fault;
        }
        // Only a key whose value sits in value_offset itself (location 0) gives a code; 32767 and
        // values held in another record give 0.
        const uint32_t code =
            k.location == 0 && k.value_offset != kUserDefined ? k.value_offset : 0;
        if (k.id == kProjectedCs) {
            projected = code;
        } else if (k.id == kGeographicCs) {
            geographic = code;
        } else if (k.id == kVerticalCs) {
            out.vertical = code;
        }
    }
    out.count = count;
    // A projected code is preferred over a geographic one, and when an id repeats, the last key
    // with it wins.
    out.horizontal = projected != 0 ? projected : geographic;
    return fault;
}

} // namespace zandrel
