/*
 * Tests for AllelicFractionModeller. Sites are simulated per segment, and the modeller is
 * initialized from the per-segment site counts and an AllelicFraction, starting at that model's
 * fit. runMCMC then draws with a seeded JavaUtil::Random. The tests check that the posteriors
 * recover the simulated parameters and that a segment without sites takes no random draws and
 * yields NaN samples.
 */
#include "algo/cnv/allelic_fraction_modeller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "algo/cnv/allele_fraction_model.h"

namespace {

// Sites drawn from the model: per segment a minor fraction (none: an empty
// segment), per site a bias from a gamma distribution (mean 1.1) and a
// random minor allele.
void simulate(AllelicFraction& af, const std::vector<double>& fractions, int perSegment, int depth)
{
    std::mt19937 rng(3);
    // The shape is 121 and the scale 1.1/121, so the mean is 1.1 and the variance 121 *
    // (1.1/121)^2 = 0.01.
    std::gamma_distribution<double> bias(121.0, 1.1 / 121.0);
    af.sites.clear();
    af.segments.clear();
    uint32_t pos = 100;
    for (double f : fractions) {
        AllelicFraction::SiteRange range;
        range.first = static_cast<int32_t>(af.sites.size());
        // f == f is false for NaN, so a NaN fraction produces an empty site range.
        for (int k = 0; f == f && k < perSegment; ++k) {
            const bool refMinor = rng() % 2 == 0;
            const double lambda = bias(rng);
            const double refShare = refMinor ? f : 1 - f;
            // A reference read is weighted by lambda against the alternate share.
            const double pRef = refShare * lambda / (refShare * lambda + (1 - refShare));
            std::binomial_distribution<int> ref(depth, pRef);
            const int r = ref(rng);
            // Positions step by 100 from 200 and keep rising across segments.
            af.sites.push_back(HetSite{"chr1", pos += 100, r, depth - r});
        }
        range.end = static_cast<int32_t>(af.sites.size());
        af.segments.push_back(range);
    }
}

// These per-segment site counts are what initialize receives.
std::vector<int32_t> counts(const AllelicFraction& af)
{
    std::vector<int32_t> out;
    for (const auto& r : af.segments) out.push_back(r.size());
    return out;
}

// Both chains start from the same fixed state, so their draws can be compared one for one.
JavaUtil::Random seeded()
{
    JavaUtil::Random rng;
    rng.setState(0x5DEECE647LL);
    return rng;
}

} // namespace

TEST(AllelicFractionModellerTest, RecoversTheMinorFractions)
{
    const std::vector<double> truth = {0.5, 0.3, 0.1};
    AllelicFraction af;
    simulate(af, truth, 60, 80);
    AllelicFractionModeller m;
    m.initialize(counts(af), &af);
    // The chain starts at the maximum-likelihood fit and draws nothing yet.
    EXPECT_EQ(m.meanBias, af.meanBias);
    EXPECT_EQ(m.minorFractions, af.minorFractions);
    EXPECT_EQ(m.minorFractionSliceWidths.size(), 3u);
    JavaUtil::Random rng = seeded();
    // 200 and 100 leave 100 samples, just as 30 and 1 below leave 29.
    m.runMCMC(rng, 200, 100);
    ASSERT_EQ(m.minorFractionSamples.size(), 100u);
    const std::vector<PosteriorSummary> post = m.minorFractionPosteriors(0.05);
    for (size_t i = 0; i < truth.size(); ++i) EXPECT_NEAR(post[i].mode, truth[i], 0.03) << i;
    EXPECT_NEAR(m.meanBiasPosterior(0.05).mode, 1.1, 0.08);
    const PosteriorSummary v = m.biasVariancePosterior(0.05);
    EXPECT_GE(v.lower, 0);
    EXPECT_LE(v.upper, 1);
    EXPECT_LE(m.outlierProbabilityPosterior(0.05).upper, 0.1);
    // The model's minor fractions follow the chain.
    EXPECT_EQ(af.minorFractions, m.minorFractions);
}

TEST(AllelicFractionModellerTest, SegmentWithoutSitesDrawsNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AllelicFraction plain, holed;
    simulate(plain, {0.4, 0.2}, 40, 60);
    simulate(holed, {0.4, nan, 0.2}, 40, 60);
    AllelicFractionModeller a, b;
    a.initialize(counts(plain), &plain);
    b.initialize(counts(holed), &holed);
    JavaUtil::Random ra = seeded(), rb = seeded();
    a.runMCMC(ra, 30, 1);
    b.runMCMC(rb, 30, 1);
    ASSERT_EQ(b.minorFractionSamples.size(), 29u);
    // Equal generator states after both runs show that the empty segment took no draws. As a
    // result, segment 2 of holed matches segment 1 of plain sample for sample.
    EXPECT_EQ(ra.state, rb.state);
    EXPECT_EQ(a.meanBiasSamples, b.meanBiasSamples);
    for (size_t s = 0; s < a.minorFractionSamples.size(); ++s) {
        EXPECT_EQ(b.minorFractionSamples[s][0], a.minorFractionSamples[s][0]);
        EXPECT_TRUE(std::isnan(b.minorFractionSamples[s][1]));
        EXPECT_EQ(b.minorFractionSamples[s][2], a.minorFractionSamples[s][1]);
    }
    // With only NaN samples, the empty segment's posterior is undefined.
    EXPECT_FALSE(b.minorFractionPosteriors(0.05)[1].defined());
}
