#include "algo/cnv/allele_fraction_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// The log of the integral over lambda of
// f^a (1 - f)^r lambda^r / (f + (1 - f) lambda)^n times the gamma density
// (shape alpha, rate beta), by the trapezoid rule on a fine grid.
double integratedSite(int a, int r, double alpha, double beta, double f)
{
    const int n = a + r;
    const double h = 1e-4;
    double sum = 0;
    for (double l = h; l < 10; l += h) {
        const double logGamma = alpha * std::log(beta) - std::lgamma(alpha) + (alpha - 1) * std::log(l) - beta * l;
        const double logLik = a * std::log(f) + r * std::log(1 - f) + r * std::log(l) - n * std::log(f + (1 - f) * l);
        sum += std::exp(logGamma + logLik);
    }
    return std::log(sum * h);
}

// Sites drawn from the model: per segment a minor fraction, per site a bias
// from a gamma distribution and a random minor allele.
void simulate(AllelicFraction& af, const std::vector<double>& fractions, int perSegment, int depth, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::gamma_distribution<double> bias(121.0, 1.1 / 121.0); // mean 1.1, variance 0.01
    af.sites.clear();
    af.segments.clear();
    uint32_t pos = 100;
    for (double f : fractions) {
        AllelicFraction::SiteRange range;
        range.first = static_cast<int32_t>(af.sites.size());
        for (int k = 0; k < perSegment; ++k) {
            const bool refMinor = rng() % 2 == 0;
            const double lambda = bias(rng);
            const double refShare = refMinor ? f : 1 - f;
            // A reference read is drawn lambda times as often.
            const double pRef = refShare * lambda / (refShare * lambda + (1 - refShare));
            std::binomial_distribution<int> ref(depth, pRef);
            const int r = ref(rng);
            af.sites.push_back(HetSite{"chr1", pos += 100, r, depth - r});
        }
        range.end = static_cast<int32_t>(af.sites.size());
        af.segments.push_back(range);
    }
}

} // namespace

TEST(AllelicFractionTest, SiteLikelihoods)
{
    // At bias 1 either allele may be the minor one, each half the time (the
    // binomial coefficient left out).
    for (auto [a, r, f] : {std::tuple{3, 17, 0.2}, {10, 10, 0.45}, {0, 12, 0.1}, {12, 0, 0.3}}) {
        const double want = std::log(std::pow(f, r) * std::pow(1 - f, a) + std::pow(1 - f, r) * std::pow(f, a));
        EXPECT_NEAR(siteLogLikelihood(a, r, 1.0, f), want, 1e-9) << a << " " << r << " " << f;
    }
    // A zero count at a bound: the other count decides, no NaN.
    EXPECT_EQ(siteLogLikelihood(0, 12, 1.0, 0.0), 0.0);
    EXPECT_EQ(siteLogLikelihood(7, 0, 1.0, 0.0), 0.0);

    // The bias integrated out by Laplace's method is close to the integral.
    for (auto [a, r, f] : {std::tuple{20, 25, 0.45}, {8, 30, 0.2}, {40, 12, 0.7}}) {
        const double alpha = 1.0 / 0.1, beta = 1.0 / 0.1; // mean 1, variance 0.1
        EXPECT_NEAR(marginalSiteLogLikelihood(a, r, alpha, beta, f), integratedSite(a, r, alpha, beta, f), 0.02)
            << a << " " << r << " " << f;
    }
}

TEST(AllelicFractionTest, SegmentsAndPerSiteFractions)
{
    AllelicFraction af;
    af.sites = {{"chr1", 1, 10, 10}, {"chr1", 2, 17, 3}, {"chr1", 3, 4, 16}, {"chr1", 4, 0, 0}};
    af.segments = {{0, 3}, {3, 3}};
    // A segment without sites adds nothing and starts at one half.
    af.initMinorFractions();
    ASSERT_EQ(af.minorFractions.size(), 2u);
    EXPECT_EQ(af.minorFractions[1], 0.5);
    EXPECT_GT(af.minorFractions[0], 0.15);
    EXPECT_LT(af.minorFractions[0], 0.35);
    EXPECT_EQ(af.segmentLogLikelihood(1, 1.0, 0.1, 0.01, 0.3), 0.0);
    EXPECT_EQ(af.logLikelihood(1.0, 0.1, 0.01), af.segmentLogLikelihood(0, 1.0, 0.1, 0.01, af.minorFractions[0]));
    // Either allele may be the minor one.
    for (double f : {0.1, 0.27, 0.4})
        EXPECT_NEAR(af.segmentLogLikelihood(0, 1.1, 0.05, 0.02, f), af.segmentLogLikelihood(0, 1.1, 0.05, 0.02, 1 - f),
                    1e-9);

    // Per site: the minor fraction of the counts; a site without reads 0.5.
    const std::vector<double> est = af.siteMinorFractions(1.0);
    ASSERT_EQ(est.size(), 4u);
    EXPECT_NEAR(est[0], 0.5, 0.01);
    EXPECT_NEAR(est[1], 0.15, 0.01);
    EXPECT_NEAR(est[2], 0.2, 0.01);
    EXPECT_EQ(est[3], 0.5);
    // The cache answers at its bias only.
    af.siteFractionCache = {0.11, 0.12, 0.13, 0.14};
    EXPECT_EQ(af.siteMinorFractions(1.0), af.siteFractionCache);
    EXPECT_EQ(af.siteMinorFractions(1.0 + 2e-8), est);
    // A larger reference bias moves the estimates of reference-heavy sites.
    EXPECT_GT(af.siteMinorFractions(1.5)[1], est[1]);
}

TEST(AllelicFractionTest, EstimatesRecoverTheSimulatedParameters)
{
    AllelicFraction af;
    const std::vector<double> truth = {0.5, 0.2, 0.35, 0.1};
    simulate(af, truth, 150, 60, 3);
    af.estimateParameters();
    ASSERT_EQ(af.minorFractions.size(), truth.size());
    for (size_t i = 0; i < truth.size(); ++i) EXPECT_NEAR(af.minorFractions[i], truth[i], 0.03) << i;
    EXPECT_NEAR(af.meanBias, 1.1, 0.06);
    EXPECT_LT(af.outlierProbability, 0.02);
    // The fitted parameters are a maximum: moving any of them lowers the
    // likelihood.
    const double best = af.logLikelihood(af.meanBias, af.biasVariance, af.outlierProbability);
    EXPECT_GT(best, af.logLikelihood(af.meanBias * 1.1, af.biasVariance, af.outlierProbability));
    EXPECT_GT(best, af.logLikelihood(af.meanBias * 0.9, af.biasVariance, af.outlierProbability));
    EXPECT_GT(best, af.logLikelihood(af.meanBias, af.biasVariance * 2 + 0.01, af.outlierProbability));
}
