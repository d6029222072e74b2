// Zuvurerove: the germline caller of SNPs and short indels by local
// haplotype assembly.
//
// Each worker's engine scores every position of its piece for evidence of
// variation (activity), smooths the scores and cuts them into active
// regions of at most max_region_size bases.  Each region becomes an
// assembly task: the reads of the region widened by region_extension are
// clipped and threaded into candidate haplotypes on the thread pool while
// the engine scans on; the engine consumes the tasks strictly in creation
// order, so records leave it in genome order.  Region genotyping scores the
// region's reads against the haplotypes, realigns them, turns the
// haplotypes' events into sites and genotypes, phases them (gVCF) and
// writes them.  Between regions, in gVCF mode, the inactive stretches get
// reference-confidence blocks from a pileup of their informative reads.
//
//   --algo Zuvurerove [--emit_mode variant|confident|all|gvcf] [--ploidy 2]
//       [-d dbsnp.vcf.gz] [--given alleles.vcf.gz] [--kmer_sizes 10,25]
//       [--max_region_size 300] [--region_extension 100] ... out.vcf.gz
//   --algo Zuvurerove --merge out.vcf.gz part1.vcf.gz ...   (without -r and -i)
//
// The environment variable dbgloc ("chr1:100-200,chr2#3") traces the
// regions that overlap the listed intervals on standard error (level bits:
// any level the region lines, 2 the read clips, 4 the assembly, 8 the
// pair-HMM, 16 the haplotypes and read likelihoods with CIGAR checks).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/estimate_param.h"
#include "algo/assembler/feature_graph_assembler.h"
#include "algo/hapcall/activity_profile.h"
#include "algo/hapcall/best_haplotype.h"
#include "algo/hapcall/clip_scan.h"
#include "algo/hapcall/debug_regions.h"
#include "algo/hapcall/given_alleles.h"
#include "algo/hapcall/region_intervals.h"
#include "algo/hapcall/region_runner.h"
#include "algo/callbase/variant_call_algo.h"
#include "algo/vcall/ploidy_likelihood_table.h"
#include "readdata/read_clip.h"

class Haplotype;
class MultiKmerAssembler;
class HapBAMWriter;
class Logger;
class PairHMM;
struct thread_coop;

// The settings every engine copies; fields are named after the options
// that set them.
struct ZuvureroveParam {
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    int32_t min_map_qual = 20;
    int32_t max_alt_alleles = 0;
    int32_t ploidy = 2;
    int32_t phasing = -1; // -1 automatic, settled to 0 or 1
    int32_t phmm_chunk_size = 1000;
    int32_t pcr_indel_model = 3; // 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE
    std::string phmm_param;
    uint32_t genotype_read_mask = 0x10000; // mate on another contig
    uint32_t trim_flags = 2;               // 1 soft clips, 2 adaptor read-through
    // DNAfocus: clip read ends at quality mismatches beside long reference
    // homopolymers (1: before assembly, 2 or more: also before genotyping).
    int32_t trim_str_errors = 0;
    uint32_t read_flag_mask = 0x360704;
    uint32_t read_flag_mask_fixed = 0x360204;
    int32_t assemble_qlen = -1; // tasks in flight; negative: twice the pool
    int32_t refconf_margin = 20;
    std::vector<int32_t> kmer_sizes{10, 25};
    double kmer_missing_rate = 1e-9;
    // The multi-k-mer assembler's re-estimate: from the smallest k-mer size,
    // the prune factor, an allele fraction of 0.5 / ploidy, the tolerated
    // k-mer missing rate and reads of 80 bases (set once options are read).
    EstimateParam kmer_estimate;
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;
    int32_t max_region_size = 300;
    int32_t region_extension = 100;
    bool output_assemble_metric = false;
    bool clean_nocall_base = false;
    bool coalign_hap = false;
    int32_t expect_dcov_MK = 1000;
    int32_t min_base_qual_asm = 10;
    // The DNAfocus flavour: breakend alleles from soft-clipped haplotype
    // ends, events filtered by variant type, phasing in every emit mode,
    // STR error clipping.
    bool focus = false;
    // The feature-graph assembler's block (fg_flag is its computeCigar).
    FeatureGraphOptions fg = defaultFeatureGraphOptions();

