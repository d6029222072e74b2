// The structural-variant run over the two sorted evidence files of TNsv:
// breakpoints are loaded and paired by sequence, the read pairs are walked
// again window by window to count support and find more pairs, breakend
// pairs and insertions are resolved and written, head-to-tail and
// reverse-complement joins become deletion, duplication and inversion
// records, and the sequences the run cannot place itself go through the
// external aligner when one is given.  The calls are written as one sorted
// VCF.
#pragma once

#include <string>
#include <vector>

#include "algo/sv/read_pair_stage.h"
#include "algo/sv/sv_aligner.h"
#include "algo/tnsv/tnsv.h"
#include "readdata/interval/interval.h"

class FAHandle;
struct thread_coop;

struct SVDetectRun {
    std::string name; // the algo name, for messages
    thread_coop* pool = nullptr;
    FAHandle* reference = nullptr;
    std::string dataEvidence, mateEvidence;
    TNsv::OncoSVAlgoParam param;
    std::string tumorSample, normalSample;
    int tumorIndex = 0;
    std::vector<Contig> contigs; // the reads' contigs, in output order
    ReadFetcher fetch;           // thread-safe: each thread reads through its own reader
    std::string output;          // the calls' VCF
    std::string tempDir;
    // The aligner's argument vector; the FASTQ path is appended and its
    // standard output is the SAM.  Empty: no realignment.
    std::vector<std::string> aligner;
    // Or the aligner as a shell command (reference "$1", FASTQ on standard
    // input, SAM on standard output); used when its text is not empty.
    SVMapCommand mapCommand;
    // The per-base depth files of the normal and the tumor (CoverageReader
    // prefixes, normal first) and the two samples' mean depths over the
    // run; empty: no depth.  With them the deletion and duplication records
    // carry the tumor's mean depth over the event (DPR) and the
    // tumor/normal ratio of the depths there over that of the run (DPRATIO),
    // and the realigned ends are paired by their depth ratio.
    std::vector<std::string> depthPrefixes;
    std::vector<double> meanDepth;
    // The stage as the tumor-normal caller drives it (svStageSettings);
    // false: TNsv's own rules.
    bool somaticStage = false;
    // Parameter dumps, counts, memory and time lines on standard error.
    bool debug = false;
};

// Where the two drivers of the stage differ, as settings of one code path.
struct SVStageSettings {
    uint32_t kinds = 0;                    // SV_DEL, SV_INV, SV_DUP, SV_FUS bits searched
    uint32_t listedKinds = 0;              // ... as the run announces them (the kind list's own)
    bool announceKinds = false;            // "SV detections with" whether debugging or not
    int maxSvSize = 0;                     // largest event
    double minMeanMapq = 0;                // a breakpoint is loaded above this mean mapping quality
    bool keepAllMapq = false;              // ... or whatever its mapping quality
    bool groupDuplicates = false;          // breakpoints of one junction share a group
    bool skipInsertions = false;           // no insertion pairing of neighbouring breakpoints
    bool joinsFirst = false;               // deletion, duplication and inversion joins before the pairings
    int joinGap = 10;                      // gap of the neighbouring breakpoints an inversion join starts from
    bool singleEndInversions = false;      // ... and lone breakpoints joined with close pairs
    bool rescueAllActive = false;          // every active breakpoint not yet explained goes to the aligner
    bool alignerThresholdsOfParam = false; // clip length and support of the aligner's reads from the block
    bool tenRampScores = false;            // QualScore::tenRamp
    bool seedAllSupported = false;         // the read-pair stage seeds every breakpoint of support 2 (5), used or not
    bool seedByUpperBound = false;         // ... with seed-length codes, indexed by search upper bound
    // The imprecise records of the candidate lists are written only from the
    // aligner's hits (with an aligner); false: without one, from the
    // candidates' own positions.
    bool candidatesOnlyRealigned = false;
    bool debugContigsOfEvidence = false; // a debug run takes its contigs from the breakpoint file's header
    // The read-pair stage's insertions in a map of their own (a position
    // keeps the first window's), and the resolution phases of
    // resolutionPhases(true).
    bool separateReadPairMaps = false;
    // How far from a called breakpoint the discordant-pair traversals trust
    // a breakend pair or an insertion end without read pairs.
    uint32_t discordantLimit = 20;
    // The insertion traversal asks each end without a called breakpoint
    // close by for minReadPairSupport tumor reads; false: for the
    // breakpoints' support threshold.
    bool traversalByReadPairSupport = false;
    // The deletion search (each breakpoint against the later ones), then
    // the duplication search (against the earlier ones), nearest partner
    // first; false: one pass per 'R' breakpoint over the 'L' ones in
    // position order.
    bool delDupNearestFirst = false;
    // The read-pair stage: the largest shift tried when it matches the
    // bases of two breakpoints, the largest distance of an insertion's two
    // ends, the tumor reads each end needs (the block's minReadPairSupport;
    // false: the breakpoints' support threshold), and the largest event
    // (the run's; false: 2147483647).
    int readPairShift = 10;
    uint32_t readPairInsertionGap = 60;
    bool readPairSupportOfParam = false;
    bool readPairMaxOfRun = false;
    // Its insertions keyed like the neighbours' (min(R, L - 1)) and its
    // breakend pairs by their first breakpoint's position.
    bool readPairKeysOfFirstEnd = false;
    // Elapsed times on the debug lines since the previous such line; false:
    // since the start.
    bool elapsedSincePrevious = false;
};
// somatic: the tumor-normal caller's stage: without a kind list FUS alone
// (DEL, INV and DUP in synthetic mode), DEL and DUP always together; the largest event the block's when
// given, else 2147483647 (1000000 in synthetic mode); breakpoints above a
// mean mapping quality of the block's min_maq_sv when min_map_qual was
// given, else 6 (all in synthetic mode); duplicate grouping and no insertion
// pairing in synthetic mode; the joins first, from gaptolinit; the aligner
// gets every active breakpoint no call explains, chosen by the block's
// rescue clip lengths and supports, the candidates' records only from its
// hits; the ten-ramp score
// table; discordant pairs trusted within 300 bases of a called breakpoint,
// traversed insertions backed by minReadPairSupport tumor reads.
// Otherwise TNsv's: every kind, the block's largest event, a mean
// mapping quality above 0, the pairings before the joins from a gap of 10,
// the pairable breakpoints to the aligner with its fixed thresholds, the
// nine-term table, 20 bases and the support threshold.
SVStageSettings svStageSettings(const TNsv::OncoSVAlgoParam& p, bool somatic);

