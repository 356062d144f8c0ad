/*
 * Holds the rule table, one row per Rule with its id, severity, counting unit and title, and
 * derives from it the public table, the lookup by id and the tallying of findings. The public
 * table is built from the private one at compile time, with each unit turned into a word. A static
 * check keeps the rows sorted by id, and rule_of and Findings both index the table by the Rule
 * enum's numeric value. Findings::fire records only active rules and keeps the first message and
 * point of each rule.
 */
#include "rules.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zandrel {

namespace {

// Short aliases keep each table row on one line.
constexpr int E = ZANDREL_SEVERITY_ERROR;
constexpr int W = ZANDREL_SEVERITY_WARNING;

} // namespace

namespace {

// Row k must describe Rule number k, because index_of(r) selects the row; a row added here needs
// its enumerator at the same place in rules.hpp.
constexpr std::array<RuleInfo, kRuleCount> kTable{{
    {"C01", E, Unit::once, "not a LAZ 1.4 file of point format 6, 7 or 8 with a 375-byte header"},
    {"C02", E, Unit::once, "the COPC info record is not the one 160-byte first VLR"},
    {"C03", E, Unit::once, "reserved bytes of the COPC info record are not zero"},
    {"C04", E, Unit::once, "not exactly one COPC hierarchy record"},
    {"C05", E, Unit::once, "the root hierarchy page lies outside the hierarchy record"},
    {"C06", E, Unit::entries, "a hierarchy entry is invalid"},
    {"C07", W, Unit::entries, "a hierarchy node is unreachable from the root"},
    {"C08", E, Unit::once, "the hierarchy's point counts do not add up to the header's"},
    {"C09", E, Unit::once, "the octree's root cube does not hold the header's bounds"},
    {"C10", E, Unit::points, "point outside the cube of its octree node"},
    {"C11", E, Unit::points, "GPS time outside the COPC info record's range"},
    {"C12", W, Unit::once, "the COPC info record's GPS time range is wider than the points'"},
    {"C13", E, Unit::entries, "a hierarchy entry does not match a LAZ chunk"},
    {"H01", E, Unit::once, "not a LAS file: it does not begin with LASF"},
    {"H02", E, Unit::once, "LAS version not 1.0 to 1.5"},
    {"H03", E, Unit::once, "header size wrong for the version or the file"},
    {"H04", W, Unit::once, "header larger than its version's"},
    {"H05", E, Unit::once, "offset to point data outside the header's end and the file's end"},
    {"H06", E, Unit::records, "VLRs run past the offset to point data"},
    {"H07", E, Unit::once, "EVLR start or count wrong"},
    {"H08", E, Unit::once, "global encoding bits reserved by the version are set"},
    {"H09", E, Unit::once, "both waveform bits of the global encoding are set"},
    {"H10", W, Unit::once, "waveform bits disagree with the point format"},
    {"H11", E, Unit::once, "start of waveform data set without internal waveform packets"},
    {"H12", W, Unit::once, "internal waveform data packets (deprecated)"},
    {"H13", E, Unit::once, "the WKT bit of the global encoding is clear"},
    {"H14", E, Unit::once, "no coordinate system record of the kind the WKT bit names"},
    {"H15", E, Unit::once, "more than one GeoTIFF key directory or WKT record"},
    {"H16", W, Unit::once, "both a GeoTIFF key directory and a WKT record"},
    {"H17", E, Unit::once, "legacy point counts filled in where they must be 0"},
    {"H18", E, Unit::once, "a legacy point count differs from its 64-bit twin"},
    {"H19", E, Unit::once, "header point count differs from the records"},
    {"H20", E, Unit::once, "header points by return differ from the records"},
    {"H21", E, Unit::once, "header bounds differ from the records"},
    {"H22", E, Unit::once, "record length below the point format's"},
    {"H23", E, Unit::once, "point format not allowed for the version"},
    {"H24", E, Unit::once, "scale factor not finite and positive"},
    {"H25", W, Unit::once, "unusual scale factor"},
    {"H26", E, Unit::fields, "text field with bytes after its terminating zero"},
    {"H27", W, Unit::once, "implausible creation date"},
    {"H28", E, Unit::records, "VLR reserved field not zero"},
    {"H29", E, Unit::records, "extra bytes record not a multiple of 192 bytes"},
    {"H30", E, Unit::records, "more than one extra bytes record"},
    {"H31", W, Unit::once, "bytes after the last whole point record"},
    {"H32", W, Unit::fields, "text field padded with blanks instead of zeros"},
    {"H40", E, Unit::once, "time offset flag set without standard GPS time"},
    {"H41", E, Unit::once, "time offset set where it must be 0"},
    {"H42", E, Unit::once, "header GPS time range differs from the records"},
    {"H43", W, Unit::once, "time offset flag set with a time offset of 0"},
    {"L01", E, Unit::once, "not LAS 1.4 with point format 6 to 10"},
    {"L02", E, Unit::once, "GPS time not adjusted standard time"},
    {"L03", W, Unit::points, "pulse time stamp not unique"},
    {"L04", W, Unit::once, "system identifier empty or generic"},
    {"L05", E, Unit::points, "overlap flag set"},
    {"L06", E, Unit::points, "class 12 marks overlap"},
    {"L07", E, Unit::once, "every intensity is 0"},
    {"L08", W, Unit::once, "intensities not normalised to 16 bits"},
    {"L09", W, Unit::once, "not LAZ-compressed"},
    {"L10", W, Unit::once, "scale factor finer than 0.001"},
    {"L11", W, Unit::once, "the WKT has no vertical coordinate system"},
    {"P01", E, Unit::points, "return number 0"},
    {"P02", E, Unit::points, "number of returns 0"},
    {"P03", E, Unit::points, "return number above number of returns"},
    {"P04", W, Unit::points, "return number or number of returns 6 or 7"},
    {"P05", E, Unit::points, "reserved class"},
    {"P06", W, Unit::points, "class 12 (overlap) without the withheld flag"},
    {"P07", W, Unit::points, "key-point and withheld flags both set"},
    {"P08", E, Unit::points, "scan angle rank outside -90 to 90"},
    {"P09", E, Unit::points, "scan angle outside -30000 to 30000 (-180 to 180 degrees)"},
    {"P10", E, Unit::points, "GPS time not a finite number"},
    {"P11", E, Unit::points, "GPS week time outside 0 to 604800 s"},
    {"P12", W, Unit::points, "GPS time outside the plausible dates"},
    {"P13", E, Unit::points, "point outside the header's bounds"},
    {"P14", W, Unit::pulses, "returns of one pulse with different GPS times"},
    {"P15", W, Unit::once, "colours look 8-bit, not scaled to 16 bits"},
}};

// Unit::once falls to the default and reads as "file", because such a finding concerns the file as
// a whole.
constexpr const char* unit_name(Unit u) {
    switch (u) {
    case Unit::points:
        return "point";
    case Unit::pulses:
        return "pulse";
    case Unit::fields:
        return "field";
    case Unit::records:
        return "record";
    case Unit::entries:
        return "entry";
    default:
        return "file";
    }
}

// The table as the returning interface gives it.
constexpr auto kPublic = [] {
    // This runs at compile time, so public_rules() hands out a table that needs no start-up code.
    std::array<zandrel_rule, kRuleCount> out{};
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        out[i] = {kTable[i].id, kTable[i].severity, kTable[i].title, unit_name(kTable[i].unit)};
    }
    return out;
}();

