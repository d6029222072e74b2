// OrientationBias: learns, for one tumor sample, how often each kind of
// read-orientation artefact (damage seen on reads of one pair orientation
// only, such as oxidised G read as T on first-of-pair forward reads) occurs
// in each trinucleotide reference context, and writes the prior table that
// the orientation filter of TNfilter loads.
//
//   driver -r ref.fa -i tumor.bam --algo OrientationBias --tumor_sample T priors.tsv
//
// Engines count the tumor bases of every reference position by allele and
// pair orientation (orientation_evidence.cpp): reference-only positions and
// positions with one alternate read become counts per (key, depth); positions
// with two or more alternate reads become alt-table lines.  output() adds the
// counts into depth histograms and appends the lines; finish() folds every
// context onto its reverse-complement representative, fits the model by EM
// and writes the table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/orientation/orientation_contexts.h"

class AlgoReadCache;

class OrientationBias : public Algo {
public:
    class Engine;

    // One piece's evidence: exact depths, binned in output().
    class Result : public Algo::Result {
    public:
        std::vector<orientation::SiteStats> sites;                   // two or more alternate reads, in position order
        std::map<std::string, std::map<int32_t, int64_t>> refCounts; // context -> depth -> sites
        std::map<std::string, std::map<int32_t, int64_t>> altCounts; // alt key -> depth -> sites
        uint64_t size() const override;
    };

    OrientationBias(const AlgoContext& ctx, int argc, char** argv);
    ~OrientationBias() override;
    static const AlgoSpec& spec();

    void init() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    void finish() override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // Options.
    int32_t minBaseQual = 20;
    int32_t minMapQual = 20;
    int32_t minMedianMapQual = 50;
    int32_t maxDepth = 200;
    std::string tumorSample;
    float maxIndelRatio = 0.01f;
    std::string f1r2Stats;
    int32_t trimItrErrors = 1;
    int32_t readFlagMask = 0x360704;

    std::string outputPath;
    std::string refHistogramPath, altHistogramPath, altTablePath;
    int32_t tumorSampleIndex = -1; // of the merged read header
    orientation::DepthBins depthBins;
    orientation::HistogramSet refHistograms, altHistograms;
    AlgoReadCache* readView = nullptr;

private:
    FILE* altTable = nullptr;
};
