// The read side of the pair-HMM: per-position qualities for the engines and
// the post-processing of each read's likelihoods.
//
// IndelModel (indel genotyping of the pileup caller): gap-open qualities
// from BI/BD, or from the homopolymer run each base belongs to.
// HaploModel (haplotype callers): base qualities capped by the mapping
// quality, indel qualities capped and limited by a PCR error model of the
// tandem repeat at each position; likelihoods floored, poorly modelled
// reads flagged.  TumorNormalModel: one HaploModel for tumor reads and one
// for normal reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/hapcall/pair_hmm.h"

class IndelModel : public PairHMM::Model {
public:
    IndelModel(uint8_t gapOpen, uint8_t gapCont);

    bool setParam(const std::map<std::string, double>& params) override;
    int paramSize(int maxReadLen) const override { return maxReadLen; }
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finalizeLikelihoods(const ReadClip&, double*, int, int) const override {}

    // Entries 0..3 indelGOP, then one less per base down to 30.
    void buildGapOpenTable();

    std::vector<uint8_t> gapOpenByRun; // gap-open quality by homopolymer run length
    uint8_t indelGOP;
    uint8_t indelGCP;
};

class HaploModel : public PairHMM::Model {
public:
    enum PCRIndelModel { NONE = 0, HOSTILE = 1, AGGRESSIVE = 2, CONSERVATIVE = 3 };

    explicit HaploModel(int pcrIndelModel);

    bool setParam(const std::map<std::string, double>& params) override;
    int paramSize(int maxReadLen) const override { return 3 * maxReadLen; }
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finalizeLikelihoods(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

    // The indel quality limit at the boundary between bases i and i + 1
    // of a clip of n bases (i < n - 1), from the tandem repeat there.
    uint8_t repeatLimit(const char* bases, int n, int i) const;
    // gapQualByRepeat for pcrErrorRate: empty when it is <= 0.
    void buildRepeatTable();

    int32_t pcrIndelModel;
    double pcrErrorRate;
    std::vector<uint8_t> gapQualByRepeat;
    uint8_t insQualCap = 255;
    uint8_t delQualCap = 255;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2.0;
    double log10QualPerBase = -4.0;
    int32_t filterPoorlyModeledRead = 1;
    int32_t useSymmetricalCap = 0;
};

class TumorNormalModel : public PairHMM::Model {
public:
    TumorNormalModel(int pcrIndelModel, int normalSample);

    // "normal:KEY" and "tumor:KEY" set one part, a plain key both.
    bool setParam(const std::map<std::string, double>& params) override;
    int paramSize(int maxReadLen) const override { return 3 * maxReadLen; }
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finalizeLikelihoods(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

    const HaploModel& partOf(const ReadClip& clip) const;

    int32_t normalSample;
    HaploModel tumor;
    HaploModel normal;
};
