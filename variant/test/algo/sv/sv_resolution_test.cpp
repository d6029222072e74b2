// Search intervals of connected breakends, the two resolution passes, and
// the emission of sequence-only candidates next to called breakpoints.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_resolution.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

// Seeding with the position makes every point's bases reproducible, and the seeds pos and pos + 1
// give each breakend distinct clipped and anchored parts.
std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

// Runs f against an in-memory stream and returns exactly the bytes it wrote, so tests can inspect
// VCF text without touching disk.
std::string written(const std::function<void(FILE*)>& f)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    // fclose flushes the stream and settles buf and len, so the copy below must come after it; buf
    // belongs to the caller and is freed once copied.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Shared fixture for every test: two contigs of 1,000,000 bases, an empty called-breakpoint table,
// the standard score, and the running record counter that names records bnd_N and ins_N.
struct World {
    PackPool pool;
    // A deque keeps references to earlier elements valid on push_back, which matters because
    // pair() and BNDIndex keep raw pointers to these points.
    std::deque<PointMtStruct> points;
    std::vector<PMUGroup> groups;
    std::vector<Contig> contigTable{{"chr1", 0, 1000000}, {"chr2", 0, 1000000}};
    // Holds pointers into contigTable, which is declared first and so initialised first; the table
    // must never be resized afterwards.
    ContigList contigs{&contigTable[0], &contigTable[1]};
    CalledBreakpoints called = makeCalledBreakpoints();
    QualScore qs = QualScore::standard();
    int counter = 0;

    // Builds a breakend whose mapqSum is support x 60, packs 40 and 60 seeded bases into the pool
    // (the test fails if packing fails), and returns a reference to the stored copy.
    PointMtStruct& point(char side, uint32_t pos, uint32_t support = 6, uint32_t depth = 20)
    {
        PointMtStruct r;
        r.side = side;
        r.pos = pos;
        r.end = int32_t(pos + 2);
        r.support = support;
        r.depth = depth;
        r.mapqSum = support * 60;
        EXPECT_TRUE(packBreakpoint(r, randomBases(40, pos), randomBases(60, pos + 1), pool));
        points.push_back(r);
        return points.back();
    }
    // The pair is heap-allocated; each test that files pairs in a map hands the map to
    // releaseBreakendPairs at its end. An 'R' end is stored one base earlier, so 'R' at 9000 gives
    // pos2 8999 and 'R' at 200000 is later found in called[1] at 199999.
    BNDIndex* pair(PointMtStruct& a, uint32_t ca, PointMtStruct& b, uint32_t cb)
    {
        BNDIndex* x = new BNDIndex;
        x->end1 = &a;
        x->end2 = &b;
        x->contig1 = ca;
        x->contig2 = cb;
        x->pos1 = a.side == 'R' ? a.pos - 1 : a.pos;
        x->pos2 = b.side == 'R' ? b.pos - 1 : b.pos;
        x->matchA = x->matchB = 60;
        return x;
    }
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Restarting the search at at + 1 counts overlapping matches too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace

TEST(SearchIntervals, BoundsPerSide)
{
    World w;
    struct Case {
        char side;
        uint32_t pos;
        bool insertion;
        int margin;
        uint32_t lo, up;
    };
    // For example 'L' at 1000 with margin 0 expects [979, 1499], while 'R' at 2000 expects [1499,
    // 2019] and with margin 100 widens only its lower side to 1399.
    const Case cases[] = {
        {'L', 10, false, 100, 0, 509},      {'L', 21, true, 100, 0, 520},      {'L', 1000, false, 0, 979, 1499},
        {'R', 400, false, 0, 0, 419},       {'R', 2000, false, 0, 1499, 2019}, {'R', 2000, false, 100, 1399, 2019},
        {'R', 2000, true, 100, 1400, 2020}, {'R', 600, true, 100, 0, 620},     {'R', 10, true, 100, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.side) + std::to_string(c.pos));
        // Starting both at 1 rather than 0 makes rows that expect 0 fail if the call leaves an
        // output untouched.
        uint32_t lo = 1, up = 1;
        breakendInterval(w.point(c.side, c.pos), c.insertion, c.margin, lo, up);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(up, c.up);
    }
}

