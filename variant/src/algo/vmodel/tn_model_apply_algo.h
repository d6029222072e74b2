// TNModelApply: rescores a tumor-normal call set with a tumor-normal model
// file.
//
//   driver -r ref.fa --algo TNModelApply --vcf calls.vcf.gz -m model.file out.vcf.gz
//
// Every record of the input is written again with INFO ML_PROB (the
// forest's probability, two decimals) and FILTER PASS (or its own filters)
// when the probability is above the cutoff of its class, MLrejected beside
// its filters otherwise.  At the end the output path and the count of
// passing records go to standard output.
#pragma once

#include <memory>
#include <string>

#include "algo/frame/algo.h"
#include "algo/vmodel/variant_model.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

class TNModelApplyAlgo : public Algo {
public:
    class Engine;
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string tempPath;
        std::unique_ptr<VariantModel::Result> modelResult;
    };

    TNModelApplyAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~TNModelApplyAlgo() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addStats(Stats& stats) override;

    std::string vcfPath;
    std::string outputPath;
    std::string modelPath;

private:
    std::unique_ptr<VCFCache> reader_;
    VCFHeader header_;
    ModelSources sources_;
    std::unique_ptr<TNModelApply> model_;
    std::unique_ptr<VCFWriter> writer_;
    std::string commandLine_;
};
