// The returning interface: header reads, recounts, comparisons and rebuilds of LAS 1.0 to 1.4
// files of every point format, checked against a plain reference scan written here.
#include "faulty_io.hpp"
#include "shells.hpp"
#include "support.hpp"

#include <cmath>

using namespace testsupport;

namespace {

// A LAS 1.x file of a point format with records of `extra` bytes beyond the least length.
struct Shape {
    // LAS minor version, so 2 builds a LAS 1.2 file; build picks the header block size from it,
    // and only 4 gives the 375-byte block with the 64-bit count fields.
    uint8_t minor = 2;
    // Point data format, also used as an index into kLeastLength; formats 6 and up get the return
    // number written as a whole byte at record offset 14.
    uint8_t format = 0;
    uint16_t extra = 0;
    std::size_t vlr_bytes = 0;      // between the header block and the points
    std::size_t evlr_bytes = 0;     // after the points, LAS 1.4: one extended VLR
    std::size_t waveform_bytes = 0; // after the points, LAS 1.3 and 1.4: waveform data inside
    // Tail bytes filled with 0x66 after the last record. The reference scan drops them because
    // they are fewer than one record length.
    std::size_t fragment = 0;       // bytes of a cut record after the last whole one
};

// The bytes of a built file, with its header block size and record length so tests can find where
// the records start and step through them.
struct Built {
    Bytes bytes;
    std::size_t block; // the header block
    uint16_t length;
};

// Lays the file out in this order: header block, VLR filler, records, fragment, waveform data,
// EVLR. The waveform and EVLR start offsets are taken from the buffer size just before each part
// is appended, so each points at its own first byte.
Built build(const Shape& s, const std::vector<Point>& points) {
    // The header block: 227 bytes up to LAS 1.2, 235 in 1.3, 375 in 1.4.
    const std::size_t block = s.minor <= 2 ? 227 : s.minor == 3 ? 235 : 375;
    // The header comes from make_header and is then patched in place. HeaderSize is set to the
    // block size, not sizeof(LAS12Header), so 1.3 and 1.4 files declare their longer blocks.
    LAS12Header h = make_header(s.minor, s.format);
    Bytes b(block, 0);
    std::memcpy(b.data(), &h, sizeof h);
    // For example, format 3 with extra 5 gives a record five bytes longer than the least length;
    // records are this long on disk and in the header.
    const auto length = static_cast<uint16_t>(kLeastLength[s.format] + s.extra);
    put<uint16_t>(b, offsetof(LAS12Header, HeaderSize), static_cast<uint16_t>(block));
    put<uint16_t>(b, offsetof(LAS12Header, PointDataRecordLength), length);
    // Points start right after the VLR filler, so the start offset is block + vlr_bytes. With no
    // VLRs it equals the block size, for example 375 in LAS 1.4.
    put<uint32_t>(b, offsetof(LAS12Header, OffsetToData),
                  static_cast<uint32_t>(block + s.vlr_bytes));
    // The VLR area is only filler bytes; the tests never parse it, they only need the records to
    // start past it.
    b.resize(block + s.vlr_bytes, 0x77);
    for (const Point& p : points) {
        const std::size_t at = b.size();
        append_point(b, p, length);
        if (s.format >= 6) {
            // Overwrites whatever append_point put at offset 14 with the full return number byte,
            // so the scan's low-four-bit mask sees values up to 15.
            b[at + 14] = p.return_number; // four bits of return number
        }
    }
    b.resize(b.size() + s.fragment, 0x66);
    if (s.waveform_bytes > 0) {
        // Sets the bit at offset 6 that the real-file test also reads to decide whether waveform
        // data bounds the records.
        put<uint16_t>(b, 6, uint16_t{0x2}); // waveform data packets inside the file
        // Written after the fragment is appended, so the waveform start lies past any cut record.
        // The records then end at the fragment's end, not at the waveform start.
        put<uint64_t>(b, 227, b.size());    // the start of the waveform data
        b.resize(b.size() + s.waveform_bytes, 0x55);
    }
    if (s.evlr_bytes > 0) {
        // Placed after any waveform data, so in a file with both, the EVLR start is the later of
        // the two offsets.
        put<uint64_t>(b, 235, b.size()); // the start of the first EVLR
        put<uint32_t>(b, 243, 1u);       // the number of EVLRs
        b.resize(b.size() + s.evlr_bytes, 0x44);
    }
    return {b, block, length};
}

// The counts and bounds that a plain reading of the records gives, field by field.
struct Reference {
    // Number of whole records between start and end.
    uint64_t count = 0;
    // Counts per return number 1 to 15; slot 0 is return 1. Return number 0, and numbers above the
    // format's limit, are not counted.
    uint64_t by_return[15] = {};
    double min[3] = {}, max[3] = {};
};

// Scans raw records between start and end independently of the library. It keeps the integer
// extremes and only scales them at the end, so each bound is one raw value times scale plus
// offset.
Reference reference(const Bytes& file, uint64_t start, uint64_t end, uint16_t length,
                    unsigned format) {
    Reference r;
    // Seeded at the opposite extremes so the first record sets both lo and hi.
    int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    // A record is counted only if all of its bytes lie before end, so a trailing fragment or a cut
    // final record adds nothing.
    for (uint64_t at = start; at + length <= end; at += length) {
        ++r.count;
        for (int axis = 0; axis < 3; ++axis) {
            const auto v = get<int32_t>(file, at + 4 * axis);
            lo[axis] = std::min(lo[axis], v);
            hi[axis] = std::max(hi[axis], v);
        }
        // Formats 6 and up keep four bits of return number at offset 14, older formats three. A
        // byte of 21 gives 5 in format 6 and 5 in format 0 too, while 15 gives 15 and 7.
        const unsigned rn = format >= 6 ? (file[at + 14] & 15u) : (file[at + 14] & 7u);
        // The upper limit is 15 for formats 6 to 10 and 5 for older formats. The older mask
        // already caps at 7, so values 6 and 7 are dropped here.
        if (rn >= 1 && rn <= (format >= 6 ? 15u : 5u)) {
            ++r.by_return[rn - 1];
        }
    }
    // With no records the bounds stay at zero instead of being derived from the INT32 seeds.
    for (int axis = 0; r.count > 0 && axis < 3; ++axis) {
        const double scale = get<double>(file, offsetof(LAS12Header, XScaleFactor) + 8 * axis);
        const double offset = get<double>(file, offsetof(LAS12Header, XOffset) + 8 * axis);
        // Storing through volatile makes each product a rounded double before the offset is added.
        // The sum then cannot be contracted into one fused multiply-add, and the test can demand
        // bit-identical bounds.
        const volatile double low = lo[axis] * scale, high = hi[axis] * scale;
        r.min[axis] = low + offset;
        r.max[axis] = high + offset;
    }
    return r;
}

void expect_counts(const zandrel_counts& got, const Reference& want) {
    EXPECT_EQ(got.point_count, want.count);
    for (int r = 0; r < 15; ++r) {
        EXPECT_EQ(got.points_by_return[r], want.by_return[r]) << "return " << r + 1;
    }
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(std::memcmp(&got.min[axis], &want.min[axis], 8), 0) << "min of axis " << axis;
        EXPECT_EQ(std::memcmp(&got.max[axis], &want.max[axis], 8), 0) << "max of axis " << axis;
    }
}

