// Deletion and duplication joins: the shift window, imprecise records and
// the low-mapping-quality candidate lists; inversion pairs refused by their
// gaps; and overlap offsets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/sv_candidates.h"
#include "support/sv_breakpoints.h"
#include "support/test_util.h"

namespace {

using testutil::randomBases;

// Four reads of the given mean mapping quality.
PointMtStruct make(PackPool& pool, char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                   double meanMapq = 60)
{
    return testutil::makeBreakpoint(pool, side, pos, clip, anchor, 4, meanMapq);
}

std::string written(const std::function<void(FILE*)>& f)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

struct DelDup {
    PackPool pool;
    std::vector<PMUGroup> groups;
    BreakpointTable table;
    JunctionList junctions;
    std::vector<RealignCandidate> ds, dd;
    int counter = 0;
    bool joined = false;
    std::string vcf;

    void run(PointMtStruct right, PointMtStruct left, int minLen = 50, int maxLen = 100000,
             const JoinTolerance& tolerance = JoinTolerance())
    {
        vcf = written([&](FILE* f) {
            joined = testDelDupPair(right, left, "chr1", f, junctions, groups, table, counter, ds, dd, minLen, maxLen,
                                    tolerance);
        });
        if (joined) {
            EXPECT_FALSE(isActive(right, groups));
            EXPECT_FALSE(isActive(left, groups));
        }
    }
};

TEST(DelDupJoin, ShiftWindowAndRecords)
{
    const std::string g = randomBases(600, 1);
    // A deletion of reference bases 200 .. 259 (0-based): the 'R' breakpoint
    // at 201, the 'L' one at 261 (1-based).
    {
        DelDup d;
        d.run(make(d.pool, 'R', 201, g.substr(260, 30), g.substr(170, 30)),
              make(d.pool, 'L', 261, g.substr(180, 20), g.substr(260, 40)));
        EXPECT_TRUE(d.joined);
        EXPECT_EQ(d.vcf, "chr1\t201\t.\t" + g.substr(260, 1) +
                             "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=61;SOMATIC;CIEND=-100,100;"
                             "END=262\tGT\t./.\t./.\n");
        ASSERT_EQ(d.junctions.size(), 1u);
        EXPECT_EQ(d.junctions[0].first, g.substr(170, 30) + g.substr(260, 40));
        EXPECT_EQ(d.junctions[0].second, 30);
    }
    // A tandem duplication: the 'L' breakpoint before the 'R' one.
    {
        DelDup d;
        d.run(make(d.pool, 'R', 401, g.substr(200, 30), g.substr(370, 30)),
              make(d.pool, 'L', 201, g.substr(380, 20), g.substr(200, 40)));
        EXPECT_TRUE(d.joined);
        EXPECT_NE(d.vcf.find("<DUP>"), std::string::npos) << d.vcf;
    }
    // Outside the length window: joined and used up, nothing written.
    {
        DelDup d;
        d.run(make(d.pool, 'R', 201, g.substr(260, 30), g.substr(170, 30)),
              make(d.pool, 'L', 261, g.substr(180, 20), g.substr(260, 40)), 100);
        EXPECT_TRUE(d.joined);
        EXPECT_EQ(d.vcf, "");
    }
    // Agreement only at shift -10, then only at -11.
    const std::string w1 = randomBases(60, 2);
    for (int extra : {0, 1}) {
        DelDup d;
        const std::string w2 = randomBases(size_t(extra), 3) + w1;
        d.run(make(d.pool, 'R', 100, w1.substr(30), w1.substr(0, 30)),
              make(d.pool, 'L', 5000, w2.substr(0, 20), w2.substr(20, 30)));
        EXPECT_EQ(d.joined, extra == 0) << extra;
    }
    // Same side twice, or an inactive breakpoint: no join.
    {
        DelDup d;
        d.run(make(d.pool, 'L', 201, g.substr(260, 30), g.substr(170, 30)),
              make(d.pool, 'L', 261, g.substr(180, 20), g.substr(260, 40)));
        EXPECT_FALSE(d.joined);
    }
}

TEST(DelDupJoin, LowMappingQualitySidesBecomeCandidates)
{
    const std::string g = randomBases(600, 4);
    struct Case {
        double hR, hL;
        size_t ds, dd;
        int kind;
        uint32_t pos1;
        bool written;
    };
    const Case cases[] = {
        {5, 5, 0, 0, 0, 0, true},       // exactly 5 is not low
        {60, 4.9, 1, 0, 1, 201, false}, // only the 'L' side low
        {4, 60, 1, 0, -1, 261, false},  // only the 'R' side low
        {1, 2, 0, 1, 1, 201, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.hR) + " " + std::to_string(k.hL));
        DelDup d;
        d.run(make(d.pool, 'R', 201, g.substr(260, 30), g.substr(170, 30), k.hR),
              make(d.pool, 'L', 261, g.substr(180, 20), g.substr(260, 40), k.hL));
        ASSERT_TRUE(d.joined);
        EXPECT_EQ(d.ds.size(), k.ds);
        EXPECT_EQ(d.dd.size(), k.dd);
        EXPECT_EQ(!d.vcf.empty(), k.written);
        const std::vector<RealignCandidate>& list = k.ds ? d.ds : d.dd;
        if (list.empty()) continue;
        EXPECT_EQ(list[0].kind, k.kind);
        EXPECT_EQ(list[0].pos1, k.pos1);
        EXPECT_EQ(list[0].support, 4);
        EXPECT_EQ(list[0].contig, "chr1");
        EXPECT_EQ(list[0].seq, k.kind == -1 || k.dd ? g.substr(170, 30) : g.substr(260, 40));
    }
}

