// The entropy coder of the LAZ decoder: a bounded byte source, the arithmetic decoder, its
// adaptive bit and symbol models, and the integer decompressor built on them. Small value types
// whose decode steps inline into the item decoders.
#pragma once

#include "platform.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zandrel::laz {

// --- byte source

// The bytes of one arithmetic-coded stream (a chunk or a layer), in a window that may be
// refilled. Taking a byte past the end of the stream yields 0 and sets `overrun`: the decoder
// never reads outside its window, and the caller checks the flag.
struct ByteSource {
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;
    // The stream position (bytes from its start) of `end`.
    uint64_t end_position = 0;
    // Called when the window is used up: points next/end at the following bytes of the stream
    // and returns true, or returns false at the end of the stream (or on a read error, which the
    // owner records). Null for a stream held whole in memory.
    bool (*refill)(ByteSource&) = nullptr;
    void* owner = nullptr;
    bool overrun = false;

    ZANDREL_ALWAYS_INLINE unsigned take() {
        if (next != end) [[likely]] {
            return *next++;
        }
        return take_slow();
    }
    // Bytes of the stream taken so far.
    uint64_t position() const { return end_position - static_cast<uint64_t>(end - next); }

  private:
    ZANDREL_NOINLINE unsigned take_slow() {
        if (refill != nullptr && refill(*this) && next != end) {
            return *next++;
        }
        overrun = true;
        return 0;
    }
};

// A stream held whole in memory.
inline ByteSource memory_source(const unsigned char* bytes, std::size_t size) {
    ByteSource s;
    s.next = bytes;
    s.end = bytes + size;
    s.end_position = size;
    return s;
}

// --- models

inline constexpr uint32_t kMinLength = 0x01000000u;
inline constexpr unsigned kBitLengthShift = 13;
inline constexpr uint32_t kBitMaxCount = 1u << 13;
inline constexpr unsigned kSymbolLengthShift = 15;
inline constexpr uint32_t kSymbolMaxCount = 1u << 15;

struct BitModel {
    uint32_t bit0_count = 1;
    uint32_t bit_count = 2;
    uint32_t bit0_prob = 1u << 12;
    uint32_t update_cycle = 4;
    uint32_t until_update = 4;

    void reset() { *this = BitModel{}; }

    void update() {
        bit_count += update_cycle;
        if (bit_count > kBitMaxCount) {
            bit_count = (bit_count + 1) >> 1;
            bit0_count = (bit0_count + 1) >> 1;
            if (bit0_count == bit_count) {
                ++bit_count;
            }
        }
        const uint32_t scale = 0x80000000u / bit_count;
        bit0_prob = (bit0_count * scale) >> (31 - kBitLengthShift);
        update_cycle = (5 * update_cycle) >> 2;
        if (update_cycle > 64) {
            update_cycle = 64;
        }
        until_update = update_cycle;
    }
};

constexpr unsigned ceil_log2(unsigned n) {
    unsigned k = 0;
    while ((1u << k) < n) {
        ++k;
    }
    return k;
}

