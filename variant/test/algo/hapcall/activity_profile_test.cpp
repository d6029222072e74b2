// The activity profile's kernel, region cutting and ready mark, and the
// depth and activity queues of the haplotype callers.
#include "algo/hapcall/activity_profile.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Activities of [from, to) with the given values at positions (others 0).
void addPositions(ActivityProfile& p, Locus from, Locus to, const std::vector<std::pair<Locus, double>>& at,
                  const std::vector<std::pair<Locus, int>>& ext = {})
{
    std::vector<double> v(to - from, 0.0);
    std::vector<int32_t> e(to - from, 0);
    for (auto& a : at) v[a.first - from] = a.second;
    for (auto& a : ext) e[a.first - from] = a.second;
    p.addStates(from, to, v.data(), e.data());
}

TEST(ActivityProfile, KernelAndReadyDistance)
{
    ActivityProfile p(50, 17.0, 1e-5);
    ASSERT_EQ(p.kernel().size(), 51u);
    EXPECT_EQ(p.readyDistance(), 100);
    double sum = p.kernel()[0];
    for (size_t i = 1; i < p.kernel().size(); ++i) sum += 2 * p.kernel()[i];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    ActivityProfile flat(0, 17.0, 1e-5);
    EXPECT_TRUE(flat.kernel().empty());
    EXPECT_EQ(flat.readyDistance(), 50);
}

TEST(ActivityProfile, SinglePositionGivesItsKernelReach)
{
    ActivityProfile p(50, 17.0, 1e-5);
    p.reset(0);
    addPositions(p, 0, 2000, {{1000, 1.0}});
    Locus s = 0, e = 0;
    ASSERT_TRUE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 963u);
    EXPECT_EQ(e, 1038u);
    EXPECT_FALSE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, p.ready()); // everything before the ready mark is inactive
}

TEST(ActivityProfile, NothingBeforeReadyOrEarlyInContig)
{
    ActivityProfile p(50, 17.0, 1e-5);
    p.reset(0);
    addPositions(p, 0, 350, {{100, 1.0}});
    Locus s = 1, e = 1;
    // ready = 250 is at or below max_region_size: no region yet.
    EXPECT_FALSE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 0u);
    // The region could still grow while its start + max size is past ready.
    addPositions(p, 350, 420, {});
    EXPECT_FALSE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 63u);
    addPositions(p, 420, 500, {});
    ASSERT_TRUE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 63u);
    EXPECT_EQ(e, 138u);
}

TEST(ActivityProfile, LongRunsAreCutAtMaxSizeOrTheirLowestMinimum)
{
    // A flat run with no local minimum is cut at exactly max size.
    ActivityProfile flat(0, 17.0, 1e-5);
    flat.reset(0);
    std::vector<std::pair<Locus, double>> run;
    for (Locus x = 1000; x < 1500; ++x) run.push_back({x, 0.5});
    addPositions(flat, 0, 3000, run);
    Locus s, e;
    ASSERT_TRUE(flat.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 1000u);
    EXPECT_EQ(e, 1300u);
    ASSERT_TRUE(flat.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 1300u);
    EXPECT_EQ(e, 1500u);
    // Two equal minima past minSize: the later one is the cut.
    ActivityProfile dip(0, 17.0, 1e-5);
    dip.reset(0);
    run.clear();
    for (Locus x = 1000; x < 1500; ++x) run.push_back({x, (x == 1100 || x == 1200) ? 0.1 : 0.5});
    addPositions(dip, 0, 3000, run);
    ASSERT_TRUE(dip.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 1000u);
    EXPECT_EQ(e, 1201u);
    // A short run followed by a gap comes out whole, even below minSize.
    ActivityProfile shortRun(0, 17.0, 1e-5);
    shortRun.reset(0);
    addPositions(shortRun, 0, 3000, {{1000, 0.5}, {1001, 0.5}, {1002, 0.5}});
    ASSERT_TRUE(shortRun.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 1000u);
    EXPECT_EQ(e, 1003u);
}

TEST(ActivityProfile, ExtensionWeighsTheActivityAtItsPosition)
{
    ActivityProfile weighed(0, 17.0, 1e-5), once(0, 17.0, 1e-5);
    weighed.reset(0);
    once.reset(0);
    // Extension 10 at position 5: 10 + min(10, 5) + 1 = 16 additions.
    addPositions(weighed, 0, 20, {{5, 0.25}}, {{5, 10}});
    addPositions(once, 0, 20, {{5, 0.25}});
    EXPECT_DOUBLE_EQ(weighed.value(5), 16 * 0.25);
    EXPECT_DOUBLE_EQ(once.value(5), 0.25);
    EXPECT_DOUBLE_EQ(weighed.value(4), 0.0);
}

TEST(ActivityProfile, FinishDropsWhatLiesBeyondAndReleasesTheRest)
{
    ActivityProfile p(50, 17.0, 1e-5);
    p.reset(0);
    addPositions(p, 0, 1200, {{1000, 1.0}, {1090, 1.0}});
    p.finish(1100);
    EXPECT_EQ(p.value(1100), 0.0);
    EXPECT_GT(p.value(1099), 0.0);
    Locus s, e;
    ASSERT_TRUE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 963u);
    EXPECT_EQ(e, 1038u);
    ASSERT_TRUE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 1053u);
    EXPECT_EQ(e, 1100u);
    EXPECT_FALSE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, UINT32_MAX);
}

TEST(DepthQueue, MinWindowMean)
{
    DepthQueue q;
    q.reset(1000, 100);
    EXPECT_EQ(q.base(), 950u);
    std::vector<int32_t> d(100, 30);
    q.assign(950, 1050, d.data());
    EXPECT_EQ(q.minWindowMean(1000, 1050), 0); // no more than one window of values
    std::vector<int32_t> more(400, 30);
    more[200] = 0; // one position of depth 0 lowers a window's sum by 30
    q.assign(1050, 1450, more.data());
    EXPECT_EQ(q.minWindowMean(1100, 1200), 30);
    EXPECT_EQ(q.minWindowMean(1200, 1300), 30); // (100 + 2970 - 1) / 100 rounds up
    more.assign(400, 31);
    q.assign(1050, 1450, more.data());
    EXPECT_EQ(q.minWindowMean(1100, 1200), 31);
    q.popTo(1300);
    EXPECT_EQ(q.base(), 1250u);
    EXPECT_EQ(q.size(), 200u);
}

TEST(ActivityQueue, CopyHoldsNegatedValuesWhereKnown)
{
    ActivityQueue q;
    q.reset(100);
    const double p[] = {0.5, -2.0, 0.0};
    q.assign(100, 103, p);
    std::vector<double> out;
    q.copy(98, 105, out);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[2], -0.5);
    EXPECT_EQ(out[3], 2.0);
    EXPECT_EQ(out[6], 0.0);
    q.popTo(102);
    q.copy(100, 103, out);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
}

} // namespace
