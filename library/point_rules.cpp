/*
 * Checks a point cloud's records against the active point rules, with one PointChecker per thread,
 * and merges what the checkers found. make_point_setup first turns the header facts and the active
 * rules into one shared PointSetup: a bit mask of checks, tables that map each value of a record's
 * return and class bytes to the checks that value fails, and raw coordinate bounds. Each checker
 * receives chunks through its RecordSink (begin_chunk, records, end_chunk) and works in blocks of
 * up to 2048 records, gathering extremes and histograms and reading records one by one only when a
 * block's extremes cannot settle a check. Faults are noted as a chunk and a position inside it;
 * fold_batch later turns these into global point indices, in chunk order, and joins pulse runs and
 * repeated times across chunk edges. point_findings then sums every checker and fires the
 * findings, and init must run on a checker before it gets any records.
 */
#include "point_rules.hpp"

#include "bytes.hpp"
#include "scan.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace zandrel {

// Bit i of every checks mask stands for entry i here: make_point_setup sets the bit from this
// entry, and count, first, pending_ and the findings all use the same i, so each kP.. bit must sit
// at its rule's position in this table.
const Rule kCheckRule[kPointChecks] = {Rule::P01, Rule::P02, Rule::P03, Rule::P04, Rule::P05,
                                       Rule::P06, Rule::P07, Rule::L05, Rule::L06, Rule::P08,
                                       Rule::P09, Rule::P10, Rule::P11, Rule::P12, Rule::P13,
                                       Rule::C10, Rule::C11};

namespace {

// One slot for every value of two record bytes read as a 16-bit word; this sizes the pair tables
// and histograms.
constexpr std::size_t kPairs = 65536;
// One slot for every value of the return byte of the newer layouts.
constexpr std::size_t kReturns = 256;
// Records gathered between two looks at their extremes: a block read again costs at most this.
constexpr std::size_t kBlockRecords = 2048;
// The histograms' 32-bit counters are added into 64-bit ones before any can overflow.
constexpr uint64_t kFlushEvery = uint64_t{1} << 30;
// Two returns of one pulse stamped this far apart or less are suspect (P14).
constexpr double kPulseWindow = 100e-6;

constexpr double kInf = std::numeric_limits<double>::infinity();

// GPS seconds (from 1980-01-06) at the start of 1 January of `year`.
constexpr double gps_seconds_at(int64_t year) {
    // Whole days only, with no leap seconds: for year 1980 the day count is -5, giving -432000.
    return static_cast<double>((days_from_civil(year, 1, 1) - days_from_civil(1980, 1, 6)) * 86400);
}

// The least raw value whose scaled coordinate is not below `low`, and the greatest whose scaled
// coordinate is not above `high` (the scaled coordinate grows with the raw value under a positive
// scale): the raw values outside lie below the first or above the second.
void raw_range(double scale, double offset, double low, double high, int64_t& lo, int64_t& hi) {
    // Smallest X with !(scaled(X) < low), in [INT32_MIN, INT32_MAX + 1].
    int64_t a = INT32_MIN, b = int64_t{INT32_MAX} + 1;
    // Binary search over the half-open range [a, b); when no raw value reaches `low`, it ends at
    // INT32_MAX + 1, which no int32 coordinate equals, so every record lies below it. Since m < b,
    // the cast to int32_t never goes out of range.
    while (a < b) {
        // Rounds down, so m < b and setting a = m + 1 or b = m always shrinks the range.
        const int64_t m = a + (b - a) / 2;
        if (scaled(static_cast<int32_t>(m), scale, offset) < low) {
            a = m + 1;
        } else {
            b = m;
        }
    }
    // Example: if raw 100 scales to 1.00, raw 101 to 1.01 and low is 1.005, lo ends as 101.
    lo = a;
    // Greatest X with !(scaled(X) > high), in [INT32_MIN - 1, INT32_MAX].
    a = int64_t{INT32_MIN} - 1;
    b = INT32_MAX;
    // The search starts at INT32_MIN - 1, which means that no raw value qualifies.
    while (a < b) {
        // Rounds up, so m > a: setting a = m always makes progress, and m never falls below
        // INT32_MIN.
        const int64_t m = a + (b - a + 1) / 2;
        if (scaled(static_cast<int32_t>(m), scale, offset) > high) {
            b = m - 1;
        } else {
            a = m;
        }
    }
    // Equals INT32_MIN - 1 when every raw value scales above `high`, so no record counts as
    // inside.
    hi = a;
}

// Continues the run `c` with record `p`: 0 when `p` breaks it, 1 when it goes on, 2 when `p`
// is its last return.
int continue_run(Candidate& c, const PulseRecord& p) {
    // The record must be the next expected return of the same count, point source and channel.
    // Because a run closes at its last return, expect is at most n while the run is open.
    if (p.r != c.expect || p.n != c.n || p.psid != c.psid || p.channel != c.channel) {
        return 0;
    }
    // The spread is measured from the run's first return; `most` keeps the largest so far.
    const double d = std::fabs(p.t - c.t0);
    if (d > c.most) {
        c.most = d;
    }
    ++c.expect;
    // Example: a run opened at the first of 3 returns expects 2; a record with r = 2 gives 1 and
    // expects 3, then r = 3 gives 2.
    return p.r == c.n ? 2 : 1;
}

bool run_at_fault(const Candidate& c) {
    // Returns that all share one time (most = 0) are not a fault; a spread of 50e-6 is, and 150e-6
    // is not.
    return c.most > 0.0 && c.most <= kPulseWindow;
}

// Formats up to 5 pack the return number and the count into 3 bits each of byte 14 and keep the
// point source at 18 and the time at 20. Later formats use 4 bits each, take the channel from bits
// 4 and 5 of byte 15, and move the source and the time two bytes on. In the older layout, channel
// keeps PulseRecord's default.
template <unsigned Format> PulseRecord pulse_record(const unsigned char* p) {
    PulseRecord r;
    if constexpr (Format <= 5) {
        r.r = p[14] & 7u;
        r.n = (p[14] >> 3) & 7u;
        r.psid = load<uint16_t>(p, 18);
        r.t = load<double>(p, 20);
    } else {
        r.r = p[14] & 15u;
        r.n = p[14] >> 4;
        r.channel = (p[15] >> 4) & 3u;
        r.psid = load<uint16_t>(p, 20);
        r.t = load<double>(p, 22);
    }
    return r;
}

PulseRecord pulse_record_of(unsigned format, const unsigned char* p) {
    // Template argument 0 stands for every format up to 5, since they share one layout.
    return format <= 5 ? pulse_record<0>(p) : pulse_record<6>(p);
}

} // namespace

