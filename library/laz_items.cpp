// The item decoders and the chunk loops. Every loop is a template over the item list, so that a
// file's loop is chosen once, when its decoder is set up, and decodes each point with no branch on
// the point format and no indirect call.
#include "laz_items.hpp"

#include "bytes.hpp"

#include <bit>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace zandrel::laz {

// When set, record_batch returns nullptr, so every init that asks for a full decode fails as if
// the batch memory could not be had; recounts take no batch and are not affected by it.
std::atomic<bool> refuse_record_batches{false};

namespace {

// Adds in unsigned arithmetic and casts back, so a sum past the int32 range wraps modulo 2^32
// instead of overflowing a signed value: 2147483647 + 1 gives -2147483648.
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The low 32 bits of a product, as a signed value.
int32_t wrap_mul(int64_t a, int32_t b) {
    // The product is taken in 64 bits, where the multipliers used here (at most 500 in size times
    // an int32 step) cannot overflow, then cut to its low 32 bits: 3 × 1073741824 = 3221225472
    // becomes -1073741824.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a * b)));
}

// Sign-extends `b` to 64 bits before the unsigned add, so a negative step subtracts (a = 100, b =
// -3 gives 97) and the sum wraps modulo 2^64; the GPS decoder adds its steps to the raw bit
// pattern of a time this way.
uint64_t add_signed(uint64_t a, int32_t b) {
    return a + static_cast<uint64_t>(static_cast<int64_t>(b));
}

// Takes raw memory with malloc and constructs a T in it, returning nullptr on failure instead of
// throwing; the objects made here are given back with std::free, so an owner that needs a
// destructor run calls it itself, as ~LayeredDecoder does for FullState.
template <typename T> T* make() {
    void* p = std::malloc(sizeof(T));
    return p == nullptr ? nullptr : ::new (p) T;
}

// A predictor class from the number of returns n and the return number r (0 to 7).
constexpr uint8_t kReturnMap8[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},
    {13, 1, 2, 4, 7, 11, 11, 10},    {12, 3, 4, 5, 8, 12, 12, 11},
    {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15},
};

