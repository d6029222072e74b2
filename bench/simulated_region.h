// A random reference and reads drawn from it and from one alternate
// haplotype (a SNP at a third, a 2-base deletion at two thirds), with 1%
// base errors: the active region the assembler benchmarks time.
#pragma once

#include <deque>
#include <random>
#include <string>

struct Region {
    std::string ref;
    std::deque<std::string> reads;
};

inline Region simulate(std::mt19937& rng, int refLen, int reads, int readLen)
{
    const char* acgt = "ACGT";
    Region r;
    r.ref.resize(size_t(refLen));
    for (char& c : r.ref) c = acgt[rng() % 4];
    std::string alt = r.ref;
    alt[size_t(refLen / 3)] = alt[size_t(refLen / 3)] == 'A' ? 'C' : 'A';
    alt.erase(size_t(2 * refLen / 3), 2);
    for (int i = 0; i < reads; ++i) {
        const std::string& hap = rng() % 2 ? alt : r.ref;
        std::string s = hap.substr(rng() % (hap.size() - size_t(readLen) + 1), size_t(readLen));
        for (char& c : s)
            if (rng() % 100 == 0) c = acgt[rng() % 4];
        r.reads.push_back(std::move(s));
    }
    return r;
}
