// The read orientation filter of TNfilter: substitutions that look like
// damage seen on reads of one pair orientation only.  It loads the prior
// table OrientationBias wrote for the tumor sample and asks the read
// orientation model, for each base of the strongest ALT allele, how likely
// the site is one of the two orientation artefacts of that base.  It also
// writes the Phred-scaled INFO value ROQ.  Without a table it does nothing.
#include <algorithm>
#include <cmath>
#include <memory>

#include "algo/orientation/orientation_model.h"
#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/frame/option_set.h"
#include "algo/callbase/variant_getter.h"
#include "readdata/vcf/vcf_header.h"

namespace {

struct ReadOrientationOptions {
    std::string priors; // none: no orientation model
};

const OptionSpec kOrientationRows[] = {
    optPath("orientation_priors", "Orientation bias prior table from OrientationBias",
            OPTION_FIELD(ReadOrientationOptions, priors)),
    {nullptr, 0, 0, nullptr},
};

class ReadOrientationTNFilter : public TNFilter {
public:
    using Options = ReadOrientationOptions;
    ReadOrientationTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : TNFilter(name), tumorSample(context.tumorSample)
    {
        if (options.priors.empty()) return;
        auto loaded = std::make_shared<ReadOrientationModel>();
        loaded->loadPriorTable(options.priors, tumorSample);
        loaded->buildDistributions();
        model = std::move(loaded);
    }
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<ReadOrientationTNFilter>(*this); }

    std::vector<double> predict(const VariantGetter& getter, const std::vector<unsigned char>& ref,
                                Locus refStart) const override
    {
        if (model == nullptr) return {};
        const VCFRecord& record = getter.record();
        const Allele& refAllele = record.ref;
        if (record.alt.empty()) return {};
        for (const Allele& a : record.alt)
            if (isSymbolicAllele(a) || a.length != refAllele.length) return {};
        if (record.alt.size() == 1 && record.alt[0] == refAllele) return {};
        const std::vector<double> tlod = getInfoReals(getter, "TLOD");
        if (tlod.empty()) return {};
        std::vector<int32_t> f1r2 = getFormatInts(getter, tumorSample, "F1R2");
        std::vector<int32_t> f2r1 = getFormatInts(getter, tumorSample, "F2R1");
        if ((f1r2.empty() || f2r1.empty()) && record.alt.size() == 1) {
            // The haplotype callers count each orientation in four fields
            // (REF_F1R2, ALT_F1R2, REF_F2R1, ALT_F2R1) of a one-ALT record.
            const std::vector<int32_t> refF1r2 = getFormatInts(getter, tumorSample, "REF_F1R2"),
                                       altF1r2 = getFormatInts(getter, tumorSample, "ALT_F1R2"),
                                       refF2r1 = getFormatInts(getter, tumorSample, "REF_F2R1"),
                                       altF2r1 = getFormatInts(getter, tumorSample, "ALT_F2R1");
            if (refF1r2.size() == 1 && altF1r2.size() == 1 && refF2r1.size() == 1 && altF2r1.size() == 1) {
                f1r2 = {refF1r2[0], altF1r2[0]};
                f2r1 = {refF2r1[0], altF2r1[0]};
            }
        }
        if (f1r2.empty() || f2r1.empty()) return {};
        const size_t k = size_t(std::max_element(tlod.begin(), tlod.end()) - tlod.begin());
        // Counts that do not cover the strongest allele, or are negative,
        // give no opinion rather than a guess.
        if (k >= record.alt.size() || k + 1 >= f1r2.size() || k + 1 >= f2r1.size()) return {};
        const int32_t altReads = f1r2[k + 1] + f2r1[k + 1], f = f1r2[k + 1];
        const int32_t depth = f1r2[0] + f2r1[0] + altReads;
        if (f1r2[k + 1] < 0 || f2r1[k + 1] < 0 || f1r2[0] < 0 || f2r1[0] < 0) return {};

        const Allele& alt = record.alt[k];
        double m = 0;
        for (int32_t j = 0; j < alt.length; ++j) {
            const int64_t pos = int64_t(record.pos) + j;
            if (!(int64_t(refStart) < pos && pos < int64_t(refStart) + int64_t(ref.size()) - 1)) continue;
            const size_t at = size_t(pos - 1 - int64_t(refStart));
            std::string context(reinterpret_cast<const char*>(ref.data()) + at, 3);
            for (char& c : context) c = char(std::toupper(static_cast<unsigned char>(c)));
            if (context.find('N') != std::string::npos) continue;
            if (!model->knowsContext(context)) return {};
            const char b = char(std::toupper(static_cast<unsigned char>(alt.bases[j])));
            if (orientation::contextBaseIndex(b) > 3) continue;
            const std::vector<double> p = model->posterior(context, b, altReads, f, depth, true);
            m = std::max(
                {m, p[size_t(ReadOrientationModel::f1r2State(b))], p[size_t(ReadOrientationModel::f2r1State(b))]});
        }
        return std::vector<double>(altCount(getter), m);
    }

    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description",
                       "\"Orientation bias detected by the orientation bias mixture model\"", nullptr);
        header.addInfo("ROQ", "1", "Float",
                       "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
    }

    void annotate(VCFRecord& out, const std::vector<double>& probs, double threshold) const override
    {
        (void)threshold;
        if (model == nullptr) return;
        // One value: a record filtered again has its old one replaced.
        out.info.erase("ROQ");
        out.addInfo("ROQ", "%d", phredROQ(probs.empty() ? 0.0 : probs[0]));
    }

    std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const override
    {
        return siteIfFirstAllele(name(), probs, threshold);
    }

    // -10 log10(p) rounded, within [1, 93].
    static int32_t phredROQ(double p)
    {
        const double q = -10.0 * std::log10(p);
        if (q > 93) return 93;
        if (!(q > 0)) return 1; // also a NaN
        return std::max<int32_t>(1, int32_t(std::round(q)));
    }

private:
    std::string tumorSample;
    std::shared_ptr<const ReadOrientationModel> model; // shared, read-only, by the clones
};

TemplateTNFilterBuilder<ReadOrientationTNFilter> orientationFilterBuilder("orientation", "Orientation Bias Filter",
                                                                          kOrientationRows);

} // namespace
