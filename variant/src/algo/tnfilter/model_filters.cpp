// The filters that weigh a candidate against the somatic allele-fraction
// model of the run: contamination (the ALT reads of a contaminating sample),
// germline (a germline variant of the patient), normal artefact (an
// artefact that also shows in the matched normal) and polymerase slippage
// (an indel of one repeat unit in a short tandem repeat).
#include <boost/math/special_functions/beta.hpp>
#include <climits>
#include <cmath>
#include <limits>

#include "algo/tnfilter/somatic_clustering.h"
#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/tnfilter/tnfilter_tables.h"
#include "algo/frame/option_set.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/log_math.h"
#include "base/text_util.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Natural log of 10: multiplying a log10 value such as TLOD, NLOD or NALOD by it gives the
// natural-log value the model works in.
constexpr double kLn10 = 2.302585092994046;
// log10 of e: multiplying a natural log by it gives log10, and dividing a log10 by it gives the
// natural log (ln x = log10 x / kLog10E).
constexpr double kLog10E = 0.4342944819032518;

// Reports a record whose per-allele fields disagree in count, naming its contig and position; it
// always throws, so callers need no return path.
[[noreturn]] void inconsistent(const VariantGetter& record)
{
    const VCFRecord& r = record.record();
    throw InputError(
        format_error("Invalid VCF format with inconsistent number of fields at %s:%d", r.chrom.c_str(), r.pos));
}

// The sum of the counts; negative counts are refused.
int32_t depthOf(const VariantGetter& record, const std::vector<int32_t>& ad)
{
    // Summed in 64 bits so that large counts cannot wrap, then clamped: two counts of
    // 2,000,000,000 give 4e9 and return INT32_MAX.
    int64_t d = 0;
    for (const int32_t v : ad) {
        if (v < 0) inconsistent(record);
        d += v;
    }
    return int32_t(std::min<int64_t>(d, INT32_MAX));
}

// Index of the first largest TLOD. Ties keep the earlier allele, and a NaN after index 0 is never
// chosen. An empty vector gives 0, so callers check emptiness first.
size_t largestTlod(const std::vector<double>& tlods)
{
    size_t i = 0;
    for (size_t j = 1; j < tlods.size(); ++j)
        if (tlods[j] > tlods[i]) i = j;
    return i;
}

// Phred quality of "not an artefact of this filter" from its probability.
int32_t phredOf(double a)
{
    // A NaN maps to the lowest quality, 1. A probability of 0 gives an infinite q and so the cap
    // 93, 0.01 gives 20, and 1 or more gives q <= 0 and so 1.
    if (std::isnan(a)) return 1;
    const double q = -10 * std::log10(a);
    if (q > 93) return 93;
    return std::max(1, int32_t(std::lround(q)));
}

// Upper tail P(X >= k) of X ~ Binomial(n, p), 1 <= k <= n.
double binomialUpperTail(int32_t n, int32_t k, double p)
{
    // Uses I_p(k, n-k+1) = P(X >= k); for example n = 2, k = 1, p = 0.5 gives 1 - 0.25 = 0.75. The
    // bounds keep ibeta's argument inside (0, 1).
    if (p <= 0) return 0;
    if (p >= 1) return 1;
    return boost::math::ibeta(double(k), double(n - k + 1), p);
}

// Shared base of the four filters. It keeps both sample names and the clustering model hold;
// copying a filter copies the hold, which gives the copy its own model.
class ModelFilter : public TNFilter {
public:
    ModelFilter(const TNFilterContext& context, const std::string& name)
        : TNFilter(name), tumorSample(context.tumorSample), normalSample(context.normalSample),
          model(context.clustering)
    {}

protected:
    std::string tumorSample;
    // Empty when the run has no matched normal; the normal-artefact filter then gives no opinion.
    std::string normalSample;
    // The run's model (changed only between learning passes, read by all),
    // or a copy's own model.
    SomaticModelHold model;
};

// ---------------------------------------------------------------------------

struct ContaminationOptions {
    std::string table; // none: no contamination
};

const OptionSpec kContaminationRows[] = {
    optPath("contamination", "Path to the contamination table from ContaminationModel",
            OPTION_FIELD(ContaminationOptions, table)),
    {nullptr, 0, 0, nullptr},
};

