// The "GCBias" algo: how read coverage depends on the GC content of the
// reference.
//
// Every reference window of 100 bases (one starting at each position) gets a
// GC percentage, 0 to 100, or none when it holds more than four N bases.  A
// read is counted at the GC percentage of the window at its 5' end, with its
// length and its mismatching, inserted and deleted bases.  All counts are kept
// per accumulation category: all reads, and optionally each sample, library
// and read group (platform unit), each optionally also for non-duplicate
// reads only.  finish() writes a detail table (one row per category and GC
// percentage) to the output file and a summary table (one row per category)
// to the file of the `summary` option.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"

// One accumulation unit.
struct GCBiasCategory {
    std::string level; // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
    bool uniqueOnly = false;
    std::string name; // "All Reads", or the sample, library or read group
};

struct GCBiasOptions {
    int32_t windowSize = 100;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> accumLevels{"ALL_READS"};
    const std::vector<GCBiasCategory>* categories = nullptr;
};

struct GCBiasDetailRow {
    int32_t gc = 0;
    int64_t windows = 0;
    int64_t readStarts = 0;
    int32_t meanBaseQuality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

// Counters and results of one category; arrays are indexed by GC percentage.
struct GCBiasCounts {
    static constexpr int kBins = 101;
    std::array<int64_t, kBins> windows{};
    std::array<int64_t, kBins> readStarts{};
    std::array<int64_t, kBins> bases{};
    std::array<int64_t, kBins> errors{};
    int64_t totalClusters = 0;
    int64_t alignedReads = 0;

    std::vector<GCBiasDetailRow> detailRows;
    double atDropout = 0;
    double gcDropout = 0;
    // GC 0-19, 20-39, 40-59, 60-79, 80-100.
    std::array<double, 5> normalizedCoverageBands{};

    void add(const GCBiasCounts& other);
    void clear();
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    explicit GCBiasMetricMetricBuilder(const GCBiasOptions& o) : options(o) {}
    ReadMetrics* create() override;
    GCBiasOptions options;
};

class GCBiasMetric : public ReadMetrics {
public:
    explicit GCBiasMetric(const GCBiasOptions* o);

    // The GC-bias engine counts into the instance itself; these throw.
    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    void handleRead(const BAMRead* read, const BAMRead* mate, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
    int64_t count() const override { return 0; }

    void getSummaryTitle(std::string& title) const;
    void getSummaryOutputs(std::vector<std::string>& rows) const;

    // The results of one category: -1 finalised before, 0 no reads (not
    // reported), 1 done.
    int finalizeCategory(size_t i);

    const GCBiasOptions* options;
    std::vector<GCBiasCounts> counts; // one per category, in category order
    std::vector<int32_t> finalized;   // 1: the category is reported

private:
    // "Level\tREADS_USED" and "\tSAMPLE\tLIBRARY\tREAD_GROUP" of a category.
    std::string rowHead(size_t i) const;
    std::string rowTail(size_t i) const;
};

// GC percentage of the window of `window` bases from text: -1 when it holds
// more than four N bases.  Bytes other than C, G and N count as neither.
// gc and n receive the window's counts of C or G and of N bases.
int32_t windowGcValue(const char* text, int32_t window, int32_t& gc, int32_t& n);

// Mismatching (case ignored), inserted and deleted bases of a read against
// text, whose first byte is reference position s; only the part of the read
// inside the text is compared.
int64_t countMismatchesWithInsDel(const Read* read, const std::string& text, Locus s);

class GCBias : public ReadMetricsAlgo {
public:
    class Engine : public ReadMetricsAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, GCBias* algo);
        ReadWindow prepare() override;
        // Every step reaches processReads, with or without reads: the step's
        // windows are counted either way.
        Locus exec(Locus from, Locus to) override;
        void processReads(std::vector<Read*>& reads, Locus refStart, Locus stepEnd, Locus refEnd) override;

    private:
        // GC of the window at i, text index k (rolling from the window at
        // i - 1 unless restart).
        int32_t windowGC(const std::string& text, size_t k, int32_t w);

        // GC value of the window starting at each position from
        // gcValuesStart on; -1: no value (too many N, or never computed).
        std::vector<int8_t> gcValues;
        Locus gcValuesStart = 0;
        Locus nextWindow = 0; // the window the rolling counts lead to
        int32_t nCount = 0;
        int32_t gcCount = 0;
        char firstBase = 0;
        bool restart = true;
        bool pieceStart = true;
        std::string text;
        // Categories matching the reads of each read group (null: none).
        std::unordered_map<const struct ReadGroup*, std::vector<uint32_t>> groupCategories;
    };

    GCBias(const AlgoContext& ctx, int argc, char** argv);
    ~GCBias() override;
    static const AlgoSpec& spec();

    void finish() override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // The category list of the options and the read groups of the merged
    // header (null: no read groups).
    static std::vector<GCBiasCategory> buildCategories(const GCBiasOptions& options,
                                                       const std::vector<struct ReadGroup>* readGroups);

    GCBiasOptions options;
    std::string summaryPath;
    FILE* summaryFile = nullptr;
    std::vector<GCBiasCategory> categories;
};
