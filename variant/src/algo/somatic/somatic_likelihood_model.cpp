/*
 * Fits a mean-field Dirichlet posterior over one sample's allele fractions and scores the reads by
 * their log10 evidence. getAlleleFractionsPosterior repeatedly turns the current pseudocounts into
 * per-allele weights (effectiveWeights, via digamma). It then shares each read among the alleles
 * in proportion to weight times linear likelihood (responsibilities) and adds the summed shares to
 * the prior. log10Evidence runs that fit and combines the two Dirichlet normalisations with each
 * read's expected log10 likelihood and entropy. alleleLog10Odds compares the evidence of the full
 * matrix with that of the matrix lacking one allele's column. The only state kept between calls is
 * a process-wide flag for a one-time warning.
 */
#include "algo/somatic/somatic_likelihood_model.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdio>

#include "base/log_math.h"

namespace {

// The Euler-Mascheroni constant gamma, since psi(x) is about -gamma - 1/x near zero.
constexpr double kEuler = 0.5772156649015329;
// log10(e), which turns the natural-log values of lnGamma into log10.
constexpr double kLog10E = 0.4342944819032518;
// Relative tolerance: the fit stops once the summed absolute change of the pseudocounts falls
// below this share of their total.
constexpr double kConvergence = 0.001;
// Responsibilities below this add no entropy term, which keeps z log10 z away from underflowed
// values.
constexpr double kMinResponsibility = 1e-8;

// Set with an atomic exchange, so that when concurrent fits fail to converge only the first one
// prints the warning.
std::atomic<bool> warnedNonConvergence{false};

// Divides each read's linear row by its largest entry: the responsibilities
// are normalised per read, so nothing changes, but a read whose likelihoods
// all underflow no longer gives 0/0.  A row that is entirely 0 (every log10
// entry -inf or below the double range) gets equal entries.
void responsibilities(const double* row, const std::vector<double>& w, size_t n, double* z)
{
    double m = 0;
    for (size_t a = 0; a < n; ++a) m = std::max(m, row[a]);
    double s = 0;
    for (size_t a = 0; a < n; ++a) {
        z[a] = w[a] * (m > 0 ? row[a] / m : 1.0);
        s += z[a];
    }
    for (size_t a = 0; a < n; ++a) z[a] = s > 0 ? z[a] / s : 1.0 / (double)n;
}

} // namespace

double SomaticLikelihoodModel::digamma(double x)
{
    assert(x > 0. && "x > 0.");
    if (x <= 1e-5) return -kEuler - 1.0 / x;
    double shift = 0;
    // The recurrence psi(x) = psi(x+1) - 1/x raises x to at least 49, where the series below is
    // accurate; e.g. x = 0.5 collects 1/0.5 + 1/1.5 + ... + 1/48.5 in shift.
    while (x < 49) {
        shift += 1.0 / x;
        x += 1.0;
    }
    const double c = 1.0 / (x * x);
    // The asymptotic series ln x - 1/(2x) - 1/(12x^2) + 1/(120x^4) - 1/(252x^6), nested in c =
    // 1/x^2.
    return std::log(x) - 0.5 / x - c * (1.0 / 12 - c * (1.0 / 120 - c / 252)) - shift;
}

void SomaticLikelihoodModel::effectiveWeights(const std::vector<double>& alpha, std::vector<double>& weights)
{
    double S = 0;
    for (double a : alpha) S += a;
    const double psiS = digamma(S);
    weights.resize(alpha.size());
    // The exp of the expected log fraction under Dirichlet(alpha); e.g. alpha (1, 1) gives
    // exp(psi(1) - psi(2)) = exp(-1), about 0.368 for each allele, so the weights need not sum to
    // 1.
    for (size_t i = 0; i < alpha.size(); ++i) weights[i] = std::exp(digamma(alpha[i]) - psiS);
}

void SomaticLikelihoodModel::effectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                             const std::vector<double>& alpha, std::vector<double>& counts)
{
    std::vector<double> w, z(nAllele);
    effectiveWeights(alpha, w);
    counts.assign(nAllele, 0.0);
    for (size_t r = 0; r < nRead; ++r) {
        responsibilities(likelihoods.data() + r * nAllele, w, nAllele, z.data());
        for (size_t a = 0; a < nAllele; ++a) counts[a] += z[a];
    }
}

