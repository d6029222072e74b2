// Pair-HMM throughput on one core: every engine the processor runs, on
// 150-base reads against families of 300-600-base haplotypes (a random
// reference window and mutations of it).  Two figures per engine:
//   fresh: every read-haplotype pair computed whole (cell updates = R x H);
//   batch: each read against its family in sorted order, as the callers
//          score them, reusing the shared prefix and suffix columns
//          (nominal R x H per pair, so the figure shows the reuse gain).
// Cell updates per second are per core: the thread's CPU time is used.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/hapcall/pair_hmm.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Makes 1 to 3 edits: a substitution, an insertion of 1-8 random bases, or a deletion of up to 8
// bases. The cap t.size() - at - 1 always keeps the last base; for example, size 10 with at = 9
// erases nothing.
std::string mutate(std::mt19937& rng, const std::string& s)
{
    std::string t = s;
    for (int e = 0, n = 1 + int(rng() % 3); e < n; ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 3) {
        case 0:
            t[at] = "ACGT"[rng() % 4];
            break;
        case 1:
            t.insert(at, randomBases(rng, 1 + rng() % 8));
            break;
        default:
            t.erase(at, std::min<size_t>(1 + rng() % 8, t.size() - at - 1));
            break;
        }
    }
    return t;
}

// Per-position base, insertion and deletion qualities for the read, plus the index of the family
// it was drawn from.
struct Read {
    std::string bases;
    std::vector<uint8_t> base, ins, del;
    size_t family;
};

// Uses the thread's CPU time, so other load on the machine does not lower the rate.
double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Adding each score to a volatile keeps the compute calls from being optimised away.
volatile double sink = 0;

} // namespace

int main(int argc, char** argv)
{
    const int nReads = argc > 1 ? std::atoi(argv[1]) : 200;
    const int nFamilies = argc > 2 ? std::atoi(argv[2]) : 20;
    const int hapsPerFamily = argc > 3 ? std::atoi(argv[3]) : 8;
    const double minSeconds = argc > 4 ? std::atof(argv[4]) : 1.0;
    std::mt19937 rng(150);
    std::vector<std::vector<std::string>> families;
    int maxHap = 0;
    for (int f = 0; f < nFamilies; ++f) {
        // The reference is 300 to 600 bases long.
        const std::string ref = randomBases(rng, 300 + rng() % 301);
        std::vector<std::string> fam{ref};
        while (int(fam.size()) < hapsPerFamily) fam.push_back(mutate(rng, ref));
        std::sort(fam.begin(), fam.end());
        for (const std::string& h : fam) maxHap = std::max(maxHap, int(h.size()));
        families.push_back(fam);
    }
    std::vector<Read> reads;
    for (int r = 0; r < nReads; ++r) {
        Read rd;
        // Reads are spread over the families round-robin.
        rd.family = size_t(r % nFamilies);
        const std::string& src = families[rd.family][rng() % families[rd.family].size()];
        // Takes a 150-base window starting anywhere in [0, size - 151] of a randomly chosen family
        // member.
        rd.bases = src.substr(rng() % (src.size() - 150), 150);
        // Two random substitutions; they may hit the same position or keep the same base.
        for (int e = 0; e < 2; ++e) rd.bases[rng() % 150] = "ACGT"[rng() % 4];
        for (int p = 0; p < 150; ++p) {
            // Base qualities are 10 to 40; insertion and deletion qualities are 40 to 45.
            rd.base.push_back(uint8_t(10 + rng() % 31));
            rd.ins.push_back(uint8_t(40 + rng() % 6));
            rd.del.push_back(uint8_t(40 + rng() % 6));
        }
        reads.push_back(rd);
    }
    // Cells for one full pass: 150 times the length of every haplotype in each read's family. Both
    // modes credit this count, so the batch figure rises with whatever work the engine reuses.
    double nominal = 0;
    for (const Read& rd : reads)
        for (const std::string& h : families[rd.family]) nominal += 150.0 * double(h.size());

    std::printf("pair-HMM, one core: %d reads of 150 bases x %d haplotypes of 300-600 bases each\n", nReads,
                hapsPerFamily);
    struct Figure {
        const char* name;
        bool supported;
        double fresh, batch;
    };
    std::vector<Figure> figures;
    double frhFresh = 0;
    // An engine that throws when created is listed as not supported and skipped.
    for (const char* name : PairHMM::kEngineNames) {
        std::unique_ptr<PairHMM::Engine> e;
        try {
            e.reset(PairHMM::createEngine(name));
        } catch (const std::exception&) {
            figures.push_back({name, false, 0, 0});
            continue;
        }
        e->init(150, maxHap, 0);
        auto setRead = [&](const Read& rd) {
            for (int p = 0; p < 150; ++p)
                e->setTransition(150, p, rd.base[size_t(p)], rd.ins[size_t(p)], rd.del[size_t(p)], 10);
        };
        double rates[2];
        // Mode 0 sets the transitions before every pair; mode 1 sets them once per read and then
        // runs its family in sorted order.
        for (int mode = 0; mode < 2; ++mode) {
            double cells = 0, t0 = cpuSeconds(), t = 0;
            // Whole passes repeat until at least minSeconds of CPU time has passed, so at least
            // one pass always runs.
            do {
                for (const Read& rd : reads) {
                    if (mode == 1) setRead(rd);
                    for (const std::string& h : families[rd.family]) {
                        if (mode == 0) setRead(rd);
                        sink = sink + e->compute(150, rd.bases.c_str(), int(h.size()), h.c_str(), false);
                    }
                }
                cells += nominal;
                t = cpuSeconds() - t0;
            } while (t < minSeconds);
            rates[mode] = cells / t;
        }
        // If "frh" is unsupported, the baseline stays 0 and every ratio prints as 0.
        if (std::string(name) == "frh") frhFresh = rates[0];
        figures.push_back({name, true, rates[0], rates[1]});
    }
    std::printf("%-8s %16s %16s %12s\n", "engine", "fresh Mcells/s", "batch Mcells/s", "fresh vs frh");
    for (const Figure& f : figures) {
        if (!f.supported)
            std::printf("%-8s %16s\n", f.name, "not supported");
        else
            std::printf("%-8s %16.1f %16.1f %11.2fx\n", f.name, f.fresh / 1e6, f.batch / 1e6,
                        frhFresh > 0 ? f.fresh / frhFresh : 0.0);
    }
    return 0;
}
