// Allele-count models.
#include "algo/callbase/allele_count_model.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/error.h"
#include "base/log_math.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Likelihood of AC > 0 when no count above 0 was looked at.
constexpr double kNoAltLikelihood = -1000000.0;
// The recursion stops once a count's likelihood lies this far below the best.
constexpr double kMaxLog10Drop = 6.0;

// Returns C(n, k), or 0 when k or n is negative or k exceeds n, so a count with too few alleles
// comes out as zero genotypes.
int64_t binomial(int n, int k)
{
    if (k < 0 || n < 0 || k > n) return 0;
    // C(n, k) equals C(n, n - k), so the loop runs over the smaller of the two.
    k = std::min(k, n - k);
    int64_t r = 1;
    // After step i, r equals C(n - k + i, i), so each division is exact; e.g. C(5, 2): r = 1·4/1 =
    // 4, then 4·5/2 = 10.
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// Whole phred steps below the best of the values.
void quantise(double* v, int n)
{
    // Shifts the values so that the best becomes 0 and rounds each gap to a tenth of a log10 unit;
    // e.g. {-0.33, -1.27} becomes {0, -0.9}.
    double m = kNegInf;
    for (int i = 0; i < n; ++i) m = std::max(m, v[i]);
    // With every value at minus infinity there is no best value, and the array is left as it is.
    if (m == kNegInf) return;
    // An entry at minus infinity stays at minus infinity, because the rounded gap is infinite.
    for (int i = 0; i < n; ++i) v[i] = -0.1 * std::round(-10.0 * (v[i] - m));
}

void normalizePair(double& a, double& b)
{
    double v[2] = {a, b};
    normalizeLog10(v, v + 2, true);
    a = v[0];
    b = v[1];
}

// Steps 3 to 6 shared by the two recursions: L holds L(0..last).
void finishBiallelic(const std::vector<double>& L, int mleCount, int mapCount, const std::vector<double>& priors,
                     AlleleCountResult& result)
{
    // L[0] is the likelihood of no alternate copy, and the entries after it are the likelihoods of
    // counts 1 and up.
    result.log10LikelihoodRef = L[0];
    // L has a single entry only when no sample was taken (numChr is 0), because the recursion
    // never stops after count 0.
    result.log10LikelihoodAlt = L.size() > 1 ? log10SumLog10(L, 1) : kNoAltLikelihood;
    result.log10PriorRef = priors[0];
    // The alternate prior sums every prior from count 1 on, including counts the recursion stopped
    // before reaching.
    result.log10PriorAlt = log10SumLog10(priors, 1);
    result.log10PosteriorRef = L[0] + priors[0];
    result.log10PosteriorAlt = result.log10LikelihoodAlt + result.log10PriorAlt;
    normalizePair(result.log10LikelihoodRef, result.log10LikelihoodAlt);
    normalizePair(result.log10PosteriorRef, result.log10PosteriorAlt);
    // The absence value is 0 when the maximum-posterior count is 0, and kNoAltLikelihood
    // otherwise.
    result.log10AbsentByAllele.push_back(mapCount == 0 ? 0.0 : kNoAltLikelihood);
    result.mleCounts.push_back(mleCount);
}

// Tracks the maximum-likelihood and maximum-posterior counts; true when the
// recursion may stop after count k.
struct CountTracker {
    double bestL = kNegInf, bestPost = kNegInf;
    int mle = 0, map = 0;
    // Count 0 always seeds both maxima, and a later count replaces one only when it is strictly
    // higher, so a tie keeps the lower count.
    bool add(int k, double l, double prior)
    {
        if (k == 0 || l > bestL) {
            bestL = l;
            mle = k;
        }
        const double post = l + prior;
        if (k == 0 || post > bestPost) {
            bestPost = post;
            map = k;
        }
        // The stop test uses the likelihood alone, not the posterior: e.g. with a best of -2, a
        // count at -8.5 ends the recursion.
        return l < bestL - kMaxLog10Drop;
    }
};

} // namespace

// The vector holds one copy count per allele, with at least one allele, and starts at the first
// genotype.
GenotypeIndex::GenotypeIndex(int p, int alleles) : ploidy(p), counts((size_t)std::max(alleles, 1), 0) { reset(); }

