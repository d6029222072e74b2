// VariantEvaluator: counts and rates of call sets (eval tracks) against
// comparison sets (comp tracks, dbSNP among them), written at the end of the
// run as a GATKReport v1.1 table text.
//
//   driver -r ref.fa --algo VariantEvaluator --eval calls.vcf.gz -d dbsnp.vcf.gz report.txt
//
// Every eval record, and every comp record that no eval record matches, is
// a pair counted by eight evaluators in one cell per combination of
// stratification states: comp track, eval track, a fixed selection state
// and novelty (all, known, novel).  Engines count per piece; output() adds
// the pieces into the total; finish() writes one table per evaluator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

class VariantEvaluator : public Algo {
public:
    class Engine;
    class Result;
    class Stratifier;
    class Evaluation;
    class Evaluator;
    // The counters of one evaluator in one combination of states; null until
    // a pair is counted into it.
    using Cell = std::unique_ptr<Evaluation>;

    // Classes of ALT alleles.
    enum : uint32_t { SNP = 1, INDEL = 2, MNP = 4, SYMBOLIC = 8 };

    // What the evaluators read of a record beyond REF and the first ALT,
    // taken from its columns once per record (the engine fills it when it
    // gathers the record; every pair and stratum that counts the record
    // reads the same facts).
    struct RecordFacts {
        bool filtered = false;    // FILTER other than empty, "." and "PASS"
        bool hasSamples = false;  // the record has sample columns
        bool formatHasDP = false; // the FORMAT text contains "DP"
        // Sample columns by genotype class: no call, hom ref, hom var, het.
        uint32_t noCalls = 0, homRefs = 0, homVars = 0, hets = 0;
        // Each sample column's class: a carrier (het, hom var or a
        // genotype that is no diploid call) or not (no call, hom ref).
        std::vector<uint8_t> carriers;
        std::vector<Allele> alleles; // REF, then every ALT text ("." included)
    };

    // One record of one track as the evaluators see it.
    struct TrackRecord {
        const VCFCache::Event* event = nullptr; // null: this side is empty
        int32_t track = -1;
        uint32_t types = 0; // class bits of the ALT alleles; 0 without one
        int32_t altCount = 0;
        Allele ref;
        Allele alt;                         // the first ALT allele
        const RecordFacts* facts = nullptr; // set with event
    };
    struct RecordPair {
        TrackRecord eval;
        TrackRecord comp;
    };

    VariantEvaluator(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~VariantEvaluator() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // The TrackRecord of a record of track t, its facts read into `facts`
    // (which must outlive the record's use).
    static TrackRecord makeTrackRecord(const VCFCache::Event* event, int32_t track, RecordFacts& facts);
    // Counts a pair into cells (one per combination and evaluator).
    void count(const RecordPair& pair, std::vector<Cell>& cells) const;
    // The report (GATKReport v1.1 text) of the total.
    void writeReport(FILE* f) const;

    std::vector<std::string> evalPaths, evalNames;
    std::vector<std::string> compPaths, compNames;
    std::set<int> knownComp;
    std::string outputPath;
    std::vector<std::unique_ptr<Evaluator>> evaluators;
    std::vector<std::unique_ptr<Stratifier>> stratifiers;
    std::vector<std::vector<std::string>> stateNames;
    size_t cellCount = 0;
    std::unique_ptr<Result> total;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
    // Without a comp track the single CompRod state "none" stands for "no
    // comparison": eval records are counted under it.
    bool noComp = false;
};

class VariantEvaluator::Evaluation {
public:
    virtual ~Evaluation() = default;
};

class VariantEvaluator::Result : public Algo::Result {
public:
    uint64_t processedLoci = 0;
    std::vector<Cell> cells;
};

class VariantEvaluator::Stratifier {
public:
    virtual ~Stratifier() = default;
    virtual const char* name() const = 0;
    virtual const std::vector<std::string>& states() const = 0;
    // Sizes bits to the state count and sets the states of the pair.
    virtual void stratify(const RecordPair& pair, std::vector<bool>& bits) const = 0;
};

class VariantEvaluator::Evaluator {
public:
    struct Column {
        const char* name;
        const char* format;
    };
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts the pair into *cell, creating the counters on first use.
    virtual void update(Cell& cell, const RecordPair& pair) const = 0;
    // Adds from into into (which may take from's counters over).
    virtual void merge(Cell& into, Cell& from) const = 0;
    virtual const std::vector<Column>& columns() const = 0;
    virtual unsigned rows() const { return 1; }
    // Each column's value of the row, each after a tab; no line end.
    virtual void printRow(FILE* f, const Evaluation* e, unsigned row) const = 0;
};

// The eight evaluators in report order; processedLoci is the total's count
// of traversed bases, read by the rate columns.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeVariantEvaluators(const uint64_t* processedLoci);

// Reads the facts of a record whose REF and first ALT `r` already holds.
void readRecordFacts(const VariantEvaluator::TrackRecord& r, VariantEvaluator::RecordFacts& facts);
