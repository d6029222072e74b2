// The windowed read-pair stage: each contig is cut into windows of
// 1000000 bases, one pool task per window walks it in sub-windows, counts
// the read pairs of abnormal pairs into the search intervals of the
// connected breakends, finds new breakend pairs bridged by read pairs whose
// breakpoints' sequences match, and gathers per-breakpoint insertion
// support.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/read_pair_evidence.h"
#include "algo/sv/sv_resolution.h"

class Read;
struct thread_coop;

// Per side (0 'L', 1 'R') and contig index: key -> (first index into the
// breakpoint list, number of breakpoints of that side with that key; those
// of the other side in between are skipped).  A breakpoint's key is its
// position plus the offset of its side: TNsv files breakpoints by position,
// TNfocus by the upper bound of their read-pair search interval (pos + 499
// for 'L', pos + 19 for 'R').
typedef std::vector<std::vector<std::map<uint32_t, std::pair<uint32_t, uint32_t>>>> PointIndex;
typedef std::array<uint32_t, 2> PointKeyOffset;
inline constexpr PointKeyOffset kKeyByPosition{0, 0};
inline constexpr PointKeyOffset kKeyByUpperBound{499, 19};
// The list must be in contig, then position order: within one side and
// contig the keys never decrease (std::logic_error otherwise).
PointIndex buildPointIndex(const std::vector<PointMtStruct*>& list, const std::vector<uint32_t>& contigOfPoint,
                           size_t contigCount, PointKeyOffset keyOffset = kKeyByPosition);

// The reads of [beg, end) of a contig, fetched by the caller's reader of the
// current thread.  The reads stay valid until the next call on the thread.
typedef std::function<void(const std::string& contig, uint32_t beg, uint32_t end, std::list<Read*>& out)> ReadFetcher;

// What every window reads, and the guarded outputs.
struct ReadPairStage {
    // Inputs.
    const SearchIntervals* intervals = nullptr;
    uint32_t widest = 0;
    const PointIndex* pointIndex = nullptr;
    PointKeyOffset pointKeyOffset = kKeyByPosition; // the offsets pointIndex was built with
    const std::vector<PointMtStruct*>* breakpoints = nullptr;
    std::vector<PMUGroup>* groups = nullptr;
    const std::map<std::string, int>* contigIndex = nullptr;
    const FilteredReadMap* filtered = nullptr;
    // contig -> mate evidence records of the contig in position order.
    const std::map<std::string, std::vector<MateRecord>>* mates = nullptr;
    ReadFetcher fetch;
    unsigned K[2] = {520, 620};
    unsigned Q = 20;
    unsigned Lmin = 40;
    unsigned S = 1000;
    unsigned G = 490;
    unsigned F = 620;
    int tumorSample = 0;
    int minMapq = 0;
    bool breakendFlag = true;
    bool insertionFlag = true;
    // Placement matcher.
    uint32_t minDist = 150, maxDist = 2147483647u;
    unsigned minMatch = 40, minFlank = 10;
    int shiftRange = 10;
    // Insertion pairing.
    uint32_t insertionMaxDist = 60, insertionMinSupport = 3;
    // The paired insertion keyed by min(R, L - 1), the neighbours' rule
    // (pairInsertionSupport's keyByEnd1); false: min(L, R - 1).
    bool insertionKeyOfNeighbours = false;
    // A new breakend pair filed under its first breakpoint's position;
    // false: under its pos1.
    bool linksByFirstBreakpoint = false;

    // Outputs, merged in window order once every window is done.
    BreakendPairMap* connected = nullptr;
    InsertionCandidateMap* insertions = nullptr;
    // How a window's insertion candidates join a position already present
    // in `insertions`: false, beside the records there (one found twice is
    // kept once); true, the position keeps its records and the window's for
    // it are dropped.
    bool insertionsKeepFirst = false;
    std::mutex progressMutex;
    uint64_t progressTotal = 0, progressDone = 0;
    double startTime = 0;
};

// What one window found: new breakend pairs (owned by the receiver) and
// insertion candidates by position.
struct WindowResult {
    std::vector<BNDIndex*> matches;
    std::map<uint32_t, std::vector<BNDIndex>> insertions;
};

// One window [start, end) of the contig.
void ClusterPairsWindow(ReadPairStage& st, const std::string& contig, uint32_t contigIdx, uint32_t contigLength,
                        uint32_t start, uint32_t end, WindowResult& out);

// Every window of every contig of the list, on the pool when one is given
// (waiting for all).  The breakend pairs and insertion candidates of each
// window are merged into the stage's maps in window order, whichever task
// ends first (insertionsKeepFirst says what a position already present
// does).
void ClusterPairs(ReadPairStage& st, const ContigList& contigs, thread_coop* pool);