class ContaminationTNFilter : public ModelFilter {
public:
    using Options = ContaminationOptions;
    ContaminationTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : ModelFilter(context, name)
    {
        // Without a table the contamination stays 0, below the 1e-10 floor in predict, so the
        // filter gives no opinion.
        if (!options.table.empty()) contamination = readTumorContamination(options.table, tumorSample);
    }
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<ContaminationTNFilter>(*this); }
    // Copies each per-indel-length prior of the other filter's model into this one's, overwriting
    // equal lengths; the other must be a ContaminationTNFilter.
    void merge(const TNFilter& other) override
    {
        model.takePriors(static_cast<const ContaminationTNFilter&>(other).model);
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        // The negated comparison also catches a NaN contamination. An empty result means no
        // opinion, unlike a vector of zeros.
        if (!(contamination >= 1e-10) || model.get() == nullptr) return {};
        const VCFRecord& r = record.record();
        const size_t n = r.alt.size();
        // A missing POPAF defaults to infinity for every ALT, which makes that allele's population
        // frequency f zero.
        const std::vector<double> popaf =
            getInfoReals(record, "POPAF", std::vector<double>(n, std::numeric_limits<double>::infinity()));
        if (popaf.size() != n) return {};
        const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD");
        // With no tumor AD every allele gets 0. Otherwise AD must hold the REF count plus one
        // count per ALT.
        if (ad.empty()) return std::vector<double>(n, 0.0);
        if (ad.size() != n + 1) inconsistent(record);
        const int32_t depth = depthOf(record, ad);
        // log10half is the ALT fraction a heterozygous contaminant adds (half of c), and log10c is
        // that of a homozygous one.
        const double log10c = std::log10(contamination), log10half = std::log10(contamination * 0.5);
        std::vector<double> out;
        for (size_t i = 0; i < n; ++i) {
            const int32_t k = ad[i + 1];
            const double f = std::pow(10.0, -popaf[i]);
            const double s = model->logSomaticLikelihood(k, depth);
            // het and hom are the chances of k ALT reads in depth at those fractions; below they
            // are weighted by the genotype frequencies 2f(1-f) and f^2.
            const double het = std::pow(10.0, log10BinomialProbability(depth, k, log10half));
            const double hom = std::pow(10.0, log10BinomialProbability(depth, k, log10c));
            // Alternative estimate at ALT fraction c·f, capped at 1 (log10 at most 0), converted
            // to ln; the larger of it and the mixture is kept. For c = 0.02 and POPAF = 1: f =
            // 0.1, het fraction 0.01 weighted 0.18, hom fraction 0.02 weighted 0.01, direct
            // fraction 0.002.
            const double direct = log10BinomialProbability(depth, k, std::min(0.0, log10c - popaf[i])) / kLog10E;
            double contaminated = std::log(2 * f * (1 - f) * het + f * f * hom);
            if (direct > contaminated) contaminated = direct;
            // Gives the log odds of somatic over contamination, with the somatic prior for this
            // allele's length change (0 for an SNV); the result is the probability of
            // contamination.
            const double p = errorPosterior(s - contaminated, model->logPrior(r.alt[i].length - r.ref.length));
            out.push_back(std::isnan(p) ? 0.0 : p); // no population frequency: no contamination
        }
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description", "\"contamination\"", nullptr);
    }
    std::vector<std::string> alleleFilters(const std::vector<double>& p, double t) const override
    {
        return alleleResults(name(), p, t);
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        // The site result passes all per-allele values to siteIfAllAlleles, where the other
        // filters here use siteIfFirstAllele.
        return siteIfAllAlleles(name(), p, t);
    }
    int32_t kind() const override { return kNonSomatic; }

private:
    // The default 0 keeps the filter off when no table is given.
    double contamination = 0;
};

// ---------------------------------------------------------------------------

struct GermlineOptions {
    std::string segments; // none: no segmentation
};

const OptionSpec kGermlineRows[] = {
    optPath("tumor_segments", "Tumor segmentation table from ContaminationModel",
            OPTION_FIELD(GermlineOptions, segments)),
    {nullptr, 0, 0, nullptr},
};

