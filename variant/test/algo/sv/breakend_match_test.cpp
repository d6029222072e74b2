// Breakend pairs: a translocation's two breakpoints found by the seeded
// matcher through the second stage's scan, the scan's order, distance
// limits, support threshold and progress count; the placement matcher's
// shift order; insertion pairing and candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/breakend_match.h"
#include "support/sv_breakpoints.h"

namespace {

using testutil::randomBases;

struct Fixture {
    PackPool pool;
    std::vector<PMUGroup> groups;
    std::vector<PointMtStruct> store;

    Fixture() { store.reserve(16); }
    PointMtStruct* add(char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                       uint32_t support = 6)
    {
        store.push_back(testutil::makeBreakpoint(pool, side, pos, clip, anchor, support, 60, 20));
        return &store.back();
    }
};

// The junction of derivative A = chrA[..p) + chrB[q..).
const std::string kA = randomBases(400, 1), kB = randomBases(400, 2);
constexpr uint32_t kP = 200, kQ = 150;

TEST(BreakendMatch, TranslocationPairedThroughTheScan)
{
    Fixture f;
    PointMtStruct* x = f.add('R', kP + 1, kB.substr(kQ, 40), kA.substr(kP - 60, 60));
    PointMtStruct* y = f.add('L', kQ + 1, kA.substr(kP - 40, 40), kB.substr(kQ, 60));
    PointMtStruct* other = f.add('L', 300, randomBases(40, 3), randomBases(60, 4));
    BreakpointPtrTable table = {{"chrA", {x}}, {"chrB", {other, y}}};
    const std::map<std::string, int> index = {{"chrA", 0}, {"chrB", 1}};
    BreakendPairMap result;
    BreakendStageProgress progress;
    progress.total = 3;
    MatchBreakendPairs(table.find("chrA"), 0, f.groups, 3, 40, 20, table, 150, 2147483647u, 10, 60, result, index,
                       progress, 4);
    ASSERT_EQ(result["chrA"][0].size(), 1u);
    const BNDIndex* b = result["chrA"][0][0];
    EXPECT_EQ(b->end1, x);
    EXPECT_EQ(b->end2, y);
    EXPECT_EQ(b->contig1, 0u);
    EXPECT_EQ(b->contig2, 1u);
    EXPECT_EQ(b->pos1, kP);
    EXPECT_EQ(b->pos2, kQ + 1);
    EXPECT_EQ(b->seq1, "");
    EXPECT_EQ(b->matchA + b->matchB, 80u);
    EXPECT_EQ(progress.done.load(), 2u); // the unrelated breakpoint, then the partner
    releaseBreakendPairs(result);
    EXPECT_TRUE(result.empty());

    // Support equal to the minimum: skipped, nothing counted.
    BreakendStageProgress p2;
    x->support = 3;
    MatchBreakendPairs(table.find("chrA"), 0, f.groups, 3, 40, 20, table, 150, 2147483647u, 10, 60, result, index, p2,
                       4);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(p2.done.load(), 0u);
    // The last breakpoint of the last contig: no candidate, nothing stored.
    MatchBreakendPairs(table.find("chrB"), 1, f.groups, 3, 40, 20, table, 150, 2147483647u, 10, 60, result, index, p2,
                       4);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(p2.done.load(), 0u);
}

TEST(BreakendMatch, SameContigDistanceLimits)
{
    // Both ends on one contig, 100 bases apart: refused under MinSVSize 150,
    // accepted under 99.
    Fixture f;
    PointMtStruct* x = f.add('R', kP + 1, kB.substr(kQ, 40), kA.substr(kP - 60, 60));
    PointMtStruct* y = f.add('L', kP + 101, kA.substr(kP - 40, 40), kB.substr(kQ, 60));
    BreakpointPtrTable table = {{"chrA", {x, y}}};
    const std::map<std::string, int> index = {{"chrA", 0}};
    for (unsigned minDist : {150u, 100u, 99u}) {
        BreakendPairMap result;
        BreakendStageProgress progress;
        MatchBreakendPairs(table.begin(), 0, f.groups, 3, 40, 20, table, minDist, 2147483647u, 10, 60, result, index,
                           progress, 4);
        EXPECT_EQ(result.size(), minDist < 100 ? 1u : 0u) << minDist;
        releaseBreakendPairs(result);
    }
}

TEST(BreakendMatch, InsertionPairingAndCandidates)
{
    Fixture f;
    PointMtStruct* r = f.add('R', 1000, randomBases(30, 5), randomBases(50, 6), 6);
    PointMtStruct* l = f.add('L', 1003, randomBases(30, 7), randomBases(50, 8), 6);
    struct Case {
        uint32_t normalA, normalB;
        bool made;
    };
    for (const Case& k : {Case{1, 1, false}, Case{1, 0, true}, Case{0, 0, true}}) {
        BNDIndex a, b;
        a.end1 = r;
        a.matchA = 5;
        a.countA = k.normalA;
        b.end1 = l;
        b.matchA = 5;
        b.countA = k.normalB;
        std::map<uint32_t, std::vector<BNDIndex>> out;
        pairInsertionSupport(a, b, 0, 10, 5, out, false);
        EXPECT_EQ(out.size(), k.made ? 1u : 0u);
        if (k.made) {
            EXPECT_EQ(out.begin()->first, 999u); // min(q, p - 1)
        }
    }
    std::vector<BNDIndex> list;
    makeInsertionCandidate(*l, *r, 2, 5, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].end1, l);
    EXPECT_EQ(list[0].end2, r);
    EXPECT_EQ(list[0].pos1, 1000u);
    makeInsertionCandidate(*l, *r, 2, 6, list); // support must exceed the minimum
    EXPECT_EQ(list.size(), 1u);

