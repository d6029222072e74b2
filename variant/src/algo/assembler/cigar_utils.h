// CIGAR operations of haplotype handling: trimming to a range of read bases,
// composing read-to-haplotype with haplotype-to-reference alignments, and
// moving indels left.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/assembler/cigar.h"

// Replaces cigar by its part covering read bases [start, end); deletions
// directly after the range are kept.
void trimCigar(Cigar& cigar, int start, int end);

// Appends element to out (merging into a last element of the same op),
// except that a deletion given to an empty out only adds its length to
// offset.
void appendSkippingLeadingDeletion(Cigar& out, uint32_t element, int& offset);

namespace CigarUtils {

// Appends to out (given empty) the read's CIGAR against the reference from
// its CIGAR against a haplotype (starting at haplotype base hapOffset) and
// the haplotype's CIGAR against the reference; returns the reference offset
// of the read's first aligned base from the start of the haplotype's
// reference span.
int composeCigars(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int hapOffset);

// Moves each indel that directly follows a single M run (at the start or
// after another indel) as far left as the bases allow within that run.
// With strict, an insertion moves only across bases equal to the reference.
// cigar and result may be the same object.
void leftAlignCigarSequentially(const Cigar& cigar, const char* refSeq, size_t refLen, const char* readSeq,
                                size_t readLen, int refIndex, int readIndex, Cigar& result, bool strict);

} // namespace CigarUtils
