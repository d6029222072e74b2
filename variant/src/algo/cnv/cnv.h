// The "CNV" algo: copy number from targeted (or whole-genome) sequencing.
//
// It counts, for every target region and every sample of the input reads,
// the reads whose alignment overlaps the target (a read counts once for each
// target it overlaps), and writes the counts as a read-count table.  The
// counts either feed a panel of normals (create_pon), are normalised against
// one (pon), or are the whole result (create_coverage).  The targets come
// from an interval file (padded, merged and split), or from an earlier
// read-count table (coverage).
//
// init builds the targets (rows) and samples (columns); each worker's Engine
// counts the reads that start in its steps; output adds each piece's counts
// into the count matrix on the merger thread; finish writes the table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/cnv/matrix.h"

class IntervalList;
class PanelOfNormals;

class CNV : public Algo {
public:
    class Engine;

    // The counts of one piece: row -> one count per sample.
    struct Result : Algo::Result {
        std::map<int32_t, std::vector<int32_t>> counts;
    };

    // The targets of one contig as the engines walk them: sorted by start
    // (then stop), each with its row and the largest stop up to it.
    struct ContigTargets {
        std::vector<Target> targets;
        std::vector<int32_t> rows;
        std::vector<uint32_t> maxStop;
    };

    CNV(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~CNV() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // The targets of a contig, or null when it has none.
    const ContigTargets* getContigTargets(const char* contig) const;

    // Options.
    std::string outputPath;
    std::string targetWeightsFile;
    std::string targetFile;
    std::string ponFile;
    std::string coverageFile;
    int32_t targetPadding = 250;
    int32_t targetMinSplit = 500;
    bool createPon = false;
    bool createCoverage = false;
    double minMedianTargetPercentile = 25;
    double maxZeroSamplePercentile = 2;
    double maxZeroTargetPercentile = 5;
    double outlierMedianSamplePercentile = 2.5;
    double truncatePercentile = 0.1;
    int32_t numEigenSamples = -1;
    bool noQc = false;
    bool dumpPon = false;
    double alpha = 0.01;
    int32_t nperm = 10000;
    int32_t minTargetPerSegment = 2;
    int32_t kmax = 25;
    int32_t nmin = 200;
    double trim = 0.025;
    std::string undoSplits;
    double undoPrune = 0.05;
    int32_t undoSD = 3;
    double outlierCutoff = 0.1;
    double neutralThreshold = 2;
    double eta = 0.05; // of the segmentation; no option
    int32_t readFlagMask = 0x220604;

    // Run state.
    bool noBamInput = false;
    std::unique_ptr<IntervalList> targetIntervals;
    std::map<std::string, int32_t> targetIndex;
    std::vector<const Target*> targetList;
    std::map<std::string, ContigTargets> contigTargets;
    std::vector<const char*> sampleNames;
    std::map<std::string, int32_t> sampleIndex;
    // Column of each sample of the merged read header (by its index there);
    // -1 for a sample that is not counted.
    std::vector<int32_t> headerSampleColumn;
    int32_t numSamples = 0;
    int32_t numTargets = 0;
    std::unique_ptr<TargetWeightMatrix> countMatrix;
    std::unique_ptr<TargetWeightMatrix> coverageMatrix;
    // Panel creation: the quality-controlled log2 copy of countMatrix.
    std::unique_ptr<TargetWeightMatrix> qcMatrix;
    // The panel of normals: created at finish (create_pon; its matrices are
    // countMatrix and qcMatrix) or read from the pon file.
    std::unique_ptr<PanelOfNormals> panel;

private:
    void buildTargetsFromIntervals();
    void buildTargetsFromList();
    void buildSamples();
    // Panel creation from the count fractions of countMatrix, saved to the
    // output name (pon_creation.cpp).
    void createPanel();
    // Calling (cnv_calling.cpp): the panel read from the pon file in init,
    // and the segments of every sample of the counts, called and written to
    // the output name (one segment file for all samples).
    void loadPanel();
    void callCopyNumber(TargetWeightMatrix& matrix);
};