    static FeatureGraphOptions defaultFeatureGraphOptions()
    {
        FeatureGraphOptions o;
        o.minReadLen = 10;
        o.minMapQual = 20;
        o.fg_extend_softclip_thresh = -10;
        return o;
    }
};

// Histograms of the assembly: per region the haplotypes found, the share
// of reads matching none, the haplotypes genotyped and the share of reads
// without usable likelihoods.
struct AssemblyMetrics {
    AssemblyMetrics() : hist_org_hcnt(129), hist_unmatched_read_ratio(101), hist_hcnt(129), hist_poor_read_ratio(101) {}
    void add(const AssemblyMetrics& o);
    // The four histograms with their totals, as finish prints them.
    std::string format() const;

    std::vector<int64_t> hist_org_hcnt;
    std::vector<int64_t> hist_unmatched_read_ratio;
    std::vector<int64_t> hist_hcnt;
    std::vector<int64_t> hist_poor_read_ratio;
};

class Zuvurerove : public VariantCallAlgo {
public:
    class Engine;
    class Result;
    struct AssemblyTask;
    typedef ZuvureroveParam Param;

    // One allele of a region's allele map: from haplotype hapIndex, or
    // given (-1).
    struct VarMapEntry {
        int32_t hapIndex = -1;
        Allele ref;
        Allele alt;
    };
    typedef std::map<Locus, std::vector<VarMapEntry>> VarMap;

    Zuvurerove(const AlgoContext& ctx, int argc, char** argv);
    ~Zuvurerove() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // The largest number of alternate alleles whose genotype count at
    // ploidy stays within a million.
    static int32_t deriveMaxAltAlleles(int ploidy);
    // A kmer_sizes option value into sizes (a leading '+' appends); false
    // when an item is not a whole number.
    static bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);
    // A phmm_param text ("name=value,...") into settings; false on a
    // malformed item.
    static bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out);
    // Reads dbgloc into debugRegions (nothing when unset).
    static void parseDebugLocations(const char* text);
    // The level bits of debugRegions for [start, end) of contig.
    static int regionDebugLevel(const char* contig, Locus start, Locus end);
    // The multi-k-mer assembler of a region as both callers set it up
    // before its reads: their row of settings, then the estimate block with
    // the region's depth (minDepth) capped at expect_dcov_MK.
    static void setUpMultiKmer(MultiKmerAssembler& a, const Param& P, int32_t minDepth, int32_t varTypes);

    Param param;
    std::unique_ptr<PairHMM> hmm;
    PloidyLikelihoodTable ploidyTable;
    std::string bam_output;
    std::unique_ptr<HapBAMWriter> hapBamWriter;
    AssemblyMetrics metrics;
    std::string programCommandLine;
    int32_t filterChimeric = -1; // DNAfocus: negative automatic (off when breakends are called)

    static DebugRegions debugRegions;
    static std::mutex debugMutex;
    static std::mutex metricsMutex;
    static Logger logger;      // tag "Zuvurerove"
    static Logger focusLogger; // tag "DNAfocus"
    // The logger whose tag names the running caller.
    static const Logger& loggerFor(bool focus) { return focus ? focusLogger : logger; }

protected:
    // focus: the DNAfocus flavour (its options, defaults and settling).
    Zuvurerove(const AlgoContext& ctx, int argc, char** argv, bool focus);
};

// DNAfocus: the haplotype caller of Zuvurerove with breakend calls from
// soft-clipped haplotype ends (--var_type snp,indel,bnd), phasing in every
// emit mode and homopolymer error clipping (--trim_str_errors); no adaptor
// trimming unless --trim_adaptor.
class DNAfocus : public Zuvurerove {
public:
    DNAfocus(const AlgoContext& ctx, int argc, char** argv) : Zuvurerove(ctx, argc, argv, true) {}
    static const AlgoSpec& spec();
};

