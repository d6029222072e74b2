// One active region of the DEdozirereva engine between its two halves: the
// analysis (assembly, trimming, events, clips, pair-HMM likelihoods and
// realignment), which may run on a pool thread, and the calling, which runs
// on the engine's thread in genome order.  The region owns its copy of the
// reference bases, its haplotypes and its realigned reads; the fetched
// reads belong to the read cache, which keeps them while the region is
// pending.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/somatic/dedozirereva.h"

struct DEdozirerevaRegionWork {
    DEdozirerevaRegionWork() = default;
    DEdozirerevaRegionWork(const DEdozirerevaRegionWork&) = delete;
    DEdozirerevaRegionWork& operator=(const DEdozirerevaRegionWork&) = delete;
    ~DEdozirerevaRegionWork()
    {
        realigned.reset();
        for (Haplotype* h : haplotypes) delete h;
    }

    Interval region{}; // the active region
    Interval padded{}; // region ± 100, cut to the fetched reference
    std::list<Read*> reads;
    // The padded region's reference bases, from refStart to refEnd.
    std::vector<char> refBases;
    int refStart = 0, refEnd = 0;
    int minDepth = 0;
    int mask = 0;
    // Given alleles by position (their bases live in givenText), then the
    // haplotypes' events.
    DEdozirereva::VarMap events;
    std::list<std::string> givenText;
    std::unique_ptr<Haplotype> refHap;

    // After trimming: the span of variation and its padded span.
    Interval trimmed{}, trimmedPadded{};
    std::vector<Haplotype*> haplotypes;
    // Set when the haplotypes carry no event this region calls: nothing
    // past the events was computed.
    bool withoutEvent = false;
    std::vector<Allele> regionAlleles;
    std::vector<ReadClip> clips;
    std::vector<int32_t> mateIndex;
    std::vector<uint32_t> status;
    std::vector<double> likelihoods;
    std::unique_ptr<RealignedClips> realigned; // copies of clips; freed first
};
