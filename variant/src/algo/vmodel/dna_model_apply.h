// DNAModelApply: rescores a DNAfocus call set with a germline
// gradient-boosting model.
//
//   driver -r ref.fa --algo DNAModelApply -m model.file -v calls.vcf.gz out.vcf.gz
//
// The model file holds one SNP and one indel booster (LightGBM model text)
// with their feature lists.  Every record gets one of four classes (0 false
// call, 1 one copy of its ALT allele, 2 two copies, 3 two different ALT
// alleles): the genotype of the first sample may be rewritten, a class 0
// record is marked with the filter "MLrejected", and every record carries
// the class-0 probability as INFO "ML_PROB".  Output records keep the
// input's order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/callbase/variant_call_output.h"
#include "algo/vmodel/dna_model_record.h"
#include "algo/vmodel/gbm_model_text.h"

class VCFCache;

class DNAModelApply : public VariantCallOutputAlgo {
public:
    class Engine;

    struct Model {
        std::string modelId;
        DNAModelData::SNPEncoders snpEncoders;
        DNAModelData::INDELEncoders indelEncoders;
        std::string snpModel;
        std::string indelModel;
        std::vector<std::string> snpFeatures;
        std::vector<std::string> indelFeatures;
        int32_t dbPresent = 0;
        bool hasRpaFeature = false;
        // The boosters, read once from the model texts and shared read-only
        // by every engine.
        GBMModelText snpBooster;
        GBMModelText indelBooster;
    };

    DNAModelApply(const AlgoContext& ctx, int argc, char** argv);
    ~DNAModelApply() override;
    static const AlgoSpec& spec();

    void init() override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addStats(Stats& stats) override;

    // Reads the model file named by modelPath into model, checked against
    // the input header.
    void loadModel();

    std::string vcfPath;
    std::string outputPath;
    std::string modelPath;
    std::string commandText; // the quoted command line of the header line
    std::unique_ptr<VCFCache> reader;
    Model model;
};

// The class and class-0 probability of each row of 4-value groups.
void splitPredictions(const std::vector<double>& predictions, std::vector<int32_t>& classes,
                      std::vector<double>& probabilities);

// The decision for one record: the genotype to write (empty: unchanged),
// whether the record is rejected, and its ML_PROB.
struct DNAModelDecision {
    std::string genotype;
    bool reject = false;
    double prob = 0;
};
// gt: the record's genotype text; own: the class and probability of its own
// row; mirrored: those of its mirrored row, when it has one.
DNAModelDecision decideGenotype(const std::string& gt, int32_t ownClass, double ownProb, bool hasMirror,
                                int32_t mirrorClass, double mirrorProb);
