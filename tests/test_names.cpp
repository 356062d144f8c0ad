// Banner, file_access, check_file_extension and error_msg.
#include "support.hpp"

using namespace testsupport;

// The banner must open with a newline before the title and close with the two starred notes, the
// last of them followed by the final newline.
TEST(Banner, StartsWithNewlineAndEndsWithTheSecondNote) {
    const std::string out = capture_stdout([] { credits(); });
    // rfind from position 0 is a prefix test.
    EXPECT_EQ(out.rfind("\nZandrel LiDAR Utilities\n\nDeveloped and maintained by ", 0), 0u) << out;
    const std::string tail =
        "\n\n** No warranty regarding script behavior is given or implied **"
        "\n** Acknowledging the author's efforts ensures script updates and availability **\n";
    // Without this, out.size() - tail.size() would wrap around as an unsigned value and substr
    // would throw std::out_of_range instead of reporting a mismatch.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Six pieces: the title, three lines about the maintainer, two notes; only the last ends a
    // line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
}

// file_access must succeed silently for a file that exists and return -1 with a message naming the
// file for one that does not.
TEST(FileAccess, OpenableAndMissingFiles) {
    TempDir dir;
    const std::string present = dir.file("here.las");
    // The content is irrelevant; only that the file exists and can be opened.
    write_file(present, Bytes{1, 2, 3});
    std::string out = capture_stdout([&] { EXPECT_EQ(file_access(present.c_str()), 0); });
    EXPECT_EQ(out, "");

    const std::string missing = dir.file("gone.las");
    out = capture_stdout([&] { EXPECT_EQ(file_access(missing.c_str()), -1); });
    EXPECT_EQ(out, "Unable to open file " + missing + " in file_access()\n");
}

struct ExtensionCase {
    // Printed by PrintTo when a case fails.
    const char* name; // of the case
    const char* file;
    const char* extension;
    // Expected return of check_file_extension: 0 for the accepted names below and -1 for every
    // refused one; no other value is used.
    int status;
    const char* message; // printf-free expectation: %N is the file name, %E the extension
};

void PrintTo(const ExtensionCase& c, std::ostream* os) {
    *os << c.name;
}

// Fixture with no state; it only carries the ExtensionCase parameter.
class ExtensionTest : public testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionTest, StatusAndMessage) {
    const ExtensionCase& c = GetParam();
    // Example: kNotExtension with file cloud.laz and extension las becomes "\nFile extension of
    // cloud.laz is not .las\n".
    std::string expected = c.message;
    for (auto [key, value] : {std::pair{"%N", c.file}, std::pair{"%E", c.extension}}) {
        // Each key is replaced wherever it occurs; 2 is the length of "%N" and of "%E".
        for (std::size_t at; (at = expected.find(key)) != std::string::npos;) {
            expected.replace(at, 2, value);
        }
    }
    // Set inside the lambda so that capture_stdout holds only what the call prints.
    int16_t status = 0;
    const std::string out =
        capture_stdout([&] { status = check_file_extension(c.file, c.extension); });
    // Status and output are checked separately, so a right status with a wrong message still
    // fails.
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, expected);
}

constexpr const char* kTooShort = "\nFile name (%N) is too short\n";
constexpr const char* kNotExtension = "\nFile extension of %N is not .%E\n";
constexpr const char* kNoDot = "\nExtension of file %N should be preceeded by a dot (.)\n";

// Matching is case-sensitive (data.LAS is refused) and a name with two dots passes; .las and the
// empty name are too short; a file extension shorter or longer than the wanted one gives the dot
// message, while a wanted extension of another length than the file's, even empty, gives the plain
// mismatch.
INSTANTIATE_TEST_SUITE_P(Names, ExtensionTest,
                         testing::Values(ExtensionCase{.name = "Plain",
                                                       .file = "a.las",
                                                       .extension = "las",
                                                       .status = 0,
                                                       .message = ""},
                                         ExtensionCase{.name = "TwoDots",
                                                       .file = "survey.new.las",
                                                       .extension = "las",
                                                       .status = 0,
                                                       .message = ""},
                                         ExtensionCase{.name = "ExtensionOnly",
                                                       .file = ".las",
                                                       .extension = "las",
                                                       .status = -1,
                                                       .message = kTooShort},
                                         ExtensionCase{.name = "EmptyName",
                                                       .file = "",
                                                       .extension = "las",
                                                       .status = -1,
                                                       .message = kTooShort},
                                         ExtensionCase{.name = "UpperCase",
                                                       .file = "data.LAS",
                                                       .extension = "las",
                                                       .status = -1,
                                                       .message = kNotExtension},
                                         ExtensionCase{.name = "OtherExtension",
                                                       .file = "cloud.laz",
                                                       .extension = "las",
                                                       .status = -1,
                                                       .message = kNotExtension},
                                         ExtensionCase{.name = "ShorterExtension",
                                                       .file = "file.la",
                                                       .extension = "las",
                                                       .status = -1,
                                                       .message = kNoDot},
                                         ExtensionCase{.name = "LongerExtension",
                                                       .file = "file.lasx",
                                                       .extension = "las",
                                                       .status = -1,
                                                       .message = kNoDot},
                                         ExtensionCase{.name = "ShorterWanted",
                                                       .file = "dem.asc",
                                                       .extension = "as",
                                                       .status = -1,
                                                       .message = kNotExtension},
                                         ExtensionCase{.name = "LongerWanted",
                                                       .file = "dem.asc",
                                                       .extension = "ascii",
                                                       .status = -1,
                                                       .message = kNotExtension},
                                         ExtensionCase{.name = "EmptyWanted",
                                                       .file = "dem.asc",
                                                       .extension = "",
                                                       .status = -1,
                                                       .message = kNotExtension}),
                         CaseName{});

// error_msg prints a message naming the file for codes 1, 2 and 3, and nothing at all for 0, 4 or
// -1.
TEST(ErrorMessages, NumberedMessagesAndSilence) {
    const struct {
        int32_t i;
        std::string expected;
    } cases[] = {
        {1, "\nFile x.las does NOT exist\n"},
        {2, "\nFile x.las already exists\n"},
        {3, "\nSame file name (x.las) has been specified twice\n"},
        {0, ""},
        {4, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        // The code is streamed with a failure so the failing case can be told apart.
        EXPECT_EQ(capture_stdout([&] { error_msg(c.i, "x.las"); }), c.expected) << c.i;
    }
}