// --- the setup

void make_point_setup(const HeaderFacts& hf, const Findings& findings, bool lbs,
                      const copc::Info* info, copc::Hierarchy* hierarchy, PointSetup& s) {
    const zandrel_header& h = hf.h;
    const unsigned f = hf.format;
    s.format = f;
    s.minor = h.version_minor;
    s.record_length = h.record_length;
    // Bit i is set when the rule kCheckRule[i] is active; the steps below then clear the checks
    // that this file's format, encoding or extra records cannot support.
    s.active = findings.active_set();
    const auto on = [&](Rule r) { return findings.active(r); };
    uint32_t checks = 0;
    for (unsigned i = 0; i < kPointChecks; ++i) {
        if (on(kCheckRule[i])) {
            checks |= 1u << i;
        }
    }
    // P04, P06 and P08 read fields of the older layout (3-bit counts, the byte angle); P09 and L05
    // read the 16-bit angle and the overlap flag of the newer one.
    const bool legacy = f <= 5;
    if (!legacy) {
        checks &= ~(kP04 | kP06 | kP08);
    } else {
        checks &= ~(kP09 | kL05);
    }
    if (!lbs) {
        checks &= ~(kL05 | kL06);
    }
    if (legacy && h.version_minor == 0) {
        checks &= ~kP05; // LAS 1.0 has no standard class table
    }
    // Every time check needs a GPS field; P11 also needs week time, and P12 needs a standard or
    // offset encoding.
    const bool gps = has_gps(f);
    const bool standard =
        hf.encoding == TimeEncoding::adjusted_standard || hf.encoding == TimeEncoding::offset;
    if (!gps) {
        checks &= ~(kP10 | kP11 | kP12 | kC11);
    }
    if (hf.encoding != TimeEncoding::week) {
        checks &= ~kP11;
    }
    if (!standard) {
        checks &= ~kP12;
    }
    // P13 and C10 compare coordinates with raw bounds, which are computed only for a scalable
    // header.
    if (!hf.scalable) {
        checks &= ~(kP13 | kC10);
    }
    if (hierarchy == nullptr) {
        checks &= ~kC10;
    }
    if (info == nullptr) {
        checks &= ~kC11;
    }
    s.checks = checks;
    // Pulse runs compare GPS times, so P14 runs only for formats that have them.
    s.pulses = gps && on(Rule::P14);
    s.l03 = lbs && on(Rule::L03);
    s.lbs_points = lbs;
    // Matches the time offsets that pulse_record reads for each layout.
    s.gps_at = legacy ? 20 : 22;
    s.rgb_at = rgb_offset(f);
    // P12 adds this base to every stored time before comparing it with [0, seconds_hi]: 1e6 times
    // the header's offset for offset encoding, otherwise 1e9.
    s.base = hf.encoding == TimeEncoding::offset ? 1e6 * hf.time_offset : 1e9;
    // The latest plausible time: 1 January 2100, or of the year after next after the file's
    // creation year.
    const unsigned year = h.creation_year;
    // Example: year 2020 gives the start of 2022; 2098 gives 2100, since 2100 is not below 2100; a
    // year before 1990, or 0, also gives 2100.
    s.seconds_hi = gps_seconds_at(year >= 1990 && year + 2 < 2100 ? year + 2 : 2100);
    if (info != nullptr) {
        s.info = true;
        s.info_min = info->gps_min;
        s.info_max = info->gps_max;
    }
    s.hierarchy = hierarchy;
    // The raw bounds are widened by half a scale step, so a coordinate that merely rounds past the
    // header extent stays inside: with scale 0.01 and max 5.00, values up to 5.005 pass.
    for (std::size_t a = 0; a < 3; ++a) {
        s.scale[a] = h.scale[a];
        s.offset[a] = h.offset[a];
        if (hf.scalable) {
            const double half = h.scale[a] / 2.0;
            raw_range(h.scale[a], h.offset[a], h.counts.min[a] - half, h.counts.max[a] + half,
                      s.box_lo[a], s.box_hi[a]);
        }
    }
    // The checks of each pair value and return byte.
    const uint32_t kept = checks | (s.pulses ? kContinues : 0u);
    // Every table entry is masked by `kept`, so a disabled check never shows up in `seen` or in
    // examine. kContinues is kept only when pulses run.
    for (unsigned w = 0; w < kPairs; ++w) {
        uint32_t c = 0;
        if (legacy) {
            // Byte 14 (returns) low, byte 15 (class and flags) high.
            const unsigned r = w & 7u, n = (w >> 3) & 7u;
            // load<uint16_t> at 14 puts byte 14 in the low 8 bits of w and byte 15 in the high
            // ones.
            const unsigned cls = (w >> 8) & 31u;
            const bool keypoint = (w >> 14) & 1u, withheld = (w >> 15) & 1u;
            c |= r == 0 ? kP01 : 0u;
            c |= n == 0 ? kP02 : 0u;
            c |= r != 0 && n != 0 && r > n ? kP03 : 0u;
            // P04 flags return numbers or counts of 6 or 7; P05 flags classes 10, 11 and 13
            // upward.
            c |= r >= 6 || n >= 6 ? kP04 : 0u;
            c |= cls == 10 || cls == 11 || cls >= 13 ? kP05 : 0u;
            c |= cls == 12 && !withheld ? kP06 : 0u;
            c |= keypoint && withheld ? kP07 : 0u;
            c |= cls == 12 ? kL06 : 0u;
            // kContinues marks a record that could go on with a run: a return number of 2 or more
            // that does not exceed the count. pulse_block uses it to skip blocks where no run can
            // go on.
            c |= r >= 2 && n >= r ? kContinues : 0u;
        } else {
            // Byte 15 (flags) low, byte 16 (class) high.
            const unsigned cls = w >> 8;
            const bool keypoint = (w >> 1) & 1u, withheld = (w >> 2) & 1u, overlap = (w >> 3) & 1u;
            // P05 flags class 8, class 12 and classes 23 to 63.
            c |= cls == 8 || cls == 12 || (cls >= 23 && cls <= 63) ? kP05 : 0u;
            c |= keypoint && withheld ? kP07 : 0u;
            c |= overlap ? kL05 : 0u;
            c |= cls == 12 ? kL06 : 0u;
        }
        s.pair_checks[w] = c & kept;
    }
    // Return-byte table for the newer layouts; for the older ones it stays all zero, because byte
    // 14 is already covered by the pair table. Example: v = 0x32 gives r = 2 and n = 3, so only
    // kContinues.
    for (unsigned v = 0; v < kReturns; ++v) {
        const unsigned r = v & 15u, n = v >> 4;
        uint32_t c = 0;
        c |= r == 0 ? kP01 : 0u;
        c |= n == 0 ? kP02 : 0u;
        c |= r != 0 && n != 0 && r > n ? kP03 : 0u;
        c |= r >= 2 && n >= r ? kContinues : 0u;
        s.return_checks[v] = legacy ? 0u : c & kept;
    }
}