    // The key of a paired insertion: TNsv's min(other, self - 1) (min(self,
    // other - 1) swapped), or the neighbours' min(R, L - 1) in both passes,
    // so that one insertion has one position whichever stage finds it.
    PointMtStruct* l2 = f.add('L', 2000, randomBases(30, 9), randomBases(50, 10), 6);
    PointMtStruct* r2 = f.add('R', 2004, randomBases(30, 11), randomBases(50, 12), 6);
    struct KeyCase {
        PointMtStruct *self, *other;
        bool swapped, byEnd1;
        uint32_t key;
        PointMtStruct* end1;
    };
    const KeyCase keys[] = {
        {r, l, false, false, 999, r},
        {r, l, false, true, 1000, r},
        {l2, r2, true, false, 2000, r2},
        {l2, r2, true, true, 1999, r2},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(std::to_string(k.key));
        BNDIndex a, b;
        a.end1 = k.self;
        a.matchA = 5;
        b.end1 = k.other;
        b.matchA = 5;
        std::map<uint32_t, std::vector<BNDIndex>> out;
        EXPECT_TRUE(pairInsertionSupport(a, b, 0, 10, 5, out, k.swapped, k.byEnd1));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.begin()->first, k.key);
        EXPECT_EQ(out.begin()->second[0].pos1, k.key);
        EXPECT_EQ(out.begin()->second[0].end1, k.end1);
    }
}

TEST(BreakendMatch, PlacementTriesShiftZeroThenNegativeThenPositive)
{
    Fixture f;
    PointMtStruct* x = f.add('R', 3, kB.substr(kQ, 40), kA.substr(kP - 60, 60));
    PointMtStruct* y = f.add('L', kQ + 1, kA.substr(kP - 40, 40), kB.substr(kQ, 60));
    std::vector<BASE_BIN_TYPE> rev(packedWords(x->length()));
    reverseComplementPacked(x->bases, x->length(), rev.data());
    const size_t pad = BASE_PER_DATA * rev.size() - x->length();
    BNDIndex* out = nullptr;
    ASSERT_TRUE(matchWithShifts(*x, *y, rev.data(), x->length(), pad, 0, 1, out, 40, 10, 3));
    EXPECT_EQ(out->score, 0);
    EXPECT_EQ(out->pos1, 2u);
    delete out;
    out = nullptr;
    // A partner whose sequence matches only two bases earlier: shift -2
    // would put the junction of the 'R' breakpoint at 3 on 0, so the match
    // is dropped; at position 4 it is kept at 1.
    PointMtStruct* y2 = f.add('L', kQ + 1, kA.substr(kP - 42, 40), kA.substr(kP - 2, 2) + kB.substr(kQ, 58));
    EXPECT_FALSE(matchByPlacement(rev.data(), x->length(), pad, y2->bases, y2->length(), 60 - 40, -2, 40, *x, *y2, 60,
                                  40, 10, out, false, false, 0, 1));
    EXPECT_EQ(out, nullptr);
    x->pos = 4;
    ASSERT_TRUE(matchByPlacement(rev.data(), x->length(), pad, y2->bases, y2->length(), 60 - 40, -2, 40, *x, *y2, 60,
                                 40, 10, out, false, false, 0, 1));
    EXPECT_EQ(out->pos1, 1u);
    EXPECT_EQ(out->score, -2);
    delete out;
}

} // namespace
