/*
 * Tests text-to-number and splitting helpers. Each parser returns 0 on success, 22 for text that
 * is not one whole number, and 34 for a value beyond the type or the given bounds. On 34 the
 * output is clamped to the limit passed. What the output holds after 22 differs between parsers:
 * some leave it unchanged, others set it to zero.
 */
#include "base/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {
// The largest finite double, which overflowing input and infinities are clamped to, keeping their
// sign.
constexpr double kMax = 1.7976931348623157e308;
}

TEST(ParseInt, DecimalHexSignsAndErrors)
{
    struct Case {
        const char* text;
        int rc;
        int32_t value; // expected value (start value 77 when unchanged)
    };
    // White space on either side, one sign and a 0x or 0X prefix are accepted. A leading zero
    // still reads as decimal. Any other leftover character, even after a valid number, makes the
    // whole text invalid.
    const Case cases[] = {
        {"12", 0, 12},
        {" -0x1F", 0, -31},
        {"0X7fffffff", 0, 2147483647},
        {"010", 0, 10}, // decimal, not octal
        {"08", 0, 8},
        {"+5", 0, 5},
        {"-2147483648", 0, -2147483648},
        {" 42 \n", 0, 42}, // surrounding white space
        {"3000000000", 34, 2147483647},
        {"-3000000000", 34, -2147483647 - 1},
        {"99999999999999999999999", 34, 2147483647},
        {"12abc", 22, 77}, // text after the number
        {"1.5", 22, 77},
        {"abc", 22, 77},
        {"", 22, 77},
        {"   ", 22, 77},
        {"0x", 22, 77},
        {"0xg", 22, 77},
        {"+-5", 22, 77},
        {"--5", 22, 77},
        {"1 2", 22, 77},
    };
    for (const Case& c : cases) {
        int32_t v = 77;
        EXPECT_EQ(parseInt(c.text, v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int32_t v = 77;
    EXPECT_EQ(parseInt(nullptr, v), 22);
}

TEST(ParseInt, InRangeClampsToTheBoundExceeded)
{
    const int32_t lo = 1, hi = 10;
    int32_t v = 5;
    EXPECT_EQ(parseIntInRange("0", lo, hi, v), 34);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(parseIntInRange("11", lo, hi, v), 34);
    EXPECT_EQ(v, 10);
    // Bounds are inclusive: 0xA is 10, equal to the upper bound.
    EXPECT_EQ(parseIntInRange("0xA", lo, hi, v), 0);
    EXPECT_EQ(v, 10);
    // Overflowing 32 bits clamps to the upper bound, 10, not to the type's maximum.
    EXPECT_EQ(parseIntInRange("99999999999", lo, hi, v), 34);
    EXPECT_EQ(v, 10);
    v = 5;
    EXPECT_EQ(parseIntInRange("x", lo, hi, v), 22);
    EXPECT_EQ(v, 5);
}

TEST(ParseUInt, NegativeIsOutOfRange)
{
    uint32_t v = 3;
    // A negative number counts as above the range, so v clamps to the maximum, while "-0" is read
    // as zero.
    EXPECT_EQ(parseUInt("-1", v), 34);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(parseUInt("4294967295", v), 0);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(parseUInt("4294967296", v), 34);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(parseUInt("-0", v), 0);
    EXPECT_EQ(v, 0u);
    v = 3;
    EXPECT_EQ(parseUInt("7z", v), 22);
    EXPECT_EQ(v, 3u);
    const uint32_t lo = 2, hi = 100;
    EXPECT_EQ(parseUIntInRange("1", lo, hi, v), 34);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(parseUIntInRange("-5", lo, hi, v), 34);
    // The same holds with bounds: "-5" clamps to the upper bound 100, not the lower bound 2.
    EXPECT_EQ(v, 100u);
    EXPECT_EQ(parseUIntInRange("0x64", lo, hi, v), 0);
    EXPECT_EQ(v, 100u);
}

TEST(ParseLong, SixtyFourBitLimitsAndZeroOnInvalid)
{
    int64_t v = 9;
    EXPECT_EQ(parseLong("9223372036854775807", v), 0);
    EXPECT_EQ(v, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(parseLong("-9223372036854775808", v), 0);
    EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(parseLong("9223372036854775808", v), 34);
    EXPECT_EQ(v, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(parseLong("-9223372036854775809", v), 34);
    EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
    v = 9;
    EXPECT_EQ(parseLong("12abc", v), 22);
    // Unlike parseInt, an invalid text resets v to zero.
    EXPECT_EQ(v, 0);
    const int64_t lo = -5, hi = 5000000000;
    EXPECT_EQ(parseLongInRange("6000000000", lo, hi, v), 34);
    EXPECT_EQ(v, hi);
    EXPECT_EQ(parseLongInRange("-6", lo, hi, v), 34);
    EXPECT_EQ(v, lo);
}

TEST(ParseULong, FullRangeAndNegatives)
{
    uint64_t v = 9;
    EXPECT_EQ(parseULong("18446744073709551615", v), 0);
    EXPECT_EQ(v, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(parseULong("9223372036854775808", v), 0); // above 2^63 is a valid value
    EXPECT_EQ(v, 9223372036854775808ull);
    EXPECT_EQ(parseULong("18446744073709551616", v), 34);
    EXPECT_EQ(v, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(parseULong("-5", v), 34);
    // With 64-bit unsigned, a negative number instead clamps to 0, the lower end.
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(parseULong("-1", v), 34); // never read as the all-ones value
    EXPECT_EQ(v, 0u);
    v = 9;
    EXPECT_EQ(parseULong("", v), 22);
    EXPECT_EQ(v, 0u);
    const uint64_t lo = 10, hi = 20;
    // Here "-5" goes to the lower bound 10, the opposite of parseUIntInRange.
    EXPECT_EQ(parseULongInRange("-5", lo, hi, v), 34);
    EXPECT_EQ(v, 10u);
    EXPECT_EQ(parseULongInRange("21", lo, hi, v), 34);
    EXPECT_EQ(v, 20u);
    EXPECT_EQ(parseULongInRange("0x14", lo, hi, v), 0);
    EXPECT_EQ(v, 20u);
}

TEST(ParseDouble, LimitsUnderflowAndNaN)
{
    struct Case {
        const char* text;
        int rc;
        double value;
    };
    // Hex floats parse (0x1p-3 is 0.125), "010" is decimal ten, an underflow all the way to zero
    // reports 34 with 0.0, and invalid text gives 0.0.
    const Case cases[] = {
        {"1.5", 0, 1.5},     {" -2.5e-3 ", 0, -2.5e-3}, {"0x1p-3", 0, 0.125}, {"010", 0, 10.0},
        {"1e999", 34, kMax}, {"inf", 34, kMax},         {"-inf", 34, -kMax},  {"-1e999", 34, -kMax},
        {"1e-999", 34, 0.0}, {"1e-310", 0, 1e-310}, // an underflow that leaves a value
        {"abc", 22, 0.0},    {"1.5x", 22, 0.0},         {"", 22, 0.0},
    };
    for (const Case& c : cases) {
        double v = 99;
        EXPECT_EQ(parseDouble(c.text, v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    double v = 0;
    // The unbounded form accepts NaN with 0; only the bounded form rejects it.
    EXPECT_EQ(parseDouble("nan", v), 0);
    EXPECT_TRUE(std::isnan(v));
}

TEST(ParseDouble, InRangeBoundsAndRefusesNaN)
{
    const double lo = 0.0, hi = 1.0;
    double v = 0.5;
    EXPECT_EQ(parseDoubleInRange("1.5", lo, hi, v), 34);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(parseDoubleInRange("-0.1", lo, hi, v), 34);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(parseDoubleInRange("inf", lo, hi, v), 34);
    EXPECT_EQ(v, 1.0);
    // An underflow to zero is out of range even though 0.0 lies within the bounds; v gets the
    // lower bound.
    EXPECT_EQ(parseDoubleInRange("1e-999", lo, hi, v), 34);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(parseDoubleInRange("0.25", lo, hi, v), 0);
    EXPECT_EQ(v, 0.25);
    // Every NaN spelling, signed or with a payload, is invalid with bounds and sets v to 0.0.
    for (const char* t : {"nan", "NAN", "-nan", " nan(123)"}) {
        v = 0.5;
        EXPECT_EQ(parseDoubleInRange(t, lo, hi, v), 22) << t;
        EXPECT_EQ(v, 0.0) << t;
    }
}

TEST(ParseBool, WholeWordAnyCase)
{
    bool b = false;
    EXPECT_EQ(parseBool("TRUE", b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(parseBool("fAlSe", b), 0);
    EXPECT_FALSE(b);
    b = true;
    // Only the exact words pass. Digits, "yes" and surrounding spaces are all invalid, and a
    // failure leaves b as it was.
    for (const char* t : {"yes", "1", " true", "true ", "truex", ""}) {
        EXPECT_EQ(parseBool(t, b), 22) << t;
        EXPECT_TRUE(b) << t;
    }
}

TEST(Split, PiecesAndEmptyPieces)
{
    std::vector<std::string> p;
    // A trailing empty piece is dropped, but an empty piece between separators is kept.
    splitCString("a,,b,", ",", p);
    EXPECT_EQ(p, (std::vector<std::string>{"a", "", "b"}));
    p.clear();
    splitCString("", ",", p);
    EXPECT_TRUE(p.empty());
    // Pieces are appended to p, and the empty input above added nothing.
    splitCString(",x", ",", p); // appended, leading empty piece kept
    EXPECT_EQ(p, (std::vector<std::string>{"", "x"}));
    p.clear();
    splitCString("a::b:c", "::", p);
    // The separator matches only as a whole string, so a lone colon stays inside a piece.
    EXPECT_EQ(p, (std::vector<std::string>{"a", "b:c"}));

    char buf[] = "x;y;;z;";
    std::vector<char*> q;
    // Each separator in buf is overwritten with a NUL, and q gets pointers to the starts of the
    // pieces. The final empty piece is dropped, as with splitCString.
    splitInPlace(buf, ";", q);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_STREQ(q[0], "x");
    EXPECT_STREQ(q[1], "y");
    EXPECT_STREQ(q[2], "");
    EXPECT_STREQ(q[3], "z");
    EXPECT_EQ(q[0], buf); // pointers into the buffer
    EXPECT_EQ(buf[1], '\0');
}

TEST(Split, FirstAndKeyValue)
{
    char t[] = "key=>value=>more";
    char *first, *rest;
    // Splits at the first separator only. The call returns 2 here and 0 below, where the separator
    // is absent and rest stays null.
    EXPECT_EQ(splitFirst(t, "=>", first, rest), 2);
    EXPECT_STREQ(first, "key");
    EXPECT_STREQ(rest, "value=>more");
    char u[] = "plain";
    EXPECT_EQ(splitFirst(u, "=>", first, rest), 0);
    EXPECT_STREQ(first, "plain");
    EXPECT_EQ(rest, nullptr);

    std::string k, v;
    splitKeyValue("a=b=c", "=", k, v);
    EXPECT_EQ(k, "a");
    EXPECT_EQ(v, "b=c");
    // With no separator, the whole text is the key and the value is empty.
    splitKeyValue("flag", "=", k, v);
    EXPECT_EQ(k, "flag");
    EXPECT_EQ(v, "");
}

TEST(Split, KeyValueListsAndMaps)
{
    std::map<std::string, std::string> m;
    parseKeyValueMap("a=1,b,a=3", ",", "=", m);
    // In a map a later key replaces an earlier one, so a is 3; a piece without = gets an empty
    // value.
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", ""}}));
    std::vector<std::pair<std::string, std::string>> l;
    parseKeyValueList("a=1,b,a=3,", ",", "=", l);
    // A list keeps every pair in order, duplicates included, and the trailing empty piece adds
    // nothing.
    EXPECT_EQ(l, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", ""}, {"a", "3"}}));
}
