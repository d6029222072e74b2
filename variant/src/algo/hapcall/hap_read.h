// A candidate haplotype dressed as an aligned read, so that the haplotypes
// of an active region can be written into the haplotype BAM output beside
// the reads that support them: named "HAPLOTYPE", base qualities 40,
// mapping quality 60, flag 64, its cigar against the reference.
#pragma once

#include <vector>

#include "readdata/read.h"

class Haplotype;

class HapRead : public Read {
public:
    // The template (the region's first scored read) gives the input index,
    // the contig ids and the read group.  The haplotype's bases and cigar
    // are borrowed: hap must outlive this read.
    HapRead(const Haplotype& hap, const Read& templateRead);
    HapRead(const HapRead&) = delete;
    HapRead& operator=(const HapRead&) = delete;
    ~HapRead() override;

private:
    std::vector<char> quals40;
};
