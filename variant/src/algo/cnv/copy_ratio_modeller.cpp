/*
 * Fits the copy-ratio model by sampling. initialize takes the target values of each segment and
 * sets the starting means, the variance, the value range and the slice widths, and it clears the
 * outlier flags and every stored sample. runMCMC then redraws the variance, the outlier
 * probability, the segment means and the per-target outlier flags, in that order, and each draw
 * uses the values just updated. The summary methods reduce only the draws that runMCMC stored
 * after burn-in, so initialize must run before runMCMC and runMCMC before them.
 */
#include "algo/cnv/copy_ratio_modeller.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <limits>

namespace {

// NaN marks the mean of a segment without targets, both at the start and in every sweep.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

void CopyRatioModeller::initialize(std::vector<std::vector<double>> segmentValues)
{
    targetValues = std::move(segmentValues);
    // These are start bounds that any value within ±2147483647 replaces. Together they give the
    // range the mean sampler is held to and the width of the outlier density.
    minValue = 2147483647;
    maxValue = -2147483647;
    targetCount = 0;
    means.clear();
    outlierFlags.clear();
    double varianceSum = 0;
    int32_t varianceCount = 0;
    double allSum = 0;
    for (const std::vector<double>& values : targetValues) {
        const size_t n = values.size();
        double sum = 0;
        for (double x : values) {
            ++targetCount;
            if (x < minValue) minValue = x;
            if (x > maxValue) maxValue = x;
            sum += x;
        }
        allSum += sum;
        // A segment with no values gets a NaN mean and an empty flag vector, and it adds nothing
        // to the variance estimate.
        const double mean = n == 0 ? kNaN : sum / static_cast<double>(n);
        if (n >= 2) {
            // Compensated two-pass sample variance.
            double ss = 0, comp = 0;
            for (double x : values) {
                ss += (x - mean) * (x - mean);
                comp += x - mean;
            }
            // Subtracting comp²/n corrects rounding error in the computed mean. For 1, 2, 3 the
            // mean is 2, ss is 2 and comp is 0, so the variance is 2/2 = 1.
            varianceSum += (ss - comp * comp / static_cast<double>(n)) / static_cast<double>(n - 1);
            ++varianceCount;
        }
        means.push_back(mean);
        outlierFlags.emplace_back(n, false);
    }
    if (varianceCount > 0) {
        initialVariance = varianceSum / varianceCount;
    } else {
        // Every segment holds one target at most: the spread of all values.
        double ss = 0;
        const double mean = targetCount > 0 ? allSum / targetCount : 0;
        for (const std::vector<double>& values : targetValues)
            for (double x : values) ss += (x - mean) * (x - mean);
        initialVariance = targetCount > 1 ? ss / (targetCount - 1) : 0;
    }
    // The negated comparison catches zero and NaN alike, for example when all values are equal.
    if (!(initialVariance > 0)) initialVariance = 1e-4;
    const double segments = static_cast<double>(targetValues.size());
    const double targets = std::max(targetCount, 1);
    // Worked example: variance 0.01 over 200 targets in 20 segments gives a variance slice width
    // of sqrt(0.02/200)/10 = 0.001 and a mean slice width of sqrt(20·0.01/200) ≈ 0.032.
    varianceSliceWidth = std::sqrt(2 * initialVariance / targets) / 10;
    meanSliceWidth = std::sqrt(segments * initialVariance / targets);
    // This is the log of the uniform outlier density 1/(max − min) over the observed value range.
    logOutlierDensity = -std::log(maxValue - minValue);
    variance = initialVariance;
    // The starting value is the mean of the Beta(5, 95) prior, 5/100.
    outlierProbability = 0.05;
    meanSamples.clear();
    outlierFlagSamples.clear();
    varianceSamples.clear();
    outlierProbabilitySamples.clear();
}

// Gives the Gaussian log density of the segment's non-outlier values around m, using the current
// variance, up to a constant. Targets flagged as outliers add nothing.
double CopyRatioModeller::logLikelihoodOfMean(double m, size_t segment) const
{
    const std::vector<double>& values = targetValues[segment];
    const std::vector<bool>& flags = outlierFlags[segment];
    double sum = 0;
    for (size_t k = 0; k < values.size(); ++k)
        if (!flags[k]) sum += (values[k] - m) * (values[k] - m);
    return -sum / (2 * variance);
}

// For each non-outlier target of each segment, adds d²/(2v) + ½·log v, where d is measured from
// that segment's current mean, and returns the negated total. The NaN mean of an empty segment is
// never read, because that segment has no values.
double CopyRatioModeller::logLikelihoodOfVariance(double v) const
{
    const double halfLogV = 0.5 * std::log(v);
    double sum = 0;
    for (size_t i = 0; i < targetValues.size(); ++i) {
        const std::vector<double>& values = targetValues[i];
        const std::vector<bool>& flags = outlierFlags[i];
        for (size_t k = 0; k < values.size(); ++k) {
            if (flags[k]) continue;
            const double d = values[k] - means[i];
            sum += d * d / (2 * v) + halfLogV;
        }
    }
    return -sum;
}

// Worked example: with numSamples 100 and numBurnIn 20, sweeps 1 to 99 run and sweeps 20 to 99 are
// stored, 80 in all.
void CopyRatioModeller::runMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t numBurnIn)
{
    constexpr double kLog10E = 0.4342944819032518;
    constexpr double kTwoPi = 6.283185307179586;
    for (int32_t iteration = 1; iteration < numSamples; ++iteration) {
        // The variance is slice-sampled within [1e-10, 10], starting from its current value.
        variance = sliceSample(
            rng, [this](double v) { return logLikelihoodOfVariance(v); }, 1e-10, 10, variance, varianceSliceWidth);

        // An exact draw from Beta(5 + k, 95 + N - k), k the current outliers.
        int64_t outliers = 0;
        for (const std::vector<bool>& flags : outlierFlags)
            for (bool f : flags) outliers += f ? 1 : 0;
        // This is an inverse-CDF draw: the inverse regularized incomplete beta at a uniform u
        // yields a Beta-distributed value.
        const double u = rng.nextDouble();
        outlierProbability = boost::math::ibeta_inv(5.0 + static_cast<double>(outliers),
                                                    95.0 + static_cast<double>(targetCount - outliers), u);

        // The new means fill a fresh vector that is swapped in only after all segments are done.
        // An empty segment stays NaN and is not sampled.
        std::vector<double> next(means.size());
        for (size_t i = 0; i < means.size(); ++i) {
            if (targetValues[i].empty()) {
                next[i] = kNaN;
                continue;
            }
            // Each mean is sampled within [minValue, maxValue], starting from its previous value.
            next[i] = sliceSample(
                rng, [this, i](double m) { return logLikelihoodOfMean(m, i); }, minValue, maxValue, means[i],
                meanSliceWidth);
        }
        means.swap(next);

        const double p = outlierProbability, v = variance;
        // These are the log10 of the two mixture terms. The outlier term is the same for every
        // target; the normal term then loses d²/(2v) per target.
        const double lOutBase = kLog10E * (std::log(p) + logOutlierDensity);
        const double lNormBase = kLog10E * (std::log(1 - p) - 0.5 * std::log(kTwoPi * v));
        for (size_t i = 0; i < targetValues.size(); ++i) {
            const std::vector<double>& values = targetValues[i];
            std::vector<bool>& flags = outlierFlags[i];
            for (size_t k = 0; k < values.size(); ++k) {
                const double d = values[k] - means[i];
                const double lOut = lOutBase;
                const double lNorm = lNormBase - kLog10E * (d * d / (2 * v));
                // P(outlier) = 10^lOut / (10^lOut + 10^lNorm), computed from
                // the larger term; 1 when only the outlier term is positive,
                // 0 when neither is.
                const double top = std::max(lOut, lNorm);
                double prob = 0;
                if (top > -std::numeric_limits<double>::infinity()) {
                    // Worked example: lOut = −2 and lNorm = −1 give top = −1, a = 0.1 and b = 1,
                    // so the target is flagged with probability 0.1/1.1 ≈ 0.091.
                    const double a = std::pow(10.0, lOut - top), b = std::pow(10.0, lNorm - top);
                    prob = a / (a + b);
                }
                // One uniform draw per target turns prob into a flag.
                flags[k] = prob > rng.nextDouble();
            }
        }

        // Each stored sweep copies every mean and every flag, so memory grows with stored sweeps ×
        // targets.
        if (iteration >= numBurnIn) {
            varianceSamples.push_back(variance);
            outlierProbabilitySamples.push_back(outlierProbability);
            meanSamples.push_back(means);
            outlierFlagSamples.push_back(outlierFlags);
        }
    }
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentMeanPosteriors(double alpha) const
{
    std::vector<PosteriorSummary> out;
    std::vector<double> column(meanSamples.size());
    for (size_t i = 0; i < means.size(); ++i) {
        // Gathers segment i's mean from each stored sweep into one column for the summary.
        for (size_t s = 0; s < meanSamples.size(); ++s) column[s] = meanSamples[s][i];
        out.push_back(posteriorSummary(column, alpha));
    }
    return out;
}

PosteriorSummary CopyRatioModeller::variancePosterior(double alpha) const
{
    return posteriorSummary(varianceSamples, alpha);
}

PosteriorSummary CopyRatioModeller::outlierProbabilityPosterior(double alpha) const
{
    return posteriorSummary(outlierProbabilitySamples, alpha);
}
