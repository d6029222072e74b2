// CIGARs of candidate haplotypes against the reference window they were
// assembled on: both sequences padded with ten N bases on each side, an
// alignment that starts at the window start without soft clips, the padding
// removed, the whole window covered and the indels left-aligned.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "algo/assembler/cigar.h"

// Ten "N" bases.
extern const char* const haplotypePadding;

// True with out filled; false when the haplotype has no acceptable alignment
// (out then holds a partial CIGAR, to be ignored).
bool alignHaplotypeToRef(const char* ref, size_t refLen, const char* hap, size_t hapLen, Cigar& out);

// One CIGAR per haplotype in input order, empty for a rejected haplotype.
// Batches of 16 or more go through one multiple alignment in the order of
// their bases.
std::vector<Cigar> alignHaplotypesToRef(const char* ref, size_t refLen,
                                        const std::vector<std::pair<const char*, size_t>>& haps);
