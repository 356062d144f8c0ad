// An arithmetic encoder and the chunk table's integer compressor, for the tests and benchmarks
// that build LAZ files of their own: the inverse of the decoder's steps (the same models, updated
// the same way), so that what it writes the decoder reads back. Free of GoogleTest.
#pragma once

#include "byte_fields.hpp"
#include "laz_coder.hpp"
#include "laz_container.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

namespace lazenc {

using zandrel::laz::BitModel;
using zandrel::laz::kMinLength;
using zandrel::laz::kSymbolLengthShift;
using zandrel::laz::SymbolModel;

// Encodes into `out`: `base` is the low end of the range, which a carry may push into bytes
// already written.
struct ArithmeticEncoder {
    std::vector<unsigned char> out;
    uint32_t base = 0;
    uint32_t length = 0xFFFFFFFFu;

    void carry() {
        for (std::size_t i = out.size(); i > 0; --i) {
            if (out[i - 1] != 0xFF) {
                ++out[i - 1];
                return;
            }
            out[i - 1] = 0;
        }
    }
    void renorm() {
        while (length < kMinLength) {
            out.push_back(static_cast<unsigned char>(base >> 24));
            base <<= 8;
            length <<= 8;
        }
    }
    void add(uint32_t x) {
        const uint32_t before = base;
        base += x;
        if (base < before) {
            carry();
        }
    }

    void bit(BitModel& m, unsigned b) {
        const uint32_t x = m.bit0_prob * (length >> 13);
        if (b == 0) {
            length = x;
            ++m.bit0_count;
        } else {
            add(x);
            length -= x;
        }
        renorm();
        if (--m.until_update == 0) {
            m.update();
        }
    }

    template <unsigned Cap> void symbol(SymbolModel<Cap>& m, unsigned s) {
        const uint32_t l = length >> kSymbolLengthShift;
        const uint32_t x = m.dist[s] * l;
        add(x);
        length = s + 1 == m.n ? length - x : m.dist[s + 1] * l - x;
        renorm();
        ++m.count[s];
        if (--m.until_update == 0) {
            m.update();
        }
    }

    // `k` raw bits of `v`, 1 <= k <= 32.
    void bits(unsigned k, uint32_t v) {
        if (k > 19) {
            bits(16, v & 0xFFFFu);
            bits(k - 16, v >> 16);
            return;
        }
        length >>= k;
        add(v * length);
        renorm();
    }

    // The last bytes: a value inside the range, which the decoder's four bytes of look-ahead
    // take, so that it reads exactly the bytes written.
    void done() {
        add(length >> 1);
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<unsigned char>(base >> shift));
        }
    }
};

// The integer compressor of 32 bits and two contexts, as the chunk table uses it.
struct TableCompressor {
    SymbolModel<33> mk[2];
    BitModel corr0;
    SymbolModel<256> corr[33];

    TableCompressor() {
        mk[0].create(33);
        mk[1].create(33);
        for (unsigned i = 1; i <= 32; ++i) {
            corr[i].create(i <= 8 ? 1u << i : 256u);
        }
    }

    void compress(ArithmeticEncoder& e, int32_t prediction, int32_t real, unsigned context) {
        const int64_t c =
            static_cast<int32_t>(static_cast<uint32_t>(real) - static_cast<uint32_t>(prediction));
        if (c == 0 || c == 1) {
            e.symbol(mk[context], 0);
            e.bit(corr0, static_cast<unsigned>(c));
            return;
        }
        // k: positive corrections 2^(k-1)+1 .. 2^k, negative -(2^k-1) .. -2^(k-1).
        unsigned k = 1;
        if (c > 0) {
            while ((int64_t{1} << k) < c) {
                ++k;
            }
        } else {
            while ((int64_t{1} << k) - 1 < -c) {
                ++k;
            }
        }
        e.symbol(mk[context], k);
        if (k == 32) {
            return; // the least correction, -2^31
        }
        const auto s = static_cast<uint32_t>(c > 0 ? c - 1 : c + (int64_t{1} << k) - 1);
        if (k <= 8) {
            e.symbol(corr[k], s);
        } else {
            e.symbol(corr[k], s >> (k - 8));
            e.bits(k - 8, s & ((1u << (k - 8)) - 1));
        }
    }
};

} // namespace lazenc

