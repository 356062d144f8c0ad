// zandrel's JSON writer on its own, with the awkward inputs that files and names bring: every
// line it writes must parse, and read back the same values.
#include "json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using nlohmann::json;
using zandrel::JsonObject;

// One row of the text table: the input, the exact JSON text expected for it, and the value a
// reader gets back, which differs from the input only when invalid UTF-8 bytes are replaced with
// U+FFFD.
struct TextCase {
    const char* name;
    std::string in;
    std::string written; // the JSON text of the value, quotes included
    std::string read;    // what a JSON reader makes of it
};

class JsonText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonText, WritesValidJsonThatReadsBack) {
    const TextCase& c = GetParam();
    // A one-key object ended by line() gives a single line with a trailing newline, so the
    // expected text is the braces around the key and the value, then "\n".
    const std::string line = JsonObject().text("t", c.in).line();
    EXPECT_EQ(line, "{\"t\":" + c.written + "}\n");
    // Parsing with an independent reader checks that the text is valid JSON and that escaping
    // loses no byte.
    EXPECT_EQ(json::parse(line)["t"].get<std::string>(), c.read);
}

// The lambda makes each row's name field its test name, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonText,
    testing::Values(
        TextCase{"plain", "LASF 1.2", "\"LASF 1.2\"", "LASF 1.2"},
        TextCase{"quote", "a\"b", "\"a\\\"b\"", "a\"b"},
        TextCase{"backslash", "a\\b", "\"a\\\\b\"", "a\\b"},
        TextCase{"controls", std::string("a\x01\x1b\n\t", 5), "\"a\\u0001\\u001b\\n\\t\"",
                 std::string("a\x01\x1b\n\t", 5)},
        TextCase{"zero_byte", std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3)},
        TextCase{"invalid_utf8", "bad\xff\xfe", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"",
                 "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        TextCase{"cut_utf8", "caf\xC3", "\"caf\xEF\xBF\xBD\"", "caf\xEF\xBF\xBD"},
        TextCase{"utf8", "\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9"},
        TextCase{"del_and_c1", "a\x7f\xC2\x9b", "\"a\x7f\xC2\x9b\"", "a\x7f\xC2\x9b"},
        // Longer texts, read eight bytes at a time: awkward bytes in the second word and at a
        // word's last place.
        TextCase{"long_plain", "survey_2026_strip_014.las ~!", "\"survey_2026_strip_014.las ~!\"",
                 "survey_2026_strip_014.las ~!"},
        TextCase{"long_quote", "01234567890123\"5", "\"01234567890123\\\"5\"", "01234567890123\"5"},
        TextCase{"long_backslash", "0123456\\89abcdef", "\"0123456\\\\89abcdef\"",
                 "0123456\\89abcdef"},
        TextCase{"long_control", "0123456789abcde\x1f", "\"0123456789abcde\\u001f\"",
                 "0123456789abcde\x1f"},
        TextCase{"long_del", "0123456\x7f", "\"0123456\x7f\"", "0123456\x7f"},
        TextCase{"long_high",
                 "012345678\xC3\xA9"
                 "bcdefgh",
                 "\"012345678\xC3\xA9"
                 "bcdefgh\"",
                 "012345678\xC3\xA9"
                 "bcdefgh"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(JsonText, C1ControlsAndDelEscapedForATerminalMeanTheSame) {
    // The C1 controls are U+0080 to U+009F: both ends escaped, U+00A0 after them not.
    const std::string text = "a\x7f\xC2\x9b\xC2\x80\xC3\xA9\xC2\x9F\xC2\xA0";
    // Passing true turns on escaping for DEL and the C1 controls; the default writer keeps them
    // raw, as the del_and_c1 row shows.
    const std::string line = JsonObject(true).text("t", text).line();
    EXPECT_EQ(line, "{\"t\":\"a\\u007f\\u009b\\u0080\xC3\xA9\\u009f\xC2\xA0\"}\n");
    // The escaped and raw forms read back to the same bytes, so terminal escaping does not change
    // the value.
    EXPECT_EQ(json::parse(line)["t"].get<std::string>(), text);
}

struct NumberCase {
    const char* name;
    double in;
    std::string written;
};

class JsonNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumber, ReadsBackBitForBit) {
    const NumberCase& c = GetParam();
    // Whole numbers keep a trailing ".0" (512000.0 is written "512000.0"), so a reader parses them
    // as floats and not as integers.
    const std::string line = JsonObject().number("n", c.in).line();
    EXPECT_EQ(line, "{\"n\":" + c.written + "}\n");
    const json n = json::parse(line)["n"];
    // A non-finite double has no JSON form and is written as null, so there is nothing to compare
    // bit for bit.
    if (!std::isfinite(c.in)) {
        EXPECT_TRUE(n.is_null());
        return;
    }
    ASSERT_TRUE(n.is_number_float()) << "a double must read back as a double";
    const double back = n.get<double>();
    // memcmp compares bits, not values: EXPECT_EQ on doubles would accept 0.0 for -0.0, and this
    // check does not.
    EXPECT_EQ(std::memcmp(&back, &c.in, sizeof back), 0) << back;
}

