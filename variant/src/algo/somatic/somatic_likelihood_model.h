// The somatic likelihood model: how strongly the reads of one sample at one
// site support each candidate allele when the allele fractions are unknown.
// A Dirichlet prior on the fractions, a mean-field posterior fitted by
// iterating per-read allele responsibilities, and the log10 evidence
// (marginal likelihood) of the reads.  Stateless: every operation is a
// static function and may run on any number of threads.
//
// Likelihood matrices are flat, one row per read and one column per allele
// (entry r * nAllele + a; column 0 the reference), as log10 values or as
// linear values (10^log10).
#pragma once

#include <cstddef>
#include <vector>

class SomaticLikelihoodModel {
public:
    // The fit stops after this many iterations when it has not converged
    // (and warns once per process).
    static constexpr int kMaxIterations = 1000;

    // psi(x), the derivative of ln Gamma, for x > 0.
    static double digamma(double x);
    // exp(psi(alpha_i) - psi(sum alpha)) per allele.
    static void effectiveWeights(const std::vector<double>& alpha, std::vector<double>& weights);
    // The summed per-read responsibilities under the weights of alpha.
    static void effectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                const std::vector<double>& alpha, std::vector<double>& counts);
    // The posterior pseudocounts of the fractions (linear likelihoods).
    // Returns the number of iterations run; maxIterations + 1 when the fit
    // was cut short without converging (after a warning).
    static int getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                           const std::vector<double>& priorPseudocounts, std::vector<double>& posterior,
                                           int maxIterations = kMaxIterations);
    // log10(Gamma(sum alpha) / prod Gamma(alpha_i)).
    static double log10DirichletNormalization(const std::vector<double>& alpha);
    // The log10 evidence of the reads (both forms of one matrix).
    static double log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts);
    // Per alternate allele j (1 .. nAllele - 1): the log10 odds that it is
    // present among the reads rather than absent.
    static void alleleLog10Odds(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                std::vector<double>& odds);
};
