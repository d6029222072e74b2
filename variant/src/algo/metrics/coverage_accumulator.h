// The records of CoverageMetrics: partitions of the read groups, depth
// histograms over a bin layout, and the accumulator that adds them up per
// piece, per region, per gene and for the whole run; with the statistics the
// coverage tables print from a histogram.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The OR of the kind bits (1 sample, 2 readgroup, 4 library, 8 platform,
// 16 center): one partition of the read groups.
typedef int32_t PartitionMask;

enum : int { kPartitionKinds = 5 };

// The long names ("sample", ...) of the set bits in kind order joined by
// "_"; "" for mask 0.
std::string partitionName(PartitionMask mask);

// A read group's value indices per kind (-1: the attribute is absent).
struct ReadGroupKey {
    int32_t v[kPartitionKinds] = {-1, -1, -1, -1, -1};
};

// One group of a partition: the read groups that agree on the mask's kinds,
// represented by the key of the first of them.
struct GroupKey {
    const ReadGroupKey* key = nullptr;
    PartitionMask mask = 0;
    bool operator<(const GroupKey& o) const;
};

// Depth, then the counts of A, C, G, T, N and D at one locus.
struct LocusCounts {
    int32_t c[7] = {0, 0, 0, 0, 0, 0, 0};
};

// The bins of the depth histograms: bounds[i] is the lowest depth of bin i;
// the last bin holds the depths at or above high.
struct HistogramLayout {
    int32_t low = 1, high = 500, binCount = 499, scale = 1; // scale 1 log, 0 linear
    std::vector<int32_t> bounds;
    std::vector<int16_t> binOfDepth;

    // Fills bounds and binOfDepth from low, high, binCount and scale, which
    // the caller has checked (0 <= low < high, binCount >= 1).
    void build();
    size_t size() const { return bounds.size(); }
    // Bin of a depth or threshold (0 below 0, the last bin from high on).
    size_t binOf(int64_t d) const
    {
        if (d < 0) return 0;
        if (d >= high) return bounds.size() - 1;
        return static_cast<size_t>(binOfDepth[static_cast<size_t>(d)]);
    }
    // bounds[i], or high past the end.
    int32_t bound(size_t i) const { return i < bounds.size() ? bounds[i] : high; }
};

struct DepthHistogram {
    std::vector<int64_t> bins; // empty until first used
    int64_t loci = 0;
    const HistogramLayout* layout = nullptr;

    // Adds x bin by bin (an empty histogram takes a copy).
    void add(const DepthHistogram& x);
};

struct GroupDepthHistogram : DepthHistogram {
    int64_t depthSum = 0;
};

struct CoverageAccumulator {
    int64_t loci = 0;
    int64_t depthSum = 0;
    // Per partition and group: the group's depth at every counted locus.
    std::map<PartitionMask, std::map<GroupKey, GroupDepthHistogram>> groups;
    // Per partition, element j: the (j+1)-th largest group depth per locus.
    std::map<PartitionMask, std::vector<DepthHistogram>> ranks;

    void merge(const CoverageAccumulator& o);
};

struct GeneCoverage {
    CoverageAccumulator coverage;
    std::string name;
};

namespace coverage {

// The granular quantile p of h as text: the upper bound of the bin holding
// it, ">high" in the last bin, "1" for a histogram that never counted.
std::string granularQuantile(const DepthHistogram& h, double p);
// Percentage of the loci of h at or above the bin of threshold t; 0 for
// no loci.
double percentAbove(const DepthHistogram& h, int32_t t);
// The lower bound of the bin holding the median (0 for no loci).
int32_t regionMedianBound(const DepthHistogram& h);
// sum / loci + 1e-12, 0 when sum is 0 or there are no loci.
double mean(int64_t sum, int64_t loci);

} // namespace coverage
