// Breakpoints in memory: neighbouring pairs, junction offsets and merges,
// grouping (also through the reverse complement), activity through groups,
// group support, loading evidence lines with their range checks, and the
// contig index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/breakpoint.h"
#include "algo/sv/sv_evidence.h"
#include "base/input_error.h"
#include "support/sv_breakpoints.h"
#include "support/test_util.h"

namespace {

using testutil::makeBreakpoint;
using testutil::randomBases;

TEST(Breakpoint, SequencesInReferenceOrientation)
{
    PackPool pool;
    const PointMtStruct r = makeBreakpoint(pool, 'R', 100, "GGGAT", "CCCTTTAAAC");
    EXPECT_EQ(clipSequence(r), "GGGAT");
    EXPECT_EQ(anchorSequence(r), "CCCTTTAAAC");
    EXPECT_EQ(wholeSequence(r), "CCCTTTAAACGGGAT");
    EXPECT_EQ(junctionIndex(r), 10);
    const PointMtStruct l = makeBreakpoint(pool, 'L', 100, "GGGAT", "CCCTTTAAAC");
    EXPECT_EQ(wholeSequence(l), "GGGATCCCTTTAAAC");
    EXPECT_EQ(junctionIndex(l), 5);
    PointMtStruct big;
    EXPECT_FALSE(packBreakpoint(big, std::string(70000, 'A'), "ACGT", pool));
}

TEST(Breakpoint, NeighbouringPairs)
{
    PackPool pool;
    std::vector<PMUGroup> groups;
    struct Case {
        char s1;
        uint32_t p1;
        char s2;
        uint32_t p2;
        bool pairs;
    };
    const Case cases[] = {
        {'L', 100, 'L', 108, false},
        {'L', 100, 'R', 110, true},
        {'L', 100, 'R', 111, false},
        {'R', 100, 'L', 100, true},
    };
    for (const Case& k : cases) {
        std::vector<PointMtStruct> v = {makeBreakpoint(pool, k.s1, k.p1, "ACGTACGTAC", "TTGACCA"),
                                        makeBreakpoint(pool, k.s2, k.p2, "ACGTACGTAC", "TTGACCA")};
        EXPECT_EQ(pairsWithNext(v, 0, groups), k.pairs) << k.p2;
        EXPECT_FALSE(pairsWithNext(v, 1, groups));
    }
    std::vector<PointMtStruct> v = {makeBreakpoint(pool, 'L', 100, "ACGT", "TTGA"),
                                    makeBreakpoint(pool, 'R', 115, "ACGT", "TTGA")};
    EXPECT_TRUE(pairsWithNextWithin(v, 0, groups, 20));
    v[1].active = false;
    EXPECT_FALSE(pairsWithNextWithin(v, 0, groups, 20));
}

TEST(Breakpoint, OffsetsAndMerges)
{
    long a, b, len;
    EXPECT_FALSE(compareAtOffset("AACGTT", "CGTT", 2, a, b, len));
    EXPECT_EQ(len, 4);
    EXPECT_FALSE(compareAtOffset("CGTTAA", "AACGTT", -2, a, b, len));
    EXPECT_TRUE(compareAtOffset("AAAA", "CCCC", 1, a, b, len));
    EXPECT_TRUE(compareAtOffset("AAAA", "CCCC", 5, a, b, len)); // no overlap
    // s2 is s1 shifted: its junction 3 bases later in s1's frame.
    const std::string g = randomBases(60, 4);
    const std::string s1 = g.substr(0, 40), s2 = g.substr(10, 40);
    std::string o1, o2, o3, o4;
    ASSERT_FALSE(findJunctionOffset(s1, s2, o1, o2, o3, o4, 20, 13));
    EXPECT_EQ(o1 + o2, g.substr(0, 50));
    EXPECT_EQ(o3 + o4, g.substr(0, 50));
    EXPECT_EQ(o1.size(), 20u);
    EXPECT_EQ(o3.size(), 23u);
    EXPECT_TRUE(junctionsOverlap(s1, 20, s2, 13));
    EXPECT_FALSE(junctionsOverlap(s1, 20, randomBases(40, 5), 13));
    // A junction at the very end of a sequence ends the search.
    EXPECT_TRUE(findJunctionOffset(s1, randomBases(40, 6), o1, o2, o3, o4, 40, 40));
}

TEST(Breakpoint, GroupingAndActivity)
{
    PackPool pool;
    const std::string g = randomBases(120, 7);
    BreakpointTable table;
    std::vector<PMUGroup> groups;
    // Two 'L' breakpoints whose sequences overlap, and a third whose
    // sequence is the reverse complement of an overlapping stretch.
    std::vector<PointMtStruct>& v = table["chr1"];
    v.push_back(makeBreakpoint(pool, 'L', 100, g.substr(0, 30), g.substr(30, 40), 2));
    v.push_back(makeBreakpoint(pool, 'L', 110, g.substr(10, 30), g.substr(40, 40), 3));
    const std::string rc = reverseComplement(g.substr(20, 60)); // junction of the whole at 60 - 30
    v.push_back(makeBreakpoint(pool, 'R', 500, rc.substr(30), rc.substr(0, 30), 4));
    v.push_back(makeBreakpoint(pool, 'L', 900, randomBases(30, 8), randomBases(40, 9), 7));
    ASSERT_TRUE(groupBreakpoints(v[0], v[1], groups, {"chr1", 0}, {"chr1", 1}, pool));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(v[0].group, 0);
    EXPECT_EQ(v[1].group, 0);
    // Each now carries the merged sequence around its own junction.
    EXPECT_EQ(wholeSequence(v[0]), g.substr(0, 80));
    EXPECT_EQ(junctionIndex(v[0]), 30);
    EXPECT_EQ(wholeSequence(v[1]), g.substr(0, 80));
    EXPECT_EQ(junctionIndex(v[1]), 40);
    // Both already grouped: nothing changes.
    EXPECT_FALSE(groupBreakpoints(v[0], v[1], groups, {"chr1", 0}, {"chr1", 1}, pool));
    // Found through the reverse complement; v[2] keeps its orientation.
    const std::string before = wholeSequence(v[2]);
    ASSERT_TRUE(groupBreakpoints(v[0], v[2], groups, {"chr1", 0}, {"chr1", 2}, pool));
    EXPECT_EQ(v[2].group, 0);
    EXPECT_NE(wholeSequence(v[2]).find(before), std::string::npos);
    EXPECT_EQ(groups[0].members.size(), 3u);
    EXPECT_FALSE(groupBreakpoints(v[0], v[3], groups, {"chr1", 0}, {"chr1", 3}, pool));
    // Support: a group once with all members; a lone record its own.
    EXPECT_EQ(groupSupport(groups, table, std::vector<const PointMtStruct*>{&v[0], &v[1]}), 9);
    EXPECT_EQ(groupSupport(groups, table, std::vector<const PointMtStruct*>{&v[2], nullptr, &v[3]}), 16);
    EXPECT_EQ(countBreakpoints(table), 4);
    // Clearing one member deactivates the group.
    clearActive(v[1], groups);
    EXPECT_FALSE(isActive(v[0], groups));
    EXPECT_FALSE(isActive(v[2], groups));
    EXPECT_TRUE(v[0].active);
    EXPECT_TRUE(isActive(v[3], groups));
}

TEST(Breakpoint, LoadingEvidenceWithRangeChecks)
{
    testutil::TempDir dir("sv_breakpoint");
    auto rec = [](const char* contig, uint32_t pos, char type, const std::string& anchor, const std::string& clip,
                  uint32_t rct, uint32_t mapq) {
        SoftClipEvidence e;
        e.pos = pos;
        e.type = type;
        e.anchor = anchor;
        e.clip = clip;
        e.readCount = rct;
        e.mapqSum = mapq;
        e.depth = 20;
        return formatSoftClipEvidence(contig, e);
    };
    const std::string a = randomBases(40, 12), c = randomBases(30, 13);
    std::string text = "##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n#CHROM\n";
    text += rec("chr1", 7, 'L', a, c, 5, 10); // mean mapping quality 2
    text += rec("chr2", 100, 'R', a, c, 3, 180);
    text += rec("chr2", 500, 'L', a, c, 4, 240);
    const std::string path = dir.write("data.vcf", text);
    PackPool pool;
    BreakpointTable t = loadBreakpoints(path, 5.0, false, 20, pool);
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t["chr2"].size(), 2u);
    const PointMtStruct& first = t["chr2"][0];
    EXPECT_EQ(first.pos, 101u);
    EXPECT_EQ(first.end, 103);
    EXPECT_EQ(first.side, 'R');
    EXPECT_EQ(anchorSequence(first), a);
    EXPECT_EQ(clipSequence(first), c);
    EXPECT_EQ(first.group, -1);
    EXPECT_TRUE(first.active);
    // The junction k-mer lies around the stored junction.
    EXPECT_EQ(first.keyOffset, 20);
    EXPECT_EQ(first.key0, kmerCode(first.bases, 20, 20));
    BreakpointTable all = loadBreakpoints(path, 5.0, true, 20, pool);
    EXPECT_EQ(all["chr1"].size(), 1u);
    EXPECT_THROW(loadBreakpoints(dir.file("none.vcf"), 5.0, true, 20, pool), std::exception);

