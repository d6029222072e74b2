// Zuvurerove region genotyping: the reads of a region scored against its
// candidate haplotypes, the variants genotyped and written.
//
// Not built yet: a region with candidate haplotypes is counted and left
// out of the output (the algo reports the count when it finishes).
#include "algo/vcall/zuvurerove.h"

void Zuvurerove::Engine::calcRegion(const Interval&, const Interval&, const Interval&, std::vector<Haplotype*>&,
                                    std::vector<ReadClip>&, std::list<Read*>&, VarMap&) {
    ++regionsNotGenotyped;
}