class GermlineTNFilter : public ModelFilter {
public:
    using Options = GermlineOptions;
    GermlineTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : ModelFilter(context, name)
    {
        // Without a table segments stay empty and every site uses a minor allele fraction of 0.5.
        if (!options.segments.empty()) segments = readSegmentationTable(options.segments, tumorSample, context.contigs);
    }
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<GermlineTNFilter>(*this); }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        if (model.get() == nullptr) return {};
        const VCFRecord& r = record.record();
        const size_t n = r.alt.size();
        const std::vector<double> tlods = getInfoReals(record, "TLOD");
        // Needs one TLOD per ALT. Everything below uses only the allele i with the largest TLOD,
        // and every allele gets that one value.
        if (tlods.empty() || tlods.size() != n) return {};
        const size_t i = largestTlod(tlods);
        const std::vector<double> popaf = getInfoReals(record, "POPAF");
        if (popaf.size() <= i) return {};
        const double f = std::pow(10.0, -popaf[i]);
        // Frequencies below 1e-10, or NaN, give no opinion.
        if (!(f >= 1e-10)) return {};
        // A frequency within 1e-10 of 1 makes every allele certainly germline, before log1p(-f) in
        // the not-germline term reaches minus infinity.
        if (f > 0.9999999999) return std::vector<double>(n, 1.0);
        const std::vector<double> nlod = getInfoReals(record, "NLOD");
        // NLOD is converted to ln; when it is absent the normal adds no evidence.
        const double nu = nlod.size() > i ? nlod[i] * kLn10 : 0.0;
        const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD");
        // AD must reach allele i (REF sits at index 0, so allele i is at i + 1). Zero depth gives
        // no opinion.
        if (ad.size() < i + 2) return {};
        const int32_t depth = depthOf(record, ad);
        if (depth == 0) return {};
        const int32_t k = ad[i + 1];
        const std::vector<double> taf = getFormatReals(record, tumorSample, "AF");
        if (taf.size() <= i) return {};
        double maf = 0.5;
        // Takes the first segment overlapping the half-open span [pos, max(end, pos + 1)), so a
        // record whose end is not past pos still covers one base.
        for (const TumorSegment& s : segments) {
            if (s.contig == r.chrom && uint32_t(r.pos) < s.end && s.start < uint32_t(std::max(r.end, r.pos + 1))) {
                maf = s.minorAlleleFraction;
                break;
            }
        }
        // Keeps log10(maf) and log10(1 - maf) finite; a maf of 0 becomes 1e-6.
        maf = std::clamp(maf, 1e-6, 1 - 1e-6);
        // The ALT may sit on the minor or the major copy; summing both phases and subtracting ln 2
        // averages them. At depth 40, k 20, maf 0.5 the two are equal, so the germline side is ln
        // Binom(20; 40, 0.5).
        const double phases[2] = {log10BinomialProbability(depth, k, std::log10(maf)),
                                  log10BinomialProbability(depth, k, std::log10(1 - maf))};
        const double het10 = log10SumLog10(phases, phases + 2);
        // ratio = ln P(k | heterozygous germline) - ln P(k | somatic mixture).
        const double ratio = het10 / kLog10E - std::log(2.0) - model->logSomaticLikelihood(k, depth);
        const double lambda = model->logPrior(r.alt[i].length - r.ref.length);
        // lambda is the log prior of a somatic allele with this length change; notSomatic is ln(1
        // - e^lambda).
        const double notSomatic = std::log1p(-std::exp(lambda));
        // Two germline hypotheses, in log10. The heterozygous one has weight 2f(1-f) and the
        // likelihood ratio. The homozygous one has weight f^2 and is allowed only when tumor AF is
        // at least 0.9. NLOD lowers both.
        const double terms[2] = {(std::log(f) + std::log(2.0) + std::log1p(-f) + ratio - nu + notSomatic) * kLog10E,
                                 ((taf[i] < homozygousThreshold ? -std::numeric_limits<double>::infinity() : 0.0) +
                                  2 * std::log(f) - nu + notSomatic) *
                                     kLog10E};
        // Against them stands absence from the germline, (1-f)^2 times the somatic prior. After
        // normalizing, pair[0] is returned for every allele.
        double pair[2] = {log10SumLog10(terms, terms + 2), (2 * std::log1p(-f) + lambda) * kLog10E};
        normalizeLog10(pair, pair + 2, false, false);
        return std::vector<double>(n, pair[0]);
    }
    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description",
                       "\"Evidence indicates this site is germline, not somatic\"", nullptr);
        header.addInfo("GERMQ", "1", "Integer", "\"Phred-scaled quality that alt alleles are not germline variants\"");
    }
    void annotate(VCFRecord& out, const std::vector<double>& probs, double) const override
    {
        const auto tlod = out.info.find("TLOD"), popaf = out.info.find("POPAF");
        // GERMQ is written only when TLOD and POPAF carry values. Any old value is removed first,
        // so a record filtered again holds one. A probability of 0.001 gives GERMQ 30, and no
        // probability gives 0 and so 93.
        if (tlod == out.info.end() || tlod->second.empty() || popaf == out.info.end() || popaf->second.empty()) return;
        out.info.erase("GERMQ");
        out.addInfo("GERMQ", "%d", phredOf(probs.empty() ? 0.0 : probs[0]));
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        // All alleles carry the same value, so the first decides the site.
        return siteIfFirstAllele(name(), p, t);
    }
    int32_t kind() const override { return kNonSomatic; }

