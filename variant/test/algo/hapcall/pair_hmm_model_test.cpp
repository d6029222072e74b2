// The read side of the pair-HMM: qualities handed to the engines, the PCR
// repeat tables, likelihood floors and the poorly-modelled flag, and the
// settings with their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/hapcall/pair_hmm_model.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// The four qualities one read position hands to setTransition.
struct Step {
    int base, ins, del, gcp;
};

// Keeps only the last read's steps, as position 0 clears them.
struct SpyEngine : PairHMM::Engine {
    std::vector<Step> steps;
    void setTransition(int, int pos, uint8_t b, uint8_t i, uint8_t d, uint8_t g) override
    {
        if (pos == 0) steps.clear();
        steps.push_back({b, i, d, g});
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }
};

// A read with given bases, one base quality, and optionally BI/BD text.
struct TestRead : Read {
    // Every base gets quality q as a raw value, not phred+33 text; the read sits at 100 and ends
    // len bases later.
    TestRead(const std::string& b, int q, int mq, const std::string& bi = "", const std::string& bd = "")
        : text(b), qs(b.size(), char(q)), bi(bi), bd(bd)
    {
        name = "r1";
        seq = text.c_str();
        qual = qs.data();
        len = int32_t(text.size());
        mapq = uint8_t(mq);
        pos = 100;
        end = uint32_t(100 + len);
    }
    // An empty string stands for a missing tag.
    const char* insQuals() const override { return bi.empty() ? nullptr : bi.c_str(); }
    const char* delQuals() const override { return bd.empty() ? nullptr : bd.c_str(); }
    std::string text, qs, bi, bd;
};

ReadClip clipOf(const Read& r)
{
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    c.sloc = uint32_t(r.pos);
    c.eloc = r.end;
    return c;
}

// The haplotype size 10 matters only to init; prepareRead is all that runs.
std::vector<Step> prepare(const PairHMM::Model& m, const Read& r)
{
    SpyEngine e;
    e.init(r.len, 10, m.paramSize(r.len));
    m.prepareRead(clipOf(r), e, false);
    return e.steps;
}

TEST(IndelModel, GapOpenByHomopolymerRunWithoutBIBD)
{
    IndelModel m(45, 10);
    // The table holds 45 for its first four entries, then drops by one per entry down to 30.
    EXPECT_EQ(m.gapOpenByRun,
              (std::vector<uint8_t>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30}));
    TestRead aaac("AAAC", 30, 60);
    // AAAC's run of three A's keeps 45 in both gaps at every position.
    for (const Step& s : prepare(m, aaac)) {
        EXPECT_EQ(s.ins, 45);
        EXPECT_EQ(s.del, 45);
        EXPECT_EQ(s.base, 30);
        EXPECT_EQ(s.gcp, 10);
    }
    TestRead run(std::string(25, 'G'), 30, 60);
    const auto steps = prepare(m, run);
    ASSERT_EQ(steps.size(), 25u);
    // A 25-base run lies past the table's 20 entries and gets its last value, 30, at every
    // position.
    for (const Step& s : steps) EXPECT_EQ(s.ins, 30);
}

TEST(IndelModel, TakesBIAndBDAsGiven)
{
    IndelModel m(45, 10);
    // BI and BD are phred+33 text: '+' is 10 and 'I' 40, '!' is 0 and 'B' 33; base quality 99
    // passes despite mapping quality 3.
    TestRead r("ACGT", 99, 3, "+5?I", "!#AB"); // base quality uncapped by mapping quality
    const auto s = prepare(m, r);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].ins, 10);
    EXPECT_EQ(s[3].ins, 40);
    EXPECT_EQ(s[0].del, 0);
    EXPECT_EQ(s[3].del, 33);
    EXPECT_EQ(s[0].base, 99);
}

TEST(HaploModel, RepeatTablesOfThePcrModels)
{
    EXPECT_EQ(
        HaploModel(HaploModel::HOSTILE).gapQualByRepeat,
        (std::vector<uint8_t>{40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}));
    EXPECT_EQ(
        HaploModel(HaploModel::AGGRESSIVE).gapQualByRepeat,
        (std::vector<uint8_t>{40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17}));
    EXPECT_EQ(
        HaploModel(HaploModel::CONSERVATIVE).gapQualByRepeat,
        (std::vector<uint8_t>{40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33}));
    EXPECT_TRUE(HaploModel(HaploModel::NONE).gapQualByRepeat.empty());
    // Switching the rate off and on again.
    HaploModel m(HaploModel::HOSTILE);
    // A rate of 0 clears the table; 2.0 rebuilds it equal to the AGGRESSIVE one.
    EXPECT_TRUE(m.setParam({{"pcrErrorRate", 0.0}}));
    EXPECT_TRUE(m.gapQualByRepeat.empty());
    EXPECT_TRUE(m.setParam({{"pcrErrorRate", 2.0}}));
    EXPECT_EQ(m.gapQualByRepeat, HaploModel(HaploModel::AGGRESSIVE).gapQualByRepeat);
}

