// The "TNcnv" algo: somatic copy number of a tumor against its normal, with
// allelic fractions.
//
// During the traversal each worker's Engine counts the bases of the tumor
// and the normal reads at every position of the interval list's targets
// (BED or Picard lists), keeps the positions where the normal sample looks
// heterozygous by a two-sided binomial test, and records the reference and
// alternative counts of both samples there.  output gathers the sites in
// genome order; finish writes them as pileup files (<output>_normal.het and
// <output>_tumor.het, het_site.h), segments the tumor sites by minor-allele
// fraction (snp_segmentation.cpp), unites these segments with the CNV
// segments (segment_union.h), fits the joint copy-ratio and allelic-fraction
// model, merges similar neighbours (acnv_modeller.h) and writes
// <output>.seg, <output>.af.param and <output>.cr.param.  Without read
// input the tumor sites come from a pileup file (tumor_het).
//
// The copy-ratio input is the tumor's tangent-normalised coverage table
// (tan_normal, a read-count table with one-based starts) and the segment
// file of the CNV algo for the tumor (cnv).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/het_site.h"
#include "algo/cnv/matrix.h"
#include "base/nucleotide.h"

class IntervalList;
class Segments;

class TNcnv : public Algo {
public:
    class Engine;

    // One piece's sites, in position order.
    class Result : public Algo::Result {
    public:
        std::vector<HetSite> tumorSites;
        std::vector<HetSite> normalSites;
    };

    // A contig's targets sorted by start, with the largest end up to each.
    struct ContigTargets {
        std::vector<Target> targets;
        std::vector<uint32_t> maxEnd;
    };

    // Turns a position's five base counts (A, C, G, T, other) into the
    // (ref, alt) counts of a site, or (0, 0) when it makes none: fewer than
    // minRawReads bases in all, a reference base other than A, C, G, T, or,
    // with the test, a sample that does not look heterozygous (one base only,
    // or a two-sided binomial p-value of the largest count at or below the
    // threshold).  The alternative count is every A, C, G, T base that is not
    // the reference base.  Keeps a table of the least minor count that
    // passes the test per total.
    class SiteCaller {
    public:
        SiteCaller(int32_t minRawReads, double pThreshold) : minRawReads(minRawReads), pThreshold(pThreshold) {}
        std::pair<int32_t, int32_t> siteCounts(const int32_t counts[5], char refBase, bool test);
        // The two-sided p-value 2 F(k) of the binomial(total, 1/2)
        // distribution (not capped at 1).
        static double twoSidedP(int32_t total, int32_t k);

    private:
        int32_t minRawReads;
        double pThreshold;
        std::vector<int32_t> leastMinor; // by total; -1 not yet known
    };

    TNcnv(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~TNcnv() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    void printSettings(FILE* out) const;

    // The count slot of a base letter: A 0, C 1, G 2, T 3, anything else 4.
    static int baseSlot(char base) { return baseCode(base); }

    // Options.
    std::string outputPath;
    std::string tumorHetPath;
    std::string tumorSample;
    std::string normalSample;
    std::string tangentNormalPath;
    std::string cnvPath;
    uint32_t readFlagMask = 0x220F04;
    int32_t minMapQual = 30;
    int32_t minBaseQual = 20;
    int32_t minRawReads = 15;
    double pThreshold = 0.05;
    bool noMergeNeutral = false;
    int32_t maxSnpIterations = 25;
    int32_t minSnpWidth = 3;
    int32_t numCopyRatioSamples = 100;
    int32_t numCopyRatioBurnin = 50;
    int32_t numAlleleFractionSamples = 200;
    int32_t numAlleleFractionBurnin = 100;
    double copyRatioThreshold = 2.0;
    double alleleFractionThreshold = 2.0;
    int32_t segmentMergingIterations = 2;
    int32_t resampleAfterIterations = 1;

    // Run state.
    bool noReadInput = false;
    const IntervalList* intervals = nullptr;
    std::map<std::string, ContigTargets> targetsByContig;
    std::unique_ptr<TargetWeightMatrix> tangentNormal;
    std::vector<const Target*> tangentRowOrder;
    std::vector<double> tumorCopyRatios;   // the tumor column, in tangentRowOrder
    std::unique_ptr<Segments> cnvSegments; // the CNV segments over tangentRowOrder
    std::vector<HetSite> normalHetSites;
    std::vector<HetSite> tumorHetSites;
    AllelicFraction alleleFraction;

private:
    void writePileups();
    void checkSitesAgainstReference(const std::vector<HetSite>& sites) const;
};
