/*
 * Detection powers come from two helpers that every table shares. minAltCount walks the alternate
 * counts at depth n until the LOD of fraction k/n against the null fraction reaches the threshold,
 * and binomialTailPower sums a Binomial from that count upward. PowerCalculator caches only these
 * per-depth cut-offs, because its fraction changes from call to call. TumorPowerTable caches
 * finished powers for its one fraction, and NormalPowerTable caches those of normalPower. Each
 * init fills depths 0 to count - 1, and power recomputes any deeper n the same way;
 * computeMedianMad stands apart and reorders its input.
 */
#include "algo/somatic/power_calculator.h"

#include <algorithm>
#include <cmath>

#include "base/log_math.h"

namespace {

// log10 of the probability of each read count of one binomial: the log
// terms of p and 1 - p are taken once.  p = 0 and p = 1 are exact.
struct Binomial {
    int32_t n;
    double p, lp, lq;
    // At p = 0 or p = 1 one of lp and lq is infinite, so prob answers those cases before it uses
    // them.
    Binomial(int32_t n, double p) : n(n), p(p), lp(std::log10(p)), lq(std::log10(1.0 - p)) {}
    double prob(int32_t j) const
    {
        if (j < 0 || j > n) return 0;
        if (p <= 0) return j == 0 ? 1.0 : 0.0;
        if (p >= 1) return j == n ? 1.0 : 0.0;
        return std::pow(10.0, log10BinomialCoefficient<double>(n, j) + j * lp + (n - j) * lq);
    }
};

// log10 likelihood of k alternate reads out of n at allele fraction f.
double alleleLogLikelihood(uint64_t n, uint64_t k, double f, double e)
{
    // refTerm is the chance that one read shows the reference: an alternate-carrying read that was
    // misread (f e) or a reference read that was read correctly. altTerm is the opposite case.
    const double refTerm = f * e + (1 - f) * (1 - e);
    const double altTerm = f * (1 - e) + (1 - f) * e;
    double l = 0;
    // Zero counts are skipped so that a zero term, such as refTerm at f = 1 and e = 0, never gives
    // 0 times -infinity.
    if (n - k != 0) l += (double)(n - k) * std::log10(refTerm);
    if (k != 0) l += (double)k * std::log10(altTerm);
    return l;
}

} // namespace

void PowerCalculator::minAltCount(uint64_t n, int32_t* k, double* fraction, double e, double c, double threshold)
{
    *k = -1;
    double prev = 0; // LOD(k - 1), LOD(-1) = 0
    for (uint64_t j = 0; j <= n; ++j) {
        const double f = (double)j / (double)n;
        // At n = 0, f is 0/0, so *k stays -1.
        if (std::isnan(f)) return; // depth 0: no count qualifies
        // At or below the null fraction the null explains the reads as well.
        double lod = 0;
        if (f > c) lod = alleleLogLikelihood(n, j, f, e) - alleleLogLikelihood(n, j, c, e);
        if (lod >= threshold) {
            *k = (int32_t)j;
            *fraction = 1 - (threshold - prev) / (lod - prev);
            return;
        }
        prev = lod;
    }
}

double binomialTailPower(int32_t n, int32_t k, double e, double f, double fraction, double s)
{
    const Binomial b(n, f * (1 - e) + s * (1 - f) * e);
    double power = 0;
    for (int32_t j = k; j <= n; ++j) power += b.prob(j);
    // k = 0 already sums every count, so there is no lower count to weight.
    if (k > 0) power += fraction * b.prob(k - 1);
    return power;
}

void PowerCalculator::init(int32_t count, double e, double c, double threshold, double weight)
{
    errorRate = e;
    contamination = c;
    lodThreshold = threshold;
    errorWeight = weight;
    // A count of zero or less leaves both tables empty, so power then computes every depth on the
    // fly.
    minAltCounts.assign((size_t)std::max(count, 0), 0);
    fractions.assign((size_t)std::max(count, 0), 0.0);
    for (int32_t n = 0; n < count; ++n)
        minAltCount((uint64_t)n, &minAltCounts[(size_t)n], &fractions[(size_t)n], e, c, threshold);
}

