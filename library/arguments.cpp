#include "arguments.hpp"

#include <cstdint>
#include <cstring>

namespace zandrel {

bool numeric_argument_ok(std::string_view text) {
    // The text is scanned whole whatever its length, so the counters are as wide as a size.
    int16_t flag = 0;
    for (std::size_t t = 0; t < text.size(); ++t) {
        const char c = text[t];
        if ((c < '0' || c > '9') && c != '.' && c != '-') {
            flag = -1;
        }
    }
    std::size_t ndots = 0;
    std::size_t ndashes = 0;
    if (flag == 0) {
        for (std::size_t t = 0; t < text.size(); ++t) {
            if (text[t] == '.') {
                ++ndots;
            }
        }
        for (std::size_t t = 0; t < text.size(); ++t) {
            if (text[t] == '-') {
                ++ndashes;
            }
        }
    }
    if (ndots > 1 || ndashes > 1) {
        flag = -1;
    }
    // A lone dot or a lone dash is no number.
    if ((ndots == 1 && text.size() == 1) || (ndashes == 1 && text.size() == 1)) {
        flag = -1;
    }
    return flag == 0;
}

void dem_header_name(std::string_view dem, char* out) {
    constexpr std::string_view kHdr = ".hdr";
    const std::string_view core = dem.substr(0, dem.size() > 4 ? dem.size() - 4 : 0);
    std::memcpy(out, core.data(), core.size());
    std::memcpy(out + core.size(), kHdr.data(), kHdr.size());
    out[core.size() + kHdr.size()] = '\0';
}

} // namespace zandrel
