// DNAModelTrain: trains the germline gradient-boosting model (an SNP and an
// indel booster) from DNAfocus call sets labelled against truth call sets
// (or by their own INFO LABEL), and writes the model file that
// DNAModelApply reads.
//
//   driver -r ref.fa --algo DNAModelTrain -v calls.vcf.gz -t truth.vcf.gz
//       -m stencil.model -h hyper.json out.model
//
// A truth VCF has two samples: the second's FORMAT BD says whether the call
// at its position is a true ("TP") or false ("FP") positive, the first's GT
// is the true genotype.  A call's label is the number of copies of its ALT
// allele in the true genotype (0 a false call), 3 for a genotype of two
// different ALT alleles; unlabelled calls are left out.
//
// The labelled rows go to twelve text files (SNP and indel; training,
// validation, test; data and weights), kept with --out_mat 1 or 2.  The
// boosters are fitted by XGBoost (leaf-wise growth with a leaf cap, softmax
// over the four classes, early stopping on the validation rows) and stored
// as LightGBM model text.  In the non-traversal mode the algo packs two
// existing model texts named by a --param file into a model file.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/vmodel/dna_model_document.h"
#include "algo/vmodel/dna_model_record.h"
#include "base/output_file.h"
#include "readdata/vcf/vcf_header.h"

class VCFCache;

class DNAModelTrain : public Algo {
public:
    class Engine;
    class Result;

    // The twelve training files, in this order: class (SNP, INDEL), purpose
    // (train, valid, test), kind (data, weights).
    static constexpr int kFiles = 12;
    static std::string fileSuffix(int index);
    // The file of a record of class `indel` and purpose (0 train, 1 valid,
    // 2 test); the weight file follows it.
    static int fileIndex(bool indel, int purpose) { return (indel ? 6 : 0) + 2 * purpose; }

    DNAModelTrain(const AlgoContext& ctx, int argc, char** argv);
    ~DNAModelTrain() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // Fits both boosters from the closed files and writes the model file.
    void train();

    std::vector<std::string> truthVcfs;
    std::vector<std::string> inputVcfs;
    std::vector<float> weights;
    HyperParams snpHyperParams;
    HyperParams indelHyperParams;
    std::string holdout;
    std::string outputPath;
    int32_t outMat = 0;
    std::string paramPath, stencilPath, hyperParamPath;
    std::vector<std::unique_ptr<VCFCache>> truthCaches;
    std::vector<std::unique_ptr<VCFCache>> inputCaches;
    std::vector<VCFHeader> truthHeaders;
    std::vector<VCFHeader> inputHeaders;
    std::vector<int32_t> inputDbPresent;
    DNAModelData::SNPEncoders snpEncoders;
    DNAModelData::INDELEncoders indelEncoders;
    std::vector<std::string> snpFeatures;
    std::vector<std::string> indelFeatures;
    std::vector<int32_t> snpCategorical;
    std::vector<int32_t> indelCategorical;
    std::string trainingBase;
    std::vector<std::string> trainingPaths;
    std::vector<FILE*> trainingFiles;
    // With --out_mat 1 or 2 the kept files: staged outputs, whose streams
    // are trainingFiles; read back for the training under their written
    // names.
    std::vector<OutputFile> keptFiles;
    bool hasRpaFeature = false;
    nlohmann::json modelDocument = nlohmann::json::object();
    bool weightGiven = false;
};

// 1 at the positions of names that are categorical features.
void markCategorical(const std::vector<std::string>& features, std::vector<int32_t>& flags);
// Adds the allele copies of a genotype ("0/1", "1|1", "./.") to counts;
// allele numbers outside counts and "." are not counted.  False when the
// text holds something that is no allele number.
bool countGenotypeAlleles(const std::string& gt, std::vector<int32_t>& counts);
// Whether a truth ALT allele (with its REF) and a call ALT allele (with its
// REF) are the same change, padding bases allowed.
bool allelesMatch(const std::string& truthRef, const std::string& truthAlt, const std::string& callRef,
                  const std::string& callAlt);
// One training row: the label, then the values of names (all of the
// record's features when empty) at full precision.
std::string formatTrainingRow(const DNAModelData::Record& record, const std::vector<std::string>& names);
