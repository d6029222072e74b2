// ContaminationModel: estimates the fraction of a tumor's reads that come
// from another individual, and cuts the tumor genome into segments of
// constant minor allele fraction, from the reads at common germline sites of
// a population VCF (INFO AF).
//
//   driver -r ref.fa -i tumor.bam [-i normal.bam] --algo ContaminationModel
//       --tumor_sample T [--normal_sample N] -v population.vcf.gz
//       [--tumor_segments segments.tsv] contamination.tsv
//
// Engines pile up the tumor (and normal) reads at the sites whose population
// allele frequency lies between min_af and max_af; finish drops sites of
// unusual depth, segments each contig's heterozygous sites by their folded
// alt fraction, fits each segment's minor allele fraction and the
// contamination, and estimates the contamination from the reads showing the
// other allele at homozygous sites (chosen from the normal when there is one).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/contamination/kernel_segmentation.h"
#include "readdata/vcf/vcf_header.h"

class VCFCache;

class ContaminationModel : public Algo {
public:
    // One sample's counts at one population site.
    struct PileupRecord {
        std::string contig;
        uint32_t position = 0; // 0-based
        double alleleFrequency = 0;
        int32_t refCount = 0;
        int32_t altCount = 0;
        int32_t otherAltCount = 0;
        int32_t depth = 0; // set by the depth filter
        int32_t lowQualityCount = 0;
        double altFraction() const { return double(altCount) / double(depth); }
    };

    // The heterozygous sites of a contig cut by their folded alt fraction.
    class ContaminationSegmentation : public KernelSegmentation<PileupRecord> {
    public:
        ContaminationSegmentation();
        double kernel(const PileupRecord& a, const PileupRecord& b) const override;

        double hetLow = 0.1, hetHigh = 0.9, variance = 0.025;
        std::vector<std::vector<PileupRecord>> recordSegments;
    };

    // One sample's model: error rate, segments and their minor allele
    // fractions, contamination and its error.
    class Contamination {
    public:
        explicit Contamination(const std::vector<PileupRecord>& records);

        std::vector<double> genotypeValues(const PileupRecord& r, double c, double m) const;
        double logLikelihood(const std::vector<PileupRecord>& records, double c, double m) const;
        double selectedLogLikelihood(double c, const std::vector<size_t>& segments) const;
        void fit();
        // The final estimate; counts: the object whose records are counted
        // (this one in tumor-only runs, the tumor's when this is the normal's).
        void estimate(const Contamination& counts);

        std::vector<PileupRecord> records;
        double errorRate = 0;
        int32_t alternations = 3;
        std::vector<double> startingPoints{0.02, 0.05, 0.1, 0.2};
        ContaminationSegmentation segmentation;
        std::vector<double> minorFractions;
        double contamination = 0.0;
        double error = 1.0;
        // The estimate's ratio before it is held at 1 (more foreign reads
        // at the chosen sites than their population frequencies allow).
        double countedContamination = 0.0;

    private:
        double fitContamination() const;
    };

    class Result : public Algo::Result {
    public:
        std::vector<PileupRecord> tumor, normal;
        uint64_t size() const override;
    };
    class Engine;

    ContaminationModel(const AlgoContext& ctx, int argc, char** argv);
    ~ContaminationModel() override;
    static const AlgoSpec& spec();

    void init() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    void finish() override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // Keeps the records whose depth lies between 0.5 x the median and 3 x
    // the mean of the depths above minDepth (and above minDepth).
    static void filterDepth(std::vector<PileupRecord>& records, int32_t minDepth);
    // Says on stderr when the final estimate had to be held at 1.
    void warnHeldAtOne(const Contamination& fitted) const;
    // The tables (see the README): false when a write failed.
    static bool writePileup(FILE* out, const std::string& sample, const std::vector<PileupRecord>& records);
    static bool writeSegments(const Contamination& tumor, const std::string& sample, FILE* out);
    static bool writeContamination(const Contamination& fitted, const std::string& sample, FILE* out);

    // Options.
    std::string outputPath, normalPileupPath, tumorPileupPath, tumorSegmentsPath, vcfPath;
    int32_t minDepth = 10;
    int32_t readFlagMask = 0x7F0F04;
    int32_t minBaseQual = 0;
    int32_t minMapQual = 50;
    std::string tumorSample, normalSample;
    double minAF = 0.01, maxAF = 0.2;

    int32_t tumorIndex = -1, normalIndex = -1; // sample indexes of the merged read header
    std::unique_ptr<VCFCache> population;
    VCFHeader populationHeader;
    std::vector<PileupRecord> tumorRecords, normalRecords;
    // SNV records of the population VCF met by the engines with and without
    // an AF value.
    std::atomic<uint64_t> sitesWithAF{0}, sitesWithoutAF{0};
};