TEST(SearchIntervals, FilingAndResolutionMode)
{
    World w;
    BreakendPairMap pairs;
    BNDIndex* opposite = w.pair(w.point('L', 1000), 0, w.point('R', 9000), 0);
    BNDIndex* same = w.pair(w.point('R', 3000), 0, w.point('R', 5000), 1);
    PointMtStruct& idle = w.point('L', 7000);
    BNDIndex* halfUsed = w.pair(idle, 0, w.point('R', 8000), 0);
    // With one end inactive, halfUsed is expected to stay out of the intervals: si[1][1][0] must
    // then hold only `same`.
    idle.active = false;
    pairs["chr1"][0] = {opposite};
    pairs["chr1"][1] = {same, halfUsed};
    uint32_t widest = 0;
    const std::string none = written([&](FILE* f) {
        // The intervals are indexed [class][side][contig] and keyed by lower bound: the
        // opposite-facing pair sits in class 0 under its 'L' end at 979, carrying the 'R' end's
        // bounds at 9000 with margin 100, 9000 - 601 = 8399 to 9019.
        SearchIntervals si = GenerateIntervalsFromConnectedBNDs(pairs, w.groups, 1, 100, true, 0, w.qs, 30, w.called, f,
                                                                nullptr, 30, widest, w.contigs, w.counter);
        ASSERT_EQ(si[0][0][0].size(), 1u);
        const RPRangeStruct& e = si[0][0][0].at(979)[0];
        EXPECT_EQ(e.up, 1499u);
        EXPECT_EQ(e.otherLo, 8399u);
        EXPECT_EQ(e.otherUp, 9019u);
        EXPECT_EQ(e.target, opposite);
        ASSERT_EQ(si[1][1][0].size(), 1u) << "same-facing pair under its first end's side";
        EXPECT_EQ(si[1][1][0].begin()->second[0].target, same);
        // Class 2 is for insertions, which this call does not fill.
        EXPECT_TRUE(si[2][0].empty() && si[2][1].empty());
    });
    EXPECT_EQ(none, "") << "interval mode writes nothing";
    // The widest interval seen: the 'R' end's 9019 - 8399 = 620 beats the 'L' end's 1499 - 979 =
    // 520.
    EXPECT_EQ(widest, 620u);
    EXPECT_TRUE(isActive(*opposite->end1, w.groups));

    // Insertions: one entry under each end's side, each with the other's
    // bounds, both ends placed at the insertion's position p = min(R, L - 1)
    // = 1000, not at their own (the L end at 1005 would give [984, 1504]).
    InsertionCandidateMap ins;
    BNDIndex cand;
    cand.end1 = &w.point('L', 1005);
    cand.end2 = &w.point('R', 1000);
    cand.pos1 = 1000;
    ins["chr2"][1000].push_back(cand);
    // A fresh table, so class 2 holds only what the insertion overload files.
    SearchIntervals si = makeSearchIntervals();
    GenerateIntervalsFromConnectedBNDs(ins, 1, nullptr, w.groups, w.called, true, si, w.qs, 30, 0, w.counter, 100, 30,
                                       nullptr, widest, w.contigs);
    ASSERT_EQ(si[2][0][0].size(), 1u);
    ASSERT_EQ(si[2][1][0].size(), 1u);
    const RPRangeStruct& atL = si[2][0][0].at(979)[0];
    EXPECT_EQ(atL.up, 1499u);
    EXPECT_EQ(atL.otherLo, 400u);
    EXPECT_EQ(atL.otherUp, 1020u);
    const RPRangeStruct& atR = si[2][1][0].at(400)[0];
    EXPECT_EQ(atR.up, 1020u);
    EXPECT_EQ(atR.otherLo, 979u);
    EXPECT_EQ(atR.otherUp, 1499u);

    // Resolution mode: records written whatever the score, ends used up, and
    // with the record flag clear nothing counted as called.
    const std::string vcf = written([&](FILE* f) {
        // The same pairs in resolution mode: the counter was still 0 because interval mode named
        // nothing, so the first record is bnd_0.
        GenerateIntervalsFromConnectedBNDs(pairs, w.groups, 0, 100, false, 0, w.qs, 30, w.called, f, nullptr, 30,
                                           widest, w.contigs, w.counter);
    });
    // Two records for each of the two filed pairs, one id each, bringing the counter to 4;
    // halfUsed again adds nothing.
    EXPECT_EQ(count(vcf, "SVTYPE=BND"), 4u) << vcf;
    EXPECT_NE(vcf.find("bnd_0\t"), std::string::npos);
    EXPECT_EQ(w.counter, 4);
    EXPECT_FALSE(isActive(*opposite->end2, w.groups));
    EXPECT_TRUE(w.called[0].empty() && w.called[1].empty());
    releaseBreakendPairs(pairs);
}

