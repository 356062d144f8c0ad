// The list of files of a run: the names given as arguments, those read from a file list
// (--files-from), and the part of them that this run takes (--shard).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// The longest name a list may hold (no system takes one this long): a longer one means that the
// list is not a list of names (a "-0" list without zero bytes, a file given by mistake).
inline constexpr std::size_t kLongestListedName = std::size_t{1} << 20;

// The names of a file list, one at a time, as the list is read: one a line, or each ended by a
// zero byte when `nul` (as `find -print0` writes them). Lines lose a trailing carriage return
// (lists written on Windows); empty names are skipped. The list is read in blocks through
// `read` (up to `size` bytes into `into`: how many came, 0 at the end of the list, -1 when the
// read failed), and never held whole.
class NameReader {
  public:
    using Read = std::function<long long(char* into, std::size_t size)>;
    enum class Stop { none, read_failed, name_too_long };

    NameReader(Read read, bool nul, std::size_t block = 64 * 1024);

    // The next name of the list; false at its end, or when it cannot be read further (stop()
    // says why).
    bool next(std::string& name);
    // Why the list was not read to its end, once next() has returned false.
    Stop stop() const { return stop_; }
    // The names returned so far.
    std::size_t names() const { return names_; }

  private:
    bool take(std::string& name);

    Read read_;
    char separator_;
    bool nul_;
    std::vector<char> block_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    Stop stop_ = Stop::none;
    std::size_t names_ = 0;
};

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
