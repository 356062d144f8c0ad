// The record scan of the header rebuild and the recount: the dense loop that reads every point
// record once. Measured (zandrel_recount against a read() of the same 512 MiB file in 1 MiB
// blocks, page cache warm, one core, LAS 1.2 format 1 and LAS 1.4 format 6): 1.26-1.33 times the
// read with the SSE4.1 clones and the unrolled loop, 1.50-1.56 without the clones (baseline
// SSE2 has no 32-bit minimum and maximum), 1.26-1.37 without the unrolling.
#include "scan.hpp"

#include <cstring>
#include <utility>

namespace zandrel {
namespace {

// The first 16 bytes of a record as four signed 32-bit lanes: X, Y, Z and a lane that the scan
// ignores (intensity and the bytes after it).
using Lanes = ZANDREL_VECTOR(int32_t, 16);
// Sixteen 8-bit counters, one per value of the return-number bits.
using Counters = ZANDREL_VECTOR(uint8_t, 16);

// The counting vector of each return number: a one in its own lane.
struct alignas(16) CounterRow {
    uint8_t lane[16];
};
constexpr std::array<CounterRow, 16> kOneIn = [] {
    std::array<CounterRow, 16> t{};
    for (std::size_t r = 0; r < t.size(); ++r) {
        t[r].lane[r] = 1;
    }
    return t;
}();

ZANDREL_ALWAYS_INLINE Counters one_in(unsigned r) {
    Counters c;
    std::memcpy(&c, kOneIn[r].lane, sizeof c);
    return c;
}

constexpr std::size_t kReturnByte = offsetof(LAS12fm0, bitfield);

// Folds `count` records of `length` bytes into the totals: per record one 16-byte load, one
// lane-wise minimum and maximum, and one vector add for the return number. The counters are
// emptied every 255 records, before a lane can overflow. `Length` is the record length when it
// is known at compile time, 0 when it is `length`.
template <std::size_t Length, unsigned Mask>
ZANDREL_ALWAYS_INLINE void scan_block(const unsigned char* p, std::size_t count, std::size_t length,
                                      ScanTotals& t) {
    const std::size_t step = Length != 0 ? Length : length;
    Lanes lo = {t.min[0], t.min[1], t.min[2], 0};
    Lanes hi = {t.max[0], t.max[1], t.max[2], 0};
    for (std::size_t done = 0; done < count;) {
        const std::size_t stop = done + 255 < count ? done + 255 : count;
        Counters counters = {};
        ZANDREL_UNROLL(4)
        for (; done < stop; ++done, p += step) {
            Lanes v;
            std::memcpy(&v, p, sizeof v); // X, Y, Z at offsets 0, 4, 8
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            counters += one_in(p[kReturnByte] & Mask);
        }
        for (std::size_t r = 0; r < 16; ++r) {
            t.by_return[r] += counters[r];
        }
    }
    t.min = {lo[0], lo[1], lo[2]};
    t.max = {hi[0], hi[1], hi[2]};
    t.records += count;
}

using ScanFn = void (*)(const unsigned char*, std::size_t, std::size_t, ScanTotals&);

// One scan per least record length of a point format, and one for any length (records with
// extra bytes), each built for SSE4.1 (single-instruction 32-bit minimum and maximum) as well as
// for the baseline and chosen at load time where the platform allows.
template <unsigned Format>
ZANDREL_SSE41_CLONES void scan_format(const unsigned char* p, std::size_t n, std::size_t length,
                                      ScanTotals& t) {
    constexpr PointFormat f = kPointFormats[Format];
    scan_block<f.min_length, (1u << f.return_bits) - 1>(p, n, length, t);
}

ZANDREL_SSE41_CLONES void scan_any_3(const unsigned char* p, std::size_t n, std::size_t length,
                                     ScanTotals& t) {
    scan_block<0, 7>(p, n, length, t);
}

ZANDREL_SSE41_CLONES void scan_any_4(const unsigned char* p, std::size_t n, std::size_t length,
                                     ScanTotals& t) {
    scan_block<0, 15>(p, n, length, t);
}

template <std::size_t... F> constexpr auto fixed_scans(std::index_sequence<F...>) {
    return std::array<ScanFn, sizeof...(F)>{&scan_format<F>...};
}

// The scan of each point format at its least record length, by format.
const std::array<ScanFn, kPointFormats.size()> kFixedScans =
    fixed_scans(std::make_index_sequence<kPointFormats.size()>{});

} // namespace

void scan_gps_times(const unsigned char* data, std::size_t count, std::size_t record_length,
                    std::size_t time_at, GpsRange& range) {
    GpsRange local = range; // in registers
    const unsigned char* p = data + time_at;
    for (std::size_t i = 0; i < count; ++i, p += record_length) {
        double t;
        std::memcpy(&t, p, sizeof t);
        local.add(t);
    }
    range = local;
}

void scan_records(const unsigned char* data, std::size_t count, std::size_t record_length,
                  unsigned format, ScanTotals& totals) {
    if (format >= kPointFormats.size() || record_length < kPointFormats[format].min_length) {
        return;
    }
    if (record_length == kPointFormats[format].min_length) {
        return kFixedScans[format](data, count, record_length, totals);
    }
    if (kPointFormats[format].return_bits == 3) {
        return scan_any_3(data, count, record_length, totals);
    }
    return scan_any_4(data, count, record_length, totals);
}

} // namespace zandrel