// Gives a fixed, repeatable sequence from seed 99, so each run builds the same file. The fourth
// member, the return number, is the top five bits of the state (0 to 31), so some points fall
// outside the counted return range.
std::vector<Point> mixed_points(int n) {
    std::vector<Point> points;
    uint32_t state = 99;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        points.push_back({static_cast<int32_t>(state) / 3, static_cast<int32_t>(state >> 7) - 9000,
                          -static_cast<int32_t>(state % 5000), static_cast<uint8_t>(state >> 27),
                          0});
    }
    return points;
}

// Every byte outside the count and bound fields stays as it was.
void expect_only_counts_changed(const Bytes& before, const Bytes& after, unsigned minor) {
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        const bool counts = i >= offsetof(LAS12Header, NumberOfPointReturns) &&
                            i < offsetof(LAS12Header, XScaleFactor);
        const bool bounds = i >= offsetof(LAS12Header, MaxX) && i < sizeof(LAS12Header);
        const bool wide = minor == 4 && i >= 247 && i < 375;
        if (!counts && !bounds && !wide) {
            ASSERT_EQ(before[i], after[i]) << "byte " << i;
        }
    }
}

struct FormatCase {
    const char* name;
    Shape shape;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class EveryFormat : public testing::TestWithParam<FormatCase> {};

// Builds one shape, then runs recount, dry run, real rebuild and re-read in that order. Each later
// step depends on the file state the earlier one left.
TEST_P(EveryFormat, RecountMatchesAPlainScanAndRebuildWritesItInPlace) {
    const Shape& s = GetParam().shape;
    const std::vector<Point> points = mixed_points(700);
    const Built file = build(s, points);
    TempDir dir;
    const std::string path = dir.file("cloud.las");
    write_file(path, file.bytes);

    zandrel_header h;
    zandrel_counts records;
    ASSERT_EQ(zandrel_recount(path.c_str(), &h, &records), ZANDREL_OK);
    EXPECT_EQ(h.version_minor, s.minor);
    EXPECT_EQ(h.extra_bytes, s.extra);
    EXPECT_EQ(h.fragment_bytes, s.fragment);
    // Records begin right after the VLR filler. The end passed to the scan includes the fragment,
    // so the scan itself must drop the cut record.
    const uint64_t start = file.block + s.vlr_bytes;
    const Reference want = reference(
        file.bytes, start, start + points.size() * file.length + s.fragment, file.length, s.format);
    // Guards the reference itself: a fragment shorter than one record must not add a count.
    ASSERT_EQ(want.count, points.size());
    expect_counts(records, want);

    // The legacy fields: the counts up to 1.3; in 1.4 the same for formats 0-5, zero for 6-10.
    const bool legacy = s.minor < 4 || s.format <= 5;
    EXPECT_EQ(records.legacy_point_count, legacy ? points.size() : 0u);
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(records.legacy_points_by_return[r], legacy ? want.by_return[r] : 0u);
    }