double PowerCalculator::power(int32_t n, double f) const
{
    if (n < 0) return 0;
    int32_t k;
    double fraction = 0;
    if ((size_t)n < minAltCounts.size()) {
        k = minAltCounts[(size_t)n];
        fraction = fractions[(size_t)n];
    } else {
        minAltCount((uint64_t)n, &k, &fraction, errorRate, contamination, lodThreshold);
    }
    // k = -1, as at depth 0, means that no count reaches the threshold, so the power is 0.
    if (k == -1) return 0;
    return binomialTailPower(n, k, errorRate, f, fraction, errorWeight);
}

void TumorPowerTable::init(int32_t count, double e, double c, double threshold, double f, double weight)
{
    errorRate = e;
    contamination = c;
    lodThreshold = threshold;
    alleleFraction = f;
    // Stored as a flag: any nonzero weight, 0.5 included, acts as weight 1 in compute.
    errorWeight = weight != 0;
    powers.assign((size_t)std::max(count, 0), 0.0);
    for (int32_t n = 0; n < count; ++n) powers[(size_t)n] = compute(n);
}

double TumorPowerTable::compute(int32_t n) const
{
    int32_t k;
    double fraction = 0;
    PowerCalculator::minAltCount((uint64_t)n, &k, &fraction, errorRate, contamination, lodThreshold);
    if (k == -1) return 0;
    return binomialTailPower(n, k, errorRate, alleleFraction, fraction, errorWeight ? 1.0 : 0.0);
}

double TumorPowerTable::power(int32_t n) const
{
    if (n < 0) return 0;
    if ((size_t)n < powers.size()) return powers[(size_t)n];
    return compute(n);
}

double normalPower(int32_t n, double e, double threshold)
{
    const double le = std::log10(e), lr = std::log10(1 - e), lh = std::log10(0.5);
    // LOD of k reference reads out of n under hom-ref (each 1 - e) against het (each 0.5). It
    // rises with k while e < 0.5, so the first j that reaches threshold is the cut-off.
    auto lod = [&](int32_t k) { return k * lr + (n - k) * le - n * lh; };
    int32_t k = -1;
    for (int32_t j = 0; j <= n; ++j)
        if (lod(j) >= threshold) {
            k = j;
            break;
        }
    if (k < 0) return 0;
    // j reference reads out of n: n - j misread bases, each with probability e.
    const Binomial b(n, e);
    double power = 0;
    for (int32_t j = k; j <= n; ++j) power += b.prob(n - j);
    if (k > 0) {
        const double prev = lod(k - 1), cur = lod(k);
        // The count of k - 1 reference reads adds its probability, weighted by the same
        // interpolation as in minAltCount.
        power += b.prob(n - k + 1) * (1 - (threshold - prev) / (cur - prev));
    }
    return power;
}

void NormalPowerTable::init(int32_t count, double e, double threshold)
{
    errorRate = e;
    lodThreshold = threshold;
    powers.assign((size_t)std::max(count, 0), 0.0);
    for (int32_t n = 0; n < count; ++n) powers[(size_t)n] = normalPower(n, e, threshold);
}

double NormalPowerTable::power(int32_t n) const
{
    if (n < 0) return 0;
    if ((size_t)n < powers.size()) return powers[(size_t)n];
    return normalPower(n, errorRate, lodThreshold);
}

void computeMedianMad(std::vector<uint64_t>& values, double& median, double& mad)
{
    const size_t n = values.size();
    if (n == 0) {
        median = -1.0;
        mad = -1.0;
        return;
    }
    std::sort(values.begin(), values.end());
    if (n % 2 == 1)
        median = (double)values[n / 2];
    else
        median = (double)((float)(values[n / 2 - 1] + values[n / 2]) / 2.0f);
    std::vector<double> dev(n);
    for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(median - (double)values[i]);
    std::sort(dev.begin(), dev.end());
    // Example: {1, 2, 4, 10} gives median 3, sorted deviations {1, 1, 2, 7} and MAD 1.5.
    mad = n % 2 == 1 ? dev[n / 2] : (dev[n / 2 - 1] + dev[n / 2]) / 2.0;
}
