// The "InsertSizeMetricAlgo" algo: the insert size distribution of read
// pairs for the orientations FR, TANDEM and RF, with a summary row for every
// orientation holding more than 5% of the pairs and a histogram table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    ReadMetrics* create() override;
};

enum PairOrientation { FR = 0, TANDEM = 1, RF = 2 };

struct InsertSizeStats {
    int64_t readPairs = 0;
    int64_t maxInsertSize = 0;
    int64_t minInsertSize = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    int64_t widths[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; // 10% ... 90%, 99%
};

class InsertSizeMetric : public ReadMetrics {
public:
    typedef std::map<int64_t, int64_t> Histogram; // |insert size| -> pairs

    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int nType() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    int64_t count() const override { return totalPairs; }

    // The statistics of one histogram (not empty); trims it in place.
    void computeStats(Histogram& h, int64_t count, InsertSizeStats& s) const;

    Histogram histograms[3]; // by PairOrientation
    int64_t counts[3] = {0, 0, 0};
    int64_t totalPairs = 0;
    InsertSizeStats stats[3];
    double deviations = 10.0;
    double minimumPct = 0.05;

private:
    bool reported(int o) const;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
};
