// zandrel run as a process: exact output and exit status of each subcommand, its JSON read back,
// the real LAS files verified and rebuilt on copies, the order of results whatever the number of
// threads, and the progress line on a terminal only.
#include "support.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace testsupport;
using nlohmann::json;

namespace {

// Outcome of one zandrel run: exit status, standard output as captured through the pipe, and
// standard error read back from a file once the run has returned its status.
struct Result {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs zandrel with `args`: standard output through a pipe, standard error into a file.
Result run_zandrel(const std::vector<std::string>& args) {
    // Each run gets its own scratch folder, so the stderr file of one run is never read by the
    // next, and the folder goes when this function returns.
    TempDir scratch;
    const std::string err_path = scratch.file("stderr");
    // ZANDREL_PATH becomes the first argument and `args` follow unchanged, so an empty `args` runs
    // zandrel with no arguments at all, as the bad-usage test needs.
    std::vector<std::string> all{ZANDREL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome o = spawn(Spawn{.args = all, .err_path = err_path});
    const Bytes err = read_file(err_path);
    return {o.status, o.out, text_of(std::string(err.begin(), err.end()))};
}

// std::to_chars with neither format nor precision writes the shortest text that reads back to the
// same double, e.g. 0.1 as "0.1", not 0.10000000000000001. The string ends at the returned ptr, so
// no terminator is written; 64 bytes hold any double in this form. Tests build expected bounds
// with it.
std::string shortest(double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A file of (1, minor, format) whose header counts and bounds are those of its points.
struct Fixture {
    // Filled by the constructor from `points`; tests then change single fields to make the header
    // disagree with its records.
    LAS12Header header;
    // Return numbers 1, 2 and 2 give the by-return counts [1 2 0 0 0] that the expected outputs
    // hold.
    std::vector<Point> points{{100, 200, 300, 1}, {-50, 400, 10, 2}, {250, -10, 20, 2}};
    // Bytes written after the last record, fewer than one record; the tools report them as a
    // trailing fragment instead of counting a point.
    Bytes fragment;

    // `header` is declared before `points`, so it is built first, and `points` already holds its
    // default three when the body runs. The defaults give version 1.2 and format 1, whose records
    // are 28 bytes long.
    explicit Fixture(uint8_t minor = 2, uint8_t format = 1) : header(make_header(minor, format)) {
        LAS12Header& h = header;
        // Counts and bounds are set only here: a test that replaces `points` later must reset them
        // by hand, as the progress test does.
        h.NumberOfPointReturns = static_cast<uint32_t>(points.size());
        std::memset(h.NumberOfPointsByReturn, 0, sizeof h.NumberOfPointsByReturn);
        // lo starts at INT32_MAX and hi at INT32_MIN so the first point replaces both; with no
        // points these extremes would reach the bounds.
        int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX},
                hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
        for (const Point& p : points) {
            // return_number counts from 1; a return number of 0 or above 5 would index outside the
            // five counts.
            ++h.NumberOfPointsByReturn[p.return_number - 1];
            const int32_t v[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
        // Bounds are stored scaled: raw value times scale plus offset. With the X scale 0.01 and
        // offset 500000 that the info test prints, MinX = -50 * 0.01 + 500000 = 499999.5 and MaxX
        // = 250 * 0.01 + 500000 = 500002.5.
        h.MinX = lo[0] * h.XScaleFactor + h.XOffset;
        h.MaxX = hi[0] * h.XScaleFactor + h.XOffset;
        h.MinY = lo[1] * h.YScaleFactor + h.YOffset;
        h.MaxY = hi[1] * h.YScaleFactor + h.YOffset;
        h.MinZ = lo[2] * h.ZScaleFactor + h.ZOffset;
        h.MaxZ = hi[2] * h.ZScaleFactor + h.ZOffset;
    }
    // Header, then each point in a record of PointDataRecordLength bytes, then the fragment, which
    // must come last to trail the records.
    Bytes bytes() const {
        Bytes out = header_bytes(header);
        for (const Point& p : points) {
            append_point(out, p, header.PointDataRecordLength);
        }
        out.insert(out.end(), fragment.begin(), fragment.end());
        return out;
    }
    // Returns the full path, which the tests compare with the "file" field and the start of each
    // output line.
    std::string write(const TempDir& dir, const std::string& name) const {
        const std::string path = dir.file(name);
        write_file(path, bytes());
        return path;
    }
};

// A LAS 1.4 file of point format 6 (30-byte records) with the same three points, whose 64-bit
// counts match and whose legacy counts are zero as format 6 calls for.
Bytes file_14(bool right_counts) {
    // Reuses the Fixture's three points and bounds, then turns its 1.2 header into a 1.4 one.
    Fixture f;
    LAS12Header h = f.header;
    h.VersionMinor = 4;
    // Data starts right after the 375-byte header, with no variable-length records between.
    h.HeaderSize = 375;
    h.OffsetToData = 375;
    h.PointDataFormatID = 6;
    h.PointDataRecordLength = 30;
    h.NumberOfPointReturns = 0;
    std::memset(h.NumberOfPointsByReturn, 0, sizeof h.NumberOfPointsByReturn);
    Bytes out = header_bytes(h);
    // header_bytes gives the 227-byte 1.2 header; resize pads it with zeros to 375, the 1.4
    // extension filled in below.
    out.resize(375, 0);
    // A count of 7 over three records makes verify report "point_count 7 -> 3" and leaves every
    // other field right.
    const uint64_t count = right_counts ? 3 : 7;
    // Fifteen 64-bit counts by return, only the first two set: 1 and 2, the same as the records.
    const uint64_t by_return[15] = {1, 2};
    // The 64-bit count takes bytes 247 to 254, and the 15 counts by return 15 * 8 = 120 bytes from
    // 255, ending exactly at byte 375.
    std::memcpy(&out[247], &count, 8);
    std::memcpy(&out[255], by_return, sizeof by_return);
    for (const Point& p : f.points) {
        append_point(out, p, 30);
    }
    return out;
}

// One JSON document per line of output; a line that is not JSON throws from json::parse and fails
// the test, and empty output gives no lines.
std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// File a has 5 fragment bytes and a FileSourceID and GlobalEncoding of its own; b is a plain
// version 1.0, format 0 file.
TEST(ZandrelInfo, TextBlockHoldsEveryField) {
    TempDir dir;
    Fixture f;
    f.header.FileSourceID = 513;
    f.header.GlobalEncoding = 1;
    f.fragment = {1, 2, 3, 4, 5};
    const std::string a = f.write(dir, "a.las");
    const std::string b = Fixture(0, 0).write(dir, "b.las");
    const Result run = run_zandrel({"info", a, b});
    EXPECT_EQ(run.status, 0);
    const LAS12Header& h = f.header;
    // 227 header bytes + 3 records of 28 bytes + 5 fragment bytes = 316.
    const std::string size = std::to_string(227 + 3 * 28 + 5);
    // Only a's block is compared: everything up to and including the first blank line.
    EXPECT_EQ(run.out.substr(0, run.out.find("\n\n") + 2),
              a +
                  "\n"
                  "  Version               1.2\n"
                  "  FileSourceID          513\n"
                  "  GlobalEncoding        1\n"
                  "  GUID                  075bcd15-1234-ffff-6775-696434000000\n"
                  "  System Identifier     Test System\n"
                  "  Generating Software   Zandrel test builder\n"
                  "  Creation Day          45\n"
                  "  Creation Year         2026\n"
                  "  Header Size           227\n"
                  "  Offset to Data        227\n"
                  "  VLR Count             0\n"
                  "  Point Format          1\n"
                  "  Record Length         28\n"
                  "  Extra Bytes           0\n"
                  "  Point Count           3\n"
                  "  Points by Return      [1 2 0 0 0]\n"
                  "  Scale                 0.01 0.001 0.0001\n"
                  "  Offset                500000 4100000.5 -12.25\n"
                  "  Min                   " +
                  shortest(h.MinX) + " " + shortest(h.MinY) + " " + shortest(h.MinZ) +
                  "\n"
                  "  Max                   " +
                  shortest(h.MaxX) + " " + shortest(h.MaxY) + " " + shortest(h.MaxZ) +
                  "\n"
                  "  Fragment Bytes        5\n"
                  "  File Size             " +
                  size +
                  "\n"
                  // What the records say: here the GPS time bit and no record.
                  "  Compression           none\n"
                  "  Encoding Bits         standard GPS time\n"
                  "  Coordinate System     none\n\n");
    // The second file's block follows the blank line, starting with its name.
    EXPECT_EQ(run.out.substr(run.out.find("\n\n") + 2, b.size() + 1), b + "\n");
    // b's block is not compared line by line; only its version line must appear.
    EXPECT_NE(run.out.find("  Version               1.0\n"), std::string::npos);
}

// File a carries a bound that is not finite and a system identifier that is not valid UTF-8; b is
// the 1.4 file with right counts.
TEST(ZandrelInfo, JsonReadsBackEveryField) {
    TempDir dir;
    Fixture f;
    // JSON has no infinity, so this bound has to come out as null.
    f.header.MaxZ = std::numeric_limits<double>::infinity();
    // Bytes 0xFF and 0xFE are not valid UTF-8 and 0x01 is a control byte; strcpy also writes the
    // terminating zero.
    std::strcpy(f.header.SystemIdentifier, "bad \xff\xfe utf8 \x01");
    const std::string a = f.write(dir, "a.las");
    const std::string b = dir.file("v14.las");
    write_file(b, file_14(true));
    const Result run = run_zandrel({"info", "--json", a, b});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    const json& j = lines[0];
    EXPECT_EQ(j["file"], a);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["version"], "1.2");
    EXPECT_EQ(j["point_format"], 1);
    EXPECT_EQ(j["record_length"], 28);
    EXPECT_EQ(j["guid"], "075bcd15-1234-ffff-6775-696434000000");
    // 7 is what make_header leaves, as this test does not set FileSourceID.
    EXPECT_EQ(j["file_source_id"], 7);
    EXPECT_EQ(j["points_by_return"], json::array({1, 2, 0, 0, 0}));
    EXPECT_EQ(j["scale"], json::array({0.01, 0.001, 0.0001}));
    // Exact comparison: the number printed in the JSON must read back to the very double in the
    // header.
    EXPECT_EQ(j["min"][0].get<double>(), double{f.header.MinX}); // bit for bit
    EXPECT_EQ(j["min"][1].get<double>(), double{f.header.MinY});
    EXPECT_TRUE(j["max"][2].is_null()); // not finite
    EXPECT_EQ(j["generating_software"], "Zandrel test builder");
    // Invalid UTF-8 becomes replacement characters, the control byte an escape: still JSON.
    EXPECT_EQ(j["system_identifier"], "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \x01");
    // The 1.4 file: 64-bit count 3, fifteen counts by return, legacy count zero.
    const json& k = lines[1];
    EXPECT_EQ(k["version"], "1.4");
    EXPECT_EQ(k["point_count"], 3);
    EXPECT_EQ(k["points_by_return"].size(), 15u);
    EXPECT_EQ(k["legacy_point_count"], 0);
    EXPECT_EQ(k["header_size"], 375);
}

// The same system identifier, holding an escape sequence and a DEL byte, is printed raw through a
// pipe and escaped on a terminal.
TEST(ZandrelInfo, HeaderTextsEscapedOnATerminalOnly) {
    TempDir dir;
    Fixture f;
    std::strcpy(f.header.SystemIdentifier, "esc\x1b[31mred\x7f");
    const std::string a = f.write(dir, "a.las");
    // Through a pipe the ESC and DEL bytes reach the output unchanged.
    EXPECT_NE(run_zandrel({"info", a}).out.find("esc\x1b[31mred\x7f\n"), std::string::npos);
    // The skip comes after the piped check, so on Windows only that half runs.
    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
    // script -q -e -c runs the command with a pseudo-terminal as its output and writes its
    // typescript to /dev/null; what the terminal shows is captured.
    const Outcome tty = run_program(
        {"/usr/bin/script", "-qec", std::string(ZANDREL_PATH) + " info " + a, "/dev/null"});
    // On a terminal ESC and DEL appear as the four-character escapes \x1b and \x7f, so header text
    // cannot drive the terminal.
    EXPECT_NE(tty.out.find("esc\\x1b[31mred\\x7f"), std::string::npos) << tty.out;
}

// Verify and rebuild, one file per case: the line printed and the exit status.
struct Case {
    const char* name;
    // Applied to a fresh Fixture before it is written, to make one field wrong or the file
    // unreadable.
    std::function<void(Fixture&)> change;
    std::vector<std::string> flags;
    std::string verify; // after "FILE: "
    // 0 for ok, 1 for differs, 2 for an error, as the cases below use them.
    int verify_status;
    std::string rebuild_dry; // "rebuild --dry-run"; the rebuild itself says "updated" instead
};

std::vector<Case> cases() {
    const Fixture f;
    const LAS12Header& h = f.header;
    // `within` is MinX raised by 0.01 / 4000 = 0.0000025, a quarter of a thousandth of the X
    // scale, printed as the program prints it; `beyond` raises MaxZ by 0.001, ten times the Z
    // scale 0.0001.
    const std::string within = shortest(h.MinX + 0.01 / 4000);
    const std::string beyond = shortest(h.MaxZ + 0.001);
    // The within-tolerance change is ok by default and a difference only with --exact; the
    // signature and version cases are errors for all three commands.
    return {
        {"matching", [](Fixture&) {}, {}, "ok", 0, "unchanged"},
        {"count",
         [](Fixture& x) { x.header.NumberOfPointReturns = 5; },
         {},
         "differs: point_count 5 -> 3",
         1,
         "would update: point_count 5 -> 3"},
        {"by_return",
         [](Fixture& x) { x.header.NumberOfPointsByReturn[4] = 4000000000u; },
         {},
         "differs: points_by_return [1 2 0 0 4000000000] -> [1 2 0 0 0]",
         1,
         "would update: points_by_return [1 2 0 0 4000000000] -> [1 2 0 0 0]"},
        {"bound_within_tolerance",
         [](Fixture& x) { x.header.MinX += 0.01 / 4000; },
         {},
         "ok",
         0,
         "unchanged"},
        {"bound_within_tolerance_exact",
         [](Fixture& x) { x.header.MinX += 0.01 / 4000; },
         {"--exact"},
         "differs: min_x " + within + " -> " + shortest(h.MinX),
         1,
         "would update: min_x " + within + " -> " + shortest(h.MinX)},
        {"bound_beyond_tolerance",
         [](Fixture& x) { x.header.MaxZ += 0.001; },
         {},
         "differs: max_z " + beyond + " -> " + shortest(h.MaxZ),
         1,
         "would update: max_z " + beyond + " -> " + shortest(h.MaxZ)},
        {"fragment",
         [](Fixture& x) { x.fragment = Bytes(9, 0x55); },
         {},
         "ok (trailing fragment of 9 bytes, not counted)",
         0,
         "unchanged (trailing fragment of 9 bytes, not counted)"},
        {"signature",
         [](Fixture& x) { x.header.LASF[3] = 'G'; },
         {},
         std::string("error: ") + zandrel_strerror(ZANDREL_E_SIGNATURE),
         2,
         std::string("error: ") + zandrel_strerror(ZANDREL_E_SIGNATURE)},
        {"version",
         [](Fixture& x) { x.header.VersionMinor = 7; },
         {},
         std::string("error: ") + zandrel_strerror(ZANDREL_E_VERSION) + " (version 1.7)",
         2,
         std::string("error: ") + zandrel_strerror(ZANDREL_E_VERSION) + " (version 1.7)"},
    };
}

// For each case: verify, rebuild --dry-run, rebuild, then verify again, all with the case's flags.
TEST(ZandrelVerify, LineAndStatusOfEachCase) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Fixture f;
        c.change(f);
        const std::string path = f.write(dir, std::string(c.name) + ".las");
        // Kept to prove that the dry run writes nothing.
        const Bytes before = read_file(path);

        std::vector<std::string> args{"verify"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back(path);
        const Result verify = run_zandrel(args);
        EXPECT_EQ(verify.out, path + ": " + c.verify + "\n");
        EXPECT_EQ(verify.status, c.verify_status);
        EXPECT_EQ(verify.err, "");

        // --dry-run goes right after the subcommand, so flags such as --exact stay in place before
        // the name.
        args[0] = "rebuild";
        args.insert(args.begin() + 1, "--dry-run");
        const Result dry = run_zandrel(args);
        EXPECT_EQ(dry.out, path + ": " + c.rebuild_dry + "\n");
        // A dry run exits as verify does: 1 when a rebuild would change something.
        EXPECT_EQ(dry.status, c.verify_status);
        EXPECT_EQ(read_file(path), before);

        // Removes --dry-run, leaving "rebuild", the flags and the name.
        args.erase(args.begin() + 1);
        const Result rebuild = run_zandrel(args);
        std::string updated = c.rebuild_dry;
        // "would update" is 12 characters, replaced by "updated"; "unchanged" and error lines stay
        // as they are.
        if (updated.starts_with("would update")) {
            updated.replace(0, 12, "updated");
        }
        EXPECT_EQ(rebuild.out, path + ": " + updated + "\n");
        // An update ends with status 0; a file that cannot be read stays an error, 2.
        EXPECT_EQ(rebuild.status, c.verify_status == 2 ? 2 : 0);
        args[0] = "verify";
        const Result after = run_zandrel(args);
        // Still with the case's flags, so after rebuild with --exact the bounds must match exactly
        // too.
        EXPECT_EQ(after.status, c.verify_status == 2 ? 2 : 0) << after.out;
    }
}

TEST(ZandrelVerify, WorstStatusWinsAndEveryFileIsReported) {
    TempDir dir;
    Fixture right, wrong;
    wrong.header.NumberOfPointReturns = 9;
    const std::string a = right.write(dir, "a.las"), b = wrong.write(dir, "b.las");
    // A valid LAS file written under a .txt name; its rejection with ZANDREL_E_NAME comes from the
    // name, not from the content.
    const std::string missing = dir.file("missing.las"), txt = right.write(dir, "c.txt");
    const std::string no_open = std::string("error: ") + zandrel_strerror(ZANDREL_E_OPEN);
    // All four files are reported in argument order, and the status is the worst of 0, 2, 1 and 2.
    Result run = run_zandrel({"verify", a, missing, b, txt});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, a + ": ok\n" + missing + ": " + no_open + "\n" + b +
                           ": differs: point_count 9 -> 3\n" + txt +
                           ": error: " + zandrel_strerror(ZANDREL_E_NAME) + "\n");
    EXPECT_EQ(run_zandrel({"verify", a, b}).status, 1);
    // The same file named twice is still a success.
    EXPECT_EQ(run_zandrel({"verify", a, a}).status, 0);
    EXPECT_EQ(run_zandrel({"info", a, missing}).status, 2);
}

TEST(ZandrelVerify, JsonReadsBack) {
    TempDir dir;
    Fixture f;
    f.header.NumberOfPointReturns = 4;
    // The header's MinY is one below the records', so the records give MinY + 1.0.
    f.header.MinY -= 1.0;
    f.fragment = Bytes(3, 0);
    const std::string a = f.write(dir, "a.las");
    const std::string b = dir.file("v14.las");
    write_file(b, file_14(false));
    const std::string c = dir.file("missing.las");
    const Result run = run_zandrel({"verify", "--json", a, b, c});
    EXPECT_EQ(run.status, 2);
    const std::vector<json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 3u);

