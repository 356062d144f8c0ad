// Fields in a file's bytes, for the tests and the fuzz targets that build or read files.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace testsupport {

// A field of a file's bytes, as the machine (little-endian) stores it; the packed fields of a
// header are not aligned. A field that runs past the end reads as zero.
template <typename T> T get(const std::vector<unsigned char>& b, std::size_t at) {
    T v{};
    if (at + sizeof v <= b.size()) {
        std::memcpy(&v, b.data() + at, sizeof v);
    }
    return v;
}

// Writes a field, growing the bytes to hold it.
template <typename T> void put(std::vector<unsigned char>& b, std::size_t at, T v) {
    if (b.size() < at + sizeof v) {
        b.resize(at + sizeof v);
    }
    std::memcpy(&b[at], &v, sizeof v);
}

} // namespace testsupport
