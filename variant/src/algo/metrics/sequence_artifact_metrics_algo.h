// The "SequenceArtifactMetricsAlgo" algo: single-base substitution artefacts
// of a sequencing library.  For every library it counts how often aligned
// read bases agree with or differ from the reference, per substitution and
// per reference context of context_size bases on each side, split by read
// orientation (pre-adapter artefacts such as oxidation of G) and by
// reference strand (bait bias of hybrid capture).  Six tab-separated files
// share one base name: <base>.pre_adapter_detail_metrics,
// .pre_adapter_summary_metrics, .bait_bias_detail_metrics,
// .bait_bias_summary_metrics, .error_summary_metrics and .oxog_metrics.
//
// Counting keeps the raw observations only: per full reference context
// (2k + 1 bases), read base and orientation (pro or con) one 64-bit count.
// Every record of the tables (a substitution R>B in a context, seen on the
// forward strand and as its reverse complement) is derived from those at
// the end, so an engine holds 8 * 4^(2k+1) counts per library and a piece
// result only the cells its piece touched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"

class Read;
class VCFCache;

struct ArtifactOptions {
    std::string dbsnp;
    int32_t minBaseQual = 20;
    int32_t minMapQual = 30;
    int32_t minInsertSize = 60;
    int32_t maxInsertSize = 600; // 0: no upper bound
    bool includeUnpaired = false;
    bool includeDuplicates = false;
    bool includeNonPfReads = false;
    bool tandemReads = false;
    int32_t contextSize = 1;
};

// The counts of one substitution in one context, with the rates and Phred
// scores computed from them.
struct ArtifactCounts {
    // Pre-adapter family: bases by read orientation.
    uint64_t proRefBases = 0, proAltBases = 0, conRefBases = 0, conAltBases = 0;
    double errorRate = 0, qscore = 0;
    // Bait-bias family: bases seen in the context and in its reverse
    // complement.
    uint64_t fwdCxtRefBases = 0, fwdCxtAltBases = 0, revCxtRefBases = 0, revCxtAltBases = 0;
    double fwdErrorRate = 0, revErrorRate = 0, baitErrorRate = 0, baitQscore = 0;
    double minErrorRate = 1e-10;

    // Adds the eight counts.
    void add(const ArtifactCounts& o);
    // Counts, rates and scores back to 0.
    void clear();
    // Both families' rates (at least minErrorRate) and scores (0 to 100).
    void computeRates();
};

struct ArtifactSummaryRow {
    struct Family {
        double totalQscore = 0;
        std::string worstCxt;
        double worstCxtQscore = 0;
        std::string worstPreCxt;
        double worstPreCxtQscore = 0;
        std::string worstPostCxt;
        double worstPostCxtQscore = 0;
        std::string artifactName;
    };
    std::string refBase, altBase;
    Family preAdapter, baitBias;
};

struct SubstitutionRow {
    std::string refBase, altBase, substitution;
    int64_t refCount = 0, altCount = 0;
    double substitutionRate = 0;
};

struct OxoGContextRow {
    uint64_t totalSites = 0, totalBases = 0, refNonoxoBases = 0, refOxoBases = 0, refTotalBases = 0, altNonoxoBases = 0,
             altOxoBases = 0, cRefRefBases = 0, gRefRefBases = 0, cRefAltBases = 0, gRefAltBases = 0;
    double oxidationErrorRate = 0, oxidationQ = 0, cRefOxoErrorRate = 0, cRefOxoQ = 0, gRefOxoErrorRate = 0,
           gRefOxoQ = 0;
};

// Every string of k letters over A, C, G, T in lexicographic order.
std::vector<std::string> makeFlanks(int k);
// The reference and alternative base ranks (A 0, C 1, G 2, T 3) of detail
// record `index` for context size k.
void substitutionOf(size_t index, int k, int& ref, int& alt);
// The index of the lowest score of the family ("pre_adapt" or "bait_bias")
// in list, the first of equal minima; its score in *score.
size_t worstContext(const std::vector<ArtifactCounts>& list, bool preAdapter, double* score);
// "OxoG", "Deamination", "Gref", "Cref" or "NA".
const char* artifactName(char ref, char alt, bool preAdapter);

// A zero-filled array of 64-bit counts; calloc'd, so pages never counted
// into stay untouched.
class CountArray {
public:
    CountArray() = default;
    explicit CountArray(size_t n);
    CountArray(CountArray&& o) noexcept : data(o.data), n(o.n) { o.data = nullptr, o.n = 0; }
    CountArray& operator=(CountArray&& o) noexcept;
    CountArray(const CountArray&) = delete;
    CountArray& operator=(const CountArray&) = delete;
    ~CountArray();
    uint64_t& operator[](size_t i) { return data[i]; }
    uint64_t operator[](size_t i) const { return data[i]; }
    size_t size() const { return n; }

private:
    uint64_t* data = nullptr;
    size_t n = 0;
};

// The observation table of one library: cell ((c * 4 + X) * 2 + o) counts
// the read bases X (rank) seen at a position whose reference context of
// 2k + 1 bases has the base-4 code c, in orientation o (0 pro, 1 con).
inline size_t observationCells(int k) { return size_t(8) << (4 * k + 2); }

// The tables of one library.
class LibraryArtifactStats {
public:
    explicit LibraryArtifactStats(int k);

    // Detail record i (12 * Z of them, Z = 4^2k): substitution i / Z, in the
    // order A>C, A>G, A>T, C>A, ..., T>G, and context i % Z, lexicographic;
    // counts only.
    ArtifactCounts record(size_t i) const;
    // Its context text: left flank, reference base, right flank.
    std::string contextText(size_t i) const;
    // The summary, substitution and OxoG rows from the counts.
    void finalize();

    int k;
    uint32_t K; // 4^k
    uint32_t Z; // 4^2k
    CountArray observations;
    std::vector<std::string> flanks;
    std::vector<ArtifactSummaryRow> summaryRows;
    std::vector<SubstitutionRow> substitutionRows;
    // By C-centred context (left * K + right), so in lexicographic order.
    std::vector<OxoGContextRow> oxog;

private:
    std::vector<uint32_t> rcFlank; // flank code -> code of its reverse complement
};

class SequenceArtifactMetricsAlgo : public Algo {
public:
    class Result : public Algo::Result {
    public:
        // Per library, the observation cells the piece touched and their counts.
        std::vector<std::vector<uint32_t>> cells;
        std::vector<std::vector<uint64_t>> counts;
        uint64_t size() const override;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo* algo);
        ~Engine() override;
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> result() override;

    private:
        void clearCounts();

        SequenceArtifactMetricsAlgo* owner;
        std::vector<CountArray> counts;
        std::vector<std::vector<uint32_t>> touched;
        std::unique_ptr<VCFCache> dbsnp;
        std::vector<char> ref;
        std::vector<int32_t> context; // per counted position, its code or -1
        std::vector<Read*> reads;     // of the step
    };

    SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~SequenceArtifactMetricsAlgo() override;
    static const AlgoSpec& spec();
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    const ArtifactOptions& getOptions() const { return options; }
    const std::vector<std::string>& libraryNames() const { return libraries; }
    const std::string& sampleAlias() const { return alias; }

    // The file suffixes, in the order the files are opened.
    static const char* const kSuffixes[6];

private:
    void writeFiles();

    ArtifactOptions options;
    std::unique_ptr<VCFCache> dbsnp;
    std::string base;
    FILE* files[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::vector<std::string> libraries;
    std::vector<int32_t> groupLibrary; // read-group index -> library index
    std::vector<LibraryArtifactStats> stats;
    std::string alias;
};
