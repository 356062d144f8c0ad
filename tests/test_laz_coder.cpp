// The entropy coder of the LAZ decoder against a plain transcription of its rules: the same byte
// streams decoded by the library's arithmetic decoder, models and integer decompressor (table
// lookups, steps without branches, several bytes of renormalisation at once) and by a reference
// written step by step as the format describes it (a scan for the symbol, a byte at a time) must
// give the same values, the same overrun and the same position. The streams are random bytes, of
// kinds that keep the models flat or make them steep; the streaming median is checked the same
// way against its rule as written.
#include "laz_coder.hpp"
#include "laz_encoder.hpp"
#include "laz_support.hpp"

#include "support.hpp"

#include <memory>
#include <random>
#include <vector>

namespace laz = zandrel::laz;

namespace {

// --- the reference

struct RefDecoder {
    const std::vector<unsigned char>* bytes = nullptr;
    std::size_t at = 0;
    bool overrun = false;
    uint32_t value = 0;
    uint32_t length = 0xFFFFFFFFu;

    explicit RefDecoder(const std::vector<unsigned char>& b) : bytes(&b) {
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | take();
        }
    }
    unsigned take() {
        if (at < bytes->size()) {
            return (*bytes)[at++];
        }
        overrun = true;
        return 0;
    }
    void renorm() {
        while (length < 0x01000000u) {
            value = (value << 8) | take();
            length <<= 8;
        }
    }
};

struct RefBitModel {
    uint32_t bit0_count = 1, bit_count = 2, bit0_prob = 4096, update_cycle = 4, until = 4;

    unsigned decode(RefDecoder& d) {
        const uint32_t x = bit0_prob * (d.length >> 13);
        unsigned bit;
        if (d.value < x) {
            bit = 0;
            d.length = x;
            ++bit0_count;
        } else {
            bit = 1;
            d.value -= x;
            d.length -= x;
        }
        d.renorm();
        if (--until == 0) {
            bit_count += update_cycle;
            if (bit_count > 8192) {
                bit_count = (bit_count + 1) >> 1;
                bit0_count = (bit0_count + 1) >> 1;
                if (bit0_count == bit_count) {
                    ++bit_count;
                }
            }
            bit0_prob = (bit0_count * (0x80000000u / bit_count)) >> 18;
            update_cycle = std::min<uint32_t>((5 * update_cycle) >> 2, 64);
            until = update_cycle;
        }
        return bit;
    }
};

struct RefSymbolModel {
    unsigned n;
    std::vector<uint32_t> count, dist;
    uint32_t total, update_cycle, until;

    explicit RefSymbolModel(unsigned symbols)
        : n(symbols), count(symbols, 1), dist(symbols), total(symbols),
          update_cycle((symbols + 6) >> 1), until((symbols + 6) >> 1) {
        distribute();
    }
    void distribute() {
        const uint32_t scale = 0x80000000u / total;
        uint32_t sum = 0;
        for (unsigned k = 0; k < n; ++k) {
            dist[k] = (scale * sum) >> 16;
            sum += count[k];
        }
    }
    unsigned decode(RefDecoder& d) {
        const uint32_t l = d.length >> 15;
        unsigned s = n - 1;
        while (dist[s] * l > d.value) {
            --s;
        }
        const uint32_t x = dist[s] * l;
        const uint32_t y = s == n - 1 ? d.length : dist[s + 1] * l;
        d.value -= x;
        d.length = y - x;
        d.renorm();
        ++count[s];
        if (--until == 0) {
            total += update_cycle;
            if (total > 32768) {
                total = 0;
                for (uint32_t& c : count) {
                    c = (c + 1) >> 1;
                    total += c;
                }
            }
            distribute();
            update_cycle = std::min((5 * update_cycle) >> 2, (n + 6) * 8);
            until = update_cycle;
        }
        return s;
    }
};

uint32_t ref_bits(RefDecoder& d, unsigned k) {
    if (k > 19) {
        const uint32_t low = ref_bits(d, 16);
        return (ref_bits(d, k - 16) << 16) | low;
    }
    d.length >>= k;
    const uint32_t s = d.value / d.length;
    d.value -= s * d.length;
    d.renorm();
    return s;
}

struct RefInteger {
    unsigned bits;
    std::vector<RefSymbolModel> mk;
    RefBitModel corr0;
    std::vector<RefSymbolModel> corr;
    RefInteger(unsigned b, unsigned contexts) : bits(b), mk(contexts, RefSymbolModel(b + 1)) {
        corr.emplace_back(2); // unused: the classes start at 1
        for (unsigned i = 1; i <= b; ++i) {
            corr.emplace_back(i <= 8 ? 1u << i : 256u);
        }
    }
    int32_t decode(RefDecoder& d, int32_t prediction, unsigned context) {
        const unsigned k = mk[context].decode(d);
        int64_t c;
        if (k == 0) {
            c = corr0.decode(d);
        } else if (k < 32) {
            if (k <= 8) {
                c = corr[k].decode(d);
            } else {
                const uint64_t hi = corr[k].decode(d);
                c = static_cast<int64_t>((hi << (k - 8)) | ref_bits(d, k - 8));
            }
            if (c >= (int64_t{1} << (k - 1))) {
                c += 1;
            } else {
                c -= (int64_t{1} << k) - 1;
            }
        } else {
            c = INT32_MIN;
        }
        int64_t real = static_cast<int32_t>(static_cast<uint32_t>(prediction + c));
        if (bits < 32) {
            if (real < 0) {
                real += int64_t{1} << bits;
            } else if (real >= (int64_t{1} << bits)) {
                real -= int64_t{1} << bits;
            }
        }
        return static_cast<int32_t>(real);
    }
};

