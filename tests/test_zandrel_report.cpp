// zandrel report run as a process on a delivery made from a real file: the page parsed as HTML5
// by html5lib (its tiles, their verdicts and fills, the rule table against the check results,
// no URL that leaves the page, the hostile names as plain text), the page opened in headless
// Chromium (its DOM and a screenshot that is not blank), the statuses and the refusals.
#include "support.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

using namespace testsupport;
using nlohmann::json;

namespace {

struct Result {
    int status = 0;
    std::string out;
    std::string err;
};

Result run_in(const std::vector<std::string>& program, const std::string& cwd) {
    TempDir scratch;
    const std::string err_path = scratch.file("stderr");
    const Outcome o = spawn(Spawn{.args = program, .cwd = cwd, .err_path = err_path});
    const Bytes err = read_file(err_path);
    return {o.status, o.out, text_of(std::string(err.begin(), err.end()))};
}

Result run_zandrel(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), ZANDREL_PATH);
    return run_in(args, cwd);
}

std::string text_file(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// The first of `candidates` that is a file, then the name looked up along PATH; "" for none.
std::string find_program(const std::vector<std::string>& candidates, const std::string& name) {
    for (const std::string& c : candidates) {
        if (fs::is_regular_file(c)) {
            return c;
        }
    }
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!dir.empty() && fs::is_regular_file(fs::path(dir) / name)) {
            return (fs::path(dir) / name).string();
        }
    }
    return "";
}

// Header fields of LAS 1.2, by offset.
constexpr std::size_t kCreationDay = 90, kLegacyCount = 107, kOffsetX = 155, kOffsetY = 163,
                      kMaxX = 179, kMinX = 187, kMaxY = 195, kMinY = 203;

// A delivery of six 1 km tiles in a grid of 3 x 2, copies of the real 1815.las (NAD83(2011) /
// Texas Centric Lambert Conformal, 1247 points, passes its check) whose offsets and boxes move
// by whole kilometres, so that the points stay in their box. The odd ones out:
//   tile_1_0 has a creation day of 400 (a warning), tile_2_1 a legacy point count of 1300
//   (fails), tile_0_1 is cut inside its header (not readable, not drawn), other_crs.las is a
//   copy of srs_vertcs.las (UTM zone 17N: listed, not drawn), and on POSIX systems tile_1_1
//   bears a name made to break a page. The check results leave tile_2_0 out (not checked).
class ReportDelivery : public RealLasFolder {
  protected:
    void SetUp() override {
        RealLasFolder::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const Bytes tile = read_file(utf8(folder() / "1815.las"));
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 3; ++i) {
                Bytes b = tile;
                for (const std::size_t at : {kOffsetX, kMinX, kMaxX}) {
                    put<double>(b, at, get<double>(b, at) + 1000.0 * i);
                }
                for (const std::size_t at : {kOffsetY, kMinY, kMaxY}) {
                    put<double>(b, at, get<double>(b, at) + 1000.0 * j);
                }
                std::string name = "tile_" + std::to_string(i) + "_" + std::to_string(j) + ".las";
                if (i == 1 && j == 0) {
                    put<uint16_t>(b, kCreationDay, 400);
                } else if (i == 2 && j == 1) {
                    put<uint32_t>(b, kLegacyCount, 1300);
                } else if (i == 0 && j == 1) {
                    b.resize(100);
                }
#ifndef _WIN32
                if (i == 1 && j == 1) {
                    name = hostile;
                }
#endif
                names.push_back(name);
                write_file(dir.file(name), b);
            }
        }
        names.push_back("other_crs.las");
        write_file(dir.file("other_crs.las"), read_file(utf8(folder() / "srs_vertcs.las")));
        // The check results of every file but tile_2_0.
        const Result check = run_zandrel(with({"check", "--json", "-q"}, names), dir.name());
        ASSERT_EQ(check.status, 1) << check.err; // the cut file fails H rules
        std::string lines;
        for (std::size_t at = 0; at < check.out.size();) {
            const std::size_t end = check.out.find('\n', at);
            const std::string line = check.out.substr(at, end - at);
            at = end == std::string::npos ? check.out.size() : end + 1;
            const json j = json::parse(line);
            if (j["file"] != "tile_2_0.las") {
                lines += line + "\n";
                checks[j["file"].get<std::string>()] = j;
            }
        }
        write_file(dir.file("check.jsonl"), Bytes(lines.begin(), lines.end()));
    }

    static std::vector<std::string> with(std::vector<std::string> args,
                                         const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    Result report(const std::vector<std::string>& args) const {
        return run_zandrel(with(with({"report", "-q", "-o", "page.html"}, args), names),
                           dir.name());
    }
    std::string page() const {
        return text_file(dir.file("page.html"));
    }

    // The verdict the page must give a file, from the check results as the test reads them.
    std::string verdict_of(const std::string& name) const {
        const auto found = checks.find(name);
        if (name == "tile_0_1.las") {
            return "unread";
        }
        if (found == checks.end()) {
            return "unchecked";
        }
        const json& j = found->second;
        if (j["status"] == "error") {
            return "unread";
        }
        if (j["status"] == "fails") {
            return "fail";
        }
        return j["warnings"].get<int>() > 0 ? "warn" : "pass";
    }

    // A name that holds markup, an entity, quotes and control bytes.
    const std::string hostile = "<b>x<i>&amp;\"q'\x01\x1b[31m.las";
    TempDir dir;
    std::vector<std::string> names;
    std::map<std::string, json> checks;
};

