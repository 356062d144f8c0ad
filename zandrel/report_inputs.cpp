// The results a page is made from: JSON Lines of `zandrel check --json` and `zandrel stats
// --json`, read line by line, each line at most 16 MiB, with what is wrong said by line number.
#include "json.hpp"
#include "report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zandrel {

namespace {

constexpr std::size_t kLongestLine = std::size_t{16} << 20;

// The next line of `in` without its end (LF, or CR LF); false at the end of the stream. A line
// longer than kLongestLine is cut there, its rest skipped, and `whole` is false.
bool next_line(std::istream& in, std::string& line, bool& whole) {
    line.clear();
    whole = true;
    std::streambuf* buffer = in.rdbuf();
    bool any = false;
    for (int c; (c = buffer->sbumpc()) != std::char_traits<char>::eof();) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (line.size() < kLongestLine) {
            line.push_back(static_cast<char>(c));
        } else {
            whole = false;
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return any;
}

using Json = nlohmann::json;

const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    const auto found = j.find(key);
    return found == j.end() ? nullptr : &*found;
}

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
    if (!m->is_number_unsigned()) {
        return false;
    }
    value = m->get<uint64_t>();
    return true;
}

// Reads every line through `one` (the parsed line, its file name; "" or what is wrong).
template <class One> std::string read_lines(std::istream& in, One one) {
    try {
        std::string line;
        bool whole = true;
        for (uint64_t number = 1; next_line(in, line, whole); ++number) {
            const std::string where = "line " + std::to_string(number) + ": ";
            if (!whole) {
                return where + "longer than " + std::to_string(kLongestLine >> 20) + " MiB";
            }
            if (line.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
            const Json j = Json::parse(line, nullptr, false);
            if (j.is_discarded()) {
                return where + "not JSON";
            }
            const std::string* file = text_member(j, "file");
            const std::string* status = text_member(j, "status");
            if (file == nullptr || status == nullptr) {
                return where + "no \"file\" and \"status\"";
            }
            std::string name = *file;
            if (const std::string* exact = text_member(j, "file_base64"); exact != nullptr) {
                if (!from_base64(*exact, name)) {
                    return where + "its file_base64 is not base64";
                }
            }
            if (std::string why = one(j, *status, std::move(name)); !why.empty()) {
                return where + why;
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

} // namespace

std::string read_check_lines(std::istream& in, FileChecks& out) {
    return read_lines(in, [&](const Json& j, const std::string& status, std::string name) {
        FileCheck check;
        check.status = status;
        if (status != "ok" && status != "fails" && status != "error") {
            return std::string("its status is not ok, fails or error: not a line of zandrel "
                               "check --json");
        }
        if (const std::string* error = text_member(j, "error"); error != nullptr) {
            check.error = *error;
        }
        if (const Json* quick = member(j, "quick"); quick != nullptr && quick->is_boolean()) {
            check.quick = quick->get<bool>();
        }
        if (!count_member(j, "errors", check.errors) ||
            !count_member(j, "warnings", check.warnings)) {
            return std::string("its errors or warnings are not counts");
        }
        if (const Json* rules = member(j, "rules"); rules != nullptr) {
            if (!rules->is_array()) {
                return std::string("its rules are not a list");
            }
            for (const Json& rule : *rules) {
                const std::string* id = text_member(rule, "id");
                const std::string* severity = text_member(rule, "severity");
                RuleHit hit;
                if (id == nullptr || id->empty() || id->size() > 8 || severity == nullptr ||
                    (*severity != "error" && *severity != "warning") ||
                    !count_member(rule, "count", hit.count)) {
                    return std::string("a rule without an id, a severity (error or warning) "
                                       "and a count");
                }
                hit.id = *id;
                hit.error = *severity == "error";
                if (const std::string* message = text_member(rule, "message"); message != nullptr) {
                    hit.message = *message;
                }
                check.rules.push_back(std::move(hit));
            }
        }
        out.insert_or_assign(std::move(name), std::move(check));
        return std::string();
    });
}

std::string read_stats_lines(std::istream& in, FileStatsTable& out) {
    return read_lines(in, [&](const Json& j, const std::string& status, std::string name) {
        FileStats stats;
        stats.ok = status == "ok";
        if (!count_member(j, "points", stats.points)) {
            return std::string("its points are not a count");
        }
        if (const Json* classes = member(j, "classification"); classes != nullptr) {
            if (!classes->is_object()) {
                return std::string("its classification is not an object");
            }
            for (const auto& [key, value] : classes->items()) {
                unsigned number = 256;
                const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
                uint64_t count = 0;
                if (ec != std::errc() || end != key.data() + key.size() || number > 255 ||
                    !count_member(value, "count", count)) {
                    return std::string("a class that is not a number from 0 to 255 with a "
                                       "count");
                }
                stats.classes.emplace_back(number, count);
            }
            std::sort(stats.classes.begin(), stats.classes.end());
        }
        if (const Json* density = member(j, "density"); density != nullptr && !density->is_null()) {
            const Json* all = member(*density, "all_returns");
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
