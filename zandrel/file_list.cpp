#include "file_list.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace zandrel {

NameReader::NameReader(Read read, bool nul, std::size_t block)
    : read_(std::move(read)), separator_(nul ? '\0' : '\n'), nul_(nul), block_(block) {}

bool NameReader::next(std::string& name) {
    name.clear();
    for (;;) {
        if (at_ == end_) {
            if (ended_ || stop_ != Stop::none) {
                // The last name may lack its separator.
                return take(name);
            }
            const long long got = read_(block_.data(), block_.size());
            if (got < 0) {
                stop_ = Stop::read_failed;
                return false;
            }
            ended_ = got == 0;
            at_ = 0;
            end_ = static_cast<std::size_t>(got);
            continue;
        }
        const char* start = block_.data() + at_;
        const auto* separator =
            static_cast<const char*>(std::memchr(start, separator_, end_ - at_));
        const std::size_t n =
            separator != nullptr ? static_cast<std::size_t>(separator - start) : end_ - at_;
        if (n > kLongestListedName - name.size()) {
            stop_ = Stop::name_too_long;
            name.clear();
            return false;
        }
        name.append(start, n);
        at_ += n;
        if (separator != nullptr) {
            ++at_;
            if (take(name)) {
                return true;
            }
        }
    }
}

// Whether `name`, as a list holds it, is a name: without the carriage return of a line written
// on Windows, and not empty.
bool NameReader::take(std::string& name) {
    if (!nul_ && !name.empty() && name.back() == '\r') {
        name.pop_back();
    }
    if (name.empty()) {
        return false;
    }
    ++names_;
    return true;
}

std::optional<Shard> parse_shard(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto number = [](std::string_view digits, std::size_t& value) {
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    };
    Shard s;
    if (!number(text.substr(0, slash), s.k) || !number(text.substr(slash + 1), s.n) || s.k < 1 ||
        s.k > s.n || s.n > UINT32_MAX) {
        return std::nullopt;
    }
    return s;
}

std::vector<std::string> shard_of(std::vector<std::string> names, Shard shard) {
    const std::size_t m = names.size();
    // N is below 2^32, and so is M (each name takes far more than a byte of memory): the
    // products fit in 64 bits.
    const std::size_t begin = (shard.k - 1) * m / shard.n;
    const std::size_t end = shard.k * m / shard.n;
    return std::vector<std::string>(std::make_move_iterator(names.begin() + begin),
                                    std::make_move_iterator(names.begin() + end));
}

} // namespace zandrel
