// The conformance check rule by rule: conforming files of each family that no rule fires on,
// and one file per rule that fires it (alone, or with the rules that must come with it), with
// its count and first point; the check of the same records one by one and gathered; the
// options that leave rules out.
#include "check_support.hpp"
#include "laz_support.hpp"

#include "check.hpp"

#include <functional>
#include <limits>

using namespace testsupport;

namespace {

// Sentinel for an Expect field that is not compared; it sits one below UINT64_MAX because
// UINT64_MAX itself is a real expectation, "no first point", as in the P15 case.
constexpr uint64_t kAny = UINT64_MAX - 1;

// One rule a case expects to fire: {"H01"} expects a count of 1 and compares no first point, while
// {"P13", 2, 5} expects two offending points, the first being point 5.
struct Expect {
    const char* id;
    uint64_t count = 1;
    uint64_t first = kAny; // kAny: not compared; UINT64_MAX: no first point
};

// A test file and what checking it must yield: `make` builds the bytes when the test runs,
// `expect` lists exactly the rule ids that must fire, and `flags` goes to check_path, e.g.
// ZANDREL_CHECK_LBS for the L cases.
struct RuleCase {
    const char* name;
    std::function<Bytes()> make;
    std::vector<Expect> expect{};
    unsigned flags = 0;
};

// A LAS 1.2 file of `format` relabelled as LAS 1.3 with the given global encoding; H09 and H10
// differ from las13_format4's conforming (4, 4) in only one of the two arguments.
CheckFile las13(uint8_t format, uint16_t encoding) {
    CheckFile f = las12(format);
    f.minor = 3;
    f.encoding = encoding;
    return f;
}

// Starts from las14_format6 to keep its header and records, then swaps in the format, the encoding
// and the pulses that begin at `t0`; the format 1 case uses 300000.0 where formats 7 to 10 use
// kStandard2026.
CheckFile las14(uint8_t format, uint16_t encoding, double t0) {
    CheckFile f = las14_format6();
    f.format = format;
    f.encoding = encoding;
    f.points = pulses(t0);
    return f;
}

// A file of `f` with its bytes changed by `edit`.
std::function<Bytes()> edited(CheckFile f, std::function<void(Bytes&)> edit) {
    // Both the file and the edit are captured by value, so every call serializes afresh and then
    // edits raw bytes, which lets a case write a header field at a byte offset, such as 96 or 107,
    // that CheckFile has no setter for.
    return [f, edit] {
        Bytes b = f.bytes();
        edit(b);
        return b;
    };
}

// The file is copied into the lambda and serialized only when the test calls make().
std::function<Bytes()> built(CheckFile f) {
    return [f] { return f.bytes(); };
}

// A file of `f` after `change`.
std::function<Bytes()> changed(CheckFile f, std::function<void(CheckFile&)> change) {
    // Unlike edited, the change runs once, on this by-value copy, when the case table is built;
    // the bytes are still produced later by built().
    change(f);
    return built(f);
}

// A time that is not a number: P10 expects it to fire on point 0, and the mode test sprinkles it
// among faulty records.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

const std::vector<RuleCase>& conforming() {
    // Built on the first call and kept for the program's life, so the reference handed to ValuesIn
    // stays valid.
    static const std::vector<RuleCase> cases{
        {"las10_format1", changed(las12(1), [](CheckFile& f) { f.minor = 0; })},
        {"las11_format0", changed(las12(0), [](CheckFile& f) { f.minor = 1; })},
        {"las12_format0", built(las12(0))},
        {"las12_format1", built(las12(1))},
        {"las12_format2", built(las12(2))},
        {"las12_format3", built(las12(3))},
        {"las13_format4", built(las13(4, 4))},
        {"las14_format1", built(las14(1, 0x10, 300000.0))},
        {"las14_format6", built(las14_format6())},
        {"las14_format7", built(las14(7, 0x11, kStandard2026))},
        {"las14_format8", built(las14(8, 0x11, kStandard2026))},
        {"las14_format9", built(las14(9, 0x15, kStandard2026))},
        {"las14_format10", built(las14(10, 0x15, kStandard2026))},
        {"las15_format6", built(las15_format(6))},
        {"las15_format7", built(las15_format(7))},
        {"las15_offset_time",
         changed(las15_format(6),
                 [](CheckFile& f) {
                     f.encoding = 0x51; // offset GPS time, 10^6 s x 1000: adjusted standard
                     // With encoding 0x51 this offset conforms; the H40 case keeps the offset but
                     // uses 0x50, and H43 keeps 0x51 with the default offset, each firing one
                     // rule.
                     f.time_offset = 1000;
                 })},
        {"las14_no_points", changed(las14_format6(), [](CheckFile& f) { f.points.clear(); })},
    };
    return cases;
}

class Conforming : public testing::TestWithParam<RuleCase> {};

// Each conforming file must check with status OK and fire nothing.
TEST_P(Conforming, FiresNoRule) {
    TempDir dir;
    const std::string path = dir.file("a.las");
    write_file(path, GetParam().make());
    const Found found = check_path(path);
    EXPECT_EQ(found.status, ZANDREL_OK);
    EXPECT_EQ(found.ids(), std::set<std::string>{});
    // Prints every fired rule's own message, so a failure shows why the rule fired and not just
    // its id.
    for (const auto& [id, f] : found.rules) {
        ADD_FAILURE() << id << ": " << f.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Conforming, testing::ValuesIn(conforming()), CaseName());

// Point 3 of the baselines is a single return, points 1 and 2 a pulse of two returns, 4 to 6 a
// pulse of three; point 6 has the greatest X.
const std::vector<RuleCase>& rule_cases() {
    // Each case breaks one rule, or several where the expected set says one implies others; the
    // expected set must match the fired ids exactly, so a rule that also fires makes the case
    // fail.
    static const std::vector<RuleCase> cases{
        {"H01", edited(las12(1), [](Bytes& b) { b[0] = 'X'; }), {{"H01"}}},
        {"H02", edited(las12(1), [](Bytes& b) { b[25] = 6; }), {{"H02"}}},
        {"H03_below_version",
         edited(las12(1), [](Bytes& b) { put<uint16_t>(b, 94, 200); }),
         {{"H03"}}},
        {"H03_short_file",
         [] {
             // Cut at 120 bytes, before byte 179 that other cases edit as a header field, so the
             // file ends inside the header.
             Bytes b = las12(1).bytes();
             b.resize(120);
             return b;
         },
         {{"H03"}}},
        {"H04", changed(las12(1), [](CheckFile& f) { f.header_size = 229; }), {{"H04"}}},
        {"H05", edited(las12(1), [](Bytes& b) { put<uint32_t>(b, 96, b.size() + 10); }), {{"H05"}}},
        {"H06", edited(las12(1), [](Bytes& b) { put<uint32_t>(b, 100, 2); }), {{"H06"}}},
        {"H07", edited(las14_format6(), [](Bytes& b) { put<uint64_t>(b, 235, 1000); }), {{"H07"}}},
        {"H08", changed(las12(1), [](CheckFile& f) { f.encoding = 2; }), {{"H08"}}},
        {"H09", built(las13(4, 6)), {{"H09"}}},
        {"H10", built(las13(1, 4)), {{"H10"}}},
        {"H11", edited(las13(1, 0), [](Bytes& b) { put<uint64_t>(b, 227, 5000); }), {{"H11"}}},
        {"H12", built(las14(9, 0x13, kStandard2026)), {{"H12"}}},
        {"H13", changed(las14_format6(), [](CheckFile& f) { f.encoding = 0x01; }), {{"H13"}}},
        {"H14", changed(las14_format6(), [](CheckFile& f) { f.vlrs.clear(); }), {{"H14"}}},
        {"H14_geotiff",
         changed(las14(1, 0x00, 300000.0), [](CheckFile& f) { f.vlrs.clear(); }),
         {{"H14"}}},
        {"H15",
         changed(las14_format6(), [](CheckFile& f) { f.evlrs = {wkt_record()}; }),
         {{"H15"}}},
        {"H16",
         changed(las14_format6(), [](CheckFile& f) { f.vlrs.push_back(geokeys_record()); }),
         {{"H16"}}},
        {"H17", edited(las14_format6(), [](Bytes& b) { put<uint32_t>(b, 107, 7); }), {{"H17"}}},
        {"H18",
         edited(las14(1, 0x10, 300000.0), [](Bytes& b) { put<uint32_t>(b, 107, 8); }),
         {{"H18"}}},
        {"H19", edited(las12(1), [](Bytes& b) { put<uint32_t>(b, 107, 8); }), {{"H19"}}},
        {"H19_las14",
         edited(las14_format6(), [](Bytes& b) { put<uint64_t>(b, 247, 6); }),
         {{"H19"}}},
        {"H20", edited(las12(1), [](Bytes& b) { put<uint32_t>(b, 111, 5); }), {{"H20"}}},
        {"H21",
         edited(las12(1), [](Bytes& b) { put<double>(b, 179, get<double>(b, 179) + 1.0); }),
         {{"H21"}}},
        {"H22", edited(las12(1), [](Bytes& b) { put<uint16_t>(b, 105, 24); }), {{"H22"}}},
        {"H23", changed(las12(6), [](CheckFile&) {}), {{"H23"}}},
        // A LAS 1.5 file of a retired format, which verify refuses, is checked.
        {"H23_las15", changed(las15_format(6), [](CheckFile& f) { f.format = 1; }), {{"H23"}}},
        {"H24", changed(las12(1), [](CheckFile& f) { f.scale[2] = 0.0; }), {{"H24"}}},
        {"H25", changed(las12(1), [](CheckFile& f) { f.scale[0] = 0.003; }), {{"H25"}}},
        {"H26",
         changed(las12(1), [](CheckFile& f) { f.system = std::string("abc\0def", 7); }),
         {{"H26"}}},
        {"H26_vlr",
         changed(las12(1), [](CheckFile& f) { f.vlrs[0].description = std::string("ab\0c", 4); }),
         {{"H26"}}},
        {"H27", changed(las12(1), [](CheckFile& f) { f.day = 400; }), {{"H27"}}},
        {"H28",
         changed(las14_format6(), [](CheckFile& f) { f.vlrs[0].reserved = 0xAABB; }),
         {{"H28"}}},
        {"H29",
         changed(las14_format6(),
                 [](CheckFile& f) {
                     // One appended LASF_Spec record of 100 zero bytes is enough for H29 alone.
                     f.vlrs.push_back({"LASF_Spec", 4, Bytes(100, 0)});
                 }),
         {{"H29"}}},
        {"H30",
         changed(las15_format(6),
                 [](CheckFile& f) {
                     // Two identical LASF_Spec records with the same number in one LAS 1.5 file
                     // fire H30.
                     f.vlrs.push_back({"LASF_Spec", 4, Bytes(192, 0)});
                     f.vlrs.push_back({"LASF_Spec", 4, Bytes(192, 0)});
                 }),
         {{"H30"}}},
        {"H31", changed(las12(1), [](CheckFile& f) { f.trailing = Bytes(5, 0); }), {{"H31"}}},
        {"H32",
         changed(las12(1),
                 [](CheckFile& f) { f.system = std::string(32, ' ').replace(0, 4, "SCAN"); }),
         {{"H32"}}},
        {"H40",
         changed(las15_format(6),
                 [](CheckFile& f) {
                     // Encoding 0x50 with a nonzero time offset fires H40, while 0x51 with the
                     // same offset conforms.
                     f.encoding = 0x50;
                     f.time_offset = 1000;
                 }),
         {{"H40"}}},
        {"H41", changed(las15_format(6), [](CheckFile& f) { f.time_offset = 5; }), {{"H41"}}},
        {"H42",
         edited(las15_format(6), [](Bytes& b) { put<double>(b, 375, get<double>(b, 375) + 1); }),
         {{"H42"}}},
        {"H43", changed(las15_format(6), [](CheckFile& f) { f.encoding = 0x51; }), {{"H43"}}},
        {"P01", changed(las14_format6(), [](CheckFile& f) { f.points[3].r = 0; }), {{"P01", 1, 3}}},
        {"P02", changed(las14_format6(), [](CheckFile& f) { f.points[3].n = 0; }), {{"P02", 1, 3}}},
        {"P03",
         changed(las14_format6(),
                 [](CheckFile& f) {
                     // Return 3 of a pulse of two: the number exceeds the count, so P03 fires on
                     // point 3 only.
                     f.points[3].r = 3;
                     f.points[3].n = 2;
                 }),
         {{"P03", 1, 3}}},
        {"P04",
         changed(las12(1),
                 [](CheckFile& f) {
                     // Return number equals the count, so P03 stays quiet and only P04 fires.
                     f.points[3].r = 6;
                     f.points[3].n = 6;
                 }),
         {{"P04", 1, 3}}},
        {"P05_legacy",
         changed(las12(1), [](CheckFile& f) { f.points[5].cls = 11; }),
         {{"P05", 1, 5}}},
        {"P05_format6",
         changed(las14_format6(), [](CheckFile& f) { f.points[5].cls = 23; }),
         {{"P05", 1, 5}}},
        {"P05_not_in_las10",
         changed(las12(1),
                 [](CheckFile& f) {
                     // Class 11 fires P05 in LAS 1.2 but nothing once the file is LAS 1.0: the
                     // expectation is empty.
                     f.minor = 0;
                     f.points[5].cls = 11;
                 }),
         {}},
        {"P06", changed(las12(1), [](CheckFile& f) { f.points[5].cls = 12; }), {{"P06", 1, 5}}},
        {"P07_legacy",
         changed(las12(1), [](CheckFile& f) { f.points[2].flags = 6; }),
         {{"P07", 1, 2}}},
        {"P07_format6",
         changed(las14_format6(), [](CheckFile& f) { f.points[2].flags = 6; }),
         {{"P07", 1, 2}}},
        {"P08", changed(las12(1), [](CheckFile& f) { f.points[6].angle = 100; }), {{"P08", 1, 6}}},
        {"P09",
         changed(las14_format6(), [](CheckFile& f) { f.points[6].angle = -31000; }),
         {{"P09", 1, 6}}},
        {"P10", changed(las12(1), [](CheckFile& f) { f.points[0].t = kNan; }), {{"P10", 1, 0}}},
        {"P11", changed(las12(1), [](CheckFile& f) { f.points[3].t = 700000.0; }), {{"P11", 1, 3}}},
        {"P12",
         changed(las14_format6(), [](CheckFile& f) { f.points[3].t = 2e9; }),
         {{"P12", 1, 3}}},
        {"P12_zero_time_skipped",
         changed(las14_format6(), [](CheckFile& f) { f.points[3].t = 0.0; }),
         {}},
        // The box made 0.1 smaller than the points' greatest X: points 5 and 6 lie outside it
        // by more than half a step, and the header's bound differs from the records'.
        {"P13",
         edited(las12(1), [](Bytes& b) { put<double>(b, 179, get<double>(b, 179) - 0.1); }),
         {{"H21"}, {"P13", 2, 5}}},
        {"P14",
         changed(las14_format6(), [](CheckFile& f) { f.points[2].t += 50e-6; }),
         {{"P14", 1, 1}}},
        {"P14_far_apart_is_two_pulses",
         changed(las14_format6(), [](CheckFile& f) { f.points[2].t += 1e-3; }),
         {}},
        {"P15",
         changed(las12(3),
                 [](CheckFile& f) {
                     // Every point gets the same colour, and P15 then reports once with no first
                     // point (UINT64_MAX).
                     for (CheckPoint& p : f.points) {
                         p.rgb[0] = p.rgb[1] = p.rgb[2] = 200;
                     }
                 }),
         {{"P15", 1, UINT64_MAX}}},
        // The delivery profile: a LAS file is not LAZ (L09).
        {"L01", built(las14(1, 0x11, kStandard2026)), {{"L01"}, {"L09"}}, ZANDREL_CHECK_LBS},
        {"L02", built(las14(6, 0x10, 300000.0)), {{"L02"}, {"L09"}}, ZANDREL_CHECK_LBS},
        {"L03",
         changed(las14_format6(), [](CheckFile& f) { f.points[3].t = f.points[1].t; }),
         {{"L03", 1, 3}, {"L09"}},
         ZANDREL_CHECK_LBS},
        {"L04",
         changed(las14_format6(), [](CheckFile& f) { f.system = "merge"; }),
         {{"L04"}, {"L09"}},
         ZANDREL_CHECK_LBS},
        {"L05",
         changed(las14_format6(), [](CheckFile& f) { f.points[2].flags = 8; }),
         {{"L05", 1, 2}, {"L09"}},
         ZANDREL_CHECK_LBS},
        // Class 12 is also reserved in formats 6 to 10.
        {"L06",
         changed(las14_format6(), [](CheckFile& f) { f.points[2].cls = 12; }),
         {{"L06", 1, 2}, {"P05", 1, 2}, {"L09"}},
         ZANDREL_CHECK_LBS},
        {"L07",
         changed(las14_format6(),
                 [](CheckFile& f) {
                     // All intensities zero fire L07; L09 comes along because the delivery profile
                     // also flags any LAS file.
                     for (CheckPoint& p : f.points) {
                         p.intensity = 0;
                     }
                 }),
         {{"L07"}, {"L09"}},
         ZANDREL_CHECK_LBS},
        {"L08",
         changed(las14_format6(),
                 [](CheckFile& f) {
                     // All intensities at 255 fire L08 instead of L07.
                     for (CheckPoint& p : f.points) {
                         p.intensity = 255;
                     }
                 }),
         {{"L08"}, {"L09"}},
         ZANDREL_CHECK_LBS},
        {"L09", built(las14_format6()), {{"L09"}}, ZANDREL_CHECK_LBS},
        {"L10",
         changed(las14_format6(), [](CheckFile& f) { f.scale[0] = 0.0001; }),
         {{"L10"}, {"L09"}},
         ZANDREL_CHECK_LBS},
        {"L11",
         changed(las14_format6(),
                 [](CheckFile& f) { f.vlrs = {wkt_record("PROJCS[\"NAD83 / UTM zone 16N\"]")}; }),
         {{"L11"}, {"L09"}},
         ZANDREL_CHECK_LBS},
    };
    return cases;
}

class EachRule : public testing::TestWithParam<RuleCase> {};

// Runs one rule case; detail checks are skipped for an id that did not fire, since the final set
// comparison already reports it.
TEST_P(EachRule, FiresWhatTheFileBreaks) {
    const RuleCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("a.las");
    write_file(path, c.make());
    const Found found = check_path(path, c.flags);
    EXPECT_EQ(found.status, ZANDREL_OK);
    std::set<std::string> want;
    for (const Expect& e : c.expect) {
        want.insert(e.id);
        const auto it = found.rules.find(e.id);
        if (it == found.rules.end()) {
            continue;
        }
        // kAny leaves the count unchecked; no case in the table sets it, so the count is always
        // compared here.
        if (e.count != kAny) {
            EXPECT_EQ(it->second.count, e.count) << e.id;
        }
        if (e.first != kAny) {
            EXPECT_EQ(it->second.first_point, e.first) << e.id;
        }
        // Every fired rule must carry a non-empty message.
        EXPECT_NE(std::string(it->second.message), "") << e.id;
    }
    // Exact equality, so an unexpected extra rule fails the case as surely as a missing one.
    EXPECT_EQ(found.ids(), want);
}

INSTANTIATE_TEST_SUITE_P(Files, EachRule, testing::ValuesIn(rule_cases()), CaseName());

// Every rule of the table has a case above (the L rules and the C rules: see the COPC tests).
TEST(EachRule, EveryRuleOfTheTableIsCovered) {
    // Gathers every id that some rule case expects.
    std::set<std::string> covered;
    for (const RuleCase& c : rule_cases()) {
        for (const Expect& e : c.expect) {
            covered.insert(e.id);
        }
    }
    uint32_t count = 0;
    const zandrel_rule* rules = zandrel_rules(&count);
    ASSERT_NE(rules, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string id = rules[i].id;
        // Ids beginning with 'C' are exempt here; every other rule in the table needs a case.
        if (id[0] != 'C') {
            EXPECT_TRUE(covered.count(id) == 1) << id << " has no case";
        }
        // Strictly increasing ids also mean no id appears twice.
        if (i > 0) {
            EXPECT_LT(std::string(rules[i - 1].id), id) << "the table is in the order of the ids";
        }
    }
}

// --- options

TEST(CheckOptions, IgnoredRulesAreNotCheckedAndUnknownIdsAreRefused) {
    TempDir dir;
    const std::string path = dir.file("a.las");
    CheckFile f = las14_format6();
    // Each of these two edits breaks a single rule, so the ignore list can be seen removing
    // exactly one or both.
    f.points[3].r = 0; // P01
    f.day = 400;       // H27
    write_file(path, f.bytes());
    EXPECT_EQ(check_path(path).ids(), (std::set<std::string>{"H27", "P01"}));
    // The ids passed to check_path are the rules to leave out: ignoring P01 leaves only H27.
    EXPECT_EQ(check_path(path, 0, 1, {"P01"}).ids(), (std::set<std::string>{"H27"}));
    EXPECT_EQ(check_path(path, 0, 1, {"H27", "P01"}).ids(), std::set<std::string>{});
    zandrel_check_report* report = nullptr;
    const char* unknown[] = {"P01", "P99"};
    // One unknown id refuses the whole call, even though P01 is valid, and no report is handed
    // back.
    EXPECT_EQ(zandrel_check(path.c_str(), 0, 1, unknown, 2, &report), ZANDREL_E_RULE);
    EXPECT_EQ(report, nullptr);
}

TEST(CheckOptions, QuickReadsNoPointAndSaysSo) {
    TempDir dir;
    const std::string path = dir.file("a.las");
    CheckFile f = las12(1);
    f.points[3].r = 0; // P01, a point rule
    f.day = 400;       // H27, a header rule
    Bytes b = f.bytes();
    // The header now claims 8 records, which only a recount of the records can contradict.
    put<uint32_t>(b, 107, 8); // H19, the recount's
    write_file(path, b);
    EXPECT_EQ(check_path(path).ids(), (std::set<std::string>{"H19", "H27", "P01"}));
    // Quick mode keeps only the header rule: P01 needs the points and H19 the recount.
    EXPECT_EQ(check_path(path, ZANDREL_CHECK_QUICK).ids(), std::set<std::string>{"H27"});
    zandrel_check_report* report = nullptr;
    ASSERT_EQ(zandrel_check(path.c_str(), ZANDREL_CHECK_QUICK, 1, nullptr, 0, &report), ZANDREL_OK);
    // The report flags itself as quick and records no point count, since no point was read.
    EXPECT_EQ(report->quick, 1);
    EXPECT_EQ(report->records.point_count, 0u) << "no recount";
    // The report came from zandrel_check and is released with zandrel_check_free.
    zandrel_check_free(report);
}

TEST(CheckOptions, TheRecordsPastTheHeadersCountAreRecountedButNotChecked) {
    TempDir dir;
    const std::string path = dir.file("a.las");
    CheckFile f = las12(1);
    // Point 6 is the seventh and last record, the one past the count the header will claim.
    f.points[6].r = 0; // the last record breaks P01
    Bytes b = f.bytes();
    // The seventh record is counted, so H19 fires, but its broken return number does not fire P01.
    put<uint32_t>(b, 107, 6); // the header counts 6 records of 7
    write_file(path, b);
    const Found found = check_path(path);
    EXPECT_EQ(found.ids(), std::set<std::string>{"H19"});
}

// --- the same records checked one by one and gathered into histograms

struct Mode {
    // What one way of checking found, plus the record counts it gathered, so two modes can be
    // compared whole.
    Found found;
    zandrel_counts records{};
};

// Checks in-memory bytes through check_io; `direct_below` chooses the mode, where UINT64_MAX is
// used for one by one and 0 for gathered.
Mode check_bytes(const Bytes& bytes, uint64_t direct_below, unsigned flags = 0) {
    MemoryIo io{&bytes};
    zandrel::CheckOptions options;
    options.direct_below = direct_below;
    options.lbs = (flags & ZANDREL_CHECK_LBS) != 0;
    zandrel::RuleSet active = zandrel::RuleSet::all();
    // Without the delivery profile every L rule is removed, so the active set matches what
    // check_path would check.
    if (!options.lbs) {
        for (std::size_t i = 0; i < zandrel::kRuleCount; ++i) {
            if (zandrel::kRules[i].id[0] == 'L') {
                active.remove(static_cast<zandrel::Rule>(i));
            }
        }
    }
    auto outcome = std::make_unique<zandrel::CheckOutcome>(active);
    Mode out;
    out.found.status = zandrel::check_io(io, options, *outcome);
    for (std::size_t i = 0; i < zandrel::kRuleCount; ++i) {
        const auto r = static_cast<zandrel::Rule>(i);
        if (outcome->findings.fired(r)) {
            zandrel_finding f{};
            // Ids such as "H01" are three characters, so four bytes copy the terminator too.
            std::memcpy(f.id, zandrel::kRules[i].id, 4);
            f.count = outcome->findings.hit(r).count;
            f.first_point = outcome->findings.hit(r).first_point;
            out.found.rules[f.id] = f;
        }
    }
    out.records = outcome->records;
    return out;
}

// Two modes agree when status, fired ids, each shared rule's count and first point, and the
// gathered record counts, compared byte by byte, are the same.
void expect_same(const Mode& a, const Mode& b) {
    EXPECT_EQ(a.found.status, b.found.status);
    EXPECT_EQ(a.found.ids(), b.found.ids());
    for (const auto& [id, f] : a.found.rules) {
        const auto it = b.found.rules.find(id);
        if (it != b.found.rules.end()) {
            EXPECT_EQ(f.count, it->second.count) << id;
            EXPECT_EQ(f.first_point, it->second.first_point) << id;
        }
    }
    EXPECT_EQ(std::memcmp(&a.records, &b.records, sizeof a.records), 0);
}

// Many records of every kind of fault, in blocks where some records break a rule and some do
// not, where all do, and where none does: one by one and gathered, the counts and first points
// are the same.
TEST(CheckModes, OneByOneAndGatheredAgree) {
    // A xorshift generator with a fixed seed, so every run builds the same records.
    uint64_t state = 0x243F6A8885A308D3u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const uint8_t format : {1, 3, 6, 8}) {
        SCOPED_TRACE(static_cast<int>(format));
        // Formats 1 and 3 go into LAS 1.2 files and 6 and 8 into LAS 1.4, covering both families
        // of record layouts.
        CheckFile f = format <= 5 ? las12(format) : las14(format, 0x11, kStandard2026);
        f.points.clear();
        double t = format <= 5 ? 1000.0 : kStandard2026;
        for (int i = 0; i < 9000; ++i) {
            // With 9000 records the blocks of 2048 run 0 to 4, the last holding 808 records; block
            // 4, like 0 and 2, is faulty only where r % 997 == 0.
            const int block = i / 2048; // blocks 0 and 2 mostly sound, 1 at fault, 3 mixed
            const uint64_t r = next();
            CheckPoint p;
            p.x = static_cast<int32_t>(r % 5000);
            p.y = static_cast<int32_t>((r >> 16) % 5000);
            p.z = static_cast<int32_t>((r >> 32) % 700);
            const bool odd = block == 1 || (block == 3 && r % 7 == 0) || r % 997 == 0;
            p.n = static_cast<uint8_t>(1 + (r >> 40) % 3);
            // A faulty record takes a return number from 0 to 4, which can be zero or exceed its
            // count; a sound one stays in 1..n.
            p.r = static_cast<uint8_t>(odd ? (r >> 44) % 5 : 1 + (r >> 44) % p.n);
            p.cls = static_cast<uint8_t>(odd ? (r >> 48) % 30 : 2);
            p.flags = static_cast<uint8_t>(odd ? (r >> 53) % 16 : 0);
            p.angle = static_cast<int16_t>(odd ? static_cast<int>((r >> 20) % 200) - 100 : 5);
            // One faulty record in three is only 30 us after the one before, against the usual 1
            // ms.
            t += odd && (r >> 57) % 3 == 0 ? 30e-6 : 1e-3;
            // NaN only when the top five bits of r are zero, about one faulty record in 32;
            // otherwise r % 11 == 0 gives a negative time.
            p.t = odd && (r >> 59) == 0 ? kNan : (odd && r % 11 == 0 ? -5.0 : t);
            p.intensity = static_cast<uint16_t>(r >> 23);
            f.points.push_back(p);
        }
        Bytes b = f.bytes();
        // The header's box smaller than the points': some records outside it.
        put<double>(b, 179, get<double>(b, 179) - 5.0);
        const Mode one = check_bytes(b, UINT64_MAX, ZANDREL_CHECK_LBS);
        const Mode gathered = check_bytes(b, 0, ZANDREL_CHECK_LBS);
        // At least eight fired rules make sure the comparison covers many rules, not just
        // agreement on an empty result.
        EXPECT_GE(one.found.rules.size(), 8u) << "the records break many rules";
        expect_same(one, gathered);
    }
}

} // namespace

