// Deletion and duplication joins: the shift window, imprecise records and
// the low-mapping-quality candidate lists; inversion pairs refused by their
// gaps; and overlap offsets.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_candidates.h"
#include "support/test_util.h"

namespace {

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

PointMtStruct make(PackPool& pool, char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                   double meanMapq = 60)
{
    PointMtStruct r;
    r.side = side;
    r.pos = pos;
    r.end = int32_t(pos + 2);
    r.support = 4;
    r.mapqSum = uint32_t(4 * meanMapq);
    EXPECT_TRUE(packBreakpoint(r, clip, anchor, pool));
    return r;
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

    void run(PointMtStruct right, PointMtStruct left, int minLen = 50, int maxLen = 100000)
    {
        vcf = written([&](FILE* f) {
            joined = testDelDupPair(right, left, "chr1", f, junctions, groups, table, counter, ds, dd, minLen, maxLen);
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
        {5, 5, 0, 0, 0, 0, true},        // exactly 5 is not low
        {60, 4.9, 1, 0, 1, 201, false},  // only the 'L' side low
        {4, 60, 1, 0, -1, 261, false},   // only the 'R' side low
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
    EXPECT_FALSE(testInversion(v, 0, 2, "chr1", nullptr, junctions, groups, table, counter, readers, {}, false,
                               false, is, id, 50, 100000, 10));
    EXPECT_TRUE(isActive(v[0], groups));
    EXPECT_TRUE(junctions.empty());
    // Out-of-range indexes are refused, not read.
    EXPECT_FALSE(testInversion(v, 3, 2, "chr1", nullptr, junctions, groups, table, counter, readers, {}, false,
                               false, is, id, 50, 100000, 10));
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
    EXPECT_EQ(o2, "AACC");  // reverse complement of GGTT
    EXPECT_EQ(l2, 2);
}

} // namespace
