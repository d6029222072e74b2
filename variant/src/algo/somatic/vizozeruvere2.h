// VIzozeruvere2: the assembly-based tumor-normal caller of somatic SNVs and
// short indels.
//
// Each worker's engine piles up the tumor and normal reads of every step
// and marks the positions where the tumor shows a mutation that the normal,
// a common germline variant or the panel of normals does not explain; an
// activity profile smooths the marks into active regions of at most 300
// bases.  Each region's reads (with 100 bases of padding) are cut into
// clips and assembled into candidate haplotypes, which are trimmed to the
// span of their variation and handed to region calling.
//
//   --algo VIzozeruvere2 --tumor_sample T [--normal_sample N]
//       [--germline_vcf g.vcf.gz] [--pon pon.vcf.gz] [--given a.vcf.gz] ... out.vcf.gz
//   --algo VIzozeruvere2 --merge out.vcf.gz part1.vcf.gz ...   (without -r and -i)
//
// Besides the VCF it writes out.vcf.gz.stats ("callable" positions) and, on
// request, a haplotype BAM.  The environment variable dbgloc
// ("chr1:100-200,chr2#5") traces the regions that overlap the listed
// intervals on standard error (level bits: 1 region and locus lines, 2 the
// region's reads, 4 the assembly, 8 the clips and haplotypes the pair-HMM
// scores, 0x10 the realigned clips with their haplotype likelihoods, 0x20
// trimming, 0x80 pileups, 0x100 each site's alleles, carriers and per-read
// allele likelihoods).
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/feature_graph_assembler.h"
#include "algo/hapcall/activity_profile.h"
#include "algo/hapcall/debug_regions.h"
#include "algo/hapcall/region_runner.h"
#include "algo/hapcall/somatic_assembly.h"
#include "algo/hapcall/somatic_region.h"
#include "algo/callbase/variant_call_algo.h"
#include "readdata/read_clip.h"

class AlgoReadCache;
class AssemblyResultSet;
class Haplotype;
class HapBAMWriter;
class Logger;
class PairHMM;
struct SiteDownsampling;
struct VIzozeruvere2RegionWork;

// The settings every engine copies; fields are named after the options that
// set them.
struct VIzozeruvere2Param {
    int32_t prune_factor = 0;
    int32_t min_base_qual = 10;
    std::vector<int32_t> kmer_sizes{10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 100000;
    int32_t resample_read_len = 100;
    bool adaptive_pruning = true;
    double prune_init_err = 0.001;
    double prune_min_lod = 1.0;
    double prune_min_seed_lod = 4.0;
    int32_t prune_max_variants = 100;
    // The feature-graph assembler's block (fg_min_read_len, fg_min_map_qual,
    // fg_min_base_qual ... fg_extend_softclip_thresh).
    FeatureGraphOptions fg = somaticFeatureGraphOptions();
    bool detect_pon = false;
    int32_t contamination_downsample_mode = 1;
    float min_init_tumor_lod = 2.0f;
    float min_normal_lod = 2.2f;
    double min_tumor_lod = 3.0;
    double tumor_contamination_frac = 0.0;
    double normal_contamination_frac = 0.0;
    double default_af = 1e-6;
    double default_af_tumor_only = 5e-8;
    uint32_t read_flag_bits = 0x360704;
    uint32_t read_flag_base = 0x360204;
    int32_t clip_min_base_qual = 10;
    int32_t min_map_qual = 20;
    int32_t phmm_chunk_size = 1000;
    int32_t pcr_indel_model = 3; // 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE
    double max_error_per_read = 2.0;
    int32_t max_mnp_distance = 1;
    bool independent_mates = false;
    bool phasing = true;
    std::string read_flag_mask;
    bool call_pon_sites = false;
    double max_germline_af = 0.01;
    uint32_t read_clip_flags = 2; // 1 trims soft-clipped bases
    int32_t callable_depth = 10;
    bool given_include_all = false;
};

class VIzozeruvere2 : public VariantCallAlgo {
public:
    class Engine;
    class Result;
    typedef VIzozeruvere2Param Param;

    typedef SomaticVarEntry VarEntry;
    typedef SomaticVarMap VarMap;

    VIzozeruvere2(const AlgoContext& ctx, int argc, char** argv);
    ~VIzozeruvere2() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addHeaderLines();

    // The path of the statistics file written at the end of every run.
    std::string statsPath() const { return outputPath + ".stats"; }

    // The trimming settings handed to the trimmer: paddings and reaches,
    // then three flags (the second one is bit 3 of assemble_mode).
    SomaticTrimSettings trimSettings;