TEST(Resolution, TwoPassesOfBreakendPairs)
{
    World w;
    BreakendPairMap pairs;
    // A pair at a normal pair distance (L 1000, R 1300: L - R = -300 within
    // [A - D, B + D]) is written and not counted in the first pass; a distant
    // pair without tumor pairs waits for the second; one with tumor pairs is
    // taken and counted.
    BNDIndex* near = w.pair(w.point('L', 1000), 0, w.point('R', 1300), 0);
    BNDIndex* waits = w.pair(w.point('L', 50000), 0, w.point('R', 90000), 0);
    BNDIndex* backed = w.pair(w.point('R', 200000), 0, w.point('L', 100000), 1);
    backed->countA = 8;
    pairs["chr1"][0] = {near};
    pairs["chr1"][1] = {waits};
    pairs["chr1"][2] = {backed};
    std::string first = written([&](FILE* f) {
        // The argument 1 selects the first pass and the 0 below selects the second; the called
        // table and counter carry over between them.
        ResolveBreakendPairs(pairs, w.groups, -500, 1000, 500, 0, 30, 30, w.qs, w.called, f, nullptr, 1, w.contigs,
                             w.counter);
    });
    // The near pair and the backed pair give two records each, four in all; the distant unbacked
    // pair leaves no record at 50000 and keeps its ends active.
    EXPECT_EQ(count(first, "SVTYPE=BND"), 4u) << first;
    EXPECT_EQ(first.find("\t50000\t"), std::string::npos);
    EXPECT_TRUE(isActive(*waits->end1, w.groups));
    EXPECT_EQ(w.called[1]["chr1"].count(199999), 1u) << "the backed pair is called";
    EXPECT_EQ(w.called[0]["chr2"].count(100000), 1u);
    EXPECT_EQ(w.called[0]["chr1"].count(1000), 0u) << "the near pair is not";
    const CalledBreakpoints before = w.called;
    std::string second = written([&](FILE* f) {
        ResolveBreakendPairs(pairs, w.groups, -500, 1000, 500, 0, 30, 30, w.qs, w.called, f, nullptr, 0, w.contigs,
                             w.counter);
    });
    EXPECT_EQ(count(second, "SVTYPE=BND"), 2u) << second;
    // The counter continued from the first pass's four records, so the waiting pair's first record
    // is bnd_4.
    EXPECT_NE(second.find("chr1\t50000\tbnd_4\t"), std::string::npos) << second;
    EXPECT_EQ(w.called, before) << "the second pass counts nothing";
    releaseBreakendPairs(pairs);
}

TEST(Resolution, InsertionsAndScoreRounding)
{
    // Rounding is half up: 2.5 goes to 3 and 2.4 to 2.
    EXPECT_EQ(scoreRound(2.5), 3);
    EXPECT_EQ(scoreRound(2.4), 2);
    World w;
    InsertionCandidateMap ins;
    auto add = [&](uint32_t pos, uint32_t tumorL, uint32_t tumorR, uint32_t normal, uint32_t depth) {
        BNDIndex c;
        // end2 is created before end1, so for the first candidate points[0] is the 'R' end and
        // points[1] the 'L' end used for REF below.
        c.end2 = &w.point('R', pos + 1, 6, depth);
        c.end1 = &w.point('L', pos + 1, 6, depth);
        c.pos1 = pos;
        c.matchA = tumorL;
        c.matchB = tumorR;
        c.countA = normal;
        ins["chr1"][pos].push_back(c);
    };
    add(1000, 12, 12, 0, 20); // well supported: first pass
    add(2000, 3, 12, 0, 20);  // too few tumor reads on one end: second pass
    add(3000, 12, 12, 2, 4);  // normal reads: second pass; depth below support
    std::string first = written([&](FILE* f) {
        ResolveInsertions(ins, f, w.groups, w.called, w.qs, 0, 30, 30, w.counter, 10, nullptr, 1, w.contigs);
    });
    ASSERT_EQ(count(first, "<INS>"), 1u) << first;
    EXPECT_EQ(first.substr(0, first.find("\t<")),
              "chr1\t1000\tins_0\t" + std::string(1, baseAt(w.points[1].bases, w.points[1].clipLen, 'L')));
    std::string second = written([&](FILE* f) {
        ResolveInsertions(ins, f, w.groups, w.called, w.qs, 0, 30, 30, w.counter, 10, nullptr, 0, w.contigs);
    });
    ASSERT_EQ(count(second, "<INS>"), 2u) << second;
    EXPECT_NE(second.find("\tGT:AD\t./.:0,12\t./.:.\n"), std::string::npos)
        << "depths 4+4 under supports 6+6: " << second;
}

