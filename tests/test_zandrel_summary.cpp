// zandrel summary run as a process on a delivery made from real files with a few odd ones out:
// its verdicts, its text, the merge of partial summaries against one run, the GeoJSON tile index
// read back, and the refusals.
#include "support.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace testsupport;
using nlohmann::json;

namespace {

struct Result {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs zandrel with `args` in the folder `cwd`: standard output through a pipe, standard error
// into a file.
Result run_zandrel(const std::vector<std::string>& args, const std::string& cwd = "") {
    TempDir scratch;
    const std::string err_path = scratch.file("stderr");
    std::vector<std::string> all{ZANDREL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome o = spawn(Spawn{.args = all, .cwd = cwd, .err_path = err_path});
    const Bytes err = read_file(err_path);
    return {o.status, o.out, text_of(std::string(err.begin(), err.end()))};
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Header fields of LAS 1.2, by offset.
constexpr std::size_t kFileSourceId = 4, kGuidData1 = 8, kCreationDay = 90, kCreationYear = 92,
                      kScaleX = 131, kMaxX = 179, kMinX = 187, kMaxY = 195, kMinY = 203;

// A delivery of twelve 1 km tiles in a grid of 4 x 3, named tile_<i>_<j>.las and listed row by
// row from the south: copies of the real srs_vertcs.las (WGS 84 / UTM zone 17N with NAVD88
// heights, 10 points) whose header boxes, GUIDs, file source ids and creation dates are
// rewritten. The odd ones out:
//   tile_1_0 has the GUID of tile_0_0, tile_0_2 the file source id of tile_0_1;
//   tile_2_1 has an X scale of 0.001;
//   tile_3_2 is a copy of test_utm16.las (NAD83 / UTM zone 16N) instead;
//   tile_1_2 lies 250 m east of its place, over a quarter of tile_2_2.
class SummaryDelivery : public RealLasFolder {
  protected:
    void SetUp() override {
        RealLasFolder::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const Bytes vertcs = read_file(utf8(folder() / "srs_vertcs.las"));
        const Bytes utm16 = read_file(utf8(folder() / "test_utm16.las"));
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 4; ++i) {
                const int n = j * 4 + i;
                Bytes b = i == 3 && j == 2 ? utm16 : vertcs;
                const double x = 289000 + 1000.0 * i + (i == 1 && j == 2 ? 250 : 0);
                const double y = 4320000 + 1000.0 * j;
                put<double>(b, kMinX, x);
                put<double>(b, kMaxX, x + 1000);
                put<double>(b, kMinY, y);
                put<double>(b, kMaxY, y + 1000);
                put<uint32_t>(b, kGuidData1, n == 1 ? 1000u : 1000u + n);
                put<uint16_t>(b, kFileSourceId, static_cast<uint16_t>(n == 8 ? 104 : 100 + n));
                put<uint16_t>(b, kCreationDay, 135); // 15 May
                put<uint16_t>(b, kCreationYear, 2023);
                if (i == 2 && j == 1) {
                    put<double>(b, kScaleX, 0.001);
                }
                names.push_back("tile_" + std::to_string(i) + "_" + std::to_string(j) + ".las");
                write_file(dir.file(names.back()), b);
            }
        }
    }

    Result run(const std::vector<std::string>& args) const { return run_zandrel(args, dir.name()); }

    TempDir dir;
    std::vector<std::string> names;
};

TEST_F(SummaryDelivery, VerdictsOnTheOddOnesOut) {
    const Result run = this->run(with({"summary", "--json"}, with(names, {"missing.las"})));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "");
    const json j = json::parse(run.out);
    EXPECT_EQ(j["files"], 13);
    EXPECT_EQ(j["points"], 12 * 10);
    EXPECT_EQ(j["bytes"], 11 * 1039 + 793);
    EXPECT_EQ(j["extent"]["min"], json::array({289000.0, 4320000.0, 170.58}));
    EXPECT_EQ(j["extent"]["max"], json::array({293000.0, 4323000.0, 170.76}));
    const json& p = j["properties"];
    EXPECT_EQ(p["version"], json({{"1.2", 12}}));
    EXPECT_EQ(p["point_format"], json({{"1", 12}}));
    EXPECT_EQ(p["scale"], json({{"0.01 0.01 0.01", 11}, {"0.001 0.01 0.01", 1}}));
    EXPECT_EQ(p["offset"], json({{"0 0 0", 12}})) << "-0 is 0";
    EXPECT_EQ(p["crs"], json({{"EPSG:32617+5703", 11}, {"EPSG:26916", 1}}));
    EXPECT_EQ(p["gps_time"], json({{"week", 12}}));
    EXPECT_EQ(p["software"], json({{"TerraScan", 12}}));
    EXPECT_EQ(p["creation_year"], json({{"2023", 12}}));
    EXPECT_EQ(j["mixed"], json::array({"scale", "crs"}));
    EXPECT_EQ(j["outliers"], json::parse(R"([{"file":"tile_2_1.las","properties":["scale"]},
                                              {"file":"tile_3_2.las","properties":["crs"]}])"));
    EXPECT_EQ(j["duplicates"]["guid"], json::parse(R"([["tile_0_0.las","tile_1_0.las"]])"));
    EXPECT_EQ(j["duplicates"]["file_source_id"],
              json::parse(R"([["tile_0_1.las","tile_0_2.las"]])"));
    EXPECT_EQ(j["overlaps"],
              json::parse(R"([{"a":"tile_1_2.las","b":"tile_2_2.las","area":250000.0}])"));
    EXPECT_EQ(j["overlaps_complete"], true);
    EXPECT_EQ(j["unreadable"],
              json::parse(R"([{"file":"missing.las","error":"the file cannot be opened"}])"));

