// What the two somatic haplotype callers share in region calling: the
// pair-HMM likelihoods computed in chunks on the pool, and the realignment
// of every scored clip through its most likely haplotype.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/interval.h"
#include "readdata/read_clip.h"

class Haplotype;
class PairHMM;
struct Allele;
struct thread_coop;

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

// Each clip with likelihoods (rows of n values) realigned through its most
// likely haplotype (near ties go to the reference or the simplest
// alignment): its read becomes a RealignedRead owned by the caller.
void realignToBestHaplotype(const Haplotype& reference, const std::vector<Haplotype*>& haplotypes, size_t n,
                            const std::vector<double>& likelihoods, int mask, std::vector<ReadClip>& clips);
