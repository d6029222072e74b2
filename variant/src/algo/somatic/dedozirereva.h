// DEdozirereva: the older assembly-based tumor-normal caller of somatic SNVs
// and short indels.
//
// Its engines count the tumor bases of every step, keep the positions with
// enough alternate fraction, score them with a fixed base error and check
// them against the normal reads; an activity profile turns the active
// positions into regions of at most 300 bases, which are assembled, trimmed
// and called like VIzozeruvere2's.  Sites are scored from allele counts with
// a fixed-fraction genotype likelihood, only the best alternate allele of a
// site is written, overlapping mates count once, and every record leaves
// with FILTER names or "PASS".
//
//   --algo DEdozirereva --tumor_sample T [--normal_sample N] [--dbsnp d.vcf.gz]
//       [--cosmic c.vcf.gz] [--pon pon.vcf.gz] [--area_info areas.txt] ... out.vcf.gz
//
// Besides the VCF it writes, on request, an area-info table (one line per
// called region: how the reads split over its haplotypes) and a haplotype
// BAM.  The environment variable dbgloc traces the regions it lists on
// standard error (a level without regions traces nothing; level bits: 1
// region lines, 2 the region's reads, 4 the assembly, 0x10 likelihoods,
// 0x20 clips, 0x40 and 0x80 loci, 0x100 sites).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/feature_graph_assembler.h"
#include "algo/hapcall/activity_profile.h"
#include "algo/hapcall/debug_regions.h"
#include "algo/hapcall/region_runner.h"
#include "algo/hapcall/somatic_assembly.h"
#include "algo/hapcall/somatic_region.h"
#include "algo/frame/part_file.h"
#include "algo/somatic/power_calculator.h"
#include "algo/callbase/variant_call_algo.h"
#include "base/nucleotide.h"
#include "readdata/read_clip.h"

class AlgoReadCache;
class AssemblyResultSet;
class Haplotype;
class HapBAMWriter;
class Logger;
class PairHMM;
struct RepeatInfo;
struct DEdozirerevaRegionWork;
struct SiteDownsampling;

// filter_flags bits.
enum : uint8_t {
    DEDO_NO_MAPQ_CAP = 1,
    DEDO_IGNORE_NORMAL_LOD_LOC = 2,
    DEDO_FILTER_STR_CONTRACTION = 4,
    DEDO_FILTER_CLUSTERED_READ_POSITION = 8,
    DEDO_FILTER_STRAND_BIAS = 16,
};

// The settings every engine copies; fields are named after the options that
// set them.
struct DEdozirerevaParam {
    FeatureGraphOptions fg = somaticFeatureGraphOptions();
    bool detect_pon = false;
    float min_tumor_allele_frac = 1e-5f;
    float min_init_tumor_lod = 4.0f;
    float min_tumor_lod = 6.3f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = (double)2.2f;
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double power_error_rate = (double)0.001f;
    int32_t max_normal_alt_cnt = 1;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    int32_t power_max_depth = 1024;
    uint32_t read_flag_bits = 0x360704;
    uint32_t read_flag_base = 0x360204;
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0.0;
    double normal_contamination_frac = 0.0;
    int32_t contamination_downsample_mode = 1;
    int32_t calc_min_map_qual = 20;
    int32_t min_map_qual = 20;
    int32_t phmm_chunk_size = 1000;
    int32_t pcr_indel_model = 1; // 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE
    std::vector<int32_t> kmer_sizes{10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0.0;
    bool clip_by_minbq = false;
    bool phasing = true;
    std::string read_flag_mask;
    uint32_t read_clip_flags = 2; // 1 trims soft-clipped bases
    double min_normalLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    double normal_alt_frac_active = 0.0;
    // A normal alternate count at max_normalAlt_active rejects a position
    // only when the tumor/normal count table's one-sided Fisher p-value is
    // at least this (0: always; used only inside (0, 1)).
    double max_fisher_pv_active = 0.0;
    // The k-mer assembler's graph pruning.
    double prune_init_err = 0.001;
    double prune_min_lod = 1.0;
    double prune_min_seed_lod = 4.0;
    int32_t prune_max_variants = 100;
    bool adaptive_pruning = false;
    // The feature-graph assembly after a k-mer assembly that a reference
    // repeat pushed past kmer_sizes and that found no alternate haplotype.
    bool fg_after_long_kmers = false;
    uint8_t filter_flags = DEDO_FILTER_STR_CONTRACTION;
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    int32_t clip_min_base_qual = 10;

    bool flag(uint8_t bit) const { return (filter_flags & bit) != 0; }
};

class DEdozirereva : public VariantCallAlgo {
public:
    class Engine;
    class Result;
    typedef DEdozirerevaParam Param;

