/*
 * Describes the header and count fields as two constant tables. Each entry pairs a label or key
 * with plain functions that decide whether a header shows the field and read its value.
 * header_value and count_value apply those rules for one header. text_of and put_json then render
 * the same Value as a text row or as a JSON member. Values come from small makers that set kind
 * and size. The program's own texts are copied into the value's 40-byte buffer, and file texts are
 * views into the header.
 */
#include "fields.hpp"

#include "display.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zandrel {

namespace {

// LAS 1.4 and later: 64-bit counts, legacy 32-bit ones, EVLRs.
bool from_14(const zandrel_header& h) {
    // The major version must be exactly 1, so a header of major version 2 gives false whatever its
    // minor.
    return h.version_major == 1 && h.version_minor >= 4;
}
bool from_13(const zandrel_header& h) {
    return h.version_major == 1 && h.version_minor >= 3;
}
bool always(const zandrel_header&) {
    return true;
}

// The entries of points_by_return in use: 15 from 1.4 on and 5 before. The Value's integers array
// holds 15, so both fit.
std::size_t returns_of(const zandrel_header& h) {
    return from_14(h) ? 15 : 5;
}

// Kind stays at its default, integer, and size at 0; an integer value uses neither.
Value integer(uint64_t n) {
    Value v;
    v.integer = n;
    return v;
}

// Copies the first n of `values` into the fixed array of 15, widening each to uint64. Callers here
// pass 5 or returns_of, so n never exceeds 15.
template <class T> Value integers(const T* values, std::size_t n) {
    Value v;
    v.kind = Value::Kind::integers;
    for (std::size_t i = 0; i < n; ++i) {
        v.integers[i] = values[i];
    }
    v.size = n;
    return v;
}

Value real(double d) {
    Value v;
    v.kind = Value::Kind::real;
    v.reals[0] = d;
    return v;
}

Value reals(const double (&d)[3]) {
    Value v;
    v.kind = Value::Kind::reals;
    v.reals = {d[0], d[1], d[2]};
    v.size = 3;
    return v;
}

// A text of the program, short enough for the value's own room.
Value text(std::string_view s) {
    Value v;
    v.kind = Value::Kind::text;
    // Anything past the 40 bytes of `own` is cut. A version or a GUID (36 characters) fits whole.
    v.size = std::min(s.size(), sizeof v.own);
    std::memcpy(v.own, s.data(), v.size);
    return v;
}

// A 32-byte text field of the header, up to its first zero byte.
Value file_text(const char* field) {
    Value v;
    v.kind = Value::Kind::file_text;
    // The field may fill all 32 bytes with no zero byte, so strnlen stops at 32. The view points
    // into the header itself, so the Value is good only while that header lives.
    v.field = std::string_view(field, strnlen(field, 32));
    return v;
}

Value version_of(const zandrel_header& h) {
    // Each number is a byte of at most three digits, so "255.255" (7 characters) is the longest
    // and fits in buf. Versions 1 and 4 give "1.4".
    char buf[8];
    char* p = std::to_chars(buf, buf + 3, unsigned{h.version_major}).ptr;
    *p++ = '.';
    p = std::to_chars(p, p + 3, unsigned{h.version_minor}).ptr;
    return text(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

// The GUID as its usual text: 8-4-4-4-12 lower-case hexadecimal digits.
Value guid_of(const zandrel_header& h) {
    unsigned char bytes[16];
    // data1, data2 and data3 go out most significant byte first; data4 is copied as it lies.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(h.guid_data1 >> (24 - 8 * i));
    }
    bytes[4] = static_cast<unsigned char>(h.guid_data2 >> 8);
    bytes[5] = static_cast<unsigned char>(h.guid_data2);
    bytes[6] = static_cast<unsigned char>(h.guid_data3 >> 8);
    bytes[7] = static_cast<unsigned char>(h.guid_data3);
    std::memcpy(bytes + 8, h.guid_data4, 8);
    constexpr char kHex[] = "0123456789abcdef";
    char out[36];
    std::size_t n = 0;
    for (int i = 0; i < 16; ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 splits the 32 digits into 8-4-4-4-12. That makes 36
        // characters, exactly the size of out.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[n++] = '-';
        }
        out[n++] = kHex[bytes[i] >> 4];
        out[n++] = kHex[bytes[i] & 15];
    }
    return text(std::string_view(out, n));
}

using H = const zandrel_header&;

// In the order of the text block.
const HeaderField kHeaderFields[] = {
    {"Version", "version", always, version_of},
    {"FileSourceID", "file_source_id", always, [](H h) { return integer(h.file_source_id); }},
    {"GlobalEncoding", "global_encoding", always, [](H h) { return integer(h.global_encoding); }},
    {"GUID", "guid", always, guid_of},
    {"System Identifier", "system_identifier", always,
     [](H h) { return file_text(h.system_identifier); }},
    {"Generating Software", "generating_software", always,
     [](H h) { return file_text(h.generating_software); }},
    {"Creation Day", "creation_day", always, [](H h) { return integer(h.creation_day); }},
    {"Creation Year", "creation_year", always, [](H h) { return integer(h.creation_year); }},
    {"Header Size", "header_size", always, [](H h) { return integer(h.header_size); }},
    {"Offset to Data", "offset_to_data", always, [](H h) { return integer(h.offset_to_data); }},
    {"VLR Count", "vlr_count", always, [](H h) { return integer(h.vlr_count); }},
    // Without bits 7 and 6, which mark compressed records (shown under Compression).
    {"Point Format", "point_format", always, [](H h) { return integer(h.point_format & 0x3Fu); }},
    {"Record Length", "record_length", always, [](H h) { return integer(h.record_length); }},
    {"Extra Bytes", "extra_bytes", always, [](H h) { return integer(h.extra_bytes); }},
    {"Point Count", "point_count", always, [](H h) { return integer(h.counts.point_count); }},
    {"Points by Return", "points_by_return", always,
     [](H h) { return integers(h.counts.points_by_return, returns_of(h)); }},
    {"Legacy Point Count", "legacy_point_count", from_14,
     [](H h) { return integer(h.counts.legacy_point_count); }},
    {"Legacy by Return", "legacy_points_by_return", from_14,
     [](H h) { return integers(h.counts.legacy_points_by_return, 5); }},
    {"Scale", "scale", always, [](H h) { return reals(h.scale); }},
    {"Offset", "offset", always, [](H h) { return reals(h.offset); }},
    {"Min", "min", always, [](H h) { return reals(h.counts.min); }},
    {"Max", "max", always, [](H h) { return reals(h.counts.max); }},
    {"Waveform Start", "waveform_start", from_13, [](H h) { return integer(h.waveform_start); }},
    {"EVLR Start", "evlr_start", from_14, [](H h) { return integer(h.evlr_start); }},
    {"EVLR Count", "evlr_count", from_14, [](H h) { return integer(h.evlr_count); }},
    {"Max GPS Time", "max_gps_time", nullptr, nullptr,
     [](const zandrel_las15& l) { return real(l.gps_range.max_gps_time); }},
    {"Min GPS Time", "min_gps_time", nullptr, nullptr,
     [](const zandrel_las15& l) { return real(l.gps_range.min_gps_time); }},
    {"Time Offset", "time_offset", nullptr, nullptr,
     [](const zandrel_las15& l) { return integer(l.time_offset); }},
    {"Fragment Bytes", "fragment_bytes", always, [](H h) { return integer(h.fragment_bytes); }},
    {"File Size", "file_size", always, [](H h) { return integer(h.file_size); }},
};

using C = const zandrel_counts&;

// In the order in which differences are listed and JSON objects written.
const CountField kCountFields[] = {
    {ZANDREL_DIFF_POINT_COUNT, "point_count", always,
     [](H, C c) { return integer(c.point_count); }},
    {ZANDREL_DIFF_POINTS_BY_RETURN, "points_by_return", always,
     [](H h, C c) { return integers(c.points_by_return, returns_of(h)); }},
    {ZANDREL_DIFF_LEGACY_POINT_COUNT, "legacy_point_count", from_14,
     [](H, C c) { return integer(c.legacy_point_count); }},
    {ZANDREL_DIFF_LEGACY_POINTS_BY_RETURN, "legacy_points_by_return", from_14,
     [](H, C c) { return integers(c.legacy_points_by_return, 5); }},
    {ZANDREL_DIFF_MIN_X, "min_x", always, [](H, C c) { return real(c.min[0]); }},
    {ZANDREL_DIFF_MAX_X, "max_x", always, [](H, C c) { return real(c.max[0]); }},
    {ZANDREL_DIFF_MIN_Y, "min_y", always, [](H, C c) { return real(c.min[1]); }},
    {ZANDREL_DIFF_MAX_Y, "max_y", always, [](H, C c) { return real(c.max[1]); }},
    {ZANDREL_DIFF_MIN_Z, "min_z", always, [](H, C c) { return real(c.min[2]); }},
    {ZANDREL_DIFF_MAX_Z, "max_z", always, [](H, C c) { return real(c.max[2]); }},
    {ZANDREL_DIFF_MAX_GPS_TIME, "max_gps_time", nullptr, nullptr,
     [](const zandrel_gps_range& g) { return real(g.max_gps_time); }},
    {ZANDREL_DIFF_MIN_GPS_TIME, "min_gps_time", nullptr, nullptr,
     [](const zandrel_gps_range& g) { return real(g.min_gps_time); }},
};

} // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const HeaderField> header_fields() {
    return kHeaderFields;
}

