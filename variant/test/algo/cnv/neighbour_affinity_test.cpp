#include "algo/cnv/neighbour_affinity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/error.h"

namespace {

double bruteMedianDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> d;
    for (double x : a)
        for (double y : b) d.push_back(x - y);
    std::sort(d.begin(), d.end());
    const size_t n = d.size();
    return n % 2 == 1 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
}

// The two-sample statistic sup |Fa - Fb| over all points, from the empirical
// distribution functions (right-continuous).
double bruteKs(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> all(a);
    all.insert(all.end(), b.begin(), b.end());
    double d = 0;
    for (double t : all) {
        const double fa = static_cast<double>(std::count_if(a.begin(), a.end(), [&](double x) { return x <= t; })) /
                          static_cast<double>(a.size());
        const double fb = static_cast<double>(std::count_if(b.begin(), b.end(), [&](double x) { return x <= t; })) /
                          static_cast<double>(b.size());
        d = std::max(d, std::fabs(fa - fb));
    }
    return d;
}

} // namespace

TEST(NeighbourAffinityTest, MedianPairwiseDifference)
{
    std::mt19937 rng(9);
    std::normal_distribution<double> g(0, 1);
    // Small inputs, odd and even counts; then inputs past the size where the
    // differences are no longer formed, with many ties.
    for (auto [n, m, round] : {std::tuple{3, 5, false},
                               {4, 6, false},
                               {1, 1, false},
                               {1100, 1000, true},
                               {1201, 1001, false},
                               {2000, 800, true}}) {
        std::vector<double> a(static_cast<size_t>(n)), b(static_cast<size_t>(m));
        for (double& x : a) x = round ? std::round(4 * g(rng)) / 4 : g(rng) + 0.3;
        for (double& x : b) x = round ? std::round(4 * g(rng)) / 4 : g(rng);
        EXPECT_EQ(medianPairwiseDifference(a, b), bruteMedianDifference(a, b)) << n << "x" << m;
    }
    EXPECT_EQ(medianPairwiseDifference({1, 2}, {0}), 1.5);
}

TEST(NeighbourAffinityTest, KolmogorovSmirnovAtTheSamplePoints)
{
    // The worked case: the search of 0.2 in (0.2, 0.2, 0.2) lands in the
    // middle of the run.
    EXPECT_DOUBLE_EQ(ksStatistic({0.2, 0.2, 0.2}, {0.2, 0.5}), 0.5);
    EXPECT_EQ(ksStatistic({0.1, 0.4, 0.3}, {0.3, 0.1, 0.4}), 0.0);
    EXPECT_EQ(ksStatistic({0.1, 0.2}, {0.7, 0.8, 0.9}), 1.0);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> a(5 + trial), b(17 - trial / 2);
        for (double& x : a) x = u(rng);
        for (double& x : b) x = u(rng) * 0.8 + 0.1;
        EXPECT_DOUBLE_EQ(ksStatistic(a, b), bruteKs(a, b)) << trial;
    }
}

TEST(NeighbourAffinityTest, ShiftAndDistance)
{
    // No shift on either side; the middle above both sides (the larger shift
    // wins all); shifts in one direction share by the other side's share.
    EXPECT_EQ(shiftAffinity({1, 1}, {1, 1}, {1, 1}), Affinity(0.5, 0.5));
    EXPECT_EQ(shiftAffinity({1.0}, {2.0}, {1.5}), Affinity(0, 1));
    EXPECT_EQ(shiftAffinity({1.0}, {2.0}, {0.0}), Affinity(1, 0));
    const Affinity s = shiftAffinity({1.0}, {1.2}, {2.0});
    EXPECT_NEAR(s.first, 0.8, 1e-12);
    EXPECT_NEAR(s.second, 0.2, 1e-12);

    // Abutting segments have a gap of 1; halfway gives a tie.
    const Affinity d = distanceAffinity(100, 100, 200, 300);
    EXPECT_DOUBLE_EQ(d.first, 101.0 / 102);
    EXPECT_DOUBLE_EQ(d.second, 1.0 / 102);
    EXPECT_EQ(distanceAffinity(100, 150, 200, 250), Affinity(0.5, 0.5));
    // An overlap is no gap at all rather than a wrapped 32-bit distance.
    EXPECT_EQ(distanceAffinity(200, 150, 300, 400), Affinity(1, 0));
    EXPECT_EQ(distanceAffinity(200, 150, 300, 250), Affinity(0.5, 0.5));
    // Positions near the top of the 32-bit range.
    const Affinity far = distanceAffinity(10, 4294967000u, 4294967200u, 4294967295u);
    EXPECT_GT(far.second, 0.99);

    EXPECT_EQ(altFraction(3, 1), 0.25);
    EXPECT_THROW(altFraction(0, 0), RuntimeError);
}
