// Reads and their best haplotype: the realignment of a region's reads to
// the haplotype each one favours, the region's part of the haplotype BAM,
// and the haplotype that stands behind an allele.  Likelihood rows are
// reads x haplotypes (log10, row-major); a row starting with NaN belongs to
// a read that takes no part.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/read_clip.h"

class Haplotype;
class HapBAMWriter;

// The offset of the only place where read (all A, C, G or T) occurs in hap,
// or -1 when it occurs nowhere, more than once, or is empty.  Such a read
// scores a match at every base there, which no other alignment reaches, so
// realignment places it there without the aligner.
int uniqueExactMatch(const char* hap, size_t hapLen, const char* read, int len);

// Realigns clips [begin, end) to their most likely haplotype (rows of
// likelihoods, reads x haplotypes; a row starting with NaN is left alone):
// each such clip's read is replaced by a new RealignedRead at its place on
// the reference, which the caller deletes.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype* refHaplotype, std::vector<ReadClip>& clips, unsigned begin, unsigned end,
                      int debugLevel);
// A region's haplotypes and reads (realigned, or kept where a read was not
// scored; rows of likelihoods, reads x haplotypes) into the haplotype BAM,
// after writing what lies before flushAt.  Mapping qualities come from
// haplotypeMappingQuality.
void writeRegionHapBam(HapBAMWriter& writer, int flushAt, const std::vector<const Haplotype*>& haplotypes,
                       const Haplotype* refHaplotype, const std::vector<ReadClip>& clips,
                       const std::vector<ReadClip>& realigned, const std::vector<double>& likelihoods);
// The haplotype BAM mapping quality of a read from its two best haplotype
// likelihoods: ten times their difference, rounded, within 0..254.
uint8_t haplotypeMappingQuality(double best, double second);
// The candidate of hapLists[column] that the reads favouring that allele
// (by 0.2 or more over each other column) support best: their summed
// haplotype likelihoods, the first largest; -1 for an empty list.
int bestAlleleHaplotype(int column, int stride, int reads, int haplotypes,
                        const std::vector<std::vector<int>>& hapLists, const double* L, const double* A);
