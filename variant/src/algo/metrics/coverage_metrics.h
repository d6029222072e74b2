// The "CoverageMetrics" algo: depth of coverage.  One line per counted
// reference locus in the per-locus file (total depth, average depth per
// partition, depth of every group of read groups), and per partition of the
// read groups (by sample, read group, library, platform or center) depth
// histograms and statistics over the whole run ("summary", "statistics",
// cumulative tables), per region of the traversal ("interval_summary",
// "interval_statistics") and per gene of a RefSeq table ("gene_summary").
//
// Every worker writes the lines of its piece to a temporary file and counts
// the piece's histograms; output() appends the piece files to the per-locus
// file in genome order and adds the counts up, so no line is ever held in
// memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/metrics/coverage_accumulator.h"
#include "algo/frame/part_file.h"
#include "readdata/read.h"

class RefSeqTable;
struct ExonSegment;

struct CoverageOptions {
    int32_t minMapQual = -1;
    int32_t maxMapQual = INT32_MAX;
    int32_t minBaseQual = -1;
    int32_t maxBaseQual = 127;
    int32_t countType = 0; // overlapping mates: 0 both, 1 once, 2 once where they agree
    bool overlappingTranscriptCountMultiple = false;
    bool printBaseCounts = false;
    bool omitBaseOutput = false;
    bool omitLocusStat = false;
    bool omitIntervalStat = false;
    bool omitSampleStat = false;
    bool includeRefN = false;
    bool ignoreDelSites = false;
    bool includeDel = false;
    int32_t readFlagMask = 0x320704;
};

class CoverageMetrics : public Algo {
public:
    // One partition of the read groups, its groups in GroupKey order.
    struct Partition {
        PartitionMask mask = 0;
        std::string name;
        std::vector<GroupKey> groups;
        std::vector<std::string> groupNames;
        std::vector<int32_t> groupOf; // read-group index -> group ordinal
        size_t offset = 0;            // of its first group among all groups
    };

    // A piece's (or one gene entry's) counts in flat arrays over all groups
    // of all partitions; loci at depth 0 are booked when it is converted.
    struct FlatCoverage {
        int64_t loci = 0, depthSum = 0;
        std::vector<int64_t> bins, groupSum, nonzero;
        std::vector<int64_t> rankBins, rankNonzero;
        void reset(size_t groups, size_t binCount, bool ranks);
    };

    class Result : public Algo::Result {
    public:
        std::string pieceFile;
        CoverageAccumulator coverage;
        std::vector<std::pair<uint32_t, CoverageAccumulator>> genes; // gene entry index, counts
        uint64_t bytes = 1024;
        uint64_t size() const override { return bytes; }
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, CoverageMetrics* algo);
        ~Engine() override;
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> result() override;

    private:
        struct Seg {
            int32_t type, sloc, eloc, soff;
        };
        bool startSegments(const Read* r, Read::SegmentIter& it, Locus from, Locus to) const;
        static bool nextSeg(const Read* r, Read::SegmentIter& it, Seg& s);
        void countReads(const std::list<Read*>& reads, Locus from, Locus to);
        void countMatePairs(const std::list<Read*>& pairs, Locus from, Locus to);
        void countSegment(const Read* r, const Seg& s, int32_t from, int32_t to);
        void countAgreeingOverlap(const Read* a, const Seg& sa, const Read* b, const Seg& sb, int32_t from, int32_t to);
        LocusCounts* countsOf(const Read* r);
        void addLocus(FlatCoverage& f, int64_t total, bool ranks);
        void appendLine(const char* contig, Locus p, int64_t total);
        void convert(FlatCoverage& f, CoverageAccumulator& out) const;
        FlatCoverage& geneEntry(uint32_t index);

        CoverageMetrics* owner;
        const CoverageOptions& options;
        std::vector<char> ref;
        Locus stepStart = 0;
        std::vector<std::vector<LocusCounts>> readCounts; // per read group, per locus of the step
        std::vector<char> active;
        std::vector<int32_t> activeList;
        std::vector<int64_t> groupDepth;
        std::vector<LocusCounts> groupCounts;
        std::vector<int64_t> rankScratch;
        FlatCoverage piece;
        std::map<uint32_t, FlatCoverage> genes;
        const std::vector<ExonSegment>* segments = nullptr;
        size_t segment = 0;
        uint32_t targetsOf = UINT32_MAX; // the segment whose targets are in `targets`
        std::vector<FlatCoverage*> targets;
        std::vector<char> fileBuffer; // the piece file's stdio buffer: outlives it
        PieceFile pieceFile;          // the per-locus lines of the piece
        std::string text;
    };

    CoverageMetrics(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~CoverageMetrics() override;
    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    const std::vector<Partition>& getPartitions() const { return parts; }
    const HistogramLayout& getLayout() const { return layout; }
    const std::vector<int32_t>& thresholds() const { return covThresh; }
    const std::vector<std::vector<std::string>>& getKindNames() const { return kindNames; }

    // Parses one partition value (comma-separated kind names) into its mask.
    static PartitionMask parsePartition(const std::string& name, const std::string& value);

private:
    std::string tableFileName(PartitionMask mask, const char* suffix) const;
    std::string groupName(const GroupKey& g) const;
    void flushRegion(const Interval& region, const CoverageAccumulator& a);
    void writeSummary();
    void writeStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void writeGeneSummary();
    // Groups line parts shared by the interval and gene summaries.
    std::string summaryHeader(const char* first, const std::map<GroupKey, GroupDepthHistogram>& groups) const;
    std::string summaryGroups(const std::map<GroupKey, GroupDepthHistogram>& groups, int64_t loci,
                              bool groupLoci) const;
    // An accumulator holding every group of every partition, zero counts.
    CoverageAccumulator emptyAccumulator(bool withBins) const;
    void writeTable(const std::string& path, const std::string& text) const;
    void writeLocus(const char* data, size_t n);

    CoverageOptions options;
    std::vector<std::map<std::string, int32_t>> kindMaps;
    std::vector<std::vector<std::string>> kindNames;
    std::vector<ReadGroupKey> readGroupKeys;
    std::vector<PartitionMask> partitionMasks; // ascending
    std::vector<Partition> parts;
    size_t groupCount = 0;
    std::vector<int32_t> covThresh;
    std::set<PartitionMask> partitionSet; // the "partition" options
    HistogramLayout layout;
    CoverageAccumulator total, current;
    std::unique_ptr<Interval> currentRegion;
    std::string currentContig; // the name currentRegion points to
    struct OpenTable {
        std::string path;
        FILE* file = nullptr;
    };
    std::map<PartitionMask, OpenTable> intervalSummaryFiles;
    std::map<PartitionMask, std::vector<DepthHistogram>> intervalRanks;
    std::unique_ptr<RefSeqTable> geneTable;
    std::vector<GeneCoverage> genes;
    std::map<std::string, std::vector<ExonSegment>> exonSegments;
    std::string outputPath;
    std::string locusWritten; // where the per-locus table is written until the run ends
    std::string locusHeader;  // its header line, written when the run starts
    int locusFd = -1;
    std::string contigText; // scratch

    friend class Engine;
};
