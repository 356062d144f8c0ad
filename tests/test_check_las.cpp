// check_las: the type code of every (version, format) pair and each rejection with its message.
#include "support.hpp"

using namespace testsupport;

namespace {

struct CheckCase {
    const char* name;
    uint8_t major, minor, format;
    uint16_t record_length;
    std::size_t size; // bytes of the file kept; 0 keeps the whole header
    int code;
    const char* message; // %N stands for the file name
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

INSTANTIATE_TEST_SUITE_P(
    Versions, CheckLas,
    testing::Values(
        CheckCase{"v10_f0", 1, 0, 0, 20, 0, 1, ""}, CheckCase{"v10_f1", 1, 0, 1, 28, 0, 2, ""},
        CheckCase{"v11_f0", 1, 1, 0, 20, 0, 3, ""}, CheckCase{"v11_f1", 1, 1, 1, 28, 0, 4, ""},
        CheckCase{"v12_f0", 1, 2, 0, 20, 0, 5, ""}, CheckCase{"v12_f1", 1, 2, 1, 28, 0, 6, ""},
        CheckCase{"v12_f2", 1, 2, 2, 26, 0, 7, ""}, CheckCase{"v12_f3", 1, 2, 3, 34, 0, 8, ""},
        // LAS 1.0 and 1.1 with formats 2 and 3: accepted without a layout, the
        // record length is not tested.
        CheckCase{"v10_f2_any_length", 1, 0, 2, 0, 0, 0, ""},
        CheckCase{"v11_f3_any_length", 1, 1, 3, 65535, 0, 0, ""},
        // The check reads nothing past the record-length field.
        CheckCase{"ends_after_record_length", 1, 2, 1, 28, 107, 6, ""}),
    CaseName{});

INSTANTIATE_TEST_SUITE_P(
    Rejections, CheckLas,
    testing::Values(
        CheckCase{"v13", 1, 3, 0, 20, 0, -1, "\nCannot handle las files of version 1.3\n"},
        CheckCase{"v1_10", 1, 10, 0, 20, 0, -1, "\nCannot handle las files of version 1.:\n"},
        CheckCase{"v20", 2, 0, 0, 20, 0, -1, "\nCannot handle las files of version 2.x\n"},
        CheckCase{"v00", 0, 0, 0, 20, 0, -1, "\nCannot handle las files of version 0.x\n"},
        CheckCase{"v255", 255, 2, 0, 20, 0, -1, "\nCannot handle las files of version /.x\n"},
        CheckCase{"format4", 1, 2, 4, 20, 0, -1,
                  "\nPointDataFormatID in %N is 4. Only 0, 1, 2, or 3 is accepted\n"},
        CheckCase{"format10", 1, 0, 10, 20, 0, -1,
                  "\nPointDataFormatID in %N is :. Only 0, 1, 2, or 3 is accepted\n"},
        CheckCase{"f3_length28", 1, 2, 3, 28, 0, -1,
                  "\nData format of %N (3) is incompatible with Length of Data Record (28)\n"},
        CheckCase{"f0_length65535", 1, 1, 0, 65535, 0, -1,
                  "\nData format of %N (0) is incompatible with Length of Data Record (65535)\n"},
        CheckCase{"f1_length0", 1, 0, 1, 0, 0, -1,
                  "\nData format of %N (1) is incompatible with Length of Data Record (0)\n"}),
    CaseName{});

// A file that ends before a byte the check must read is not a LAS file; the major version's
// rejection needs only the bytes up to offset 24.
INSTANTIATE_TEST_SUITE_P(
    ShortFiles, CheckLas,
    testing::Values(CheckCase{"one_byte", 1, 2, 1, 28, 1, -1, kNotValid},
                    CheckCase{"signature_only_3", 1, 2, 1, 28, 3, -1, kNotValid},
                    CheckCase{"signature_only_4", 1, 2, 1, 28, 4, -1, kNotValid},
                    CheckCase{"before_major", 1, 2, 1, 28, 24, -1, kNotValid},
                    CheckCase{"before_minor", 1, 2, 1, 28, 25, -1, kNotValid},
                    CheckCase{"major2_before_minor", 2, 2, 1, 28, 25, -1,
                              "\nCannot handle las files of version 2.x\n"},
                    CheckCase{"before_format", 1, 2, 1, 28, 104, -1, kNotValid},
                    CheckCase{"format9_before_length", 1, 2, 9, 28, 105, -1,
                              "\nPointDataFormatID in %N is 9. Only 0, 1, 2, or 3 is accepted\n"},
                    CheckCase{"before_length", 1, 2, 1, 28, 105, -1, kNotValid},
                    CheckCase{"half_length", 1, 2, 1, 28, 106, -1, kNotValid}),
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
    const auto open_fds = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_fds();
    for (int i = 0; i < 50; ++i) {
        capture_stdout([&] { check_las(name.c_str()); });
    }
    EXPECT_EQ(open_fds(), before);
}

} // namespace