constexpr bool ids_in_order() {
    for (std::size_t i = 1; i < kRuleCount; ++i) {
        const char* a = kTable[i - 1].id;
        const char* b = kTable[i].id;
        // Compares the first three characters, enough for the three-character ids. The test is
        // strict, so equal neighbours also fail: a duplicate id stops the build just as a
        // misplaced row does.
        if (!(a[0] < b[0] || (a[0] == b[0] && (a[1] < b[1] || (a[1] == b[1] && a[2] < b[2]))))) {
            return false;
        }
    }
    return true;
}
static_assert(ids_in_order(), "the rules are listed in the order of their ids");

} // namespace

// This copy has external linkage for other files. The code in this file reads kTable directly.
const std::array<RuleInfo, kRuleCount> kRules = kTable;

const zandrel_rule* public_rules() {
    // The array has static storage, so the pointer stays valid for the whole run and covers
    // kRuleCount entries.
    return kPublic.data();
}

const char* shortest(double value, char (&out)[32]) {
    // Seventeen significant digits always read back as the same double, so the loop ends by the
    // last round. For 0.3048, "%.1g" and "%.2g" give "0.3" and "%.3g" gives "0.305"; "%.4g" gives
    // "0.3048", which matches.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(out, sizeof out, "%.*g", precision, value);
        // NaN never compares equal to itself, so it stops at the first precision. Infinity reads
        // back equal, so "inf" also stops there.
        if (!(value == value) || std::strtod(out, nullptr) == value) {
            break;
        }
    }
    return out;
}

bool rule_of(const char* id, Rule& out) {
    if (id == nullptr) {
        return false;
    }
    // A linear search over the table, with matching that is exact and case-sensitive. When no id
    // matches, `out` is left unchanged.
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (std::strcmp(kRules[i].id, id) == 0) {
            // The row index is the enum value, which holds only while the table and the enum share
            // one order.
            out = static_cast<Rule>(i);
            return true;
        }
    }
    return false;
}

void Findings::fire(Rule r, uint64_t count, uint64_t first_point, const char* format, ...) {
    // A count of 0 records nothing, not even for a once-rule. Its message and first point
    // therefore stay unset until a real hit.
    if (!active_.has(r) || count == 0) {
        return;
    }
    Hit& h = hits_[index_of(r)];
    if (kTable[index_of(r)].unit == Unit::once) {
        // The first call raises the tally to 1 and every later call adds 0, so a file-wide rule
        // reports a count of 1 however often it fires.
        count = h.count == 0 ? 1 : 0; // a rule about the file as a whole counts once
    }
    // Only the first firing sets the message and position. A later call with an earlier point does
    // not replace them. vsnprintf cuts messages longer than 159 characters.
    if (h.count == 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(h.message, sizeof h.message, format, args);
        va_end(args);
        h.first_point = first_point;
    }
    h.count += count;
}

void Findings::fire(Rule r, uint64_t count, uint64_t first_point) {
    // The title passes as a "%s" argument, so a '%' in a title prints as itself and is never read
    // as a conversion.
    fire(r, count, first_point, "%s", kRules[index_of(r)].title);
}

} // namespace zandrel
