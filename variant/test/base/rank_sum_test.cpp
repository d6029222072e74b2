/*
 * Tests a rank-sum z score computed from tie groups. Each group counts how many values of sample 1
 * and of sample 2 share one distinct value, in ascending order. References built here from raw
 * samples check both paths: an exact mid-p by subset enumeration for small samples, and a
 * tie-corrected normal approximation for larger ones. In the approximation, the sign of the
 * direction argument picks the continuity correction.
 */
#include "base/rank_sum.h"

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace {

// Tie groups of two samples, in ascending value order.
RankTieGroups groupsOf(const std::vector<int>& a, const std::vector<int>& b)
{
    std::map<int, std::pair<int, int>> m;
    for (int x : a) ++m[x].first;
    for (int x : b) ++m[x].second;
    RankTieGroups g;
    for (auto& [v, c] : m) g.push_back(c);
    return g;
}

// Mid-ranks of the pooled values, computed from the sorted pool.
std::vector<double> midRanks(const std::vector<int>& pool, const std::vector<int>& values)
{
    std::vector<int> s = pool;
    std::sort(s.begin(), s.end());
    std::vector<double> r;
    for (int x : values) {
        auto lo = std::lower_bound(s.begin(), s.end(), x) - s.begin();
        auto hi = std::upper_bound(s.begin(), s.end(), x) - s.begin();
        // Values at sorted positions lo to hi-1 take ranks lo+1 to hi, so their mid-rank is the
        // average. In {3,5,5,7}, the value 5 has lo 1, hi 3 and mid-rank 2.5.
        r.push_back((lo + 1 + hi) / 2.0);
    }
    return r;
}

// Textbook normal approximation of U with tie correction and a continuity
// correction of 1/2 towards the mean.
double referenceZ(const std::vector<int>& a, const std::vector<int>& b)
{
    std::vector<int> pool = a;
    pool.insert(pool.end(), b.begin(), b.end());
    double n1 = double(a.size()), n2 = double(b.size()), n = n1 + n2;
    double r1 = 0;
    for (double r : midRanks(pool, a)) r1 += r;
    double u = r1 - n1 * (n1 + 1) / 2;
    std::map<int, int> cnt;
    for (int x : pool) ++cnt[x];
    double ties = 0;
    // Each tie group of size c adds c^3 - c, which lowers the variance below the untied n1 n2
    // (n+1)/12.
    for (auto& [v, c] : cnt) ties += double(c) * c * c - c;
    double var = n1 * n2 / 12.0 * ((n + 1) - ties / (n * (n - 1)));
    double mean = n1 * n2 / 2;
    double cc = u > mean ? 0.5 : (u < mean ? -0.5 : 0.0);
    return (u - mean - cc) / std::sqrt(var);
}

// Exact mid-p by brute force over subsets, and its normal quantile.
double referenceExact(const std::vector<int>& a, const std::vector<int>& b)
{
    std::vector<int> pool = a;
    pool.insert(pool.end(), b.begin(), b.end());
    std::vector<double> r = midRanks(pool, pool);
    const int n = int(pool.size()), n1 = int(a.size());
    double obs = 0;
    for (int i = 0; i < n1; ++i) obs += r[i];
    double below = 0, equal = 0, total = 0;
    // Each mask with n1 bits set picks one possible sample 1 from the pool. Here n is at most 18,
    // so the shift fits in 32 bits.
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) != n1) continue;
        double s = 0;
        for (int i = 0; i < n; ++i)
            if (mask >> i & 1) s += r[i];
        total += 1;
        // Rank sums are multiples of one half, so the 1e-9 margin only absorbs rounding.
        if (s < obs - 1e-9)
            below += 1;
        else if (s < obs + 1e-9)
            equal += 1;
    }
    double midp = (below + equal / 2) / total;
    return boost::math::quantile(boost::math::normal(), midp);
}

std::vector<int> draw(std::mt19937& rng, int n, int lo, int hi)
{
    std::uniform_int_distribution<int> u(lo, hi);
    std::vector<int> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

} // namespace

TEST(RankSum, DegenerateCases)
{
    int dir = 0;
    // An empty sample gives NaN; a single group, with everything tied, gives exactly zero.
    EXPECT_TRUE(std::isnan(rankSumZ(dir, 0, 12, {{0, 12}})));
    EXPECT_TRUE(std::isnan(rankSumZ(dir, 12, 0, {{12, 0}})));
    EXPECT_EQ(rankSumZ(dir, 15, 20, {{15, 20}}), 0.0); // all tied
}

TEST(RankSum, SmallSamplesTakeTheExactPath)
{
    // Sample 1 entirely below sample 2, n1 = n2 = 5: W' < W never, one
    // arrangement equal, of C(10, 5) = 252.
    RankTieGroups g;
    for (int i = 0; i < 5; ++i) g.push_back({1, 0});
    for (int i = 0; i < 5; ++i) g.push_back({0, 1});
    int dir = 0;
    double z = rankSumZ(dir, 5, 5, g);
    EXPECT_EQ(z, rankSumExact(5, 5, g));
    EXPECT_NEAR(z, boost::math::quantile(boost::math::normal(), 0.5 / 252), 1e-12);
    // A symmetric arrangement sits at the median.
    EXPECT_NEAR(rankSumExact(2, 2, {{1, 0}, {0, 2}, {1, 0}}), 0.0, 1e-15);
}

