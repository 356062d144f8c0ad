/*
 * Writes a JSON object straight into one growing string, with begin_, end_ and cap_ pointing into
 * text_. Each writer reserves the bytes it may need and then writes through end_. close, line or
 * take trims the string to what was written and hands it over, leaving the pointers null. Members
 * appear in call order. Text values take a fast path when every byte is plain ASCII; otherwise
 * they go through nlohmann::json, with invalid UTF-8 replaced and, when asked, DEL and C1 controls
 * escaped. Free functions cover single JSON texts and numbers, a UTF-8 check, and base64 both
 * ways.
 */
#include "json.hpp"

#include "display.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zandrel {

namespace {

// Below 2^53 every whole double is exact and fits a uint64, so write_double can print it as an
// integer.
constexpr double kTwoTo53 = 9007199254740992.0;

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

// Eight bytes at a time: a byte is "plain" when it is printable ASCII other than a quote and a
// backslash, so that the text goes out between quotes as it is.
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// The high bit of each byte of `w` that is zero.
constexpr uint64_t zero_bytes(uint64_t w) {
    // The result is nonzero exactly when some byte of w is zero, and only that test is made of it.
    return (w - kOnes) & ~w & kHighs;
}

bool plain_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // Bytes below 0x20 or from 0x7F up: adding 0x60 and 0x01 to each byte (no carry across
        // bytes for ASCII) leaves its high bit clear and set as it should be.
        const uint64_t low = (w + 0x6060606060606060u) | w;  // high bit clear: below 0x20
        const uint64_t high = (w + 0x0101010101010101u) | w; // high bit set: 0x7F and up
        const uint64_t quote = zero_bytes(w ^ (kOnes * '"'));
        const uint64_t backslash = zero_bytes(w ^ (kOnes * '\\'));
        if ((~low & kHighs) != 0 || (high & kHighs) != 0 || quote != 0 || backslash != 0) {
            return false;
        }
    }
    // The last 0 to 7 bytes are checked one at a time. Where char is signed, a byte from 0x80 up
    // is negative and fails the first test, so it is still refused.
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

} // namespace

// A caller who knows its object's size can pass it as `room` to avoid growth. The opening brace
// comes first.
JsonObject::JsonObject(bool escape_c1, std::size_t room) : escape_c1_(escape_c1) {
    grow(room);
    put('{');
}

JsonObject::JsonObject(JsonObject&& other) noexcept
    : text_(std::move(other.text_)), first_(other.first_), escape_c1_(other.escape_c1_) {
    // A short string moves by copy, into storage of its own: the ends are taken again.
    const auto size = other.end_ - other.begin_;
    const auto capacity = other.cap_ - other.begin_;
    begin_ = text_.data();
    end_ = begin_ + size;
    cap_ = begin_ + capacity;
    other.begin_ = other.end_ = other.cap_ = nullptr;
}

void JsonObject::grow(std::size_t n) {
    const auto size = static_cast<std::size_t>(end_ - begin_);
    const auto capacity = static_cast<std::size_t>(cap_ - begin_);
    // The buffer at least doubles, so a run of writes costs amortized constant time. With 10 bytes
    // written in 16 and 4 wanted, the string becomes 32 bytes.
    const std::size_t wanted = std::max(size + n, 2 * capacity);
    // text_ is kept at full capacity and trimmed only in take. resize may move the storage, so all
    // three pointers are taken again.
    text_.resize(wanted);
    begin_ = text_.data();
    end_ = begin_ + size;
    cap_ = begin_ + wanted;
}

std::string JsonObject::take() {
    text_.resize(static_cast<std::size_t>(end_ - begin_));
    begin_ = end_ = cap_ = nullptr;
    return std::move(text_);
}

JsonObject& JsonObject::number(std::string_view key, uint64_t value) {
    name(key);
    put_integer(value);
    return *this;
}

JsonObject& JsonObject::signed_number(std::string_view key, int64_t value) {
    name(key);
    // 24 bytes hold any int64; the longest text, its minimum, is 20 characters.
    reserve(24);
    end_ = std::to_chars(end_, end_ + 24, value).ptr;
    return *this;
}

JsonObject& JsonObject::number(std::string_view key, double value) {
    name(key);
    put_double(value);
    return *this;
}

JsonObject& JsonObject::numbers(std::string_view key, std::span<const uint64_t> values) {
    name(key);
    // Each uint64 needs at most 20 digits and a comma, plus two brackets, so the writes below
    // never grow the buffer.
    reserve(2 + 21 * values.size());
    put('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            put(',');
        }
        end_ = std::to_chars(end_, end_ + 20, values[i]).ptr;
    }
    put(']');
    return *this;
}

JsonObject& JsonObject::numbers(std::string_view key, std::span<const double> values) {
    return array(key, values, [this](double v) { put_double(v); });
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
    name(key);
    put_text(value);
    return *this;
}

JsonObject& JsonObject::texts(std::string_view key, std::span<const std::string_view> values) {
    return array(key, values, [this](std::string_view v) { put_text(v); });
}

