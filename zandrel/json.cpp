#include "json.hpp"

#include "display.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zandrel {

namespace {

void append_integer(std::string& out, uint64_t value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// DEL and the C1 controls of a serialized (valid UTF-8) text as \u escapes.
std::string escape_c1(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0u;
        if (byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F)) {
            const unsigned code = byte == 0x7F ? 0x7Fu : next;
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
            i += byte == 0x7F ? 0 : 1;
        } else {
            out += json[i];
        }
    }
    return out;
}

} // namespace

JsonObject::JsonObject(bool escape_c1) : escape_c1_(escape_c1) {
    out_.reserve(1024);
    out_ += '{';
}

JsonObject& JsonObject::number(std::string_view key, uint64_t value) {
    name(key);
    append_integer(out_, value);
    return *this;
}

JsonObject& JsonObject::signed_number(std::string_view key, int64_t value) {
    name(key);
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonObject& JsonObject::number(std::string_view key, double value) {
    name(key);
    append_double(value);
    return *this;
}

JsonObject& JsonObject::numbers(std::string_view key, std::span<const uint64_t> values) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out_ += ',';
        }
        append_integer(out_, values[i]);
    }
    out_ += ']';
    return *this;
}

JsonObject& JsonObject::numbers(std::string_view key, std::span<const double> values) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out_ += ',';
        }
        append_double(values[i]);
    }
    out_ += ']';
    return *this;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
    name(key);
    append_text(value);
    return *this;
}

JsonObject& JsonObject::texts(std::string_view key, std::span<const std::string_view> values) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out_ += ',';
        }
        append_text(values[i]);
    }
    out_ += ']';
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::null(std::string_view key) {
    name(key);
    out_ += "null";
    return *this;
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
    name(key);
    out_ += json;
    return *this;
}

JsonObject& JsonObject::object(std::string_view key, JsonObject&& value) {
    return raw(key, value.close());
}

std::string JsonObject::close() {
    out_ += '}';
    return std::move(out_);
}

std::string JsonObject::line() {
    out_ += "}\n";
    return std::move(out_);
}

// ,"key": in one append; keys are plain names of the program.
void JsonObject::name(std::string_view key) {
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

void JsonObject::append_double(double value) {
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    // A whole number below 2^53 prints as its digits: the common case of offsets and zeros.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        if (std::signbit(value)) {
            out_ += '-';
        }
        append_integer(out_, static_cast<uint64_t>(std::fabs(value)));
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

void JsonObject::append_text(std::string_view value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        out_ += '"';
        out_ += value;
        out_ += '"';
        return;
    }
    using json = nlohmann::json;
    std::string dumped =
        json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
    out_ += escape_c1_ ? escape_c1(dumped) : dumped;
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        uint32_t code = 0;
        const std::size_t length = utf8_sequence(bytes.substr(i), code);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string base64(std::string_view bytes) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63u] : '=';
        }
    }
    return out;
}

} // namespace zandrel
