// One component of the recalibration mixture: a multivariate normal over
// the n annotations (mean, covariance, cached inverse and log10 normalising
// term) and its variational Bayes form with conjugate hyper-parameters and
// per-chunk accumulators.  Matrices are row-major n x n vectors; densities
// are base 10.
#pragma once

#include <cstdio>
#include <vector>

#include "algo/vqsr/variant_datum.h"

namespace JavaUtil {
class Random;
}

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int n);
    virtual ~MultivariateGaussian() = default;

    // Cholesky and inverse of sigma into sigmaInverse; std::domain_error
    // "Singular matrix" or "Failed matrix inverse" (sigmaInverse unchanged).
    void computeSigmaInverse();
    // -(n/2) log10(2 pi) - (1/2) log10 det sigma.
    double log10Normalizer() const;
    void precomputeForEvaluation();
    // The variational set-up; returns the new cachedDenomLog10.
    double precomputeForVariationalBayes(double sumLambda);
    double evaluateDatumLog10(const Datum& d) const;
    double distanceSquared(const double* x) const;
    void initializeRandomMu(JavaUtil::Random& rng);
    void initializeRandomSigma(JavaUtil::Random& rng);
    // Adds epsilon to the diagonal until the Cholesky factorisation works
    // (at most n attempts), then computeSigmaInverse.
    bool makePositiveDefinite(double epsilon);
    void print(FILE* f, const char* prefix) const;

    double& sig(int i, int j) { return sigma[static_cast<size_t>(i) * n + j]; }
    double sig(int i, int j) const { return sigma[static_cast<size_t>(i) * n + j]; }

    int numAnnotations;
    int n; // numAnnotations, for indexing
    std::vector<double> mu;
    std::vector<double> sigma;
    std::vector<double> sigmaInverse;
    std::vector<const double*> sigmaInverseRows;
    double probSum = 0;
    double hp_a = 0;
    double hp_b = 0;
    double hp_lambda = 0;
    double cachedDenomLog10 = 0;

protected:
    void refreshRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int n, double priorCounts, double shrinkage, double dirichlet);

    void resetAccumulators(int numChunks, bool maximumLikelihood);
    void combineMu(int numChunks, const std::vector<double>& empiricalMu, double shrinkage);
    void combineSigma(int numChunks, const std::vector<double>& empiricalMu, const std::vector<double>& empiricalSigma,
                      bool maximumLikelihood, double shrinkage, double dirichlet, double priorCounts);

    std::vector<double> shrinkageTerm;
    std::vector<double> scatterSum;
    double dataWeight = 0;
    double priorWeight = 0;
    std::vector<double> partialProbSum;
    std::vector<std::vector<double>> partialMu;
    std::vector<std::vector<double>> partialSigma; // upper triangle only
};