TEST(RankSum, ExactAgreesWithBruteForceOverRandomSamples)
{
    std::mt19937 rng(5);
    for (int trial = 0; trial < 60; ++trial) {
        // Both sizes stay between 1 and 9, and the 1e-12 match relies on rankSumZ taking the exact
        // path for all of them.
        int n1 = 1 + trial % 9, n2 = 1 + (trial * 7) % 9;
        auto a = draw(rng, n1, 0, trial % 3 == 0 ? 4 : 40); // many ties in every third trial
        auto b = draw(rng, n2, 0, trial % 3 == 0 ? 4 : 40);
        auto g = groupsOf(a, b);
        // With one group every arrangement ties, so the expected z is 0.
        bool allTied = g.size() == 1;
        double want = allTied ? 0.0 : referenceExact(a, b);
        int dir = 0;
        EXPECT_NEAR(rankSumZ(dir, n1, n2, g), want, 1e-12) << "trial " << trial;
    }
}

TEST(RankSum, NormalApproximationAgreesWithTextbookFormula)
{
    std::mt19937 rng(9);
    for (int trial = 0; trial < 60; ++trial) {
        // From n1 = 10 the test relies on the approximation being used. Spread 5 makes heavy ties
        // and 10000 few, and every fourth trial shifts sample 2 up by 2.
        int n1 = 10 + int(rng() % 300), n2 = 1 + int(rng() % 300);
        int spread = trial % 2 ? 5 : 10000;
        auto a = draw(rng, n1, 0, spread);
        auto b = draw(rng, n2, trial % 4 == 1 ? 2 : 0, spread + (trial % 4 == 1 ? 2 : 0));
        auto g = groupsOf(a, b);
        int dir = 0;
        EXPECT_NEAR(rankSumZ(dir, n1, n2, g), referenceZ(a, b), 1e-9) << "trial " << trial;
    }
}

TEST(RankSum, DirectionChoosesTheContinuityCorrection)
{
    // U exactly at its mean: no correction without a direction, one unit of
    // 2U towards the direction's side otherwise.
    RankTieGroups g;
    // The first ten values alternate sample 2 and sample 1, and the next ten the reverse. Sample
    // 1's rank sum is 105, so U = 105 - 55 = 50, its mean.
    for (int i = 0; i < 10; ++i) g.push_back(i % 2 ? std::make_pair(1, 0) : std::make_pair(0, 1));
    for (int i = 0; i < 10; ++i) g.push_back(i % 2 ? std::make_pair(0, 1) : std::make_pair(1, 0));
    int none = 0, up = 3, down = -2;
    EXPECT_EQ(rankSumZ(none, 10, 10, g), 0.0);
    // This is the untied sd of 2U, sqrt(4 · 100 · 21 / 12) = sqrt(700), so a half-unit correction
    // in U is 1/sd in z.
    double sd = std::sqrt(10.0 * 10 * 21 / 3);
    EXPECT_NEAR(rankSumZ(up, 10, 10, g), -1.0 / sd, 1e-15);
    EXPECT_NEAR(rankSumZ(down, 10, 10, g), 1.0 / sd, 1e-15);
}

TEST(RankSum, VeryDeepSitesDoNotOverflow)
{
    // N = 4,000,000: N^3 is beyond 64 bits.  Two values, sample 1 mostly low.
    const int n1 = 2000000, n2 = 2000000;
    RankTieGroups g = {{1500000, 500000}, {500000, 1500000}};
    int dir = 0;
    double z = rankSumZ(dir, n1, n2, g);
    // Textbook formula in long double.
    long double N = 4e6L, f1 = 2e6L, f2 = 2e6L;
    // Mid-ranks are (f1+1)/2 for the low group and f1 + (f2+1)/2 for the high one, with 1.5
    // million sample-1 values in the low group and 0.5 million in the high.
    long double r1 = 1500000.0L * (f1 + 1) / 2 + 500000.0L * (f1 + (f2 + 1) / 2);
    long double u = r1 - (long double)n1 * (n1 + 1) / 2, mean = (long double)n1 * n2 / 2;
    long double ties = f1 * f1 * f1 - f1 + f2 * f2 * f2 - f2;
    long double var = (long double)n1 * n2 / 12 * ((N + 1) - ties / (N * (N - 1)));
    // U lies below its mean, so the correction adds 0.5; the tolerance is relative to z.
    EXPECT_NEAR(z, double((u - mean + 0.5L) / std::sqrt(var)), 1e-9 * std::fabs(z));
    EXPECT_LT(z, -100.0);
}