uint32_t layers_needed(const PointSetup& s) {
    // X, Y and Z are always decoded, since the recount's extremes need them whatever rules are on.
    uint32_t layers = laz::kLayerXY | laz::kLayerZ;
    if (s.checks & (kP05 | kP07 | kL05 | kL06)) {
        layers |= laz::kLayerClass | laz::kLayerFlags;
    }
    if (s.checks & kP09) {
        layers |= laz::kLayerScanAngle;
    }
    // Time is needed by the time checks, the pulse and L03 rules, H42 on LAS 1.5 and C12 with an
    // info record.
    if (s.checks & (kP10 | kP11 | kP12 | kC11) || s.pulses || s.l03 ||
        (s.minor == 5 && s.active.has(Rule::H42)) || (s.info && s.active.has(Rule::C12))) {
        layers |= laz::kLayerGpsTime;
    }
    if (s.pulses) {
        layers |= laz::kLayerPointSource;
    }
    if (s.active.has(Rule::P15)) {
        layers |= laz::kLayerRgb;
    }
    if (s.lbs_points && (s.active.has(Rule::L07) || s.active.has(Rule::L08))) {
        layers |= laz::kLayerIntensity;
    }
    if (s.l03) {
        layers |= laz::kLayerFlags; // the scanner channel
    }
    return layers;
}

// --- the checker of one thread

struct PointChecker::Block {
    // The checks failed by any record's table values, or-ed together.
    uint32_t seen = 0;
    int32_t angle_lo = INT32_MAX, angle_hi = INT32_MIN;
    int32_t min[3] = {}, max[3] = {};
    // The tz pair holds the extremes of the non-zero times only; tz_lo > tz_hi means that the
    // block has no such time.
    double t_lo = kInf, t_hi = -kInf, tz_lo = kInf, tz_hi = -kInf;
    // A NaN leaves every min and max unchanged, so the extremes alone cannot show it; the sum can.
    bool finite = true; // every GPS time finite (their sum is)
};

PointChecker::~PointChecker() {
    // In direct mode these were never allocated, and free of a null pointer does nothing.
    std::free(pair_hist_);
    std::free(return_hist_);
    std::free(pair_counts);
    std::free(return_counts);
}

laz::RecordSink PointChecker::sink() {
    laz::RecordSink out;
    out.ctx = this;
    // put always reports success, so the reader never stops because of this sink.
    out.put = [](void* ctx, const unsigned char* p, std::size_t n) {
        static_cast<PointChecker*>(ctx)->records(p, n);
        return true;
    };
    out.begin = [](void* ctx, uint64_t chunk, uint64_t offset, uint64_t bytes, uint64_t points) {
        static_cast<PointChecker*>(ctx)->begin_chunk(chunk, offset, bytes, points);
    };
    out.end = [](void* ctx) { static_cast<PointChecker*>(ctx)->end_chunk(); };
    return out;
}

void PointChecker::begin_chunk(uint64_t chunk, uint64_t offset, uint64_t bytes, uint64_t points) {
    chunk_ = chunk;
    local_ = 0;
    // Index of the chunk's first record if every chunk holds chunk_records; rules_room uses it to
    // honour rules_limit.
    base_ = chunk * s_->chunk_records;
    chunk_points_ = 0;
    const PointSetup& s = *s_;
    // Chunks of the current batch write into the shared summary array that fold_batch reads; any
    // other chunk writes into own_, which nobody reads.
    if (s.summaries != nullptr && chunk >= s.batch_first && chunk - s.batch_first < s.batch_count) {
        summary_ = &s.summaries[chunk - s.batch_first];
    } else {
        summary_ = &own_;
    }
    *summary_ = ChunkSummary{};
    // Runs, previous-record state and first-return times restart with each chunk; whatever spans a
    // chunk edge is joined later from the summaries in fold_batch.
    run_ = Candidate{};
    has_prev_ = false;
    for (ChannelTime& c : last_first_) {
        c = ChannelTime{};
    }
    node_ = false;
    // The hierarchy entry is looked up by the chunk's offset; C10's raw bounds come from that
    // node's cube, widened by half a step like the header box.
    if (s.hierarchy != nullptr) {
        const copc::Entry* e = s.hierarchy->at(offset);
        if (e != nullptr) {
            s.hierarchy->found(*e, points, bytes);
            if (s.checks & kC10) {
                const copc::Cube cube = s.hierarchy->cube(*e);
                for (std::size_t a = 0; a < 3; ++a) {
                    const double half = s.scale[a] / 2.0;
                    raw_range(s.scale[a], s.offset[a], cube.lo[a] - half, cube.hi[a] + half,
                              node_lo_[a], node_hi_[a]);
                }
                node_ = true;
            }
        }
    }
}

void PointChecker::end_chunk() {
    summary_->points = chunk_points_;
    // The run still open at the chunk's end and each channel's last first return let fold_batch
    // continue them into the next chunk.
    summary_->tail = run_;
    for (std::size_t c = 0; c < 4; ++c) {
        summary_->last[c] = last_first_[c];
    }
}

void PointChecker::records(const unsigned char* p, std::size_t count) {
    // The chunk's first records, for a run that a chunk before began.
    if (s_->pulses && local_ < 14) {
        const std::size_t take =
            count < 14 - local_ ? count : static_cast<std::size_t>(14 - local_);
        for (std::size_t i = 0; i < take; ++i) {
            PulseRecord r = pulse_record_of(s_->format, p + i * s_->record_length);
            r.local = local_ + i;
            summary_->head[summary_->head_count++] = r;
        }
    }
    chunk_points_ += count;
    (this->*block_)(p, count);
}

uint64_t PointChecker::rules_room() const {
    const uint64_t at = base_ + local_;
    // Zero once this chunk has passed rules_limit: the records after it go only to the recount.
    return at < s_->rules_limit ? s_->rules_limit - at : 0;
}

