// Active regions per second through the multi-k-mer assembler (one
// threading at the smallest k, the path graph grown one base of k at a
// time, path enumeration and haplotype CIGARs, direct and co-aligned) and,
// on the same seeded regions and core, through the read-threading
// assembler at k = 10 and 25: the ratio is the cost of the multi-k-mer
// assembly against the in-house assembler it stands beside.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"

#include "simulated_region.h"

namespace {

// 0 read threading, 1 multi-k-mer direct, 2 multi-k-mer co-aligned.
size_t assemble(const Region& region, int mode)
{
    GRAPH::ReadSequenceList list(10, 10);
    list.add("ref", GRAPH::ReadSequenceList::kUnnamedSample, region.ref.c_str(), 0, int(region.ref.size()), 1, true);
    int longest = 0;
    for (const std::string& s : region.reads) {
        list.add("r", "S", s.c_str(), 0, int(s.size()), 1, false);
        longest = std::max(longest, int(s.size()));
    }
    list.maxLength = longest;
    GenomeLoc loc;
    loc.contigName = "bench";
    loc.stop = int32_t(region.ref.size());
    Cigar cigar;
    cigar.appendCigarOp(int(region.ref.size()), CigarOperator::M);
    const Haplotype ref(region.ref.data(), region.ref.size(), loc, true, 0, cigar);
    AssemblyResultSet result;
    if (mode == 0) {
        HCLocalAssembler assembler;
        assembler.runLocalAssembly(list, ref, result);
    } else {
        MultiKmerAssembler assembler;
        assembler.minKmerSize = assembler.maxKmerSize = 10;
        assembler.coalignHap = mode == 2;
        assembler.runLocalAssembly(list, ref, result);
    }
    return result.getHaplotypeCount();
}

} // namespace

int main(int argc, char** argv)
{
    const int regions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int refLen = argc > 2 ? std::atoi(argv[2]) : 400;
    const int reads = argc > 3 ? std::atoi(argv[3]) : 100;
    const int readLen = argc > 4 ? std::atoi(argv[4]) : 150;
    std::mt19937 rng(28);
    std::vector<Region> data;
    for (int i = 0; i < regions; ++i) data.push_back(simulate(rng, refLen, reads, readLen));
    std::printf("%d regions of %d bases, %d reads of %d bases each, one core\n", regions, refLen, reads, readLen);
    double base = 0;
    for (int mode : {0, 1, 2}) {
        size_t haplotypes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const Region& r : data) haplotypes += assemble(r, mode);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (mode == 0) base = s;
        const char* name = mode == 0   ? "read threading 10,25"
                           : mode == 1 ? "multi-k-mer direct"
                                       : "multi-k-mer co-aligned";
        std::printf("%-24s %8.0f regions/s  (%.3f ms per region, %.2f haplotypes per region, time ratio %.2f)\n", name,
                    regions / s, 1000 * s / regions, double(haplotypes) / regions, s / base);
    }
    return 0;
}