// The breakpoints the read-pair stage files in its index, in contig-index
// then position order, with the contig index of each: with
// seedAllSupported every breakpoint of a known contig with support of at
// least seedSupport and seedLen bases, whether a call has used it or not;
// else the pairable ones (pairable).
struct SeedPoints {
    std::vector<PointMtStruct*> list;
    std::vector<uint32_t> contigOf;
};
bool pairable(const PointMtStruct& r, const std::vector<PMUGroup>& groups, unsigned minMatchLen, unsigned K,
              int minReadSupport);
SeedPoints seedPoints(BreakpointTable& table, const std::map<std::string, int>& contigIndex,
                      const std::vector<PMUGroup>& groups, const SVStageSettings& set, uint32_t seedSupport,
                      unsigned seedLen, unsigned minMatchLen, unsigned K, int minReadSupport);

// The resolution after the read-pair stage, one step at a time: the stage
// timer it runs under (consecutive steps of one timer share one sample),
// what it does, and on which map.  The maps: the breakend pairs matched by
// sequence (the second stage), the breakend pairs the read pairs found, the
// insertion candidates of neighbouring breakpoints, and those of the read
// pairs (the same map as the neighbours' unless kept apart).
struct ResolutionStep {
    enum Op { ResolveBreakends, ResolveInsertions, TraverseBreakends, TraverseInsertions };
    enum Input { SequencePairs, ReadPairPairs, NeighbourInsertions, ReadPairInsertions };
    const char* timer;
    Op op;
    Input input;
    int firstPass; // of the two resolving operations
    // The breakend pairs of the input are deleted once the step (and its
    // timer) is done; later steps must not read them.
    bool releaseAfter = false;
    bool operator==(const ResolutionStep& o) const
    {
        return std::string(timer) == o.timer && op == o.op && input == o.input && firstPass == o.firstPass &&
               releaseAfter == o.releaseAfter;
    }
};
// separate: the six phases on the maps kept apart (sequence pairs, then
// neighbour insertions, first pass; their discordant-pair traversals; then
// the read-pair stage's pairs and insertions, second pass), each breakend
// map released after its last step.  Otherwise
// TNsv's: both passes over the read-pair pairs (the sequence pairs in the
// first) and the shared insertions, then the traversals.
std::vector<ResolutionStep> resolutionPhases(bool separate);

// The maps the steps work on, and what every step reads.
struct ResolutionMaps {
    BreakendPairMap* sequencePairs = nullptr;
    BreakendPairMap* readPairPairs = nullptr;
    InsertionCandidateMap* neighbourInsertions = nullptr;
    InsertionCandidateMap* readPairInsertions = nullptr;
};
struct ResolutionContext {
    std::vector<PMUGroup>* groups = nullptr;
    int minGap = 0, maxGap = 0, margin = 0;
    unsigned minReadPairs = 0;  // of an insertion resolved
    uint32_t minTumorReads = 1; // of an insertion traversed
    uint32_t traverseDist = 20; // of the discordant-pair traversals
    double threshold = 30;
    const QualScore* qs = nullptr;
    CalledBreakpoints* called = nullptr;
    FILE* out = nullptr;
    FAHandle* reference = nullptr;
    const ContigList* contigs = nullptr;
    int* bndCounter = nullptr;
    int* insCounter = nullptr;
};
// The thresholds of the steps, by the stage's settings: minReadSupport is
// the breakpoints' support threshold of the run.
void setResolutionLimits(ResolutionContext& c, const SVStageSettings& set, const TNsv::OncoSVAlgoParam& p,
                         int minReadSupport);
// Runs the steps in order, each under its stage timer.
void runResolution(const std::vector<ResolutionStep>& steps, const ResolutionMaps& maps, const ResolutionContext& c);

// The contigs a debug run of the somatic stage works on: those the
// breakpoint file declares, in its order, with their declared lengths (the
// run's length of a contig declared without one, the whole 32-bit range
// when the run does not know it either).  names holds the names the
// records point to.
std::vector<Contig> evidenceContigs(const std::string& breakpointFile, const std::vector<Contig>& runContigs,
                                    std::vector<std::string>& names);

void detectSomaticSV(const SVDetectRun& run);