// The same for the 4-bit returns of POINT14 (0 to 15), in six classes.
constexpr uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5},
    {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3},
    {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

template <unsigned N> using Model = SymbolModel<N>;

// Sets each model's symbol count to 0, which marks it as not made yet; the decode paths call
// ensure() before every use, so only the models a chunk actually reaches are built, and each chunk
// starts from fresh ones.
template <unsigned Cap, std::size_t Count> void forget(Model<Cap> (&models)[Count]) {
    for (auto& m : models) {
        m.n = 0;
    }
}

// --- POINT10 version 2: the core of formats 0-5 (20 bytes)

struct Point10 {
    // The point last decoded: each field of the next point is predicted from these, and write()
    // copies them out.
    int32_t x = 0, y = 0, z = 0;
    uint16_t intensity = 0;
    uint8_t bit_byte = 0, classification = 0, scan_angle = 0, user_data = 0;
    uint16_t psid = 0;

    // The histories by return class: last intensity and the medians of recent X and Y steps
    // indexed by m from kReturnMap8, the last Z by l = |n - r| (0 to 7).
    uint16_t last_intensity[16];
    StreamingMedian last_x_diff[16], last_y_diff[16];
    int32_t last_height[8];
    // m_changed decodes the 6-bit mask of changed fields; the other symbol models are chosen by
    // the previous value of their own field, m_scan_angle by bit 6 of the bit byte.
    Model<64> m_changed;
    Model<256> m_bit_byte[256], m_classification[256], m_scan_angle[2], m_user_data[256];
    IntegerDecoder<16, 4> ic_intensity;
    IntegerDecoder<16, 1> ic_psid;
    IntegerDecoder<32, 2> ic_dx;
    IntegerDecoder<32, 22> ic_dy;
    IntegerDecoder<32, 20> ic_z;

    // Starts a chunk from its raw first record (X, Y, Z at 0, 4, 8, intensity at 12, then bit
    // byte, classification, scan angle, user data and point source id at 14 to 19); every history,
    // model and integer decoder is reset, so a chunk decodes without anything from the chunk
    // before.
    void first(const unsigned char* raw) {
        x = load<int32_t>(raw, 0);
        y = load<int32_t>(raw, 4);
        z = load<int32_t>(raw, 8);
        intensity = 0; // the first point's intensity predicts nothing
        bit_byte = raw[14];
        classification = raw[15];
        scan_angle = raw[16];
        user_data = raw[17];
        psid = load<uint16_t>(raw, 18);
        std::memset(last_intensity, 0, sizeof last_intensity);
        std::memset(last_height, 0, sizeof last_height);
        for (std::size_t i = 0; i < 16; ++i) {
            last_x_diff[i] = StreamingMedian{};
            last_y_diff[i] = StreamingMedian{};
        }
        // The changed-mask model is made now, as every point reads it; the per-value models are
        // only forgotten and are made on first use.
        m_changed.create(64);
        forget(m_bit_byte);
        forget(m_classification);
        forget(m_scan_angle);
        forget(m_user_data);
        ic_intensity.reset();
        ic_psid.reset();
        ic_dx.reset();
        ic_dy.reset();
        ic_z.reset();
    }

    // Decodes the next point in place: the mask first, then each flagged field, then X, Y and Z,
    // which are decoded for every point. Mask bits 32, 16, 8, 4, 2, 1 flag bit byte, intensity,
    // classification, scan angle, user data and point source id; an unflagged field keeps its
    // value, except intensity, which takes the last intensity of the point's return class.
    ZANDREL_ALWAYS_INLINE void next(ArithmeticDecoder& dec) {
        const unsigned changed = dec.symbol(m_changed);
        if (changed & 32) {
            Model<256>& m = m_bit_byte[bit_byte];
            m.ensure(256);
            bit_byte = static_cast<uint8_t>(dec.symbol(m));
        }
        // r is the return number (bits 0-2) and n the number of returns (bits 3-5) of the bit byte
        // just decoded; m selects the histories that predict, and l = |n - r| the Z slot: n = 3, r
        // = 1 gives l = 2.
        const unsigned r = bit_byte & 7u;
        const unsigned n = (bit_byte >> 3) & 7u;
        const unsigned m = kReturnMap8[n][r];
        const unsigned l = n > r ? n - r : r - n;
        if (changed & 16) {
            intensity = static_cast<uint16_t>(
                ic_intensity.decompress(dec, last_intensity[m], m < 3 ? m : 3));
            last_intensity[m] = intensity;
        } else {
            intensity = last_intensity[m];
        }
        if (changed & 8) {
            Model<256>& c = m_classification[classification];
            c.ensure(256);
            classification = static_cast<uint8_t>(dec.symbol(c));
        }
        if (changed & 4) {
            Model<256>& a = m_scan_angle[(bit_byte >> 6) & 1u];
            a.ensure(256);
            // The scan angle is coded as a change: the symbol is added to the last angle modulo
            // 256, under the model of the bit byte's bit 6.
            scan_angle = static_cast<uint8_t>(scan_angle + dec.symbol(a));
        }
        if (changed & 2) {
            Model<256>& u = m_user_data[user_data];
            u.ensure(256);
            user_data = static_cast<uint8_t>(dec.symbol(u));
        }
        if (changed & 1) {
            psid = static_cast<uint16_t>(ic_psid.decompress(dec, psid, 0));
        }
        // `one` is 1 for a single-return point and is X's context; Y adds ic_dx.k left by X's
        // decode, rounded down to even and capped at 20, so kx = 7 with n = 1 gives 1 + 6 = 7, at
        // most 21 of ic_dy's 22 contexts. Z uses the mean of both k values capped at 18, at most
        // 19 of ic_z's 20.
        const unsigned one = n == 1 ? 1u : 0u;
        const int32_t dx = ic_dx.decompress(dec, last_x_diff[m].get(), one);
        x = wrap_add(x, dx);
        last_x_diff[m].add(dx);
        const unsigned kx = ic_dx.k;
        const int32_t dy =
            ic_dy.decompress(dec, last_y_diff[m].get(), one + (kx < 20 ? kx & ~1u : 20u));
        y = wrap_add(y, dy);
        last_y_diff[m].add(dy);
        const unsigned kz = (ic_dx.k + ic_dy.k) / 2;
        // Z is predicted from the last Z of the same |n - r| slot, not from this point's X or Y,
        // and its absolute value replaces that slot.
        z = ic_z.decompress(dec, last_height[l], one + (kz < 18 ? kz & ~1u : 18u));
        last_height[l] = z;
    }

    // Writes the 20-byte record in the layout first() reads, from the current state.
    void write(unsigned char* out) const {
        store(out, 0, x);
        store(out, 4, y);
        store(out, 8, z);
        store(out, 12, intensity);
        out[14] = bit_byte;
        out[15] = classification;
        out[16] = scan_angle;
        out[17] = user_data;
        store(out, 18, psid);
    }
};

// --- GPS time, versions 2 (GPSTIME11) and 3 (in POINT14): the time as the 64-bit pattern of
// its double, predicted from up to four sequences of constant steps.

struct GpsState {
    // `last` is the sequence the current time belongs to and `next` the slot the next full time
    // takes, round robin; each of the four sequences keeps its last time, its step (0 when none is
    // known) and a count of steps that did not follow it.
    unsigned last = 0, next = 0;
    uint64_t times[4] = {0, 0, 0, 0};
    int32_t diffs[4] = {0, 0, 0, 0};
    int32_t extreme[4] = {0, 0, 0, 0};

    // Clears all four sequences and puts the chunk's first time in sequence 0 with no step known,
    // so the next point is decoded through the zero-step branch.
    void start(uint64_t time) { *this = GpsState{0, 0, {time, 0, 0, 0}, {}, {}}; }
};

// `Layered`: the codes of version 3, which has no "unchanged" code (the point's changed bits say
// that the time changed).
template <bool Layered, unsigned Multi>
ZANDREL_ALWAYS_INLINE void decode_gps(ArithmeticDecoder& dec, GpsState& g, Model<Multi>& m_multi,
                                      Model<Layered ? 5 : 6>& m_zero, IntegerDecoder<32, 9>& ic) {
    // The two versions differ in their symbols: version 3's zero-step model lacks the "unchanged"
    // symbol 0 and its step model lacks 511 "unchanged", so these codes are one lower than in
    // version 2.
    constexpr unsigned kZeroFull = Layered ? 1 : 2;     // full time after a zero step
    constexpr unsigned kZeroJump = Layered ? 2 : 3;     // first sequence switch
    constexpr unsigned kCodeFull = Layered ? 511 : 512; // full time after a step
    // bump counts a step that did not follow the sequence's step; once the count passes 3 the
    // sequence takes that step as its own and the count restarts. A step of exactly the known
    // size, a new first step or a full time also resets the count.
    const auto bump = [&](int32_t d) {
        if (++g.extreme[g.last] > 3) {
            g.diffs[g.last] = d;
            g.extreme[g.last] = 0;
        }
    };
    // A full time: the next slot round robin becomes the current sequence; its high 32 bits are
    // coded against the high half of the time being left (context 8), its low 32 bits are read
    // raw, and it has no step yet.
    const auto full = [&] {
        g.next = (g.next + 1) & 3u;
        const auto high = static_cast<int32_t>(static_cast<uint32_t>(g.times[g.last] >> 32));
        const int32_t hi = ic.decompress(dec, high, 8);
        const uint32_t lo = dec.u32();
        g.times[g.next] = (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | lo;
        g.last = g.next;
        g.diffs[g.last] = 0;
        g.extreme[g.last] = 0;
    };
    // A writer codes at most one switch of sequence per point; a corrupt stream could code
    // switch after switch, and gets four.
    for (int switches = 0; switches <= 4; ++switches) {
        // With no step known, the zero-step model says: unchanged (version 2 only), a first step
        // coded against 0, a full time, or a switch to the sequence 1 to 3 slots on, after which
        // the loop decodes again in that sequence. Version 2 example: s = 4 gives last + 4 - 3 +
        // 1, two slots on.
        if (g.diffs[g.last] == 0) {
            const unsigned s = dec.symbol(m_zero);
            if (!Layered && s == 0) {
                return; // unchanged
            }
            if (s == kZeroFull - 1) {
                g.diffs[g.last] = ic.decompress(dec, 0, 0);
                g.times[g.last] = add_signed(g.times[g.last], g.diffs[g.last]);
                g.extreme[g.last] = 0;
            } else if (s == kZeroFull) {
                full();
            } else {
                g.last = (g.last + s - kZeroJump + 1) & 3u;
                continue;
            }
            return;
        }
        // With a step known: s = 1 is a step coded against the known step; 0 a step near zero; 2
        // to 499 that many steps; 500 five hundred; 501 to 509 minus 1 to minus 9; 510 minus ten.
        // Codes above 510 mean a full time, (version 2) unchanged, or a sequence switch.
        const unsigned s = dec.symbol(m_multi);
        if (s == 1) {
            g.times[g.last] = add_signed(g.times[g.last], ic.decompress(dec, g.diffs[g.last], 1));
            g.extreme[g.last] = 0;
            return;
        }
        if (s < 511) {
            const int32_t diff = g.diffs[g.last];
            int32_t d;
            if (s == 0) {
                d = ic.decompress(dec, 0, 7);
                bump(d);
            } else if (s < 500) {
                // The prediction is s times the known step, wrapped to 32 bits: s = 3 with step
                // 1000 predicts 3000; the decoded d is the whole step that is then added to the
                // time.
                d = ic.decompress(dec, wrap_mul(s, diff), s < 10 ? 2 : 3);
            } else if (s == 500) {
                d = ic.decompress(dec, wrap_mul(500, diff), 4);
                bump(d);
            } else {
                const int t = 500 - static_cast<int>(s);
                if (t > -10) {
                    d = ic.decompress(dec, wrap_mul(t, diff), 5);
                } else {
                    d = ic.decompress(dec, wrap_mul(-10, diff), 6);
                    bump(d);
                }
            }
            g.times[g.last] = add_signed(g.times[g.last], d);
            return;
        }
        if (s == kCodeFull) {
            full();
            return;
        }
        if (!Layered && s == 511) {
            return; // unchanged
        }
        // The remaining codes switch sequence by s - kCodeFull slots modulo 4 (version 2: 513
        // moves one on) and decode this point again there. When the loop runs out, the point keeps
        // the time of the sequence it ended in.
        g.last = (g.last + s - kCodeFull) & 3u;
    }
}

// The version 2 GPS item of the pointwise records: 8 bytes, the time kept as the bit pattern of
// its double.
struct GpsTime11 {
    GpsState g;
    Model<516> m_multi;
    Model<6> m_zero;
    IntegerDecoder<32, 9> ic;

    void first(const unsigned char* raw) {
        g.start(load<uint64_t>(raw, 0));
        m_multi.create(516);
        m_zero.create(6);
        ic.reset();
    }
    ZANDREL_ALWAYS_INLINE void next(ArithmeticDecoder& dec) {
        decode_gps<false>(dec, g, m_multi, m_zero, ic);
    }
    // Writes the current sequence's time, which next() left as it was when the point's time did
    // not change.
    void write(unsigned char* out) const { store(out, 0, g.times[g.last]); }
};

// --- RGB, versions 2 and 3

struct RgbModels {
    // `used` decodes one bit per coded byte: 1 and 2 red low and high, 4 and 8 green, 16 and 32
    // blue, and 64 when green and blue are coded apart from red; each byte has its own model, made
    // fresh per chunk.
    Model<128> used;
    Model<256> rl, rh, gl, gh, bl, bh;
    void create() {
        used.create(128);
        for (Model<256>* m : {&rl, &rh, &gl, &gh, &bl, &bh}) {
            m->create(256);
        }
    }
};

// Clamps a prediction to the byte range 0 to 255.
unsigned clamp_byte(int v) {
    return v < 0 ? 0u : v > 255 ? 255u : static_cast<unsigned>(v);
}

// Decodes a colour predicted from `c` (red, green, blue) into `c`.
ZANDREL_ALWAYS_INLINE void decode_rgb(ArithmeticDecoder& dec, RgbModels& m, uint16_t c[3]) {
    // Each coded byte is its symbol added modulo 256 to a prediction; red's prediction is simply
    // its last value, and an uncoded byte keeps it.
    const unsigned s = dec.symbol(m.used);
    const auto lo = [](unsigned v) { return static_cast<int>(v & 255u); };
    const auto hi = [](unsigned v) { return static_cast<int>(v >> 8); };
    const int r_lo = (s & 1) ? static_cast<uint8_t>(dec.symbol(m.rl) + lo(c[0])) : lo(c[0]);
    const int r_hi = (s & 2) ? static_cast<uint8_t>(dec.symbol(m.rh) + hi(c[0])) : hi(c[0]);
    const auto r = static_cast<uint16_t>(r_hi << 8 | r_lo);
    // Green is predicted by adding red's change to the last green, clamped to a byte, and blue by
    // adding the mean of red's and green's changes. Low bytes example: last red, green, blue 100,
    // 90, 80 and new red 110 give d = 10 and a green prediction of 100; symbol 3 makes 103, so
    // blue's prediction is 80 + (10 + 13) / 2 = 91.
    if (s & 64) {
        int d = r_lo - lo(c[0]);
        const int g_lo =
            (s & 4) ? static_cast<uint8_t>(dec.symbol(m.gl) + clamp_byte(d + lo(c[1]))) : lo(c[1]);
        int b_lo = lo(c[2]);
        if (s & 16) {
            const int d2 = (d + g_lo - lo(c[1])) / 2;
            b_lo = static_cast<uint8_t>(dec.symbol(m.bl) + clamp_byte(d2 + lo(c[2])));
        }
        d = r_hi - hi(c[0]);
        const int g_hi =
            (s & 8) ? static_cast<uint8_t>(dec.symbol(m.gh) + clamp_byte(d + hi(c[1]))) : hi(c[1]);
        int b_hi = hi(c[2]);
        if (s & 32) {
            const int d2 = (d + g_hi - hi(c[1])) / 2;
            b_hi = static_cast<uint8_t>(dec.symbol(m.bh) + clamp_byte(d2 + hi(c[2])));
        }
        c[1] = static_cast<uint16_t>(g_hi << 8 | g_lo);
        c[2] = static_cast<uint16_t>(b_hi << 8 | b_lo);
    } else {
        // Without bit 64 the colour is grey: green and blue take red's new value.
        c[1] = r;
        c[2] = r;
    }
    // Red is stored last because the green and blue predictions above read the old red from c[0].
    c[0] = r;
}

void load_rgb(const unsigned char* raw, uint16_t c[3]) {
    for (std::size_t i = 0; i < 3; ++i) {
        c[i] = load<uint16_t>(raw, 2 * i);
    }
}

void store_rgb(unsigned char* out, const uint16_t c[3]) {
    for (std::size_t i = 0; i < 3; ++i) {
        store(out, 2 * i, c[i]);
    }
}

// The version 2 RGB item: the last colour and models made fresh for each chunk.
struct Rgb12 {
    uint16_t last[3];
    RgbModels m;
    void first(const unsigned char* raw) {
        load_rgb(raw, last);
        m.create();
    }
    ZANDREL_ALWAYS_INLINE void next(ArithmeticDecoder& dec) { decode_rgb(dec, m, last); }
    void write(unsigned char* out) const { store_rgb(out, last); }
};

// --- BYTE version 2: n extra bytes, each its own model. Its arrays follow the state in memory.

struct Bytes2 {
    // n and the model array `m` are set by PointwiseDecoder::init, which owns the array; `last`
    // holds the previous point's bytes, each coded as a change modulo 256.
    unsigned n = 0;
    unsigned char last[kMostExtraBytes];
    Model<256>* m = nullptr; // n models, taken when the decoder is set up

    void first(const unsigned char* raw) {
        std::memcpy(last, raw, n);
        for (unsigned i = 0; i < n; ++i) {
            m[i].create(256);
        }
    }
    ZANDREL_ALWAYS_INLINE void next(ArithmeticDecoder& dec) {
        for (unsigned i = 0; i < n; ++i) {
            last[i] = static_cast<unsigned char>(last[i] + dec.symbol(m[i]));
        }
    }
    void write(unsigned char* out) const { std::memcpy(out, last, n); }
};

} // namespace

// Counts a chunk's raw first record into a tally: its X, Y, Z and return number, 3 bits wide for
// POINT10 and 4 for POINT14 (`four_bits`); the loops add the decoded points and count their
// records once at the end.
void tally_raw(Tally& t, const unsigned char* record, bool four_bits) {
    t.add(load<int32_t>(record, 0), load<int32_t>(record, 4), load<int32_t>(record, 8),
          record[14] & (four_bits ? 15u : 7u));
    ++t.records;
}

// --- the pointwise chunk loops

struct PointwiseDecoder::State {
    // The item states in record order; a loop uses only those its template flags name, POINT10
    // always making the first 20 bytes.
    Point10 point;
    GpsTime11 gps;
    Rgb12 rgb;
    Bytes2 bytes;
};

namespace {

// Each item starts from its own slice of the raw record: POINT10 at 0, then GPS time (8 bytes),
// RGB (6) and the extra bytes, each offset counting only the items present; an item set with GPS
// time and RGB starts RGB at 28.
template <bool Gps, bool Rgb, bool Extra>
ZANDREL_ALWAYS_INLINE void pointwise_first(PointwiseDecoder::State& s, const unsigned char* raw) {
    s.point.first(raw);
    std::size_t at = 20;
    if constexpr (Gps) {
        s.gps.first(raw + at);
        at += 8;
    }
    if constexpr (Rgb) {
        s.rgb.first(raw + at);
        at += 6;
    }
    if constexpr (Extra) {
        s.bytes.first(raw + at);
    }
}

template <bool Gps, bool Rgb, bool Extra>
ZANDREL_ALWAYS_INLINE void pointwise_next(PointwiseDecoder::State& s, ArithmeticDecoder& dec) {
    // Items decode in record order from the one arithmetic decoder, as a pointwise chunk
    // interleaves them in a single stream.
    s.point.next(dec);
    if constexpr (Gps) {
        s.gps.next(dec);
    }
    if constexpr (Rgb) {
        s.rgb.next(dec);
    }
    if constexpr (Extra) {
        s.bytes.next(dec);
    }
}

template <bool Gps, bool Rgb, bool Extra>
void pointwise_write(const PointwiseDecoder::State& s, unsigned char* out) {
    s.point.write(out);
    std::size_t at = 20;
    if constexpr (Gps) {
        s.gps.write(out + at);
        at += 8;
    }
    if constexpr (Rgb) {
        s.rgb.write(out + at);
        at += 6;
    }
    if constexpr (Extra) {
        s.bytes.write(out + at);
    }
}

// Points 2 .. n of a chunk, after its first record and the decoder's start.
template <bool Gps, bool Rgb, bool Extra>
ChunkEnd pointwise_recount(PointwiseDecoder::State& s, ArithmeticDecoder& chunk_dec, uint64_t n,
                           Tally& t) {
    ArithmeticDecoder dec = chunk_dec; // in a local, which stays in registers
    Tally local = t;
    // `done` counts the chunk's points, the raw first one included; a point whose decode needed a
    // byte past the chunk is neither tallied nor counted, and the loop stops there.
    uint64_t done = 1;
    for (; done < n; ++done) {
        pointwise_next<Gps, Rgb, Extra>(s, dec);
        if (dec.overrun()) [[unlikely]] {
            break;
        }
        local.add(s.point.x, s.point.y, s.point.z, s.point.bit_byte & 7u);
    }
    // The records decoded after the first are counted once here; tally_raw counted the first.
    local.records += done - 1;
    t = local;
    chunk_dec = dec;
    // The second value is true when the loop stopped before n points, i.e. on an overrun.
    return {done, done < n};
}

// The full decode of a pointwise chunk's points 2 to n into `batch`, which holds batch_records
// records of `length` bytes and goes to the sink each time it fills.
template <bool Gps, bool Rgb, bool Extra>
ChunkEnd pointwise_decode(PointwiseDecoder::State& s, ArithmeticDecoder& dec, uint64_t n,
                          const RecordSink& sink, unsigned char* batch, std::size_t batch_records) {
    const std::size_t length = 20 + (Gps ? 8 : 0) + (Rgb ? 6 : 0) + (Extra ? s.bytes.n : 0);
    uint64_t done = 1;
    std::size_t held = 0;
    for (; done < n; ++done) {
        pointwise_next<Gps, Rgb, Extra>(s, dec);
        if (dec.overrun()) [[unlikely]] {
            break;
        }
        pointwise_write<Gps, Rgb, Extra>(s, batch + held * length);
        if (++held == batch_records) {
            // A false from the sink stops the chunk at once, reported without an overrun.
            if (!sink.put(sink.ctx, batch, held)) {
                return {done, false};
            }
            held = 0;
        }
    }
    // The part-filled last batch is delivered also after an overrun, so the points decoded before
    // it reach the sink.
    if (held > 0) {
        sink.put(sink.ctx, batch, held);
    }
    return {done, done < n};
}

// The three entry points of one item combination, fixed together so one index picks all of them.
struct PointwiseLoops {
    ChunkEnd (*recount)(PointwiseDecoder::State&, ArithmeticDecoder&, uint64_t, Tally&);
    ChunkEnd (*decode)(PointwiseDecoder::State&, ArithmeticDecoder&, uint64_t, const RecordSink&,
                       unsigned char*, std::size_t);
    void (*first)(PointwiseDecoder::State&, const unsigned char*);
};

template <bool Gps, bool Rgb, bool Extra> constexpr PointwiseLoops pointwise_loops() {
    return {&pointwise_recount<Gps, Rgb, Extra>, &pointwise_decode<Gps, Rgb, Extra>,
            &pointwise_first<Gps, Rgb, Extra>};
}

// By (GPS time, RGB, extra bytes) as bits 0, 1, 2 of the index.
constexpr PointwiseLoops kPointwiseLoops[8] = {
    pointwise_loops<false, false, false>(), pointwise_loops<true, false, false>(),
    pointwise_loops<false, true, false>(),  pointwise_loops<true, true, false>(),
    pointwise_loops<false, false, true>(),  pointwise_loops<true, false, true>(),
    pointwise_loops<false, true, true>(),   pointwise_loops<true, true, true>(),
};

const PointwiseLoops& loops_of(const ItemSet& items) {
    // The index packs GPS, RGB and extra bytes as bits 0, 1 and 2: GPS and RGB without extra bytes
    // give 3.
    return kPointwiseLoops[(items.gps ? 1 : 0) | (items.rgb ? 2 : 0) | (items.extra > 0 ? 4 : 0)];
}

// A batch of decoded records: at least one, about 256 KiB.
std::size_t batch_records_for(std::size_t record_length) {
    // 34-byte records give 262144 / 34 = 7710 records per batch; a record longer than 256 KiB
    // still gets a batch of one.
    const std::size_t n = (std::size_t{1} << 18) / record_length;
    return n == 0 ? 1 : n;
}

unsigned char* record_batch(std::size_t bytes) {
    if (refuse_record_batches.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return static_cast<unsigned char*>(std::malloc(bytes));
}

} // namespace

PointwiseDecoder::~PointwiseDecoder() {
    if (state_ != nullptr) {
        // The extra-byte models are a separate allocation reached through the state, so they are
        // freed before it.
        std::free(state_->bytes.m);
    }
    std::free(state_);
    std::free(batch_);
}

// Sets the decoder up for one item set, reusing the state of an earlier init; `full` also takes
// the record batch that decode() fills. Layered sets, and more extra bytes than the raw
// first-record buffers of recount() and decode() hold, are refused.
bool PointwiseDecoder::init(const ItemSet& items, bool full) {
    if (items.layered || items.extra > kMostExtraBytes) {
        return false;
    }
    items_ = items;
    if (state_ == nullptr) {
        state_ = make<State>();
        if (state_ == nullptr) {
            return false;
        }
    }
    // The model array is replaced only when the new set has more extra bytes than the current
    // count; when that malloc fails the count drops to 0, matching the empty array.
    if (items.extra > state_->bytes.n) {
        std::free(state_->bytes.m);
        state_->bytes.m = static_cast<Model<256>*>(std::malloc(sizeof(Model<256>) * items.extra));
        if (state_->bytes.m == nullptr) {
            state_->bytes.n = 0;
            return false;
        }
        for (std::size_t i = 0; i < items.extra; ++i) {
            ::new (&state_->bytes.m[i]) Model<256>;
        }
    }
    state_->bytes.n = items.extra;
    // The two loops are fixed here; the first-point function is looked up per chunk through
    // loops_of.
    recount_ = loops_of(items).recount;
    decode_ = loops_of(items).decode;
    if (full) {
        batch_records_ = batch_records_for(items.record_length);
        std::free(batch_);
        batch_ = record_batch(batch_records_ * items.record_length);
        return batch_ != nullptr;
    }
    return true;
}

// Counts one pointwise chunk of n points: the first record is read raw, then the arithmetic
// decoder starts on the bytes after it. A source that runs out inside the raw record counts
// nothing and reports 0 points with an overrun.
ChunkEnd PointwiseDecoder::recount(ByteSource& source, uint64_t n, Tally& tally) {
    unsigned char raw[20 + 8 + 6 + kMostExtraBytes];
    for (std::size_t i = 0; i < items_.record_length; ++i) {
        raw[i] = static_cast<unsigned char>(source.take());
    }
    if (source.overrun) {
        return {0, true};
    }
    loops_of(items_).first(*state_, raw);
    tally_raw(tally, raw, false);
    ArithmeticDecoder dec;
    // Starting the decoder reads its first bytes; a chunk that ends there still counts its raw
    // point, with an overrun.
    dec.init(source);
    ChunkEnd end{1, false};
    if (dec.overrun()) {
        end = {1, true};
    } else if (n > 1) {
        end = recount_(*state_, dec, n, tally);
    }
    // The decoder is released after every chunk that started it, whatever the outcome.
    dec.release();
    return end;
}

// The same, delivering records: the raw first record goes to the sink as read, not through
// write(), whereas POINT10's state holds intensity 0 for prediction.
ChunkEnd PointwiseDecoder::decode(ByteSource& source, uint64_t n, const RecordSink& sink) {
    unsigned char raw[20 + 8 + 6 + kMostExtraBytes];
    for (std::size_t i = 0; i < items_.record_length; ++i) {
        raw[i] = static_cast<unsigned char>(source.take());
    }
    if (source.overrun) {
        return {0, true};
    }
    loops_of(items_).first(*state_, raw);
    // A false from the sink stops the chunk at its first point, without an overrun.
    if (!sink.put(sink.ctx, raw, 1)) {
        return {1, false};
    }
    ArithmeticDecoder dec;
    dec.init(source);
    ChunkEnd end{1, false};
    if (dec.overrun()) {
        end = {1, true};
    } else if (n > 1) {
        end = decode_(*state_, dec, n, sink, batch_, batch_records_);
    }
    dec.release();
    return end;
}

// --- POINT14 version 3 and the layered items

namespace {

// A POINT14 record unpacked: r and n are the 4-bit return number and number of returns, flags the
// byte whose bits 4 and 5 hold the scanner channel; gps_changed records whether this point's time
// changed, as context for the next point.
struct Point14Fields {
    int32_t x = 0, y = 0, z = 0;
    uint16_t intensity = 0;
    uint8_t r = 0, n = 0, flags = 0, classification = 0, user_data = 0;
    uint16_t scan_angle = 0;
    uint16_t psid = 0;
    uint64_t gps = 0;
    bool gps_changed = false;
};

// The 30-byte POINT14 core: X, Y, Z, intensity, the returns byte, flags, classification, user
// data, a 16-bit scan angle, point source id and the 8-byte GPS time at 22.
Point14Fields read_point14(const unsigned char* raw) {
    Point14Fields p;
    p.x = load<int32_t>(raw, 0);
    p.y = load<int32_t>(raw, 4);
    p.z = load<int32_t>(raw, 8);
    p.intensity = load<uint16_t>(raw, 12);
    p.r = raw[14] & 15u;
    p.n = raw[14] >> 4;
    p.flags = raw[15];
    p.classification = raw[16];
    p.user_data = raw[17];
    p.scan_angle = load<uint16_t>(raw, 18);
    p.psid = load<uint16_t>(raw, 20);
    p.gps = load<uint64_t>(raw, 22);
    return p;
}

// The inverse of read_point14; r and n must each fit in 4 bits, which returns() keeps.
void write_point14(const Point14Fields& p, unsigned char* out) {
    store(out, 0, p.x);
    store(out, 4, p.y);
    store(out, 8, p.z);
    store(out, 12, p.intensity);
    out[14] = static_cast<uint8_t>(p.r | p.n << 4);
    out[15] = p.flags;
    out[16] = p.classification;
    out[17] = p.user_data;
    store(out, 18, p.scan_angle);
    store(out, 20, p.psid);
    store(out, 22, p.gps);
}

// One scanner channel's state of layers 0 (channel, returns, X, Y) and 1 (Z).
struct Point14Core {
    // m_changed is chosen by a 3-bit context of the last point, m_nret and m_rnum by the last n
    // and r, x_diff and y_diff by Step::i (12 of them), last_z by |n - r| capped at 7.
    Point14Fields last;
    Model<128> m_changed[8];
    Model<3> m_channel;
    Model<16> m_nret[16], m_rnum[16];
    Model<13> m_rnum_same;
    IntegerDecoder<32, 2> ic_dx;
    IntegerDecoder<32, 22> ic_dy;
    IntegerDecoder<32, 20> ic_z;
    StreamingMedian x_diff[12], y_diff[12];
    int32_t last_z[8];

    // The models of every point are made now, the others on first use.
    void create(const Point14Fields& from) {
        // A context continues from the point it is made from: a channel met later in a chunk
        // starts from the last point of the channel before it.
        last = from;
        // The flag is cleared so the first point's changed-mask context counts its time as
        // unchanged.
        last.gps_changed = false;
        for (Model<128>& m : m_changed) {
            m = kFreshModel<128>;
        }
        m_channel.n = 0;
        forget(m_nret);
        forget(m_rnum);
        m_rnum_same.n = 0;
        ic_dx.reset();
        ic_dy.reset();
        ic_z.reset();
        for (std::size_t i = 0; i < 12; ++i) {
            x_diff[i] = StreamingMedian{};
            y_diff[i] = StreamingMedian{};
        }
        // Every Z slot starts at this point's Z, where POINT10's start at 0.
        for (int32_t& z : last_z) {
            z = from.z;
        }
    }
};

// The same for layer 8 (GPS time).
struct Point14Times {
    // The GPS-time state of one channel, made fresh per chunk; version 3 codes, so there is no
    // "unchanged" symbol.
    Model<515> m_gps_multi;
    Model<5> m_gps_zero;
    IntegerDecoder<32, 9> ic_gps;
    GpsState gps;

    void create(const Point14Fields& from) {
        m_gps_multi.n = 0;
        m_gps_zero.n = 0;
        ic_gps.reset();
        gps.start(from.gps);
    }
    // The point's time, which changed.
    ZANDREL_ALWAYS_INLINE void next(ArithmeticDecoder& d8, Point14Fields& p) {
        // The models are made on the first changed time of the chunk, so a chunk whose times never
        // change never builds them.
        m_gps_multi.ensure(515);
        m_gps_zero.ensure(5);
        decode_gps<true>(d8, gps, m_gps_multi, m_gps_zero, ic_gps);
        p.gps = gps.times[gps.last];
    }
};

// The same for layers 2 to 8.
struct Point14Rest {
    // Classification models by the last classification's low 5 bits and whether the point is a
    // single return, flags by their 6 coded bits, user data by the last value / 4; the eight last
    // intensities by return kind and time change.
    Model<256> m_class[64];
    Model<64> m_flags[64];
    Model<256> m_user[64];
    IntegerDecoder<16, 4> ic_intensity;
    IntegerDecoder<16, 2> ic_angle;
    IntegerDecoder<16, 1> ic_psid;
    Point14Times times;
    uint16_t last_intensity[8];

    // Each of the eight intensity slots starts at the first point's intensity.
    void create(const Point14Fields& from) {
        forget(m_class);
        forget(m_flags);
        forget(m_user);
        ic_intensity.reset();
        ic_angle.reset();
        ic_psid.reset();
        times.create(from);
        for (uint16_t& i : last_intensity) {
            i = from.intensity;
        }
    }
};

// The rest of a recount of layers 0 and 1 only: nothing to reset.
struct NoRest {
    void create(const Point14Fields&) {}
};

// POINT14 over up to four scanner-channel contexts. `Rest`: the state of the layers after 0 and 1
// that are decoded: none (NoRest), the GPS time (Point14Times) or all (Point14Rest).
template <class Rest> struct Point14 {
    // next() decodes layers 2 to 8 only when kFull; a recount with Point14Times decodes the time
    // through time() instead, and with NoRest those fields keep their last values.
    static constexpr bool kFull = std::is_same_v<Rest, Point14Rest>;

    struct Context {
        // used: whether this context has been made in the current chunk; an unused context holds
        // state from an earlier chunk.
        bool used = false;
        Point14Core core;
        Rest rest;
    };
    Context ctx[4];
    // The scanner channel of the last point, whose context decodes the next.
    unsigned cur = 0;

    const Point14Fields& point() const { return ctx[cur].core.last; }

    // Starts a chunk from its raw first point; returns the point's scanner channel.
    unsigned first(const unsigned char* raw) {
        // Every context is marked unused, so a channel met later in the chunk starts from the
        // point before it rather than from an earlier chunk; flags 0x20 give channel 2.
        const Point14Fields p = read_point14(raw);
        for (Context& c : ctx) {
            c.used = false;
        }
        cur = (p.flags >> 4) & 3u;
        ctx[cur].used = true;
        ctx[cur].core.create(p);
        ctx[cur].rest.create(p);
        return cur;
    }

    // The state of one point's decode between its steps.
    struct Step {
        // k and p point into the context of this point's channel, already switched; i is the X and
        // Y history index and `one` the single-return context.
        Point14Core* k;
        Point14Fields* p;
        unsigned changed, n, r, i, one, handed;
    };

    // Decodes the next point from the layer decoders `d` (layer i decoded when on[i]); returns
    // the context handed to the other items: the new scanner channel when it changed, else 0.
    ZANDREL_ALWAYS_INLINE unsigned next(ArithmeticDecoder* d, const bool* on) {
        // Layer 0 must be on: its callers check that before the loop.
        Step st = returns(d[0]);
        x(d[0], st);
        y(d[0], st);
        if (on[1]) {
            z(d[1], st);
        }
        // Layers 2 and later use n and r as returns() left them and this point's time-changed bit.
        if constexpr (kFull) {
            rest(d, on, ctx[cur].rest, *st.p, st.changed, st.r >= st.n, st.r == 1,
                 (st.changed & 16) ? 1u : 0u);
        }
        // Kept as the next point's context, after rest() has used the changed bits directly.
        st.p->gps_changed = (st.changed & 16) != 0;
        return st.handed;
    }

    // The steps of next() one by one, for a caller that interleaves the steps of two chunks:
    // the changed bits, the scanner channel and the returns (layer 0).
    template <class Decoder> ZANDREL_ALWAYS_INLINE Step returns(Decoder& d0) {
        Point14Core* k = &ctx[cur].core;
        Point14Fields* p = &k->last;
        // lpr adds 1 when the last point was a first return, 2 when a last return (r ≥ n) and 4
        // when its time changed, choosing one of the eight changed-mask models: r = 2, n = 2 and a
        // new time give 6.
        const unsigned lpr =
            (p->r == 1 ? 1u : 0u) + (p->r >= p->n ? 2u : 0u) + (p->gps_changed ? 4u : 0u);
        const unsigned changed = d0.symbol(k->m_changed[lpr]);
        unsigned handed = 0;
        // Bit 64: the scanner channel changed. The symbol 0 to 2 moves 1 to 3 channels on modulo
        // 4, so it never names the current one; a channel not yet used in the chunk gets a context
        // made from the current last point, so its prediction continues from that point.
        if (changed & 64) [[unlikely]] {
            k->m_channel.ensure(3);
            const unsigned ch = (cur + d0.symbol(k->m_channel) + 1) & 3u;
            if (!ctx[ch].used) {
                const Point14Fields from = *p;
                ctx[ch].used = true;
                ctx[ch].core.create(from);
                ctx[ch].rest.create(from);
            }
            cur = ch;
            k = &ctx[ch].core;
            p = &k->last;
            handed = ch;
            // The point's own channel goes into bits 4 and 5 of its flags, over the old channel
            // that a freshly made context copied.
            p->flags = static_cast<uint8_t>((p->flags & ~0x30u) | (ch << 4));
        }
        // Bit 16 flags a new time, bit 4 a coded n, and bits 0 and 1 how r moved.
        const bool gps_changed = (changed & 16) != 0;
        unsigned n = p->n;
        if (changed & 4) {
            Model<16>& m = k->m_nret[n];
            m.ensure(16);
            n = d0.symbol(m);
        }
        p->n = static_cast<uint8_t>(n);
        unsigned r = p->r;
        // Case 1 and 2 step r by +1 and -1 modulo 16; case 3 codes r outright when the time
        // changed, else as a step of 2 to 14: r = 3 and symbol 0 give 5.
        switch (changed & 3) {
        case 0:
            break;
        case 1:
            r = (r + 1) & 15u;
            break;
        case 2:
            r = (r + 15) & 15u;
            break;
        default:
            if (gps_changed) {
                Model<16>& m = k->m_rnum[r];
                m.ensure(16);
                r = d0.symbol(m);
            } else {
                k->m_rnum_same.ensure(13);
                r = (r + d0.symbol(k->m_rnum_same) + 2) & 15u;
            }
            break;
        }
        p->r = static_cast<uint8_t>(r);
        const unsigned g = gps_changed ? 1u : 0u;
        // i = kReturnMap6[n][r] * 2 + g keeps X and Y histories apart by return class and by time
        // change.
        return {k, p, changed, n, r, kReturnMap6[n][r] * 2u + g, n == 1 ? 1u : 0u, handed};
    }

    // X (layer 0).
    template <class Decoder> ZANDREL_ALWAYS_INLINE static void x(Decoder& d0, const Step& st) {
        Point14Core* k = st.k;
        // X uses the same predictor and contexts as POINT10, with the histories of index i.
        const int32_t dx = k->ic_dx.decompress(d0, k->x_diff[st.i].get(), st.one);
        st.p->x = wrap_add(st.p->x, dx);
        k->x_diff[st.i].add(dx);
    }

    // Y (layer 0).
    template <class Decoder> ZANDREL_ALWAYS_INLINE static void y(Decoder& d0, const Step& st) {
        Point14Core* k = st.k;
        const unsigned kx = k->ic_dx.k;
        const int32_t dy =
            k->ic_dy.decompress(d0, k->y_diff[st.i].get(), st.one + (kx < 20 ? kx & ~1u : 20u));
        st.p->y = wrap_add(st.p->y, dy);
        k->y_diff[st.i].add(dy);
    }

    // Z (layer 1, when it is decoded).
    template <class Decoder> ZANDREL_ALWAYS_INLINE static void z(Decoder& d1, const Step& st) {
        Point14Core* k = st.k;
        const unsigned n = st.n, r = st.r;
        // l = |n - r| is capped at 7 for the eight Z slots, as 4-bit returns can differ by up to
        // 15.
        const unsigned l = n > r ? (n - r > 7 ? 7 : n - r) : (r - n > 7 ? 7 : r - n);
        const unsigned kz = (k->ic_dx.k + k->ic_dy.k) / 2;
        st.p->z = k->ic_z.decompress(d1, k->last_z[l], st.one + (kz < 18 ? kz & ~1u : 18u));
        k->last_z[l] = st.p->z;
    }

    // The end of a point decoded step by step, in a recount.
    ZANDREL_ALWAYS_INLINE static void end(const Step& st) {
        // Needed by loops that call the steps one by one, which do not pass through next().
        st.p->gps_changed = (st.changed & 16) != 0;
    }

    static void rest(ArithmeticDecoder* d, const bool* on, Point14Rest& c, Point14Fields& p,
                     unsigned changed, bool last_return, bool first_return, unsigned g) {
        // cpr is 2 for a first return (r = 1) plus 1 for a last (r ≥ n); 3 marks a single return.
        const unsigned cpr = (first_return ? 2u : 0u) + (last_return ? 1u : 0u);
        if (on[2]) {
            // The model index is (last class & 31) * 2, plus 1 for a single return: last class 2
            // with cpr 3 gives model 5.
            Model<256>& m = c.m_class[((p.classification & 31u) << 1) + (cpr == 3 ? 1u : 0u)];
            m.ensure(256);
            p.classification = static_cast<uint8_t>(d[2].symbol(m));
        }
        if (on[3]) {
            // f_last packs the last flags' bits 7 and 6 as bits 5 and 4 above their low four bits;
            // the symbol is unpacked the same way, and bits 4 and 5 (the channel) are kept, as
            // layer 0 set them.
            const unsigned f_last =
                ((p.flags >> 7) & 1u) << 5 | ((p.flags >> 6) & 1u) << 4 | (p.flags & 15u);
            Model<64>& m = c.m_flags[f_last];
            m.ensure(64);
            const unsigned f = d[3].symbol(m);
            p.flags = static_cast<uint8_t>(((f >> 5) & 1u) << 7 | ((f >> 4) & 1u) << 6 |
                                           (p.flags & 0x30u) | (f & 15u));
        }
        if (on[4]) {
            // j = cpr * 2 + g (0 to 7) picks the last intensity of the same return kind and time
            // change; the decoder's context is cpr.
            const unsigned j = cpr * 2 + g;
            p.intensity =
                static_cast<uint16_t>(c.ic_intensity.decompress(d[4], c.last_intensity[j], cpr));
            c.last_intensity[j] = p.intensity;
        }
        if ((changed & 8) && on[5]) {
            // The last angle is read as a signed 16-bit value for the prediction; the angle is
            // coded only when bit 8 is set.
            p.scan_angle = static_cast<uint16_t>(
                c.ic_angle.decompress(d[5], static_cast<int16_t>(p.scan_angle), g));
        }
        if (on[6]) {
            Model<256>& m = c.m_user[p.user_data / 4];
            m.ensure(256);
            p.user_data = static_cast<uint8_t>(d[6].symbol(m));
        }
        if ((changed & 32) && on[7]) {
            p.psid = static_cast<uint16_t>(c.ic_psid.decompress(d[7], p.psid, 0));
        }
        // The time is decoded only when it changed and its layer is on; otherwise it stays.
        if ((changed & 16) && on[kGpsLayer]) {
            c.times.next(d[kGpsLayer], p);
        }
    }

    // GPS time (layer 8, when it is decoded), in a recount of the times.
    ZANDREL_ALWAYS_INLINE void time(ArithmeticDecoder& d8, const Step& st) {
        // The same condition as in rest(), for a recount of layers 0, 1 and the time.
        if (st.changed & 16) {
            ctx[cur].rest.next(d8, *st.p);
        }
    }
};

// The context rule of the layered items other than POINT14: which context's models decode and
// which context's last value predicts, after `handed` came from POINT14.
template <class Context> struct ContextSwitch {
    // ctx points at the item's four per-channel contexts, set by the item's constructor or
    // ready(); used and cur follow the channel handed by POINT14.
    Context* ctx[4] = {};
    bool used[4] = {};
    unsigned cur = 0;

    // Returns the index of the context whose last value predicts (and receives) this point.
    template <class Create> unsigned step(unsigned handed, Create create) {
        // When handed differs from cur, the new context's models decode from then on. The value
        // predicted from is the new context's only when it was just made, as a copy of the old
        // one; if it was used before, this point is predicted from, and stored in, the old
        // context's last value.
        unsigned pred = cur;
        if (handed != cur) {
            if (!used[handed]) {
                create(*ctx[handed], *ctx[cur]);
                used[handed] = true;
                pred = handed;
            }
            cur = handed;
        }
        return pred;
    }
    // Starts a chunk with the first point's channel as the only context in use.
    void start(unsigned channel) {
        for (bool& u : used) {
            u = false;
        }
        used[channel] = true;
        cur = channel;
    }
};

struct Rgb14Context {
    uint16_t last[3];
    RgbModels m;
};

// out is the context whose last colour holds this point and that write() copies.
struct Rgb14 {
    Rgb14Context slots[4];
    ContextSwitch<Rgb14Context> sw;
    unsigned out = 0;

    // Each ContextSwitch pointer aims at the matching slot inside this object.
    Rgb14() {
        for (unsigned i = 0; i < 4; ++i) {
            sw.ctx[i] = &slots[i];
        }
    }
    void first(const unsigned char* raw, unsigned channel) {
        sw.start(channel);
        load_rgb(raw, slots[channel].last);
        slots[channel].m.create();
        out = channel;
    }
    void next(ArithmeticDecoder& dec, bool on, unsigned handed) {
        out = sw.step(handed, [](Rgb14Context& to, const Rgb14Context& from) {
            to.m.create();
            std::memcpy(to.last, from.last, sizeof to.last);
        });
        // With the layer empty or not wanted, the colour stays the predicting context's last
        // value.
        if (on) {
            decode_rgb(dec, slots[sw.cur].m, slots[out].last);
        }
    }
    void write(unsigned char* o) const { store_rgb(o, slots[out].last); }
};

struct Nir14Context {
    uint16_t last;
    Model<4> used;
    Model<256> lo, hi;
};

// The NIR item: used decodes 2 bits saying whether the low and high bytes changed, each added
// modulo 256 to the last value.
struct Nir14 {
    Nir14Context slots[4];
    ContextSwitch<Nir14Context> sw;
    unsigned out = 0;

    Nir14() {
        for (unsigned i = 0; i < 4; ++i) {
            sw.ctx[i] = &slots[i];
        }
    }
    static void create(Nir14Context& c) {
        c.used.create(4);
        c.lo.create(256);
        c.hi.create(256);
    }
    void first(const unsigned char* raw, unsigned channel) {
        sw.start(channel);
        slots[channel].last = load<uint16_t>(raw, 0);
        create(slots[channel]);
        out = channel;
    }
    void next(ArithmeticDecoder& dec, bool on, unsigned handed) {
        out = sw.step(handed, [](Nir14Context& to, const Nir14Context& from) {
            create(to);
            to.last = from.last;
        });
        if (on) {
            Nir14Context& c = slots[sw.cur];
            uint16_t& last = slots[out].last;
            const unsigned s = dec.symbol(c.used);
            const unsigned lo = (s & 1) ? (dec.symbol(c.lo) + (last & 255u)) & 255u : last & 255u;
            const unsigned hi = (s & 2) ? (dec.symbol(c.hi) + (last >> 8)) & 255u : last >> 8;
            last = static_cast<uint16_t>(hi << 8 | lo);
        }
    }
    void write(unsigned char* o) const { store(o, 0, slots[out].last); }
};

// One context of the extra bytes: a last value and a model for each of up to kMostExtraBytes
// bytes.
struct Bytes14Context {
    unsigned char last[kMostExtraBytes];
    Model<256> m[kMostExtraBytes];
};

// BYTE14: one layer per byte. Its contexts are large and taken on first use.
struct Bytes14 {
    // n is set by LayeredDecoder::init before ready(); the contexts are allocated apart from
    // FullState.
    unsigned n = 0;
    ContextSwitch<Bytes14Context> sw;
    unsigned out = 0;

    ~Bytes14() {
        for (Bytes14Context* c : sw.ctx) {
            // free of nullptr does nothing, so this also holds after a ready() that stopped part
            // way.
            std::free(c);
        }
    }
    bool ready() {
        // Makes each of the four contexts not made yet, so they are taken once and kept for later
        // inits; false when memory runs out, keeping those already made.
        for (Bytes14Context*& c : sw.ctx) {
            if (c == nullptr && (c = make<Bytes14Context>()) == nullptr) {
                return false;
            }
        }
        return true;
    }
    void create(Bytes14Context& c) const {
        for (unsigned i = 0; i < n; ++i) {
            c.m[i].create(256);
        }
    }
    void first(const unsigned char* raw, unsigned channel) {
        sw.start(channel);
        std::memcpy(sw.ctx[channel]->last, raw, n);
        create(*sw.ctx[channel]);
        out = channel;
    }
    // Byte i is coded in layer i of `d`, which the caller points past the colour layers; a byte
    // whose layer is off keeps its last value.
    void next(ArithmeticDecoder* d, const bool* on, unsigned handed) {
        out = sw.step(handed, [this](Bytes14Context& to, const Bytes14Context& from) {
            create(to);
            std::memcpy(to.last, from.last, n);
        });
        Bytes14Context& c = *sw.ctx[sw.cur];
        unsigned char* last = sw.ctx[out]->last;
        for (unsigned i = 0; i < n; ++i) {
            if (on[i]) {
                last[i] = static_cast<unsigned char>(last[i] + d[i].symbol(c.m[i]));
            }
        }
    }
    void write(unsigned char* o) const { std::memcpy(o, sw.ctx[out]->last, n); }
};

// The nine POINT14 layers, one each for RGB and NIR, and one per extra byte.
constexpr std::size_t kMostLayers = 9 + 2 + kMostExtraBytes;

} // namespace

// Two of them: a recount decodes two chunks at once.
struct LayeredDecoder::CoreState {
    // Two POINT14 states without the other layers, one per chunk of the paired recount.
    Point14<NoRest> point[2];
};

// A recount of the GPS times as well decodes one chunk at a time.
struct LayeredDecoder::TimesState {
    Point14<Point14Times> point;
};

struct LayeredDecoder::FullState {
    Point14<Point14Rest> point;
    Rgb14 rgb;
    Nir14 nir;
    Bytes14 bytes;
    // d and on are indexed by layer, as start_layers sets them for each chunk.
    ArithmeticDecoder d[kMostLayers];
    bool on[kMostLayers];
};

namespace {

// Starts the decoder of every non-empty layer of `c` among the first `count` that `mask` wants:
// false when a layer is shorter than the four bytes that start its decoder.
bool start_layers(const LayeredChunk& c, std::size_t count, ArithmeticDecoder* d, bool* on,
                  const ItemSet& items, uint32_t mask) {
    // Every decoder is reset, the ones left off too, so none keeps state from the chunk before; a
    // layer starts only when it has bytes and the mask wants it.
    bool whole = true;
    for (std::size_t i = 0; i < count; ++i) {
        on[i] = c.sizes[i] > 0 && items.wanted(mask, static_cast<unsigned>(i));
        d[i] = ArithmeticDecoder{};
        if (on[i]) {
            d[i].init(c.layers[i]);
            whole = whole && !d[i].overrun();
        }
    }
    return whole;
}

// ORs the overrun of every decoder without stopping at the first.
bool any_overrun(const ArithmeticDecoder* d, std::size_t count) {
    bool over = false;
    for (std::size_t i = 0; i < count; ++i) {
        over |= d[i].overrun();
    }
    return over;
}

template <unsigned Color, bool Extra>
ChunkEnd layered_decode(LayeredDecoder::FullState& s, const LayeredChunk& c, const RecordSink& sink,
                        unsigned char* batch, std::size_t batch_records, const ItemSet& items,
                        uint32_t mask) {
    // Color 0 is none, 1 RGB (6 bytes at 30), 2 RGB and NIR (8, NIR at 36); RGB, NIR and 3 extra
    // bytes give 41-byte records and 14 layers.
    const std::size_t color_bytes = Color == 2 ? 8 : Color == 1 ? 6 : 0;
    const std::size_t length = 30 + color_bytes + (Extra ? s.bytes.n : 0);
    const std::size_t layers = 9 + Color + (Extra ? s.bytes.n : 0);
    // The first point's channel starts each other item's contexts.
    const unsigned channel = s.point.first(c.first);
    if constexpr (Color >= 1) {
        s.rgb.first(c.first + 30, channel);
    }
    if constexpr (Color == 2) {
        s.nir.first(c.first + 36, channel);
    }
    if constexpr (Extra) {
        s.bytes.first(c.first + 30 + color_bytes, channel);
    }
    // The raw first record goes to the sink as read; a one-point chunk then ends without starting
    // its layers.
    if (!sink.put(sink.ctx, c.first, 1)) {
        return {1, false};
    }
    if (c.n == 1) {
        return {1, false};
    }
    // A chunk of several points with no layer 0, or with a started layer that ends inside its
    // first bytes, ends as an overrun at its first point.
    if (!start_layers(c, layers, s.d, s.on, items, mask) || !s.on[0]) {
        return {1, true};
    }
    uint64_t done = 1;
    std::size_t held = 0;
    for (; done < c.n; ++done) {
        // All items of a point are decoded before one overrun test over every layer; a point that
        // needed a byte past any layer is not written.
        const unsigned handed = s.point.next(s.d, s.on);
        if constexpr (Color >= 1) {
            s.rgb.next(s.d[9], s.on[9], handed);
        }
        if constexpr (Color == 2) {
            s.nir.next(s.d[10], s.on[10], handed);
        }
        if constexpr (Extra) {
            s.bytes.next(s.d + 9 + Color, s.on + 9 + Color, handed);
        }
        if (any_overrun(s.d, layers)) {
            break;
        }
        unsigned char* out = batch + held * length;
        write_point14(s.point.point(), out);
        if constexpr (Color >= 1) {
            s.rgb.write(out + 30);
        }
        if constexpr (Color == 2) {
            s.nir.write(out + 36);
        }
        if constexpr (Extra) {
            s.bytes.write(out + 30 + color_bytes);
        }
        if (++held == batch_records) {
            if (!sink.put(sink.ctx, batch, held)) {
                // The count returned includes the point just delivered.
                return {done + 1, false};
            }
            held = 0;
        }
    }
    if (held > 0) {
        sink.put(sink.ctx, batch, held);
    }
    // Each started layer must end exactly at its size; the third value marks a chunk whose points
    // all decoded but whose layers did not end there.
    bool whole = true;
    for (std::size_t i = 0; i < layers; ++i) {
        whole = whole && (!s.on[i] || s.d[i].position() == c.sizes[i]);
    }
    return {done, done < c.n, done == c.n && !whole};
}

using LayeredDecodeFn = ChunkEnd (*)(LayeredDecoder::FullState&, const LayeredChunk&,
                                     const RecordSink&, unsigned char*, std::size_t, const ItemSet&,
                                     uint32_t);

// By colour (none, RGB, RGB and NIR) and extra bytes.
constexpr LayeredDecodeFn kLayeredLoops[3][2] = {
    {&layered_decode<0, false>, &layered_decode<0, true>},
    {&layered_decode<1, false>, &layered_decode<1, true>},
    {&layered_decode<2, false>, &layered_decode<2, true>},
};

} // namespace

LayeredDecoder::~LayeredDecoder() {
    std::free(core_);
    std::free(times_);
    // FullState's destructor runs before its memory is freed, so Bytes14 frees its contexts; the
    // other states are freed directly.
    if (full_ != nullptr) {
        full_->~FullState();
        std::free(full_);
    }
    std::free(batch_);
}

bool LayeredDecoder::init(const ItemSet& items, bool full, uint32_t layers, bool times) {
    // Three setups: a recount with the GPS times (TimesState), a recount of layers 0 and 1
    // (CoreState) or a full decode (FullState, batch and loop), each state made once and kept.
    // `layers` is the mask decode() reads. The extra-byte limit binds only full decodes, as
    // recounts read no extra-byte layers.
    if (!items.layered || (full && items.extra > kMostExtraBytes)) {
        return false;
    }
    items_ = items;
    layers_ = layers;
    if (!full && times) {
        times_ = times_ != nullptr ? times_ : make<TimesState>();
        return times_ != nullptr;
    }
    if (!full) {
        core_ = core_ != nullptr ? core_ : make<CoreState>();
        return core_ != nullptr;
    }
    full_ = full_ != nullptr ? full_ : make<FullState>();
    if (full_ == nullptr) {
        return false;
    }
    // bytes.n must be set before ready(); the contexts are taken only when there are extra bytes.
    full_->bytes.n = items.extra;
    if (items.extra > 0 && !full_->bytes.ready()) {
        return false;
    }
    batch_records_ = batch_records_for(items.record_length);
    std::free(batch_);
    batch_ = record_batch(batch_records_ * items.record_length);
    // The loop by colour (NIR 2, RGB 1, none 0) and by whether there are extra bytes.
    decode_ = kLayeredLoops[items.nir ? 2 : items.rgb ? 1 : 0][items.extra > 0 ? 1 : 0];
    return batch_ != nullptr;
}

namespace {

// Whether any of the decoders needed a byte past its stream: one test for all of them, not a
// branch for each.
template <class... Decoder> ZANDREL_ALWAYS_INLINE bool any_overrun(const Decoder&... d) {
    // A bitwise OR of all the flags, with no short circuit, tests every decoder in one expression.
    return (static_cast<unsigned>(d.overrun()) | ...) != 0;
}

// One chunk of a recount: its POINT14 decoder, the decoders of layers 0 and 1, and its points
// decoded so far.
struct RecountLane {
    // done starts at 1 for the raw first point; end holds the chunk's outcome once start() or
    // finish() stops.
    Point14<NoRest>* point = nullptr;
    const LayeredChunk* chunk = nullptr;
    ArithmeticDecoder d[2];
    // Layer 1 as a FlatDecoder during the two-chunk loop, kept here in memory.
    FlatDecoder flat1; // layer 1 in the loop of two chunks
    bool on[2] = {false, false};
    uint64_t done = 1;
    ChunkEnd end{1, false};

    // Starts the chunk from its first point: false when nothing is left to decode (`end` says
    // how it ended).
    bool start(const LayeredChunk& c, Point14<NoRest>& p, Tally& tally) {
        // The first point is tallied whatever follows; a one-point chunk returns false with end
        // {1, false}.
        point = &p;
        chunk = &c;
        p.first(c.first);
        tally_raw(tally, c.first, true);
        if (c.n == 1) {
            return false;
        }
        on[0] = c.sizes[0] > 0;
        on[1] = c.sizes[1] > 0;
        if (!on[0]) {
            end = {1, true}; // more than one point and no changes coded: the layer is missing
            return false;
        }
        d[0].init(c.layers[0]);
        // Without layer 1, d[1] stays default and Z keeps its last value.
        if (on[1]) {
            d[1].init(c.layers[1]);
        }
        if (d[0].overrun() || d[1].overrun()) {
            end = {1, true};
            return false;
        }
        return true;
    }

    ZANDREL_ALWAYS_INLINE bool overrun() const { return any_overrun(d[0], d[1]); }

    ZANDREL_ALWAYS_INLINE void add(Tally& t) const {
        // Tallies the lane's current point: X, Y, Z and return number.
        const Point14Fields& p = point->point();
        t.add(p.x, p.y, p.z, p.r);
    }

    // The points left, alone (none after a point that needed a byte past its layer).
    void finish(Tally& t) {
        // Continues from `done`, which the two-chunk loop may have advanced, unless a decoder
        // already overran; then counts the records after the first and checks that each decoder
        // ended at its layer's size.
        if (!overrun()) {
            // The decoders in locals, which stay in registers.
            ArithmeticDecoder d0 = d[0], d1 = d[1];
            using P = Point14<NoRest>;
            for (; done < chunk->n; ++done) {
                const P::Step st = point->returns(d0);
                P::x(d0, st);
                P::y(d0, st);
                if (on[1]) {
                    P::z(d1, st);
                }
                P::end(st);
                if (any_overrun(d0, d1)) [[unlikely]] {
                    break;
                }
                add(t);
            }
            d[0] = d0;
            d[1] = d1;
        }
        t.records += done - 1;
        const bool whole =
            d[0].position() == chunk->sizes[0] && (!on[1] || d[1].position() == chunk->sizes[1]);
        end = {done, done < chunk->n, done == chunk->n && !whole};
    }
};

} // namespace

ChunkEnd LayeredDecoder::recount(const LayeredChunk& c, Tally& tally) {
    // A chunk carrying the GPS layer is recounted with its times; otherwise the first of
    // CoreState's two point states is used, and the tally is updated through a local copy.
    if (c.gps_layer != nullptr) {
        return recount_times(c, tally);
    }
    RecountLane lane;
    Tally local = tally;
    if (lane.start(c, core_->point[0], local)) {
        lane.finish(local);
    }
    tally = local;
    return lane.end;
}

void LayeredDecoder::recount(const LayeredChunk& a, const LayeredChunk& b, Tally& tally,
                             ChunkEnd& end_a, ChunkEnd& end_b) {
    RecountLane one, two;
    Tally local = tally;
    const bool go_one = one.start(a, core_->point[0], local);
    const bool go_two = two.start(b, core_->point[1], local);
    // The shared loop runs only when both chunks still have points to decode.
    if (go_one && go_two) {
        // The decoders of the two chunks are independent chains: decoded in one loop, point by
        // point, the processor runs them side by side.
        const uint64_t both = a.n < b.n ? a.n : b.n;
        uint64_t done = 1;
        using P = Point14<NoRest>;
        // The decoders of layer 0 in locals, which stay in registers (those of layer 1, with
        // fewer steps, in memory: there are not registers enough for all four), renormalising
        // without a branch: the two chains hide its latency.
        FlatDecoder a0(one.d[0]), b0(two.d[0]);
        FlatDecoder& a1 = one.flat1;
        FlatDecoder& b1 = two.flat1;
        a1 = FlatDecoder(one.d[1]);
        b1 = FlatDecoder(two.d[1]);
        const bool a_z = one.on[1], b_z = two.on[1];
        for (; done < both; ++done) {
            // Step by step, so that the steps of the two are near enough to overlap.
            const P::Step s1 = one.point->returns(a0);
            const P::Step s2 = two.point->returns(b0);
            P::x(a0, s1);
            P::x(b0, s2);
            P::y(a0, s1);
            P::y(b0, s2);
            if (a_z) {
                P::z(a1, s1);
            }
            if (b_z) {
                P::z(b1, s2);
            }
            P::end(s1);
            P::end(s2);
            if (any_overrun(a0, a1, b0, b1)) [[unlikely]] {
                break;
            }
            one.add(local);
            two.add(local);
        }
        // The decoders go back into the lanes, so finish() continues from where the loop stopped.
        one.d[0] = ArithmeticDecoder(a0);
        two.d[0] = ArithmeticDecoder(b0);
        one.d[1] = ArithmeticDecoder(a1);
        two.d[1] = ArithmeticDecoder(b1);
        one.done = two.done = done;
        if (done < both) {
            // One of them (or both) needed a byte past its layer at this point; the other
            // decoded it whole.
            for (RecountLane* lane : {&one, &two}) {
                // The lane that did not overrun decoded point `done` whole, so it is tallied and
                // counted, and finish() continues after it.
                if (!lane->overrun()) {
                    lane->add(local);
                    ++lane->done;
                }
            }
        }
    }
    // A lane whose start() returned false already holds its end.
    if (go_one) {
        one.finish(local);
    }
    if (go_two) {
        two.finish(local);
    }
    tally = local;
    end_a = one.end;
    end_b = two.end;
}

// The recount of a chunk with its GPS times: layers 0, 1 and 8, one point after the other. Only
// the files whose header keeps the times' range (LAS 1.5) pay for it.
ChunkEnd LayeredDecoder::recount_times(const LayeredChunk& c, Tally& tally) {
    // Uses the state made by init with `times`; the first point's time is tallied as a double from
    // its bit pattern.
    Point14<Point14Times>& point = times_->point;
    using P = Point14<Point14Times>;
    Tally t = tally;
    point.first(c.first);
    tally_raw(t, c.first, true);
    t.gps.add(std::bit_cast<double>(point.point().gps));
    ChunkEnd end{1, false};
    // on[2] is the GPS layer; d1 and d8 stay default when their layer is empty.
    const bool on[3] = {c.sizes[0] > 0, c.sizes[1] > 0, c.sizes[kGpsLayer] > 0};
    ArithmeticDecoder d0, d1, d8;
    if (c.n > 1) {
        if (!on[0]) {
            end = {1, true}; // more than one point and no changes coded: the layer is missing
        } else {
            d0.init(c.layers[0]);
            if (on[1]) {
                d1.init(c.layers[1]);
            }
            if (on[2]) {
                d8.init(*c.gps_layer);
            }
            end.overrun = any_overrun(d0, d1, d8);
        }
    }
    // A one-point chunk, a missing layer 0 or a layer too short to start skips the loop; only the
    // first record was counted.
    if (c.n > 1 && !end.overrun) {
        uint64_t done = 1;
        for (; done < c.n; ++done) {
            const P::Step st = point.returns(d0);
            P::x(d0, st);
            P::y(d0, st);
            if (on[1]) {
                P::z(d1, st);
            }
            if (on[2]) {
                point.time(d8, st);
            }
            P::end(st);
            if (any_overrun(d0, d1, d8)) [[unlikely]] {
                break;
            }
            const Point14Fields& p = point.point();
            t.add(p.x, p.y, p.z, p.r);
            t.gps.add(std::bit_cast<double>(p.gps));
        }
        t.records += done - 1;
        // Each started decoder must end exactly at its layer's size for the chunk to end whole.
        const bool whole = d0.position() == c.sizes[0] && (!on[1] || d1.position() == c.sizes[1]) &&
                           (!on[2] || d8.position() == c.sizes[kGpsLayer]);
        end = {done, done < c.n, done == c.n && !whole};
    }
    tally = t;
    return end;
}

ChunkEnd LayeredDecoder::decode(const LayeredChunk& c, const RecordSink& sink) {
    // Runs the loop chosen by a full init, with its layer mask; full_ exists only after such an
    // init.
    return decode_(*full_, c, sink, batch_, batch_records_, items_, layers_);
}

} // namespace zandrel::laz
