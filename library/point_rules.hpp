// The point rules of a check (P, C10, C11, L03, L05 to L08) and the recount, as one consumer of
// the pass over the records: one instance per thread, fed whole chunks of records in order
// (uncompressed records are one chunk), the results of the threads merged at the end.
//
// The loop over the records is chosen once per file (a template over the point format and what
// the rules need) and only gathers: the records of each return-number and class-and-flag value
// (histograms), and per block of records the extremes of the scan angle, the GPS time and the
// coordinates, and whether two records in a row could be returns of one pulse with different
// times. A block whose extremes or values show a fault is read again, record by record, to count
// the faults and find the first; every other block costs the gathering alone.
//
// The first point of a fault is found as (chunk, place in the chunk); chunks decoded on several
// threads are put in order, and their places made indexes in the file, batch by batch.
#pragma once

#include "copc.hpp"
#include "counts.hpp"
#include "header_rules.hpp"
#include "laz_items.hpp"
#include "rules.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zandrel {

// The checks of one record, as bits (P and C rules of single points).
enum PointCheck : uint32_t {
    kP01 = 1u << 0,
    kP02 = 1u << 1,
    kP03 = 1u << 2,
    kP04 = 1u << 3,
    kP05 = 1u << 4,
    kP06 = 1u << 5,
    kP07 = 1u << 6,
    kL05 = 1u << 7,
    kL06 = 1u << 8,
    kP08 = 1u << 9,
    kP09 = 1u << 10,
    kP10 = 1u << 11,
    kP11 = 1u << 12,
    kP12 = 1u << 13,
    kP13 = 1u << 14,
    kC10 = 1u << 15,
    kC11 = 1u << 16,
};
inline constexpr unsigned kPointChecks = 17;
// Not a rule: a record that continues a run of returns (return number 2 or more, not above the
// number of returns), which the pulse rule looks at.
inline constexpr uint32_t kContinues = 1u << 17;
// The checks that the histograms count (the others are counted when their block is read again).
inline constexpr uint32_t kCountedByHistogram =
    kP01 | kP02 | kP03 | kP04 | kP05 | kP06 | kP07 | kL05 | kL06;
// The rule of each check bit.
extern const Rule kCheckRule[kPointChecks];

// One record as the pulse rules see it.
struct PulseRecord {
    double t = 0.0;
    uint64_t local = 0; // its place in its chunk
    uint16_t psid = 0;
    uint8_t r = 0, n = 0, channel = 0;
};

// A run of records that could be the returns of one pulse, open until its last return.
struct Candidate {
    bool open = false;
    uint64_t chunk = 0, local = 0; // where it starts
    double t0 = 0.0;
    double most = 0.0; // the largest difference in time from its first record so far
    uint16_t psid = 0;
    uint8_t n = 0, expect = 0, channel = 0;
};

// A first return's time on one scanner channel (L03).
struct ChannelTime {
    bool has = false;
    double t = 0.0;
    uint64_t local = 0;
};

// What the threads keep of a chunk for the rules that span chunks, until its batch is put in
// order.
struct ChunkSummary {
    uint64_t points = 0;
    uint8_t head_count = 0;
    PulseRecord head[14]; // the chunk's first records: a run begun before can end in them
    Candidate tail;       // the run open at the chunk's end
    ChannelTime first[4]; // the first and last first returns of each channel
    ChannelTime last[4];
};

// What the rules of the points need to know of the file, shared by the threads.
struct PointSetup {
    unsigned format = 0;
    unsigned minor = 0;
    std::size_t record_length = 0;
    RuleSet active;
    uint32_t checks = 0;     // the PointCheck bits that apply
    bool pulses = false;     // P14
    bool lbs_points = false; // L03, L07, L08
    bool l03 = false;
    // P13: the raw values of each axis inside the header's box (with half a scale step).
    int64_t box_lo[3] = {}, box_hi[3] = {};
    // GPS time.
    std::size_t gps_at = 0;
    double week_hi = 604800.0;
    double base = 0.0;       // standard encodings: GPS seconds = t + base
    double seconds_hi = 0.0; // the latest plausible GPS seconds (P12)
    bool info = false;       // a COPC info record, with the range of C11 and C12
    double info_min = 0.0, info_max = 0.0;
    // Colours.
    std::size_t rgb_at = 0;
    // COPC: the nodes of the chunks (C10) and the chunks of the entries (C13).
    copc::Hierarchy* hierarchy = nullptr;
    double scale[3] = {}, offset[3] = {};
    // The checks of each value of the bytes 14 and 15 (formats 0-5: returns, class and flags)
    // or 15 and 16 (formats 6-10: flags and class) read as a 16-bit number, and of byte 14
    // (formats 6-10: returns).
    uint32_t pair_checks[65536] = {};
    uint32_t return_checks[256] = {};
    // Records the rules see in an uncompressed file (those past the header's count are
    // recounted, not checked); unbounded for compressed ones.
    uint64_t rules_limit = UINT64_MAX;
    // Uncompressed records read on several threads come in chunks of this many records (chunk k
    // begins at record k x chunk_records); 0 when they are one chunk, or compressed.
    uint64_t chunk_records = 0;
    // The summaries of the batch of chunks being decoded.
    ChunkSummary* summaries = nullptr;
    uint64_t batch_first = 0;
    std::size_t batch_count = 0;
};

// Fills a setup for the file of `header` with the rules of `findings` that are active.
void make_point_setup(const HeaderFacts& header, const Findings& findings, bool lbs,
                      const copc::Info* info, copc::Hierarchy* hierarchy, PointSetup& setup);

// The layers of layered LAZ chunks that the rules of a setup read.
uint32_t layers_needed(const PointSetup& setup);

