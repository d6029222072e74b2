/*
 * Tests the log10-space arithmetic: approximate and exact sums of log values, normalization in
 * linear or log form, cached logs and log factorials, binomial terms, and the precomputed quality
 * tables in double and float. The tables come from shared accessors (mathTables, mathTablesFloat),
 * and calls such as ensureLog10Cache grow them, so the cache-size checks see whatever earlier
 * calls left behind. Edge inputs (-inf, 0, negatives, k > n, probabilities just above 1) are
 * pinned to -inf, NaN or exact values.
 */
#include "base/log_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {
const double kInf = std::numeric_limits<double>::infinity();
// log10(2) ≈ 0.30103 is how far the log sum of two equal terms lies above each term.
const double kLog2 = std::log10(2.0);
} // namespace

TEST(ApproximateLog10Sum, TableEdges)
{
    // Equal inputs hit the Jacobian table's first entry, log10(2).
    EXPECT_DOUBLE_EQ(approximateLog10SumLog10(-1.0, -1.0), -1.0 + kLog2);
    // A gap of 8 returns the larger value exactly, while a gap of 7.5 still adds its small
    // correction.
    EXPECT_EQ(approximateLog10SumLog10(0.0, -8.0), 0.0);
    EXPECT_EQ(approximateLog10SumLog10(-8.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(approximateLog10SumLog10(0.0, -7.5), std::log10(1.0 + std::pow(10.0, -7.5)));
    // A -inf operand returns the other value unchanged, and two -inf give -inf, not NaN.
    EXPECT_EQ(approximateLog10SumLog10(-3.25, -kInf), -3.25);
    EXPECT_EQ(approximateLog10SumLog10(-kInf, -3.25), -3.25);
    EXPECT_EQ(approximateLog10SumLog10(-kInf, -kInf), -kInf);
    EXPECT_FLOAT_EQ(approximateLog10SumLog10(-1.0f, -1.0f), float(-1.0 + kLog2));
    EXPECT_EQ(approximateLog10SumLog10(2.0f, -std::numeric_limits<float>::infinity()), 2.0f);
}

TEST(ApproximateLog10Sum, CloseToExactOverRandomPairs)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-30.0, 5.0);
    for (int i = 0; i < 20000; ++i) {
        // b is never above a and lies up to 35/3 ≈ 11.7 below it, so the gaps cross the cutoff of
        // 8. c is drawn independently for the three-term form, whose two approximations get a
        // wider tolerance.
        double a = u(rng), b = a - std::fabs(u(rng) - u(rng)) / 3.0, c = u(rng);
        double exact = std::log10(std::pow(10.0, a) + std::pow(10.0, b));
        ASSERT_NEAR(approximateLog10SumLog10(a, b), exact, 2.6e-5) << a << " " << b;
        ASSERT_NEAR(approximateLog10SumLog10(float(a), float(b)), exact, 1e-4) << a << " " << b;
        double exact3 = std::log10(std::pow(10.0, a) + std::pow(10.0, b) + std::pow(10.0, c));
        ASSERT_NEAR(approximateLog10SumLog10(a, b, c), exact3, 6e-5);
    }
}

TEST(Log10SumLog10, RangesAndDegenerateCases)
{
    std::vector<double> v = {-1.0, -2.0, -0.5, -300.0};
    double exact = std::log10(0.1 + 0.01 + std::pow(10.0, -0.5) + 1e-300);
    EXPECT_DOUBLE_EQ(log10SumLog10(v), exact);
    EXPECT_DOUBLE_EQ(log10SumLog10(v.data(), v.data() + v.size()), exact);
    // The start index 1 skips -1.0.
    EXPECT_DOUBLE_EQ(log10SumLog10(v, 1), std::log10(0.01 + std::pow(10.0, -0.5) + 1e-300));
    // Bounds are half-open, so [0, 2) sums 0.1 + 0.01 = 0.11, and [2, 2) is empty and gives -inf.
    EXPECT_DOUBLE_EQ(log10SumLog10(v, 0, 2), std::log10(0.11));
    EXPECT_EQ(log10SumLog10(v, 2, 2), -kInf);
    // Far below the double range the maximum keeps the sum finite.
    std::vector<double> tiny = {-1000.0, -1000.0};
    // 10^-1000 underflows to 0 in double, so the result shows the maximum was factored out before
    // the sum.
    EXPECT_DOUBLE_EQ(log10SumLog10(tiny), -1000.0 + kLog2);
    std::vector<double> none = {-kInf, -kInf};
    EXPECT_EQ(log10SumLog10(none), -kInf);
    std::vector<float> f = {-1.0f, -1.0f};
    EXPECT_FLOAT_EQ(log10SumLog10(f), float(-1.0 + kLog2));
}

