// The allele-count models against a brute-force sum over all genotype
// assignments, and the edge cases of the recursions, the multi-allelic
// ranking and the multinomial model.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "algo/callbase/allele_count_model.h"
#include "base/error.h"
#include "base/log_math.h"

namespace {

GenotypeLikelihoods gl(std::vector<double> v, int ploidy = 2)
{
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.values = std::move(v);
    return g;
}

std::vector<double> flatPrior(int n) { return std::vector<double>((size_t)n + 1, -std::log10(n + 1.0)); }

std::vector<double> pair(double a, double b)
{
    std::vector<double> v = {a, b};
    normalizeLog10(v, true);
    return v;
}

// L(k) = log10(sum over assignments with k alternate copies of
// prod C(P_j, g_j) 10^G_j[g_j] / C(N, k)): what the recursions compute.
std::vector<double> bruteForce(const std::vector<GenotypeLikelihoods>& gls)
{
    // N is the total chromosome count over all samples, so lin has one slot for each alternate
    // count k = 0..N, in linear space.
    int N = 0;
    for (const auto& g : gls) N += g.ploidy;
    std::vector<double> lin((size_t)N + 1, 0.0);
    // Enumerates every genotype of every sample: a leaf is reached once per combination, e.g. 3 x
    // 3 x 3 = 27 leaves for three diploids, and adds its product to the slot of its total
    // alternate count.
    std::function<void(size_t, int, double)> walk = [&](size_t j, int k, double p) {
        if (j == gls.size()) {
            lin[(size_t)k] += p;
            return;
        }
        const int P = gls[j].ploidy;
        // Weights i alternate copies in a sample of ploidy P by C(P, i): e.g. a diploid het counts
        // twice, once for each chromosome that can carry the alternate.
        for (int i = 0; i <= P; ++i)
            walk(j + 1, k + i, p * std::pow(10.0, log10BinomialCoefficient(P, i) + gls[j].values[(size_t)i]));
    };
    walk(0, 0, 1.0);
    std::vector<double> L;
    // Dividing by C(N, k) in log space; a count no assignment reaches has lin 0 and gives
    // -infinity.
    for (int k = 0; k <= N; ++k) L.push_back(std::log10(lin[(size_t)k]) - log10BinomialCoefficient(N, k));
    return L;
}

void expectMatchesBruteForce(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& prior,
                             const AlleleCountResult& r)
{
    const std::vector<double> L = bruteForce(gls);
    // The alternate side collects every count k >= 1 into one log10 sum.
    const std::vector<double> lik = pair(L[0], log10SumLog10(L, 1));
    // The alternate posterior adds the summed alternate likelihood to the summed alternate prior
    // mass.
    const std::vector<double> post = pair(L[0] + prior[0], log10SumLog10(L, 1) + log10SumLog10(prior, 1));
    EXPECT_NEAR(r.log10LikelihoodRef, lik[0], 1e-3);
    EXPECT_NEAR(r.log10LikelihoodAlt, lik[1], 1e-3);
    EXPECT_NEAR(r.log10PosteriorRef, post[0], 1e-3);
    EXPECT_NEAR(r.log10PosteriorAlt, post[1], 1e-3);
    EXPECT_NEAR(r.log10PriorRef, prior[0], 1e-12);
    // Both scans start at count 0 and move only on a gain above 1e-6, so near ties keep the lower
    // count.
    size_t mle = 0, map = 0;
    for (size_t k = 1; k < L.size(); ++k) {
        if (L[k] > L[mle] + 1e-6) mle = k;
        if (L[k] + prior[k] > L[map] + prior[map] + 1e-6) map = k;
    }
    ASSERT_EQ(r.mleCounts.size(), 1u);
    EXPECT_EQ(r.mleCounts[0], (int)mle);
    ASSERT_EQ(r.log10AbsentByAllele.size(), 1u);
    // Absence is expected as exactly 0 when the best posterior count is 0, and as the fixed value
    // -1000000 otherwise.
    EXPECT_EQ(r.log10AbsentByAllele[0], map == 0 ? 0.0 : -1000000.0);
}

TEST(AlleleCountModel, DiploidRecursionEqualsTheSumOverAllGenotypes)
{
    // Seven prior entries cover counts 0..6, enough for the three-sample diploid cases.
    const std::vector<double> prior = {std::log10(0.9985), -3, std::log10(0.0005), -3.5, -3.6, -3.7, -3.8};
    const std::vector<std::vector<GenotypeLikelihoods>> cases = {
        {gl({-0.5, -0.2, -3.0}), gl({-2.0, -0.1, -1.5}), gl({-0.1, -1.0, -4.0})},
        {gl({-3.0, -0.3, -0.2}), gl({-1.2, -0.4, -0.9}), gl({-2.5, -2.0, -0.1})},
        {gl({-1.0, -0.5, -2.0})},
    };
    for (const auto& c : cases) {
        AlleleCountResult r;
        BiAllelicDiploidACModel::compute(1, c, prior, r);
        expectMatchesBruteForce(c, prior, r);
    }
}

TEST(AlleleCountModel, AnyPloidyRecursionEqualsTheSumOverAllGenotypes)
{
    const std::vector<double> prior = {std::log10(0.99), -2.2, -2.5, -2.7, -2.9, -3.0, -3.1};
    // Ploidies 1, 2 and 3 give N = 6, again matching the seven prior entries.
    const std::vector<GenotypeLikelihoods> c = {gl({-0.3, -1.2}, 1), gl({-2.0, -0.1, -1.5}, 2),
                                                gl({-1.5, -0.4, -0.6, -2.0}, 3)};
    AlleleCountResult r;
    BiAllelicACModel::compute(1, c, prior, r);
    expectMatchesBruteForce(c, prior, r);
    // Diploid samples through either recursion give the same numbers.
    const std::vector<GenotypeLikelihoods> d = {gl({-0.5, -0.2, -3.0}), gl({-2.0, -0.1, -1.5})};
    AlleleCountResult a, b;
    BiAllelicACModel::compute(1, d, prior, a);
    BiAllelicDiploidACModel::compute(1, d, prior, b);
    EXPECT_NEAR(a.log10PosteriorRef, b.log10PosteriorRef, 1e-4);
    EXPECT_EQ(a.mleCounts, b.mleCounts);
}

TEST(AlleleCountModel, OneDiploidSampleEdgeCases)
{
    AlleleCountResult r;
    // Homozygous reference is 5 log10 units ahead of the het, so the best count is 0.
    BiAllelicDiploidACModel::compute(1, {gl({0, -5, -10})}, flatPrior(2), r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{0});
    EXPECT_EQ(r.log10AbsentByAllele, std::vector<double>{0.0});
    EXPECT_GT(r.log10LikelihoodRef, r.log10LikelihoodAlt);

    // Counts 0, 1, 2 have likelihoods -10, -5 and 0: the het factor 2
    // cancels against the denominator.
    BiAllelicDiploidACModel::compute(1, {gl({-10, -5, 0})}, flatPrior(2), r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{2});
    // The alternate side is the sum of counts 1 and 2: 10^-5 + 10^0.
    const std::vector<double> lik = pair(-10, std::log10(std::pow(10.0, -5) + 1));
    EXPECT_NEAR(r.log10LikelihoodRef, lik[0], 1e-4);
    EXPECT_EQ(r.log10AbsentByAllele, std::vector<double>{-1000000.0});
}

TEST(AlleleCountModel, UninformativeSamplesLeftOutOnlyWithTheFilter)
{
    const std::vector<GenotypeLikelihoods> c = {gl({-10, -5, 0}), gl({0, 0, 0})};
    AlleleCountResult on, off;
    // With the filter a prior for two chromosomes is enough.
    biallelic_diploid_compute(c, flatPrior(2), on, true);
    biallelic_diploid_compute(c, flatPrior(4), off, false);
    expectMatchesBruteForce({c[0]}, flatPrior(2), on);
    expectMatchesBruteForce(c, flatPrior(4), off);
}

TEST(AlleleCountModel, RecursionStopsSixUnitsBelowTheBest)
{
    // Ten diploids give N = 20; each het costs 20 log10 units.
    std::vector<GenotypeLikelihoods> c(10, gl({0, -20, -40}));
    AlleleCountResult r;
    BiAllelicDiploidACModel::compute(1, c, flatPrior(20), r);
    // AC 1 lies 20 below AC 0, so the recursion ends there and the
    // alternate likelihood is L(1) = log10(10 * 2 * 10^-20 / C(20, 1)).
    EXPECT_NEAR(r.log10LikelihoodAlt, -20.0, 1e-3);
    EXPECT_EQ(r.mleCounts, std::vector<int>{0});
}

TEST(AlleleCountModel, GenotypeIndexFollowsVcfOrder)
{
    // Ploidy 2 over three alleles: C(4, 2) = 6 genotypes, with counts per allele summing to 2.
    GenotypeIndex gi(2, 3);
    std::vector<std::vector<int>> seen;
    do {
        // recalc rebuilds the index from the counts, so it checks the index that next() keeps
        // incrementally.
        EXPECT_EQ(gi.recalc(), gi.index);
        seen.push_back(gi.counts);
    } while (gi.next());
    const std::vector<std::vector<int>> want = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};
    EXPECT_EQ(seen, want);
    GenotypeIndex t(4, 4);
    // n starts at 1 because the first genotype is current before any next(); ploidy 4 over four
    // alleles gives C(7, 4) = 35.
    int n = 1;
    while (t.next()) {
        EXPECT_EQ(t.recalc(), t.index);
        ++n;
    }
    EXPECT_EQ(n, 35);
    EXPECT_EQ(GenotypeIndex::count(4, 4), 35);
}

