// The returning interface of the suite library: the zandrel_ routines, which read, recount,
// rebuild and describe LAS and LAZ files and return a status instead of printing or ending the
// caller. Each is a thin shell over the rooms beside this file (format, counts, vlr, rebuild,
// LAZ, the OS layer).
#include "Zandrel_LiDAR.h"
#include "check.hpp"
#include "format.hpp"
#include "platform.hpp"
#include "rebuild.hpp"
#include "stats.hpp"
#include "vlr.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace zandrel;

namespace {

// The status of an open that failed for `why`: the causes that a user can act on by name.
int open_status(os::Handle::Failure why) {
    // Only three causes get their own codes; every other cause, including `missing` and `none`,
    // falls to ZANDREL_E_OPEN. zandrel_apply tests `missing` itself before it calls this, because
    // this mapping would lose that cause.
    switch (why) {
    case os::Handle::Failure::in_use:
        return ZANDREL_E_IN_USE;
    case os::Handle::Failure::too_many_open:
        return ZANDREL_E_TOO_MANY_OPEN;
    case os::Handle::Failure::name_too_long:
        return ZANDREL_E_NAME_TOO_LONG;
    default:
        return ZANDREL_E_OPEN;
    }
}

// Opens `filename` for a call of the returning interface: ZANDREL_OK with `f` open, or a code.
int open_named(const char* filename, os::Handle::Mode mode, os::Handle& f) {
    // A null name is refused before any open, so `f` is left as the caller declared it.
    if (filename == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    os::Handle::Failure why = os::Handle::Failure::none;
    f = os::Handle::open(filename, mode, &why);
    if (!f.valid()) {
        return open_status(why);
    }
    // The name is checked only after the open succeeds, so a missing or locked file reports its
    // open cause first; on ZANDREL_E_NAME the handle in `f` is still open.
    return point_cloud_name(filename) ? ZANDREL_OK : ZANDREL_E_NAME;
}

} // namespace

extern "C" unsigned zandrel_compare(const zandrel_header* header, const zandrel_counts* records,
                                    unsigned flags) {
    // The result is a set of difference bits rather than a status, so a null input is answered
    // with every difference set instead of an error code.
    if (header == nullptr || records == nullptr) {
        return kAllDifferences;
    }
    // Both structures were filled by earlier calls, so the comparison reads no file.
    return compare_counts(*header, *records, flags);
}

// Every text is a string literal, so the caller never frees it. A code not listed here, including
// any positive value, gives "unknown status".
extern "C" const char* zandrel_strerror(int status) {
    switch (status) {
    case ZANDREL_OK:
        return "success";
    case ZANDREL_E_ARGUMENT:
        return "no file name or result given";
    case ZANDREL_E_OPEN:
        return "the file cannot be opened";
    case ZANDREL_E_NOT_REGULAR:
        return "not a regular file";
    case ZANDREL_E_NAME:
        return "the file name does not end in .las or .laz";
    case ZANDREL_E_SIGNATURE:
        return "not a LAS file: it does not begin with LASF";
    case ZANDREL_E_VERSION:
        return "LAS version not handled (1.0 to 1.5 are)";
    case ZANDREL_E_COMPRESSED:
        return "compressed point records are not read";
    case ZANDREL_E_FORMAT:
        return "point format not handled by the file's LAS version (0 to 10 exist)";
    case ZANDREL_E_RECORD_LENGTH:
        return "record length shorter than its point format's records";
    case ZANDREL_E_SHORT_FILE:
        return "the file ends inside its header block";
    case ZANDREL_E_HEADER_SIZE:
        return "header size smaller than the header block of its LAS version";
    case ZANDREL_E_OFFSET:
        return "the offset to the point data lies inside the header block";
    case ZANDREL_E_TOO_MANY:
        return "more point records than the header's 32-bit counts can hold";
    case ZANDREL_E_READ:
        return "a read failed";
    case ZANDREL_E_CHANGED:
        return "the file changed while it was read";
    case ZANDREL_E_WRITE:
        return "the header could not be written; the old header is in place again";
    case ZANDREL_E_WRITE_TORN:
        return "the header could not be written, nor the old one put back: the header block is "
               "damaged";
    case ZANDREL_E_SYNC:
        return "the new header could not be forced to the disk";
    case ZANDREL_E_CLOSE:
        return "the file could not be closed after the update";
    case ZANDREL_E_NO_MEMORY:
        return "out of memory";
    case ZANDREL_E_READ_ONLY:
        return "the header differs, but the file cannot be opened for writing";
    case ZANDREL_E_IN_USE:
        return "the file is in use by another program";
    case ZANDREL_E_LAZ_UNSUPPORTED:
        return "compressed point records of a kind that is not read";
    case ZANDREL_E_LAZ_INVALID:
        return "the compression of the point records is described wrongly";
    case ZANDREL_E_LAZ_DAMAGED:
        return "the compressed point data is damaged";
    case ZANDREL_E_LAZ_COUNT:
        return "the header's point count does not fit the compressed chunks";
    case ZANDREL_E_RETIRED_FORMAT:
        return "point format 0 to 5 in a LAS 1.5 file, which allows formats 6 to 10 only";
    case ZANDREL_E_TOO_MANY_OPEN:
        return "too many files are open (the limit of the process or of the system)";
    case ZANDREL_E_NAME_TOO_LONG:
        return "the file name, or a part of it, is too long for the system";
    case ZANDREL_E_RULE:
        return "no rule has this id";
    case ZANDREL_E_TOO_LARGE:
        return "more entries than a check holds";
    default:
        return "unknown status";
    }
}

extern "C" int zandrel_read_header(const char* filename, zandrel_header* header) {
    // A null result is the only refusal made before the header is cleared. A null file name is
    // refused only after the clear, by open_named.
    if (header == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *header = zandrel_header{};
    os::Handle f;
    if (const int status = open_named(filename, os::Handle::Mode::read, f); status != ZANDREL_OK) {
        return status;
    }
    HeaderRead read;
    // The header read so far is copied back whatever the status, so a caller that meets a later
    // failure still sees the fields that were decoded.
    const int status = read_header_io(f, read);
    *header = read.header;
    return status;
}

extern "C" int zandrel_recount(const char* filename, zandrel_header* header,
                               zandrel_counts* records) {
    // The counts are required and the header is optional. Both are cleared before the open, so any
    // early return leaves zeros in them.
    if (records == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *records = zandrel_counts{};
    if (header != nullptr) {
        *header = zandrel_header{};
    }
    os::Handle f;
    if (const int status = open_named(filename, os::Handle::Mode::read, f); status != ZANDREL_OK) {
        return status;
    }
    HeaderRead read;
    // recount_io fills the counts directly. The header travels through `read` and is copied out
    // afterwards, whether or not the recount succeeded.
    const int status = recount_io(f, read, *records);
    if (header != nullptr) {
        *header = read.header;
    }
    return status;
}

namespace {

// The bits set in `v`, without the compiler's helper: a population count would otherwise come
// from a runtime DLL of the compiler in the Windows build, which Windows does not have.
constexpr uint32_t count_bits(uint64_t v) {
    // The bit count is done by adding neighbours: first pairs of bits, then nibbles, then bytes.
    // The multiply then sums all eight byte counts into the top byte, and the shift by 56 reads it
    // out. For example, 0x8001 has a count of 1 in each of its two low bytes, and the top byte of
    // the product is 2.
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<uint32_t>((v * 0x0101010101010101u) >> 56);
}
// The three cases are checked at compile time, so a wrong mask constant stops the build.
static_assert(count_bits(0) == 0 && count_bits(~uint64_t{0}) == 64 && count_bits(0x8001) == 2);

// zandrel_plan_rebuild, with compressed records read or refused.
int plan_rebuild(const char* filename, unsigned flags, const RecountWay& way, zandrel_plan* plan) {
    // The plan is cleared before the open, so every field a caller copies out of it is zero when
    // the open or the planning fails.
    if (plan == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *plan = zandrel_plan{};
    // The decision is taken through a read-only open: a header that matches, or a dry run, never
    // opens the file for writing.
    os::Handle f;
    if (const int status = open_named(filename, os::Handle::Mode::read, f); status != ZANDREL_OK) {
        return status;
    }
    // plan_io reads, recounts and compares the file, and records its decision in `plan` for a
    // later zandrel_apply.
    return plan_io(f, flags, *plan, way);
}

} // namespace

extern "C" int zandrel_plan_rebuild(const char* filename, unsigned flags, unsigned threads,
                                    zandrel_plan* plan) {
    // This entry point accepts compressed records and passes the caller's thread count through to
    // the recount.
    return plan_rebuild(filename, flags, {.compressed_ok = true, .threads = threads}, plan);
}

extern "C" int zandrel_apply(const char* filename, zandrel_plan* plan) {
    if (filename == nullptr || plan == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    bool write = false;
    // A failed plan, or a plan that needs no write, ends the call here with its status, before any
    // open for update is tried.
    if (const int status = apply_needed(*plan, write); status != ZANDREL_OK || !write) {
        return status;
    }
    os::Handle::Failure why = os::Handle::Failure::none;
    os::Handle f = os::Handle::open(filename, os::Handle::Mode::update, &why);
    if (!f.valid()) {
        // A name that leads nowhere now: the file was moved or removed since it was planned.
        if (why == os::Handle::Failure::missing) {
            return ZANDREL_E_CHANGED;
        }
        // Named causes such as in-use or too-many-open are returned as they are.
        const int status = open_status(why);
        if (status != ZANDREL_E_OPEN) {
            return status;
        }
        // A generic open failure is reported as ZANDREL_E_READ_ONLY. The text of the cause is
        // written into plan->detail, sized by that field.
        put_failure(plan->detail, sizeof plan->detail, why);
        return ZANDREL_E_READ_ONLY;
    }
    // Only apply_io writes the file, and only through this update handle.
    return apply_io(f, *plan);
}

extern "C" int zandrel_plan_gps_range(const zandrel_plan* plan, zandrel_gps_range* header,
                                      zandrel_gps_range* records) {
    if (plan == nullptr) {
        // The result is 1 or 0, not a status, so a null plan simply reports that no range is
        // available.
        return 0;
    }
    const PlanState state = plan_state(*plan);
    // A range is given only when three things hold. The plan must be marked as made. Its saved
    // header block must be exactly the size of the version from which GPS ranges exist. And that
    // block's minor-version byte, read at its LAS 1.2 offset, must have a range.
    if (state.magic != kPlanMade || state.block_size != header_block_size(kGpsRangeSince) ||
        !has_gps_range(state.block[offsetof(LAS12Header, VersionMinor)])) {
        return 0;
    }
    // Either output may be null, to fetch only the other. The header's range is decoded from the
    // saved block, with the plan's global encoding.
    if (header != nullptr) {
        *header = decode_las15(state.block, plan->header.global_encoding).gps_range;
    }
    if (records != nullptr) {
        *records = state.gps_records;
    }
    return 1;
}

extern "C" int zandrel_rebuild(const char* filename, unsigned flags,
                               zandrel_rebuild_result* result) {
    zandrel_rebuild_result local{};
    // `local` lets a caller pass no result and still get the status. Either way the result is
    // cleared first.
    zandrel_rebuild_result& out = result != nullptr ? *result : local;
    out = zandrel_rebuild_result{};
    // The first interface's call: compressed records are refused, as they always were.
    zandrel_plan plan;
    // The empty RecountWay leaves its defaults, which refuse compressed records. plan_rebuild
    // clears `plan` before anything can fail, so the copies below are always defined.
    int status = plan_rebuild(filename, flags, {}, &plan);
    if (status == ZANDREL_OK) {
        // The file is opened for writing only if planning succeeded.
        status = zandrel_apply(filename, &plan);
    }
    // The plan's figures are returned even when the apply step failed, so a caller can see what
    // was found.
    out.header = plan.header;
    out.records = plan.records;
    out.differences = plan.differences;
    out.written = plan.written;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Description of a file: the header, the VLR directory, the coordinate system, the compression

extern "C" int zandrel_describe(const char* filename, zandrel_description** out) {
    if (out == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *out = nullptr;
    if (filename == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    // The description is allocated with malloc and built with placement new, so that
    // zandrel_description_free, and the same pair in unit_of, can destroy it and release it with
    // free.
    void* memory = std::malloc(sizeof(zandrel_description));
    if (memory == nullptr) {
        return ZANDREL_E_NO_MEMORY;
    }
    auto* d = ::new (memory) zandrel_description;
    *out = d;
    // Only the file size is set before the open. A description returned after a failed open
    // therefore carries a zero size.
    d->header.file_size = 0;
    os::Handle::Failure why = os::Handle::Failure::none;
    os::Handle f = os::Handle::open(filename, os::Handle::Mode::read, &why);
    if (!f.valid()) {
        // The description is already in *out, so on an open or name failure the caller still
        // receives it and must free it.
        return open_status(why);
    }
    if (!point_cloud_name(filename)) {
        return ZANDREL_E_NAME;
    }
    const int status = describe_io(f, *d);
    // Only an out-of-memory failure releases the description and returns NULL. Other failures keep
    // it, so the caller can read whatever header was decoded.
    if (status == ZANDREL_E_NO_MEMORY) {
        zandrel_description_free(d);
        *out = nullptr;
    }
    // With both counts at zero, the VLR accessors below return no entry for a file that failed.
    if (status != ZANDREL_OK && *out != nullptr) {
        d->vlr_count = 0; // the records of a file whose header is at fault are not listed
        d->unlisted = 0;
    }
    return status;
}

extern "C" void zandrel_description_free(zandrel_description* description) {
    if (description != nullptr) {
        // The destructor runs before free, matching the placement new in zandrel_describe.
        description->~zandrel_description();
        std::free(description);
    }
}

extern "C" const zandrel_header* zandrel_description_header(const zandrel_description* d) {
    // Every accessor accepts NULL and then returns NULL or zero, so a caller can pass on the
    // result of a failed describe.
    return d != nullptr ? &d->header : nullptr;
}

extern "C" uint32_t zandrel_description_vlr_count(const zandrel_description* d) {
    return d != nullptr ? d->vlr_count : 0;
}

extern "C" uint64_t zandrel_description_unlisted(const zandrel_description* d) {
    return d != nullptr ? d->unlisted : 0;
}

extern "C" const zandrel_vlr* zandrel_description_vlr(const zandrel_description* d,
                                                      uint32_t index) {
    // Indexes at or above vlr_count give NULL. After a failed describe the count is zero, so every
    // index gives NULL.
    return d != nullptr && index < d->vlr_count ? &d->vlrs[index] : nullptr;
}

extern "C" const zandrel_crs* zandrel_description_crs(const zandrel_description* d) {
    return d != nullptr ? &d->crs : nullptr;
}

extern "C" const zandrel_vlr_error* zandrel_description_vlr_error(const zandrel_description* d) {
    // The error, the LAS 1.5 block and the compression below are each returned only when their
    // flag says they were filled in.
    return d != nullptr && d->has_error ? &d->error : nullptr;
}

extern "C" const zandrel_encoding* zandrel_description_encoding(const zandrel_description* d) {
    return d != nullptr ? &d->encoding : nullptr;
}

extern "C" const zandrel_las15* zandrel_description_las15(const zandrel_description* d) {
    return d != nullptr && d->has_las15 ? &d->las15 : nullptr;
}

extern "C" const zandrel_compression*
zandrel_description_compression(const zandrel_description* d) {
    return d != nullptr && d->compressed ? &d->compression : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Conformance check

extern "C" const zandrel_rule* zandrel_rules(uint32_t* count) {
    // The count is optional, and the table is returned either way.
    if (count != nullptr) {
        *count = static_cast<uint32_t>(kRuleCount);
    }
    return public_rules();
}

namespace {

// The rules that a check runs: every rule but those ignored, the L rules only for the delivery
// profile, and for a quick check none that needs a point record.
int active_rules(unsigned flags, const char* const* ignore, uint32_t ignore_count, RuleSet& out) {
    // The set starts with every rule, and each step below only removes rules.
    out = RuleSet::all();
    for (uint32_t i = 0; i < ignore_count; ++i) {
        Rule r;
        // One unknown id fails the whole call with ZANDREL_E_RULE, even if the ids before it were
        // valid.
        if (!rule_of(ignore[i], r)) {
            return ZANDREL_E_RULE;
        }
        out.remove(r);
    }
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        // Rules whose id begins with L run only when the delivery profile flag is given.
        if (kRules[i].id[0] == 'L' && (flags & ZANDREL_CHECK_LBS) == 0) {
            out.remove(static_cast<Rule>(i));
        }
        // A quick check drops every rule whose id begins with P.
        if ((flags & ZANDREL_CHECK_QUICK) != 0 && kRules[i].id[0] == 'P') {
            out.remove(static_cast<Rule>(i));
        }
    }
    if ((flags & ZANDREL_CHECK_QUICK) != 0) {
        // The quick check also drops rules from the H, C and L groups, listed here by name.
        for (const Rule r :
             {Rule::H19, Rule::H20, Rule::H21, Rule::H42, Rule::C10, Rule::C11, Rule::C12,
              Rule::C13, Rule::L03, Rule::L05, Rule::L06, Rule::L07, Rule::L08}) {
            out.remove(r);
        }
    }
    return ZANDREL_OK;
}

} // namespace

namespace {

// A check's outcome, made on the heap, released with the scope.
struct OutcomeHolder {
    CheckOutcome* p = nullptr;
    // The holder frees its outcome on every return path of the check functions, destroying it
    // before free because it was built with placement new.
    ~OutcomeHolder() {
        if (p != nullptr) {
            p->~CheckOutcome();
            std::free(p);
        }
    }
    bool make(RuleSet active) {
        void* memory = std::malloc(sizeof(CheckOutcome));
        // When the allocation fails, `p` stays null and the destructor does nothing.
        p = memory != nullptr ? ::new (memory) CheckOutcome(active) : nullptr;
        return p != nullptr;
    }
};

// The report of a check from its outcome; NULL when its memory cannot be had.
zandrel_check_report* check_report(const CheckOutcome& outcome, int status, bool quick) {
    const Findings& findings = outcome.findings;
    uint32_t fired = 0;
    // The first pass counts the rules that fired. The report header and exactly that many findings
    // then go into one block, so zandrel_check_free needs only one free.
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        fired += findings.fired(static_cast<Rule>(i)) ? 1u : 0u;
    }
    auto* report = static_cast<zandrel_check_report*>(
        std::malloc(sizeof(zandrel_check_report) + sizeof(zandrel_finding) * fired));
    if (report == nullptr) {
        return nullptr;
    }
    *report = zandrel_check_report{};
    // The findings array begins just past the report struct, inside the same allocation.
    auto* list = reinterpret_cast<zandrel_finding*>(report + 1);
    uint32_t n = 0;
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        const Rule r = static_cast<Rule>(i);
        if (!findings.fired(r)) {
            continue;
        }
        zandrel_finding& f = list[n++];
        f = zandrel_finding{};
        // Four bytes of the rule id are copied.
        std::memcpy(f.id, kRules[i].id, 4);
        f.severity = kRules[i].severity;
        f.count = findings.hit(r).count;
        f.first_point = findings.hit(r).first_point;
        std::memcpy(f.message, findings.hit(r).message, sizeof f.message);
        (f.severity == ZANDREL_SEVERITY_ERROR ? report->errors : report->warnings) += 1;
    }
    // The status and the file facts are filled even for a failed check, so a report always says
    // why it stopped.
    report->status = status;
    std::memcpy(report->detail, outcome.detail, sizeof report->detail);
    report->profiles = outcome.profiles;
    report->quick = quick ? 1 : 0;
    report->finding_count = n;
    report->findings = list;
    report->header = outcome.header.h;
    // Record counts are copied only when point records were checked. Otherwise they stay zero from
    // the reset above.
    if (outcome.points_checked) {
        report->records = outcome.records;
    }
    report->compressed = outcome.compressed ? 1 : 0;
    return report;
}

CheckOptions check_options(unsigned flags, unsigned threads) {
    CheckOptions options;
    options.quick = (flags & ZANDREL_CHECK_QUICK) != 0;
    options.lbs = (flags & ZANDREL_CHECK_LBS) != 0;
    options.threads = threads;
    return options;
}

// The horizontal unit of the file open in `f`, from its coordinate-system records (unknown
// when they cannot be read: the pass says why the file cannot be read, if it cannot).
int unit_of(os::Handle& f) {
    // A whole description is built only to read its coordinate system, then released. Any describe
    // failure gives an unknown unit rather than failing the pass.
    void* memory = std::malloc(sizeof(zandrel_description));
    if (memory == nullptr) {
        return ZANDREL_UNIT_UNKNOWN;
    }
    auto* d = ::new (memory) zandrel_description;
    const int unit = describe_io(f, *d) == ZANDREL_OK ? crs_unit(d->crs) : ZANDREL_UNIT_UNKNOWN;
    d->~zandrel_description();
    std::free(memory);
    return unit;
}

// The statistics' report from the consumer after a pass, or after a failure (`status`).
void fill_stats(const CheckOutcome& outcome, const StatsConsumer& c, int status, int unit,
                double cell, zandrel_stats_report& r) {
    r.status = status;
    std::memcpy(r.detail, outcome.detail, sizeof r.detail);
    const HeaderFacts& hf = outcome.header;
    const zandrel_header& h = hf.h;
    r.header = h;
    r.compressed = outcome.compressed ? 1 : 0;
    r.point_format = static_cast<uint8_t>(hf.format);
    r.unit = unit;
    r.cell_requested = cell;
    // The status, detail, header and format are filled on every path. The record statistics below
    // are filled only after a successful pass.
    if (status != ZANDREL_OK) {
        return;
    }
    const StatsTotals& t = c.totals;
    const unsigned f = hf.format;
    // Formats 0 to 5 use the older layout, with a classification byte and a packed return byte.
    const bool legacy = f <= 5;
    r.points = t.records;
    // Flag bit 1 marks synthetic, 2 keypoint, 4 withheld and 8 overlap. Each record counted under
    // a value is added to every flag set in it.
    const auto add = [](zandrel_class_count& into, uint64_t n, unsigned flags) {
        into.count += n;
        into.synthetic += (flags & 1u) ? n : 0;
        into.keypoint += (flags & 2u) ? n : 0;
        into.withheld += (flags & 4u) ? n : 0;
        into.overlap += (flags & 8u) ? n : 0;
    };
    if (legacy) {
        // In the older formats, the low 5 bits of the classification byte are the class and the
        // top 3 are flags. For example, 0xA2 is class 2 with flags 5, that is, synthetic and
        // withheld.
        for (unsigned v = 0; v < 256; ++v) {
            add(r.classes[v & 31u], t.byte15[v], v >> 5);
            add(r.flags, t.byte15[v], v >> 5);
        }
    } else {
        // In the newer formats the 12-bit index holds the class in its high 8 bits and the flags
        // in its low 4. For example, 0x123 is class 18, synthetic and keypoint.
        for (unsigned v = 0; v < 4096; ++v) {
            add(r.classes[v >> 4], t.class_flags[v], v & 15u);
            add(r.flags, t.class_flags[v], v & 15u);
        }
        r.has_channels = 1;
        for (unsigned v = 0; v < 256; ++v) {
            // In the newer formats, bits 4 and 5 of that byte give the scanner channel, from 0 to
            // 3.
            r.scanner_channel[(v >> 4) & 3u] += t.byte15[v];
        }
    }
    for (unsigned v = 0; v < 256; ++v) {
        // The older formats use 3 bits for the return number and 3 bits above them for the count;
        // the newer formats use 4 bits each. For example, the older value 0x0A is return 2 of 1.
        const unsigned ret = legacy ? v & 7u : v & 15u;
        const unsigned of = legacy ? (v >> 3) & 7u : v >> 4;
        r.returns[ret][of] += t.byte14[v];
        // Return number 0 is counted in the return table but not in by_return, which is indexed
        // from return 1.
        if (ret >= 1) {
            r.by_return[ret - 1] += t.byte14[v];
        }
    }
    const bool any = t.records > 0;
    // GPS time exists in format 1 and in formats 3 and above, while RGB exists only in the six
    // formats listed.
    const bool gps = f == 1 || f >= 3;
    const bool rgb = f == 2 || f == 3 || f == 5 || f == 7 || f == 8 || f == 10;
    r.has_rgb = rgb ? 1 : 0;
    r.has_gps = gps ? 1 : 0;
    if (any) {
        r.intensity_min = static_cast<uint16_t>(t.intensity_lo);
        r.intensity_max = static_cast<uint16_t>(t.intensity_hi);
        // 0.006 degree a step: six thousandths, so that whole degrees come out whole.
        r.scan_angle_min = legacy ? t.angle_lo : t.angle_lo * 6 / 1000.0;
        // For example, a raw value of -15000 in a newer format gives -90 degrees. The older
        // formats store whole degrees.
        r.scan_angle_max = legacy ? t.angle_hi : t.angle_hi * 6 / 1000.0;
        r.user_data_min = static_cast<uint8_t>(t.user_lo);
        r.user_data_max = static_cast<uint8_t>(t.user_hi);
        r.point_source_min = static_cast<uint16_t>(t.psid_lo);
        r.point_source_max = static_cast<uint16_t>(t.psid_hi);
        // Each set bit marks a point source id that was seen, so the number of distinct ids is the
        // total number of set bits.
        for (uint64_t bits : t.psid_seen) {
            r.point_source_distinct += count_bits(bits);
        }
        if (rgb) {
            for (std::size_t a = 0; a < 3; ++a) {
                r.rgb_min[a] = static_cast<uint16_t>(t.rgb_lo[a]);
                r.rgb_max[a] = static_cast<uint16_t>(t.rgb_hi[a]);
            }
        }
        for (std::size_t a = 0; a < 3; ++a) {
            // The raw integer extremes become coordinates through the header's scale and offset
            // for each axis.
            r.min[a] = scaled(t.min[a], h.scale[a], h.offset[a]);
            r.max[a] = scaled(t.max[a], h.scale[a], h.offset[a]);
        }
    }
    if (gps) {
        switch (hf.encoding) {
        case TimeEncoding::week:
            r.gps_encoding = ZANDREL_GPS_WEEK;
            break;
        case TimeEncoding::adjusted_standard:
            r.gps_encoding = ZANDREL_GPS_ADJUSTED_STANDARD;
            break;
        case TimeEncoding::offset:
            r.gps_encoding = ZANDREL_GPS_OFFSET;
            break;
        case TimeEncoding::invalid:
            r.gps_encoding = ZANDREL_GPS_INVALID;
            break;
        }
        r.time_offset = hf.time_offset;
        r.gps_any = t.t_any ? 1 : 0;
        // Without any timed record, the minimum and maximum are reported as zero rather than as
        // their initial values.
        r.gps_min = t.t_any ? t.t_lo : 0.0;
        r.gps_max = t.t_any ? t.t_hi : 0.0;
        // Extremes over non-zero times are kept apart, so records with a zero time do not pull the
        // minimum down.
        r.gps_nonzero_any = t.tz_any ? 1 : 0;
        r.gps_min_nonzero = t.tz_any ? t.tz_lo : 0.0;
        r.gps_max_nonzero = t.tz_any ? t.tz_hi : 0.0;
        if (t.tz_any) {
            if (r.gps_encoding == ZANDREL_GPS_WEEK) {
                week_time_text(t.tz_lo, r.gps_min_text);
                week_time_text(t.tz_hi, r.gps_max_text);
            } else if (r.gps_encoding != ZANDREL_GPS_INVALID) {
                // Adjusted standard time is shifted back by 1e9 seconds. Offset time is shifted by
                // the header's offset in millions of seconds. For example, an offset of 1000 with
                // a time of 5 gives 1000000005.
                const double base =
                    r.gps_encoding == ZANDREL_GPS_OFFSET ? 1e6 * hf.time_offset : 1e9;
                gps_to_utc(t.tz_lo + base, r.gps_min_text);
                gps_to_utc(t.tz_hi + base, r.gps_max_text);
            }
        }
    }
    if (c.grid_made && c.cells > 0) {
        r.has_density = 1;
        r.cell = c.grid.cell;
        // The grid is reported as coarsened when the consumer used a cell other than the one
        // requested.
        r.coarsened = c.grid.cell != cell ? 1 : 0;
        r.cells = c.cells;
        r.density_points = t.grid_points;
        r.density_first_returns = t.grid_first;
        const double n = static_cast<double>(c.cells);
        r.points_per_cell_mean = static_cast<double>(t.grid_points) / n;
        r.points_per_cell_median = c.median;
        // For example, 100 occupied cells of 2 units give an area of 400 square units, and 2000
        // points give a density of 5 per square unit.
        const double area = n * c.grid.cell * c.grid.cell;
        r.density_all = static_cast<double>(t.grid_points) / area;
        r.density_first = static_cast<double>(t.grid_first) / area;
    } else {
        // Without a density grid, the cell is reported as requested, or as 0 when the grid would
        // have been too large.
        r.cell = c.grid_too_large ? 0.0 : cell;
    }
}

// The status of a pass that could not read the records although the check went on (a header
// that locates no record): ZANDREL_E_FORMAT, with the first error rule's message.
int unread_status(CheckOutcome& outcome) {
    // The first error rule to fire, in table order, names the problem. If none fired, the detail
    // is left as the check wrote it.
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        const Rule r = static_cast<Rule>(i);
        if (outcome.findings.fired(r) && kRules[i].severity == ZANDREL_SEVERITY_ERROR) {
            // A message longer than the detail leaves is cut to fit: that is meant.
            const int length = std::snprintf(outcome.detail, sizeof outcome.detail, "%s: %s",
                                             kRules[i].id, outcome.findings.hit(r).message);
            static_cast<void>(length);
            break;
        }
    }
    // The status is ZANDREL_E_FORMAT whether or not a message was found.
    return ZANDREL_E_FORMAT;
}

// The check (with `check_flags`, or none: `checking` false) and the statistics of one file in
// one pass; the reports in `*check` (when checking) and `*stats`.
int check_and_stats(const char* filename, bool checking, unsigned check_flags, unsigned stats_flags,
                    unsigned threads, const char* const* ignore, uint32_t ignore_count, double cell,
                    zandrel_check_report** check, zandrel_stats_report** stats) {
    // An unknown rule id fails the call before anything is allocated.
    RuleSet active;
    if (const int status = active_rules(check_flags, ignore, ignore_count, active);
        status != ZANDREL_OK) {
        return status;
    }
    OutcomeHolder outcome;
    if (!outcome.make(active)) {
        return ZANDREL_E_NO_MEMORY;
    }
    void* memory = std::malloc(sizeof(StatsConsumer));
    if (memory == nullptr) {
        // The outcome holder frees the outcome on this return and on the later ones.
        return ZANDREL_E_NO_MEMORY;
    }
    auto* consumer =
        ::new (memory) StatsConsumer(cell, (stats_flags & ZANDREL_STATS_WITHHELD) != 0);
    if (!consumer->init()) {
        consumer->~StatsConsumer();
        std::free(memory);
        return ZANDREL_E_NO_MEMORY;
    }
    CheckOptions options = check_options(check_flags, threads);
    // The statistics consumer is joined to the check's pass, so both gather from one read of the
    // records.
    options.join = consumer->pass();
    // For statistics alone, the rules that need point records are turned off.
    options.point_rules = checking;
    if (options.lbs) {
        outcome.p->profiles |= ZANDREL_PROFILE_LBS;
    }
    int unit = ZANDREL_UNIT_UNKNOWN;
    os::Handle f;
    int status = open_named(filename, os::Handle::Mode::read, f);
    if (status == ZANDREL_OK) {
        // The unit is read on the same handle before the check pass reads the file.
        unit = unit_of(f);
        status = check_io(f, options, *outcome.p);
    }
    int stats_status = status;
    // The consumer's totals are completed only when records were really read.
    if (stats_status == ZANDREL_OK && outcome.p->points_read) {
        consumer->finish();
    }
    // A pass that succeeded but read no record is still a failure for the statistics. It becomes
    // ZANDREL_E_SIGNATURE for an unreadable header, or otherwise the format status with the first
    // error rule's message.
    if (stats_status == ZANDREL_OK && !outcome.p->points_read) {
        stats_status =
            !outcome.p->header.readable ? ZANDREL_E_SIGNATURE : unread_status(*outcome.p);
    }
    // For statistics alone, a header marked unreadable fails with ZANDREL_E_SIGNATURE even if
    // records were read.
    if (!checking && stats_status == ZANDREL_OK && !outcome.p->header.readable) {
        stats_status = ZANDREL_E_SIGNATURE;
    }
    auto* report = static_cast<zandrel_stats_report*>(std::malloc(sizeof(zandrel_stats_report)));
    if (report != nullptr) {
        *report = zandrel_stats_report{};
        // The report must be filled before the consumer is destroyed, because fill_stats reads the
        // consumer's totals and grid.
        fill_stats(*outcome.p, *consumer, stats_status, unit, cell, *report);
    }
    consumer->~StatsConsumer();
    std::free(memory);
    if (report == nullptr) {
        return ZANDREL_E_NO_MEMORY;
    }
    // The check report carries the check's own status, not the statistics status.
    if (checking) {
        *check = check_report(*outcome.p, status, options.quick);
        if (*check == nullptr) {
            // If the check report cannot be made, the statistics report is released too, and
            // neither output is set.
            std::free(report);
            return ZANDREL_E_NO_MEMORY;
        }
    }
    *stats = report;
    // The combined call returns the check's status, while statistics alone return the statistics
    // status.
    return checking ? status : stats_status;
}

} // namespace

extern "C" int zandrel_check(const char* filename, unsigned flags, unsigned threads,
                             const char* const* ignore, uint32_t ignore_count,
                             zandrel_check_report** out) {
    if (out == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *out = nullptr;
    // A null ignore list is allowed only with a count of zero.
    if (filename == nullptr || (ignore_count > 0 && ignore == nullptr)) {
        return ZANDREL_E_ARGUMENT;
    }
    RuleSet active;
    if (const int status = active_rules(flags, ignore, ignore_count, active);
        status != ZANDREL_OK) {
        return status;
    }
    OutcomeHolder outcome;
    if (!outcome.make(active)) {
        return ZANDREL_E_NO_MEMORY;
    }
    const CheckOptions options = check_options(flags, threads);
    if (options.lbs) {
        outcome.p->profiles |= ZANDREL_PROFILE_LBS;
    }
    os::Handle f;
    int status = open_named(filename, os::Handle::Mode::read, f);
    if (status == ZANDREL_OK) {
        status = check_io(f, options, *outcome.p);
    }
    *out = check_report(*outcome.p, status, options.quick);
    return *out == nullptr ? ZANDREL_E_NO_MEMORY : status;
}

extern "C" int zandrel_stats(const char* filename, unsigned flags, unsigned threads, double cell,
                             zandrel_stats_report** out) {
    if (out == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *out = nullptr;
    // Written as negations, these tests also refuse a NaN cell, which fails every comparison, as
    // well as zero, negative values and values above 1e300.
    if (filename == nullptr || !(cell > 0.0) || !(cell <= 1e300)) {
        return ZANDREL_E_ARGUMENT;
    }
    // No check flags and no ignore list are passed, so only the statistics run.
    return check_and_stats(filename, false, 0, flags, threads, nullptr, 0, cell, nullptr, out);
}

extern "C" const char* zandrel_class_name(unsigned point_format, unsigned value) {
    // Only the low 6 bits of the format are used, so a format byte of 0x86 is named as format 6.
    return class_name(point_format & 0x3Fu, value);
}

extern "C" void zandrel_stats_free(zandrel_stats_report* report) {
    // The report is one block from malloc, so a single free releases it.
    std::free(report);
}

extern "C" int zandrel_check_stats(const char* filename, unsigned check_flags, unsigned stats_flags,
                                   unsigned threads, const char* const* ignore,
                                   uint32_t ignore_count, double cell, zandrel_check_report** check,
                                   zandrel_stats_report** stats) {
    // Both outputs are required and cleared before the other arguments are checked.
    if (check == nullptr || stats == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *check = nullptr;
    *stats = nullptr;
    if (filename == nullptr || (ignore_count > 0 && ignore == nullptr) || !(cell > 0.0) ||
        !(cell <= 1e300)) {
        return ZANDREL_E_ARGUMENT;
    }
    // The quick flag is removed, so the combined call always reads the point records that the
    // statistics need.
    return check_and_stats(filename, true, check_flags & ~ZANDREL_CHECK_QUICK, stats_flags, threads,
                           ignore, ignore_count, cell, check, stats);
}

extern "C" void zandrel_check_free(zandrel_check_report* report) {
    // The findings share the report's block, so this one free releases them too.
    std::free(report);
}
