// A file handle for the rebuild engine that fails, cuts short or changes the file on cue: the
// Nth call (1-based) of a kind fails as if the system had refused it; 0 never fails.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace testsupport {

struct FaultyIo {
    zandrel::os::Handle* real = nullptr;
    int fail_info = 0;
    int fail_read = 0;
    int fail_write = 0;
    int fail_writes_from = 0; // this write and every one after it fail
    bool fail_sync = false;
    bool fail_close = false;
    // Each write puts at most this many bytes (a partial write), and writes end with an error
    // once the bytes written at or past this offset would be reached.
    std::size_t write_step = SIZE_MAX;
    uint64_t write_limit = UINT64_MAX;
    // Called before each read with its number, e.g. to change the file under the scan.
    std::function<void(int)> before_read;

    int infos = 0, reads = 0, writes = 0;

    bool info(zandrel::os::FileInfo& out) { return ++infos != fail_info && real->info(out); }
    long long read_at(void* into, std::size_t size, uint64_t offset) {
        ++reads;
        if (before_read) {
            before_read(reads);
        }
        return reads == fail_read ? -1 : real->read_at(into, size, offset);
    }
    long long write_at(const void* from, std::size_t size, uint64_t offset) {
        ++writes;
        if (writes == fail_write || (fail_writes_from != 0 && writes >= fail_writes_from) ||
            offset >= write_limit) {
            return -1;
        }
        std::size_t n = size < write_step ? size : write_step;
        if (offset + n > write_limit) {
            n = static_cast<std::size_t>(write_limit - offset);
        }
        return real->write_at(from, n, offset);
    }
    bool sync() { return !fail_sync && real->sync(); }
    bool close() { return !fail_close && real->close(); }
};

} // namespace testsupport
