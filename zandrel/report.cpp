#include "report.hpp"

#include <Zandrel_LiDAR.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zandrel {

using json = nlohmann::ordered_json;

namespace {

// The fields that zandrel_compare reports, in the order they are listed, by their JSON names.
struct Field {
    unsigned bit;
    const char* name;
};
constexpr std::array<Field, 10> compared_fields{{
    {ZANDREL_DIFF_POINT_COUNT, "point_count"},
    {ZANDREL_DIFF_POINTS_BY_RETURN, "points_by_return"},
    {ZANDREL_DIFF_LEGACY_POINT_COUNT, "legacy_point_count"},
    {ZANDREL_DIFF_LEGACY_POINTS_BY_RETURN, "legacy_points_by_return"},
    {ZANDREL_DIFF_MIN_X, "min_x"},
    {ZANDREL_DIFF_MAX_X, "max_x"},
    {ZANDREL_DIFF_MIN_Y, "min_y"},
    {ZANDREL_DIFF_MAX_Y, "max_y"},
    {ZANDREL_DIFF_MIN_Z, "min_z"},
    {ZANDREL_DIFF_MAX_Z, "max_z"},
}};

bool is_14(const zandrel_header& h) {
    return h.version_major == 1 && h.version_minor == 4;
}

std::size_t returns_of(const zandrel_header& h) {
    return is_14(h) ? 15 : 5;
}

std::string text_of(const char* field) {
    return std::string(field, strnlen(field, 32));
}

// One JSON object written as it is built: thousands of small objects a second cost no tree of
// nodes. Keys are plain ASCII names given here; a text goes through nlohmann-json's serializer
// (escapes, and U+FFFD for bytes that are not UTF-8) unless it is plain printable ASCII.
class JsonObject {
  public:
    JsonObject() {
        out_.reserve(1024);
        out_ += '{';
    }

    JsonObject& number(std::string_view key, uint64_t value) {
        name(key);
        append_integer(value);
        return *this;
    }
    JsonObject& signed_number(std::string_view key, int64_t value) {
        name(key);
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
        return *this;
    }
    JsonObject& number(std::string_view key, double value) {
        name(key);
        append_double(value);
        return *this;
    }
    JsonObject& text(std::string_view key, std::string_view value) {
        name(key);
        append_text(value);
        return *this;
    }
    template <class T> JsonObject& numbers(std::string_view key, std::span<const T> values) {
        name(key);
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                out_ += ',';
            }
            if constexpr (std::is_floating_point_v<T>) {
                append_double(values[i]);
            } else {
                append_integer(values[i]);
            }
        }
        out_ += ']';
        return *this;
    }
    JsonObject& texts(std::string_view key, const std::vector<const char*>& values) {
        name(key);
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            out_ += i > 0 ? "," : "";
            append_text(values[i]);
        }
        out_ += ']';
        return *this;
    }
    JsonObject& object(std::string_view key, JsonObject&& value) {
        name(key);
        out_ += value.close();
        return *this;
    }
    // The object with its closing brace.
    std::string close() {
        out_ += '}';
        return std::move(out_);
    }
    // The object as one line of JSON Lines.
    std::string line() { return close() + "\n"; }

  private:
    // ,"key": in one append; keys are string literals of this file.
    void name(std::string_view key) {
        char buf[64];
        std::size_t n = 0;
        if (!first_) {
            buf[n++] = ',';
        }
        first_ = false;
        buf[n++] = '"';
        const std::size_t length = std::min(key.size(), sizeof buf - 4);
        std::memcpy(buf + n, key.data(), length);
        n += length;
        buf[n++] = '"';
        buf[n++] = ':';
        out_.append(buf, n);
    }
    void append_integer(uint64_t value) {
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    }
    // The shortest text that reads back as the same double, with ".0" on a whole number so
    // that it reads as a double; null for a value that is not finite.
    void append_double(double value) {
        if (!std::isfinite(value)) {
            out_ += "null";
            return;
        }
        // A whole number below 2^53 prints as its digits: the common case of offsets and zeros.
        if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
            if (value < 0 || (value == 0 && std::signbit(value))) {
                out_ += '-';
            }
            append_integer(static_cast<uint64_t>(std::fabs(value)));
            out_ += ".0";
            return;
        }
        char buf[32];
        const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        const std::string_view digits(buf, static_cast<std::size_t>(end - buf));
        out_ += digits;
        if (digits.find_first_of(".e") == std::string_view::npos) {
            out_ += ".0";
        }
    }
    void append_text(std::string_view value) {
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            out_ += '"';
            out_ += value;
            out_ += '"';
        } else {
            out_ += json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }

    std::string out_;
    bool first_ = true;
};