TEST(Emission, CalledNeighboursAndTumorReads)
{
    World w;
    w.called[1]["chr1"][1005] = 1; // a called 'R' breakpoint at 1005
    w.called[0]["chr1"][2005] = 1; // a called 'L' breakpoint at 2005
    EXPECT_EQ(calledDistance(w.called, "chr1", 'L', 1000), 5u);
    // An 'L' query looks ahead to a called 'R', and an 'R' query looks back to a called 'L';
    // 2147483647 means none was found on that side or contig.
    EXPECT_EQ(calledDistance(w.called, "chr1", 'L', 1006), 2147483647u) << "behind an 'L' end";
    EXPECT_EQ(calledDistance(w.called, "chr1", 'R', 2010), 5u);
    EXPECT_EQ(calledDistance(w.called, "chr1", 'R', 2000), 2147483647u);
    EXPECT_EQ(calledDistance(w.called, "chr2", 'L', 1), 2147483647u);

    BreakendPairMap pairs;
    PointMtStruct& shared = w.point('L', 1000);
    BNDIndex* a = w.pair(shared, 0, w.point('L', 60000), 0);
    // Only a is expected in the output: its 'L' end at 1000 lies 5 bases before the called 'R' at
    // 1005, and b shares that same end.
    BNDIndex* b = w.pair(shared, 0, w.point('R', 70000), 0); // shares its end with a
    BNDIndex* backed = w.pair(w.point('L', 1001), 0, w.point('R', 80000), 0);
    // One normal pair keeps this candidate out even though its 'L' end at 1001 is also near the
    // call; far has no call within reach of either end.
    backed->countA = 1;
    BNDIndex* far = w.pair(w.point('L', 5000), 0, w.point('R', 90000), 0);
    pairs["chr1"][0] = {a};
    pairs["chr1"][1] = {b};
    pairs["chr1"][2] = {backed};
    pairs["chr1"][3] = {far};
    const std::string vcf = written([&](FILE* f) {
        emitBreakendPairs(pairs, w.called, f, 10, w.groups, w.qs, 30, 0, nullptr, w.contigs, w.counter);
    });
    ASSERT_EQ(count(vcf, "SVTYPE=BND"), 2u) << vcf;
    EXPECT_NE(vcf.find("chr1\t60000\tbnd_1\t"), std::string::npos) << vcf;
    // Without a reference, REF is the anchored base next to the junction.
    const std::string line = vcf.substr(0, vcf.find('\n'));
    const std::string ref(1, baseAt(shared.bases, shared.clipLen, 'L'));
    // Both ends face left, so ALT opens with the mate in '[' brackets at 60000 and then appends
    // the anchored base.
    EXPECT_EQ(line.substr(0, line.find("\t", line.find("[chr1"))),
              "chr1\t1000\tbnd_0\t" + ref + "\t[chr1:60000[" + ref);
    releaseBreakendPairs(pairs);

    // Insertions: enough tumor reads on both ends, or a called breakpoint
    // close to an end that lacks them.
    InsertionCandidateMap ins;
    auto add = [&](uint32_t pos, uint32_t tumorL, uint32_t tumorR) {
        BNDIndex c;
        // Unlike the earlier helper, end1 is created first here.
        c.end1 = &w.point('L', pos + 1);
        c.end2 = &w.point('R', pos + 1);
        c.pos1 = pos;
        c.matchA = tumorL;
        c.matchB = tumorR;
        ins["chr1"][pos].push_back(c);
    };
    add(300000, 9, 9); // far from any call, enough tumor reads
    add(310000, 2, 9); // too few on the 'L' end
    add(1003, 9, 1);   // too few on the 'R' end, a called 'R' 2 bases on
    const std::string insVcf = written([&](FILE* f) {
        emitInsertions(ins, w.called, f, 10, w.groups, w.qs, 30, 0, w.counter, 5, nullptr, w.contigs);
    });
    EXPECT_EQ(count(insVcf, "<INS>"), 2u) << insVcf;
    EXPECT_NE(insVcf.find("chr1\t300000\t"), std::string::npos);
    EXPECT_NE(insVcf.find("chr1\t1003\t"), std::string::npos);
}

