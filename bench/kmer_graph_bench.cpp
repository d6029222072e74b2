// Active regions per second through the k-mer graph steps on one core:
// read threading at k = 10 and 25, the cycle check, chain pruning (fixed
// or adaptive), the reference clean-up and the conversion to a sequence
// graph with its clean-up, on seeded simulated regions (a reference window
// with one SNP and one 2-base deletion, reads of both haplotypes with 1%
// substitution errors).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/adaptive_chain_pruning.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"
#include "algo/assembler/seq_base_graph_util.h"

#include "simulated_region.h"

namespace {

// What one region costs: per k-mer size a factory, a builder, the graph
// and its clean-up, as the read-threading assembler runs them.
size_t assemble(const Region& region, bool adaptive)
{
    GRAPH::ReadSequenceList list(10, 10);
    list.add("ref", GRAPH::ReadSequenceList::kUnnamedSample, region.ref.c_str(), 0, int(region.ref.size()), 1, true);
    for (const std::string& s : region.reads) list.add("r", "S", s.c_str(), 0, int(s.size()), 1, false);
    IdFactory kmerIds, seqIds;
    size_t vertices = 0;
    for (int k : {10, 25}) {
        KMerFactory factory;
        GRAPH::ReadSequenceKmerGraphBuilder builder(factory, list, k, false, false, 0, 1, false);
        std::unique_ptr<GRAPH::SeqKmerGraph> g(builder.buildGraph(kmerIds, 0));
        if (!g || g->hasCycles()) continue;
        if (adaptive)
            GRAPH::pruneChainsAdaptive(*g, 100, 0.001, 1.0, 4.0);
        else
            GRAPH::pruneLowWeightChains(*g, 2);
        GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>::removePathsNotConnectedToRef(*g);
        std::unique_ptr<SeqStringGraph> sg(g->toSequenceGraph(seqIds));
        GRAPH::removeNonRefEdgesBeyondRefEnds(*sg);
        vertices += sg->num_vertices();
        factory.releaseBuffers();
    }
    return vertices;
}

} // namespace

int main(int argc, char** argv)
{
    const int regions = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int refLen = argc > 2 ? std::atoi(argv[2]) : 400;
    const int reads = argc > 3 ? std::atoi(argv[3]) : 100;
    const int readLen = argc > 4 ? std::atoi(argv[4]) : 150;
    std::mt19937 rng(28);
    std::vector<Region> data;
    for (int i = 0; i < regions; ++i) data.push_back(simulate(rng, refLen, reads, readLen));
    std::printf("%d regions of %d bases, %d reads of %d bases each, k = 10 and 25, one core\n", regions, refLen, reads,
                readLen);
    for (bool adaptive : {false, true}) {
        size_t check = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const Region& r : data) check += assemble(r, adaptive);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-22s %8.0f regions/s  (%.3f ms per region, %zu sequence-graph vertices)\n",
                    adaptive ? "adaptive pruning" : "low-weight pruning", regions / s, 1000 * s / regions, check);
    }
    return 0;
}
