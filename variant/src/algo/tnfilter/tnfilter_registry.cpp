/*
 * Keeps the registry of tumor-normal filters by name and builds each filter from its option texts
 * laid over the builder's defaults. Between them sit helpers that read a record's INFO or FORMAT
 * values as numbers, use a caller's fallback when the key is absent or has no values, and throw
 * InputError naming the site on bad text. The result rules at the end turn per-allele artefact
 * probabilities and a threshold into allele labels or a site-wide filter.
 */
#include "algo/tnfilter/tnfilter_registry.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/frame/option_set.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "readdata/vcf/vcf_header.h"

// A table holding only the terminating row, for a filter that has no options; create() stops at a
// row whose name is null.
const OptionSpec kNoTNFilterOptions[] = {{nullptr, 0, 0, nullptr}};

TNFilterRegistry& tnFilterRegistry()
{
    // A function-local static is built on first use, so registrations made during other files'
    // static initialisation find it ready.
    static TNFilterRegistry registry;
    return registry;
}

void registerTNFilter(const char* name, TNFilterBuilder* builder) { tnFilterRegistry().emplace(name, builder); }

// ---------------------------------------------------------------------------
// Options

std::unique_ptr<TNFilter> TNFilterBuilder::create(const TNFilterOptions& texts, const TNFilterContext& context,
                                                  const std::string& name) const
{
    const std::shared_ptr<void> values = defaults();
    // Options with no text keep their default values, and texts whose names match no row are never
    // read.
    for (const OptionSpec* r = options; r != nullptr && r->name != nullptr; ++r) {
        const auto it = texts.find(r->name);
        if (it == texts.end()) continue;
        // The filters' own wording: "TNfilter: <name> <number> is not an int
        // >= <lo>." and the like.
        const OptionSpec row = r->style != nullptr ? *r : r->styled(&kNumberIsStyle);
        OptionSet::applyValue("TNfilter", row, values.get(), it->second.c_str());
    }
    return create(values.get(), context, name);
}

// ---------------------------------------------------------------------------
// Record values

namespace {

const std::vector<std::string>* infoValues(const VariantGetter& record, const std::string& key)
{
    const auto& info = record.record().info;
    const auto it = info.find(key);
    // A missing key and a key with an empty value list both give null, so the callers fall back
    // alike.
    return it == info.end() || it->second.empty() ? nullptr : &it->second;
}

const std::vector<std::string>* formatValues(const VariantGetter& record, const std::string& sample,
                                             const std::string& key)
{
    const auto& format = record.record().format;
    const auto s = format.find(sample);
    if (s == format.end()) return nullptr;
    const auto it = s->second.find(key);
    return it == s->second.end() || it->second.empty() ? nullptr : &it->second;
}

[[noreturn]] void notANumber(const VariantGetter& record, const std::string& key, const std::string& text)
{
    const VCFRecord& r = record.record();
    // The position is reported as pos + 1, so a record with pos 99 is named as chrom:100.
    throw InputError(format_error("TNfilter: %s value \"%s\" at %s:%d is not a number", key.c_str(), text.c_str(),
                                  r.chrom.c_str(), r.pos + 1));
}

std::vector<double> reals(const VariantGetter& record, const std::string& key, const std::vector<std::string>* texts,
                          const std::vector<double>& fallback)
{
    // The fallback is returned as given, whatever its length compared with the number of ALT
    // alleles.
    if (texts == nullptr) return fallback;
    std::vector<double> out;
    out.reserve(texts->size());
    for (const std::string& t : *texts) {
        double v = 0;
        // Unlike ints(), only this one result code of parseDouble counts as failure here.
        if (parseDouble(t.c_str(), v) == 22) notANumber(record, key, t);
        out.push_back(v);
    }
    return out;
}

std::vector<int32_t> ints(const VariantGetter& record, const std::string& key, const std::vector<std::string>* texts,
                          const std::vector<int32_t>& fallback)
{
    if (texts == nullptr) return fallback;
    std::vector<int32_t> out;
    out.reserve(texts->size());
    for (const std::string& t : *texts) {
        int32_t v = 0;
        if (parseInt(t.c_str(), v) != 0) notANumber(record, key, t);
        out.push_back(v);
    }
    return out;
}

} // namespace

