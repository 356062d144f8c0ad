// zandrel check as a process: its lines and JSON objects, exact, and its exit statuses with
// --strict, --quick, --ignore and --profile lbs.
#include "check_support.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

using namespace testsupport;
using nlohmann::json;

namespace {

// Exit status, standard output and standard error of one run of the program.
struct Ran {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs ZANDREL_PATH with the given arguments, sending stderr to a file in a scratch folder that
// exists only for this call and reading it back once spawn returns; stdout comes back in the
// Outcome.
Ran zandrel(const std::vector<std::string>& args) {
    TempDir scratch;
    const std::string err_path = scratch.file("stderr");
    std::vector<std::string> all{ZANDREL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome o = spawn(Spawn{.args = all, .err_path = err_path});
    const Bytes err = read_file(err_path);
    return {o.status, text_of(o.out), std::string(err.begin(), err.end())};
}

// Parses each newline-separated line of the output as its own JSON value; json::parse throws on a
// line that is not JSON, an empty one included, so a stray blank line fails the test.
std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// Four files in a folder: conforming, with a warning only, failing, and not LAS at all.
struct Delivery {
    TempDir dir;
    std::string good, warned, failing, text;
    // Each file is built from las14_format6(); the day of 400 gives the H27 warning that the
    // expected lines show.
    Delivery() {
        good = dir.file("good.las");
        write_file(good, las14_format6().bytes());
        CheckFile w = las14_format6();
        w.day = 400; // H27
        warned = dir.file("warned.las");
        write_file(warned, w.bytes());
        CheckFile f = las14_format6();
        f.day = 400;       // H27, a warning
        // Return 3 of 2 on point 3 gives P03 with first point 3, and return number 0 on point 5
        // gives P01.
        f.points[3].r = 3; // P03, and P01 below
        f.points[3].n = 2;
        f.points[5].r = 0;
        Bytes b = f.bytes();
        // Offset 107 is patched in the serialized bytes, after bytes() has run, so the nonzero
        // legacy count is what the file holds on disk.
        put<uint32_t>(b, 107, 7); // H17: a legacy count in format 6
        failing = dir.file("failing.las");
        write_file(failing, b);
        text = dir.file("notes.las");
        // Five bytes that do not start with LASF: the check reports H01 as a verdict on the file,
        // not as an error.
        write_file(text, Bytes{'h', 'e', 'l', 'l', 'o'});
    }
};

TEST(CheckCommand, OneLinePerFileInTheirOrder) {
    Delivery d;
    // Even with two workers (-j 2) the lines come out in argument order; the status is 1 because
    // two of the files fail.
    const Ran run = zandrel({"check", "-j", "2", d.good, d.warned, d.failing, d.text});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              d.good + ": ok\n" + d.warned + ": ok (warnings: H27 creation day 400)\n" + d.failing +
                  ": fails: H17 legacy point count 7, must be 0 for point format 6; P01 1 point "
                  "(first: point 5) return number 0; P03 1 point (first: point 3) return number "
                  "above number of returns (warnings: H27 creation day 400)\n" +
                  d.text + ": fails: H01 not a LAS file: it does not begin with LASF\n");
    EXPECT_EQ(run.err, "");
}

// Status 0 when every file passes (warnings allowed), 1 when any file fails, and 2 for trouble
// such as an unopenable file or bad usage, which outranks a failure.
TEST(CheckCommand, StatusesAreThoseOfDiffAndGrep) {
    Delivery d;
    EXPECT_EQ(zandrel({"check", d.good, d.warned}).status, 0);
    EXPECT_EQ(zandrel({"check", "--strict", d.good}).status, 0);
    // With --strict, warnings count as failures, so the warned file fails on H27.
    const Ran strict = zandrel({"check", "--strict", d.good, d.warned});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, d.good + ": ok\n" + d.warned + ": fails: H27 creation day 400\n");
    EXPECT_EQ(zandrel({"check", d.text}).status, 1) << "not LAS: a verdict, not trouble";
    const Ran missing = zandrel({"check", d.failing, d.dir.file("missing.las")});
    EXPECT_EQ(missing.status, 2) << "trouble wins";
    EXPECT_NE(missing.out.find(d.dir.file("missing.las") + ": error: the file cannot be opened\n"),
              std::string::npos);
    // Bad usage.
    const Ran unknown = zandrel({"check", "--ignore", "P03,Q01", d.good});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("no rule has the id Q01"), std::string::npos) << unknown.err;
    EXPECT_EQ(zandrel({"check", "--profile", "abc", d.good}).status, 2);
}

