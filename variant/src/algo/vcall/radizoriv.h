// Radizoriv: the pileup caller of germline SNPs and short indels.
//
// At every position of a step each output sample's reads are piled up into
// log10 likelihoods of the genotypes over the four bases (one table lookup
// and one row addition per base; overlapping mates of one fragment share a
// joint term), and the best genotypes name the site's alternate bases.
// Indels are found from the insertions and deletions of the reads' cigars
// (enough support in at least one sample), turned into haplotypes of the
// reference window and scored read by read with the indel pair-HMM.  All
// samples are called jointly through the variant-caller base, which writes
// the records, their annotations and the output with its index.
//
//   --algo Radizoriv [--var_type snp|indel|both] [--min_base_qual 17]
//       [--ploidy 2] [--call_conf 30] [--emit_conf 30]
//       [--emit_mode variant|confident|all] [--genotype_model coalescent|multinomial]
//       [-d dbsnp.vcf.gz] [--given alleles.vcf.gz] [--annotation LIST]
//       [--sample A,B] [--read_flag_mask SPEC] out.vcf.gz
//   --algo Radizoriv --merge out.vcf.gz part1.vcf.gz part2.vcf.gz ...   (without -r and -i)
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/hapcall/pair_hmm_model.h"
#include "algo/callbase/variant_call_algo.h"
#include "algo/vcall/base_likelihood_table.h"
#include "algo/vcall/indel_pair_hmm.h"
#include "readdata/read_clip.h"

class Read;

// The caller's own settings; each engine keeps a copy.
struct RadizorivParam {
    int varType = 1;      // bit 0 SNPs, bit 1 indels
    int minBaseQual = 17; // 0..255
    int ploidy = 2;       // at least 1
    int readFlagMask = 0x370704;
    int readFlagFixed = 0x360204;
    const IndelModel* indelModel = nullptr;     // owned by the algo
    const BaseLikelihoodTable* table = nullptr; // owned by the algo
};

class Radizoriv : public VariantCallAlgo {
public:
    class Engine;

    Radizoriv(const AlgoContext& ctx, int argc, char** argv);
    ~Radizoriv() override;
    static const AlgoSpec& spec();

    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    RadizorivParam param;
    IndelModel* indelModel = nullptr;
    BaseLikelihoodTable table;
};

// A candidate allele pair at one position: the bases it replaces and the
// bases it puts there.  fromReads: found in the reads' cigars (both alleles
// without the padding base), else given (VCF alleles with the padding base).
struct AllelePair {
    Allele ref;
    Allele alt;
    bool fromReads = false;
};

class Radizoriv::Engine : public VariantCallAlgo::Engine, public RadizorivParam {
public:
    Engine(const AlgoContext& ctx, Radizoriv* algo);
    ~Engine() override;

    Locus exec(Locus from, Locus to) override;

    // Room for n positions of pileup rows and counts, zeroed.
    void resetPileup(int n);
    // The given alleles of [from, to) into the three maps; narrows the step
    // to the positions that hold any.  False: nothing to call in the step.
    bool loadGivenAlleles(Locus& from, Locus& to);

    // Pileup likelihoods (single reads, and overlapping mate pairs given as
    // adjacent entries).
    void addReadLikelihoods(const std::list<Read*>& reads, Locus from, Locus to);
    void addMatePairLikelihoods(const std::list<Read*>& pairs, Locus from, Locus to);
    void callSnp(Locus i, Locus from, const std::list<Read*>& reads);

    void findIndelCandidates(const std::list<Read*>& reads, Locus from, Locus to);
    void callIndel(Locus c, Locus from, Locus to, const std::list<Read*>& reads);

    // Per-position counts of the step (shared by all samples).
    struct PileupCount {
        int32_t depth;
        int32_t deletions;
    };

    double* row(int sample, Locus p, Locus from)
    {
        return rows + ((size_t)sample * (size_t)capacity + (size_t)(p - from)) * (size_t)table->rowLength;
    }
    char refAt(Locus p) const { return refBases[(size_t)(p - (Locus)refStart)]; }

    std::map<Locus, std::vector<AllelePair>> indelCandidates;
    std::map<Locus, std::vector<AllelePair>> givenSnps;
    std::map<Locus, std::vector<AllelePair>> givenNoVariant;
    std::vector<GenotypeLikelihoods> samples;
    std::vector<Allele> siteAlleles;
    std::vector<int> siteDiffs; // length change of each site allele (indels)

private:
    void writeNoDataRecord(Locus i, const std::vector<Allele>& alts);
    void addSegment(const Read& r, int sample, const char* bases, const char* quals, int32_t sloc, int32_t eloc,
                    int32_t soff, Locus from);

    int nSamples = 0;
    int capacity = 0;
    double* buffer = nullptr; // rows of all samples, then the counts
    double* rows = nullptr;
    PileupCount* counts = nullptr;

    // Indel discovery scratch.
    std::vector<int32_t> sampleCoverage, sampleEvents;
    std::vector<int32_t> insEvents, delEvents;
    // Indel site scratch.
    std::vector<std::vector<char>> haplotypes;
    std::vector<ReadClip> siteClips;
    std::vector<double> readLikelihoods;
    IndelPairHMM hmmEngine;
    std::vector<std::string> givenText; // upper-cased given alleles of the step
};