private:
    static constexpr double homozygousThreshold = 0.9;
    std::vector<TumorSegment> segments;
};

// ---------------------------------------------------------------------------

struct NormalOptions {
    double normalPValue = 0.001;
};

const OptionSpec kNormalRows[] = {
    optReal("normal_p_value", "P-value threshold for normal artifact (default: 0.001)",
            OPTION_FIELD(NormalOptions, normalPValue), 0, 1),
    {nullptr, 0, 0, nullptr},
};

class NormalTNFilter : public ModelFilter {
public:
    using Options = NormalOptions;
    NormalTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : ModelFilter(context, name)
    {
        normalPValue = options.normalPValue;
    }
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<NormalTNFilter>(*this); }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        // Needs a normal sample and a model. TLOD must have one value per ALT, and NALOD must
        // reach the strongest allele.
        if (normalSample.empty() || model.get() == nullptr) return {};
        const size_t n = altCount(record);
        const std::vector<double> tlods = getInfoReals(record, "TLOD"), nalods = getInfoReals(record, "NALOD");
        if (tlods.empty() || nalods.empty() || tlods.size() != n) return {};
        const size_t i = largestTlod(tlods);
        if (nalods.size() <= i) return {};
        const std::vector<int32_t> tad = getFormatInts(record, tumorSample, "AD"),
                                   nad = getFormatInts(record, normalSample, "AD");
        if (tad.size() < i + 2 || nad.size() < i + 2) return {};
        const int32_t tdepth = depthOf(record, tad), ndepth = depthOf(record, nad);
        if (tdepth == 0 || ndepth == 0) return {};
        const int32_t nk = nad[i + 1];
        const double taf = double(tad[i + 1]) / tdepth, naf = double(nk) / ndepth;
        // If the normal fraction is under a tenth of the tumor's, every allele gets 0. With taf
        // 0.3 and naf 0.02, 0.03 > 0.02 gives 0; naf 0.05 goes on.
        if (0.1 * taf > naf) return std::vector<double>(n, 0.0);
        // NALOD in ln, weighed against the model's not-artefact prior, gives the model's artefact
        // probability.
        const double artifact = errorPosterior(nalods[i] * kLn10, model->logNotArtifactPriorValue());
        const std::vector<double> mbq = getInfoReals(record, "MBQ");
        // The first MBQ, rounded and held to [0, 127], or 30 when absent; as a Phred error rate, q
        // 30 gives 0.001.
        const double q = mbq.empty() ? 30.0 : std::clamp(std::round(mbq[0]), 0.0, 127.0);
        // Chance that sequencing errors alone give at least nk ALT reads in the normal; no ALT
        // reads gives 1.
        const double pValue = nk == 0 ? 1.0 : binomialUpperTail(ndepth, nk, std::pow(10.0, -q / 10));
        // A p-value below the threshold marks a certain artefact (1.0). Otherwise, NaN included,
        // the model's probability is used.
        const double p = !(pValue < normalPValue) ? artifact : 1.0;
        return std::vector<double>(n, p);
    }
    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description", "\"artifact_in_normal\"", nullptr);
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfFirstAllele(name(), p, t);
    }

private:
    double normalPValue = 0.001;
};