    typedef SomaticVarEntry VarEntry;
    typedef SomaticVarMap VarMap;

    // How the reads of one region split over its haplotypes.
    struct AreaInfo {
        int32_t totalReads = 0;
        int32_t poorReads = 0;
        int32_t diploidReads = 0;
        int32_t haplotypeCount = 0;
        int32_t phaseSpan = 0;
        double entropy = 0;
        bool valid = false;
    };

    DEdozirereva(const AlgoContext& ctx, int argc, char** argv);
    ~DEdozirereva() override;
    static const AlgoSpec& spec();

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    // The FILTER, INFO and FORMAT lines, the enabled annotations and the
    // sample columns; init() calls it before the annotators are made.
    virtual void addHeaderLines();

    // The trimming settings handed to the trimmer.
    SomaticTrimSettings trimSettings;

    Param param;
    std::unique_ptr<PairHMM> pairHmm;
    // Genotype priors for 2 and 4 chromosomes (log10).
    std::vector<std::vector<double>> snpPriors, indelPriors;
    PowerCalculator power;
    std::string tumor_sample;
    std::string normal_sample;
    int32_t tumorIndex = -1;
    int32_t normalIndex = -1;
    std::string dbsnp_path;
    std::vector<std::string> cosmic;
    std::vector<std::string> pon;
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    std::string area_info;
    FILE* areaInfoFile = nullptr;
    std::string bam_output;
    std::unique_ptr<HapBAMWriter> hapBamWriter;
    std::string programCommandLine;
    // The caller's own read view (its read transforms) when it has one;
    // otherwise the engines read the shared cache.
    std::unique_ptr<AlgoReadCache> readView;

    // Base codes (A 0, C 1, G 2, T 3, anything else 4, lower case included)
    // and, per base quality, the seven error-model terms of the locus calculation.
    static constexpr const BaseCodeTable& baseCodes = kBaseCode;
    static std::vector<std::array<double, 7>> qualityTable;
    static void fillTables();

    static DebugRegions debugRegions;
    static std::mutex debugMutex;
    static Logger logger;

protected:
    // For a caller that another algo builds and configures: nothing is
    // parsed, the owner fills the settings and then calls checkSamples().
    DEdozirereva(const AlgoContext& ctx, const std::string& name);
    // The read flag mask, the reference and reads, the tumor and normal
    // samples, the area-info file, the pair-HMM and the annotation set.
    void checkSamples();
    // PID and PGT as phasing says, and the sample columns: the tumor first,
    // the normal (when there is one) second.
    void addSampleColumns();
    // The somatic FILTER lines and the tumor's AF format line.
    void addFilterLines();
    // The GQ, GT and PL format lines, the somatic INFO lines and the
    // annotations both callers write.
    void addInfoLines();
};

class DEdozirereva::Result : public Algo::Result {
public:
    std::string areaInfoPart;
    std::unique_ptr<VariantCallAlgo::Result> vcfResult;
    std::string hapBamPart;
};

// Why a position is not active (0: active).
enum : uint32_t {
    DEDO_NON_ACGT_REF = 0x01,
    DEDO_LOW_TUMOR_FRACTION = 0x02,
    DEDO_LOW_TUMOR_LOD = 0x04,
    DEDO_NO_TUMOR_BASES = 0x08,
    DEDO_NORMAL_EVIDENCE = 0x10,
};

// What the step knows about one position.
struct LocusTally {
    int32_t tumorRefCnt = 0;
    int32_t tumorAltCnt = 0;
    double tumorf = 0;
    double tumorNullLog10 = 0;
    double tumorAltLog10 = 0;
    double tumorLOD = 0;
    double normalRefLog10 = 0;
    double normalHetLog10 = 0;
    double normalLOD = 0;
    int32_t normalRefCnt = 0;
    int32_t normalAltCnt = 0;
    int32_t depth = 0;
    uint32_t marks = 0; // bit 0: a normal read covered it; bits 1-16: trace mask
};

class DEdozirereva::Engine : public VariantCallAlgo::Engine, public DEdozirerevaParam {
public:
    Engine(const AlgoContext& ctx, DEdozirereva* algo);
    ~Engine() override;

