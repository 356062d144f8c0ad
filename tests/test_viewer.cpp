// Pelgrin run as a process: exact standard output and exit status.
#include "support.hpp"

using namespace testsupport;

namespace {

// The report rows that follow the file line for make_header(minor, format).
std::string expected_report(uint8_t minor, uint8_t format) {
    // Each minor version picks its own pair of date rows. 1.0 names them for the flight. 1.1
    // carries "S " before the day, so its digits line up one column further right. Any higher
    // minor prints the plain creation rows.
    const std::string day_year = minor == 0   ? "Julian Date of Flight        45\n"
                                                "Year of Flight               2026\n"
                                 : minor == 1 ? "Day of File Creation        S 45\n"
                                                "Year of File Creation        2026\n"
                                              : "Day of File Creation         45\n"
                                                "Year of File Creation        2026\n";
    // Both the header size and the offset to data are 227, since the file has no variable-length
    // records. Count rows are right-aligned to column 29: "Total Returns" (13 characters) plus 15
    // spaces plus "3", or "5th Returns" plus 8 spaces plus 10 digits. Scale factors and offsets
    // print with five decimals, and each bound takes twelve columns with two decimals.
    return "GUIDData1                    123456789\n"
           "GUIDData2                    4660\n"
           "GUIDData3                    65535\n"
           "GUIDData4                    guid4\n"
           "Version                      1." +
           std::to_string(minor) +
           "\n"
           "System Identifier            Test System\n"
           "GeneratingSoftware           Zandrel test builder\n" +
           day_year +
           "Size of Header               227\n"
           "Offset to Data               227\n"
           "# of Variable Length Records 0\n"
           "ID of Point Data Format      " +
           std::to_string(format) +
           "\n"
           "Length of each Data Record   " +
           std::to_string(record_length_of(format)) +
           "\n\n"
           "Total Returns               3\n"
           "1st Returns                 1\n"
           "2nd Returns                 2\n"
           "3rd Returns                 0\n"
           "4th Returns                 0\n"
           "5th Returns        4000000000\n\n"
           "Scale Factors\n"
           "\tX\t0.01000\n"
           "\tY\t0.00100\n"
           "\tZ\t0.00010\n\n"
           "Offsets\n"
           "\tX\t500000.00000\n"
           "\tY\t4100000.50000\n"
           "\tZ\t-12.25000\n\n"
           "Range of Point Coordinates\n"
           "\tX\t   499876.50  to     500123.45\n"
           "\tY\t  4099800.75  to    4100200.25\n"
           "\tZ\t       -7.50  to        123.46\n\n";
}

// The file holds the header block followed by one point record, whose length comes from the
// header's format. A nonzero `keep` truncates the bytes to that length; zero keeps the whole file.
std::string write_las(const TempDir& dir, const std::string& name, const LAS12Header& h,
                      std::size_t keep = 0) {
    Bytes bytes = header_bytes(h);
    append_point(bytes, Point{1, 2, 3}, record_length_of(h.PointDataFormatID));
    if (keep != 0) {
        bytes.resize(keep);
    }
    const std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
}

TEST(Viewer, ReportOfEveryVersionAndFormat) {
    // These pairs are exactly the formats each version reports on: 1.0 and 1.1 with formats 0 and
    // 1, and 1.2 with formats 0 to 3.
    const std::pair<uint8_t, uint8_t> pairs[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1},
                                                 {2, 0}, {2, 1}, {2, 2}, {2, 3}};
    TempDir dir;
    for (const auto& [minor, format] : pairs) {
        // `int{}` makes the uint8_t values stream as numbers rather than as characters.
        SCOPED_TRACE(testing::Message() << "1." << int{minor} << " format " << int{format});
        // Every pair reuses the same path, so each run overwrites the previous file.
        const std::string path = write_las(dir, "survey.las", make_header(minor, format));
        const Outcome run = run_pelgrin({path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, banner() + file_line(path) + expected_report(minor, format));
    }
}

TEST(Viewer, TypeZeroPrintsBannerAndFileLineOnly) {
    TempDir dir;
    // Format 2 under 1.0 and format 3 under 1.1 have no report. Pelgrin still exits with 0 and
    // prints only the banner and the file line.
    for (const auto& [minor, format] : {std::pair{0, 2}, std::pair{1, 3}}) {
        LAS12Header h = make_header(static_cast<uint8_t>(minor), static_cast<uint8_t>(format));
        h.PointDataRecordLength = 7; // not tested for these pairs
        const std::string path = write_las(dir, "old.las", h);
        const Outcome run = run_pelgrin({path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, banner() + file_line(path));
    }
}

TEST(Viewer, ArgumentCount) {
    // Both a missing argument and an extra one produce this same text.
    const std::string expected =
        "\n\nWrong number of arguments specified\n" + banner() + "\nUsage: Pelgrin <LAS File>\n\n";
    for (const auto& args :
         {std::vector<std::string>{}, std::vector<std::string>{"a.las", "b.las"}}) {
        const Outcome run = run_pelgrin(args);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out, expected);
    }
}

// Unlike a truncated header block, these rejections print no banner or file line, only the check's
// own message and status -1.
TEST(Viewer, RejectionsPrintTheCheckMessageOnly) {
    TempDir dir;
    // Minor 3 builds a 1.3 header, which the check refuses by version.
    LAS12Header v13 = make_header(3, 0);
    const std::string p13 = write_las(dir, "v13.las", v13);
    LAS12Header bad_length = make_header(2, 3);
    // A format-3 header that claims 28-byte records fails the format/length check.
    bad_length.PointDataRecordLength = 28;
    const std::string plen = write_las(dir, "len.las", bad_length);
    // Only the path is made; no file is ever written there, so both the access message and the
    // existence message appear.
    const std::string missing = dir.file("gone.las");
    // The bytes are a valid file, so the rejection depends on the .laz extension alone.
    const std::string wrong_ext = write_las(dir, "cloud.laz", make_header(2, 1));
    const std::string garbage = dir.file("text.las");
    // Five bytes of text are far too short for any header.
    write_file(garbage, Bytes{'h', 'e', 'l', 'l', 'o'});

    const std::pair<std::string, std::string> cases[] = {
        {p13, "\nCannot handle las files of version 1.3\n"},
        {plen,
         "\nData format of " + plen + " (3) is incompatible with Length of Data Record (28)\n"},
        {missing, "Unable to open file " + missing + " in file_access()\n\nFile " + missing +
                      " does NOT exist\n"},
        {wrong_ext, "\nFile extension of " + wrong_ext + " is not .las\n"},
        {garbage, "\n" + garbage + " is not a valid .las file\n\n"},
    };
    for (const auto& [path, message] : cases) {
        const Outcome run = run_pelgrin({path});
        EXPECT_EQ(run.status, -1) << path;
        EXPECT_EQ(run.out, message);
    }
}

TEST(Viewer, FileEndingInsideTheHeaderBlock) {
    TempDir dir;
    // Right after the fields that the check reads, one byte later, before the bounds, one byte
    // short.
    for (const std::size_t keep : {offsetof(LAS12Header, NumberOfPointReturns),
                                   offsetof(LAS12Header, NumberOfPointReturns) + 1,
                                   offsetof(LAS12Header, MaxX), sizeof(LAS12Header) - 1}) {
        // Each cut length leaves enough for the check to pass, so the banner and the file line
        // come out before the incomplete-header message. That message reports the byte count
        // actually kept.
        const std::string path = write_las(dir, "short.las", make_header(2, 1), keep);
        const Outcome run = run_pelgrin({path});
        EXPECT_EQ(run.status, -1) << keep;
        EXPECT_EQ(run.out, banner() + file_line(path) + "\nHeader block of " + path +
                               " is incomplete: the file ends after " + std::to_string(keep) +
                               " of its 227 bytes\n");
    }
    // Exactly the header block and no record is a complete report.
    const std::string exact = write_las(dir, "exact.las", make_header(1, 0), sizeof(LAS12Header));
    // A file of exactly 227 bytes with no point record still gets the complete report.
    EXPECT_EQ(run_pelgrin({exact}).out, banner() + file_line(exact) + expected_report(1, 0));
}

// Finds the report row that starts with `label` and returns it with its newline.
std::string row(const std::string& out, const std::string& label) {
    // Searching for a newline before the label matches it only at the start of a row, never inside
    // another row's text.
    const std::size_t at = out.find("\n" + label);
    if (at == std::string::npos) {
        // A placeholder instead of an empty string makes a failed EXPECT_EQ name the label that
        // was not found.
        return "<no row " + label + ">";
    }
    // The substring starts just after the newline and runs up to and including the next newline.
    // For example, with at = 10 and the next '\n' at 25, substr(11, 15) covers bytes 11 through
    // 25.
    return out.substr(at + 1, out.find('\n', at + 1) - at);
}

// Each value sits above the signed range of its width (above 2^31 - 1, or above 32767 for the
// 16-bit fields). A signed format would therefore print it as negative.
TEST(Viewer, UnsignedFieldsPrintAsUnsigned) {
    TempDir dir;
    LAS12Header h = make_header(2, 1);
    h.GUIDData1 = 4294967295u;
    h.OffsetToData = 3000000000u;
    h.NumberOfVariableLengthRecords = 2147483648u;
    h.NumberOfPointReturns = 2147483648u;
    h.NumberOfPointsByReturn[0] = 4294967295u;
    h.NumberOfPointsByReturn[2] = 99999999u;
    h.GUIDData2 = 65535;
    h.FileCreationDay = 65535;
    h.HeaderSize = 40000;
    const std::string path = write_las(dir, "big.las", h);
    const Outcome run = run_pelgrin({path});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(row(run.out, "GUIDData1"), "GUIDData1                    4294967295\n");
    EXPECT_EQ(row(run.out, "GUIDData2"), "GUIDData2                    65535\n");
    EXPECT_EQ(row(run.out, "Day of"), "Day of File Creation         65535\n");
    EXPECT_EQ(row(run.out, "Size of"), "Size of Header               40000\n");
    EXPECT_EQ(row(run.out, "Offset to"), "Offset to Data               3000000000\n");
    EXPECT_EQ(row(run.out, "# of"), "# of Variable Length Records 2147483648\n");
    // A ten-digit count fills the field completely, so "Total Returns" is followed by just 6
    // spaces.
    EXPECT_EQ(row(run.out, "Total"), "Total Returns      2147483648\n");
    EXPECT_EQ(row(run.out, "1st"), "1st Returns        4294967295\n");
    EXPECT_EQ(row(run.out, "3rd"), "3rd Returns          99999999\n");
}

// The text fields are filled to their last byte with no zero. Each value must print exactly 8 or
// 32 characters without running into the neighbouring field.
TEST(Viewer, TextFieldsStopAtTheirOwnLastByte) {
    TempDir dir;
    for (uint8_t minor : {0, 1, 2}) {
        LAS12Header h = make_header(minor, 1);
        std::memcpy(h.GUIDData4, "ABCDEFGH", 8);
        std::memset(h.SystemIdentifier, 'S', 32);
        std::memset(h.GeneratingSoftware, 'G', 32);
        const std::string path = write_las(dir, "text.las", h);
        const Outcome run = run_pelgrin({path});
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(row(run.out, "GUIDData4"), "GUIDData4                    ABCDEFGH\n");
        EXPECT_EQ(row(run.out, "System"),
                  "System Identifier            " + std::string(32, 'S') + "\n");
        EXPECT_EQ(row(run.out, "Generating"),
                  "GeneratingSoftware           " + std::string(32, 'G') + "\n");
    }
    // Eight zero bytes print an empty value.
    LAS12Header h = make_header(2, 1);
    std::memset(h.GUIDData4, 0, 8);
    // Only the first byte is zeroed; the rest of the old identifier stays in the field, but
    // printing stops at that zero.
    h.SystemIdentifier[0] = '\0';
    const Outcome run = run_pelgrin({write_las(dir, "empty.las", h)});
    EXPECT_EQ(row(run.out, "GUIDData4"), "GUIDData4                    \n");
    EXPECT_EQ(row(run.out, "System"), "System Identifier            \n");
}

// As the C library's printf writes them: "inf" and "nan", padded like any other value in the
// bounds' twelve columns, with the sign of a negative value (glibc writes a negative NaN as
// "-nan", the MinGW runtime as "nan": the test asks this process's printf).
TEST(Viewer, NonFiniteValuesPrintAsTheCLibraryPrintsThem) {
    TempDir dir;
    LAS12Header h = make_header(2, 1);
    h.XScaleFactor = std::numeric_limits<double>::infinity();
    // A negated NaN keeps its sign bit, which is why the expected spelling is taken from this
    // process's printf.
    h.YOffset = -std::numeric_limits<double>::quiet_NaN();
    h.MinZ = -std::numeric_limits<double>::infinity();
    h.MaxZ = std::numeric_limits<double>::quiet_NaN();
    const Outcome run = run_pelgrin({write_las(dir, "odd.las", h)});
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Scale Factors\n\tX\tinf\n\tY\t0.00100\n"), std::string::npos)
        << run.out;
    char negative_nan[16];
    // Formatting the value with the same "%.5f" the report uses gives whatever spelling this C
    // library produces.
    std::snprintf(negative_nan, sizeof negative_nan, "%.5f", h.YOffset);
    EXPECT_NE(run.out.find(std::string("Offsets\n\tX\t500000.00000\n\tY\t") + negative_nan +
                           "\n\tZ\t-12.25000\n\n"),
              std::string::npos)
        << run.out;
    // Minimum -inf and maximum nan are right-aligned in the same widths as finite bounds. This row
    // is the last output before the closing blank line.
    EXPECT_TRUE(run.out.ends_with("\tZ\t        -inf  to           nan\n\n")) << run.out;
}

TEST(Viewer, AwkwardFileNamesPrintAsGiven) {
    TempDir dir;
    // The names cover a space, printf conversion sequences, a leading dash, non-ASCII UTF-8 bytes
    // and a 204-character name. Each must appear in the file line verbatim and leave the report
    // unchanged.
    const std::string names[] = {"with space.las", "per%s%n%d cent.las", "-dash.las",
                                 "\xc3\xa9t\xc3\xa9.las", std::string(200, 'n') + ".las"};
    for (const auto& name : names) {
        const std::string path = write_las(dir, name, make_header(2, 0));
        const Outcome run = run_pelgrin({path});
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, banner() + file_line(path) + expected_report(2, 0));
    }
}

} // namespace

