// SVSolver: pairs single breakends.
//
// The input is an indexed VCF whose breakend records carry single-breakend
// ALT alleles ("G.", ".G", "GAC." ...) and, in the INFO key BNDHAP, the
// aligned part of the haplotype that crosses each breakend (optionally
// followed by '|' and the haplotype's CIGAR).  Two breakends whose junction
// haplotypes are reverse complements of each other across their junctions
// are the two ends of one novel adjacency: every breakend gets at most one
// partner, the longest overlaps first, and the output is a copy of the
// input in which each paired allele is written in mate breakend notation
// with INFO CIPOS (when the junction can shift) and BNDOVL (the overlapped
// bases).  Every other record and allele is copied unchanged, in input order.
//
//   driver -r ref.fa --algo SVSolver --vcf breakends.vcf.gz [options] out.vcf.gz
//
// The algo takes part in the traversal only formally; its work happens in
// finish(): loading the breakends, matching them (chunks of breakends on the
// thread pool) and pairing, then writing the output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"

class VCFWriter;

class SVSolver : public Algo {
public:
    class Engine;
    struct Adjacency;

    // One single-breakend ALT allele of one record.
    struct Breakend {
        std::string chrom;
        uint32_t pos = 0;   // 0-based POS
        uint32_t end = 0;   // INFO END, else POS plus the REF length
        std::string allele; // the ALT allele text
        // The junction haplotype: the inserted bases, then the aligned base
        // next to the junction, then the aligned side away from it (reverse
        // complemented for orient 1).  Empty without a BNDHAP item.
        std::string hap;
        std::string bases;     // hap in capitals (what the matching compares)
        std::string cigar;     // the item's CIGAR text, empty without one
        int32_t alt_index = 0; // the allele's place among the record's ALT alleles
        int32_t orient = 1;    // 1: reference base first ("R"); 0: allele begins with '.' ("L")
        int32_t dp = -1;       // INFO DP
        int32_t ad = 0;        // read support: the sum of every sample's AD value for the allele
        double mq = -1.0;      // INFO MQ
        uint64_t record = 0;   // the record's number in the input (data lines from 0)

        // Bases between the reference base and the '.'.
        int32_t insertion() const { return int32_t(allele.size()) - 2; }
        // Reference bases spanned by the first n bases of the aligned side,
        // counted from the junction along the CIGAR; negative for orient 1.
        int32_t refOffset(int32_t n) const;
    };

    // Breakend order: chrom (bytes), pos, end, alt_index, then the record.
    struct BreakendLess {
        bool operator()(const Breakend& a, const Breakend& b) const;
    };

    // One candidate pair.
    struct Adjacency {
        int32_t overlap = 0;         // bases over which b2's haplotype is b1's reverse complement
        int32_t junction_offset = 0; // > 0: bases aligned on both sides; < 0: unaligned bases between
        int32_t ref_offset1 = 0;     // b1's refOffset for junction_offset bases (when > 0)
        int32_t ref_offset2 = 0;     // the same for b2
        const Breakend* b1 = nullptr;
        const Breakend* b2 = nullptr; // b1 itself or a later breakend
    };

    typedef std::map<Breakend, Adjacency*, BreakendLess> BreakendMap;

    static const AlgoSpec& spec();
    SVSolver(const AlgoContext& ctx, int argc, char** argv);
    ~SVSolver() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    // The three stages of finish().
    void load();
    void solve();
    void save();
    // Where each seed-long stretch of a haplotype can be met by another
    // breakend's seed: one entry per (hash of the stretch, breakend, offset),
    // sorted, over the widest search window any seed can ask of that
    // breakend (built once by solve()).
    struct SeedEntry {
        uint64_t hash;
        uint32_t breakend; // in map order
        uint32_t offset;
        bool operator<(const SeedEntry& o) const
        {
            if (hash != o.hash) return hash < o.hash;
            if (breakend != o.breakend) return breakend < o.breakend;
            return offset < o.offset;
        }
    };
    struct SeedIndex {
        std::vector<const Breakend*> order; // the breakends in map order
        std::vector<SeedEntry> entries;
    };
    SeedIndex buildSeedIndex() const;
    // Appends the candidates whose b1 is order[first, last).
    void solveChunk(std::vector<Adjacency>& out, const SeedIndex& index, size_t first, size_t last) const;
    // The ALT text of self (a key of breakends) paired by adj.
    std::string breakendAllele(const Adjacency& adj, const Breakend& self) const;

    // True when seq begins with a short tandem repeat.
    bool isTandemRepeat(const std::string& seq) const;

    // Fixed settings.
    int64_t repeat_min_copies = 3;
    int64_t repeat_min_span = 20;
    int64_t repeat_max_period = 6;
    // Options.
    int64_t min_support = 2;
    int64_t min_match = 20;
    int64_t max_seed_len = 20;
    int64_t max_insertion = 30;
    int64_t max_overlap = 50;
    int64_t chunk_size = 100;
    bool dump_matches = false;
    std::string input;
    std::string outputPath;

    int32_t inputSamples = -1;
    std::unique_ptr<VCFWriter> writer; // opened by init(), closed by save()

    BreakendMap breakends;
    std::vector<Adjacency> adjacencies;
};

// The complement of one base: IUPAC codes to their complement in the same
// letter case, '=' to itself, anything else to 'N'.
char iupacComplement(char c);
// Reverses seq and complements every base.
std::string iupacReverseComplement(const std::string& seq);
