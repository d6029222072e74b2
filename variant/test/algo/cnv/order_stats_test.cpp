// Medians, percentiles and standard deviations by selection, and the
// singular value decomposition with its pseudo-inverse and rank rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "algo/cnv/order_stats.h"
#include "base/error.h"

namespace {

TEST(OrderStats, MedianAndPercentileExamples)
{
    std::vector<double> odd{3, 1, 2};
    // An odd count gives the middle value, 2. An even count averages the two middle ones, (2 + 3)
    // / 2 = 2.5.
    EXPECT_EQ(computeMedian(odd.data(), 3, kOnCopy), 2);
    std::vector<double> even{4, 1, 3, 2};
    EXPECT_EQ(computeMedian(even.data(), 4, kOnCopy), 2.5);
    EXPECT_EQ(even, (std::vector<double>{4, 1, 3, 2})) << "mode 0 leaves the array alone";
    EXPECT_EQ(computeMedian(even.data(), 4, kInPlace), 2.5);

    const std::vector<double> v{10, 20, 30, 40};
    struct Case {
        double p, expected;
    };
    // The expected values fit a rank of p (n + 1) / 100, interpolated and held to the ends. For p
    // = 25 the rank is 1.25, so 10 + 0.25 * 10 = 12.5. For p = 90 it is 4.5, past the last value,
    // so 40. For p = 10 it is 0.5, so 10.
    for (const Case& c : {Case{25, 12.5}, Case{50, 25}, Case{90, 40}, Case{0, 10}, Case{-5, 10}, Case{100, 40},
                          Case{150, 40}, Case{10, 10}}) {
        std::vector<double> w = v;
        EXPECT_DOUBLE_EQ(computePercentile(w.data(), 4, kOnCopy, c.p), c.expected) << "p = " << c.p;
        EXPECT_EQ(w, v);
    }
    const double one = 7;
    // A single value is every percentile but has no standard deviation, which comes out as NaN.
    for (double p : {0.0, 30.0, 100.0}) EXPECT_EQ(computePercentile(&one, 1, p), 7);
    EXPECT_TRUE(std::isnan(standardDeviation(&one, 1)));
    const std::vector<double> sd{2, 4, 4, 4, 5, 5, 7, 9};
    // The mean is 5 and the squared deviations sum to 32, which is divided by n - 1 = 7.
    EXPECT_DOUBLE_EQ(standardDeviation(sd.data(), 8), std::sqrt(32.0 / 7));
    // No values give a NaN median rather than an error.
    EXPECT_TRUE(std::isnan(computeMedian(sd.data(), 0)));
}

TEST(OrderStats, SelectionAgreesWithSortingOnHardInputs)
{
    std::mt19937 rng(3);
    // The inputs are full of ties, all zeros, sorted, reversed, almost all zeros, or made of only
    // three distinct values. Each is checked against std::sort at the first rank, a third, the
    // middle and the last rank.
    std::vector<std::vector<double>> inputs{{2, 2, 2, 1}, std::vector<double>(1000, 0.0)};
    std::vector<double> sorted(5000), zeros(20000, 0.0), few(3001);
    for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = double(i);
    for (size_t i = 0; i < 50; ++i) zeros[rng() % zeros.size()] = rng() % 7;
    for (double& x : few) x = rng() % 3;
    inputs.push_back(sorted);
    inputs.push_back(std::vector<double>(sorted.rbegin(), sorted.rend()));
    inputs.push_back(zeros);
    inputs.push_back(few);
    for (const auto& in : inputs) {
        std::vector<double> s = in;
        std::sort(s.begin(), s.end());
        const int32_t n = static_cast<int32_t>(in.size());
        for (int32_t k : {0, n / 3, n / 2, n - 1}) {
            std::vector<double> w = in;
            // A fresh copy for each rank keeps one selection's reordering from feeding the next.
            EXPECT_EQ(kthSmallest(w.data(), 0, n, k), s[k]) << "n " << n << " k " << k;
        }
        std::vector<double> w = in;
        const double median = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
        EXPECT_EQ(medianInPlace(w.data(), n), median);
    }
}

TEST(OrderStats, PartitionContractAndNaN)
{
    std::mt19937 rng(9);
    for (int round = 0; round < 200; ++round) {
        std::vector<double> v(1 + rng() % 40);
        for (double& x : v) x = rng() % 6;
        const int32_t hi = static_cast<int32_t>(v.size()) - 1;
        const int32_t pivot = static_cast<int32_t>(rng() % v.size());
        const double pv = v[pivot];
        // partitionAround takes an inclusive range [0, hi] and the pivot's index, and returns
        // where the pivot value ends. Nothing before that place is larger and nothing after it is
        // smaller.
        const int32_t r = partitionAround(v.data(), 0, hi, pivot);
        ASSERT_EQ(v[r], pv);
        for (int32_t i = 0; i < r; ++i) ASSERT_LE(v[i], pv);
        for (int32_t i = r + 1; i <= hi; ++i) ASSERT_GE(v[i], pv);
    }
    std::vector<double> v{1, 2, 3, 4, 5, 6, 7};
    try {
        // Pivot index 6 lies outside the range 2 to 5, so the call throws.
        partitionAround(v.data(), 2, 5, 6);
        FAIL() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to perform array partition.");
    }
    std::vector<double> withNaN{1, 2, std::numeric_limits<double>::quiet_NaN(), 4, 5};
    // With the NaN itself as pivot, the call returns its own index 2.
    EXPECT_EQ(partitionAround(withNaN.data(), 0, 4, 2), 2);
    // The pivot of the first round sits at 60% of the range: the NaN.
    EXPECT_TRUE(std::isnan(computeMedian(withNaN.data(), 5, kOnCopy)));
}

// m x n column-major.
std::vector<double> randomMatrix(int m, int n, std::mt19937& rng)
{
    // Entries are normal with mean 0 and standard deviation 3, stored one column after another.
    std::normal_distribution<double> g(0, 3);
    std::vector<double> a(size_t(m) * n);
    for (double& x : a) x = g(rng);
    return a;
}

TEST(Svd, ReconstructsRandomMatricesAndInvertsThem)
{
    std::mt19937 rng(17);
    for (auto [m, n] : {std::pair{6, 4}, {4, 6}, {30, 30}, {200, 12}, {1, 5}}) {
        const std::vector<double> a = randomMatrix(m, n, rng);
        svdMatrix s(m, n);
        std::vector<double> work = a;
        // 'S' and 'S' ask for the thin U (m x k) and V^T (k x n). With copyInput true, the input
        // array is left as it was, as the next check confirms.
        ASSERT_TRUE(s.decompose(work.data(), 'S', 'S', true));
        EXPECT_EQ(work, a) << "copyInput keeps the input";
        for (int j = 1; j < s.k; ++j) EXPECT_GE(s.singularValues[j - 1], s.singularValues[j]);
        double worst = 0;
        for (int i = 0; i < m; ++i)
            for (int c = 0; c < n; ++c) {
                double sum = 0;
                for (int j = 0; j < s.k; ++j)
                    sum += s.u[i + size_t(j) * m] * s.singularValues[j] * s.vt[j + size_t(c) * s.k];
                worst = std::max(worst, std::fabs(sum - a[i + size_t(c) * m]));
            }
        EXPECT_LT(worst, 1e-9) << m << "x" << n;

        // A A+ A = A (full rank, so nothing is dropped).
        ASSERT_TRUE(s.computePseudoInverse());
        worst = 0;
        for (int i = 0; i < m; ++i)
            for (int c = 0; c < n; ++c) {
                // A (A+ A) at (i, c).
                double sum = 0;
                for (int t = 0; t < n; ++t) {
                    double pa = 0;
                    // The pseudo-inverse is n x m and column-major, so entry (t, r) sits at t + r
                    // n.
                    for (int r = 0; r < m; ++r) pa += s.pseudoInverse[t + size_t(r) * n] * a[r + size_t(c) * m];
                    sum += a[i + size_t(t) * m] * pa;
                }
                worst = std::max(worst, std::fabs(sum - a[i + size_t(c) * m]));
            }
        EXPECT_LT(worst, 1e-9) << m << "x" << n;
    }
}

TEST(Svd, PseudoInverseDropsNegligibleSingularValues)
{
    // Rank 1: the second column is twice the first.
    const int m = 3, n = 2;
    // The data is column-major, so the columns are x = (1, 2, 3) and 2x.
    std::vector<double> a{1, 2, 3, 2, 4, 6};
    svdMatrix s(m, n);
    ASSERT_TRUE(s.decompose(a.data(), 'S', 'S', true));
    // The second singular value is within the tolerance.
    EXPECT_LE(s.singularValues[1], s.tolerance());
    ASSERT_TRUE(s.computePseudoInverse());
    // For A = x y^T the pseudo-inverse is y x^T / (|x|^2 |y|^2).
    const double x[3] = {1, 2, 3}, y[2] = {1, 2};
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < m; ++c) {
            const double p = s.pseudoInverse[r + size_t(c) * n];
            ASSERT_TRUE(std::isfinite(p));
            // |x|^2 = 14 and |y|^2 = 5, so entry (1, 2), for example, is 2 * 3 / 70.
            EXPECT_NEAR(p, y[r] * x[c] / (14.0 * 5.0), 1e-12);
        }
    // An all-zero matrix inverts to zeros.
    std::vector<double> zero(6, 0.0);
    svdMatrix z(3, 2);
    ASSERT_TRUE(z.decompose(zero.data(), 'S', 'S', true));
    ASSERT_TRUE(z.computePseudoInverse());
    // Every singular value is within the tolerance, so none is inverted and the result is all
    // zeros.
    for (double p : z.pseudoInverse) EXPECT_EQ(p, 0.0);
}