    ReadWindow prepare() override;
    Locus exec(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> result() override;
    // The piece's read window; its start rises as regions are done.
    ReadWindow window;
    // Writes only the records of the piece's own positions: a region near a
    // piece boundary may be called by both neighbouring pieces.
    void writeRecord(const VCFRecord& record) override;
    virtual void markPairHmmReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                  std::vector<uint32_t>& status, std::vector<double>& likelihoods);
    // The flags of the clips that clip_by_minbq scores: fixed here, with
    // trim_soft_clip honoured in TNfocus.
    uint32_t scoredClipFlags = 2;
    // The clip lines of the traces end the bases with a tab even for a read
    // without qualities (TNfocus), not only before the qualities.
    bool clipLineTabAlways = false;
    // The region's haplotype indexes by score, highest first, while its
    // sites are called.
    std::vector<int> haplotypeOrder;

    // Active loci.
    void calcLoci(Locus from, Locus to);
    void lociCalcSingleRead1(Locus from, Locus to, const std::list<Read*>& reads);
    void selectCandidates(Locus from, Locus to);
    void lociCalcSingleRead2(Locus from, Locus to, const std::list<Read*>& reads);
    void checkTumorLod(Locus from, Locus to);
    void lociCalcSingleRead3(Locus from, Locus to, const std::list<Read*>& reads);
    void checkNormal(Locus from);

