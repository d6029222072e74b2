// The filters that turn a count, a fraction or a flag of the caller's record
// into 1 (artefact) or 0: too many ALT alleles with a high tumor log odds,
// too many events in the assembled region, too few unique ALT reads, ALT
// reads missing on one strand, too many N bases per ALT read, a tumor allele
// fraction below a floor, and a site of the panel of normals.
#include <climits>
#include <cmath>

#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/frame/option_set.h"
#include "algo/callbase/variant_getter.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Adds one FILTER header line keyed by this filter's name. The callers pass the description
// already wrapped in double quotes, because the text goes into the header as given.
void filterLine(VCFHeader& header, const std::string& name, const char* description)
{
    header.addLine("FILTER", name.c_str(), "Description", description, nullptr);
}

// A filter with one judgement per ALT allele (rules A and B).
class PerAlleleTNFilter : public TNFilter {
public:
    using TNFilter::TNFilter;
    // Per-allele verdicts come from alleleResults, given this filter's name, the probabilities p
    // and the threshold t. Subclasses supply only clone, predict and addHeader.
    std::vector<std::string> alleleFilters(const std::vector<double>& p, double t) const override
    {
        return alleleResults(name(), p, t);
    }
    // The site verdict of a per-allele filter comes from siteIfAllAlleles, given the same
    // arguments.
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfAllAlleles(name(), p, t);
    }
};

// A filter that judges the whole site (rule C).
class SiteTNFilter : public TNFilter {
public:
    using TNFilter::TNFilter;
    // Every SiteTNFilter subclass in this file predicts one value repeated for each ALT allele.
    // siteIfFirstAllele therefore sees the whole verdict in the first entry.
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfFirstAllele(name(), p, t);
    }
};

// ---------------------------------------------------------------------------

struct MultiAllelicOptions {
    // The largest number of ALT alleles whose TLOD may exceed kLodFloor before the site is
    // flagged.
    int32_t maxAltCount = 1;
};

const OptionSpec kMultiAllelicRows[] = {
    optInt("max_alt_count", "Maximum number of ALT alleles at a given site (default: 1)",
           OPTION_FIELD(MultiAllelicOptions, maxAltCount), 1),
    {nullptr, 0, 0, nullptr},
};

class MultiAllelicFilter : public SiteTNFilter {
public:
    using Options = MultiAllelicOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<MultiAllelicFilter>(*this); }
    // 5 x log10(e): a tumor log odds above it counts the allele as called.
    static constexpr double kLodFloor = 2.171472409516259;

    // The context is not needed; only the option value is kept.
    MultiAllelicFilter(const Options& options, const TNFilterContext&, const std::string& name) : SiteTNFilter(name)
    {
        maxAltCount = options.maxAltCount;
    }
    // Counts the TLOD values above kLodFloor, then repeats one verdict for each ALT allele. For
    // example, TLOD 3.0,1.5,6.2 with maxAltCount 1 gives n = 2 > 1, so every ALT gets 1.0. A
    // record without TLOD gets no judgement.
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> tlod = getInfoReals(record, "TLOD");
        if (tlod.empty()) return {};
        int32_t n = 0;
        for (const double v : tlod)
            if (v > kLodFloor) ++n;
        // The result has altCount entries even when TLOD holds a different number of values.
        return std::vector<double>(altCount(record), n > maxAltCount ? 1.0 : 0.0);
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"Site filtered because too many alt alleles pass tumor LOD\"");
    }

private:
    int32_t maxAltCount = 1;
};

// ---------------------------------------------------------------------------

struct ClusteredEventsOptions {
    // The largest ECNT a site may have before it is flagged.
    int32_t maxEventCount = 2;
};

const OptionSpec kClusteredRows[] = {
    optInt("max_event_count", "Maximum number of events in active region (default: 2)",
           OPTION_FIELD(ClusteredEventsOptions, maxEventCount), 1),
    {nullptr, 0, 0, nullptr},
};

class ClusteredEventsTNFilter : public SiteTNFilter {
public:
    using Options = ClusteredEventsOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<ClusteredEventsTNFilter>(*this); }
    ClusteredEventsTNFilter(const Options& options, const TNFilterContext&, const std::string& name)
        : SiteTNFilter(name)
    {
        maxEventCount = options.maxEventCount;
    }
    // Only the first ECNT value is read. With the default 2, ECNT=3 flags every ALT and ECNT=2
    // flags none. A missing ECNT gives no judgement.
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<int32_t> ecnt = getInfoInts(record, "ECNT");
        if (ecnt.empty()) return {};
        return std::vector<double>(altCount(record), ecnt[0] > maxEventCount ? 1.0 : 0.0);
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"Clustered events observed in the tumor\"");
    }

private:
    int32_t maxEventCount = 2;
};

