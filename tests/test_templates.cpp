// initialize_header10, initialize_header11 and initialize_header12.
#include "support.hpp"

using namespace testsupport;

namespace {

// The three header blocks share one layout: only the names of the fields at offsets 4 to 7, 90
// and 92 differ between versions, and every template sets those to zero as well.
static_assert(sizeof(LAS10Header) == sizeof(LAS12Header) &&
              sizeof(LAS11Header) == sizeof(LAS12Header));

// The block that a template must leave behind in a block that held `fill` in every byte: the
// listed values, with the bytes after the three texts' terminators still holding `fill`.
Bytes expected_template(unsigned char fill, uint8_t minor) {
    LAS12Header e;
    std::memset(&e, fill, sizeof e);
    std::memcpy(e.LASF, "LASF", 4);
    e.FileSourceID = 0;   // LAS 1.0: the first half of Reserved
    e.GlobalEncoding = 0; // LAS 1.0: the second half of Reserved; LAS 1.1: Reserved
    e.GUIDData1 = 0;
    e.GUIDData2 = 0;
    e.GUIDData3 = 0;
    e.GUIDData4[0] = 0;
    e.VersionMajor = 1;
    e.VersionMinor = minor;
    e.SystemIdentifier[0] = 0;
    std::memcpy(e.GeneratingSoftware, "Zandrel LiDAR Utilities", 24); // with its zero
    e.FileCreationDay = 0;                                            // LAS 1.0: FlightDateJulian
    e.FileCreationYear = 0;                                           // LAS 1.0: Year
    e.HeaderSize = 227;
    e.OffsetToData = 227;
    e.NumberOfVariableLengthRecords = 0;
    e.PointDataFormatID = 0;
    e.PointDataRecordLength = 0;
    e.NumberOfPointReturns = 0;
    std::memset(e.NumberOfPointsByReturn, 0, sizeof e.NumberOfPointsByReturn);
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
    return header_bytes(e);
}

// A block of the version's own type filled with `fill`, passed to its template.
template <typename Header, void (*initialize)(Header*)> Bytes initialized(unsigned char fill) {
    Header h;
    std::memset(&h, fill, sizeof h);
    initialize(&h);
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

struct TemplateCase {
    const char* name;
    uint8_t minor;
    Bytes (*initialized)(unsigned char fill);
};

void PrintTo(const TemplateCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderTemplate : public testing::TestWithParam<TemplateCase> {};

TEST_P(HeaderTemplate, WritesTheListedBytesOnly) {
    const TemplateCase& c = GetParam();
    for (const unsigned char fill : {0xFF, 0x00}) {
        SCOPED_TRACE(testing::Message() << "every byte " << unsigned{fill} << " before");
        EXPECT_PRED_FORMAT2(SameBytes, c.initialized(fill), expected_template(fill, c.minor));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, HeaderTemplate,
    testing::Values(TemplateCase{.name = "Version10",
                                 .minor = 0,
                                 .initialized = initialized<LAS10Header, initialize_header10>},
                    TemplateCase{.name = "Version11",
                                 .minor = 1,
                                 .initialized = initialized<LAS11Header, initialize_header11>},
                    TemplateCase{.name = "Version12",
                                 .minor = 2,
                                 .initialized = initialized<LAS12Header, initialize_header12>}),
    CaseName{});

} // namespace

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