// The GUID as its usual text: 8-4-4-4-12 lower-case hexadecimal digits.
std::string guid_of(const zandrel_header& h) {
    unsigned char bytes[16];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(h.guid_data1 >> (24 - 8 * i));
    }
    bytes[4] = static_cast<unsigned char>(h.guid_data2 >> 8);
    bytes[5] = static_cast<unsigned char>(h.guid_data2);
    bytes[6] = static_cast<unsigned char>(h.guid_data3 >> 8);
    bytes[7] = static_cast<unsigned char>(h.guid_data3);
    std::memcpy(bytes + 8, h.guid_data4, 8);
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string version_of(const zandrel_header& h) {
    return std::to_string(h.version_major) + "." + std::to_string(h.version_minor);
}

// The library's text for a status, with the header value that explains it where there is one.
std::string message_of(int status, const zandrel_header& h) {
    std::string text = zandrel_strerror(status);
    const std::string format = std::to_string(h.point_format);
    switch (status) {
    case ZANDREL_E_VERSION:
        return text + " (version " + version_of(h) + ")";
    case ZANDREL_E_COMPRESSED:
        return text + " (point format " + format + ")";
    case ZANDREL_E_FORMAT:
        return text + " (point format " + format + ", version " + version_of(h) + ")";
    case ZANDREL_E_RECORD_LENGTH:
        return text + " (record length " + std::to_string(h.record_length) + ", point format " +
               format + ")";
    case ZANDREL_E_HEADER_SIZE:
        return text + " (header size " + std::to_string(h.header_size) + ")";
    case ZANDREL_E_OFFSET:
        return text + " (offset to data " + std::to_string(h.offset_to_data) + ", header size " +
               std::to_string(h.header_size) + ")";
    default:
        return text;
    }
}

FileOutcome error_outcome(const std::string& file, int status, const zandrel_header& h,
                          const Settings& settings, const std::string& prefix = "") {
    FileOutcome out;
    out.verdict = trouble;
    out.bytes = h.file_size;
    const std::string message = message_of(status, h);
    if (settings.json) {
        out.output = JsonObject()
                         .text("file", file)
                         .text("status", "error")
                         .text("error", message)
                         .signed_number("code", status)
                         .line();
    } else {
        out.output = prefix + file + ": error: " + message + "\n";
    }
    return out;
}

JsonObject counts_json(const zandrel_header& h, const zandrel_counts& c) {
    JsonObject out;
    out.number("point_count", c.point_count)
        .numbers("points_by_return", std::span<const uint64_t>(c.points_by_return, returns_of(h)))
        .number("min_x", c.min[0])
        .number("max_x", c.max[0])
        .number("min_y", c.min[1])
        .number("max_y", c.max[1])
        .number("min_z", c.min[2])
        .number("max_z", c.max[2]);
    if (is_14(h)) {
        out.number("legacy_point_count", uint64_t{c.legacy_point_count})
            .numbers("legacy_points_by_return",
                     std::span<const uint32_t>(c.legacy_points_by_return, 5));
    }
    return out;
}

template <class T> std::string list_text(std::span<const T> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i ? " " : "") + std::to_string(values[i]);
    }
    return out + "]";
}

// One field of the counts as text, e.g. "1065" or "[925 114 21 5 0]" or "470692.44".
std::string field_text(const zandrel_header& h, const zandrel_counts& c, unsigned bit) {
    switch (bit) {
    case ZANDREL_DIFF_POINT_COUNT:
        return std::to_string(c.point_count);
    case ZANDREL_DIFF_POINTS_BY_RETURN:
        return list_text(std::span<const uint64_t>(c.points_by_return, returns_of(h)));
    case ZANDREL_DIFF_LEGACY_POINT_COUNT:
        return std::to_string(c.legacy_point_count);
    case ZANDREL_DIFF_LEGACY_POINTS_BY_RETURN:
        return list_text(std::span<const uint32_t>(c.legacy_points_by_return, 5));
    case ZANDREL_DIFF_MIN_X:
        return shortest(c.min[0]);
    case ZANDREL_DIFF_MAX_X:
        return shortest(c.max[0]);
    case ZANDREL_DIFF_MIN_Y:
        return shortest(c.min[1]);
    case ZANDREL_DIFF_MAX_Y:
        return shortest(c.max[1]);
    case ZANDREL_DIFF_MIN_Z:
        return shortest(c.min[2]);
    default:
        return shortest(c.max[2]);
    }
}