// The rules' consumer on one thread.
class PointChecker {
  public:
    PointChecker() = default;
    ~PointChecker();
    PointChecker(const PointChecker&) = delete;
    PointChecker& operator=(const PointChecker&) = delete;

    // False when its memory cannot be had. `direct`: every record is checked one by one (for a
    // file of few records, whose histograms would cost more than the records); else the
    // records are gathered into histograms and extremes, and only blocks at fault read again.
    bool init(const PointSetup& setup, bool direct);
    // The sink that feeds it.
    laz::RecordSink sink();

    void begin_chunk(uint64_t chunk, uint64_t offset, uint64_t bytes, uint64_t points);
    void records(const unsigned char* p, std::size_t count);
    void end_chunk();

    // The first faults found in chunks of [first, first + count), made indexes in the file
    // with `base[i]`, the points before chunk first + i.
    void resolve(uint64_t first, std::size_t count, const uint64_t* base);

    // What it found: the recount, and per check its count and first point (kNoPoint until
    // resolved).
    ScanTotals totals;
    uint64_t count[kPointChecks] = {};
    uint64_t first[kPointChecks];
    uint64_t pulses = 0, pulses_first = kNoPoint;   // P14 runs within chunks
    uint64_t repeats = 0, repeats_first = kNoPoint; // L03 within chunks
    // GPS times: the least and greatest finite ones, and of those not 0.
    double t_min = 0.0, t_max = 0.0, tz_min = 0.0, tz_max = 0.0;
    bool t_any = false, tz_any = false;
    unsigned colors = 0;      // every R, G and B or-ed together
    unsigned intensities = 0; // every intensity or-ed together
    uint64_t checked = 0;     // records the rules saw
    // The histograms (after finish(), and only when the checker gathers: see init).
    uint64_t* pair_counts = nullptr;   // 65536
    uint64_t* return_counts = nullptr; // 256
    // Adds the histograms up and their returns to the recount; once the records are all in.
    void finish();

  private:
    struct Block;
    template <unsigned Format, bool Zeros>
    void gather(const unsigned char* p, std::size_t n, Block& b);
    template <unsigned Format> void gathered(const unsigned char* p, std::size_t n, const Block& b);
    void examine(const unsigned char* p, std::size_t n, uint32_t checks, bool all);
    void pulse_block(const unsigned char* p, std::size_t n, bool continues);
    void exact_pulses(const unsigned char* p, std::size_t from, std::size_t n);
    void lbs_block(const unsigned char* p, std::size_t n);
    void flush();
    // How many records from here on the rules see (up to the setup's limit).
    uint64_t rules_room() const;
    void fault(unsigned check, uint64_t local);
    // A whole block's verdict on a range check: none of its `n` records at fault, all of them,
    // or some (then it is read again).
    void range(uint32_t check, bool none, bool all, std::size_t n, uint32_t& again);

    const PointSetup* s_ = nullptr;
    bool direct_ = false;
    bool finished_ = false;
    void (PointChecker::*block_)(const unsigned char*, std::size_t) = nullptr;
    template <unsigned Format, bool Zeros> void block(const unsigned char* p, std::size_t n);
    void direct_block(const unsigned char* p, std::size_t n);
    template <bool Zeros, std::size_t... F>
    static constexpr std::array<void (PointChecker::*)(const unsigned char*, std::size_t),
                                sizeof...(F)>
        block_table(std::index_sequence<F...>);
    // Where the records are.
    uint64_t chunk_ = 0;
    uint64_t local_ = 0;
    uint64_t base_ = 0; // the index in the file of the chunk's first record, where it is known
    uint64_t chunk_points_ = 0;
    ChunkSummary own_{}; // the summary of a chunk outside a batch
    ChunkSummary* summary_ = nullptr;
    // C10: the raw values inside the current chunk's node.
    bool node_ = false;
    int64_t node_lo_[3] = {}, node_hi_[3] = {};
    // The first fault of each check, as (chunk, place), until resolved.
    Position where_[kPointChecks];
    bool pending_[kPointChecks] = {};
    Position pulses_where_{}, repeats_where_{};
    bool pulses_pending_ = false, repeats_pending_ = false;
    // The pulse rule's run, and the last record of the block before (for the pairs in a row).
    Candidate run_{};
    bool has_prev_ = false;
    unsigned prev_returns_ = 0;
    uint64_t prev_time_ = 0;
    // L03: the last first return of each channel in this chunk.
    ChannelTime last_first_[4];
    // The histograms, in four copies (records 0, 1, 2, 3 mod 4: a value repeated record after
    // record is added to each copy in turn, not to one counter in a chain of dependent adds).
    uint32_t* pair_hist_ = nullptr;   // 4 x 65536
    uint32_t* return_hist_ = nullptr; // 4 x 256
    uint64_t since_flush_ = 0;
};

// The state of the rules that span chunks, carried from batch to batch.
struct ChunkFold {
    uint64_t points = 0; // points of the chunks folded so far
    Candidate run{};     // with `local` as the index in the file of its first point
    uint64_t pulses = 0, pulses_first = kNoPoint;
    ChannelTime last[4]; // with `local` as an index in the file
    uint64_t repeats = 0, repeats_first = kNoPoint;
};

// Puts the summaries of a batch (`setup.summaries`, chunks setup.batch_first on) in order: the
// runs and repeats across chunks, and the first faults of the checkers made indexes.
void fold_batch(const PointSetup& setup, PointChecker* checkers, unsigned count, ChunkFold& fold);

// The findings of the points, from the checkers of every thread (finished) and the fold.
void point_findings(const PointSetup& setup, const HeaderFacts& header, PointChecker* checkers,
                    unsigned count, const ChunkFold& fold, Findings& findings);

} // namespace zandrel
