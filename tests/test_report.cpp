// The parts of `zandrel report` in process: the escaping of file texts, the readers of check and
// statistics results, and the page's size against the number of files.
#include "delivery.hpp"
#include "report.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using namespace zandrel;

namespace {

TEST(ReportHtmlText, NothingAFileHoldsIsMarkup) {
    const struct {
        // std::string, so that the case with an embedded NUL keeps all five bytes.
        std::string bytes, shown;
    } cases[] = {
        {"plain.las", "plain.las"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b\"c'd", "a&amp;b&quot;c&#39;d"},
        {"&amp;", "&amp;amp;"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"bell\x07 esc\x1b[31m del\x7f", "bell\\x07 esc\\x1B[31m del\\x7F"},
        {"tab\tline\ncr\r", "tab\\x09line\\x0Acr\\x0D"},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong '<', a surrogate.
        {"\x80", "\\x80"},
        {"caf\xc3", "caf\\xC3"},
        {"\xc0\xbc", "\\xC0\\xBC"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        // UTF-8 passes as it is, but C1 controls and noncharacters, which HTML forbids.
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"\xc2\x85", "\\u0085"},
        {"\xef\xbf\xbe", "\\uFFFE"},
        {"\xf4\x8f\xbf\xbf", "\\u10FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Example: "&amp;" becomes "&amp;amp;", since text is escaped whether or not it already
        // looks escaped.
        EXPECT_EQ(html_text(c.bytes), c.shown);
    }
}

TEST(ReportInputs, CheckLines) {
    // The first line ends in CRLF and the second is empty; both are accepted. The second object
    // names its file through file_base64, whose value "/w==" is the single byte 0xFF, used as the
    // key instead of "x".
    std::istringstream in(
        "{\"file\":\"a.las\",\"status\":\"fails\",\"profiles\":[\"las\"],\"rules\":[{\"id\":"
        "\"H17\",\"severity\":\"error\",\"count\":1,\"message\":\"m1\"},{\"id\":\"P03\","
        "\"severity\":\"warning\",\"count\":4,\"first_point\":17,\"message\":\"m2\"}],"
        "\"errors\":1,\"warnings\":1}\r\n"
        "\n"
        "{\"file\":\"x\",\"file_base64\":\"/w==\",\"status\":\"error\",\"error\":\"cut\","
        "\"rules\":[],\"errors\":0,\"warnings\":0}\n"
        "{\"file\":\"a.las\",\"status\":\"ok\",\"rules\":[],\"errors\":0,\"warnings\":0}");
    FileChecks checks;
    // An empty string means success; otherwise the reader returns the reason, as the refusal cases
    // below show.
    ASSERT_EQ(read_check_lines(in, checks), "");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks["a.las"].status, "ok") << "a later line for a file wins";
    const FileCheck& x = checks[std::string("\xff")];
    EXPECT_EQ(x.status, "error");
    EXPECT_EQ(x.error, "cut");

    std::istringstream first(
        "{\"file\":\"a.las\",\"status\":\"fails\",\"rules\":[{\"id\":\"H17\",\"severity\":"
        "\"error\",\"count\":1,\"message\":\"m1\"},{\"id\":\"P03\",\"severity\":\"warning\","
        "\"count\":4,\"message\":\"m2\"}],\"errors\":1,\"warnings\":1}");
    FileChecks one;
    ASSERT_EQ(read_check_lines(first, one), "");
    const std::pmr::vector<RuleHit>& rules = one["a.las"].rules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id, "H17");
    // Severity "error" sets error; "warning" leaves it false.
    EXPECT_TRUE(rules[0].error);
    EXPECT_EQ(rules[1].id, "P03");
    EXPECT_FALSE(rules[1].error);
    EXPECT_EQ(rules[1].count, 4u);
    EXPECT_EQ(rules[1].message, "m2");
}

