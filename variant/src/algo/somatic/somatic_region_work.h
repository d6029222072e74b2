// The active-region frame the two somatic haplotype callers share: the
// record of one region between its analysis (which may run on a pool
// thread) and its calling (on the engine's thread, in genome order), how a
// region is handed to the region runner (on the pool, or in place with its
// trace under the caller's debug lock), how regions are taken back, and how
// far the read cache may let go while regions are pending.  Each caller
// keeps its own analysis, calling, settings and traces and passes them in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/frame/algo.h"
#include "algo/hapcall/region_runner.h"
#include "algo/hapcall/somatic_region.h"
#include "base/timer.h"

class AssemblyResultSet;
class DepthQueue;
class FAHandle;
struct DebugRegions;

// One active region of a somatic engine.  The region owns its copy of the
// reference bases, its haplotypes and its realigned reads; the fetched reads
// belong to the read cache, which keeps them while the region is pending.
// The callers derive their own records from it for what only they keep.
struct SomaticRegionWork {
    SomaticRegionWork() = default;
    SomaticRegionWork(const SomaticRegionWork&) = delete;
    SomaticRegionWork& operator=(const SomaticRegionWork&) = delete;
    ~SomaticRegionWork()
    {
        realigned.reset();
        for (Haplotype* h : haplotypes) delete h;
    }

    Interval region{}; // the active region
    Interval padded{}; // region ± 100, cut to the fetched reference
    std::list<Read*> reads;
    // The padded region's reference bases, from refStart to refEnd.
    std::vector<char> refBases;
    int refStart = 0, refEnd = 0;
    int minDepth = 0;
    int mask = 0;
    // The bases of the region's given alleles.
    std::list<std::string> givenText;
    std::unique_ptr<Haplotype> refHap;

    // After trimming: the span of variation and its padded span.
    Interval trimmed{}, trimmedPadded{};
    std::vector<Haplotype*> haplotypes;
    SomaticVarMap events;
    std::vector<Allele> regionAlleles;
    std::vector<ReadClip> clips;
    std::vector<uint32_t> status;
    std::vector<double> likelihoods;
    std::unique_ptr<RealignedClips> realigned; // copies of clips; freed first
};

// The trace level of an interval: the level when a listed region overlaps
// it; a dbgloc without regions traces everywhere at its level when
// levelWithoutRegions is set, else nowhere.
int traceMaskOf(const DebugRegions& debug, const Interval& iv, bool levelWithoutRegions);

// At the start of a piece: the profile starts at the piece's traversal
// interval (or the piece); returns how far a region's evidence reaches
// around a position, at least the 100 bases of a region's padding.
Locus resetProfile(ActivityProfile& profile, const Piece& piece);
// At the end of a piece: every position of the profile up to the end of
// the piece's traversal interval (or the piece) is final.
void finishProfile(ActivityProfile& profile, const Piece& piece);
// The end of the piece's read window: pad and 600 bases past the piece
// end, cut to the contig (never before the piece end).
Locus pieceWindowEnd(const Piece& piece, const Contig* contig, Locus pad);

// The loci of a step [from, to): calc(a, b) for [from - 100, to - 100),
// the piece's first step also from lociStart and its last up to windowEnd.
template <typename Calc>
void calcStepLoci(const Piece& piece, Locus from, Locus to, Locus lociStart, Locus windowEnd, Calc calc)
{
    const Locus d = from < 100 ? 0 : from - 100, e = to < 100 ? 0 : to - 100;
    if (from == piece.start && lociStart < d) calc(lociStart, d);
    calc(d, e);
    if (to == piece.end && e < windowEnd) calc(e, windowEnd);
}

// Stage "region": hands every region the profile has ready to process (see
// popReadyRegions), then moves the window start up to 100 bases before
// where the last pop stopped: the reads before it are done with.
void takeReadyRegions(ActivityProfile& profile, const Piece& piece, Locus& windowStart,
                      const std::function<void(const Interval&)>& process);

// Whether the piece calls the region (pieceCallsRegion); when it does, the
// region becomes the last one called and is counted.
bool claimRegion(const Piece& piece, Interval& lastRegion, int64_t& regionsCalled, const Interval& region);

// The region widened by 100 bases on each side, cut to the contig (none:
// not cut at the end).
Interval paddedRegion(const Interval& region, const Contig* contig);

// Stage "fetch_ref": the reference bases of [from, to) on contig into the
// front of bases (sized to the interval); returns how many there are (0 past
// the reference's end).  A reference that cannot be read ends the run with
// an error of the caller.
int fetchReference(FAHandle& reference, const char* contig, Locus from, Locus to, const char* caller,
                   std::vector<char>& bases);

// Stage "fetch_ref": the reference bases of padded into refBases, from
// refStart to refEnd; false when there are none (a region past the
// reference's end).  A reference that cannot be read ends the run with an
// error of the caller.
bool fetchRegionReference(FAHandle& reference, const Interval& padded, const char* caller, std::vector<char>& refBases,
                          int& refStart, int& refEnd);

// Sets the work's trace mask and its minimum mean depth over the region,
// and lets the depths go up to the region's end.
void measureRegion(SomaticRegionWork& work, DepthQueue& depths, int mask);

