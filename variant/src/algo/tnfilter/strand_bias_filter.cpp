// The model-based strand bias filter: each ALT allele's forward and reverse
// read counts are explained by an artefact on the forward strand only, one
// on the reverse strand only, or no strand artefact; the filter gives the
// posterior of the two artefact hypotheses.  The learning passes refit the
// artefact's allele-fraction distribution and its prior from the alleles
// the previous fit found suspect.
#include <cmath>
#include <cstdlib>

#include "algo/orientation/beta_binomial.h"
#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/callbase/variant_getter.h"
#include "base/brent_optimizer.h"
#include "base/log_math.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Multiplying a natural log by log10(e) gives its log10, so the BetaBinomial log probabilities can
// be added to the log10 priors and binomial coefficients in varRecords.
constexpr double kLog10E = 0.4342944819032518;

class StrandBiasTNFilter : public TNFilter {
public:
    using Options = TNFilterNoOptions;
    // One ALT allele's strand counts and posteriors; the depths count REF and every non-symbolic
    // ALT on that strand and are shared by all alleles of the record, and an unscored allele keeps
    // zero posteriors.
    struct VarRecord {
        int32_t forwardDepth = 0, reverseDepth = 0, altForward = 0, altReverse = 0;
        double forwardArtifact = 0, reverseArtifact = 0;
    };

    StrandBiasTNFilter(const Options&, const TNFilterContext&, const std::string& name) : TNFilter(name)
    {
        // Slot 0 is the flat distribution of the no-artefact hypothesis; slots 1 to 3 model the
        // strand without the artefact for SNVs, indels differing by 1 or 2, and by 3 or 4; slot 4
        // is the artefact strand's distribution, the only one learn refits.
        distributions = {{1, 1}, {1, 1000}, {1, 5000}, {1, 50000}, {artifactAlpha, artifactBeta}};
    }
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<StrandBiasTNFilter>(*this); }

    void accumulate(const VariantGetter& record, const std::vector<double>&, const std::vector<std::vector<double>>&,
                    const std::map<const TNFilter*, std::vector<double>>&) override
    {
        // Every ALT gets a record, unscored and symbolic ones with zero posteriors, so each of
        // them counts as fully clean in learn's prior.
        for (const VarRecord& r : varRecords(record)) records.push_back(r);
    }
    void merge(const TNFilter& other) override
    {
        // The cast relies on other being this filter's own clone, which the engine pairs with its
        // source by index.
        const auto& o = static_cast<const StrandBiasTNFilter&>(other);
        records.insert(records.end(), o.records.begin(), o.records.end());
    }
    void learn() override;

    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        std::vector<double> out;
        // An allele's artefact probability is the sum of its two one-strand posteriors; a record
        // without a readable strand table gives an empty vector.
        for (const VarRecord& r : varRecords(record)) out.push_back(r.forwardArtifact + r.reverseArtifact);
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description",
                       "\"Evidence for alt allele comes from one read direction only\"", nullptr);
    }
    std::vector<std::string> alleleFilters(const std::vector<double>& p, double t) const override
    {
        return alleleResults(name(), p, t);
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfAllAlleles(name(), p, t);
    }

private:
    std::vector<VarRecord> varRecords(const VariantGetter& record) const;

    std::vector<VarRecord> records;
    std::vector<BetaBinomial> distributions;
    int32_t maxLengthDiff = 4;
    int32_t shortLengthDiff = 3;
    double artifactPrior = 0.001;
    double artifactAlpha = 1;
    double artifactBeta = 20;
    double fitThreshold = 0.1;
    double priorArtifacts = 1;
    double priorClean = 1000;
    double priorAlpha = 1;
    double priorBeta = 20;
};