// A chunk table: version 0, the chunk count, and the coded entries (the point count of each
// chunk only for variable chunks, then its bytes).
inline std::vector<unsigned char> chunk_table(const std::vector<uint32_t>& points,
                                              const std::vector<uint32_t>& bytes, bool variable) {
    std::vector<unsigned char> t(8, 0);
    put<uint32_t>(t, 4, static_cast<uint32_t>(bytes.size()));
    if (bytes.empty()) {
        return t;
    }
    lazenc::ArithmeticEncoder e;
    lazenc::TableCompressor ic;
    uint32_t prev_count = 0, prev_bytes = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (variable) {
            ic.compress(e, static_cast<int32_t>(prev_count), static_cast<int32_t>(points[i]), 0);
            prev_count = points[i];
        }
        ic.compress(e, static_cast<int32_t>(prev_bytes), static_cast<int32_t>(bytes[i]), 1);
        prev_bytes = bytes[i];
    }
    e.done();
    t.insert(t.end(), e.out.begin(), e.out.end());
    return t;
}

// A LAS 1.2 file of point format 1 whose points are compressed in pointwise chunks of one point
// each (the raw record, then the 4 bytes of an empty arithmetic stream), with a chunk table after
// the chunks, or with a chunk table offset that points at itself and no table. Point i lies at
// X = i, Y = 2i, Z = -i (in units of the file), return 1 of 1.
inline std::vector<unsigned char> one_point_chunks(uint32_t points, bool with_table) {
    // The header block (227 bytes), one VLR header (54) and its payload (34 + 6 per item).
    constexpr std::size_t kHeader = 227, kPayload = 34 + 6 * 2, kOffset = kHeader + 54 + kPayload;
    constexpr std::size_t kRecord = 28, kChunk = kRecord + 4;
    std::vector<unsigned char> f(kOffset + 8, 0);
    std::memcpy(f.data(), "LASF", 4);
    f[24] = 1;
    f[25] = 2;
    put<uint16_t>(f, 94, kHeader);
    put<uint32_t>(f, 96, kOffset);
    put<uint32_t>(f, 100, 1);
    f[104] = 0x81;
    put<uint16_t>(f, 105, kRecord);
    put<uint32_t>(f, 107, points);
    put<uint32_t>(f, 111, points);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        put<double>(f, 131 + 8 * axis, 1.0);
    }
    const double last = points == 0 ? 0 : points - 1.0;
    const double max[3] = {last, 2 * last, 0}, min[3] = {0, 0, -last};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        put<double>(f, 179 + 16 * axis, max[axis]);
        put<double>(f, 187 + 16 * axis, min[axis]);
    }
    std::memcpy(f.data() + kHeader + 2, zandrel::laz::kVlrUserId, 16);
    put<uint16_t>(f, kHeader + 18, 22204);
    put<uint16_t>(f, kHeader + 20, kPayload);
    const std::size_t p = kHeader + 54;
    put<uint16_t>(f, p, 2);      // pointwise chunks
    put<uint32_t>(f, p + 12, 1); // of one point
    put<int64_t>(f, p + 16, -1);
    put<int64_t>(f, p + 24, -1);
    put<uint16_t>(f, p + 32, 2);
    put<uint16_t>(f, p + 34, 6); // POINT10, 20 bytes, version 2
    put<uint16_t>(f, p + 36, 20);
    put<uint16_t>(f, p + 38, 2);
    put<uint16_t>(f, p + 40, 7); // GPSTIME11, 8 bytes, version 2
    put<uint16_t>(f, p + 42, 8);
    put<uint16_t>(f, p + 44, 2);
    lazenc::ArithmeticEncoder empty;
    empty.done();
    f.reserve(kOffset + 8 + points * kChunk + 64);
    for (uint32_t i = 0; i < points; ++i) {
        const std::size_t at = f.size();
        f.resize(at + kChunk, 0);
        put<int32_t>(f, at, static_cast<int32_t>(i));
        put<int32_t>(f, at + 4, static_cast<int32_t>(2 * i));
        put<int32_t>(f, at + 8, -static_cast<int32_t>(i));
        f[at + 14] = 0x09; // return 1 of 1
        put<double>(f, at + 20, i * 0.5);
        std::memcpy(&f[at + kRecord], empty.out.data(), 4);
    }
    if (!with_table) {
        put<int64_t>(f, kOffset, static_cast<int64_t>(kOffset));
        return f;
    }
    put<int64_t>(f, kOffset, static_cast<int64_t>(f.size()));
    const std::vector<unsigned char> table =
        chunk_table({}, std::vector<uint32_t>(points, kChunk), false);
    f.insert(f.end(), table.begin(), table.end());
    return f;
}

} // namespace testsupport
