/*
 * Reads, evaluates and writes the tumor-normal model document, which holds one random forest per
 * variant class with its cutoff and feature list. parse fills `models` in class order and compiles
 * one VariantExpression per source header and class. probability then classifies a line, evaluates
 * that class's expression on it and asks the class's forest. tnModelDocument writes the same JSON
 * shape back, and scoredLine renders a scored record with FILTER and INFO rewritten. parse
 * (directly or through load) must run before probability, which indexes the expressions that parse
 * compiled.
 */
#include "algo/vmodel/tn_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "algo/frame/model_file.h"
#include "algo/vmodel/nested_message.h"
#include "base/error.h"
#include "base/nucleotide.h"
#include "readdata/vcf/vcf_header.h"

namespace {

const char* const kFeatureHint = ". Please use Ravelith TNfocus tumor/normal vcf as input.";

} // namespace

const std::vector<std::string>& variantClassNames()
{
    static const std::vector<std::string> names{"SNP", "INDEL"};
    return names;
}

// Walks ALT as single characters separated by commas; any allele that is not one base or N makes
// the line INDEL. Example: REF "A", ALT "C,T" reads 'C' then ',', steps two to 'T', meets the end
// and returns 0. ALT "CT" returns 1 because 'T' follows 'C' where a comma or the end is required.
int variantClassIndex(const VCFCache::Event& line)
{
    const char* ref = line.ref();
    // A REF of anything but exactly one base or N is INDEL whatever ALT holds; an empty ALT is
    // INDEL as well.
    if (!isBaseOrN(ref[0]) || ref[1] != '\0') return 1;
    const char* alt = line.alt();
    if (*alt == '\0') return 1;
    for (const char* p = alt;; p += 2) {
        if (!isBaseOrN(p[0])) return 1;
        if (p[1] == '\0') return 0;
        if (p[1] != ',') return 1;
    }
}

// `models` is sized to the class count so that models[c] pairs with variantClassNames()[c]. A null
// sources leaves parse compiling no expressions.
TNModel::TNModel(const ModelSources* sources) : models(variantClassNames().size()), sources_(sources) {}

TNModel::~TNModel() = default;

void TNModel::load(const std::string& path)
{
    std::string header, body;
    // Both a file that cannot be read and a body that does not parse are reported under the path,
    // with the inner error prefix stripped.
    if (!readModelFile(path, header, body))
        throw RuntimeError(
            format_error("Failed to load the model file %s: %s", path.c_str(), modelFileError().c_str()));
    try {
        parse(body);
    } catch (const RuntimeError& e) {
        throw RuntimeError(
            format_error("Failed to load the model file %s: %s", path.c_str(), withoutErrorPrefix(e.what())));
    }
}

void TNModel::parse(const std::string& document)
{
    using nlohmann::json;
    json doc;
    try {
        doc = json::parse(document);
    } catch (const json::exception& e) {
        throw RuntimeError(format_error("the model document is not JSON (%s)", e.what()));
    }
    if (!doc.is_object()) throw RuntimeError(format_error("the model document is not a JSON object"));
    const std::vector<std::string>& names = variantClassNames();
    for (size_t c = 0; c < names.size(); ++c) {
        const std::string& name = names[c];
        // Every class named in variantClassNames must have its own object under "Models"; a
        // document lacking either class is rejected as a whole.
        auto models_ = doc.find("Models");
        if (models_ == doc.end() || !models_->is_object() || !models_->contains(name) || !(*models_)[name].is_object())
            throw RuntimeError(format_error("the model document has no %s model", name.c_str()));
        const json& m = (*models_)[name];
        ClassModel& cm = models[c];
        auto cutoff = m.find("cutoff");
        if (cutoff == m.end() || !cutoff->is_number())
            throw RuntimeError(format_error("the %s model has no numeric cutoff", name.c_str()));
        // A probability cutoff: outside [0, 1] it would pass or reject
        // every record whatever the forest says.
        const double value = cutoff->get<double>();
        if (!(value >= 0 && value <= 1))
            throw RuntimeError(
                format_error("the %s model's cutoff %s is not between 0 and 1", name.c_str(), cutoff->dump().c_str()));
        cm.cutoff = static_cast<float>(value);
        cm.type = "RF";
        if (m.contains("ModelType")) {
            if (!m["ModelType"].is_string())
                throw RuntimeError(format_error("the %s model type is not a string", name.c_str()));
            cm.type = m["ModelType"].get<std::string>();
        }
        // The class's own "Features" string takes precedence over the root one, and either must be
        // a string.
        const json* features = m.contains("Features")     ? &m["Features"]
                               : doc.contains("Features") ? &doc["Features"]
                                                          : nullptr;
        if (features == nullptr || !features->is_string())
            throw RuntimeError(format_error("the %s model has no feature list", name.c_str()));
        // A feature list of "" gives no pieces and is rejected below; empty pieces inside the
        // list, as in "a,,b", are kept.
        cm.features = splitList(features->get<std::string>(), ',');
        if (cm.features.empty()) throw RuntimeError(format_error("the %s model has no features", name.c_str()));
        // The forest text is looked up under the member named by the model type, so type "RF"
        // reads member "RF".
        auto forest = m.find(cm.type);
        if (forest == m.end() || !forest->is_string())
            throw RuntimeError(format_error("the %s model has no forest under \"%s\"", name.c_str(), cm.type.c_str()));
        try {
            cm.forest.readText(forest->get<std::string>());
        } catch (const RuntimeError& e) {
            throw RuntimeError(format_error("the %s model: %s", name.c_str(), withoutErrorPrefix(e.what())));
        }
        // The forest's column count must equal the feature list length, because probability hands
        // the evaluated values to the forest by position.
        if (cm.forest.featureCount() != static_cast<int32_t>(cm.features.size()))
            throw RuntimeError(format_error("the %s forest takes %s features, the model lists %s", name.c_str(),
                                            std::to_string(cm.forest.featureCount()).c_str(),
                                            std::to_string(cm.features.size()).c_str()));
    }
    // Cleared first so that a second parse replaces the expressions instead of appending to them.
    expressions_.clear();
    if (sources_ == nullptr) return;
    for (const VCFHeader* header : sources_->headers) {
        for (const ClassModel& cm : models) {
            try {
                // Expressions are laid out header-major, index = header * classCount + class. With
                // two headers, header 1's INDEL expression sits at 1*2+1 = 3, which is the index
                // that probability computes.
                expressions_.push_back(std::make_unique<VariantExpression>(*header, cm.features));
            } catch (const RuntimeError& e) {
                throw RuntimeError(format_error("%s%s", withoutErrorPrefix(e.what()), kFeatureHint));
            }
        }
    }
}

