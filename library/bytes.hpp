// Bytes of LAS files in memory: little-endian loads and stores at byte offsets, and blocks of
// memory from malloc. The library takes no memory through operator new, so that C programs link
// it without the C++ runtime.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

static_assert(std::endian::native == std::endian::little,
              "LAS fields are little-endian and are loaded as they lie in memory");

namespace zandrel {

// The value of type T at byte `offset` of a block.
template <typename T> T load(const unsigned char* block, std::size_t offset) {
    T value;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

template <typename T> void store(unsigned char* block, std::size_t offset, T value) {
    std::memcpy(block + offset, &value, sizeof value);
}

// A block of memory from malloc, released with the object.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

inline Buffer allocate(std::size_t size) {
    return Buffer(static_cast<unsigned char*>(std::malloc(size)));
}

} // namespace zandrel