namespace {

// --- chunks decoded apart, on several threads, put in order

using Verdicts = std::map<std::string, std::pair<uint64_t, uint64_t>>; // id: count, first point

// Checks the records of `f` as chunks of the sizes `sizes` (repeated), taken in turn by
// `threads` checkers and folded every `batch` chunks, as a check of compressed records does.
Verdicts check_chunks(const CheckFile& f, const std::vector<std::size_t>& sizes, unsigned threads,
                      std::size_t batch, bool direct) {
    // Runs the same pieces a compressed check uses, header facts, point setup, checkers, batch
    // fold, final findings, but in a single thread: the checkers are only taken in turn, chunk by
    // chunk.
    const Bytes bytes = f.bytes();
    zandrel::Findings findings;
    auto header = std::make_unique<zandrel::HeaderFacts>();
    zandrel::read_header_facts(bytes.data(), bytes.size(), bytes.size(), *header, findings);
    auto setup = std::make_unique<zandrel::PointSetup>();
    zandrel::make_point_setup(*header, findings, true, nullptr, nullptr, *setup);
    const auto checkers = std::make_unique<zandrel::PointChecker[]>(threads);
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_TRUE(checkers[t].init(*setup, direct));
    }
    // One summary slot per chunk of a batch; the setup points into this vector, which must outlive
    // every fold below.
    std::vector<zandrel::ChunkSummary> summaries(batch);
    setup->summaries = summaries.data();
    zandrel::ChunkFold fold;
    const std::size_t length = f.length();
    // The header's 32-bit value at byte 96 is where the point records begin.
    const unsigned char* records = bytes.data() + get<uint32_t>(bytes, 96);
    const std::size_t total = f.points.size();
    std::size_t at = 0, chunk = 0;
    while (at < total) {
        // Each batch starts at the next chunk number; chunks keep global numbers across batches.
        setup->batch_first = chunk;
        setup->batch_count = 0;
        for (std::size_t k = 0; k < batch && at < total; ++k, ++chunk) {
            // The sizes repeat cyclically and the last chunk is cut to what remains: sizes {997}
            // over 5000 records give four chunks of 997 and one of 1012 cut to 1012.
            const std::size_t n = std::min(sizes[chunk % sizes.size()], total - at);
            // Chunk k goes to checker k % threads, so neighbouring chunks land on different
            // checkers.
            zandrel::PointChecker& c = checkers[chunk % threads];
            ++setup->batch_count;
            c.begin_chunk(chunk, 0, 0, n);
            // In two calls, as a decoder hands its records over in batches.
            c.records(records + at * length, n / 2);
            // With n = 1 the first call passes no records and the second one record.
            c.records(records + (at + n / 2) * length, n - n / 2);
            c.end_chunk();
            at += n;
        }
        // Folds each batch right after it, before the next batch reuses the summary slots.
        zandrel::fold_batch(*setup, checkers.get(), threads, fold);
    }
    zandrel::Findings out;
    // The final findings come from all checkers and everything folded.
    zandrel::point_findings(*setup, *header, checkers.get(), threads, fold, out);
    Verdicts v;
    for (std::size_t i = 0; i < zandrel::kRuleCount; ++i) {
        const auto r = static_cast<zandrel::Rule>(i);
        if (out.fired(r)) {
            v[zandrel::kRules[i].id] = {out.hit(r).count, out.hit(r).first_point};
        }
    }
    return v;
}