namespace {

// The ten ramps of the tumor-normal caller's stage, by hand: the ramp value
// is 0 at or below its lower bound, else weight x (min(x, upper) - lower).
TEST(QualScoreTenRamps, BreakendAndInsertionScores)
{
    const QualScore qs = QualScore::tenRamp();
    // The same 2147483647 that calledDistance returns when there is no neighbour.
    const double kMax = 2147483647;
    struct Case {
        const char* why;
        // Nine score inputs per case, listed in the order breakendScore takes them.
        double x[9];
        // With penalty 30 the base 28 = 11 + 2 + 14 + 1 drops to 25 under flag 0 (30 / 10) and to
        // -2 under flag 1, which the check clamps to 0.
        int flag;
        double score;
    };
    // Base: mapq 60 (11), aligned 40 (2), matched 20 (14), support 10 (1).
    const Case cases[] = {
        {"distances 0 earn ramps 6 and 7 fully", {60, 40, 20, 0, 0, 0, 0, 10, 0}, 0, 48},
        {"no pair and no distance", {60, 40, 20, 0, 0, kMax, kMax, 10, 0}, 0, 28},
        {"breakends 750 apart", {60, 40, 20, 0, 0, kMax, 750, 10, 0}, 0, 33},
        {"distance given negated counts alike", {60, 40, 20, 0, 0, -kMax, -750, 10, 0}, 0, 33},
        {"read-pair support in tenths", {60, 40, 20, 0, 5, kMax, kMax, 10, 0}, 0, 44},
        {"one normal pair", {60, 40, 20, 1, 0, kMax, kMax, 10, 0}, 0, 13},
        {"penalty 30 over ten", {60, 40, 20, 0, 0, kMax, kMax, 10, 30}, 0, 25},
        {"penalty 30 whole", {60, 40, 20, 0, 0, kMax, kMax, 10, 30}, 1, -2},
        {"mapq at the lower bound", {6, 40, 20, 0, 0, kMax, kMax, 10, 0}, 0, 17},
        {"lengths at their lower bounds", {60, 20, 10, 0, 0, kMax, kMax, 5, 0}, 0, 11},
        {"negative sum", {0, 0, 0, 2, 0, kMax, kMax, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Expected scores are clamped at zero, so any case with a negative sum expects exactly 0.
        EXPECT_NEAR(qs.breakendScore(c.flag, c.x), std::max(c.score, 0.0), 1e-9);
    }
    // Insertions: mapq 60 (11), aligned 40 (2), clipped 50 (10), support 10
    // (1), breakpoints 1 apart (-0.15).
    const uint64_t zero[2] = {0, 0}, far[2] = {2147483647, 2147483647}, counts[2] = {20, 50},
                   dist[2] = {2147483647, 300}, normal[2] = {1, 0}, twoNormal[2] = {2, 2};
    // With no normal pairs and no neighbours both ends earn the full 32 from the pair and distance
    // terms.
    EXPECT_NEAR(qs.insertionScore(zero, far, far, 0, 60, 40, 50, 10, 1), 11 + 2 + 10 + 32 + 1 - 0.15, 1e-9);
    // min(max(R6(-S1), R5(Q1/10)), max(R6(-S0), R5(Q0/10))) =
    // min(max(5, 16), max(0, 6.4)).
    EXPECT_NEAR(qs.insertionScore(zero, counts, dist, 0, 60, 40, 50, 10, 1), 11 + 2 + 10 + 6.4 + 1 - 0.15, 1e-9);
    // A single normal pair lowers the previous 30.25 by 15.
    EXPECT_NEAR(qs.insertionScore(normal, counts, dist, 0, 60, 40, 50, 10, 1), 30.25 - 15, 1e-9);
    EXPECT_NEAR(qs.insertionScore(twoNormal, counts, dist, 0, 60, 40, 50, 10, 1), 0, 1e-9) << "negative sum";
    // QUAL is the score rounded half up: 29.5 passes.
    EXPECT_EQ(scoreRound(29.49), 29);
    EXPECT_EQ(scoreRound(29.5), 30);
}

} // namespace
