// One active region of the VIzozeruvere2 engine between its two halves: the
// analysis (read clips, assembly with the given alleles, trimming, events,
// pair-HMM likelihoods and realignment), which may run on a pool thread,
// and the calling (the haplotype BAM, genotyping and emission), which runs
// on the engine's thread in genome order.
#pragma once

#include <vector>

#include "algo/somatic/somatic_region_work.h"
#include "algo/somatic/vizozeruvere2.h"

struct VIzozeruvere2RegionWork : SomaticRegionWork {
    // Given alleles by position; their bases live in givenText.
    VIzozeruvere2::VarMap given;
    std::vector<ReadClip> mateClips;
};