    const json& j = lines[0];
    EXPECT_EQ(j["file"], a);
    EXPECT_EQ(j["status"], "differs");
    // Differences are listed in the order point_count, min_y.
    EXPECT_EQ(j["differences"], json::array({"point_count", "min_y"}));
    EXPECT_EQ(j["header"]["point_count"], 4);
    EXPECT_EQ(j["records"]["point_count"], 3);
    EXPECT_EQ(j["header"]["min_y"].get<double>(), double{f.header.MinY});
    EXPECT_EQ(j["records"]["min_y"].get<double>(), f.header.MinY + 1.0);
    EXPECT_EQ(j["records"]["points_by_return"], json::array({1, 2, 0, 0, 0}));
    EXPECT_EQ(j["fragment_bytes"], 3);
    // A 1.2 header has no legacy fields; they appear only for 1.4.
    EXPECT_FALSE(j["header"].contains("legacy_point_count"));

    const json& k = lines[1];
    EXPECT_EQ(k["status"], "differs");
    EXPECT_EQ(k["differences"], json::array({"point_count"}));
    EXPECT_EQ(k["header"]["point_count"], 7);
    EXPECT_EQ(k["records"]["point_count"], 3);
    EXPECT_EQ(k["header"]["points_by_return"].size(), 15u);
    EXPECT_EQ(k["header"]["legacy_point_count"], 0);
    EXPECT_EQ(k["header"]["legacy_points_by_return"].size(), 5u);
    // The 1.4 file has no trailing bytes, so the key is left out rather than written as 0.
    EXPECT_FALSE(k.contains("fragment_bytes"));

