#include "algo/assembler/prefix_alignment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "algo/assembler/sw_engine_orig.h"

using namespace SMITHWATERMAN;

namespace {

const std::string kPad = "NNNNNNNNNN";

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

struct Out {
    std::string cigar;
    SWPairwiseAlignmentResult r;
};

template <class Aligner>
Out run(Aligner&& a, const std::string& ref, const std::string& alt, const Parameters& p = defaultParameters)
{
    static thread_local Cigar c;
    c.clear();
    SWPairwiseAlignmentResult r(&c);
    r.reset();
    a.align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p);
    return {c.toString(), r};
}

class PrefixAlignmentTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("swimpl", "orig", 1); }
    void TearDown() override { unsetenv("swimpl"); }
};

TEST_F(PrefixAlignmentTest, AlterPathMarksTiesAndInsertions)
{
    SWPairwiseAlignmentWithAlterPath e2e(END_TO_END);
    // A path with an insertion is an alternative path.
    const Out ins = run(e2e, "ACGTACGTTGCA", "ACGTACCCGTTGCA");
    EXPECT_TRUE(ins.r.alternativePath);
    EXPECT_FALSE(ins.r.markedLongGap);
    // Diagonal steps that never tied with a gap are not.
    const Out diag = run(e2e, "ACGTACGTTGCA", "ACGTACGATGCA");
    EXPECT_EQ(diag.cigar, "12M");
    EXPECT_FALSE(diag.r.alternativePath);
    // The alignment itself is the reference engine's.
    std::mt19937 rng(11);
    SWEngineOrig orig;
    for (OVERHANG_STRATEGY s : {CLIP_OVERHANG, END_TO_END, ANCHOR_START, KEEP_OVERHANG}) {
        for (int k = 0; k < 50; ++k) {
            const std::string ref = randomBases(rng, 1 + rng() % 40), alt = randomBases(rng, 1 + rng() % 40);
            const Out a = run(SWPairwiseAlignmentWithAlterPath(s), ref, alt);
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            r.reset();
            orig.alignWithReference(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), defaultParameters, s);
            EXPECT_EQ(a.cigar, c.toString()) << ref << " " << alt << " strategy " << int(s);
            EXPECT_EQ(a.r.score, r.score);
            EXPECT_EQ(a.r.refStart, r.refStart);
        }
    }
}

TEST_F(PrefixAlignmentTest, GapsOfAThousandBasesKeepTheirLength)
{
    std::mt19937 rng(3);
    const std::string left = randomBases(rng, 300), mid = randomBases(rng, 1200), right = randomBases(rng, 300);
    SWPairwiseAlignmentWithAlterPath e2e(END_TO_END);
    const Out del = run(e2e, left + mid + right, left + right);
    EXPECT_EQ(del.cigar, "300M1200D300M");
    EXPECT_TRUE(del.r.markedLongGap);
    EXPECT_EQ(del.r.score, 600 * 200 - 260 - 1199 * 11);
    const Out ins = run(e2e, left + right, left + mid.substr(0, 1000) + right);
    EXPECT_EQ(ins.cigar, "300M1000I300M");
    EXPECT_TRUE(ins.r.markedLongGap);
    EXPECT_TRUE(ins.r.alternativePath);
    const Out shortGap = run(e2e, left + mid.substr(0, 999) + right, left + right);
    EXPECT_NE(shortGap.cigar.find("M999D"), std::string::npos) << shortGap.cigar;
    EXPECT_FALSE(shortGap.r.markedLongGap);
}