    Param param;
    std::unique_ptr<PairHMM> pairHmm;
    std::unique_ptr<AlgoReadCache> readCache;
    std::string tumor_sample;
    std::string normal_sample;
    int32_t tumorIndex = -1;
    int32_t normalIndex = -1;
    std::string germline_vcf;
    std::vector<std::string> pon;
    std::unique_ptr<VCFCache> germlineCache;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    std::string bam_output;
    std::unique_ptr<HapBAMWriter> hapBamWriter;
    int64_t callableCount = 0;
    int32_t trim_itr_errors = 1;
    std::string programCommandLine;

    // dbgloc: the traced regions and their level bits.
    static DebugRegions debugRegions;
    // Held from a traced region's first trace line to its end.
    static std::mutex debugMutex;
    static Logger logger;

private:
    void checkSamples();
    void setDefaultAnnotations();
};

class VIzozeruvere2::Result : public Algo::Result {
public:
    std::unique_ptr<VariantCallAlgo::Result> vcfResult;
    std::string hapBamPart;
    int32_t callable = 0;
};

// What the pileup of one step knows about one position of one sample.
struct LocusEvidence {
    int32_t depth = 0;
    int32_t altCount = 0;
    int32_t altQualSum = 0;
    int32_t altCode = 0;
    double entropySum = 0;  // tumor only
    double betaEntropy = 0; // tumor only
    double logRatioSum = 0; // tumor only
};

// Why a position is not active (low byte of its flags word; 0: active).
enum : uint32_t {
    LOW_TUMOR_LOD = 0x04,
    NO_TUMOR_DEPTH = 0x08,
    NORMAL_EVIDENCE = 0x10,
    GERMLINE_AF = 0x20,
    IN_PON = 0x40,
    DUMP_PILEUP = 0x200,
};

class VIzozeruvere2::Engine : public VariantCallAlgo::Engine, public VIzozeruvere2Param {
public:
    Engine(const AlgoContext& ctx, VIzozeruvere2* algo);
    ~Engine() override;

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;
    // The piece's read window; its start rises as regions are done.
    ReadWindow window;
    // Writes only the records of the piece's own positions: a region near
    // a piece boundary may be called by both neighbouring pieces.
    void writeRecord(const VCFRecord& record) override;
    // Marks the clips that take part in the pair-HMM (status bit 1) and
    // gives the others a row without likelihoods.
    virtual void markPairHmmReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                  std::vector<uint32_t>& status, std::vector<double>& likelihoods);

    // Active loci.
    void calcLoci(Locus from, Locus to);
    void lociCalcSingleRead1(Locus from, Locus to, const std::list<Read*>& reads);
    void isActive(Locus from, Locus to);
    // The tumor log10 odds of the position at index i of the step.
    double tumorLogOdds(size_t i) const;

    // Regions.
    void processReadyRegions();
    void processRegion(const Interval& region);
    // False (nothing fetched, reads empty) when the reference gave no base.
    bool fetchRegion(const Interval& extended, std::list<Read*>& reads);
    // The assemblers' settings of this caller.
    static SomaticAssemblySettings assemblySettings(const VIzozeruvere2Param& p);
    void assembleRegion(const Interval& extended, const Haplotype& reference, std::vector<ReadClip>& clips,
                        AssemblyResultSet& result, int Q, const VarMap& given);
    // The given alleles spliced into the first assembled haplotypes that do
    // not carry them.
    void spliceGivenAlleles(const VarMap& given, const Haplotype& refHap, AssemblyResultSet& result) const;
    void trimRegion(const Interval& region, const AssemblyResultSet& result, Interval& trimmed, Interval& padded,
                    std::vector<Haplotype*>& haplotypes);
    // The two halves of a region: analyseRegion works only on the region's
    // data and the engine's settings (it may run on a pool thread): clips,
    // assembly, trimming, then scoreRegion: events, read likelihoods and
    // realignment of the trimmed haplotypes; finishRegion writes the
    // haplotype BAM and genotypes and writes the sites, on the engine's
    // thread and in genome order.
    void analyseRegion(VIzozeruvere2RegionWork& work);
    void scoreRegion(VIzozeruvere2RegionWork& work);
    void finishRegion(VIzozeruvere2RegionWork& work);
    // Finishes the pending regions at the front whose analysis is done,
    // waiting for more while the queue is over its limit; with all set,
    // waits for and finishes every one.
    void finishPendingRegions(bool all);
    // The haplotypes' events by position (with the spanning entries of
    // longer events) and one region allele per haplotype.
    void buildVariants(const Haplotype& reference, const std::vector<Haplotype*>& haplotypes, VarMap& events,
                       std::vector<Allele>& regionAlleles) const;
    // log10 P(clip | haplotype) for every clip and region allele (rows of
    // clips filtered out start with a NaN).
    void pairhmm(const Interval& trimmed, const std::vector<Allele>& regionAlleles, const std::vector<ReadClip>& clips,
                 int mask, std::vector<uint32_t>& status, std::vector<double>& likelihoods);
    // Each clip with likelihoods (rows of n values) realigned through its
    // most likely haplotype (near ties go to the reference or the simplest
    // alignment): its read becomes a RealignedRead owned by the caller.
    void realign(const Haplotype& reference, const std::vector<Haplotype*>& haplotypes, size_t n,
                 const std::vector<double>& likelihoods, int mask, std::vector<ReadClip>& clips) const;
    // The site at p from the entries there: its alleles, carriers and the
    // per-read likelihoods of each site allele; false without a read.
    bool buildSite(Locus p, const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles,
                   std::vector<VarEntry>& entries, const std::vector<VarEntry>& given, int mask,
                   const std::vector<double>& likelihoods, const std::vector<const double*>& fragmentRows,
                   const std::vector<std::pair<int32_t, int32_t>>& fragmentSpans, std::vector<uint32_t>& status);
    // Genotypes the event positions of the region and writes its records.
    void call_region(const Interval& region, const Haplotype& reference, const std::list<Read*>& reads,
                     const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles, int mask,
                     const std::vector<double>& likelihoods, VarMap& events, const VarMap& given,
                     std::vector<uint32_t>& status, int& phaseSpan);
    // This caller's contamination downsampling of a site's reads, with the
    // samples' names for its trace.
    static SiteDownsampling siteDownsampling(const VIzozeruvere2Param& param, const std::string& tumorName,
                                             const std::string& normalName);

