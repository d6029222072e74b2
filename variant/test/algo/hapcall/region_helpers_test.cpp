// Region helpers of the haplotype callers: the uniqueness scan of a read
// suffix, the chunking of active regions inside the traversal intervals and
// the trimming and reading of given alleles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "algo/hapcall/clip_scan.h"
#include "algo/hapcall/given_alleles.h"
#include "algo/hapcall/region_intervals.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_util.h"

namespace {

TEST(Zuvurerove, UniqueBasesOfAReadSuffix)
{
    // A read over unique sequence: every position but the last ten is
    // informative.
    const std::string ref = "ACGTTGCAAGTCCGATAGCTTACGGATCCATGACTGAAGCTTGCATCGA";
    std::string read = ref.substr(5, 30);
    const std::string quals(read.size(), 30);
    std::vector<int32_t> u;
    markUniqueBases(read.data(), quals.data(), 0, (int)read.size(), ref.data(), 5, (int)ref.size(), 30, u);
    ASSERT_EQ(u.size(), 60u);
    for (int k = 0; k < 20; ++k) EXPECT_GE(u[(size_t)k], 0) << k;
    for (int k = 20; k < 30; ++k) EXPECT_EQ(u[(size_t)k], -1) << k;
    // In a homopolymer a shift matches as well: nothing is informative.
    const std::string poly(60, 'A');
    markUniqueBases(poly.data(), quals.data(), 0, 30, poly.data(), 0, 60, 30, u);
    for (int k = 0; k < 30; ++k) EXPECT_EQ(u[(size_t)k], -1) << k;
    // Ten comparable bases or fewer: none.
    markUniqueBases(read.data(), quals.data(), 0, 10, ref.data(), 5, (int)ref.size(), 10, u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(u[(size_t)k], -1);
    // The suffix sums of mismatch qualities.
    std::string mm = read;
    mm[3] = mm[3] == 'A' ? 'C' : 'A';
    int32_t out[30];
    suffixMismatchQuals(mm.data(), quals.data(), 0, 30, ref.data(), 5, (int)ref.size(), 30, out);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[3], 30);
    EXPECT_EQ(out[4], 0);
}

TEST(Zuvurerove, RegionsAreChunkedInsideTheIntervals)
{
    static const char* chr1 = "chr1";
    static const char* chr2 = "chr2";
    const Interval ivs[] = {{chr1, 0, 1000}, {chr1, 1200, 2000}, {chr1, 2100, 5000}, {chr2, 0, 100}};
    std::vector<Interval> out;
    splitByIntervals(2, &ivs[2], Interval{chr1, 900, 2800}, 300, out);
    const std::vector<std::pair<Locus, Locus>> want = {{900, 1000},  {1200, 1500}, {1500, 1800}, {1800, 2000},
                                                       {2100, 2400}, {2400, 2700}, {2700, 2800}};
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].start, want[i].first) << i;
        EXPECT_EQ(out[i].end, want[i].second) << i;
    }
    out.clear();
    splitByIntervals(-1, &ivs[2], Interval{chr1, 900, 2800}, 300, out);
    splitByIntervals(3, &ivs[3], Interval{chr1, 0, 50}, 300, out);
    splitByIntervals(2, &ivs[2], Interval{chr1, 5000, 5100}, 300, out);
    EXPECT_TRUE(out.empty());
}

