// Gaussian components: densities against the closed forms, the inverse and
// its failures, diagonal loading, the M-step formulas and the printout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/java_random.h"
#include "algo/vqsr/multivariate_gaussian.h"

namespace {

Datum datum(std::initializer_list<double> v)
{
    Datum d;
    d.x.assign(v);
    d.missing.assign(d.x.size(), false);
    return d;
}

std::string printed(const MultivariateGaussian& g)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    g.print(f, "  ");
    std::fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace

// Sigma starts as the zero matrix and mu as zero, so setting one diagonal entry gives a standard
// normal. precomputeForEvaluation is called after sigma is set and before any density is
// evaluated.
TEST(MultivariateGaussian, DensityMatchesClosedForm)
{
    // One dimension, standard normal: log10 phi(x).
    MultivariateGaussian one(1);
    one.sig(0, 0) = 1;
    one.precomputeForEvaluation();
    for (double x : {0.0, 1.0, -2.5}) {
        // Worked value: x = 1 gives exp(-0.5)/sqrt(2π) ≈ 0.2420, whose log10 is about -0.616.
        const double expect = std::log10(std::exp(-x * x / 2) / std::sqrt(2 * M_PI));
        EXPECT_NEAR(one.evaluateDatumLog10(datum({x})), expect, 1e-12) << x;
    }
    // Two dimensions, correlated: the 2 x 2 inverse and determinant by hand.
    MultivariateGaussian two(2);
    two.mu = {1, -1};
    two.sig(0, 0) = 2;
    two.sig(0, 1) = two.sig(1, 0) = 0.5;
    two.sig(1, 1) = 1;
    two.precomputeForEvaluation();
    // det = 2·1 − 0.25 = 1.75.
    const double det = 2 * 1 - 0.5 * 0.5;
    EXPECT_NEAR(two.log10Normalizer(), -std::log10(2 * M_PI) - 0.5 * std::log10(det), 1e-12);
    const double dx = 0.3 - 1, dy = 0.7 + 1;
    // The quadratic form uses the inverse [[1, −0.5], [−0.5, 2]]/det with dx = −0.7 and dy = 1.7.
    const double q = (1 * dx * dx - 2 * 0.5 * dx * dy + 2 * dy * dy) / det;
    // The log10 of exp(−q/2) is −0.5·q·log10(e), added to the normaliser.
    EXPECT_NEAR(two.evaluateDatumLog10(datum({0.3, 0.7})),
                -std::log10(2 * M_PI) - 0.5 * std::log10(det) - 0.5 * q * std::log10(std::exp(1.0)), 1e-12);
    // The full inverse is symmetric.
    EXPECT_NEAR(two.sigmaInverse[1], -0.5 / det, 1e-12);
    // sigmaInverse is stored flat and row-major, so indices 1 and 2 are the two off-diagonal
    // entries, each −0.5/1.75.
    EXPECT_NEAR(two.sigmaInverse[2], -0.5 / det, 1e-12);
    // distanceSquared ignores sigma and is the plain squared Euclidean distance to mu: 0.49 +
    // 2.89.
    EXPECT_DOUBLE_EQ(two.distanceSquared(datum({0.3, 0.7}).x.data()), dx * dx + dy * dy);
}

TEST(MultivariateGaussian, SingularInverseAndLoading)
{
    MultivariateGaussian g(2);
    g.sig(0, 0) = g.sig(0, 1) = g.sig(1, 0) = g.sig(1, 1) = 1; // rank 1
    g.sig(0, 0) = 4;
    // Sentinel values show whether a failed inversion writes into sigmaInverse.
    g.sigmaInverse = {9, 9, 9, 9};
    g.sig(0, 0) = 1;
    try {
        // With every entry 1 the determinant is 1 − 1 = 0, so inversion throws.
        g.computeSigmaInverse();
        FAIL() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Singular matrix");
    }
    EXPECT_EQ(g.sigmaInverse[0], 9); // left as it was

    // A positive definite matrix is left alone.
    MultivariateGaussian pd(2);
    pd.sig(0, 0) = 2;
    pd.sig(1, 1) = 3;
    // A matrix that is already positive definite is unchanged, and the call still returns true.
    EXPECT_TRUE(pd.makePositiveDefinite(1e-4));
    EXPECT_EQ(pd.sig(0, 0), 2);
    EXPECT_EQ(pd.sig(1, 1), 3);
    // A zero matrix gets epsilon on its diagonal once.
    MultivariateGaussian zero(3);
    // The zero matrix gains 1e-4 on each diagonal entry, and sigmaInverse is refreshed to 1/1e-4 =
    // 1e4.
    EXPECT_TRUE(zero.makePositiveDefinite(1e-4));
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(zero.sig(i, i), 1e-4);
    EXPECT_DOUBLE_EQ(zero.sigmaInverse[0], 1e4);
}

TEST(MultivariateGaussian, RandomStart)
{
    // Both generators share a seed, so copy replays exactly the draws that g consumes.
    JavaUtil::Random rng(5), copy(5);
    MultivariateGaussian g(1);
    g.initializeRandomSigma(rng);
    const double u = copy.nextDouble();
    // Random sigma consumes a nextDouble then a nextBoolean. The diagonal is (u·1.25 + 0.55)², so
    // u in [0, 1) keeps it in [0.3025, 3.24), matching the bounds checked below.
    copy.nextBoolean();
    EXPECT_DOUBLE_EQ(g.sig(0, 0), (u * 1.25 + 0.55) * (u * 1.25 + 0.55));
    for (int i = 0; i < 200; ++i) {
        MultivariateGaussian h(3);
        h.initializeRandomMu(rng);
        h.initializeRandomSigma(rng);
        for (double m : h.mu) {
            ASSERT_GE(m, -4);
            ASSERT_LT(m, 4);
        }
        ASSERT_GE(h.sig(0, 0), 0.3025);
        ASSERT_LT(h.sig(0, 0), 3.24);
        ASSERT_DOUBLE_EQ(h.sig(0, 2), h.sig(2, 0));
        h.computeSigmaInverse(); // R R^T with a non-zero diagonal is invertible
    }
}

// One M-step of two chunks fed as the mixture's tasks feed them.
TEST(MultivariateGaussian, MStepFormulas)
{
    const std::vector<std::vector<double>> xs = {{1, 2}, {3, 1}, {0, -1}, {2, 2}};
    const std::vector<double> r = {0.5, 1.0, 0.25, 0.75};
    // Splits the points into two chunks (c = 0, 1). The first pass sums responsibilities and
    // weighted points. The second sums the weighted scatter about the current g.mu over the upper
    // triangle only, so it must run after combineMu.
    auto feed = [&](BayesianMultivariateGaussian& g, bool sigmaPass) {
        for (size_t j = 0; j < xs.size(); ++j) {
            const int c = j < 2 ? 0 : 1;
            if (!sigmaPass) {
                g.partialProbSum[c] += r[j];
                for (int i = 0; i < 2; ++i) g.partialMu[c][i] += xs[j][i] * r[j];
            } else {
                for (int a = 0; a < 2; ++a)
                    for (int b = a; b < 2; ++b)
                        g.partialSigma[c][a * 2 + b] += r[j] * (xs[j][a] - g.mu[a]) * (xs[j][b] - g.mu[b]);
            }
        }
    };
    // Reference values: w = 2.5 and m = (5/2.5, 3.25/2.5) = (2, 1.3).
    double w = 0, m[2] = {0, 0};
    for (size_t j = 0; j < xs.size(); ++j) {
        w += r[j];
        for (int i = 0; i < 2; ++i) m[i] += r[j] * xs[j][i];
    }
    m[0] /= w;
    m[1] /= w;
    double cov[4] = {0, 0, 0, 0};
    for (size_t j = 0; j < xs.size(); ++j)
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) cov[a * 2 + b] += r[j] * (xs[j][a] - m[a]) * (xs[j][b] - m[b]) / w;

