// The filters that compare a per-allele median of the caller's INFO column
// with a floor: ALT base quality (MBQ), mapping quality (MMQ), distance of
// the ALT evidence from the read ends (MPOS) and the difference between the
// REF and ALT fragment lengths (MFRL).  Each gives 1 (artefact) or 0.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/frame/option_set.h"
#include "algo/callbase/variant_getter.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Adds one FILTER header line keyed by the filter's name, with a description already wrapped in
// quotes. Each file has its own copy inside its unnamed namespace, so the same name in the other
// file does not clash.
void filterLine(VCFHeader& header, const std::string& name, const char* description)
{
    header.addLine("FILTER", name.c_str(), "Description", description, nullptr);
}

// ---------------------------------------------------------------------------

struct BaseQualityOptions {
    // The floor for each ALT allele's median base quality. An ALT strictly below it is flagged.
    double minMedianBaseQual = 20;
};

const OptionSpec kBaseQualRows[] = {
    optReal("min_median_base_qual", "Minimum median base quality (default: 20)",
            OPTION_FIELD(BaseQualityOptions, minMedianBaseQual), 0, 255),
    {nullptr, 0, 0, nullptr},
};

class BaseQualityTNFilter : public TNFilter {
public:
    using Options = BaseQualityOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<BaseQualityTNFilter>(*this); }
    BaseQualityTNFilter(const Options& options, const TNFilterContext&, const std::string& name) : TNFilter(name)
    {
        minMedianBaseQual = options.minMedianBaseQual;
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> mbq = getInfoReals(record, "MBQ");
        // One value per allele, REF first; anything else is not this caller's field.
        if (mbq.size() < 2 || mbq.size() != altCount(record) + 1) return {};
        std::vector<double> out;
        // Index 0 is the REF median and is skipped; each later value judges one ALT. For example,
        // MBQ 30,18,25 with floor 20 gives 1,0.
        for (size_t i = 1; i < mbq.size(); ++i) out.push_back(mbq[i] < minMedianBaseQual ? 1.0 : 0.0);
        return out;
    }
    void addHeader(VCFHeader& header) const override { filterLine(header, name(), "\"alt median base quality\""); }
    // Verdicts are per allele through alleleResults, and the site verdict goes through
    // siteIfAllAlleles.
    std::vector<std::string> alleleFilters(const std::vector<double>& p, double t) const override
    {
        return alleleResults(name(), p, t);
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfAllAlleles(name(), p, t);
    }

private:
    double minMedianBaseQual = 20;
};

// ---------------------------------------------------------------------------

struct FragmentLengthOptions {
    // The largest allowed absolute difference between the REF and ALT median fragment lengths. A
    // difference equal to it passes.
    int32_t maxMfrlDiff = 10000;
};

const OptionSpec kFragmentRows[] = {
    optInt("max_mfrl_diff", "Maximum median fragment length difference (default: 10000)",
           OPTION_FIELD(FragmentLengthOptions, maxMfrlDiff), 0),
    {nullptr, 0, 0, nullptr},
};

class FragmentLengthTNFilter : public TNFilter {
public:
    using Options = FragmentLengthOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<FragmentLengthTNFilter>(*this); }
    FragmentLengthTNFilter(const Options& options, const TNFilterContext&, const std::string& name) : TNFilter(name)
    {
        maxMfrlDiff = options.maxMfrlDiff;
    }
    // Only the first two MFRL values are read: REF and the first ALT. Their difference decides
    // every ALT at once. For example, MFRL 300,10500 gives 10200 > 10000, so every ALT gets 1.0.
    // Fewer than two values give no judgement.
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> mfrl = getInfoReals(record, "MFRL");
        if (mfrl.size() < 2) return {};
        const double p = maxMfrlDiff < std::fabs(mfrl[1] - mfrl[0]) ? 1.0 : 0.0;
        return std::vector<double>(altCount(record), p);
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"abs(ref - alt) median fragment length\"");
    }
    // The same value is repeated for each ALT, so the site verdict reads the first entry.
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfFirstAllele(name(), p, t);
    }

private:
    int32_t maxMfrlDiff = 10000;
};

// ---------------------------------------------------------------------------

struct MappingQualityOptions {
    double minMedianMapQual = 30;
    // An ALT at least this many bases longer than REF is judged by the REF median instead of its
    // own.
    int32_t longIndelLength = 5;
};