void PointChecker::fault(unsigned check, uint64_t local) {
    // Notes only the first fault of each check, as chunk and position, until resolve makes it a
    // global index; later faults are counted but not placed.
    if (!pending_[check] && first[check] == kNoPoint) {
        pending_[check] = true;
        where_[check] = {chunk_, local};
    }
}

void PointChecker::flush() {
    if (pair_hist_ == nullptr) {
        return;
    }
    // Four lanes, one per unrolled copy in gather. kFlushEvery is 2^30 and a block adds at most
    // 2048, so no 32-bit counter exceeds 2^30 + 2047 before it is flushed.
    for (std::size_t lane = 0; lane < 4; ++lane) {
        for (std::size_t v = 0; v < kPairs; ++v) {
            pair_counts[v] += pair_hist_[lane * kPairs + v];
        }
        for (std::size_t v = 0; v < kReturns; ++v) {
            return_counts[v] += return_hist_[lane * kReturns + v];
        }
    }
    std::memset(pair_hist_, 0, 4 * kPairs * sizeof(uint32_t));
    std::memset(return_hist_, 0, 4 * kReturns * sizeof(uint32_t));
    since_flush_ = 0;
}

void PointChecker::finish() {
    // Idempotent, since point_findings calls it; direct mode has no histograms to fold.
    if (finished_ || direct_) {
        finished_ = true;
        return;
    }
    finished_ = true;
    flush();
    // The records of each return number, for the recount, from the histograms.
    if (s_->format <= 5) {
        for (std::size_t v = 0; v < kPairs; ++v) {
            totals.by_return[v & 7u] += pair_counts[v];
        }
    } else {
        for (std::size_t v = 0; v < kReturns; ++v) {
            totals.by_return[v & 15u] += return_counts[v];
        }
    }
}

// Gathers a block: the extremes of X, Y and Z (as the recount's scan), histograms of the byte
// pairs and the checks their values fail, the extremes of the scan angle and of the GPS time
// (with `Zeros`, also of the times that are not 0), and the colours or-ed together.
template <unsigned Format, bool Zeros>
ZANDREL_ALWAYS_INLINE void PointChecker::gather(const unsigned char* p, std::size_t n, Block& b) {
    using Lanes = ZANDREL_VECTOR(int32_t, 16);
    // Everything that depends on the format is constant, so each instance of this loop keeps only
    // the fields its layout has.
    constexpr bool legacy = Format <= 5;
    constexpr bool gps = has_gps(Format);
    constexpr bool rgb = has_rgb(Format);
    [[maybe_unused]] constexpr std::size_t gps_at = legacy ? 20 : 22;
    [[maybe_unused]] constexpr std::size_t rgb_at = rgb_offset(Format);
    const std::size_t step = s_->record_length;
    uint32_t* const hist = pair_hist_;
    uint32_t* const returns = return_hist_;
    const uint32_t* const pair_checks = s_->pair_checks;
    const uint32_t* const return_checks = s_->return_checks;
    // Sixteen lanes take 64 bytes from the record start; only lanes 0 to 2 (X, Y, Z) are read out
    // after the loop.
    Lanes lo = {INT32_MAX, INT32_MAX, INT32_MAX, 0};
    Lanes hi = {INT32_MIN, INT32_MIN, INT32_MIN, 0};
    uint32_t seen = 0;
    int32_t angle_lo = INT32_MAX, angle_hi = INT32_MIN;
    // Four of each, one per copy of the loop's body: each a chain of its own.
    double t_lo[4] = {kInf, kInf, kInf, kInf}, t_hi[4] = {-kInf, -kInf, -kInf, -kInf};
    double z_lo[4] = {kInf, kInf, kInf, kInf}, z_hi[4] = {-kInf, -kInf, -kInf, -kInf};
    // Used only for the finiteness test; if finite times merely overflow the sum, the block just
    // goes to examine, which tests each time.
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    unsigned colors = this->colors;
    const auto one = [&](const unsigned char* r, std::size_t lane) ZANDREL_INLINE_LAMBDA {
        Lanes v;
        std::memcpy(&v, r, sizeof v); // X, Y, Z at 0, 4, 8
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        int32_t angle;
        if constexpr (legacy) {
            // The older layout's pair is bytes 14 and 15, and its angle is a signed byte at 16;
            // the newer one has the return byte at 14, the pair at 15 and 16, and a 16-bit angle
            // at 18.
            const unsigned w = load<uint16_t>(r, 14);
            ++hist[lane * kPairs + w];
            seen |= pair_checks[w];
            angle = static_cast<int8_t>(r[16]);
        } else {
            const unsigned u = r[14];
            ++returns[lane * kReturns + u];
            seen |= return_checks[u];
            const unsigned w = load<uint16_t>(r, 15);
            ++hist[lane * kPairs + w];
            seen |= pair_checks[w];
            angle = load<int16_t>(r, 18);
        }
        angle_lo = angle < angle_lo ? angle : angle_lo;
        angle_hi = angle > angle_hi ? angle : angle_hi;
        if constexpr (gps) {
            const double t = load<double>(r, gps_at);
            t_lo[lane] = t < t_lo[lane] ? t : t_lo[lane];
            t_hi[lane] = t > t_hi[lane] ? t : t_hi[lane];
            sum[lane] += t;
            if constexpr (Zeros) {
                // Zero times become +inf and -inf, so they never move the non-zero extremes.
                const double low = t == 0.0 ? kInf : t;
                const double high = t == 0.0 ? -kInf : t;
                z_lo[lane] = low < z_lo[lane] ? low : z_lo[lane];
                z_hi[lane] = high > z_hi[lane] ? high : z_hi[lane];
            }
        }
        if constexpr (rgb) {
            colors |= load<uint16_t>(r, rgb_at) | load<uint16_t>(r, rgb_at + 2) |
                      load<uint16_t>(r, rgb_at + 4);
        }
    };
    std::size_t i = 0;
    // Four records per pass, one lane each, so the four chains of minima and maxima do not wait on
    // one another.
    for (; i + 4 <= n; i += 4, p += 4 * step) {
        one(p, 0);
        one(p + step, 1);
        one(p + 2 * step, 2);
        one(p + 3 * step, 3);
    }
    // The remaining 0 to 3 records go to lane 0.
    for (; i < n; ++i, p += step) {
        one(p, 0);
    }
    b.seen = seen;
    b.angle_lo = angle_lo;
    b.angle_hi = angle_hi;
    for (std::size_t a = 0; a < 3; ++a) {
        b.min[a] = lo[a];
        b.max[a] = hi[a];
    }
    if constexpr (gps) {
        for (std::size_t k = 0; k < 4; ++k) {
            b.t_lo = t_lo[k] < b.t_lo ? t_lo[k] : b.t_lo;
            b.t_hi = t_hi[k] > b.t_hi ? t_hi[k] : b.t_hi;
            b.tz_lo = z_lo[k] < b.tz_lo ? z_lo[k] : b.tz_lo;
            b.tz_hi = z_hi[k] > b.tz_hi ? z_hi[k] : b.tz_hi;
        }
        // Any NaN or infinity makes the sum non-finite.
        b.finite = std::isfinite(sum[0] + sum[1] + sum[2] + sum[3]);
    }
    this->colors = colors;
}

