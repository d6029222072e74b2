// The pieces of the feature-graph assembler: the allele each read shows at
// each locus of an assembly window (locus features), soft-clipped read ends
// placed by realignment, the per-read choices of alleles at the loci where
// reads disagree (scaffolds) merged greedily into consistent allele
// combinations (colours), and the haplotype of one such combination.
//
// Everything runs on the calling thread and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "readdata/interval/interval.h"

class Read;
struct ReadClip;

// One allele string at one locus.  seq is empty where the read deletes the
// reference base; otherwise the read's base there, preceded by the bases the
// read inserts just before it (the inserted bases alone where the locus is
// deleted or lies past the read's end).
struct LocusFeature {
    std::string seq;
    int32_t count = 0;
};

// The alleles seen at one locus of the window, in order of first
// observation; their positions are the feature indexes of the scaffolds.
struct LocusFeatureSet {
    Locus pos = 0;
    char refBase = 0;
    int32_t depth = 0; // number of add calls
    std::vector<LocusFeature> features;
    std::map<std::string, int32_t> index; // seq -> position in features

    // A new seq starts with count n, a known one gains n; depth gains 1.
    void add(const std::string& seq, int32_t n = 1);
};

// Longer strings first, then byte order.
struct ClipStringLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};
using ClipReadMap = std::map<std::string, std::vector<const Read*>, ClipStringLess>;

// The soft-clip strings met at one locus: leading clips of reads whose
// alignment starts there (stored reversed: the first letter is the one next
// to the aligned bases), trailing clips that begin there.
struct LocusSoftClip {
    ClipReadMap leading;
    ClipReadMap trailing;
};

// Fills features (one set per locus of [start, end)) and, with
// extendSoftclip, softclips from the accepted read clips; ref holds the
// window's bases.  Both outputs are expected empty.
void collectReadFeatures(Locus start, Locus end, const std::vector<ReadClip>& reads, const char* ref,
                         std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClip>& softclips, int minBaseQual,
                         bool extendSoftclip, int minReadLen, int minMapQual);

// Whether a read clip takes part in the features and scaffolds of [start, end).
bool acceptFeatureClip(const ReadClip& clip, Locus start, Locus end, int minReadLen, int minMapQual);

// Keeps the well-supported alleles of each locus: loci with two or more go to
// multiFeatures, loci with one that is not the reference letter to
// singleFeatures (both in locus order).
void selectFeatures(const std::vector<LocusFeatureSet>& features, std::vector<LocusFeatureSet>& multiFeatures,
                    std::vector<LocusFeatureSet>& singleFeatures, int minDepth, int minIndelSupport,
                    double minIndelRatio, int minSnpSupport, double minSnpRatio);

// One distinct clip string at one locus and side, with the reads carrying it
// (sorted by address) and the (locus, allele) features its realignment made.
struct SoftClipRecord {
    std::string seq;
    std::vector<const Read*> reads;
    std::vector<std::pair<Locus, std::string>> generated;

    bool hasRead(const Read* r) const;
};

struct LocusSoftClipInfo {
    std::vector<SoftClipRecord> leading;
    std::vector<SoftClipRecord> trailing;
};

// Realigns every distinct clip string against the reference beside its
// locus and adds the aligned letters to features, weighted by the number of
// reads carrying the clip; one record per folded clip string goes to infos.
void handleSoftClips(Locus start, Locus end, const char* ref, const std::vector<LocusSoftClip>& softclips,
                     std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClipInfo>& infos, int thresh);

// One entry per multi-allele locus: the chosen feature's position, -1 for
// no choice.
using FeatureSetScaffold = std::vector<int32_t>;

// At the first differing index, a chosen entry before -1 and a smaller
// entry before a larger one.
bool scaffoldLess(const FeatureSetScaffold& a, const FeatureSetScaffold& b);
struct ScaffoldLess {
    bool operator()(const FeatureSetScaffold& a, const FeatureSetScaffold& b) const { return scaffoldLess(a, b); }
};
using ScaffoldMap = std::map<FeatureSetScaffold, int32_t, ScaffoldLess>;

struct ScaffoldVertexInfo {
    FeatureSetScaffold scaffold;
};

// One distinct scaffold seen in the reads.
struct ScaffoldGraph_Vertex {
    ScaffoldVertexInfo vertexInfo;
    int32_t support = 0; // reads
    int32_t first = 0;   // smallest chosen index
    int32_t end = 0;     // one past the largest chosen index
};

// A colour: a consistent choice of alleles and the reads supporting it.
struct ScaffoldWithScore {
    FeatureSetScaffold scaffold;
    double score = 0;
};

// Sets scaffold[k] to seq's feature position when multiFeatures[k] is the
// set of locus and holds seq.
void setScaffoldEntry(const std::vector<LocusFeatureSet>& multiFeatures, FeatureSetScaffold& scaffold, Locus locus,
                      const std::string& seq, size_t k);

// Counts the scaffold of every accepted read (consecutive clips of one read
// make one scaffold) and erases those seen in fewer than minScaffoldSupport
// reads.  infos: the soft-clip records (empty without extension).
void collectScaffolds(Locus start, Locus end, const std::vector<ReadClip>& reads, int minBaseQual,
                      const std::vector<LocusFeatureSet>& multiFeatures, const std::vector<LocusSoftClipInfo>& infos,
                      ScaffoldMap& scaffoldMap, int minScaffoldSupport, bool extendSoftclip, int minReadLen,
                      int minMapQual);

// One vertex per map entry, in map order.
std::vector<ScaffoldGraph_Vertex> makeScaffoldVertices(const ScaffoldMap& scaffoldMap);

// Merges the vertices greedily into colours, best first; keeps the first
// maxHaplotypes (read as unsigned: negative keeps all).
void colorScaffolds(const std::vector<LocusFeatureSet>& multiFeatures,
                    const std::vector<ScaffoldGraph_Vertex>& vertices, int32_t maxHaplotypes,
                    std::vector<ScaffoldWithScore>& colours);

// Gives every colour that chose nothing at a locus that locus's last feature
// with a positive count.
void completeColors(const std::vector<LocusFeatureSet>& multiFeatures, std::vector<ScaffoldWithScore>& colours);

// Per multi-allele locus and feature, the support of the vertices whose
// first compatible colour lies on that feature (diagnostics).
std::vector<std::vector<int32_t>> colorCoverage(const std::vector<LocusFeatureSet>& multiFeatures,
                                                const std::vector<ScaffoldGraph_Vertex>& vertices,
                                                const std::vector<ScaffoldWithScore>& colours);

// "k:pos_seq+" for each chosen entry ("-" for the empty seq).
std::string scaffoldToString(const FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multiFeatures);

// The window's reference with the scaffold's alleles and every single-allele
// locus applied, with its CIGAR against ref (recomputed by alignment when
// computeCigar is set and that succeeds).  loc is left empty, score 0.
Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multiFeatures, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& singleFeatures, const Interval& interval,
                           const char* ref, bool computeCigar);