// Pulses of one to five returns whose returns share their time, but for some whose later
// returns lie 20 to 90 us after the first (P14), and first returns that repeat the time of the
// one before (L03), with runs across every kind of chunk boundary.
CheckFile many_pulses() {
    // Builds at least 5000 records by whole pulses, so the total can exceed 5000 by up to four.
    CheckFile f = las14_format6();
    f.points.clear();
    uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    double t = kStandard2026;
    for (int pulse = 0; f.points.size() < 5000; ++pulse) {
        const uint64_t r = next();
        const uint8_t n = static_cast<uint8_t>(1 + r % 5);
        const bool late = r % 13 == 0;
        const bool repeat = (r >> 8) % 17 == 0;
        // A repeated pulse keeps the time of the pulse before, so its first return shares that
        // pulse's time.
        t += repeat ? 0.0 : 1e-3;
        for (uint8_t k = 1; k <= n; ++k) {
            CheckPoint p;
            p.r = k;
            p.n = n;
            // In a late pulse return k lies 20e-6 * k seconds after the first, so return 2 is 40
            // us later.
            p.t = t + (late && k > 1 ? 20e-6 * k : 0.0);
            // The source id changes every 700 pulses, adding runs that end inside chunks.
            p.psid = static_cast<uint16_t>(1 + pulse / 700);
            p.channel = static_cast<uint8_t>((r >> 20) % 2);
            p.x = static_cast<int32_t>((r >> 24) % 1000);
            p.intensity = 4000;
            f.points.push_back(p);
        }
    }
    return f;
}

