/*
 * Implements one multivariate Gaussian component. Its mean and its row-major n by n covariance sit
 * next to a cached inverse, row pointers into that inverse, and a cached log10 term that
 * evaluateDatumLog10 adds to every score. LAPACK Cholesky factorisation supplies both the inverse
 * and the log-determinant. One of the precompute methods must run before any evaluation. The
 * Bayesian subclass keeps per-chunk partial sums for the mixture's MStep, which calls
 * resetAccumulators, fills the partial sums, then calls combineMu and finally combineSigma, in
 * that order.
 */
#include "algo/vqsr/multivariate_gaussian.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/java_random.h"
#include "base/digamma_erf.h"
#include "base/lapack.h"

namespace {

// Element (i, j) := (j, i) below the diagonal: LAPACK's "L" triangle of a
// row-major matrix is its upper one.
void mirror(std::vector<double>& a, int n)
{
    // LAPACK fills only one triangle of the matrix. Copying the upper triangle over the lower one
    // makes the row-major result symmetric again.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) a[static_cast<size_t>(i) * n + j] = a[static_cast<size_t>(j) * n + i];
}

// Cholesky factor of a copy of a; the LAPACK info value.
int cholesky(const std::vector<double>& a, int n, std::vector<double>& factor)
{
    factor = a;
    int info = 0;
    // An empty matrix is reported as factorised without calling LAPACK.
    if (n == 0) return 0;
    lapack::dpotrf("L", &n, factor.data(), &n, &info);
    return info;
}

} // namespace

MultivariateGaussian::MultivariateGaussian(int dim)
    : numAnnotations(dim), n(dim), mu(static_cast<size_t>(dim), 0.0), sigma(static_cast<size_t>(dim) * dim, 0.0),
      sigmaInverse(static_cast<size_t>(dim) * dim, 0.0), sigmaInverseRows(static_cast<size_t>(dim), nullptr)
{}

void MultivariateGaussian::refreshRows()
{
    for (int i = 0; i < n; ++i) sigmaInverseRows[i] = sigmaInverse.data() + static_cast<size_t>(i) * n;
}

void MultivariateGaussian::computeSigmaInverse()
{
    std::vector<double> f;
    if (cholesky(sigma, n, f) != 0) throw std::domain_error("Singular matrix");
    int info = 0;
    if (n > 0) lapack::dpotri("L", &n, f.data(), &n, &info);
    if (info != 0) throw std::domain_error("Failed matrix inverse");
    mirror(f, n);
    // After the swap, the row pointers still point into the old buffer, so they must be rebuilt
    // before any evaluation.
    sigmaInverse.swap(f);
    refreshRows();
}

double MultivariateGaussian::log10Normalizer() const
{
    // For sigma equal to the identity, every factor diagonal is 1, s is 0, and the result is just
    // c0.
    const double c0 = -n * 0.5 * 0.798179868358115;
    std::vector<double> f;
    cholesky(sigma, n, f);
    double s = 0;
    for (int i = 0; i < n; ++i) s += std::log10(f[static_cast<size_t>(i) * n + i]);
    // 2 * s is log10 of the determinant of sigma, because the Cholesky factor's diagonal entries
    // multiply to its square root. A failed factorisation is not checked here.
    return c0 - 0.5 * (2 * s);
}

void MultivariateGaussian::precomputeForEvaluation()
{
    computeSigmaInverse();
    refreshRows();
    cachedDenomLog10 = log10Normalizer();
}

double MultivariateGaussian::precomputeForVariationalBayes(double sumLambda)
{
    computeSigmaInverse();
    // The inverse is scaled by hp_a, the prior-count hyperparameter updated in combineSigma.
    for (double& v : sigmaInverse) v *= hp_a;
    refreshRows();
    double d = 0;
    for (int k = 0; k < n; ++k) d += DPSI((hp_a - k) * 0.5);
    std::vector<double> f;
    cholesky(sigma, n, f);
    double s = 0;
    for (int i = 0; i < n; ++i) s += std::log(f[static_cast<size_t>(i) * n + i]);
    const double lnat = 2 * s;
    const double lambda = ((d - lnat) + n * 0.6931471805599453) * 0.5;
    const double pi = DPSI(hp_lambda) - DPSI(sumLambda);
    const double beta = -n / (2 * hp_b);
    // The digamma expectation terms, the log-determinant, the weight term and the hp_b term are
    // combined into the constant that evaluateDatumLog10 adds to every score.
    cachedDenomLog10 = ((lambda + pi) + beta) / 2.302585092994046;
    return cachedDenomLog10;
}

