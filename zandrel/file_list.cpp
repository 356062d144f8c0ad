#include "file_list.hpp"

#include <charconv>
#include <cstdint>

namespace zandrel {

std::vector<std::string> read_names(std::istream& in, bool nul) {
    std::vector<std::string> names;
    for (std::string name; std::getline(in, name, nul ? '\0' : '\n');) {
        if (!nul && !name.empty() && name.back() == '\r') {
            name.pop_back();
        }
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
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
