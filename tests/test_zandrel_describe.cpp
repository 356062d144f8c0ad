// zandrel info as a process on what a file says about itself: the coordinate system with PROJ's
// names, the VLR directory and its meanings, the malformed record, the encoding notes; the texts
// of the file escaped on a terminal only; the real files with their declared codes.
#include "support.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace testsupport;
using nlohmann::json;

namespace {

// zandrel with `args` and, when given, PROJ pointed at `proj_data`; standard output captured,
// standard error dropped.
Outcome zandrel(const std::vector<std::string>& args, const char* proj_data = nullptr) {
    // The binary path goes first, as the program name, and the caller's arguments follow it
    // unchanged.
    std::vector<std::string> all{ZANDREL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // Standard error goes to a file in a scratch folder, so that only standard output reaches the
    // Outcome and the row checks see no diagnostics.
    TempDir scratch;
    Spawn how{.args = all, .err_path = scratch.file("stderr")};
    if (proj_data != nullptr) {
        // Both variable names are set, so PROJ finds the given folder whichever of the two it
        // reads.
        how.env = {{"PROJ_DATA", proj_data}, {"PROJ_LIB", proj_data}};
    }
    return spawn(how);
}

// Runs "info --json" and parses its output. The status check does not stop the test, so a failing
// run still reaches the parse, and a non-JSON output makes the parse throw.
json info_json(const std::string& path) {
    const Outcome o = zandrel({"info", "--json", path});
    EXPECT_EQ(o.status, 0) << o.out;
    return json::parse(o.out);
}

// The rows after "File Size": what info adds to the header.
std::string description_rows(const std::string& out) {
    const std::size_t at = out.find("  File Size");
    // With no "File Size" row this gives an empty string, so a comparison with expected rows fails
    // visibly rather than matching part of the output.
    return at == std::string::npos ? "" : out.substr(out.find('\n', at) + 1);
}

// A LAS 1.2 file of format 1, no point, with one VLR (user id, record id, payload) after the
// 227-byte header; the VLR count at 100 is `count`.
Bytes with_vlr(std::string_view user, uint16_t id, std::string_view payload, uint32_t count = 1,
               std::string_view description = "a record") {
    // make_header gives the 227-byte LAS 1.2 header, and one zero-filled 54-byte VLR header is
    // appended after it.
    Bytes out = header_bytes(make_header(2, 1));
    out.resize(227 + 54, 0);
    // User id at VLR byte 2, record id at 18, payload length at 20, description at 22, as laid out
    // by LAS. The copies assume a user id of at most 16 bytes and a description of at most 32.
    std::memcpy(&out[227 + 2], user.data(), user.size());
    put<uint16_t>(out, 227 + 18, id);
    put<uint16_t>(out, 227 + 20, static_cast<uint16_t>(payload.size()));
    std::memcpy(&out[227 + 22], description.data(), description.size());
    out.insert(out.end(), payload.begin(), payload.end());
    // With no points, the offset to point data is the end of the file. For example, a 6-byte
    // payload gives 227 + 54 + 6 = 287.
    put<uint32_t>(out, 96, static_cast<uint32_t>(out.size()));
    put<uint32_t>(out, 100, count);
    // Sets the point record count at byte 107 to zero, matching the file's lack of points.
    put<uint32_t>(out, 107, 0);
    return out;
}

// The projected WKT carries no AUTHORITY clause, so any EPSG code must come from PROJ identifying
// it. The appended NUL ends the record text as LAS expects.
const std::string kUtm17NoAuthority =
    std::string("PROJCS[\"WGS 84 / UTM zone 17N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID["
                "\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\","
                "0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],PARAMETER["
                "\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",-81],PARAMETER["
                "\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],PARAMETER["
                "\"false_northing\",0],UNIT[\"metre\",1]]") +
    '\0';

// zandrel is built with PROJ, except on Windows (Debian has no PROJ for MinGW): there, whether a
// WKT reads is unknown (null).
#ifdef _WIN32
constexpr bool kWithProj = false;
#else
// Compared against "wkt_valid": a build without PROJ reports null there instead of true or false.
constexpr bool kWithProj = true;
#endif

// PROJ's database is there when it names a code (CI installs it; elsewhere the name checks
// skip).
bool proj_has_data() {
    // The probe runs once per test process, on the first call; later calls reuse the stored
    // answer.
    static const bool has = [] {
        TempDir dir;
        const std::string path = dir.file("p.las");
        // One key: 3072 (00 0c) = 32617 (69 7f).
        write_file(path, with_vlr("LASF_Projection", 34735,
                                  std::string("\1\0\1\0\0\0\1\0\0\x0c\0\0\1\0\x69\x7f", 16)));
        // A non-null name means PROJ resolved the code through its database.
        return !info_json(path)["crs"]["horizontal_name"].is_null();
    }();
    return has;
}

// Builds a GeoTIFF key directory of 32 bytes, four 8-byte groups, which matches the "32 bytes" of
// the expected VLR row; the last key refers to record 34737, which the file never gets.
TEST(ZandrelDescribe, GeoTiffRowsExactly) {
    TempDir dir;
    // Keys 3072 = 32617 (0x7f69), 4096 = 5703 (0x1647) and 1026 from 5 ASCII bytes at 0.
    std::string keys("\1\0\1\0\0\0\3\0", 8);
    keys += std::string("\0\x0c\0\0\1\0\x69\x7f", 8);
    keys += std::string("\0\x10\0\0\1\0\x47\x16", 8);
    keys += std::string("\x02\x04\xb1\x87\5\0\0\0", 8);
    const std::string path = dir.file("k.las");
    // The payload holds four 8-byte groups, 32 bytes in all.
    write_file(path, with_vlr("LASF_Projection", 34735, keys));
    const Outcome o = zandrel({"info", path});
    EXPECT_EQ(o.status, 0);
    // A directory with a faulty key gives no codes; its keys up to the faulty one are listed.
    EXPECT_EQ(description_rows(o.out),
              "  Compression           none\n"
              "  Encoding Bits         none\n"
              "  Coordinate System     GeoTIFF keys, VLR 0\n"
              "  Horizontal EPSG       none\n"
              "  Vertical EPSG         none\n"
              "  VLR Error             VLR 0: GeoTIFF key 2 (1026) points into record 34737, "
              "which the file lacks\n"
              "  VLR 0                 LASF_Projection 34735, 32 bytes: a record\n"
              "    Key 3072            ProjectedCSTypeGeoKey 32617\n"
              "    Key 4096            VerticalCSTypeGeoKey 5703\n"
              "    Key 1026            GTCitationGeoKey in record 34737 at 0, 5 values\n");
}

TEST(ZandrelDescribe, MalformedAreaStillDescribesTheHeader) {
    TempDir dir;
    // One record of 6 bytes, a count of 40: record 1 would start at 227 + 54 + 6 = 287.
    const std::string path = dir.file("m.las");
    write_file(path, with_vlr("owner", 7, std::string("hello\0", 6), 40));
    const Outcome text = zandrel({"info", path});
    EXPECT_EQ(text.status, 0);
    // The header row shows the declared count of 40 even though only one record could be read.
    EXPECT_NE(text.out.find("  VLR Count             40\n"), std::string::npos) << text.out;
    EXPECT_EQ(description_rows(text.out),
              "  Compression           none\n"
              "  Encoding Bits         none\n"
              "  Coordinate System     none\n"
              "  VLR Error             VLR 1: its 54-byte header at 287 runs past the end of the "
              "file\n"
              "  VLR 0                 owner 7, 6 bytes: a record\n");
    // The JSON view of the same file still reports "ok": a broken VLR area is described, not
    // treated as a failure.
    const json j = info_json(path);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["vlr_error"]["index"], 1);
    EXPECT_EQ(j["vlr_error"]["extended"], false);
    EXPECT_EQ(j["vlr_error"]["reason"], "header");
    ASSERT_EQ(j["vlrs"].size(), 1u);
    // The payload offset of 281 is 227 + 54, right after the single VLR header.
    EXPECT_EQ(j["vlrs"][0], json::parse(R"({"user_id":"owner","record_id":7,"length":6,
        "description":"a record","extended":false,"payload_offset":281})"));
    EXPECT_TRUE(j["crs"]["source"].is_null());
    EXPECT_TRUE(j["crs"]["wkt"].is_null());
}

// The code is absent from the text, so "horizontal_epsg" stays null while PROJ's match is reported
// in separate fields.
TEST(ZandrelDescribe, WktWithoutAuthorityIsIdentifiedApart) {
    TempDir dir;
    const std::string path = dir.file("w.las");
    write_file(path, with_vlr("LASF_Projection", 2112, kUtm17NoAuthority));
    const json crs = info_json(path)["crs"];
    EXPECT_EQ(crs["source"], "wkt");
    EXPECT_TRUE(crs["horizontal_epsg"].is_null());
    // Validity is checked before the skip, so it is tested even on machines without a PROJ
    // database.
    EXPECT_EQ(crs["wkt_valid"], kWithProj ? json(true) : json());
    if (!proj_has_data()) {
        GTEST_SKIP() << "no PROJ database";
    }
    EXPECT_EQ(crs["identified_epsg"], 32617);
    EXPECT_GE(crs["identified_confidence"].get<int>(), 50);
    // The name stays null even though PROJ identified a code, since it follows the declared code,
    // which is absent.
    EXPECT_TRUE(crs["horizontal_name"].is_null());
}

TEST(ZandrelDescribe, WithoutProjDataNamesAreNull) {
    TempDir dir;
    const std::string path = dir.file("w.las");
    write_file(path,
               with_vlr("LASF_Projection", 2112,
                        "GEOGCS[\"WGS 84\",AUTHORITY[\"EPSG\",\"4326\"]]" + std::string(1, '\0')));
    // PROJ is pointed at a folder that does not exist: the code is still read from the AUTHORITY
    // clause, but no name can be looked up.
    const Outcome o = zandrel({"info", "--json", path}, dir.file("no-such-folder").c_str());
    ASSERT_EQ(o.status, 0);
    const json crs = json::parse(o.out)["crs"];
    EXPECT_EQ(crs["horizontal_epsg"], 4326);
    EXPECT_TRUE(crs["horizontal_name"].is_null());
}

TEST(ZandrelDescribe, WholeWktOnlyWithTheFlag) {
    TempDir dir;
    const std::string path = dir.file("w.las");
    write_file(path,
               with_vlr("LASF_Projection", 2112,
                        std::string("GEOGCS[\"WGS 84\",\n  AUTHORITY[\"EPSG\",\"4326\"]]\0", 45)));
    const Outcome first = zandrel({"info", path});
    // Without --wkt only the first line of the WKT is shown, and the next row ("  VLR 0") follows
    // it directly.
    EXPECT_NE(first.out.find("  WKT                   GEOGCS[\"WGS 84\",\n  VLR 0"),
              std::string::npos)
        << first.out;
    const Outcome whole = zandrel({"info", "--wkt", path});
    EXPECT_NE(whole.out.find("  WKT                   GEOGCS[\"WGS 84\",\n  "
                             "AUTHORITY[\"EPSG\",\"4326\"]]\n  VLR 0"),
              std::string::npos)
        << whole.out;

    // On a terminal the line ends are lines, under the first one; other controls stay escaped.
    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
    const std::string lines = dir.file("lines.las");
    write_file(lines,
               with_vlr("LASF_Projection", 2112,
                        std::string("GEOGCS[\"WGS 84\",\r\n"
                                    "\tDATUM[\"\x1b[2J\"],\r\rAUTHORITY[\"EPSG\",\"4326\"]]\n") +
                            '\0'));
    // script(1) runs the command under a pseudo-terminal and discards its own log in /dev/null, so
    // zandrel sees a terminal on its output.
    const Outcome tty =
        run_program({"/usr/bin/script", "-qec", std::string(ZANDREL_PATH) + " info --wkt " + lines,
                     "/dev/null"});
    // 24 spaces is the width of the label column ("  WKT" padded), so continuation lines line up
    // under the value.
    const std::string under(24, ' ');
    // The terminal ends each line with CR LF.
    EXPECT_NE(tty.out.find("  WKT                   GEOGCS[\"WGS 84\",\r\n" + under +
                           "\\x09DATUM[\"\\x1b[2J\"],\r\n" + under + "\r\n" + under +
                           "AUTHORITY[\"EPSG\",\"4326\"]]\r\n  VLR 0"),
              std::string::npos)
        << tty.out;
}

// The same texts must come out as raw bytes through a pipe and escaped on a terminal.
TEST(ZandrelDescribe, FileTextsEscapedOnATerminalOnly) {
    TempDir dir;
    const std::string owner = dir.file("o.las");
    // The user id carries ESC and BEL and the description a DEL, with an empty payload, so only
    // the header texts are exercised.
    write_file(owner, with_vlr("own\x1b]0;x\x07", 3, "", 1, "desc\x7f"));
    const std::string text = dir.file("t.las");
    write_file(text, with_vlr("LASF_Spec", 3, std::string("text\x1b[2J\0", 9)));
    const Outcome piped = zandrel({"info", owner, text});
    EXPECT_NE(piped.out.find("  VLR 0                 own\x1b]0;x\x07 3, 0 bytes: desc\x7f\n"),
              std::string::npos)
        << piped.out;
    EXPECT_NE(piped.out.find("    Text                text\x1b[2J\n"), std::string::npos);
    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
    const Outcome tty =
        run_program({"/usr/bin/script", "-qec",
                     std::string(ZANDREL_PATH) + " info " + owner + " " + text, "/dev/null"});
    EXPECT_NE(tty.out.find("own\\x1b]0;x\\x07 3, 0 bytes: desc\\x7f"), std::string::npos)
        << tty.out;
    EXPECT_NE(tty.out.find("    Text                text\\x1b[2J"), std::string::npos);
    // No raw ESC byte may reach the terminal anywhere in the output.
    EXPECT_EQ(tty.out.find('\x1b'), std::string::npos);
}

TEST(ZandrelDescribe, EncodingNotes) {
    TempDir dir;
    // LAS 1.4 format 6, the WKT bit set, GeoTIFF keys and no WKT record.
    Bytes file = with_vlr("LASF_Projection", 34735, std::string("\1\0\1\0\0\0\0\0", 8));
    // Byte 25 is the minor version, 104 the point format, 105 the record length (30 for format 6),
    // and 6 the global encoding, where 0x11 sets the GPS standard time and WKT bits.
    file[25] = 4;
    file[104] = 6;
    put<uint16_t>(file, 105, 30);
    put<uint16_t>(file, 6, 0x11);
    // The 1.4 block is 375 bytes: the VLR moves after it.
    Bytes v14(file.begin(), file.begin() + 227);
    v14.resize(375, 0);
    put<uint16_t>(v14, 94, 375);
    v14.insert(v14.end(), file.begin() + 227, file.end());
    // The VLR has moved, so the offset to point data is recomputed as the new end of the file.
    put<uint32_t>(v14, 96, static_cast<uint32_t>(v14.size()));
    const std::string path = dir.file("n.las");
    write_file(path, v14);
    const Outcome o = zandrel({"info", path});
    EXPECT_NE(o.out.find("  Encoding Bits         standard GPS time, WKT\n"
                         "  Note                  point format 6 to 10 without a WKT record\n"
                         "  Note                  the WKT bit is set, but no WKT record\n"
                         "  Note                  GeoTIFF keys, but the WKT bit is set\n"),
              std::string::npos)
        << o.out;
    const json j = info_json(path);
    // The JSON notes appear in the same order as the text rows.
    EXPECT_EQ(j["notes"], json::parse(R"(["format_without_wkt","wkt_bit_without_wkt",
        "geotiff_with_wkt_bit"])"));
    EXPECT_EQ(j["encoding"]["wkt"], true);
    EXPECT_EQ(j["encoding"]["gps_standard_time"], true);
}

// --- the real files

struct RealCase {
    const char* name;
    const char* file;
    const char* source;
    uint32_t horizontal, vertical; // 0: null
    const char* horizontal_name;   // nullptr: null
    const char* vertical_name;
    int wkt_valid;         // -1: null
    const char* vlr_error; // reason, or nullptr
};

// RealLasFolder supplies folder(), the folder of real LAS files each case names.
class ZandrelRealCrs : public RealLasFolder, public testing::WithParamInterface<RealCase> {};

TEST_P(ZandrelRealCrs, CodesNamesAndChecks) {
    const RealCase& c = GetParam();
    const std::string path = (folder() / c.file).string();
    const json j = info_json(path);
    const json& crs = j["crs"];
    EXPECT_EQ(crs["source"], c.source);
    // A zero code in a case stands for null in the JSON.
    const auto code = [](uint32_t n) { return n == 0 ? json() : json(n); };
    EXPECT_EQ(crs["horizontal_epsg"], code(c.horizontal));
    EXPECT_EQ(crs["vertical_epsg"], code(c.vertical));
    // Expects null when the case says -1 or the build lacks PROJ; otherwise expects the boolean of
    // the case.
    EXPECT_EQ(crs["wkt_valid"], c.wkt_valid < 0 || !kWithProj ? json() : json(c.wkt_valid == 1));
    // Compares only the error reason, or null when the file's VLR area reads without error.
    EXPECT_EQ(j["vlr_error"].is_null() ? json() : j["vlr_error"]["reason"],
              c.vlr_error ? json(c.vlr_error) : json());
    // Each declared VLR and EVLR must be listed, even in the file with a VLR error.
    EXPECT_EQ(j["vlrs"].size(),
              j["vlr_count"].get<std::size_t>() + j["evlr_count"].get<std::size_t>());
    // Names need PROJ's database; without it only the codes and checks run.
    if (proj_has_data()) {
        const auto name = [](const char* s) { return s ? json(s) : json(); };
        EXPECT_EQ(crs["horizontal_name"], name(c.horizontal_name));
        EXPECT_EQ(crs["vertical_name"], name(c.vertical_name));
    }
}

// autzen_bmx keeps its codes despite a "wkt_zero" VLR error, and warsaw_small's WKT gives no code
// and fails PROJ's check.
INSTANTIATE_TEST_SUITE_P(
    Files, ZandrelRealCrs,
    testing::Values(
        RealCase{"srs", "srs.las", "geotiff", 32617, 0, "WGS 84 / UTM zone 17N", nullptr, -1,
                 nullptr},
        RealCase{"srs_vertcs", "srs_vertcs.las", "geotiff", 32617, 5703, "WGS 84 / UTM zone 17N",
                 "NAVD88 height", -1, nullptr},
        RealCase{"test_utm16", "test_utm16.las", "geotiff", 26916, 0, "NAD83 / UTM zone 16N",
                 nullptr, -1, nullptr},
        RealCase{"epsg_4326", "epsg_4326.las", "geotiff", 4326, 0, "WGS 84", nullptr, -1, nullptr},
        RealCase{"n1815", "1815.las", "geotiff", 6580, 5703,
                 "NAD83(2011) / Texas Centric Lambert Conformal", "NAVD88 height", -1, nullptr},
        RealCase{"test1_4", "test1_4.las", "wkt", 2903, 5703,
                 "NAD83(HARN) / New Mexico Central (ftUS)", "NAVD88 height", 1, nullptr},
        RealCase{"w_evlr", "1_4_w_evlr.las", "wkt", 2903, 5703,
                 "NAD83(HARN) / New Mexico Central (ftUS)", "NAVD88 height", 1, nullptr},
        RealCase{"autzen_bmx", "autzen-bmx-2023.las", "wkt", 2991, 6360, "NAD83 / Oregon LCC (m)",
                 "NAVD88 height (ftUS)", 1, "wkt_zero"},
        RealCase{"warsaw_small", "warsaw_small.las", "wkt", 0, 0, nullptr, nullptr, 0, nullptr},
        RealCase{"autzen_trim", "autzen_trim.las", "wkt", 0, 0, nullptr, nullptr, 1, nullptr}),
    CaseName());

} // namespace