void PointChecker::range(uint32_t check, bool none, bool all, std::size_t n, uint32_t& again) {
    // `none` means that every record passes and `all` means that every one fails; in either case
    // there is no need to read the records.
    if ((s_->checks & check) == 0 || none) {
        return;
    }
    // All n fail: they are counted at once, and the first fault is the block's first record, since
    // local_ still points there.
    if (all) {
        const unsigned c = static_cast<unsigned>(std::countr_zero(check));
        count[c] += n;
        fault(c, local_);
        return;
    }
    // Mixed: examine must read the block to count these faults and find the first one.
    again |= check;
}

// What a gathered block of `n` records tells: the checks its histogram values fail whose first
// point is not found yet, and the range checks, whole or record by record.
template <unsigned Format>
void PointChecker::gathered(const unsigned char* p, std::size_t n, const Block& b) {
    const PointSetup& s = *s_;
    uint32_t again = 0;
    // Histograms count these checks already; a record-by-record pass is needed only to find the
    // first fault, and only while it is unknown. kContinues is not a check.
    for (uint32_t bits = b.seen & ~kContinues; bits != 0; bits &= bits - 1) {
        const unsigned c = static_cast<unsigned>(std::countr_zero(bits));
        if (!pending_[c] && first[c] == kNoPoint) {
            again |= 1u << c;
        }
    }
    if constexpr (Format <= 5) {
        // Example: angles from -100 to -95 give all, so count += n; angles from -80 to 95 give
        // neither, so the block is examined.
        range(kP08, b.angle_lo >= -90 && b.angle_hi <= 90, b.angle_lo > 90 || b.angle_hi < -90, n,
              again);
    } else {
        range(kP09, b.angle_lo >= -30000 && b.angle_hi <= 30000,
              b.angle_lo > 30000 || b.angle_hi < -30000, n, again);
    }
    bool times = false;
    if constexpr (has_gps(Format)) {
        // Non-finite times spoil the block's extremes, so every time check is redone per record,
        // and `times` makes examine run even when no such check is active, so that the checker's
        // time extremes still come from finite values.
        if (!b.finite) {
            again |= s.checks & (kP10 | kP11 | kP12 | kC11);
            times = true;
        } else {
            range(kP11, b.t_lo >= 0.0 && b.t_hi < s.week_hi, b.t_lo >= s.week_hi || b.t_hi < 0.0, n,
                  again);
            // Never `all`: zero times are exempt from P12, so even a block whose non-zero times
            // all fall outside may hold records that pass.
            range(kP12,
                  b.tz_lo > b.tz_hi ||
                      (b.tz_lo + s.base >= 0.0 && b.tz_hi + s.base <= s.seconds_hi),
                  false, n, again);
            range(kC11, b.t_lo >= s.info_min && b.t_hi <= s.info_max,
                  b.t_hi < s.info_min || b.t_lo > s.info_max, n, again);
            // The block's extremes join the checker's running ones, which point_findings uses for
            // C12 and H42.
            t_min = t_any && t_min < b.t_lo ? t_min : b.t_lo;
            t_max = t_any && t_max > b.t_hi ? t_max : b.t_hi;
            t_any = true;
            if (b.tz_lo <= b.tz_hi) {
                tz_min = tz_any && tz_min < b.tz_lo ? tz_min : b.tz_lo;
                tz_max = tz_any && tz_max > b.tz_hi ? tz_max : b.tz_hi;
                tz_any = true;
            }
        }
    }
    // Inside needs every axis within the bounds; outside needs only one axis wholly beyond them,
    // which puts every record out.
    const auto box = [&](uint32_t check, const int64_t* lo, const int64_t* hi) {
        bool inside = true, outside = false;
        for (std::size_t a = 0; a < 3; ++a) {
            inside = inside && b.min[a] >= lo[a] && b.max[a] <= hi[a];
            outside = outside || b.max[a] < lo[a] || b.min[a] > hi[a];
        }
        range(check, inside, outside, n, again);
    };
    box(kP13, s.box_lo, s.box_hi);
    if (node_) {
        box(kC10, node_lo_, node_hi_);
    }
    if (again != 0 || times) {
        // all = false, so examine counts only the range checks, and histogram checks are not
        // counted twice.
        examine(p, n, again, false);
    }
    if (s.pulses) {
        // Whether any record could go on with a run decides how much of the block pulse_block must
        // read.
        pulse_block(p, n, (b.seen & kContinues) != 0);
    }
    if (s.lbs_points) {
        lbs_block(p, n);
    }
}

// Splits the records into blocks of at most 2048; in each block only the first records allowed by
// rules_room go through gather and the rules, and every record feeds the recount, either through
// gather's extremes or through scan_records.
template <unsigned Format, bool Zeros>
void PointChecker::block(const unsigned char* p, std::size_t count) {
    const PointSetup& s = *s_;
    const std::size_t step = s.record_length;
    while (count > 0) {
        const std::size_t m = count < kBlockRecords ? count : kBlockRecords;
        // The rules see the records up to the limit; the recount sees them all.
        const uint64_t room = rules_room();
        const std::size_t k = room < m ? static_cast<std::size_t>(room) : m;
        if (k > 0) {
            Block b;
            gather<Format, Zeros>(p, k, b);
            totals.records += k;
            for (std::size_t a = 0; a < 3; ++a) {
                totals.min[a] = b.min[a] < totals.min[a] ? b.min[a] : totals.min[a];
                totals.max[a] = b.max[a] > totals.max[a] ? b.max[a] : totals.max[a];
            }
            since_flush_ += k;
            gathered<Format>(p, k, b);
            checked += k;
            if (since_flush_ >= kFlushEvery) {
                // Checked after each block, so the lane counters stay within 32 bits.
                flush();
            }
        }
        if (k < m) {
            scan_records(p + k * step, m - k, step, Format, totals);
        }
        local_ += m;
        p += m * step;
        count -= m;
    }
}