    // Regions.
    void processReadyRegions();
    void processRegion(const Interval& region);
    // The given alleles of region [s, e) whose REF ends by xEnd (FILTER "."
    // or PASS, trimmed to their differing bases), hapIndex -1; text keeps
    // the allele bases.
    void collectGivenAlleles(const Interval& region, Locus xEnd, VarMap& out, std::list<std::string>& text);
    bool fetchRegion(const Interval& extended, std::list<Read*>& reads);
    // The assemblers' settings of this caller (and of TNfocus's).
    static SomaticAssemblySettings assemblySettings(const DEdozirerevaParam& p);
    void assembleRegion(const Interval& extended, const Haplotype& reference, std::vector<ReadClip>& clips,
                        AssemblyResultSet& result, int Q, VarMap& events);
    void trimRegion(const Interval& region, const AssemblyResultSet& result, Interval& trimmed, Interval& padded,
                    std::vector<Haplotype*>& haplotypes);
    // Whether a site of events inside trimmed lies on the reference bases
    // [refFrom, refTo) and has an alternate allele.
    static bool hasCalledEvent(const Interval& trimmed, const VarMap& events, int refFrom, int refTo);
    // reach[i]: whether clip i of a scored region may be at one of the
    // sites that call_region visits (inside the trimmed region, on the
    // fetched reference bases): unless it is realigned, by its read's whole
    // extent and 2 bases more on each side (buildSite's test); realigned,
    // by its new span.  A clip reaches no site only when neither does, for
    // every haplotype it may be realigned to.  Returns the number of
    // alternate alleles of those sites.
    static size_t clipsReachingSites(const DEdozirerevaRegionWork& work, const std::vector<ReadClip>& clips,
                                     std::vector<char>& reach);
    // Leave unscored the clips that reach no site of a region with one
    // alternate allele (or of any region without phasing): no record reads
    // them (TNfocus, unless the haplotype entropy is written).
    bool scoreSiteClipsOnly = false;
    // The two halves of a region: analyseRegion reads only the region's own
    // data and the engine's settings (it may run on a pool thread);
    // finishRegion calls its sites and writes them, on the engine's thread
    // and in genome order.
    void analyseRegion(DEdozirerevaRegionWork& work);
    void scoreRegion(DEdozirerevaRegionWork& work);
    void finishRegion(DEdozirerevaRegionWork& work);
    // Finishes the pending regions at the front whose analysis is done,
    // waiting for more while the queue is over its limit; with all set,
    // waits for and finishes every one.
    void finishPendingRegions(bool all);
    // Waits for every pending analysis and drops the regions unfinished
    // (after a failure).
    void abandonPendingRegions();
    void buildVariants(const Haplotype& reference, const std::vector<Haplotype*>& haplotypes, VarMap& events,
                       std::vector<Allele>& regionAlleles) const;
    // With reach, the clips it marks 0 are left unscored, as if the read
    // filter had dropped them.
    void pairhmm(const Interval& trimmed, const std::vector<Allele>& regionAlleles, const std::vector<ReadClip>& clips,
                 int mask, std::vector<uint32_t>& status, std::vector<double>& likelihoods,
                 const std::vector<char>* reach = nullptr);
    bool buildSite(Locus p, const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles,
                   std::vector<VarEntry>& entries, int mask, const std::vector<double>& likelihoods,
                   std::vector<uint32_t>& status);
    // Calls the event positions of region, site by site, and writes the
    // region's records.
    virtual void call_region(const Interval& region, const Haplotype& reference, const std::list<Read*>& reads,
                             const std::vector<ReadClip>& clips, const std::vector<Allele>& regionAlleles, int mask,
                             std::vector<int32_t>& mateIndex, const std::vector<double>& likelihoods, VarMap& events,
                             std::vector<uint32_t>& status, int& phaseSpan);
    // This caller's contamination downsampling of a site's reads, with the
    // samples' names for its trace.
    static SiteDownsampling siteDownsampling(const DEdozirerevaParam& param, const std::string& tumorName,
                                             const std::string& normalName);
    // ID and DB of rec from the dbSNP record with the site's reference and
    // alt, when there is one.
    void markKnownSite(VCFRecord& rec, Locus p, const Allele& alt, std::vector<VCFCache::Event*>& fetched);
    void call_region_removeOverlap(Locus p, const std::vector<ReadClip>& clips, int mask,
                                   std::vector<int32_t>& mateIndex, std::vector<uint32_t>& status);
    // The split of a region's scored reads over its haplotypes; false (info
    // unchanged) when no taken read has likelihoods.
    bool calc_area_info(const std::vector<Allele>& regionAlleles, const std::vector<int>& haplotypeOrder,
                        const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                        const std::vector<uint32_t>& status, AreaInfo& info, bool useTumor, bool useNormal) const;
    bool germlineAtRisk(Locus p, int mask);
    // Runs the caller's annotators for allele altIndex of the site: clips
    // without CLIP_ANNOTATE lose their likelihoods, the other alternate
    // alleles their length; the filters' values come back in the outputs.
    using VariantCallAlgo::Engine::annotate;
    void annotate(Locus pos, const Haplotype& reference, const Allele& ref, const std::list<Read*>& reads,
                  const std::vector<ReadClip>& clips, std::vector<uint32_t>& status, int32_t altIndex,
                  const Allele& siteReference, VCFRecord& record, RepeatInfo& repeat,
                  std::array<double, 4>& positionStats, int32_t& normalAltQualSum, int32_t& normalAltCount);

    int traceMask(const Interval& iv) const;

