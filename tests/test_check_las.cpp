// check_las: the type code of every (version, format) pair and each rejection with its message.
#include "support.hpp"

using namespace testsupport;

namespace {

// A header block of make_header(minor, format) with the given major version and record length,
// followed by one record, of which the first `size` bytes are kept (0 keeps them all).
struct CheckCase {
    const char* name;
    uint8_t major = 1;
    uint8_t minor = 2;
    uint8_t format = 1;
    uint16_t record_length = 28;
    std::size_t size = 0;
    int code = -1;
    const char* message = ""; // %N stands for the file name
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

std::string with_name(std::string text, const std::string& name) {
    for (std::size_t at; (at = text.find("%N")) != std::string::npos;) {
        text.replace(at, 2, name);
    }
    return text;
}

constexpr const char* kNotValid = "\n%N is not a valid .las file\n\n";

class CheckLas : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckLas, CodeAndMessage) {
    const CheckCase& c = GetParam();
    TempDir dir;
    const std::string name = dir.file("cloud.las");
    LAS12Header h = make_header(c.minor, c.format);
    h.VersionMajor = c.major;
    h.PointDataRecordLength = c.record_length;
    Bytes bytes = header_bytes(h);
    append_point(bytes, Point{1, 2, 3}, 34);
    if (c.size != 0) {
        bytes.resize(c.size);
    }
    write_file(name, bytes);

