// Pelgrin on LAS files written by other software: each accepted file reports the header fields
// listed for it in MANIFEST.tsv, each type-0 file prints the banner and the file line only, and
// each rejected file gets the message of its first fault.
#include "support.hpp"

using namespace testsupport;

namespace {

// Finds the label at the start of a line of out, skips the spaces after it and returns the rest of
// that line; a missing label gives "<missing label>", so the mismatch names it.
std::string value_of(const std::string& out, const std::string& label) {
    const std::size_t at = out.find("\n" + label);
    if (at == std::string::npos) {
        return "<missing " + label + ">";
    }
    const std::size_t start = out.find_first_not_of(' ', at + 1 + label.size());
    return out.substr(start, out.find('\n', start) - start);
}

class RealFiles : public RealLasFolder {};

TEST_F(RealFiles, ReportedOrRejectedAsTheirHeadersSay) {
    const std::vector<TsvRow> rows = read_tsv(folder() / "MANIFEST.tsv");
    // More than 40 rows guard against an empty or cut manifest.
    ASSERT_GT(rows.size(), 40u);
    int reported = 0, rejected = 0, type_zero = 0;
    for (const TsvRow& r : rows) {
        const std::string path = (folder() / r.at("file")).string();
        SCOPED_TRACE(r.at("file"));
        const CheckVerdict verdict = check_verdict(r, path);
        const Outcome run = run_pelgrin({path});
        // check_verdict decides per row: a negative code means pelgrin must exit -1 with exactly
        // the message, 0 means only the banner and the file line, and a positive code means a
        // report whose fields match the manifest.
        if (verdict.code < 0) {
            EXPECT_EQ(run.status, -1);
            EXPECT_EQ(run.out, verdict.message);
            ++rejected;
        } else if (verdict.code == 0) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, banner() + file_line(path));
            ++type_zero;
        } else {
            EXPECT_EQ(run.status, 0);
            // Only the start of the output is compared here; the rest is searched by label.
            EXPECT_EQ(run.out.substr(0, banner().size() + file_line(path).size()),
                      banner() + file_line(path));
            EXPECT_EQ(value_of(run.out, "Version"), r.at("version"));
            EXPECT_EQ(value_of(run.out, "Size of Header"), r.at("header_size"));
            EXPECT_EQ(value_of(run.out, "Offset to Data"), r.at("offset_to_data"));
            EXPECT_EQ(value_of(run.out, "# of Variable Length Records"), r.at("n_vlrs"));
            EXPECT_EQ(value_of(run.out, "ID of Point Data Format"), r.at("point_format"));
            EXPECT_EQ(value_of(run.out, "Length of each Data Record"), r.at("record_length"));
            EXPECT_EQ(value_of(run.out, "Total Returns"), r.at("point_count_in_header"));
            ++reported;
        }
    }
    std::printf("%d real files reported, %d of type 0, %d rejected\n", reported, type_zero,
                rejected);
    // Type 0 files may be absent, but the folder must contain at least one reported and one
    // rejected file.
    EXPECT_GT(reported, 0);
    EXPECT_GT(rejected, 0);
}

} // namespace
