// Truncation and corruption sweeps: every prefix of a small valid file of each type code, and
// single-byte changes of its header block, through the viewer's run and the header rebuild.
// The sanitizer build turns any read past a buffer on the way into a failure.
#include "pelgrin_run.hpp"
#include "shells.hpp"
#include "support.hpp"

#include <algorithm>

using namespace testsupport;

namespace {

// The header block of LAS 1.0 to 1.2, and the bytes that the check reads (up to and including
// the record length at 105).
constexpr std::size_t kHeaderBytes = 227;
constexpr std::size_t kCheckedBytes = 107;

struct TypeCase {
    const char* name;
    int16_t code;
    uint8_t minor;
    uint8_t format;
};

void PrintTo(const TypeCase& t, std::ostream* os) {
    *os << t.name;
}

// Type codes 1 to 8, and 0: a LAS 1.0 file of format 2, for which the suite has no layout.
const TypeCase kTypes[] = {
    {"Type1", 1, 0, 0}, {"Type2", 2, 0, 1}, {"Type3", 3, 1, 0},
    {"Type4", 4, 1, 1}, {"Type5", 5, 2, 0}, {"Type6", 6, 2, 1},
    {"Type7", 7, 2, 2}, {"Type8", 8, 2, 3}, {"Type0", 0, 0, 2},
};

// A header block, three point records and a fragment of a fourth.
Bytes small_file(const TypeCase& t) {
    Bytes bytes = header_bytes(make_header(t.minor, t.format));
    const std::size_t length = record_length_of(t.format);
    append_point(bytes, {10, -20, 30, 1, 0}, length);
    append_point(bytes, {-7, 400, 2, 2, 3}, length);
    append_point(bytes, {INT32_MAX, INT32_MIN, 0, 7, 31}, length);
    bytes.push_back(0xEE);
    bytes.push_back(0x11);
    return bytes;
}

struct ViewerRun {
    int status;
    std::string out;
};

ViewerRun view(const std::string& path) {
    std::string arg0 = "Pelgrin";
    std::string arg1 = path;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    ViewerRun run{};
    run.out = capture_stdout([&] { run.status = pelgrin_run(2, argv); });
    return run;
}

struct RebuildRun {
    zandrel::Rebuild outcome;
    std::string out; // what the check printed on the way
};

RebuildRun rebuild(const std::string& path) {
    RebuildRun run{};
    run.out = capture_stdout([&] { run.outcome = zandrel::rebuild_header(path.c_str()); });
    return run;
}

// Writes the file and returns its type code, the check's messages kept out of the output.
int16_t write_and_check(const std::string& path, const Bytes& content) {
    write_file(path, content);
    int16_t type = -1;
    capture_stdout([&] { type = check_las(path.c_str()); });
    return type;
}

// The fields that a rebuild rewrites: the point counts and the six bounds.
bool in_counts_or_bounds(std::size_t offset) {
    return (offset >= offsetof(LAS12Header, NumberOfPointReturns) &&
            offset < offsetof(LAS12Header, XScaleFactor)) ||
           (offset >= offsetof(LAS12Header, MaxX) && offset < sizeof(LAS12Header));
}

// What holds for any file content: the viewer ends with 0 exactly when the check accepts the
// file and the header block it reports is whole, and prints a message when it fails; the
// rebuild leaves a file it cannot update as it was, and one it updates changed in the counts
// and bounds only, with the total of whole records behind the offset to the data.
void expect_consistent(const std::string& path, const Bytes& content, int16_t type) {
    const bool whole_header = content.size() >= kHeaderBytes;

    const ViewerRun v = view(path);
    if (type < 0 || (type > 0 && !whole_header)) {
        EXPECT_EQ(v.status, -1);
        EXPECT_FALSE(v.out.empty());
    } else {
        EXPECT_EQ(v.status, 0);
        EXPECT_NE(v.out.find("\nFile                         " + path + "\n\n"), std::string::npos);
        if (type > 0) {
            EXPECT_NE(v.out.find("Range of Point Coordinates\n"), std::string::npos);
        }
    }
    EXPECT_PRED_FORMAT2(SameBytes, read_file(path), content) << "the viewer changed the file";

    const RebuildRun r = rebuild(path);
    const Bytes after = read_file(path);
    uint32_t offset = 0;
    if (content.size() >= offsetof(LAS12Header, OffsetToData) + sizeof offset) {
        std::memcpy(&offset, &content[offsetof(LAS12Header, OffsetToData)], sizeof offset);
    }
    if (r.outcome != zandrel::Rebuild::updated) {
        // Refused only for no layout, a cut header block, or point data inside the header.
        EXPECT_TRUE(type <= 0 || !whole_header || offset < kHeaderBytes)
            << "outcome " << static_cast<int>(r.outcome);
        EXPECT_TRUE(zandrel::rebuild_message(r.outcome) != nullptr || !r.out.empty());
        EXPECT_PRED_FORMAT2(SameBytes, after, content) << "a failed rebuild changed the file";
        return;
    }
    ASSERT_TRUE(type > 0 && whole_header && offset >= kHeaderBytes);
    ASSERT_EQ(after.size(), content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (!in_counts_or_bounds(i)) {
            ASSERT_EQ(after[i], content[i]) << "offset " << i;
        }
    }
    uint32_t total = 0;
    std::memcpy(&total, &after[offsetof(LAS12Header, NumberOfPointReturns)], sizeof total);
    const std::size_t length = zandrel::layout_for_code(type)->record_length;
    EXPECT_EQ(total, offset < content.size() ? (content.size() - offset) / length : 0);
}

class Sweep : public testing::TestWithParam<TypeCase> {};

TEST_P(Sweep, EveryPrefix) {
    const TypeCase& t = GetParam();
    TempDir dir;
    const std::string path = dir.file("cut.las");
    const Bytes full = small_file(t);
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        // The check reads up to the record length: a shorter file is refused, a longer one has
        // the type of the whole file.
        const int16_t type = write_and_check(path, prefix);
        EXPECT_EQ(type, n < kCheckedBytes ? -1 : t.code);
        expect_consistent(path, prefix, type);
        if (HasFailure()) {
            return;
        }
    }
}

