// The steps of somatic region calling that DEdozirereva, VIzozeruvere2 and
// TNfocus's small-variant caller take alike: the haplotypes' events by
// position, the alleles and per-read likelihoods of a site, contamination
// downsampling of a site's reads, the records' common fields and the
// phasing and event counts of a region's records.  Each caller passes its
// own rules and tolerances.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/hapcall/somatic_region.h"

class Haplotype;
class HaplotypeSplitPhaser;
class HapBAMWriter;
class PairHMM;
class Read;
struct thread_coop;

// The sample index of a read's read group; -1 without one.
int readSampleIndex(const Read& r);

// Whether the n bases at b are all A, C, G or T.
bool plainBases(const char* b, int32_t n);

// Same length and the same bases.
bool sameAllele(const Allele& a, const Allele& b);

// log10 of a read's likelihood under a heterozygous genotype: half of each
// allele's (both log10).
double log10HalfAndHalf(double alt, double ref);

// What site calling reads of one region: the region, its reads, clips
// (realigned) with their likelihoods against the region alleles and their
// status words (which calling updates), the trace mask and the other clip
// of each clip's read (-1 for none; empty where the caller links none).
struct RegionCallData {
    RegionCallData(const Interval& region, const Haplotype& reference, const std::list<Read*>& reads,
                   const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles, int mask,
                   const std::vector<double>& likelihoods, std::vector<uint32_t>& status,
                   std::vector<int32_t>& mateIndex);

    const Interval& region;
    const Haplotype& refHap;
    const std::list<Read*>& reads;
    const std::vector<ReadClip>& clips;
    const std::vector<Allele>& regionAlleles;
    const int mask;
    const std::vector<double>& L;
    std::vector<uint32_t>& status;
    std::vector<int32_t>& mateIndex;
    const size_t N;
    // Trace bit 0x100: the sites' diagnostic lines.
    const bool trace;
};

// The pair-HMM step of a region: a status word and a likelihood row per
// clip, the clips the caller leaves out marked (markReads), its trace
// (traceReads, after marking), then the likelihoods in chunks on the pool.
void scoreRegionReads(const PairHMM* pairHmm, thread_coop* pool, int32_t chunkSize, const Interval& trimmed,
                      const std::vector<Allele>& regionAlleles, const std::vector<ReadClip>& clips, int mask,
                      std::vector<uint32_t>& status, std::vector<double>& L, const std::function<void()>& markReads,
                      const std::function<void()>& traceReads);

// fn(p, entries) for each event position p of region that lies on the
// fetched reference bases [refStart, refEnd), in order.
template <class Fn>
void forEachRegionSite(SomaticVarMap& events, const Interval& region, int refStart, int refEnd, Fn fn)
{
    for (auto& kv : events) {
        const Locus p = kv.first;
        if (p < region.start || p >= region.end) continue;
        if ((int64_t)p < refStart || (int64_t)p >= refEnd) continue;
        fn(p, kv.second);
    }
}

// The region's haplotypes and realigned clips into the haplotype BAM
// (when writer is not null), from the piece that holds the region's start
// (its neighbours may compute the region too), after the records more than
// 100 bases before it.
void writeSomaticHapBam(HapBAMWriter* writer, const Piece& piece, const Interval& region,
                        const std::vector<Haplotype*>& haplotypes, const Haplotype& reference,
                        const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                        const std::vector<double>& likelihoods);

// How a caller turns its haplotypes' differences into events.
struct HaplotypeEventRules {
    // Mismatches at most this far apart become one event (0: never).
    int32_t mnpDistance = 0;
    // A deletion (or a longer reference span) adds an empty-alt entry at
    // each position it covers past its own alleles, so that those positions
    // know of the haplotype.
    bool spanningEntries = false;
    // Only positions already in the map (the given alleles') take events.
    bool knownPositionsOnly = false;
};

// The events of every haplotype against reference, by position, into
// events (two events of one haplotype at one start merge into the longer
// one; events over bases other than A, C, G, T are left out), and one
// region allele per haplotype (isRef 1 for the reference).
void collectHaplotypeEvents(const Haplotype& reference, const std::vector<Haplotype*>& haplotypes,
                            const HaplotypeEventRules& rules, SomaticVarMap& events,
                            std::vector<Allele>& regionAlleles);

