// The filtered haplotype filter: a call phased with another that the other
// filters judged an artefact is suspect itself.  The learning passes record,
// per phased call, the highest probability any other filter (the tumor
// evidence filter excepted) gave it; a call then takes the highest recorded
// probability of the calls of its haplotype within a distance.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/frame/option_set.h"
#include "algo/callbase/variant_getter.h"
#include "readdata/vcf/vcf_header.h"

namespace {

struct FilteredHaplotypeOptions {
    int32_t maxHaplotypeDistance = 100;
};

const OptionSpec kHaplotypeRows[] = {
    optInt("max_haplotype_distance",
           "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)",
           OPTION_FIELD(FilteredHaplotypeOptions, maxHaplotypeDistance), 0),
    {nullptr, 0, 0, nullptr},
};

class FilteredHaplotypeTNFilter : public TNFilter {
public:
    using Options = FilteredHaplotypeOptions;
    // Haplotype key -> position -> probability.
    typedef std::map<std::string, std::multimap<int64_t, double>> Haplotypes;

    FilteredHaplotypeTNFilter(const Options& options, const TNFilterContext& context, const std::string& name)
        : TNFilter(name), tumorSample(context.tumorSample)
    {
        maxHaplotypeDistance = options.maxHaplotypeDistance;
    }
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<FilteredHaplotypeTNFilter>(*this); }

    void accumulate(const VariantGetter& record, const std::vector<double>&, const std::vector<std::vector<double>>&,
                    const std::map<const TNFilter*, std::vector<double>>& probs) override
    {
        const std::string k = key(record);
        if (k.empty()) return;
        double v = 0;
        for (const auto& [filter, p] : probs) {
            if (filter->kind() == kTumorEvidence || filter->name() == name()) continue;
            for (const double x : p)
                if (x > v || std::isnan(x)) v = std::isnan(x) ? 1.0 : x;
        }
        pending[k].emplace(record.record().pos, v);
    }
    void merge(const TNFilter& other) override
    {
        for (const auto& [k, entries] : static_cast<const FilteredHaplotypeTNFilter&>(other).pending)
            pending[k].insert(entries.begin(), entries.end());
    }
    void learn() override
    {
        haplotypes.swap(pending);
        pending.clear();
    }
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>&, Locus) const override
    {
        const std::string k = key(record);
        if (k.empty()) return {};
        const auto it = haplotypes.find(k);
        if (it == haplotypes.end()) return {};
        const int64_t pos = record.record().pos;
        double m = -1;
        for (auto e = it->second.lower_bound(pos - maxHaplotypeDistance);
             e != it->second.end() && e->first <= pos + maxHaplotypeDistance; ++e)
            m = std::max(m, e->second);
        if (!(m > 0)) return {};
        return std::vector<double>(altCount(record), m);
    }
    void addHeader(VCFHeader& header) const override
    {
        header.addLine("FILTER", name().c_str(), "Description", "\"Variant near filtered variant on same haplotype.\"",
                       nullptr);
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteIfFirstAllele(name(), p, t);
    }

private:
    // The tumor's first PGT value followed by its first PID value; empty
    // when either is missing.
    std::string key(const VariantGetter& record) const
    {
        const std::string* pgt = record.format(tumorSample, "PGT");
        const std::string* pid = record.format(tumorSample, "PID");
        if (pgt == nullptr || pid == nullptr) return std::string();
        return *pgt + *pid;
    }

    std::string tumorSample;
    int32_t maxHaplotypeDistance = 100;
    Haplotypes haplotypes;
    Haplotypes pending;
};

TemplateTNFilterBuilder<FilteredHaplotypeTNFilter> haplotypeBuilder("haplotype", "Haplotype Filter", kHaplotypeRows);

} // namespace
