// The signal transforms run before segmentation: the log2 filter, outlier
// smoothing within contig runs and the trimmed standard deviation (the noise
// level from differences of neighbouring values).
#include <boost/math/distributions/normal.hpp>
#include <algorithm>
#include <cmath>
#include <vector>

#include "algo/cnv/segmentation.h"

void Segments::log2Filter()
{
    if (signal.empty()) return;
    int32_t kept = 0;
    for (double v : signal)
        if (v > 0) ++kept;
    if (kept == size) {
        for (double& v : signal) v = std::log2(v);
        return;
    }
    // Dropped values take their targets with them; the calls still read the
    // caller's values, through the kept indices.
    std::vector<double> values;
    std::vector<const Target*> keptTargets;
    std::vector<int32_t> index;
    values.reserve(kept);
    keptTargets.reserve(kept);
    index.reserve(kept);
    for (int32_t i = 0; i < size; ++i) {
        if (!(signal[i] > 0)) continue;
        values.push_back(std::log2(signal[i]));
        keptTargets.push_back(targets[i]);
        index.push_back(sourceIndex.empty() ? i : sourceIndex[i]);
    }
    signal.swap(values);
    targets.swap(keptTargets);
    sourceIndex.swap(index);
    size = kept;
}

double Segments::trimmedStandardDeviation(double p) const
{
    if (p < 0) p = trim;
    const int32_t n = size;
    // The factor that makes the trimmed mean square of a normal sample
    // unbiased; nothing is trimmed at p = 0, where it is 1 (the quantile
    // would be infinite).
    double factor = 1;
    if (p != 0) {
        const double q = boost::math::quantile(boost::math::normal_distribution<double>(0, 1), 1 - p);
        double inflation = 0;
        for (int32_t k = 0; k < 10000; ++k) {
            const double t = (2.0 * k) * q / 10000 + (q / 10000 - q);
            const double phi = std::exp(-t * t / 2) / 2.5066282746310002;
            inflation += phi * t * t / (1 - 2 * p) * 2 * q / 10000;
        }
        factor = 1 / inflation;
    }
    if (n < 2) return 0;
    const int64_t keep = std::llround((n - 1) * (1 - 2 * p));
    if (keep <= 0) return 0;
    std::vector<double> diffs(n - 1);
    for (int32_t j = 0; j + 1 < n; ++j) diffs[j] = std::fabs(signal[j + 1] - signal[j]);
    std::sort(diffs.begin(), diffs.end());
    double s = 0;
    for (int64_t j = 0; j < keep && j < n - 1; ++j) s += diffs[j] * diffs[j] * 0.5 / keep;
    return std::sqrt(s * factor);
}

void Segments::smoothOutliers()
{
    const double tau = trimmedStandardDeviation(0.025);
    const double outlier = outlierSDScale * tau;
    const double offset = smoothSDScale * tau;
    const int32_t half = smoothRegion;
    std::vector<double> out(signal);
    std::vector<double> window;
    window.reserve(2 * half + 1);
    int32_t s = 0;
    for (const ContigRun& run : contigRuns) {
        const int32_t e = s + run.count;
        if (run.count > 1) {
            for (int32_t i = s; i < e; ++i) {
                const int32_t lo = std::max(i - half, s), hi = std::min(i + half, e - 1);
                bool close = false;
                double below = 100 * outlier; // smallest x[i] - x[j]
                double above = 100 * outlier; // smallest x[j] - x[i]
                for (int32_t j = lo; j <= hi && !close; ++j) {
                    if (j == i) continue;
                    const double d = signal[i] - signal[j];
                    if (std::fabs(d) <= outlier) {
                        close = true;
                        break;
                    }
                    below = std::min(below, d);
                    above = std::min(above, -d);
                }
                if (close || (below <= 0 && above <= 0)) continue;
                window.assign(signal.begin() + lo, signal.begin() + hi + 1);
                std::sort(window.begin(), window.end());
                const size_t w = window.size();
                const double med = w % 2 == 1 ? window[w / 2] : (window[w / 2 - 1] + window[w / 2]) / 2;
                if (below > 0)
                    out[i] = med + offset;
                else if (above > 0)
                    out[i] = med - offset;
            }
        }
        s = e;
    }
    signal.swap(out);
}