std::span<const CountField> count_fields() {
    return kCountFields;
}

std::optional<Value> header_value(const HeaderField& f, const zandrel_header& h,
                                  const zandrel_las15* las15, bool text) {
    // A LAS 1.5 field depends only on whether that block was read, in text and JSON alike. Its
    // shown and value pointers are null in the table and are never reached here.
    if (f.las15 != nullptr) {
        return las15 != nullptr ? std::optional<Value>(f.las15(*las15)) : std::nullopt;
    }
    // JSON (text false) always gets the value, and only the text block asks `shown`. Legacy Point
    // Count of a 1.2 header is thus in JSON but not in its text.
    return !text || f.shown(h) ? std::optional<Value>(f.value(h)) : std::nullopt;
}

std::optional<Value> count_value(const CountField& f, const zandrel_header& h,
                                 const CountsSide& side) {
    if (f.gps != nullptr) {
        return side.gps != nullptr ? std::optional<Value>(f.gps(*side.gps)) : std::nullopt;
    }
    // Unlike header_value, `shown` applies to every output here: a 1.2 header has no legacy counts
    // to compare.
    return f.shown(h) ? std::optional<Value>(f.value(h, side.counts)) : std::nullopt;
}

std::string shortest(double value) {
    char buf[400];
    // With no format, to_chars gives the shortest text that reads back as the same double, such as
    // "0.01" or "5e+05".
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    std::string out(buf, end);
    // 500000 reads better than 5e+05: the shortest fixed form when it is not much longer.
    if (out.find('e') != std::string::npos) {
        const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        // The fixed form is kept only if it succeeds and takes at most 24 characters. 5e+05
        // becomes "500000" and 1e-07 becomes "0.0000001", while 1e+30 (31 digits fixed) keeps its
        // exponent.
        if (fixed.ec == std::errc() && fixed.ptr - buf <= 24) {
            out.assign(buf, fixed.ptr);
        }
    }
    return out;
}