class Zuvurerove::Result : public Algo::Result {
public:
    std::unique_ptr<VariantCallAlgo::Result> vcfResult;
    std::string bamPartPath;
    AssemblyMetrics metrics;
};

// A region's read clips, read-haplotype likelihoods and realigned clips,
// computed on the pool right after the region's assembly so that the
// engine's thread, which consumes the regions one after another, only
// checks and takes them.  Owns the realigned reads until they are taken.
struct RegionScores {
    RegionScores() = default;
    RegionScores(const RegionScores&) = delete;
    RegionScores& operator=(const RegionScores&) = delete;
    ~RegionScores();

    // True when clips and alleles are these, field by field (mate links by
    // index), so that the likelihoods and realignments are theirs too.
    bool matches(const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles) const;
    // Moves the likelihoods into L and the realigned clips into realigned
    // (a copy of clips, whose mate links it keeps); the caller then owns
    // the realigned reads.
    void take(const std::vector<ReadClip>& clips, std::vector<double>& L, std::vector<ReadClip>& realigned);

    std::vector<ReadClip> clips;
    std::vector<Allele> alleles;
    std::vector<double> likelihoods;
    std::vector<ReadClip> realigned;
};

// One active region's assembly: built on the engine's thread, run on the
// pool (or inline) through the engine's region runner, consumed by the
// engine in creation order.
struct Zuvurerove::AssemblyTask {
    AssemblyTask() = default;
    AssemblyTask(const AssemblyTask&) = delete;
    AssemblyTask& operator=(const AssemblyTask&) = delete;
    ~AssemblyTask();

    // Assembles and trims the candidate haplotypes (state becomes 1).
    void run();
    // After run, on the pool: the clips, likelihoods and realignment that
    // region genotyping would compute (scores; left empty for regions that
    // genotyping handles differently: debug output, STR error clipping).
    void score();

    int32_t state = 0; // 0 created, 1 assembled, 2 consumed
    Interval gap{};
    Interval region{};
    Interval extendedRegion{};
    Interval trimmedRegion{};
    Interval trimmedExtendedRegion{};
    std::vector<char> refBases;
    std::list<Read*> reads;
    std::vector<ReadClip> clips;
    std::vector<Haplotype*> haplotypes;
    std::vector<double> activity;
    VarMap givenAlleles;
    std::list<std::string> givenText; // the bases the given alleles point at
    int32_t minDepth = 0;
    int32_t gvcf = 0;
    int32_t varTypes = 3;
    const Param* param = nullptr;
    AssemblyMetrics* metrics = nullptr;
    // Haplotypes the assembly found before trimming (diagnostics).
    int32_t assembled = 0;
    const PairHMM* hmm = nullptr; // set for tasks that score on the pool
    thread_coop* pool = nullptr;  // for the chunks of large regions
    std::unique_ptr<RegionScores> scores;
};

class Zuvurerove::Engine : public VariantCallAlgo::Engine, public ZuvureroveParam {
public:
    Engine(const AlgoContext& ctx, Zuvurerove* algo);
    ~Engine() override;

