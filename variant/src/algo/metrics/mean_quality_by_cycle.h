// The "MeanQualityByCycle" algo: the mean base quality of every sequencing
// cycle, first-end and second-end reads in separate cycle ranges of one table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

// Holds the options by value; each metric it creates reads them through a pointer into this
// builder.
class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
public:
    struct Options {
        bool aligned_reads_only = false;
        // Defaults to true, so QC-failed reads are skipped unless this is changed.
        bool pf_reads_only = true;
        bool oq_table = false; // the table of OQ qualities (kept empty)
    };
    explicit MeanQualityByCycleMetricBuilder(const Options& o) : options(o) {}
    ReadMetrics* create() override;
    Options options;
};

// Per-cycle accumulator. It is additive, so instances merged from engines give the same table as a
// single pass over all reads.
class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder::Options* o) : options(o) {}
    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    int64_t count() const override { return readCount; }

    // Points into the creating builder's Options.
    const MeanQualityByCycleMetricBuilder::Options* options;
    // Indexed by cycle from 0. The sums hold qualities below 128, and the counts hold the bases
    // that carried such a quality.
    std::vector<int64_t> firstQualitySums, secondQualitySums;
    std::vector<int64_t> firstBaseCounts, secondBaseCounts;
    // Reads that passed the flag filters, whether or not they carried qualities.
    int64_t readCount = 0;

private:
    // Resizes all four vectors to at least n, filling with zeros; it never shrinks them.
    void grow(size_t n);
};

class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
};
