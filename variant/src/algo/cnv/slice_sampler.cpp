/*
 * Draws for the copy-number Markov chains: exponential variates from a small table,
 * one-dimensional slice-sampling updates, and a bracket width taken from the log density's
 * curvature. sliceSample gets its slice height from sampleExponential, which reads the table built
 * once by exponentialTable. Draws come from the caller's JavaUtil::Random in a fixed order: the
 * exponential, the bracket's placement, one coin per expansion and one uniform per proposal.
 * estimateSliceWidth draws nothing.
 */
#include "algo/cnv/slice_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

const std::vector<double>& exponentialTable()
{
    static const std::vector<double> table = [] {
        std::vector<double> q;
        const double ln2 = std::log(2.0);
        double sum = 0, factorial = 1;
        for (int k = 1; k <= 19; ++k) {
            factorial *= k;
            sum += std::pow(ln2, k) / factorial;
            q.push_back(sum);
            if (sum >= 1.0) break;
        }
        return q;
    }();
    return table;
}

double sampleExponential(double mean, JavaUtil::Random& rng)
{
    const std::vector<double>& q = exponentialTable();
    double a = 0;
    double u = rng.nextDouble();
    // Each halving below one half adds ln 2. For example, u = 0.2 becomes 0.4 and then 0.8, so a =
    // 2 ln 2; u then turns into 0.6, which is at most ln 2, and the result is mean × 1.986.
    while (u < 0.5) {
        a += q[0];
        u *= 2;
    }
    u = 2 * u - 1;
    if (u <= q[0]) return mean * (a + u);
    // The tail: umin is the least of k + 1 uniforms when u lies in
    // (q[k-1], q[k]] (0-based table).  u > q[0] is already known, so the
    // first test is against q[1]; the table ends at 1 > u.
    double umin = rng.nextDouble();
    size_t i = 0;
    do {
        ++i;
        const double ustar = rng.nextDouble();
        umin = std::min(umin, ustar);
    } while (u > q[i]);
    return mean * (a + umin * q[0]);
}

double sliceSample(JavaUtil::Random& rng, const LogDensity& logDensity, double xMin, double xMax, double x,
                   double width)
{
    constexpr double kEps = 1e-10;
    constexpr int kMaxExpansions = 16;
    constexpr int kMaxProposals = 100;
    constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
    auto clamp = [&](double v) {
        if (xMin + kEps > v) v = xMin + kEps;
        if (xMax - kEps < v) v = xMax - kEps;
        return v;
    };
    const double x0 = clamp(x);
    const double e = sampleExponential(1.0, rng);
    // Subtracting an Exp(1) draw in log form is the same as taking a uniform height under the
    // density at x0.
    const double logY = logDensity(x0) - e;

    double left = x0 - rng.nextDouble() * width;
    double right = left + width;
    auto atLeft = [&]() { return left > xMin ? logDensity(left) : kMinusInf; };
    auto atRight = [&]() { return right < xMax ? logDensity(right) : kMinusInf; };
    double fLeft = atLeft();
    double fRight = atRight();
    // Each expansion doubles the bracket on one side picked by a coin. An end outside (xMin, xMax)
    // counts as minus infinity, so it never asks for more.
    for (int k = 0; k < kMaxExpansions && (fLeft > logY || fRight > logY); ++k) {
        const double w = right - left;
        if (rng.nextBoolean()) {
            left -= w;
            fLeft = atLeft();
        } else {
            right += w;
            fRight = atRight();
        }
    }

    double x1 = left + rng.nextDouble() * (right - left);
    for (int tested = 0; tested < kMaxProposals; ++tested) {
        if (x1 > xMin && x1 < xMax && logDensity(x1) > logY) break;
        // A rejected proposal becomes the bracket's end on its side of x0, so the bracket shrinks
        // toward the start.
        if (x0 > x1)
            left = x1;
        else
            right = x1;
        x1 = left + rng.nextDouble() * (right - left);
    }
    return clamp(x1);
}

double estimateSliceWidth(const LogDensity& logDensity, double x)
{
    // This is a central second difference. For f(x) = -x²/2 it gives f'' = -1 and a width of 1.
    const double h = std::min(0.5 * std::fabs(x), 1e-6);
    const double fp = logDensity(x + h);
    const double f0 = logDensity(x);
    const double fm = logDensity(x - h);
    const double d2 = (fm + (fp - 2 * f0)) / (h * h);
    if (d2 < 0) return std::sqrt(-1 / d2);
    return std::fabs(x) / 10;
}