// A site's entry brought to the site's reference span siteRefLen: an entry
// with a shorter reference, or an insertion or deletion, gets its alt text
// rebuilt in buffer (its first base the reference's for an indel, then the
// reference bases it lacks) and its ref widened.  Returns the number of
// reference bases appended.
int32_t extendToSiteReference(SomaticVarEntry& entry, int32_t siteRefLen, const char* refAt,
                              std::list<std::string>& buffer);

// Whether a clip's unclipped span, widened by 2 on both sides, reaches the
// site [p, p + refLen).
bool clipReachesSite(const ReadClip& clip, Locus p, int32_t refLen);

// The largest of row's values over the carrier haplotypes (-inf for none).
double carrierMax(const double* row, const std::vector<int>& carriers);

// How a caller downsamples a site's reads for contamination.
struct SiteDownsampling {
    SiteDownsampling(double tumorFraction, double normalFraction, int32_t mode, const std::string& tumorName,
                     const std::string& normalName, double tolerance)
        : tumorFraction(tumorFraction), normalFraction(normalFraction), mode(mode), tumorName(tumorName),
          normalName(normalName), tolerance(tolerance)
    {}

    double tumorFraction = 0, normalFraction = 0;
    int32_t mode = 1;
    std::string tumorName, normalName;
    // A later allele must beat the best by more than this to be a read's.
    double tolerance = 1e-6;
};

// CLIP_PASS_DOWNSAMPLE on the site's eligible clips (base filter,
// likelihood and site bits), the normal's first, then the tumor's: a
// sample with a contamination fraction (at a site with an alternate
// allele) loses that share of its reads, the other keeps all of them.
// siteLikelihoods has siteAlleles + 1 values per clip; trace gets the
// downsampler's lines and then the eligible clips it dropped (marked N for
// a read of sample normalIndex), or is null.
void downsampleSiteReads(const std::vector<ReadClip>& clips, std::vector<uint32_t>& status, int tumorIndex,
                         int normalIndex, const SiteDownsampling& settings, const std::vector<double>& siteLikelihoods,
                         const Allele& siteRef, int32_t siteRefLen, const std::vector<Allele>& siteAlleles,
                         FILE* trace);

// CLIP_ANNOTATE on the clips at the site that were scored (or left out
// before scoring) and whose read overlaps [from, to); clearFirst drops the
// bit of every clip first.
void markAnnotatedClips(const std::vector<ReadClip>& clips, std::vector<uint32_t>& status, int64_t from, int64_t to,
                        bool clearFirst);

// A clip's trace line: "R<n> name, 1-based start, length, cigar, sample".
void traceClipLine(FILE* out, int n, const ReadClip& clip, char sample);

// A haplotype's trace line: REF or HAP, 1-based start, length, cigar and
// bases, tab-separated.
void traceHaplotypeLine(FILE* out, const Haplotype& h);

// A region's phaser over its haplotypes (the first region allele with isRef
// is the reference), writing phase sets when phaseSets.
std::unique_ptr<HaplotypeSplitPhaser> makeRegionPhaser(const std::vector<Allele>& regionAlleles,
                                                       std::vector<VCFRecord>* records, bool phaseSets);

// Phases a region's pending records for the tumor, then the normal (each
// when the run has it); the phaser's span count.
template <class Phaser>
int32_t phaseRegionSamples(Phaser& phaser, int tumorIndex, int normalIndex, const std::string& tumorName,
                           const std::string& normalName)
{
    if (tumorIndex != -1) phaser.phase(tumorName.c_str());
    if (normalIndex != -1) phaser.phase(normalName.c_str());
    return phaser.phaseSpan;
}

// The fields a site's record starts from: cleared, CHROM, POS p, REF the
// refLen reference bases at refAt, and its end.
void startSiteRecord(VCFRecord& rec, const char* contig, Locus p, const char* refAt, int32_t refLen);

// ECNT of a region's n records, and MIN_ED and MAX_ED ("." for a lone one).
void addEventCounts(VCFRecord& rec, size_t n, int32_t minDistance, int32_t maxDistance);
