// Active regions per second through the whole read-threading assembly on
// one core: read threading at k = 10 and 25, pruning, dangling-end
// recovery, the sequence graph with its simplification, the best-path
// search and the haplotype CIGARs, on seeded simulated regions (a
// reference window with one SNP and one 2-base deletion, reads of both
// haplotypes with 1% substitution errors).  No peer tool assembles alone,
// so the figures stand by themselves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/local_assembler.h"

#include "simulated_region.h"

namespace {

size_t assemble(const Region& region, bool adaptive)
{
    GRAPH::ReadSequenceList list(10, 10);
    list.add("ref", GRAPH::ReadSequenceList::kUnnamedSample, region.ref.c_str(), 0, int(region.ref.size()), 1, true);
    for (const std::string& s : region.reads) list.add("r", "S", s.c_str(), 0, int(s.size()), 1, false);
    GenomeLoc loc;
    loc.contigName = "bench";
    loc.stop = int32_t(region.ref.size());
    Cigar cigar;
    cigar.appendCigarOp(int(region.ref.size()), CigarOperator::M);
    const Haplotype ref(region.ref.data(), region.ref.size(), loc, true, 0, cigar);
    HCLocalAssembler assembler;
    assembler.adaptivePruning = adaptive;
    AssemblyResultSet result;
    assembler.runLocalAssembly(list, ref, result);
    return result.getHaplotypeCount();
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
        size_t haplotypes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const Region& r : data) haplotypes += assemble(r, adaptive);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-22s %8.0f regions/s  (%.3f ms per region, %.2f haplotypes per region)\n",
                    adaptive ? "adaptive pruning" : "low-weight pruning", regions / s, 1000 * s / regions,
                    double(haplotypes) / regions);
    }
    return 0;
}