    // The verdict without the unreadable file: the files do not agree (1). A tolerance of the
    // overlap's area or more leaves it out.
    EXPECT_EQ(this->run(with({"summary", "--json"}, names)).status, 1);
    const json tolerant =
        json::parse(this->run(with({"summary", "--json", "--overlap", "250000"}, names)).out);
    EXPECT_EQ(tolerant["overlaps"], json::array());
    EXPECT_EQ(tolerant["overlap_tolerance"], 250000.0);
    EXPECT_EQ(
        json::parse(
            this->run(with({"summary", "--json", "--overlap", "249999.5"}, names)).out)["overlaps"]
            .size(),
        1u);
    // Eleven of the tiles alone agree on everything that must agree; their duplicates remain.
    std::vector<std::string> agreeing = names;
    agreeing.erase(agreeing.begin() + 11);
    agreeing.erase(agreeing.begin() + 6);
    const json fewer = json::parse(this->run(with({"summary", "--json"}, agreeing)).out);
    EXPECT_EQ(fewer["mixed"], json::array());
    EXPECT_EQ(fewer["outliers"], json::array());
}

TEST_F(SummaryDelivery, TextReport) {
    const Result run = this->run(with({"summary"}, with(names, {"missing.las"})));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, R"(Delivery
  Files                 13
  Read                  12
  Points                120
  Bytes                 12222
  Extent Min            289000 4320000 170.58
  Extent Max            293000 4323000 170.76

Properties (files: value)
  Version               12  1.2
  Point Format          12  1
  Record Length         12  28
  Scale                 11  0.01 0.01 0.01
                         1  0.001 0.01 0.01  (outliers)
  Offset                12  0 0 0
  Coordinate System     11  EPSG:32617+5703
                         1  EPSG:26916  (outliers)
  GPS Time              12  week
  Global Encoding       12  none
  Compression           12  none
  Generating Software   12  TerraScan
  Creation Year         12  2023

Outliers (alone in a minority)
  tile_2_1.las  Scale
  tile_3_2.las  Coordinate System

Shared GUIDs
  000003e8-0000-0000-0000-000000000000  tile_0_0.las
                                        tile_1_0.las

Shared File Source IDs
  104  tile_0_1.las
       tile_0_2.las

Overlaps (area: files; above 0)
  250000  tile_1_2.las  tile_2_2.las

Could Not Be Read
  missing.las: the file cannot be opened

  Verdict               mixed Scale, Coordinate System; 1 GUID shared; 1 file source id shared; 1 overlap; 1 file not read
)");
}

