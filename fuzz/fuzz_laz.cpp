// The LAZ decoder on arbitrary bytes, held in memory: whole files (an input that starts with
// "LASF") and single chunks (any other input: byte 0 picks a point format, byte 1 the extra
// bytes, bytes 2-3 the header's point count, and the rest is one chunk, put into a file of its own
// without a chunk table).
//
// Invariants: the recount on one thread and on two end in the same fault in the same chunk, and so
// does the full decode of pointwise chunks (the full decode of layered chunks reads the layers
// that the recount skips, so it may fault where the recount does not, or in an earlier chunk);
// when neither faults, the recount's totals (with the range of the GPS times in LAS 1.5, whose
// recount decodes them) are those of a scan of the records that the full decode gave, and it
// counts as many points as the decode gave records.
//
// A decode is capped at 2^18 points: a few bytes of arithmetic code can hold many points (a run
// of zero bytes decodes as the likeliest symbol again and again), so the work of a decode grows
// with the points a file claims, not with its bytes. The cap keeps each input to milliseconds.
#include "byte_fields.hpp"
#include "fuzz_support.hpp"
#include "laz_reader.hpp"
#include "memory_io.hpp"
#include "scan.hpp"

#include <algorithm>
#include <cstring>

using namespace fuzzsupport;
using testsupport::get;
using testsupport::put;
namespace laz = zandrel::laz;