    std::map<std::string, int> index;
    std::vector<const Contig*> list;
    const std::vector<Contig> contigs = {Contig{"chr1", 0, 1000}, Contig{"chr2", 0, 1000}, Contig{"chr10", 0, 50}};
    BreakpointTable names;
    for (const char* n : {"chr2", "chr10", "chrUn"}) names[n];
    buildContigIndex(index, contigs, list, names);
    EXPECT_EQ(index, (std::map<std::string, int>{{"chr10", 0}, {"chr2", 1}}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->length, 50u);
    index["stale"] = 9;
    std::vector<const Contig*> none;
    buildContigIndex(index, contigs, none, BreakpointTable());
    EXPECT_TRUE(index.empty());
    EXPECT_TRUE(none.empty());
}

// A breakpoint without supporting reads is no record the evidence pass
// writes: it is refused, whatever its mapping-quality sum (its mean would be
// a quotient by zero, infinite with a positive sum and so above any
// threshold), rather than dropped in silence.
TEST(Breakpoint, NoSupportIsRefused)
{
    testutil::TempDir dir("sv_breakpoint");
    const std::string rest = ";type=L;ref=ACGTACGTACGTACGTACGTACGT;alt=TTGCATTGCATTGCA;rd=30\n";
    std::string text = "##contig=<ID=chr1,length=1000>\n#CHROM\n";
    text += "chr1\t100\t*\t*\t*\t*\t*\tend=101;rct=0;tmapq=600" + rest;
    text += "chr1\t200\t*\t*\t*\t*\t*\tend=201;rct=0;tmapq=1" + rest;
    text += "chr1\t300\t*\t*\t*\t*\t*\tend=301;rct=10;tmapq=600" + rest;
    const std::string path = dir.write("data.vcf", text);
    PackPool pool;
    for (bool keepAll : {false, true}) {
        try {
            loadBreakpoints(path, 5.0, keepAll, 20, pool);
            ADD_FAILURE() << "accepted " << keepAll;
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find("line 3: rct is 0"), std::string::npos) << e.what();
        }
    }
    // The run's contigs, when given, hold every record's contig.
    const std::string supported = dir.write("supported.vcf", "##contig=<ID=chr1,length=1000>\n#CHROM\n"
                                                             "chr1\t300\t*\t*\t*\t*\t*\tend=301;rct=10;tmapq=600" +
                                                                 rest);
    EXPECT_EQ(loadBreakpoints(supported, 5.0, false, 20, pool)["chr1"].size(), 1u);
    const std::vector<Contig> other = {Contig{"chr9", 0, 1000}};
    EXPECT_THROW(loadBreakpoints(supported, 5.0, true, 20, pool, &other), InputError);
}

} // namespace