// Thousands of files: every name finds its own check as the table grows, the last line of a
// name wins, and a name not given finds none.
TEST(ReportInputs, ManyCheckLinesEachFoundByName) {
    // 5000 names, then a last line that rewrites tile 7 with status fails and zero warnings.
    constexpr int kFiles = 5000;
    std::string lines;
    for (int i = 0; i < kFiles; ++i) {
        lines += "{\"file\":\"tiles/t" + std::to_string(i) +
                 ".las\",\"status\":\"ok\",\"warnings\":" + std::to_string(i) + "}\n";
    }
    lines += "{\"file\":\"tiles/t7.las\",\"status\":\"fails\",\"errors\":1,\"warnings\":0}\n";
    std::istringstream in(lines);
    FileChecks checks;
    ASSERT_EQ(read_check_lines(in, checks), "");
    ASSERT_EQ(checks.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        const auto found = checks.find("tiles/t" + std::to_string(i) + ".las");
        ASSERT_NE(found, checks.end()) << i;
        // Line i carries i warnings, so each name must find its own entry; tile 7 takes the later
        // line's 0.
        EXPECT_EQ(found->second.warnings, i == 7 ? 0u : static_cast<uint64_t>(i));
    }
    EXPECT_EQ(checks["tiles/t7.las"].status, "fails");
    EXPECT_FALSE(checks.contains("tiles/t5000.las"));
    // A prefix of a present name ("tiles/t1.la" of "tiles/t1.las") must not match.
    EXPECT_FALSE(checks.contains("tiles/t1.la"));
    // Unlike a std::map, operator[] of FileChecks throws std::out_of_range for a name it does not
    // hold instead of inserting one.
    EXPECT_THROW(checks["tiles/none.las"], std::out_of_range);
}

TEST(ReportInputs, BadLinesAreRefusedByLine) {
    const struct {
        const char* name;
        std::string check, stats; // "" skips that reader
        const char* why;
    } cases[] = {
        {"not_json", "{\"file\":\"a\"\n", "", "line 1: not JSON"},
        {"no_status", "\n{\"file\":\"a\"}\n", "\n{\"file\":\"a\"}",
         "line 2: no \"file\" and \"status\""},
        {"array", "[1]", "[1]", "line 1: no \"file\" and \"status\""},
        {"other_status", "{\"file\":\"a\",\"status\":\"differs\"}", "",
         "line 1: its status is not ok, fails or error: not a line of zandrel check --json"},
        {"negative_count", "{\"file\":\"a\",\"status\":\"ok\",\"errors\":-1}", "",
         "line 1: its errors or warnings are not counts"},
        {"rule_without_severity",
         "{\"file\":\"a\",\"status\":\"ok\",\"rules\":[{\"id\":\"H01\",\"count\":1}]}", "",
         "line 1: a rule without an id, a severity (error or warning) and a count"},
        {"rules_not_a_list", "{\"file\":\"a\",\"status\":\"ok\",\"rules\":{}}", "",
         "line 1: its rules are not a list"},
        {"bad_base64", "{\"file\":\"a\",\"file_base64\":\"!\",\"status\":\"ok\"}",
         "{\"file\":\"a\",\"file_base64\":\"!\",\"status\":\"ok\"}",
         "line 1: its file_base64 is not base64"},
        {"class_not_a_number", "",
         "{\"file\":\"a\",\"status\":\"ok\",\"classification\":{\"x\":{\"count\":1}}}",
         "line 1: a class that is not a number from 0 to 255 with a count"},
        {"class_256", "",
         "{\"file\":\"a\",\"status\":\"ok\",\"classification\":{\"256\":{\"count\":1}}}",
         "line 1: a class that is not a number from 0 to 255 with a count"},
        {"density_negative", "",
         "{\"file\":\"a\",\"status\":\"ok\",\"density\":{\"all_returns\":-2}}",
         "line 1: its density has no all_returns of 0 or more"},
        {"line_too_long", std::string(17u << 20, ' '), "", "line 1: longer than 16 MiB"},
    };
    // Each case runs through the check reader, the stats reader or both; in the last, 17u << 20
    // bytes, 17 MiB, exceeds the 16 MiB limit the message names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.check.empty()) {
            std::istringstream in(c.check);
            FileChecks out;
            EXPECT_EQ(read_check_lines(in, out), c.why);
        }
        if (!c.stats.empty()) {
            std::istringstream in(c.stats);
            FileStatsTable out;
            EXPECT_EQ(read_stats_lines(in, out), c.why);
        }
    }
}

// Classes come back sorted by number, 2 before 7, though the line gives 7 first; density takes
// all_returns, 2.5.
TEST(ReportInputs, StatsLines) {
    std::istringstream in(
        "{\"file\":\"a.las\",\"status\":\"ok\",\"points\":10,\"classification\":{\"7\":{\"count\":"
        "3,\"synthetic\":0},\"2\":{\"count\":7}},\"density\":{\"cell\":1,\"unit\":\"metre\","
        "\"cells\":4,\"all_returns\":2.5,\"first_returns\":2}}\n"
        "{\"file\":\"b.las\",\"status\":\"error\"}\n");
    FileStatsTable stats;
    ASSERT_EQ(read_stats_lines(in, stats), "");
    const FileStats& a = stats["a.las"];
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.points, 10u);
    EXPECT_EQ(a.classes, (std::vector<std::pair<unsigned, uint64_t>>{{2, 7}, {7, 3}}));
    EXPECT_TRUE(a.has_density);
    EXPECT_EQ(a.density, 2.5);
    EXPECT_EQ(a.unit, "metre");
    EXPECT_FALSE(stats["b.las"].ok);
    // A line with status error yields ok false and no density.
    EXPECT_FALSE(stats["b.las"].has_density);
}

