// ZIVAvever: joint genotyping of the gVCF files of many samples into one
// multi-sample VCF.
//
// The algo opens every input at init (in parallel, one pool task per pool
// thread over a contiguous range of inputs), checks that each is a gVCF over
// the reference, and merges their headers: the output's sample columns are
// the samples of all inputs in input order.  Each worker's engine reads, per
// step, the records of every input over the step and walks the positions:
// at each site it merges the inputs' alleles into one allele list
// (JointSite), restates every input sample's genotype likelihoods, allele
// depths and FORMAT values over the merged alleles (mergeGenotypes), calls
// the site with the allele-count models of the variant-caller base, combines
// the inputs' raw INFO values and writes the record through the base.
//
// A deletion called at a site keeps "*" alleles alive at the positions it
// spans (pendingDeletions).  A piece rebuilds, before its first site, the
// deletions called before it that reach into it (by genotyping, without
// output, the sites whose REF reaches into the piece), so every piece writes
// exactly its own positions and the output does not depend on the piece size.
//
//   --algo ZIVAvever -v a.g.vcf.gz -v b.g.vcf.gz [options] out.vcf.gz
//   --algo ZIVAvever [options] out.vcf.gz a.g.vcf.gz b.g.vcf.gz ...
//   --algo ZIVAvever [options] out.vcf.gz - < list_of_paths
//   --algo ZIVAvever --merge out.vcf.gz part1.vcf.gz part2.vcf.gz ...  (without -r)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/callbase/variant_call_algo.h"

class Cigar;
class AnnotatorRawData;

struct ZIVAveverParam {
    uint32_t max_alt_alleles = 100;    // 0: no limit
    uint32_t bnd_hap_min_overlap = 20; // shared bases that merge two break-end haplotypes
};

// One input's record at a site, split into alleles.  index[k] is the merged
// slot of ALT k: 0 for "<NON_REF>", j >= 1 for mergedAlts[j - 1], -1 for
// none.  An allele of length 0 takes no part in the site.
struct JointEvent {
    const VCFCache::Event* rec = nullptr;
    bool starts = false; // the record starts at the site
    Allele ref;
    std::vector<Allele> alts;
    std::vector<int> index;
    // The first symbolic ALT of rec this system does not know ("<CNV>"), or
    // null: it takes no part in the call.
    const char* unknownAlt = nullptr;
    int unknownAltLength = 0;

    // rec may be null (the input has nothing at the site).
    void set(const VCFCache::Event* rec, Locus site);
    // An ALT without a slot of its own that still takes part: a "*" of a
    // record starting at the site, or an allele shorter than REF of a
    // record that started before it.  All of them stand for the merged "*".
    bool deletionLike(size_t k) const { return index[k] == -1 && alts[k].length != 0; }
};

// The per-sample FORMAT values of a joint-genotyped site.
struct GenotypeAttr {
    std::vector<int32_t> ad;  // per merged allele, REF first
    std::vector<int32_t> sac; // two per merged allele
    int32_t dp = 0;
    std::vector<std::pair<std::string, std::string>> extra; // passed through
    void clear()
    {
        ad.clear();
        sac.clear();
        dp = 0;
        extra.clear();
    }
};

bool isSpanDel(const Allele& a);
bool isSymbolicCode(const Allele& a);

// Replaces cigar by its part over the query positions [from, to).
void clipCigarToQuery(Cigar& cigar, int from, int to);
// Tries to merge the break-end haplotype allele a (BNDHAP text sa) into the
// merged allele b (text sb, possibly rewritten); a must not be longer than
// b.  On success a takes b's bases and length and sa is emptied.
bool mergeBndHap(Allele& a, const Allele& b, std::string& sa, std::string& sb, const ZIVAveverParam& param);

// The merged alleles of one site, rebuilt at every site (storage reused).
class JointSite {
public:
    // Fills ref, mergedAlts, bndHaps, sameLength and refOnly from events
    // (set for the site first).  refBase: the reference base at the site.
    // False: nothing to call (variant emit mode, no alternate allele).
    bool assemble(Locus site, const char* refBase, int emitMode, const ZIVAveverParam& param);
    // Keeps the maxAlts alternates with the strongest evidence in the
    // samples' PLs (sampleIndex: per input, column -> merged sample or -1).
    void prune(uint32_t maxAlts, const std::vector<std::vector<int>>& sampleIndex);
    // The evidence of one input for each merged allele, added to scores
    // (N + 1 entries, N merged alleles): for each sample, the best PL over
    // the genotypes holding a merged allele, minus PL[0].
    void sumLikelihoods(const JointEvent& event, const std::vector<int>& sampleIndex, std::vector<int>& scores);

