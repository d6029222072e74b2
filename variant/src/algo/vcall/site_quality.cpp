// The site quality of the caller engines: QUAL and the called alternates of
// a candidate site from the allele-count models, under the coalescent prior
// or the Dirichlet prior of the multinomial model.
#include <cmath>
#include <cstdio>

#include "algo/callbase/allele_count_model.h"
#include "algo/callbase/variant_call_algo.h"
#include "base/error.h"

// The prior for k alternate copies among N chromosomes is log10(theta/k) for k=1..N, and for k=0
// it is log10(1-S), with S the sum of theta/k. Results are cached per N, separately for SNPs and
// indels. Example: theta=0.001 and N=2 give S=0.0015 and p[0]=log10(0.9985).
const std::vector<double>& VariantCallAlgo::Engine::coalescentPriors(int N, bool snp)
{
    std::map<int, std::vector<double>>& cache = snp ? priors.snpPriorCache : priors.indelPriorCache;
    std::vector<double>& v = cache[N];
    // A filled entry always has N+1 values, so an empty one means not yet computed.
    if (!v.empty()) return v;
    const double theta = snp ? priors.snpHeterozygosity : priors.indelHeterozygosity;
    std::vector<double> p((size_t)N + 1);
    double S = 0;
    for (int k = 1; k <= N; ++k) {
        p[(size_t)k] = std::log10(theta / k);
        S += theta / k;
    }
    if (S > 1) {
        // The empty entry made by cache[N] is erased so a later call does not find it half built.
        cache.erase(N);
        fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", theta / S);
        throw RuntimeError(format_error("Invalid sum of priors"));
    }
    p[0] = std::log10(1 - S);
    v.swap(p);
    return v;
}

// N sums the ploidy of samples that have likelihoods, and mixed ploidies use the general model.
// The result is 0 for no record, the count of called alternates, or -1 for a record without called
// alternates. Uncalled alternates get length 0 except in gVCF mode or with given alleles.
int VariantCallAlgo::Engine::calcQual(const Allele& ref, std::vector<Allele>& alts,
                                      std::vector<GenotypeLikelihoods>& likelihoods, double* qual, int mode,
                                      double callConfidence, double emitConfidence, bool multinomial, bool snp)
{
    int N = 0, common = -1;
    bool mixed = false;
    for (const GenotypeLikelihoods& g : likelihoods) {
        if (g.values.empty()) continue;
        N += g.ploidy;
        if (common < 0)
            common = g.ploidy;
        else if (common != g.ploidy)
            mixed = true;
    }
    if (N == 0 || alts.empty()) return 0;
    const int nAlts = (int)alts.size();
    if (multinomial) {
        std::vector<double> pseudo;
        pseudo.reserve((size_t)nAlts + 1);
        pseudo.push_back(priors.refPseudoCount);
        for (const Allele& a : alts)
            pseudo.push_back(a.length == ref.length ? priors.snpPseudoCount : priors.indelPseudoCount);
        MultinomialACModel::compute(nAlts, likelihoods, pseudo, alleleCountResult);
    } else {
        const std::vector<double>& prior = coalescentPriors(N, snp);
        if (!mixed && common == 2)
            MultiAllelicDiploidACModel::compute(nAlts, likelihoods, prior, alleleCountResult);
        else
            MultiAllelicACModel::compute(nAlts, likelihoods, prior, alleleCountResult);
    }
    int called = 0;
    for (int j = 0; j < nAlts; ++j) {
        // An alternate is called when its phred absence score exceeds emitConfidence. Example:
        // log10Absent=-4 gives 40 > 30.
        const bool isCalled = -10.0 * alleleCountResult.log10AbsentByAllele[(size_t)j] > emitConfidence;
        if (isCalled)
            ++called;
        else if (mode != EMIT_GVCF && given == nullptr)
            alts[(size_t)j].length = 0;
    }
    if (called > 0) {
        *qual = -10.0 * alleleCountResult.log10PosteriorRef;
        if (mode == EMIT_ALL) return called;
        // All mode always keeps the site; otherwise a quality under both thresholds drops it.
        if (*qual < callConfidence && *qual < emitConfidence) return 0;
        return called;
    }
    *qual = -10.0 * (given != nullptr ? alleleCountResult.log10PosteriorRef : alleleCountResult.log10PosteriorAlt);
    if (mode == EMIT_ALL) return -1;
    if (*qual < callConfidence && *qual < emitConfidence) return 0;
    return mode == EMIT_CONFIDENT ? -1 : 0;
}
