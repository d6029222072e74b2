// DAver: the pileup-based tumor-normal caller of somatic single-base
// variants.
//
//   driver -r ref.fa -i tumor.bam -i normal.bam --algo DAver --tumor_sample T
//       [--normal_sample N] [-d dbsnp.vcf.gz] [--cosmic c.vcf.gz] [--pon p.vcf.gz]
//       [--call_stats_out stats.txt] [--stdcov_out ...] out.vcf.gz
//   driver --algo DAver --merge [--merge_txt] out part1 part2 ...   (no -r, -i)
//
// At every reference position of the traversal the engine narrows the loci
// down in three stages of growing cost: stage 1 counts the tumor and normal
// bases and drops alternate bases below the allele-fraction pretest, stage 2
// sums a tumor LOD per remaining allele from precomputed log-likelihood
// differences, stage 3 builds full pileups for the loci that are left.  Each
// surviving alternate base is then scored (tumor LOD at its own fraction, on
// each strand, under contamination; normal LOD) and judged against a fixed
// list of filters; the best one per locus is written as a VCF record and a
// call statistics line.  Mates of one fragment that overlap a locus give one
// base, never two, and read ends that run into the adaptor are not used.
//
// Every piece writes its own temporary files (VCF, call statistics, up to
// five wiggle coverage tracks) that output() appends in genome order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/daver/diploid_likelihood_model.h"
#include "algo/somatic/power_calculator.h"
#include "algo/frame/part_file.h"
#include "algo/callbase/variant_call_output.h"
#include "readdata/vcf/vcf_cache.h"

class Read;

// Flag bits of a pileup entry.
constexpr uint32_t PE_TUMOR = 0x001;
constexpr uint32_t PE_FORWARD = 0x002;
constexpr uint32_t PE_REVERSE = 0x004;
constexpr uint32_t PE_KEPT = 0x008;      // survived the overlapping-fragment rule
constexpr uint32_t PE_GOOD_QUAL = 0x010; // quality >= min_base_qual
constexpr uint32_t PE_MAPPED = 0x020;    // mapping quality > 0
constexpr uint32_t PE_CLEAN = 0x040;     // the read is not noisy
constexpr uint32_t PE_IS_BASE = 0x080;   // an aligned base (clear: a deletion)
constexpr uint32_t PE_NEAR_DEL = 0x100;  // tumor read, near one of its deletions
constexpr uint32_t PE_NEAR_INS = 0x200;  // tumor read, near one of its insertions

// Named views of a pileup: an entry is in a view when it has every bit.
constexpr uint32_t VIEW_NO_OVERLAP = 0x08;
constexpr uint32_t VIEW_QUAL_FILTERED = 0x98;
constexpr uint32_t VIEW_FINAL = 0xb8;
constexpr uint32_t VIEW_T2 = 0xf8;
constexpr uint32_t VIEW_T2_FORWARD = 0xf2;
constexpr uint32_t VIEW_T2_REVERSE = 0xf4;

// Failure reasons of an allele.
constexpr int32_t FAIL_FSTAR_TUMOR_LOD = 0x001;
constexpr int32_t FAIL_NEARBY_GAP = 0x002;
constexpr int32_t FAIL_CONTAMINATION = 0x004;
constexpr int32_t FAIL_GERMLINE_RISK = 0x008;
constexpr int32_t FAIL_NORMAL_LOD = 0x010;
constexpr int32_t FAIL_ALT_IN_NORMAL = 0x020;
constexpr int32_t FAIL_CLUSTERED_POSITION = 0x040;
constexpr int32_t FAIL_STRAND_ARTIFACT = 0x080;
constexpr int32_t FAIL_MAPQ0 = 0x100;
constexpr int32_t FAIL_ALT_MAPQ = 0x200;
constexpr int32_t FAIL_PANEL_OF_NORMALS = 0x400;
constexpr int32_t FAIL_TRIALLELIC = 0x800;
extern const char* const kDaverFailureNames[12];

struct PileupElement {
    uint32_t flags;
    double errorProb;
    const Read* read;
    uint8_t base;
    uint8_t quality;
};

// Sum over the entries with every bit of mask of readLogLikelihood(x) minus
// the reference-only log likelihood: the tumor LOD of the alternate at x.
double pileupTumorLod(const std::vector<PileupElement>& pileup, uint32_t mask, int refIndex, int altIndex, double x);

// What the stages learn of one locus.
struct LocusRecord {
    uint32_t position;
    int32_t debugLevel;
    char ref_allele;
    uint8_t siteFlags; // 1 dbSNP, 2 COSMIC, 4 PoN, 8 covered, 0x10 a read covers it
    uint64_t tumorBaseCounts[4];
    const char* dbsnpId;
    const VCFCache::Event* ponEvent;
    uint64_t normalDepth, tumorDepth;
    uint64_t t_q20_count, n_q20_count;
    double pretestFraction[4];
    double initTumorLod[4];
    int32_t alleleStatus[4]; // 0 alive, 1 reference, 2 pretest, 4 stage-2 LOD
};

