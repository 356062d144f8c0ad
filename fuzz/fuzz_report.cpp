// The readers of zandrel report on arbitrary bytes: JSON Lines of `zandrel check --json` and of
// `zandrel stats --json`. Never a crash, an overread or unbounded memory. Whatever they read is
// made into a page of a delivery whose tiles bear the names read: the page holds the page's own
// markup only (one script, links within the page), whatever the names, messages and ids hold.
#include "delivery.hpp"
#include "fuzz_support.hpp"
#include "report.hpp"

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

using namespace fuzzsupport;
using namespace zandrel;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The check lines have a scanner of their own: on one line, it takes JSON exactly when
    // nlohmann-json does (but nesting deeper than a result ever has).
    if (bytes.find_first_of("\n\r") == std::string::npos &&
        bytes.find_first_not_of(" \t") != std::string::npos) {
        FileChecks one;
        std::istringstream line(bytes);
        const bool json = nlohmann::json::accept(bytes);
        const bool scanned = read_check_lines(line, one) != "line 1: not JSON";
        FUZZ_CHECK(json == scanned || (json && bytes.size() > 512));
    }
    FileChecks checks;
    FileStatsTable stats;
    std::istringstream check_lines(bytes);
    const bool checked = read_check_lines(check_lines, checks).empty();
    std::istringstream stats_lines(bytes);
    const bool counted = read_stats_lines(stats_lines, stats).empty();
    if (!checked && !counted) {
        return 0;
    }
    // One tile a name read, in a row, each with its check and statistics.
    Delivery d;
    std::vector<PageFile> files;
    std::vector<std::string> names;
    for (const auto& [name, check] : checks) {
        names.emplace_back(name);
    }
    for (const auto& [name, s] : stats) {
        if (!checks.contains(name)) {
            names.push_back(name);
        }
    }
    for (std::size_t i = 0; i < names.size() && i < 64; ++i) {
        FileFacts f;
        f.file = names[i];
        f.read = true;
        f.tile.points = 1;
        f.tile.min[0] = static_cast<double>(i);
        f.tile.max[0] = static_cast<double>(i) + 1;
        f.tile.max[1] = 1;
        f.values.fill(names[i]);
        f.values[crs] = "EPSG:1"; // one coordinate system: every tile is drawn
        d.add(std::move(f));
        const auto check = checks.find(names[i]);
        const auto stat = stats.find(names[i]);
        files.push_back(PageFile{names[i], static_cast<int64_t>(i), "",
                                 check == checks.end() ? nullptr : &check->second,
                                 stat == stats.end() ? nullptr : &stat->second});
    }
    const Findings findings = find(d, 0);
    for (const MapColour map : {MapColour::verdict, MapColour::density}) {
        const PageInput in{d,       findings, files, bytes.substr(0, 64), false, checked,
                           counted, map,      {}};
        const std::string page = make_page(in);
        FUZZ_CHECK(occurrences(page, "<script") == 1);
        FUZZ_CHECK(occurrences(page, "</script") == 1);
        FUZZ_CHECK(occurrences(page, "<rect class=\"t ") == files.size());
        FUZZ_CHECK(occurrences(page, "href=\"") == occurrences(page, "href=\"#"));
        FUZZ_CHECK(page.ends_with("</body>\n</html>\n"));
    }
    return 0;
}
