// The item decoders of the LAZ decoder: the pointwise items of version 2 (POINT10, GPSTIME11,
// RGB12, BYTE), sharing one arithmetic stream per chunk, and the layered items of version 3
// (POINT14, RGB14, RGBNIR14, BYTE14), each layer a stream of its own, linked by the scanner
// channel context. Above them, the chunk decoders: one loop per item list, chosen once per file.
#pragma once

#include "counts.hpp"
#include "laz_coder.hpp"

#include <array>
#include <atomic>
#include <cstring>

namespace zandrel::laz {

// For tests alone: while set, no decoder can have the memory for its batch of records, as when
// memory runs out, so that a test sees a full decode say so. Read once when a decoder is set up.
extern std::atomic<bool> refuse_record_batches;

// The most extra bytes per record that the decoders take where they decode them (every pointwise
// decode, the full decode of layered chunks; a layered recount skips them): each byte costs a
// 2 KiB model (four in layered chunks), which keeps a decoder well within its memory budget.
inline constexpr std::size_t kMostExtraBytes = 1024;

// The layers of POINT14 and the layered items after it, as bits of a mask: which a full decode
// of layered chunks reads (the others are skipped by their sizes, and their fields keep the
// chunk's first point's values). X, Y and the returns (layer 0) are always read.
enum Layer : uint32_t {
    kLayerXY = 1u << 0, // scanner channel, returns, X, Y
    kLayerZ = 1u << 1,
    kLayerClass = 1u << 2,
    kLayerFlags = 1u << 3,
    kLayerIntensity = 1u << 4,
    kLayerScanAngle = 1u << 5,
    kLayerUserData = 1u << 6,
    kLayerPointSource = 1u << 7,
    kLayerGpsTime = 1u << 8,
    kLayerRgb = 1u << 9,
    kLayerNir = 1u << 10,
    kLayerExtra = 1u << 11, // every extra byte
};
inline constexpr uint32_t kAllLayers = (1u << 12) - 1;

// The items that a chunk decoder supports, from a checked description.
struct ItemSet {
    bool layered = false;
    bool gps = false;   // GPSTIME11 (pointwise)
    bool rgb = false;   // RGB12 or RGB14
    bool nir = false;   // RGBNIR14 (in place of RGB14)
    uint16_t extra = 0; // the bytes of the BYTE or BYTE14 item
    uint16_t record_length = 0;

    // The layers of a layered chunk: 9 for POINT14, 1 for RGB, 2 for RGB and NIR, one per extra
    // byte.
    unsigned layers() const { return 9u + (nir ? 2u : rgb ? 1u : 0u) + extra; }

    // Whether layer `i` of a chunk is among the layers of `mask`.
    bool wanted(uint32_t mask, unsigned i) const {
        const unsigned color = nir ? 2u : rgb ? 1u : 0u;
        if (i < 9) {
            return i == 0 || ((mask >> i) & 1u) != 0;
        }
        if (i < 9 + color) {
            return (mask & (i == 9 ? kLayerRgb : kLayerNir)) != 0;
        }
        return (mask & kLayerExtra) != 0;
    }
};

// How a chunk decode ended: the points decoded whole, whether a decoder needed a byte past the
// end of its chunk or layer (then `points` counts those decoded before it), and, for layered
// chunks, whether a layer decoder ended before the end of its layer (a writer's decoder takes
// exactly its layer's bytes).
struct ChunkEnd {
    uint64_t points = 0;
    bool overrun = false;
    bool short_layer = false;
};

// Where the records of a full decode go, in batches: false stops the decode. A sink that wants
// to know the chunks also gets each chunk's start (its index from 0, where it starts in the file,
// its bytes and its points) before its records, and its end after them.
struct RecordSink {
    bool (*put)(void* ctx, const unsigned char* records, std::size_t count) = nullptr;
    void* ctx = nullptr;
    void (*begin)(void* ctx, uint64_t chunk, uint64_t offset, uint64_t bytes,
                  uint64_t points) = nullptr;
    void (*end)(void* ctx) = nullptr;
};

// The totals of one chunk's points, kept in registers by the loops and added to a ScanTotals.
struct Tally {
    int32_t min_x = INT32_MAX, min_y = INT32_MAX, min_z = INT32_MAX;
    int32_t max_x = INT32_MIN, max_y = INT32_MIN, max_z = INT32_MIN;
    std::array<uint64_t, 16> by_return{};
    uint64_t records = 0;
    GpsRange gps; // a recount of the GPS times only

    ZANDREL_ALWAYS_INLINE void add(int32_t x, int32_t y, int32_t z, unsigned r) {
        min_x = x < min_x ? x : min_x;
        max_x = x > max_x ? x : max_x;
        min_y = y < min_y ? y : min_y;
        max_y = y > max_y ? y : max_y;
        min_z = z < min_z ? z : min_z;
        max_z = z > max_z ? z : max_z;
        ++by_return[r];
    }
    // `count` more points equal to the last one added.
    void repeat(unsigned r, uint64_t count) { by_return[r] += count; }