    ReadWindow prepare() override;
    Locus exec(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> result() override;
    // Holds the records of a region being phased (holdRecords), else
    // writes them through.
    void writeRecord(const VCFRecord& record) override;

    // Activity detection (over increasing ranges of the window).
    void scanActivity(Locus from, Locus to);
    void resizeSiteBuffers(int n);
    void accumulateEvidence(Locus from, Locus to, const char* ref, const std::list<Read*>& reads);
    void calcActivity(Locus from, Locus to, double* activity, int32_t* extension);

    // Region scheduling and reference confidence.
    void processRegions(bool flush);
    void calcRegion(AssemblyTask* task);
    // Region genotyping of a task with haplotypes.
    void calcRegion(const Interval& region, const Interval& trimmedRegion, const Interval& trimmedExtendedRegion,
                    std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& clips, std::list<Read*>& reads,
                    VarMap& givenAlleles);
    // Fills the reference buffer with window's bases and appends its reads;
    // false (no reads, buffer emptied) when the reference gave no bases.
    bool fetchRegion(const Interval& window, std::list<Read*>& reads);
    // The region's haplotypes and reads (realigned, or kept where a read was
    // not scored) into the haplotype BAM, after writing what lies before the
    // region's flush point.
    void writeHapBam(const Interval& region, const std::vector<const Haplotype*>& haplotypes,
                     const Haplotype* refHaplotype, const std::vector<ReadClip>& clips,
                     const std::vector<ReadClip>& realigned, const std::vector<double>& likelihoods);
    // The reference confidence of [from, to), scanned as the stretch
    // [scanFrom, scanTo) that holds it.
    void calcInactive(Locus from, Locus to, Locus scanFrom, Locus scanTo);
    void calcRefConfidence(Locus from, Locus to, Locus base, Locus refEnd, const std::vector<ReadClip>& clips);

    // Region assembly tasks.
    void createAssemblyTask(const Interval& region);

    // Site buffers (see resizeSiteBuffers).
    double* siteLikelihoods(int sample) { return likelihoods_ + (size_t)sample * stride_; }
    int32_t* siteDepth = nullptr;
    int32_t* siteCount = nullptr;
    double* siteValue = nullptr;

    ActivityProfile activityProfile;
    DepthQueue depthQueue;
    ActivityQueue activityQueue;
    const PairHMM* hmm = nullptr;
    const PloidyLikelihoodTable* ploidyTable = nullptr;
    Locus lastRegionStart = 0;
    Locus coveredEnd = 0;
    // The latest end of the regions that end at or before the piece start,
    // and the first start of those that start at or after its end (no such
    // region: 0 and UINT32_MAX): where the stretches cut by the piece's
    // ends begin and end in a whole run.
    Locus regionEndBeforePiece = 0;
    Locus regionStartAfterPiece = UINT32_MAX;
    std::vector<GenotypeLikelihoods> sampleSlots;
    std::vector<Allele> siteAlleles;
    RegionRunner<AssemblyTask> tasks;
    std::string bamPartPath;
    std::unique_ptr<HapBAMWriter> hapBamWriter;
    AssemblyMetrics metrics;
    bool holdRecords = false;
    std::vector<VCFRecord> heldRecords;
    // The pool's scores of the region being genotyped, if any.
    RegionScores* prescored = nullptr;

    // The engine's window [windowLo, windowHi): the piece widened for the
    // activity scan, which starts at scanFrom, and for the reads of the
    // regions' extensions before it.
    Locus windowLo = 0, windowHi = 0;
    Locus scanFrom = 0;
    // The lowest read start still needed: raised as regions are called.
    Locus readsFrom = 0;

private:
    // One call of region genotyping (zuvurerove_genotype.cpp).
    class RegionCall;

    int outputSample(const Read& r) const;
    // Reference confidence of [from, to) clipped to the piece, from the
    // site buffers based at base and the reference bases from refFrom.
    void writeRefConfidence(Locus from, Locus to, Locus base, const char* ref, Locus refFrom);

    int nSamples_ = 0;
    int capacity_ = 0;
    size_t stride_ = 0;
    std::vector<unsigned char> siteBlock_;
    double* likelihoods_ = nullptr;
    std::vector<char> scanRef_;
    std::vector<int32_t> unique_;
    std::vector<char> qualBuf_;
};

// Shortens clips at quality mismatches (base quality above minQual) beside
// runs of 10 or more equal reference bases (refBases from refStart): a
// forward-strand clip with at least minErrors of them after its run ends
// just before the first, a reverse-strand clip with as many before its run
// begins at the last; varMap positions near the errors protect a clip.
// Clips are re-sorted when a reverse-strand clip changed.
void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const std::vector<char>& refBases,
                   Locus refStart, const Zuvurerove::VarMap* varMap);