    int16_t code = 99;
    const std::string out = capture_stdout([&] { code = check_las(name.c_str()); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, with_name(c.message, name));
}

// Where the fields that the check reads start and end.
constexpr std::size_t kSignatureEnd = sizeof(LAS12Header::LASF);
constexpr std::size_t kMajorAt = offsetof(LAS12Header, VersionMajor);
constexpr std::size_t kMinorAt = offsetof(LAS12Header, VersionMinor);
constexpr std::size_t kFormatAt = offsetof(LAS12Header, PointDataFormatID);
constexpr std::size_t kLengthAt = offsetof(LAS12Header, PointDataRecordLength);
constexpr std::size_t kLengthEnd = kLengthAt + sizeof(LAS12Header::PointDataRecordLength);

INSTANTIATE_TEST_SUITE_P(
    Versions, CheckLas,
    testing::Values(
        CheckCase{.name = "v10_f0", .minor = 0, .format = 0, .record_length = 20, .code = 1},
        CheckCase{.name = "v10_f1", .minor = 0, .format = 1, .record_length = 28, .code = 2},
        CheckCase{.name = "v11_f0", .minor = 1, .format = 0, .record_length = 20, .code = 3},
        CheckCase{.name = "v11_f1", .minor = 1, .format = 1, .record_length = 28, .code = 4},
        CheckCase{.name = "v12_f0", .minor = 2, .format = 0, .record_length = 20, .code = 5},
        CheckCase{.name = "v12_f1", .minor = 2, .format = 1, .record_length = 28, .code = 6},
        CheckCase{.name = "v12_f2", .minor = 2, .format = 2, .record_length = 26, .code = 7},
        CheckCase{.name = "v12_f3", .minor = 2, .format = 3, .record_length = 34, .code = 8},
        // LAS 1.0 and 1.1 with formats 2 and 3: accepted without a layout, the record length is
        // not tested.
        CheckCase{
            .name = "v10_f2_any_length", .minor = 0, .format = 2, .record_length = 0, .code = 0},
        CheckCase{.name = "v11_f3_any_length",
                  .minor = 1,
                  .format = 3,
                  .record_length = 65535,
                  .code = 0},
        // The check reads nothing past the record-length field.
        CheckCase{.name = "ends_after_record_length", .size = kLengthEnd, .code = 6}),
    CaseName{});

INSTANTIATE_TEST_SUITE_P(
    Rejections, CheckLas,
    testing::Values(
        CheckCase{
            .name = "v13", .minor = 3, .message = "\nCannot handle las files of version 1.3\n"},
        CheckCase{
            .name = "v15", .minor = 5, .message = "\nCannot handle las files of version 1.5\n"},
        CheckCase{
            .name = "v1_10", .minor = 10, .message = "\nCannot handle las files of version 1.:\n"},
        CheckCase{.name = "v20",
                  .major = 2,
                  .minor = 0,
                  .message = "\nCannot handle las files of version 2.x\n"},
        CheckCase{.name = "v00",
                  .major = 0,
                  .minor = 0,
                  .message = "\nCannot handle las files of version 0.x\n"},
        CheckCase{
            .name = "v255", .major = 255, .message = "\nCannot handle las files of version /.x\n"},
        CheckCase{.name = "format4",
                  .format = 4,
                  .record_length = 20,
                  .message = "\nPointDataFormatID in %N is 4. Only 0, 1, 2, or 3 is accepted\n"},
        CheckCase{.name = "format10",
                  .minor = 0,
                  .format = 10,
                  .record_length = 20,
                  .message = "\nPointDataFormatID in %N is :. Only 0, 1, 2, or 3 is accepted\n"},
        CheckCase{.name = "f3_length28",
                  .format = 3,
                  .record_length = 28,
                  .message = "\nData format of %N (3) is incompatible with Length of Data Record "
                             "(28)\n"},
        CheckCase{.name = "f0_length65535",
                  .minor = 1,
                  .format = 0,
                  .record_length = 65535,
                  .message = "\nData format of %N (0) is incompatible with Length of Data Record "
                             "(65535)\n"},
        CheckCase{.name = "f1_length0",
                  .minor = 0,
                  .format = 1,
                  .record_length = 0,
                  .message = "\nData format of %N (1) is incompatible with Length of Data Record "
                             "(0)\n"}),
    CaseName{});

// A file that ends before a byte the check must read is not a LAS file; the major version's
// rejection needs only the bytes up to the minor version.
INSTANTIATE_TEST_SUITE_P(
    ShortFiles, CheckLas,
    testing::Values(
        CheckCase{.name = "one_byte", .size = 1, .message = kNotValid},
        CheckCase{.name = "signature_only_3", .size = kSignatureEnd - 1, .message = kNotValid},
        CheckCase{.name = "signature_only_4", .size = kSignatureEnd, .message = kNotValid},
        CheckCase{.name = "before_major", .size = kMajorAt, .message = kNotValid},
        CheckCase{.name = "before_minor", .size = kMinorAt, .message = kNotValid},
        CheckCase{.name = "major2_before_minor",
                  .major = 2,
                  .size = kMinorAt,
                  .message = "\nCannot handle las files of version 2.x\n"},
        CheckCase{.name = "before_format", .size = kFormatAt, .message = kNotValid},
        CheckCase{.name = "format9_before_length",
                  .format = 9,
                  .size = kLengthAt,
                  .message = "\nPointDataFormatID in %N is 9. Only 0, 1, 2, or 3 is accepted\n"},
        CheckCase{.name = "before_length", .size = kLengthAt, .message = kNotValid},
        CheckCase{.name = "half_length", .size = kLengthAt + 1, .message = kNotValid}),
    CaseName{});

TEST(CheckLasFiles, EmptyFileAndWrongSignature) {
    TempDir dir;
    const std::string empty = dir.file("empty.las");
    write_file(empty, Bytes{});
    std::string out = capture_stdout([&] { EXPECT_EQ(check_las(empty.c_str()), -1); });
    EXPECT_EQ(out, "\n" + empty + " is not a valid .las file\n\n");

    const std::string lasx = dir.file("lasx.las");
    LAS12Header h = make_header(2, 1);
    std::memcpy(h.LASF, "LASX", 4);
    write_file(lasx, header_bytes(h));
    out = capture_stdout([&] { EXPECT_EQ(check_las(lasx.c_str()), -1); });
    EXPECT_EQ(out, "\n" + lasx + " is not a valid .las file\n\n");
}

TEST(CheckLasFiles, MissingFileDirectoryAndWrongExtension) {
    TempDir dir;
    const std::string gone = dir.file("gone.las");
    std::string out = capture_stdout([&] { EXPECT_EQ(check_las(gone.c_str()), -1); });
    EXPECT_EQ(out, "Unable to open file " + gone + " in file_access()\n\nFile " + gone +
                       " does NOT exist\n");

    // A missing file is reported before its name is examined.
    out = capture_stdout([] { EXPECT_EQ(check_las("gone.txt"), -1); });
    EXPECT_EQ(out,
              "Unable to open file gone.txt in file_access()\n\nFile gone.txt does NOT exist\n");

    const std::string laz = dir.file("cloud.laz");
    write_file(laz, header_bytes(make_header(2, 1)));
    out = capture_stdout([&] { EXPECT_EQ(check_las(laz.c_str()), -1); });
    EXPECT_EQ(out, "\nFile extension of " + laz + " is not .las\n");

    // A folder opens for reading but yields no bytes.
    const std::string folder = dir.file("folder.las");
    fs::create_directory(folder);
    out = capture_stdout([&] { EXPECT_EQ(check_las(folder.c_str()), -1); });
    EXPECT_EQ(out, "\n" + folder + " is not a valid .las file\n\n");
}

TEST(CheckLasFiles, LeavesNoFileOpen) {
    TempDir dir;
    const std::string name = dir.file("cloud.las");
    LAS12Header h = make_header(2, 3);
    h.PointDataRecordLength = 28;
    write_file(name, header_bytes(h));
    // A stream opens on the lowest free descriptor: every descriptor a call leaks pushes it one
    // higher. This counts the C library's descriptors only, so an emulator's own files (Wine's
    // come and go during a run) do not disturb it.
    const auto lowest_free = [&] {
        std::FILE* probe = std::fopen(name.c_str(), "rb");
        EXPECT_NE(probe, nullptr);
#ifdef _WIN32
        const int fd = probe == nullptr ? -1 : _fileno(probe);
#else
        const int fd = probe == nullptr ? -1 : fileno(probe);
#endif
        if (probe != nullptr)
            std::fclose(probe);
        return fd;
    };
    int before = -1;
    int after = -1;
    // Measured inside one capture: the capture holds descriptors of its own while it lasts.
    capture_stdout([&] {
        before = lowest_free();
        for (int i = 0; i < 50; ++i) {
            check_las(name.c_str());
        }
        after = lowest_free();
    });
    EXPECT_EQ(after, before);
}

} // namespace