void GenotypeIndex::reset()
{
    std::fill(counts.begin(), counts.end(), 0);
    // The first genotype puts all ploidy copies on allele 0, the reference.
    counts[0] = ploidy;
    index = 0;
}

// Steps to the next genotype in the order AA, AB, BB, AC, BC, CC for ploidy 2 and three alleles,
// which is the j(j+1)/2 + i layout of diploid likelihoods; it returns false after the last one.
bool GenotypeIndex::next()
{
    const int n = (int)counts.size();
    if (counts[0] > 0) {
        if (n < 2) return false;
        --counts[0];
        ++counts[1];
    } else {
        int k = 1;
        while (k < n && counts[k] == 0) ++k;
        // When the first nonzero count is on the last allele, every copy sits on that allele and
        // the enumeration is over.
        if (k >= n - 1) return false;
        // Moves one copy of allele k up to k + 1 and returns the rest to allele 0; e.g. {0, 2, 0}
        // becomes {1, 0, 1}.
        counts[0] = counts[k] - 1;
        counts[k] = 0;
        ++counts[k + 1];
    }
    ++index;
    return true;
}

int GenotypeIndex::recalc() const
{
    // Sorted alleles a_1 <= ... <= a_P: index = sum of C(a_m + m - 1, m).
    int64_t idx = 0;
    int m = 1;
    // Recomputes the index from the counts; e.g. BC, that is {0, 1, 1}, gives C(1, 1) + C(3, 2) =
    // 1 + 3 = 4, its place in next's order. Copies of allele 0 add C(m - 1, m) = 0.
    for (int a = 0; a < (int)counts.size(); ++a)
        for (int c = 0; c < counts[a]; ++c, ++m) idx += binomial(a + m - 1, m);
    assert(idx >= 0 && "index >= 0");
    return (int)idx;
}

// Number of genotypes, C(ploidy + alleles - 1, alleles - 1); e.g. 6 for ploidy 2 with three
// alleles.
int64_t GenotypeIndex::count(int ploidy, int alleles) { return binomial(ploidy + alleles - 1, alleles - 1); }