TEST_P(Sweep, EverySingleByteChangeOfTheHeader) {
    const TypeCase& t = GetParam();
    TempDir dir;
    const std::string path = dir.file("changed.las");
    const Bytes original = small_file(t);
    // The bytes the check reads: signature, major and minor version, format, record length.
    const auto refusing = [](std::size_t at) {
        return at < sizeof(LAS12Header::LASF) || at == offsetof(LAS12Header, VersionMajor);
    };
    const auto checked = [&](std::size_t at) {
        return refusing(at) || at == offsetof(LAS12Header, VersionMinor) ||
               (at >= offsetof(LAS12Header, PointDataFormatID) &&
                at < offsetof(LAS12Header, NumberOfPointReturns));
    };
    for (std::size_t at = 0; at < kHeaderBytes; ++at) {
        for (const unsigned char value :
             {static_cast<unsigned char>(original[at] ^ 0xFFu), static_cast<unsigned char>(0x00),
              static_cast<unsigned char>(0x80)}) {
            if (value == original[at]) {
                continue;
            }
            SCOPED_TRACE("offset " + std::to_string(at) + " set to " + std::to_string(value));
            Bytes changed = original;
            changed[at] = value;
            const int16_t type = write_and_check(path, changed);
            if (!checked(at)) {
                EXPECT_EQ(type, t.code) << "the check depends on a byte it does not read";
            } else if (refusing(at)) {
                EXPECT_EQ(type, -1) << "a wrong signature or major version passed";
            }
            expect_consistent(path, changed, type);
            if (HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, Sweep, testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
