// check_YN, check_numeric_argument and check_DEM.
#include "support.hpp"

using namespace testsupport;

namespace {

const std::string kFlagLine = "\nASCII Header Flag should be either Y (y) or N (n)\n";
const std::string kDemLine =
    "\nDEM file extension should be either '.asc' (ASCII) or '.flt' (floating point binary)\n";
const std::string kHeaderLine =
    "\nFloating point binary DEM files also require a ASCII header file ('.hdr')\n";

std::string invalid(const std::string& text) {
    return "\nInvalid argument value (" + text + ")\n";
}
std::string not_ext(const std::string& name, const std::string& ext) {
    return "\nFile extension of " + name + " is not ." + ext + "\n";
}
std::string no_dot(const std::string& name) {
    return "\nExtension of file " + name + " should be preceeded by a dot (.)\n";
}
std::string too_short(const std::string& name) {
    return "\nFile name (" + name + ") is too short\n";
}
std::string unable(const std::string& name) {
    return "Unable to open file " + name + " in file_access()\n";
}

} // namespace

TEST(CheckYN, OnlyTheFourOneLetterFlagsPass) {
    const struct {
        const char* text;
        int16_t status;
    } cases[] = {
        {"Y", 0}, {"N", 0},   {"y", 0},   {"n", 0},   {"yes", -1}, {"YES", -1},
        {"", -1}, {"Y ", -1}, {" Y", -1}, {"YN", -1}, {"x", -1},   {"0", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        int16_t status = 0;
        const std::string out = capture_stdout([&] { status = check_YN(c.text); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.status == 0 ? "" : kFlagLine);
    }
}

namespace {

// A text for check_numeric_argument: accepted (status 0, silent) or refused (status -1 and the
// invalid-argument line).
struct NumericCase {
    std::string text;
    bool accepted;
};

void expect_numeric_outcomes(std::span<const NumericCase> cases) {
    for (const NumericCase& c : cases) {
        SCOPED_TRACE("text '" + c.text.substr(0, 40) + "', " + std::to_string(c.text.size()) +
                     " bytes");
        const Outcome r = run_routine("check_numeric_argument", c.text);
        EXPECT_EQ(r.status, c.accepted ? 0 : -1);
        EXPECT_EQ(r.out, c.accepted ? "" : invalid(c.text));
    }
}

} // namespace

TEST(CheckNumericArgument, AcceptsOrEndsTheProcess) {
    const NumericCase cases[] = {
        {.text = "12", .accepted = true},     {.text = "-3.5", .accepted = true},
        {.text = ".5", .accepted = true},     {.text = "5.", .accepted = true},
        {.text = "1-2", .accepted = true},    {.text = "-.", .accepted = true},
        {.text = "", .accepted = true},       {.text = "0", .accepted = true},
        {.text = "1.2.3", .accepted = false}, {.text = "--4", .accepted = false},
        {.text = "1e5", .accepted = false},   {.text = "+7", .accepted = false},
        {.text = ".", .accepted = false},     {.text = "-", .accepted = false},
        {.text = " 1", .accepted = false},    {.text = "1 ", .accepted = false},
        {.text = "1,5", .accepted = false},   {.text = "12\xff", .accepted = false},
        {.text = "..", .accepted = false},    {.text = "-.-", .accepted = false},
    };
    expect_numeric_outcomes(cases);
}

// Texts beyond 65535 bytes are scanned to their end: a fault past that point is still seen.
TEST(CheckNumericArgument, LongTextsAreScannedWhole) {
    const std::string digits(70000, '7');
    const NumericCase cases[] = {
        {.text = digits, .accepted = true},
        {.text = "-" + digits + ".5", .accepted = true},
        {.text = digits + "x", .accepted = false},
        {.text = "1." + digits + ".", .accepted = false},
        {.text = digits + "--", .accepted = false},
    };
    expect_numeric_outcomes(cases);
}

// Each case runs in a fresh folder holding the files in `present` (all empty), with the DEM name
// given relative to it, so that the messages show the names exactly as passed.
TEST(CheckDEM, ExtensionsAndTheHeaderBesideAFloatGrid) {
    const std::string long_core(120, 'g');
    const struct {
        std::string name;
        std::vector<std::string> present;
        int status;
        std::string out;
    } cases[] = {
        // An ASCII grid passes, whether or not it exists; the flt test on the way shows.
        {"dem.asc", {}, 0, not_ext("dem.asc", "flt")},
        // A float grid needs only its header, never the grid itself.
        {"dem.flt", {"dem.hdr"}, 0, not_ext("dem.flt", "asc")},
        {"x.flt", {"x.hdr"}, 0, not_ext("x.flt", "asc")},
        {"a.b.flt", {"a.b.hdr"}, 0, not_ext("a.b.flt", "asc")},
        {"dem.flt",
         {"dem.flt", "dem.flt.hdr"},
         -1,
         not_ext("dem.flt", "asc") + unable("dem.hdr") + kHeaderLine},
        {"x.flt", {}, -1, not_ext("x.flt", "asc") + unable("x.hdr") + kHeaderLine},
        // Names longer than 79 bytes are handled whole.
        {long_core + ".flt", {long_core + ".hdr"}, 0, not_ext(long_core + ".flt", "asc")},
        {long_core + ".flt",
         {},
         -1,
         not_ext(long_core + ".flt", "asc") + unable(long_core + ".hdr") + kHeaderLine},
        // Neither extension: both tests show before the DEM line.
        {"dem.txt",
         {"dem.txt"},
         -1,
         not_ext("dem.txt", "asc") + not_ext("dem.txt", "flt") + kDemLine},
        {"DEM.ASC",
         {"DEM.ASC"},
         -1,
         not_ext("DEM.ASC", "asc") + not_ext("DEM.ASC", "flt") + kDemLine},
        {"DEM.FLT",
         {"DEM.hdr"},
         -1,
         not_ext("DEM.FLT", "asc") + not_ext("DEM.FLT", "flt") + kDemLine},
        {"dem_flt", {}, -1, no_dot("dem_flt") + no_dot("dem_flt") + kDemLine},
        {".flt", {".hdr"}, -1, too_short(".flt") + too_short(".flt") + kDemLine},
        {"", {}, -1, too_short("") + too_short("") + kDemLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        TempDir dir;
        for (const auto& file : c.present) {
            write_file(dir.file(file), Bytes{});
        }
        const Outcome r = run_routine("check_DEM", c.name, dir.name());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}