    // The missing file gives a line with status "error" and the message of ZANDREL_E_OPEN.
    EXPECT_EQ(lines[2]["status"], "error");
    EXPECT_EQ(lines[2]["error"], zandrel_strerror(ZANDREL_E_OPEN));
}

TEST(ZandrelRebuild, JsonStatusesAndModificationTime) {
    TempDir dir;
    Fixture right, wrong;
    wrong.header.MaxX += 5;
    const std::string a = right.write(dir, "a.las"), b = wrong.write(dir, "b.las");
    // A whole-second time 400 days back, so any rewrite moves it and an untouched file reads back
    // equal.
    const auto old_time = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    fs::last_write_time(a, old_time);
    fs::last_write_time(b, old_time);

    Result dry = run_zandrel({"rebuild", "--dry-run", "--json", a, b});
    // Status 1 because b would be updated; a is unchanged.
    EXPECT_EQ(dry.status, 1);
    std::vector<json> lines = json_lines(dry.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["status"], "unchanged");
    EXPECT_EQ(lines[1]["status"], "would_update");
    EXPECT_EQ(lines[1]["differences"], json::array({"max_x"}));
    // A dry run leaves even the file it would update untouched.
    EXPECT_EQ(fs::last_write_time(b), old_time);

    Result run = run_zandrel({"rebuild", "--json", a, b});
    EXPECT_EQ(run.status, 0);
    lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["status"], "unchanged");
    EXPECT_EQ(lines[1]["status"], "updated");
    EXPECT_EQ(lines[1]["records"]["max_x"].get<double>(), double{right.header.MaxX});
    // A file that already agrees is not written, so its time stays.
    EXPECT_EQ(fs::last_write_time(a), old_time);
    EXPECT_NE(fs::last_write_time(b), old_time);
    // Only MaxX was wrong, so after the rebuild b has every byte of the right fixture.
    EXPECT_EQ(read_file(b), right.bytes());
}