TEST(CheckCommand, IgnoredRulesAreLeftOut) {
    Delivery d;
    // Repeated --ignore options and comma lists add up, so H17, H27 and P01 are all dropped.
    const Ran run = zandrel({"check", "--ignore", "P01,H27", "--ignore", "H17", d.failing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, d.failing +
                           ": fails: P03 1 point (first: point 3) return number above number of "
                           "returns\n");
    EXPECT_EQ(zandrel({"check", "--ignore", "P01,H27,H17,P03", d.failing}).out,
              d.failing + ": ok\n");
}

TEST(CheckCommand, JsonLinesWithEveryKey) {
    Delivery d;
    // The missing file makes the status 2 even though the other two files get verdicts.
    const Ran run = zandrel({"check", "--json", d.good, d.failing, d.dir.file("missing.las")});
    EXPECT_EQ(run.status, 2);
    const std::vector<json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    // The name goes in as JSON: a Windows path holds backslashes.
    EXPECT_EQ(lines[0], json::parse(R"({"file":)" + json(d.good).dump() +
                                    R"(,"status":"ok","profiles":["las"],"rules":[],"errors":0,)"
                                    R"("warnings":0})"));
    const json& f = lines[1];
    EXPECT_EQ(f["status"], "fails");
    // Errors are H17, P01 and P03; the single warning is H27.
    EXPECT_EQ(f["errors"], 3);
    EXPECT_EQ(f["warnings"], 1);
    ASSERT_EQ(f["rules"].size(), 4u);
    std::vector<std::string> ids;
    for (const json& r : f["rules"]) {
        ids.push_back(r["id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"H17", "H27", "P01", "P03"})) << "in id order";
    EXPECT_EQ(f["rules"][0], json::parse(R"({"id":"H17","severity":"error","count":1,)"
                                         R"("message":"legacy point count 7, must be 0 for )"
                                         R"(point format 6"})"));
    EXPECT_EQ(f["rules"][1]["severity"], "warning");
    EXPECT_EQ(f["rules"][3], json::parse(R"({"id":"P03","severity":"error","count":1,)"
                                         R"("first_point":3,"message":"return number above )"
                                         R"(number of returns"})"));
    EXPECT_EQ(lines[2]["status"], "error");
    EXPECT_EQ(lines[2]["error"], "the file cannot be opened");
    EXPECT_EQ(lines[2]["rules"], json::array());
}

TEST(CheckCommand, QuickSaysSoAndReadsNoPoint) {
    Delivery d;
    const Ran run = zandrel({"check", "--quick", d.failing});
    EXPECT_EQ(run.status, 1);
    // Only header rules run with --quick, so P01 and P03 are absent and the line ends with the
    // quick note.
    EXPECT_EQ(run.out, d.failing +
                           ": fails: H17 legacy point count 7, must be 0 for point format 6 "
                           "(warnings: H27 creation day 400) (quick: points not read)\n");
    const std::vector<json> lines = json_lines(zandrel({"check", "--quick", "--json", d.good}).out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["quick"], true);
}

TEST(CheckCommand, TheDeliveryProfileAddsItsRules) {
    Delivery d;
    const Ran run = zandrel({"check", "--json", "--profile", "lbs", d.good});
    // The lbs profile adds L09, a warning, so the status stays 0.
    EXPECT_EQ(run.status, 0) << "L09 (not LAZ) is a warning";
    const std::vector<json> lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["profiles"], json::parse(R"(["las","lbs"])"));
    ASSERT_EQ(lines[0]["rules"].size(), 1u);
    EXPECT_EQ(lines[0]["rules"][0]["id"], "L09");
}

} // namespace