bool isInformative(const std::vector<double>& gl)
{
    // A sample counts as informative when its log10 values sum below -0.1, so a flat {0, 0, 0} is
    // not informative and {0, -0.2, -1} is.
    double s = 0;
    for (double v : gl) s += v;
    return s < -0.1;
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool filter)
{
    // Exact diploid recursion over samples; L_j(k) is the likelihood of the first j samples given
    // k alternate copies among their 2j chromosomes.
    std::vector<const double*> taken;
    taken.reserve(gls.size());
    for (const GenotypeLikelihoods& g : gls) {
        // With filter off, every non-empty sample is kept, and each kept sample adds two
        // chromosomes to numChr.
        if (g.values.empty() || (filter && !isInformative(g.values))) continue;
        assert(g.values.size() >= 3);
        taken.push_back(g.values.data());
    }
    const int n = (int)taken.size();
    const int numChr = 2 * n;
    // One prior is needed per possible alternate count, 0 through numChr.
    assert((int)log10Priors.size() >= numChr + 1 && "(int)log10Priors.size() >= numChr+1");
    // Columns of L_j(k) for j = 0..n at the counts k, k - 1 and k - 2.
    std::vector<double> c0((size_t)n + 1), c1((size_t)n + 1, kNegInf), c2((size_t)n + 1, kNegInf);
    std::vector<double> L;
    L.reserve((size_t)numChr + 1);
    CountTracker track;
    const double log2 = std::log10(2.0);
    // For a single sample the loop yields L = (g[0], g[1], g[2]): every factor cancels against the
    // division by T(T - 1) = 2.
    for (int k = 0; k <= numChr; ++k) {
        // No samples can hold a positive number of alternate copies, so L_0(k) is log10(1) only at
        // k = 0.
        c0[0] = k == 0 ? 0.0 : kNegInf;
        for (int j = 1; j <= n; ++j) {
            const double* g = taken[(size_t)j - 1];
            const int T = 2 * j;
            if (k == 0) {
                // At count 0 each sample can only be homozygous reference.
                c0[j] = c0[j - 1] + g[0];
                continue;
            }
            // L_j(k) = [(T-k)(T-k-1) L_{j-1}(k) g0 + 2k(T-k) L_{j-1}(k-1) g1 + k(k-1) L_{j-1}(k-2)
            // g2] / (T(T-1)); each term whose factor would be zero is set to minus infinity here.
            const double aa = k < T - 1 ? cachedLog10(T - k) + cachedLog10(T - k - 1) + c0[j - 1] + g[0] : kNegInf;
            const double ab = k < T ? log2 + cachedLog10(k) + cachedLog10(T - k) + c1[j - 1] + g[1] : kNegInf;
            double sum = ab;
            if (k >= 2) {
                const double bb = cachedLog10(k) + cachedLog10(k - 1) + c2[j - 1] + g[2];
                sum = approximateLog10SumLog10(ab, bb);
            }
            sum = approximateLog10SumLog10(aa, sum);
            // The three weights add up to T(T - 1), so this division makes them a distribution
            // over the new sample's genotype.
            c0[j] = sum - cachedLog10(T) - cachedLog10(T - 1);
        }
        L.push_back(c0[n]);
        const bool stop = track.add(k, c0[n], log10Priors[(size_t)k]);
        // c2 gets the k - 1 column and c1 the k column, while c0's buffer is reused and fully
        // rewritten for the next count.
        std::swap(c2, c1);
        std::swap(c1, c0);
        // L then holds the likelihoods of counts 0 through k only.
        if (stop) break;
    }
    finishBiallelic(L, track.mle, track.map, log10Priors, result);
}

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result)
{
    // Same recursion for any ploidy: L_j(k) = Σ_i L_{j-1}(k - i) g_j(i) C(k, i) C(N_j - k, P - i)
    // / C(N_j, P), with i the sample's alternate copies.
    std::vector<const GenotypeLikelihoods*> taken;
    int numChr = 0, maxPloidy = 0;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.values.empty() || !isInformative(g.values)) continue;
        assert((int)g.values.size() == g.ploidy + 1 && "(int)gl.size() == ploidy+1");
        taken.push_back(&g);
        numChr += g.ploidy;
        maxPloidy = std::max(maxPloidy, g.ploidy);
    }
    assert((int)log10Priors.size() >= numChr + 1 && "(int)log10Priors.size() >= numChr+1");
    const int n = (int)taken.size();
    // Ring of the columns of the last maxPloidy + 1 counts.
    const int ring = maxPloidy + 1;
    // A term reaches back at most maxPloidy counts, so maxPloidy + 1 columns are enough; with no
    // samples the ring has one column and L is just (0).
    std::vector<std::vector<double>> cols((size_t)ring, std::vector<double>((size_t)n + 1, kNegInf));
    std::vector<double> L;
    CountTracker track;
    for (int k = 0; k <= numChr; ++k) {
        // This slot held count k - ring, which no later term reads.
        std::vector<double>& col = cols[(size_t)(k % ring)];
        col[0] = k == 0 ? 0.0 : kNegInf;
        int prevChr = 0;
        for (int j = 1; j <= n; ++j) {
            const GenotypeLikelihoods& g = *taken[(size_t)j - 1];
            const int P = g.ploidy;
            // Nj is the number of chromosomes in the first j samples.
            const int Nj = prevChr + P;
            if (k == 0) {
                col[j] = col[j - 1] + g.values[0];
            } else {
                // The sample holds at most min(k, P) copies, and the earlier samples hold at most
                // prevChr, which sets the lowest i.
                const int lo = std::max(0, k - prevChr);
                const int hi = std::min(k, P);
                double sum = kNegInf;
                for (int i = lo; i <= hi; ++i) {
                    const double prev = cols[(size_t)((k - i) % ring)][(size_t)j - 1];
                    const double term = prev + g.values[(size_t)i] + log10BinomialCoefficient(k, i) +
                                        log10BinomialCoefficient(Nj - k, P - i);
                    sum = approximateLog10SumLog10(sum, term);
                }
                // When no split of k copies is possible, the column stays at minus infinity.
                col[j] = lo > hi ? kNegInf : sum - log10BinomialCoefficient(Nj, P);
            }
            prevChr = Nj;
        }
        L.push_back(col[n]);
        if (track.add(k, col[n], log10Priors[(size_t)k])) break;
    }
    finishBiallelic(L, track.mle, track.map, log10Priors, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    // Only one alternate allele is supported here; the check vanishes in builds without
    // assertions.
    assert(alts == 1 && "alts == 1");
    (void)alts;
    // finishBiallelic appends to these vectors, so they are emptied first.
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    biallelic_diploid_compute(gls, log10Priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    assert(alts == 1 && "alts == 1");
    (void)alts;
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    biallelic_omniploid_compute(gls, log10Priors, result);
}

namespace {

// Steps 2 to 4 of the multi-allelic models: the per-allele absence
// posteriors from the per-allele runs, ranked by their posteriors of
// presence.
void rankAlleles(const std::vector<double>& log10Priors, const std::vector<double>& likRef,
                 const std::vector<double>& likAlt, const std::vector<double>& postAlt, AlleleCountResult& result)
{
    // J is the log10 prior mass of a positive alternate count.
    const double J = log10SumLog10(log10Priors, 1);
    const int alts = (int)postAlt.size();
    std::vector<int> order((size_t)alts);
    std::iota(order.begin(), order.end(), 0);
    // Highest alternate posterior first; stable_sort keeps the lower allele first when two tie.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return postAlt[a] > postAlt[b]; });
    result.log10AbsentByAllele.assign((size_t)alts, 0.0);
    for (int r = 1; r <= alts; ++r) {
        const int a = order[(size_t)r - 1];
        // The prior of presence falls with rank as J^r; e.g. J = -3 gives -3 at rank 1 and -6 at
        // rank 2.
        double pa = r * J;
        double pr = std::log10(1.0 - std::pow(10.0, pa));
        normalizePair(pr, pa);
        // Each allele's own likelihoods are combined with its rank-based prior and normalised into
        // an absence posterior.
        double qr = likRef[(size_t)a] + pr, qa = likAlt[(size_t)a] + pa;
        normalizePair(qr, qa);
        result.log10AbsentByAllele[(size_t)a] = qr;
    }
}

void copySix(const AlleleCountResult& from, AlleleCountResult& to)
{
    // Copies only the six scalar fields; the count and absence vectors of the target are left
    // alone.
    to.log10LikelihoodRef = from.log10LikelihoodRef;
    to.log10LikelihoodAlt = from.log10LikelihoodAlt;
    to.log10PriorRef = from.log10PriorRef;
    to.log10PriorAlt = from.log10PriorAlt;
    to.log10PosteriorRef = from.log10PosteriorRef;
    to.log10PosteriorAlt = from.log10PosteriorAlt;
}

} // namespace

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                         const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    assert(alts >= 1 && "alts == 1");
    if (alts == 1) {
        biallelic_diploid_compute(gls, log10Priors, result, true);
        return;
    }
    // Diploid likelihoods for genotype (i, j), i <= j, sit at j(j+1)/2 + i; e.g. three alleles
    // give six entries.
    const int nAlleles = alts + 1;
    std::vector<GenotypeLikelihoods> collapsed;
    collapsed.reserve(gls.size());
    std::vector<double> likRef((size_t)alts), likAlt((size_t)alts), postAlt((size_t)alts);
    AlleleCountResult scratch;
    std::vector<double> none, one;
    // Each alternate in turn is set against all other alleles as a biallelic problem.
    for (int a = 1; a <= alts; ++a) {
        collapsed.clear();
        for (const GenotypeLikelihoods& g : gls) {
            if (g.values.empty() || !isInformative(g.values)) continue;
            none.clear();
            one.clear();
            double bb = kNegInf;
            for (int j = 0; j < nAlleles; ++j)
                for (int i = 0; i <= j; ++i) {
                    const size_t idx = (size_t)(j * (j + 1) / 2 + i);
                    // Indices beyond a sample's likelihood vector are skipped.
                    if (idx >= g.values.size()) continue;
                    // Counts the copies of allele a in genotype (i, j) to sort its likelihood into
                    // the none, one or two-copy group.
                    const int copies = (i == a) + (j == a);
                    if (copies == 0)
                        none.push_back(g.values[idx]);
                    else if (copies == 1)
                        one.push_back(g.values[idx]);
                    else
                        bb = g.values[idx];
                }
            GenotypeLikelihoods c;
            c.values = {log10SumLog10(none), log10SumLog10(one), bb};
            quantise(c.values.data(), 3);
            collapsed.push_back(std::move(c));
        }
        scratch.mleCounts.clear();
        scratch.log10AbsentByAllele.clear();
        // Samples were already filtered above, so filtering is turned off here.
        biallelic_diploid_compute(collapsed, log10Priors, scratch, false);
        result.mleCounts.push_back(scratch.mleCounts[0]);
        likRef[(size_t)a - 1] = scratch.log10LikelihoodRef;
        likAlt[(size_t)a - 1] = scratch.log10LikelihoodAlt;
        postAlt[(size_t)a - 1] = scratch.log10PosteriorAlt;
    }
    std::vector<int> mle = result.mleCounts;
    // rankAlleles assigns log10AbsentByAllele with one entry per alternate.
    rankAlleles(log10Priors, likRef, likAlt, postAlt, result);
    // Reference against all alternates.
    collapsed.clear();
    for (const GenotypeLikelihoods& g : gls) {
        if (g.values.empty()) continue;
        GenotypeLikelihoods c;
        if (!isInformative(g.values)) {
            // Uninformative samples are kept with flat values, so their two chromosomes still
            // count in the recursion.
            c.values = {0.0, 0.0, 0.0};
        } else {
            none.clear();
            one.clear();
            for (int j = 1; j < nAlleles; ++j) {
                // Genotype (0, j) is heterozygous with the reference; genotypes (i, j) with i >= 1
                // carry no reference copy.
                const size_t het = (size_t)(j * (j + 1) / 2);
                if (het < g.values.size()) one.push_back(g.values[het]);
                for (int i = 1; i <= j; ++i) {
                    const size_t idx = het + (size_t)i;
                    if (idx < g.values.size()) none.push_back(g.values[idx]);
                }
            }
            c.values = {g.values[0], log10SumLog10(one), log10SumLog10(none)};
            quantise(c.values.data(), 3);
        }
        collapsed.push_back(std::move(c));
    }
    scratch.mleCounts.clear();
    scratch.log10AbsentByAllele.clear();
    biallelic_diploid_compute(collapsed, log10Priors, scratch, false);
    // The six scalars come from the reference-against-all run, while the counts and absence values
    // stay per allele.
    copySix(scratch, result);
    result.mleCounts = mle;
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                  const std::vector<double>& log10Priors, AlleleCountResult& result)
{
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    assert(alts >= 1 && "alts == 1");
    if (alts == 1) {
        biallelic_omniploid_compute(gls, log10Priors, result);
        return;
    }
    const int nAlleles = alts + 1;
    std::vector<double> likRef((size_t)alts), likAlt((size_t)alts), postAlt((size_t)alts);
    AlleleCountResult scratch;
    std::vector<GenotypeLikelihoods> collapsed;
    // target > 0: copies of that allele; 0: non-reference copies.
    auto collapse = [&](int target) {
        // Folds each sample's genotype likelihoods into ploidy + 1 values indexed by copy count;
        // uninformative samples stay all zero, and biallelic_omniploid_compute then drops them as
        // uninformative.
        collapsed.clear();
        for (const GenotypeLikelihoods& g : gls) {
            if (g.values.empty()) continue;
            GenotypeLikelihoods c;
            c.ploidy = g.ploidy;
            c.values.assign((size_t)g.ploidy + 1, 0.0);
            if (isInformative(g.values)) {
                std::fill(c.values.begin(), c.values.end(), kNegInf);
                GenotypeIndex gi(g.ploidy, nAlleles);
                do {
                    // Enumeration stops early when the sample has fewer values than genotypes.
                    if ((size_t)gi.index >= g.values.size()) break;
                    // With target 0 the count is of non-reference copies, ploidy minus the
                    // reference copies.
                    const int i = target > 0 ? gi.counts[(size_t)target] : g.ploidy - gi.counts[0];
                    c.values[(size_t)i] = approximateLog10SumLog10(c.values[(size_t)i], g.values[(size_t)gi.index]);
                } while (gi.next());
                quantise(c.values.data(), (int)c.values.size());
            }
            collapsed.push_back(std::move(c));
        }
    };
    for (int a = 1; a <= alts; ++a) {
        collapse(a);
        scratch.mleCounts.clear();
        scratch.log10AbsentByAllele.clear();
        biallelic_omniploid_compute(collapsed, log10Priors, scratch);
        result.mleCounts.push_back(scratch.mleCounts[0]);
        likRef[(size_t)a - 1] = scratch.log10LikelihoodRef;
        likAlt[(size_t)a - 1] = scratch.log10LikelihoodAlt;
        postAlt[(size_t)a - 1] = scratch.log10PosteriorAlt;
    }
    std::vector<int> mle = result.mleCounts;
    rankAlleles(log10Priors, likRef, likAlt, postAlt, result);
    // The final run sets the reference against all alternates together.
    collapse(0);
    scratch.mleCounts.clear();
    scratch.log10AbsentByAllele.clear();
    biallelic_omniploid_compute(collapsed, log10Priors, scratch);
    copySix(scratch, result);
    result.mleCounts = mle;
}