// "point_count 1065 -> 1064, min_x 470692.447538 -> 470692.44"
std::string differences_text(const zandrel_header& h, const zandrel_counts& records,
                             unsigned differences) {
    std::string out;
    for (const Field& f : compared_fields) {
        if (differences & f.bit) {
            out += (out.empty() ? "" : ", ") + std::string(f.name) + " " +
                   field_text(h, h.counts, f.bit) + " -> " + field_text(h, records, f.bit);
        }
    }
    return out;
}

std::string fragment_text(const zandrel_header& h) {
    return h.fragment_bytes ? " (trailing fragment of " + std::to_string(h.fragment_bytes) +
                                  " bytes, not counted)"
                            : "";
}

// The object that verify and rebuild print for a file they could read.
std::string comparison_json(const std::string& file, const char* status, const zandrel_header& h,
                            const zandrel_counts& records, unsigned differences) {
    std::vector<const char*> names;
    for (const Field& f : compared_fields) {
        if (differences & f.bit) {
            names.push_back(f.name);
        }
    }
    JsonObject out;
    out.text("file", file)
        .text("status", status)
        .object("header", counts_json(h, h.counts))
        .object("records", counts_json(h, records))
        .texts("differences", names);
    if (h.fragment_bytes) {
        out.number("fragment_bytes", h.fragment_bytes);
    }
    return out.line();
}

std::string triple_text(const double (&v)[3]) {
    return shortest(v[0]) + " " + shortest(v[1]) + " " + shortest(v[2]);
}

std::string info_json(const std::string& file, const zandrel_header& h) {
    const zandrel_counts& c = h.counts;
    const auto triple = [](const double(&v)[3]) { return std::span<const double>(v, 3); };
    return JsonObject()
        .text("file", file)
        .text("status", "ok")
        .text("version", version_of(h))
        .number("point_format", uint64_t{h.point_format})
        .number("record_length", uint64_t{h.record_length})
        .number("header_size", uint64_t{h.header_size})
        .number("offset_to_data", uint64_t{h.offset_to_data})
        .number("vlr_count", uint64_t{h.vlr_count})
        .number("point_count", c.point_count)
        .numbers("points_by_return", std::span<const uint64_t>(c.points_by_return, returns_of(h)))
        .numbers("scale", triple(h.scale))
        .numbers("offset", triple(h.offset))
        .numbers("min", triple(c.min))
        .numbers("max", triple(c.max))
        .text("system_identifier", text_of(h.system_identifier))
        .text("generating_software", text_of(h.generating_software))
        .text("guid", guid_of(h))
        .number("file_source_id", uint64_t{h.file_source_id})
        .number("global_encoding", uint64_t{h.global_encoding})
        .number("creation_day", uint64_t{h.creation_day})
        .number("creation_year", uint64_t{h.creation_year})
        .number("waveform_start", h.waveform_start)
        .number("evlr_start", h.evlr_start)
        .number("evlr_count", uint64_t{h.evlr_count})
        .number("legacy_point_count", uint64_t{c.legacy_point_count})
        .numbers("legacy_points_by_return", std::span<const uint32_t>(c.legacy_points_by_return, 5))
        .number("extra_bytes", uint64_t{h.extra_bytes})
        .number("fragment_bytes", h.fragment_bytes)
        .number("file_size", h.file_size)
        .line();
}