TEST(ZandrelUsage, HelpVersionAndBadUsage) {
    const Result help = run_zandrel({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"info", "verify", "rebuild"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    for (const char* sub : {"info", "verify", "rebuild"}) {
        const Result r = run_zandrel({sub, "--help"});
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("--json"), std::string::npos) << sub;
    }
    EXPECT_NE(run_zandrel({"rebuild", "--help"}).out.find("--dry-run"), std::string::npos);
    const Result version = run_zandrel({"--version"});
    EXPECT_EQ(version.status, 0);
    // The version macro is a string literal joined to the text around it.
    EXPECT_EQ(version.out, "zandrel " ZANDREL_VERSION "\n");
    // No arguments, an unknown subcommand, verify without names, -j 0, --exact on info and
    // --dry-run on verify: each must exit 2 with nothing on standard output and a message on
    // standard error.
    const std::vector<std::vector<std::string>> bad{{},
                                                    {"frobnicate", "a.las"},
                                                    {"verify"},
                                                    {"verify", "-j", "0", "a.las"},
                                                    {"info", "--exact", "a.las"},
                                                    {"verify", "--dry-run", "a.las"}};
    for (const auto& args : bad) {
        const Result r = run_zandrel(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

// Names and options in any order: the names at the end are taken without the parser, but never
// an option's value, and every argument after "--" is a name.
TEST(ZandrelUsage, NamesAndOptionsInAnyOrder) {
    TempDir dir;
    const std::string a = Fixture().write(dir, "a.las");
    const std::string b = Fixture().write(dir, "b.las");
    const std::string list = dir.file("list");
    // The list names "x", a file that does not exist; it still gets a line, after the names given
    // on the command line.
    write_file(list, Bytes{'x', '\n'});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases{
        {{"verify", "--json", a, b}, {a, b}},
        {{"verify", a, "--json", b}, {a, b}},
        {{"verify", "--json", "-j", "2", a, b}, {a, b}},
        {{"verify", "--json", "--jobs=2", a, b}, {a, b}},
        {{"verify", "--json", "--jobs", "1", b}, {b}},
        {{"verify", "--json", a, "-j", "2"}, {a}},
        {{"verify", "--json", "--shard", "2/2", a, b}, {b}},
        {{"verify", "--json", "--files-from", list, a}, {a, "x"}},
        // "--" ends the options, after names as before them; what follows it is a name.
        {{"verify", "--json", a, "--", b}, {a, b}},
        {{"verify", "--json", "--", a, b}, {a, b}},
        {{"verify", "--json", a, "--", "-j", "--"}, {a, "-j", "--"}},
    };
    // Only the "file" fields and their order are compared, not the statuses.
    for (const Case& c : cases) {
        const Result run = run_zandrel(c.args);
        std::vector<std::string> files;
        for (const json& line : json_lines(run.out)) {
            files.push_back(line["file"].get<std::string>());
        }
        EXPECT_EQ(files, c.files) << testing::PrintToString(c.args);
    }
}

TEST(ZandrelOutput, WriteErrorOnStandardOutputFails) {
    SKIP_ON_WINDOWS("standard output goes to /dev/full");
    TempDir dir;
    const std::string a = Fixture().write(dir, "a.las");
    // 2>&1 first points standard error at the captured pipe, then standard output goes to
    // /dev/full; echo $? appends the exit status.
    const Outcome o = run_program(
        {"/bin/sh", "-c", std::string(ZANDREL_PATH) + " info " + a + " 2>&1 >/dev/full; echo $?"});
    // ENOSPC is reported on standard error with status 2.
    EXPECT_EQ(o.out, "zandrel: cannot write to standard output: No space left on device\n2\n");
}

// Many small files, every fifth one wrong and every seventh missing: the output is the same for
// one thread and two, in the order of the arguments.
TEST(ZandrelOrder, SameOutputWhateverTheThreads) {
    TempDir dir;
    std::vector<std::string> args{"verify", "--json", "-j", "1"};
    for (int i = 0; i < 400; ++i) {
        Fixture f;
        // i = 0 gives a count of 3 + 0, which agrees, but that file is also in the seventh group
        // and is never written.
        f.header.NumberOfPointReturns = i % 5 == 0 ? 3 + i : 3;
        const std::string name = "f" + std::to_string(i) + ".las";
        // For every seventh index dir.file only makes the path; nothing is written there.
        args.push_back(i % 7 == 0 ? dir.file(name) : f.write(dir, name));
    }
    const Result one = run_zandrel(args);
    // args[3] is the value of -j.
    args[3] = "2";
    const Result two = run_zandrel(args);
    EXPECT_EQ(one.status, 2);
    EXPECT_EQ(one.out, two.out);
    const std::vector<json> lines = json_lines(two.out);
    ASSERT_EQ(lines.size(), 400u);
    for (int i = 0; i < 400; ++i) {
        // The four leading arguments put file i at args[4 + i].
        EXPECT_EQ(lines[i]["file"], args[4 + i]);
        // Missing is tested first: i = 35, for one, is a multiple of both and is an error.
        EXPECT_EQ(lines[i]["status"], i % 7 == 0 ? "error" : i % 5 == 0 ? "differs" : "ok") << i;
    }
}

// One file of 3 MB and a thousand links to it: 3 GB to scan, long enough a run for the progress
// line to be drawn.
TEST(ZandrelProgress, OnATerminalOnly) {
    TempDir dir;
    Fixture f(2, 0);
    // 150000 records of 20 bytes (format 0): 3,000,000 bytes after the 227-byte header.
    f.points.assign(150000, Point{1, 2, 3, 1});
    f.header.NumberOfPointReturns = 150000;
    std::memset(f.header.NumberOfPointsByReturn, 0, sizeof f.header.NumberOfPointsByReturn);
    f.header.NumberOfPointsByReturn[0] = 150000;
    // All points are equal, so each min and max is that one scaled value.
    f.header.MinX = f.header.MaxX = 1 * f.header.XScaleFactor + f.header.XOffset;
    f.header.MinY = f.header.MaxY = 2 * f.header.YScaleFactor + f.header.YOffset;
    f.header.MinZ = f.header.MaxZ = 3 * f.header.ZScaleFactor + f.header.ZOffset;
    const std::string first = f.write(dir, "f0.las");
    // The command for script takes full paths; the spawned run takes names relative to its working
    // folder.
    std::string command = std::string(ZANDREL_PATH) + " verify -j 1";
    // The names are given relative to the folder, so that a thousand of them fit a Windows
    // command line (32767 characters).
    std::vector<std::string> args{ZANDREL_PATH, "verify", "-j", "1"};
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "f" + std::to_string(i) + ".las";
        const std::string path = dir.file(name);
        if (i > 0) {
            // f1 to f999 are hard links to f0, so a thousand names take the space of one file.
            fs::create_hard_link(u8path(first), u8path(path));
        }
        command += " " + path;
        args.push_back(name);
    }
    const std::string err_path = dir.file("stderr");
    // Standard output is a pipe and standard error a file, neither a terminal, so no progress line
    // may be drawn.
    const Outcome piped = spawn(Spawn{.args = args, .cwd = dir.name(), .err_path = err_path});
    const Bytes err = read_file(err_path);
    EXPECT_EQ(piped.status, 0) << std::string(err.begin(), err.end());
    EXPECT_TRUE(err.empty());
    // One line per file on standard output.
    EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 1000);

    SKIP_ON_WINDOWS("the terminal is a pseudo-terminal of script(1)");
    // Standard output goes to /dev/null, so what is captured through the terminal is standard
    // error alone.
    const Outcome tty =
        run_program({"/usr/bin/script", "-qec", command + " >/dev/null", "/dev/null"});
    EXPECT_EQ(tty.status, 0);
    // The progress line starts with a carriage return, so each update is drawn over the last.
    EXPECT_NE(tty.out.find("\rzandrel: "), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find(" files, "), std::string::npos);
    // A carriage return then ESC [K erases the line at the end.
    EXPECT_TRUE(tty.out.ends_with("\r\x1b[K")) << "the line is cleared at the end";

    const Outcome quiet =
        run_program({"/usr/bin/script", "-qec", command + " --quiet >/dev/null", "/dev/null"});
    // With --quiet nothing at all reaches the terminal.
    EXPECT_EQ(quiet.out, "");
}

// --- The real files ----------------------------------------------------------------------------

using Row = TsvRow;

// Whether a header disagrees with what TRUTH.tsv says its records hold: counts equal, bounds
// within a thousandth of the axis's scale factor (0.0 for a file without records).
bool disagrees(const zandrel_header& h, const Row& truth) {
    const zandrel_counts& c = h.counts;
    // stoull throws on a cell that is not a number, which fails the test.
    if (c.point_count != std::stoull(truth.at("total"))) {
        return true;
    }
    for (int r = 0; r < 5; ++r) {
        if (c.points_by_return[r] != std::stoull(truth.at("r" + std::to_string(r + 1)))) {
            return true;
        }
    }
    const char* axes[] = {"X", "Y", "Z"};
    for (int a = 0; a < 3; ++a) {
        for (const auto& [name, value] : {std::pair{"min", c.min[a]}, std::pair{"max", c.max[a]}}) {
            const std::string cell = truth.at(std::string(name) + axes[a]);
            // An empty cell stands for 0.0, the bound of a file without records.
            const double expected = cell.empty() ? 0.0 : std::stod(cell);
            // Written as a negated <= so that a NaN bound counts as disagreeing.
            if (!(std::fabs(value - expected) <= h.scale[a] / 1000)) {
                return true;
            }
        }
    }
    return false;
}

class ZandrelRealFiles : public RealLasFolder {};

TEST_F(ZandrelRealFiles, VerifyRebuildVerifyOnCopies) {
    const std::optional<fs::path> data = folder();
    TempDir dir;
    const auto old_time = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    std::vector<std::string> files;
    std::map<std::string, Bytes> originals;
    for (const Row& row : read_tsv(*data / "MANIFEST.tsv")) {
        const std::string copy = dir.file(row.at("file"));
        // Copies are made so the folder's files are never written; owner read and write are added
        // in case the source is read-only.
        fs::copy_file(*data / row.at("file"), copy);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
        // Set back 400 days, so any write to a copy shows in its modification time.
        fs::last_write_time(copy, old_time);
        files.push_back(copy);
        originals[copy] = read_file(copy);
    }
    // More than 60 files must be found.
    ASSERT_GT(files.size(), 60u);
    // Appends every copy to the given arguments.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), files.begin(), files.end());
        return args;
    };

    // verify says "differs" exactly for the files whose header disagrees with TRUTH.tsv.
    const Result verify = run_zandrel(with({"verify", "--json", "-j", "2"}));
    // One thread and two must give the same output.
    EXPECT_EQ(run_zandrel(with({"verify", "--json", "-j", "1"})).out, verify.out);
    std::map<std::string, json> verdicts;
    for (const json& j : json_lines(verify.out)) {
        verdicts[j["file"]] = j;
    }
    ASSERT_EQ(verdicts.size(), files.size());
    std::size_t checked = 0;
    bool any_differs = false;
    for (const Row& truth : read_tsv(*data / "TRUTH.tsv")) {
        const std::string copy = dir.file(truth.at("file"));
        SCOPED_TRACE(truth.at("file"));
        zandrel_header h{};
        // The header is read through the library, so the expected verdict does not come from the
        // verify run being checked.
        ASSERT_EQ(zandrel_read_header(copy.c_str(), &h), ZANDREL_OK);
        const bool expected = disagrees(h, truth);
        EXPECT_EQ(verdicts[copy]["status"], expected ? "differs" : "ok") << verdicts[copy].dump();
        any_differs = any_differs || expected;
        ++checked;
    }
    EXPECT_GT(checked, 50u);
    EXPECT_TRUE(any_differs);
    // 1: some files differ and none is an error.
    EXPECT_EQ(verify.status, 1);

    // --dry-run changes nothing.
    const Result dry = run_zandrel(with({"rebuild", "--dry-run", "-j", "2"}));
    EXPECT_EQ(dry.status, 1);
    for (const std::string& f : files) {
        EXPECT_EQ(read_file(f), originals[f]) << f;
    }

    // rebuild, then verify says ok everywhere; only the count and bound bytes changed, and the
    // files that were right keep their modification time.
    const Result rebuild = run_zandrel(with({"rebuild", "-j", "2"}));
    EXPECT_EQ(rebuild.status, 0) << rebuild.out;
    const Result again = run_zandrel(with({"verify", "-j", "2"}));
    EXPECT_EQ(again.status, 0) << again.out;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const Bytes after = read_file(f);
        const Bytes& before = originals[f];
        ASSERT_EQ(after.size(), before.size());
        // Bytes 24 and 25 hold the major and minor version.
        const bool v14 = before[24] == 1 && before[25] == 4;
        for (std::size_t i = 0; i < before.size(); ++i) {
            // Bytes 107 to 130 hold the point count and five counts by return (4 + 20 bytes), 179
            // to 226 the six bound doubles (48 bytes), and in 1.4 bytes 247 to 374 the 64-bit
            // counts (8 + 120 bytes).
            const bool writable =
                (i >= 107 && i <= 130) || (i >= 179 && i <= 226) || (v14 && i >= 247 && i <= 374);
            if (!writable && after[i] != before[i]) {
                ADD_FAILURE() << "byte " << i << " changed";
                // Reports only the first changed byte of each file.
                break;
            }
        }
        // A file verified ok must be untouched: same bytes and same modification time.
        if (verdicts[f]["status"] == "ok") {
            EXPECT_EQ(fs::last_write_time(f), old_time);
            EXPECT_EQ(after, before);
        }
    }
}

} // namespace