// ---------------------------------------------------------------------------

struct DuplicateReadOptions {
    // The smallest unique ALT read count an allele may have. With the default 0, only a negative
    // count would be flagged.
    int32_t uniqueAltReads = 0;
};

const OptionSpec kDuplicateRows[] = {
    optInt("unique_alt_reads", "Minimum number of unique alt reads (default: 0)",
           OPTION_FIELD(DuplicateReadOptions, uniqueAltReads), 0),
    {nullptr, 0, 0, nullptr},
};

class DuplicateReadTNFilter : public PerAlleleTNFilter {
public:
    using Options = DuplicateReadOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<DuplicateReadTNFilter>(*this); }
    DuplicateReadTNFilter(const Options& options, const TNFilterContext&, const std::string& name)
        : PerAlleleTNFilter(name)
    {
        uniqueAltReads = options.uniqueAltReads;
    }
    // Reads one unique-read count per ALT allele. A list of another length gives no judgement, so
    // counts are never matched to the wrong allele. For example, with uniqueAltReads 3, counts 2,5
    // give 1,0.
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<int32_t> uniq = getInfoInts(record, "AS_UNIQ_ALT_READ_COUNT");
        if (uniq.empty() || uniq.size() != altCount(record)) return {};
        std::vector<double> out;
        for (const int32_t v : uniq) out.push_back(v < uniqueAltReads ? 1.0 : 0.0);
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"evidence for alt allele is overrepresented by apparent duplicates\"");
    }

private:
    int32_t uniqueAltReads = 0;
};

// ---------------------------------------------------------------------------

struct StrictStrandBiasOptions {
    // Zero, the default, switches the filter off in predict.
    int32_t minAltReadsPerStrand = 0;
};

const OptionSpec kStrictStrandRows[] = {
    optInt("min_alt_reads_per_strand", "Minimum number of ALT reads on each strand (default: 0)",
           OPTION_FIELD(StrictStrandBiasOptions, minAltReadsPerStrand), 0),
    {nullptr, 0, 0, nullptr},
};

class StrictStrandBiasTNFilter : public PerAlleleTNFilter {
public:
    using Options = StrictStrandBiasOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<StrictStrandBiasTNFilter>(*this); }
    StrictStrandBiasTNFilter(const Options& options, const TNFilterContext&, const std::string& name)
        : PerAlleleTNFilter(name)
    {
        minAltReadsPerStrand = options.minAltReadsPerStrand;
    }
    // The strand table is parsed into one group of counts per allele, REF first. An ALT is flagged
    // when its group is empty or holds a count of zero or less. For example, groups
    // {10,12},{4,0},{3,5} give 1 for the first ALT and 0 for the second.
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        if (minAltReadsPerStrand == 0) return {};
        const std::string text = strandTableText(record);
        if (text.empty()) return {};
        const std::vector<std::vector<int32_t>> groups = parseStrandTable(text);
        const std::vector<Allele>& alts = record.record().alt;
        // One group per allele, REF first; another count is not ours to read.
        if (alts.empty() || groups.size() != alts.size() + 1) return {};
        std::vector<double> out;
        bool any = false;
        for (size_t i = 0; i < alts.size(); ++i) {
            // A symbolic ALT is never flagged here, but it still gets an entry so the output stays
            // one per ALT.
            if (isSymbolicAllele(alts[i])) {
                out.push_back(0.0);
                continue;
            }
            any = true;
            bool oneStrandEmpty = groups[i + 1].empty();
            for (const int32_t c : groups[i + 1])
                if (c <= 0) oneStrandEmpty = true;
            out.push_back(oneStrandEmpty ? 1.0 : 0.0);
        }
        // When every ALT is symbolic, nothing was judged, so the record gets no prediction rather
        // than a vector of zeros.
        if (!any) return {};
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"Evidence for alt allele is not represented in both directions\"");
    }

private:
    int32_t minAltReadsPerStrand = 0;
};

// ---------------------------------------------------------------------------

struct NRatioOptions {
    double maxNRatio = 2.0;
};

const OptionSpec kNRatioRows[] = {
    optReal("max_n_ratio", "Maximum ratio of N-bases to Alt (default: 1)", OPTION_FIELD(NRatioOptions, maxNRatio), 0,
            1),
    {nullptr, 0, 0, nullptr},
};

