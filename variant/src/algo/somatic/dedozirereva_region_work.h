// One active region of the DEdozirereva engine between its two halves: the
// analysis (assembly, trimming, events, clips, pair-HMM likelihoods and
// realignment), which may run on a pool thread, and the calling, which runs
// on the engine's thread in genome order.  Its events start as the given
// alleles, by position, and gain the haplotypes' events.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/somatic/dedozirereva.h"
#include "algo/somatic/somatic_region_work.h"

struct DEdozirerevaRegionWork : SomaticRegionWork {
    // Set when the haplotypes carry no event this region calls: nothing
    // past the events was computed.
    bool withoutEvent = false;
    std::vector<int32_t> mateIndex;
};