TEST_F(PrefixAlignmentTest, TrimsCommonEnds)
{
    std::mt19937 rng(7);
    // Identical padded sequences: one M, score untouched.
    const std::string body = "ACGTTGCAAGCTTAGC";
    const Out same = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true), kPad + body + kPad, kPad + body + kPad);
    EXPECT_EQ(same.cigar, "36M");
    EXPECT_EQ(same.r.score, 0);
    EXPECT_EQ(same.r.refStart, 0);

    // An insertion whose first base differs from the base after it and
    // whose last base differs from the base before: no dynamic programming.
    const std::string ref = kPad + "ACGTACGTAC" + "TTGCA" + kPad; // 35
    const std::string ins = kPad + "ACGTACGTAC" + "GA" + "TTGCA" + kPad;
    const Out i1 = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true), ref, ins);
    EXPECT_EQ(i1.cigar, "20M2I15M");
    EXPECT_TRUE(i1.r.edgeIndelShiftable);
    EXPECT_EQ(i1.r.score, 0);
    // A deletion likewise.
    const std::string refD = kPad + "ACGTACGTAC" + "GA" + "TTGCA" + kPad;
    const Out d1 = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true), refD, ref);
    EXPECT_EQ(d1.cigar, "20M2D15M");
    EXPECT_TRUE(d1.r.edgeIndelShiftable);

    // With boundPrefix the usable prefix backs off by the length difference:
    // the middle, with the insertion, is aligned end to end.
    const Out b1 = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true, false, true), ref, ins);
    EXPECT_EQ(b1.cigar, "20M2I15M");
    EXPECT_EQ(b1.r.score, 35 * 200 - 260 - 11);
    EXPECT_EQ(b1.r.refStart, 0);

    // boundPrefix with a length difference of at least the prefix: the
    // whole sequences with the object's strategy.
    const std::string shortAlt = kPad + "ACGT";
    const std::string longRef = kPad + randomBases(rng, 30) + kPad;
    const Out whole = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, false, false, true), longRef, shortAlt);
    const Out direct = run(SWPairwiseAlignment(CLIP_OVERHANG), longRef, shortAlt);
    EXPECT_EQ(whole.cigar, direct.cigar);
    EXPECT_EQ(whole.r.score, direct.r.score);

    // The alt a prefix of the reference; the reference a proper prefix of the alt.
    EXPECT_EQ(run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true), kPad + "ACGTA", kPad + "ACG").cigar, "13M");
    const Out over = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true), kPad + "ACG", kPad + "ACGTG");
    EXPECT_EQ(over.cigar, "13M2I");
    EXPECT_TRUE(over.r.edgeIndelShiftable); // the last inserted base repeats the base before the insertion

    // Not padded, not ANCHOR_START: a plain alignment.
    const Out plain = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true), "ACGTTGCA", "ACGTTGCAGG");
    EXPECT_EQ(plain.cigar, "8M2S");
    // ANCHOR_START is never padded: the prefix is kept and the rest aligned anchored.
    const Out anchored = run(SWPairwiseAlignmentPrefix(ANCHOR_START, true), "ACGTTGCAAA", "ACGTTCCAAAGG");
    EXPECT_EQ(anchored.cigar, "10M2I");
    EXPECT_EQ(anchored.r.score, 9 * 200 - 150 - 271);
}

TEST_F(PrefixAlignmentTest, FallsBackToTheWholeAlignment)
{
    const std::string ref = kPad + "ACGTACGTAC" + "TTGCA" + kPad;
    const std::string ins = kPad + "ACGTACGTAC" + "GA" + "TTGCA" + kPad;
    const Out fb = run(SWPairwiseAlignmentPrefix(CLIP_OVERHANG, true, true), ref, ins);
    const Out direct = run(SWPairwiseAlignment(CLIP_OVERHANG), ref, ins);
    EXPECT_EQ(fb.cigar, direct.cigar);
    EXPECT_EQ(fb.r.score, direct.r.score);
    EXPECT_EQ(fb.r.score, 35 * 200 - 271);
    EXPECT_FALSE(fb.r.edgeIndelShiftable);
}

TEST(EdgeMatchTest, NeverReadsBeforeTheSequences)
{
    // alt and ref sit after bytes that would make the edge test true if
    // read: the test must come out false, not compare alt[-1] with ref[-1].
    const char refBuf[] = "GA", altBuf[] = "GCCCCCA";
    Cigar c = Cigar::fromString("5I");
    EXPECT_FALSE(appendSuffixMatch(c, 1, refBuf + 1, 1, altBuf + 1, 6));
    EXPECT_EQ(c.toString(), "5I1M");
    Cigar d = Cigar::fromString("5D");
    EXPECT_FALSE(appendSuffixMatch(d, 1, "CCCCCA", 6, "A", 1));
    EXPECT_EQ(d.toString(), "5D1M");
    // In range, the test compares the base before the indel with the one before the suffix.
    Cigar e = Cigar::fromString("2M2I");
    EXPECT_TRUE(appendSuffixMatch(e, 2, "ACTT", 4, "ACCCTT", 6));
    EXPECT_EQ(e.toString(), "2M2I2M");
    Cigar f = Cigar::fromString("3M");
    EXPECT_FALSE(appendSuffixMatch(f, 0, "A", 1, "A", 1));
    EXPECT_EQ(f.toString(), "3M");
    Cigar g = Cigar::fromString("1D4M");
    EXPECT_TRUE(prependPrefixMatch(g, 2, "ACCGTA", "ACGTA"));
    EXPECT_EQ(g.toString(), "2M1D4M");
    Cigar h = Cigar::fromString("4M");
    EXPECT_FALSE(prependPrefixMatch(h, 0, "A", "A"));
    EXPECT_EQ(h.toString(), "4M");
}

} // namespace
