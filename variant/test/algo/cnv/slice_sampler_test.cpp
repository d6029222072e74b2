#include "algo/cnv/slice_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A log density that counts its calls.
struct Counted {
    std::function<double(double)> f;
    int calls = 0;
    LogDensity fn()
    {
        return [this](double x) {
            ++calls;
            return f(x);
        };
    }
};

} // namespace

TEST(SliceSamplerTest, GeneratorFollowsTheSeededLinearCongruence)
{
    JavaUtil::Random rng(42);
    EXPECT_EQ(rng.state, 0x5DEECE647ULL);
    // Known outputs of the seed-42 generator.
    JavaUtil::Random a(42), b(42), c(42);
    EXPECT_EQ(a.next(32), -1170105035);
    EXPECT_EQ(b.nextDouble(), 0.7275636800328681);
    EXPECT_TRUE(c.nextBoolean());
    // One step from a known state, by hand.
    JavaUtil::Random d;
    d.setState(1);
    d.next(48);
    EXPECT_EQ(d.state, 0x5DEECE66DLL + 0xB);
}

TEST(SliceSamplerTest, ExponentialDrawsHaveTheExponentialDistribution)
{
    const std::vector<double>& q = exponentialTable();
    ASSERT_EQ(q.size(), 16u);
    EXPECT_EQ(q.front(), std::log(2.0));
    EXPECT_EQ(q.back(), 1.0);

    // Each halving of the first uniform adds ln 2: a uniform below 1/4
    // gives a result of at least 2 ln 2.
    JavaUtil::Random rng(7);
    int small = 0;
    for (int i = 0; i < 2000; ++i) {
        JavaUtil::Random probe = rng;
        const double u = probe.nextDouble();
        const double x = sampleExponential(1.0, rng);
        int halvings = 0;
        for (double v = u; v > 0 && v < 0.5; v *= 2) ++halvings;
        if (u > 0 && u < 0.25) ++small;
        if (u > 0) {
            EXPECT_GE(x, halvings * std::log(2.0) - 1e-12);
            EXPECT_LE(x, (halvings + 1) * std::log(2.0) + 1e-12);
        }
    }
    EXPECT_GT(small, 0);

    // Mean, variance and tail probabilities of many draws with mean 2.
    JavaUtil::Random r2(12345);
    const int n = 200000;
    double sum = 0, sum2 = 0;
    int above[3] = {0, 0, 0};
    const double t[3] = {0.5, 2.0, 6.0};
    for (int i = 0; i < n; ++i) {
        const double x = sampleExponential(2.0, r2);
        ASSERT_GE(x, 0.0);
        sum += x;
        sum2 += x * x;
        for (int k = 0; k < 3; ++k) above[k] += x > t[k];
    }
    const double mean = sum / n, var = sum2 / n - mean * mean;
    EXPECT_NEAR(mean, 2.0, 0.02);
    EXPECT_NEAR(var, 4.0, 0.12);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(static_cast<double>(above[k]) / n, std::exp(-t[k] / 2), 0.004) << t[k];
}

TEST(SliceSamplerTest, SamplesTheTargetDistribution)
{
    // Chains on a normal and on a beta density: their moments match.
    struct Case {
        LogDensity f;
        double lo, hi, start, mean, sd;
    };
    const Case cases[] = {
        {[](double x) { return -0.5 * (x - 1) * (x - 1) / 0.25; }, -10, 10, 5, 1.0, 0.5},
        {[](double x) { return std::log(x) + 4 * std::log(1 - x); }, 0, 1, 0.5, 2.0 / 7, std::sqrt(10.0 / 392)},
    };
    for (const Case& c : cases) {
        JavaUtil::Random rng(42);
        double x = c.start, sum = 0, sum2 = 0;
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            x = sliceSample(rng, c.f, c.lo, c.hi, x, estimateSliceWidth(c.f, x));
            ASSERT_GT(x, c.lo);
            ASSERT_LT(x, c.hi);
            sum += x;
            sum2 += x * x;
        }
        const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
        EXPECT_NEAR(mean, c.mean, 0.05 * c.sd + 0.02 * std::fabs(c.mean));
        EXPECT_NEAR(sd, c.sd, 0.05 * c.sd);
    }
    // The same state gives the same chain, bit for bit.
    auto chain = [](int64_t seed) {
        JavaUtil::Random rng(seed);
        std::vector<double> out;
        double x = 0.3;
        auto f = [](double v) { return std::log(v) + 4 * std::log(1 - v); };
        for (int i = 0; i < 50; ++i) out.push_back(x = sliceSample(rng, f, 0, 1, x, 0.1));
        return out;
    };
    EXPECT_EQ(chain(42), chain(42));
    EXPECT_NE(chain(42), chain(43));
}

TEST(SliceSamplerTest, BoundsAndDegenerateInputs)
{
    const double eps = 1e-10;
    // A start beyond a bound is moved 1e-10 inside before any evaluation.
    {
        JavaUtil::Random rng(1);
        std::vector<double> at;
        LogDensity f = [&](double x) {
            at.push_back(x);
            return 0.0;
        };
        const double r = sliceSample(rng, f, 0, 1, 3.0, 0.5);
        ASSERT_FALSE(at.empty());
        EXPECT_EQ(at.front(), 1 - eps);
        EXPECT_GE(r, eps);
        EXPECT_LE(r, 1 - eps);
    }
    // Width 0: sixteen expansions (each one boolean and one evaluation), then
    // the first proposal is the start itself, accepted.
    {
        JavaUtil::Random rng(3), replay(3);
        Counted c{[](double x) { return -x * x; }};
        const double r = sliceSample(rng, c.fn(), -1, 1, 0.25, 0.0);
        EXPECT_EQ(r, 0.25);
        EXPECT_EQ(c.calls, 1 + 2 + 16 + 1);
        // Draws used: the exponential, the bracket, 16 booleans, the proposal.
        sampleExponential(1.0, replay);
        replay.nextDouble();
        for (int i = 0; i < 16; ++i) replay.nextBoolean();
        replay.nextDouble();
        EXPECT_EQ(rng.state, replay.state);
    }
    // A NaN log density accepts nothing: 100 tested proposals, the 101st is
    // returned untested (clamped).
    {
        JavaUtil::Random rng(5);
        Counted c{[](double) { return kNaN; }};
        const double r = sliceSample(rng, c.fn(), 0, 1, 0.5, 0.2);
        EXPECT_EQ(c.calls, 1 + 2 + 100);
        EXPECT_GE(r, eps);
        EXPECT_LE(r, 1 - eps);
    }
    // A NaN start gives NaN.
    {
        JavaUtil::Random rng(5);
        EXPECT_TRUE(std::isnan(sliceSample(
            rng, [](double x) { return -x * x; }, 0, 1, kNaN, 0.2)));
    }
}

TEST(SliceSamplerTest, WidthFromTheCurvature)
{
    // A normal log density of sd 0.3 has curvature -1/0.09.
    EXPECT_NEAR(estimateSliceWidth([](double x) { return -0.5 * x * x / 0.09; }, 0.7), 0.3, 1e-3);
    // Convex or flat: |x| / 10; at 0 the step is 0 and the result 0.
    EXPECT_EQ(estimateSliceWidth([](double x) { return x * x; }, -2.0), 0.2);
    EXPECT_EQ(estimateSliceWidth([](double) { return 1.0; }, 3.0), 0.3);
    EXPECT_EQ(estimateSliceWidth([](double x) { return -x * x; }, 0.0), 0.0);
}
