/*
 * Fires the COPC rules that the header and the info record decide, and the rules that compare the
 * header's counts and bounds with a recount of the records. check_io for os::Handle is
 * instantiated once here, and the header declares it extern so that other files link to this copy.
 * Each rule fires at most once per call: a later mismatch of the same rule is not reported once
 * one has fired.
 */
#include "check.hpp"

#include <cmath>

namespace zandrel {

// Must stay in step with the extern declaration at the end of check.hpp, or files that include it
// fail to link.
template int check_io<os::Handle>(os::Handle&, const CheckOptions&, CheckOutcome&);

namespace check_detail {

namespace {

// Indexed by axis 0 to 2, in the order of the min, max, scale and center arrays.
const char* const kAxis[3] = {"X", "Y", "Z"};

} // namespace

void copc_header_rules(const HeaderFacts& hf, const RecordFacts& rf, const copc::Info* info,
                       Findings& findings) {
    const zandrel_header& h = hf.h;
    // Bit 0x80 of the point format byte marks compressed records, and the format is taken from
    // hf.format. One finding covers any combination of these failures.
    if (h.version_minor != 4 || h.header_size != 375 || hf.format < 6 || hf.format > 8 ||
        (h.point_format & 0x80u) == 0) {
        findings.fire(Rule::C01, 1, kNoPoint,
                      "LAS 1.%u, header size %u, point format %u, %s (LAZ 1.4 of format 6, 7 or "
                      "8 with a 375-byte header required)",
                      h.version_minor, h.header_size, hf.format,
                      (h.point_format & 0x80u) != 0 ? "compressed" : "not compressed");
    }
    // The C02 cases are tried in order and only the first that holds fires, so a file with two
    // info records is not also told where they lie.
    if (rf.copc_infos == 0) {
        findings.fire(Rule::C02, 1, kNoPoint, "no COPC info record");
    } else if (rf.copc_infos > 1) {
        findings.fire(Rule::C02, 1, kNoPoint, "%u COPC info records", rf.copc_infos);
    } else if (!rf.copc_info_first || rf.copc_info_header != 375) {
        findings.fire(Rule::C02, 1, kNoPoint, "the COPC info record is not the first VLR at 375");
    } else if (rf.copc_info_length != 160) {
        findings.fire(Rule::C02, 1, kNoPoint, "COPC info record of %llu bytes, must be 160",
                      static_cast<unsigned long long>(rf.copc_info_length));
    }
    if (info != nullptr && !info->reserved_zero) {
        findings.fire(Rule::C03);
    }
    if (rf.hierarchies != 1) {
        findings.fire(Rule::C04, 1, kNoPoint, "%u COPC hierarchy records", rf.hierarchies);
    }
    // Without a parsed info record there is no cube to test the bounds against.
    if (info == nullptr) {
        return;
    }
    // Written as a negation so that a NaN half size fails too.
    if (!(info->halfsize > 0.0)) {
        char text[32];
        findings.fire(Rule::C09, 1, kNoPoint, "octree half size %s, must be above 0",
                      shortest(info->halfsize, text));
        return;
    }
    for (std::size_t a = 0; a < 3; ++a) {
        // Bounds may overshoot the cube by half a scale step. With scale 0.01, center 100 and half
        // size 50, the cube is 50 to 150, so a min of 49.996 passes and 49.99 fails.
        const double half = std::fabs(h.scale[a]) / 2.0;
        const double lo = info->center[a] - info->halfsize;
        const double hi = info->center[a] + info->halfsize;
        // The negated form also fails NaN bounds.
        if (!(h.counts.min[a] >= lo - half && h.counts.max[a] <= hi + half)) {
            char a1[32], a2[32], b1[32], b2[32];
            findings.fire(Rule::C09, 1, kNoPoint,
                          "%s bounds %s to %s outside the octree's root cube (%s to %s)", kAxis[a],
                          shortest(h.counts.min[a], a1), shortest(h.counts.max[a], a2),
                          shortest(lo, b1), shortest(hi, b2));
            return;
        }
    }
}

void recount_rules(const HeaderFacts& hf, const zandrel_counts& r, Findings& findings) {
    const zandrel_header& h = hf.h;
    const zandrel_counts& c = h.counts;
    const unsigned diff = compare_counts(h, r, 0);
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (diff & ZANDREL_DIFF_POINT_COUNT) {
        findings.fire(Rule::H19, 1, kNoPoint, "point count %llu, the records hold %llu",
                      ull(c.point_count), ull(r.point_count));
    }
    if (diff & ZANDREL_DIFF_POINTS_BY_RETURN) {
        // Only the first return number that differs is reported.
        for (std::size_t i = 0; i < 15; ++i) {
            if (c.points_by_return[i] != r.points_by_return[i]) {
                findings.fire(Rule::H20, 1, kNoPoint,
                              "points of return %zu: %llu in the header, %llu in the records",
                              i + 1, ull(c.points_by_return[i]), ull(r.points_by_return[i]));
                break;
            }
        }
    }
    constexpr unsigned kMin[3] = {ZANDREL_DIFF_MIN_X, ZANDREL_DIFF_MIN_Y, ZANDREL_DIFF_MIN_Z};
    constexpr unsigned kMax[3] = {ZANDREL_DIFF_MAX_X, ZANDREL_DIFF_MAX_Y, ZANDREL_DIFF_MAX_Z};
    if (!hf.scalable) {
        return; // H24: the coordinates cannot be scaled
    }
    char a[32], b[32];
    // Tested as min X, max X, min Y and so on, and only the first bound that differs fires.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (diff & kMin[axis]) {
            findings.fire(Rule::H21, 1, kNoPoint, "min %s %s in the header, %s in the records",
                          kAxis[axis], shortest(c.min[axis], a), shortest(r.min[axis], b));
            return;
        }
        if (diff & kMax[axis]) {
            findings.fire(Rule::H21, 1, kNoPoint, "max %s %s in the header, %s in the records",
                          kAxis[axis], shortest(c.max[axis], a), shortest(r.max[axis], b));
            return;
        }
    }
}

} // namespace check_detail

} // namespace zandrel
