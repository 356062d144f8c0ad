// LAS 1.5, made from the LAS 1.4 and LAZ 1.4 files of the data folders (there are no public 1.5
// files yet): the GPS time range recounted and rebuilt, LAS and LAZ alike, the time encodings
// described, a 1.5 file of a legacy point format described but never recounted, and what zandrel
// prints of them.
#include "laz_support.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace testsupport;
using nlohmann::json;

namespace {

// The bytes that a rebuild of a LAS 1.5 file may change: [begin, end).
constexpr std::pair<std::size_t, std::size_t> kWritable[] = {{107, 131}, {179, 227}, {247, 391}};

bool writable(std::size_t at) {
    for (const auto& [begin, end] : kWritable) {
        if (at >= begin && at < end) {
            return true;
        }
    }
    return false;
}

// A LAS 1.4 file of point format `format` (6 to 10, or a legacy one) and the given GPS times, one
// record each, built here: a 375-byte header block, then the records.
Bytes las14_with_times(uint8_t format, const std::vector<double>& times) {
    const uint16_t length = kLeastLength[format];
    Bytes b(375, 0);
    const LAS12Header h = make_header(4, format);
    std::memcpy(b.data(), &h, sizeof h);
    put<uint16_t>(b, 6, uint16_t{0x11}); // adjusted standard GPS time, WKT
    put<uint16_t>(b, 94, uint16_t{375});
    put<uint32_t>(b, 96, uint32_t{375});
    put<uint32_t>(b, 107, uint32_t{0});
    put<uint64_t>(b, 247, times.size());
    const std::size_t time_at = format >= 6 ? 22 : 20;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::size_t at = b.size();
        append_point(b, Point{.x = static_cast<int32_t>(i), .y = 2, .z = 3}, length);
        b[at + 14] = 1;
        put<double>(b, at + time_at, times[i]);
    }
    return b;
}

std::string written(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
}

struct Ran {
    int status = 0;
    std::string out;
};