struct CandidateAllele {
    int32_t alleleState;
    int32_t failure_reasons;
    double tumor_f;
    double init_t_lod;
    double t_lod_fstar;
    double tlodMargin;
    double contaminant_lod;
    uint64_t t2Depth;
    uint64_t t_alt_count, t_ref_count;
    uint64_t t_alt_sum, t_ref_sum;
    double tumor_alt_fpir_median, tumor_alt_fpir_mad;
    double tumor_alt_rpir_median, tumor_alt_rpir_mad;
    uint8_t t_ref_max_mapq, t_alt_max_mapq;
    char alt_allele;
    double forwardAltFraction, reverseAltFraction;
    double t_lod_fstar_forward, t_lod_fstar_reverse;
    double power_to_detect_positive_strand_artifact;
    double power_to_detect_negative_strand_artifact;
    uint64_t strand_bias_counts[4];
    uint64_t n_alt_count, n_ref_count;
    uint64_t n_alt_sum, n_ref_sum;
    double normal_f;
    double init_n_lod;
    double nlodMargin;
    int32_t normal_best_gt;
};

struct CandidateSite : LocusRecord {
    int32_t t_del_count, t_ins_count;
    uint64_t tumorFinalReads, normalFinalReads;
    uint64_t tumorPileupSize, normalPileupSize;
    uint64_t tumorBaseReads, normalBaseReads;
    uint64_t tumorQualReads, normalQualReads;
    uint64_t tumorMapq0Reads, normalMapq0Reads;
    uint64_t tumorNoisyReads, normalNoisyReads;
    uint64_t total_reads, map_Q0_reads;
    double normal_power, normal_power_nsp, normal_power_wsp, tumor_power, power;
    CandidateAllele alleles[4];
};

// One debug interval of the dbgloc setting ("*" for every contig).
struct DebugInterval {
    std::string contig;
    uint32_t start = 0, end = 0;
    int32_t level = 1;
};

class DAver : public VariantCallOutputAlgo {
public:
    class Engine;
    class Result;
    enum : int {
        SLOT_STATS = 0,
        SLOT_VCF = 1,
        SLOT_STDCOV = 2,
        SLOT_Q20COV = 3,
        SLOT_POWER = 4,
        SLOT_TUMOR_DEPTH = 5,
        SLOT_NORMAL_DEPTH = 6,
        SLOT_COUNT = 7
    };

    DAver(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    void mergeParts(const std::string& output, const std::vector<std::string>& parts) override;
    ~DAver() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    void addStats(Stats& stats) override;

    // True for a read the scoring should treat as noisy: XT:A:M, no bases,
    // too much soft clipping, or mismatches whose qualities sum above
    // maxMismatchQualSum against the reference window [refStart, refStart +
    // refLength).
    bool isNoisyRead(const Read& r, const char* refBases, uint32_t refStart, uint32_t refLength) const;

    // The debug level of a locus (0: not traced).
    int32_t debugLevelAt(const char* contig, uint32_t position) const;
    bool hasNormal() const { return !normal_sample.empty(); }

    // Options (their defaults are those of the option rows, DAver::spec).
    std::string dbsnp, normal_sample, tumor_sample;
    std::vector<std::string> cosmic, pon;
    bool detect_pon = false;
    bool out_only_pass = false;
    float min_init_tumor_lod = 0;
    float min_tumor_lod = 0;
    float contamination_frac = 0;
    float min_cell_mutation_frac = 0;
    float min_normal_lod = 0;
    float min_strand_bias_lod = 0;
    float min_strand_bias_power = 0;
    float min_dbsnp_normal_lod = 0;
    float min_normal_allele_frac = 0;
    float min_tumor_allele_frac = 0;
    int32_t min_base_qual = 0;
    int32_t max_indel = 0;
    float max_read_clip_frac = 0;
    float max_mapq0_frac = 0;
    double min_pir_median = 0;
    double min_pir_mad = 0;
    uint8_t max_alt_mapq = 0;
    int32_t max_normal_alt_cnt = 0;
    int32_t max_normal_alt_qsum = 0;
    double max_normal_alt_frac = 0;
    float power_allele_frac = 0;
    bool out_all_locus = false;
    bool out_all_allele = false;
    bool verbose_wiggle_file = false;
    bool more_info_in_vcf = false;
    int merge_mode = 0; // 0 VCF, 1 text
    uint32_t read_flag_mask = 0x360704;

    std::vector<std::string> outputPaths; // SLOT_COUNT entries, empty: not written

    double effectiveContamination = 0;
    double powerErrorRate = 0.001f;
    int32_t powerTableSize = 1024;
    int32_t maxMismatchQualSum = 100;
    bool useMapq0InNormalCounts = true;
    int32_t minTumorQsumQual = 13;
    int32_t tumorSampleIndex = -1, normalSampleIndex = -1;
    int32_t passesMinBaseQual[257] = {};

    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
    std::vector<FILE*> streams; // SLOT_COUNT entries; slot 1 is the VCF writer

    // Coverage continuity of the tracks across pieces.
    bool coverageFirst = true;
    std::string coverageContig;
    int32_t coveragePos = 0;

    std::vector<DebugInterval> debugIntervals;

    TumorPowerTable tumorPowerTable;
    PowerCalculator strandArtifactPower;
    NormalPowerTable normalPowerNoSnp, normalPowerWithSnp;
    VarAlleleDiploidModelWithCache hetModel, contaminantModel;

private:
    void chooseSamples();
    void writeHeaders();
    void appendFile(int slot, const std::string& tempPath);
};

class DAver::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::vector<std::string> tempPaths;
    std::string coverageStartContig, coverageContig;
    int32_t coverageStartPos = 0, coverageNextPos = 0;
    bool coverageEmpty = true;
};

