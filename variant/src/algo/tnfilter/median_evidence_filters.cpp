// The filters that compare a per-allele median of the caller's INFO column
// with a floor: ALT base quality (MBQ), mapping quality (MMQ), distance of
// the ALT evidence from the read ends (MPOS) and the difference between the
// REF and ALT fragment lengths (MFRL).  Each gives 1 (artefact) or 0.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/option_set.h"
#include "algo/vmodel/variant_getter.h"
#include "readdata/vcf_header.h"

namespace {

void filterLine(VCFHeader& header, const std::string& name, const char* description)
{
    header.addLine("FILTER", name.c_str(), "Description", description, nullptr);
}

// ---------------------------------------------------------------------------

const OptionSpec kBaseQualRows[] = {
    {"min_median_base_qual", 1, 0, "Minimum median base quality (default: 20)"},
    {nullptr, 0, 0, nullptr},
};

class BaseQualityTNFilter : public TNFilter {
public:
    TNFilter* clone() const override { return new BaseQualityTNFilter(*this); }
    BaseQualityTNFilter(const TNFilterOptions& values, const TNFilterContext&, const std::string& name) : TNFilter(name)
    {
        readRealOption(values, "min_median_base_qual", 0, 255, minMedianBaseQual);
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> mbq = getInfoReals(record, "MBQ");
        // One value per allele, REF first; anything else is not this caller's field.
        if (mbq.size() < 2 || mbq.size() != altCount(record) + 1) return {};
        std::vector<double> out;
        for (size_t i = 1; i < mbq.size(); ++i) out.push_back(mbq[i] < minMedianBaseQual ? 1.0 : 0.0);
        return out;
    }
    void addHeader(VCFHeader& header) const override { filterLine(header, name(), "\"alt median base quality\""); }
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

const OptionSpec kFragmentRows[] = {
    {"max_mfrl_diff", 1, 0, "Maximum median fragment length difference (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

class FragmentLengthTNFilter : public TNFilter {
public:
    TNFilter* clone() const override { return new FragmentLengthTNFilter(*this); }
    FragmentLengthTNFilter(const TNFilterOptions& values, const TNFilterContext&, const std::string& name)
        : TNFilter(name)
    {
        readIntOption(values, "max_mfrl_diff", 0, INT_MAX, maxMfrlDiff);
    }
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
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfFirstAllele(name(), p, t);
    }

private:
    int32_t maxMfrlDiff = 10000;
};

// ---------------------------------------------------------------------------

const OptionSpec kMapQualRows[] = {
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality (default: 30)"},
    {"long_indel_length", 1, 0, "Indels longer than this value will use reference \nmapping quality (default: 5)"},
    {nullptr, 0, 0, nullptr},
};

class MappingQualityTNFilter : public TNFilter {
public:
    TNFilter* clone() const override { return new MappingQualityTNFilter(*this); }
    MappingQualityTNFilter(const TNFilterOptions& values, const TNFilterContext&, const std::string& name)
        : TNFilter(name)
    {
        readRealOption(values, "min_median_map_qual", 0, 255, minMedianMapQual);
        readIntOption(values, "long_indel_length", 0, INT_MAX, longIndelLength);
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> mmq = getInfoReals(record, "MMQ");
        const VCFRecord& r = record.record();
        if (mmq.size() < 2 || mmq.size() != r.alt.size() + 1) return {};
        std::vector<double> out;
        for (size_t i = 1; i < mmq.size(); ++i) {
            const Allele& alt = r.alt[i - 1];
            if (isSymbolicAllele(alt)) {
                out.push_back(0.0);
                continue;
            }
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

const OptionSpec kPositionRows[] = {
    {"min_median_pos", 1, 0, "Minimum median distance to the end of the read (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

class ReadPositionTNFilter : public TNFilter {
public:
    TNFilter* clone() const override { return new ReadPositionTNFilter(*this); }
    ReadPositionTNFilter(const TNFilterOptions& values, const TNFilterContext&, const std::string& name)
        : TNFilter(name)
    {
        readIntOption(values, "min_median_pos", 0, INT_MAX, minMedianPos);
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::vector<double> mpos = getInfoReals(record, "MPOS");
        // One value per ALT allele; -1 stands for a missing median.
        if (mpos.empty() || mpos.size() != altCount(record)) return {};
        std::vector<double> out;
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

TemplateTNFilterBuilder<BaseQualityTNFilter> baseQualBuilder("base_qual", "Median Base Quality Filter", kBaseQualRows);
TemplateTNFilterBuilder<FragmentLengthTNFilter> fragmentBuilder("fragment", "Median Fragment Length Difference Filter",
                                                                kFragmentRows);
TemplateTNFilterBuilder<MappingQualityTNFilter> mapQualBuilder("map_qual", "Median Mapping Quality Filter",
                                                               kMapQualRows);
TemplateTNFilterBuilder<ReadPositionTNFilter> positionBuilder("position", "Median Read Position Filter", kPositionRows);

} // namespace
