// The reader of file lists (--files-from) on arbitrary bytes, read in blocks of arbitrary sizes,
// against a plain statement of its rule: the names are the pieces between separators (a newline,
// or a zero byte), a line without its final carriage return, and never an empty one.
//
// The first byte of the input chooses the separator (bit 0) and the most bytes that one read
// brings (the rest, plus one); the list is the bytes after it.
#include "file_list.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool nul = (data[0] & 1u) != 0;
    const std::size_t piece = (data[0] >> 1) + 1u;
    const std::string list(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::size_t at = 0;
    zandrel::NameReader reader(
        [&](char* into, std::size_t room) -> long long {
            const std::size_t n = std::min({room, piece, list.size() - at});
            std::memcpy(into, list.data() + at, n);
            at += n;
            return static_cast<long long>(n);
        },
        nul, 1 + data[0] % 7);
    std::vector<std::string> got;
    for (std::string name; reader.next(name);) {
        got.push_back(name);
    }

    std::vector<std::string> want;
    const char separator = nul ? '\0' : '\n';
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(separator, start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string name = list.substr(start, end - start);
        if (!nul && !name.empty() && name.back() == '\r') {
            name.pop_back();
        }
        if (!name.empty()) {
            want.push_back(name);
        }
        start = end + 1;
    }
    // Inputs are far shorter than the longest name a list may hold.
    if (got != want || reader.stop() != zandrel::NameReader::Stop::none ||
        reader.names() != want.size() || at != list.size()) {
        std::abort();
    }
    return 0;
}