std::string shown_text(std::string_view bytes, bool escape) {
    if (!escape) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    put_escaped(bytes, [&](const char* p, std::size_t n) { out.append(p, n); });
    return out;
}

// `escape` reaches only file texts. Numbers and the program's texts (digits, dot, hex and hyphen)
// hold no control characters.
std::string text_of(const Value& v, bool escape) {
    std::string out;
    switch (v.kind) {
    case Value::Kind::integer:
        return std::to_string(v.integer);
    case Value::Kind::integers:
        // Integers go in brackets, separated by spaces: returns 925, 114, 21, 5 and 0 give "[925
        // 114 21 5 0]".
        out = "[";
        for (std::size_t i = 0; i < v.size; ++i) {
            out += (i ? " " : "") + std::to_string(v.integers[i]);
        }
        return out + "]";
    case Value::Kind::real:
        return shortest(v.reals[0]);
    case Value::Kind::reals:
        // Reals go without brackets: a scale of 0.01 on each axis gives "0.01 0.01 0.01".
        for (std::size_t i = 0; i < v.size; ++i) {
            out += (i ? " " : "") + shortest(v.reals[i]);
        }
        return out;
    case Value::Kind::text:
        return std::string(v.text());
    case Value::Kind::file_text:
        return shown_text(v.text(), escape);
    }
    return out;
}

void put_json(JsonObject& out, std::string_view key, const Value& v) {
    switch (v.kind) {
    case Value::Kind::integer:
        out.number(key, v.integer);
        return;
    case Value::Kind::integers:
        out.numbers(key, std::span<const uint64_t>(v.integers.data(), v.size));
        return;
    case Value::Kind::real:
        out.number(key, v.reals[0]);
        return;
    case Value::Kind::reals:
        out.numbers(key, std::span<const double>(v.reals.data(), v.size));
        return;
    // Both kinds of text become JSON strings. Any escaping of file bytes is left to
    // JsonObject::text; the `escape` of the text block plays no part.
    case Value::Kind::text:
    case Value::Kind::file_text:
        out.text(key, v.text());
        return;
    }
}

} // namespace zandrel