// Every record one by one: the recount's scan, then every check.
void PointChecker::direct_block(const unsigned char* p, std::size_t count) {
    // Used without histograms: examine counts every check itself, and pulses go record by record.
    const PointSetup& s = *s_;
    const std::size_t step = s.record_length;
    while (count > 0) {
        const std::size_t m = count < kBlockRecords ? count : kBlockRecords;
        // The recount sees every record; the rules see only up to the limit.
        scan_records(p, m, step, s.format, totals);
        const uint64_t room = rules_room();
        const std::size_t k = room < m ? static_cast<std::size_t>(room) : m;
        if (k > 0) {
            examine(p, k, s.checks, true);
            if (s.pulses) {
                exact_pulses(p, 0, k);
            }
            if (s.lbs_points) {
                lbs_block(p, k);
            }
            checked += k;
        }
        local_ += m;
        p += m * step;
        count -= m;
    }
}

// Reads a block record by record for `checks`: counts the faults of the range checks (with
// `all`, of every check), and notes the first fault of each; also the extremes of the finite
// GPS times and, with `all`, the colours.
void PointChecker::examine(const unsigned char* p, std::size_t n, uint32_t checks, bool all) {
    const PointSetup& s = *s_;
    const std::size_t step = s.record_length;
    const bool legacy = s.format <= 5;
    // Flags are read at run time here, not at compile time as in gather.
    const bool gps = has_gps(s.format);
    const bool rgb = all && has_rgb(s.format);
    for (std::size_t i = 0; i < n; ++i, p += step) {
        uint32_t bits = 0;
        if (legacy) {
            bits |= s.pair_checks[load<uint16_t>(p, 14)];
            const int angle = static_cast<int8_t>(p[16]);
            bits |= angle < -90 || angle > 90 ? kP08 : 0u;
        } else {
            bits |= s.return_checks[p[14]];
            bits |= s.pair_checks[load<uint16_t>(p, 15)];
            const int angle = load<int16_t>(p, 18);
            bits |= angle < -30000 || angle > 30000 ? kP09 : 0u;
        }
        if (gps) {
            const double t = load<double>(p, s.gps_at);
            if (!std::isfinite(t)) {
                bits |= kP10;
            } else {
                bits |= t < 0.0 || t >= s.week_hi ? kP11 : 0u;
                // Zero times are exempt from P12, matching the tz extremes in gather.
                bits |= t != 0.0 && (t + s.base < 0.0 || t + s.base > s.seconds_hi) ? kP12 : 0u;
                bits |= t < s.info_min || t > s.info_max ? kC11 : 0u;
                t_min = t_any && t_min < t ? t_min : t;
                t_max = t_any && t_max > t ? t_max : t;
                t_any = true;
                if (t != 0.0) {
                    tz_min = tz_any && tz_min < t ? tz_min : t;
                    tz_max = tz_any && tz_max > t ? tz_max : t;
                    tz_any = true;
                }
            }
        }
        if (rgb) {
            colors |= load<uint16_t>(p, s.rgb_at) | load<uint16_t>(p, s.rgb_at + 2) |
                      load<uint16_t>(p, s.rgb_at + 4);
        }
        const int32_t xyz[3] = {load<int32_t>(p, 0), load<int32_t>(p, 4), load<int32_t>(p, 8)};
        for (std::size_t a = 0; a < 3; ++a) {
            bits |= xyz[a] < s.box_lo[a] || xyz[a] > s.box_hi[a] ? kP13 : 0u;
            if (node_) {
                bits |= xyz[a] < node_lo_[a] || xyz[a] > node_hi_[a] ? kC10 : 0u;
            }
        }
        bits &= checks;
        for (; bits != 0; bits &= bits - 1) {
            const unsigned c = static_cast<unsigned>(std::countr_zero(bits));
            // Without `all`, checks counted by the histograms are skipped here, because
            // point_findings adds their counts from pair_counts and return_counts; the fault
            // position is still noted.
            if (all || ((1u << c) & kCountedByHistogram) == 0) {
                ++count[c];
            }
            fault(c, local_ + i);
        }
    }
}

// The pulse rule over a gathered block. A run at fault needs a record that continues a run
// (`continues`) and two returns in a row whose times differ; without both, only the run open at
// the block's end matters.
void PointChecker::pulse_block(const unsigned char* p, std::size_t n, bool continues) {
    const std::size_t step = s_->record_length;
    const unsigned format = s_->format;
    if (n == 0) {
        return;
    }
    // Without kContinues, no record of the block can continue a run: an open run expects a return
    // from 2 to its count, which would set that bit.
    if (!continues) {
        // No record goes on with a run: the one open breaks, and one opens only at a last record
        // that is a first return of several.
        const PulseRecord r = pulse_record_of(format, p + (n - 1) * step);
        run_ = r.r == 1 && r.n >= 2
                   ? Candidate{true, chunk_, local_ + n - 1, r.t, 0.0, r.psid, r.n, 2, r.channel}
                   : Candidate{};
    } else {
        // Two returns in a row with different times (the pair across the block's start too).
        const std::size_t at = s_->gps_at;
        // The older layout's return byte keeps its 6 return and count bits; the newer one uses the
        // whole byte.
        const unsigned mask = format <= 5 ? 0x3Fu : 0xFFu;
        unsigned suspect = 0;
        // 0x100 never matches, since u + 1 is at most 0x100 only when u is 0xFF, and prev_u + 1 is
        // then 0x101.
        unsigned prev_u = has_prev_ ? prev_returns_ : 0x100u;
        uint64_t prev_t = prev_time_;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char* r = p + i * step;
            const unsigned u = r[14] & mask;
            // Times are compared as raw bits, so any change of value counts.
            const uint64_t t = load<uint64_t>(r, at);
            // A return byte one above the previous one means the next return of the same count. A
            // run at fault needs some consecutive pair of its returns with different times, so
            // without one no run here has a spread.
            suspect |= static_cast<unsigned>(u == prev_u + 1) & static_cast<unsigned>(t != prev_t);
            prev_u = u;
            prev_t = t;
        }
        // Fewer than 15 records: the shortcut below saves nothing.
        if (suspect != 0 || (run_.open && run_.most > 0.0) || n < 15) {
            exact_pulses(p, 0, n);
        } else {
            // No run can end at fault here: the run open at the end begins in the last 14.
            run_ = Candidate{};
            exact_pulses(p, n - 14, n);
        }
    }
    const unsigned char* last = p + (n - 1) * step;
    has_prev_ = true;
    // Kept for the pair across the next block's start.
    prev_returns_ = last[14] & (format <= 5 ? 0x3Fu : 0xFFu);
    prev_time_ = load<uint64_t>(last, s_->gps_at);
}

