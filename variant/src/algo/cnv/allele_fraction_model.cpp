/*
 * Scores heterozygous-site read counts under the allelic-fraction model and fits that model by
 * maximum likelihood, with one shared Brent optimiser. siteLogLikelihood scores a site at a fixed
 * bias. marginalSiteLogLikelihood integrates the bias out against a gamma density.
 * segmentLogLikelihood mixes two of those terms with a uniform outlier term over one segment's
 * sites, and logLikelihood sums the segments at their stored minor fractions. estimateParameters
 * climbs one coordinate at a time: each global parameter along its own bracket, then every
 * segment's minor fraction, until the total settles. Segments must index into sites, and
 * minorFractions must hold one value per segment before any likelihood is read.
 */
#include "algo/cnv/allele_fraction_model.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>

#include "base/brent_optimizer.h"
#include "base/log_math.h"

namespace {

// x ln y with 0 ln 0 = 0: a count of zero adds nothing whatever the
// probability (the plain product would be NaN at a bound).
double xlogy(double x, double y) { return x == 0 ? 0 : x * std::log(y); }

// ln(e^a + e^b) without overflow.
double logSumExp(double a, double b)
{
    const double hi = std::max(a, b), lo = std::min(a, b);
    // With both terms -inf, lo - hi would be -inf minus -inf, which is NaN; the empty sum is
    // returned as -inf instead.
    if (hi == -INFINITY) return -INFINITY;
    return hi + std::log1p(std::exp(lo - hi));
}

} // namespace

BrentOptimizer& afOptimizer()
{
    // Built on first use and shared by every fit here, so a change to its settings reaches all
    // later fits.
    static BrentOptimizer optimizer(1000, 0.001, 0.001);
    return optimizer;
}

// A reference read has probability f·bias/(f·bias + 1 − f) when the reference allele is minor, and
// (1 − f)·bias/((1 − f)·bias + f) when the alternative is. Each branch is the binomial log
// likelihood without its coefficient.
double siteLogLikelihood(int32_t alt, int32_t ref, double bias, double f)
{
    const double a = alt, r = ref, n = a + r;
    const double lnBias = std::log(bias);
    // The reference allele is the minor one ...
    const double refMinor = xlogy(r, f) + r * lnBias + xlogy(a, 1 - f) - xlogy(n, 1 - f + f * bias);
    // ... or the alternative one.
    const double altMinor = xlogy(r, 1 - f) + r * lnBias + xlogy(a, f) - xlogy(n, (1 - f) * bias + f);
    // The two hypotheses are summed, not averaged; the missing ln 2 is constant in f and leaves
    // the maximiser where it is. At bias 1 and f = 0.5 both branches equal n ln 0.5, so 3 alt and
    // 1 ref read give 4 ln 0.5 + ln 2 ≈ −2.08.
    return logSumExp(refMinor, altMinor);
}

double marginalSiteLogLikelihood(int32_t alt, int32_t ref, double alpha, double beta, double f)
{
    const double a = alt, r = ref, n = a + r;
    const double w = (1 - f) * (a - alpha + 1) + beta * f;
    // lambda0 is the positive root of beta(1 − f)λ² + wλ − (r + alpha − 1)f = 0. That is where the
    // λ-derivative of the log integrand λ^(r+alpha−1) e^(−beta λ) (f + (1 − f)λ)^(−n) vanishes, so
    // lambda0 is the integrand's mode.
    const double lambda0 = (std::sqrt(w * w + 4 * beta * f * (1 - f) * (r + alpha - 1)) - w) / (2 * beta * (1 - f));
    const double y = (1 - f) / (f + (1 - f) * lambda0);
    // kappa is the second derivative of that log integrand at lambda0; n y² is the count term's
    // part of it.
    const double kappa = n * y * y - (r + alpha - 1) / (lambda0 * lambda0);
    // rho and tau define a gamma kernel λ^(rho−1) e^(−tau λ) whose mode (rho − 1)/tau equals
    // lambda0 and whose second log-derivative equals kappa.
    const double rho = 1 - kappa * lambda0 * lambda0;
    const double tau = -kappa * lambda0;
    // The result is ln integrand(lambda0) − ln kernel(lambda0) + ln(Γ(rho)/tau^rho), the last term
    // being the kernel's integral, with the gamma normalisation alpha ln beta − lnΓ(alpha) in
    // front. The exponents r + alpha − rho and tau − beta are the two logs combined.
    return alpha * std::log(beta) - lnGamma(alpha) + xlogy(a, f) + xlogy(r, 1 - f) +
           (r + alpha - rho) * std::log(lambda0) + (tau - beta) * lambda0 - n * std::log(f + (1 - f) * lambda0) +
           lnGamma(rho) - rho * std::log(tau);
}