int SomaticLikelihoodModel::getAlleleFractionsPosterior(size_t nRead, size_t nAllele,
                                                        const std::vector<double>& likelihoods,
                                                        const std::vector<double>& priorPseudocounts,
                                                        std::vector<double>& posterior, int maxIterations)
{
    assert(likelihoods.size() == nRead * nAllele && "likelihoods.size() == nRead * nAllele");
    assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
    // The fit starts from unit pseudocounts, not from the prior; the prior enters only as counts
    // added in each iteration.
    posterior.assign(nAllele, 1.0);
    std::vector<double> counts;
    for (int it = 1; it <= maxIterations; ++it) {
        effectiveCounts(nRead, nAllele, likelihoods, posterior, counts);
        double total = 0, diff = 0;
        for (size_t a = 0; a < nAllele; ++a) {
            const double next = counts[a] + priorPseudocounts[a];
            total += next;
            diff += std::fabs(next - posterior[a]);
            posterior[a] = next;
        }
        // E.g. 10 reads, two alleles and prior (1, 1) give a total of 12, so the fit stops once
        // the pseudocounts move by less than 0.012 in sum.
        if (diff < kConvergence * total) return it;
    }
    if (!warnedNonConvergence.exchange(true))
        fprintf(stderr,
                "Warning: the allele fraction fit did not converge within %d iterations; the last estimate is "
                "used (further cases are not reported)\n",
                maxIterations);
    return maxIterations + 1;
}

double SomaticLikelihoodModel::log10DirichletNormalization(const std::vector<double>& alpha)
{
    double S = 0, g = 0;
    for (double a : alpha) {
        S += a;
        g += lnGamma(a);
    }
    return (lnGamma(S) - g) * kLog10E;
}

double SomaticLikelihoodModel::log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                             const std::vector<double>& likelihoods,
                                             const std::vector<double>& priorPseudocounts)
{
    assert(log10Likelihoods.size() == nRead * nAllele && "log10Likelihoods.size() == nRead*nAllele");
    assert(likelihoods.size() == log10Likelihoods.size() && "likelihoods.size() == log10Likelihoods.size()");
    assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
    std::vector<double> posterior, w, z(nAllele);
    getAlleleFractionsPosterior(nRead, nAllele, likelihoods, priorPseudocounts, posterior);
    const double A = log10DirichletNormalization(priorPseudocounts);
    const double B = log10DirichletNormalization(posterior);
    effectiveWeights(posterior, w);
    double sum = 0;
    for (size_t r = 0; r < nRead; ++r) {
        responsibilities(likelihoods.data() + r * nAllele, w, nAllele, z.data());
        const double* L = log10Likelihoods.data() + r * nAllele;
        double t = 0;
        for (size_t a = 0; a < nAllele; ++a) {
            // A zero responsibility adds nothing, even against a -inf
            // log10 likelihood.
            if (z[a] > 0) t += L[a] * z[a];
            // The entropy term -z log10 z, skipped for responsibilities too small to matter.
            if (z[a] >= kMinResponsibility) t -= z[a] * std::log10(z[a]);
        }
        sum += t;
    }
    // The variational lower bound: the prior's minus the posterior's log10 normalisation, plus
    // each read's expected log10 likelihood and entropy under its responsibilities.
    return A - B + sum;
}

void SomaticLikelihoodModel::alleleLog10Odds(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                             std::vector<double>& odds)
{
    // There is one odds value per alternate allele, so a matrix with fewer than two columns leaves
    // odds empty.
    odds.assign(nAllele > 0 ? nAllele - 1 : 0, 0.0);
    if (nAllele < 2) return;
    std::vector<double> linear(log10Likelihoods.size());
    // The linear form is computed once and reused for every reduced matrix.
    for (size_t i = 0; i < linear.size(); ++i) linear[i] = std::pow(10.0, log10Likelihoods[i]);
    // A flat prior of 1 per allele, the same as the reduced models get.
    const double full = log10Evidence(nRead, nAllele, log10Likelihoods, linear, std::vector<double>(nAllele, 1.0));
    std::vector<double> rl, rlin;
    for (size_t j = 1; j < nAllele; ++j) {
        rl.clear();
        rlin.clear();
        // Copies every column but j, row by row, keeping the flat row-major layout; e.g. with 3
        // alleles and j = 1, each read keeps columns 0 and 2.
        for (size_t r = 0; r < nRead; ++r)
            for (size_t a = 0; a < nAllele; ++a) {
                if (a == j) continue;
                rl.push_back(log10Likelihoods[r * nAllele + a]);
                rlin.push_back(linear[r * nAllele + a]);
            }
        // Positive when the reads are better explained with allele j available than without it.
        odds[j - 1] = full - log10Evidence(nRead, nAllele - 1, rl, rlin, std::vector<double>(nAllele - 1, 1.0));
    }
}
