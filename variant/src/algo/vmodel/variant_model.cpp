/*
 * Scores VCF lines with a trained TNModel, or gathers labelled feature rows to train one.
 * TNModelApply asks a model shared among its clones for a probability and pass decision per line,
 * and keeps running counts that merge adds up across pieces. TNModelTrain gives each source two
 * VariantExpressions, for the SNP and indel feature lists, indexed by source*2 plus the variant
 * class. It pairs sources by index/2, with truth sources supplying normalised alleles and labels.
 * Candidate rows are stored with label 0 and labelled in result(), once every truth record of the
 * piece has arrived. setReference must precede addRecord for left shifts to use the reference.
 */
#include "algo/vmodel/variant_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "algo/vmodel/nested_message.h"
#include "base/error.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

bool hasFilter(const VCFCache::Event& line, const char* name)
{
    // A line with no FILTER column has no filters; otherwise the ';'-separated names are matched
    // exactly.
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
    // The model is loaded once here; clone passes the same model to each copy instead of reloading
    // it.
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
    // Every line counts toward total, but a passing line already filtered as MLrejected does not
    // count as positive.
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
    // The rate is recomputed from the running totals, so it is the overall ratio: 30 positives out
    // of 120 records gives 0.25.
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
    // A rough byte estimate: 1024 plus, for each feature row, its doubles and 32 bytes. 100 rows
    // of 5 features give 1024 + 100*(40+32) = 8224. Labels are not counted.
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
        // Truth sources get null slots, so every source keeps its two positions at source*2 and
        // source*2+1.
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

// Clones share the compiled expressions, which are immutable after construction.
TNModelTrain::TNModelTrain(const ModelSources* sources, std::shared_ptr<const Expressions> expressions)
    : sources_(sources), expressions_(std::move(expressions)), truth_(sources->sources.size() / 2)
{}

std::unique_ptr<VariantModel> TNModelTrain::clone() const
{
    return std::unique_ptr<VariantModel>(new TNModelTrain(sources_, expressions_));
}

void TNModelTrain::setReference(FAHandle* reference, const char* contig)
{
    reference_ = reference;
    contig_ = contig != nullptr ? contig : "";
    windowStart_ = 0;
    window_.clear();
}

// Returns the uppercased reference base, or 0 when there is no reference, pos is negative, or the
// fetch came up short. A miss fetches up to 256 bases ending at pos (pos 1000 fetches 745 up to
// 1001), so the run of pos-1, pos-2... during a left shift is served from the cache.
char TNModelTrain::referenceBase(int64_t pos)
{
    if (reference_ == nullptr || pos < 0) return 0;
    if (pos < windowStart_ || pos >= windowStart_ + int64_t(window_.size())) {
        // A window ending just after pos: left shifts walk down from it.
        const int64_t end = pos + 1, start = std::max<int64_t>(0, end - 256);
        window_.assign(size_t(end - start), '\0');
        const int n = reference_->fetch(contig_.c_str(), Locus(start), Locus(end), window_.data());
        window_.resize(n > 0 ? size_t(n) : 0);
        windowStart_ = start;
        if (pos >= windowStart_ + int64_t(window_.size())) return 0;
    }
    return char(std::toupper(static_cast<unsigned char>(window_[size_t(pos - windowStart_)])));
}

// Only alleles that differ and use just ACGTN are trimmed. Symbolic or other alleles are kept
// uppercased at the line position. For a line with no alternate at all, the raw pair is used.
std::vector<TNModelTrain::AlleleKey> TNModelTrain::normalisedAlleles(const VCFCache::Event& line)
{
    std::string ref = line.ref();
    for (char& c : ref) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::string altColumn = line.ncols > 2 ? line.alt() : "";
    std::vector<AlleleKey> out;
    for (std::string alt : splitList(altColumn, ',')) {
        for (char& c : alt) c = char(std::toupper(static_cast<unsigned char>(c)));
        int64_t pos = line.pos;
        std::string r = ref;
        const bool plain = !alt.empty() && alt.find_first_not_of("ACGTN") == std::string::npos && !r.empty() &&
                           r.find_first_not_of("ACGTN") == std::string::npos && alt != r;
        if (plain) {
            // Trim the shared last base; an allele that runs empty takes the
            // reference base before it on both sides (a move one base left).
            for (;;) {
                // For example, REF A, ALT AA at position 5, with G at position 4: trimming gives
                // "" and "A", so G is prepended to both at position 4, giving G and GA. If that
                // base were A, the shift would continue leftward through the repeat.
                while (!r.empty() && !alt.empty() && r.back() == alt.back()) {
                    r.pop_back();
                    alt.pop_back();
                }
                if (!r.empty() && !alt.empty()) break;
                const char before = referenceBase(pos - 1);
                // Without a reference base the shift stops, and an allele may stay empty.
                if (before == 0) break;
                r.insert(r.begin(), before);
                alt.insert(alt.begin(), before);
                --pos;
            }
            // Then the shared first bases, keeping one.
            size_t k = 0;
            while (k + 1 < r.size() && k + 1 < alt.size() && r[k] == alt[k]) ++k;
            r.erase(0, k);
            alt.erase(0, k);
            pos += int64_t(k);
        }
        out.emplace_back(pos, r, alt);
    }
    if (out.empty()) out.emplace_back(int64_t(line.pos), ref, altColumn);
    return out;
}

void TNModelTrain::addRecord(int source, const VCFCache::Event& line)
{
    const size_t pair = static_cast<size_t>(source) / 2;
    // Sources past the last full pair are ignored.
    if (pair >= truth_.size()) return;
    const ModelSource& s = sources_->sources[static_cast<size_t>(source)];
    TruthSite& site = truth_[pair];
    if (s.truthLabel != 0) {
        // emplace keeps the first label when two truth records give the same key.
        for (AlleleKey& k : normalisedAlleles(line)) site.alleles.emplace(std::move(k), s.truthLabel);
        return;
    }
    const int c = variantClassIndex(line);
    const auto& expr = (*expressions_)[static_cast<size_t>(source) * 2 + static_cast<size_t>(c)];
    TNModel::TrainingData& d = store_.data[static_cast<size_t>(c)];
    // The row gets label 0 for now; pending_ remembers its class and row so label() can fill it in
    // once all truth records are in.
    d.features.emplace_back();
    expr->evaluate(line, d.features.back());
    d.labels.push_back(0);
    pending_.push_back({pair, static_cast<size_t>(c), d.labels.size() - 1, normalisedAlleles(line)});
}

// A row takes a truth label only if every one of its alleles is found. One unmatched allele gives
// 0, and when all match, the last allele's label is used.
void TNModelTrain::label()
{
    for (const Pending& p : pending_) {
        const std::map<AlleleKey, int32_t>& truth = truth_[p.pair].alleles;
        int32_t label = 0;
        for (const AlleleKey& k : p.alleles) {
            const auto it = truth.find(k);
            label = it == truth.end() ? 0 : it->second;
            if (label == 0) break;
        }
        store_.data[p.classIndex].labels[p.row] = label;
    }
    pending_.clear();
}

void TNModelTrain::reset()
{
    for (TNModel::TrainingData& d : store_.data) {
        d.features.clear();
        d.labels.clear();
    }
    for (TruthSite& t : truth_) t.alleles.clear();
    pending_.clear();
}

std::unique_ptr<VariantModel::Result> TNModelTrain::result()
{
    // Labelling first means every row handed over carries its final label; the class storage is
    // then recreated empty for the next piece.
    label();
    auto r = std::make_unique<Result>();
    r->data.swap(store_.data);
    store_.data.assign(variantClassNames().size(), TNModel::TrainingData());
    return r;
}

// Rows of each class are appended in merge order; classes beyond the shorter of the two lists are
// ignored.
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