// A consensus that carries a sequencing error still joins when the
// tolerance allows it: never with a difference next to a junction, nor with
// more differences than one per 40 bases of overlap.
TEST(DelDupJoin, SequencingErrorsWithinTheTolerance)
{
    const std::string g = randomBases(600, 8);
    // Deletion of g[200, 260): right's whole sequence is g[120, 200) +
    // g[260, 320), junction at 80; left's clip g[140, 200), anchor g[260, 340)
    // overlap it by 120 bases (3 differences allowed).  Shifted: left's
    // anchor starts 4 bases before the deletion, as an aligner places a
    // junction in a short repeat (join at shift -4).
    struct Case {
        const char* what;
        std::vector<int> errors; // indexes of right's whole sequence
        bool shifted;
        bool joined;
    };
    const Case cases[] = {
        {"none", {}, false, true},
        {"far in the anchor", {30}, false, true},
        {"far in the clip", {130}, false, true},
        {"three in 120", {25, 30, 130}, false, true},
        {"four in 120", {25, 30, 50, 130}, false, false},
        {"next to the junction, anchor side", {71}, false, false},
        {"next to the junction, clip side", {89}, false, false},
        {"shifted, far", {30}, true, true},
        {"shifted, between the junctions", {78}, true, false},
        {"shifted, next to left's junction", {67}, true, false},
    };
    DelDup exact;
    exact.run(make(exact.pool, 'R', 201, g.substr(260, 60), g.substr(120, 80)),
              make(exact.pool, 'L', 261, g.substr(140, 60), g.substr(260, 80)));
    ASSERT_TRUE(exact.joined);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string whole = g.substr(120, 80) + g.substr(260, 60);
        for (int e : c.errors) whole[size_t(e)] = whole[size_t(e)] == 'A' ? 'C' : 'A';
        const std::string anchorL = c.shifted ? g.substr(196, 4) + g.substr(260, 76) : g.substr(260, 80);
        const std::string clipL = c.shifted ? g.substr(140, 56) : g.substr(140, 60);
        const uint32_t posL = c.shifted ? 257 : 261;
        for (const JoinTolerance& t : {JoinTolerance(), kSequencingErrorTolerance}) {
            DelDup d;
            d.run(make(d.pool, 'R', 201, whole.substr(80), whole.substr(0, 80)),
                  make(d.pool, 'L', posL, clipL, anchorL), 50, 100000, t);
            const bool expect = t.basesPerMismatch == 0 ? c.errors.empty() : c.joined;
            EXPECT_EQ(d.joined, expect) << t.basesPerMismatch;
            // The same call as the exact join of the error-free pair (REF
            // is the first anchored base of left).
            if (d.joined) {
                const auto got = testutil::split(d.vcf, '\t'), want = testutil::split(exact.vcf, '\t');
                ASSERT_EQ(got.size(), want.size()) << d.vcf;
                ASSERT_GE(got.size(), 8u);
                EXPECT_EQ(got[1], want[1]);
                EXPECT_EQ(got[7], want[7]);
            }
        }
    }
}

TEST(DelDupJoin, ScanPrefersExactJoins)
{
    // Two 'L' breakpoints fit the 'R' one: the first in the scan's order
    // only with one difference, the second exactly.  The exact join wins,
    // and the first is left for no one.
    const std::string g = randomBases(600, 9);
    PackPool pool;
    std::string clipL = g.substr(140, 60);
    clipL[10] = clipL[10] == 'A' ? 'C' : 'A';
    BreakpointTable table;
    table["chr1"] = {make(pool, 'L', 150, clipL, g.substr(260, 80)),
                     make(pool, 'R', 201, g.substr(260, 60), g.substr(120, 80)),
                     make(pool, 'L', 261, g.substr(140, 60), g.substr(260, 80))};
    for (bool tolerant : {false, true}) {
        BreakpointTable t = table;
        std::vector<PMUGroup> groups;
        std::vector<CoverageReader> readers;
        JoinCandidates found;
        int counter = 0;
        const std::string vcf = written([&](FILE* f) {
            scanDelDupInversions(t, groups, f, counter, readers, {}, found, 50, 100000, 10,
                                 tolerant ? kSequencingErrorTolerance : JoinTolerance());
        });
        EXPECT_NE(vcf.find("chr1\t201\t"), std::string::npos) << vcf;
        EXPECT_NE(vcf.find(";END=262\t"), std::string::npos) << vcf;
        EXPECT_TRUE(isActive(t["chr1"][0], groups));
    }
}

