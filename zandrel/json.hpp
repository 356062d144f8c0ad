// A writer of one JSON object at a time, as JSON Lines want them: thousands of small objects a
// second cost no tree of nodes. Keys are plain ASCII names given by the program; texts from
// files go through nlohmann-json's serializer (escapes, and U+FFFD for bytes that are not
// UTF-8) unless they are plain printable ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace zandrel {

class JsonObject {
  public:
    // `escape_c1`: C1 controls (U+0080 to U+009F) and DEL in texts as \u escapes, for output to
    // a terminal; the JSON means the same either way. `room`: bytes made ready at once.
    explicit JsonObject(bool escape_c1 = false, std::size_t room = 256);
    JsonObject(JsonObject&& other) noexcept;
    JsonObject& operator=(JsonObject&&) = delete;
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    JsonObject& number(std::string_view key, uint64_t value);
    JsonObject& signed_number(std::string_view key, int64_t value);
    // The shortest text that reads back as the same double, with ".0" on a whole number so that
    // it reads as a double; null for a value that is not finite.
    JsonObject& number(std::string_view key, double value);
    JsonObject& numbers(std::string_view key, std::span<const uint64_t> values);
    JsonObject& numbers(std::string_view key, std::span<const double> values);
    JsonObject& text(std::string_view key, std::string_view value);
    JsonObject& texts(std::string_view key, std::span<const std::string_view> values);
    JsonObject& boolean(std::string_view key, bool value);
    JsonObject& null(std::string_view key);
    // A nested object or array already written as JSON.
    JsonObject& raw(std::string_view key, std::string_view json);
    JsonObject& object(std::string_view key, JsonObject&& value);

    // The object with its closing brace; the object is empty afterwards.
    std::string close();
    // The object as one line of JSON Lines; the object is empty afterwards.
    std::string line();

  private:
    // Makes room for `n` more bytes; the writes below then go without a check.
    void reserve(std::size_t n) {
        if (static_cast<std::size_t>(cap_ - end_) < n) {
            grow(n);
        }
    }
    void grow(std::size_t n);
    // The bytes written, handed over without a copy.
    std::string take();
    void put(char c) { *end_++ = c; }
    void put(std::string_view s) {
        std::memcpy(end_, s.data(), s.size());
        end_ += s.size();
    }
    // ,"key": before a value (no comma before the first); keys are plain names of the program.
    void name(std::string_view key) {
        reserve(key.size() + 4);
        *end_ = ',';
        end_ += first_ ? 0 : 1;
        first_ = false;
        *end_++ = '"';
        put(key);
        *end_++ = '"';
        *end_++ = ':';
    }
    // "key":[v,v,...] with each value written by `put_one`.
    template <class T, class PutOne>
    JsonObject& array(std::string_view key, std::span<const T> values, PutOne put_one) {
        name(key);
        reserve(1);
        put('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                reserve(1);
                put(',');
            }
            put_one(values[i]);
        }
        reserve(1);
        put(']');
        return *this;
    }
    void put_integer(uint64_t value);
    void put_double(double value);
    void put_text(std::string_view value);

    // The bytes written are [begin_, end_) of the string's storage, which it holds whole, up to
    // cap_.
    std::string text_;
    char* begin_ = nullptr;
    char* end_ = nullptr;
    char* cap_ = nullptr;
    bool first_ = true;
    bool escape_c1_ = false;
};

// A text as a JSON string with its quotes, as JsonObject::text writes it.
std::string json_text(std::string_view value, bool escape_c1 = false);
// A double as JsonObject::number writes it (null when it is not finite).
std::string json_number(double value);
// The same text written at `at`, which has room for 32 bytes: its end.
char* write_double(char* at, double value);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` in base64, standard alphabet, padded.
std::string base64(std::string_view bytes);
// The bytes of such a text; false for any other text.
bool from_base64(std::string_view text, std::string& out);

} // namespace zandrel
