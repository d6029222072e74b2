// Trimming of an active region and its haplotypes after assembly: where the
// haplotypes differ from the reference inside the region gives the region in
// which variants are called, an extended region around it and the haplotype
// region, to which every haplotype is cut (duplicates and haplotypes whose
// cut ends in an indel are dropped).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/haplotype.h"

class Trimmer {
public:
    int32_t indelPadding = 150;    // padding when an indel or clip is involved
    int32_t snpPadding = 20;       // padding when only mismatches are
    int32_t repeatExtra = 75;      // added to an indel's repeat length (trimRegion)
    int32_t maxExtension = 25;     // reach of the extended region beyond the active region
    bool useVariationSpan = false; // trim: call region = the variation span itself
    bool protectIndels = false;    // the haplotype region does not cut through an indel or clip
    bool deletionSlack = false;    // widen the haplotype region by the largest deleted length

    // One padding for the whole variation span.  Nothing is written when
    // there are no events at all.  trimmed receives new haplotypes owned by
    // the caller.
    void trim(const GenomeLoc& activeRegion, int margin, const Haplotype* refHaplotype,
              const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& givenEvents, GenomeLoc& callRegion,
              GenomeLoc& extendedRegion, std::vector<Haplotype*>& trimmed, FILE* debug) const;
    // A padding per variant, growing with the tandem repeat around each indel.
    void trimRegion(const GenomeLoc& activeRegion, const Haplotype* refHaplotype,
                    const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                    GenomeLoc& callRegion, GenomeLoc& extendedRegion, std::vector<Haplotype*>& trimmed,
                    FILE* debug) const;
    // The region step of trim; false (nothing written) without events.
    bool computeRegions(const GenomeLoc& activeRegion, int margin, const Haplotype* refHaplotype,
                        const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                        GenomeLoc& callRegion, GenomeLoc& extendedRegion, GenomeLoc& zuvurerovEegion) const;
    // The haplotype region from the extended region, which protectIndels may
    // widen in place.
    void zuvurerovEegion(GenomeLoc& extendedRegion, const Haplotype* refHaplotype,
                         const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& events,
                         bool protectIndels, bool deletionSlack, GenomeLoc& out) const;
    // Cuts every haplotype to region; shortest first, then byte order.
    static void trimHaplotypes(const GenomeLoc& region, const std::vector<Haplotype*>& haplotypes,
                               std::vector<Haplotype*>& trimmed);
    // The padding of a non-mismatch event in trimRegion.
    int32_t repeatPadding(const Event& e, const Haplotype& refHaplotype) const;
};
