/*
 * Checks the text helpers by their outputs alone. Splitting cuts text at one separator character
 * and keeps or drops the trailing empty piece; it can fill a new vector, fill a reused vector, or
 * hand each piece to a visitor that may stop early. Joining pieces is checked, and pieces from a
 * split must join back to the same text. Key-value parsing keeps the first value seen for a key.
 * Colon-line parsing trims white space and comments, and credential hiding masks user info and
 * queries inside URLs in free text.
 */
#include "base/text_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

TEST(SplitString, AlwaysAtLeastOnePiece)
{
    // An empty text still gives one empty piece, not an empty vector. Separators at either end
    // give empty pieces, and spaces stay as they are.
    EXPECT_EQ(splitString("", ','), Strings{""});
    EXPECT_EQ(splitString("a,b,", ','), (Strings{"a", "b", ""}));
    EXPECT_EQ(splitString(",a,,b", ','), (Strings{"", "a", "", "b"}));
    EXPECT_EQ(splitString(" a ", ','), Strings{" a "});
}

// The out-parameter form replaces what the vector held (reused across lines).
TEST(SplitString, IntoAReusedVector)
{
    // The vector starts with five stale entries, more than the three the call yields. Any leftover
    // entry would show if the call only overwrote the vector in place.
    Strings pieces{"stale", "old", "x", "y", "z"};
    splitString("a\t\tb", '\t', pieces);
    EXPECT_EQ(pieces, (Strings{"a", "", "b"}));
    splitString("", '\t', pieces);
    EXPECT_EQ(pieces, Strings{""});
}

// Drop leaves out only the empty piece after a final separator (an empty
// text is one); the visiting form sees the same pieces and stops when told.
TEST(SplitString, TrailingEmptyPieceKeptOrDropped)
{
    const struct {
        const char* text;
        Strings keep, drop;
    } cases[] = {
        {"", {""}, {}},
        {",", {"", ""}, {""}},
        {"a,b,", {"a", "b", ""}, {"a", "b"}},
        {"a,,", {"a", "", ""}, {"a", ""}},
        {",a,,b", {"", "a", "", "b"}, {"", "a", "", "b"}},
        {" a ", {" a "}, {" a "}},
    };
    // Each case is checked three ways: Keep, Drop, and the visiting form with Drop. Its callback
    // always returns true, so that form must return true and visit exactly the Drop pieces. For
    // example, "a,," keeps {"a","",""}, and Drop removes only the last empty piece, giving
    // {"a",""}.
    for (const auto& c : cases) {
        EXPECT_EQ(splitString(c.text, ',', TrailingEmpty::Keep), c.keep) << c.text;
        EXPECT_EQ(splitString(c.text, ',', TrailingEmpty::Drop), c.drop) << c.text;
        Strings seen;
        EXPECT_TRUE(splitString(c.text, ',', TrailingEmpty::Drop, [&](std::string_view p) {
            seen.emplace_back(p);
            return true;
        }));
        EXPECT_EQ(seen, c.drop) << c.text;
    }
    Strings seen;
    // The callback returns false on "stop", so the split ends there and returns false, and "c" is
    // never visited.
    EXPECT_FALSE(splitString("a,stop,c", ',', TrailingEmpty::Keep, [&](std::string_view p) {
        seen.emplace_back(p);
        return p != "stop";
    }));
    EXPECT_EQ(seen, (Strings{"a", "stop"}));
}

TEST(JoinStrings, SeparatorOnlyAfterText)
{
    // A separator goes before a piece only once the joined text is non-empty. Leading empty pieces
    // vanish, but inner ones stay: {"a","","b"} gives "a", then "a,", then "a,,b".
    EXPECT_EQ(joinStrings({"", "b"}, ','), "b");
    EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(joinStrings({"", "", ""}, ','), "");
    EXPECT_EQ(joinStrings({}, ','), "");
    EXPECT_EQ(joinStrings(splitString("x/y/z", '/'), '/'), "x/y/z");
}

TEST(ParseKeyValues, QueriesAndOptionStrings)
{
    Map m;
    // The first value of a repeated key wins, and a pair without '=' maps its key to an empty
    // value.
    parseKeyValues("a=1&a=2&b", m, '&', '=');
    EXPECT_EQ(m, (Map{{"a", "1"}, {"b", ""}}));
    m.clear();
    parseKeyValues("x&y=1", m, '&', '=');
    EXPECT_EQ(m, (Map{{"x", ""}, {"y", "1"}}));
    m.clear();
    // The empty pair between "&&" yields the empty key with an empty value.
    parseKeyValues("x=1&&y=2&", m, '&', '=');
    EXPECT_EQ(m, (Map{{"", ""}, {"x", "1"}, {"y", "2"}}));
    // Existing entries win; values keep further equals signs; no decoding.
    m = {{"k", "old"}};
    // The value is cut at its first '=' only, and "%20" is kept as written.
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
    // Holds a 2000-character line, a comment line, a CR-LF ending, a blank line and a repeated
    // key.
    std::string text = "a: 1\n# comment\nb : two words \r\n\nlong: " + long1 + ":tail\na: 3";
    Map m;
    parseColonText(text, m);
    ASSERT_EQ(m.count("long"), 1u);
    // The long line is cut to 1023 characters, so its value is 1023 - 6 = 1017 'x's, and ":tail"
    // is lost.
    EXPECT_EQ(m["long"].size(), 1023u - std::strlen("long: "));
    // Unlike parseKeyValues, the later "a: 3" replaces the earlier value in a map.
    EXPECT_EQ(m["a"], "3");
    EXPECT_EQ(m["b"], "two words");
    EXPECT_EQ(m.size(), 3u); // the cut-off rest of the long line is not a line of its own
    std::multimap<std::string, std::string> mm;
    // A multimap keeps both values of "a", in text order.
    parseColonText(text, mm);
    auto [lo, hi] = mm.equal_range("a");
    ASSERT_EQ(std::distance(lo, hi), 2);
    EXPECT_EQ(lo->second, "1");
    EXPECT_EQ(std::next(lo)->second, "3");
}

TEST(TextUtil, HideCredentials)
{
    // Only text after a non-empty word followed by "://" counts as a URL. User info before '@' in
    // the host part and the whole query become "***", while a fragment and an '@' in the path
    // stay. A colon inside the query is hidden with it, but the query stops before a closing quote
    // or a ": " that follows it.
    const std::pair<const char*, const char*> cases[] = {
        {"s3://bucket/key.bam", "s3://bucket/key.bam"},
        {"https://user:pw@host/p.bam", "https://***@host/p.bam"},
        {"https://host/p.bam?X-Amz-Signature=abc&x=1", "https://host/p.bam?***"},
        {"--input=oss://u@h/x?sig=1#frag", "--input=oss://***@h/x?***#frag"},
        {"a.bam,https://u:p@h/x.bam,b.bam", "a.bam,https://***@h/x.bam,b.bam"},
        {"http://h/p@x", "http://h/p@x"},
        {"user@host:path", "user@host:path"},
        {"odd ://text?q", "odd ://text?q"},
        {"two http://a:b@c/d?e f s3://g/h?i", "two http://***@c/d?*** f s3://g/h?***"},
        {"Failed to open http://h/x.bam?sig=abc: Input/output error",
         "Failed to open http://h/x.bam?***: Input/output error"},
        {"file 'https://h/a?t=1' missing", "file 'https://h/a?***' missing"},
        {"http://h/a?t=x:y", "http://h/a?***"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, hideCredentials(c.first)) << c.first;
}