TEST(CheckChunks, RunsAcrossChunksAndThreadsAreFoundOnceWhereTheyBegin) {
    const CheckFile f = many_pulses();
    // The reference: one chunk holding every record, one checker, one chunk per batch.
    const Verdicts whole = check_chunks(f, {f.points.size()}, 1, 1, true);
    ASSERT_EQ(whole.count("P14"), 1u);
    ASSERT_EQ(whole.count("L03"), 1u);
    // P14's first point must lie past point 0, so its position is a real check of where a run
    // begins.
    EXPECT_GT(whole.at("P14").first, 0u);
    struct Split {
        std::vector<std::size_t> sizes;
        unsigned threads;
        std::size_t batch;
    };
    // Chunks of 1 to 3 records (a run spans several), of 7 and 40, of 997; on one thread, two
    // and five; batches of 1 to 64 chunks.
    for (const Split& s : {Split{{1, 2, 3}, 2, 4}, Split{{7, 40}, 5, 3}, Split{{997}, 2, 1},
                           Split{{3, 1, 250, 14, 15}, 3, 64}, Split{{16}, 1, 7}}) {
        // Every split must agree with the reference both one by one and gathered.
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::to_string(s.sizes[0]) + " on " + std::to_string(s.threads) +
                         (direct ? ", one by one" : ", gathered"));
            EXPECT_EQ(check_chunks(f, s.sizes, s.threads, s.batch, direct), whole);
        }
    }
}

} // namespace
