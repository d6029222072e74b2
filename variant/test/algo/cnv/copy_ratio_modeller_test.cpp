/*
 * Checks CopyRatioModeller, which takes copy ratios grouped by segment through initialize and then
 * draws chains with runMCMC from a JavaUtil::Random. The draws fill varianceSamples, meanSamples
 * and outlierFlagSamples. segmentMeanPosteriors, variancePosterior and outlierProbabilityPosterior
 * summarise those chains. initialize comes before runMCMC, and variancePosterior of an empty chain
 * throws InvalidArgument. The helpers simulate segments of known means with planted outliers and
 * set one fixed generator state, so the same data and start give the same chain.
 */
#include "algo/cnv/copy_ratio_modeller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/error.h"

namespace {

// Segments of copy ratios around known means with one variance, and a few
// far outliers at known places.
std::vector<std::vector<double>> simulate(const std::vector<double>& means, int perSegment, double sd,
                                          std::vector<std::pair<size_t, size_t>>* outliers)
{
    // Seed 11 makes the noise identical on every call, which lets tests build the same data twice.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, sd);
    std::vector<std::vector<double>> out;
    for (size_t i = 0; i < means.size(); ++i) {
        std::vector<double> v;
        for (int k = 0; k < perSegment; ++k) v.push_back(means[i] + noise(rng));
        out.push_back(v);
    }
    if (outliers != nullptr) {
        // Each listed (segment, index) pair is overwritten with 6.0, far above the means of 0.5 to
        // 1.5 at a noise sd of 0.1.
        for (auto [i, k] : *outliers) out[i][k] = 6.0;
    }
    return out;
}

// Sets the generator to one fixed state, so each call returns a generator that gives the same
// draws.
JavaUtil::Random seeded()
{
    JavaUtil::Random rng;
    rng.setState(0x5DEECE647LL);
    return rng;
}

} // namespace

TEST(CopyRatioModellerTest, RecoversMeansVarianceAndOutliers)
{
    const std::vector<double> means = {1.0, 1.5, 0.5, 1.0};
    std::vector<std::pair<size_t, size_t>> outliers = {{0, 7}, {2, 30}, {3, 3}};
    CopyRatioModeller m;
    m.initialize(simulate(means, 60, 0.1, &outliers));
    // Four segments of 60 targets make 240.
    EXPECT_EQ(m.targetCount, 240);
    // The largest value is the planted 6.0.
    EXPECT_EQ(m.maxValue, 6.0);
    JavaUtil::Random rng = seeded();
    // 100 draws with a burn-in of 50 keep 50 samples per chain; ChainLengths shows other lengths.
    m.runMCMC(rng, 100, 50);
    ASSERT_EQ(m.varianceSamples.size(), 50u);
    ASSERT_EQ(m.meanSamples.size(), 50u);
    const std::vector<PosteriorSummary> post = m.segmentMeanPosteriors(0.05);
    ASSERT_EQ(post.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Each segment's mode lies within 0.04 of its simulated mean, and its summary's lower
        // bound is below its upper.
        EXPECT_NEAR(post[i].mode, means[i], 0.04) << i;
        EXPECT_LT(post[i].lower, post[i].upper) << i;
    }
    // The outliers are flagged and kept out of the variance.
    EXPECT_NEAR(std::sqrt(m.variancePosterior(0.05).mode), 0.1, 0.015);
    // The last stored draw's flags must mark all three planted outliers, with at most five other
    // targets flagged beside them.
    const auto& flags = m.outlierFlagSamples.back();
    for (auto [i, k] : outliers) EXPECT_TRUE(flags[i][k]) << i << " " << k;
    size_t flagged = 0;
    for (const auto& seg : flags)
        for (bool f : seg) flagged += f ? 1 : 0;
    EXPECT_LE(flagged, 8u);
    // Three of 240 targets are outliers, a rate near 0.0125, so the probability's mode stays under
    // 0.1.
    EXPECT_LT(m.outlierProbabilityPosterior(0.05).mode, 0.1);

    // The same start repeats every draw.
    CopyRatioModeller again;
    again.initialize(simulate(means, 60, 0.1, &outliers));
    JavaUtil::Random rng2 = seeded();
    again.runMCMC(rng2, 100, 50);
    EXPECT_EQ(again.meanSamples, m.meanSamples);
    EXPECT_EQ(again.varianceSamples, m.varianceSamples);
}

