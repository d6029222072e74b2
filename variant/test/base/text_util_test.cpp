#include "base/text_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

TEST(SplitString, AlwaysAtLeastOnePiece)
{
    EXPECT_EQ(splitString("", ','), Strings{""});
    EXPECT_EQ(splitString("a,b,", ','), (Strings{"a", "b", ""}));
    EXPECT_EQ(splitString(",a,,b", ','), (Strings{"", "a", "", "b"}));
    EXPECT_EQ(splitString(" a ", ','), Strings{" a "});
}

TEST(JoinStrings, SeparatorOnlyAfterText)
{
    EXPECT_EQ(joinStrings({"", "b"}, ','), "b");
    EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(joinStrings({"", "", ""}, ','), "");
    EXPECT_EQ(joinStrings({}, ','), "");
    EXPECT_EQ(joinStrings(splitString("x/y/z", '/'), '/'), "x/y/z");
}

TEST(ParseKeyValues, QueriesAndOptionStrings)
{
    Map m;
    parseKeyValues("a=1&a=2&b", m, '&', '=');
    EXPECT_EQ(m, (Map{{"a", "1"}, {"b", ""}}));
    m.clear();
    parseKeyValues("x&y=1", m, '&', '=');
    EXPECT_EQ(m, (Map{{"x", ""}, {"y", "1"}}));
    m.clear();
    parseKeyValues("x=1&&y=2&", m, '&', '=');
    EXPECT_EQ(m, (Map{{"", ""}, {"x", "1"}, {"y", "2"}}));
    // Existing entries win; values keep further equals signs; no decoding.
    m = {{"k", "old"}};
    parseKeyValues("k=new,v=a=b,p=%20", m, ',', '=');
    EXPECT_EQ(m, (Map{{"k", "old"}, {"p", "%20"}, {"v", "a=b"}}));
    m.clear();
    parseKeyValues("", m, '&', '=');
    EXPECT_TRUE(m.empty());
}

TEST(ParseColonLine, CommentsAndWhiteSpace)
{
    char comment[] = "   # only a comment: here";
    std::string_view k, v;
    EXPECT_FALSE(parseColonLine(comment, k, v));
    char line[] = "  key : value # note";
    ASSERT_TRUE(parseColonLine(line, k, v));
    EXPECT_EQ(k, "key");
    EXPECT_EQ(v, "value");
    char inner[] = "\tname:\t a b:c \r";
    ASSERT_TRUE(parseColonLine(inner, k, v));
    EXPECT_EQ(k, "name");
    EXPECT_EQ(v, "a b:c");
    char nocolon[] = "no colon here";
    EXPECT_FALSE(parseColonLine(nocolon, k, v));
}

TEST(ParseColonText, LinesRepeatsAndLongLines)
{
    std::string long1(2000, 'x');
    std::string text = "a: 1\n# comment\nb : two words \r\n\nlong: " + long1 + ":tail\na: 3";
    Map m;
    parseColonText(text, m);
    ASSERT_EQ(m.count("long"), 1u);
    EXPECT_EQ(m["long"].size(), 1023u - std::strlen("long: "));
    EXPECT_EQ(m["a"], "3");
    EXPECT_EQ(m["b"], "two words");
    EXPECT_EQ(m.size(), 3u); // the cut-off rest of the long line is not a line of its own
    std::multimap<std::string, std::string> mm;
    parseColonText(text, mm);
    auto [lo, hi] = mm.equal_range("a");
    ASSERT_EQ(std::distance(lo, hi), 2);
    EXPECT_EQ(lo->second, "1");
    EXPECT_EQ(std::next(lo)->second, "3");
}
