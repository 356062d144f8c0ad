// The conformance rules of a check: their ids, severities and titles as one table, and the
// findings of one file (how many times each rule fired, where first, and why) gathered from the
// header rules, the point pass and the COPC hierarchy.
#pragma once

#include "Zandrel_LiDAR.h"
#include "platform.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zandrel {

// Every rule, in the order of their ids (as text: C, H, L, P, then the number).
enum class Rule : uint8_t {
    C01,
    C02,
    C03,
    C04,
    C05,
    C06,
    C07,
    C08,
    C09,
    C10,
    C11,
    C12,
    C13,
    H01,
    H02,
    H03,
    H04,
    H05,
    H06,
    H07,
    H08,
    H09,
    H10,
    H11,
    H12,
    H13,
    H14,
    H15,
    H16,
    H17,
    H18,
    H19,
    H20,
    H21,
    H22,
    H23,
    H24,
    H25,
    H26,
    H27,
    H28,
    H29,
    H30,
    H31,
    H32,
    H40,
    H41,
    H42,
    H43,
    L01,
    L02,
    L03,
    L04,
    L05,
    L06,
    L07,
    L08,
    L09,
    L10,
    L11,
    P01,
    P02,
    P03,
    P04,
    P05,
    P06,
    P07,
    P08,
    P09,
    P10,
    P11,
    P12,
    P13,
    P14,
    P15,
};
inline constexpr std::size_t kRuleCount = static_cast<std::size_t>(Rule::P15) + 1;

constexpr std::size_t index_of(Rule r) {
    return static_cast<std::size_t>(r);
}

// What a finding's count counts.
enum class Unit : uint8_t { once, points, pulses, fields, records, entries };

struct RuleInfo {
    const char* id;
    int severity; // ZANDREL_SEVERITY_
    Unit unit;
    const char* title; // what a finding says when it needs no value, e.g. "return number 0"
};

extern const std::array<RuleInfo, kRuleCount> kRules;

// The same table as zandrel_rules gives it.
const zandrel_rule* public_rules();

// The shortest text of `value` that reads back as the same double ("0.3048", "1e-05", "inf"),
// into `out`, which it returns.
const char* shortest(double value, char (&out)[32]);

// The rule of an id ("P03"), or false.
bool rule_of(const char* id, Rule& out);

// A set of rules as bits.
class RuleSet {
  public:
    constexpr RuleSet() = default;
    constexpr bool has(Rule r) const {
        return (bits_[index_of(r) / 64] >> (index_of(r) % 64)) & 1u;
    }
    constexpr void add(Rule r) { bits_[index_of(r) / 64] |= uint64_t{1} << (index_of(r) % 64); }
    constexpr void remove(Rule r) {
        bits_[index_of(r) / 64] &= ~(uint64_t{1} << (index_of(r) % 64));
    }
    static RuleSet all() {
        RuleSet s;
        for (std::size_t i = 0; i < kRuleCount; ++i) {
            s.add(static_cast<Rule>(i));
        }
        return s;
    }

  private:
    uint64_t bits_[2] = {0, 0};
};

// Where a point lies: in compressed data, the chunk and the point's place in it (chunks are
// decoded apart, and the points before a chunk are known only once its predecessors are); in
// uncompressed records, chunk 0 and the index.
struct Position {
    uint64_t chunk = 0;
    uint64_t local = 0;
};

inline bool before(const Position& a, const Position& b) {
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.local < b.local;
}

inline constexpr uint64_t kNoPoint = UINT64_MAX;

// One rule's tally for one file.
struct Hit {
    uint64_t count = 0;
    uint64_t first_point = kNoPoint;
    char message[160] = {};
};

// The findings of one file, by rule; only the rules in `active` are recorded.
class Findings {
  public:
    explicit Findings(RuleSet active = RuleSet::all()) : active_(active) {}

    bool active(Rule r) const { return active_.has(r); }
    const RuleSet& active_set() const { return active_; }
    bool fired(Rule r) const { return hits_[index_of(r)].count > 0; }
    const Hit& hit(Rule r) const { return hits_[index_of(r)]; }

    // Records that `r` fired `count` times, the first at `first_point` (kNoPoint: at no point),
    // with a message made from `format`; a rule that fired already keeps its first message.
    void fire(Rule r, uint64_t count, uint64_t first_point, const char* format, ...)
        ZANDREL_PRINTF(5, 6);
    // The same with the rule's title as the message.
    void fire(Rule r, uint64_t count = 1, uint64_t first_point = kNoPoint);
    // Switches a rule off after the fact (a rule that an earlier finding makes meaningless).
    void drop(Rule r) {
        active_.remove(r);
        hits_[index_of(r)] = Hit{};
    }

  private:
    RuleSet active_;
    std::array<Hit, kRuleCount> hits_{};
};

} // namespace zandrel
