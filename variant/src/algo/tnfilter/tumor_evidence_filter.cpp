// The weak-evidence filter: the probability that an allele's tumor evidence
// is only noise, from its tumor log odds weighed by the somatic
// allele-fraction clusters of the run.
#include <cmath>

#include "algo/tnfilter/somatic_clustering.h"
#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "base/input_error.h"
#include "readdata/vcf/vcf_header.h"

namespace {

class TumorEvidenceTNFilter : public TNFilter {
public:
    using Options = TNFilterNoOptions;
    // model holds context.clustering; without a clustering, predict gives no opinion.
    TumorEvidenceTNFilter(const Options&, const TNFilterContext& context, const std::string& name)
        : TNFilter(name), tumorSample(context.tumorSample), model(context.clustering)
    {}
    // The clone owns a copy of the run's model as it stands.
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<TumorEvidenceTNFilter>(*this); }
    void merge(const TNFilter& other) override
    {
        // other must be a TumorEvidenceTNFilter, such as one of this filter's clones; the
        // static_cast does not check it.
        model.takePriors(static_cast<const TumorEvidenceTNFilter&>(other).model);
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        if (model.get() == nullptr) return {};
        const std::vector<double> tlods = getInfoReals(record, "TLOD");
        const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD");
        // A record without TLOD or the tumor's AD gets no opinion rather than a probability.
        if (tlods.empty() || ad.empty()) return {};
        const VCFRecord& r = record.record();
        // AD holds REF and then one count per ALT, so two ALT alleles need three AD values and two
        // TLODs.
        if (ad.size() != tlods.size() + 1 || tlods.size() != r.alt.size())
            throw InputError(
                format_error("Invalid VCF format with inconsistent number of fields at %s:%d", r.chrom.c_str(), r.pos));
        int64_t depth = 0;
        // The depth is summed in 64 bits, then capped at INT32_MAX.
        for (const int32_t v : ad) depth += v;
        std::vector<double> out;
        for (size_t i = 0; i < tlods.size(); ++i) {
            SomaticObservation o;
            // TLOD is a base-10 log odds; multiplying by ln 10 gives natural units, so TLOD 3
            // becomes about 6.91.
            o.tumorLogOdds = tlods[i] * 2.302585092994046;
            o.altCount = ad[i + 1];
            o.depth = int32_t(std::min<int64_t>(depth, INT32_MAX));
            // A negative length is a deletion, for example ALT 1 base against REF 4 bases gives
            // -3.
            o.indelLength = r.alt[i].length - r.ref.length;
            out.push_back(model->noiseProbability(o));
        }
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description", "\"Mutation does not meet likelihood threshold\"",
                       nullptr);
    }
    std::vector<std::string> alleleFilters(const std::vector<double>& p, double t) const override
    {
        return alleleResults(name(), p, t);
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        // The site is filtered only when every allele rejects; alleleFilters marks each allele on
        // its own.
        return siteIfAllAlleles(name(), p, t);
    }
    int32_t kind() const override { return kTumorEvidence; }

private:
    std::string tumorSample;
    SomaticModelHold model;
};

// Registered under "weak_evidence" before main; the filter takes no options.
TemplateTNFilterBuilder<TumorEvidenceTNFilter> weakEvidenceBuilder("weak_evidence", "Tumor Evidence Filter",
                                                                   kNoTNFilterOptions);

} // namespace