TEST(AlleleCountModel, StrongerSecondAlternateRankedFirst)
{
    // Diploid over REF, A1, A2: 0/0 0/1 1/1 0/2 1/2 2/2; 0/2 is best.
    const std::vector<GenotypeLikelihoods> c = {gl({-6, -4, -9, 0, -8, -7})};
    // Only counts 0..2 exist for one diploid, so three prior entries suffice.
    const std::vector<double> prior = {std::log10(0.9985), -3, std::log10(0.0005)};
    AlleleCountResult r;
    MultiAllelicDiploidACModel::compute(2, c, prior, r);
    ASSERT_EQ(r.log10AbsentByAllele.size(), 2u);
    ASSERT_EQ(r.mleCounts.size(), 2u);
    EXPECT_EQ(r.mleCounts[1], 1);
    // J is the log10 prior mass of any alternate count.
    const double J = log10SumLog10(prior, 1);
    // Collapsed per allele, quantised to whole phred steps.
    auto absent = [&](std::vector<double> v, int rank) {
        double m = std::max({v[0], v[1], v[2]});
        // Shifts so the best is 0, then rounds to tenths of a log10 unit: e.g. -0.43 becomes -0.4.
        for (double& x : v) x = -0.1 * std::round(-10 * (x - m));
        AlleleCountResult s;
        biallelic_diploid_compute({gl(v)}, prior, s, false);
        // An allele of rank r is given prior 10^(r*J) of being present, so the allele ranked
        // second gets a smaller prior.
        std::vector<double> pr = pair(std::log10(1 - std::pow(10.0, rank * J)), rank * J);
        return pair(s.log10LikelihoodRef + pr[0], s.log10LikelihoodAlt + pr[1])[0];
    };
    auto sum = [](std::initializer_list<double> l) { return log10SumLog10(std::vector<double>(l)); };
    // Allele 1: no copy {0/0, 0/2, 2/2}, one copy {0/1, 1/2}, two 1/1.
    const double a1 = absent({sum({-6, 0, -7}), sum({-4, -8}), -9}, 2);
    // Allele 2: no copy {0/0, 0/1, 1/1}, one {0/2, 1/2}, two 2/2.
    const double a2 = absent({sum({-6, -4, -9}), sum({0, -8}), -7}, 1);
    EXPECT_NEAR(r.log10AbsentByAllele[0], a1, 1e-3);
    EXPECT_NEAR(r.log10AbsentByAllele[1], a2, 1e-3);
    // Allele 2 has the lower log10 absence value of the two.
    EXPECT_LT(r.log10AbsentByAllele[1], r.log10AbsentByAllele[0]);
    // The any-ploidy model agrees on diploid samples.
    AlleleCountResult o;
    MultiAllelicACModel::compute(2, c, prior, o);
    EXPECT_NEAR(o.log10AbsentByAllele[0], a1, 1e-3);
    EXPECT_NEAR(o.log10AbsentByAllele[1], a2, 1e-3);
    EXPECT_NEAR(o.log10PosteriorRef, r.log10PosteriorRef, 1e-3);
}