TEST(DelDupJoin, NearestFirstRunsDeletionsBeforeDuplications)
{
    // Three 'L' breakpoints with the same bases fit the 'R' one at 201: one
    // before it (a duplication) and two after it (deletions).  The somatic
    // order tries the deletions first, nearest first, and joins 261; the
    // order by position joins the duplication partner at 150.
    const std::string g = randomBases(600, 9);
    PackPool pool;
    BreakpointTable table;
    table["chr1"] = {make(pool, 'L', 150, g.substr(140, 60), g.substr(260, 80)),
                     make(pool, 'R', 201, g.substr(260, 60), g.substr(120, 80)),
                     make(pool, 'L', 261, g.substr(140, 60), g.substr(260, 80)),
                     make(pool, 'L', 461, g.substr(140, 60), g.substr(260, 80))};
    struct Case {
        bool nearestFirst;
        const char* type;
        size_t joined; // index of the 'L' breakpoint used
    };
    for (const Case& c : {Case{true, "SVTYPE=DEL", 2}, Case{false, "SVTYPE=DUP", 0}}) {
        SCOPED_TRACE(c.nearestFirst);
        BreakpointTable t = table;
        std::vector<PMUGroup> groups;
        std::vector<CoverageReader> readers;
        JoinCandidates found;
        int counter = 0;
        const std::string vcf = written([&](FILE* f) {
            scanDelDupInversions(t, groups, f, counter, readers, {}, found, 50, 100000, 10, JoinTolerance(), SV_ALL,
                                 false, c.nearestFirst);
        });
        EXPECT_EQ(counter, 1) << vcf;
        EXPECT_NE(vcf.find(c.type), std::string::npos) << vcf;
        for (size_t i : {size_t(0), size_t(2), size_t(3)})
            EXPECT_EQ(isActive(t["chr1"][i], groups), i != c.joined) << i;
    }
}

// The four breakpoints of an inversion of g[200, 400), clips of 40 and
// anchors of 60 bases: L1 and R1 at 201, L2 and R2 at 401 (1-based).  Each
// clip meets the other pair's anchor over its 40 bases.
struct Inversion {
    std::string g = randomBases(600, 10);
    PackPool pool;
    std::vector<PointMtStruct> v;
    std::vector<PMUGroup> groups;
    BreakpointTable table;
    JunctionList junctions;
    std::vector<RealignCandidate> is, id;
    std::vector<CoverageReader> readers;
    int counter = 0;

    // anchorErrorsR1 and anchorErrorsL2: indexes of anchor bases changed.
    Inversion(const std::vector<int>& anchorErrorsR1, const std::vector<int>& anchorErrorsL2)
    {
        std::string aR1 = g.substr(140, 60), aL2 = g.substr(400, 60);
        for (int e : anchorErrorsR1) aR1[size_t(e)] = aR1[size_t(e)] == 'A' ? 'C' : 'A';
        for (int e : anchorErrorsL2) aL2[size_t(e)] = aL2[size_t(e)] == 'A' ? 'C' : 'A';
        v = {make(pool, 'L', 201, reverseComplement(g.substr(400, 40)), g.substr(200, 60)),
             make(pool, 'R', 201, reverseComplement(g.substr(360, 40)), aR1),
             make(pool, 'L', 401, reverseComplement(g.substr(200, 40)), aL2),
             make(pool, 'R', 401, reverseComplement(g.substr(160, 40)), g.substr(340, 60))};
    }
    bool test(const JoinTolerance& t, std::string& vcf)
    {
        bool joined = false;
        vcf = written([&](FILE* f) {
            joined = testInversion(v, 0, 2, "chr1", f, junctions, groups, table, counter, readers, {}, false, false, is,
                                   id, 50, 100000, 10, t);
        });
        return joined;
    }
};

