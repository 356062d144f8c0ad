// The list of files of a run: the names given as arguments, those read from a file list
// (--files-from), and the part of them that this run takes (--shard).
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// The names of a file list, one a line, or each ended by a zero byte when `nul` (as
// `find -print0` writes them). Lines lose a trailing carriage return (lists written on Windows);
// empty names are skipped.
std::vector<std::string> read_names(std::istream& in, bool nul);

// A part of a list: the K-th of N (1 <= K <= N).
struct Shard {
    std::size_t k = 1;
    std::size_t n = 1;
};

// "K/N" with 1 <= K <= N < 2^32, or nothing.
std::optional<Shard> parse_shard(std::string_view text);

// The K-th of N disjoint parts of `names` by position: positions (K-1)*M/N up to K*M/N of the M
// names, so that the parts, taken in order, are the list.
std::vector<std::string> shard_of(std::vector<std::string> names, Shard shard);

} // namespace zandrel