// ---------------------------------------------------------------------------

struct PolymeraseSlippageOptions {
    double slippageRate = 0.1;
    int32_t minSlippageLength = 8;
};

const OptionSpec kSlippageRows[] = {
    optReal("slippage_rate", "Slippage rate in likely area (Default: 0.1)",
            OPTION_FIELD(PolymeraseSlippageOptions, slippageRate), 0, 1),
    optInt("min_slippage_length", "Minimum length in STR likely to have polymerase \nslippage (Default: 8)",
           OPTION_FIELD(PolymeraseSlippageOptions, minSlippageLength), 0),
    {nullptr, 0, 0, nullptr},
};

class PolymeraseSlippageTNFilter : public ModelFilter {
public:
    using Options = PolymeraseSlippageOptions;
    PolymeraseSlippageTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : ModelFilter(context, name)
    {
        slippageRate = options.slippageRate;
        minSlippageLength = options.minSlippageLength;
    }
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<PolymeraseSlippageTNFilter>(*this); }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        if (model.get() == nullptr) return {};
        const VCFRecord& r = record.record();
        const size_t n = r.alt.size();
        const std::vector<int32_t> rpa = getInfoInts(record, "RPA");
        const auto ruIt = r.info.find("RU");
        // Several RU values are joined with commas. Missing RPA or RU, or no ALT, gives no
        // opinion.
        const std::string ru = ruIt == r.info.end() ? std::string() : joinStrings(ruIt->second, ',');
        if (rpa.empty() || ru.empty() || n == 0) return {};
        // Scores only when RPA has REF and ALT counts, the reference repeat spans at least
        // minSlippageLength bases and the count changes by exactly one unit; otherwise every
        // allele gets 0. RU "A" with RPA 10,9 spans 10 and is scored; RU "AC" with RPA 3,4 spans 6
        // and is not.
        if (rpa.size() < 2 || int64_t(rpa[0]) * int64_t(ru.size()) < minSlippageLength ||
            std::llabs(int64_t(rpa[0]) - rpa[1]) != 1)
            return std::vector<double>(n, 0.0);
        const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD");
        if (ad.size() < 2) return std::vector<double>(n, 0.0);
        const int32_t depth = depthOf(record, ad);
        // Somatic log-likelihood of all non-REF reads at this depth.
        const double somatic = model->logSomaticLikelihood(depth - ad[0], depth);
        const double v =
            slippageRate <= 0 ? 0.0 : boost::math::ibeta(double(ad[1]) + 1, double(ad[0]) + 1, slippageRate);
        double p = 0;
        // p stays 0 while v is 0, so ln 0 is never taken. The prior uses the first ALT's length
        // change.
        if (v > 0) p = errorPosterior(somatic - std::log(v), model->logPrior(r.alt[0].length - r.ref.length));
        return std::vector<double>(n, p);
    }
    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description",
                       "\"Indel in a short tandem repeat that polymerase slippage may explain\"", nullptr);
        header.addInfo("STRQ", "1", "Integer",
                       "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage errors\"");
    }
    void annotate(VCFRecord& out, const std::vector<double>& probs, double) const override
    {
        const auto rpa = out.info.find("RPA");
        // STRQ is written only when RPA carries values, replacing any old one.
        if (rpa == out.info.end() || rpa->second.empty()) return;
        out.info.erase("STRQ");
        out.addInfo("STRQ", "%d", phredOf(probs.empty() ? 0.0 : probs[0]));
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfFirstAllele(name(), p, t);
    }

private:
    int32_t minSlippageLength = 8;
    double slippageRate = 0.1;
};

// Each builder ties a filter type to its name, title and option rows.
TemplateTNFilterBuilder<ContaminationTNFilter> contaminationBuilder("contamination", "Contamination Filter",
                                                                    kContaminationRows);
TemplateTNFilterBuilder<GermlineTNFilter> germlineBuilder("germline", "Germline Risk Artifact Filter", kGermlineRows);
TemplateTNFilterBuilder<NormalTNFilter> normalBuilder("normal_artifact", "Normal Artifact Filter", kNormalRows);
TemplateTNFilterBuilder<PolymeraseSlippageTNFilter> slippageBuilder("slippage", "Polymerase Slippage Filter",
                                                                    kSlippageRows);

} // namespace
