// The fields that zandrel reports, each named once: its label in text, its key in JSON, its
// difference bit, and how its value is read from the library's structures. Text and JSON are
// both written from these tables, so that they never disagree on what a file holds.
#pragma once

#include "json.hpp"

#include <Zandrel_LiDAR.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zandrel {

// One value of a field, ready to be shown as text or JSON.
struct Value {
    enum class Kind {
        integer,   // 1065
        integers,  // [925 114 21 5 0]
        real,      // 470692.44
        reals,     // 0.01 0.01 0.01
        text,      // a text of the program (a version, a GUID)
        file_text, // bytes of the file (escaped on a terminal)
    };
    Kind kind = Kind::integer;
    uint64_t integer = 0;
    std::array<uint64_t, 15> integers{};
    std::array<double, 3> reals{};
    std::size_t size = 0;   // the integers or reals in use, or the bytes of `own`
    std::string_view field; // file_text: the bytes of the header's field
    char own[40] = {};      // text: made here (a version, a GUID)

    std::string_view text() const {
        return kind == Kind::file_text ? field : std::string_view(own, size);
    }
};

// A field of the public header block, as `info` shows it.
struct HeaderField {
    std::string_view label; // in the text block
    std::string_view key;   // in JSON
    // Whether the text block shows the field for this header (JSON carries every field).
    bool (*shown)(const zandrel_header&);
    Value (*value)(const zandrel_header&);
    // A field of LAS 1.5 after the 1.4 block: shown, in text and in JSON, by files that have it.
    Value (*las15)(const zandrel_las15&) = nullptr;
};

// A count or bound that verify and rebuild compare, as the header holds it or the records call
// for it.
struct CountField {
    unsigned bit;         // ZANDREL_DIFF_...
    std::string_view key; // in JSON and in the list of differences
    bool (*shown)(const zandrel_header&);
    Value (*value)(const zandrel_header&, const zandrel_counts&);
    // The GPS time range of LAS 1.5: shown by files that have it.
    Value (*gps)(const zandrel_gps_range&) = nullptr;
};

std::span<const HeaderField> header_fields();
std::span<const CountField> count_fields();

// The value of a header field for `h` (with `las15`, its LAS 1.5 fields, or NULL), or nothing
// where the field is not shown: in text (`text`) or in JSON.
std::optional<Value> header_value(const HeaderField& f, const zandrel_header& h,
                                  const zandrel_las15* las15, bool text);

// One side of a comparison: the counts and bounds, and the GPS time range of a LAS 1.5 file
// (NULL before 1.5).
struct CountsSide {
    const zandrel_counts& counts;
    const zandrel_gps_range* gps;
};

// The value of a count field on one side, or nothing where the field is not shown.
std::optional<Value> count_value(const CountField& f, const zandrel_header& h,
                                 const CountsSide& side);

// The value as text: numbers in their shortest round-trip form, file texts escaped when
// `escape`.
std::string text_of(const Value& value, bool escape);
void put_json(JsonObject& out, std::string_view key, const Value& value);

// The shortest text that reads back as the same double (fixed notation where it stays short).
std::string shortest(double value);
// A file's name or text as shown: control characters escaped when `escape`.
std::string shown_text(std::string_view bytes, bool escape);

} // namespace zandrel