// --- the streams

struct StreamCase {
    const char* name;
    // A byte of the stream: the kinds keep the values of the decoder low (steep models, most
    // symbols the first), high, or anywhere.
    unsigned (*byte)(std::mt19937&);
    std::size_t size;
};

const StreamCase kStreams[] = {
    {"uniform", [](std::mt19937& r) { return static_cast<unsigned>(r() & 255u); }, 1 << 16},
    {"mostly_zero",
     [](std::mt19937& r) { return r() % 16 == 0 ? static_cast<unsigned>(r() & 255u) : 0u; },
     1 << 16},
    {"mostly_ff",
     [](std::mt19937& r) { return r() % 16 == 0 ? static_cast<unsigned>(r() & 255u) : 255u; },
     1 << 16},
    {"runs", [](std::mt19937& r) { return r() % 64 < 60 ? 0u
                                          : r() % 2     ? 255u
                                                        : 128u; }, 1 << 16},
    // Short: the decoders run past the end, with a few bytes left at each step.
    {"short", [](std::mt19937& r) { return static_cast<unsigned>(r() & 255u); }, 37},
};

// Models of every size class the items use (a binary search up to 16 symbols, a table above),
// raw bits of every width, bit models and integer decompressors of 16 and 32 bits, called in a
// random order that both sides follow.
template <class Decoder> void decode_as_the_rules_are_written(const StreamCase& c) {
    std::mt19937 make(7);
    std::vector<unsigned char> bytes(c.size);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(c.byte(make));
    }

    laz::ByteSource source = laz::memory_source(bytes.data(), bytes.size());
    Decoder dec;
    dec.init(source);
    RefDecoder ref(bytes);

    laz::SymbolModel<16> small[3];
    laz::SymbolModel<256> mid[3];
    laz::SymbolModel<2048> large;
    std::vector<RefSymbolModel> ref_small, ref_mid, ref_large;
    const unsigned small_n[3] = {3, 13, 16}, mid_n[3] = {33, 128, 256};
    for (int i = 0; i < 3; ++i) {
        small[i].create(small_n[i]);
        ref_small.emplace_back(small_n[i]);
        mid[i].create(mid_n[i]);
        ref_mid.emplace_back(mid_n[i]);
    }
    large.create(515);
    ref_large.emplace_back(515);
    laz::BitModel bit;
    RefBitModel ref_bit;
    auto ic16 = std::make_unique<laz::IntegerDecoder<16, 4>>();
    auto ic32 = std::make_unique<laz::IntegerDecoder<32, 22>>();
    ic16->reset();
    ic32->reset();
    RefInteger ref16(16, 4), ref32(32, 22);

    std::mt19937 order(11);
    for (int step = 0; step < 40000; ++step) {
        const unsigned op = order() % 9;
        uint64_t got = 0, want = 0;
        if (op < 3) {
            got = dec.symbol(small[op]);
            want = ref_small[op].decode(ref);
        } else if (op < 6) {
            got = dec.symbol(mid[op - 3]);
            want = ref_mid[op - 3].decode(ref);
        } else if (op == 6) {
            if (order() % 2 == 0) {
                got = dec.symbol(large);
                want = ref_large[0].decode(ref);
            } else {
                got = dec.bit(bit);
                want = ref_bit.decode(ref);
            }
        } else if (op == 7) {
            const unsigned k = 1 + order() % 32;
            got = dec.bits(k);
            want = ref_bits(ref, k);
        } else {
            const auto prediction = static_cast<int32_t>(order());
            if (order() % 2 == 0) {
                const unsigned context = order() % 4;
                const int32_t p16 = prediction & 0xFFFF;
                got = static_cast<uint16_t>(ic16->decompress(dec, p16, context));
                want = static_cast<uint16_t>(ref16.decode(ref, p16, context));
            } else {
                const unsigned context = order() % 22;
                got = static_cast<uint32_t>(ic32->decompress(dec, prediction, context));
                want = static_cast<uint32_t>(ref32.decode(ref, prediction, context));
            }
        }
        ASSERT_EQ(got, want) << "step " << step << ", operation " << op;
        ASSERT_EQ(dec.overrun(), ref.overrun) << "step " << step;
        ASSERT_EQ(dec.position(), ref.at) << "step " << step;
        ASSERT_EQ(dec.value, ref.value) << "step " << step;
        ASSERT_EQ(dec.length, ref.length) << "step " << step;
    }
}