TEST(InversionJoin, SequencingErrorsWithinTheTolerance)
{
    struct Case {
        const char* what;
        std::vector<int> errorsR1, errorsL2; // R1's junction at its anchor's end, L2's at its start
        bool joined;
    };
    const Case cases[] = {
        {"none", {}, {}, true},
        {"R1's anchor, far from the junction", {25}, {}, true},
        {"L2's anchor, far from the junction", {}, {30}, true},
        {"one in each", {25}, {30}, true},
        {"next to R1's junction", {55}, {}, false},
        {"next to L2's junction", {}, {3}, false},
        {"two in one overlap of 40", {25, 35}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const JoinTolerance& t : {JoinTolerance(), kSequencingErrorTolerance}) {
            Inversion inv(c.errorsR1, c.errorsL2);
            std::string vcf;
            const bool joined = inv.test(t, vcf);
            EXPECT_EQ(joined, t.basesPerMismatch == 0 ? c.errorsR1.empty() && c.errorsL2.empty() : c.joined)
                << t.basesPerMismatch;
            if (!joined) {
                EXPECT_TRUE(isActive(inv.v[0], inv.groups));
                continue;
            }
            const auto f = testutil::split(vcf, '\t');
            ASSERT_GE(f.size(), 8u) << vcf;
            EXPECT_EQ(f[1], "201");
            EXPECT_NE(f[7].find("SVTYPE=INV"), std::string::npos) << vcf;
            EXPECT_NE(f[7].find(";END=403"), std::string::npos) << vcf; // pos2 = end(L2) - 1 = 402
            for (const PointMtStruct& r : inv.v) EXPECT_FALSE(isActive(r, inv.groups));
        }
    }
}

// An inversion with one end seen at one breakpoint only: the scan joins the
// lone breakpoint with the other end's pair only when asked to.
TEST(InversionJoin, LoneBreakpointAgainstAPair)
{
    struct Case {
        const char* what;
        size_t dropped; // the breakpoint the reads did not show
    };
    const Case cases[] = {{"first end alone (L1)", 1},
                          {"first end alone (R1)", 0},
                          {"second end alone (L2)", 3},
                          {"second end alone (R2)", 2}};
    for (const Case& c : cases) {
        for (const bool singleEnds : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (singleEnds ? ", lone ends searched" : ", pairs only"));
            Inversion inv({}, {});
            inv.v.erase(inv.v.begin() + long(c.dropped));
            BreakpointTable t;
            t["chr1"] = inv.v;
            JoinCandidates found;
            const std::string vcf = written([&](FILE* f) {
                scanDelDupInversions(t, inv.groups, f, inv.counter, inv.readers, {}, found, 50, 100000, 20,
                                     JoinTolerance(), SV_INV, singleEnds);
            });
            EXPECT_EQ(vcf.find("SVTYPE=INV") != std::string::npos, singleEnds) << vcf;
            size_t used = 0;
            for (const PointMtStruct& r : t["chr1"]) used += isActive(r, inv.groups) ? 0 : 1;
            EXPECT_EQ(used, singleEnds ? 3u : 0u);
        }
    }
}

TEST(InversionJoin, GapsBeyondTheLimitAreRefused)
{
    PackPool pool;
    const std::string g = randomBases(400, 5);
    std::vector<PMUGroup> groups;
    BreakpointTable table;
    JunctionList junctions;
    std::vector<RealignCandidate> is, id;
    std::vector<CoverageReader> readers;
    int counter = 0;
    std::vector<PointMtStruct> v = {make(pool, 'L', 100, g.substr(0, 20), g.substr(20, 40)),
                                    make(pool, 'R', 111, g.substr(40, 20), g.substr(60, 40)),
                                    make(pool, 'L', 300, g.substr(100, 20), g.substr(120, 40)),
                                    make(pool, 'R', 305, g.substr(140, 20), g.substr(160, 40))};
    EXPECT_FALSE(testInversion(v, 0, 2, "chr1", nullptr, junctions, groups, table, counter, readers, {}, false, false,
                               is, id, 50, 100000, 10));
    EXPECT_TRUE(isActive(v[0], groups));
    EXPECT_TRUE(junctions.empty());
    // Out-of-range indexes are refused, not read.
    EXPECT_FALSE(testInversion(v, 3, 2, "chr1", nullptr, junctions, groups, table, counter, readers, {}, false, false,
                               is, id, 50, 100000, 10));
}

TEST(InversionJoin, OverlapOffsets)
{
    const std::string s = randomBases(50, 6);
    // s2 = s[30..] placed at s1's base 30: count 40 gives 40 - 30.
    EXPECT_EQ(findOverlapOffset(s, s.substr(30, 20), 40), 10);
    EXPECT_EQ(findOverlapOffset(s, randomBases(20, 7), 40), -1);
    std::string o1, o2;
    long l1 = 0, l2 = 0;
    ASSERT_TRUE(joinInversionSides("AACC", "GGTT", "", "", 2, 2, 0, 0, o1, o2, l1, l2, true));
    EXPECT_EQ(o1, "AACC");
    EXPECT_EQ(l1, 2);
    EXPECT_EQ(o2, "AACC"); // reverse complement of GGTT
    EXPECT_EQ(l2, 2);
}

} // namespace
