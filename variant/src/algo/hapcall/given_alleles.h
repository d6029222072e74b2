// The alleles of a given-alleles record as the haplotype callers use them.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_header.h"

class VCFCache;

// The alleles of a given record without the bases all of them share at
// the end, then at the front (pos moves with a cut front).
void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, Locus& pos);

// How a caller takes the records of its given-alleles file.
struct GivenAlleleRules {
    // Records whose FILTER is neither "." nor "PASS" count too.
    bool includeFiltered = false;
    // A record whose trimmed alleles make no variant is skipped.
    bool skipNonVariant = false;
};

// The given records at positions [start, end), in file order, each handed to
// take(pos, ref, alts): REF (a symbolic one as its code; a record with an
// empty REF is skipped) and the alternates made of A, C, G, T and N in either
// case (symbolic ones, "*" and empty ones are left out), cut to the bases
// they do not share (trimGivenAlleles; pos moves with a cut front), or REF
// cut to one base when no alternate is left.  A record reaching past xEnd is
// skipped.  The alleles' bases live in text.
void readGivenAlleles(VCFCache& given, Locus start, Locus end, Locus xEnd, const GivenAlleleRules& rules,
                      std::list<std::string>& text,
                      const std::function<void(Locus pos, const Allele& ref, const std::vector<Allele>& alts)>& take);