TEST(CopyRatioModellerTest, EmptyAndSingleTargetSegments)
{
    // A segment of one target leaves the starting variance that of the
    // others: nothing turns NaN.
    std::vector<std::vector<double>> values = simulate({1.0, 2.0}, 30, 0.1, nullptr);
    CopyRatioModeller base;
    base.initialize(values);
    values.insert(values.begin() + 1, std::vector<double>{1.4});
    CopyRatioModeller one;
    one.initialize(values);
    // The single value 1.4 adds no spread, so the starting variance is the same as without it.
    EXPECT_EQ(one.initialVariance, base.initialVariance);
    JavaUtil::Random rng = seeded();
    one.runMCMC(rng, 60, 10);
    for (const PosteriorSummary& p : one.segmentMeanPosteriors(0.05)) EXPECT_TRUE(std::isfinite(p.mode));
    EXPECT_TRUE(std::isfinite(one.variancePosterior(0.05).mode));

    // Only single-target segments: the spread of all values.
    CopyRatioModeller singles;
    singles.initialize({{1.0}, {3.0}});
    // Sample variance of 1.0 and 3.0: mean 2, squared deviations 1 + 1, divided by n - 1 = 1,
    // gives 2.0.
    EXPECT_EQ(singles.initialVariance, 2.0);

    // A segment without targets has a NaN mean throughout, an undefined
    // summary, and draws nothing: the other segments' chains are unchanged.
    std::vector<std::vector<double>> withEmpty = simulate({1.0, 2.0}, 30, 0.1, nullptr);
    withEmpty.insert(withEmpty.begin() + 1, std::vector<double>{});
    CopyRatioModeller a, b;
    a.initialize(simulate({1.0, 2.0}, 30, 0.1, nullptr));
    b.initialize(withEmpty);
    b.meanSliceWidth = a.meanSliceWidth; // the width counts segments
    JavaUtil::Random ra = seeded(), rb = seeded();
    a.runMCMC(ra, 40, 5);
    b.runMCMC(rb, 40, 5);
    // Equal generator states after both runs show the empty segment took no random draws.
    EXPECT_EQ(ra.state, rb.state);
    for (size_t s = 0; s < a.meanSamples.size(); ++s) {
        // Past the empty segment b's indices are shifted by one, so b's 0 and 2 match a's 0 and 1.
        EXPECT_EQ(b.meanSamples[s][0], a.meanSamples[s][0]);
        EXPECT_TRUE(std::isnan(b.meanSamples[s][1]));
        EXPECT_EQ(b.meanSamples[s][2], a.meanSamples[s][1]);
    }
    EXPECT_FALSE(b.segmentMeanPosteriors(0.05)[1].defined());
}

TEST(CopyRatioModellerTest, ChainLengths)
{
    struct Case {
        int32_t samples, burnIn;
        size_t stored;
    };
    // Stored draws are those after the burn-in, and the first draw is never stored: 10 samples
    // with burn-in 0 or 1 both keep 9, 10 with 5 keep 5, 10 with 10 and 1 with 0 keep none.
    for (const Case& c : {Case{1, 0, 0}, Case{0, 0, 0}, Case{10, 0, 9}, Case{10, 1, 9}, Case{10, 5, 5}, Case{10, 9, 1},
                          Case{10, 10, 0}}) {
        CopyRatioModeller m;
        m.initialize(simulate({1.0}, 10, 0.1, nullptr));
        JavaUtil::Random rng = seeded();
        m.runMCMC(rng, c.samples, c.burnIn);
        EXPECT_EQ(m.varianceSamples.size(), c.stored) << c.samples << " " << c.burnIn;
        EXPECT_EQ(m.meanSamples.size(), c.stored);
        if (c.stored == 0) {
            // An empty chain has no summary, so asking for one throws.
            EXPECT_THROW(m.variancePosterior(0.05), InvalidArgument);
        }
    }
}