double TNModel::probability(const VCFCache::Event& line, size_t header) const
{
    const int c = variantClassIndex(line);
    std::vector<double> values;
    // at() throws when the header index has no compiled expressions, including when parse ran
    // without sources.
    expressions_.at(header * models.size() + static_cast<size_t>(c))->evaluate(line, values);
    return models[static_cast<size_t>(c)].forest.probability(values);
}

std::string tnModelDocument(const std::vector<TNModel::ClassModel>& models)
{
    nlohmann::json doc = nlohmann::json::object();
    const std::vector<std::string>& names = variantClassNames();
    // Only classes present both in the names and in the given models are written.
    for (size_t c = 0; c < names.size() && c < models.size(); ++c) {
        const TNModel::ClassModel& m = models[c];
        nlohmann::json& entry = doc["Models"][names[c]];
        const double cutoff = m.cutoff;
        if (std::isfinite(cutoff)) {
            // Fifteen significant digits, as a reader of the text expects.
            char buf[64];
            // The value is rounded to 15 significant digits and read back. For a cutoff of 1.0f
            // the text "1" is whole and is stored as the integer 1, while 0.5f is stored as the
            // double 0.5; the 1e15 bound keeps the int64 conversion in range.
            std::snprintf(buf, sizeof buf, "%.15g", cutoff);
            const double value = std::strtod(buf, nullptr);
            // A whole number is written as such ("0", not "0.0").
            if (value == std::floor(value) && std::fabs(value) < 1e15)
                entry["cutoff"] = static_cast<int64_t>(value);
            else
                entry["cutoff"] = value;
        } else {
            entry["cutoff"] = nullptr;
        }
        // An empty type is written as "RF", the same default that parse assumes.
        const std::string type = m.type.empty() ? "RF" : m.type;
        entry["ModelType"] = type;
        entry[type] = m.forest.writeText();
        std::string joined;
        for (size_t i = 0; i < m.features.size(); ++i) joined += (i > 0 ? "," : "") + m.features[i];
        entry["Features"] = joined;
    }
    return doc.dump();
}

std::string scoredLine(const VCFCache::Event& line, double probability, bool pass)
{
    // Column 4 is read as FILTER and column 5 as INFO. Any column past the line's own count prints
    // as ".".
    std::string out = line.chrom();
    out += '\t';
    out += line.posText();
    auto column = [&](uint32_t c) -> const char* { return c < line.ncols ? line.line + line.cols[c] : "."; };
    for (uint32_t c = 0; c < 4; ++c) {
        out += '\t';
        out += column(c);
    }

    // FILTER
    std::vector<std::string> filters;
    // Existing filters are kept, minus empty, "." and PASS items. A rejected line gains MLrejected
    // once: "PASS" becomes "MLrejected", and "LowQ;MLrejected" stays as it is. A passing line with
    // "LowQ" keeps "LowQ" and does not become PASS.
    for (const std::string& f : splitList(column(4), ';'))
        if (!f.empty() && f != "." && f != "PASS") filters.push_back(f);
    if (!pass) {
        bool present = false;
        for (const std::string& f : filters) present = present || f == "MLrejected";
        if (!present) filters.push_back("MLrejected");
    }
    out += '\t';
    if (filters.empty()) out += "PASS";
    for (size_t i = 0; i < filters.size(); ++i) out += (i > 0 ? ";" : "") + filters[i];

    // INFO: the items as they were, less an earlier ML_PROB, then ML_PROB.
    out += '\t';
    bool any = false;
    for (const std::string& item : splitList(column(5), ';')) {
        // The compare against the eight-character prefix drops any earlier ML_PROB=value item as
        // well as a bare ML_PROB flag. Example: "DP=10;ML_PROB=0.31" scored 0.876 becomes
        // "DP=10;ML_PROB=0.88".
        if (item.empty() || item == "." || item == "ML_PROB" || item.compare(0, 8, "ML_PROB=") == 0) continue;
        if (any) out += ';';
        out += item;
        any = true;
    }
    char prob[48];
    if (std::isnan(probability))
        std::snprintf(prob, sizeof prob, "ML_PROB=.");
    else
        std::snprintf(prob, sizeof prob, "ML_PROB=%.2f", probability);
    // The separator goes in only when an earlier item was written, so an INFO of "." becomes just
    // ML_PROB.
    if (any) out += ';';
    out += prob;

    // FORMAT and the sample columns are copied only when the line has them.
    if (line.ncols > 6) {
        out += '\t';
        out += line.format();
        if (line.ncols > 7) {
            out += '\t';
            out += line.samples();
        }
    }
    out += '\n';
    return out;
}