Ran run_zandrel(const std::vector<std::string>& args) {
    std::vector<std::string> all{ZANDREL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome o = spawn(Spawn{.args = all});
    return {o.status, text_of(o.raw)};
}

// The plan of a file, which must succeed.
zandrel_plan plan_of(const std::string& path, unsigned threads = 1) {
    zandrel_plan plan;
    EXPECT_EQ(zandrel_plan_rebuild(path.c_str(), ZANDREL_EXACT, threads, &plan), ZANDREL_OK)
        << path << ": " << plan.detail;
    return plan;
}

std::pair<double, double> recounted_range(const zandrel_plan& plan) {
    zandrel_gps_range header{}, records{};
    EXPECT_EQ(zandrel_plan_gps_range(&plan, &header, &records), 1);
    return {records.max_gps_time, records.min_gps_time};
}

// --- real files

// Each 1.4 file of formats 6 to 8, plain and compressed, as a 1.5 file whose header holds a GPS
// range that is not its records': the recount gives the counts of the 1.4 file and the range of
// its records (from the plain twin, or from the full decode), and the rebuild writes only the
// counts, bounds and range, after which the header matches.
struct RealCase {
    const char* name;
    const char* file;
    const char* twin; // the uncompressed records, or "" for a full decode of `file`
};

class Las15RealFiles : public RealLazFolder, public testing::WithParamInterface<RealCase> {};

TEST_P(Las15RealFiles, TheRangeIsRecountedAndOnlyTheCountsBoundsAndRangeAreWritten) {
    const RealCase& c = GetParam();
    const Bytes original = read_file((folder() / c.file).string());
    std::span<const unsigned char> records;
    Bytes decoded;
    Bytes twin;
    const bool compressed = (original[104] & 0x80) != 0;
    if (!compressed) {
        records = twin_records(original);
    } else if (*c.twin != '\0') {
        twin = read_file((folder() / c.twin).string());
        records = twin_records(twin);
    } else {
        const LazImage image(original);
        ASSERT_EQ(image.decode(decoded).fault, laz::Fault::none);
        records = decoded;
    }
    const uint16_t length = get<uint16_t>(original, 105);
    const auto [most, least] = gps_range_of(records, length);
    ASSERT_NE(most, 0.0) << "the file's records have no GPS time to test with";

    TempDir dir;
    const std::string extension = compressed ? ".laz" : ".las";
    const std::string old14 = written(dir, std::string("old14") + extension, original);
    const Bytes before =
        las15_from_14(original, {.max_gps_time = least, .min_gps_time = most, .time_offset = 7});
    const std::string path = written(dir, std::string("new15") + extension, before);

    const zandrel_plan plan14 = plan_of(old14);
    for (unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        const zandrel_plan plan = plan_of(path, threads);
        EXPECT_EQ(plan.header.version_minor, 5);
        EXPECT_EQ(std::memcmp(&plan.records, &plan14.records, sizeof plan.records), 0);
        EXPECT_EQ(recounted_range(plan), std::make_pair(most, least));
        EXPECT_EQ(plan.differences & (ZANDREL_DIFF_MAX_GPS_TIME | ZANDREL_DIFF_MIN_GPS_TIME),
                  ZANDREL_DIFF_MAX_GPS_TIME | ZANDREL_DIFF_MIN_GPS_TIME);
        EXPECT_EQ(plan.differences & ~(ZANDREL_DIFF_MAX_GPS_TIME | ZANDREL_DIFF_MIN_GPS_TIME),
                  plan14.differences);
    }

    zandrel_plan plan = plan_of(path, 2);
    ASSERT_EQ(zandrel_apply(path.c_str(), &plan), ZANDREL_OK);
    EXPECT_EQ(plan.written, 1);
    const Bytes after = read_file(path);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t at = 0; at < after.size(); ++at) {
        if (!writable(at)) {
            ASSERT_EQ(after[at], before[at]) << "byte " << at << " changed";
        }
    }
    EXPECT_EQ(get<double>(after, 375), most);
    EXPECT_EQ(get<double>(after, 383), least);
    EXPECT_EQ(get<uint16_t>(after, 391), 7u) << "the time offset is never written";
    EXPECT_EQ(plan_of(path).differences, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Las15RealFiles,
    testing::Values(RealCase{"Las6", "edge6.las", ""}, RealCase{"Las8", "edge8.las", ""},
                    RealCase{"LasWithEvlrs", "laspy_1_4_w_evlr.las", ""},
                    RealCase{"Laz6", "edge6.laz", "edge6.las"},
                    RealCase{"Laz8", "edge8.laz", "edge8.las"},
                    RealCase{"LazWithEvlrs", "laspy_1_4_w_evlr.laz", "laspy_1_4_w_evlr.las"},
                    // Format 7 exists compressed only, in a COPC file: its full decode is the
                    // oracle.
                    RealCase{"Laz7", "laspy_simple.copc.laz", ""}),
    [](const testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

// --- the range of the times

struct RangeCase {
    std::string name;
    std::vector<double> times;
    double most;
    double least;
};

class GpsRangeOfRecords : public testing::TestWithParam<RangeCase> {};

TEST_P(GpsRangeOfRecords, IsTheHighestAndLowestNonZeroFiniteTime) {
    const RangeCase& c = GetParam();
    TempDir dir;
    // The header claims a range that no case has, so that every case differs.
    const std::string path = written(
        dir, "t.las",
        las15_from_14(las14_with_times(6, c.times), {.max_gps_time = -1.0, .min_gps_time = -1.0}));
    const zandrel_plan plan = plan_of(path);
    const auto [most, least] = recounted_range(plan);
    EXPECT_EQ(most, c.most);
    EXPECT_EQ(least, c.least);
    EXPECT_FALSE(std::signbit(most) && most == 0.0) << "a zero range is +0";
    EXPECT_EQ(plan.records.point_count, c.times.size());
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, GpsRangeOfRecords,
    testing::Values(RangeCase{"NoRecords", {}, 0.0, 0.0},
                    RangeCase{"EveryTimeZero", {0.0, 0.0, -0.0}, 0.0, 0.0},
                    RangeCase{"OneZeroAmongOthers", {5.5, 0.0, 3.25, 9.0}, 9.0, 3.25},
                    RangeCase{"ZeroFirstAndLast", {0.0, 7.0, 0.0}, 7.0, 7.0},
                    // Adjusted standard times before 2011 are negative.
                    RangeCase{"Negative", {-20690.5, -5.0, 0.0}, -5.0, -20690.5},
                    RangeCase{"NotFiniteLeftOut", {kNaN, kInf, 7.0, -kInf, 2.0}, 7.0, 2.0},
                    RangeCase{"OnlyNotFinite", {kNaN, kInf}, 0.0, 0.0}),
    CaseName{});

TEST(GpsRange, AHeaderThatMatchesIsNotWrittenAndNaNNeverMatches) {
    TempDir dir;
    const Bytes records = las14_with_times(6, {4.0, 0.0, 1.5});
    // The counts and bounds of the built file are not its records': a matching file needs them.
    const std::string path14 = written(dir, "m14.las", records);
    zandrel_plan fix = plan_of(path14);
    ASSERT_EQ(zandrel_apply(path14.c_str(), &fix), ZANDREL_OK);
    const Bytes fixed14 = read_file(path14);

    const std::string same = written(
        dir, "same.las", las15_from_14(fixed14, {.max_gps_time = 4.0, .min_gps_time = 1.5}));
    EXPECT_EQ(plan_of(same).differences, 0u);
    const std::string nan = written(
        dir, "nan.las", las15_from_14(fixed14, {.max_gps_time = kNaN, .min_gps_time = 1.5}));
    EXPECT_EQ(plan_of(nan).differences, unsigned{ZANDREL_DIFF_MAX_GPS_TIME});
    // verify --exact compares bounds bit for bit; the range is compared exactly in either mode.
    const std::string near = written(
        dir, "near.las",
        las15_from_14(fixed14, {.max_gps_time = std::nextafter(4.0, 5.0), .min_gps_time = 1.5}));
    zandrel_plan loose;
    ASSERT_EQ(zandrel_plan_rebuild(near.c_str(), 0, 1, &loose), ZANDREL_OK);
    EXPECT_EQ(loose.differences, unsigned{ZANDREL_DIFF_MAX_GPS_TIME});
}

// --- the fields and the encodings described

struct EncodingCase {
    std::string name;
    uint16_t global_encoding;
    uint16_t time_offset;
    int encoding;
    uint8_t flag;
    const char* text; // the GPS Time Encoding row of info
};

class Las15Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Las15Encoding, IsDescribedFromBits0And6AndTheTimeOffset) {
    const EncodingCase& c = GetParam();
    TempDir dir;
    const std::string path =
        written(dir, "e.las",
                las15_from_14(las14_with_times(6, {1.0}), {.max_gps_time = 12.5,
                                                           .min_gps_time = -3.0,
                                                           .time_offset = c.time_offset,
                                                           .global_encoding = c.global_encoding}));
    zandrel_description* d = nullptr;
    ASSERT_EQ(zandrel_describe(path.c_str(), &d), ZANDREL_OK);
    const zandrel_las15* f = zandrel_description_las15(d);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->gps_range.max_gps_time, 12.5);
    EXPECT_EQ(f->gps_range.min_gps_time, -3.0);
    EXPECT_EQ(f->time_offset, c.time_offset);
    EXPECT_EQ(f->gps_time_encoding, c.encoding);
    EXPECT_EQ(zandrel_description_encoding(d)->time_offset_flag, c.flag);
    EXPECT_EQ(zandrel_description_header(d)->header_size, 393u);
    zandrel_description_free(d);

    const Ran info = run_zandrel({"info", path});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\n  GPS Time Encoding     " + std::string(c.text) + "\n"),
              std::string::npos)
        << info.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Las15Encoding,
    testing::Values(EncodingCase{"Week", 0x10, 0, ZANDREL_GPS_WEEK, 0, "week"},
                    EncodingCase{"AdjustedStandard", 0x11, 0, ZANDREL_GPS_ADJUSTED_STANDARD, 0,
                                 "adjusted standard"},
                    EncodingCase{"Offset1250", 0x51, 1250, ZANDREL_GPS_OFFSET, 1, "offset 1250"},
                    // Bit 6 without bit 0 has no meaning; a time offset without bit 6 is not used.
                    EncodingCase{"FlagWithoutStandard", 0x50, 1250, ZANDREL_GPS_INVALID, 1,
                                 "invalid (the time offset flag is set, standard GPS time is not)"},
                    EncodingCase{"OffsetWithoutFlag", 0x11, 1250, ZANDREL_GPS_ADJUSTED_STANDARD, 0,
                                 "adjusted standard"},
                    EncodingCase{"FlagWithOffsetZero", 0x51, 0, ZANDREL_GPS_OFFSET, 1, "offset 0"}),
    CaseName{});