TEST(HaploModel, BaseQualitiesCappedByMappingQuality)
{
    HaploModel m(HaploModel::NONE);
    TestRead r("ACGTAC", 30, 20);
    r.qs[1] = 15;
    auto s = prepare(m, r);
    // Mapping quality 20 caps base 0's 30 to 20, and base 1's 15 is expected as 6.
    EXPECT_EQ(s[0].base, 20);
    EXPECT_EQ(s[1].base, 6);
    // Raising mapQualCap to 40 lets base 0's 30 through.
    EXPECT_TRUE(m.setParam({{"mapQualCap", 40.0}}));
    s = prepare(m, r);
    EXPECT_EQ(s[0].base, 30);
    // Missing BI/BD read as 'N' (45), at least 6, capped by the caps.
    EXPECT_EQ(s[0].ins, 45);
    EXPECT_TRUE(m.setParam({{"insQualCap", 3.0}, {"delQualCap", 20.0}}));
    s = prepare(m, r);
    // An insertion cap of 3 lies below the minimum of 6, which wins.
    EXPECT_EQ(s[0].ins, 6);
    EXPECT_EQ(s[0].del, 20);
    EXPECT_EQ(s[0].gcp, 10);
}

TEST(HaploModel, TandemRepeatsLimitIndelQualities)
{
    TestRead r(std::string(12, 'A') + "C", 30, 60);
    const auto s = prepare(HaploModel(HaploModel::CONSERVATIVE), r);
    ASSERT_EQ(s.size(), 13u);
    // In the twelve A's, positions 0 to 10 get 37 in both gaps, position 11 gets 40, and the C
    // keeps the 45 of a missing tag.
    for (int i = 0; i <= 10; ++i) {
        EXPECT_EQ(s[size_t(i)].ins, 37) << i;
        EXPECT_EQ(s[size_t(i)].del, 37) << i;
    }
    EXPECT_EQ(s[11].ins, 40);
    EXPECT_EQ(s[12].ins, 45);
    for (const Step& x : prepare(HaploModel(HaploModel::NONE), r)) EXPECT_EQ(x.ins, 45);
    // A dinucleotide repeat: after position 0 the unit "AC" and 8 further
    // copies; no copy ends at position 0.
    HaploModel hostile(HaploModel::HOSTILE);
    const std::string ac = "GACACACACACACACACACT";
    // The unit plus 8 copies picks entry 9 of the hostile table, which is 23.
    EXPECT_EQ(hostile.repeatLimit(ac.c_str(), int(ac.size()), 0), hostile.gapQualByRepeat[9]);
}

TEST(HaploModel, FloorsAndFlagsLikelihoodRows)
{
    HaploModel m(HaploModel::NONE);
    TestRead r(std::string(100, 'A'), 30, 60);
    const ReadClip c = clipOf(r);
    double a[2] = {-1.0, -10.0};
    // With 0 as the last argument the row comes back untouched.
    m.finalizeLikelihoods(c, a, 2, 0);
    EXPECT_EQ(a[0], -1.0);
    EXPECT_EQ(a[1], -10.0);
    double b[2] = {-20.0, -30.0};
    m.finalizeLikelihoods(c, b, 2, -1);
    EXPECT_TRUE(std::isnan(b[0]));
    // -30 rises to -20 + (-4.5) = -24.5, -4.5 being the default log10MismapRate that the settings
    // test asserts.
    EXPECT_DOUBLE_EQ(b[1], -24.5);
    // 50 bases expect one error (-4), 51 two (-8).
    TestRead r50(std::string(50, 'A'), 30, 60), r51(std::string(51, 'A'), 30, 60);
    double x[1] = {-5.0}, y[1] = {-5.0};
    m.finalizeLikelihoods(clipOf(r50), x, 1, -1);
    m.finalizeLikelihoods(clipOf(r51), y, 1, -1);
    // For 50 bases -5 lies below -4 and the row is flagged; for 51 bases -5 lies above -8 and
    // stays.
    EXPECT_TRUE(std::isnan(x[0]));
    EXPECT_EQ(y[0], -5.0);
    // The symmetrical cap lets the reference set the floor.
    EXPECT_TRUE(m.setParam({{"useSymmetricalCap", 1.0}, {"filterPoorlyModeledRead", 0.0}}));
    double z[2] = {-1.0, -10.0};
    m.finalizeLikelihoods(c, z, 2, 0);
    // The reference at index 0 sets the floor at -1 - 4.5 = -5.5, so -10 rises to it;
    // filterPoorlyModeledRead 0 keeps the row unflagged.
    EXPECT_DOUBLE_EQ(z[1], -5.5);
}

