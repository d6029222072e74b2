#include "algo/cnv/posterior_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "base/error.h"

TEST(PosteriorSummaryTest, WorkedCases)
{
    // Constant samples: everything is that value.
    const PosteriorSummary c = posteriorSummary(std::vector<double>(30, 0.75), 0.05);
    EXPECT_EQ(c.mode, 0.75);
    EXPECT_EQ(c.lower, 0.75);
    EXPECT_EQ(c.upper, 0.75);
    for (double d : c.deciles) EXPECT_EQ(d, 0.75);

    // Deciles of 1..10 are interpolated at p (n + 1) / 100.
    std::vector<double> ten;
    for (int i = 10; i >= 1; --i) ten.push_back(i);
    const PosteriorSummary t = posteriorSummary(ten, 0.05);
    for (int j = 1; j <= 9; ++j) EXPECT_NEAR(t.deciles[static_cast<size_t>(j - 1)], 1.1 * j, 1e-12) << j;
    // With 20 samples at alpha 0.05 the interval holds all 20.
    std::vector<double> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(std::sin(i));
    const PosteriorSummary w = posteriorSummary(twenty, 0.05);
    EXPECT_EQ(w.lower, *std::min_element(twenty.begin(), twenty.end()));
    EXPECT_EQ(w.upper, *std::max_element(twenty.begin(), twenty.end()));

    // One sample: its own mode and interval.
    const PosteriorSummary one = posteriorSummary({2.5}, 0.05);
    EXPECT_EQ(one.mode, 2.5);
    EXPECT_EQ(one.lower, 2.5);
    EXPECT_EQ(one.upper, 2.5);
}

TEST(PosteriorSummaryTest, ModeAndShortestInterval)
{
    // A skewed sample (gamma, shape 3, scale 1: mode 2, mean 3): the kernel
    // mode lies near 2, well below the mean.
    std::mt19937 rng(5);
    std::gamma_distribution<double> g(3.0, 1.0);
    std::vector<double> s(2000);
    for (double& x : s) x = g(rng);
    const PosteriorSummary p = posteriorSummary(s, 0.05);
    EXPECT_NEAR(p.mode, 2.0, 0.3);
    // The interval is the shortest run of floor(0.95 n) + 1 order statistics.
    std::vector<double> sorted(s);
    std::sort(sorted.begin(), sorted.end());
    const size_t k = 1900;
    double best = INFINITY;
    for (size_t r = 0; r + k < sorted.size(); ++r) best = std::min(best, sorted[r + k] - sorted[r]);
    EXPECT_EQ(p.upper - p.lower, best);
    EXPECT_LT(p.lower, p.mode);
    EXPECT_GT(p.upper, p.mode);
    // An interval of 100 samples spans 96 of them.
    std::vector<double> hundred(s.begin(), s.begin() + 100);
    const PosteriorSummary h = posteriorSummary(hundred, 0.05);
    const auto count =
        std::count_if(hundred.begin(), hundred.end(), [&](double x) { return x >= h.lower && x <= h.upper; });
    EXPECT_EQ(count, 96);
}

TEST(PosteriorSummaryTest, UndefinedAndRefusedInputs)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PosteriorSummary n = posteriorSummary({0.1, nan, 0.3, 0.2}, 0.05);
    EXPECT_TRUE(std::isnan(n.mode));
    EXPECT_TRUE(std::isnan(n.lower));
    EXPECT_TRUE(std::isnan(n.upper));
    EXPECT_FALSE(n.defined());
    const PosteriorSummary all = posteriorSummary(std::vector<double>(10, nan), 0.05);
    EXPECT_FALSE(all.defined());

    // The zero-length message wins over a bad alpha.
    for (double alpha : {0.05, 2.0}) {
        try {
            posteriorSummary({}, alpha);
            FAIL() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot get posterior for zero-length dataset."), std::string::npos);
        }
    }
    for (double alpha : {0.0, 1.0, -0.5}) EXPECT_THROW(posteriorSummary({1, 2, 3}, alpha), InvalidArgument) << alpha;
    PosteriorSummary s;
    EXPECT_THROW(posteriorDeciles(s, std::vector<double>{}), InvalidArgument);
}
