// Somatic genotyping of one locus of an active region, as TNfocus's
// small-variant engine does it: tumor and normal likelihoods and allele
// fractions from the per-read allele matrix (TNInfo), the high-confidence
// read counts behind ALTHC and DPHC, the call's QUAL, the record filters
// of the synthetic mode, and the phaser that gives the region's records
// PID and PGT.
//
// The per-read allele matrix has one row of E = A + 1 log10 likelihoods per
// read (column 0 the locus REF, column k alt k - 1); a row whose column 0 is
// NaN is a read out of play and is never counted.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/callbase/annotator.h"

// The thresholds of the synthetic mode, one set per option prefix; the
// somatic filters read them.  Process-wide: every TNfocus of a run shares
// them.
struct SynThresholds {
    enum Set { SNV, INDEL, SNV_CHRX, INDEL_CHRX };
    static constexpr int kCount = 14;
    static const char* const kNames[kCount];
    static const char* const kPrefixes[4];
    double value[4][16];
};
extern SynThresholds SYN_THRESHOLDS;

// Read status values of the somatic engine's genotyping.
enum : uint32_t {
    TN_CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10, // kept whatever its mapping quality
    TN_CLIP_ALLELE_PASS_OVERLAP = 0x40,       // kept after overlap and mapping-quality steps
};

// What the genotyper knows of each read of the region.
struct TNReads {
    const double* likelihoods = nullptr; // R rows of E values
    size_t R = 0, E = 0;
    std::vector<uint8_t> tumor; // 1: a read of the tumor sample
    std::vector<int32_t> mapq;  // mapping quality
    const std::vector<uint32_t>* status = nullptr;
    bool hasNormal = true;

    const double* row(size_t r) const { return likelihoods + r * E; }
    bool hasMask(size_t r, uint32_t m) const { return ((*status)[r] & m) == m; }
};

// The tumor and normal summary of one locus for one status mask.
struct TNInfo {
    int32_t besti = -1, bestj = -1;
    int32_t informative = 0;
    std::vector<double> alleleFraction;
    std::vector<int32_t> refCount, altCount;
    std::vector<double> tumorGL, normalGL, normalGLF;

    void reset(size_t A);
    double tlod(size_t j) const { return tumorGL[j + 1] - tumorGL[0]; }
    double nlod(size_t j) const { return normalGL[0] - normalGL[j + 1]; }
    double nlodf(size_t j) const { return normalGLF[0] - normalGLF[j + 1]; }
};

struct HighConfCounts {
    int32_t tumorAlt = 0, tumorRef = 0, normalAlt = 0, normalRef = 0, normalAltSig = 0, normalRefSig = 0,
            tumorDepth = 0, normalDepth = 0, normalDepthSig = 0;
};

// Fills a freshly reset info from the reads that have every bit of mask.
// floors: the smallest tumor and normal fractions used in the likelihoods.
void calcTNInfo(const TNReads& reads, uint32_t mask, bool triallelic, TNInfo& info, double tumorFloor = 0.0,
                double normalFloor = 0.2, FILE* trace = nullptr);
// The high-confidence counts of alt j: tumor reads whatever their status,
// normal reads having mask.  significanceFactor scales the mean margin of
// the tumor's alt reads into the significance threshold.
void calcAltRefCnt(const TNReads& reads, uint32_t mask, size_t j, bool triallelic, HighConfCounts& hc,
                   double significanceFactor = 0.5, FILE* trace = nullptr);

// -10 log10 of the chance that the call is wrong, from the margins of the
// tumor LOD and (with a normal) of the normal LOD over their thresholds.
double somaticQual(double tlodMargin, double nlodMargin, bool hasNormal);

// Fisher's one-sided exact test of the table (a, b; c, d), cells capped at
// about 2000 reads.
double somaticFisher(int32_t a, int32_t b, int32_t c, int32_t d);

// What the filters read of one record.
struct TNRecordInfo {
    int32_t normalAlt = 0;
    double tlod = 0, tlodMargin = 0, tlodLowmq = 0;
    double af = 0, afLowmq = 0;
    double nlod = 0, nlodMargin = 0, nlodLowmq = 0, nlodf = 0, nlodfLowmq = 0;
    double normalAf = 0, normalAfLowmq = 0;
    int32_t afdp = 0, afdpLowmq = 0;
    int32_t normalDepth = 0, normalDepthLowmq = 0;
    int32_t tumorAltHc = 0, normalAltHc = 0, tumorAltHcLowmq = 0, normalAltHcLowmq = 0;
    int32_t normalAltQualSum = 0;
    int32_t ecnt = 0, minEd = 0, maxEd = 0;
    double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
    bool germlineAtRisk = false;
    int32_t repeatUnitLength = 0;
    std::string repeatUnit;
    int32_t refRepeats = 0, altRepeats = 0;
    std::set<std::string> filters;
};

// The threshold set of a record: SNV or indel, chrX or not.
int synThresholdSet(const std::string& contig, int32_t refLength, int32_t altLength);

// The pre-filter of synthetic levels 2 to 4: false when the record is
// dropped; a kept record that reaches the Fisher step gets its four
// p-values in info (pvsSet true).
bool somaticPreFilter(TNRecordInfo& info, int level, bool hasNormal, bool givenMode, bool& pvsSet);

// The synthetic chain of level 4: the one filter name it adds, or null.
const char* syntheticFilter(const TNRecordInfo& info, int set, bool hasNormal);

// The haplotypes that explain the reads best: greedily, those with at
// least threshold reads that no selected haplotype explains yet.  R rows
// of H values; flags[h] is set to 1 for each selected haplotype.
void selectPhasingHaplotypes(const double* likelihoods, size_t R, size_t H, int threshold, std::vector<int>& flags);

// Phase sets of one region's somatic records: records whose alt sits on the
// same (or exactly the complementary) set of supported haplotypes get one
// PID and their PGT; records flagged germline_risk gather the nearest
// nested sets of the others.  A record gets at most one PID and PGT per
// sample.
class TNPhaser {
public:
    TNPhaser(size_t numHaplotypes, std::vector<VCFRecord>* records, const std::vector<int>* supported);

    // The record just appended to records: alts as annotation leaves them
    // (only its own alt has a length), carriers per allele (0 the REF).
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& carriers, bool germlineRisk);
    void phase(const std::string& sample);

    int32_t phaseSpan = 0;

private:
    size_t H;
    std::vector<VCFRecord>* records;
    const std::vector<int>* supported;
    std::vector<std::vector<bool>> patterns;
    std::vector<int32_t> recordNumbers;
    std::vector<bool> germline;
};
