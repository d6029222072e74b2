// TNModelTrain: trains the tumor-normal model from call sets labelled by
// truth sets.
//
//   driver -r ref.fa --algo TNModelTrain --param params.json [--seed 2046]
//
// The parameter file (JSON) names the pairs of truth and training VCFs
// ("TruthVCF", "InputVCF": comma-separated, pair i = truth i, input i), the
// model file to write ("Model_Params_File"), an optional tuning report
// ("Tuning_Info"), the feature expressions ("Features" for both classes, or
// "FeaturesSNP" and "FeaturesINDEL") and the forest settings
// ("Preset_Params": max_depth, min_sample_count, regression_accuracy,
// use_surrogates, max_categories, cal_var_importance, nactive_vars,
// max_num_of_tree_in_the_forest, forest_accuracy, Training_Percentage).
// No key of the file names anything but these inputs and outputs.
//
// During the pass every record of a training VCF becomes a feature vector of
// its class (SNP or INDEL), labelled 1 when its truth VCF holds each of its
// ALT alleles (both sides trimmed and left-aligned), else 0.  At the end each
// class's forest is grown tree by tree on the pool (every tree from a seed
// drawn from --seed, so the model depends on the seed only, not on the
// thread count), its cutoff chosen on a tuning part of the records (the
// best sensitivity + specificity - 1 over 0.02, 0.04, ..., 0.98), and the
// model file written.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/vmodel/variant_model.h"
#include "base/output_file.h"

class TNModelTrainAlgo : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        uint64_t size() const override { return modelResult ? modelResult->size() : 1024; }
        std::unique_ptr<VariantModel::Result> modelResult;
    };

    struct Settings : ForestParams {
        int32_t nactiveVars = -1; // below 1: ceil(sqrt(features))
        int32_t maxTrees = 100;
        float forestAccuracy = 0.0005f;
        float trainingPercentage = 1.0f;
    };

    TNModelTrainAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~TNModelTrainAlgo() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // Trains class c from the collected records (also for tests).
    void trainClass(size_t c);
    // Refuses a class without records, or without true or false calls.
    void checkClass(size_t c) const;
    // The document of the trained classes.
    std::string modelDocument() const;
    void writeModel() const;

    std::string paramPath;
    int32_t rngSeed = 2046;
    std::vector<std::string> truthVcfs, inputVcfs;
    std::string modelPath, tuningPath;
    bool tuningEnabled = false;
    std::vector<std::string> snpFeatures, indelFeatures;
    Settings params;
    std::vector<TNModel::ClassModel> classModels;
    std::vector<uint32_t> treeSeeds; // tree t of class c: t + maxTrees * c

private:
    void readParameterFile();
    // Sensitivity + specificity - 1 of each cutoff over rows.
    std::vector<float> evaluate(const RandomForest& forest, const FeatureMatrix& data, const std::vector<int32_t>& rows,
                                const std::vector<float>& cutoffs);
    template <class T>
    void report(const T& value)
    {
        if (tuningEnabled) tuningOut_ << value;
    }

    ModelSources sources_;
    std::vector<std::unique_ptr<VCFCache>> readers_;
    std::vector<std::unique_ptr<VCFHeader>> headers_;
    std::unique_ptr<TNModelTrain> model_;
    // The tuning report, staged in init() and completed only after the
    // model was written: a run that fails leaves no report looking done.
    OutputFile tuningFile_;
    std::ofstream tuningOut_;
    std::mt19937 shuffler_{1024};
};