AllelicFraction::AllelicFraction() = default;
AllelicFraction::~AllelicFraction() = default;

std::vector<double> AllelicFraction::siteMinorFractions(double bias) const
{
    // The cache is only read here, since the method is const. It is returned whole when it is
    // filled and the bias lies within 1e-8 of cacheBias; otherwise every site is optimised anew.
    if (!siteFractionCache.empty() && std::fabs(bias - cacheBias) < 1e-8) return siteFractionCache;
    std::vector<double> out(sites.size());
    for (size_t k = 0; k < sites.size(); ++k) {
        const HetSite& s = sites[k];
        // The sum is taken in 64 bits so two large counts cannot overflow. With no reads the
        // likelihood is flat in f, so 0.5 is given without a fit.
        if (s.altCount + static_cast<int64_t>(s.refCount) == 0) {
            out[k] = 0.5;
            continue;
        }
        const double c = static_cast<double>(s.altCount) / (static_cast<double>(s.altCount) + s.refCount);
        // The search starts at the observed minor share: 3 alt and 7 ref reads give c = 0.3 and
        // start 0.3, while 7 alt and 3 ref give 1 − 0.7 = 0.3.
        const double start = c < 0.5 ? c : 1 - c;
        const int32_t alt = s.altCount, ref = s.refCount;
        out[k] = afOptimizer()
                     .optimize([=](double f) { return siteLogLikelihood(alt, ref, bias, f); }, false, 0, 0.5, start)
                     .first;
    }
    return out;
}

double AllelicFraction::segmentLogLikelihood(size_t i, double mu, double variance, double pi, double f) const
{
    // These are the shape and rate of a gamma with mean mu and variance variance: alpha/beta = mu
    // and alpha/beta² = variance. Mean 1 and variance 0.1 give alpha = beta = 10.
    const double alpha = mu * mu / variance, beta = mu / variance;
    const double lnHalfInlier = std::log((1 - pi) / 2);
    const double lnPi = std::log(pi);
    double sum = 0;
    const SiteRange& range = segments[i];
    for (int32_t k = range.first; k < range.end; ++k) {
        const HetSite& s = sites[static_cast<size_t>(k)];
        const double a = s.altCount, r = s.refCount;
        // The outlier term is ln pi + ln(a! r!/(a + r + 1)!), the integral of f^a(1 − f)^r over a
        // uniform f. One alt and one ref read give ln pi − ln 6.
        const double o = lnPi + lnGamma(a + 1) + lnGamma(r + 1) - lnGamma(a + r + 2);
        // The inlier halves, each weighted (1 − pi)/2: here the alternative allele is minor
        // (alternative fraction f), and on the next line the reference is (alternative fraction 1
        // − f).
        const double p = lnHalfInlier + marginalSiteLogLikelihood(s.altCount, s.refCount, alpha, beta, f);
        const double q = lnHalfInlier + marginalSiteLogLikelihood(s.altCount, s.refCount, alpha, beta, 1 - f);
        const double m = std::max(p, std::max(o, q));
        // Log-sum-exp of the three terms about their maximum, so the largest term never underflows
        // to zero.
        sum += m + std::log(std::exp(q - m) + std::exp(o - m) + std::exp(p - m));
    }
    return sum;
}

