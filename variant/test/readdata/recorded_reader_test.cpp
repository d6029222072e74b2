// Recorded-case readers: spanning fields, the two record layouts and the
// comparison of expected results.
#include "readdata/recorded_reader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Tests the recorded-case readers through their public calls, one test per group. The first test
// covers splitting a line on a separator, reading a field that continues onto the next line of the
// stream, and parsing comma lists of integers and doubles. The second and third tests read one
// record of each layout from an in-memory stream, then feed fixed computed and expected values to
// compareExpectedResults and check its running totals. The last test shows that an unknown CIGAR
// operator ends the process.
TEST(RecordedReader, SpanningFieldsAndLists)
{
    using Pieces = std::vector<std::string>;
    const struct {
        const char* text;
        Pieces pieces;
    } splits[] = {
        {"a,,b,", {"a", "", "b"}}, {"a,,", {"a", ""}}, {",", {""}}, {"", {}}, {"a", {"a"}}, {",a", {"", "a"}},
    };
    // A trailing separator adds no empty piece, but a separator followed by another does: "a,,"
    // gives two pieces, "," gives one empty piece and "" gives none.
    for (const auto& c : splits) EXPECT_EQ(c.pieces, splitFields(c.text, ',')) << c.text;
    std::istringstream in("EF\tnext\n");
    std::string line = "x\tABC", out;
    int pos = 2;
    // The field starts at pos 2 ('A') and has no tab after it on this line, so the next stream
    // line is read up to its tab and joined with a newline; 6 matches the length of the joined
    // "ABC\nEF".
    ASSERT_TRUE(readSpanningField(out, in, line, 6, pos));
    EXPECT_EQ("ABC\nEF", out);
    // After reading, line holds the stream's next line and pos is 3, just past the tab after "EF".
    EXPECT_EQ("EF\tnext", line);
    EXPECT_EQ(3, pos);
    // Entries past the listed values are zero, and 300 is stored as 44, which is 300 minus 256.
    auto v = parseIntList("1,2,300", 4);
    EXPECT_EQ(1, v[0]);
    EXPECT_EQ(44, v[2]); // one byte per base
    EXPECT_EQ(0, v[3]);
    std::vector<double> d;
    // A piece that is not a number, "x", becomes 0 instead of stopping the parse.
    parseDoubleList(d, "0.5,x,2", 3);
    EXPECT_EQ((std::vector<double>{0.5, 0, 2}), d);
}

TEST(RecordedReader, ReadLayout)
{
    // bases, name, three fixed fields (the last one spanning a line), the
    // flag fields, then three more fixed fields.
    std::string rec =
        "NACGN\tr1\tfffff\t\x01\x02\x03\x04\x05\t\x0a\x0a\n\x0a\x0a\ttrue\tx\tmid\ttrue\tno\tAAAAA\tCCCCC\tGGGGG\n";
    std::istringstream in(rec);
    RecordedRead r;
    ASSERT_TRUE(readRecordedRead(in, 0, 10, r));
    EXPECT_EQ("NACGN", r.bases);
    EXPECT_EQ("r1", r.name);
    EXPECT_EQ("fffff", r.field0);
    // The bytes 1 to 5 become printable by adding 33: 1 + 33 is '"' and 5 + 33 is '&'.
    EXPECT_EQ("\"#$%&", r.quals1);
    // The spanning field keeps its embedded newline and shifts it by 33 like every other byte: 10
    // + 33 is '+'.
    EXPECT_EQ(std::string("++") + char('\n' + 33) + "++", r.quals2);
    EXPECT_TRUE(r.flag0);
    EXPECT_TRUE(r.flag3);
    EXPECT_FALSE(r.flag4);
    EXPECT_EQ("mid", r.text2);
    // "NACGN" has one leading N, and removing the N at each end leaves "ACG", which is 3 bases.
    EXPECT_EQ(1, r.leadingN);
    EXPECT_EQ(3, r.trimmedLength);
    EXPECT_EQ("GGGGG", r.tail[2]);
    // The stream holds only one record, so a second read fails.
    EXPECT_FALSE(readRecordedRead(in, 0, 10, r));
    std::istringstream again(rec);
    // The same record read again with 10 as the first of the two numbers is refused.
    EXPECT_FALSE(readRecordedRead(again, 10, 10, r));
}