std::vector<double> getInfoReals(const VariantGetter& record, const std::string& key,
                                 const std::vector<double>& fallback)
{
    return reals(record, key, infoValues(record, key), fallback);
}

std::vector<double> getFormatReals(const VariantGetter& record, const std::string& sample, const std::string& key,
                                   const std::vector<double>& fallback)
{
    return reals(record, key, formatValues(record, sample, key), fallback);
}

std::vector<int32_t> getInfoInts(const VariantGetter& record, const std::string& key,
                                 const std::vector<int32_t>& fallback)
{
    return ints(record, key, infoValues(record, key), fallback);
}

std::vector<int32_t> getFormatInts(const VariantGetter& record, const std::string& sample, const std::string& key,
                                   const std::vector<int32_t>& fallback)
{
    return ints(record, key, formatValues(record, sample, key), fallback);
}

size_t altCount(const VariantGetter& record) { return record.record().alt.size(); }

bool isSymbolicAllele(const Allele& allele)
{
    // A one-base allele counts as symbolic when that byte is a control character below 32 or the
    // spanning-deletion '*'.
    return allele.length == 1 && (static_cast<unsigned char>(allele.bases[0]) < 32 || allele.bases[0] == '*');
}

std::string strandTableText(const VariantGetter& record)
{
    const std::vector<std::string>* v = infoValues(record, "AS_SB_TABLE");
    // The values are joined back with commas, so parseStrandTable sees the table as one text.
    return v == nullptr ? std::string() : joinStrings(*v, ',');
}

std::vector<std::vector<int32_t>> parseStrandTable(const std::string& text)
{
    std::vector<std::vector<int32_t>> groups;
    std::vector<int32_t> group;
    std::string token;
    auto take = [&]() {
        if (token.empty()) return;
        int32_t v = 0;
        if (parseInt(token.c_str(), v) != 0)
            throw InputError(format_error("TNfilter: AS_SB_TABLE count \"%s\" in \"%s\" is not a number", token.c_str(),
                                          text.c_str()));
        group.push_back(v);
        token.clear();
    };
    for (const char c : text) {
        // Brackets are dropped wherever they appear; only ',' and '|' split the text.
        if (c == '[' || c == ']') continue;
        if (c == ',') {
            take();
        } else if (c == '|') {
            take();
            // Empty groups are skipped, so "1,2||3,4" still gives exactly the two groups {1,2} and
            // {3,4}.
            if (!group.empty()) groups.push_back(std::move(group));
            group.clear();
        } else {
            token += c;
        }
    }
    // The last token and group have no closing '|', so they are flushed here; "[1,2]|[3,4]" ends
    // with {3,4}.
    take();
    if (!group.empty()) groups.push_back(std::move(group));
    return groups;
}

// ---------------------------------------------------------------------------
// Result rules

bool rejects(double probability, double threshold) { return !(probability <= threshold); }

std::vector<std::string> alleleResults(const std::string& name, const std::vector<double>& probs, double threshold)
{
    std::vector<std::string> out;
    out.reserve(probs.size());
    // rejects() is !(p <= t), so a NaN probability labels its allele with the filter's name, as a
    // probability above t does.
    for (const double p : probs) out.push_back(rejects(p, threshold) ? name : "SITE");
    return out;
}

std::map<std::string, double> siteIfAllAlleles(const std::string& name, const std::vector<double>& probs,
                                               double threshold)
{
    // With no alleles there is nothing to reject, so the site is never filtered.
    if (probs.empty()) return {};
    // Any one allele at or below the threshold keeps the whole site unfiltered.
    for (const double p : probs)
        if (!rejects(p, threshold)) return {};
    return {{name, 1.0}};
}

std::map<std::string, double> siteIfFirstAllele(const std::string& name, const std::vector<double>& probs,
                                                double threshold)
{
    // Only the first ALT allele decides; probabilities of later alleles are ignored.
    if (probs.empty() || !rejects(probs[0], threshold)) return {};
    // A probability that is no number still rejects the whole site.
    return {{name, std::isnan(probs[0]) ? 1.0 : probs[0]}};
}