    // The current site (buildSite).
    std::vector<Allele> siteAlleles; // isRef holds the extension count
    std::vector<const VarEntry*> siteEntries;
    std::vector<double> siteLikelihoods;
    Allele siteRef;
    int32_t siteRefLen = 0;
    std::vector<std::vector<int>> siteCarriers;
    std::list<std::string> alleleBuf;
    std::vector<char> haplotypeBits;

    DEdozirereva* owner;
    ActivityProfile activityProfile;
    DepthQueue depthWindow;
    const PairHMM* pairHmm = nullptr;
    Interval lastRegion{};
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    int32_t tumorIndex = -1, normalIndex = -1;
    PieceFile areaInfoOut; // this piece's lines of the area table
    std::string bamPartPath;
    std::unique_ptr<HapBAMWriter> hapBamWriter;
    std::unique_ptr<AlgoReadCache> readView; // this worker's clone of the caller's

    // The reads overlapping [from, to) that the caller reads.
    void fetchReads(Locus from, Locus to, std::list<Read*>& reads);

    // Per position of the current step.
    std::vector<LocusTally> locusTallies;
    std::vector<uint32_t> lociFlags;
    std::vector<Locus> tumorCandidates, normalCandidates;
    std::vector<int32_t> tumorCandidateCounts, normalCandidateCounts;
    int64_t regionsCalled = 0;
    // Regions handed to the runner and not yet finished, in genome order;
    // their reads stay in the cache until they are finished.
    RegionRunner<DEdozirerevaRegionWork> pendingRegions;
    // The read-cache bound exec returned last in this piece.
    Locus releasedTo = 0;

private:
    // Walks the counted match and deletion bases of r inside [from, to):
    // visit(position, base or 'D', quality, alternate).
    template <class Visit>
    void walkRead(const Read& r, Locus from, Locus to, Visit visit) const;
    // True when r's aligned span inside [from, to) holds a position counted
    // in prefix.
    bool holdsCandidate(const Read& r, Locus from, Locus to, const std::vector<int32_t>& prefix) const;
    void fillCandidateCounts(std::vector<Locus>& candidates, std::vector<int32_t>& counts, Locus from, Locus to);

    Locus stepFrom_ = 0;
    std::vector<char> stepRef_;
    std::vector<double> prob_;
    std::vector<int32_t> extent_, depth_;
};

// The first record of a known-site file at p whose REF is ref and one of
// whose ALT items is alt (symbolic values stand for their special allele
// code); null when there is none.  fetched is scratch space.
const VCFCache::Event* knownVariantAt(VCFCache& cache, Locus p, const Allele& ref, const Allele& alt,
                                      std::vector<VCFCache::Event*>& fetched);

// The two best entries of values[0..count): earlier indexes win ties within
// 1e-6; second is -1 when count < 2.
void bestTwoIndexes(const double* values, int count, int& best, int& second);
// The rank-sum z of two samples (direction -1: positive when first ranks
// higher); NaN when either is empty.
double rankSumTest(int direction, const std::vector<double>& first, const std::vector<double>& second);
// The split of a region's scored reads over its H haplotypes (see
// DEdozirereva::Engine::calc_area_info): false, info unchanged, when no
// taken read has likelihoods.
bool summarizeAreaReads(size_t H, const std::vector<int>& haplotypeOrder, const std::vector<double>& likelihoods,
                        const std::vector<ReadClip>& clips, const std::vector<uint32_t>& status, int tumorIndex,
                        DEdozirereva::AreaInfo& info, bool useTumor, bool useNormal);
// Where both mates of a pair cover site p, keeps one of them (the one
// more sure of a shared best allele, the one showing an alternate allele
// among normal mates that disagree, neither of two tumor mates that
// disagree) by CLIP_PASS_OVERLAP; siteLikelihoods has E values per clip.
// mateIndex afterwards links kept pairs both ways and kept lone clips to
// themselves.
void removeOverlappingMates(Locus p, const std::vector<ReadClip>& clips, const std::vector<double>& siteLikelihoods,
                            size_t E, int tumorIndex, std::vector<int32_t>& mateIndex, std::vector<uint32_t>& status);
