// The alleles of a given-alleles record as the haplotype callers use them.
#pragma once

#include <vector>

#include "readdata/vcf_header.h"

// The alleles of a given record without the bases all of them share at
// the end, then at the front (pos moves with a cut front).
void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, Locus& pos);