TEST(Las15Info, ShowsTheNewFieldsInTextAndJsonAndOlderVersionsAsBefore) {
    TempDir dir;
    const Bytes las14 = las14_with_times(6, {2.0, 0.0, 1.0});
    const std::string p15 = written(dir, "o.las",
                                    las15_from_14(las14, {.max_gps_time = 2.0,
                                                          .min_gps_time = 1.0,
                                                          .time_offset = 1250,
                                                          .global_encoding = 0x51}));
    const Ran text = run_zandrel({"info", p15});
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("  EVLR Count            0\n"
                            "  Max GPS Time          2\n"
                            "  Min GPS Time          1\n"
                            "  Time Offset           1250\n"
                            "  Fragment Bytes"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  Encoding Bits         standard GPS time, WKT, time offset\n"
                            "  GPS Time Encoding     offset 1250\n"),
              std::string::npos)
        << text.out;

    const Ran js = run_zandrel({"info", "--json", p15});
    ASSERT_EQ(js.status, 0);
    const json j = json::parse(js.out);
    EXPECT_EQ(j["version"], "1.5");
    EXPECT_EQ(j["max_gps_time"], 2.0);
    EXPECT_EQ(j["min_gps_time"], 1.0);
    EXPECT_EQ(j["time_offset"], 1250);
    EXPECT_EQ(j["encoding"]["time_offset_flag"], true);
    EXPECT_EQ(j["encoding"]["gps_standard_time"], true);
    EXPECT_EQ(j["gps_time_encoding"], "offset:1250");
    EXPECT_EQ(j["points_by_return"].size(), 15u);

    // A 1.4 file shows none of them.
    const std::string p14 = written(dir, "o14.las", las14);
    const json k = json::parse(run_zandrel({"info", "--json", p14}).out);
    for (const char* key : {"max_gps_time", "min_gps_time", "time_offset", "gps_time_encoding"}) {
        EXPECT_FALSE(k.contains(key)) << key;
    }
    EXPECT_FALSE(k["encoding"].contains("time_offset_flag"));
    EXPECT_EQ(run_zandrel({"info", p14}).out.find("GPS Time"), std::string::npos);
}