TEST(Svd, RankRuleJobsAndScaledU)
{
    svdMatrix s(4, 4);
    s.singularValues = {10, 5, 1, 0.5};
    s.u.assign(16, 1.0);
    // The values 10, 5, 1 and 0.5 give rank 2. With U all ones, scaledU keeps those 2 columns of 4
    // rows, each multiplied by its singular value, so column 1 starts at index 4 with 5.
    ASSERT_TRUE(s.truncate(0));
    EXPECT_EQ(s.rank, 2);
    ASSERT_EQ(s.scaledU.size(), 8u);
    EXPECT_EQ(s.scaledU[0], 10);
    EXPECT_EQ(s.scaledU[4], 5);

    svdMatrix t(3, 3);
    t.singularValues = {10, 1, 5};
    t.u.assign(9, 1.0);
    // The unsorted values 10, 1, 5 give rank 1. Since 5 passed after 10 above, the count stops at
    // the first value that fails.
    ASSERT_TRUE(t.truncate(0));
    EXPECT_EQ(t.rank, 1);
    // A requested count above the three values is held at 3.
    ASSERT_TRUE(t.truncate(10));
    EXPECT_EQ(t.rank, 3);
    t.u.clear();
    // Without U there is nothing to scale, so truncate fails.
    EXPECT_FALSE(t.truncate(2));

    std::vector<double> a(6, 1.0);
    svdMatrix j(2, 3);
    // 'S' and 'N' are accepted as the U job here, while 'A' and an unknown letter fail.
    EXPECT_FALSE(j.decompose(a.data(), 'A', 'S', true));
    EXPECT_FALSE(j.decompose(a.data(), 'S', 'x', true));
    ASSERT_TRUE(j.decompose(a.data(), 'N', 'S', true));
    EXPECT_TRUE(j.u.empty());
    EXPECT_FALSE(j.computePseudoInverse());
    // A 2 x 3 matrix of ones has rank 1, and its one singular value is its Frobenius norm,
    // sqrt(6).
    EXPECT_NEAR(j.singularValues[0], std::sqrt(6.0), 1e-12);
}

} // namespace