JsonObject& JsonObject::boolean(std::string_view key, bool value) {
    name(key);
    reserve(5);
    put(value ? std::string_view("true") : std::string_view("false"));
    return *this;
}

JsonObject& JsonObject::null(std::string_view key) {
    name(key);
    reserve(4);
    put("null");
    return *this;
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
    name(key);
    reserve(json.size());
    put(json);
    return *this;
}

JsonObject& JsonObject::object(std::string_view key, JsonObject&& value) {
    // The inner object gets its closing brace, and its text is copied in whole as a raw value.
    value.reserve(1);
    value.put('}');
    return raw(key,
               std::string_view(value.begin_, static_cast<std::size_t>(value.end_ - value.begin_)));
}

std::string JsonObject::close() {
    reserve(1);
    put('}');
    return take();
}

std::string JsonObject::line() {
    reserve(2);
    put('}');
    put('\n');
    return take();
}

void JsonObject::put_integer(uint64_t value) {
    reserve(20);
    end_ = std::to_chars(end_, end_ + 20, value).ptr;
}

char* write_double(char* at, double value) {
    // JSON has no NaN or infinity, so those become null.
    if (!std::isfinite(value)) {
        std::memcpy(at, "null", 4);
        return at + 4;
    }
    // A whole number below 2^53 prints as its digits: the common case of offsets and zeros.
    const bool whole = value == std::trunc(value);
    // The number goes through uint64 with ".0" added, so readers take it as a float. 470692.0
    // gives "470692.0", and -0.0 keeps its sign as "-0.0".
    if (whole && std::fabs(value) < kTwoTo53) {
        if (std::signbit(value)) {
            *at++ = '-';
        }
        at = std::to_chars(at, at + 20, static_cast<uint64_t>(std::fabs(value))).ptr;
        std::memcpy(at, ".0", 2);
        return at + 2;
    }
    char* const start = at;
    at = std::to_chars(at, at + 30, value).ptr;
    // Only a whole number (here from 2^53 on) can come without a point or an exponent.
    if (whole && std::find_if(start, at, [](char c) { return c == '.' || c == 'e'; }) == at) {
        std::memcpy(at, ".0", 2);
        at += 2;
    }
    return at;
}

void JsonObject::put_double(double value) {
    reserve(32);
    end_ = write_double(end_, value);
}

void JsonObject::put_text(std::string_view value) {
    // Plain text needs no escaping, since DEL and bytes from 0x80 up are excluded from it.
    const bool plain = plain_ascii(value);
    if (plain) {
        reserve(value.size() + 2);
        put('"');
        put(value);
        put('"');
        return;
    }
    using json = nlohmann::json;
    // Invalid UTF-8 is replaced rather than thrown on, so any bytes of a file can be written.
    // ensure_ascii false keeps other characters as UTF-8.
    std::string dumped =
        json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
    // nlohmann::json escapes controls below 0x20 but leaves DEL and C1 as they are; escape_c1 adds
    // those.
    if (escape_c1_) {
        dumped = escape_c1(dumped);
    }
    reserve(dumped.size());
    put(dumped);
}

std::string json_text(std::string_view value, bool escape_c1) {
    if (plain_ascii(value)) {
        std::string out;
        out.reserve(value.size() + 2);
        out += '"';
        out += value;
        out += '"';
        return out;
    }
    JsonObject one(escape_c1, value.size() + 8);
    std::string out = one.text("", value).close();
    // {"":"..."} less the key and the braces.
    return out.substr(4, out.size() - 5);
}

std::string json_number(double value) {
    char out[32];
    return std::string(out, write_double(out, value));
}

bool valid_utf8(std::string_view bytes) {
    std::size_t ascii = 0; // plain ASCII is valid UTF-8: the common case, eight bytes at a time
    // Whole words of ASCII are skipped. From the first word with a high bit set, each sequence is
    // checked by utf8_sequence, and a length of 0 counts as invalid.
    for (uint64_t w; ascii + 8 <= bytes.size(); ascii += 8) {
        std::memcpy(&w, bytes.data() + ascii, 8);
        if ((w & kHighs) != 0) {
            break;
        }
    }
    for (std::size_t i = ascii; i < bytes.size();) {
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
            // A group of n bytes gives n+1 characters and '=' for the rest. "Ma" packs to 0x4D6100
            // and gives "TWE=".
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63u] : '=';
        }
    }
    return out;
}

bool from_base64(std::string_view text, std::string& out) {
    // Only padded base64 is accepted: the length must be a multiple of 4.
    if (text.size() % 4 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
            // '=' counts only in the last group, at position 2 or 3, and nothing but '=' may
            // follow it. "TWE=" and "TQ==" pass, while "TW=E" fails. On failure `out` keeps the
            // bytes decoded up to then.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v = 0;
                ++pad;
            } else if (v < 0 || pad > 0) {
                return false;
            }
            group = group << 6 | static_cast<uint32_t>(v);
        }
        // Each '=' drops one byte of the group: "TWE=" gives the two bytes "Ma".
        for (int k = 0; k < 3 - pad; ++k) {
            out += static_cast<char>((group >> (16 - 8 * k)) & 0xFFu);
        }
    }
    return true;
}

} // namespace zandrel