namespace {

// Pelgrin with the Nth read-only open failing: the first is that of file_access, the second the
// check's, the third the viewer's own.
// On POSIX systems a preloaded open fails; on Windows a Pelgrin built with a test hook in its OS
// layer.
Outcome run_with_failed_open(const std::string& path, const char* which) {
#ifdef _WIN32
    // On Windows, a separate Pelgrin build reads the variable itself, so no preloading is
    // involved.
    return spawn(
        Spawn{.args = {OPEN_FAULT_PELGRIN_PATH, path}, .env = {{"ZANDREL_FAIL_READ_OPEN", which}}});
#else
    // The ASAN_OPTIONS entry stops an AddressSanitizer build from aborting when the preloaded
    // library is loaded ahead of the sanitizer runtime.
    return spawn(Spawn{.args = {PELGRIN_PATH, path},
                       .env = {{"LD_PRELOAD", OPEN_FAULT_PATH},
                               {"ZANDREL_FAIL_READ_OPEN", which},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
#endif
}

TEST(Viewer, OpenFailingAfterTheCheck) {
    TempDir dir;
    const std::string path = write_las(dir, "locked.las", make_header(2, 1));
    // "3" fails the viewer's own open after both file_access and the check have succeeded. That
    // failure has its own status, -11, distinct from the -1 of a rejection.
    Outcome run = run_with_failed_open(path, "3");
    EXPECT_EQ(run.status, -11);
    EXPECT_EQ(run.out, "\nCannot open file " + path + " for reading as binary\n");

    // The check's own open failing after file_access passed rejects the file.
    run = run_with_failed_open(path, "2");
    // A failing second open is reported by the check itself, with its name in the message and the
    // usual rejection status.
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "\nCannot open file " + path + " for reading as binary in check_las()\n");
}

} // namespace