    void into(ScanTotals& t) const {
        t.records += records;
        for (std::size_t r = 0; r < 16; ++r) {
            t.by_return[r] += by_return[r];
        }
        const int32_t lo[3] = {min_x, min_y, min_z};
        const int32_t hi[3] = {max_x, max_y, max_z};
        for (std::size_t a = 0; a < 3; ++a) {
            t.min[a] = lo[a] < t.min[a] ? lo[a] : t.min[a];
            t.max[a] = hi[a] > t.max[a] ? hi[a] : t.max[a];
        }
        t.gps.merge(gps);
    }
};

// Adds the totals of one raw record (a chunk's first point), of point format 0-5 (`four_bits`
// false) or 6-10.
void tally_raw(Tally& t, const unsigned char* record, bool four_bits);

// --- chunk decoders

// Decodes pointwise chunks (version 2 items) of one file on one thread; its memory is taken once
// and reused for every chunk.
class PointwiseDecoder {
  public:
    PointwiseDecoder() = default;
    ~PointwiseDecoder();
    PointwiseDecoder(const PointwiseDecoder&) = delete;
    PointwiseDecoder& operator=(const PointwiseDecoder&) = delete;

    // False when the memory cannot be had. `full`: for decode, which also takes a batch of
    // records (recount needs none).
    bool init(const ItemSet& items, bool full);

    // A chunk of `n` points (n >= 1) from `source`, which starts at the raw first record; the
    // source is left after the last byte that the decoder took.
    ChunkEnd recount(ByteSource& source, uint64_t n, Tally& tally);
    ChunkEnd decode(ByteSource& source, uint64_t n, const RecordSink& sink);

    struct State;

  private:
    ItemSet items_{};
    State* state_ = nullptr;
    unsigned char* batch_ = nullptr;
    std::size_t batch_records_ = 0;
    ChunkEnd (*recount_)(State&, ArithmeticDecoder&, uint64_t, Tally&) = nullptr;
    ChunkEnd (*decode_)(State&, ArithmeticDecoder&, uint64_t, const RecordSink&, unsigned char*,
                        std::size_t) = nullptr;
};

// The layers of one layered chunk: the raw first point, the point count, and a source and the
// byte count of each layer (a source may be left empty for a layer that is not wanted). A recount
// has the sources of layers 0 and 1 only, and that of layer 8 (GPS time) in `gps_layer` when it
// wants the times.
struct LayeredChunk {
    const unsigned char* first = nullptr;
    uint64_t n = 0;
    const uint32_t* sizes = nullptr;
    ByteSource* layers = nullptr;
    ByteSource* gps_layer = nullptr;
};

// The layer of POINT14's GPS time.
inline constexpr unsigned kGpsLayer = 8;

// Decodes layered chunks (version 3 items) of one file on one thread.
class LayeredDecoder {
  public:
    LayeredDecoder() = default;
    ~LayeredDecoder();
    LayeredDecoder(const LayeredDecoder&) = delete;
    LayeredDecoder& operator=(const LayeredDecoder&) = delete;

    // `full`: the items of the layers of `layers` are decoded (decode); else only X, Y, Z and
    // the returns (recount), and the GPS times when `times`.
    bool init(const ItemSet& items, bool full, uint32_t layers = kAllLayers, bool times = false);

    // Decodes layers 0 (channel, returns, X, Y) and 1 (Z) only, and layer 8 (GPS time) for a
    // chunk with a `gps_layer`; every other layer is ignored.
    ChunkEnd recount(const LayeredChunk& chunk, Tally& tally);
    // The same for two chunks at once, point by point in one loop (the longer one ends alone):
    // their decoders are independent chains of dependent steps, which the processor overlaps.
    void recount(const LayeredChunk& a, const LayeredChunk& b, Tally& tally, ChunkEnd& end_a,
                 ChunkEnd& end_b);
    ChunkEnd decode(const LayeredChunk& chunk, const RecordSink& sink);

    struct CoreState;
    struct TimesState;
    struct FullState;

  private:
    ChunkEnd recount_times(const LayeredChunk& chunk, Tally& tally);

    ItemSet items_{};
    uint32_t layers_ = kAllLayers;
    CoreState* core_ = nullptr;
    TimesState* times_ = nullptr;
    FullState* full_ = nullptr;
    unsigned char* batch_ = nullptr;
    std::size_t batch_records_ = 0;
    ChunkEnd (*decode_)(FullState&, const LayeredChunk&, const RecordSink&, unsigned char*,
                        std::size_t, const ItemSet&, uint32_t) = nullptr;
};

} // namespace zandrel::laz
