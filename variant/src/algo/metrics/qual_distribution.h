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
        : options(o), qualityCounts(kLanes * kSlots, 0)
    {}
    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    int64_t count() const override { return readCount; }

    // Bases of quality q (0-127).
    int64_t bases(int q) const;

    // Four lanes of 129 counters, a base at offset i counted in lane i % 4 so
    // that runs of one quality do not wait on one counter; the last counter
    // of a lane takes the bases that have no bin (no-calls, values from 128).
    static constexpr int kLanes = 4, kSlots = 129;

    const QualityDistributionMetricBuilder::Options* options;
    std::vector<int64_t> qualityCounts; // lane l, slot s at l * kSlots + s
    int64_t readCount = 0;
};

class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
};
