// What the two somatic haplotype callers share in region calling: the
// pair-HMM likelihoods computed in chunks on the pool, and the realignment
// of every scored clip through its most likely haplotype.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "readdata/interval/interval.h"
#include "readdata/read_clip.h"
#include "readdata/vcf/vcf_header.h"

class ActivityProfile;
class Haplotype;
class PairHMM;
struct Piece;
class Read;
struct thread_coop;

// One allele of a region: from haplotype hapIndex, or given (-1).  flag:
// 0x80000000 for an insertion or deletion.  An empty alt marks a haplotype
// whose longer reference span (starting earlier) covers the position.
struct SomaticVarEntry {
    int32_t hapIndex = -1;
    Allele ref;
    Allele alt;
    uint32_t flag = 0;
};
typedef std::map<Locus, std::vector<SomaticVarEntry>> SomaticVarMap;

// Clip status bits of region calling.
enum : uint32_t {
    CLIP_PASS_BASE_FILTER = 0x01,
    CLIP_PASS_LIKELIHOOD = 0x02,
    CLIP_AT_SITE = 0x04,
    CLIP_PASS_DOWNSAMPLE = 0x08,
    CLIP_PASS_OVERLAP = 0x40,
    CLIP_ANNOTATE = 0x80,
};

// log10 P(clip | allele) for every clip and allele into L (rows of clips,
// already sized; a row starting with NaN is left alone), in chunks of about
// chunkSize cells on the pool (all at once without a pool or with a chunk
// size that covers everything).  Trace bit 8 of mask dumps the pair-HMM and
// names the chunking of the trimmed region.
void computeLikelihoodsInChunks(const PairHMM* pairHmm, thread_coop* pool, int32_t chunkSize, const Interval& trimmed,
                                const std::vector<Allele>& regionAlleles, const std::vector<ReadClip>& clips, int mask,
                                std::vector<double>& L);

// How a caller realigns its clips to their haplotypes.
struct RealignSettings {
    // Smith-Waterman scores of a clip against its haplotype.
    int32_t match, mismatch, gapOpen, gapExtend;
    // Within 0.2 of the best likelihood, the reference and haplotypes of
    // few cigar elements win; otherwise the plain best (a later haplotype
    // must beat an earlier one by more than 1e-4).
    bool nearTieToReference;
    // Left-align every realigned cigar, not only one with a single indel.
    bool leftAlignAlways;
    // Hard clips for the read bases outside the clip.
    bool hardClips;
    // A clip found once, whole and exact, in its haplotype aligns there
    // without the aligner (the same result, faster).
    bool exactMatchShortcut;

    // VIzozeruvere2's: 10/-15/-30/-5, near ties, single indels left-aligned,
    // hard clips.
    static RealignSettings nearTie();
    // DEdozirereva's and TNfocus's: 200/-150/-260/-11, the plain best,
    // always left-aligned, no hard clips.  Both place a clip found once,
    // whole and exact, without the aligner: any gap or mismatch scores below
    // a match at every base under either scoring.
    static RealignSettings plainBest();
};

// Each clip with likelihoods (rows of n values) realigned through its most
// likely haplotype as settings say: its read becomes a RealignedRead owned
// by the caller.
void realignToBestHaplotype(const Haplotype& reference, const std::vector<Haplotype*>& haplotypes, size_t n,
                            const std::vector<double>& likelihoods, int mask, std::vector<ReadClip>& clips,
                            const RealignSettings& settings);

// The reference span [start, end) that realignment gives a clip when it
// chooses haplotype hap, for a clip found once, whole and exact, in hap
// (false for any other clip, or when hap places it nowhere).
struct ClipPlacer;
class ExactRealignedSpans {
public:
    ExactRealignedSpans(const Haplotype& reference, const RealignSettings& settings);
    ~ExactRealignedSpans();
    ExactRealignedSpans(const ExactRealignedSpans&) = delete;
    ExactRealignedSpans& operator=(const ExactRealignedSpans&) = delete;
    bool span(const Haplotype& hap, const ReadClip& clip, int64_t& start, int64_t& end);

private:
    const Haplotype& reference;
    RealignSettings settings;
    std::unique_ptr<ClipPlacer> placer;
};

// Trace listing of a region's reads, numbered from 0: number, 'N' for a
// read of sample normalIndex ('T' otherwise), name, 1-based position,
// mapping quality, bases, qualities (+33) and cigar, tab-separated.
void dumpReads(FILE* out, const std::list<Read*>& reads, int normalIndex);

// Trace listing of clips, numbered by clip index: number, 'N' or 'T', read
// name, 1-based clip start, mapping quality, class * 65536 + flag, then the
// clip's bases and, when the read has them, a tab and its own qualities
// (+33).  With tabAlways the tab is written also for a read without
// qualities.
void dumpClips(FILE* out, const std::vector<ReadClip>& clips, int normalIndex, bool tabAlways = false);
// The line of clip number i of that listing.
void dumpClipLine(FILE* out, int i, const ReadClip& clip, int normalIndex, bool tabAlways = false);

// The mark of a clip the pair-HMM leaves out: a negative NaN in column 0 of
// its row.
double noLikelihoodMark();

// CLIP_PASS_LIKELIHOOD on every clip with likelihoods (rows of H values)
// that some haplotype explains within the errors its length allows: one per
// 50 bases, at most maxErrorPerRead, each costing 4 in log10.
void markExplainedClips(const std::vector<ReadClip>& clips, const std::vector<double>& L, size_t H,
                        double maxErrorPerRead, std::vector<uint32_t>& status);

// Copies of a region's clips for realignment, which may give a clip a new
// read; those reads are freed with the copies.
class RealignedClips {
public:
    explicit RealignedClips(const std::vector<ReadClip>& from) : clips(from), from(from) {}
    RealignedClips(const RealignedClips&) = delete;
    RealignedClips& operator=(const RealignedClips&) = delete;
    ~RealignedClips();

    std::vector<ReadClip> clips;

private:
    const std::vector<ReadClip>& from;
};

// Hands every region of 50 to 300 bases that profile has ready to process,
// cut to the piece's traversal intervals in pieces of at most 300 bases;
// returns where the last, unsuccessful pop stopped.
Locus popReadyRegions(ActivityProfile& profile, const Piece& piece,
                      const std::function<void(const Interval&)>& process);

// Whether the piece calls region: not one that ends before the piece, nor
// one that starts at or after its end unless it continues the last region
// called (last), which reached across that end.
bool pieceCallsRegion(const Piece& piece, const Interval& last, const Interval& region);
