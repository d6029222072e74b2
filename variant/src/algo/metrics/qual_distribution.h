// The "QualDistribution" algo: how many bases were read at each base quality
// value, no-calls left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
public:
    struct Options {
        bool aligned_reads_only = false;
        bool pf_reads_only = true;
        bool oq_table = false; // the table of OQ qualities (kept empty)
    };
    explicit QualityDistributionMetricBuilder(const Options& o) : options(o) {}
    ReadMetrics* create() override;
    Options options;
};

class QualityDistributionMetric : public ReadMetrics {
public:
    explicit QualityDistributionMetric(const QualityDistributionMetricBuilder::Options* o)
        : options(o), qualityCounts(128, 0)
    {}
    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    int64_t count() const override { return readCount; }

    const QualityDistributionMetricBuilder::Options* options;
    std::vector<int64_t> qualityCounts; // bin q: bases of quality q (0-127)
    int64_t readCount = 0;
};

class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
};