    // Maximum likelihood without shrinkage: the weighted mean and covariance.
    BayesianMultivariateGaussian ml(2, 20, 1, 0.001);
    ml.resetAccumulators(2, true);
    feed(ml, false);
    // With a third argument of 0 there is no pull towards the prior mean, leaving the plain
    // weighted mean.
    ml.combineMu(2, {0, 0}, 0);
    feed(ml, true);
    ml.combineSigma(2, {0, 0}, {0, 0, 0, 0}, true, 0, 0, 0);
    EXPECT_DOUBLE_EQ(ml.dataWeight, 1);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ml.mu[i], m[i], 1e-12);
    for (int e = 0; e < 4; ++e) EXPECT_NEAR(ml.sigma[e], cov[e], 1e-12) << e;
    EXPECT_EQ(ml.hp_a, 20); // hyper-parameters untouched

    // Variational: mean shrunk towards the prior mean, hyper-parameters
    // updated from the responsibility total.
    BayesianMultivariateGaussian vb(2, 20, 1, 0.001);
    vb.resetAccumulators(2, false);
    feed(vb, false);
    vb.combineMu(2, {0, 0}, 1);
    feed(vb, true);
    vb.combineSigma(2, {0, 0}, {0.005, 0, 0, 0.005}, false, 1, 0.001, 20);
    // probSum carries a 1e-10 floor, so a component with no responsibility never divides by zero.
    const double ps = w + 1e-10;
    // The mean is shrunk towards the zero prior mean, for example (2.5/3.5)·2 ≈ 1.43.
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(vb.mu[i], ps / (1 + ps) * (m[i] * w / ps), 1e-9);
    EXPECT_NEAR(vb.hp_a, 20 + ps, 1e-12);
    // Expected values: hp_a = 22.5, hp_b = 3.5 and hp_lambda = 2.501.
    EXPECT_NEAR(vb.hp_b, 1 + ps, 1e-12);
    EXPECT_NEAR(vb.hp_lambda, ps + 0.001, 1e-12);

    // A component without responsibility keeps the prior mean.
    BayesianMultivariateGaussian empty(2, 20, 1, 0.001);
    // A single chunk with nothing fed leaves only the floor, so mu and sigma fall back to the
    // prior values passed in.
    empty.resetAccumulators(1, false);
    empty.combineMu(1, {0.5, -0.5}, 1);
    EXPECT_DOUBLE_EQ(empty.probSum, 1e-10);
    empty.combineSigma(1, {0.5, -0.5}, {0.005, 0, 0, 0.005}, false, 1, 0.001, 20);
    EXPECT_NEAR(empty.mu[0], 0.5, 1e-9);
    EXPECT_NEAR(empty.mu[1], -0.5, 1e-9);
    EXPECT_NEAR(empty.sigma[0], 0.005, 1e-9);
}

TEST(MultivariateGaussian, Printout)
{
    MultivariateGaussian none(0);
    const std::string a = printed(none);
    // A zero-dimensional component prints an empty mu and no sigma line.
    EXPECT_NE(a.find("  mu = [ ]\n"), std::string::npos) << a;
    EXPECT_EQ(a.find("sigma"), std::string::npos);
    MultivariateGaussian two(2);
    two.sig(0, 0) = 2;
    two.sig(1, 1) = 3;
    const std::string b = printed(two);
    EXPECT_NE(b.find("det = 6\n"), std::string::npos) << b;
    EXPECT_NE(b.find("  mu = [ 0.000000\t0.000000 ]\n"), std::string::npos) << b;
    // Continuation rows of sigma are indented with spaces to sit under the first row.
    EXPECT_NE(b.find("  sigma = 2.000000\t0.000000\n          0.000000\t3.000000\n"), std::string::npos) << b;
}