// Summaries of the parts of the delivery merged are the summary of the whole, in JSON and in
// text, with any number of parts (more parts than files too, some of them then empty).
TEST_F(SummaryDelivery, MergeOfPartsIsOneRun) {
    const std::vector<std::string> files = with(names, {"missing.las"});
    const Result whole_json = this->run(with({"summary", "--json"}, files));
    const Result whole_text = this->run(with({"summary"}, files));
    for (const int parts : {1, 2, 3, 5, 15}) {
        SCOPED_TRACE(parts);
        std::vector<std::string> merge{"summary", "--merge"};
        for (int k = 1; k <= parts; ++k) {
            const std::string shard = std::to_string(k) + "/" + std::to_string(parts);
            const Result part = this->run(with({"summary", "--json", "--shard", shard}, files));
            EXPECT_LE(part.status, 2) << shard << " ended as no status says";
            const std::string name = "part-" + std::to_string(k) + ".json";
            write_file(dir.file(name), Bytes(part.out.begin(), part.out.end()));
            merge.push_back(name);
        }
        // An empty part (a shard of no file that printed nothing) is a summary of no file.
        write_file(dir.file("empty.json"), Bytes{});
        merge.push_back("empty.json");
        const Result json_merge = this->run(with(merge, {"--json"}));
        EXPECT_EQ(json_merge.status, whole_json.status);
        EXPECT_EQ(json_merge.out, whole_json.out);
        const Result text_merge = this->run(merge);
        EXPECT_EQ(text_merge.status, whole_text.status);
        EXPECT_EQ(text_merge.out, whole_text.out);
        // The merge of merges is the same again.
        write_file(dir.file("merged.json"), Bytes(json_merge.out.begin(), json_merge.out.end()));
        EXPECT_EQ(this->run({"summary", "--json", "--merge", "merged.json"}).out, whole_json.out);
    }
}

// The tile index read back: a polygon per tile with a coordinate system, in WGS 84 longitude and
// latitude, its properties and the check's verdict; a file without a coordinate system left out
// and named.
TEST_F(SummaryDelivery, TileIndexInLongitudeAndLatitude) {
    fs::copy_file(folder() / "simple.las", dir.path() / "simple.las");
    write_file(dir.file("check.jsonl"), [] {
        const std::string lines =
            R"({"file":"tile_0_0.las","status":"ok","rules":[],"errors":0,"warnings":1})"
            "\n\n"
            R"({"file":"tile_1_0.las","status":"fails","rules":[],"errors":3,"warnings":0})"
            "\r\n"
            R"({"file":"elsewhere.las","status":"ok","rules":[],"errors":0,"warnings":0})"
            "\n";
        return Bytes(lines.begin(), lines.end());
    }());
    const Result run =
        this->run(with({"summary", "--json", "--index", "tiles.geojson", "--check", "check.jsonl"},
                       with(names, {"simple.las"})));
#ifdef _WIN32
    // The Windows build has no PROJ: nothing is read, nothing written.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--index needs PROJ"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "tiles.geojson"));
    return;
#endif
    EXPECT_EQ(run.status, 1) << run.err;
    const json summary = json::parse(run.out);
    EXPECT_EQ(summary["index"]["file"], "tiles.geojson");
    EXPECT_EQ(summary["index"]["tiles"], 12);
    ASSERT_EQ(summary["index"]["left_out"].size(), 1u);
    EXPECT_EQ(summary["index"]["left_out"][0]["file"], "simple.las");
    EXPECT_EQ(summary["index"]["left_out"][0]["reason"],
              "no coordinate system with an EPSG code or a WKT text");

    const Bytes bytes = read_file(dir.file("tiles.geojson"));
    const json index = json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(index["type"], "FeatureCollection");
    ASSERT_EQ(index["features"].size(), 12u);
    EXPECT_FALSE(fs::exists(dir.path() / "tiles.geojson.part"));
    const json& first = index["features"][0];
    EXPECT_EQ(first["type"], "Feature");
    EXPECT_EQ(first["properties"], json::parse(R"({"file":"tile_0_0.las","points":10,
        "version":"1.2","point_format":1,"crs":"EPSG:32617+5703","creation":"2023-05-15",
        "status":"ok","errors":0,"warnings":1})"));
    EXPECT_EQ(index["features"][1]["properties"]["status"], "fails");
    EXPECT_EQ(index["features"][1]["properties"]["errors"], 3);
    EXPECT_TRUE(index["features"][2]["properties"]["status"].is_null());

    // tile_0_0 spans 289000 to 290000 east and 4320000 to 4321000 north in UTM zone 17N. Its
    // corners in WGS 84, from PROJ's cs2cs (which writes latitude first):
    //   printf '289000 4320000\n290000 4320000\n290000 4321000\n289000 4321000\n' |
    //     cs2cs -f %.9f EPSG:32617 EPSG:4326
    const double corners[4][2] = {{-83.436690605, 39.003592452},
                                  {-83.425151977, 39.003833007},
                                  {-83.425459614, 39.012836260},
                                  {-83.436999703, 39.012595627}};
    const json& geometry = first["geometry"];
    EXPECT_EQ(geometry["type"], "Polygon");
    ASSERT_EQ(geometry["coordinates"].size(), 1u);
    const json& ring = geometry["coordinates"][0];
    ASSERT_GE(ring.size(), 5u);
    EXPECT_EQ(ring.front(), ring.back()) << "a closed ring";
    std::size_t at = 0;
    for (const auto& corner : corners) {
        while (at < ring.size() && !(std::fabs(ring[at][0].get<double>() - corner[0]) < 1e-7 &&
                                     std::fabs(ring[at][1].get<double>() - corner[1]) < 1e-7)) {
            ++at;
        }
        EXPECT_LT(at, ring.size()) << "corner " << corner[0] << " " << corner[1] << " in turn";
    }
    // Counterclockwise, as RFC 7946 wants an outer ring.
    double twice_area = 0;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
        twice_area += ring[k][0].get<double>() * ring[k + 1][1].get<double>() -
                      ring[k + 1][0].get<double>() * ring[k][1].get<double>();
    }
    EXPECT_GT(twice_area, 0);

    // The merge of the parts' summaries writes the same index.
    for (const char* shard : {"1/2", "2/2"}) {
        const Result part = this->run(with({"summary", "--json", "--shard", shard}, names));
        write_file(dir.file(std::string("part") + shard[0] + ".json"),
                   Bytes(part.out.begin(), part.out.end()));
    }
    const Result merged =
        this->run({"summary", "--merge", "--index", "merged.geojson", "part1.json", "part2.json"});
    EXPECT_EQ(merged.status, 1) << merged.err;
    const Result direct = this->run(with({"summary", "--index", "direct.geojson"}, names));
    EXPECT_EQ(read_file(dir.file("merged.geojson")), read_file(dir.file("direct.geojson")));
}

