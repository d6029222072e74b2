// The "WgsMetricsAlgo" algo: how deeply and evenly the reads cover the
// traversed reference.  Per position it counts the read bases that pass the
// read and base filters (the high-quality depth, capped at coverage_cap) and
// books every aligned base it leaves out in one of six exclusion counters;
// an unfiltered depth and base-quality histogram give the theoretical
// sensitivity to heterozygous SNPs.  One file: a summary table and a depth
// histogram.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/frame/algo.h"

class Read;
struct thread_coop;

struct WgsMetricsOptions {
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    int32_t coverageCap = 250;
    bool includeUnpaired = false;
    bool baseQualHistogram = false;
    int32_t sampleSize = 10000;
};

struct WgsStats {
    uint64_t genomeTerritory = 0;
    double meanCoverage = 0, sdCoverage = 0, medianCoverage = 0, madCoverage = 0;
    double excludedMapq = 0, excludedDupe = 0, excludedUnpaired = 0, excludedBaseq = 0, excludedOverlap = 0,
           excludedCapped = 0;
    double excludedTotal = 0;
    double depthAtLeast[14] = {0};
    double hetSnpSensitivity = 0, hetSnpQ = 0;
    std::vector<int64_t> unfilteredBaseqHistogram;
    std::vector<int64_t> unfilteredDepthHistogram;
    std::vector<int64_t> highQualityDepthHistogram;

    static const int kDepthThresholds[14];

    void clear() { *this = WgsStats(); }
    // Adds the counts (not the statistics) of another record.
    void add(const WgsStats& o);
    // Replaces the counts by the statistics (once, on the run's totals).
    // The sensitivity estimate runs on the pool when one is given.
    void summarize(const WgsMetricsOptions& options, thread_coop* pool = nullptr);
    // The summary title and line, the histogram title and rows.
    std::string text(const WgsMetricsOptions& options) const;
};

// The expected fraction of heterozygous sites called: quality weights w (by
// quality), depth distribution D (by depth), M Monte-Carlo samples per
// depth, log-odds threshold theta.
// The estimate is the same with or without a pool to share the sampling.
double theoreticalHetSensitivity(const std::vector<double>& w, const std::vector<double>& D, int32_t M, double theta,
                                 thread_coop* pool = nullptr);

class WgsMetricsAlgo : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, WgsMetricsAlgo* algo);
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> result() override;

    private:
        // A run of accepted reads of one name in a step: the first and the
        // last (indexes into accepted, chained by nextInSlot) and how many;
        // -2 for two reads apart.
        struct NameSlot {
            int32_t first, last, size;
        };

        const WgsMetricsOptions* options;
        WgsStats stats;
        // Scratch of one step, kept to save allocations.
        std::vector<char> ref;
        std::vector<uint8_t> territory;
        std::vector<Read*> fetched, accepted;
        std::vector<int32_t> unfiltered, depth, members;
        std::unordered_map<std::string_view, int32_t> nameSlot;
        std::vector<NameSlot> slots;
        std::vector<int32_t> nextInSlot, slotOf;
    };

    class Result : public Algo::Result {
    public:
        WgsStats stats;
    };

    WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~WgsMetricsAlgo() override;
    static const AlgoSpec& spec();
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    const WgsStats& totals() const { return stats; }

private:
    WgsMetricsOptions options;
    WgsStats stats;
    std::string outputPath;
    FILE* out = nullptr;
};