// Whether the piece writes a record at pos: a region reaching across a
// piece boundary is called by both neighbours, and each writes the records
// of its own positions.
bool pieceHolds(const Piece& piece, Locus pos);

// Sets the work's region and padded region, copies the engine's reference
// bases of the padded region and makes the reference haplotype over them.
void setRegionReference(SomaticRegionWork& work, const Interval& region, const Interval& padded,
                        const std::vector<char>& refBases, int refStart, int refEnd);

// Decodes the reads' lazily decoded bases and qualities, so that the pool's
// threads only read them.
void decodeReadsForPool(const std::list<Read*>& reads);

// The trace of a region analysed in place: the caller's debug lock, its
// heading of the read listing (bit 0x2 of the region's mask) and the normal
// sample's index for that listing.
struct RegionTrace {
    std::mutex* debugMutex = nullptr;
    const char* readsHeading = "";
    int normalIndex = -1;
};

// Hands a region to the runner.  It goes to the pool when mayGoToPool and the
// pool has other threads, and the region is not traced; then
// finishPending(false) takes back what is ready.  Otherwise it is analysed
// in place, its trace written under the debug lock held until it is
// finished, and finishPending(true) takes back every region.
template <typename Work, typename Analyse, typename FinishPending>
void handRegion(RegionRunner<Work>& runner, std::unique_ptr<Work> work, bool mayGoToPool, const RegionTrace& trace,
                Analyse analyse, FinishPending finishPending)
{
    if (work->mask == 0 && mayGoToPool && runner.parallel()) {
        decodeReadsForPool(work->reads);
        runner.add(std::move(work), analyse, true);
        finishPending(false);
        return;
    }
    std::unique_lock<std::mutex> debugLock;
    auto analyseInPlace = [&](Work& w) {
        if (w.mask > 0) {
            debugLock = std::unique_lock<std::mutex>(*trace.debugMutex);
            fprintf(stderr, "@%s:%u-%u ", w.region.contig, w.region.start + 1, w.region.end);
            fprintf(stderr, "%s:%u-%u\n", w.padded.contig, w.padded.start + 1, w.padded.end);
            if (w.mask & 2) {
                fputs(trace.readsHeading, stderr);
                dumpReads(stderr, w.reads, trace.normalIndex);
            }
        }
        analyse(w);
    };
    runner.add(std::move(work), analyseInPlace, false);
    finishPending(true);
}

// Stages "trim_region" and "calc_region" of an assembled region:
// trim(work) cuts the region to its variation; with at least minHaplotypes
// haplotypes left the trimmed region is traced and score(work) scores it.
template <typename Work, typename Trim, typename Score>
void trimAndScoreRegion(Work& w, size_t minHaplotypes, Trim trim, Score score)
{
    w.trimmed = w.trimmedPadded = w.region;
    {
        static Timer* timer = Timer::get("trim_region");
        Timer::Stage stage(timer);
        trim(w);
    }
    if (w.haplotypes.size() < minHaplotypes) return;
    if (w.mask > 0) fprintf(stderr, "#%s:%u-%u\n", w.trimmed.contig, w.trimmed.start + 1, w.trimmed.end);
    static Timer* timer = Timer::get("calc_region");
    Timer::Stage stage(timer);
    score(w);
}

// Marks the clips the pair-HMM scores, those pass(clip) accepts (status bit
// 1); every other clip gets the no-likelihood mark in its first likelihood
// (one per allele of nAlleles).
template <typename Pass>
void markPairHmmClips(size_t nAlleles, const std::vector<ReadClip>& clips, std::vector<uint32_t>& status,
                      std::vector<double>& likelihoods, Pass pass)
{
    const double noLikelihood = noLikelihoodMark();
    for (size_t i = 0; i < clips.size(); ++i) {
        if (pass(clips[i]))
            status[i] |= 1;
        else if (nAlleles > 0)
            likelihoods[i * nAlleles] = noLikelihood;
    }
}

// Takes back the regions that are ready, and with all every region; it also
// waits for the oldest while too many are pending or its reads lag too far
// behind the engine's window start (read when each region is taken back).
template <typename Work, typename Finish>
void takeBackRegions(RegionRunner<Work>& runner, bool all, const Locus& windowStart, Finish finish)
{
    // Enough regions ahead to keep the pool busy while this thread goes on
    // finding active positions, and few enough reads held back in the
    // cache: every fetch walks them.
    const size_t maxRegions = 32;
    const Locus maxLag = 8000;
    runner.takeBack(
        [&](const Work& w, size_t pending) {
            return all || pending > maxRegions || (uint64_t)w.padded.start + maxLag < windowStart;
        },
        finish);
}

// After a step: takes back the ready regions and returns how far the read
// cache may let go, the window start or the first pending region's padded
// start.  The bound never goes back (the cache would drop and read again
// what it holds): when it would, every region is taken back first.
template <typename Work, typename FinishPending>
Locus releaseReadBound(RegionRunner<Work>& runner, const Locus& windowStart, Locus& releasedTo,
                       FinishPending finishPending)
{
    finishPending(false);
    Locus low = windowStart;
    if (!runner.empty()) low = std::min(low, runner.front().padded.start);
    if (low < releasedTo) {
        finishPending(true);
        low = windowStart;
    }
    releasedTo = low;
    return low;
}