TEST(AlleleCountModel, MultinomialAllReferenceConverges)
{
    // Five samples with 0/0 ahead by 3 log10 units; the two numbers passed next are the model's
    // counts, negated in the failing case below.
    std::vector<GenotypeLikelihoods> c(5, gl({0, -3, -6}));
    AlleleCountResult r;
    MultinomialACModel::compute(1, c, {10.0, 0.01}, r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{0});
    ASSERT_EQ(r.log10AbsentByAllele.size(), 1u);
    // Absence close to 0, up to 0.05 log10 units.
    EXPECT_NEAR(r.log10AbsentByAllele[0], 0.0, 0.05);
    EXPECT_GT(r.log10PosteriorRef, r.log10PosteriorAlt);
    // A clear homozygous alternate.
    std::vector<GenotypeLikelihoods> h(3, gl({-20, -8, 0}));
    MultinomialACModel::compute(1, h, {10.0, 0.01}, r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{6});
    EXPECT_LT(r.log10AbsentByAllele[0], -10);
}

TEST(AlleleCountModel, MultinomialStopsWithAnErrorOnNaN)
{
    // A NaN likelihood or a negative pseudo-count never converges: the
    // model must end with an error instead of looping.
    AlleleCountResult r;
    // A NaN likelihood must raise RuntimeError rather than loop.
    EXPECT_THROW(MultinomialACModel::compute(1, {gl({NAN, -1, -2})}, {10.0, 0.01}, r), RuntimeError);
    // Negative counts with ordinary likelihoods must raise RuntimeError as well.
    EXPECT_THROW(MultinomialACModel::compute(1, {gl({0, -3, -6})}, {-10.0, -1.0}, r), RuntimeError);
}

} // namespace
