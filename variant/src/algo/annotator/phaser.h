// Read-backed phasing of the biallelic calls of one assembled region.
//
// A haplotype caller knows, for each call, which candidate haplotypes carry
// each allele.  Two calls that split the non-reference candidates the same
// way are linked: in the same orientation (cis) when their alternates lie
// on the same side of the split, in opposite orientation (trans)
// otherwise.  Linked calls form phase groups, and each member of a group
// gets the sample's FORMAT PID (named after the group's first call: its
// 1-based POS, REF and first ALT joined by '_'), PGT ("0|1" or "1|0") and,
// when asked, PS (the 1-based POS of the group's first call).
//
// Use: hold the region's records in a vector, create one phaser over it,
// call add() right after appending each called site's record, phase() once
// per sample, then delete the phaser and write the records.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/callbase/annotator.h"

class Phaser {
public:
    virtual ~Phaser() = default;
    // One called site: alts, and for the reference (entry 0) and each
    // alternate the candidate haplotypes carrying it.  Only sites with
    // exactly one real alternate (not empty, not <NON_REF>) are entered.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) = 0;
    // Groups the entered sites and writes the sample's values.  A
    // conflicting link leaves the sample's records untouched.
    virtual void phase(const char* sample) = 0;
};

class HaplotypeSplitPhaser : public Phaser {
public:
    // refHaplotype: the candidate flagged as reference, or -1.  records is
    // borrowed; the caller keeps it alive and neither reorders nor shrinks
    // it while the phaser exists.
    HaplotypeSplitPhaser(int numHaplotypes, int refHaplotype, std::vector<VCFRecord>* records, bool emitPhaseSet);

    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
    void phase(const char* sample) override;
    virtual void setEmitPhaseSet(bool on) { emitPhaseSet = on; }

    int32_t numHaplotypes;
    int32_t refHaplotype;
    std::vector<VCFRecord>* records;
    // Sum over the groups written of last minus first member POS.
    int32_t phaseSpan = 0;
    std::vector<bool> scratch;
    // Per entered site: its split (the non-reference candidates whose
    // carrier status differs from the pivot's) and +/- (record index + 1),
    // the sign being its orientation.
    std::vector<std::vector<bool>> siteBits;
    std::vector<int32_t> siteRefs;
    bool emitPhaseSet;

private:
    int pivot() const { return refHaplotype == 0 ? 1 : 0; }
};

// The definition table of PGT and PID (phaser.cpp).
extern const AnnotationDef kPhaserAnnotatorDefs[];

// Declares FORMAT PGT and PID so that their header lines are written; the
// values come from the phaser.
class PhaserAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
};