double AllelicFraction::logLikelihood(double mu, double variance, double pi) const
{
    double sum = 0;
    // minorFractions[i] is read for every segment, so it needs at least segments.size() entries.
    for (size_t i = 0; i < segments.size(); ++i) sum += segmentLogLikelihood(i, mu, variance, pi, minorFractions[i]);
    return sum;
}

void AllelicFraction::initMinorFractions()
{
    minorFractions.clear();
    for (const SiteRange& range : segments) {
        // Also covers the (-1, -1) ranges of segments without sites.
        if (range.size() <= 0) {
            minorFractions.push_back(0.5);
            continue;
        }
        double m = 0, t = 0;
        for (int32_t k = range.first; k < range.end; ++k) {
            const HetSite& s = sites[static_cast<size_t>(k)];
            // The probability, under a uniform prior, that the alternative
            // allele is the minor one.
            const double h = boost::math::ibeta(s.altCount + 1.0, s.refCount + 1.0, 0.5);
            // h splits each site's reads, so m collects the expected minor-allele reads. Equal
            // counts give h = 0.5 by symmetry, so m = t/2 and the result (t/2 + 1)/(t + 2) is 0.5.
            m += h * s.altCount + (1 - h) * s.refCount;
            t += s.altCount + static_cast<double>(s.refCount);
        }
        // One pseudo-read is added to the minor side and two to the total, so a segment whose
        // sites have no reads gets (0 + 1)/(0 + 2) = 0.5.
        minorFractions.push_back((m + 1) / (t + 2));
    }
}

double AllelicFraction::optimizeMeanBias() const
{
    // The brackets [0, 5] here, [0, 1] and [0, 0.1] below bound the three searches, and each
    // search starts from the field's current value.
    return afOptimizer()
        .optimize([this](double x) { return logLikelihood(x, biasVariance, outlierProbability); }, false, 0, 5,
                  meanBias)
        .first;
}

double AllelicFraction::optimizeBiasVariance() const
{
    return afOptimizer()
        .optimize([this](double x) { return logLikelihood(meanBias, x, outlierProbability); }, false, 0, 1,
                  biasVariance)
        .first;
}

double AllelicFraction::optimizeOutlierProbability() const
{
    return afOptimizer()
        .optimize([this](double x) { return logLikelihood(meanBias, biasVariance, x); }, false, 0, 0.1,
                  outlierProbability)
        .first;
}

std::vector<double> AllelicFraction::optimizeMinorFractions() const
{
    std::vector<double> out(segments.size());
    for (size_t i = 0; i < segments.size(); ++i)
        out[i] = afOptimizer()
                     .optimize(
                         [this, i](double f) {
                             return segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, f);
                         },
                         false, 0, 0.5, minorFractions[i])
                     .first;
    return out;
}

void AllelicFraction::estimateParameters()
{
    // cacheBias returns to 1 with the start values, so from here on siteMinorFractions' cache
    // answers only at bias 1.
    cacheBias = 1.0;
    meanBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    initMinorFractions();
    double previous = 0;
    for (int k = 1;; ++k) {
        const double b = optimizeMeanBias();
        const double v = optimizeBiasVariance();
        const double p = optimizeOutlierProbability();
        // All three fits ran against the previous round's values and are stored only now, so none
        // of them saw another's new value.
        meanBias = b;
        biasVariance = v;
        outlierProbability = p;
        // The minor fractions are refitted at the new global parameters before the total is
        // scored.
        minorFractions = optimizeMinorFractions();
        const double l = logLikelihood(meanBias, biasVariance, outlierProbability);
        // At least two rounds run, since round 1 has no previous total, and at most 50. For
        // example, totals −1200.3 then −1199.9 differ by 0.4 and stop the loop at round 2.
        if (k >= 2 && (std::fabs(l - previous) < 0.5 || k == 50)) break;
        previous = l;
    }
}
