// The "RNASplitReadsAtJunction" algo: writes the run's reads to a new
// coordinate-sorted BAM file in which every read whose cigar holds N
// operations is replaced by its pieces, one record per stretch between two
// junctions.  Pieces (and reads without N) that run a few mismatching bases
// past a junction seen in another read are cut back to it; a mapping quality
// may be mapped to another.  Per traversal step it counts the pieces and the
// distinct junctions it held and can write both histograms to files.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/rewrite/read_writer_algo.h"
#include "readdata/overhang_fixer.h"

class RNASplitReadsAtJunction : public ReadWriterAlgo {
public:
    class Engine : public ReadWriterAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, RNASplitReadsAtJunction* algo);
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> result() override;

        void splitReads(int calcStart, int calcEnd, std::list<Read*>& reads, std::vector<std::pair<Read*, int>>& out);

    private:
        void calcStep(int calcStart, int calcEnd, std::list<Read*>& reads);

        RNASplitReadsAtJunction* rna;
        int32_t refStart = 0;
        int32_t refEnd = 0;
        std::vector<char> refBases;
        OverhangFixer fixer;
        std::map<int32_t, int32_t> readsPerStep;
        std::map<int32_t, int32_t> splicesPerStep;
    };

    struct Result : ReadWriterAlgo::Result {
        std::map<int32_t, int32_t> readsPerStep;
        std::map<int32_t, int32_t> splicesPerStep;
    };

    RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();

    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    bool streamsReads() const override { return false; }

    // The histogram file: bins about a twentieth of the largest key wide
    // (1, 2 or 5 times a power of ten, at least 1), "start count" per line.
    static void writeHistogram(const std::map<int32_t, int32_t>& hist, FILE* out);
    static int32_t histogramWidth(int32_t maxKey);

private:
    void saveHistogram(const std::string& path, const std::map<int32_t, int32_t>& hist) const;

    int32_t readbehind = 600;
    int32_t readahead = 300;
    int32_t ignoreOverhang = 0;
    int32_t overhangMaxBases = 40;
    int32_t overhangMaxMismatches = 1;
    int32_t reassignFrom = -1;
    int32_t reassignTo = -1;
    std::string readsHist;
    std::string splicesHist;
    std::map<int32_t, int32_t> readsPerStep;
    std::map<int32_t, int32_t> splicesPerStep;
};