std::string info_text(const std::string& file, const zandrel_header& h, bool escape) {
    const zandrel_counts& c = h.counts;
    auto shown = [escape](const char* field) {
        return escape ? escape_controls(text_of(field)) : text_of(field);
    };
    std::vector<std::pair<const char*, std::string>> rows{
        {"Version", version_of(h)},
        {"FileSourceID", std::to_string(h.file_source_id)},
        {"GlobalEncoding", std::to_string(h.global_encoding)},
        {"GUID", guid_of(h)},
        {"System Identifier", shown(h.system_identifier)},
        {"Generating Software", shown(h.generating_software)},
        {"Creation Day", std::to_string(h.creation_day)},
        {"Creation Year", std::to_string(h.creation_year)},
        {"Header Size", std::to_string(h.header_size)},
        {"Offset to Data", std::to_string(h.offset_to_data)},
        {"VLR Count", std::to_string(h.vlr_count)},
        {"Point Format", std::to_string(h.point_format)},
        {"Record Length", std::to_string(h.record_length)},
        {"Extra Bytes", std::to_string(h.extra_bytes)},
        {"Point Count", std::to_string(c.point_count)},
        {"Points by Return",
         list_text(std::span<const uint64_t>(c.points_by_return, returns_of(h)))},
    };
    if (is_14(h)) {
        rows.emplace_back("Legacy Point Count", std::to_string(c.legacy_point_count));
        rows.emplace_back("Legacy by Return",
                          list_text(std::span<const uint32_t>(c.legacy_points_by_return, 5)));
    }
    rows.emplace_back("Scale", triple_text(h.scale));
    rows.emplace_back("Offset", triple_text(h.offset));
    rows.emplace_back("Min", triple_text(c.min));
    rows.emplace_back("Max", triple_text(c.max));
    if (h.version_minor >= 3) {
        rows.emplace_back("Waveform Start", std::to_string(h.waveform_start));
    }
    if (is_14(h)) {
        rows.emplace_back("EVLR Start", std::to_string(h.evlr_start));
        rows.emplace_back("EVLR Count", std::to_string(h.evlr_count));
    }
    rows.emplace_back("Fragment Bytes", std::to_string(h.fragment_bytes));
    rows.emplace_back("File Size", std::to_string(h.file_size));

    std::string out = file + "\n";
    for (const auto& [label, value] : rows) {
        std::string line = "  " + std::string(label);
        line.resize(24, ' ');
        out += line + value + "\n";
    }
    return out;
}

} // namespace

std::string shortest(double value) {
    char buf[400];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    std::string out(buf, end);
    // 500000 reads better than 5e+05: the shortest fixed form when it is not much longer.
    if (out.find('e') != std::string::npos) {
        const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        if (fixed.ec == std::errc() && fixed.ptr - buf <= 24) {
            out.assign(buf, fixed.ptr);
        }
    }
    return out;
}

std::string escape_controls(const std::string& text) {
    std::string out;
    for (const unsigned char byte : text) {
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

FileOutcome info_file(const std::string& file, std::size_t index, const Settings& settings) {
    const std::string separator = index > 0 && !settings.json ? "\n" : "";
    zandrel_header h{};
    const int status = zandrel_read_header(file.c_str(), &h);
    if (status != ZANDREL_OK) {
        return error_outcome(file, status, h, settings, separator);
    }
    FileOutcome out;
    out.bytes = h.file_size;
    out.output =
        settings.json ? info_json(file, h) : separator + info_text(file, h, settings.escape);
    return out;
}

FileOutcome verify_file(const std::string& file, std::size_t, const Settings& settings) {
    zandrel_header h{};
    zandrel_counts records{};
    const int status = zandrel_recount(file.c_str(), &h, &records);
    if (status != ZANDREL_OK) {
        return error_outcome(file, status, h, settings);
    }
    const unsigned differences = zandrel_compare(&h, &records, settings.exact ? ZANDREL_EXACT : 0u);
    FileOutcome out;
    out.bytes = h.file_size;
    out.verdict = differences ? Verdict::differs : fine;
    if (settings.json) {
        out.output = comparison_json(file, differences ? "differs" : "ok", h, records, differences);
    } else {
        out.output =
            file +
            (differences ? ": differs: " + differences_text(h, records, differences) : ": ok") +
            fragment_text(h) + "\n";
    }
    return out;
}

FileOutcome rebuild_file(const std::string& file, std::size_t, const Settings& settings) {
    zandrel_rebuild_result result{};
    const unsigned flags =
        (settings.exact ? ZANDREL_EXACT : 0u) | (settings.dry_run ? ZANDREL_DRY_RUN : 0u);
    const int status = zandrel_rebuild(file.c_str(), flags, &result);
    const zandrel_header& h = result.header;
    if (status != ZANDREL_OK) {
        return error_outcome(file, status, h, settings);
    }
    FileOutcome out;
    out.bytes = h.file_size;
    const char* state = result.written       ? "updated"
                        : result.differences ? "would_update"
                                             : "unchanged";
    out.verdict = !result.written && result.differences ? Verdict::differs : fine;
    if (settings.json) {
        out.output = comparison_json(file, state, h, result.records, result.differences);
    } else {
        const std::string changes = differences_text(h, result.records, result.differences);
        out.output = file +
                     (result.written       ? ": updated: " + changes
                      : result.differences ? ": would update: " + changes
                                           : ": unchanged") +
                     fragment_text(h) + "\n";
    }
    return out;
}

} // namespace zandrel
