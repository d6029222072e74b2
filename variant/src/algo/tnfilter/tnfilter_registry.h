// The tumor-normal filters of TNfilter: the filter interface, the registry
// the filters enter from their own files, and the helpers every filter
// shares (option values, INFO and FORMAT values, the allele-specific strand
// table, and the rules that turn per-allele probabilities into per-allele
// and per-site filter names).
//
// A filter registers itself from its own .cpp file:
//
//   struct MyOptions { int32_t maxCount = 2; };
//   const OptionSpec kMyOptionRows[] = {
//       optInt("max_count", "Maximum count (default: 2)", OPTION_FIELD(MyOptions, maxCount), 1),
//       {nullptr, 0, 0, nullptr},
//   };
//   static TemplateTNFilterBuilder<MyFilter> myBuilder("my_name", "My Filter", kMyOptionRows);
//
// where MyFilter::Options is MyOptions (TNFilterNoOptions without options)
// and MyFilter has a constructor (const Options&, const TNFilterContext&,
// const std::string& name).  The rows read and check the values; the
// filter gets them parsed.  TNfilter enables every registered filter by
// default, keeps the first text given for each filter option, and has the
// rows read the texts of a filter when it builds that filter: the options of
// a filter left out are never read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

struct Allele;
class SomaticClustering;
class VariantGetter;
class VCFHeader;
class VCFRecord;
struct OptionSpec;

// What a filter learns of the run when it is made.
struct TNFilterContext {
    std::string tumorSample;
    std::string normalSample; // empty without a normal
    SomaticClustering* clustering = nullptr;
    // The reference's contigs in its order, to check the tables against;
    // null: not checked.
    const std::vector<Contig>* contigs = nullptr;
};

// Option name -> value text.
typedef std::map<std::string, std::string> TNFilterOptions;
// The option values of a filter without options.
struct TNFilterNoOptions {};

class TNFilter {
public:
    // How the algo combines probabilities: the largest per kind, then
    // 1 - prod(1 - max).
    enum Kind : int32_t { kArtifact = 0, kNonSomatic = 1, kTumorEvidence = 2 };

    explicit TNFilter(std::string name) : name_(std::move(name)) {}
    virtual ~TNFilter() = default;

    // A copy with the same options and learned state: each learning engine
    // works on its own.
    virtual std::unique_ptr<TNFilter> clone() const = 0;
    // Folds what a clone gathered in a learning pass into this filter.
    virtual void merge(const TNFilter& other) { (void)other; }
    // One record of a learning pass: the combined probability per ALT
    // allele, the largest probability per kind and ALT allele, and every
    // filter's non-empty prediction.
    virtual void accumulate(const VariantGetter& record, const std::vector<double>& combined,
                            const std::vector<std::vector<double>>& kindMax,
                            const std::map<const TNFilter*, std::vector<double>>& probs)
    {
        (void)record, (void)combined, (void)kindMax, (void)probs;
    }
    // Fits the filter from what the last pass gathered.
    virtual void learn() {}
    // One artefact probability per ALT allele, or nothing (no opinion).
    // refStart: the 0-based position of ref[0].
    virtual std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                        Locus refStart) const = 0;
    // The FILTER line (and INFO lines) of the filter.
    virtual void addHeader(VCFHeader& header) const = 0;
    // Writes the filter's own INFO values into out.
    virtual void annotate(VCFRecord& out, const std::vector<double>& probs, double threshold) const
    {
        (void)out, (void)probs, (void)threshold;
    }
    // One entry per ALT allele: the filter's name or "SITE" (empty: no
    // per-allele opinion).
    virtual std::vector<std::string> alleleFilters(const std::vector<double>& probs, double threshold) const
    {
        (void)probs, (void)threshold;
        return {};
    }
    // Site-level filter names with their weight.
    virtual std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const
    {
        (void)probs, (void)threshold;
        return {};
    }
    virtual int32_t kind() const { return kArtifact; }
    const std::string& name() const { return name_; }

protected:
    TNFilter(const TNFilter&) = default;
    TNFilter& operator=(const TNFilter&) = default;

private:
    std::string name_;
};

