// The somatic likelihood model: digamma, the evidence and allele odds on
// small read sets, and the fit's behaviour on reads that give it nothing
// to converge on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algo/somatic/somatic_likelihood_model.h"

using M = SomaticLikelihoodModel;

TEST(SomaticLikelihoodModel, DigammaMatchesKnownValues)
{
    EXPECT_NEAR(M::digamma(1.0), -0.5772156649015329, 1e-12);
    EXPECT_NEAR(M::digamma(0.5), -0.5772156649015329 - 2 * std::log(2.0), 1e-12);
    // psi(x + 1) = psi(x) + 1/x on both sides of the series threshold.
    for (double x : {3.3, 48.5, 49.0, 120.0}) EXPECT_NEAR(M::digamma(x + 1), M::digamma(x) + 1 / x, 1e-12) << x;
    EXPECT_NEAR(M::digamma(1e-6), -0.5772156649015329 - 1e6, 1e-6);
}

TEST(SomaticLikelihoodModel, EvidenceAndOdds)
{
    // No reads: the posterior is the prior, evidence and odds are 0.
    std::vector<double> odds;
    M::alleleLog10Odds(0, 2, {}, odds);
    ASSERT_EQ(odds.size(), 1u);
    EXPECT_DOUBLE_EQ(odds[0], 0.0);
    // One allele: no odds at all.
    M::alleleLog10Odds(3, 1, {0, 0, 0}, odds);
    EXPECT_TRUE(odds.empty());

    // 20 reference reads and 5 clear alternate reads: the alternate is
    // present (large odds); with no alternate reads it is absent.
    std::vector<double> L;
    for (int r = 0; r < 25; ++r) {
        L.push_back(r < 20 ? 0.0 : -4.0);
        L.push_back(r < 20 ? -4.0 : 0.0);
    }
    M::alleleLog10Odds(25, 2, L, odds);
    ASSERT_EQ(odds.size(), 1u);
    EXPECT_GT(odds[0], 10.0);
    std::vector<double> refOnly(L.begin(), L.begin() + 40);
    M::alleleLog10Odds(20, 2, refOnly, odds);
    EXPECT_LT(odds[0], 0.0);

    // The fit: posterior pseudocounts are the prior plus the reads'
    // responsibilities (about 21 and 6 here).
    std::vector<double> lin(L.size()), post;
    for (size_t i = 0; i < L.size(); ++i) lin[i] = std::pow(10.0, L[i]);
    EXPECT_LE(M::getAlleleFractionsPosterior(25, 2, lin, {1.0, 1.0}, post), M::kMaxIterations);
    EXPECT_NEAR(post[0], 21.0, 0.01);
    EXPECT_NEAR(post[1], 6.0, 0.01);
}

TEST(SomaticLikelihoodModel, ReadsThatUnderflowStillGiveAFiniteEvidence)
{
    // Every linear likelihood of the second read underflows to 0: scaling per
    // read keeps its responsibilities defined.
    const std::vector<double> L = {0.0, -3.0, -400.0, -401.0};
    std::vector<double> odds;
    M::alleleLog10Odds(2, 2, L, odds);
    ASSERT_EQ(odds.size(), 1u);
    EXPECT_TRUE(std::isfinite(odds[0])) << odds[0];
}

TEST(SomaticLikelihoodModel, TheFitStopsAtItsIterationCap)
{
    // Reads that barely tell the alleles apart need many updates: with a
    // cap of 3 the fit ends there, warns once, and keeps its last estimate.
    std::vector<double> lin;
    for (int r = 0; r < 200; ++r) {
        lin.push_back(1.0);
        lin.push_back(r % 3 == 0 ? 1.3 : 0.8);
    }
    std::vector<double> capped, full;
    testing::internal::CaptureStderr();
    const int n = M::getAlleleFractionsPosterior(200, 2, lin, {1.0, 1.0}, capped, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 4);
    EXPECT_NE(err.find("did not converge"), std::string::npos) << err;
    const int m = M::getAlleleFractionsPosterior(200, 2, lin, {1.0, 1.0}, full);
    EXPECT_GT(m, 3);
    EXPECT_LE(m, M::kMaxIterations);
    EXPECT_NEAR(capped[0] + capped[1], full[0] + full[1], 1e-9); // each update sums to reads + prior
}