double MultivariateGaussian::evaluateDatumLog10(const Datum& d) const
{
    const double* x = d.x.data();
    const double* m = mu.data();
    double q = 0;
    for (int i = 0; i < n; ++i) {
        const double* row = sigmaInverseRows[i];
        double t = 0;
        // This computes the quadratic form of (x - mu) with the cached inverse, read through
        // sigmaInverseRows. A precompute call must therefore come first.
        for (int j = 0; j < n; ++j) t += row[j] * (x[j] - m[j]);
        q += t * (x[i] - m[i]);
    }
    return cachedDenomLog10 + q * -0.21714724095162588;
}

double MultivariateGaussian::distanceSquared(const double* x) const
{
    double s = 0;
    for (int i = 0; i < n; ++i) {
        const double d = mu[i] - x[i];
        s += d * d;
    }
    return s;
}

void MultivariateGaussian::initializeRandomMu(JavaUtil::Random& rng)
{
    // Each mean coordinate is drawn uniformly from [-4, 4).
    for (int i = 0; i < n; ++i) mu[i] = rng.nextDouble() * 8 - 4;
}

void MultivariateGaussian::initializeRandomSigma(JavaUtil::Random& rng)
{
    std::vector<double> r(static_cast<size_t>(n) * n, 0.0);
    for (int c = 0; c < n; ++c)
        for (int row = c; row < n; ++row) {
            const double u = rng.nextDouble();
            const bool s = rng.nextBoolean();
            // Each entry of the lower-triangular r has a magnitude in [0.55, 1.8) and a random
            // sign. The value is drawn before the sign, and the matrix is filled column by column;
            // that order fixes the sequence of rng draws.
            r[static_cast<size_t>(row) * n + c] = (s ? -1 : 1) * (u * 1.25 + 0.55);
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double v = 0;
            for (int k = 0; k < n; ++k) v += r[static_cast<size_t>(i) * n + k] * r[static_cast<size_t>(j) * n + k];
            // sigma = r times r transposed, which is symmetric. For n = 1 and u = 0.5, r is ±1.175
            // and sigma is 1.380625.
            sig(i, j) = v;
        }
}

bool MultivariateGaussian::makePositiveDefinite(double epsilon)
{
    bool ok = false;
    for (int attempt = 0; attempt < n; ++attempt) {
        std::vector<double> f;
        const int info = cholesky(sigma, n, f);
        if (info == 0) {
            ok = true;
            break;
        }
        if (info < 0) break;
        // Each failed factorisation adds epsilon to the diagonal, for at most n attempts. A
        // negative info stops the loop at once.
        for (int i = 0; i < n; ++i) sig(i, i) += epsilon;
    }
    if (n == 0) ok = true;
    // This runs even when ok is false, and it throws if sigma still cannot be factorised.
    computeSigmaInverse();
    return ok;
}

void MultivariateGaussian::print(FILE* f, const char* prefix) const
{
    double det = 1;
    if (n > 0) {
        std::vector<double> lu = sigma;
        std::vector<int> piv(static_cast<size_t>(n));
        int info = 0;
        lapack::dgetrf(&n, &n, lu.data(), &n, piv.data(), &info);
        // The determinant is the product of the LU diagonal entries. Its sign flips for each row
        // swap, and ipiv is 1-based.
        for (int i = 0; i < n; ++i) det *= lu[static_cast<size_t>(i) * n + i] * (piv[i] == i + 1 ? 1 : -1);
    }
    std::fprintf(f, "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g\n", prefix,
                 hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    char buf[64];
    std::string line = std::string(prefix) + "mu = [ ";
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%5.6f\t", mu[i]);
        line += buf;
    }
    // This turns the last tab into a space before the closing bracket.
    line.back() = ' ';
    line += "]";
    std::fprintf(f, "%s\n", line.c_str());
    for (int i = 0; i < n; ++i) {
        line = i == 0 ? std::string(prefix) + "sigma = " : std::string("        ") + prefix;
        for (int j = 0; j < n; ++j) {
            std::snprintf(buf, sizeof buf, "%5.6f\t", sig(i, j));
            line += buf;
        }
        line.pop_back();
        std::fprintf(f, "%s\n", line.c_str());
    }
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int dim, double priorCounts, double shrinkage,
                                                           double dirichlet)
    : MultivariateGaussian(dim), shrinkageTerm(static_cast<size_t>(dim) * dim, 0.0),
      scatterSum(static_cast<size_t>(dim) * dim, 0.0)
{
    hp_a = priorCounts;
    hp_b = shrinkage;
    hp_lambda = dirichlet;
    cachedDenomLog10 = 0;
}