// What html5lib makes of the page, as JSON: the tiles of the map (their class, fill, link and
// title), the rows of the rule table, the rows of the file table, every URL-like attribute and
// every url() of the page, the number of scripts and the title. html5lib in strict mode refuses
// a page with any parse error.
constexpr const char* kParser = R"py(import html5lib, json, re, sys
with open(sys.argv[1], "rb") as f:
    data = f.read()
parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
doc = parser.parse(data)
SVG = "{http://www.w3.org/2000/svg}"
def local(tag):
    return tag.split("}")[-1] if isinstance(tag, str) else ""
def text(e):
    return "".join(e.itertext())
out = {"tiles": [], "rules": {}, "files": [], "urls": [], "scripts": 0, "title": ""}
parents = {c: p for p in doc.iter() for c in p}
for e in doc.iter():
    name = local(e.tag)
    for key, value in e.attrib.items():
        if local(key) in ("href", "src", "action", "formaction", "srcset", "poster", "data"):
            out["urls"].append(value)
        out["urls"].extend(re.findall(r"url\(([^)]*)\)", value))
    if name == "style":
        out["urls"].extend(re.findall(r"url\(([^)]*)\)", text(e)))
        out["urls"].extend(re.findall(r"@import[^;]*", text(e)))
    if name == "script":
        out["scripts"] += 1
        if "src" in e.attrib:
            out["urls"].append(e.attrib["src"])
    if name == "title" and not e.tag.startswith(SVG):
        out["title"] = text(e)
    if name == "rect" and "t" in e.attrib.get("class", "").split():
        title = [c for c in e if local(c.tag) == "title"]
        link = parents.get(e)
        out["tiles"].append({"class": e.attrib["class"], "fill": e.attrib.get("fill", ""),
                             "href": link.attrib.get("href", "") if link is not None else "",
                             "title": text(title[0]) if title else ""})
    if name == "table" and e.attrib.get("id") == "rule-table":
        for row in e.iter("tr"):
            cells = [text(c) for c in row if local(c.tag) == "td"]
            if cells:
                out["rules"][cells[0]] = int(cells[2].replace(",", ""))
    if name == "table" and e.attrib.get("id") == "file-table":
        for row in e.iter("tr"):
            cells = [text(c) for c in row if local(c.tag) == "td"]
            if cells:
                out["files"].append({"id": row.attrib.get("id"), "name": cells[1],
                                     "verdict": row.attrib.get("data-verdict")})
json.dump(out, sys.stdout)
)py";

// The python3 that has html5lib (Debian's python3-html5lib is for /usr/bin/python3), or why
// there is none.
std::string python_with_html5lib(std::string& why) {
    for (const std::string& python :
         {std::string("/usr/bin/python3"), find_program({}, "python3")}) {
        if (python.empty() || !fs::is_regular_file(python)) {
            continue;
        }
        if (run_program({python, "-c", "import html5lib"}).status == 0) {
            return python;
        }
    }
    why = "no python3 with html5lib (Debian: python3-html5lib, installed by tools/setup.sh)";
    return "";
}

