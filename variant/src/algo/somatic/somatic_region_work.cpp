/*
 * Helpers for the active-region frame that the somatic callers share. They cover trace masks, the
 * activity profile's start and end for each piece, the end of the read window, region padding,
 * fetching reference bases into a region's record, depth measurement, and decoding reads before
 * the hand-off to the pool. All Locus arithmetic clamps at 0 and sums in 64 bits before cutting to
 * the contig length, so the unsigned positions never wrap.
 */
#include "algo/somatic/somatic_region_work.h"

#include <algorithm>

#include "algo/frame/algo.h"
#include "algo/hapcall/activity_profile.h"
#include "algo/hapcall/debug_regions.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"

int traceMaskOf(const DebugRegions& debug, const Interval& iv, bool levelWithoutRegions)
{
    // With no listed locations the mask does not depend on the interval: it is either the full
    // bits or 0.
    if (debug.locations.empty()) return levelWithoutRegions ? debug.bits : 0;
    return debug.level(iv.contig, iv.start, iv.end);
}

Locus resetProfile(ActivityProfile& profile, const Piece& piece)
{
    profile.reset(piece.interval != nullptr ? piece.interval->start : piece.start);
    // The reach is the profile's ready distance but never below 100, matching the padding
    // paddedRegion adds: a ready distance of 50 gives 100, one of 300 gives 300.
    return (Locus)std::max(profile.readyDistance(), 100);
}

void finishProfile(ActivityProfile& profile, const Piece& piece)
{
    profile.finish(piece.interval != nullptr ? piece.interval->end : piece.end);
}

Locus pieceWindowEnd(const Piece& piece, const Contig* contig, Locus pad)
{
    const Locus contigLen = contig != nullptr ? contig->length : UINT32_MAX;
    // For example, end 1000 and pad 200 on a 1500-base contig give min(1800, 1500) = 1500; with no
    // contig the cap is UINT32_MAX.
    const Locus end = (Locus)std::min<uint64_t>((uint64_t)piece.end + pad + 600, contigLen);
    // A contig shorter than the piece end would otherwise pull the window end before the piece
    // end.
    return std::max(end, piece.end);
}

void takeReadyRegions(ActivityProfile& profile, const Piece& piece, Locus& windowStart,
                      const std::function<void(const Interval&)>& process)
{
    static Timer* timer = Timer::get("region");
    Timer::Stage stage(timer);
    const Locus end = popReadyRegions(profile, piece, process);
    // The window start only moves forward, and an end below 100 clamps to 0 instead of wrapping:
    // end 60 gives 0, end 5000 gives 4900.
    windowStart = std::max(windowStart, end < 100 ? 0 : end - 100);
}

bool claimRegion(const Piece& piece, Interval& lastRegion, int64_t& regionsCalled, const Interval& region)
{
    // A region the piece does not call leaves lastRegion and the count unchanged.
    if (!pieceCallsRegion(piece, lastRegion, region)) return false;
    lastRegion = region;
    ++regionsCalled;
    return true;
}

Interval paddedRegion(const Interval& region, const Contig* contig)
{
    const Locus s = region.start, e = region.end;
    const Locus contigLen = contig != nullptr ? contig->length : UINT32_MAX;
    // Start 40 clamps to 0; end 980 on a 1000-base contig becomes min(1080, 1000) = 1000.
    return Interval{region.contig, s < 100 ? 0 : s - 100, (Locus)std::min<uint64_t>((uint64_t)e + 100, contigLen)};
}

int fetchReference(FAHandle& reference, const char* contig, Locus from, Locus to, const char* caller,
                   std::vector<char>& bases)
{
    static Timer* timer = Timer::get("fetch_ref");
    Timer::Stage stage(timer);
    // An empty or reversed interval sizes the buffer to 0 and skips the fetch, so the result is 0.
    bases.resize(to > from ? to - from : 0);
    const int n = to > from ? reference.fetch(contig, from, to, bases.data()) : 0;
    // Only a negative count is a failure; the message shows positions 1-based and inclusive, hence
    // from + 1.
    if (n < 0) throw InputError(named_error(caller, "cannot read the reference of %s:%u-%u", contig, from + 1, to));
    return n;
}

bool fetchRegionReference(FAHandle& reference, const Interval& padded, const char* caller, std::vector<char>& refBases,
                          int& refStart, int& refEnd)
{
    const int n = fetchReference(reference, padded.contig, padded.start, padded.end, caller, refBases);
    if (n == 0) {
        refBases.clear();
        refStart = refEnd = (int)padded.start;
        return false;
    }
    // The fetch can return fewer bases than asked near the reference end: for padded 900-1100 with
    // 50 bases, the buffer shrinks to 50 and refEnd is 950.
    refBases.resize((size_t)n);
    refStart = (int)padded.start;
    refEnd = (int)padded.start + n;
    return true;
}

void measureRegion(SomaticRegionWork& work, DepthQueue& depths, int mask)
{
    work.mask = mask;
    // The mean is read before popTo, which lets go of the depths up to the region's end.
    work.minDepth = depths.minWindowMean(work.region.start, work.region.end);
    depths.popTo(work.region.end);
}

// Half-open: a position equal to piece.end belongs to the next piece.
bool pieceHolds(const Piece& piece, Locus pos) { return pos >= piece.start && pos < piece.end; }

void setRegionReference(SomaticRegionWork& work, const Interval& region, const Interval& padded,
                        const std::vector<char>& refBases, int refStart, int refEnd)
{
    work.region = region;
    work.padded = padded;
    work.refBases = refBases;
    work.refStart = refStart;
    work.refEnd = refEnd;
    GenomeLoc loc;
    loc.start = (int32_t)padded.start;
    loc.stop = (int32_t)padded.end;
    loc.contigName = padded.contig;
    Cigar refCigar;
    // One match operation spans the whole padded region, for example 200M for padded 900-1100.
    refCigar.appendCigarOp((int)(padded.end - padded.start), CigarOperator::M);
    work.refHap = std::make_unique<Haplotype>(work.refBases.data(), padded.end - padded.start, loc, true, 0, refCigar);
}

void decodeReadsForPool(const std::list<Read*>& reads)
{
    // Each accessor is called only to trigger its decoding; the values are discarded.
    for (const Read* r : reads) {
        (void)r->bases();
        (void)r->quals();
        (void)r->insQuals();
        (void)r->delQuals();
    }
}