// The seed codes of the read-pair stage, against codes taken from the
// stored text (first base in the lowest bits; bases past the end as A).
TEST(Breakpoint, SeedCodes)
{
    const auto code = [](const std::string& text, long from, unsigned k) {
        uint64_t c = 0;
        for (unsigned i = 0; i < k; ++i) {
            const size_t at = size_t(from) + i;
            const char b = at < text.size() ? text[at] : 'A';
            c |= uint64_t(std::string("ACGT").find(b)) << (2 * i);
        }
        return c;
    };
    struct Case {
        char side;
        size_t clip, anchor;
        int16_t keyOffset; // expected
    };
    const unsigned k = 8;
    const Case cases[] = {
        {'L', 12, 20, 8}, // junction k-mer inside the sequence
        {'R', 12, 20, 8}, //
        {'L', 4, 20, 0},  // clip of k/2: the head
        {'L', 2, 20, -2}, // a negative offset is kept, the code is the head's
        {'R', 20, 2, 16}, // the k-mer runs 2 bases past the end
        {'L', 3, 4, 77},  // shorter than k: left as it was
    };
    PackPool pool;
    unsigned seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.side) + " clip " + std::to_string(c.clip) + " anchor " +
                     std::to_string(c.anchor));
        PointMtStruct r =
            makeBreakpoint(pool, c.side, 1000, randomBases(c.clip, seed), randomBases(c.anchor, seed + 1));
        seed += 2;
        r.key0 = r.key1 = r.key2 = 99;
        r.keyOffset = 77;
        fillSeedKeys(r, k);
        EXPECT_EQ(r.keyOffset, c.keyOffset);
        if (r.length() < k) {
            EXPECT_EQ(r.key0 + r.key1 + r.key2, 3u * 99u);
            continue;
        }
        const std::string stored = unpackBases(r.bases, 0, r.length());
        EXPECT_EQ(r.key1, code(stored, 0, k));
        EXPECT_EQ(r.key2, code(stored, long(stored.size()) - k, k));
        EXPECT_EQ(r.key0, c.keyOffset > 0 ? code(stored, c.keyOffset, k) : r.key1);
    }
}
