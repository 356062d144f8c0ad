// The VLR area as zandrel_describe reads it: the directory of VLRs and EVLRs, every malformed
// record named without a read outside the file, the coordinate system of the GeoTIFF keys and of
// the WKT record, the global-encoding notes, and the real files with their declared codes.
#include "support.hpp"
#include "vlr.hpp"

#include <string_view>

using namespace testsupport;

namespace {

// A file in memory, read through the handle interface: counts the reads, fails the Nth, and
// records any read that would reach past the end of the file.
struct MemoryIo {
    Bytes bytes;
    int fail_read = 0;
    int reads = 0;
    bool read_outside = false;
    uint64_t furthest = 0; // the end of the furthest byte read

    bool info(zandrel::os::FileInfo& out) {
        out = zandrel::os::FileInfo{};
        out.regular = true;
        out.size = bytes.size();
        return true;
    }
    long long read_at(void* into, std::size_t size, uint64_t offset) {
        if (++reads == fail_read) {
            return -1;
        }
        if (offset > bytes.size() || size > bytes.size() - offset) {
            read_outside = true;
        }
        const std::size_t n =
            offset >= bytes.size() ? 0 : std::min<std::size_t>(size, bytes.size() - offset);
        if (n > 0) {
            std::memcpy(into, bytes.data() + offset, n);
            furthest = std::max<uint64_t>(furthest, offset + n);
        }
        return static_cast<long long>(n);
    }
};

Bytes text_bytes(std::string_view text, bool zero = true) {
    Bytes out(text.begin(), text.end());
    if (zero) {
        out.push_back(0);
    }
    return out;
}

// A record to append: its ids, its payload and, when given, the length its header claims.
struct Record {
    std::string user;
    uint16_t id;
    Bytes payload;
    std::optional<uint64_t> claimed = {};
};

void append_vlr(Bytes& out, const Record& r) {
    const std::size_t at = out.size();
    out.resize(at + 54, 0);
    std::memcpy(&out[at + 2], r.user.data(), std::min<std::size_t>(r.user.size(), 16));
    put<uint16_t>(out, at + 18, r.id);
    put<uint16_t>(out, at + 20, static_cast<uint16_t>(r.claimed.value_or(r.payload.size())));
    std::memcpy(&out[at + 22], "a test record", 13);
    out.insert(out.end(), r.payload.begin(), r.payload.end());
}

void append_evlr(Bytes& out, const Record& r) {
    const std::size_t at = out.size();
    out.resize(at + 60, 0);
    std::memcpy(&out[at + 2], r.user.data(), std::min<std::size_t>(r.user.size(), 16));
    put<uint16_t>(out, at + 18, r.id);
    put<uint64_t>(out, at + 20, r.claimed.value_or(r.payload.size()));
    std::memcpy(&out[at + 28], "an extended one", 15);
    out.insert(out.end(), r.payload.begin(), r.payload.end());
}

// A LAS 1.2 file (header 227 bytes) of format 1 with `vlrs` after the header and no point; the
// VLR count at 100 is theirs unless given, the offset to data at 96 is the end of the last one
// unless given.
Bytes las12(const std::vector<Record>& vlrs, std::optional<uint32_t> count = {},
            std::optional<uint32_t> offset = {}, uint16_t encoding = 0) {
    Bytes out = header_bytes(make_header(2, 1));
    put<uint16_t>(out, 6, encoding);
    for (const Record& r : vlrs) {
        append_vlr(out, r);
    }
    put<uint32_t>(out, 96, offset.value_or(static_cast<uint32_t>(out.size())));
    put<uint32_t>(out, 100, count.value_or(static_cast<uint32_t>(vlrs.size())));
    put<uint32_t>(out, 107, 0);
    return out;
}

// A LAS 1.4 file (header 375 bytes) of format 6 with `vlrs`, three 30-byte points and `evlrs`
// after them; the EVLR start at 235 and count at 243 are theirs unless given.
Bytes las14(const std::vector<Record>& vlrs, const std::vector<Record>& evlrs,
            uint16_t encoding = 0x10, std::optional<uint64_t> evlr_start = {},
            std::optional<uint32_t> evlr_count = {}) {
    Bytes out = header_bytes(make_header(4, 6));
    out.resize(375, 0);
    put<uint16_t>(out, 6, encoding);
    put<uint16_t>(out, 94, 375);
    put<uint8_t>(out, 104, 6);
    put<uint16_t>(out, 105, 30);
    for (const Record& r : vlrs) {
        append_vlr(out, r);
    }
    put<uint32_t>(out, 96, static_cast<uint32_t>(out.size()));
    put<uint32_t>(out, 100, static_cast<uint32_t>(vlrs.size()));
    out.resize(out.size() + 3 * 30, 0x5A);
    put<uint64_t>(out, 235, evlr_start.value_or(evlrs.empty() ? 0 : out.size()));
    put<uint32_t>(out, 243, evlr_count.value_or(static_cast<uint32_t>(evlrs.size())));
    for (const Record& r : evlrs) {
        append_evlr(out, r);
    }
    return out;
}

// A GeoTIFF key directory of version 1.1.0 with the keys (id, location, count, value) given, and
// the number of keys it claims.
Bytes geokeys(const std::vector<std::array<uint16_t, 4>>& keys, std::optional<uint16_t> n = {}) {
    Bytes out;
    for (uint16_t v :
         {uint16_t{1}, uint16_t{1}, uint16_t{0}, n.value_or(static_cast<uint16_t>(keys.size()))}) {
        put<uint16_t>(out, out.size(), v);
    }
    for (const auto& key : keys) {
        for (uint16_t v : key) {
            put<uint16_t>(out, out.size(), v);
        }
    }
    return out;
}

Bytes doubles(std::initializer_list<double> values) {
    Bytes out;
    for (double v : values) {
        put<double>(out, out.size(), v);
    }
    return out;
}

constexpr const char* kUtm17 = "PROJCS[\"WGS 84 / UTM zone 17N\",GEOGCS[\"WGS 84\",AUTHORITY["
                               "\"EPSG\",\"4326\"]],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],"
                               "AUTHORITY[\"EPSG\",\"32617\"]]";

// The description of `bytes`, read through a MemoryIo that must read nothing outside them.
struct Described {
    int status;
    zandrel_description d;
    int reads;
    uint64_t furthest; // the end of the furthest byte read
};

void describe(const Bytes& bytes, Described& out, int fail_read = 0) {
    MemoryIo io{bytes, fail_read};
    out.status = zandrel::describe_io(io, out.d);
    out.reads = io.reads;
    out.furthest = io.furthest;
    EXPECT_FALSE(io.read_outside);
}

std::string user_of(const zandrel_vlr& v) {
    return v.user_id;
}

// --- malformed areas, one fixture per fault

struct AreaCase {
    const char* name;
    Bytes bytes;
    uint32_t entries; // listed before the walk stopped
    int reason;       // ZANDREL_VLR_E_, 0 for a sound area
    uint32_t index;   // of the named record
    int extended;
    std::string_view text; // a part of the error's text
};

std::vector<AreaCase> area_cases() {
    const Record wkt{"LASF_Projection", 2112, text_bytes(kUtm17)};
    const Record note{"owner", 7, text_bytes("hello")};
    std::vector<AreaCase> cases;
    cases.push_back({"Sound", las12({note, wkt}), 2, 0, 0, 0, ""});
    // The length at 227 + 20 says 500 bytes; 6 follow before the end of the file.
    cases.push_back({"LengthPastEndOfFile", las12({Record{"owner", 7, text_bytes("hello"), 500}}),
                     0, ZANDREL_VLR_E_LENGTH, 0, 0, "VLR 0: its length (500) runs past the end"});
    // Two records (227 + 54 + 6 + 54 + 141 = 482 bytes), a count of a million.
    cases.push_back({"CountFarBeyondTheFile", las12({note, wkt}, 1000000), 2, ZANDREL_VLR_E_HEADER,
                     2, 0, "VLR 2: its 54-byte header at 482 runs past the end"});
    // The offset to data (300) ends the area inside the second record's header.
    Bytes into_points = las12({note, wkt}, {}, 300);
    cases.push_back({"RecordRunsIntoThePoints", into_points, 1, ZANDREL_VLR_E_HEADER, 1, 0,
                     "runs past the start of the point records"});
    cases.push_back({"EvlrStartPastEnd", las14({wkt}, {note}, 0x10, 1u << 30), 1,
                     ZANDREL_VLR_E_EVLR_START, 0, 1, "extended VLR 0: its start (1073741824)"});
    cases.push_back({"EvlrStartInsideHeader", las14({wkt}, {note}, 0x10, 100), 1,
                     ZANDREL_VLR_E_EVLR_START, 0, 1, "lies outside the file"});
    // A u64 length near 2^64: no sum may wrap.
    cases.push_back({"EvlrLengthNearTwoToThe64",
                     las14({wkt}, {Record{"owner", 7, text_bytes("x"), UINT64_MAX - 10}}), 1,
                     ZANDREL_VLR_E_LENGTH, 0, 1,
                     "extended VLR 0: its length (18446744073709551605)"});
    cases.push_back({"EvlrCountBeyondTheFile", las14({wkt}, {note}, 0x10, {}, 4000000000u), 2,
                     ZANDREL_VLR_E_HEADER, 1, 1, "extended VLR 1"});
    // The directory claims 9 keys; its 8 + 8 bytes hold one.
    cases.push_back({"KeyCountPastItsRecord",
                     las12({Record{"LASF_Projection", 34735, geokeys({{3072, 0, 1, 32617}}, 9)}}),
                     1, ZANDREL_VLR_E_KEY_COUNT, 0, 0, "counts more keys than its 16 bytes hold"});
    cases.push_back({"KeyDirectoryShorterThanItsHeader",
                     las12({Record{"LASF_Projection", 34735, Bytes{1, 0, 1, 0}}}), 1,
                     ZANDREL_VLR_E_KEY_COUNT, 0, 0, "4 bytes"});
    // Two doubles (16 bytes); key 1 asks for doubles 1 and 2.
    cases.push_back({"KeyOutsideItsDoubles",
                     las12({note,
                            Record{"LASF_Projection", 34735,
                                   geokeys({{3072, 0, 1, 32617}, {2057, 34736, 2, 1}})},
                            Record{"LASF_Projection", 34736, doubles({1.0, 2.0})}}),
                     3, ZANDREL_VLR_E_KEY_VALUE, 1, 0,
                     "VLR 1: GeoTIFF key 1 (2057) points outside its parameter record (34736)"});
    cases.push_back({"KeyToAMissingAsciiRecord",
                     las12({Record{"LASF_Projection", 34735, geokeys({{1026, 34737, 5, 0}})}}), 1,
                     ZANDREL_VLR_E_KEY_VALUE, 0, 0,
                     "VLR 0: GeoTIFF key 0 (1026) points into record 34737, which the file lacks"});
    cases.push_back({"WktWithoutItsZero",
                     las12({Record{"LASF_Projection", 2112, text_bytes(kUtm17, false)}}), 1,
                     ZANDREL_VLR_E_WKT_ZERO, 0, 0, "VLR 0: its WKT text does not end with a zero"});
    // Record 0's WKT lacks its zero and the count runs past the file: the first record is named.
    cases.push_back({"FirstFaultInFileOrder",
                     las12({Record{"LASF_Projection", 2112, text_bytes(kUtm17, false)}}, 50), 1,
                     ZANDREL_VLR_E_WKT_ZERO, 0, 0, "VLR 0"});
    return cases;
}

class VlrArea : public testing::TestWithParam<AreaCase> {};

TEST_P(VlrArea, ListsTheRecordsBeforeTheFirstFaultAndNamesIt) {
    const AreaCase& c = GetParam();
    Described got;
    describe(c.bytes, got);
    ASSERT_EQ(got.status, ZANDREL_OK);
    EXPECT_EQ(got.d.vlr_count, c.entries);
    ASSERT_EQ(got.d.has_error, c.reason != 0) << got.d.error.text;
    if (c.reason != 0) {
        EXPECT_EQ(got.d.error.reason, c.reason);
        EXPECT_EQ(got.d.error.index, c.index);
        EXPECT_EQ(got.d.error.extended, c.extended);
        EXPECT_NE(std::string_view(got.d.error.text).find(c.text), std::string_view::npos)
            << got.d.error.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, VlrArea, testing::ValuesIn(area_cases()), CaseName());

TEST(VlrDirectory, EntriesOfVlrsAndEvlrsWithTheirOffsets) {
    const Bytes file = las14({Record{"LASF_Projection", 2112, text_bytes(kUtm17)},
                              Record{"owner", 7, text_bytes("hello")}},
                             {Record{"LASF_Spec", 3, text_bytes("flown at noon")}});
    Described got;
    describe(file, got);
    ASSERT_EQ(got.status, ZANDREL_OK);
    ASSERT_EQ(got.d.vlr_count, 3u);
    const zandrel_vlr& wkt = got.d.vlrs[0];
    EXPECT_EQ(user_of(wkt), "LASF_Projection");
    EXPECT_EQ(wkt.record_id, 2112);
    EXPECT_EQ(wkt.length, std::strlen(kUtm17) + 1);
    EXPECT_EQ(wkt.header_offset, 375u);
    EXPECT_EQ(wkt.payload_offset, 375u + 54);
    EXPECT_EQ(std::string(wkt.description), "a test record");
    EXPECT_EQ(wkt.kind, ZANDREL_VLR_WKT);
    const zandrel_vlr& second = got.d.vlrs[1];
    EXPECT_EQ(second.header_offset, 375u + 54 + wkt.length);
    EXPECT_EQ(second.kind, ZANDREL_VLR_OTHER);
    EXPECT_EQ(second.text, nullptr);
    const zandrel_vlr& text = got.d.vlrs[2];
    EXPECT_EQ(text.extended, 1);
    EXPECT_EQ(text.index, 0u);
    // After the VLRs: three 30-byte points.
    EXPECT_EQ(text.header_offset, second.payload_offset + 6 + 90);
    EXPECT_EQ(text.payload_offset, text.header_offset + 60);
    EXPECT_EQ(std::string(text.description), "an extended one");
    ASSERT_NE(text.text, nullptr);
    EXPECT_EQ(std::string(text.text), "flown at noon");
    EXPECT_FALSE(got.d.has_error);
}

// The header block in one read (at most 375 bytes, the block of LAS 1.4), the VLR area in
// another, and not a byte of the points beyond the first read.
TEST(VlrDirectory, AFileIsDescribedWithoutReadingItsPoints) {
    const Bytes bare = las12({});
    Bytes bare_with_points = bare;
    bare_with_points.resize(bare.size() + 20 * 28, 0x55);
    Described got;
    describe(bare_with_points, got);
    EXPECT_EQ(got.status, ZANDREL_OK);
    EXPECT_EQ(got.reads, 1);
    EXPECT_EQ(got.furthest, 393u);

    Bytes with_wkt = las12({Record{"LASF_Projection", 2112, text_bytes(kUtm17)}});
    const uint64_t offset_to_data = with_wkt.size();
    with_wkt.resize(with_wkt.size() + 2000 * 28, 0x55);
    describe(with_wkt, got);
    EXPECT_EQ(got.status, ZANDREL_OK);
    EXPECT_EQ(got.reads, 2);
    EXPECT_EQ(got.furthest, offset_to_data);
    EXPECT_EQ(got.d.crs.horizontal_epsg, 32617u);
}

TEST(VlrDirectory, LongAreasAreReadInWindowsAndReadFailuresAreErrors) {
    // 400 records of 1000 bytes: the header block first, then windows of 64 KiB.
    std::vector<Record> many(400, Record{"owner", 7, Bytes(1000, 0x41)});
    many.push_back(Record{"LASF_Projection", 2112, text_bytes(kUtm17)});
    const Bytes file = las12(many);
    Described got;
    describe(file, got);
    ASSERT_EQ(got.status, ZANDREL_OK);
    EXPECT_EQ(got.d.vlr_count, 401u);
    EXPECT_EQ(got.d.crs.horizontal_epsg, 32617u);
    EXPECT_LE(got.reads, 1 + static_cast<int>(file.size() / 65536) + 1);
    for (int fail = 1; fail <= got.reads; ++fail) {
        Described failed;
        describe(file, failed, fail);
        EXPECT_EQ(failed.status, ZANDREL_E_READ) << "read " << fail;
    }
}

// Past the first records listed, only the first record of each kind that says what the file is
// is listed, wherever it stands; the others are counted, and the walk goes on to the end (or to
// a malformed record).
TEST(VlrDirectory, PastTheListedRecordsOnlyThoseThatSayWhatTheFileIsAreListed) {
    std::vector<Record> records(ZANDREL_MOST_LISTED_RECORDS + 5, Record{"owner", 7, {}});
    records.push_back(Record{"LASF_Projection", 2112, text_bytes(kUtm17)});
    records.push_back(Record{"LASF_Projection", 2112, text_bytes("a second WKT")});
    records.push_back(Record{"owner", 7, {}});
    records.push_back(Record{"owner", 7, Bytes(4), 5}); // its length runs into the points
    Bytes file = las12(records);
    file.resize(file.size() + 28, 0x55);
    put<uint32_t>(file, 96, static_cast<uint32_t>(file.size() - 28));
    Described got;
    describe(file, got);
    ASSERT_EQ(got.status, ZANDREL_OK);
    ASSERT_EQ(got.d.vlr_count, ZANDREL_MOST_LISTED_RECORDS + 1u);
    const zandrel_vlr& wkt = got.d.vlrs[ZANDREL_MOST_LISTED_RECORDS];
    EXPECT_EQ(wkt.kind, ZANDREL_VLR_WKT);
    EXPECT_EQ(wkt.index, ZANDREL_MOST_LISTED_RECORDS + 5u);
    EXPECT_EQ(got.d.crs.vlr_index, uint32_t{ZANDREL_MOST_LISTED_RECORDS});
    EXPECT_EQ(got.d.crs.horizontal_epsg, 32617u);
    // 5 records before the WKT, the second WKT and the record after it.
    EXPECT_EQ(zandrel_description_unlisted(&got.d), 7u);
    ASSERT_TRUE(got.d.has_error);
    EXPECT_EQ(got.d.error.index, ZANDREL_MOST_LISTED_RECORDS + 8u);
    EXPECT_EQ(got.d.error.reason, ZANDREL_VLR_E_LENGTH);
}

// The meanings a description reads are bounded: a record longer than the longest meaning is
// listed unread (a coordinate system's record then names its kind with unknown codes), the
// records read for their meaning share a budget that the first record of each coordinate-system
// kind does not take from, a lookup has 256 classes at most, and the GeoTIFF keys carry 16384
// values in all.
TEST(VlrMeaning, WhatIsReadOfTheRecordsIsBounded) {
    Bytes long_wkt = text_bytes(std::string(ZANDREL_LARGEST_MEANING, ' ') + kUtm17);
    Described got;
    describe(las14({}, {Record{"LASF_Projection", 2112, long_wkt}}), got);
    ASSERT_EQ(got.status, ZANDREL_OK);
    ASSERT_EQ(got.d.vlr_count, 1u);
    EXPECT_EQ(got.d.vlrs[0].length, long_wkt.size());
    EXPECT_EQ(got.d.crs.source, ZANDREL_CRS_WKT);
    EXPECT_EQ(got.d.crs.not_read, 1);
    EXPECT_EQ(got.d.crs.wkt, nullptr);
    EXPECT_EQ(got.d.crs.horizontal_epsg, 0u);

    // A lookup of 4800 bytes and five text areas of 60000: the lookup and four text areas fit the
    // 256 KiB budget. The WKT after them is read all the same.
    std::vector<Record> records(5, Record{"LASF_Spec", 3, text_bytes(std::string(59999, 't'))});
    Bytes classes;
    for (int i = 0; i < 300; ++i) {
        classes.push_back(static_cast<unsigned char>(i));
        const char text[15] = "a class";
        classes.insert(classes.end(), text, text + 15);
    }
    records.insert(records.begin(), Record{"LASF_Spec", 0, classes});
    records.push_back(Record{"LASF_Projection", 2112, text_bytes(kUtm17)});
    Described budget;
    describe(las12(records), budget);
    ASSERT_EQ(budget.status, ZANDREL_OK);
    ASSERT_EQ(budget.d.vlr_count, 7u);
    EXPECT_EQ(budget.d.vlrs[0].item_count, 256u);
    for (uint32_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(budget.d.vlrs[i].text != nullptr, i <= 4) << "text area " << i;
    }
    EXPECT_EQ(budget.d.crs.not_read, 0);
    EXPECT_EQ(budget.d.crs.horizontal_epsg, 32617u);

    // Three keys that each take a whole record of 8190 doubles: the third finds none left.
    Bytes values;
    for (int i = 0; i < 8190; ++i) {
        put<double>(values, values.size(), 0.5);
    }
    Described keys;
    describe(las12({Record{"LASF_Projection", 34735,
                           geokeys({{2057, 34736, 8190, 0},
                                    {2058, 34736, 8190, 0},
                                    {2059, 34736, 8190, 0},
                                    {2048, 0, 1, 4269}})},
                    Record{"LASF_Projection", 34736, values}}),
             keys);
    ASSERT_EQ(keys.d.crs.geokey_count, 4u);
    EXPECT_NE(keys.d.crs.geokeys[0].doubles, nullptr);
    EXPECT_NE(keys.d.crs.geokeys[1].doubles, nullptr);
    EXPECT_EQ(keys.d.crs.geokeys[2].doubles, nullptr);
    EXPECT_EQ(keys.d.crs.geokeys[2].count, 8190u);
    EXPECT_EQ(keys.d.crs.horizontal_epsg, 4269u);
    EXPECT_FALSE(keys.d.has_error);
}

TEST(VlrDirectory, HeaderErrorsListNoRecords) {
    Bytes file = las12({Record{"owner", 7, text_bytes("hello")}});
    file[24] = 3; // version 3.2
    Described got;
    describe(file, got);
    EXPECT_EQ(got.status, ZANDREL_E_VERSION);
    EXPECT_EQ(got.d.vlr_count, 0u);
}

// --- what the records mean

Bytes descriptor(uint8_t type, uint8_t options, std::string_view name) {
    Bytes out(192, 0);
    out[2] = type;
    out[3] = options;
    std::memcpy(&out[4], name.data(), name.size());
    std::memcpy(&out[160], "per point", 9);
    return out;
}

TEST(VlrMeaning, ExtraBytesClassesAndCopcInfo) {
    Bytes extra;
    for (const Bytes& d : {descriptor(9, 0, "Amplitude"), descriptor(0, 7, "Reserved"),
                           descriptor(23, 0, "Colors"), descriptor(31, 0, "Future")}) {
        extra.insert(extra.end(), d.begin(), d.end());
    }
    extra.resize(extra.size() + 100, 0); // a part of a fifth descriptor: left out
    Bytes classes(256 * 16, 0);
    classes[2 * 16] = 2;
    std::memcpy(&classes[2 * 16 + 1], "Ground", 6);
    classes[9 * 16] = 9;
    std::memcpy(&classes[9 * 16 + 1], "Water of a lake", 15); // 15 bytes, no zero
    Bytes copc(160, 0);
    put<double>(copc, 0, 637938.5);
    put<double>(copc, 24, 2317.875);
    put<uint64_t>(copc, 40, 31604);
    put<uint64_t>(copc, 48, 2080);
    put<double>(copc, 64, 12.5);
    Described got;
    describe(las12({Record{"LASF_Spec", 4, extra}, Record{"LASF_Spec", 0, classes},
                    Record{"copc", 1, copc}, Record{"laszip encoded", 22204, Bytes(46, 1)}}),
             got);
    ASSERT_EQ(got.d.vlr_count, 4u);
    const zandrel_vlr& e = got.d.vlrs[0];
    ASSERT_EQ(e.kind, ZANDREL_VLR_EXTRA_BYTES);
    ASSERT_EQ(e.item_count, 4u);
    EXPECT_EQ(std::string(e.extra_bytes[0].name), "Amplitude");
    EXPECT_EQ(e.extra_bytes[0].size, 4u);
    EXPECT_EQ(e.extra_bytes[1].size, 7u);
    EXPECT_EQ(e.extra_bytes[2].size, 6u); // three u16
    EXPECT_EQ(e.extra_bytes[3].size, 0u);
    EXPECT_EQ(std::string(e.extra_bytes[0].description), "per point");
    const zandrel_vlr& c = got.d.vlrs[1];
    ASSERT_EQ(c.kind, ZANDREL_VLR_CLASSIFICATION);
    ASSERT_EQ(c.item_count, 2u);
    EXPECT_EQ(c.classes[0].class_number, 2);
    EXPECT_EQ(std::string(c.classes[0].description), "Ground");
    EXPECT_EQ(std::string(c.classes[1].description), "Water of a lake");
    const zandrel_vlr& info = got.d.vlrs[2];
    ASSERT_NE(info.copc, nullptr);
    EXPECT_EQ(info.copc->center[0], 637938.5);
    EXPECT_EQ(info.copc->halfsize, 2317.875);
    EXPECT_EQ(info.copc->root_hier_offset, 31604u);
    EXPECT_EQ(info.copc->root_hier_size, 2080u);
    EXPECT_EQ(info.copc->gpstime_maximum, 12.5);
    const zandrel_vlr& laz = got.d.vlrs[3];
    EXPECT_EQ(laz.kind, ZANDREL_VLR_LAZ);
    EXPECT_EQ(laz.payload_offset, 227u + 54 + 868 + 54 + 4096 + 54 + 160 + 54);
    EXPECT_FALSE(got.d.has_error);
}

TEST(VlrMeaning, GeoKeysWithTheirParameters) {
    const Bytes keys = geokeys({{1024, 0, 1, 2},
                                {2048, 0, 1, 4269},
                                {2049, 34737, 6, 7},
                                {2057, 34736, 1, 1},
                                {3072, 0, 1, 32767},
                                {4096, 0, 1, 5703}});
    Described got;
    describe(las12({Record{"LASF_Projection", 34735, keys},
                    Record{"LASF_Projection", 34736, doubles({0.5, 298.25})},
                    Record{"LASF_Projection", 34737, text_bytes("WGS 84|NAD83|")}}),
             got);
    const zandrel_crs& crs = got.d.crs;
    EXPECT_EQ(crs.source, ZANDREL_CRS_GEOTIFF);
    EXPECT_EQ(crs.vlr_index, 0u);
    // 3072 is user-defined (32767): the geographic code stands.
    EXPECT_EQ(crs.horizontal_epsg, 4269u);
    EXPECT_EQ(crs.vertical_epsg, 5703u);
    EXPECT_EQ(crs.wkt, nullptr);
    ASSERT_EQ(crs.geokey_count, 6u);
    EXPECT_EQ(std::string(crs.geokeys[2].text), "NAD83|");
    ASSERT_NE(crs.geokeys[3].doubles, nullptr);
    EXPECT_EQ(crs.geokeys[3].doubles[0], 298.25);
    EXPECT_EQ(crs.geokeys[0].doubles, nullptr);
    EXPECT_FALSE(got.d.has_error);
}

TEST(VlrMeaning, TheWktRecordWinsOverGeoKeys) {
    Described got;
    describe(las12({Record{"LASF_Projection", 34735, geokeys({{3072, 0, 1, 26916}})},
                    Record{"LASF_Projection", 2112, text_bytes(kUtm17)}}),
             got);
    EXPECT_EQ(got.d.crs.source, ZANDREL_CRS_WKT);
    EXPECT_EQ(got.d.crs.vlr_index, 1u);
    EXPECT_EQ(got.d.crs.horizontal_epsg, 32617u);
    EXPECT_EQ(std::string(got.d.crs.wkt), kUtm17);
    EXPECT_EQ(got.d.crs.geokey_count, 1u);
}

// --- the global-encoding bits and where they disagree with the records

struct EncodingCase {
    const char* name;
    Bytes bytes;
    uint8_t gps, wkt;
    unsigned notes;
};

std::vector<EncodingCase> encoding_cases() {
    const Record wkt{"LASF_Projection", 2112, text_bytes(kUtm17)};
    const Record keys{"LASF_Projection", 34735, geokeys({{3072, 0, 1, 32617}})};
    return {
        {"Format6WithWkt", las14({wkt}, {}, 0x11), 1, 1, 0},
        {"Format6WithoutWktRecord", las14({}, {}, 0x11), 1, 1,
         ZANDREL_NOTE_FORMAT_WITHOUT_WKT | ZANDREL_NOTE_WKT_BIT_WITHOUT_WKT},
        {"Format6WithoutWktBitOrRecord", las14({keys}, {}, 0), 0, 0,
         ZANDREL_NOTE_FORMAT_WITHOUT_WKT},
        {"GeoKeysBesideTheWktBit", las14({wkt, keys}, {}, 0x10), 0, 1,
         ZANDREL_NOTE_GEOTIFF_WITH_WKT_BIT},
        {"WktInAnEvlr", las14({}, {wkt}, 0x10), 0, 1, 0},
        // LAS 1.2 defines bit 0 only: bit 4 is no WKT bit there.
        {"Las12BitFourMeansNothing", las12({keys}, {}, {}, 0x11), 1, 0, 0},
    };
}

class Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, BitsByNameAndNotes) {
    const EncodingCase& c = GetParam();
    Described got;
    describe(c.bytes, got);
    ASSERT_EQ(got.status, ZANDREL_OK);
    EXPECT_EQ(got.d.encoding.gps_standard_time, c.gps);
    EXPECT_EQ(got.d.encoding.wkt, c.wkt);
    EXPECT_EQ(got.d.encoding.notes, c.notes);
}

INSTANTIATE_TEST_SUITE_P(Cases, Encoding, testing::ValuesIn(encoding_cases()), CaseName());

// --- the public calls

TEST(Describe, ArgumentsNamesAndFreeing) {
    zandrel_description* d = nullptr;
    EXPECT_EQ(zandrel_describe("x.las", nullptr), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(zandrel_describe(nullptr, &d), ZANDREL_E_ARGUMENT);
    EXPECT_EQ(d, nullptr);
    TempDir dir;
    EXPECT_EQ(zandrel_describe(dir.file("missing.las").c_str(), &d), ZANDREL_E_OPEN);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zandrel_description_vlr_count(d), 0u);
    EXPECT_EQ(zandrel_description_vlr(d, 0), nullptr);
    EXPECT_EQ(zandrel_description_vlr_error(d), nullptr);
    EXPECT_EQ(zandrel_description_crs(d)->source, ZANDREL_CRS_NONE);
    zandrel_description_free(d);
    zandrel_description_free(nullptr);

    const Bytes file = las12({Record{"LASF_Projection", 2112, text_bytes(kUtm17)}}, 3);
    for (const char* name : {"a.las", "a.laz", "a.txt"}) {
        write_file(dir.file(name), file);
        const int status = zandrel_describe(dir.file(name).c_str(), &d);
        EXPECT_EQ(status, std::string_view(name) == "a.txt" ? ZANDREL_E_NAME : ZANDREL_OK);
        if (status == ZANDREL_OK) {
            EXPECT_EQ(zandrel_description_header(d)->vlr_count, 3u);
            ASSERT_EQ(zandrel_description_vlr_count(d), 1u);
            EXPECT_EQ(zandrel_description_vlr(d, 0)->record_id, 2112);
            EXPECT_EQ(zandrel_description_vlr(d, 1), nullptr);
            EXPECT_EQ(zandrel_description_crs(d)->horizontal_epsg, 32617u);
            ASSERT_NE(zandrel_description_vlr_error(d), nullptr);
            EXPECT_EQ(zandrel_description_vlr_error(d)->index, 1u);
            EXPECT_EQ(zandrel_description_encoding(d)->bits, 0);
        }
        zandrel_description_free(d);
    }
}

TEST(Describe, ACompressedFileKeepsItsFormatByte) {
    TempDir dir;
    Bytes file = las12({Record{"laszip encoded", 22204, Bytes(34, 2)}});
    file[104] = 0x81; // format 1 with the compression bit
    write_file(dir.file("c.laz"), file);
    zandrel_description* d = nullptr;
    ASSERT_EQ(zandrel_describe(dir.file("c.laz").c_str(), &d), ZANDREL_OK);
    EXPECT_EQ(zandrel_description_header(d)->point_format, 0x81);
    EXPECT_EQ(zandrel_description_header(d)->record_length, 28);
    EXPECT_EQ(zandrel_description_vlr(d, 0)->kind, ZANDREL_VLR_LAZ);
    zandrel_description_free(d);
}

// --- the real files

struct RealCase {
    const char* name;
    const char* file;
    int source;
    uint32_t horizontal, vertical;
    std::string_view wkt_start; // the first bytes of the WKT
    int reason;                 // of the VLR error, 0 for none
};

class RealCrs : public RealLasFolder, public testing::WithParamInterface<RealCase> {};

TEST_P(RealCrs, DeclaredCodes) {
    const RealCase& c = GetParam();
    zandrel_description* d = nullptr;
    const std::string path = (folder() / c.file).string();
    ASSERT_EQ(zandrel_describe(path.c_str(), &d), ZANDREL_OK);
    const zandrel_crs* crs = zandrel_description_crs(d);
    EXPECT_EQ(crs->source, c.source);
    EXPECT_EQ(crs->horizontal_epsg, c.horizontal);
    EXPECT_EQ(crs->vertical_epsg, c.vertical);
    if (c.source == ZANDREL_CRS_WKT) {
        ASSERT_NE(crs->wkt, nullptr);
        EXPECT_TRUE(std::string_view(crs->wkt).starts_with(c.wkt_start)) << crs->wkt;
    }
    const zandrel_vlr_error* e = zandrel_description_vlr_error(d);
    EXPECT_EQ(e != nullptr ? e->reason : 0, c.reason) << (e != nullptr ? e->text : "");
    zandrel_description_free(d);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealCrs,
    testing::Values(
        RealCase{"srs", "srs.las", ZANDREL_CRS_GEOTIFF, 32617, 0, "", 0},
        RealCase{"srs_vertcs", "srs_vertcs.las", ZANDREL_CRS_GEOTIFF, 32617, 5703, "", 0},
        RealCase{"test_utm16", "test_utm16.las", ZANDREL_CRS_GEOTIFF, 26916, 0, "", 0},
        RealCase{"epsg_4326", "epsg_4326.las", ZANDREL_CRS_GEOTIFF, 4326, 0, "", 0},
        RealCase{"n1815", "1815.las", ZANDREL_CRS_GEOTIFF, 6580, 5703, "", 0},
        // A VERTCS inside the PROJCS.
        RealCase{"test1_4", "test1_4.las", ZANDREL_CRS_WKT, 2903, 5703, "PROJCS[\"NAD83(HARN)", 0},
        RealCase{"w_evlr", "1_4_w_evlr.las", ZANDREL_CRS_WKT, 2903, 5703, "PROJCS[", 0},
        // A compound system whose record ends without a zero byte.
        RealCase{"autzen_bmx", "autzen-bmx-2023.las", ZANDREL_CRS_WKT, 2991, 6360,
                 "COMPD_CS[\"NAD83 / Oregon LCC (m) + NAVD88 height (ftUS)\"",
                 ZANDREL_VLR_E_WKT_ZERO},
        RealCase{"warsaw_small", "warsaw_small.las", ZANDREL_CRS_WKT, 0, 0, "''", 0},
        // GeoTIFF keys too, but the WKT wins; its only authorities are a datum's and a unit's.
        RealCase{"autzen_trim", "autzen_trim.las", ZANDREL_CRS_WKT, 0, 0,
                 "PROJCS[\"NAD_1983_HARN_Lambert_Conformal_Conic\"", 0},
        // A count of three VLRs, of which two fit before the point data.
        RealCase{"bad_vlr_count", "bad_vlr_count.las", ZANDREL_CRS_GEOTIFF, 32617, 0, "",
                 ZANDREL_VLR_E_HEADER}),
    CaseName());

class RealDirectory : public RealLasFolder {};

TEST_F(RealDirectory, EvlrOfA14File) {
    zandrel_description* d = nullptr;
    const std::string path = (folder() / "1_4_w_evlr.las").string();
    ASSERT_EQ(zandrel_describe(path.c_str(), &d), ZANDREL_OK);
    ASSERT_EQ(zandrel_description_vlr_count(d), 3u);
    const zandrel_vlr* e = zandrel_description_vlr(d, 2);
    EXPECT_EQ(e->extended, 1);
    EXPECT_EQ(std::string(e->user_id), "pylastest");
    EXPECT_EQ(e->record_id, 42);
    EXPECT_EQ(e->length, 16u);
    EXPECT_EQ(std::string(e->description), "just a test evlr");
    EXPECT_EQ(e->header_offset, 32305u);
    EXPECT_EQ(zandrel_description_encoding(d)->bits, 17);
    EXPECT_EQ(zandrel_description_encoding(d)->notes, 0u);
    zandrel_description_free(d);
}

TEST_F(RealDirectory, EveryFileIsDescribedWithinItsBytes) {
    // Whatever the area holds, every entry lies within the file.
    for (const TsvRow& row : read_tsv(folder() / "MANIFEST.tsv")) {
        const fs::path path = folder() / row.at("file");
        zandrel_description* d = nullptr;
        const int status = zandrel_describe(path.string().c_str(), &d);
        ASSERT_NE(d, nullptr);
        const uint64_t size = fs::file_size(path);
        for (uint32_t i = 0; i < zandrel_description_vlr_count(d); ++i) {
            const zandrel_vlr* v = zandrel_description_vlr(d, i);
            EXPECT_LE(v->payload_offset + v->length, size) << row.at("file") << " entry " << i;
        }
        if (status == ZANDREL_OK && zandrel_description_vlr_error(d) == nullptr) {
            EXPECT_EQ(zandrel_description_vlr_count(d),
                      zandrel_description_header(d)->vlr_count +
                          zandrel_description_header(d)->evlr_count)
                << row.at("file");
        }
        zandrel_description_free(d);
    }
}

} // namespace
