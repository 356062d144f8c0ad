// The COPC hierarchy reader on arbitrary pages. An input is the root page's place and size
// (bytes 0-7 and 8-15: its offset from the start of the hierarchy record's payload, and its
// size) and then the payload, put after 64 bytes of point data in a file of its own.
//
// Invariants: whatever the entries claim (pages of 2^31 entries, pages that point back to
// themselves or to one another, chunks past the file), the reader stops, reads nothing outside
// the file, holds at most kMostEntries entries, and every data entry it keeps points into the
// point data; each entry marked found is counted once.
#include "byte_fields.hpp"
#include "copc.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstring>

using namespace fuzzsupport;
using testsupport::get;
using namespace zandrel;

namespace {

constexpr std::size_t kPayloadAt = 64;

struct MemoryIo {
    const unsigned char* data;
    std::size_t size;
    bool info(os::FileInfo& out) const {
        out = {};
        out.regular = true;
        out.size = size;
        return true;
    }
    long long read_at(void* into, std::size_t n, uint64_t offset) const {
        FUZZ_CHECK(offset <= size && n <= size - offset);
        std::memcpy(into, data + offset, n);
        return static_cast<long long>(n);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 16) {
        return 0;
    }
    const Bytes input(data, data + size);
    Bytes file(kPayloadAt, 0);
    file.insert(file.end(), data + 16, data + size);
    copc::Info info;
    info.center[0] = info.center[1] = info.center[2] = 0.0;
    info.halfsize = 100.0;
    info.root_offset = kPayloadAt + get<uint64_t>(input, 0);
    info.root_size = get<uint64_t>(input, 8);
    copc::Bounds bounds;
    bounds.payload_offset = kPayloadAt;
    bounds.payload_length = file.size() - kPayloadAt;
    bounds.data_start = 8;
    bounds.data_end = kPayloadAt;
    MemoryIo io{file.data(), file.size()};
    Window<MemoryIo> window(io, file.size());
    copc::Hierarchy hierarchy;
    const int status = hierarchy.read(window, info, bounds);
    FUZZ_CHECK(status == ZANDREL_OK || status == ZANDREL_E_TOO_LARGE ||
               status == ZANDREL_E_NO_MEMORY);
    if (status != ZANDREL_OK) {
        return 0;
    }
    Findings findings;
    hierarchy.rules(1000, findings);
    // Every offset that an entry names, looked up: a data entry lies in the point data.
    for (std::size_t at = 16; at + 32 <= size; at += 32) {
        const uint64_t offset = get<uint64_t>(input, at + 16);
        if (const copc::Entry* e = hierarchy.at(offset)) {
            FUZZ_CHECK(e->offset == offset && e->points > 0 && e->bytes > 0);
            FUZZ_CHECK(e->offset >= bounds.data_start &&
                       e->offset + static_cast<uint64_t>(e->bytes) <= bounds.data_end);
            const copc::Cube c = hierarchy.cube(*e);
            FUZZ_CHECK(!(c.lo[0] > c.hi[0]));
            hierarchy.found(*e, static_cast<uint64_t>(e->points), static_cast<uint64_t>(e->bytes));
        }
    }
    hierarchy.chunk_rules(findings);
    return 0;
}