TEST(NormalizeLog10, ThreeModes)
{
    std::vector<double> a = {0.0, 0.0};
    // Both flags clear gives linear probabilities that sum to 1.
    normalizeLog10(a, false, false);
    EXPECT_DOUBLE_EQ(a[0], 0.5);
    EXPECT_DOUBLE_EQ(a[1], 0.5);
    a = {0.0, 0.0};
    // Setting the second flag keeps the result as log10, so each value becomes log10(1/2).
    normalizeLog10(a, true, false);
    EXPECT_DOUBLE_EQ(a[0], -kLog2);
    EXPECT_DOUBLE_EQ(a[1], -kLog2);
    a = {0.0, 0.0};
    normalizeLog10(a, false, true);
    EXPECT_EQ(a, (std::vector<double>{0.0, 0.0}));

    std::vector<double> b = {-5.0, -3.0, -4.0};
    // -3 is two decades above -5, so the linear ratio of 100 survives normalization.
    normalizeLog10(b.data(), b.data() + b.size(), false);
    EXPECT_NEAR(b[0] + b[1] + b[2], 1.0, 1e-15);
    EXPECT_NEAR(b[1] / b[0], 100.0, 1e-10);

    std::vector<float> c = {-2.0f, -2.0f, -2.0f, -2.0f};
    normalizeLog10(c, true);
    // Four equal values each become log10(1/4) = -2·log10(2).
    for (float x : c) EXPECT_FLOAT_EQ(x, float(-2 * kLog2));

    std::vector<double> allNegInf = {-kInf, -kInf};
    normalizeLog10(allNegInf, false);
    EXPECT_TRUE(std::isnan(allNegInf[0]));

    std::vector<double> empty;
    normalizeLog10(empty, false); // left alone, no crash
    EXPECT_TRUE(empty.empty());
}

TEST(CachedLogs, CacheAndBeyond)
{
    // log10(0) is -inf, and negative arguments give NaN. 200 and 123456 still match std::log10.
    EXPECT_EQ(cachedLog10(0), -kInf);
    EXPECT_TRUE(std::isnan(cachedLog10(-1)));
    EXPECT_DOUBLE_EQ(cachedLog10(200), std::log10(200.0));
    EXPECT_DOUBLE_EQ(cachedLog10(123456), std::log10(123456.0));
    EXPECT_EQ(log10Factorial(0), 0.0);
    EXPECT_TRUE(std::isnan(log10Factorial(-3)));
    EXPECT_NEAR(log10Factorial(10), std::log10(3628800.0), 1e-13);
    // Beyond the cache, 1000! comes from lgamma scaled by log10(e).
    EXPECT_DOUBLE_EQ(log10Factorial(1000), std::lgamma(1001.0) * std::log10(std::exp(1.0)));
    // Inside the cache, the sum of logs agrees with lgamma.
    for (int n : {1, 2, 50, 199, 200})
        EXPECT_NEAR(log10Factorial(n), std::lgamma(n + 1.0) / std::log(10.0), 1e-12 * n) << n;
    EXPECT_FLOAT_EQ(cachedLog10<float>(100), 2.0f);
    EXPECT_FLOAT_EQ(log10Factorial<float>(150), float(std::lgamma(151.0) / std::log(10.0)));
}

