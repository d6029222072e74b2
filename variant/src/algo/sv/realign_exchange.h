// The exchange with the external short-read aligner: sequences whose genome
// place the structural-variant stages cannot trust are written as FASTQ
// reads, the aligner's SAM output is read back, and the hits refine the
// candidates before their imprecise records are written.
//
// A read's name is "<prefix>_<middle>_<index>": a two-letter prefix naming
// the list, the middle part (a contig name, or "L"/"R" for the two ends of a
// two-sided candidate) and the index in that list.  The middle part may
// itself hold '_' (chrUn_xxx): names are cut at the first and at the last '_'
// only.  Every name sent is remembered, and a name coming back that was not
// sent is an error.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/sv/breakpoint.h"
#include "algo/sv/coverage_reader.h"
#include "algo/sv/sv_candidates.h"

// The aligner's placement of one rescue breakpoint's clip.
struct RescueHit {
    static constexpr int kNoHit = 2147483647;
    std::string contig;
    int position = kNoHit; // 1-based
    int mapq = 0;
    bool reverse = false; // the clip aligned to the reverse strand (the writers do not read it)
    int support = 0;
    double meanMapq = 0;
};

// contig -> breakpoints of the contig, in the order of their RS reads.
typedef std::map<std::string, std::vector<PointMtStruct*>> RescueSourceTable;
// contig -> one hit per breakpoint of the contig's vector (same index).
typedef std::map<std::string, std::vector<RescueHit>> RescueHitTable;

// What travels to the aligner and back.
struct RealignExchange {
    std::vector<RealignCandidate> is, id, ds, dd;
    RescueSourceTable rescueSources;
    RescueHitTable rescueHits;
    std::unordered_set<std::string> namesSent;
    // The reference's contig lengths: a hit that does not lie wholly inside
    // its contig (or names a contig not listed) is skipped and counted in
    // refusedHits.  Empty: hits are not checked.
    std::map<std::string, int64_t> contigLengths;
    size_t refusedHits = 0;
};

// Name parts of one read.
struct ExchangeName {
    std::string prefix, middle;
    long index = -1;
};
std::string makeExchangeName(const char* prefix, const std::string& middle, long index);
// False when the name is not "<prefix>_<middle>_<index>" with a decimal
// index.
bool splitExchangeName(const std::string& name, ExchangeName& out);

// The reads of one list: IS and DS lists name the candidate's contig; the
// two-sided lists (ID, DD) send seq as "<prefix>_L_<i>" then seq2 as
// "<prefix>_R_<i>".  A candidate with an empty sequence is not sent.  Every
// write is checked (RuntimeError).
void dumpCandidates(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                    std::unordered_set<std::string>& names);
void dumpTwoSided(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                  std::unordered_set<std::string>& names);
// The RS reads of one contig: the clip of every active breakpoint of mean
// mapping quality 5 or more whose clip is longer than minClip1 with group
// support at least minSupport1, or longer than minClip2 with support at
// least minSupport2.  hits is resized to the contig's breakpoints, all unset.
void dumpRescue(std::vector<PointMtStruct*>& breakpoints, const std::string& contig,
                const std::vector<PMUGroup>& groups, const BreakpointTable& table, std::vector<RescueHit>& hits,
                FILE* file, int minClip1, int minSupport1, int minClip2, int minSupport2,
                std::unordered_set<std::string>& names);
// The whole FASTQ file: IS, ID, DS, DD, then the RS reads contig by contig.
void writeExchangeFastq(RealignExchange& ex, FILE* file, const std::vector<PMUGroup>& groups,
                        const BreakpointTable& table, int minClip1, int minSupport1, int minClip2, int minSupport2);

// "L" hit positions of a two-sided candidate by contig, [1] forward strand,
// [0] reverse.
typedef std::map<std::string, std::array<std::vector<int>, 2>> EndPositions;
struct EndSlot {
    std::vector<float> coverage;
    int position = RescueHit::kNoHit;
};
typedef std::map<std::string, std::array<EndSlot, 2>> EndSlots;

// Pairs the "R" hit at x (strand 1 forward, 0 reverse) with the collected
// "L" hits of its contig: the closest one closer than the candidate's
// current span wins; a candidate never widens.
void pairEndsOneSample(RealignCandidate& c, const EndPositions& positions, int x, int strand,
                       std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                       const std::string& contig);
// The same by coverage ratio (tumor / normal) with two samples.
void pairEndsTwoSamples(RealignCandidate& c, const EndSlots& slots, float& bestSum, const std::vector<float>& coverage,
                        int x, int strand, const std::string& contig);

// Imprecise records from candidate lists and rescue hits.
void writeInversions(const std::vector<RealignCandidate>& list, FILE* file, int& counter, int minLen, int maxLen);
void writeDelDups(const std::vector<RealignCandidate>& list, FILE* file, int& counter, int minLen, int maxLen);
// A hit on the breakpoint's own contig writes a DEL or DUP of an allowed
// length, whatever the strand the clip aligned on; one on another contig a
// FUS with writeFusions.  Whatever the types the run searches.
void writeRescueRecords(const RescueSourceTable& sources, const RescueHitTable& hits, FILE* file, int& counter,
                        JunctionList& junctions, std::vector<PMUGroup>& groups, int minLen, int maxLen,
                        bool writeFusions);

// The breakpoint's junction, in either strand, lies in a junction of the
// list (the junctions calls already explain): such a breakpoint is not sent
// to the aligner.
bool explainedJunction(const PointMtStruct& r, const JunctionList& junctions);

// Cut a line in place at every ch (at every tab); the last piece included.
std::vector<char*> splitAt(char* text, char ch);
std::vector<char*> splitTabs(char* text);

// Reads the aligner's SAM output and updates the candidates.  0 when the
// whole file was read; -1 (with a message on standard error) when it cannot
// be opened or read, a line has fewer than 11 fields, or a read name is
// malformed or was not sent.  sampleCount 2 selects the coverage-ratio rules.
int ParseRealignedHits(const std::string& samPath, RealignExchange& ex, std::vector<CoverageReader>& readers,
                       const std::vector<std::string>& prefixes, size_t sampleCount, long maxSvSize, bool relax);

// Runs an aligner given as an argument vector (no shell), its standard
// output written to outPath.  RuntimeError when it cannot be started, is
// killed or exits with a non-zero status.
void runAligner(const std::vector<std::string>& argv, const std::string& outPath);