namespace {

constexpr uint64_t kPointLimit = uint64_t{1} << 18;

// A LAS 1.4 file (header 375 bytes, one VLR) around one chunk: the chunk table offset points at
// itself, so the chunk is read as the only one.
Bytes file_around_chunk(const unsigned char* data, std::size_t size) {
    struct Kind {
        uint8_t format;
        uint16_t compressor;
        std::array<laz::Item, 3> items;
        uint8_t count;
    };
    static constexpr Kind kKinds[] = {
        {0, 2, {{{6, 20, 2}}}, 1},
        {1, 2, {{{6, 20, 2}, {7, 8, 2}}}, 2},
        {2, 2, {{{6, 20, 2}, {8, 6, 2}}}, 2},
        {3, 2, {{{6, 20, 2}, {7, 8, 2}, {8, 6, 2}}}, 3},
        {6, 3, {{{10, 30, 3}}}, 1},
        {7, 3, {{{10, 30, 3}, {11, 6, 3}}}, 2},
        {8, 3, {{{10, 30, 3}, {12, 8, 3}}}, 2},
    };
    const Kind& kind = kKinds[data[0] % std::size(kKinds)];
    const uint16_t extra = data[1] % 4;
    const uint16_t points = static_cast<uint16_t>(data[2] | data[3] << 8);
    const std::size_t items = kind.count + (extra > 0 ? 1u : 0u);
    const std::size_t payload = 34 + 6 * items;
    const std::size_t offset = 375 + 54 + payload;
    Bytes f(offset + 8, 0);
    std::memcpy(f.data(), "LASF", 4);
    f[24] = 1;
    f[25] = 4;
    put<uint16_t>(f, 94, 375);
    put<uint32_t>(f, 96, static_cast<uint32_t>(offset));
    put<uint32_t>(f, 100, 1);
    f[104] = static_cast<uint8_t>(kind.format | 0x80);
    uint16_t length = extra;
    for (std::size_t i = 0; i < kind.count; ++i) {
        length = static_cast<uint16_t>(length + kind.items[i].size);
    }
    put<uint16_t>(f, 105, length);
    put<uint64_t>(f, 247, points);
    std::memcpy(f.data() + 375 + 2, laz::kVlrUserId, 16);
    put<uint16_t>(f, 375 + 18, 22204);
    put<uint16_t>(f, 375 + 20, static_cast<uint16_t>(payload));
    const std::size_t p = 375 + 54;
    put<uint16_t>(f, p, kind.compressor);
    put<uint32_t>(f, p + 12, 50000);
    put<int64_t>(f, p + 16, -1);
    put<int64_t>(f, p + 24, -1);
    put<uint16_t>(f, p + 32, static_cast<uint16_t>(items));
    for (std::size_t i = 0; i < items; ++i) {
        const laz::Item item =
            i < kind.count ? kind.items[i]
                           : laz::Item{static_cast<uint16_t>(kind.compressor == 3 ? 14 : 0), extra,
                                       static_cast<uint16_t>(kind.compressor == 3 ? 3 : 2)};
        put<uint16_t>(f, p + 34 + 6 * i, item.type);
        put<uint16_t>(f, p + 36 + 6 * i, item.size);
        put<uint16_t>(f, p + 38 + 6 * i, item.version);
    }
    put<int64_t>(f, offset, static_cast<int64_t>(offset));
    f.insert(f.end(), data + 4, data + size);
    return f;
}

bool same(const zandrel::ScanTotals& a, const zandrel::ScanTotals& b) {
    return a.records == b.records && a.by_return == b.by_return && a.min == b.min &&
           a.max == b.max && a.gps.min == b.gps.min && a.gps.max == b.gps.max;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const Bytes file = std::memcmp(data, "LASF", 4) == 0 ? Bytes(data, data + size)
                                                         : file_around_chunk(data, size);
    const unsigned minor = file.size() > 25 ? file[25] : 0;
    laz::DataFacts facts;
    facts.offset_to_data = get<uint32_t>(file, 96);
    facts.file_size = file.size();
    facts.point_count = minor >= 4 ? get<uint64_t>(file, 247) : get<uint32_t>(file, 107);
    facts.evlrs = minor >= 4 && get<uint32_t>(file, 243) > 0;
    facts.evlr_start = get<uint64_t>(file, 235);
    facts.point_format = get<uint8_t>(file, 104);
    facts.record_length = get<uint16_t>(file, 105);
    facts.point_limit = kPointLimit;
    // LAS 1.5 keeps the range of the GPS times: its recount decodes them too.
    facts.gps_times = minor >= 5;

    MemoryIo io{file.data(), file.size()};
    laz::Description d;
    if (laz::read_description(io, get<uint16_t>(file, 94), get<uint32_t>(file, 100),
                              facts.offset_to_data, file.size(), d) != laz::Fault::none) {
        return 0;
    }
    zandrel::ScanTotals one, two;
    const laz::Report r1 = laz::recount(io, facts, d, 1, one);
    const laz::Report r2 = laz::recount(io, facts, d, 2, two);
    FUZZ_CHECK(r1.points <= kPointLimit);
    // Which chunk crosses the point limit depends on the order in which threads take chunks.
    if (r1.fault != laz::Fault::point_limit && r2.fault != laz::Fault::point_limit) {
        FUZZ_CHECK(r1.fault == r2.fault);
        FUZZ_CHECK(r1.chunk == r2.chunk);
    }
    if (r1.fault == laz::Fault::none) {
        FUZZ_CHECK(same(one, two));
        FUZZ_CHECK(one.records == r1.points);
    }

    Bytes records;
    const std::size_t length = facts.record_length;
    struct Out {
        Bytes* records;
        std::size_t length;
    } out{&records, length};
    const laz::RecordSink sink{[](void* ctx, const unsigned char* r, std::size_t count) {
                                   auto* o = static_cast<Out*>(ctx);
                                   o->records->insert(o->records->end(), r, r + count * o->length);
                                   return true;
                               },
                               &out};
    const laz::Report full = laz::decode_all(io, facts, d, sink);
    laz::ItemSet items;
    const bool layered = laz::check_description(d, facts.point_format, facts.record_length,
                                                items) == laz::Fault::none &&
                         items.layered;
    if (!layered) {
        FUZZ_CHECK(full.fault == r1.fault);
        FUZZ_CHECK(full.chunk == r1.chunk);
    } else if (r1.fault != laz::Fault::none) {
        // The full decode reads the layers that the recount skips, and may stop earlier.
        FUZZ_CHECK(full.fault != laz::Fault::none);
        FUZZ_CHECK(full.chunk <= r1.chunk || r1.chunk == laz::kNoChunk);
    }
    if (full.fault == laz::Fault::none && r1.fault == laz::Fault::none) {
        zandrel::ScanTotals scan;
        zandrel::scan_records(records.data(), records.size() / length, length,
                              facts.point_format & 0x3Fu, scan);
        if (facts.gps_times && layered) {
            zandrel::scan_gps_times(records.data(), records.size() / length, length, 22, scan.gps);
        }
        FUZZ_CHECK(records.size() == full.points * length);
        FUZZ_CHECK(same(scan, one));
    }
    return 0;
}