TEST(CachedLogs, EnsureCacheGrowsBothPrecisions)
{
    ensureLog10Cache(5000);
    ensureLog10Cache<float>(3000);
    // The double and float caches grow separately, and a smaller request never shrinks either one.
    ensureLog10Cache(100); // never shrinks
    ASSERT_EQ(mathTables().log10Cache.size(), 5000u);
    ASSERT_EQ(mathTables().log10FactorialCache.size(), 5000u);
    ASSERT_EQ(mathTablesFloat().log10FactorialCache.size(), 3000u);
    EXPECT_NEAR(log10Factorial(4999), std::lgamma(5000.0) / std::log(10.0), 1e-9);
    EXPECT_FLOAT_EQ(log10Factorial<float>(2999), float(std::lgamma(3000.0) / std::log(10.0)));
    EXPECT_DOUBLE_EQ(cachedLog10(4999), std::log10(4999.0));
}

TEST(Binomial, CoefficientAndProbability)
{
    // C(10,3) = 120. Here k > n or a negative argument gives NaN.
    EXPECT_NEAR(log10BinomialCoefficient(10, 3), std::log10(120.0), 1e-13);
    EXPECT_NEAR(log10BinomialCoefficient(1000, 500), (std::lgamma(1001.0) - 2 * std::lgamma(501.0)) / std::log(10.0),
                1e-9);
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(3, 4)));
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(-1, 0)));
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(3, -1)));

    const double lp = std::log10(0.3);
    EXPECT_NEAR(log10BinomialProbability(10, 3, lp), std::log10(120 * std::pow(0.3, 3) * std::pow(0.7, 7)), 1e-12);
    // The third argument is log10(p), so a positive 1e-17 means p > 1 and gives NaN.
    EXPECT_TRUE(std::isnan(log10BinomialProbability(10, 3, 1e-17)));
    EXPECT_NEAR(log10BinomialProbability(5, 5, 1e-19), 0.0, 1e-17); // rounding noise around p = 1
    // A log p of 0 means p = 1, so any k below n gives -inf.
    EXPECT_EQ(log10BinomialProbability(5, 4, 0.0), -kInf);
    EXPECT_TRUE(std::isnan(log10BinomialProbability(5, 5, 0.0)));
    EXPECT_NEAR(log10BinomialProbability<float>(10, 3, float(lp)),
                std::log10(120 * std::pow(0.3, 3) * std::pow(0.7, 7)), 1e-5);
}

TEST(Tables, QualityAndMatchToMatch)
{
    const auto& t = mathTables();
    // The tables hold 80001 Jacobian entries up to a gap of 8, qualities 0..127, and a triangle of
    // 255 rows holding 255·256/2 = 32640 pairs.
    ASSERT_EQ(t.jacobian.size(), 80001u);
    ASSERT_EQ(t.qualToErrorProb.size(), 128u);
    ASSERT_EQ(t.matchToMatchProb.size(), 32640u);
    EXPECT_EQ(t.qualToErrorProb[0], 1.0);
    EXPECT_DOUBLE_EQ(t.qualToErrorProb[30], 1e-3);
    EXPECT_DOUBLE_EQ(t.jacobian[0], kLog2);
    EXPECT_DOUBLE_EQ(t.jacobian[80000], std::log10(1.0 + 1e-8));
    // j = 45, k = 40: both terms; j = 130, k = 40: the smaller one dropped.
    EXPECT_DOUBLE_EQ(matchToMatchProb(40, 45), 1 - 1e-4 - std::pow(10.0, -4.5));
    EXPECT_DOUBLE_EQ(matchToMatchProb(45, 40), matchToMatchProb(40, 45));
    // Row 130, column 40 sits at 130·131/2 + 40 = 8555, where 10^-13 is too small to keep.
    EXPECT_DOUBLE_EQ(t.matchToMatchProb[130 * 131 / 2 + 40], 1 - 1e-4);
    EXPECT_EQ(matchToMatchProb(0, 10), 0.0); // 1 - 1 - 0.1 stored as 0
    // Beyond the triangle the same value comes through the Jacobian table.
    EXPECT_NEAR(matchToMatchProb(30, 300), 1 - 1e-3, 1e-12);
    // Row 254 is the triangle's last row, at index 254·255/2 + 250 = 32635.
    EXPECT_NEAR(matchToMatchProb(250, 254), 1 - std::pow(10.0, -25.0) - std::pow(10.0, -25.4), 1e-15);
    // In the float table, Q20 gives an error probability of 0.01.
    EXPECT_FLOAT_EQ(mathTablesFloat().qualToErrorProb[20], 0.01f);
}
