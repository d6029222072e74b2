// Deletion, duplication and inversion candidates from soft-clip breakpoints
// whose sequences join: written at once as imprecise records, or, when a
// side rests on reads of low mapping quality, kept as realignment
// candidates for the external aligner.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "algo/sv/breakpoint.h"
#include "algo/sv/coverage_reader.h"
#include "algo/sv/sv_vcf_output.h"

// A sequence whose place the external aligner decides.
struct RealignCandidate {
    std::string seq;
    std::string contig;
    std::string seq2;
    int support = 0;
    uint32_t pos1 = 0, pos2 = 0;
    int offset = 0;
    int offset2 = 0;
    int kind = 0;
    double mapq1 = 0, mapq2 = 0, mapq3 = 0, mapq4 = 0;
    float ratio1 = -1, ratio2 = -1;
    std::vector<float> cov1, cov2;
    char ref = 'N';
};

// Joined sequences with their junction index.
typedef std::vector<std::pair<std::string, int>> JunctionList;

// How far two breakpoint sequences may differ and still join.  A
// breakpoint's consensus keeps the sequencing errors of the read whose clip
// or anchor reaches furthest (the bases no other read covers or was compared
// over), so an exact join loses events for one such base.  Exact when
// basesPerMismatch is 0; otherwise one differing base is allowed per
// basesPerMismatch bases of overlap, none within exactFlank bases of either
// junction, and the shift with the fewest differences wins (the first in
// the search order on ties).
struct JoinTolerance {
    int basesPerMismatch = 0;
    int exactFlank = 10;
};
// The tolerance the scan's second round joins with.
constexpr JoinTolerance kSequencingErrorTolerance{40, 10};

// right: a side 'R' breakpoint, left: a side 'L' one, of the named contig.
bool testDelDupPair(PointMtStruct& right, PointMtStruct& left, const char* contig, FILE* file, JunctionList& junctions,
                    std::vector<PMUGroup>& groups, const BreakpointTable& table, int& counter,
                    std::vector<RealignCandidate>& dsList, std::vector<RealignCandidate>& ddList, int minLen,
                    int maxLen, const JoinTolerance& tolerance = JoinTolerance());

// records: one contig's vector; the first pair is records[i] and [i + 1]
// (records[i] alone with iSingle), the second likewise from j.  The
// tolerance applies to the comparisons of two complete pairs close to their
// junctions (each clip against the other pair's anchor); pairs joined
// through their overlap offsets are compared exactly.
bool testInversion(std::vector<PointMtStruct>& records, size_t i, size_t j, const char* contig, FILE* file,
                   JunctionList& junctions, std::vector<PMUGroup>& groups, const BreakpointTable& table, int& counter,
                   std::vector<CoverageReader>& coverageReaders, const std::vector<std::string>& prefixes, bool iSingle,
                   bool jSingle, std::vector<RealignCandidate>& isList, std::vector<RealignCandidate>& idList,
                   int minLen, int maxLen, int maxGap, const JoinTolerance& tolerance = JoinTolerance());

int findOverlapOffset(const std::string& s1, const std::string& s2, long count);
bool joinInversionSides(const std::string& wA, const std::string& wB, const std::string& wC, const std::string& wD,
                        long jA, long jB, long jC, long jD, std::string& out1, std::string& out2, long& len1,
                        long& len2, bool flag);

// The candidate lists of one scan.
struct JoinCandidates {
    JunctionList junctions;
    std::vector<RealignCandidate> ds, dd, is, id;
};

// Walks every contig of the table: neighbouring 'L'/'R' pairs (within
// maxGap) against the later such pairs as inversions, then every active 'R'
// breakpoint against the active 'L' breakpoints of its contig within maxLen
// as a deletion or duplication: both first with exact joins, then, among
// the breakpoints left, with the given tolerance (none when its
// basesPerMismatch is 0).  Imprecise records go to file (when given).
// kinds (SV_DEL, SV_DUP, SV_INV bits) selects the searches: without SV_INV
// no inversion is tried, without SV_DUP no 'L' breakpoint at or before its
// 'R' partner is joined (a duplication), without SV_DEL no 'L' breakpoint
// after it (a deletion), so a search left out uses up no breakpoint.
// singleEnds: after the pairs against pairs, each active breakpoint against
// the later pairs within 10 bases (the lone one first), then each such pair
// against the later active breakpoints (the pair first), with a gap of 10.
// nearestFirst: the deletions (each active 'R' breakpoint against the later
// 'L' ones) and then the duplications (against the earlier ones), each
// trying the nearest partner first; otherwise one pass per 'R' breakpoint
// over the 'L' ones in position order.
void scanDelDupInversions(BreakpointTable& table, std::vector<PMUGroup>& groups, FILE* file, int& counter,
                          std::vector<CoverageReader>& coverageReaders, const std::vector<std::string>& prefixes,
                          JoinCandidates& out, int minLen, int maxLen, int maxGap,
                          const JoinTolerance& tolerance = kSequencingErrorTolerance, uint32_t kinds = SV_ALL,
                          bool singleEnds = false, bool nearestFirst = false);
