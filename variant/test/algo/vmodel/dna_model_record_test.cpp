// DNAModelData: records parsed from DNAfocus-style lines (types, category
// texts, missing values), the category codes as tables, mirroring of
// two-ALT indels, the derived and neighbourhood values with their edge
// cases, the feature vector and its selection by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/dna_model_record.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "base/input_error.h"

namespace {

// Record is the parsed form of one call: raw values, encoded categories, derived values and the
// feature vector.
typedef DNAModelData::Record Record;

// One VCF data line of sample S1 as a parsed record.
Record parse(const std::string& line)
{
    // The header needs sample S1 so the single sample column can be read. The line is copied into
    // a NUL-terminated buffer because Event::parse takes a C string. A parse failure is recorded,
    // but the record is still returned.
    VCFHeader header;
    header.addSample("S1");
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    VCFCache::Event ev;
    EXPECT_EQ(ev.parse(text.data()), 0) << line;
    VCFRecord rec;
    VariantGetter getter(ev, header, rec);
    Record r;
    DNAModelData::parseRecord(getter, header, r);
    return r;
}

// The default sample fills GT:AD:DP:GQ:PL with AD 10,5, DP 15, GQ 40 and three PLs, at position
// 100 with QUAL 50.
std::string line(const std::string& ref, const std::string& alt, const std::string& info,
                 const std::string& sample = "0/1:10,5:15:40:50,0,300", int pos = 100, const std::string& qual = "50")
{
    return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" + qual + "\t.\t" + info +
           "\tGT:AD:DP:GQ:PL\t" + sample;
}

const DNAModelData::SNPEncoders& snpEnc()
{
    // The encoders are built once and shared by every test that encodes records.
    static const DNAModelData::SNPEncoders e;
    return e;
}
const DNAModelData::INDELEncoders& indelEnc()
{
    static const DNAModelData::INDELEncoders e;
    return e;
}

// This selects a single named feature. getFeatures throws when the name is not offered for the
// record's kind.
double feature(const Record& r, const std::string& name)
{
    std::vector<double> v;
    DNAModelData::getFeatures(r, v, {name});
    return v.at(0);
}

// The table shows type 0 for SNP ALTs, including two ALTs. It shows type 1 for <NON_REF>,
// insertions and deletions, and type 2 only for a two-ALT indel that also has RU. AC keeps its
// text, or "" when absent. MLEAF becomes a bracketed list with one decimal, so 1.00 reads [1.0],
// and defaults to [0.5, 0.5] when absent.
TEST(DNAModelRecord, TypesAndCategoryTexts)
{
    struct Case {
        std::string ref, alt, info;
        int type;
        const char* ac;
        const char* mleaf;
    };
    const Case cases[] = {
        {"A", "C", "AC=1;MLEAF=0.5", 0, "1", "[0.5]"},
        {"A", "C", "AC=2;MLEAF=1.00", 0, "2", "[1.0]"},
        {"A", "C,T", "AC=1,1;MLEAF=0.5,0.5", 0, "1,1", "[0.5, 0.5]"},
        {"A", "C", "DP=3", 0, "", "[0.5, 0.5]"},
        {"A", "<NON_REF>", "AC=1", 1, "1", "[0.5, 0.5]"},
        {"A", "AT", "AC=1;RU=T", 1, "1", "[0.5, 0.5]"},
        {"A", "AT,ATT", "AC=1,1;RU=T", 2, "1,1", "[0.5, 0.5]"},
        {"A", "AT,ATT", "AC=1,1", 1, "1,1", "[0.5, 0.5]"},
        {"AT", "A", "RU=T", 1, "", "[0.5, 0.5]"},
    };
    for (const Case& c : cases) {
        const Record r = parse(line(c.ref, c.alt, c.info));
        EXPECT_EQ(r.type, c.type) << c.ref << " " << c.alt << " " << c.info;
        EXPECT_EQ(r.ac, c.ac) << c.info;
        EXPECT_EQ(r.mleaf, c.mleaf) << c.info;
    }
    const Record r = parse(line("A", "<NON_REF>", "."));
    EXPECT_EQ(r.alt, "<NON_REF>");
}

TEST(DNAModelRecord, RawValuesAndMissingMarkers)
{
    // With two AD values the third reads 0, and all six PL values are kept.
    const Record r = parse(line("A", "G", "DP=20;MQ=60.5;QD=1.5;FS=2;SOR=0.7;MQRankSum=-1.2;NBQ=30;UDP=25;GC=0.4;DB",
                                "0/1:10,9:19:42:120,0,200,1,2,3"));
    EXPECT_EQ(r.dp, 20);
    EXPECT_DOUBLE_EQ(r.mq, 60.5);
    EXPECT_EQ(r.gq, 42);
    EXPECT_EQ(r.sampleDp, 19);
    EXPECT_EQ(r.udp, 25);
    EXPECT_TRUE(r.db);
    EXPECT_EQ(r.ad[0], 10);
    EXPECT_EQ(r.ad[1], 9);
    EXPECT_EQ(r.ad[2], 0);
    EXPECT_EQ(r.pl[5], 3);

    // Absent keys read the markers; "." is missing, never a failure: a GQ
    // of "." and a genotype "./." are common in real calls.
    const Record m = parse(line("A", "G", "AC=1", "./.:.:.:.:.", 7, "."));
    EXPECT_TRUE(std::isnan(m.qual));
    EXPECT_EQ(m.dp, -999);
    EXPECT_EQ(m.mq, -999);
    EXPECT_EQ(m.gq, -999);
    EXPECT_EQ(m.sampleDp, -999);
    EXPECT_EQ(m.ad[0], 0);
    EXPECT_EQ(m.pl[0], -999);
    EXPECT_EQ(m.rpa[0], 0);
    // Missing is judged per element: the PL "." alone becomes -999 while 3 and 4 are kept.
    const Record partial = parse(line("A", "G", "AC=1", "0/1:.:12:.:.,3,4"));
    EXPECT_EQ(partial.gq, -999);
    EXPECT_EQ(partial.pl[0], -999);
    EXPECT_EQ(partial.pl[1], 3);

    // A present value that is no number is an input fault with a message.
    try {
        parse(line("A", "G", "DP=abc"));
        FAIL() << "DP=abc accepted";
    } catch (const InputError& e) {
        // The message names both the offending text and its key.
        EXPECT_NE(std::string(e.what()).find("\"abc\" of DP"), std::string::npos) << e.what();
    }
}

TEST(DNAModelRecord, CategoryCodes)
{
    struct Case {
        std::string ref, alt, info;
        const char* feature;
        double code;
    };
    const Case cases[] = {
        {"A", "C", "DP=1", "AC", 3},                       // AC absent: shared code
        {"A", "C,T", "AC=1,1", "AC", 0},                   // "1,1"
        {"A", "C", "AC=2", "AC", 2},                       // "2"
        {"A", "C", "DB", "DB", 1},                         // flag present
        {"A", "C,T", "AC=1,1", "ALT", 7},                  // "C,T"
        {"A", "C,T", "AC=1,1", "REF_ALT_inter", 2},        // "A_C,T"
        {"T", "G,C", "AC=1,1", "REF_ALT_inter", 35},       // "T_G,C", the last
        {"N", "C", "AC=1", "REF", 4},                      // outside the table
        {"A", "C", "AC=2;MLEAF=1.0", "AC_MLEAF_inter", 3}, // "2_[1.0]"
        {"A", "C", "AC=1;MLEAF=0.5", "AC_MLEAF_inter", 1}, // "1_[0.5]"
        {"A", "AC", "RU=ACGTACGTACGTACGT", "RU", 88},      // 16 bases: "multi"
        {"A", "AC", "RU=ACGTACG", "RU", 9},                // 7 bases: "7"
        {"A", "AC", "AC=1", "RU", 0},                      // no RU: ""
        {"A", "AC", "RU=C", "RU", 31},                     // "C"
        {"ACGTT", "A", "RU=CGTT", "REF", 64},              // 5 bases: "multi"
        {"A", "AAC", "RU=AC", "ALT", 1},                   // "AAC"
        {"A", "AT,ATT", "RU=T", "ALT", 64},                // "AT,ATT" is longer than 3: "multi"
    };
    // encodeRecord must run before any feature lookup, because it fills the coded categories and
    // the feature vector.
    for (const Case& c : cases) {
        Record r = parse(line(c.ref, c.alt, c.info));
        DNAModelData::encodeRecord(r, snpEnc(), indelEnc());
        EXPECT_EQ(feature(r, c.feature), c.code) << c.ref << " " << c.alt << " " << c.info << " " << c.feature;
    }
}

TEST(DNAModelRecord, RepeatUnitFractions)
{
    // Each base's share is its count in RU plus 0.25, over RU's length plus 1. For AC that gives A
    // = (1 + 0.25) / 3 and G = 0.25 / 3, and the four shares sum to 1.
    Record r = parse(line("A", "AAC", "RU=AC"));
    DNAModelData::encodeRecord(r, snpEnc(), indelEnc());
    EXPECT_DOUBLE_EQ(feature(r, "RU_A_r"), 1.25 / 3);
    EXPECT_DOUBLE_EQ(feature(r, "RU_C_r"), 1.25 / 3);
    EXPECT_DOUBLE_EQ(feature(r, "RU_G_r"), 0.25 / 3);
    EXPECT_DOUBLE_EQ(feature(r, "RU_T_r"), 0.25 / 3);
}

TEST(DNAModelRecord, MirrorSwapsTheTwoAltAlleles)
{
    // The PLs follow the 00, 01, 11, 02, 12, 22 order. The swap exchanges 01 with 02 and 11 with
    // 22, while 00 and 12 stay. Derived values are recomputed from the swapped data: plRatio[0] =
    // 40/100, pl01Diff = 40 - 100, ad12Diff = 9 - 7, and rpaDiff[0] = 6 - 3.
    Record r = parse(line("A", "AT,ATT", "RU=T;RPA=3,4,6", "1/2:2,7,9:18:30:100,20,30,40,50,60"));
    ASSERT_EQ(r.type, 2);
    ASSERT_TRUE(DNAModelData::mirrorRecord(r));
    EXPECT_EQ(r.alt, "ATT,AT");
    EXPECT_EQ(r.ad[1], 9);
    EXPECT_EQ(r.ad[2], 7);
    const int32_t pl[6] = {100, 40, 60, 20, 50, 30};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(r.pl[k], pl[k]) << k;
    EXPECT_EQ(r.rpa[1], 6);
    EXPECT_EQ(r.rpaDiff[0], 3);
    EXPECT_DOUBLE_EQ(r.plRatio[0], 0.4);
    EXPECT_EQ(r.pl01Diff, -60);
    EXPECT_EQ(r.ad12Diff, 2);

    Record snp = parse(line("A", "C,T", "AC=1,1"));
    // The function returns false for a record that is not type 2 and leaves the record unchanged.
    EXPECT_FALSE(DNAModelData::mirrorRecord(snp));
    EXPECT_EQ(snp.alt, "C,T");
}

TEST(DNAModelRecord, DerivedValues)
{
    // Worked from the values: plDiffOverDp = (10 - 0) / (9 + 1), adRatio[0] = (5 + 1) / (4 + 1),
    // adDiffDp = (5 - 4) / 9, pl12DiffDp = (0 - 30) / 9, udpRatio = 9 / 12, and udpDiff = 12 - 9.
    const Record r = parse(line("A", "G", "DP=9;UDP=12;MQ=59;NBQ=29;MQRankSum=1", "0/1:4,5,2:7:19:10,0,30,5,6,7"));
    EXPECT_EQ(r.plMedian, 10);
    EXPECT_DOUBLE_EQ(r.plDiffOverDp, 1.0);
    EXPECT_DOUBLE_EQ(r.dpDiffRatio, 20.0);
    EXPECT_DOUBLE_EQ(r.adRatio[0], 6.0 / 5);
    EXPECT_DOUBLE_EQ(r.adDiffDp, 1.0 / 9);
    EXPECT_DOUBLE_EQ(r.pl12DiffDp, -30.0 / 9);
    EXPECT_DOUBLE_EQ(r.mqByNbq, 2.0);
    EXPECT_DOUBLE_EQ(r.udpRatio, 0.75);
    EXPECT_EQ(r.udpDiff, 3);
    EXPECT_DOUBLE_EQ(r.gqByDp, 2.0);
    // PL0 of 0: infinities, no error.
    EXPECT_TRUE(std::isinf(parse(line("A", "G", "DP=9", "0/1:4,5:9:19:0,10,20")).plRatio[0]));

    // DP absent: the markers enter the formulas.
    const Record m = parse(line("A", "G", "AC=1", "0/1:4,5:7:19:10,0,30"));
    // DP of -999 gives 10 / (-999 + 1) and 1 / -999.
    EXPECT_DOUBLE_EQ(m.plDiffOverDp, 10.0 / -998);
    EXPECT_DOUBLE_EQ(m.adDiffDp, 1.0 / -999);
}

// Only pos, mq, qual and gq are set, which is all the neighbourhood values read in these tests.
std::vector<Record> atPositions(const std::vector<std::pair<int, double>>& posMq)
{
    std::vector<Record> rs;
    for (const auto& [pos, mq] : posMq) {
        Record r;
        r.pos = pos;
        r.mq = mq;
        r.qual = 50;
        r.gq = 30;
        rs.push_back(r);
    }
    return rs;
}

TEST(DNAModelRecord, NeighbourhoodValues)
{
    // One record alone.
    std::vector<Record> one = atPositions({{500, 60.1234567}});
    // A lone record has no neighbours. Its previous-MQ ratio has -999 in the numerator, and its MQ
    // mean is its own MQ.
    DNAModelData::computeNeighbourFeatures(one);
    EXPECT_EQ(one[0].posDistMean, -999);
    EXPECT_EQ(one[0].mqDiffMean, -999);
    EXPECT_DOUBLE_EQ(one[0].mqPrevDiffRatio, -999 / 60.1234567);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(one[0].nbCount[k], 0);
    EXPECT_DOUBLE_EQ(one[0].nbMqMean[0], 60.123456); // truncated to millionths

    // 1000 bases apart are neighbours, 1001 are not; MQ of a neighbour is
    // truncated; a -999 MQ counts for the distance only.
    std::vector<Record> rs = atPositions({{0, 40.9}, {1000, 60.7}, {2001, -999}});
    DNAModelData::computeNeighbourFeatures(rs);
    // Position 1000 sees 0 at distance 1000 as a neighbour but not 2001. Its mean therefore takes
    // 1000 and the -999 marker, and the previous MQ 40.9 counts as 40.
    EXPECT_DOUBLE_EQ(rs[1].posDistMean, (1000 - 999) * 0.5);
    EXPECT_NEAR(rs[1].mqPrevDiffRatio, (60.7 - 40) / 60.7, 1e-12);
    EXPECT_DOUBLE_EQ(rs[1].mqDiffMean, (60.7 - 40 - 999) * 0.5);
    EXPECT_EQ(rs[2].posDistMean, -999);

    std::vector<Record> nb = atPositions({{80, 60}, {100, -999}, {120, 60}, {121, 60}, {5000, 60}, {5005, 60}});
    DNAModelData::computeNeighbourFeatures(nb);
    // The 20-base window is inclusive, and a record does not count itself. At 121 the window
    // starts at 101, so only 120 is counted, while the widest window, nbCount[3], also reaches 80
    // and 100.
    EXPECT_EQ(nb[1].nbCount[0], 2); // 80 and 120 within 20 of 100
    EXPECT_EQ(nb[2].nbCount[0], 2); // 100 and 121
    EXPECT_EQ(nb[3].nbCount[0], 1); // 101 onwards: 120 only
    EXPECT_EQ(nb[4].nbCount[0], 1);
    EXPECT_EQ(nb[3].nbCount[3], 3);
    EXPECT_DOUBLE_EQ(nb[0].nbMqMean[0], (60 - 999 + 60 + 60) / 4.0);
    std::vector<Record> two = atPositions({{10, 60}, {20, -999}});
    DNAModelData::computeNeighbourFeatures(two);
    // A -999 MQ enters this mean as a value: (60 - 999) / 2 = -469.5.
    EXPECT_DOUBLE_EQ(two[0].nbMqMean[0], -469.5);
}

TEST(DNAModelRecord, FeatureVectorsAndSelection)
{
    Record snp = parse(line("A", "C", "AC=1;DP=10"));
    DNAModelData::encodeRecord(snp, snpEnc(), indelEnc());
    // SNPs carry 73 features and indels 79. The default lists take 71 and 74 of them.
    ASSERT_EQ(snp.features.size(), 73u);
    EXPECT_EQ(snp.featureNames.back(), "AC_MLEAF_inter");
    EXPECT_EQ(snp.featureNames.size(), snp.features.size());
    Record indel = parse(line("A", "AC", "RU=C;RPA=2,3"));
    DNAModelData::encodeRecord(indel, snpEnc(), indelEnc());
    ASSERT_EQ(indel.features.size(), 79u);
    EXPECT_EQ(indel.featureNames.back(), "RPA_2_d");
    // RPA 2,3 with a missing third value: 3 - 2 = 1, and 0 - 2 = -2.
    EXPECT_EQ(feature(indel, "RPA_1_d"), 1);
    EXPECT_EQ(feature(indel, "RPA_2_d"), -2);

    std::vector<double> out{7};
    // getFeatures appends, so the 7 already in out stays in front. An empty name list returns the
    // whole vector.
    DNAModelData::getFeatures(snp, out, {"DP", "QUAL"});
    EXPECT_EQ(out, (std::vector<double>{7, 10, 50}));
    out.clear();
    DNAModelData::getFeatures(snp, out, {});
    EXPECT_EQ(out, snp.features);
    out.clear();
    // RU is not an SNP feature, so the call throws before appending anything.
    EXPECT_THROW(DNAModelData::getFeatures(snp, out, {"DP", "RU"}), InvalidArgument);
    EXPECT_TRUE(out.empty());
    // The default lists are what every record offers of its kind.
    out.clear();
    DNAModelData::getFeatures(snp, out, DNAModelData::defaultSnpFeatures());
    EXPECT_EQ(out.size(), 71u);
    out.clear();
    DNAModelData::getFeatures(indel, out, DNAModelData::defaultIndelFeatures());
    EXPECT_EQ(out.size(), 74u);
}

TEST(DNAModelRecord, EventOrder)
{
    std::string a = "chr1\t10\t.\tA\tC\t1\t.\t.", b = "chr1\t10\t.\tA\tT\t1\t.\t.";
    std::vector<char> ta(a.begin(), a.end()), tb(b.begin(), b.end());
    ta.push_back(0);
    tb.push_back(0);
    VCFCache::Event ea, eb;
    ASSERT_EQ(ea.parse(ta.data()), 0);
    ASSERT_EQ(eb.parse(tb.data()), 0);
    // Events at one position order by ALT, so C comes before T. The smaller first member wins
    // whatever the ALT, and an event is not less than itself.
    EXPECT_TRUE(DNAModelData::lessEvent({1, &ea}, {1, &eb}));
    EXPECT_FALSE(DNAModelData::lessEvent({1, &eb}, {1, &ea}));
    EXPECT_TRUE(DNAModelData::lessEvent({0, &eb}, {1, &ea})); // truth before input
    EXPECT_FALSE(DNAModelData::lessEvent({1, &ea}, {1, &ea}));
}

} // namespace
