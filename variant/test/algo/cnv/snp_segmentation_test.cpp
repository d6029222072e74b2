#include <gtest/gtest.h>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/neighbour_affinity.h"
#include "base/brent_optimizer.h"

TEST(SnpSegmentationTest, SitesGroupedByContigAndPrepared)
{
    AllelicFraction af;
    // chr2, chr10, chr1 in input order, chr2 in two runs.
    af.inputSites = {{"chr2", 5, 10, 9}, {"chr10", 7, 60, 20}, {"chr2", 9, 8, 8}, {"chr1", 99, 7, 5},
                     {"chr1", 150, 11, 0}};
    af.groupSitesByContig();
    std::vector<std::string> order;
    for (const HetSite& s : af.sites) order.push_back(s.contig + ":" + std::to_string(s.position));
    EXPECT_EQ(order, (std::vector<std::string>{"chr1:99", "chr1:150", "chr10:7", "chr2:5", "chr2:9"}));
    EXPECT_EQ(af.sortedContigNames, (std::vector<std::string>{"chr1", "chr10", "chr2"}));

    mergeRandom().setSeed(7);
    afOptimizer().maxIterations = 5;
    af.prepareSites();
    ASSERT_EQ(af.probes.size(), 5u);
    EXPECT_EQ(af.probes[0]->name, "chr1_99");
    EXPECT_EQ(std::string(af.probes[0]->contig), "chr1");
    EXPECT_EQ(af.probes[0]->start, 99u);
    EXPECT_EQ(af.probes[0]->stop, 100u);
    EXPECT_EQ(afOptimizer().maxIterations, 1000);
    EXPECT_EQ(mergeRandom().state, 0x5DEECE647LL);
    // One estimate per site at the start bias: a site without the
    // alternative allele near 0, one with equal counts at 0.5, a skewed deep
    // one near its minor share.
    ASSERT_EQ(af.siteFractionCache.size(), 5u);
    EXPECT_NEAR(af.siteFractionCache[1], 0, 0.01);
    EXPECT_NEAR(af.siteFractionCache[4], 0.5, 0.01);
    EXPECT_NEAR(af.siteFractionCache[2], 0.25, 0.01);
    // The cache serves its own bias only.
    af.siteFractionCache[0] = 0.123;
    EXPECT_EQ(af.siteMinorFractions(1.0)[0], 0.123);
    EXPECT_NE(af.siteMinorFractions(1.0 + 2e-8)[0], 0.123);
}