void BayesianMultivariateGaussian::resetAccumulators(int numChunks, bool maximumLikelihood)
{
    // The variational pass starts probSum at 1e-10 so the later division never sees zero.
    probSum = maximumLikelihood ? 0 : 1e-10;
    std::fill(mu.begin(), mu.end(), 0.0);
    std::fill(sigma.begin(), sigma.end(), 0.0);
    std::fill(shrinkageTerm.begin(), shrinkageTerm.end(), 0.0);
    std::fill(scatterSum.begin(), scatterSum.end(), 0.0);
    partialProbSum.assign(static_cast<size_t>(numChunks), 0.0);
    // There is one buffer per chunk, so tasks write to separate slots.
    partialMu.assign(static_cast<size_t>(numChunks), std::vector<double>(static_cast<size_t>(n), 0.0));
    partialSigma.assign(static_cast<size_t>(numChunks), std::vector<double>(static_cast<size_t>(n) * n, 0.0));
}

void BayesianMultivariateGaussian::combineMu(int numChunks, const std::vector<double>& empiricalMu, double shrinkage)
{
    for (int c = 0; c < numChunks; ++c) {
        probSum += partialProbSum[c];
        for (int i = 0; i < n; ++i) mu[i] += partialMu[c][i];
    }
    // The floor keeps the mean from dividing by zero when no datum is assigned to this component.
    if (probSum < 1e-10) probSum = 1e-10;
    for (double& v : mu) v /= probSum;
    // With probSum 30 and shrinkage 10, dataWeight is 0.75 and priorWeight is 0.25. With shrinkage
    // 0, as in the maximum-likelihood pass, dataWeight is 1.
    dataWeight = probSum / (shrinkage + probSum);
    priorWeight = 1 - dataWeight;
    for (int i = 0; i < n; ++i) {
        const double di = mu[i] - empiricalMu[i];
        for (int j = 0; j < n; ++j)
            shrinkageTerm[static_cast<size_t>(i) * n + j] = (di * (dataWeight * shrinkage)) * (mu[j] - empiricalMu[j]);
    }
}

void BayesianMultivariateGaussian::combineSigma(int numChunks, const std::vector<double>& empiricalMu,
                                                const std::vector<double>& empiricalSigma, bool maximumLikelihood,
                                                double shrinkage, double dirichlet, double priorCounts)
{
    for (int c = 0; c < numChunks; ++c)
        for (size_t e = 0; e < scatterSum.size(); ++e) scatterSum[e] += partialSigma[c][e];
    // Only the upper triangle was accumulated, so it is mirrored before being added. sigma was
    // zeroed in resetAccumulators, so the additions start from zero.
    mirror(scatterSum, n);
    for (size_t e = 0; e < sigma.size(); ++e) sigma[e] += scatterSum[e];
    for (size_t e = 0; e < sigma.size(); ++e) sigma[e] += empiricalSigma[e];
    for (size_t e = 0; e < sigma.size(); ++e) sigma[e] += shrinkageTerm[e];
    // The mean is pulled toward empiricalMu by priorWeight. This must come after shrinkageTerm has
    // been built from the unshrunk mean.
    for (int i = 0; i < n; ++i) mu[i] = priorWeight * empiricalMu[i] + dataWeight * mu[i];
    if (maximumLikelihood) {
        for (double& v : sigma) v /= probSum;
    } else {
        // The variational pass keeps sigma as the unnormalised sum and instead moves each
        // hyperparameter up by probSum.
        hp_a = priorCounts + probSum;
        hp_b = shrinkage + probSum;
        hp_lambda = probSum + dirichlet;
    }
}