TEST(Las15Verify, ReportsAndRebuildsTheRangeInTextAndJson) {
    TempDir dir;
    const Bytes las14 = las14_with_times(6, {2.5, 0.0, 1.0});
    const std::string p14 = written(dir, "v14.las", las14);
    zandrel_plan fix = plan_of(p14);
    ASSERT_EQ(zandrel_apply(p14.c_str(), &fix), ZANDREL_OK);
    const std::string path =
        written(dir, "v.las", las15_from_14(read_file(p14), {.max_gps_time = 3.0}));

    const Ran text = run_zandrel({"verify", path});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, path + ": differs: max_gps_time 3 -> 2.5, min_gps_time 0 -> 1\n");
    const Ran js = run_zandrel({"verify", "--json", path});
    const json j = json::parse(js.out);
    EXPECT_EQ(j["differences"], json::array({"max_gps_time", "min_gps_time"}));
    EXPECT_EQ(j["header"]["max_gps_time"], 3.0);
    EXPECT_EQ(j["records"]["min_gps_time"], 1.0);

    const Ran rebuilt = run_zandrel({"rebuild", path});
    EXPECT_EQ(rebuilt.status, 0);
    EXPECT_EQ(rebuilt.out, path + ": updated: max_gps_time 3 -> 2.5, min_gps_time 0 -> 1\n");
    EXPECT_EQ(run_zandrel({"verify", path}).out, path + ": ok\n");
}

