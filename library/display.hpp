// Bytes from a file on a terminal: the control characters of header texts, header bytes and file
// names shown as visible escapes, so that a file cannot retitle, clear or reprogram the terminal
// of whoever views it. Used by Pelgrin and zandrel when their output is a terminal; to a pipe or
// a file they write the bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace zandrel {

// The length of the well-formed UTF-8 sequence at the start of `s` (no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when `s` does not start with one; `code` gets its
// code point.
constexpr std::size_t utf8_sequence(std::string_view s, uint32_t& code) {
    if (s.empty()) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t length = 0;
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07u;
    } else {
        return 0;
    }
    if (s.size() < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0u) != 0x80u) {
            return 0;
        }
        code = code << 6 | (b & 0x3Fu);
    }
    const uint32_t least = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Writes `text` through `put(const char*, std::size_t)` with every control shown as an escape:
// C0 bytes (0x00 to 0x1F) and DEL as \xHH; C1 controls as \u00HH when written in UTF-8 (C2 80
// to C2 9F) and as \xHH when they stand as raw bytes 0x80 to 0x9F outside a UTF-8 sequence.
// Every other byte, and every other UTF-8 sequence, goes out as it is.
template <class Put> void put_escaped(std::string_view text, Put&& put) {
    constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain = 0; // the start of the bytes not yet written
    const auto flush = [&](std::size_t upto) {
        if (upto > plain) {
            put(text.data() + plain, upto - plain);
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const std::size_t length = utf8_sequence(text.substr(i), code);
        const auto byte = static_cast<unsigned char>(text[i]);
        if (length == 2 && code >= 0x80 && code <= 0x9F) {
            flush(i);
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 15]};
            put(escaped, sizeof escaped);
            i += 2;
            plain = i;
        } else if (byte < 0x20 || byte == 0x7F || (length == 0 && byte >= 0x80 && byte <= 0x9F)) {
            flush(i);
            const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
            put(escaped, sizeof escaped);
            i += 1;
            plain = i;
        } else {
            i += length == 0 ? 1 : length;
        }
    }
    flush(text.size());
}

// Prints `format` on `out` with each "%s" in it replaced by the next of `texts`: the texts that
// come from outside the program (file names, header bytes) as they are, or with every control
// shown as put_escaped shows it when `escape`. The rest of the format goes out as it is.
inline void print_shown(std::FILE* out, bool escape, std::string_view format,
                        std::initializer_list<std::string_view> texts) {
    const auto put = [out](const char* p, std::size_t n) { std::fwrite(p, 1, n, out); };
    const std::string_view* next = texts.begin();
    for (std::size_t at = 0; at < format.size();) {
        const std::size_t mark = format.find("%s", at);
        const std::size_t plain = mark == std::string_view::npos ? format.size() : mark;
        put(format.data() + at, plain - at);
        if (plain == format.size()) {
            break;
        }
        if (next != texts.end()) {
            if (escape) {
                put_escaped(*next, put);
            } else {
                put(next->data(), next->size());
            }
            ++next;
        }
        at = plain + 2;
    }
}

} // namespace zandrel