TEST_F(ReportDelivery, PageParsedAsHtml5) {
    SKIP_ON_WINDOWS("html5lib runs under the POSIX test only");
    std::string why;
    const std::string python = python_with_html5lib(why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    const Result run = report({"--check", "check.jsonl", "--title", "Q&A <delivery>"});
    EXPECT_EQ(run.status, 2) << run.err; // a file could not be read
    EXPECT_EQ(run.out, "page.html: 7 files: 2 pass, 1 with warnings, 2 fail, 1 not readable, "
                       "1 not checked\n");
    write_file(dir.file("parse.py"), Bytes(kParser, kParser + std::strlen(kParser)));
    const Result parsed = run_in({python, dir.file("parse.py"), dir.file("page.html")}, "");
    ASSERT_EQ(parsed.status, 0) << "html5lib (strict) refuses the page:\n" << parsed.err;
    const json p = json::parse(parsed.out);
    EXPECT_EQ(p["title"], "Q&A <delivery>");
    EXPECT_EQ(p["scripts"], 1);
    for (const json& url : p["urls"]) {
        const std::string u = url.get<std::string>();
        EXPECT_TRUE(u.starts_with("#")) << "a URL that leaves the page: " << u;
    }

    // One tile a drawn file: those read in the majority's coordinate system, each with its
    // name, its verdict's class and fill, and a link to its row.
    const std::string shown_hostile = "<b>x<i>&amp;\"q'\\x01\\x1B[31m.las";
    std::map<std::string, json> tiles;
    for (const json& t : p["tiles"]) {
        const std::string title = t["title"];
        const std::string name = title.substr(0, title.find(" \u2014 "));
        EXPECT_TRUE(tiles.emplace(name, t).second) << "two tiles of " << name;
    }
    std::set<std::string> drawn;
    for (const std::string& n : names) {
        if (n != "tile_0_1.las" && n != "other_crs.las") {
            drawn.insert(n == hostile ? shown_hostile : n);
        }
    }
    std::set<std::string> got;
    for (const auto& [name, t] : tiles) {
        got.insert(name);
    }
    EXPECT_EQ(got, drawn);
    const std::map<std::string, std::string> fills{{"pass", "url(#p-pass)"},
                                                   {"warn", "url(#p-warn)"},
                                                   {"fail", "url(#p-fail)"},
                                                   {"unchecked", "url(#p-unchecked)"}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string shown = names[i] == hostile ? shown_hostile : names[i];
        if (!drawn.contains(shown)) {
            continue;
        }
        SCOPED_TRACE(shown);
        const json& t = tiles[shown];
        const std::string v = verdict_of(names[i]);
        EXPECT_EQ(t["class"], "t " + v);
        EXPECT_EQ(t["fill"], fills.at(v));
        EXPECT_EQ(t["href"], "#f" + std::to_string(i + 1));
    }
    EXPECT_EQ(verdict_of("tile_1_0.las"), "warn");
    EXPECT_EQ(verdict_of("tile_2_1.las"), "fail");

    // The rule table: the files each rule fires in, as the check results count them.
    std::map<std::string, int> files_by_rule;
    for (const auto& [file, j] : checks) {
        for (const json& rule : j["rules"]) {
            ++files_by_rule[rule["id"].get<std::string>()];
        }
    }
    std::map<std::string, int> table;
    for (const auto& [id, n] : p["rules"].items()) {
        table[id] = n.get<int>();
    }
    EXPECT_EQ(table, files_by_rule);
    EXPECT_TRUE(table.contains("H19")) << "the legacy count of tile_2_1";

    // The file table: every file in order, its name as plain text, its verdict.
    ASSERT_EQ(p["files"].size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const json& row = p["files"][i];
        EXPECT_EQ(row["id"], "f" + std::to_string(i + 1));
        EXPECT_EQ(row["name"], names[i] == hostile ? shown_hostile : names[i]);
        EXPECT_EQ(row["verdict"], verdict_of(names[i]));
    }
}

// Headless Chromium as root, without its sandbox and without any connection of its own.
std::vector<std::string> chromium_args(const std::string& chromium, const std::string& profile) {
    return {chromium,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--hide-scrollbars",
            "--user-data-dir=" + profile};
}

TEST_F(ReportDelivery, OpenedInChromium) {
    SKIP_ON_WINDOWS("headless Chromium runs under the POSIX test only");
    const std::string chromium = find_program({"/usr/bin/chromium"}, "chromium");
    if (chromium.empty()) {
        GTEST_SKIP() << "no chromium (Debian: chromium, installed by tools/setup.sh)";
    }
    const Result run = report({"--check", "check.jsonl"});
    ASSERT_EQ(run.status, 2) << run.err;
    const std::string url = "file://" + dir.file("page.html");
    TempDir profile;
    std::vector<std::string> dump = chromium_args(chromium, profile.name());
    dump.insert(dump.end(), {"--dump-dom", url});
    const Result dom = run_in(dump, "");
    if (dom.status != 0 || dom.out.find("</html>") == std::string::npos) {
        GTEST_SKIP() << "Chromium cannot start here (status " << dom.status << "): " << dom.err;
    }
    // The DOM after the script ran: the shapes and the tables, the sort buttons made.
    std::size_t shapes = 0;
    for (std::size_t at = 0; (at = dom.out.find("<rect class=\"t ", at)) != std::string::npos;
         ++at) {
        ++shapes;
    }
    EXPECT_EQ(shapes, 5u) << "six tiles, one of them not readable";
    EXPECT_NE(dom.out.find("id=\"rule-table\""), std::string::npos);
    EXPECT_NE(dom.out.find("<tr id=\"f1\" data-verdict=\"pass\">"), std::string::npos);
    EXPECT_NE(dom.out.find("<button type=\"button\">File</button>"), std::string::npos)
        << "the script made the headers sortable";
    EXPECT_NE(dom.out.find("7 of 7 files shown"), std::string::npos);
    EXPECT_EQ(dom.out.find("<b>x<i>"), std::string::npos) << "a name became markup";

    // A screenshot is not blank: it holds far more than one of an empty page of the same size,
    // taken in the same run.
    write_file(dir.file("blank.html"), Bytes{'<', 'p', '>'});
    const auto shot = [&](const std::string& page, const std::string& png) {
        TempDir again;
        std::vector<std::string> args = chromium_args(chromium, again.name());
        args.insert(args.end(), {"--window-size=1000,1400", "--screenshot=" + dir.file(png),
                                 "file://" + dir.file(page)});
        run_in(args, "");
        return read_file(dir.file(png));
    };
    const Bytes page_png = shot("page.html", "page.png");
    const Bytes blank_png = shot("blank.html", "blank.png");
    ASSERT_GT(blank_png.size(), 24u) << "no screenshot of an empty page";
    ASSERT_GT(page_png.size(), 24u) << "no screenshot of the page";
    // The PNG's size in its header: 1000 x 1400.
    const auto be32 = [](const Bytes& b, std::size_t at) {
        return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
               uint32_t{b[at + 3]};
    };
    EXPECT_EQ(be32(page_png, 16), 1000u);
    EXPECT_EQ(be32(page_png, 20), 1400u);
    EXPECT_GT(page_png.size(), 5 * blank_png.size())
        << page_png.size() << " bytes against " << blank_png.size() << " for an empty page";
}

TEST_F(ReportDelivery, QuickChecksWithoutResults) {
    const Result run = report({});
    EXPECT_EQ(run.status, 2) << run.err;
    // The header rules alone: the creation days warn (tile_1_0 and srs_vertcs.las), the cut
    // file cannot be read, and no file is left unchecked; the legacy count of tile_2_1 and the
    // points of srs_vertcs.las that break rules are not seen without a recount.
    EXPECT_EQ(run.out, "page.html: 7 files: 4 pass, 2 with warnings, 0 fail, 1 not readable, "
                       "0 not checked\n");
    const std::string page = this->page();
    EXPECT_NE(page.find("The checks are quick ones"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"rule w\">H27</span>"), std::string::npos);
}

TEST_F(ReportDelivery, StatusesAndRefusals) {
    // Only the tiles that pass: status 0; with the one that fails: 1.
    const std::vector<std::string> fine{"tile_0_0.las", "tile_2_0.las"};
    write_file(dir.file("fine.jsonl"), Bytes{});
    Result run = run_zandrel(with({"report", "-q", "-o", "fine.html"}, fine), dir.name());
    EXPECT_EQ(run.status, 0) << run.err;
    run = run_zandrel(
        {"report", "-q", "-o", "f.html", "--check", "check.jsonl", "tile_0_0.las", "tile_2_1.las"},
        dir.name());
    EXPECT_EQ(run.status, 1) << run.err;

    write_file(dir.file("bad.jsonl"), Bytes{'{', '\n'});
    const Bytes tile = read_file(dir.file("tile_0_0.las"));
    write_file(dir.file("tile.dat"), tile);
    fs::create_directory(dir.file("folder.html"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {"page_named_las", {"-o", "x.LAS"}, "would take the name of a point cloud"},
        {"page_a_folder", {"-o", "folder.html"}, "is not a regular file"},
        {"page_in_no_folder", {"-o", "none/page.html"}, "cannot write the page none/page.html"},
        {"no_check_file",
         {"-o", "p.html", "--check", "missing.jsonl"},
         "cannot read the check results missing.jsonl"},
        {"check_a_folder", {"-o", "p.html", "--check", "."}, "it is a folder"},
        {"bad_check_file", {"-o", "p.html", "--check", "bad.jsonl"}, "line 1: not JSON"},
        {"density_without_stats", {"-o", "p.html", "--map", "density"}, "needs the statistics"},
        {"no_page", {}, "--output is required"},
        {"other_map", {"-o", "p.html", "--map", "terrain"}, "terrain"},
        {"page_is_a_file_shown", {"-o", "tile.dat", "tile.dat"}, "is one of the files"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        run = run_zandrel(with(with({"report", "-q"}, c.args), fine), dir.name());
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("p.html")));
        EXPECT_FALSE(fs::exists(dir.file("none/page.html.part")));
    }
    EXPECT_TRUE(fs::is_directory(dir.file("folder.html")));
    EXPECT_PRED_FORMAT2(SameBytes, read_file(dir.file("tile.dat")), tile);
}

TEST_F(ReportDelivery, DensityMapAndClasses) {
    // Statistics as `zandrel stats --json` writes them, for four tiles; tile_1_0 has none.
    const std::vector<std::pair<std::string, double>> densities{
        {"tile_0_0.las", 1.5}, {"tile_2_0.las", 0.25}, {"tile_2_1.las", 4}, {"other_crs.las", 9}};
    std::string lines;
    for (const auto& [file, density] : densities) {
        lines += json{{"file", file},
                      {"status", "ok"},
                      {"points", 10},
                      {"classification", {{"2", {{"count", 6}}}, {"6", {{"count", 4}}}}},
                      {"density", {{"cell", 1}, {"unit", "metre"}, {"all_returns", density}}}}
                     .dump() +
                 "\n";
    }
    write_file(dir.file("stats.jsonl"), Bytes(lines.begin(), lines.end()));
    const Result run =
        report({"--check", "check.jsonl", "--stats", "stats.jsonl", "--map", "density"});
    EXPECT_EQ(run.status, 2) << run.err;
    const std::string page = this->page();
    // The tiles with statistics are filled by their density's step, lowest darkest; the others
    // with the pattern of no statistics.
    const auto fill_of = [&](const std::string& file) {
        const std::size_t title = page.find("<title>" + file + " \u2014");
        const std::size_t fill = page.rfind(" fill=\"", title);
        return page.substr(fill + 7, page.find('"', fill + 7) - fill - 7);
    };
    const std::vector<std::string> steps{"#440154", "#3B528B", "#21918C", "#5EC962", "#FDE725"};
    const auto step_of = [&](const std::string& file) {
        return std::find(steps.begin(), steps.end(), fill_of(file)) - steps.begin();
    };
    EXPECT_EQ(step_of("tile_2_0.las"), 0);
    EXPECT_GT(step_of("tile_0_0.las"), step_of("tile_2_0.las"));
    EXPECT_GT(step_of("tile_2_1.las"), step_of("tile_0_0.las"));
    EXPECT_LT(step_of("tile_2_1.las"), 5);
    EXPECT_EQ(fill_of("tile_1_0.las"), "url(#p-nostats)");
    // The class histogram: the four files' points by class, with the classes' names.
    EXPECT_NE(page.find(">2 ground</text>"), std::string::npos);
    EXPECT_NE(page.find(">24 (60.0 %)</text>"), std::string::npos);
    EXPECT_NE(page.find(">6 building</text>"), std::string::npos);
    EXPECT_NE(page.find(">16 (40.0 %)</text>"), std::string::npos);
}

} // namespace