    std::vector<JointEvent> events; // one per input
    Allele ref;
    std::vector<Allele> mergedAlts;
    std::vector<std::string> bndHaps; // parallel to the first mergedAlts
    bool sameLength = false;
    bool refOnly = false;

private:
    void collectBndHaps(const ZIVAveverParam& param);

    std::vector<char> extension; // ALTs lengthened to the longest REF
    std::vector<int> scores, kept, work;
    std::vector<bool> present;
};

// Restates one input's samples over the merged alleles: likelihoods (log10,
// merged VCF genotype order) and attributes of every sample of the input,
// and alleleMap (merged allele -> the input's allele index, REF first;
// sized mergedCount + 1 by the caller).  A sample whose PL, AD or SAC does
// not fit its record's alleles and ploidy is left without data and a line
// describing it is appended to problems.
void mergeGenotypes(const JointEvent& event, const std::vector<int>& sampleIndex, int mergedCount,
                    std::vector<int>& alleleMap, std::vector<int>& work, std::vector<GenotypeLikelihoods>& likelihoods,
                    std::vector<GenotypeAttr>& attrs, std::vector<std::string>* problems);

class ZIVAvever : public VariantCallAlgo {
public:
    class Engine;

    ZIVAvever(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~ZIVAvever() override;

    void init() override;
    void finish() override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addStats(Stats& stats) override;

    // Opens the inputs, merges their headers and samples (init).
    void mergeVCFHeaders();
    // Counts (and, for the first few, prints) a malformed input sample.
    void reportMalformed(const std::string& text);
    // Prints, for the first few, a record whose symbolic ALT takes no part.
    void reportUnknownSymbolic(const std::string& text);

    ZIVAveverParam param;
    bool uniquifySamples = false;
    std::vector<std::string> gvcfInputs;
    std::vector<std::vector<int>> inputSampleIndex; // per input: column -> merged sample
    std::vector<std::unique_ptr<VCFCache>> inputReaders;
    std::vector<int> ploidies; // per merged sample
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> unknownSymbolic{0};

private:
    void openGVCFInputRange(size_t first, size_t last, VCFHeader& header, std::vector<int>& taskPloidies,
                            const std::vector<Contig>& contigs, const std::map<std::string, int>& contigMap);
};

class ZIVAvever::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, ZIVAvever* algo);
    ~Engine() override;

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;

    // The site quality with the spanning-deletion rule: a "*" that no
    // called deletion spans is dropped, and called deletions enter
    // pendingDeletions.  > 0 called alternates, 0 nothing, -1 write as a
    // reference call.
    int calcQual(Locus site, double& qual);

    struct Span {
        Locus start, end;
    };
    std::vector<Span> pendingDeletions;

private:
    // The sites of [from, to); dry: only update pendingDeletions.
    void runSites(Locus from, Locus to, bool dry);
    // Rebuilds the deletions called before the piece start that reach it.
    void warmUp(Locus start);
    void emitSite(Locus p, int n, double qual);
    AnnotatorRawData* rawData(const std::string& key);

    ZIVAvever* owner;
    const ZIVAveverParam* param;
    std::vector<std::vector<int>> inputSampleIndex;
    std::vector<std::unique_ptr<VCFCache>> readers; // copies of the algo's
    const std::vector<int>* ploidies;
    JointSite site;
    std::vector<GenotypeLikelihoods> likelihoods;
    std::vector<GenotypeAttr> attrs;
    std::vector<std::vector<int>> alleleMaps;
    std::vector<std::vector<VCFCache::Event*>> scratch;
    std::vector<size_t> cursor;
    std::vector<int> work;
    std::vector<int> depthSums;
    std::vector<std::string> problems;
    std::map<std::string, std::unique_ptr<AnnotatorRawData>> rawTable;
    bool warmed = false;
};