    // The current site (buildSite).
    std::vector<Allele> siteAlleles; // isRef holds the extension count
    std::vector<int32_t> forcedAllele;
    std::vector<double> siteLikelihoods, siteFragmentLikelihoods;
    Allele siteRef;
    int32_t siteRefLen = 0;
    std::vector<std::vector<int>> siteCarriers;
    std::list<std::string> alleleBuf; // extended alleles of the region
    std::vector<char> haplotypeBits;
    // The given alleles of [s, e) inside the extended region ending at xEnd;
    // their bases are kept in text.
    void collectGiven(const Interval& region, Locus xEnd, VarMap& given, std::list<std::string>& text);

    int traceMask(const Interval& iv) const;

    VIzozeruvere2* owner;
    ActivityProfile activityProfile;
    DepthQueue depthWindow;
    const PairHMM* pairHmm = nullptr;
    std::unique_ptr<AlgoReadCache> readCache;
    Interval lastRegion{};
    Locus lociStart = 0; // the piece's first locus (before its start)
    std::unique_ptr<VCFCache> germlineCache;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    int32_t tumorIndex = -1, normalIndex = -1;
    std::string bamPartPath;
    std::unique_ptr<HapBAMWriter> hapBamWriter;
    int32_t callable = 0;
    // Per position of the current step.
    std::vector<LocusEvidence> tumorEvidence, normalEvidence;
    std::vector<uint32_t> lociFlags;
    // Regions popped so far (diagnostics and tests).
    int64_t regionsCalled = 0;
    // Regions handed to the runner and not yet finished, in genome order;
    // their reads stay in the cache until they are finished.
    RegionRunner<VIzozeruvere2RegionWork> pendingRegions;
    // The read-cache bound exec returned last in this piece.
    Locus releasedTo = 0;

private:
    std::vector<std::vector<uint32_t>> tumorEntries_;   // code << 16 | quality
    std::vector<std::array<int32_t, 12>> normalCounts_; // 6 counts, then 6 quality sums
    std::vector<double> prob_;
    std::vector<int32_t> extent_, depth_;
    std::vector<char> stepRef_;
};

// The pileup allele code of a base letter: 0 A, 1 C, 2 G, 3 T (either case),
// 4 any other letter; 5 stands for indel-like events.
int alleleCode(char base);
// Removes the duplicate reads whose mates map far away (another contig, or a
// template longer than 999,999): per sample and unclipped start (signed by
// the first-of-pair flag), the mate contig holding more than half of the
// reads keeps its first read, every other read goes.
void razedDistantMates(std::list<Read*>& reads);
// The haplotypes made by putting a given allele (ref -> alt at pos) into the
// source haplotypes that span it without an event there; appended to out
// (owned by the caller), duplicates of earlier candidates skipped.  A source
// whose events move the allele beyond its bases gives nothing.
void spliceGivenAllele(Locus pos, const Allele& ref, const Allele& alt, const std::vector<const Haplotype*>& sources,
                       const std::vector<std::vector<struct Event>>& events, std::vector<Haplotype*>& out);

// An AF value of a germline resource record: 0 when empty or ".", else a
// fraction; anything else is an InputError naming the file and the record.
double germlineAF(const std::string& text, const std::string& path, const char* contig, int64_t position);