TEST(RecordedReader, AlignmentLayoutAndComparison)
{
    // Fields 0-10, cigar at 11 (no indel qualities), 12..26, block at 27.
    std::vector<std::string> f = {
        "r1",          "",    "",    "",    "",    "ACGT",  "100",   "104",   "",      "30,30,30,30", "false",
        "2,M,1,I,1,M", "100", "104", "200", "xy",  "abc",   "t6",    "",      "true",  "t9",          "false",
        "true",        "0",   "0",   "0",   "4,M", "1,2,3", "4,5,6", "7,8,9", "1,1,1", "0.5,1,2",     "1,2,3",
        "3,2,1"};
    std::string line;
    // Fields are joined with tabs into one line, with no tab before the first field.
    for (size_t i = 0; i < f.size(); ++i) line += (i ? "\t" : "") + f[i];
    std::istringstream in(line + "\n");
    RecordedAlignment a;
    std::vector<std::vector<int>> lists;
    std::vector<double> values[3];
    ASSERT_TRUE(readRecordedAlignment(in, 0, 5, 0, a, lists, values));
    // Each quality 30 becomes '?' (30 + 33 = 63); with no indel-quality field the insertion
    // qualities are all 'N', one per base.
    EXPECT_EQ("????", a.baseQuals);
    EXPECT_EQ("NNNN", a.insQuals);
    EXPECT_EQ(3, a.cigar.count);
    EXPECT_EQ((std::vector<int>{1, 2, 1}), a.cigar.codes);
    EXPECT_EQ(3, a.length5);
    EXPECT_TRUE(a.flag8);
    EXPECT_TRUE(a.flag11);
    EXPECT_FALSE(a.computedFlag);
    ASSERT_TRUE(a.blockRead);
    // The block starts at field 27, so its third list, "7,8,9", begins with 7.
    EXPECT_EQ(7, a.block[2][0]);
    EXPECT_EQ((std::vector<double>{0.5, 1, 2}), values[0]);

    ExpectedResultTotals t;
    std::shared_ptr<double[]> computed[3];
    // All three computed arrays hold 1, 1, 1.
    for (auto& c : computed) c.reset(new double[3]{1, 1, 1});
    // The nine expected values form three groups of three, one group for each computed array.
    compareExpectedResults(true, true, true, 3, computed, {0.5, 1, 2, 1, 2, 3, 3, 2, 1}, t);
    EXPECT_EQ(0, t.mismatches);
    EXPECT_EQ(1, t.computed);
    // The absolute differences for the first group are |0.5-1| + |1-1| + |2-1| = 1.5, and for the
    // second group 0 + 1 + 2 = 3.
    EXPECT_DOUBLE_EQ(1.5, t.sums[0]);
    EXPECT_DOUBLE_EQ(3.0, t.sums[1]);
    // The comparison releases the computed arrays it was given.
    EXPECT_EQ(nullptr, computed[0]);
    // With the first flag false and nothing expected, one mismatch is added to the totals.
    compareExpectedResults(false, true, true, 3, computed, {}, t);
    EXPECT_EQ(1, t.mismatches);
    EXPECT_GE(recordedReaderSeconds(), 0.0);
}

TEST(RecordedReader, UnknownCigarOperatorEndsTheProcess)
{
    // The CIGAR field "2,Q" names an operator the reader does not know.
    std::string line = "r\t\t\t\t\tAC\t1\t2\t\t30,30\tfalse\t2,Q";
    EXPECT_EXIT(
        {
            std::istringstream in(line + "\n");
            RecordedAlignment a;
            std::vector<std::vector<int>> lists;
            std::vector<double> values[3];
            readRecordedAlignment(in, 0, 5, 0, a, lists, values);
        },
        ::testing::ExitedWithCode(0), "Error: unrecognized CIGAR operator 2,Q,r");
}

} // namespace
