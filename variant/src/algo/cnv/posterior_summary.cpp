/*
 * Computes the posterior summary from a vector of samples. One pass gets the mean and range and a
 * second gets the standard deviation. The mode then comes from a Brent search over kernelDensity,
 * or is the mean when the samples do not spread or are NaN. The interval is found on a sorted
 * copy, and posteriorDeciles fills the deciles last through computePercentile.
 */
#include "algo/cnv/posterior_summary.h"

#include <algorithm>
#include <cmath>

#include "algo/cnv/order_stats.h"
#include "base/brent_optimizer.h"
#include "base/error.h"

double kernelDensity(double x, const std::vector<double>& samples, double h)
{
    constexpr double kLogSqrtTwoPi = 0.91893853320467274178;
    const double n = static_cast<double>(samples.size());
    // Each term is the normal density exp(-z²/2) / (h√(2π)), with the normalising factor folded
    // into the exponent; no samples give 0.
    const double logNorm = std::log(h) + kLogSqrtTwoPi;
    double sum = 0;
    for (double s : samples) {
        const double z = (x - s) / h;
        sum += std::exp(-0.5 * z * z - logNorm) / n;
    }
    return sum;
}

void posteriorDeciles(PosteriorSummary& summary, const double* values, size_t count)
{
    if (count == 0) throw InvalidArgument(format_error("Cannot get percentile for zero-length dataset."));
    // deciles[j - 1] gets the 10j-th percentile, so deciles[0] holds the 10th and deciles[8] the
    // 90th.
    for (int j = 1; j <= 9; ++j)
        summary.deciles[static_cast<size_t>(j - 1)] = computePercentile(values, static_cast<int32_t>(count), 10.0 * j);
}

void posteriorDeciles(PosteriorSummary& summary, const std::vector<double>& values)
{
    posteriorDeciles(summary, values.data(), values.size());
}

PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha)
{
    const size_t n = samples.size();
    if (n == 0) throw InvalidArgument(format_error("Cannot get posterior for zero-length dataset."));
    if (!(alpha > 0 && alpha < 1)) throw InvalidArgument(format_error("Alpha should be within 0 and 1."));

    double sum = 0, lo = samples[0], hi = samples[0];
    for (double s : samples) {
        sum += s;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    const double mean = sum / static_cast<double>(n);
    // Compensated two-pass variance.
    double ss = 0, comp = 0;
    for (double s : samples) {
        ss += (s - mean) * (s - mean);
        // comp, the sum of the deviations, is zero in exact arithmetic; subtracting comp²/n
        // removes the rounding the mean carried into ss. A single sample gives sd 0.
        comp += s - mean;
    }
    const double sd = n > 1 ? std::sqrt((ss - comp * comp / static_cast<double>(n)) / static_cast<double>(n - 1)) : 0.0;

    PosteriorSummary out;
    // A NaN sample makes both mean and sd NaN, so this test fails and the next one catches it; the
    // search below never sees NaN.
    if (std::fabs(sd) < 1e-10) {
        out.mode = mean;
    } else if (std::isnan(mean)) {
        out.mode = mean;
    } else {
        const double h = 1.06 * sd * std::pow(static_cast<double>(n), -0.2);
        const BrentOptimizer optimizer(100, 0.01, 0.01 * (hi - lo));
        out.mode =
            optimizer.optimize([&](double x) { return kernelDensity(x, samples, h); }, false, lo, hi, mean).first;
    }

    if (std::isnan(out.mode)) {
        out.lower = out.upper = out.mode;
    } else {
        // The shortest interval spanning k + 1 consecutive order statistics;
        // the leftmost of equally short ones.
        std::vector<double> sorted(samples);
        std::sort(sorted.begin(), sorted.end());
        // k = floor((1 - alpha) n): with n = 20 and alpha = 0.5, k = 10, so the windows of 11
        // sorted values starting at r = 0 to 9 are compared. Since alpha > 0, k < n and at least
        // one window exists.
        const size_t k = static_cast<size_t>((1 - alpha) * static_cast<double>(n));
        out.lower = sorted.front();
        out.upper = sorted.back();
        double width = out.upper - out.lower;
        for (size_t r = 0; r + k < n; ++r) {
            if (sorted[r + k] - sorted[r] < width) {
                out.lower = sorted[r];
                out.upper = sorted[r + k];
                width = out.upper - out.lower;
            }
        }
    }
    posteriorDeciles(out, samples);
    return out;
}