// Bad usage, partial summaries and check results that are not what they claim: a message on
// standard error, status 2, no report and no index.
TEST_F(SummaryDelivery, Refusals) {
    const Result part = this->run(with({"summary", "--json"}, names));
    const auto write = [&](const std::string& name, const std::string& text) {
        write_file(dir.file(name), Bytes(text.begin(), text.end()));
    };
    write("half.json", part.out.substr(0, part.out.size() / 2));
    std::string miscounted = part.out;
    miscounted.replace(0, 11, "{\"files\":99");
    write("miscounted.json", miscounted);
    write("other.json", R"({"files":1,"rows":[]})");
    write("check.jsonl", "{\"file\":\"a.las\",\"status\":\"ok\"}\n{\"file\":\"b.las\"}\n");
    write("notes.txt", "some notes\n");
    // A list cut short by a name longer than any list holds: a report of the names before it
    // would pass for the whole delivery.
    write("long.list", names[0] + "\n" + std::string((1u << 20) + 1, 'x') + "\n" + names[1] + "\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string said; // in the message
    };
    const std::vector<Case> cases{
        {"not_json", {"summary", "--merge", "notes.txt"}, "not JSON"},
        {"cut_in_half", {"summary", "--merge", "half.json"}, "not JSON"},
        {"miscounted", {"summary", "--merge", "miscounted.json"}, "counts 99 files but lists 12"},
        {"other_json", {"summary", "--merge", "other.json"}, "has no \"tiles\""},
        {"missing_part", {"summary", "--merge", "none.json"}, "cannot read the partial summary"},
        {"list_cut_short", {"summary", "--files-from", "long.list"}, "not read further"},
        {"merge_list_cut_short",
         {"summary", "--merge", "--files-from", "long.list"},
         "not read further"},
        {"merge_and_shard", {"summary", "--merge", "--shard", "1/2", "half.json"}, "excludes"},
        {"check_without_index", {"summary", "--check", "check.jsonl", names[0]}, "requires"},
        {"bad_check_line",
         {"summary", "--index", "t.geojson", "--check", "check.jsonl", names[0]},
#ifdef _WIN32
         "--index needs PROJ"}, // which comes first
#else
         "line 2"},
#endif
        {"index_named_las", {"summary", "--index", "t.LAZ", names[0]}, "point cloud"},
        {"negative_overlap", {"summary", "--overlap", "-1", names[0]}, "area of 0 or more"},
        {"overlap_not_a_number", {"summary", "--overlap", "nan", names[0]}, "area of 0 or more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = this->run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "t.geojson"));
    EXPECT_FALSE(fs::exists(dir.path() / "t.LAZ"));
}

// An index whose name is taken by something else than a file (a folder, a FIFO) is refused
// before anything is read, and the thing is left as it was; one that cannot be written when the
// report comes (its folder is missing) is trouble, and the report still comes.
TEST_F(SummaryDelivery, IndexThatCannotBeWritten) {
    SKIP_ON_WINDOWS("the Windows build has no PROJ, and refuses --index before it reads");
#ifndef _WIN32
    fs::create_directory(dir.path() / "folder.geojson");
    ASSERT_EQ(mkfifo(dir.file("fifo.geojson").c_str(), 0600), 0);
    for (const char* name : {"folder.geojson", "fifo.geojson"}) {
        SCOPED_TRACE(name);
        const Result r = this->run(with({"summary", "--index", name}, names));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder.geojson"));
    EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo.geojson"));
#endif
    const Result r = this->run(with({"summary", "--json", "--index", "none/tiles.geojson"}, names));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot write the index none/tiles.geojson: it cannot be created"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(json::parse(r.out)["index"].contains("error"));
}

// Through a symbolic link the file it names gets the index; a file left at the name of the part
// (by a run that was stopped, or as a link to another file) is replaced, never written through.
TEST_F(SummaryDelivery, IndexThroughALinkAndOverAStalePart) {
    SKIP_ON_WINDOWS("the Windows build has no PROJ");
    write_file(dir.file("kept.txt"), Bytes{'k'});
    write_file(dir.file("real.geojson"), Bytes{'o', 'l', 'd'});
    fs::create_symlink("real.geojson", dir.path() / "link.geojson");
    fs::create_symlink("kept.txt", dir.path() / "real.geojson.part");
    const Result r = this->run(with({"summary", "--index", "link.geojson"}, names));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.geojson"));
    const Bytes index = read_file(dir.file("real.geojson"));
    EXPECT_EQ(json::parse(index.begin(), index.end())["features"].size(), 12u);
    EXPECT_EQ(read_file(dir.file("kept.txt")), Bytes{'k'});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "real.geojson.part")));
}