class DAver::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, DAver* algo);
    ~Engine() override;

    ReadWindow prepare() override;
    Locus exec(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> result() override;

    // The overlapping-fragment rule on one pileup: sets and clears the kept
    // bits so that each fragment gives at most one entry.
    static void filterOverlaps(std::vector<PileupElement>& pileup, int refCode, bool discardDiscordant);
    static void dumpPileup(FILE* out, const std::vector<PileupElement>& pileup, uint32_t mask);
    // The read trace of debug level 4: one line per read (name, flag, place,
    // mapping quality, CIGAR, mate, insert size, bases and qualities).
    static void printDebugRead(FILE* out, const char* contig, const Read& read);
    static void printDebugReads(FILE* out, const char* what, const char* contig, Locus begin, Locus end,
                                const std::list<Read*>& reads);

    void evaluateCandidates();
    void writeCandidate(uint32_t position, CandidateSite& site, const CandidateAllele& allele);
    void printCallStats(FILE* out, uint32_t position, const CandidateSite& site, const CandidateAllele& allele);
    void writeCoverage(const LocusRecord& site);

    char refAt(int64_t p) const
    {
        if (p < (int64_t)refStart || p >= (int64_t)refStart + (int64_t)refBases.size()) return 'N';
        return refBases[(size_t)(p - refStart)];
    }

    DAver* daver;
    std::vector<std::string> tempPaths;
    std::vector<PieceFile> pieces; // the text outputs' piece files, by slot
    FILE* piece(int slot) const { return pieces[(size_t)slot].stream(); }
    std::unique_ptr<VCFWriter> vcfWriter;
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
    std::vector<VCFCache::Event*> dbsnpEvents, cosmicEvents, ponEvents;

    Locus stepBegin = 0, stepEnd = 0, fetchBegin = 0, fetchEnd = 0;
    Locus refStart = 0;
    std::vector<char> refBases;
    std::vector<LocusRecord> loci;
    std::vector<int32_t> locusState;
    std::vector<int32_t> aliveAfterStage1, pileupIndex;
    std::vector<Locus> stage1Candidates, stage2Candidates;
    std::vector<std::vector<PileupElement>> tumorPileups, normalPileups;

    bool coverageFirst = true;
    std::string coverageStartContig, coverageContig;
    int32_t coverageStartPos = 0, coverageNextPos = 0;

private:
    struct PairBase;
    bool isTumor(const Read& r) const;
    bool spanHasAlive(const std::vector<int32_t>& prefix, Locus b, Locus e) const;
    void stage1Single(const std::list<Read*>& reads);
    void stage1Pairs(const std::list<Read*>& pairs);
    void countStage1(const Read& r, bool tumor, int32_t offset, Locus p);
    void coverageAndPretest();
    void stage2Single(const std::list<Read*>& reads);
    void stage2Pairs(const std::list<Read*>& pairs);
    void addStage2(const Read& r, int32_t offset, Locus p);
    void stage2Select();
    void buildPileups(const std::list<Read*>& reads);
    // The bases of a pair chosen per position by the overlapping-fragment
    // table; calls take(read, query offset, position) for each.
    template <class F>
    void walkPair(const Read& r1, const Read& r2, bool keepDiscordant, bool markCovered, F take);
    // The scoring of one locus, step by step.
    struct LocusEvaluation;
    void evaluateLocus(size_t k);
    void computeSitePowers(CandidateSite& site);
    void recomputeCovered(CandidateSite& site);

    std::vector<uint8_t> indelMarks;
    std::vector<int32_t> pairOffset[2];
    std::vector<uint8_t> pairDeleted[2];
};
