// Raw annotation accumulators: sums, medians and the allele-specific forms,
// their text, allele maps, and refusal of malformed or short input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/raw_data.h"

namespace {

bool feed(AnnotatorRawData& d, const std::vector<int>& amap, const char* text)
{
    return d.accumulate(amap, text, strlen(text));
}

std::string text(AnnotatorRawData& d)
{
    std::string k, v;
    if (!d.format(k, v)) return "<none>";
    EXPECT_EQ(k, d.key);
    return v;
}

TEST(RawData, SumAndMedian)
{
    const std::vector<int> id = {0};
    struct Case {
        std::vector<const char*> in;
        const char* sum;
        const char* median;
    } cases[] = {
        {{"3", "4"}, "7", "4"},       {{"3", "4.5"}, "7.500", "4.500"},
        {{}, "<none>", "<none>"},     {{"1", "5", "3", "9"}, "18", "5"},
        {{"-2"}, "-2.000", "-2.000"}, {{"9876543210", "1"}, "9876543211", "9876543210"},
    };
    for (const Case& c : cases) {
        SumRawData s("DP");
        MedianRawData m("MQ");
        for (const char* t : c.in) {
            EXPECT_TRUE(feed(s, id, t));
            EXPECT_TRUE(feed(m, id, t));
        }
        EXPECT_EQ(text(s), c.sum);
        EXPECT_EQ(text(m), c.median);
    }
    SumRawData s("DP");
    EXPECT_FALSE(feed(s, id, "12abc"));
    EXPECT_EQ(text(s), "<none>");
    // Only the given length is read.
    EXPECT_TRUE(s.accumulate(id, "12|99", 2));
    EXPECT_EQ(text(s), "12");
    s.reset();
    EXPECT_EQ(text(s), "<none>");
}

TEST(RawData, AlleleSpecificSums)
{
    ASSumRawData<int> sb("AS_SB_TABLE", 2);
    EXPECT_TRUE(feed(sb, {0, -1, 1}, "1,2|3,4"));
    EXPECT_EQ(sb.values, (std::vector<int>{1, 2, 0, 0, 3, 4}));
    EXPECT_EQ(text(sb), "1,2|0,0|3,4");
    EXPECT_TRUE(feed(sb, {0, 1, -1}, "10,0|5,5"));
    EXPECT_EQ(text(sb), "11,2|5,5|3,4");
    // Numbers are decimal: a leading zero is not octal, "0x" is refused.
    ASSumRawData<int> dec("AS_SB_TABLE", 2);
    EXPECT_TRUE(feed(dec, {0}, "010,08"));
    EXPECT_EQ(text(dec), "10,8");
    EXPECT_FALSE(feed(dec, {0}, "0x10,1"));

    for (const char* bad : {"1,2,3", "1", "", "1,x"}) {
        ASSumRawData<int> d("AS_SB_TABLE", 2);
        EXPECT_FALSE(feed(d, {0}, bad)) << bad;
    }
    ASSumRawData<double> mq("AS_RAW_MQ", 1);
    EXPECT_TRUE(feed(mq, {0, 1}, "36|9.5"));
    EXPECT_EQ(text(mq), "36.000|9.500");
}

TEST(RawData, TooFewFieldsForTheAlleleMapIsRefused)
{
    // An input claims three alleles but its text has one field: refused
    // (never read past the fields), in every build.
    ASSumRawData<int> sb("AS_SB_TABLE", 2);
    EXPECT_FALSE(feed(sb, {0, 1, 2}, "1,2"));
    ASKVRawData<int, int> kv("AS_RAW_MQRankSum");
    EXPECT_FALSE(feed(kv, {0, 2}, "20,1|30,1"));
    // A later input with another allele count does not fit the sums.
    ASSumRawData<int> two("AS_SB_TABLE", 2);
    EXPECT_TRUE(feed(two, {0, 1}, "1,1|2,2"));
    EXPECT_FALSE(feed(two, {0, 1, 2}, "1,1|2,2|3,3"));
}

TEST(RawData, AlleleSpecificHistograms)
{
    ASKVRawData<int, int> kv("AS_RAW_MQRankSum");
    EXPECT_TRUE(feed(kv, {0}, "20,1,30,2"));
    EXPECT_TRUE(feed(kv, {0}, "20,3"));
    EXPECT_EQ(text(kv), "20,4,30,2");
    EXPECT_FALSE(feed(kv, {0}, "20"));
    ASKVRawData<int, int> two("AS_RAW_MQRankSum");
    EXPECT_TRUE(feed(two, {0, -1, 1}, "20,1,30,2|25,1"));
    EXPECT_EQ(text(two), "20,1,30,2||25,1");
    ASKVRawData<int, int> none("AS_RAW_MQRankSum");
    EXPECT_EQ(text(none), "<none>");
}

} // namespace