// Rows around 2^53, 5e-324 and 512050.11 need the shortest text that still reads back to the same
// double.
INSTANTIATE_TEST_SUITE_P(
    Numbers, JsonNumber,
    testing::Values(NumberCase{"zero", 0.0, "0.0"}, NumberCase{"negative_zero", -0.0, "-0.0"},
                    NumberCase{"whole", 512000.0, "512000.0"},
                    NumberCase{"negative_whole", -12.0, "-12.0"},
                    NumberCase{"two_to_53", 9007199254740992.0, "9007199254740992.0"},
                    NumberCase{"past_two_to_53", 9007199254740994.0, "9007199254740994.0"},
                    NumberCase{"huge", 1e300, "1e+300"},
                    NumberCase{"fraction", 512050.11, "512050.11"},
                    NumberCase{"tiny", 5e-324, "5e-324"},
                    NumberCase{"infinity", std::numeric_limits<double>::infinity(), "null"},
                    NumberCase{"minus_infinity", -std::numeric_limits<double>::infinity(), "null"},
                    NumberCase{"nan", std::numeric_limits<double>::quiet_NaN(), "null"}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

TEST(JsonObject, ArraysNestingAndOrder) {
    const uint64_t counts[] = {0, 1, UINT64_MAX};
    const double bounds[] = {-0.0, 1.5};
    const std::string_view names[] = {"min_x", "a\"b"};
    JsonObject inner;
    // The inner object is filled first and moved into the outer one, where its keys keep the order
    // they were added in.
    inner.boolean("t", true).null("n");
    const std::string line = JsonObject()
                                 .numbers("c", counts)
                                 .numbers("b", bounds)
                                 .texts("d", names)
                                 .signed_number("s", -16)
                                 .object("o", std::move(inner))
                                 .line();
    EXPECT_EQ(line, "{\"c\":[0,1,18446744073709551615],\"b\":[-0.0,1.5],"
                    "\"d\":[\"min_x\",\"a\\\"b\"],\"s\":-16,\"o\":{\"t\":true,\"n\":null}}\n");
    // The largest uint64_t must be written as an exact integer; a double would round it and the
    // read-back would fail.
    EXPECT_EQ(json::parse(line)["c"][2].get<uint64_t>(), UINT64_MAX);
    // An object with no keys still forms a complete line.
    EXPECT_EQ(JsonObject().line(), "{}\n");
}

TEST(JsonHelpers, Utf8AndBase64) {
    EXPECT_TRUE(zandrel::valid_utf8(""));
    EXPECT_TRUE(zandrel::valid_utf8("\xC3\xA9t\xC3\xA9 \xE6\xB8\xAC \xF0\x9F\x98\x80"));
    for (const char* bad :
         {"\xff", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "a\xE6\xB8"}) {
        EXPECT_FALSE(zandrel::valid_utf8(bad)) << testing::PrintToString(std::string(bad));
    }
    EXPECT_EQ(zandrel::base64(""), "");
    EXPECT_EQ(zandrel::base64("f"), "Zg==");
    EXPECT_EQ(zandrel::base64("fo"), "Zm8=");
    EXPECT_EQ(zandrel::base64("foo"), "Zm9v");
    // base64 works on raw bytes, not text: 12 input bytes make 16 characters with no padding, and
    // "=" pads only the 1- and 2-byte inputs.
    EXPECT_EQ(zandrel::base64("bad\xff\xfe.las"), "YmFk//4ubGFz");
}

} // namespace