// An adaptive model of an alphabet of `n` symbols, 2 <= n <= Cap. A model of more than 16
// symbols finds a symbol through a table over its distribution (one division, then a search
// within one table cell); a smaller one by a binary search of multiplications. `n == 0` means
// not created yet: arrays of models are created on first use.
template <unsigned Cap> struct SymbolModel {
    static_assert(Cap >= 2 && Cap <= 2048);
    static constexpr bool kTable = Cap > 16;
    static constexpr unsigned kMaxTableBits = ceil_log2(Cap) + 1 > 10 ? 10 : ceil_log2(Cap) + 1;

    uint32_t n = 0;
    uint32_t total = 0;
    uint32_t update_cycle = 0;
    uint32_t until_update = 0;
    uint32_t table_shift = 0;
    uint32_t table_last = 0; // the last cell that a quotient can select
    // Distribution values are below 2^15 and counts below 2^16 (the total is halved above 2^15
    // and an update adds at most (Cap + 6) * 8 <= 16432). dist[n] = 0xFFFF, so that the decode
    // can look one symbol ahead without a branch.
    uint16_t dist[Cap + 1] = {};
    uint16_t count[Cap] = {};
    uint16_t table[kTable ? (1u << kMaxTableBits) + 2 : 1] = {};

    bool created() const { return n != 0; }

    void create(unsigned symbols);

    constexpr void compute(unsigned symbols) {
        n = symbols;
        for (unsigned k = 0; k < n; ++k) {
            count[k] = 1;
        }
        total = n;
        if constexpr (kTable) {
            const unsigned bits =
                ceil_log2(n) + 1 > kMaxTableBits ? kMaxTableBits : ceil_log2(n) + 1;
            table_shift = kSymbolLengthShift - bits;
            table_last = 1u << bits;
        }
        distribute();
        update_cycle = until_update = (n + 6) >> 1;
    }

    ZANDREL_ALWAYS_INLINE void ensure(unsigned symbols) {
        if (n == 0) [[unlikely]] {
            create(symbols);
        }
    }

    constexpr void distribute() {
        const uint32_t scale = 0x80000000u / total;
        uint32_t sum = 0;
        for (unsigned k = 0; k < n; ++k) {
            dist[k] = static_cast<uint16_t>((scale * sum) >> (31 - kSymbolLengthShift));
            sum += count[k];
        }
        dist[n] = 0xFFFF; // above every symbol: see decode
        if constexpr (kTable) {
            // table[j]: the last symbol whose distribution value is at most j << shift.
            unsigned s = 0;
            for (uint32_t j = 0; j <= table_last; ++j) {
                const uint32_t bound = j << table_shift;
                while (s + 1 < n && dist[s + 1] <= bound) {
                    ++s;
                }
                table[j] = static_cast<uint16_t>(s);
            }
            table[table_last + 1] = static_cast<uint16_t>(n - 1);
        }
    }

    ZANDREL_NOINLINE void update() {
        total += update_cycle;
        if (total > kSymbolMaxCount) {
            total = 0;
            for (unsigned k = 0; k < n; ++k) {
                count[k] = static_cast<uint16_t>((count[k] + 1) >> 1);
                total += count[k];
            }
        }
        distribute();
        update_cycle = (5 * update_cycle) >> 2;
        const uint32_t most = (n + 6) * 8;
        if (update_cycle > most) {
            update_cycle = most;
        }
        until_update = update_cycle;
    }
};

// A model of all Cap symbols as created: copied rather than computed at every chunk start.
template <unsigned Cap> constexpr SymbolModel<Cap> fresh_model() {
    SymbolModel<Cap> m;
    m.compute(Cap);
    return m;
}
template <unsigned Cap> inline constexpr SymbolModel<Cap> kFreshModel = fresh_model<Cap>();

template <unsigned Cap> void SymbolModel<Cap>::create(unsigned symbols) {
    if (symbols == Cap) {
        *this = kFreshModel<Cap>;
    } else {
        compute(symbols);
    }
}

// --- arithmetic decoder

