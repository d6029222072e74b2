// ContaminationAssessment: estimates the fraction of a sample's reads that
// come from another person, from the bases shown at population variant
// sites where the sample itself is homozygous for the minor allele.
//
//   driver -r ref.fa -i sample.bam --algo ContaminationAssessment
//       --pop_vcf population.vcf.gz --genotype_vcf sample.vcf.gz report.txt
//
// Engines gather the pileups of the event sites of each step and turn them
// into per-category site records (the likelihood over the contamination
// grid, the counts); output merges them in genome order and appends each
// piece's base report lines; finish trims, sums and writes the report.  When
// nothing usable is found, the run still ends normally (outputs closed,
// temporary files removed) and then exits with status 1 to 4.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/contamination/contamination_estimate.h"

class VCFCache;
class Read;

class ContaminationAssessment : public Algo {
public:
    enum Type : int32_t { SAMPLE = 0, READGROUP = 1, META = 2 };

    // Counters and site records of a piece, or of the whole run.
    class Result : public Algo::Result {
    public:
        std::string path; // the piece's base report file, empty without one
        uint64_t basesVisited = 0;
        uint64_t populationRecords = 0; // one-base REF and ALT, where reads are
        uint64_t populationSites = 0;   // ... of them with the population's entry
        uint64_t homVarSites = 0;
        uint64_t coveredSites = 0;
        uint64_t siteRecords = 0;
        std::vector<contamination::CategorySites> categories;
        uint64_t size() const override;
    };

    class Engine;

    ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~ContaminationAssessment() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // The number of categories and the name of one (from the merged read
    // header of the run).
    int32_t categoryCount() const;
    std::string categoryName(int32_t c) const;
    // The category of a read, or -1 when it has none (no read group).
    int32_t categoryOf(const Read* r) const;

    // Options.
    std::string popVcfPath;
    std::string genotypeVcfPath;
    int32_t genotypeSample = -1;
    std::string outputPath;
    std::string baseReportPath;
    int32_t debugLevel = 0;
    int32_t type = META;
    int32_t minBaseQual = 20;
    int32_t minMapQual = 20;
    double trimFraction = 0.01;
    double trimThreshold = 0.95;
    double precision = 0.1;
    int32_t minBaseCount = 500;
    std::string population = "CEU";
    int32_t trimInterval = 0;
    int32_t minDepth = 0;
    int32_t minGenotypeDepth = 50;
    double minGenotypeRatio = 0.8;
    double minUgLikelihood = 5.0;
    int32_t readFlagMask = 0x320704;
    int gridPoints = 1001;

    std::unique_ptr<VCFCache> populationCache;
    std::unique_ptr<VCFCache> genotypeCache;

private:
    FILE* baseReport = nullptr;
    std::unique_ptr<Result> total;
};
