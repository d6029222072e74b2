// Breakend pairs: two soft-clip breakpoints whose sequences, read across
// their junctions, are one piece of the genome (the clip of each is the
// anchor of the other).  The seeded matcher extends a shared k-mer both
// ways; the placement matcher slides one sequence against the other around
// the expected offset.  Insertion candidates use the same record.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/sv/breakpoint.h"

struct thread_coop;

struct BNDIndex {
    std::string seq1, seq2; // bases between the junctions, as each end reads them
    PointMtStruct* end1 = nullptr;
    PointMtStruct* end2 = nullptr;
    uint32_t contig1 = 0, contig2 = 0;
    uint32_t pos1 = 0, pos2 = 0; // junctions: pos, minus 1 for side 'R'
    int score = 0;
    uint32_t matchA = 0, matchB = 0;
    uint32_t countA = 0, countB = 0;
};

// K-mer code -> start offsets in an anchor's reverse-complemented sequence.
typedef std::unordered_map<uint64_t, std::vector<uint32_t>> KmerTable;
typedef std::unordered_set<uint64_t> KmerSet;

typedef std::map<std::string, std::map<uint32_t, std::vector<BNDIndex*>>> BreakendPairMap;
typedef std::map<std::string, std::vector<PointMtStruct*>> BreakpointPtrTable;

// Frees every record of the map (null entries skipped) and empties it.
void releaseBreakendPairs(BreakendPairMap& pairs);

// The table over n bases of a packed sequence whose bases start at `pad`,
// start offsets from n - K down to 0; empty when n < K.
void buildKmerTable(const BASE_BIN_TYPE* seq, size_t pad, size_t n, unsigned K, KmerTable& table);

bool extendFromSeed(const BASE_BIN_TYPE* A, size_t padA, size_t lenA, const BASE_BIN_TYPE* B, size_t lenB, uint64_t key,
                    const KmerTable& table, unsigned keyOffset, unsigned K, unsigned& startA, unsigned& startB,
                    unsigned& total, unsigned minMatch, unsigned anchorLen, unsigned minFlank, unsigned& backward,
                    unsigned& forward, int& score, char anchorSide, uint32_t& junction);

// revSeq: the anchor's sequence reverse-complemented, its bases from base
// 32 * packedWords(revLen) - revLen.  True when out received a new record.
bool matchBreakendPair(const KmerTable& table, const PointMtStruct& anchor, const BASE_BIN_TYPE* revSeq, size_t revLen,
                       PointMtStruct& cand, uint32_t contigA, uint32_t contigB, bool anchorIsL,
                       const std::vector<PMUGroup>& groups, uint32_t minDist, uint32_t maxDist, BNDIndex*& out,
                       unsigned minMatch, unsigned minFlank, unsigned K, int initialScore, unsigned anchorLen);

// Placement matcher chain.
bool sharesNoKmer(const KmerSet& kmersX, long offset, const PointMtStruct& X, const PointMtStruct& Y, unsigned Q,
                  size_t lenY, uint64_t mask);
bool matchByPlacement(const BASE_BIN_TYPE* A, size_t lenA, size_t padA, const BASE_BIN_TYPE* B, size_t lenB, long base,
                      int shift, unsigned minMatch, PointMtStruct& X, PointMtStruct& Y, unsigned junctionA,
                      unsigned junctionB, unsigned minFlank, BNDIndex*& out, bool xIsL, bool yIsR, uint32_t contigX,
                      uint32_t contigY);
bool matchWithShifts(PointMtStruct& X, PointMtStruct& Y, const BASE_BIN_TYPE* revSeqX, size_t revLenX, size_t padX,
                     uint32_t contigX, uint32_t contigY, BNDIndex*& out, unsigned minMatch, unsigned minFlank,
                     int shiftRange);
void screenAndMatch(PointMtStruct& X, PointMtStruct& Y, const KmerSet& kmersX, const BASE_BIN_TYPE* revSeqX,
                    size_t revLenX, size_t padX, uint32_t contigX, uint32_t contigY,
                    const std::vector<PMUGroup>& groups, uint32_t minDist, uint32_t maxDist, BNDIndex*& out,
                    size_t minLength, unsigned minMatch, int shiftRange, unsigned minFlank, unsigned Q, uint64_t mask);

// Insertion support records: end1 the breakpoint, matchA its tumor reads,
// countA its normal reads.  The candidate's end1 is other's breakpoint when
// swapped, self's otherwise; it is keyed by min(other, self - 1) (min(self,
// other - 1) when swapped), or with keyByEnd1 by min(end1, end2 - 1), the
// insertion position of the candidate a pair of neighbouring breakpoints
// gives.
bool pairInsertionSupport(const BNDIndex& self, const BNDIndex& other, uint32_t contig, uint32_t maxDist,
                          uint32_t minSupport, std::map<uint32_t, std::vector<BNDIndex>>& result, bool swapped,
                          bool keyByEnd1 = false);
void makeInsertionCandidate(PointMtStruct& a, PointMtStruct& b, uint32_t contig, uint32_t minSupport,
                            std::vector<BNDIndex>& list);

// The second stage for one anchor: the first later breakpoint (own contig
// first, then later contigs in name order) that pairs with it becomes its
// partner in result[contig][index].  Thread-safe across anchors.
struct BreakendStageProgress {
    uint64_t total = 0; // pairs of the run
    std::atomic<uint64_t> done{0};
    double startTime = 0;
};
void MatchBreakendPairs(BreakpointPtrTable::const_iterator contig, unsigned index, const std::vector<PMUGroup>& groups,
                        int minReadSupport, unsigned minMatchLen, unsigned K, const BreakpointPtrTable& table,
                        unsigned minDist, unsigned maxDist, unsigned minFlank, int initialScore,
                        BreakendPairMap& result, const std::map<std::string, int>& contigIndex,
                        BreakendStageProgress& progress, uint64_t maxWords);
