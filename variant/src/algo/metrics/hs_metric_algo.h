// The "HsMetricAlgo" algo: how well a hybrid-selection (capture) experiment
// worked.  Aligned bases are classified as on, near (within 250 bases of) or
// off the baits; high-quality bases on the targets give every target base a
// depth, from which the target coverage, its evenness and its GC dependence
// follow; duplicates among the pairs near the baits give the library size and
// the cost of deeper coverage goals.  One metrics file: the summary row, then
// the histogram of target depths and of on-target base qualities.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"
#include "readdata/interval/interval.h"

struct HsMetricOptions {
    int32_t nearDistance = 250;
    int32_t min_map_qual = 20;
    int32_t min_base_qual = 20;
    bool clip_overlapping_reads = true;
    int32_t coverage_cap = 200; // 1 to 32767
};

// Contig name -> its intervals, sorted, merged, none empty.  A target is
// identified by the address of its record, so every metric of one run shares
// one table.
typedef std::map<std::string, std::vector<NamedInterval>> TargetTable;

struct BaitSetInfo {
    std::string name;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    // Per contig, the GC fraction of each target, in table order.
    std::map<std::string, std::vector<double>> targetGc;
};

class HsMetricBuilder : public ReadMetricsFactory {
public:
    HsMetricBuilder(const HsMetricOptions& o, const BaitSetInfo& b, TargetTable t, TargetTable ba, int64_t nt,
                    int64_t nb)
        : options(o), baitSet(b), targets(std::move(t)), baits(std::move(ba)), nTargets(nt), nBaits(nb)
    {}
    ReadMetrics* create() override;

    HsMetricOptions options;
    BaitSetInfo baitSet;
    TargetTable targets;
    TargetTable baits;
    int64_t nTargets;
    int64_t nBaits;
};

// The counters of one piece (or, merged, of the run) and the first half of
// the summary.
class TargetMetric : public ReadMetrics {
public:
    explicit TargetMetric(const HsMetricBuilder& builder);

    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override;
    using ReadMetrics::handleRead;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int64_t count() const override { return TOTAL_READS; }

    // Records of `records` whose span, widened by margin on both sides,
    // overlaps [s, e); the cursor moves forward past records ending before s.
    static void collectOverlaps(Locus s, Locus e, const std::vector<NamedInterval>& records, int32_t& cursor,
                                int32_t margin, std::vector<const NamedInterval*>& out);
    // Reference bases of the read at or after its mate's start, when this
    // read is the one whose end is clipped (it starts first, or starts with
    // its mate and is the second of the pair).
    static int64_t countMateOverlap(const Read* read);

    const HsMetricOptions* options;
    const BaitSetInfo* baitSet;
    const TargetTable* targets;
    int64_t nTargets;
    const TargetTable* baits;
    int64_t nBaits;

    int64_t TOTAL_READS = 0;
    int64_t PF_READS = 0;
    int64_t pfBases = 0;
    int64_t PF_UNIQUE_READS = 0;
    int64_t selectedPairs = 0;
    int64_t selectedUniquePairs = 0;
    int64_t PF_UQ_READS_ALIGNED = 0;
    int64_t PF_UQ_BASES_ALIGNED = 0;
    int64_t ON_BAIT_BASES = 0;
    int64_t NEAR_BAIT_BASES = 0;
    int64_t OFF_BAIT_BASES = 0;
    int64_t ON_TARGET_BASES = 0;
    int64_t onTargetPairedBases = 0;
    // High-quality depth of every base of each target that received any.
    std::map<const NamedInterval*, std::vector<int32_t>> hqDepth;
    std::vector<int64_t> baseQualityHistogram; // 256 entries, by base quality
    std::vector<int64_t> coverageHistogram;    // coverage_cap + 1 entries

    double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0, PCT_SELECTED_BASES = 0, PCT_OFF_BAIT = 0,
           ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0, MEAN_TARGET_COVERAGE = 0,
           ZERO_CVG_TARGETS_PCT = 0;
    int64_t PF_BASES_ALIGNED = 0;
    // Numbers of excluded bases while counting, fractions after finalize.
    double PCT_EXC_DUPE = 0, PCT_EXC_MAPQ = 0, PCT_EXC_BASEQ = 0, PCT_EXC_OVERLAP = 0, PCT_EXC_OFF_TARGET = 0;
    double FOLD_80_BASE_PENALTY = 0;
    double PCT_TARGET_BASES[8] = {}; // 1, 2, 10, 20, 30, 40, 50, 100X
    double AT_DROPOUT = 0, GC_DROPOUT = 0;

    int32_t targetCursor = 0;
    int32_t baitCursor = 0;

protected:
    void computeTargetCoverage();
    void computeGcDropout();

private:
    // The contig whose records the cursors walk.
    const char* cursorContig = nullptr;
    const std::vector<NamedInterval>* contigTargets = nullptr;
    const std::vector<NamedInterval>* contigBaits = nullptr;
    std::vector<const NamedInterval*> targetHits, baitHits;
};

class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;
    void finalize() override;
    int nType() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;

    // Library size from pairs and their non-duplicates: 0 without
    // duplicates; -1 (with a warning) when the counts admit no estimate.
    static int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);
    // Sequencing cost of reaching `goal`-fold coverage; -1 when it cannot
    // be computed.
    double hsPenaltyAt(int64_t librarySize, int goal) const;

    double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
    int64_t HS_LIBRARY_SIZE = 0;
    double HS_PENALTY[6] = {}; // 10, 20, 30, 40, 50, 100X
};

class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~HsMetricAlgo() override;
    static const AlgoSpec& spec();

    // The bait set's name from its file name: cut before the last '.', then
    // after the last '/'.
    static std::string baitSetName(const std::string& path);

private:
    HsMetricOptions options;
    std::string targetsPath, baitsPath;
    std::unique_ptr<IntervalList> targetList;
    std::unique_ptr<IntervalList> baitList;
};