    // A dry run writes nothing; the rebuild writes the recount and nothing else.
    zandrel_rebuild_result result;
    ASSERT_EQ(zandrel_rebuild(path.c_str(), ZANDREL_DRY_RUN, &result), ZANDREL_OK);
    // The header from make_header does not agree with these records, so a dry run must report
    // differences. The following byte comparison then shows that reporting alone wrote nothing.
    EXPECT_NE(result.differences, 0u);
    EXPECT_EQ(result.written, 0);
    EXPECT_EQ(read_file(path), file.bytes);
    ASSERT_EQ(zandrel_rebuild(path.c_str(), 0, &result), ZANDREL_OK);
    EXPECT_EQ(result.written, 1);
    const Bytes after = read_file(path);
    // The file keeps its size and every byte outside the count and bound fields. This includes the
    // VLR filler, fragment, waveform data and EVLR bytes after the points.
    expect_only_counts_changed(file.bytes, after, s.minor);

    // Read back, the header now matches its records exactly.
    zandrel_header again;
    ASSERT_EQ(zandrel_read_header(path.c_str(), &again), ZANDREL_OK);
    // Zero from zandrel_compare means every field matched, here even under ZANDREL_EXACT.
    EXPECT_EQ(zandrel_compare(&again, &records, ZANDREL_EXACT), 0u);
    if (s.minor == 4) {
        // In LAS 1.4 the 64-bit point count at 247 holds the full count, even for formats 6 to 10
        // where the 32-bit legacy field is zero.
        EXPECT_EQ(get<uint64_t>(after, 247), points.size());
    }
    EXPECT_EQ(get<uint32_t>(after, offsetof(LAS12Header, NumberOfPointReturns)),
              legacy ? points.size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EveryFormat,
    testing::Values(
        FormatCase{"v10_format0", {.minor = 0, .format = 0}},
        FormatCase{"v10_format2_no_classic_layout", {.minor = 0, .format = 2}},
        FormatCase{"v11_format3_extra_bytes", {.minor = 1, .format = 3, .extra = 5}},
        FormatCase{"v12_format1_extra_bytes", {.minor = 2, .format = 1, .extra = 6}},
        FormatCase{"v12_format3_fragment", {.minor = 2, .format = 3, .fragment = 11}},
        FormatCase{"v13_format4_waveform_inside", {.minor = 3, .format = 4, .waveform_bytes = 90}},
        FormatCase{"v13_format5", {.minor = 3, .format = 5, .vlr_bytes = 54}},
        FormatCase{"v14_format0", {.minor = 4, .format = 0}},
        FormatCase{"v14_format3_extra_bytes", {.minor = 4, .format = 3, .extra = 27}},
        FormatCase{"v14_format6", {.minor = 4, .format = 6}},
        FormatCase{"v14_format7_evlr_after", {.minor = 4, .format = 7, .evlr_bytes = 80}},
        FormatCase{"v14_format8_extra_bytes", {.minor = 4, .format = 8, .extra = 4}},
        FormatCase{"v14_format9_waveform_and_evlr",
                   {.minor = 4, .format = 9, .evlr_bytes = 60, .waveform_bytes = 33}},
        FormatCase{"v14_format10_fragment_before_evlr",
                   {.minor = 4, .format = 10, .evlr_bytes = 70, .fragment = 9}}),
    [](const auto& info) { return std::string(info.param.name); });

// Return numbers 0 to 15, one point each, plus a second 15: 17 records in all. Return 0 is not
// counted, 1 to 14 count one each, and 15 counts two.
TEST(Interface, FifteenReturnNumbersInFormatsSixToTen) {
    std::vector<Point> points;
    for (uint8_t r = 0; r < 16; ++r) {
        points.push_back({r, r, r, r, 0});
    }
    points.push_back({1, 1, 1, 15, 0});
    TempDir dir;
    const std::string path = dir.file("returns.las");
    write_file(path, build({.minor = 4, .format = 6}, points).bytes);
    zandrel_counts records;
    // A null header pointer is accepted when only the counts are wanted.
    ASSERT_EQ(zandrel_recount(path.c_str(), nullptr, &records), ZANDREL_OK);
    EXPECT_EQ(records.point_count, 17u);
    for (int r = 0; r < 14; ++r) {
        EXPECT_EQ(records.points_by_return[r], 1u) << r + 1;
    }
    EXPECT_EQ(records.points_by_return[14], 2u);
}

// Calls counts_from on totals alone, so counts near 2^32 need no huge file.
TEST(Interface, LegacyCountsOnBothSidesOfTwoToTheThirtyTwo) {
    // The counts come from the scan totals; the records are not read here.
    zandrel_header h{};
    h.version_minor = 4;
    // UINT32_MAX still fits a legacy field; one more does not. Each count is tried with format 1,
    // where legacy fields are kept, and format 6, where LAS 1.4 leaves them zero.
    for (const uint64_t n : {uint64_t{UINT32_MAX}, uint64_t{UINT32_MAX} + 1}) {
        for (const uint8_t format : {uint8_t{1}, uint8_t{6}}) {
            SCOPED_TRACE(testing::Message() << n << " records, format " << int{format});
            h.point_format = format;
            zandrel::ScanTotals totals;
            totals.records = n;
            // ScanTotals::by_return is indexed by return number itself, so slot 1 becomes
            // points_by_return[0].
            totals.by_return[1] = n;
            const zandrel_counts c = zandrel::counts_from(h, totals);
            EXPECT_EQ(c.point_count, n);
            EXPECT_EQ(c.points_by_return[0], n);
            // Legacy fields carry the count only when it fits in 32 bits and the format is 5 or
            // below; otherwise they are 0.
            const bool fits = n <= UINT32_MAX && format <= 5;
            EXPECT_EQ(c.legacy_point_count, fits ? UINT32_MAX : 0u);
            EXPECT_EQ(c.legacy_points_by_return[0], fits ? UINT32_MAX : 0u);
        }
    }
    // Up to LAS 1.3 a count past 32 bits is refused before any scan (the file is sparse).
    TempDir dir;
    const std::string path = dir.file("huge.las");
    write_file(path, build({.minor = 3, .format = 0}, {}).bytes);
    // Room for 2^32 + 3 records of 20 bytes after the 235-byte block. A non-empty string from
    // set_size means the size could not be set, and the test is skipped instead of failed.
    if (!set_size(path, 235 + 20 * ((uint64_t{1} << 32) + 3)).empty()) {
        GTEST_SKIP() << "the file system takes no sparse file of 86 GB";
    }
    zandrel_counts records;
    EXPECT_EQ(zandrel_recount(path.c_str(), nullptr, &records), ZANDREL_E_TOO_MANY);
}

struct Refusal {
    const char* name;
    std::function<void(Bytes&)> damage;
    int status;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public testing::TestWithParam<Refusal> {};

// Each damage is applied to a valid LAS 1.4 format 6 file. Rebuild must return that case's status,
// report no write, leave the bytes as damaged and have a message for the status.
TEST_P(Refused, WithItsCodeAndTheFileUnchanged) {
    Bytes bytes = build({.minor = 4, .format = 6}, mixed_points(5)).bytes;
    GetParam().damage(bytes);
    TempDir dir;
    const std::string path = dir.file("bad.las");
    write_file(path, bytes);
    zandrel_rebuild_result result;
    EXPECT_EQ(zandrel_rebuild(path.c_str(), 0, &result), GetParam().status);
    // result is expected to be filled on failure too, with written at 0.
    EXPECT_EQ(result.written, 0);
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_STRNE(zandrel_strerror(GetParam().status), "unknown status");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Values(
        Refusal{"Signature", [](Bytes& b) { b[3] = 'X'; }, ZANDREL_E_SIGNATURE},
        Refusal{"Version20", [](Bytes& b) { b[24] = 2; }, ZANDREL_E_VERSION},
        Refusal{"Version16", [](Bytes& b) { b[25] = 6; }, ZANDREL_E_VERSION},
        Refusal{"CompressedBit7", [](Bytes& b) { b[104] |= 0x80; }, ZANDREL_E_COMPRESSED},
        Refusal{"CompressedBit6", [](Bytes& b) { b[104] |= 0x40; }, ZANDREL_E_COMPRESSED},
        Refusal{"Format11", [](Bytes& b) { b[104] = 11; }, ZANDREL_E_FORMAT},
        Refusal{"Format6InLas13", [](Bytes& b) { b[25] = 3; }, ZANDREL_E_FORMAT},
        Refusal{
            "RecordShorterThanTheFormat",
            [](Bytes& b) { put<uint16_t>(b, offsetof(LAS12Header, PointDataRecordLength), 29); },
            ZANDREL_E_RECORD_LENGTH},
        Refusal{"HeaderSizeBelow375",
                [](Bytes& b) { put<uint16_t>(b, offsetof(LAS12Header, HeaderSize), 374); },
                ZANDREL_E_HEADER_SIZE},
        Refusal{"EndsInsideTheHeaderBlock", [](Bytes& b) { b.resize(300); }, ZANDREL_E_SHORT_FILE},
        Refusal{"OffsetInsideTheHeaderBlock",
                [](Bytes& b) { put<uint32_t>(b, offsetof(LAS12Header, OffsetToData), 300); },
                ZANDREL_E_OFFSET}),
    [](const auto& info) { return std::string(info.param.name); });

// Name checks use only the extension and ignore letter case. Open, file-type and argument checks
// each have their own status.
TEST(Interface, NamesSpecialFilesAndArguments) {
    TempDir dir;
    // .las and .laz in any letter case; the contents, not the name, say what the file holds.
    for (const char* name : {"cloud.laz", "CLOUD.LAS", "Cloud.LaZ", "a.las"}) {
        const std::string path = dir.file(name);
        write_file(path, build({}, {}).bytes);
        zandrel_header h;
        EXPECT_EQ(zandrel_read_header(path.c_str(), &h), ZANDREL_OK) << name;
    }
    // This file has valid contents but a .txt name, so only the name can be the reason for a
    // refusal.
    const std::string laz = dir.file("cloud.txt");
    write_file(laz, build({}, {}).bytes);
    // Near misses (a longer or shorter extension, a different letter, no dot) are all refused by
    // name before the contents are read.
    for (const char* name : {"cloud.lasx", "cloud.la", "cloud.lab", "cloudlas"}) {
        const std::string path = dir.file(name);
        write_file(path, build({}, {}).bytes);
        zandrel_header h;
        EXPECT_EQ(zandrel_read_header(path.c_str(), &h), ZANDREL_E_NAME) << name;
    }
    zandrel_header h;
    zandrel_counts c;
    EXPECT_EQ(zandrel_read_header(laz.c_str(), &h), ZANDREL_E_NAME);
    EXPECT_EQ(zandrel_read_header(dir.file("gone.las").c_str(), &h), ZANDREL_E_OPEN);
    // The directory itself has no .las or .laz extension, so the name check comes before the
    // file-type check.
    EXPECT_EQ(zandrel_read_header(dir.name().c_str(), &h), ZANDREL_E_NAME);
    const std::string folder = dir.file("folder.las");
    ASSERT_TRUE(fs::create_directory(u8path(folder)));
    // Here the name passes, so the file-type check rejects a directory named like a LAS file.
    EXPECT_EQ(zandrel_recount(folder.c_str(), &h, &c), ZANDREL_E_NOT_REGULAR);
    EXPECT_EQ(zandrel_read_header(nullptr, &h), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(zandrel_read_header(laz.c_str(), nullptr), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(zandrel_recount(laz.c_str(), &h, nullptr), ZANDREL_E_ARGUMENT);
    EXPECT_STREQ(zandrel_strerror(12345), "unknown status");
    // A null header sets every difference bit, so the result is never zero and never reads as a
    // match.
    EXPECT_EQ(zandrel_compare(nullptr, &c, 0), 0x3FFu); // never "matches"
}

// The first rebuild brings the header in line with the records. The second must find nothing to do
// and leave the file untouched, down to its modification time.
TEST(Interface, AMatchingHeaderIsNotWrittenAndKeepsItsModificationTime) {
    TempDir dir;
    const std::string path = dir.file("right.las");
    write_file(path, build({.minor = 4, .format = 6}, mixed_points(40)).bytes);
    // A null result pointer is accepted.
    ASSERT_EQ(zandrel_rebuild(path.c_str(), 0, nullptr), ZANDREL_OK);
    set_mtime(path, 1000000000);
    const Bytes before = read_file(path);

    zandrel_rebuild_result result;
    ASSERT_EQ(zandrel_rebuild(path.c_str(), ZANDREL_EXACT, &result), ZANDREL_OK);
    EXPECT_EQ(result.differences, 0u);
    EXPECT_EQ(result.written, 0);
    EXPECT_EQ(mtime_seconds(path), 1000000000);
    EXPECT_EQ(read_file(path), before);
}

// The tolerance is |scale| / 1000, and a difference equal to it passes. The negative scale checks
// that the sign is dropped.
TEST(Interface, ABoundExactlyAThousandthOfTheScaleAwayStillMatches) {
    // 1/1000 and 1024/1000 are the doubles that the tolerance computes, so the differences below
    // are exactly the tolerance; one ulp further is beyond it.
    for (const double scale : {1.0, 1024.0, -1.0}) {
        SCOPED_TRACE(scale);
        zandrel_header h{};
        h.version_minor = 2;
        h.scale[0] = h.scale[1] = h.scale[2] = scale;
        zandrel_counts records{};
        const double tolerance = std::fabs(scale) / 1000.0;
        h.counts.max[1] = tolerance;
        EXPECT_EQ(zandrel_compare(&h, &records, 0), 0u);
        // One ulp above the tolerance flags only MAX_Y, since every other field is zero on both
        // sides.
        h.counts.max[1] = std::nextafter(tolerance, 1e9);
        EXPECT_EQ(zandrel_compare(&h, &records, 0), unsigned{ZANDREL_DIFF_MAX_Y});
    }
}

struct TypeCodeCase {
    const char* name;
    uint8_t minor;
    uint8_t format;
    int16_t code; // what check_las gives such a file
};

// zandrel_read_header must give the same type code as check_las for each version and format. For
// example, 1.2 with format 3 gives 8, and every 1.3 and 1.4 file gives -1.
TEST(Interface, TheHeaderCarriesTheTypeCodeOfTheClassicCheck) {
    const TypeCodeCase cases[] = {
        {"v10_format0", 0, 0, 1},  {"v10_format1", 0, 1, 2},  {"v10_format2", 0, 2, 0},
        {"v11_format0", 1, 0, 3},  {"v11_format3", 1, 3, 0},  {"v12_format1", 2, 1, 6},
        {"v12_format3", 2, 3, 8},  {"v13_format0", 3, 0, -1}, {"v13_format4", 3, 4, -1},
        {"v14_format6", 4, 6, -1},
    };
    TempDir dir;
    for (const TypeCodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".las");
        write_file(path, build({.minor = c.minor, .format = c.format}, mixed_points(3)).bytes);
        zandrel_header h;
        ASSERT_EQ(zandrel_read_header(path.c_str(), &h), ZANDREL_OK);
        EXPECT_EQ(h.type_code, c.code);
        int16_t checked = 0;
        // check_las prints to stdout; the capture keeps that output out of the test log.
        capture_stdout([&] { checked = check_las(path.c_str()); });
        EXPECT_EQ(checked, c.code);
    }
}

TEST(Interface, BoundsWithinAThousandthOfTheScaleMatchUnlessExact) {
    zandrel_header h{};
    h.version_minor = 2;
    h.scale[0] = h.scale[1] = h.scale[2] = 0.01;
    zandrel_counts records{};
    records.min[0] = 470692.44;
    // 0.000009 is below the tolerance of 0.01 / 1000 = 0.00001. The loose compare accepts it and
    // the exact one flags MIN_X.
    h.counts.min[0] = 470692.44 + 0.000009; // below 0.01 / 1000
    EXPECT_EQ(zandrel_compare(&h, &records, 0), 0u);
    EXPECT_EQ(zandrel_compare(&h, &records, ZANDREL_EXACT), unsigned{ZANDREL_DIFF_MIN_X});
    h.counts.min[0] = 470692.447538; // a bound that no record holds
    EXPECT_EQ(zandrel_compare(&h, &records, 0), unsigned{ZANDREL_DIFF_MIN_X});
    h.counts.min[0] = records.min[0];
    // A NaN bound can never lie within tolerance, so MAX_Z is flagged.
    h.counts.max[2] = std::nan("");
    EXPECT_EQ(zandrel_compare(&h, &records, 0), unsigned{ZANDREL_DIFF_MAX_Z});
    h.counts.max[2] = 0.0;
    h.counts.point_count = 1;
    h.counts.points_by_return[14] = 1;
    // Both count bits are set at once: differences are OR'd, not reported one at a time.
    EXPECT_EQ(zandrel_compare(&h, &records, 0),
              unsigned{ZANDREL_DIFF_POINT_COUNT | ZANDREL_DIFF_POINTS_BY_RETURN});
}

// The write is made to fail inside the LAS 1.4 count block. apply_io must report ZANDREL_E_WRITE
// with no write counted, and the file must read back byte for byte as before.
TEST(Interface, AFailedWriteLeavesTheOldBlockAndSaysSo) {
    TempDir dir;
    const std::string path = dir.file("w.las");
    const Bytes original = build({.minor = 4, .format = 6}, mixed_points(30)).bytes;
    write_file(path, original);
    zandrel_plan plan;
    ASSERT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 1, &plan), ZANDREL_OK);
    ASSERT_NE(plan.differences, 0u);
    zandrel::os::Handle handle =
        zandrel::os::Handle::open(path.c_str(), zandrel::os::Handle::Mode::update);
    FaultyIo io;
    io.real = &handle;
    // 250 falls between 247 and 375, where the 64-bit LAS 1.4 counts are written.
    io.write_limit = 250; // inside the 64-bit counts of the 375-byte block
    EXPECT_EQ(zandrel::apply_io(io, plan), ZANDREL_E_WRITE);
    EXPECT_EQ(plan.written, 0);
    handle.close();
    EXPECT_EQ(read_file(path), original);
}

TEST(Interface, AnExtendedVlrOrWaveformDataRightAtTheOffsetLeavesNoRecords) {
    // A LAS 1.4 file of format 6 with no points and its one EVLR starting at 375, its offset to
    // the point data; a LAS 1.3 file with no points and its waveform data at 235.
    struct Case {
        const char* name;
        Shape shape;
    };
    for (const Case& c :
         {Case{"evlr_at_375", {.minor = 4, .format = 6, .evlr_bytes = 120}},
          Case{"waveform_at_235", {.minor = 3, .format = 0, .waveform_bytes = 40}}}) {
        SCOPED_TRACE(c.name);
        Bytes bytes = build(c.shape, {}).bytes;
        // The header says what such a file holds: no points, no bounds.
        put<uint32_t>(bytes, 107, 0);
        for (std::size_t at = 111; at < 131; ++at) {
            bytes[at] = 0;
        }
        for (std::size_t at = 179; at < 227; ++at) {
            bytes[at] = 0;
        }
        const uint64_t start = c.shape.minor == 4 ? 375 : 235;
        // Checks that the built file really puts the EVLR or waveform start at the point data
        // offset, so the records span zero bytes.
        ASSERT_EQ(get<uint32_t>(bytes, 96), start);
        ASSERT_EQ(get<uint64_t>(bytes, c.shape.minor == 4 ? 235 : 227), start);
        TempDir dir;
        const std::string path = dir.file("empty.las");
        write_file(path, bytes);
        zandrel_header h;
        zandrel_counts records;
        ASSERT_EQ(zandrel_recount(path.c_str(), &h, &records), ZANDREL_OK);
        // The records end where they start, and no fragment is reported, since the following data
        // is not counted as a cut record.
        EXPECT_EQ(h.records_end, start);
        EXPECT_EQ(h.fragment_bytes, 0u);
        EXPECT_EQ(records.point_count, 0u);
        EXPECT_EQ(zandrel_compare(&h, &records, ZANDREL_EXACT), 0u);
        zandrel_rebuild_result result;
        ASSERT_EQ(zandrel_rebuild(path.c_str(), 0, &result), ZANDREL_OK);
        // The zeroed header already matches an empty scan, so no write happens and the bytes stay
        // as built.
        EXPECT_EQ(result.written, 0);
        EXPECT_EQ(read_file(path), bytes);
    }
}

TEST(Interface, BoundsUnderANegativeScaleAreTheLeastAndGreatestCoordinates) {
    // Raw X from -50 to 100 under an X scale of -0.01: coordinates from -1.0 to 0.5.
    Bytes bytes =
        build({.minor = 2, .format = 0}, {{-50, 10, 1, 1, 0}, {100, 20, 2, 1, 0}, {7, 30, 3, 1, 0}})
            .bytes;
    // Offset 131 holds the X scale and 155 the X offset, so X coordinates become raw × -0.01
    // exactly.
    put<double>(bytes, 131, -0.01);
    put<double>(bytes, 155, 0.0);
    TempDir dir;
    const std::string path = dir.file("negative.las");
    write_file(path, bytes);
    zandrel_counts records;
    ASSERT_EQ(zandrel_recount(path.c_str(), nullptr, &records), ZANDREL_OK);
    // A negative scale reverses order: the largest raw X, 100, gives the least coordinate, -1.0.
    EXPECT_EQ(records.min[0], 100 * -0.01);
    EXPECT_EQ(records.max[0], -50 * -0.01);
    // Y and Z keep their positive scales: the raw extremes as they are.
    EXPECT_EQ(records.min[1], 10 * 0.001 + 4100000.5);
    EXPECT_EQ(records.max[1], 30 * 0.001 + 4100000.5);

    // The classic rebuild writes the same bounds (MaxX at 179, MinX at 187).
    const Outcome run = run_routine("update_header", path);
    ASSERT_EQ(run.status, 0) << run.out;
    const Bytes after = read_file(path);
    EXPECT_EQ(get<double>(after, 179), -50 * -0.01);
    EXPECT_EQ(get<double>(after, 187), 100 * -0.01);
    zandrel_header h;
    ASSERT_EQ(zandrel_recount(path.c_str(), &h, &records), ZANDREL_OK);
    // After the classic rebuild the header matches a fresh recount exactly, so both agree on
    // bounds under a negative scale.
    EXPECT_EQ(zandrel_compare(&h, &records, ZANDREL_EXACT), 0u);
}

// A handle that notes every write, for the byte ranges a rebuild writes.
struct NotingIo {
    // Every call is passed on to this handle; only write_at also records the offset and byte
    // count.
    zandrel::os::Handle* real;
    std::vector<std::pair<uint64_t, std::size_t>> writes;
    bool info(zandrel::os::FileInfo& out) { return real->info(out); }
    long long read_at(void* into, std::size_t n, uint64_t at) { return real->read_at(into, n, at); }
    long long write_at(const void* from, std::size_t n, uint64_t at) {
        writes.emplace_back(at, n);
        return real->write_at(from, n, at);
    }
    bool sync() { return real->sync(); }
    bool close() { return real->close(); }
};

// apply_io must write exactly these ranges in this order: 24 bytes of counts at 107 and 48 bytes
// of bounds at 179, plus 128 bytes at 247 in LAS 1.4.
TEST(Interface, ApplyWritesOnlyTheCountAndBoundBytes) {
    for (const uint8_t minor : {uint8_t{2}, uint8_t{4}}) {
        SCOPED_TRACE(testing::Message() << "LAS 1." << int{minor});
        TempDir dir;
        const std::string path = dir.file("w.las");
        write_file(path, build({.minor = minor, .format = 1}, mixed_points(20)).bytes);
        zandrel_plan plan;
        ASSERT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 1, &plan), ZANDREL_OK);
        zandrel::os::Handle handle =
            zandrel::os::Handle::open(path.c_str(), zandrel::os::Handle::Mode::update);
        NotingIo io{&handle, {}};
        ASSERT_EQ(zandrel::apply_io(io, plan), ZANDREL_OK);
        std::vector<std::pair<uint64_t, std::size_t>> want{{107, 24}, {179, 48}};
        if (minor == 4) {
            want.emplace_back(247, 128);
        }
        EXPECT_EQ(io.writes, want);
    }
}

