// VariantModel: what the tumor-normal model algos drive over the records of
// their VCF inputs.  The algo holds a prototype; each engine works on a
// clone (sharing the prototype's compiled model), hands the clone's
// per-piece result to the algo, which merges it into the prototype in
// genome order.
//
//   TNModelApply  scores each record with a TNModel and counts the passing
//                 ones.
//   TNModelTrain  labels the records of training call sets against their
//                 truth sets and collects feature vectors per class.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "algo/vmodel/tn_model.h"
#include "readdata/vcf/vcf_cache.h"

struct Piece;
class FAHandle;

class VariantModel {
public:
    class Result {
    public:
        virtual ~Result() = default;
        virtual uint64_t size() const { return 1024; }
    };

    virtual ~VariantModel() = default;
    virtual std::unique_ptr<VariantModel> clone() const = 0;
    // Training: one record of source entry `source`.
    virtual void addRecord(int source, const VCFCache::Event& line) { (void)source, (void)line; }
    // Scoring: out receives the rescored line (with its line feed).
    virtual void apply(const VCFCache::Event& line, std::string& out) { (void)line, (void)out; }
    // Start of a piece.
    virtual void reset() {}
    // End of a piece: what the piece collected (null: nothing).
    virtual std::unique_ptr<Result> result() { return nullptr; }
    // On the prototype, in genome order; a null result is ignored.
    virtual void merge(const Piece& piece, const Result* result) = 0;
    virtual std::string summary() const { return std::string(); }
};

class TNModelApply : public VariantModel {
public:
    class Result : public VariantModel::Result {
    public:
        int64_t positive = 0;
        int64_t total = 0;
        float rate = 0;
    };

    // Loads the model file and compiles its features against the sources'
    // headers; RuntimeError on failure.
    TNModelApply(const ModelSources* sources, const std::string& modelPath);

    std::unique_ptr<VariantModel> clone() const override;
    void apply(const VCFCache::Event& line, std::string& out) override;
    void reset() override { counts_ = Result(); }
    std::unique_ptr<VariantModel::Result> result() override;
    void merge(const Piece& piece, const VariantModel::Result* result) override;
    // "Total predicted positive cases: P, out of total T records. The rate is R".
    std::string summary() const override;

    const Result& counts() const { return counts_; }
    const TNModel& model() const { return *model_; }

private:
    TNModelApply(const ModelSources* sources, std::shared_ptr<const TNModel> model) : sources_(sources), model_(model)
    {}

    const ModelSources* sources_;
    std::shared_ptr<const TNModel> model_;
    Result counts_;
};

class TNModelTrain : public VariantModel {
public:
    class Result : public VariantModel::Result {
    public:
        Result() : data(variantClassNames().size()) {}
        uint64_t size() const override;
        std::vector<TNModel::TrainingData> data; // per class
    };

    // Compiles the feature texts against the header of every training entry
    // of sources (RuntimeError naming the failure).  Entry 2p is the truth
    // set and 2p + 1 the training set of pair p.
    TNModelTrain(const ModelSources* sources, const std::vector<std::string>& snpFeatures,
                 const std::vector<std::string>& indelFeatures);

    std::unique_ptr<VariantModel> clone() const override;
    // The reference contig the records of the coming piece lie on; without
    // one, alleles are trimmed but not moved left.
    void setReference(FAHandle* reference, const char* contig);
    // A training record is a true call when the truth set of its pair holds
    // every one of its ALT alleles, both sides compared normalised (the
    // alleles trimmed of shared bases and moved to their leftmost place).
    // The labels are set when the piece ends (label(), result()).
    void addRecord(int source, const VCFCache::Event& line) override;
    // Empties the store and forgets the truth records: a piece starts afresh.
    void reset() override;
    // Labels the training records added since the last call against the
    // truth records seen so far.
    void label();
    std::unique_ptr<VariantModel::Result> result() override;
    void merge(const Piece& piece, const VariantModel::Result* result) override;

    // Everything merged so far.
    const Result& store() const { return store_; }

private:
    // One allele, normalised: 0-based position, REF and ALT.
    using AlleleKey = std::tuple<int64_t, std::string, std::string>;
    // The truth alleles of one pair in the piece, with their labels.
    struct TruthSite {
        std::map<AlleleKey, int32_t> alleles;
    };
    // A training record waiting for its label.
    struct Pending {
        size_t pair;
        size_t classIndex;
        size_t row;
        std::vector<AlleleKey> alleles;
    };
    std::vector<AlleleKey> normalisedAlleles(const VCFCache::Event& line);
    // The reference base at 0-based pos (upper case), 0 when unknown.
    char referenceBase(int64_t pos);
    using Expressions = std::vector<std::shared_ptr<const VariantExpression>>; // per entry x class; null for truth

    TNModelTrain(const ModelSources* sources, std::shared_ptr<const Expressions> expressions);

    const ModelSources* sources_;
    std::shared_ptr<const Expressions> expressions_;
    std::vector<TruthSite> truth_;
    std::vector<Pending> pending_;
    Result store_;
    FAHandle* reference_ = nullptr;
    std::string contig_;
    int64_t windowStart_ = 0;
    std::string window_; // reference bases from windowStart_
};
