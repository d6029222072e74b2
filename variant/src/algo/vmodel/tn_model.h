// TNModel: the tumor-normal variant model, one random forest per variant
// class ("SNP", "INDEL") over feature expressions (VariantExpression) with
// a probability cutoff, and its model document.
//
// The document (the body of a sealed model file) is compact JSON:
//   {"Models":{"INDEL":{"Features":"f1,f2","ModelType":"RF","RF":"<forest
//   YAML text>","cutoff":0.42},"SNP":{...}}}
// A class without "ModelType" is "RF"; a class without "Features" takes the
// root "Features".  Other members are ignored: a document sets no option of
// the run and names no file.
//
// Variant class of a record: SNP when REF is one base and every ALT allele
// is one base; INDEL otherwise (no ALT, a longer allele, a symbolic or
// spanning-deletion allele).  Training and prediction classify the same raw
// line the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/random_forest.h"
#include "algo/vmodel/variant_expression.h"
#include "base/text_util.h"
#include "readdata/vcf/vcf_cache.h"

class VCFHeader;

// The class names, by class index.
const std::vector<std::string>& variantClassNames();
// Class index of a raw line: 0 SNP, 1 INDEL.
int variantClassIndex(const VCFCache::Event& line);

// The pieces of text between separators; an empty text gives none, a
// trailing separator adds no empty piece, empty pieces elsewhere remain.
inline std::vector<std::string> splitList(const std::string& text, char separator)
{
    return splitString(text, separator, TrailingEmpty::Drop);
}

// One input of the model algos.
struct ModelSource {
    VCFCache* reader = nullptr;
    VCFHeader* header = nullptr;
    int32_t truthLabel = 0; // non-zero: a truth set, whose matches get this label
};

struct ModelSources {
    std::vector<ModelSource> sources;      // training: truth, input, truth, input, ...
    std::vector<const VCFHeader*> headers; // prediction: the headers the features compile against
};

// The one comparison of a forest probability with a class cutoff, shared by
// training (when it chooses the cutoff) and apply: the probability narrowed
// to the cutoff's float, strictly above it.  A vote share that equals the
// cutoff is negative in both; NaN is negative.
inline bool tnModelPositive(double probability, float cutoff) { return static_cast<float>(probability) > cutoff; }

class TNModel {
public:
    struct ClassModel {
        RandomForest forest;
        std::vector<std::string> features;
        float cutoff = 0;
        std::string type;
    };

    // Features collected for training, per class.
    struct TrainingData {
        std::vector<std::vector<double>> features;
        std::vector<int32_t> labels;
    };

    explicit TNModel(const ModelSources* sources);
    virtual ~TNModel();

    // Reads a model file; RuntimeError naming the path on every failure.
    void load(const std::string& path);
    // Reads a model document and compiles the features against every
    // header of the sources.
    void parse(const std::string& document);

    // The probability that the line is a true call, from the forest of its
    // class; header is the index of the sources' header the line follows.
    double probability(const VCFCache::Event& line, size_t header = 0) const;
    bool passes(int classIndex, double probability) const
    {
        return tnModelPositive(probability, models[classIndex].cutoff);
    }

    std::vector<ClassModel> models;

private:
    const ModelSources* sources_;
    std::vector<std::unique_ptr<VariantExpression>> expressions_; // header x class
};

// The model document of class models (one per class, in class order).  A
// cutoff that is not finite is written as null.
std::string tnModelDocument(const std::vector<TNModel::ClassModel>& models);

// The line with its FILTER and INFO rewritten for a forest probability:
// ML_PROB=<p> (two decimals) replaces any ML_PROB the line had; a passing
// line keeps its filters or becomes PASS, a rejected one adds MLrejected.
// Every other column is kept as it stands.  Ends with a line feed.
std::string scoredLine(const VCFCache::Event& line, double probability, bool pass);
