// A file held in memory, as the library's handles serve one: for the targets that run the
// check, the statistics or the LAZ decoder on the input's bytes. A read past the end gets what
// is there.
#pragma once

#include "platform.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzzsupport {

struct MemoryIo {
    const unsigned char* data;
    std::size_t size;
    bool info(zandrel::os::FileInfo& out) const {
        out = {};
        out.regular = true;
        out.size = size;
        return true;
    }
    long long read_at(void* into, std::size_t n, uint64_t offset) const {
        if (offset >= size) {
            return 0;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, size - offset));
        std::memcpy(into, data + offset, k);
        return static_cast<long long>(k);
    }
};

} // namespace fuzzsupport
