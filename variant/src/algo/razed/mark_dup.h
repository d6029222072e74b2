// Duplicate marking and mate fixing over one range of an engine's window.
//
// The window list holds the reads of a step and its surroundings in position
// order; the range [from, to) with its lower bound says which reads the step
// decides (a read is in range when lower <= start < to and end > from).
// Pairs are found by name inside the window; a read whose mate lies outside
// it learns the mate's facts from the score-info file (MateInfoBase).  Pairs
// with the same library, contigs, unclipped 5' ends and orientation form a
// duplicate set in which all but the best-scoring pair are duplicates;
// fragments (reads without a mate taking part) form sets by library, 5' end
// and strand, and are also duplicates where an unmarked pair has a read.
//
// Decisions are returned per read of the list, by list position; only those
// of the reads in range are meant (a read outside it may be left undecided).
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "algo/razed/histogram.h"
#include "algo/razed/dup_metrics.h"

class Read;
class MateInfoBase;
struct thread_coop;

struct RazedParams {
    int32_t pair_start_dist_thr = 600;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t clip = 1;
    int32_t output_dup_read_name = 0;
};

struct MateFix {
    int32_t flags = 0;
    int32_t isize = 0;
};

// Per-read working values of one marking call, kept between calls so that a
// large window does not allocate them afresh at every step.
struct MarkScratch {
    std::vector<int32_t> library;
    std::vector<uint32_t> five;
    std::vector<int32_t> score;
    std::vector<uint64_t> nameHash;
    std::vector<uint8_t> pairable;
    std::vector<uint8_t> candidate;
    std::vector<int32_t> partner;
    std::vector<int32_t> nextWaiting;
};

// Per read of the window list (by position): duplicate decision and mate fix.
struct RangeDecisions {
    std::vector<uint8_t> duplicate;
    std::vector<uint8_t> evaluated; // took part in marking (not excluded by the mask)
    std::vector<uint8_t> hasFix;
    std::vector<MateFix> fix;
    MarkScratch scratch;

    void reset(size_t n, bool withFixes);
};

struct RangeBounds {
    int32_t lower = 0;
    int32_t from = 0;
    int32_t to = 0;
    bool inRange(const Read& r) const;
};

// A list of at least this many reads has its per-read passes and its pairing
// cut into chunks that run on the pool (when one is given); the decisions
// are those of one pass.
constexpr size_t kParallelMarkReads = 32768;

// Marks the duplicates of the list; counts the reads in range (and the
// optical duplicates) into counters and histograms, indexed by library.
// With fixes (the fixmate option) mates are also fixed for reads in range.
void markDup(const RazedParams& params, MateInfoBase& mateInfo, const RangeBounds& range,
             const std::vector<Read*>& reads, uint32_t readMask, RangeDecisions& out,
             const std::vector<int32_t>& rgLibrary, std::vector<DupCounters>& counters, int32_t opticalDupPixDist,
             std::vector<Histogram>& histograms, bool fixMates, thread_coop* pool = nullptr);

// Only the mate fixes of the range.
void fixMates(const RazedParams& params, MateInfoBase& mateInfo, const RangeBounds& range,
              const std::vector<Read*>& reads, uint32_t readMask, RangeDecisions& out, thread_coop* pool = nullptr);

// Tile, x and y from the last three ':'-separated fields of a read name with
// at least four ':' (after its first character); false when there are none.
bool parseOpticalName(const char* name, int32_t& tile, int32_t& x, int32_t& y);

struct OpticalPoint {
    int32_t x;
    int32_t y;
};
// Points minus clusters, where points within d in x and y (inclusive) are
// connected; sorts the points.
int32_t countOpticalClusters(std::vector<OpticalPoint>& points, int32_t d);