void genotypePosteriors(double* out, const std::vector<double>& f, const std::vector<double>& gl, int ploidy,
                        GenotypeIndex& index)
{
    // Log10 posterior of each genotype: likelihood plus the multinomial prior log10(P!/∏d_i!) + Σ
    // d_i f_i, with f in log10.
    index.reset();
    const double lf = log10Factorial(ploidy);
    int n = 0;
    do {
        if ((size_t)index.index >= gl.size()) break;
        // E.g. a diploid AB gets gl + log10 2 + f_A + f_B.
        double v = gl[(size_t)index.index] + lf;
        for (size_t i = 0; i < index.counts.size(); ++i) {
            const int d = index.counts[i];
            if (d == 0) continue;
            v += d * f[i] - log10Factorial(d);
        }
        out[n++] = v;
    } while (index.next());
    // out must hold one slot per genotype of this ploidy; the n values written are then normalised
    // together.
    normalizeLog10(out, out + n, true);
}

namespace {
[[noreturn]] void throwNaN(const std::vector<double>& alpha)
{
    // The message reports the reference pseudo-count, or 0 when no pseudo-counts were given.
    throw RuntimeError(format_error("MultinomialACModel: allele frequency estimate is not a number "
                                    "(pseudo-count %g for the reference)",
                                    alpha.empty() ? 0.0 : alpha[0]));
}
} // namespace

void MultinomialACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                 const std::vector<double>& alpha, AlleleCountResult& result)
{
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    const int A = alts + 1;
    // Frequencies start uniform at 1/A, and the expected counts start at zero.
    std::vector<double> f((size_t)A, -std::log10((double)A)), c((size_t)A, 0.0), e((size_t)A);
    int maxPloidy = 0;
    for (const GenotypeLikelihoods& g : gls)
        if (!g.values.empty()) maxPloidy = std::max(maxPloidy, g.ploidy);
    // The posterior buffer is sized for the largest ploidy, which has the most genotypes.
    std::vector<double> post((size_t)std::max<int64_t>(1, GenotypeIndex::count(maxPloidy, A)));
    std::vector<GenotypeIndex> index; // one per ploidy met
    // GenotypeIndex objects are built once per ploidy and reused across samples and iterations;
    // genotypePosteriors resets each before use.
    auto indexOf = [&](int ploidy) -> GenotypeIndex& {
        for (GenotypeIndex& gi : index)
            if (gi.ploidy == ploidy) return gi;
        index.emplace_back(ploidy, A);
        return index.back();
    };
    int iterations = 0;
    for (;;) {
        // E-step: e[j] becomes the log10 expected number of copies of allele j, summed over
        // samples and genotypes.
        std::fill(e.begin(), e.end(), kNegInf);
        for (const GenotypeLikelihoods& g : gls) {
            if (g.values.empty()) continue;
            GenotypeIndex& gi = indexOf(g.ploidy);
            genotypePosteriors(post.data(), f, g.values, g.ploidy, gi);
            // Only the entries filled for this sample's ploidy are checked.
            for (size_t i = 0; i < post.size() && (int64_t)i < GenotypeIndex::count(g.ploidy, A); ++i)
                if (std::isnan(post[i])) throwNaN(alpha);
            gi.reset();
            do {
                if ((size_t)gi.index >= g.values.size()) break;
                for (int j = 0; j < A; ++j) {
                    const int d = gi.counts[(size_t)j];
                    if (d > 0)
                        e[(size_t)j] = approximateLog10SumLog10(e[(size_t)j], post[(size_t)gi.index] + cachedLog10(d));
                }
            } while (gi.next());
        }
        // change is the largest move of any expected count since the previous iteration; on the
        // first pass it is the largest count itself.
        double change = 0;
        for (int j = 0; j < A; ++j) {
            const double v = std::pow(10.0, e[(size_t)j]);
            change = std::max(change, std::fabs(v - c[(size_t)j]));
            if (std::isnan(v)) change = v;
            c[(size_t)j] = v;
        }
        double total = 0;
        // M-step: f_j = (c_j + alpha_j) / Σ(c + alpha); e.g. c = (3, 1) and alpha = (1, 1) give
        // 4/6 and 2/6.
        for (int j = 0; j < A; ++j) total += c[(size_t)j] + alpha[(size_t)j];
        bool nan = std::isnan(change);
        for (int j = 0; j < A; ++j) {
            f[(size_t)j] = std::log10(c[(size_t)j] + alpha[(size_t)j]) - std::log10(total);
            nan = nan || std::isnan(f[(size_t)j]);
        }
        // A NaN would never satisfy the convergence test: stop with an error.
        if (nan) throwNaN(alpha);
        // Converged once no expected count moves by more than 0.1 copies.
        if (change <= 0.1) break;
        // Each step raises the likelihood; a slow tail is cut off with the
        // estimate reached so far.
        if (++iterations >= kMaxIterations) break;
    }
    // Each alternate's count is its expected count rounded to the nearest integer.
    for (int j = 1; j < A; ++j) result.mleCounts.push_back((int)std::lround(c[(size_t)j]));
    std::vector<double> absent((size_t)alts, 0.0);
    double t = 0;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.values.empty()) continue;
        GenotypeIndex& gi = indexOf(g.ploidy);
        genotypePosteriors(post.data(), f, g.values, g.ploidy, gi);
        // post[0] is the all-reference genotype, so t sums each sample's log10 probability of
        // carrying no alternate.
        t += post[0];
        for (int j = 1; j < A; ++j) {
            double u = kNegInf;
            gi.reset();
            do {
                if ((size_t)gi.index >= g.values.size()) break;
                // u is the log10 probability that the sample carries at least one copy of allele
                // j.
                if (gi.counts[(size_t)j] > 0) u = approximateLog10SumLog10(u, post[(size_t)gi.index]);
            } while (gi.next());
            double& a = absent[(size_t)j - 1];
            // A sample certain to carry the allele makes its absence impossible; otherwise absence
            // multiplies across samples, e.g. two samples at 0.5 each give log10 0.25.
            if (u >= 0)
                a = kNegInf;
            else
                a += std::log10(1.0 - std::pow(10.0, u));
        }
    }
    result.log10AbsentByAllele = absent;
    result.log10LikelihoodRef = t;
    result.log10LikelihoodAlt = std::log10(1.0 - std::pow(10.0, t));
    // Both priors are set to the same value just below zero, so they cancel when the pair is
    // normalised.
    result.log10PriorRef = result.log10PriorAlt = -1e-10;
    result.log10PosteriorRef = t - 1e-10;
    result.log10PosteriorAlt = result.log10LikelihoodAlt - 1e-10;
    normalizePair(result.log10LikelihoodRef, result.log10LikelihoodAlt);
    normalizePair(result.log10PosteriorRef, result.log10PosteriorAlt);
}
