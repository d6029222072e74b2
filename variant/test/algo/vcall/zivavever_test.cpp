// The pieces of joint genotyping on records built in memory: the merged
// alleles of a site, the pruning of alternates, break-end haplotype merging
// with its CIGAR clipping, and the remapping of one input's genotype
// likelihoods, depths and FORMAT values onto the merged alleles.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/vcall/zivavever.h"

namespace {

// One data line split in place, as the region reader hands it out.
struct Rec {
    explicit Rec(const std::string& line) : text(new char[line.size() + 1])
    {
        memcpy(text.get(), line.c_str(), line.size() + 1);
        EXPECT_EQ(ev.parse(text.get()), 0) << line;
    }
    std::unique_ptr<char[]> text;
    VCFCache::Event ev;
};

std::string line(int pos, const std::string& ref, const std::string& alt, const std::string& format = "GT:PL",
                 const std::string& sample = "0/1:10,0,100")
{
    return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t.\t" + format + "\t" + sample;
}

std::vector<std::string> texts(const std::vector<Allele>& alleles)
{
    std::vector<std::string> out;
    for (const Allele& a : alleles) out.push_back(a.length == 0 ? "" : a.toString());
    return out;
}

// A site at 0-based position `site` over the given records (null: no record
// for that input).
JointSite assembleSite(const std::vector<const Rec*>& recs, Locus site, const char* refBase, int emitMode,
                       bool* kept = nullptr)
{
    JointSite s;
    s.events.resize(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) s.events[i].set(recs[i] ? &recs[i]->ev : nullptr, site);
    const bool ok = s.assemble(site, refBase, emitMode, ZIVAveverParam());
    if (kept) *kept = ok;
    return s;
}

TEST(JointAlleles, SnpAndDeletionShareTheLongestRef)
{
    Rec snp(line(11, "A", "G,<NON_REF>", "GT:PL", "0/1:10,0,100,20,110,120"));
    Rec del(line(11, "ACT", "A,<NON_REF>", "GT:PL", "0/1:10,0,100,20,110,120"));
    const char* ref = "ACTG";
    JointSite a = assembleSite({&snp, &del}, 10, ref, EMIT_VARIANT);
    EXPECT_EQ(a.ref.toString(), "ACT");
    EXPECT_EQ(texts(a.mergedAlts), (std::vector<std::string>{"GCT", "A"}));
    EXPECT_TRUE(a.sameLength);
    EXPECT_EQ(a.events[0].index, (std::vector<int>{1, 0}));
    EXPECT_EQ(a.events[1].index, (std::vector<int>{2, 0}));
    JointSite b = assembleSite({&del, &snp}, 10, ref, EMIT_VARIANT);
    EXPECT_EQ(texts(b.mergedAlts), (std::vector<std::string>{"A", "GCT"}));
}

TEST(JointAlleles, SharedSlotsSpanningDeletionsAndReferenceOnlySites)
{
    // The same ALT from two inputs takes one slot; "<*:DEL>" is "*".
    Rec g1(line(11, "A", "G,<NON_REF>")), g2(line(11, "A", "G,<*:DEL>,<NON_REF>"));
    JointSite s = assembleSite({&g1, &g2}, 10, "A", EMIT_VARIANT);
    EXPECT_EQ(texts(s.mergedAlts), (std::vector<std::string>{"G", "*"}));
    EXPECT_EQ(s.events[0].index[0], 1);
    EXPECT_EQ(s.events[1].index[0], 1);
    EXPECT_TRUE(s.events[1].deletionLike(1));

    // A deletion begun two bases earlier adds "*"; an earlier MNP takes no
    // part; a reference block only offers <NON_REF>.
    Rec del(line(9, "CCAT", "C,<NON_REF>")), mnp(line(10, "CA", "GT,<NON_REF>"));
    Rec block("chr1\t5\t.\tC\t<NON_REF>\t.\t.\tEND=40\tGT:PL\t0/0:0,30,300");
    Rec snp(line(11, "A", "T,<NON_REF>"));
    JointSite t = assembleSite({&del, &mnp, &snp, &block}, 10, "A", EMIT_VARIANT);
    EXPECT_EQ(texts(t.mergedAlts), (std::vector<std::string>{"T", "*"}));
    EXPECT_TRUE(t.events[0].deletionLike(0));
    EXPECT_EQ(t.events[1].alts[0].length, 0);
    EXPECT_EQ(t.events[3].index, (std::vector<int>{0}));

    bool kept = true;
    assembleSite({&block, nullptr}, 10, "A", EMIT_VARIANT, &kept);
    EXPECT_FALSE(kept);
    JointSite r = assembleSite({&block, nullptr}, 10, "A", EMIT_ALL, &kept);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(r.refOnly);
    EXPECT_EQ(texts(r.mergedAlts), (std::vector<std::string>{"<NON_REF>"}));
}

TEST(JointAlleles, PruningKeepsTheStrongestAlternates)
{
    // Scores of [-40, 0, -40]: the second input's sample prefers 0/0.
    Rec a(line(11, "A", "C,<NON_REF>", "GT:PL", "0/1:40,0,100,50,110,120"));
    Rec b(line(11, "A", "G,<NON_REF>", "GT:PL", "0/0:0,30,300,30,300,300"));
    Rec c(line(11, "A", "T,<NON_REF>", "GT:PL", "0/1:40,0,100,50,110,120"));
    JointSite s = assembleSite({&a, &b, &c}, 10, "A", EMIT_VARIANT);
    s.prune(2, {{0}, {1}, {2}});
    EXPECT_EQ(texts(s.mergedAlts), (std::vector<std::string>{"C", "T"}));
    EXPECT_EQ(s.events[0].index[0], 1);
    EXPECT_EQ(s.events[1].index[0], -1);
    EXPECT_EQ(s.events[1].alts[0].length, 0);
    EXPECT_EQ(s.events[2].index[0], 2);

    // Equal scores: the first ones in merged order stay; 0 never prunes.
    Rec d(line(11, "A", "C,<NON_REF>", "GT:PL", "0/0:0,30,300,30,300,300"));
    Rec e(line(11, "A", "T,<NON_REF>", "GT:PL", "0/0:0,30,300,30,300,300"));
    JointSite t = assembleSite({&d, &b, &e}, 10, "A", EMIT_VARIANT);
    t.prune(2, {{0}, {1}, {2}});
    EXPECT_EQ(texts(t.mergedAlts), (std::vector<std::string>{"C", "G"}));
    JointSite u = assembleSite({&d, &b, &e}, 10, "A", EMIT_VARIANT);
    u.prune(0, {{0}, {1}, {2}});
    EXPECT_EQ(u.mergedAlts.size(), 3u);
}

TEST(JointAlleles, BreakEndHaplotypesMergeFromTwentySharedBases)
{
    const std::string common19 = "ACGTACGTACGTACGTACG";
    struct Case {
        std::string a, b;
        bool merged;
    } cases[] = {
        {"T" + common19, "G" + common19, true},                        // the differing base counts: 20
        {"TT" + common19.substr(1), "GG" + common19.substr(1), false}, // 18 + 1 = 19
    };
    for (const Case& c : cases) {
        Allele a("ACGT.", 5), b("ACGTTT.", 7);
        std::string sa = c.a + "|20M", sb = c.b + "|20M";
        EXPECT_EQ(mergeBndHap(a, b, sa, sb, ZIVAveverParam()), c.merged) << c.a;
        if (c.merged) {
            EXPECT_EQ(a.length, 7);
            EXPECT_TRUE(sa.empty());
        }
    }
    // Through a site: both inputs' alleles take the longer one's slot.
    const std::string info = "BNDHAP=X" + common19 + "|20M";
    Rec r1("chr1\t11\t.\tA\tACGT.,<NON_REF>\t.\t.\t" + info + "\tGT:PL\t0/1:10,0,100,20,110,120");
    Rec r2("chr1\t11\t.\tA\tACGTTT.,<NON_REF>\t.\t.\tBNDHAP=Y" + common19 + "|20M\tGT:PL\t0/1:10,0,100,20,110,120");
    JointSite s = assembleSite({&r1, &r2}, 10, "A", EMIT_VARIANT);
    EXPECT_EQ(texts(s.mergedAlts), (std::vector<std::string>{"ACGTTT."}));
    EXPECT_EQ(s.events[0].index[0], 1);
    EXPECT_EQ(s.events[1].index[0], 1);
}

TEST(JointAlleles, CigarClippedToQuery)
{
    struct Case {
        const char* cigar;
        int from, to;
        const char* want;
    } cases[] = {
        {"10M", 2, 7, "5M"},  {"5M2D5M", 3, 8, "2M2D3M"}, {"5M2I5M", 6, 12, "1I5M"},
        {"4S6M", 0, 3, "3S"}, {"5M2D5M", 0, 5, "5M"},
    };
    for (const Case& c : cases) {
        Cigar g = Cigar::fromString(c.cigar);
        clipCigarToQuery(g, c.from, c.to);
        EXPECT_EQ(g.toString(), c.want) << c.cigar << " [" << c.from << "," << c.to << ")";
    }
}

struct Remapped {
    std::vector<GenotypeLikelihoods> gl{1};
    std::vector<GenotypeAttr> attrs{1};
    std::vector<int> map, work;
    std::vector<std::string> problems;
};

// One input record (one sample) remapped to M merged alleles, its ALT k
// taking merged slot slots[k] (0 for <NON_REF>).
Remapped remap(const std::string& text, const std::vector<int>& slots, int M)
{
    Rec r(text);
    JointEvent ev;
    ev.set(&r.ev, (Locus)r.ev.pos);
    ev.index = slots;
    Remapped out;
    mergeGenotypes(ev, {0}, M, out.map, out.work, out.gl, out.attrs, &out.problems);
    return out;
}

std::vector<double> rounded(const std::vector<double>& v)
{
    std::vector<double> out;
    for (double x : v) out.push_back(std::round(x * 10) / 10);
    return out;
}

TEST(JointGenotypes, LikelihoodsFollowTheAlleleMap)
{
    // The input lacks merged allele 1 and has no <NON_REF>.
    Remapped a = remap(line(11, "A", "T", "GT:PL", "0/1:0,30,300"), {2}, 2);
    EXPECT_EQ(a.map, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(rounded(a.gl[0].values), (std::vector<double>{0, 0, 0, -3, -3, -30}));
    EXPECT_EQ(a.gl[0].ploidy, 2);

    // With <NON_REF>, the missing merged allele stands for it.
    Remapped b = remap(line(11, "A", "T,<NON_REF>", "GT:PL", "0/1:0,30,300,40,310,320"), {2, 0}, 2);
    EXPECT_EQ(b.map, (std::vector<int>{0, 2, 1}));
    ASSERT_EQ(b.gl[0].values.size(), 6u);
    EXPECT_DOUBLE_EQ(b.gl[0].values[1], -4.0);  // 0/1 from PL[3]
    EXPECT_DOUBLE_EQ(b.gl[0].values[2], -32.0); // 1/1 from PL[5]
    EXPECT_DOUBLE_EQ(b.gl[0].values[3], -3.0);  // 0/2 from PL[1]

    // Haploid: one likelihood per merged allele.
    Remapped h = remap(line(11, "A", "T,<NON_REF>", "GT:PL", "1:40,0,90"), {1, 0}, 2);
    EXPECT_EQ(h.gl[0].ploidy, 1);
    EXPECT_EQ(rounded(h.gl[0].values), (std::vector<double>{-4, 0, -9}));

    // Triploid through the general path: every merged genotype takes the PL
    // of the input genotype its alleles fold onto.
    // T is merged allele 2; merged allele 1 stands for <NON_REF>.
    Remapped t = remap(line(11, "A", "T,<NON_REF>", "GT:PL", "0/0/1:0,10,20,30,40,50,60,70,80,90"), {2, 0}, 2);
    EXPECT_EQ(t.gl[0].ploidy, 3);
    const std::vector<double> want = {0, -4, -7, -9, -1, -5, -8, -2, -6, -3};
    EXPECT_EQ(rounded(t.gl[0].values), want);
}

TEST(JointGenotypes, DepthsAndPassedThroughValues)
{
    Remapped a = remap(
        line(11, "A", "T,<NON_REF>", "GT:AD:DP:MIN_DP:PL:SB:SAC", "0/1:.:20:7:0,30,300,40,310,320:1,2,3,4:1,2,3,4,5,6"),
        {2, 0}, 2);
    EXPECT_EQ(a.attrs[0].ad, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(a.attrs[0].dp, 7);
    EXPECT_EQ(a.attrs[0].sac, (std::vector<int32_t>{1, 2, 5, 6, 3, 4}));
    const std::vector<std::pair<std::string, std::string>> extra = {{"MIN_DP", "7"}, {"SB", "1,2,3,4"}};
    EXPECT_EQ(a.attrs[0].extra, extra);
    Remapped b = remap(line(11, "A", "T,<NON_REF>", "GT:AD:DP:PL", "0/1:12,9,1:22:0,30,300,40,310,320"), {1, 0}, 2);
    EXPECT_EQ(b.attrs[0].ad, (std::vector<int32_t>{12, 9, 1}));
    EXPECT_EQ(b.attrs[0].dp, 22);
}

TEST(JointGenotypes, MalformedSamplesHaveNoData)
{
    struct Case {
        const char* format;
        const char* sample;
        const char* problem;
    } cases[] = {
        {"GT:PL", "0/1:0,30,300,40", "PL has 4 values where 6 are expected"},
        {"GT:PL", "0/1:0,x,300,40,310,320", "PL is not a list of integers"},
        {"GT:AD:PL", "0/1:3,4:0,30,300,40,310,320", "AD has 2 values where 3 are expected"},
        {"GT:SAC:PL", "0/1:1,2,3:0,30,300,40,310,320", "SAC has 3 values where 6 are expected"},
    };
    for (const Case& c : cases) {
        Remapped r = remap(line(11, "A", "T,<NON_REF>", c.format, c.sample), {1, 0}, 1);
        EXPECT_TRUE(r.gl[0].values.empty()) << c.sample;
        EXPECT_TRUE(r.attrs[0].ad.empty() && r.attrs[0].extra.empty());
        ASSERT_EQ(r.problems.size(), 1u) << c.sample;
        EXPECT_NE(r.problems[0].find(c.problem), std::string::npos) << r.problems[0];
    }
    // A missing PL is no data, not a fault.
    Remapped m = remap(line(11, "A", "T,<NON_REF>", "GT:PL", "./.:."), {1, 0}, 1);
    EXPECT_TRUE(m.gl[0].values.empty());
    EXPECT_TRUE(m.problems.empty());
}

} // namespace
