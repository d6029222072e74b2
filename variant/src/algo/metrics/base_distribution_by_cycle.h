// The "BaseDistributionByCycle" algo: for every cycle and read end, the
// percentage of the bases read in that cycle that were A, C, G, T and
// anything else (N).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

class BaseDistributionByCycleMetricsBuilder : public ReadMetricsFactory {
public:
    struct Options {
        bool aligned_reads_only = false;
        bool pf_reads_only = false;
    };
    explicit BaseDistributionByCycleMetricsBuilder(const Options& o) : options(o) {}
    ReadMetrics* create() override;
    Options options;
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
public:
    explicit BaseDistributionByCycleMetrics(const BaseDistributionByCycleMetricsBuilder::Options* o) : options(o) {}
    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    int64_t count() const override { return readCount; }

    const BaseDistributionByCycleMetricsBuilder::Options* options;
    // By base class 0 A, 1 C, 2 G, 3 T, 4 other; per cycle.
    std::array<std::vector<int64_t>, 5> firstBaseTallies, secondBaseTallies;
    std::vector<int64_t> firstBaseCounts, secondBaseCounts;
    int64_t readCount = 0;

private:
    void grow(size_t n);
};

class BaseDistributionByCycle : public ReadMetricsAlgo {
public:
    BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();

private:
    BaseDistributionByCycleMetricsBuilder::Options options;
};
