// The conformance check on arbitrary file contents, held in memory: the header and VLR rules,
// the COPC hierarchy, and the pass over the point records (read, or decoded from LAZ chunks).
//
// Invariants: the records checked one by one and gathered into histograms give the same status,
// the same rules with the same counts and first points, and the same recount; a quick check finds
// the same header rules as a full one (but for those that need the points); a first point lies
// among the points.
//
// A decode is capped at 2^18 points, as in the LAZ target: a few bytes of arithmetic code can
// claim many points.
#include "check.hpp"
#include "fuzz_support.hpp"
#include "memory_io.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace fuzzsupport;
using namespace zandrel;

namespace {

struct Result {
    int status = 0;
    std::unique_ptr<CheckOutcome> outcome;
};

Result run(const unsigned char* data, std::size_t size, bool quick, uint64_t direct_below) {
    MemoryIo io{data, size};
    CheckOptions options;
    options.quick = quick;
    options.lbs = true;
    options.direct_below = direct_below;
    options.point_limit = uint64_t{1} << 18;
    Result r;
    r.outcome = std::make_unique<CheckOutcome>(RuleSet::all());
    r.status = check_io(io, options, *r.outcome);
    return r;
}

// The rules that need the points.
bool needs_points(Rule r) {
    const char* id = kRules[index_of(r)].id;
    return id[0] == 'P' || r == Rule::H19 || r == Rule::H20 || r == Rule::H21 || r == Rule::H42 ||
           r == Rule::C10 || r == Rule::C11 || r == Rule::C12 || r == Rule::C13 || r == Rule::L03 ||
           r == Rule::L05 || r == Rule::L06 || r == Rule::L07 || r == Rule::L08;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const Result one = run(data, size, false, UINT64_MAX);
    const Result gathered = run(data, size, false, 0);
    const Result quick = run(data, size, true, 0);
    FUZZ_CHECK(one.status == gathered.status);
    const Findings& a = one.outcome->findings;
    const Findings& b = gathered.outcome->findings;
    const uint64_t points = one.outcome->records.point_count;
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        const Rule r = static_cast<Rule>(i);
        FUZZ_CHECK(a.fired(r) == b.fired(r));
        if (a.fired(r)) {
            FUZZ_CHECK(a.hit(r).count == b.hit(r).count);
            FUZZ_CHECK(a.hit(r).first_point == b.hit(r).first_point);
            FUZZ_CHECK(a.hit(r).first_point == kNoPoint || a.hit(r).first_point < points);
            FUZZ_CHECK(a.hit(r).message[0] != '\0');
        }
        if (one.status == ZANDREL_OK && quick.status == ZANDREL_OK && !needs_points(r)) {
            FUZZ_CHECK(quick.outcome->findings.fired(r) == a.fired(r));
        }
        if (quick.outcome->findings.fired(r)) {
            FUZZ_CHECK(!needs_points(r));
        }
    }
    FUZZ_CHECK(std::memcmp(&one.outcome->records, &gathered.outcome->records,
                           sizeof one.outcome->records) == 0);
    return 0;
}
