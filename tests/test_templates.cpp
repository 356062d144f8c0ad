// initialize_header10, initialize_header11 and initialize_header12.
#include "support.hpp"

#include <sstream>

using namespace testsupport;

namespace {

// The block that a template must leave behind in a block that held `fill` in every byte: the
// listed values, with the bytes after the three texts' terminators still holding `fill`. Offsets
// 4 to 7, 90 and 92 are named differently in each version and are set by the caller.
template <typename Header> Header expected_template(unsigned char fill, uint8_t minor) {
    Header e;
    std::memset(&e, fill, sizeof e);
    std::memcpy(e.LASF, "LASF", 4);
    e.GUIDData1 = 0;
    e.GUIDData2 = 0;
    e.GUIDData3 = 0;
    e.GUIDData4[0] = 0;
    e.VersionMajor = 1;
    e.VersionMinor = minor;
    e.SystemIdentifier[0] = 0;
    std::memcpy(e.GeneratingSoftware, "Zandrel LiDAR Utilities", 24); // with its zero
    e.HeaderSize = 227;
    e.OffsetToData = 227;
    e.NumberOfVariableLengthRecords = 0;
    e.PointDataFormatID = 0;
    e.PointDataRecordLength = 0;
    e.NumberOfPointReturns = 0;
    const uint32_t no_points[5] = {};
    std::memcpy(reinterpret_cast<unsigned char*>(&e) + offsetof(Header, NumberOfPointsByReturn),
                no_points, sizeof no_points);
    e.XScaleFactor = 1.0;
    e.YScaleFactor = 1.0;
    e.ZScaleFactor = 1.0;
    e.XOffset = 0.0;
    e.YOffset = 0.0;
    e.ZOffset = 0.0;
    e.MaxX = 0.0;
    e.MinX = 0.0;
    e.MaxY = 0.0;
    e.MinY = 0.0;
    e.MaxZ = 0.0;
    e.MinZ = 0.0;
    return e;
}

// Every offset at which the two blocks differ, with both bytes; empty when they agree.
template <typename Header> std::string differences(const Header& got, const Header& want) {
    const auto* g = reinterpret_cast<const unsigned char*>(&got);
    const auto* w = reinterpret_cast<const unsigned char*>(&want);
    std::ostringstream out;
    for (std::size_t i = 0; i < sizeof(Header); ++i) {
        if (g[i] != w[i]) {
            out << "offset " << i << ": got " << unsigned{g[i]} << ", want " << unsigned{w[i]}
                << "\n";
        }
    }
    return out.str();
}

template <typename Header> Header filled(unsigned char fill) {
    Header h;
    std::memset(&h, fill, sizeof h);
    return h;
}

constexpr unsigned char kFills[] = {0xFF, 0x00};

} // namespace

TEST(HeaderTemplate, Version10WritesTheListedBytesOnly) {
    for (const unsigned char fill : kFills) {
        SCOPED_TRACE(unsigned{fill});
        auto want = expected_template<LAS10Header>(fill, 0);
        want.Reserved = 0;
        want.FlightDateJulian = 0;
        want.Year = 0;
        auto got = filled<LAS10Header>(fill);
        initialize_header10(&got);
        EXPECT_EQ(differences(got, want), "");
    }
}

TEST(HeaderTemplate, Version11WritesTheListedBytesOnly) {
    for (const unsigned char fill : kFills) {
        SCOPED_TRACE(unsigned{fill});
        auto want = expected_template<LAS11Header>(fill, 1);
        want.FileSourceID = 0;
        want.Reserved = 0;
        want.FileCreationDay = 0;
        want.FileCreationYear = 0;
        auto got = filled<LAS11Header>(fill);
        initialize_header11(&got);
        EXPECT_EQ(differences(got, want), "");
    }
}

TEST(HeaderTemplate, Version12WritesTheListedBytesOnly) {
    for (const unsigned char fill : kFills) {
        SCOPED_TRACE(unsigned{fill});
        auto want = expected_template<LAS12Header>(fill, 2);
        want.FileSourceID = 0;
        want.GlobalEncoding = 0;
        want.FileCreationDay = 0;
        want.FileCreationYear = 0;
        auto got = filled<LAS12Header>(fill);
        initialize_header12(&got);
        EXPECT_EQ(differences(got, want), "");
    }
}

// A template is a starting point: its record length 0 does not suit point format 0 until the
// caller sets it.
TEST(HeaderTemplate, PassesTheFileCheckOnceTheRecordLengthIsSet) {
    TempDir dir;
    const std::string name = dir.file("new.las");
    LAS12Header h;
    std::memset(&h, 0, sizeof h);
    initialize_header12(&h);
    write_file(name, header_bytes(h));
    int16_t code = 0;
    std::string out = capture_stdout([&] { code = check_las(name.c_str()); });
    EXPECT_EQ(code, -1);
    EXPECT_EQ(out,
              "\nData format of " + name + " (0) is incompatible with Length of Data Record (0)\n");

    h.PointDataRecordLength = sizeof(LAS12fm0);
    write_file(name, header_bytes(h));
    out = capture_stdout([&] { code = check_las(name.c_str()); });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(out, "");
}