// A plan made, then the file changed before zandrel_apply: nothing is written.
struct Meddling {
    const char* name;
    std::function<void(const std::string& path, const Bytes& bytes)> change;
    int status;
    // Defaults to 2 so that only the case needing the longer LAS 1.4 header sets it.
    uint8_t minor = 2; // the version of the planned file, 1.2 or 1.4
};

TEST(Interface, ApplyChecksThatTheFileIsTheOnePlanned) {
    // Every case first stamps the file at 1000000000 seconds. Cases that keep that stamp leave
    // only size, contents or file identity to show the change.
    const auto stamp = [](const std::string& path, int64_t seconds) { set_mtime(path, seconds); };
    const std::vector<Meddling> cases{
        {"replaced_by_another_file",
         [&](const std::string& p, const Bytes& b) {
             write_file(p + ".new", b);
             stamp(p + ".new", 1000000000);
             fs::rename(u8path(p + ".new"), u8path(p));
         },
         ZANDREL_E_CHANGED},
        {"grown",
         [](const std::string& p, const Bytes& b) {
             Bytes longer = b;
             longer.push_back(0);
             write_file(p, longer);
         },
         ZANDREL_E_CHANGED},
        {"header_changed_same_size_and_time",
         [&](const std::string& p, const Bytes& b) {
             Bytes other = b;
             // Byte 60 lies in the header, so apply must compare the header bytes it planned from.
             other[60] ^= 1; // inside the generating software's name
             write_file(p, other);
             stamp(p, 1000000000);
         },
         ZANDREL_E_CHANGED},
        // The header as planned and the size too, yet a point rewritten: only the time says so.
        {"points_rewritten_same_size_new_time",
         [&](const std::string& p, const Bytes& b) {
             Bytes other = b;
             other.back() ^= 1; // inside the last point
             write_file(p, other);
             // 60 seconds later than the stamp is the only sign of change, since the header and
             // size are as planned.
             stamp(p, 1000000060);
         },
         ZANDREL_E_CHANGED},
        // The header of LAS 1.4 is 375 bytes: a change past the 227 bytes of LAS 1.2, at the
        // same size and time.
        {"las14_header_changed_past_227_same_size_and_time",
         [&](const std::string& p, const Bytes& b) {
             Bytes other = b;
             // Apply must compare the whole LAS 1.4 block, not only the first 227 bytes.
             other[228] ^= 1; // inside the start of the waveform data (227 to 235)
             write_file(p, other);
             stamp(p, 1000000000);
         },
         ZANDREL_E_CHANGED, 4},
        {"removed", [](const std::string& p, const Bytes&) { fs::remove(u8path(p)); },
         ZANDREL_E_CHANGED},
    };
    for (const Meddling& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = build({.minor = c.minor, .format = 1}, mixed_points(20)).bytes;
        TempDir dir;
        const std::string path = dir.file("m.las");
        write_file(path, original);
        stamp(path, 1000000000);
        zandrel_plan plan;
        ASSERT_EQ(zandrel_plan_rebuild(path.c_str(), 0, 1, &plan), ZANDREL_OK);
        ASSERT_NE(plan.differences, 0u);
        c.change(path, original);
        // Taken after the change, so the check below confirms that apply wrote nothing on top of
        // it.
        const Bytes before = fs::exists(path) ? read_file(path) : Bytes{};
        EXPECT_EQ(zandrel_apply(path.c_str(), &plan), c.status);
        EXPECT_EQ(plan.written, 0);
        if (fs::exists(path)) {
            EXPECT_EQ(read_file(path), before);
        }
    }
    // A plan that was never made, or that failed, is no plan.
    zandrel_plan none{};
    EXPECT_EQ(zandrel_apply("x.las", &none), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(zandrel_plan_rebuild(nullptr, 0, 1, &none), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(zandrel_apply("x.las", &none), ZANDREL_E_ARGUMENT);
}

// --- the 1.3 and 1.4 files written by other software, against a plain scan --------------------

class InterfaceRealFiles : public RealLasFolder {};

TEST_F(InterfaceRealFiles, EveryFileOfLas13And14MatchesAPlainScan) {
    const std::optional<fs::path> data = folder();
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(*data)) {
        if (entry.path().extension() != ".las") {
            continue;
        }
        const std::string path = entry.path().string();
        const Bytes bytes = read_file(path);
        // Files under 375 bytes or older than LAS 1.3 are skipped; byte 25 is the minor version.
        if (bytes.size() < 375 || bytes[25] < 3) {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        zandrel_header h;
        zandrel_counts records;
        ASSERT_EQ(zandrel_recount(path.c_str(), &h, &records), ZANDREL_OK);
        // Independently: where the records end.
        const unsigned minor = bytes[25];
        const uint64_t start = get<uint32_t>(bytes, offsetof(LAS12Header, OffsetToData));
        uint64_t end = bytes.size();
        // In LAS 1.4 with at least one EVLR, the records end at the EVLR start. max with start
        // keeps an offset before the points from ending the scan before it begins.
        if (minor == 4 && get<uint32_t>(bytes, 243) > 0) {
            end = std::min<uint64_t>(end, std::max<uint64_t>(get<uint64_t>(bytes, 235), start));
        }
        // If the waveform bit at offset 6 is set, the waveform start at 227 bounds the records in
        // the same way.
        if ((get<uint16_t>(bytes, 6) & 2) != 0) {
            end = std::min<uint64_t>(end, std::max<uint64_t>(get<uint64_t>(bytes, 227), start));
        }
        const uint16_t length = get<uint16_t>(bytes, offsetof(LAS12Header, PointDataRecordLength));
        expect_counts(records, reference(bytes, start, end, length, bytes[104]));
        ++checked;
    }
    // At least seven LAS 1.3 and 1.4 files must have been checked, so an emptied folder cannot
    // pass by checking nothing.
    EXPECT_GE(checked, 7);
}

} // namespace
