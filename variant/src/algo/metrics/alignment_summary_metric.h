// The alignment summary of a set of reads: how many there are, passed the
// platform's checks (PF), are noise, adapter or aligned reads, how well the
// aligned bases agree with the reference, indels, chimeric pairs, strand
// balance and the cycles where no-calls and mismatches pile up.  One table of
// one row with 21 columns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    struct Settings {
        const std::vector<std::string>* adapterKmers = nullptr;
        bool hasReference = true;
        int32_t maxInsertSize = 100000;
        // Bisulfite data: a C read as T on the forward strand and a G read
        // as A on the reverse strand are conversions, neither matches nor
        // mismatches.  Off: every difference is a mismatch.
        bool bisulfite = false;
    };

    // Adapter k-mers: every 16-letter window (with fewer than two 'N') of
    // every adapter of at least 16 letters, and its reverse complement.
    AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool hasReference, int32_t maxInsertSize,
                                  bool bisulfite);
    ReadMetrics* create() override;

    const Settings* getSettings() const { return &settings; }
    const std::vector<std::string>& kmers() const { return adapterKmers; }

    static constexpr int kAdapterMatchLength = 16;

private:
    std::vector<std::string> adapterKmers;
    Settings settings;
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder::Settings* settings) : settings(settings) {}

    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    int64_t count() const override { return TOTAL_READS; }
    bool needsReference() const override { return true; }

    // Whether the first 16 stored bases differ from some k-mer in at most one
    // position.
    static bool isAdapter(const char* bases, int len, const std::vector<std::string>& kmers);

    const AlignmentSummaryMetricBuilder::Settings* settings;

    int64_t adapterReads = 0;
    int64_t forwardReads = 0;
    int64_t chimeraCandidates = 0;
    int64_t chimeras = 0;
    int64_t totalBases = 0;
    int64_t indelElements = 0;
    int64_t mismatches = 0;
    int64_t comparedBases = 0;
    int64_t hqComparedBases = 0;
    std::map<int32_t, int64_t> badCycles;           // cycle (from 1) -> count
    std::map<int64_t, int64_t> hqMismatchHistogram; // HQ mismatches of a read -> reads

    int64_t TOTAL_READS = 0;
    int64_t PF_READS = 0;
    double PCT_PF_READS = 0;
    int64_t PF_NOISE_READS = 0;
    int64_t PF_READS_ALIGNED = 0;
    double PCT_PF_READS_ALIGNED = 0;
    int64_t PF_ALIGNED_BASES = 0;
    int64_t PF_HQ_ALIGNED_READS = 0;
    int64_t PF_HQ_ALIGNED_BASES = 0;
    int64_t PF_HQ_ALIGNED_Q20_BASES = 0;
    double PF_HQ_MEDIAN_MISMATCHES = 0;
    double PF_MISMATCH_RATE = 0;
    double PF_HQ_ERROR_RATE = 0;
    double PF_INDEL_RATE = 0;
    double MEAN_READ_LENGTH = 0;
    int64_t READS_ALIGNED_IN_PAIRS = 0;
    double PCT_READS_ALIGNED_IN_PAIRS = 0;
    int64_t BAD_CYCLES = 0;
    double STRAND_BALANCE = 0;
    double PCT_CHIMERAS = 0;
    double PCT_ADAPTER = 0;
};