// Header texts and names reach a terminal with their controls escaped.
TEST_F(SummaryDelivery, TextsEscapedOnATerminal) {
    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
    Bytes b = read_file(dir.file(names[0]));
    const char software[] = "Terra\x1b]0;x\x07Scan";
    std::memcpy(&b[58], software, sizeof software);
    write_file(dir.file(names[0]), b);
    const Outcome tty =
        run_program({"/usr/bin/script", "-qec",
                     std::string(ZANDREL_PATH) + " summary " + dir.file(names[0]), "/dev/null"});
    EXPECT_NE(tty.out.find("Terra\\x1b]0;x\\x07Scan"), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.find('\x1b'), std::string::npos);
}

// The GPS time encoding of LAS 1.5 files, made from the real test1_4.las (format 6, standard
// time and WKT: global encoding 17): standard time is the same value in 1.4 and 1.5, and the
// time offset flag (bit 6) is a value of its own with its offset; a 1.5 file of point format 1
// is described, its encoding included.
TEST_F(SummaryDelivery, GpsTimeEncodingOfLas15) {
    const Bytes las14 = read_file(utf8(folder() / "test1_4.las"));
    write_file(dir.file("v14.las"), las14);
    write_file(dir.file("standard.las"), las15_from_14(las14, {.global_encoding = 0x11}));
    write_file(dir.file("offset.las"),
               las15_from_14(las14, {.time_offset = 1250, .global_encoding = 0x51}));
    write_file(dir.file("invalid.las"), las15_from_14(las14, {.global_encoding = 0x50}));
    Bytes retired = las15_from_14(las14, {.time_offset = 1250, .global_encoding = 0x51});
    retired[104] = 1; // point format 1, retired in 1.5
    write_file(dir.file("retired.las"), retired);
    const Result run = this->run({"summary", "--json", "v14.las", "standard.las", "offset.las",
                                  "invalid.las", "retired.las"});
    const json j = json::parse(run.out);
    const json& p = j["properties"];
    EXPECT_EQ(p["version"], json({{"1.4", 1}, {"1.5", 4}})) << run.out;
    EXPECT_EQ(p["gps_time"], json({{"standard", 2}, {"offset 1250", 2}, {"invalid", 1}}));
    EXPECT_EQ(p["global_encoding"], json({{"standard GPS time, WKT", 2},
                                          {"standard GPS time, WKT, time offset", 2},
                                          {"WKT, time offset", 1}}));
    EXPECT_EQ(j["mixed"], json::array({"version", "point_format", "gps_time"}));
    EXPECT_EQ(j["unreadable"], json::array());
}

} // namespace
