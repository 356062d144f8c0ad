// Pelgrin on LAS files written by other software: each accepted file reports the header fields
// listed for it in MANIFEST.tsv, each rejected file gets the message of its first fault.
#include "support.hpp"

#include <fstream>
#include <map>
#include <sstream>

using namespace testsupport;

namespace {

using Row = std::map<std::string, std::string>;

std::vector<Row> read_tsv(const fs::path& path) {
    std::ifstream in(path);
    std::vector<Row> rows;
    std::string line;
    std::vector<std::string> columns;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) {
            cells.push_back(cell);
        }
        if (columns.empty()) {
            columns = cells;
            continue;
        }
        Row row;
        for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
            row[columns[i]] = cells[i];
        }
        rows.push_back(row);
    }
    return rows;
}

std::string value_of(const std::string& out, const std::string& label) {
    const std::size_t at = out.find("\n" + label);
    if (at == std::string::npos) {
        return "<missing " + label + ">";
    }
    const std::size_t start = out.find_first_not_of(' ', at + 1 + label.size());
    return out.substr(start, out.find('\n', start) - start);
}

TEST(RealFiles, ReportedOrRejectedAsTheirHeadersSay) {
    const auto dir = las_data_dir();
    if (!dir) {
        GTEST_SKIP() << "no folder of real LAS files beside the project (set ZANDREL_LAS_DATA)";
    }
    const std::vector<Row> rows = read_tsv(*dir / "MANIFEST.tsv");
    ASSERT_GT(rows.size(), 40u);
    int reported = 0, rejected = 0;
    for (const Row& r : rows) {
        const std::string path = (*dir / r.at("file")).string();
        SCOPED_TRACE(r.at("file"));
        const std::string version = r.at("version");
        const int format = std::stoi(r.at("point_format"));
        const int length = std::stoi(r.at("record_length"));
        const int required[] = {20, 28, 26, 34};
        const Outcome run = run_pelgrin({path});
        if (version != "1.0" && version != "1.1" && version != "1.2") {
            EXPECT_EQ(run.status, -1);
            EXPECT_EQ(run.out, "\nCannot handle las files of version " + version + "\n");
            ++rejected;
        } else if (format > 3) {
            EXPECT_EQ(run.status, -1);
            EXPECT_EQ(run.out, "\nPointDataFormatID in " + path + " is " + std::to_string(format) +
                                   ". Only 0, 1, 2, or 3 is accepted\n");
            ++rejected;
        } else if (version != "1.2" && format >= 2) {
            EXPECT_EQ(run.status, 0);
            ++reported;
        } else if (length != required[format]) {
            EXPECT_EQ(run.status, -1);
            EXPECT_EQ(run.out, "\nData format of " + path + " (" + std::to_string(format) +
                                   ") is incompatible with Length of Data Record (" +
                                   std::to_string(length) + ")\n");
            ++rejected;
        } else {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(value_of(run.out, "Version"), version);
            EXPECT_EQ(value_of(run.out, "Size of Header"), r.at("header_size"));
            EXPECT_EQ(value_of(run.out, "Offset to Data"), r.at("offset_to_data"));
            EXPECT_EQ(value_of(run.out, "# of Variable Length Records"), r.at("n_vlrs"));
            EXPECT_EQ(value_of(run.out, "ID of Point Data Format"), r.at("point_format"));
            EXPECT_EQ(value_of(run.out, "Length of each Data Record"), r.at("record_length"));
            EXPECT_EQ(value_of(run.out, "Total Returns"), r.at("point_count_in_header"));
            EXPECT_NE(run.out.find("\nFile                         " + path + "\n\n"),
                      std::string::npos);
            ++reported;
        }
    }
    std::printf("%d real files reported, %d rejected\n", reported, rejected);
    EXPECT_GT(reported, 0);
    EXPECT_GT(rejected, 0);
}

} // namespace
