#include "algo/vmodel/variant_model.h"

#include <cstdio>
#include <cstring>

#include "algo/vmodel/nested_message.h"
#include "base/error.h"
#include "readdata/vcf_header.h"

namespace {

bool hasFilter(const VCFCache::Event& line, const char* name)
{
    if (line.ncols <= 4) return false;
    for (const std::string& f : splitList(line.filter(), ';'))
        if (f == name) return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Scoring

TNModelApply::TNModelApply(const ModelSources* sources, const std::string& modelPath) : sources_(sources)
{
    auto model = std::make_shared<TNModel>(sources);
    model->load(modelPath);
    model_ = model;
}

std::unique_ptr<VariantModel> TNModelApply::clone() const
{
    return std::unique_ptr<VariantModel>(new TNModelApply(sources_, model_));
}

void TNModelApply::apply(const VCFCache::Event& line, std::string& out)
{
    const double p = model_->probability(line);
    const bool pass = model_->passes(variantClassIndex(line), p);
    out = scoredLine(line, p, pass);
    ++counts_.total;
    if (pass && !hasFilter(line, "MLrejected")) ++counts_.positive;
}

std::unique_ptr<VariantModel::Result> TNModelApply::result()
{
    auto r = std::make_unique<Result>();
    *r = counts_;
    return r;
}

void TNModelApply::merge(const Piece& piece, const VariantModel::Result* result)
{
    (void)piece;
    if (result == nullptr) return;
    const auto* r = dynamic_cast<const Result*>(result);
    if (r == nullptr) throw RuntimeError(format_error("TNModelApply: a piece result of another model"));
    counts_.positive += r->positive;
    counts_.total += r->total;
    counts_.rate = static_cast<float>(static_cast<double>(counts_.positive) / static_cast<double>(counts_.total));
}

std::string TNModelApply::summary() const
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "Total predicted positive cases: %lld, out of total %lld records. The rate is %f",
                  static_cast<long long>(counts_.positive), static_cast<long long>(counts_.total),
                  static_cast<double>(counts_.rate));
    return buf;
}

// ---------------------------------------------------------------------------
// Training records

uint64_t TNModelTrain::Result::size() const
{
    uint64_t bytes = 1024;
    for (const TNModel::TrainingData& d : data)
        for (const std::vector<double>& f : d.features) bytes += f.size() * sizeof(double) + 32;
    return bytes;
}

TNModelTrain::TNModelTrain(const ModelSources* sources, const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
    : sources_(sources), truth_(sources->sources.size() / 2)
{
    auto expressions = std::make_shared<Expressions>();
    for (const ModelSource& s : sources->sources) {
        if (s.truthLabel != 0) {
            expressions->push_back(nullptr);
            expressions->push_back(nullptr);
            continue;
        }
        try {
            expressions->push_back(std::make_shared<VariantExpression>(*s.header, snpFeatures));
            expressions->push_back(std::make_shared<VariantExpression>(*s.header, indelFeatures));
        } catch (const RuntimeError& e) {
            throw RuntimeError(format_error("%s. Please use Ravelith TNfocus tumor/normal vcf as input.",
                                            withoutErrorPrefix(e.what())));
        }
    }
    expressions_ = expressions;
}

TNModelTrain::TNModelTrain(const ModelSources* sources, std::shared_ptr<const Expressions> expressions)
    : sources_(sources), expressions_(std::move(expressions)), truth_(sources->sources.size() / 2)
{}

std::unique_ptr<VariantModel> TNModelTrain::clone() const
{
    return std::unique_ptr<VariantModel>(new TNModelTrain(sources_, expressions_));
}

void TNModelTrain::addRecord(int source, const VCFCache::Event& line)
{
    const size_t pair = static_cast<size_t>(source) / 2;
    if (pair >= truth_.size()) return;
    const ModelSource& s = sources_->sources[static_cast<size_t>(source)];
    TruthSite& site = truth_[pair];
    const char* alt = line.ncols > 2 ? line.alt() : "";
    if (s.truthLabel != 0) {
        if (site.pos != line.pos) {
            site.pos = line.pos;
            site.entries.clear();
        }
        site.entries.push_back({s.truthLabel, line.ref(), alt});
        return;
    }
    const int c = variantClassIndex(line);
    const auto& expr = (*expressions_)[static_cast<size_t>(source) * 2 + static_cast<size_t>(c)];
    TNModel::TrainingData& d = store_.data[static_cast<size_t>(c)];
    d.features.emplace_back();
    expr->evaluate(line, d.features.back());
    int32_t label = 0;
    if (site.pos == line.pos) {
        for (const TruthSite::Entry& e : site.entries)
            if (e.ref == line.ref() && e.alt == alt) label = e.label;
    }
    d.labels.push_back(label);
}

void TNModelTrain::reset()
{
    for (TNModel::TrainingData& d : store_.data) {
        d.features.clear();
        d.labels.clear();
    }
    for (TruthSite& t : truth_) {
        t.pos = -1;
        t.entries.clear();
    }
}

std::unique_ptr<VariantModel::Result> TNModelTrain::result()
{
    auto r = std::make_unique<Result>();
    r->data.swap(store_.data);
    store_.data.assign(variantClassNames().size(), TNModel::TrainingData());
    return r;
}

void TNModelTrain::merge(const Piece& piece, const VariantModel::Result* result)
{
    (void)piece;
    if (result == nullptr) return;
    const auto* r = dynamic_cast<const Result*>(result);
    if (r == nullptr) throw RuntimeError(format_error("TNModelTrain: a piece result of another model"));
    for (size_t c = 0; c < store_.data.size() && c < r->data.size(); ++c) {
        TNModel::TrainingData& d = store_.data[c];
        d.features.insert(d.features.end(), r->data[c].features.begin(), r->data[c].features.end());
        d.labels.insert(d.labels.end(), r->data[c].labels.begin(), r->data[c].labels.end());
    }
}
