// Allele-count models: from the genotype likelihoods of all samples at one
// site to the probability that no sample carries an alternate allele, the
// maximum-likelihood allele count of each alternate and the posterior that
// each alternate is absent.  Everything is in base-10 logarithms.
//
// Exact recursions over the allele count of one alternate (diploid samples,
// and samples of any ploidy) are run per alternate, and once for the
// reference against all alternates, by the multi-allelic models; the
// multinomial model estimates allele frequencies by expectation
// maximisation under a Dirichlet prior.
#pragma once

#include <cstdint>
#include <vector>

// The log10 genotype likelihoods of one sample at one site, in VCF genotype
// order over the site's alleles (reference first); empty: no data.
struct GenotypeLikelihoods {
    uint32_t tag = 0; // the caller's own use; the models do not read it
    int32_t ploidy = 2;
    std::vector<double> values;
};

struct AlleleCountResult {
    double log10LikelihoodRef = 0; // AC = 0 (normalised pair with the next)
    double log10LikelihoodAlt = 0; // AC > 0
    double log10PriorRef = 0;
    double log10PriorAlt = 0;
    double log10PosteriorRef = 0; // normalised pair with the next
    double log10PosteriorAlt = 0;
    std::vector<int> mleCounts;              // per alternate
    std::vector<double> log10AbsentByAllele; // per alternate
};

// Enumerates the genotypes of a ploidy over a number of alleles in VCF
// order: all copies on allele 0 first; 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, ...
class GenotypeIndex {
public:
    GenotypeIndex(int ploidy, int alleles);
    // Back to the first genotype.
    void reset();
    // The next genotype; false (and the index unchanged) after the last one.
    bool next();
    // The index of the current copy vector, computed from binomial terms.
    int recalc() const;
    // C(ploidy + alleles - 1, alleles - 1).
    static int64_t count(int ploidy, int alleles);

    int ploidy;
    int index = 0;
    std::vector<int> counts; // copies per allele
};

// True when the sample says something: its log10 likelihoods sum below -0.1.
bool isInformative(const std::vector<double>& gl);

// One alternate, diploid samples (entries AA, AB, BB); with filter, only the
// informative samples take part.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool filter);
// One alternate, any ploidy (entry i: the genotype with i alternate copies);
// only informative samples.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result);

struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct MultiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct MultiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
// Expectation maximisation of the allele frequencies.  pseudoCounts: one for
// the reference, then one per alternate.  Throws RuntimeError when the
// iteration meets a NaN or does not converge within kMaxIterations.
struct MultinomialACModel {
    static constexpr int kMaxIterations = 1000;
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& pseudoCounts,
                        AlleleCountResult& result);
};

// The normalised log10 genotype posteriors of one sample under the log10
// allele frequencies (Hardy-Weinberg proportions times the likelihoods), in
// VCF genotype order, written to out (room for every genotype).
void genotypePosteriors(double* out, const std::vector<double>& log10Freqs, const std::vector<double>& gl, int ploidy,
                        GenotypeIndex& index);
