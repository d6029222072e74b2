// The "AlignmentStat" algo: the alignment summary of the reads split by read
// category (FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR, UNPAIRED).
#pragma once

#include <string>
#include <vector>

#include "algo/metrics/alignment_summary_metric.h"
#include "algo/metrics/multi_level_metrics.h"
#include "algo/metrics/read_metrics_algo.h"

class MultiCategoryAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategoryAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool hasReference)
        : builder(adapters, hasReference, 100000, false)
    {}
    ReadMetrics* create() override
    {
        return new MultiCategoryReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>(builder);
    }

private:
    AlignmentSummaryMetricBuilder builder;
};

class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();

    // The six Illumina adapters used without the adapter_seq option.
    static const std::vector<std::string>& defaultAdapters();

private:
    std::vector<std::string> adapters = defaultAdapters();
};