TEST(Zuvurerove, GivenAllelesLoseSharedBases)
{
    struct Case {
        const char* ref;
        std::vector<const char*> alts;
        const char* wantRef;
        std::vector<const char*> wantAlts;
        Locus shift;
    } cases[] = {
        {"ACG", {"ATG"}, "C", {"T"}, 1},
        {"AT", {"A"}, "AT", {"A"}, 0},
        {"A", {"AT", "A"}, "A", {"AT", "A"}, 0},
        {"GCAT", {"GAT"}, "GC", {"G"}, 0}, // a deletion keeps its anchor base
        {"CAAAT", {"CAT", "CAAT"}, "CAA", {"C", "CA"}, 0},
        {"TTCA", {"TTGA", "TTCC"}, "CA", {"GA", "CC"}, 2},
    };
    for (const Case& c : cases) {
        Allele ref(c.ref, (int32_t)strlen(c.ref));
        std::vector<Allele> alts;
        for (const char* a : c.alts) alts.emplace_back(a, (int32_t)strlen(a));
        Locus pos = 100;
        trimGivenAlleles(ref, alts, pos);
        EXPECT_EQ(std::string(ref.bases, (size_t)ref.length), c.wantRef) << c.ref;
        ASSERT_EQ(alts.size(), c.wantAlts.size());
        for (size_t i = 0; i < alts.size(); ++i)
            EXPECT_EQ(std::string(alts[i].bases, (size_t)alts[i].length), c.wantAlts[i]) << c.ref;
        EXPECT_EQ(pos, 100 + c.shift) << c.ref;
    }
}

// The given records of a region as each caller takes them: the FILTER rule,
// the alternates kept, the shared bases cut (the position moving with a cut
// front), records without a variant and records reaching past the padded
// region.
TEST(Zuvurerove, GivenAllelesOfARegion)
{
    const std::string missing = testutil::missingTools({"bgzip", "tabix"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    testutil::TempDir dir;
    const std::string vcf = dir.write("given.vcf",
                                      "##fileformat=VCFv4.2\n"
                                      "##contig=<ID=c1,length=1000>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                      "c1\t10\t.\tA\tG\t.\tPASS\t.\n" // before the region
                                      "c1\t101\t.\tC\tCT,CTT\t.\t.\t.\n"
                                      "c1\t111\t.\tCTT\tC,CT\t.\tPASS\t.\n"
                                      "c1\t121\t.\tACGT\tACGA\t.\tPASS\t.\n"
                                      "c1\t131\t.\tG\t<NON_REF>\t.\tPASS\t.\n"
                                      "c1\t141\t.\tG\t*,<DEL>,g,,R\t.\tPASS\t.\n"
                                      "c1\t151\t.\tT\tN\t.\tLowQual\t.\n"
                                      "c1\t161\t.\tAC\tAC\t.\tPASS\t.\n"  // no variant
                                      "c1\t199\t.\tTTAA\tT\t.\tPASS\t.\n" // reaches past 200
                                      "c1\t201\t.\tA\tG\t.\tPASS\t.\n");  // after the region
    ASSERT_EQ(0, testutil::run("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz"));
    auto read = [&](const GivenAlleleRules& rules) {
        VCFCache cache(vcf + ".gz");
        cache.setContig("c1");
        cache.advance(0, 1000);
        std::list<std::string> text;
        std::string got;
        readGivenAlleles(cache, 100, 200, 200, rules, text,
                         [&](Locus p, const Allele& ref, const std::vector<Allele>& alts) {
                             got += std::to_string(p) + ":" + std::string(ref.bases, (size_t)ref.length) + ">";
                             for (const Allele& a : alts) got += std::string(a.bases, (size_t)a.length) + ",";
                             got += " ";
                         });
        return got;
    };
    GivenAlleleRules rules;
    EXPECT_EQ(read(rules), "100:C>CT,CTT, 110:CTT>C,CT, 123:T>A, 130:G> 140:G>g, 160:A>A, ");
    rules.includeFiltered = true;
    EXPECT_EQ(read(rules), "100:C>CT,CTT, 110:CTT>C,CT, 123:T>A, 130:G> 140:G>g, 150:T>N, 160:A>A, ");
    rules.skipNonVariant = true;
    EXPECT_EQ(read(rules), "100:C>CT,CTT, 110:CTT>C,CT, 123:T>A, 130:G> 140:G>g, 150:T>N, ");
}

} // namespace