class NRatioTNFilter : public SiteTNFilter {
public:
    using Options = NRatioOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<NRatioTNFilter>(*this); }
    NRatioTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : SiteTNFilter(name), tumorSample(context.tumorSample), normalSample(context.normalSample)
    {
        maxNRatio = options.maxNRatio;
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        if (maxNRatio >= 1) return {};
        // NCount is read with the fallback {0}, which is why ncount[0] is read without a size
        // check. A site with no N bases gets no judgement.
        const std::vector<int32_t> ncount = getInfoInts(record, "NCount", {0});
        const int32_t n = ncount[0];
        if (n == 0) return {};
        // ALT reads of the tumor (the normal's are not counted).
        const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD");
        if (ad.empty()) return {};
        // The ALT read total is the sum of AD minus the REF count, kept in 64 bits so large depths
        // cannot overflow. A total of zero or less returns early, which also avoids dividing by
        // zero.
        int64_t a = 0;
        for (const int32_t v : ad) a += v;
        a -= ad[0];
        if (a <= 0) return {};
        // For example, NCount 3 and AD 20,4,2 give a = 6 and a ratio of 0.5. With maxNRatio 0.4
        // every ALT is flagged, and a ratio equal to the limit is flagged too.
        return std::vector<double>(altCount(record), double(n) / double(a) >= maxNRatio ? 1.0 : 0.0);
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"Ratio of N to alt exceeds specified ratio\"");
    }

private:
    std::string tumorSample;
    std::string normalSample;
    // Any value of 1 or more (the default among them) switches the filter off.
    double maxNRatio = 2.0;
};

// ---------------------------------------------------------------------------

struct AlleleFractionOptions {
    // The tumor allele-fraction floor. An allele strictly below it is flagged.
    double minTumorAf = 0;
};

const OptionSpec kLowAlleleFracRows[] = {
    optReal("min_tumor_af", "Minimum tumor allele fraction (default: 0)",
            OPTION_FIELD(AlleleFractionOptions, minTumorAf), 0, 1),
    {nullptr, 0, 0, nullptr},
};

class AlleleFractionTNFilter : public PerAlleleTNFilter {
public:
    using Options = AlleleFractionOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<AlleleFractionTNFilter>(*this); }
    AlleleFractionTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : PerAlleleTNFilter(name), tumorSample(context.tumorSample)
    {
        minTumorAf = options.minTumorAf;
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        // The tumor sample's AF, one value per ALT. A list of another length gives no judgement.
        // For example, with minTumorAf 0.05, AF 0.02,0.3 gives 1,0, and a fraction equal to the
        // floor passes.
        const std::vector<double> af = getFormatReals(record, tumorSample, "AF");
        if (af.empty() || af.size() != altCount(record)) return {};
        std::vector<double> out;
        // A fraction that is no number is no evidence of a real variant.
        for (const double v : af) out.push_back(!(v >= minTumorAf) ? 1.0 : 0.0);
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"Allele fraction is below specified threshold\"");
    }

private:
    std::string tumorSample;
    double minTumorAf = 0;
};

// ---------------------------------------------------------------------------

class PanelofNormalTNFilter : public SiteTNFilter {
public:
    using Options = TNFilterNoOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<PanelofNormalTNFilter>(*this); }
    // Takes no options; the context and the options are unused.
    PanelofNormalTNFilter(const Options&, const TNFilterContext&, const std::string& name) : SiteTNFilter(name) {}
    // Only the presence of the PON key in INFO is checked, not its value. A site that has it is
    // flagged on every ALT, and a site without it gets no judgement.
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        if (record.record().info.count("PON") == 0) return {};
        return std::vector<double>(altCount(record), 1.0);
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"Blacklisted site in panel of normals\"");
    }
};

// One builder per filter, pairing the filter type with its short name, its display title and its
// option table. These objects live at namespace scope, so they exist before any run begins.
TemplateTNFilterBuilder<MultiAllelicFilter> multiAllelicBuilder("multiallelic", "Multi-Allelic Filter",
                                                                kMultiAllelicRows);
TemplateTNFilterBuilder<ClusteredEventsTNFilter> clusteredBuilder("clustered_events", "Clustered Events Filter",
                                                                  kClusteredRows);
TemplateTNFilterBuilder<DuplicateReadTNFilter> duplicateBuilder("duplicate", "Duplicate Read Filter", kDuplicateRows);
TemplateTNFilterBuilder<StrictStrandBiasTNFilter> strictStrandBuilder("strict_strand", "Hard Strand Bias Filter",
                                                                      kStrictStrandRows);
TemplateTNFilterBuilder<NRatioTNFilter> nRatioBuilder("n_ratio", "N-base Ratio Filter", kNRatioRows);
TemplateTNFilterBuilder<AlleleFractionTNFilter> lowAfBuilder("low_allele_frac", "Low Allele Fraction Filter",
                                                             kLowAlleleFracRows);
// The panel filter has no options, so it is given the shared empty table kNoTNFilterOptions.
TemplateTNFilterBuilder<PanelofNormalTNFilter> ponBuilder("panel_of_normals", "Panel of Normal Filter",
                                                          kNoTNFilterOptions);

} // namespace