// The runs of records `from` to `n` of a block, one record after the other.
void PointChecker::exact_pulses(const unsigned char* p, std::size_t from, std::size_t n) {
    const std::size_t step = s_->record_length;
    const unsigned format = s_->format;
    for (std::size_t i = from; i < n; ++i) {
        const PulseRecord r = pulse_record_of(format, p + i * step);
        // k = 0 closes the run and lets the same record open a new one; k = 2 closes it at its
        // last return, which cannot start a run.
        if (run_.open) {
            const int k = continue_run(run_, r);
            if (k == 1) {
                continue;
            }
            run_.open = false;
            if (k == 2) {
                if (run_at_fault(run_)) {
                    ++pulses;
                    if (!pulses_pending_ && pulses_first == kNoPoint) {
                        pulses_pending_ = true;
                        // The fault is placed at the run's first return.
                        pulses_where_ = {run_.chunk, run_.local};
                    }
                }
                continue;
            }
        }
        if (r.r == 1 && r.n >= 2) {
            run_ = Candidate{true, chunk_, local_ + i, r.t, 0.0, r.psid, r.n, 2, r.channel};
        }
    }
}

// The delivery profile's rules of the points: time stamps of first returns repeated (L03) and
// the intensities.
void PointChecker::lbs_block(const unsigned char* p, std::size_t n) {
    const std::size_t step = s_->record_length;
    const unsigned format = s_->format;
    const bool gps = has_gps(format);
    for (std::size_t i = 0; i < n; ++i, p += step) {
        // All intensities or-ed together; point_findings reads only whether the result is 0 or
        // below 256.
        intensities |= load<uint16_t>(p, 12);
        if (!gps || !s_->l03) {
            continue;
        }
        const PulseRecord r = pulse_record_of(format, p);
        // Only first returns with a non-zero time take part.
        if (r.r != 1 || r.t == 0.0) {
            continue;
        }
        ChannelTime& last = last_first_[r.channel];
        // Two first returns in a row on one channel with the same time count as a repeat.
        if (last.has && last.t == r.t) {
            ++repeats;
            if (!repeats_pending_ && repeats_first == kNoPoint) {
                repeats_pending_ = true;
                repeats_where_ = {chunk_, local_ + i};
            }
        }
        last = {true, r.t, local_ + i};
        // The chunk's first such return per channel lets fold_batch compare it with the previous
        // chunk's last.
        if (!summary_->first[r.channel].has) {
            summary_->first[r.channel] = last;
        }
    }
}

void PointChecker::resolve(uint64_t first_chunk, std::size_t n, const uint64_t* base) {
    // True when a position's chunk falls in this group of bases; other positions stay pending for
    // a later call.
    const auto in = [&](const Position& at) {
        return at.chunk >= first_chunk && at.chunk - first_chunk < n;
    };
    for (unsigned c = 0; c < kPointChecks; ++c) {
        if (pending_[c] && in(where_[c])) {
            first[c] = base[where_[c].chunk - first_chunk] + where_[c].local;
            pending_[c] = false;
        }
    }
    if (pulses_pending_ && in(pulses_where_)) {
        pulses_first = base[pulses_where_.chunk - first_chunk] + pulses_where_.local;
        pulses_pending_ = false;
    }
    if (repeats_pending_ && in(repeats_where_)) {
        repeats_first = base[repeats_where_.chunk - first_chunk] + repeats_where_.local;
        repeats_pending_ = false;
    }
}

// --- putting the threads' chunks in order

void fold_batch(const PointSetup& s, PointChecker* checkers, unsigned count, ChunkFold& fold) {
    // The points before each chunk of the batch; a batch holds at most a few thousand chunks.
    uint64_t bases[1024];
    // Groups of 1024, to fit `bases`; every checker resolves its pending positions against each
    // group in turn.
    for (std::size_t from = 0; from < s.batch_count; from += 1024) {
        const std::size_t n = s.batch_count - from < 1024 ? s.batch_count - from : 1024;
        uint64_t at = fold.points;
        for (std::size_t i = 0; i < n; ++i) {
            // Global index of chunk i's first point: the points of every earlier chunk.
            bases[i] = at;
            at += s.summaries[from + i].points;
        }
        for (unsigned t = 0; t < count; ++t) {
            checkers[t].resolve(s.batch_first + from, n, bases);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const ChunkSummary& c = s.summaries[from + i];
            if (s.pulses) {
                // Continues the run left open by earlier chunks through this chunk's head records;
                // runs that start and end inside one chunk were already counted by its checker.
                for (std::size_t j = 0; j < c.head_count && fold.run.open; ++j) {
                    const int k = continue_run(fold.run, c.head[j]);
                    if (k == 1) {
                        continue;
                    }
                    fold.run.open = false;
                    if (k == 2 && run_at_fault(fold.run)) {
                        ++fold.pulses;
                        if (fold.pulses_first == kNoPoint) {
                            fold.pulses_first = fold.run.local;
                        }
                    }
                }
                // A run that closed or never opened gives way to the chunk's open tail, made
                // global.
                if (!fold.run.open && c.tail.open) {
                    fold.run = c.tail;
                    fold.run.local = bases[i] + c.tail.local;
                }
            }
            if (s.l03) {
                for (std::size_t ch = 0; ch < 4; ++ch) {
                    // A repeat across the edge: this chunk's first first return equals the last
                    // one of an earlier chunk on the same channel.
                    if (c.first[ch].has && fold.last[ch].has && c.first[ch].t == fold.last[ch].t) {
                        ++fold.repeats;
                        if (fold.repeats_first == kNoPoint) {
                            fold.repeats_first = bases[i] + c.first[ch].local;
                        }
                    }
                    if (c.last[ch].has) {
                        fold.last[ch] = {true, c.last[ch].t, bases[i] + c.last[ch].local};
                    }
                }
            }
            fold.points += c.points;
        }
    }
}

