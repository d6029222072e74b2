// The "QualityYield" algo: reads and bases read, passed the platform's checks
// (PF), at quality 20 and 30, and the quality-20-equivalent yield.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

class QualityYieldMetricsBuilder : public ReadMetricsFactory {
public:
    // Both default to false, so secondary and supplementary records are skipped unless these are
    // set.
    struct Options {
        bool include_secondary = false;
        bool include_supplementary = false;
    };
    explicit QualityYieldMetricsBuilder(const Options& o) : options(o) {}
    ReadMetrics* create() override;
    Options options;
};

// The field names are the output column names. Every field is a raw additive count until finalize.
class QualityYieldMetrics : public ReadMetrics {
public:
    explicit QualityYieldMetrics(const QualityYieldMetricsBuilder::Options* o) : options(o) {}
    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    // This counts QC-failed reads too, but not the skipped secondary or supplementary records.
    int64_t count() const override { return TOTAL_READS; }

    const QualityYieldMetricsBuilder::Options* options;
    int64_t TOTAL_READS = 0;
    int64_t PF_READS = 0;
    // Set only by finalize, as the truncated mean length.
    int64_t READ_LENGTH = 0;
    int64_t TOTAL_BASES = 0;
    int64_t PF_BASES = 0;
    int64_t Q20_BASES = 0;
    int64_t PF_Q20_BASES = 0;
    int64_t Q30_BASES = 0;
    int64_t PF_Q30_BASES = 0;
    // Both yields hold a quality sum until finalize divides it by 20.
    int64_t Q20_EQUIVALENT_YIELD = 0;
    int64_t PF_Q20_EQUIVALENT_YIELD = 0;
};

class QualityYield : public ReadMetricsAlgo {
public:
    QualityYield(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();

private:
    // The command-line options, copied into the builder by the constructor.
    QualityYieldMetricsBuilder::Options options;
};
