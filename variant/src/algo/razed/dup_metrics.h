// Duplicate metrics: the fifteen counters kept per library, the summary on
// standard error, the metrics file with its library-size estimate, and the
// partial metrics files of sharded runs with their merge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/razed/histogram.h"

enum DupCounter : int {
    kChimericPaired = 0,
    kDuped,
    kDupedChimericPaired,
    kDupedPaired,
    kDupedUnpaired,
    kIsizeErrors,
    kOpticalDup,
    kPaired,
    kReads,
    kRErrors,
    kSecondarySupplementary,
    kUErrors,
    kUnmapped,
    kUnpaired,
    kQcfail,
    kDupCounterCount,
};

// The counter names, in index order: the keys of the summary and of the
// partial files.
extern const char* const dupCounterNames[kDupCounterCount];

typedef std::array<uint64_t, kDupCounterCount> DupCounters;

// A histogram of optical duplicates per duplicate set, as Razed makes them.
inline Histogram makeOpticalHistogram() { return Histogram(1.0, 1.0, 2147483647.0); }

struct LibraryMetrics {
    std::vector<std::string> names;    // by library index
    std::vector<DupCounters> counters; // by library index
    std::vector<Histogram> histograms; // empty in a merge run
};

// The estimated library size from read pairs, duplicate pairs and optical
// duplicates: 0 when there are no duplicates beyond the optical ones (or
// no unique pairs at all), -1 (with a message) when the equation has no
// bracketed root.
int64_t estimateLibrarySize(int64_t pairs, int64_t duplicatePairs, int64_t opticalDups);

// The per-library summary on standard error.
void printDupSummary(const LibraryMetrics& m, bool withHistograms, bool printHistogram);

// The metrics table (sharded false) or the partial form (sharded true).
// Throws RuntimeError when the file cannot be written.
void writeRazedMetrics(const LibraryMetrics& m, const std::string& path, bool sharded, const std::string& commandLine);

// Adds one partial metrics file to m.  Libraries are matched by their full
// names (a library new to m is appended); every data line must name a
// library the file lists.  Throws InvalidArgument on an unreadable or
// malformed file.
void mergePartialMetricsFile(LibraryMetrics& m, const std::string& path);
