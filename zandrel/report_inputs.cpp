// The results a page is made from: JSON Lines of `zandrel check --json` and `zandrel stats
// --json`, read line by line, each line at most 16 MiB, with what is wrong said by line number.
#include "json.hpp"
#include "report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory_resource>
#include <stdexcept>
#include <vector>

namespace zandrel {

namespace {

// Sixteen MiB: 16 << 20 is 16,777,216 bytes, and the messages print it back as kLongestLine >> 20,
// that is 16.
constexpr std::size_t kLongestLine = std::size_t{16} << 20;

// The lines of a stream, read in blocks of 1 MiB: each without its end (LF, or CR LF). A line
// longer than kLongestLine is cut there, its rest skipped, and `whole` is false.
class Lines {
  public:
    // The block is 1 MiB, so any line that next returns in place from the block is shorter than
    // kLongestLine and needs no length check.
    explicit Lines(std::istream& in) : in_(in), block_(std::size_t{1} << 20) {}

    // Gives the next line in `line`, and false once the stream has nothing more. A line found
    // whole in the current block is a view into the block, valid only until the next call refills
    // it; a line that runs across blocks is gathered in long_. A last line without a newline is
    // still returned. A stream that ends just after a newline yields no extra empty line, because
    // `any` stays false when no byte is left.
    bool next(std::string_view& line, bool& whole) {
        whole = true;
        long_.clear();
        bool any = false;
        for (;;) {
            // The block is used up, so the next one is read; an empty read ends the line so far,
            // or the stream when nothing was read.
            if (at_ == end_ && !fill()) {
                break;
            }
            any = true;
            const char* from = block_.data() + at_;
            const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - at_));
            const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - from) : end_ - at_;
            // Only a line begun in this block can be returned in place; a line with bytes already
            // in long_ must be finished there.
            if (nl != nullptr && long_.empty()) {
                line = std::string_view(from, n); // the whole line in the block, no copy
                at_ += n + 1;
                return trim(line);
            }
            // The bytes kept are capped so long_ never passes kLongestLine. With long_ at 16 MiB,
            // room is 0: any more bytes clear `whole` and are dropped. The rest of the line is
            // still consumed, so the next call starts at the following line.
            const std::size_t room = kLongestLine - std::min(kLongestLine, long_.size());
            whole = whole && n <= room;
            long_.append(from, std::min(n, room));
            // Steps past the newline too, when there is one.
            at_ += n + (nl != nullptr);
            if (nl != nullptr) {
                break;
            }
        }
        // Reached on the newline that ends a gathered line, or at the end of the stream.
        line = long_;
        return any && trim(line);
    }

  private:
    // gcount is what the last read really gave, so a short read at the end of the stream still
    // returns its bytes.
    bool fill() {
        in_.read(block_.data(), static_cast<std::streamsize>(block_.size()));
        at_ = 0;
        end_ = static_cast<std::size_t>(in_.gcount());
        return end_ > 0;
    }
    // Removes the CR of a CR LF end; it always returns true, so next can return through it.
    static bool trim(std::string_view& line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return true;
    }

    std::istream& in_;
    std::vector<char> block_;
    std::size_t at_ = 0, end_ = 0;
    // Cleared at the start of each call; it keeps its capacity between lines.
    std::string long_; // a line across blocks
};

using Json = nlohmann::json;

// Null for a missing key and for any `j` that is not an object, so a line holding an array or a
// number reads as having no "file".
const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    const auto found = j.find(key);
    return found == j.end() ? nullptr : &*found;
}