const OptionSpec kMapQualRows[] = {
    optReal("min_median_map_qual", "Minimum median mapping quality (default: 30)",
            OPTION_FIELD(MappingQualityOptions, minMedianMapQual), 0, 255),
    optInt("long_indel_length", "Indels longer than this value will use reference \nmapping quality (default: 5)",
           OPTION_FIELD(MappingQualityOptions, longIndelLength), 0),
    {nullptr, 0, 0, nullptr},
};

class MappingQualityTNFilter : public TNFilter {
public:
    using Options = MappingQualityOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<MappingQualityTNFilter>(*this); }
    MappingQualityTNFilter(const Options& options, const TNFilterContext&, const std::string& name) : TNFilter(name)
    {
        minMedianMapQual = options.minMedianMapQual;
        longIndelLength = options.longIndelLength;
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> mmq = getInfoReals(record, "MMQ");
        const VCFRecord& r = record.record();
        // Needs one MMQ value per allele, REF first, so that mmq[i] belongs to r.alt[i - 1].
        if (mmq.size() < 2 || mmq.size() != r.alt.size() + 1) return {};
        std::vector<double> out;
        for (size_t i = 1; i < mmq.size(); ++i) {
            const Allele& alt = r.alt[i - 1];
            if (isSymbolicAllele(alt)) {
                out.push_back(0.0);
                continue;
            }
            // The length difference is signed, so deletions are negative and always use their own
            // ALT median. For example, with REF length 1 and ALT length 7, d = 6 ≥ 5 and the REF
            // value is used. With MMQ 60,20 and floor 30 that ALT passes, while an ALT of length 3
            // (d = 2) is judged on 20 and flagged.
            const int64_t d = int64_t(alt.length) - int64_t(r.ref.length);
            const double q = d >= longIndelLength ? mmq[0] : mmq[i];
            out.push_back(q < minMedianMapQual ? 1.0 : 0.0);
        }
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"ref - alt median mapping quality\"");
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
    double minMedianMapQual = 30;
    int32_t longIndelLength = 5;
};

// ---------------------------------------------------------------------------

struct ReadPositionOptions {
    // The floor for each ALT's median distance from the read ends. A value equal to it passes.
    int32_t minMedianPos = 1;
};

const OptionSpec kPositionRows[] = {
    optInt("min_median_pos", "Minimum median distance to the end of the read (default: 1)",
           OPTION_FIELD(ReadPositionOptions, minMedianPos), 0),
    {nullptr, 0, 0, nullptr},
};

class ReadPositionTNFilter : public TNFilter {
public:
    using Options = ReadPositionOptions;
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<ReadPositionTNFilter>(*this); }
    ReadPositionTNFilter(const Options& options, const TNFilterContext&, const std::string& name) : TNFilter(name)
    {
        minMedianPos = options.minMedianPos;
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> mpos = getInfoReals(record, "MPOS");
        // One value per ALT allele; -1 stands for a missing median.
        if (mpos.empty() || mpos.size() != altCount(record)) return {};
        std::vector<double> out;
        // A value of -1 or less is never flagged. For example, with floor 1, MPOS 0,-1,5 gives
        // 1,0,0.
        for (const double v : mpos) out.push_back(v < minMedianPos && v > -1 ? 1.0 : 0.0);
        return out;
    }
    void addHeader(VCFHeader& header) const override
    {
        filterLine(header, name(), "\"median distance of alt variants from end of reads\"");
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
    int32_t minMedianPos = 1;
};

// One builder per median filter, each with its short name, display title and option table.
TemplateTNFilterBuilder<BaseQualityTNFilter> baseQualBuilder("base_qual", "Median Base Quality Filter", kBaseQualRows);
TemplateTNFilterBuilder<FragmentLengthTNFilter> fragmentBuilder("fragment", "Median Fragment Length Difference Filter",
                                                                kFragmentRows);
TemplateTNFilterBuilder<MappingQualityTNFilter> mapQualBuilder("map_qual", "Median Mapping Quality Filter",
                                                               kMapQualRows);
TemplateTNFilterBuilder<ReadPositionTNFilter> positionBuilder("position", "Median Read Position Filter", kPositionRows);

} // namespace
