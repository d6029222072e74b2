#include <gtest/gtest.h>

#include <random>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/neighbour_affinity.h"
#include "algo/cnv/segmentation.h"
#include "base/brent_optimizer.h"
#include "base/error.h"
#include "support/test_util.h"

TEST(SnpSegmentationTest, SitesGroupedByContigAndPrepared)
{
    AllelicFraction af;
    // chr2, chr10, chr1 in input order, chr2 in two runs.
    af.inputSites = {
        {"chr2", 5, 10, 9}, {"chr10", 7, 60, 20}, {"chr2", 9, 8, 8}, {"chr1", 99, 7, 5}, {"chr1", 150, 11, 0}};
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
    EXPECT_EQ(mergeRandom().state, 0x5DEECE647ULL);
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

namespace {

// chr2: 40 sites at minor fraction 0.5, then 40 at 0.15 (depth 100);
// chr1: 30 sites at 0.5.  The minor allele is drawn per site.
void simulate(AllelicFraction& af)
{
    std::mt19937 rng(21);
    auto add = [&](const char* contig, uint32_t pos, double minor) {
        const bool refMinor = rng() % 2 == 0;
        std::binomial_distribution<int> ref(100, refMinor ? minor : 1 - minor);
        const int r = ref(rng);
        af.inputSites.push_back(HetSite{contig, pos, r, 100 - r});
    };
    for (uint32_t k = 0; k < 80; ++k) add("chr2", 1000 + 100 * k, k < 40 ? 0.5 : 0.15);
    for (uint32_t k = 0; k < 30; ++k) add("chr1", 1000 + 100 * k, 0.5);
}

} // namespace

TEST(SnpSegmentationTest, CutsWhereTheMinorFractionChanges)
{
    testutil::TempDir dir("rv_snpseg");
    tncnvDebugLevel = 0;
    AllelicFraction af;
    simulate(af);
    af.debugPrefix = dir.path + "/out";
    af.groupSitesByContig();
    af.prepareSites();
    af.runSnpSegmentation(25);
    // chr1 first: one segment; chr2 cut at its 40th site.
    ASSERT_EQ(af.segments.size(), 3u);
    EXPECT_EQ(af.segments[0].first, 0);
    EXPECT_EQ(af.segments[0].end, 30);
    EXPECT_EQ(af.segments[1].end, 70);
    EXPECT_EQ(af.segments[2].end, 110);
    EXPECT_EQ(af.segmentation->size, 110);
    // The parameters were fitted between the passes, and the minor
    // fractions follow the segments.
    EXPECT_NE(af.meanBias, 1.0);
    EXPECT_EQ(af.minorFractions.size(), 3u);
    EXPECT_GE(af.segmentationPasses, 2);
    // Without the debug level no file is written.
    EXPECT_FALSE(testutil::fileExists(dir.path + "/out_segmentation_signal_1"));

    // One pass only: no parameter fit.
    AllelicFraction once;
    simulate(once);
    once.groupSitesByContig();
    once.prepareSites();
    once.runSnpSegmentation(1);
    EXPECT_EQ(once.segmentationPasses, 1);
    EXPECT_EQ(once.meanBias, 1.0);
    EXPECT_EQ(once.segments.size(), 3u);
}

TEST(SnpSegmentationTest, DebugFilesGoNextToTheOutput)
{
    testutil::TempDir dir("rv_snpseg");
    AllelicFraction af;
    simulate(af);
    af.debugPrefix = dir.path + "/run";
    af.groupSitesByContig();
    af.prepareSites();
    tncnvDebugLevel = 1;
    af.runSnpSegmentation(1);
    tncnvDebugLevel = 0;
    const std::vector<std::string> signal = testutil::lines(testutil::slurp(dir.path + "/run_segmentation_signal_1"));
    ASSERT_EQ(signal.size(), 110u);
    EXPECT_EQ(signal[0].substr(0, 10), "chr1\t1000\t");
    const std::vector<std::string> segments = testutil::lines(testutil::slurp(dir.path + "/run_segments_1"));
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0], "chr1\t1000\t3900\t30");
    EXPECT_EQ(segments[2], "chr2\t5000\t8900\t40");

    // An output directory that is not there fails the pass.
    AllelicFraction bad;
    simulate(bad);
    bad.debugPrefix = dir.path + "/none/run";
    bad.groupSitesByContig();
    bad.prepareSites();
    tncnvDebugLevel = 1;
    EXPECT_THROW(bad.runSnpSegmentation(1), RuntimeError);
    tncnvDebugLevel = 0;
}