class CoderStreams : public testing::TestWithParam<StreamCase> {};

// Both styles of renormalisation: a branch on the length, and the bytes taken without one.
TEST_P(CoderStreams, DecodeAsTheRulesAreWritten) {
    decode_as_the_rules_are_written<laz::ArithmeticDecoder>(GetParam());
}

TEST_P(CoderStreams, DecodeAsTheRulesAreWrittenWithoutBranches) {
    decode_as_the_rules_are_written<laz::FlatDecoder>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Laz, CoderStreams, testing::ValuesIn(kStreams), testsupport::CaseName{});

// The median's rule as written: a value below the middle one shifts the lower values up and goes
// in where it belongs, and so on.
struct RefMedian {
    int32_t v[5] = {0, 0, 0, 0, 0};
    bool high = true;

    void add(int32_t x) {
        if (high) {
            if (x < v[2]) {
                v[4] = v[3];
                v[3] = v[2];
                if (x < v[0]) {
                    v[2] = v[1];
                    v[1] = v[0];
                    v[0] = x;
                } else if (x < v[1]) {
                    v[2] = v[1];
                    v[1] = x;
                } else {
                    v[2] = x;
                }
            } else {
                if (x < v[3]) {
                    v[4] = v[3];
                    v[3] = x;
                } else {
                    v[4] = x;
                }
                high = false;
            }
        } else {
            if (v[2] < x) {
                v[0] = v[1];
                v[1] = v[2];
                if (v[4] < x) {
                    v[2] = v[3];
                    v[3] = v[4];
                    v[4] = x;
                } else if (v[3] < x) {
                    v[2] = v[3];
                    v[3] = x;
                } else {
                    v[2] = x;
                }
            } else {
                if (v[1] < x) {
                    v[0] = v[1];
                    v[1] = x;
                } else {
                    v[0] = x;
                }
                high = true;
            }
        }
    }
};

// Values from a narrow range (many ties with each other and with the zeros it starts from), a
// wide one, and the extremes.
TEST(LazMedian, FollowsItsRuleAsWritten) {
    std::mt19937 r(3);
    const auto narrow = [&] { return static_cast<int32_t>(r() % 7) - 3; };
    const auto wide = [&] { return static_cast<int32_t>(r()); };
    const auto extreme = [&] {
        const int32_t e[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
        return e[r() % 7];
    };
    for (int sequence = 0; sequence < 300; ++sequence) {
        laz::StreamingMedian m;
        RefMedian ref;
        for (int i = 0; i < 200; ++i) {
            const unsigned kind = (sequence + i / 50) % 3;
            const int32_t x = kind == 0 ? narrow() : kind == 1 ? wide() : extreme();
            m.add(x);
            ref.add(x);
            ASSERT_EQ(m.get(), ref.v[2]) << "sequence " << sequence << ", value " << i;
            ASSERT_TRUE(std::equal(m.v, m.v + 5, ref.v)) << "sequence " << sequence;
            ASSERT_EQ(m.high, ref.high) << "sequence " << sequence;
        }
    }
}

// The tests' encoder of chunk tables, which their fixtures and the benchmarks build files with:
// what it writes, the table cursor reads back, to its last byte. Entries of every size of
// correction: small and large steps, from 0 to 2^32 - 1 and back, and the least correction
// (-2^31).
TEST(LazTableEncoder, WritesWhatTheTableCursorReads) {
    std::mt19937 r(11);
    std::vector<uint32_t> points, bytes;
    for (int i = 0; i < 2000; ++i) {
        points.push_back(r() >> (r() % 32));
        bytes.push_back(i % 3 == 0 ? bytes.empty() ? 0 : bytes.back() : r() >> (r() % 32));
    }
    points.insert(points.end(), {0u, 0xFFFFFFFFu, 0u, 0x80000000u, 0u, 1u, 2u});
    bytes.insert(bytes.end(), {0x80000000u, 0u, 0xFFFFFFFFu, 1u, 0u, 0u, 0u});
    for (const bool variable : {true, false}) {
        const testsupport::Bytes table = testsupport::chunk_table(points, bytes, variable);
        ASSERT_EQ(testsupport::get<uint32_t>(table, 0), 0u);
        ASSERT_EQ(testsupport::get<uint32_t>(table, 4), bytes.size());
        laz::detail::Plan plan;
        plan.variable = variable;
        plan.table_offset = 0;
        plan.data_end = table.size();
        testsupport::MemoryIo io{&table};
        testsupport::Bytes buffer(laz::kWindowBytes);
        laz::detail::TableCursor<testsupport::MemoryIo> cursor;
        ASSERT_TRUE(cursor.start(io, buffer.data(), plan));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            uint64_t count = 0, size = 0;
            cursor.next(count, size);
            if (variable) {
                ASSERT_EQ(count, points[i]) << "entry " << i;
            }
            ASSERT_EQ(size, bytes[i]) << "entry " << i;
        }
        EXPECT_FALSE(cursor.overrun());
        EXPECT_EQ(cursor.dec.position(), table.size() - 8);
    }
}

} // namespace