class TNFilterBuilder {
public:
    TNFilterBuilder(const char* description, const OptionSpec* options) : description(description), options(options) {}
    TNFilterBuilder(const TNFilterBuilder&) = delete;
    TNFilterBuilder& operator=(const TNFilterBuilder&) = delete;
    virtual ~TNFilterBuilder() = default;
    // The filter's option values at their defaults: the object the fields
    // of its rows point into.
    virtual std::shared_ptr<void> defaults() const = 0;
    // A new filter from values made by defaults() and filled through the
    // rows.
    virtual std::unique_ptr<TNFilter> create(const void* values, const TNFilterContext& context,
                                             const std::string& name) const = 0;
    // The same from option texts: each text read by its row, in the rows'
    // order, in the filters' wording unless the row has a style of its own
    // (kNumberIsStyle: InvalidArgument "TNfilter: invalid <name> value
    // <text>", "TNfilter: <name> <number> is not an int >= <lo>." and the
    // like); names of no row are left out.
    std::unique_ptr<TNFilter> create(const TNFilterOptions& texts, const TNFilterContext& context,
                                     const std::string& name) const;

    const char* description;
    const OptionSpec* options; // ends with a row whose name is null
};

// Filter name -> builder, filled before main and read afterwards.  A second
// registration of a name is ignored.  The registry does not own the builders.
typedef std::map<std::string, TNFilterBuilder*> TNFilterRegistry;
TNFilterRegistry& tnFilterRegistry();
void registerTNFilter(const char* name, TNFilterBuilder* builder);

template <class F>
class TemplateTNFilterBuilder : public TNFilterBuilder {
public:
    TemplateTNFilterBuilder(const char* name, const char* description, const OptionSpec* options)
        : TNFilterBuilder(description, options)
    {
        registerTNFilter(name, this);
    }
    using TNFilterBuilder::create;
    std::shared_ptr<void> defaults() const override { return std::make_shared<typename F::Options>(); }
    std::unique_ptr<TNFilter> create(const void* values, const TNFilterContext& context,
                                     const std::string& name) const override
    {
        return std::make_unique<F>(*static_cast<const typename F::Options*>(values), context, name);
    }
};

// The row ending an option table of a filter without options.
extern const OptionSpec kNoTNFilterOptions[];

// ---------------------------------------------------------------------------
// Record values.  A key (or sample) absent, or present without values, has
// no values: the fallback is returned.  A value that is not a number (or a
// "." among numbers) is refused with an InputError naming the key and the
// record.

std::vector<double> getInfoReals(const VariantGetter& record, const std::string& key,
                                 const std::vector<double>& fallback = {});
std::vector<double> getFormatReals(const VariantGetter& record, const std::string& sample, const std::string& key,
                                   const std::vector<double>& fallback = {});
std::vector<int32_t> getInfoInts(const VariantGetter& record, const std::string& key,
                                 const std::vector<int32_t>& fallback = {});
std::vector<int32_t> getFormatInts(const VariantGetter& record, const std::string& sample, const std::string& key,
                                   const std::vector<int32_t>& fallback = {});

// The ALT alleles' count, symbolic ones included.
size_t altCount(const VariantGetter& record);
// A one-byte code allele ("<NON_REF>", "<*>") or the spanning deletion "*".
bool isSymbolicAllele(const Allele& allele);

// The record's "AS_SB_TABLE" as one text (the values joined back with ',').
std::string strandTableText(const VariantGetter& record);
// Groups of counts of an allele-specific strand table ("3,4|5,6" or
// "[3,4]|[5,6]"): group 0 the REF's forward and reverse counts, group i
// those of ALT allele i.  A token that is not a number is an InputError.
std::vector<std::vector<int32_t>> parseStrandTable(const std::string& text);

// ---------------------------------------------------------------------------
// Result rules.  A probability above the threshold rejects; equal does not;
// NaN never passes (it rejects).

bool rejects(double probability, double threshold);
// One entry per probability: name when it rejects, else "SITE".
std::vector<std::string> alleleResults(const std::string& name, const std::vector<double>& probs, double threshold);
// {name: 1.0} when there are probabilities and every one rejects.
std::map<std::string, double> siteIfAllAlleles(const std::string& name, const std::vector<double>& probs,
                                               double threshold);
// {name: first probability} when the first one rejects.
std::map<std::string, double> siteIfFirstAllele(const std::string& name, const std::vector<double>& probs,
                                                double threshold);