// Its state is a small value that a decode loop keeps in registers: it holds its own copy of the
// window's bounds, and only the refill of a window goes through the source, which it points to.
// `Flat`: the renormalisation after a step takes its bytes without a branch on the length, which
// pays where a loop interleaves independent decoders (their latency hidden, not the cost of a
// mispredicted branch) and costs where one decoder's chain is all there is.
template <bool Flat> struct BasicDecoder {
    const unsigned char* next = nullptr;
    const unsigned char* end = nullptr;
    uint32_t value = 0;
    uint32_t length = 0xFFFFFFFFu;
    ByteSource* source = nullptr;

    BasicDecoder() = default;
    // The same decoder in the other style.
    template <bool Other>
    explicit BasicDecoder(const BasicDecoder<Other>& o)
        : next(o.next), end(o.end), value(o.value), length(o.length), source(o.source) {}

    // Starts on `s`, which must outlive the decoding: the first four bytes, big-endian.
    void init(ByteSource& s) {
        source = &s;
        next = s.next;
        end = s.end;
        length = 0xFFFFFFFFu;
        value = take() << 24;
        value |= take() << 16;
        value |= take() << 8;
        value |= take();
    }

    // Whether a byte past the end of the stream was needed (never, before the start).
    bool overrun() const { return source != nullptr && source->overrun; }
    // Bytes of the stream taken so far.
    uint64_t position() const { return source->end_position - static_cast<uint64_t>(end - next); }
    // Leaves the source after the last byte taken.
    void release() const {
        source->next = next;
        source->end = end;
    }

    ZANDREL_ALWAYS_INLINE unsigned take() {
        if (next != end) [[likely]] {
            return *next++;
        }
        // The window is used up: the source refills it (or marks the overrun).
        source->next = next;
        const unsigned byte = source->take();
        next = source->next;
        end = source->end;
        return byte;
    }

    ZANDREL_ALWAYS_INLINE void renorm() {
        do {
            value = (value << 8) | take();
            length <<= 8;
        } while (length < kMinLength);
    }

    // The renormalisation after a decode step. Flat: without a branch on the length, as many
    // bytes as bring it back to at least 2^24 (none, one, two or three; the length is never 0),
    // taken from the next four of the window; near the window's end, byte by byte.
    ZANDREL_ALWAYS_INLINE void normalize() {
        if constexpr (!Flat) {
            if (length < kMinLength) {
                renorm();
            }
        } else if (end - next >= 4) [[likely]] {
            const unsigned shift = std::countl_zero(length | 1u) & ~7u; // 0, 8, 16 or 24 bits
            uint32_t word; // big-endian: one load and a byte swap
            std::memcpy(&word, next, 4);
            word =
                (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
            value = (value << shift) | static_cast<uint32_t>(uint64_t{word} >> (32 - shift));
            length <<= shift;
            next += shift >> 3;
        } else if (length < kMinLength) {
            renorm();
        }
    }

    ZANDREL_ALWAYS_INLINE unsigned bit(BitModel& m) {
        const uint32_t x = m.bit0_prob * (length >> kBitLengthShift);
        // Without a branch: the bit is as likely to be one as the other.
        const unsigned bit = value >= x ? 1u : 0u;
        const uint32_t ones = 0u - bit;
        value -= x & ones;
        length = (x & ~ones) | ((length - x) & ones);
        m.bit0_count += bit ^ 1u;
        normalize();
        if (--m.until_update == 0) {
            m.update();
        }
        return bit;
    }

    template <unsigned Cap> ZANDREL_ALWAYS_INLINE unsigned symbol(SymbolModel<Cap>& m) {
        const uint32_t l = length >> kSymbolLengthShift;
        unsigned s;
        uint32_t x, y;
        if constexpr (SymbolModel<Cap>::kTable) {
            // Distribution values are below 2^15: a quotient above is taken as 2^15 (a stream
            // whose value is not below its length), which selects the last cell.
            uint32_t q = value / l;
            q = q < 0x8000u ? q : 0x8000u;
            s = m.table[q >> m.table_shift];
            unsigned hi = m.table[(q >> m.table_shift) + 1];
            // A cell mostly holds the symbol or ends at its neighbour: one step without a branch
            // (never past the cell: the next symbol's bound is above the cell when it ends at the
            // symbol, and dist[n] above any quotient); a search only in a cell of three symbols
            // or more.
            if (hi > s + 1) [[unlikely]] {
                while (hi > s) {
                    const unsigned mid = (s + hi + 1) >> 1;
                    if (m.dist[mid] <= q) {
                        s = mid;
                    } else {
                        hi = mid - 1;
                    }
                }
            } else {
                s += static_cast<unsigned>(m.dist[s + 1] <= q);
            }
            x = uint32_t{m.dist[s]} * l;
            // The upper bound of the last symbol is the length: 0xFFFF * l (l >= 2^9) is above it
            // and any other symbol's bound below it, so the smaller of the two is the bound.
            const uint64_t above = uint64_t{m.dist[s + 1]} * l;
            y = above < length ? static_cast<uint32_t>(above) : length;
        } else {
            // Binary search by multiplication: x and y close in on the symbol's interval.
            s = 0;
            x = 0;
            y = length;
            unsigned top = m.n;
            unsigned mid = top >> 1;
            do {
                const uint32_t z = l * uint32_t{m.dist[mid]};
                if (z > value) {
                    top = mid;
                    y = z;
                } else {
                    s = mid;
                    x = z;
                }
            } while ((mid = (s + top) >> 1) != s);
        }
        value -= x;
        length = y - x;
        normalize();
        ++m.count[s];
        if (--m.until_update == 0) {
            m.update();
        }
        return s;
    }

    // k raw bits, 1 <= k <= 19.
    ZANDREL_ALWAYS_INLINE uint32_t short_bits(unsigned k) {
        length >>= k;
        const uint32_t s = value / length;
        value -= s * length;
        if (length < kMinLength) {
            renorm();
        }
        return s;
    }

    // k raw bits, 1 <= k <= 32.
    ZANDREL_ALWAYS_INLINE uint32_t bits(unsigned k) {
        if (k <= 19) {
            return short_bits(k);
        }
        const uint32_t low = short_bits(16);
        const uint32_t high = short_bits(k - 16);
        return (high << 16) | low;
    }

    uint32_t u32() {
        const uint32_t low = short_bits(16);
        const uint32_t high = short_bits(16);
        return (high << 16) | low;
    }
};

using ArithmeticDecoder = BasicDecoder<false>;
using FlatDecoder = BasicDecoder<true>;

// --- integer decompressor

// Decodes an integer as a prediction plus a correction, with `Bits` bits (16 or 32) and
// `Contexts` contexts. Every model is created on first use.
template <unsigned Bits, unsigned Contexts> struct IntegerDecoder {
    static_assert(Bits == 16 || Bits == 32);
    static constexpr unsigned kHighBits = 8;

    SymbolModel<Bits + 1> mk[Contexts];
    BitModel corr0;
    SymbolModel<256> corr[Bits + 1]; // corr[k] for k = 1 .. Bits
    // The class decoded by the last call, a context hint for the callers.
    uint32_t k = 0;

    // Fresh models: those of the classes now (one per context, small), the corrections on first
    // use (up to 33 of 256 symbols, most of them rare).
    void reset() {
        for (auto& m : mk) {
            m = kFreshModel<Bits + 1>;
        }
        corr0.reset();
        for (auto& m : corr) {
            m.n = 0;
        }
        k = 0;
    }

    // The decoded value, as the low `Bits` bits of the returned word.
    template <class Decoder>
    ZANDREL_ALWAYS_INLINE int32_t decompress(Decoder& dec, int32_t prediction, unsigned context) {
        k = dec.symbol(mk[context]);
        int32_t c;
        if (k == 0) {
            c = static_cast<int32_t>(dec.bit(corr0));
        } else if (k < 32) {
            c = correction(dec, k);
        } else {
            c = INT32_MIN;
        }
        uint32_t real = static_cast<uint32_t>(prediction) + static_cast<uint32_t>(c);
        if constexpr (Bits < 32) {
            const auto r = static_cast<int32_t>(real);
            if (r < 0) {
                real += 1u << Bits;
            } else if (r >= static_cast<int32_t>(1u << Bits)) {
                real -= 1u << Bits;
            }
        }
        return static_cast<int32_t>(real);
    }

  private:
    template <class Decoder> ZANDREL_ALWAYS_INLINE int32_t correction(Decoder& dec, unsigned kk) {
        SymbolModel<256>& m = corr[kk];
        uint32_t c;
        if (kk <= kHighBits) {
            m.ensure(1u << kk);
            c = dec.symbol(m);
        } else {
            m.ensure(1u << kHighBits);
            const uint32_t hi = dec.symbol(m);
            const uint32_t lo = dec.bits(kk - kHighBits);
            c = (hi << (kk - kHighBits)) | lo;
        }
        // c + 1 for the upper half of the class (positive corrections), c - (2^k - 1) for the
        // lower half, without a branch: the sign is as likely one way as the other.
        const uint32_t low = 0u - static_cast<uint32_t>(c < (uint32_t{1} << (kk - 1)));
        return static_cast<int32_t>(c + 1u - (low & (uint32_t{1} << kk)));
    }
};

// --- streaming median of five

// The predictor of X and Y differences: an approximate running median of the last values. The
// five values stay sorted; each new value goes in at its place and pushes out the highest (while
// `high`) or the lowest, and `high` turns to whether the value was below the middle one (or, when
// not high, not above it). Written with minima and maxima, not branches: the comparisons go either
// way at random.
struct StreamingMedian {
    int32_t v[5] = {0, 0, 0, 0, 0};
    bool high = true;

    int32_t get() const { return v[2]; }

    ZANDREL_ALWAYS_INLINE void add(int32_t x) {
        const int32_t* keep = v + (high ? 0 : 1); // the four values that stay
        const int32_t a0 = keep[0], a1 = keep[1], a2 = keep[2], a3 = keep[3];
        const int32_t middle = v[2];
        high = (x < middle) | (!high & (x == middle));
        v[0] = min(a0, x);
        v[1] = min(a1, max(a0, x));
        v[2] = min(a2, max(a1, x));
        v[3] = min(a3, max(a2, x));
        v[4] = max(a3, x);
    }

  private:
    static int32_t min(int32_t a, int32_t b) { return b < a ? b : a; }
    static int32_t max(int32_t a, int32_t b) { return a < b ? b : a; }
};

} // namespace zandrel::laz