// --- a legacy point format in LAS 1.5

TEST(Las15LegacyFormat, IsDescribedButNeverRecountedNorWritten) {
    TempDir dir;
    const std::string path =
        written(dir, "f1.las", las15_from_14(las14_with_times(1, {1.0, 2.0}), {.max_gps_time = 9}));
    const Bytes before = read_file(path);

    zandrel_header h;
    EXPECT_EQ(zandrel_read_header(path.c_str(), &h), ZANDREL_E_RETIRED_FORMAT);
    EXPECT_EQ(h.counts.point_count, 2u) << "the header is decoded whole";
    EXPECT_EQ(h.record_length, 28u);

    const Ran info = run_zandrel({"info", path});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("  Point Format          1\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  Note                  point format 0 to 5, which LAS 1.5 no longer "
                            "allows\n"),
              std::string::npos)
        << info.out;
    EXPECT_EQ(json::parse(run_zandrel({"info", "--json", path}).out)["notes"],
              json::array({"wkt_bit_without_wkt", "retired_format"}));

    const std::string refusal = ": error: point format 0 to 5 in a LAS 1.5 file, which allows "
                                "formats 6 to 10 only (point format 1)\n";
    for (const char* command : {"verify", "rebuild"}) {
        const Ran r = run_zandrel({command, path});
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.out, path + refusal) << command;
    }
    EXPECT_PRED_FORMAT2(SameBytes, read_file(path), before);
}

// --- hostile headers and plans

TEST(Las15Hostile, ShortHeadersAndForgedPlansAreRefused) {
    TempDir dir;
    const Bytes good = las15_from_14(las14_with_times(6, {1.0}), {});
    // A file that ends inside the 393-byte block, and one whose header size is that of 1.4.
    Bytes cut(good.begin(), good.begin() + 390);
    Bytes small = good;
    put<uint16_t>(small, 94, uint16_t{375});
    zandrel_plan plan;
    EXPECT_EQ(zandrel_plan_rebuild(written(dir, "cut.las", cut).c_str(), 0, 1, &plan),
              ZANDREL_E_SHORT_FILE);
    EXPECT_EQ(zandrel_plan_gps_range(&plan, nullptr, nullptr), 0) << "a plan that failed";
    EXPECT_EQ(zandrel_plan_rebuild(written(dir, "small.las", small).c_str(), 0, 1, &plan),
              ZANDREL_E_HEADER_SIZE);
    zandrel_description* d = nullptr;
    EXPECT_EQ(zandrel_describe(written(dir, "cut2.las", cut).c_str(), &d), ZANDREL_E_SHORT_FILE);
    EXPECT_EQ(zandrel_description_las15(d), nullptr);
    zandrel_description_free(d);

    // The range of a plan of another version, or of none.
    EXPECT_EQ(zandrel_plan_gps_range(nullptr, nullptr, nullptr), 0);
    const Bytes las14 = las14_with_times(6, {1.0});
    zandrel_plan plan14 = plan_of(written(dir, "p14.las", las14));
    zandrel_gps_range untouched{-2.0, -2.0};
    EXPECT_EQ(zandrel_plan_gps_range(&plan14, &untouched, &untouched), 0);
    EXPECT_EQ(untouched.max_gps_time, -2.0);

    // A 1.4 plan passed off as one of 1.5 would write past its block: refused, nothing written.
    const std::string p14 = dir.file("p14.las");
    plan14.header.version_minor = 5;
    EXPECT_EQ(zandrel_apply(p14.c_str(), &plan14), ZANDREL_E_ARGUMENT);
    EXPECT_PRED_FORMAT2(SameBytes, read_file(p14), las14);
}

} // namespace
