// The EPSG codes that a WKT text declares: the own AUTHORITY of the horizontal and of the
// vertical system, never one of a unit, a datum, a parameter or a system inside another.
#include "crs.hpp"
#include "support.hpp"

#include <string>

using namespace testsupport;

namespace {

// One text and the two codes it must yield; 0 stands for no code, for the horizontal and the
// vertical system alike.
struct WktCase {
    const char* name;
    std::string wkt;
    uint32_t horizontal;
    uint32_t vertical;
};

// A geographic system whose own AUTHORITY comes last at its top level, after the codes of its
// spheroid, datum and unit, which must all be passed over; alone it yields 4269.
const std::string kGeog = "GEOGCS[\"NAD83\",DATUM[\"North_American_Datum_1983\",SPHEROID[\"GRS "
                          "1980\",6378137,298.257222101,AUTHORITY[\"EPSG\",\"7019\"]],"
                          "AUTHORITY[\"EPSG\",\"6269\"]],UNIT[\"degree\",0.0174532925199433,"
                          "AUTHORITY[\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"4269\"]]";
// Here only the datum carries a code, so nothing sits at the system's own level and both codes
// stay 0.
const std::string kGeogWithout = "GEOGCS[\"NAD83\",DATUM[\"D\",SPHEROID[\"GRS 1980\",6378137,"
                                 "298.25],AUTHORITY[\"EPSG\",\"6269\"]],UNIT[\"degree\",0.01]]";

// Nests geog as the base system and adds a parameter and a unit that each carry a code; own is
// spliced in just before the closing bracket, so an empty own leaves the PROJCS with no code of
// its own.
std::string projcs(const std::string& geog, const std::string& own) {
    return "PROJCS[\"NAD83 / Oregon LCC (m)\"," + geog +
           ",PROJECTION[\"Lambert_Conformal_Conic_2SP\"],PARAMETER[\"latitude_of_origin\",41.75,"
           "AUTHORITY[\"EPSG\",\"8821\"]],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]]" +
           own + "]";
}

// The same layout for a vertical system: its datum (5103) and unit (9001) carry codes, and own,
// when not empty, becomes its last element.
std::string vert(const std::string& own) {
    return "VERT_CS[\"NAVD88 height\",VERT_DATUM[\"North American Vertical Datum 1988\",2005,"
           "AUTHORITY[\"EPSG\",\"5103\"]],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]]" +
           own + "]";
}

// The leading comma lets these follow another element directly when concatenated.
const std::string kAuth2991 = ",AUTHORITY[\"EPSG\",\"2991\"]";
const std::string kAuth5703 = ",AUTHORITY[\"EPSG\",\"5703\"]";

std::vector<WktCase> wkt_cases() {
    return {
        {"Projected", projcs(kGeog, kAuth2991), 2991, 0},
        {"Geographic", kGeog, 4269, 0},
        {"GeographicWithoutItsOwn", kGeogWithout, 0, 0},
        // The GEOGCS inside, the datum, the parameter and the unit have codes; the PROJCS none.
        {"ProjectedWithoutItsOwn", projcs(kGeog, ""), 0, 0},
        {"Vertical", vert(kAuth5703), 0, 5703},
        {"Compound", "COMPD_CS[\"x\"," + projcs(kGeog, kAuth2991) + "," + vert(kAuth5703) + "]",
         2991, 5703},
        {"CompoundWithItsOwnAuthority",
         "COMPD_CS[\"x\"," + projcs(kGeog, "") + "," + vert(kAuth5703) +
             ",AUTHORITY[\"EPSG\",\"6360\"]]",
         0, 5703},
        {"NestedCompounds",
         "COMPD_CS[\"outer\",COMPD_CS[\"inner\"," + projcs(kGeog, kAuth2991) + "," + vert("") +
             ",AUTHORITY[\"EPSG\",\"7407\"]],AUTHORITY[\"EPSG\",\"9999\"]]",
         2991, 0},
        {"NestedCompoundsVerticalOutside",
         "COMPD_CS[\"outer\",COMPD_CS[\"inner\"," + kGeogWithout + "]," + vert(kAuth5703) + "]", 0,
         5703},
        // Some writers put the vertical system inside the projected one.
        {"VertcsInsideProjcs",
         "PROJCS[\"p\"," + kGeog + kAuth2991 +
             ",VERTCS[\"NAVD88\",VERT_DATUM[\"d\",2005],AUTHORITY[\"EPSG\",\"5703\"]]]",
         2991, 5703},
        {"BracketsInsideQuotes", "PROJCS[\"a [b] (c) \"\"d]\"\"\",AUTHORITY[\"EPSG\",\"32617\"]]",
         32617, 0},
        {"Parentheses", "PROJCS(\"x\",UNIT(\"m\",1),AUTHORITY(\"EPSG\",\"26916\"))", 26916, 0},
        {"BlanksAndLowerCase", "  \n projcs [ \"x\" , authority [ \"epsg\" , \"26916\" ] ] ", 26916,
         0},
        {"OtherAuthority", "PROJCS[\"x\",AUTHORITY[\"ESRI\",\"102100\"]]", 0, 0},
        {"NotANumber", "PROJCS[\"x\",AUTHORITY[\"EPSG\",\"12a\"]]", 0, 0},
        {"Wkt2",
         "PROJCRS[\"WGS 84 / UTM zone 17N\",BASEGEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]],"
         "ID[\"EPSG\",32617]]",
         32617, 0},
        {"Truncated", "PROJCS[\"x\",AUTHORITY[\"EPSG\",\"2991\"]", 0, 0},
        {"Empty", "", 0, 0},
        {"Quotes", "''", 0, 0},
        {"DeepNesting", std::string(5000, '[') + std::string(5000, ']'), 0, 0},
        {"DeepKeywords",
         [] {
             std::string s;
             // 3000 COMPD_CS levels wrap a projected system that declares 2991, yet the case
             // expects 0 for both, so at this depth no code is reported.
             for (int i = 0; i < 3000; ++i) {
                 s += "COMPD_CS[\"x\",";
             }
             return s + projcs(kGeog, kAuth2991) + std::string(3000, ']');
         }(),
         0, 0},
    };
}

class WktAuthority : public testing::TestWithParam<WktCase> {};

TEST_P(WktAuthority, CodesOfTheSystemsOwnAuthorities) {
    const WktCase& c = GetParam();
    // The parser takes the whole text and returns both codes at once; each is compared on its own,
    // so a failure shows which one differs.
    const zandrel::WktCodes codes = zandrel::wkt_codes(c.wkt);
    EXPECT_EQ(codes.horizontal, c.horizontal);
    EXPECT_EQ(codes.vertical, c.vertical);
}

INSTANTIATE_TEST_SUITE_P(Texts, WktAuthority, testing::ValuesIn(wkt_cases()), CaseName());

// Type 0 takes its size from the second argument (13 gives 13); for type 1 that argument does not
// matter, since 13 still gives 1.
TEST(ExtraBytesSize, EveryTypeFamily) {
    EXPECT_EQ(zandrel::extra_bytes_size(0, 13), 13u);
    EXPECT_EQ(zandrel::extra_bytes_size(1, 13), 1u);
    EXPECT_EQ(zandrel::extra_bytes_size(4, 0), 2u);
    EXPECT_EQ(zandrel::extra_bytes_size(10, 0), 8u);
    // Types 11 and 21 give twice and three times the size of type 1, and 20 and 30 twice and three
    // times that of type 10 (2×8=16, 3×8=24).
    EXPECT_EQ(zandrel::extra_bytes_size(11, 0), 2u);
    EXPECT_EQ(zandrel::extra_bytes_size(20, 0), 16u);
    EXPECT_EQ(zandrel::extra_bytes_size(21, 0), 3u);
    EXPECT_EQ(zandrel::extra_bytes_size(30, 0), 24u);
    // Type 31, one past the last one checked above, yields a size of 0.
    EXPECT_EQ(zandrel::extra_bytes_size(31, 0), 0u);
}

} // namespace