TEST(HaploModel, RejectedSettingsAreReportedAndTheRestApplied)
{
    HaploModel m(HaploModel::NONE);
    ::testing::internal::CaptureStderr();
    // Four entries are rejected, insQualCap 3.5 and the NaN as non-integers and 300 and -inf as
    // out of range, so setParam returns false while still applying delQualCap 30.
    EXPECT_FALSE(m.setParam({{"insQualCap", 3.5},
                             {"baseQualThresh", 300.0},
                             {"delQualCap", 30.0},
                             {"log10MismapRate", -HUGE_VAL},
                             {"filterPoorlyModeledRead", NAN}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("PairHMM param insQualCap value 3.500000 is not an integer\n"), std::string::npos) << err;
    EXPECT_NE(err.find("PairHMM param baseQualThresh value 300.000000 is out of range\n"), std::string::npos) << err;
    EXPECT_NE(err.find("PairHMM param log10MismapRate value -inf is out of range\n"), std::string::npos) << err;
    EXPECT_NE(err.find("PairHMM param filterPoorlyModeledRead value nan is not an integer\n"), std::string::npos)
        << err;
    // Each rejected setting keeps its default.
    EXPECT_EQ(m.insQualCap, 255);
    EXPECT_EQ(m.baseQualThresh, 18);
    EXPECT_EQ(m.delQualCap, 30);
    EXPECT_EQ(m.log10MismapRate, -4.5);
    EXPECT_EQ(m.filterPoorlyModeledRead, 1);
    // An unknown key is ignored without failing, and 255.0000000001 is near enough an integer to
    // be taken as 255.
    EXPECT_TRUE(m.setParam({{"unknownKey", 1.5}, {"mapQualCap", 255.0000000001}}));
    EXPECT_EQ(m.mapQualCap, 255);
}

TEST(TumorNormalModel, SettingsSplitByPrefix)
{
    TumorNormalModel m(HaploModel::NONE, 1);
    // The normal part defaults to mapQualCap 60, the tumor part to 0.
    EXPECT_EQ(m.normal.mapQualCap, 60);
    EXPECT_EQ(m.tumor.mapQualCap, 0);
    // An unprefixed key goes to both parts, and a "normal:" key overrides it for the normal part
    // only.
    EXPECT_TRUE(m.setParam({{"insQualCap", 40.0}, {"normal:insQualCap", 20.0}}));
    EXPECT_EQ(m.normal.insQualCap, 20);
    EXPECT_EQ(m.tumor.insQualCap, 40);
    EXPECT_TRUE(m.setParam({{"pcrErrorRate", 1.0}, {"normal:pcrErrorRate", 3.0}}));
    // pcrErrorRate is expected to stay 1.0 in both parts despite the "normal:" entry of 3.0.
    EXPECT_EQ(m.normal.pcrErrorRate, 1.0);
    EXPECT_EQ(m.tumor.pcrErrorRate, 1.0);
    EXPECT_TRUE(m.setParam({{"mapQualCap", 50.0}}));
    EXPECT_EQ(m.normal.mapQualCap, 50);
    EXPECT_EQ(m.tumor.mapQualCap, 50);
    EXPECT_TRUE(m.setParam({{"tumor:mapQualCap", 7.0}}));
    EXPECT_EQ(m.tumor.mapQualCap, 7);
    EXPECT_EQ(m.normal.mapQualCap, 50);
}

TEST(TumorNormalModel, ReadsOfTheNormalSampleUseTheNormalPart)
{
    // With the model built for sample index 1, a group with sampleIdx 1 takes the normal part's
    // cap of 60; sampleIdx 0 and no group at all take the tumor part's mapping-quality cap.
    TumorNormalModel m(HaploModel::NONE, 1);
    ReadGroup normalGroup, tumorGroup;
    normalGroup.sampleIdx = 1;
    tumorGroup.sampleIdx = 0;
    TestRead r("ACGT", 50, 20);
    r.readGroup = &normalGroup;
    EXPECT_EQ(prepare(m, r)[0].base, 50); // capped at 60
    r.readGroup = &tumorGroup;
    EXPECT_EQ(prepare(m, r)[0].base, 20); // capped by the mapping quality
    r.readGroup = nullptr;
    EXPECT_EQ(prepare(m, r)[0].base, 20);
}

TEST(HaploModel, DebugLineShowsTheQualitiesHandedOver)
{
    HaploModel m(HaploModel::NONE);
    TestRead r("ACG", 30, 60);
    SpyEngine e;
    e.init(3, 3, m.paramSize(3));
    ::testing::internal::CaptureStderr();
    m.prepareRead(clipOf(r), e, true);
    // The line holds the name, the one-based span 101-103 from position 100, the bases, quality 30
    // as '?' (30 + 33), and the insertion and deletion qualities of 45 as 'N' (45 + 33).
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "r1\t101-103\tACG\t???\tNNN\tNNN\n");
}

} // namespace
