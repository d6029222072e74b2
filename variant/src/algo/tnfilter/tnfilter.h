// TNfilter: filters the calls of a tumor-normal somatic caller.
//
//   driver -r ref.fa --algo TNfilter -v calls.vcf.gz --tumor_sample T
//       [--normal_sample N] [filter options] out.vcf.gz
//
// The input is the caller's VCF with its statistics file (calls.vcf.gz.stats
// unless --input_stats names another; its "callable" line is used).  Every
// registered tumor-normal filter (tnfilter_registry.h) is enabled unless
// --disable_filter names it.  Before the traversal init() reads the whole
// VCF three times on the thread pool: twice so that the learning filters fit
// their models, and once more to collect every ALT allele's combined
// artefact probability, from which the threshold is chosen (--threshold_
// strategy).  The traversal then writes every record again, each exactly
// once and in order, with FILTER decided from the filters' results and the
// per-allele status INFO AS_FilterStatus; the statistics file
// (out.vcf.gz.stats unless --output_stats) gives the threshold, the
// expected FDR and sensitivity and each filter's share of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/tnfilter/somatic_clustering.h"
#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/tnfilter/tnfilter_threshold.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

// What the filters' results make of one record: FILTER and the per-allele
// status text (empty for a record without ALT alleles: no AS_FilterStatus).
struct TNFilterDecision {
    std::set<std::string> filter;
    std::string status;
};

// The decision for a record with the given ALT alleles from every filter's
// probabilities at the clamped threshold t.
TNFilterDecision decideRecord(const std::vector<Allele>& alts,
                              const std::map<const TNFilter*, std::vector<double>>& probs, double t);

// Per kind the largest probability of each of n ALT alleles, and the
// combined probability 1 - prod over kinds (1 - max).
void combineProbabilities(const std::map<const TNFilter*, std::vector<double>>& probs, size_t n,
                          std::vector<std::vector<double>>& kindMax, std::vector<double>& combined);

class TNFilterAlgo : public Algo {
public:
    class Engine;
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string tempPath;
        TNFilterStats stats;
    };

    TNFilterAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~TNFilterAlgo() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addStats(Stats& stats) override;

    bool debug = false;
    std::string inputPath;
    std::string outputPath;
    std::string inputStatsPath;
    std::string outputStatsPath;
    std::string tumorSample;
    std::string normalSample;
    VCFHeader header;
    std::unique_ptr<VCFCache> reader;
    std::unique_ptr<VCFWriter> writer; // null until init() is done: engines learn
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::unique_ptr<TNFilter>> filters; // ascending name order
    std::map<std::string, std::string> inputStats;
    double callable = 0;
    std::unique_ptr<SomaticClustering> clustering;
    TNFilterThreshold threshold;
    TNFilterStats stats;
    std::string commandLineText;

    // Option parsing state: the enabled filters and the texts of each
    // filter's options, read by its rows when the filter is built.
    std::set<std::string> enabled;
    std::map<std::string, TNFilterOptions> filterOptions;

private:
    void learningPasses();
};
