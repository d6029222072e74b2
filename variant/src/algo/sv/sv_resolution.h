// From connected breakends to calls: the read-pair search intervals of
// breakend pairs and insertion candidates, their scoring, the two-pass
// resolution after the read pairs were counted, and the emission of
// sequence-only candidates next to breakpoints already called.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/breakend_match.h"
#include "algo/sv/read_pair_evidence.h"
#include "readdata/interval/interval.h"

class FAHandle;

// Per side (0 'L', 1 'R'): contig name -> position -> calls written there.
typedef std::vector<std::map<std::string, std::map<uint32_t, int>>> CalledBreakpoints;
CalledBreakpoints makeCalledBreakpoints();

// contig name -> position -> insertion candidates.
typedef std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>> InsertionCandidateMap;

// Contig records by contig index.
typedef std::vector<const Contig*> ContigList;

// Score terms, each (low, high, weight): 0 up to low, rising by weight per
// unit up to high, flat above.  Two tables: the nine terms of TNsv's own
// stage (standard) and the ten ramps of the tumor-normal caller's stage
// (tenRamp), whose sixth and seventh ramps take negated distances.
struct QualScore {
    double lo[10], hi[10], w[10];
    bool ramps10 = false;

    // The tables.
    static QualScore standard();
    static QualScore tenRamp();
    double term(int k, double x) const;
    // Terms of x1..x9; terms 6 and 7 take -x6 and -x7, the ninth x9 / 10
    // (x9 / 1 when flag is set).  A negative sum gives 0.  With ten ramps:
    // R1(x1) + ... + R5(x5) + R6(-x6) + R7(-x7) + R8(x8) + T, T = R9(x9), or
    // R9(x9) / 10 when flag is not set; x6 and x7 are distances, taken
    // whatever sign the caller gives them.
    double breakendScore(int flag, const double x[9]) const;
    // An insertion: normal read counts, tumor read counts, distances to
    // called breakpoints (pairs), then the breakpoints' values.  With ten
    // ramps: R1(mq) + R2(al) + R10(cl) + R4(P0) + R4(P1) +
    // min(max(R6(-S1), R5(Q1/10)), max(R6(-S0), R5(Q0/10))) + R8(su) +
    // R9(spacing) / 10, with P the normal counts, Q the tumor counts and S
    // the distances.
    double insertionScore(const uint64_t normal[2], const uint64_t tumor[2], const uint64_t distance[2], int unused,
                          double meanMapq, double anchorLen, double clipLen, double support, double spacing) const;
};

// x + 0.5 truncated: how scores and thresholds are compared.
int scoreRound(double x);

// Interval of one end: LoBound and UpBound.
void breakendInterval(const PointMtStruct& end, bool insertion, int margin, uint32_t& lo, uint32_t& up);
// The same for an end of the given side at pos (an insertion's two ends
// both at the insertion's position).
void breakendInterval(char side, uint32_t pos, bool insertion, int margin, uint32_t& lo, uint32_t& up);

// Breakend pairs.  Interval mode (mode nonzero): files every pair with both
// ends active into kinds 0 (opposite-facing) and 1 (same-facing) of a fresh
// table, raising widest.  Resolution mode: scores and writes every such pair
// and uses its ends up.
SearchIntervals GenerateIntervalsFromConnectedBNDs(const BreakendPairMap& pairs, std::vector<PMUGroup>& groups,
                                                   int mode, int margin, bool recordFlag, int divisorSelector,
                                                   const QualScore& qs, double recordThreshold,
                                                   CalledBreakpoints& called, FILE* out, FAHandle* reference,
                                                   double passThreshold, uint32_t& widest, const ContigList& contigs,
                                                   int& counter);
// Insertion candidates: kind 2, filed under each end's side, both ends'
// intervals placed around the candidate's position (pos1).
void GenerateIntervalsFromConnectedBNDs(InsertionCandidateMap& insertions, int mode, FILE* out,
                                        std::vector<PMUGroup>& groups, CalledBreakpoints& called, bool recordFlag,
                                        SearchIntervals& intervals, const QualScore& qs, double passThreshold,
                                        int scoreArg, int& counter, int margin, double recordThreshold,
                                        FAHandle* reference, uint32_t& widest, const ContigList& contigs);

// After the read pairs were counted: the first pass (firstPass set) takes
// well-supported candidates and counts them as called; the second takes
// what is left.  A = lower and B = upper normal pair distance, D the margin.
void ResolveBreakendPairs(const BreakendPairMap& pairs, std::vector<PMUGroup>& groups, int A, int B, int D,
                          int divisorSelector, double recordThreshold, double passThreshold, const QualScore& qs,
                          CalledBreakpoints& called, FILE* out, FAHandle* reference, int firstPass,
                          const ContigList& contigs, int& counter);
void ResolveInsertions(InsertionCandidateMap& insertions, FILE* out, std::vector<PMUGroup>& groups,
                       CalledBreakpoints& called, const QualScore& qs, int scoreArg, double passThreshold,
                       double recordThreshold, int& counter, unsigned minMatch, FAHandle* reference, int firstPass,
                       const ContigList& contigs);

// Distance of an end at pos to the nearest called breakpoint it faces: for
// 'L' the first called 'R' at or after pos, for 'R' the last called 'L' at
// or before it; 2147483647 when none.
uint32_t calledDistance(const CalledBreakpoints& called, const std::string& contig, char side, uint32_t pos);
void calledDistances(const BNDIndex& candidate, const CalledBreakpoints& called, const ContigList& contigs,
                     uint32_t& dL, uint32_t& dR);

// Sequence-only breakend pairs (no tumor read pair) and insertions that sit
// next to a called breakpoint, or whose ends have enough tumor reads.
void emitBreakendPairs(const BreakendPairMap& pairs, const CalledBreakpoints& called, FILE* out, uint32_t maxDist,
                       std::vector<PMUGroup>& groups, const QualScore& qs, double minQuality, int scoreFlag,
                       FAHandle* reference, const ContigList& contigs, int& counter);
void emitBreakendPair(BNDIndex& pair, FILE* out, uint32_t distance, std::vector<PMUGroup>& groups, const QualScore& qs,
                      int scoreFlag, double minQuality, FAHandle* reference, const ContigList& contigs, int& counter);
void emitInsertions(InsertionCandidateMap& insertions, const CalledBreakpoints& called, FILE* out, uint32_t maxDist,
                    std::vector<PMUGroup>& groups, const QualScore& qs, double minQuality, int scoreValue, int& counter,
                    uint32_t minTumorReads, FAHandle* reference, const ContigList& contigs);
void emitInsertion(BNDIndex& candidate, FILE* out, const uint32_t distances[2], std::vector<PMUGroup>& groups,
                   const QualScore& qs, int scoreValue, double minQuality, int& counter, FAHandle* reference,
                   const ContigList& contigs);

// The REF base of an end at pos: the reference's when one is given and the
// fetch yields a base, else the end's anchored base next to its junction.
char endReferenceBase(FAHandle* reference, const char* contig, uint32_t pos, const PointMtStruct& end);