// The pointer is into `j`, and is good only while `j` lives.
const std::string* text_member(const Json& j, const char* key) {
    const Json* m = member(j, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A count: absent is 0 (an older writer), anything but an unsigned integer is wrong.
bool count_member(const Json& j, const char* key, uint64_t& value) {
    const Json* m = member(j, key);
    if (m == nullptr) {
        return true;
    }
    // nlohmann gives parsed non-negative integers the unsigned type, so -1, 2.5 and "3" are
    // refused here while 0 is taken.
    if (!m->is_number_unsigned()) {
        return false;
    }
    value = m->get<uint64_t>();
    return true;
}

// Reads every line through `one` (the parsed line, its file name; "" or what is wrong).
template <class One> std::string read_lines(std::istream& in, One one) {
    // ios_base::failure comes only from a stream set to throw; either way a failed read is
    // reported without a line number.
    try {
        Lines lines(in);
        std::string_view line;
        bool whole = true;
        // The numbers count every line, blank ones too.
        for (uint64_t number = 1; lines.next(line, whole); ++number) {
            const auto where = [number] { return "line " + std::to_string(number) + ": "; };
            if (!whole) {
                return where() + "longer than " + std::to_string(kLongestLine >> 20) + " MiB";
            }
            // A line of only spaces and tabs (its CR already trimmed) is skipped.
            if (line.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
            // The non-throwing parse: a malformed line comes back as a discarded value, not as an
            // exception.
            const Json j = Json::parse(line, nullptr, false);
            if (j.is_discarded()) {
                return where() + "not JSON";
            }
            const std::string* file = text_member(j, "file");
            const std::string* status = text_member(j, "status");
            if (file == nullptr || status == nullptr) {
                return where() + "no \"file\" and \"status\"";
            }
            std::string name = *file;
            // When file_base64 is a string, its decoded bytes replace the name from "file"; a
            // file_base64 that is not a string is ignored here.
            if (const std::string* exact = text_member(j, "file_base64"); exact != nullptr) {
                if (!from_base64(*exact, name)) {
                    return where() + "its file_base64 is not base64";
                }
            }
            // The callback may refuse the line; its reason gets the line's number in front.
            if (std::string why = one(j, *status, std::move(name)); !why.empty()) {
                return where() + why;
            }
        }
    } catch (const std::ios_base::failure&) {
        return "it cannot be read";
    }
    // A stream that hit a hard error stops next just as an end would, so bad() tells the two
    // apart.
    if (in.bad()) {
        return "it cannot be read";
    }
    return "";
}

// A line of `zandrel check --json`, read by a scanner of its own rather than into a tree of
// nodes: a delivery's results are tens of MB, and a page must cost no more than reading them.
// It takes JSON as the standard defines it (UTF-8 strings, escapes, surrogate pairs, numbers),
// and keeps only what a page shows; members it does not know are skipped.

// What the scanner of a line keeps from line to line: the texts of strings with escapes, and
// the rules of the line being read.
struct CheckScratch {
    std::string text;
    std::vector<RuleHit> rules;
};

// Walks one line once, from p_ to e_, and builds no tree. Strings without escapes are handed back
// as views into the line; others are decoded into the scratch. Texts that must outlive the line
// (the name, rule ids and messages) are copied into the table's memory through keep.
class CheckScan {
  public:
    // The names and rules are kept by `table`.
    CheckScan(std::string_view line, FileChecks& table, CheckScratch& scratch)
        : p_(line.data()), e_(line.data() + line.size()), table_(table), scratch_(scratch) {
        // Looked for only at the start of each line.
        if (line.starts_with("\xEF\xBB\xBF")) {
            p_ += 3; // a byte order mark, as JSON readers allow
        }
    }

    // "" when the line is a check result (`out` then holds it, and `name` its file, both kept by
    // the table), else why not.
    std::string read(FileCheck& out, std::string_view& name) {
        // The have_ flags let a later duplicate member win: a later file or status that is not a
        // string clears the earlier one, so the line then lacks it.
        bool have_file = false, have_status = false, have_base64 = false, have_rules = false;
        bool counts_bad = false, rules_not_list = false, rule_bad = false;
        std::string file, base64;
        // A line that is valid JSON but not an object gets the same message the generic reader
        // gives it, since neither finds a "file" there.
        if (!next('{')) {
            return skip(0) && at_end() ? "no \"file\" and \"status\"" : "not JSON";
        }
        if (!next('}')) {
            do {
                std::string_view text;
                if (!string(text) || !next(':')) {
                    return "not JSON";
                }
                // The key may sit in the scratch, which reading the value's string overwrites, so
                // it is classified at once.
                const Key key = key_of(text);
                const char c = peek();
                bool ok = true;
                // An error that is not a string is skipped and leaves `error` as it was.
                if (key == Key::file || key == Key::file_base64 || key == Key::status ||
                    key == Key::error) {
                    if (c == '"') {
                        ok = string(text);
                        if (key == Key::file) {
                            have_file = true, file.assign(text);
                        } else if (key == Key::file_base64) {
                            have_base64 = true, base64.assign(text);
                        } else if (key == Key::status) {
                            have_status = true, out.status.assign(text);
                        } else {
                            out.error.assign(text);
                        }
                    } else {
                        ok = skip(0);
                        have_file = key == Key::file ? false : have_file;
                        have_status = key == Key::status ? false : have_status;
                        have_base64 = key == Key::file_base64 ? false : have_base64;
                    }
                } else if (key == Key::quick && (c == 't' || c == 'f')) {
                    out.quick = c == 't';
                    ok = skip(0);
                } else if (key == Key::errors || key == Key::warnings) {
                    // A value that is not a number (null, a string) is skipped but leaves is_count
                    // false, so the line is refused; an absent member keeps its count at 0.
                    bool is_count = false;
                    ok = c == '-' || (c >= '0' && c <= '9')
                             ? number(key == Key::errors ? out.errors : out.warnings, is_count)
                             : skip(0);
                    counts_bad = counts_bad || !is_count;
                } else if (key == Key::rules) {
                    scratch_.rules.clear();
                    have_rules = true;
                    rules_not_list = c != '[';
                    rule_bad = false;
                    ok = c == '[' ? rules(scratch_.rules, rule_bad) : skip(0);
                } else {
                    ok = skip(0);
                }
                if (!ok) {
                    return "not JSON";
                }
            } while (next(','));
            if (!next('}')) {
                return "not JSON";
            }
        }
        // Any byte after the closing brace, apart from white space, makes the line not JSON.
        if (!at_end()) {
            return "not JSON";
        }
        if (!have_file || !have_status) {
            return "no \"file\" and \"status\"";
        }
        // The name is decoded only once the whole line is known to be valid JSON.
        if (have_base64) {
            std::string exact;
            if (!from_base64(base64, exact)) {
                return "its file_base64 is not base64";
            }
            file = std::move(exact);
        }
        // The order of these tests decides which message a line with several faults gets.
        if (out.status != "ok" && out.status != "fails" && out.status != "error") {
            return "its status is not ok, fails or error: not a line of zandrel check --json";
        }
        if (counts_bad) {
            return "its errors or warnings are not counts";
        }
        if (rules_not_list) {
            return "its rules are not a list";
        }
        if (rule_bad) {
            return "a rule without an id, a severity (error or warning) and a count";
        }
        // The name's bytes are copied into the table only once every test has passed.
        name = table_.keep(file);
        // Without a rules member, the check keeps its empty list.
        if (have_rules) {
            out.rules.assign(scratch_.rules.begin(), scratch_.rules.end());
        }
        return "";
    }

  private:
    // skip recurses once per level of nesting; past this depth the value is refused rather than
    // followed further.
    static constexpr int kDeepest = 512; // nesting that a result never needs

    // The members a page reads.
    enum class Key { other, file, file_base64, status, error, quick, errors, warnings, rules };
    static Key key_of(std::string_view k) {
        using enum Key;
        return k == "file"          ? file
               : k == "file_base64" ? file_base64
               : k == "status"      ? status
               : k == "error"       ? error
               : k == "quick"       ? quick
               : k == "errors"      ? errors
               : k == "warnings"    ? warnings
               : k == "rules"       ? rules
                                    : other;
    }

    void space() {
        while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }
    char peek() {
        space();
        return p_ < e_ ? *p_ : '\0';
    }
    bool next(char c) {
        if (peek() == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool at_end() {
        space();
        return p_ == e_;
    }
    bool word(std::string_view w) {
        if (static_cast<std::size_t>(e_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
            return false;
        }
        p_ += w.size();
        return true;
    }
    static int hex(char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    }
    // Reads exactly four hex digits, e.g. "00e9" gives 0xE9; it fails at the end of the line or at
    // any other character.
    bool four_hex(uint32_t& v) {
        if (e_ - p_ < 4) {
            return false;
        }
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(*p_++);
            if (h < 0) {
                return false;
            }
            v = v << 4 | static_cast<uint32_t>(h);
        }
        return true;
    }
    // Encodes a code point in 1 to 4 bytes, e.g. 0xE9 gives C3 A9. string never passes a
    // surrogate: it refuses lone ones and joins pairs first.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // A string, decoded; its bytes must be UTF-8. `out` is the string in the line when it has
    // no escape, else its text in the scratch (either until the next string is read).
    bool string(std::string_view& out) {
        if (!next('"')) {
            return false;
        }
        // Most strings have no escape: they are taken where they are. Eight bytes at a time
        // while none of them is '"', '\\', a control character or past ASCII (a word with one
        // is looked at byte by byte).
        const char* q = p_;
        // kOnes * b repeats byte b in all eight places; kHighs is the top bit of each.
        constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
        while (e_ - q >= 8) {
            uint64_t w = 0;
            std::memcpy(&w, q, 8);
            // XOR leaves a zero byte where `w` holds a quote or a backslash, and (x - kOnes) & ~x
            // sets a top bit at a zero byte. (w - kOnes * 0x20) & ~w sets one at a byte below
            // 0x20, and `w` itself has one at each byte from 0x80. A borrow may flag a harmless
            // byte too, which only hands the word to the byte loop below.
            const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
            if ((((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                 ((w - kOnes * 0x20) & ~w) | w) &
                kHighs) {
                break;
            }
            q += 8;
        }
        // The bytes before q came from words that passed the test, so only bytes from q on can be
        // past ASCII.
        bool high = false;
        while (q < e_) {
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"' || c == '\\' || c < 0x20) {
                break;
            }
            high = high || c >= 0x80;
            ++q;
        }
        // Closed by a quote with no escape: the string is a view of the line, and its UTF-8 is
        // checked only when a byte past ASCII was seen.
        if (q < e_ && *q == '"') {
            out = std::string_view(p_, static_cast<std::size_t>(q - p_));
            p_ = q + 1;
            return !high || valid_utf8(out);
        }
        // An escaped string is built again from its start in scratch.text, which the next escaped
        // string overwrites.
        std::string& into = scratch_.text;
        into.clear();
        const char* run = p_;
        high = false;
        while (p_ < e_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\') {
                into.append(run, p_);
                // Each run between escapes is checked on its own. An escape yields ASCII or a
                // complete sequence, so a multi-byte sequence split by one is invalid either way,
                // and this is as strict as checking the whole text.
                high = high || !valid_utf8({run, static_cast<std::size_t>(p_ - run)});
                if (c == '"') {
                    ++p_;
                    out = into;
                    return !high;
                }
                ++p_;
                if (p_ == e_) {
                    return false;
                }
                const char x = *p_++;
                switch (x) {
                case '"':
                case '\\':
                case '/':
                    into += x;
                    break;
                case 'b':
                    into += '\b';
                    break;
                case 'f':
                    into += '\f';
                    break;
                case 'n':
                    into += '\n';
                    break;
                case 'r':
                    into += '\r';
                    break;
                case 't':
                    into += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!four_hex(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (!word("\\u") || !four_hex(low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(into, cp);
                    break;
                }
                default:
                    return false;
                }
                run = p_;
            } else if (c < 0x20) {
                return false;
            } else {
                ++p_;
            }
        }
        // The line ended inside the string.
        return false;
    }
    // A number; `is_count` when it is an integer without sign, fraction or exponent that fits
    // 64 bits (then `value` holds it).
    bool number(uint64_t& value, bool& is_count) {
        // Checks the grammar of a JSON number and consumes it, whatever its size.
        space();
        const char* start = p_;
        const bool minus = p_ < e_ && *p_ == '-';
        p_ += minus;
        if (p_ == e_ || *p_ < '0' || *p_ > '9') {
            return false;
        }
        // After a leading 0 no digit is taken, so in "01" the 1 is left to fail the caller's test
        // for ',' or '}'.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < e_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
            }
        }
        const char* digits_end = p_;
        bool plain = !minus;
        if (p_ < e_ && *p_ == '.') {
            ++p_;
            plain = false;
            if (p_ == e_ || *p_ < '0' || *p_ > '9') {
                return false;
            }
            while (p_ < e_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
            }
        }
        if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            plain = false;
            if (p_ < e_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (p_ == e_ || *p_ < '0' || *p_ > '9') {
                return false;
            }
            while (p_ < e_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
            }
        }
        // For example, 42 is a count; -0, 1.5 and 1e3 are not, nor is 18446744073709551616, which
        // from_chars reports as out of range. Each of them is still a valid number, so the result
        // is true.
        is_count = false;
        if (plain) {
            uint64_t v = 0;
            const auto [end, ec] = std::from_chars(start, digits_end, v);
            is_count = ec == std::errc() && end == digits_end;
            value = is_count ? v : value;
        }
        return true;
    }
    // Consumes one value of any kind, checking its grammar but keeping nothing; depth is the
    // nesting of the value it sits in.
    bool skip(int depth) {
        if (depth > kDeepest) {
            return false;
        }
        const char c = peek();
        if (c == '"') {
            return skip_string();
        }
        if (c == '{' || c == '[') {
            ++p_;
            const char close = c == '{' ? '}' : ']';
            if (next(close)) {
                return true;
            }
            do {
                if (c == '{' && (!skip_string() || !next(':'))) {
                    return false;
                }
                if (!skip(depth + 1)) {
                    return false;
                }
            } while (next(','));
            return next(close);
        }
        if (c == 't') {
            return word("true");
        }
        if (c == 'f') {
            return word("false");
        }
        if (c == 'n') {
            return word("null");
        }
        // Anything else must be a number; number fails on any other character, so an unknown token
        // is not JSON.
        uint64_t ignored = 0;
        bool is_count = false;
        return number(ignored, is_count);
    }
    bool skip_string() {
        std::string_view ignored;
        return string(ignored);
    }
    // The list of rules (at '['); `bad` when one is not an object with an id of 1 to 8
    // bytes, a severity of error or warning and a count.
    bool rules(std::vector<RuleHit>& out, bool& bad) {
        // The caller has already seen the '['.
        ++p_;
        if (next(']')) {
            return true;
        }
        // Each object element becomes a RuleHit, even a faulty one; `bad` marks the list, and read
        // then refuses the line.
        do {
            if (peek() != '{') {
                bad = true;
                if (!skip(1)) {
                    return false;
                }
                // In a do-while, continue goes to the test, so the next ',' is still looked for.
                continue;
            }
            ++p_;
            RuleHit hit;
            enum class Severity { none, error, warning, other } severity = Severity::none;
            bool have_id = false, have_count = false;
            if (!next('}')) {
                do {
                    std::string_view key;
                    if (!string(key) || !next(':')) {
                        return false;
                    }
                    // 0 is id, 1 severity, 2 message, 3 count, and 4 any other member.
                    const int which = key == "id"         ? 0
                                      : key == "severity" ? 1
                                      : key == "message"  ? 2
                                      : key == "count"    ? 3
                                                          : 4;
                    const char c = peek();
                    bool ok = true;
                    std::string_view text;
                    // A string id or message is copied into the table's memory at once, since its
                    // view may be in the scratch.
                    if (which <= 2 && c == '"') {
                        ok = string(text);
                        if (which == 0) {
                            hit.id = table_.keep(text);
                            have_id = true;
                        } else if (which == 1) {
                            severity = text == "error"     ? Severity::error
                                       : text == "warning" ? Severity::warning
                                                           : Severity::other;
                        } else {
                            hit.message = table_.keep(text);
                        }
                    } else if (which == 3) {
                        // Cleared first, so a later count that is not a count undoes an earlier
                        // good one.
                        have_count = false;
                        ok = c == '-' || (c >= '0' && c <= '9') ? number(hit.count, have_count)
                                                                : skip(2);
                    } else {
                        // An id or severity that is not a string clears the one before it; a
                        // message that is not a string is skipped and keeps an earlier one.
                        ok = skip(2);
                        have_id = which == 0 ? false : have_id;
                        severity = which == 1 ? Severity::none : severity;
                    }
                    if (!ok) {
                        return false;
                    }
                } while (next(','));
                if (!next('}')) {
                    return false;
                }
            }
            // The id must have 1 to 8 bytes. An empty id comes back from keep as an empty view and
            // fails here, as does an id of 9 bytes.
            if (!have_id || hit.id.empty() || hit.id.size() > 8 ||
                (severity != Severity::error && severity != Severity::warning) || !have_count) {
                bad = true;
            }
            hit.error = severity == Severity::error;
            out.push_back(hit);
        } while (next(','));
        return next(']');
    }

    const char* p_;
    const char* e_;
    FileChecks& table_;
    CheckScratch& scratch_;
};

// Reads one non-blank line into the table; a refused line adds no entry.
std::string check_line(std::string_view line, FileChecks& out, CheckScratch& scratch) {
    // The rules list takes its storage from the table's memory, so it is given back together with
    // the table.
    FileCheck check{"", "", false, 0, 0, std::pmr::vector<RuleHit>(out.memory()), nullptr};
    std::string_view name;
    std::string why = CheckScan(line, out, scratch).read(check, name);
    if (why.empty()) {
        out.insert_or_assign(name, std::move(check));
    }
    return why;
}

} // namespace

// Copies are never given back one by one: the monotonic resource keeps them until the table goes,
// so the views stay valid for the table's life. Empty text takes no memory.
std::string_view FileChecks::keep(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    auto* copy = static_cast<char*>(memory_.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
}

// Linear probing from the name's hash, masked to the table size. The table is a power of two, so
// the mask works, and at most half full, so an empty slot always stops the loop. slots_ must not
// be empty.
std::size_t FileChecks::slot_of(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(name)&mask;
    while (slots_[s] != 0 && entries_[slots_[s] - 1].first != name) {
        s = (s + 1) & mask;
    }
    return s;
}

void FileChecks::insert_or_assign(std::string_view name, FileCheck check) {
    // Grows before the lookup. The first insert makes 1024 slots; with 512 entries, the test for a
    // 513th gives 1026 > 1024, so the slots double to 2048 and every entry is placed again by its
    // position.
    if (2 * (entries_.size() + 1) > slots_.size()) {
        slots_.assign(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            slots_[slot_of(entries_[i].first)] = i + 1;
        }
    }
    // The name is stored as the view it was given, with no copy, so its text must outlive the
    // table, as text from keep does.
    const std::size_t s = slot_of(name);
    if (slots_[s] != 0) {
        // A file seen before keeps its first name and place, and only its check is replaced, so
        // the order stays that of first arrival.
        entries_[slots_[s] - 1].second = std::move(check);
    } else {
        entries_.emplace_back(name, std::move(check));
        slots_[s] = entries_.size();
    }
}

FileChecks::const_iterator FileChecks::find(std::string_view name) const {
    // Guards slot_of, whose mask would be wrong with no slots.
    if (slots_.empty()) {
        return end();
    }
    const std::size_t s = slot_of(name);
    return slots_[s] == 0 ? end() : entries_.begin() + static_cast<std::ptrdiff_t>(slots_[s] - 1);
}

const FileCheck& FileChecks::operator[](std::string_view name) const {
    const auto found = find(name);
    if (found == end()) {
        throw std::out_of_range("no check of that file");
    }
    return found->second;
}

// Works like read_lines, but each line goes to the scanner rather than into a JSON tree, with one
// scratch reused across all lines.
std::string read_check_lines(std::istream& in, FileChecks& out) {
    try {
        Lines lines(in);
        CheckScratch scratch;
        std::string_view line;
        bool whole = true;
        for (uint64_t number = 1; lines.next(line, whole); ++number) {
            const auto where = [number] { return "line " + std::to_string(number) + ": "; };
            if (!whole) {
                return where() + "longer than " + std::to_string(kLongestLine >> 20) + " MiB";
            }
            if (line.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
            if (std::string why = check_line(line, out, scratch); !why.empty()) {
                return where() + why;
            }
        }
    } catch (const std::ios_base::failure&) {
        return "it cannot be read";
    }
    if (in.bad()) {
        return "it cannot be read";
    }
    return "";
}

// Each line of stats becomes a FileStats in `out` under the decoded name; a later line for the
// same name replaces the earlier one.
std::string read_stats_lines(std::istream& in, FileStatsTable& out) {
    return read_lines(in, [&](const Json& j, const std::string& status, std::string name) {
        FileStats stats;
        // Both "fails" and "error" leave ok false.
        stats.ok = status == "ok";
        if (!count_member(j, "points", stats.points)) {
            return std::string("its points are not a count");
        }
        if (const Json* classes = member(j, "classification"); classes != nullptr) {
            if (!classes->is_object()) {
                return std::string("its classification is not an object");
            }
            for (const auto& [key, value] : classes->items()) {
                // Starts out of range, so a key that from_chars cannot read is never taken for a
                // class.
                unsigned number = 256;
                const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
                uint64_t count = 0;
                // A key must be all digits and at most 255: "2" and "02" give class 2, while "+2",
                // "2a" and "256" are refused. A class with no count member counts 0 points.
                if (ec != std::errc() || end != key.data() + key.size() || number > 255 ||
                    !count_member(value, "count", count)) {
                    return std::string("a class that is not a number from 0 to 255 with a "
                                       "count");
                }
                stats.classes.emplace_back(number, count);
            }
            // Pairs sort by class value first, so the histogram runs up from the lowest class.
            std::sort(stats.classes.begin(), stats.classes.end());
        }
        // A null density counts the same as none.
        if (const Json* density = member(j, "density"); density != nullptr && !density->is_null()) {
            const Json* all = member(*density, "all_returns");
            // An integer all_returns is taken as a double too; NaN, infinities and negatives are
            // refused.
            if (all == nullptr || !all->is_number() || !std::isfinite(all->get<double>()) ||
                all->get<double>() < 0) {
                return std::string("its density has no all_returns of 0 or more");
            }
            stats.has_density = true;
            stats.density = all->get<double>();
            if (const std::string* unit = text_member(*density, "unit"); unit != nullptr) {
                stats.unit = *unit;
            }
        }
        out.insert_or_assign(std::move(name), std::move(stats));
        return std::string();
    });
}

} // namespace zandrel