// A delivery of `n` tiles in a row, each checked with one failing rule.
struct Made {
    Delivery delivery;
    std::vector<FileCheck> checks;
    std::vector<PageFile> files;
};

std::string page_of(std::size_t n) {
    Made m;
    // Resized once, before the loop, because files keeps a pointer to each element; growing the
    // vector later could move them.
    m.checks.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        FileFacts f;
        f.file = "tiles/tile_" + std::to_string(i) + ".las";
        f.read = true;
        // Tile i spans x from 1000 i to 1000 i + 1000 and y up to 1000, so the tiles sit side by
        // side in one row; tile 3, for example, covers x 3000 to 4000.
        f.tile.points = 1000 + i;
        f.tile.min[0] = 1000.0 * static_cast<double>(i);
        f.tile.max[0] = f.tile.min[0] + 1000;
        f.tile.max[1] = 1000;
        f.values.fill("same");
        m.delivery.add(std::move(f));
        m.checks[i].status = "fails";
        m.checks[i].errors = 1;
        // Every file fails one error rule, H17, so the files differ only by name and position.
        m.checks[i].rules.push_back(RuleHit{"H17", true, 1, "legacy point count 1000"});
        m.files.push_back(PageFile{"tiles/tile_" + std::to_string(i) + ".las",
                                   static_cast<int64_t>(i), "", &m.checks[i], nullptr});
    }
    const Findings f = find(m.delivery, 0);
    const PageInput in{m.delivery, f, m.files, "t", false, true, false, MapColour::verdict, {}};
    return make_page(in);
}

// Pages of 1000, 2000 and 4000 files are built; the bytes added per file between the first pair
// and between the second pair must stay within 5 percent of each other.
TEST(ReportPage, SizeGrowsLinearlyWithTheFiles) {
    const std::size_t one = page_of(1000).size();
    const std::size_t two = page_of(2000).size();
    const std::size_t four = page_of(4000).size();
    // What a file adds stays the same (the names grow by a digit, nothing else).
    const double first = static_cast<double>(two - one) / 1000;
    const double second = static_cast<double>(four - two) / 2000;
    EXPECT_GT(first, 300) << "a tile and a row of the table a file";
    EXPECT_LT(second / first, 1.05);
    // 4000 × 1200 = 4,800,000 bytes, an average of at most 1200 bytes a file.
    EXPECT_LT(four, std::size_t{4000} * 1200) << "a few MB for 10,000 files";
}

} // namespace

namespace {

// Boxes that a map cannot draw as they are: a tile that is a point is drawn as a mark, an extent
// past the doubles is not drawn at all, and both say so rather than writing inf or nan.
TEST(ReportPage, BoxesAtTheEdges) {
    // A tile shrunk to a point, one whose width of 2e308 exceeds the largest double, and one far
    // from the origin; 1e15 + 1000 is still exactly representable, so far_away keeps a real width.
    const struct {
        const char* name;
        double min, max;
        std::size_t drawn;
    } cases[] = {
        {"a_point", 5, 5, 1},
        {"past_the_doubles", -1e308, 1e308, 0},
        {"far_away", 1e15, 1e15 + 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d;
        FileFacts f;
        f.file = "t.las";
        f.read = true;
        f.tile.points = 10;
        f.tile.min[0] = f.tile.min[1] = c.min;
        f.tile.max[0] = f.tile.max[1] = c.max;
        f.values.fill("same");
        d.add(std::move(f));
        const std::vector<PageFile> files{PageFile{"t.las", 0, "", nullptr, nullptr}};
        const Findings found = find(d, 0);
        const std::string page =
            make_page(PageInput{d, found, files, "", false, false, false, MapColour::verdict, {}});
        std::size_t shapes = 0;
        // Counts each occurrence of the tile rectangle's opening text; ++at moves past a match so
        // the search does not find it again.
        for (std::size_t at = 0; (at = page.find("<rect class=\"t ", at)) != std::string::npos;
             ++at) {
            ++shapes;
        }
        EXPECT_EQ(shapes, c.drawn);
        // A plain substring search, so the whole page must lack these letters in sequence,
        // wherever they occur.
        EXPECT_EQ(page.find("inf"), std::string::npos);
        EXPECT_EQ(page.find("nan"), std::string::npos);
        // A page that draws no tile must say so in words.
        if (c.drawn == 0) {
            EXPECT_NE(page.find("No tile to draw"), std::string::npos);
        }
    }
}

} // namespace