std::vector<StrandBiasTNFilter::VarRecord> StrandBiasTNFilter::varRecords(const VariantGetter& record) const
{
    const std::string text = strandTableText(record);
    if (text.empty()) return {};
    const std::vector<std::vector<int32_t>> groups = parseStrandTable(text);
    const VCFRecord& r = record.record();
    // One group of two counts per allele, REF first; another table is not
    // ours to read.
    if (groups.size() < 2 || groups.size() != r.alt.size() + 1) return {};
    for (const std::vector<int32_t>& g : groups)
        if (g.size() != 2 || g[0] < 0 || g[1] < 0) return {};
    std::vector<size_t> alts;
    for (size_t i = 0; i < r.alt.size(); ++i)
        if (!isSymbolicAllele(r.alt[i])) alts.push_back(i);
    if (alts.empty()) return {};
    // F and R add the REF group to each non-symbolic ALT group: groups {10,12}, {3,0}, {2,2} give
    // F = 15 and R = 14.
    int32_t F = groups[0][0], R = groups[0][1];
    for (const size_t i : alts) {
        F += groups[i + 1][0];
        R += groups[i + 1][1];
    }
    std::vector<VarRecord> out(r.alt.size());
    // Each one-strand hypothesis takes half the artefact prior.
    const double logHalfPrior = std::log10(artifactPrior / 2);
    for (const size_t i : alts) {
        VarRecord& v = out[i];
        v.forwardDepth = F;
        v.reverseDepth = R;
        v.altForward = groups[i + 1][0];
        v.altReverse = groups[i + 1][1];
        const int32_t t = v.altForward, u = v.altReverse;
        const int32_t d = std::abs(r.alt[i].length - r.ref.length);
        // Alleles with no ALT reads or a length difference above maxLengthDiff keep zero
        // posteriors.
        if (t + u == 0 || d > maxLengthDiff) continue;
        // Difference 0 picks slot 1, 1 or 2 picks slot 2, 3 or 4 picks slot 3.
        const BetaBinomial& E = distributions[d == 0 ? 1 : d < shortLengthDiff ? 2 : 3];
        const BetaBinomial& A = distributions[4];
        double h[3];
        // h[0] is the forward-only artefact: forward counts under the artefact distribution,
        // reverse counts under the clean one; h[1] swaps the strands.
        h[0] = A.logProbability(F, t) * kLog10E + E.logProbability(R, u) * kLog10E + logHalfPrior;
        h[1] = A.logProbability(R, u) * kLog10E + E.logProbability(F, t) * kLog10E + logHalfPrior;
        // The no-artefact hypothesis scores all ALT reads under the flat distribution, times the
        // hypergeometric chance C(F,t)C(R,u)/C(F+R,t+u) of splitting them t forward and u reverse.
        h[2] = std::log10(1 - artifactPrior) + distributions[0].logProbability(F + R, t + u) * kLog10E +
               log10BinomialCoefficient(F, t) + log10BinomialCoefficient(R, u) - log10BinomialCoefficient(F + R, t + u);
        normalizeLog10(h, h + 3, false, false);
        v.forwardArtifact = h[0];
        v.reverseArtifact = h[1];
    }
    return out;
}

void StrandBiasTNFilter::learn()
{
    // Every record adds 1 - p to the clean mass, but only those above fitThreshold add to the
    // artefact mass and feed the fit.
    double clean = 0, artifacts = 0;
    std::vector<const VarRecord*> kept;
    for (const VarRecord& r : records) {
        const double p = r.forwardArtifact + r.reverseArtifact;
        clean += 1 - p;
        if (p > fitThreshold) {
            kept.push_back(&r);
            artifacts += p;
        }
    }
    // Pseudo-counts damp the prior: clean 95 and artefacts 4 give (4 + 1) / (1 + 95 + 4 + 1000) =
    // 5 / 1100, about 0.0045.
    artifactPrior = (artifacts + priorArtifacts) / (priorArtifacts + clean + artifacts + priorClean);
    // Each strand's counts are weighted by that strand's artefact posterior, giving the artefact
    // allele fraction with a Beta(priorAlpha, priorBeta) pseudo-count.
    double altSum = 0, depthSum = 0;
    for (const VarRecord* r : kept) {
        altSum += r->altForward * r->forwardArtifact + r->altReverse * r->reverseArtifact;
        depthSum += r->forwardDepth * r->forwardArtifact + r->reverseDepth * r->reverseArtifact;
    }
    const double mean = (altSum + priorAlpha) / (depthSum + priorAlpha + priorBeta);
    // Fixing beta = ratio x alpha keeps the mean alpha / (alpha + beta) = 1 / (1 + ratio) at the
    // estimate, so only alpha, the spread, is searched.
    const double ratio = 1 / mean - 1;
    const auto objective = [&](double alpha) {
        const BetaBinomial bb(alpha, ratio * alpha);
        double f = 0;
        for (const VarRecord* r : kept)
            f += r->forwardArtifact * bb.logProbability(r->forwardDepth, r->altForward) +
                 r->reverseArtifact * bb.logProbability(r->reverseDepth, r->altReverse);
        return f;
    };
    const BrentOptimizer optimizer(100, 0.01, 0.01);
    // Brent search of alpha in [0.01, 100], starting at priorAlpha, over the weighted
    // log-likelihood of the kept records.
    artifactAlpha = optimizer.optimize(objective, false, 0.01, 100, priorAlpha).first;
    artifactBeta = ratio * artifactAlpha;
    distributions[4] = BetaBinomial(artifactAlpha, artifactBeta);
    // The records are cleared so the next pass collects afresh, scored with the refit prior and
    // distribution.
    records.clear();
}

TemplateTNFilterBuilder<StrandBiasTNFilter> strandBiasBuilder("strand_bias", "Model-based strad bias artifact Filter",
                                                              kNoTNFilterOptions);

} // namespace
