#include "base/brent_optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// f with a record of every point it was called at.
struct Recorded {
    std::function<double(double)> f;
    std::vector<double> calls;
    std::function<double(double)> fn()
    {
        return [this](double x) {
            calls.push_back(x);
            return f(x);
        };
    }
};

} // namespace

TEST(BrentOptimizerTest, FindsTheOptimumAndReturnsTheFunctionValue)
{
    // Maximising a parabola: the point lies within the tolerance of the top
    // and the value is f there, not -f.
    const BrentOptimizer coarse(30, 0.01, 0.01);
    auto parabola = [](double x) { return -(x - 0.3) * (x - 0.3); };
    const auto top = coarse.optimize(parabola, false, 0.1, 0.5, 0.4);
    EXPECT_NEAR(top.first, 0.3, 2 * (0.01 * 0.3 + 0.01));
    EXPECT_EQ(top.second, parabola(top.first));
    EXPECT_LE(top.second, 0.0);

    // Minimising with tight tolerances lands on the known minima.
    const BrentOptimizer fine(200, 1e-10, 1e-12);
    const auto e = fine.optimize([](double x) { return x * std::log(x); }, true, 0.05, 2.0, 1.5);
    EXPECT_NEAR(e.first, std::exp(-1.0), 1e-7);
    EXPECT_NEAR(e.second, -std::exp(-1.0), 1e-12);
    const auto pi = fine.optimize([](double x) { return std::cos(x); }, true, 2.0, 4.0, 2.1);
    EXPECT_NEAR(pi.first, M_PI, 1e-7);
    // A maximum at the bound of the interval is approached up to the
    // tolerance.
    const auto edge = fine.optimize([](double x) { return x; }, false, 0.0, 1.0, 0.5);
    EXPECT_NEAR(edge.first, 1.0, 1e-9);
}

TEST(BrentOptimizerTest, BoundsInEitherOrderGiveTheSameSearch)
{
    const BrentOptimizer opt(100, 0.001, 0.001);
    auto f = [](double x) { return std::sin(7 * x) - x * x; };
    Recorded r1{f, {}}, r2{f, {}};
    const auto a = opt.optimize(r1.fn(), false, 0.1, 0.5, 0.3);
    const auto b = opt.optimize(r2.fn(), false, 0.5, 0.1, 0.3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(r1.calls, r2.calls);
}

TEST(BrentOptimizerTest, EarlyEndsKeepTheEarliestBestPoint)
{
    // A constant function: every point ties, so the start point wins.
    {
        const BrentOptimizer opt(1000, 0.001, 0.001);
        Recorded r{[](double) { return 2.5; }, {}};
        const auto res = opt.optimize(r.fn(), false, 0.0, 5.0, 1.25);
        EXPECT_EQ(res, std::make_pair(1.25, 2.5));
        EXPECT_GT(r.calls.size(), 1u);
    }
    // An interval narrower than the tolerance: one evaluation, the start.
    {
        const BrentOptimizer opt(1000, 0.001, 0.001);
        Recorded r{[](double x) { return x; }, {}};
        const auto res = opt.optimize(r.fn(), false, 0.2, 0.2005, 0.2001);
        EXPECT_EQ(r.calls, std::vector<double>{0.2001});
        EXPECT_EQ(res, std::make_pair(0.2001, 0.2001));
    }
    // One iteration: the better of the start and the first trial point, in
    // either direction.
    for (bool minimize : {false, true}) {
        const BrentOptimizer opt(1, 0.001, 0.001);
        Recorded r{[](double x) { return (x - 0.9) * (x - 0.9); }, {}};
        const auto res = opt.optimize(r.fn(), minimize, 0.0, 1.0, 0.5);
        ASSERT_EQ(r.calls.size(), 2u);
        const double f0 = r.f(r.calls[0]), f1 = r.f(r.calls[1]);
        const bool first = minimize ? f0 <= f1 : f0 >= f1;
        EXPECT_EQ(res.first, first ? r.calls[0] : r.calls[1]) << minimize;
    }
}

TEST(BrentOptimizerTest, ErrorsPassThrough)
{
    const BrentOptimizer opt(10, 0.01, 0.01);
    EXPECT_THROW(opt.optimize(std::function<double(double)>(), false, 0, 1, 0.5), std::bad_function_call);
    EXPECT_THROW(opt.optimize([](double) -> double { throw std::runtime_error("x"); }, true, 0, 1, 0.5),
                 std::runtime_error);
}