namespace {

uint64_t earliest(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

} // namespace

void point_findings(const PointSetup& s, const HeaderFacts& hf, PointChecker* checkers,
                    unsigned count, const ChunkFold& fold, Findings& findings) {
    // Counts add up over all checkers, and each first fault is the least global index found among
    // them.
    uint64_t n[kPointChecks] = {};
    uint64_t first[kPointChecks];
    for (uint64_t& f : first) {
        f = kNoPoint;
    }
    uint64_t pulses = fold.pulses, pulses_first = fold.pulses_first;
    uint64_t repeats = fold.repeats, repeats_first = fold.repeats_first;
    uint64_t checked = 0;
    unsigned colors = 0, intensities = 0;
    double t_min = 0, t_max = 0, tz_min = 0, tz_max = 0;
    bool t_any = false, tz_any = false;
    for (unsigned t = 0; t < count; ++t) {
        PointChecker& c = checkers[t];
        c.finish();
        for (unsigned k = 0; k < kPointChecks; ++k) {
            n[k] += c.count[k];
            first[k] = earliest(first[k], c.first[k]);
        }
        // Each histogram value adds its records to every histogram-counted check that the value
        // fails.
        for (std::size_t v = 0; v < kPairs && c.pair_counts != nullptr; ++v) {
            if (c.pair_counts[v] != 0) {
                for (uint32_t bits = s.pair_checks[v] & kCountedByHistogram; bits != 0;
                     bits &= bits - 1) {
                    n[std::countr_zero(bits)] += c.pair_counts[v];
                }
            }
        }
        for (std::size_t v = 0; v < kReturns && c.return_counts != nullptr; ++v) {
            if (c.return_counts[v] != 0) {
                for (uint32_t bits = s.return_checks[v] & kCountedByHistogram; bits != 0;
                     bits &= bits - 1) {
                    n[std::countr_zero(bits)] += c.return_counts[v];
                }
            }
        }
        pulses += c.pulses;
        pulses_first = earliest(pulses_first, c.pulses_first);
        repeats += c.repeats;
        repeats_first = earliest(repeats_first, c.repeats_first);
        checked += c.checked;
        colors |= c.colors;
        intensities |= c.intensities;
        if (c.t_any) {
            t_min = t_any && t_min < c.t_min ? t_min : c.t_min;
            t_max = t_any && t_max > c.t_max ? t_max : c.t_max;
            t_any = true;
        }
        if (c.tz_any) {
            tz_min = tz_any && tz_min < c.tz_min ? tz_min : c.tz_min;
            tz_max = tz_any && tz_max > c.tz_max ? tz_max : c.tz_max;
            tz_any = true;
        }
    }
    for (unsigned k = 0; k < kPointChecks; ++k) {
        // Fires only checks that are kept; a zero count goes to fire as well.
        if ((s.checks >> k) & 1u) {
            findings.fire(kCheckRule[k], n[k], first[k]);
        }
    }
    if (s.pulses) {
        findings.fire(Rule::P14, pulses, pulses_first);
    }
    if (s.l03) {
        findings.fire(Rule::L03, repeats, repeats_first);
    }
    char a[32], b[32], c[32], d[32];
    // All colours or-ed below 256 but not all zero means that every value fits in 8 bits.
    if (has_rgb(s.format) && checked > 0 && colors != 0 && colors < 256) {
        findings.fire(Rule::P15, 1, kNoPoint,
                      "colours look 8-bit, not scaled to 16 bits (every value below 256)");
    }
    if (s.lbs_points && checked > 0) {
        // L07 when every intensity is 0, L08 when all are below 256.
        if (intensities == 0) {
            findings.fire(Rule::L07);
        } else if (intensities < 256) {
            findings.fire(Rule::L08, 1, kNoPoint,
                          "intensities not normalised to 16 bits (every value below 256)");
        }
    }
    // C12: the info record's range holds every time (else C11), but is wider.
    if (has_gps(s.format) && s.info && s.active.has(Rule::C12) && t_any && t_min >= s.info_min &&
        t_max <= s.info_max && (t_min != s.info_min || t_max != s.info_max)) {
        findings.fire(Rule::C12, 1, kNoPoint, "info GPS time range %s to %s, the points' %s to %s",
                      shortest(s.info_min, a), shortest(s.info_max, b), shortest(t_min, c),
                      shortest(t_max, d));
    }
    // On LAS 1.5 the header's range must equal the non-zero times' extremes, or 0 to 0 when every
    // time is zero.
    if (hf.h.version_minor == 5 && has_gps(s.format)) {
        const double lo = tz_any ? tz_min : 0.0;
        const double hi = tz_any ? tz_max : 0.0;
        if (hf.min_gps != lo || hf.max_gps != hi) {
            findings.fire(Rule::H42, 1, kNoPoint,
                          "header GPS time range %s to %s, the records' non-zero times %s to %s",
                          shortest(hf.min_gps, a), shortest(hf.max_gps, b), shortest(lo, c),
                          shortest(hi, d));
        }
    }
}

// After the loops, whose table it takes.
template <bool Zeros, std::size_t... F>
constexpr std::array<void (PointChecker::*)(const unsigned char*, std::size_t), sizeof...(F)>
PointChecker::block_table(std::index_sequence<F...>) {
    // One loop per format from 0 to 10, expanded from the index sequence.
    return {&PointChecker::block<F, Zeros>...};
}

bool PointChecker::init(const PointSetup& setup, bool direct) {
    s_ = &setup;
    direct_ = direct;
    for (uint64_t& f : first) {
        f = kNoPoint;
    }
    // Direct mode needs no histograms, and finish skips them.
    if (direct) {
        block_ = &PointChecker::direct_block;
        return true;
    }
    pair_hist_ = static_cast<uint32_t*>(std::calloc(4 * kPairs, sizeof(uint32_t)));
    return_hist_ = static_cast<uint32_t*>(std::calloc(4 * kReturns, sizeof(uint32_t)));
    pair_counts = static_cast<uint64_t*>(std::calloc(kPairs, sizeof(uint64_t)));
    return_counts = static_cast<uint64_t*>(std::calloc(kReturns, sizeof(uint64_t)));
    if (pair_hist_ == nullptr || return_hist_ == nullptr || pair_counts == nullptr ||
        return_counts == nullptr) {
        return false;
    }
    // The extremes of the times that are not 0 are gathered when a rule needs them: the
    // plausible dates of standard times, and the header's range of LAS 1.5.
    static constexpr auto kPlain = block_table<false>(std::make_index_sequence<11>{});
    static constexpr auto kZeros = block_table<true>(std::make_index_sequence<11>{});
    // The non-zero extremes are gathered only for P12 or LAS 1.5's H42, since every record pays
    // for them.
    const bool zeros = (setup.checks & kP12) != 0 || setup.minor == 5;
    const unsigned f = setup.format < kPlain.size() ? setup.format : 0;
    // Formats beyond the table take entry 0.
    block_ = zeros ? kZeros[f] : kPlain[f];
    return true;
}

} // namespace zandrel
